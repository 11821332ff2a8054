#include "kit/core/hardware_utility.h"

#include <atomic>

namespace {

// -1: the real answer; 0 or 1: the answer a test set.
std::atomic<int> translated_for_testing{-1};

}  // namespace

bool CWHardwareUtility::processIsTranslated() {
  const int forced = translated_for_testing.load(std::memory_order_acquire);
  return forced > 0;
}

void CWHardwareUtility::setProcessIsTranslatedForTesting(std::optional<bool> translated) {
  translated_for_testing.store(translated ? int(*translated) : -1, std::memory_order_release);
}
