// kit_probe watch DIR [SECONDS], kit_probe words TEXT: CWUtilities' directory
// monitor and identifier case conversions.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "kit/probe/probe.h"
#include "kit/utilities/case_conversion.h"
#include "kit/utilities/directory_monitor.h"

namespace kit_probe {
namespace {

// Both are declared ahead of the table, which holds their addresses, while their bodies take the
// usage text from it by index.
int watch(std::span<const char* const> args);
int words(std::span<const char* const> args);

constexpr Command kCommands[] = {
    {"watch", "DIR [SECONDS]", "print the directory monitor's events for DIR (default 10 s)", watch},
    {"words", "TEXT", "print TEXT as words, as UpperCamelCase and as lowerCamelCase", words},
};

// One event can carry several flags. Their names are joined with spaces in table order, so write
// and extend together give "write extend"; an event with none of these flags gives an empty
// string.
std::string flag_names(kit::utilities::DirectoryEvent e) {
  using kit::utilities::DirectoryEvent;
  static const std::pair<DirectoryEvent, const char*> kNames[] = {
      {DirectoryEvent::delete_, "delete"}, {DirectoryEvent::write, "write"},   {DirectoryEvent::extend, "extend"},
      {DirectoryEvent::attrib, "attrib"},  {DirectoryEvent::link, "link"},     {DirectoryEvent::rename, "rename"},
      {DirectoryEvent::revoke, "revoke"},  {DirectoryEvent::unlock, "unlock"},
  };
  std::string out;
  for (const auto& [flag, name] : kNames) {
    if (!kit::utilities::includes(e, flag)) continue;
    if (!out.empty()) out += ' ';
    out += name;
  }
  return out;
}

int watch(std::span<const char* const> args) {
  if (args.empty() || args.size() > 2) return usage_error(kCommands[0]);
  const double seconds = args.size() == 2 ? std::atof(args[1]) : 10.0;
  // Written as a negation so that NaN is refused too. Text without a number is read by atof as 0
  // and ends here as well.
  if (!(seconds > 0)) return usage_error(kCommands[0]);
  const auto monitor = kit::utilities::DirectoryMonitor::create(args[0], "kit_probe");
  // Shared by the callback, which captures it by reference, and the end of this function.
  std::mutex out;
  const bool started = monitor->startMonitoring([&out](kit::utilities::DirectoryEvent e) {
    std::lock_guard<std::mutex> hold(out);
    std::printf("%s\n", flag_names(e).c_str());
    // Without the flush, events would stay in the buffer when stdout is a pipe or a file.
    std::fflush(stdout);
  });
  if (!started) {
    std::fprintf(stderr, "kit_probe: cannot watch %s\n", args[0]);
    return 1;
  }
  std::fprintf(stderr, "watching %s for %g s on queue %s\n", args[0], seconds,
               monitor->directoryMonitorQueueLabel().c_str());
  // This thread just waits; the events are printed by the callback in the meantime.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // Monitoring stops before the lock is taken, so a callback already inside its print can finish
  // its line before the function returns.
  monitor->stopMonitoring();
  std::lock_guard<std::mutex> hold(out);  // no event line after this point
  return 0;
}

// Takes exactly one argument, so a text with spaces has to be quoted in the shell. The three forms
// are printed one per line, in the order the usage text gives.
int words(std::span<const char* const> args) {
  if (args.size() != 1) return usage_error(kCommands[1]);
  std::printf("%s\n%s\n%s\n", kit::utilities::camelCaseToWords(args[0]).c_str(),
              kit::utilities::upperCamelCase(args[0]).c_str(), kit::utilities::lowerCamelCase(args[0]).c_str());
  return 0;
}

}  // namespace

std::span<const Command> utilities_commands() { return kCommands; }

}  // namespace kit_probe
