#pragma once
// Hardware questions of the CWCore stand-in.
#include <optional>

#include "kit/export.h"

class CW_EXPORT CWHardwareUtility {
 public:
  // Whether the process runs under binary translation for another processor.
  // Never here (native Linux builds); tests may make it answer true. Asked
  // afresh on every call. Thread-safe.
  static bool processIsTranslated();
  // Tests only: the answer of processIsTranslated, or nothing for the real one.
  static void setProcessIsTranslatedForTesting(std::optional<bool> translated);
};
