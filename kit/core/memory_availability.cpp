// The memory check on the system's available-memory estimate.
#include "kit/core/memory_availability.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace MemoryAvailability {
namespace {

Manager& DefaultManager() {
  static Manager manager;
  return manager;
}

std::atomic<Manager*>& Installed() {
  static std::atomic<Manager*> installed{&DefaultManager()};
  return installed;
}

}  // namespace

// The acquire load pairs with the release store in InstallForTesting, so a thread that sees a new
// pointer also sees the manager built behind it.
Manager* Manager::SharedInstance() { return Installed().load(std::memory_order_acquire); }
void Manager::InstallForTesting(Manager* manager) { Installed().store(manager, std::memory_order_release); }
void Manager::RestoreDefaultForTesting() { InstallForTesting(&DefaultManager()); }

// A request for exactly the available amount passes; an unknown amount allows everything.
bool Manager::IsMemoryAvailable(std::uint64_t bytes) const {
  const std::optional<std::uint64_t> available = AvailableBytes();
  return !available || bytes <= *available;
}

std::optional<std::uint64_t> Manager::AvailableBytes() const {
  std::FILE* file = std::fopen("/proc/meminfo", "r");
  if (file == nullptr) return std::nullopt;
  std::optional<std::uint64_t> bytes;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    unsigned long long kib = 0;
    // sscanf gives 1 only when the label matched and a number followed, so other lines are
    // skipped. The value is in units of 1024 bytes: 2048 becomes 2,097,152.
    if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
      bytes = static_cast<std::uint64_t>(kib) * 1024;
      break;
    }
  }
  std::fclose(file);
  return bytes;
}

}  // namespace MemoryAvailability
