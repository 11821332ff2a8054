#pragma once
// Preferences of the kit: one process-wide store for every key the kit reads.
//
// A key's value comes from the first of these that has it:
//   1. an override set in the process (tests, and writes through the store);
//   2. the environment variable TB_KIT_PREF_<key> (its text);
//   3. the preferences file: $TB_KIT_PREFS, else
//      $XDG_CONFIG_HOME/tabulette/kit-preferences.json (XDG_CONFIG_HOME defaults
//      to $HOME/.config), a JSON object of key -> value.
// A key none of them has is absent. The environment and the file are read once,
// at first use; reload() reads them again. A file that is missing is empty; one
// that is not a JSON object is empty too and reported once through the log.
//
// Typed getters answer "exists and valid": nothing when the key is absent or its
// value does not read as the type asked for.
//   bool:    true/false; an integer or real (non-zero is true); a text "1", "true",
//            "yes" or "0", "false", "no" (any case)
//   integer: an integer; a real with an integral value; true/false as 1/0; a
//            text that is a whole decimal integer
//   real:    a real or integer; true/false as 1/0; a text that is a whole
//            finite decimal number
//   text:    a text only
// Thread-safe. Observers run on the thread that made the change, after the
// store's lock is released.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kit/export.h"
#include "kit/platform/value.h"

namespace kit::prefs {

// Keys the kit reads.
inline constexpr std::string_view kEnableOVWCache = "EnableOVWCache";
inline constexpr std::string_view kBeatTrackerComputeUnit = "BeatTrackerComputeUnit";
inline constexpr std::string_view kUseBeatTrackerAutomationLogs = "UseBeatTrackerAutomationLogs";
inline constexpr std::string_view kBeatTrackerComputeParallel = "BeatTrackerComputeParallel";
inline constexpr std::string_view kLoopExtractorLimitLoopPointsToDownbeats = "LoopExtractorLimitLoopPointsToDownbeats";
inline constexpr std::string_view kCbPrefsIsUsingDebugSettings = "CbPrefs_IsUsingDebugSettings";

// Prefix of the environment variables that set a key.
inline constexpr std::string_view kEnvironmentPrefix = "TB_KIT_PREF_";

// The key's value as stored (an environment value is its text), or nothing.
CW_EXPORT std::optional<Value> value(std::string_view key);
CW_EXPORT std::optional<bool> get_bool(std::string_view key);
CW_EXPORT std::optional<std::int64_t> get_int(std::string_view key);
CW_EXPORT std::optional<double> get_double(std::string_view key);
CW_EXPORT std::optional<std::string> get_string(std::string_view key);

// Overrides, ahead of the environment and the file. Setting a none value makes
// the key absent whatever the environment and the file say.
CW_EXPORT void set_override(std::string key, Value value);
CW_EXPORT void clear_override(std::string_view key);
CW_EXPORT void clear_overrides();

// Reads the environment and the preferences file again.
CW_EXPORT void reload();

// The preferences file the store reads (need not exist).
CW_EXPORT std::filesystem::path preferences_file();

// Calls `observer` with the key after a change that may have changed the key's
// value (its override set or cleared, or a reload). Returns a token for unobserve.
using Observer = std::function<void(std::string_view key)>;
CW_EXPORT std::uint64_t observe(std::string key, Observer observer);
CW_EXPORT void unobserve(std::uint64_t token);

}  // namespace kit::prefs
