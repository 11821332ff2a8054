#pragma once
// Scratch files for the file layer's tests.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tb/files.h"

namespace kit::file_testing {

// A fresh folder under the system's temporary folder, removed with its content.
class Scratch {
 public:
  Scratch() : folder_(std::filesystem::temp_directory_path(), "cw-files-") {}
  const std::filesystem::path& path() const { return folder_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return folder_.path() / name; }

  // Writes `bytes` to `name` (no temporary file: tests want plain files).
  std::filesystem::path write(const std::string& name, std::string_view bytes) const {
    const auto p = folder_.path() / name;
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }

 private:
  tb::files::TemporaryFolder folder_;
};

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kit::file_testing
