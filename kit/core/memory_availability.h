#pragma once
// The process's memory check before a large analysis: may it use that many
// bytes? The shared manager answers from the system's estimate of available
// memory (MemAvailable of /proc/meminfo); when that cannot be read, every
// request is allowed. Thread-safe.
#include <cstdint>
#include <optional>

#include "kit/export.h"

namespace MemoryAvailability {

class CW_EXPORT Manager {
 public:
  virtual ~Manager() = default;

  // The process-wide manager, or null when none is installed (then callers
  // make no check). The default one reads /proc/meminfo.
  static Manager* SharedInstance();
  // Tests: installs `manager` (null: none) until the next call; the caller
  // keeps it alive. RestoreDefaultForTesting puts the default one back.
  static void InstallForTesting(Manager* manager);
  static void RestoreDefaultForTesting();

  // True when `bytes` fit into the available memory (or it is unknown).
  bool IsMemoryAvailable(std::uint64_t bytes) const;
  // Available bytes; none when unknown.
  virtual std::optional<std::uint64_t> AvailableBytes() const;
};

}  // namespace MemoryAvailability
