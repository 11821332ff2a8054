#pragma once
// File helpers shared by the analysis steps' tests.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tb/error.h"

namespace tb::pipeline::test_files {

inline std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The lines of a file, without their line feeds; none when it is missing.
inline std::vector<std::string> lines(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::istringstream in(read(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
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

// A new empty folder in the temporary area, named <prefix>XXXXXX, links resolved.
inline std::filesystem::path temporary_folder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return std::filesystem::canonical(pattern);
}

// The message of what `work` throws, or "" when it throws nothing.
template <typename Error = tb::Error>
std::string error_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace tb::pipeline::test_files
