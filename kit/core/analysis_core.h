#pragma once
// The CWCore services the analysis framework calls at start-up and for its
// clock. Time: host ticks are steady-clock nanoseconds here, so the factor
// that turns ticks into nanoseconds is 1.
#include <cstdint>

#include "kit/export.h"

// Host absolute time in ticks (steady clock; monotonic, any origin).
CW_EXPORT std::uint64_t HostAbsoluteTime();
// Nanoseconds per tick: seconds = ticks x 1e-9 x absTimeToNsFactor().
CW_EXPORT double absTimeToNsFactor();

class CW_EXPORT CDotAPI {
 public:
  // Start-up of the outside core library; nothing to set up in this stand-in.
  static void Initialise();
};
