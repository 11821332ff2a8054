/*
 * Looks preferences up in three layers: overrides set by the process, then prefixed environment
 * variables, then a JSON file. The typed getters go through value and lookup, which loads the
 * environment and the file on first use, and convert what they find, since environment values
 * arrive as strings. One Store with one lock holds the layers and the observers. Changes collect
 * the affected observers under the lock and call them after its release, so an observer may use
 * this interface itself.
 */
#include "kit/platform/prefs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/platform/log.h"

extern char** environ;

namespace kit::prefs {
namespace {

Value from_json(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const std::uint64_t u = j.get<std::uint64_t>();
      // The parser stores integers without a minus sign as unsigned, so a plain 5 comes this way.
      // 9223372036854775807 still fits; one more becomes a real and may lose precision.
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<std::int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Value::Array items;
      for (const auto& item : j) items.push_back(from_json(item));
      return Value(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      Dict dict;
      for (const auto& [key, item] : j.items()) dict.set(key, from_json(item));
      return Value(std::move(dict));
    }
    default:
      return Value();
  }
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The whole text must be a decimal integer: "42" gives 42, "42x" stops short of the end and gives
// nothing, and a number beyond 64 bits sets errno. strtoll would skip leading space, so that is
// refused first.
std::optional<std::int64_t> parse_integer(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size()) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

std::optional<double> parse_real(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod also accepts "inf" and "nan", which isfinite rejects; "1e999" sets errno.
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Guarded by lock. The helpers taking a Store& expect the caller to hold it, and as the mutex is
// not recursive they must not call the public functions that lock.
struct Store {
  std::mutex lock;
  bool loaded = false;
  std::map<std::string, Value, std::less<>> overrides;
  std::map<std::string, std::string, std::less<>> environment;
  Dict file;
  std::map<std::uint64_t, std::pair<std::string, Observer>> observers;
  std::uint64_t next_token = 1;
};

Store& store() {
  static Store* s = new Store;  // never destroyed: read from static destructors of frameworks
  return *s;
}

// Replaces the environment and file layers and leaves overrides alone. Each is emptied first, so a
// missing or malformed file leaves no old values behind.
void read_sources(Store& s) {
  s.environment.clear();
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    if (text.substr(0, kEnvironmentPrefix.size()) != kEnvironmentPrefix) continue;
    // The first equals sign splits the entry: after the prefix, mode=a=b gives the key mode and
    // the value a=b.
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    s.environment.emplace(std::string(text.substr(kEnvironmentPrefix.size(), equals - kEnvironmentPrefix.size())),
                          std::string(text.substr(equals + 1)));
  }
  s.file = Dict();
  const std::filesystem::path path = preferences_file();
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  const nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    log::Logger("CWCore", "Preferences").errorf("%s is not a JSON object; its preferences are ignored",
                                                path.string().c_str());
    return;
  }
  Value v = from_json(j);
  s.file = std::move(*v.as_dict());
}

void ensure_loaded(Store& s) {
  if (s.loaded) return;
  read_sources(s);
  s.loaded = true;
}

std::optional<Value> lookup(Store& s, std::string_view key) {
  ensure_loaded(s);
  if (auto it = s.overrides.find(key); it != s.overrides.end()) {
    // A none override hides the layers below, so the key reads as unset even when the file has it.
    if (it->second.is_none()) return std::nullopt;
    return it->second;
  }
  if (auto it = s.environment.find(key); it != s.environment.end()) return Value(it->second);
  if (const Value* v = s.file.find(key)) return *v;
  return std::nullopt;
}

// Returns copies in token order, which is the order of registration; they stay usable once the
// lock is released.
std::vector<Observer> observers_of(Store& s, std::string_view key) {
  std::vector<Observer> out;
  for (const auto& [token, entry] : s.observers) {
    if (entry.first == key) out.push_back(entry.second);
  }
  return out;
}

void notify(const std::vector<std::pair<std::string, Observer>>& calls) {
  for (const auto& [key, observer] : calls) observer(key);
}

}  // namespace

std::optional<Value> value(std::string_view key) {
  Store& s = store();
  std::lock_guard<std::mutex> hold(s.lock);
  return lookup(s, key);
}

// Text is matched in any letter case, so "Yes" is true. Unrecognized text such as "on" gives
// nothing rather than false.
std::optional<bool> get_bool(std::string_view key) {
  const std::optional<Value> v = value(key);
  if (!v) return std::nullopt;
  if (auto b = v->as_bool()) return b;
  if (auto d = v->as_double()) return *d != 0.0;
  if (const std::string* text = v->as_string()) {
    const std::string t = lower(*text);
    if (t == "1" || t == "true" || t == "yes") return true;
    if (t == "0" || t == "false" || t == "no") return false;
  }
  return std::nullopt;
}

std::optional<std::int64_t> get_int(std::string_view key) {
  const std::optional<Value> v = value(key);
  if (!v) return std::nullopt;
  if (auto i = v->as_int()) return i;
  // A stored boolean converts, but the text "true" gives nothing here, unlike in get_bool.
  if (auto b = v->as_bool()) return *b ? 1 : 0;
  if (const std::string* text = v->as_string()) return parse_integer(*text);
  return std::nullopt;
}

std::optional<double> get_double(std::string_view key) {
  const std::optional<Value> v = value(key);
  if (!v) return std::nullopt;
  if (auto d = v->as_double()) return d;
  if (auto b = v->as_bool()) return *b ? 1.0 : 0.0;
  if (const std::string* text = v->as_string()) return parse_real(*text);
  return std::nullopt;
}

std::optional<std::string> get_string(std::string_view key) {
  const std::optional<Value> v = value(key);
  if (!v) return std::nullopt;
  if (const std::string* text = v->as_string()) return *text;
  return std::nullopt;
}

void set_override(std::string key, Value value) {
  Store& s = store();
  std::vector<std::pair<std::string, Observer>> calls;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    // Must come before the next line, which moves key away. Observers are called even when the new
    // value equals the old one.
    for (Observer& o : observers_of(s, key)) calls.emplace_back(key, std::move(o));
    s.overrides[std::move(key)] = std::move(value);
  }
  notify(calls);
}

void clear_override(std::string_view key) {
  Store& s = store();
  std::vector<std::pair<std::string, Observer>> calls;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    auto it = s.overrides.find(key);
    // Without an override nothing changes, so nobody is called.
    if (it == s.overrides.end()) return;
    s.overrides.erase(it);
    for (Observer& o : observers_of(s, key)) calls.emplace_back(std::string(key), std::move(o));
  }
  notify(calls);
}

void clear_overrides() {
  Store& s = store();
  std::vector<std::pair<std::string, Observer>> calls;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    // Gathered before the clear, which would erase the record of which keys had overrides.
    for (const auto& [token, entry] : s.observers) {
      if (s.overrides.count(entry.first)) calls.emplace_back(entry.first, entry.second);
    }
    s.overrides.clear();
  }
  notify(calls);
}

// Compares what lookup gives before and after rereading, so a change hidden by an override goes
// unreported: with an override of 5, a file going from 1 to 2 reads as 5 both times.
void reload() {
  Store& s = store();
  std::vector<std::pair<std::string, Observer>> calls;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    // Never read yet: nothing was seen before, so every present value is news.
    std::map<std::string, std::optional<Value>> before;
    if (s.loaded) {
      for (const auto& [token, entry] : s.observers) before.emplace(entry.first, lookup(s, entry.first));
    }
    read_sources(s);
    // Set before the lookups below, or ensure_loaded would read the sources a second time.
    s.loaded = true;
    for (const auto& [token, entry] : s.observers) {
      if (before[entry.first] != lookup(s, entry.first)) calls.emplace_back(entry.first, entry.second);
    }
  }
  notify(calls);
}

std::filesystem::path preferences_file() {
  if (const char* explicit_path = std::getenv("TB_KIT_PREFS"); explicit_path && *explicit_path) {
    return explicit_path;
  }
  std::filesystem::path base;
  // A relative XDG_CONFIG_HOME is passed over for HOME; HOME=/home/u gives the base
  // /home/u/.config.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".config";
  } else {
    // An empty path cannot be opened, so read_sources carries on without a file.
    return {};
  }
  return base / "tabulette" / "kit-preferences.json";
}

std::uint64_t observe(std::string key, Observer observer) {
  Store& s = store();
  std::lock_guard<std::mutex> hold(s.lock);
  const std::uint64_t token = s.next_token++;
  s.observers.emplace(token, std::make_pair(std::move(key), std::move(observer)));
  return token;
}

void unobserve(std::uint64_t token) {
  Store& s = store();
  std::lock_guard<std::mutex> hold(s.lock);
  s.observers.erase(token);
}

}  // namespace kit::prefs
