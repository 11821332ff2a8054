#include "tb/model_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tb/files.h"
#include "tb/large_pages.h"
#include "tb/utf8.h"

namespace tb::model_store {
namespace {

// From this size on a content gets a mapping of its own on 2 MiB pages: a fresh 4 KiB
// page costs a fault each, which would make holding a network file dearer than hashing it.
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
constexpr std::size_t MAPPED_FROM = 2 * HUGE_PAGE;

struct Descriptor {
  int fd;
  ~Descriptor() { ::close(fd); }
};

// Reads up to `size` bytes into `into`; fewer only at the end of the file.
std::size_t read_up_to(int fd, char* into, std::size_t size, const std::filesystem::path& file) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, into + done, std::min<std::size_t>(size - done, std::size_t{1} << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw files::FileError(errno, file);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

void detail::ReleaseBytes::operator()(char* p) const noexcept {
  if (mapped) ::munmap(base, mapped);
  else std::free(p);
}

Bytes::Bytes(std::size_t size) : size_(size) {
  if (size == 0) return;
  if (size < MAPPED_FROM) {
    char* p = static_cast<char*>(std::malloc(size));
    if (!p) throw std::bad_alloc();
    data_ = std::unique_ptr<char, detail::ReleaseBytes>(p, detail::ReleaseBytes{});
    return;
  }
  const std::size_t mapped = size + HUGE_PAGE;  // room to start on a huge-page boundary
  void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  const auto start = (reinterpret_cast<std::uintptr_t>(base) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  char* p = reinterpret_cast<char*>(start);
  tb::advise_large_pages(p, size);
  data_ = std::unique_ptr<char, detail::ReleaseBytes>(p, detail::ReleaseBytes{mapped, base});
}

bool exists(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) == 0) return S_ISREG(info.st_mode);
  // What a path that does not resolve reports; anything else is a real failure.
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EBADF) return false;
  throw files::FileError(errno, file);
}

Bytes read_bytes(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw files::FileError(errno, file);
  const Descriptor closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw files::FileError(errno, file);
  if (S_ISDIR(info.st_mode)) throw files::FileError(EISDIR, file);

  const std::size_t expected = S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) : 0;
  Bytes bytes(expected);
  const std::size_t got = read_up_to(fd, bytes.data(), expected, file);
  if (got < expected) {
    bytes.shrink(got);  // the file shrank since the status query
    return bytes;
  }
  // A file that grew, or one without a size (a device, a pipe): the rest as it comes.
  std::string rest;
  char chunk[64 * 1024];
  for (std::size_t n; (n = read_up_to(fd, chunk, sizeof chunk, file)) > 0;) rest.append(chunk, n);
  if (rest.empty()) return bytes;
  Bytes all(got + rest.size());
  if (got > 0) std::memcpy(all.data(), bytes.data(), got);
  std::memcpy(all.data() + got, rest.data(), rest.size());
  return all;
}

std::string read_text(const std::filesystem::path& file) {
  const Bytes bytes = read_bytes(file);
  check_utf8(bytes.view());
  return std::string(bytes.view());
}

}  // namespace tb::model_store
