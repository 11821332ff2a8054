/*
 * Turns a path into an absolute one with symbolic links, "." and ".." worked out. resolve_path
 * walks down from the root through join_real, which calls itself for a link's target. Those calls
 * share one map of links, which saves repeated work and reveals loops.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tb/engine.h"

namespace tb::engine {
namespace {

using Seen = std::map<std::string, std::optional<std::string>>;

std::string join(const std::string& base, std::string_view name) {
  if (base.empty() || base.back() == '/') return base + std::string(name);
  return base + "/" + std::string(name);
}

std::string parent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Appends `rest` to the real folder `path`. The flag is false when a loop stopped it.
std::pair<std::string, bool> join_real(std::string path, std::string_view rest, Seen& seen) {
  if (!rest.empty() && rest.front() == '/') path = "/";
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // The path so far is already resolved, so this is the real parent: with /a/l linking to
      // /x/y, "/a/l/.." gives /x, not /a.
      path = parent(path);
      continue;
    }
    const std::string next = join(path, name);
    struct stat st {};
    // A component that cannot be examined, such as a missing one, is kept as written.
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      path = next;
      continue;
    }
    auto it = seen.find(next);
    if (it != seen.end()) {
      if (it->second) {
        path = *it->second;
        continue;
      }
      return {join(next, rest), false};  // a link met again while being resolved: a loop
    }
    // Marks the link as in progress before its target is followed; meeting this empty entry again
    // means a loop.
    seen[next] = std::nullopt;
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) {
      path = next;
      continue;
    }
    target.resize(static_cast<std::size_t>(n));
    // A relative target starts from the folder holding the link, an absolute one from the root.
    auto [resolved, ok] = join_real(path, target, seen);
    if (!ok) return {join(resolved, rest), false};
    path = resolved;
    seen[next] = path;
  }
  return {path, true};
}

}  // namespace

std::filesystem::path resolve_path(const std::filesystem::path& path) {
  const std::filesystem::path absolute = path.is_absolute() ? path : std::filesystem::current_path() / path;
  Seen seen;
  auto [resolved, ok] = join_real("/", absolute.string(), seen);
  if (!ok) {
    throw std::filesystem::filesystem_error("symbolic link loop", absolute,
                                            std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  return resolved;
}

}  // namespace tb::engine
