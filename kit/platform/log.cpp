/*
 * Filters, assembles and emits diagnostic lines. The Logger methods end in write, which drops what
 * is below the threshold, builds the whole text, then hands it to the sink function or standard
 * error under one lock. The threshold is a process-wide atomic, set from the environment at first
 * use.
 */
#include "kit/platform/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace kit::log {
namespace {

Level level_from_environment() {
  const char* text = std::getenv("TB_KIT_LOG");
  if (!text) return Level::error;
  if (std::strcmp(text, "debug") == 0) return Level::debug;
  if (std::strcmp(text, "info") == 0) return Level::info;
  if (std::strcmp(text, "off") == 0) return Level::off;
  return Level::error;
}

// A function-local static: the environment is read at the first call, once even when threads race,
// so code running during static initialization finds a ready value.
std::atomic<int>& threshold_cell() {
  static std::atomic<int> cell{static_cast<int>(level_from_environment())};
  return cell;
}

struct Sink {
  std::mutex lock;
  std::function<void(std::string_view)> function;
};

Sink& sink() {
  static Sink* s = new Sink;  // never destroyed: frameworks log from their own static destructors
  return *s;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    default:
      return "error";
  }
}

// Measures, then formats: "%d" with 42 gives n = 2, a buffer of 3 bytes with the terminator, and 2
// characters returned. The measuring pass uses up its va_list, hence the copy. A format error
// gives an empty string.
std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::vector<char> buffer(static_cast<std::size_t>(n) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace

Level threshold() { return static_cast<Level>(threshold_cell().load(std::memory_order_relaxed)); }

void set_threshold(Level level) { threshold_cell().store(static_cast<int>(level), std::memory_order_relaxed); }

void set_sink(std::function<void(std::string_view line)> function) {
  Sink& s = sink();
  std::lock_guard<std::mutex> hold(s.lock);
  s.function = std::move(function);
}

void write(Level level, std::string_view subsystem, std::string_view category, std::string_view message) {
  // Level::off is the highest value, so the comparison alone would let it through.
  if (level == Level::off || level < threshold()) return;
  std::string line;
  line.reserve(subsystem.size() + category.size() + message.size() + 16);
  line.append(subsystem).append("[").append(category).append("] ").append(level_name(level)).append(": ");
  line.append(message);
  Sink& s = sink();
  // Held through the output, which keeps lines whole; a sink that logs from its own call would
  // block here.
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.function) {
    s.function(line);
    return;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

bool Logger::enabled(Level level) const { return level != Level::off && level >= threshold(); }

// A macro because va_start must run in the variadic method itself and name its last parameter,
// format. The early return leaves that method before any formatting.
#define KIT_LOG_FORMATTED(level)                           \
  if (!enabled(level)) return;                             \
  va_list args;                                            \
  va_start(args, format);                                  \
  const std::string message = vformat(format, args);      \
  va_end(args);                                            \
  write(level, subsystem_, category_, message)

void Logger::debugf(const char* format, ...) const { KIT_LOG_FORMATTED(Level::debug); }
void Logger::infof(const char* format, ...) const { KIT_LOG_FORMATTED(Level::info); }
void Logger::errorf(const char* format, ...) const { KIT_LOG_FORMATTED(Level::error); }

#undef KIT_LOG_FORMATTED

}  // namespace kit::log
