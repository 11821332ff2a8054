#pragma once
// File helpers shared by the analysis steps' tests.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tb::pipeline::test_files {

inline std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `content`, making missing folders first.
inline void write(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// An executable shell script with `body` after its "#!/bin/sh" line.
inline void write_program(const std::filesystem::path& path, const std::string& body) {
  write(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace tb::pipeline::test_files
