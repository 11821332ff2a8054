/*
 * Supplies a monotonic clock reading cast to whole nanoseconds, so the tick factor is a constant.
 */
#include "kit/core/analysis_core.h"

#include <chrono>

std::uint64_t HostAbsoluteTime() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

double absTimeToNsFactor() { return 1.0; }

void CDotAPI::Initialise() {}
