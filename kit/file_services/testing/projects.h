#pragma once
// Shared pieces of the project tests: bundles made in scratch folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kit/file_access/testing/files.h"
#include "kit/file_access/url.h"
#include "kit/platform/plist.h"
#include "kit/platform/value.h"

namespace kit::project_testing {

using kit::file_testing::read_bytes;
using kit::file_testing::Scratch;

inline UrlRef url(const std::filesystem::path& p, bool directory = true) {
  return Url::from_path(p.string(), directory);
}

inline void write_at(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string path_of(const UrlRef& u) { return u ? u->file_system_path() : std::string("(null)"); }

// Writes `value` as a binary property list at `p`, making the folders above it.
inline void write_plist(const std::filesystem::path& p, const Value& value) {
  const auto bytes = plist::write_binary(value);
  ASSERT_TRUE(bytes.has_value());
  write_at(p, std::string_view(reinterpret_cast<const char*>(bytes->bytes.data()), bytes->bytes.size()));
}

inline Dict dict(std::initializer_list<std::pair<const char*, Value>> entries) {
  Dict d;
  for (const auto& [k, v] : entries) d.set(k, v);
  return d;
}

}  // namespace kit::project_testing
