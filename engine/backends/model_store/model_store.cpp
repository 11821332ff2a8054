#include "tb/model_store.h"

#include <sys/stat.h>

#include <cerrno>

#include "tb/files.h"
#include "tb/utf8.h"

namespace tb::model_store {

bool exists(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) == 0) return S_ISREG(info.st_mode);
  // What a path that does not resolve reports; anything else is a real failure.
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EBADF) return false;
  throw files::FileError(errno, file);
}

std::string read_bytes(const std::filesystem::path& file) { return files::read_file(file); }

std::string read_text(const std::filesystem::path& file) {
  std::string bytes = read_bytes(file);
  check_utf8(bytes);
  return bytes;
}

}  // namespace tb::model_store
