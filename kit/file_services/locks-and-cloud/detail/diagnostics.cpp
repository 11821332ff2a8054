/*
 * Supplies cached loggers by category, a debug preference read and a textual stack trace.
 */
#include "kit/file_services/locks-and-cloud/detail/diagnostics.h"

#include <execinfo.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "kit/platform/prefs.h"

namespace kit::locks_and_cloud::detail {

const kit::log::Logger& logger(const char* category) {
  static std::mutex lock;
  // The map is never freed, so returned references stay valid through exit.
  static auto* loggers = new std::map<std::string, std::unique_ptr<kit::log::Logger>>;
  std::lock_guard<std::mutex> hold(lock);
  auto& slot = (*loggers)[category];
  if (!slot) slot = std::make_unique<kit::log::Logger>("com.vorel.kadro", category);
  return *slot;
}

bool using_debug_settings() { return kit::prefs::get_bool(kit::prefs::kCbPrefsIsUsingDebugSettings).value_or(false); }

std::string call_stack_symbols() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  // backtrace_symbols returns one malloc'd block holding all the strings, so a single free
  // suffices. On failure it is null and the text stays empty.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
  std::string text;
  for (int i = 0; symbols && i < count; ++i) {
    if (i > 0) text += '\n';
    text += symbols.get()[i];
  }
  return text;
}

}  // namespace kit::locks_and_cloud::detail
