#pragma once
// Shared pieces of the host utilities' tests: scratch folders, host folders
// pointed into them for the length of a test, and short reference makers.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kit/file_access/file_ref.h"
#include "kit/file_access/testing/files.h"
#include "kit/file_services/host-utilities/host_folders.h"

namespace kit::host_testing {

using kit::file_testing::read_bytes;
using kit::file_testing::Scratch;

// Writes `bytes` to `name` in the scratch folder, making the folders above it.
inline std::filesystem::path put(const Scratch& s, const std::string& name, std::string_view bytes) {
  std::filesystem::create_directories((s / name).parent_path());
  return s.write(name, bytes);
}

inline CFileRef file(const std::filesystem::path& p) { return CFileRef(p.c_str(), false); }
inline CFileRef folder(const std::filesystem::path& p) { return CFileRef(p.c_str(), true); }

// Installs the defaults as changed by `edit` until the object goes.
class ScopedHostFolders {
 public:
  explicit ScopedHostFolders(const std::function<void(CFileUtilHostFolders&)>& edit) {
    auto folders = std::make_shared<CFileUtilHostFolders>(CFileUtilDefaultHostFolders());
    edit(*folders);
    CFileUtilSetHostFolders(folders);
  }
  ~ScopedHostFolders() { CFileUtilSetHostFolders(nullptr); }
  ScopedHostFolders(const ScopedHostFolders&) = delete;
  ScopedHostFolders& operator=(const ScopedHostFolders&) = delete;
};

}  // namespace kit::host_testing
