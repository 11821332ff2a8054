// Uploads stored in the work folder's inputs.
#include <sys/stat.h>

#include <cerrno>

#include "tb/engine.h"
#include "tb/files.h"

namespace tb::engine {

std::filesystem::path store_upload(const std::filesystem::path& work, const UploadedFile& file) {
  const std::filesystem::path inputs = work / "inputs";
  if (::mkdir(inputs.c_str(), 0777) != 0 && errno != EEXIST) throw files::FileError(errno, inputs);
  const std::filesystem::path upload = inputs / file.filename;
  struct stat info {};
  if (::stat(upload.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::uint64_t>(info.st_size) == file.content.size() && files::read_file(upload) == file.content)
    return upload;
  files::write_file_atomically(upload, file.content);
  return upload;
}

}  // namespace tb::engine
