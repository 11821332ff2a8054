/*
 * Answers questions about the machine and its files through system calls: uname for the processor
 * architecture and statx for a file's birth time. creationDate first turns the URL into a plain
 * path, then queries that path, and returns an empty result when either step fails. Nothing is
 * kept between calls.
 */
#include "kit/utilities/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cctype>

namespace kit::utilities {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a "file://" URL (host empty or "localhost"), percent-decoded.
std::optional<std::string> file_url_path(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (url.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return std::nullopt;
  }
  url.remove_prefix(kScheme.size());
  // Drops 9 of the 10 matched characters, so the slash that starts the path stays.
  if (url.starts_with("localhost/")) url.remove_prefix(9);
  if (!url.starts_with('/')) return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '?' || url[i] == '#') break;
    // Only a percent sign with two hex digits is decoded: %20 gives 2 * 16 + 0 = 32, a space.
    // Otherwise it is copied unchanged.
    if (url[i] == '%' && i + 2 < url.size() && hex_digit(url[i + 1]) >= 0 && hex_digit(url[i + 2]) >= 0) {
      path.push_back(static_cast<char>(hex_digit(url[i + 1]) * 16 + hex_digit(url[i + 2])));
      i += 2;
    } else {
      path.push_back(url[i]);
    }
  }
  // A decoded %00 would cut the path short at c_str() and query a different file.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

}  // namespace

bool isIntelMac() {
  const std::string machine = getSystemName();
  return machine == "x86_64" || machine == "i386";
}

std::string getSystemName() {
  utsname name{};
  if (uname(&name) != 0) return {};
  return name.machine;
}

std::optional<std::chrono::system_clock::time_point> creationDate(std::string_view url) {
  const std::optional<std::string> path = file_url_path(url);
  if (!path) return std::nullopt;
  struct statx info {};
  // statx can succeed without supplying a birth time, so the returned mask is checked too.
  if (statx(AT_FDCWD, path->c_str(), 0, STATX_BTIME, &info) != 0 || !(info.stx_mask & STATX_BTIME)) {
    return std::nullopt;
  }
  const auto since_epoch = std::chrono::seconds(info.stx_btime.tv_sec) + std::chrono::nanoseconds(info.stx_btime.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

}  // namespace kit::utilities
