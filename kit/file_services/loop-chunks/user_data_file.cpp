/*
 * Opens an audio file for chunk and information-dictionary access and makes each change on a
 * temporary copy that is then renamed over the original. open() checks the path, and reopen()
 * builds the reader that the count, size and body queries share. The setters and
 * remove_user_data() check their arguments, then hand a small edit to change(), which copies,
 * edits, syncs, renames and calls reopen() so that later queries see the new file. The container
 * type is found once, in open(), and decides whether there is a dictionary and whether the AIFF
 * size limit applies.
 */
#include "kit/file_services/loop-chunks/user_data_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kit/file_access/audio_file_io.h"
#include "kit/file_access/file_util.h"
#include "kit/file_access/pcm_audio_file.h"
#include "kit/file_services/loop-chunks/payloads.h"

namespace kit::pal {
namespace {

constexpr std::uint32_t kInfo = FourCC("info");
constexpr std::uint32_t kCAF = FourCC("caff");
// The largest container an AIFF size field holds.
constexpr std::int64_t kMaxAIFFContainer = 0x7FFFFFFF;

// -1 stands for a failed stat; get_user_data_size() then refuses every size, since even 0 is
// greater than -1.
std::int64_t file_length(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

// The container type as the first 12 bytes name it; 0 when they name none.
std::uint32_t container_type(const std::string& path) {
  std::uint8_t head[12] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  if (n < 12) return 0;
  const std::uint32_t outer = FourCCFromBytes(head);
  const std::uint32_t form = FourCCFromBytes(head + 8);
  if (outer == FourCC("FORM") && (form == FourCC("AIFF") || form == FourCC("AIFC"))) return form;
  // The 64-bit relatives of RIFF also report 'WAVE', so callers have one value to compare with.
  if ((outer == FourCC("RIFF") || outer == FourCC("RF64") || outer == FourCC("BW64")) && form == FourCC("WAVE")) {
    return form;
  }
  // A CAF header carries no form type: bytes 8 to 11 already belong to the first chunk, so only
  // the first four decide.
  if (outer == kCAF) return kCAF;
  return 0;
}

// Copies all of `from` into `to` (both open), in the kernel where it can.
bool copy_bytes(int from, int to) {
  for (;;) {
    // Null offsets make the kernel use and advance both descriptors' own positions, so each round
    // continues where the last one stopped.
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These errors mean the kernel cannot copy between this pair of files, and the plain loop
    // below takes over; any other error ends the copy.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    break;
  }
  // Nothing was copied when copy_file_range refused at its first call.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A write of 0 bytes counts as a failure, because retrying it could loop for ever.
      if (w <= 0) return false;
      done += w;
    }
  }
}

std::string resolved(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string out(real);
  std::free(real);
  return out;
}

}  // namespace

// Defined here because the header only declares PcmAudioFile, and destroying the unique_ptr needs
// the complete type.
UserDataFile::~UserDataFile() = default;

OSStatus UserDataFile::open(const std::string& path, std::unique_ptr<UserDataFile>& out) {
  out.reset();
  // With links resolved, the later rename replaces the real file and not a link to it. The path is
  // absolute, so a '/' is always found: "/a/loop.caf" gives the folder "/a/".
  const std::string real = resolved(path);
  struct stat st {};
  if (real.empty() || ::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kCWFileNotFound;
  const std::string folder = real.substr(0, real.find_last_of('/') + 1);
  // The folder needs write and search permission because change() creates its temporary file there
  // and renames it.
  if (::access(real.c_str(), R_OK | W_OK) != 0 || ::access(folder.c_str(), W_OK | X_OK) != 0) {
    return kCWNoWritePermission;
  }
  std::unique_ptr<UserDataFile> f(new (std::nothrow) UserDataFile);
  if (!f) return kCWMemFull;
  f->path_ = real;
  const OSStatus opened = f->reopen();
  if (opened != kCWNoErr) return opened;
  f->type_ = container_type(real);
  // The header bytes come first because they tell AIFF from AIFC; the decoder's type is used only
  // when they name no known container.
  if (f->type_ == 0) f->type_ = f->reader_->file_type();
  out = std::move(f);
  return kCWNoErr;
}

OSStatus UserDataFile::reopen() {
  // The old reader goes first, so it cannot go on serving the replaced file if opening the new one
  // fails; the queries then find no reader and answer kCWNotOpen.
  reader_.reset();
  return PcmAudioFile::open(path_, kAudioFileReadPermission, reader_);
}

template <typename Edit>
OSStatus UserDataFile::change(Edit edit) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return PosixErrorToOSErr();
  const std::size_t slash = path_.find_last_of('/');
  // The same folder means the same file system, which rename() needs to swap the file in one step.
  // "/a/loop.caf" becomes "/a/.loop.caf.XXXXXX", whose last six characters mkstemp fills in.
  std::string temp = path_.substr(0, slash + 1) + "." + path_.substr(slash + 1) + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return PosixErrorToOSErr();
  OSStatus status = kCWNoErr;
  const int from = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0 || !copy_bytes(from, fd)) status = PosixErrorToOSErr();
  if (from >= 0) ::close(from);
  if (status == kCWNoErr) {
    // Opening the copy for writing parses its header, which gives a CAF data
    // chunk of unknown size (-1) its real size before anything can follow it.
    std::unique_ptr<PcmAudioFile> copy;
    status = PcmAudioFile::open(temp, kAudioFileReadWritePermission, copy);
    if (status == kCWNoErr) status = edit(*copy);
    if (copy) {
      // Closed before the sync and the rename, so that whatever closing writes is part of the file
      // put in place. An earlier error from the edit takes precedence over one from closing.
      const OSStatus closed = copy->close();
      if (status == kCWNoErr) status = closed;
    }
  }
  // mkstemp creates the file readable by its owner only, so the original's mode is copied over.
  // Syncing before the rename keeps the name from pointing at contents that have not reached the
  // disk.
  if (status == kCWNoErr && (::fchmod(fd, st.st_mode & 07777) != 0 || ::fsync(fd) != 0)) status = PosixErrorToOSErr();
  if (::close(fd) != 0 && status == kCWNoErr) status = PosixErrorToOSErr();
  if (status == kCWNoErr && ::rename(temp.c_str(), path_.c_str()) != 0) status = PosixErrorToOSErr();
  if (status != kCWNoErr) {
    ::unlink(temp.c_str());
    return status;
  }
  return reopen();
}

OSStatus UserDataFile::get_property_info(std::uint32_t id, std::uint32_t* size, std::uint32_t* writable) const {
  if (id == FourCC("ffmt")) {
    if (size) *size = sizeof(std::uint32_t);
    if (writable) *writable = 0;
    return kCWNoErr;
  }
  if (id == kAudioFilePropertyInfoDictionary && type_ == kCAF) {
    if (size) *size = sizeof(void*);
    if (writable) *writable = 1;
    return kCWNoErr;
  }
  return kCWUnsupportedProperty;
}

OSStatus UserDataFile::get_property(std::uint32_t id, std::uint32_t* size, void* data) const {
  if (id != FourCC("ffmt")) return kCWUnsupportedProperty;
  if (!size || !data) return kCWParamErr;
  if (*size < sizeof type_) return kCWBadPropertySize;
  std::memcpy(data, &type_, sizeof type_);
  *size = sizeof type_;
  return kCWNoErr;
}

OSStatus UserDataFile::get_info_dictionary(kit::Dict& info) const {
  // Cleared before any check, so an error never leaves the caller's old entries in place.
  info = kit::Dict{};
  if (type_ != kCAF) return kCWUnsupportedProperty;
  std::uint32_t count = 0, size = 0;
  if (!reader_) return kCWNotOpen;
  // A missing or unreadable "info" chunk is no error: the result then holds just the duration. The
  // size comes from this class's own method, which bounds it by the file length before the buffer
  // is allocated.
  if (reader_->count_user_data(kInfo, &count) == kCWNoErr && count > 0 &&
      get_user_data_size(kInfo, 0, &size) == kCWNoErr) {
    std::vector<std::uint8_t> body(size);
    if (reader_->get_user_data(kInfo, 0, &size, body.data()) == kCWNoErr) {
      // The view ends at the number of bytes really copied, which the call has put into `size`.
      const std::string_view table(reinterpret_cast<const char*>(body.data()), size);
      for (auto& [key, value] : loop_chunks::read_caf_strings(table)) {
        if (loop_chunks::is_utf8(key) && loop_chunks::is_utf8(value)) info.set(key, kit::Value(value));
      }
    }
  }
  CAudioFileIO file;
  if (file.Open(CFileRef(path_.c_str(), false), 0) == kCWNoErr && file.mInfo.sampleRate > 0 &&
      file.mInfo.numFrames >= 0) {
    char seconds[64];
    // For example, 4410 frames at 44100 Hz give "0.100".
    std::snprintf(seconds, sizeof seconds, "%.3f",
                  static_cast<double>(file.mInfo.numFrames) / static_cast<double>(file.mInfo.sampleRate));
    info.set(kAFInfoDictionaryApproximateDurationInSeconds, kit::Value(std::string(seconds)));
  }
  return kCWNoErr;
}

OSStatus UserDataFile::set_info_dictionary(const kit::Dict& info) {
  if (type_ != kCAF) return kCWUnsupportedProperty;
  kit::Dict stored = info;
  // Callers commonly pass back what get_info_dictionary() gave them, so the derived duration is
  // dropped here and does not end up in the chunk.
  stored.erase(kAFInfoDictionaryApproximateDurationInSeconds);
  const loop_chunks::DataRef table = loop_chunks::CAFInfoStringsData(stored);
  if (!table) return kCWMemFull;
  // Item 0 is replaced, or added when the file has none.
  return change([&table](PcmAudioFile& file) {
    return file.set_user_data(kInfo, 0, static_cast<std::uint32_t>(table->bytes.size()), table->bytes.data());
  });
}

OSStatus UserDataFile::count_user_data(std::uint32_t id, std::uint32_t* count) const {
  if (!reader_) return kCWNotOpen;
  return reader_->count_user_data(id, count);
}

OSStatus UserDataFile::get_user_data_size(std::uint32_t id, std::uint32_t index, std::uint32_t* size) const {
  if (!reader_) return kCWNotOpen;
  const OSStatus status = reader_->get_user_data_size(id, index, size);
  // A size beyond the file is a lie of its header: nobody may allocate for it.
  if (status == kCWNoErr && *size > file_length(path_)) return kCWParamErr;
  return status;
}

OSStatus UserDataFile::get_user_data(std::uint32_t id, std::uint32_t index, std::uint32_t* size, void* data) const {
  if (!reader_) return kCWNotOpen;
  return reader_->get_user_data(id, index, size, data);
}

OSStatus UserDataFile::set_user_data(std::uint32_t id, std::uint32_t index, std::uint32_t size, const void* data) {
  if (!data && size > 0) return kCWParamErr;
  std::uint32_t count = 0;
  const OSStatus counted = count_user_data(id, &count);
  if (counted != kCWNoErr) return counted;
  // With two items, indices 0 and 1 replace and index 2 adds; 3 is refused.
  if (index > count) return kCWUnsupportedProperty;
  // The container's size field leaves out its first 8 bytes, and a new chunk header adds 8. A
  // 1000-byte file given a 3-byte body could thus reach 1000 - 8 + 8 + 3 + 1 = 1004.
  if (type_ == FourCC("AIFF") || type_ == FourCC("AIFC")) {
    // The container grows by a header, the body and a pad byte at most.
    const std::int64_t grown = file_length(path_) - 8 + 8 + size + (size & 1);
    if (grown > kMaxAIFFContainer) return kCWSizeTooLarge;
  }
  return change([&](PcmAudioFile& file) { return file.set_user_data(id, index, size, data); });
}

OSStatus UserDataFile::remove_user_data(std::uint32_t id, std::uint32_t index) {
  std::uint32_t count = 0;
  const OSStatus counted = count_user_data(id, &count);
  if (counted != kCWNoErr) return counted;
  // Unlike in set_user_data(), an index equal to the count is refused, since no item is there to
  // cut out.
  if (index >= count) return kCWUnsupportedProperty;
  return change([&](PcmAudioFile& file) { return file.remove_user_data(id, index); });
}

}  // namespace kit::pal
