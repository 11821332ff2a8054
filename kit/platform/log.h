#pragma once
// Diagnostics of the kit, written to standard error. Standard output belongs to
// the tools (the chord timeline goes there), so the kit never writes to it.
//
// One Logger per component, named by subsystem and category; a line reads
//   CWUtilities[DirectoryMonitor] error: cannot watch /x: No such file or directory
// Lines below the threshold are dropped. The threshold comes from TB_KIT_LOG
// ("debug", "info", "error" or "off"; default "error"), read once at first use.
// Thread-safe: every line is written whole, in one piece.
#include <functional>
#include <string>
#include <string_view>

#include "kit/export.h"

namespace kit::log {

enum class Level { debug = 0, info = 1, error = 2, off = 3 };

// The current threshold; set_threshold replaces it for the rest of the process.
CW_EXPORT Level threshold();
CW_EXPORT void set_threshold(Level level);

// Sends every line (without its line feed) to `sink` instead of standard error;
// an empty function restores standard error. For tests.
CW_EXPORT void set_sink(std::function<void(std::string_view line)> sink);

// Writes one line when `level` is at or above the threshold.
CW_EXPORT void write(Level level, std::string_view subsystem, std::string_view category, std::string_view message);

class CW_EXPORT Logger {
 public:
  Logger(std::string subsystem, std::string category);

  bool enabled(Level level) const;
  void debug(std::string_view message) const { write(Level::debug, subsystem_, category_, message); }
  void info(std::string_view message) const { write(Level::info, subsystem_, category_, message); }
  void error(std::string_view message) const { write(Level::error, subsystem_, category_, message); }
  // printf-style forms; the text is formatted only when the line is written.
  void debugf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void infof(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void errorf(const char* format, ...) const __attribute__((format(printf, 2, 3)));

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace kit::log
