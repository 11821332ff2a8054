/*
 * Reads and writes bytes by position, either through a POSIX descriptor or in a memory block that
 * grows on demand; the open flags choose which. Calls without a position work at mark_, while
 * calls with one leave it alone. For a file, block_ is a read window over part of it; when
 * memory-backed, the same block is the whole content. Small sequential writes collect in the write
 * cache, whose bytes belong at mark_, and the mark moves past them only when FlushWCache writes
 * them out. Anything that closes the file, replaces the cache or writes elsewhere therefore
 * flushes first.
 */
#include "kit/file_access/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kit/file_access/file_util.h"
#include "kit/platform/log.h"

namespace {

// System reads and writes are issued in pieces no larger than this.
constexpr std::int64_t kMaxPiece = INT_MAX;
// BlockMove takes its buffer of this size from the heap, while CRC keeps its smaller one on the
// stack.
constexpr std::int64_t kMoveBuffer = 1048576;
constexpr std::int64_t kCRCBuffer = 10240;

// The logger is never deleted, so it can still be used while other static objects are destroyed at
// exit.
const kit::log::Logger& logger() {
  static const kit::log::Logger* l = new kit::log::Logger("CWFiles", "FileIO");
  return *l;
}

}  // namespace

// A constructor cannot return Open's status, so a caller who needs it has to call Open directly.
CFileIO::CFileIO(const CFileRef& ref, std::uint32_t flags) { Open(ref, flags); }

CFileIO::~CFileIO() {
  block_.reset();
  Close();
}

// Sets the fields to their starting values without flushing or closing, so a descriptor still open
// here would be lost. Close is the call that ends use of a file.
void CFileIO::Init() {
  block_.reset();
  fd_ = -1;
  window_start_ = window_length_ = 0;
  mark_ = 0;
  wcache_start_ = wcache_end_ = nullptr;  // not freed: the caller owns what was there
  wcache_capacity_ = 0;
  flags_ = 0;
}

// Bytes still pending are discarded, so callers that want them flush first. The delete[] also
// means that a buffer given to SetWCache must come from new char[].
void CFileIO::ForgetWCache() {
  delete[] wcache_start_;
  wcache_start_ = wcache_end_ = nullptr;
  wcache_capacity_ = 0;
}

OSStatus CFileIO::Close() {
  // The flush comes first because it needs the descriptor, the flags and the mark that the next
  // lines clear. block_ is kept, so a memory-backed object can be opened again with its content.
  FlushWCache();
  ForgetWCache();
  window_length_ = 0;
  mark_ = 0;
  OSStatus status = kCWNoErr;
  if (fd_ >= 0 && ::close(fd_) != 0) status = PosixErrorToOSErr();
  flags_ = 0;
  fd_ = -1;
  ref_.Invalidate();
  return status;
}

OSStatus CFileIO::Open(const CFileRef& ref, std::uint32_t flags) {
  CFileRef target(ref);  // `ref` may be our own member, cleared below
  // Pending bytes belong to the file that was open until now and must reach it before its
  // descriptor is closed.
  FlushWCache();
  ForgetWCache();
  window_length_ = 0;
  mark_ = 0;
  if (fd_ >= 0) {
    ::close(fd_);
    flags_ = 0;
    fd_ = -1;
  }
  ref_.Invalidate();

  if (flags & kCFileIOMemoryBacked) {
    flags_ = flags;
    // A block that is already set becomes the content, with all of it readable; otherwise the
    // object starts with a new block. `ref` plays no part in this mode.
    if (block_) {
      window_length_ = block_->mSize;
    } else {
      block_ = std::make_shared<CWMem>();
      block_->Enter();
    }
    return kCWNoErr;
  }

  target.ResolveAlias(false, false);
  OSStatus creation = kCWNoErr;
  if (!target.Exists()) {
    if (!(flags & kCFileIOReadWrite)) return kCWFileNotFound;
    // A failed creation does not end the call yet: the path is still checked and opened, and the
    // status is returned only if that works.
    creation = CFileUtilCreate(target, 0, 0, 0644);
  }
  const char* path = target.GetPath();
  struct stat st {};
  if (!path || (::stat(path, &st) == 0 && S_ISDIR(st.st_mode))) return kCWParamErr;

  // Only a regular file is read like one: a pipe, socket or device is refused
  // as a folder is, and O_NONBLOCK keeps the open itself from waiting for a
  // pipe's writer.
  const int fd = ::open(path, ((flags & kCFileIOReadWrite) ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return PosixErrorToOSErr();
  // The check is repeated on the descriptor because the path may have come to name something else
  // since the stat. O_NONBLOCK is then cleared, as it was wanted only for the open.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return kCWParamErr;
  }
  // The platform turns the unified buffer cache off here; Linux has no
  // per-descriptor switch, and the page cache is what makes re-reads cheap.
  fd_ = fd;
  flags_ = flags;
  if (creation != kCWNoErr) return creation;  // the descriptor stays until the next Close or Open
  ref_ = target;
  return kCWNoErr;
}

// ---- Caches ------------------------------------------------------------------------

void CFileIO::SetCache(std::shared_ptr<CWMem> block) {
  // For a file the new window starts empty, so the next read fills it. In memory the block is the
  // content itself, so its whole size is valid at once.
  block_ = std::move(block);
  window_start_ = 0;
  window_length_ = IsMemoryBacked() && block_ ? block_->mSize : 0;
}

void CFileIO::SetCache(std::int64_t size) {
  auto block = std::make_shared<CWMem>();
  block->Enter();
  // If the memory cannot be had, the block is dropped and file reads go straight to the
  // descriptor, only without a cache.
  if (!block->AllocInit(size)) block.reset();
  SetCache(std::move(block));
}

// The window fields may stay as they are because Read looks at them only when there is a block,
// and SetCache sets them anew.
void CFileIO::ResetCache() { block_.reset(); }

OSStatus CFileIO::SetWCache(std::int64_t size) {
  if (size < 0 || size > UINT32_MAX) return kCWParamErr;
  // Flushing before the old cache is given up means that a failed write leaves the cache and its
  // bytes in place. The size limit above exists because the capacity is held in 32 bits; size 0
  // turns caching off.
  const OSStatus flushed = FlushWCache();
  if (flushed != kCWNoErr) return flushed;
  ForgetWCache();
  if (size == 0) return kCWNoErr;
  wcache_start_ = new (std::nothrow) char[static_cast<std::size_t>(size)];
  if (!wcache_start_) return kCWMemFull;
  wcache_end_ = wcache_start_;
  wcache_capacity_ = static_cast<std::uint32_t>(size);
  return kCWNoErr;
}

// On success the object owns `buffer` and later frees it with delete[]. When an error is returned
// the buffer was not taken and remains the caller's.
OSStatus CFileIO::SetWCache(char* buffer, std::int64_t size) {
  if (size < 0 || size > UINT32_MAX || (!buffer && size > 0)) return kCWParamErr;
  const OSStatus flushed = FlushWCache();
  if (flushed != kCWNoErr) return flushed;
  ForgetWCache();
  wcache_start_ = wcache_end_ = buffer;
  wcache_capacity_ = buffer ? static_cast<std::uint32_t>(size) : 0;
  return kCWNoErr;
}

// Writes the cached bytes at the mark and then moves the mark past them. With the mark at 100 and
// 40 bytes pending, bytes 100 to 139 are written and the mark becomes 140. Until all are written
// neither the mark nor the cache changes, so a retry writes the same bytes to the same place.
OSStatus CFileIO::FlushWCache() {
  if (!wcache_start_) return kCWNoErr;
  const std::int64_t fill = wcache_end_ - wcache_start_;
  if (fill == 0) return kCWNoErr;
  if (IsMemoryBacked()) {
    if (!block_ || block_->mSize < mark_ + fill) {
      const OSStatus grown = SetEOF(mark_ + fill);
      if (grown != kCWNoErr) return grown;
    }
    std::memcpy(block_->mData + mark_, wcache_start_, static_cast<std::size_t>(fill));
  } else {
    std::int64_t done = 0;
    while (done < fill) {
      // pwrite may take fewer bytes than asked, so the loop goes on from `done`. A result of 0 is
      // returned as a full disk, since looping on it might never end.
      const ssize_t n = ::pwrite(fd_, wcache_start_ + done, static_cast<std::size_t>(std::min(fill - done, kMaxPiece)),
                                 mark_ + done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return PosixErrorToOSErr();  // cache and mark kept
      }
      if (n == 0) return kCWDiskFull;
      done += n;
    }
  }
  mark_ += fill;
  wcache_end_ = wcache_start_;
  return kCWNoErr;
}

// Pending bytes are thrown away here; SetWCache with size 0 writes them out first.
void CFileIO::DeAllocWCache() { ForgetWCache(); }

// ---- Reading ------------------------------------------------------------------------

OSStatus CFileIO::ReadDirect(char* out, std::int64_t position, std::int64_t count, std::int64_t& delivered) {
  // Adds to `delivered` instead of setting it, so bytes Read has already copied from the window
  // stay counted, also when this ends in an error or at the end of the file.
  std::int64_t done = 0;
  while (done < count) {
    const ssize_t n =
        ::pread(fd_, out + done, static_cast<std::size_t>(std::min(count - done, kMaxPiece)), position + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Logging may change errno, so it is saved and put back before it is turned into a status.
      const int error = errno;
      logger().errorf("Encountered read failure %d %s", error, std::strerror(error));
      errno = error;
      delivered += done;
      return PosixErrorToOSErr();
    }
    if (n == 0) {
      delivered += done;
      return kCWEndOfFile;
    }
    done += n;
  }
  delivered += done;
  return kCWNoErr;
}

// Fills the block from the file at `position` for the current window length.
OSStatus CFileIO::FillWindow(std::int64_t position) {
  // The fill succeeds only if the file has a full window's worth of bytes at `position`. The count
  // is not passed on; Read deals with a short tail by asking again with a smaller window.
  std::int64_t got = 0;
  return ReadDirect(block_->mData, position, window_length_, got);
}

OSStatus CFileIO::Read(void* buffer, std::int64_t position, std::int64_t count, std::int64_t* countRead) {
  // Bytes come first from the window, then from a refilled window if the rest fits the block, and
  // otherwise directly from the file. `countRead` is exact even on failure.
  std::int64_t delivered = 0;
  if (countRead) *countRead = 0;
  if (count == 0) return kCWNoErr;
  if (count < 0 || !buffer) return kCWParamErr;
  char* out = static_cast<char*>(buffer);
  std::int64_t at = position;
  std::int64_t remaining = count;

  if (block_ && at >= 0 && block_->mData) {
    if (at >= window_start_ && at < window_start_ + window_length_) {
      const std::int64_t n = std::min(remaining, window_start_ + window_length_ - at);
      std::memcpy(out, block_->mData + (at - window_start_), static_cast<std::size_t>(n));
      delivered = n;
      if (n == remaining) {
        if (countRead) *countRead = delivered;
        return kCWNoErr;
      }
      out += n;
      at += n;
      remaining -= n;
    }
    // In memory there is nothing behind the window, so a request that runs past it ends here with
    // whatever part was copied.
    if (IsMemoryBacked()) {
      if (countRead) *countRead = delivered;
      return kCWEndOfFile;
    }
    // A request larger than the block goes directly to the file and leaves the current window
    // valid.
    if (remaining <= block_->mSize) {
      window_start_ = at;
      window_length_ = block_->mSize;
      OSStatus filled = FillWindow(at);
      if (filled != kCWNoErr) {
        // The last window of a file is shorter than the block.
        const std::int64_t left = GetEOF() - at;
        // Take a block of 4096 and a 10000-byte file: reading 100 bytes at 9000 first fails, as
        // the window would end at 13096. The 1000 bytes left still cover the request, so the
        // window shrinks to 1000 and is filled again.
        if (left < window_length_ && left >= remaining) {
          window_length_ = left;
          filled = FillWindow(at);
        }
      }
      if (filled == kCWNoErr) {
        std::memcpy(out, block_->mData, static_cast<std::size_t>(remaining));
        if (countRead) *countRead = delivered + remaining;
        return kCWNoErr;
      }
      // The failed fill may have overwritten part of the block, so the window is marked empty. The
      // direct read below then yields the final status and the partial count.
      window_length_ = 0;
    }
  }
  const OSStatus status = at < 0 ? kCWParamErr : ReadDirect(out, at, remaining, delivered);
  if (countRead) *countRead = delivered;
  return status;
}

OSStatus CFileIO::Read(void* buffer, std::int64_t count) {
  const OSStatus status = Read(buffer, mark_, count, nullptr);
  // The mark moves only after a complete read. The overload with a count pointer moves it by what
  // arrived, even at the end of the file.
  if (status == kCWNoErr) mark_ += count;
  return status;
}

OSStatus CFileIO::Read(void* buffer, std::int64_t* count) {
  if (!count) return kCWParamErr;
  std::int64_t got = 0;
  const OSStatus status = Read(buffer, mark_, *count, &got);
  *count = got;
  mark_ += got;
  return status;
}

// The buffer comes from malloc, so the caller releases it with free. An empty file gives success
// with a null buffer and size 0, and both outputs keep those values on failure.
OSStatus CFileIO::Read(void** buffer, std::int64_t* size) {
  if (!buffer || !size) return kCWParamErr;
  *buffer = nullptr;
  *size = 0;
  std::int64_t length = 0;
  const OSStatus known = GetEOF(&length);
  if (known != kCWNoErr) return known;
  if (length < 1) return kCWNoErr;
  void* bytes = std::malloc(static_cast<std::size_t>(length));
  if (!bytes) return kCWMemFull;
  const OSStatus status = Read(bytes, mark_, length, nullptr);
  if (status != kCWNoErr) {
    std::free(bytes);
    return status;
  }
  mark_ += length;
  *buffer = bytes;
  *size = length;
  return kCWNoErr;
}

OSStatus CFileIO::UnRead(std::int64_t count) {
  // Stepping back 25 from a mark of 10 leaves the mark at 0 and returns kCWPositionBeforeStart.
  mark_ -= count;
  if (mark_ < 0) {
    mark_ = 0;
    return kCWPositionBeforeStart;
  }
  return kCWNoErr;
}

// ---- Writing and length ----------------------------------------------------------------

OSStatus CFileIO::Write(const void* source, std::int64_t position, std::int64_t count) {
  if (count == 0) return kCWNoErr;
  if (count < 0 || position < 0 || !source) return kCWParamErr;
  if (IsMemoryBacked()) {
    FlushWCache();
    if (!block_ || block_->mSize < position + count) {
      const OSStatus grown = SetEOF(position + count);
      if (grown != kCWNoErr) return grown;
    }
    std::memcpy(block_->mData + position, source, static_cast<std::size_t>(count));
    return kCWNoErr;
  }
  // The window may hold old copies of the bytes about to change, so it is emptied before the first
  // of them is written, which also covers a write that fails halfway.
  window_length_ = 0;
  // Earlier sequential bytes go out first, so where the two overlap the later write wins.
  FlushWCache();
  const char* in = static_cast<const char*>(source);
  std::int64_t done = 0;
  while (done < count) {
    const ssize_t n =
        ::pwrite(fd_, in + done, static_cast<std::size_t>(std::min(count - done, kMaxPiece)), position + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixErrorToOSErr();
    }
    if (n == 0) return kCWDiskFull;
    done += n;
  }
  return kCWNoErr;
}

OSStatus CFileIO::Write(const void* source, std::int64_t count) {
  if (count < 0 || (!source && count > 0)) return kCWParamErr;
  // Bytes that fit are only copied and the mark stays, since the flush will move it. With a
  // capacity of 64 and 50 pending, 20 more do not fit: the 50 are flushed, the mark advances by
  // 50, and the 20 are written directly after them.
  if (wcache_start_ && wcache_capacity_ - (wcache_end_ - wcache_start_) >= count) {
    std::memcpy(wcache_end_, source, static_cast<std::size_t>(count));
    wcache_end_ += count;
    return kCWNoErr;
  }
  FlushWCache();
  const OSStatus status = Write(source, mark_, count);
  if (status == kCWNoErr) mark_ += count;
  return status;
}

// Asks the system to put written data on the disk. Bytes still in the write cache are not part of
// that; FlushWCache handles those.
OSStatus CFileIO::Flush() {
  if (IsMemoryBacked() || fd_ < 0) return kCWNoErr;
  return ::fsync(fd_) == 0 ? kCWNoErr : PosixErrorToOSErr();
}

// Returns 0 both for an empty file and when the length cannot be read; the other overload tells
// them apart.
std::int64_t CFileIO::GetEOF() {
  std::int64_t length = 0;
  GetEOF(&length);
  return length;
}

OSStatus CFileIO::GetEOF(std::int64_t* length) {
  if (!length) return kCWParamErr;
  *length = 0;
  if (IsMemoryBacked()) {
    if (block_) *length = block_->mSize;
    return kCWNoErr;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return PosixErrorToOSErr();
  *length = static_cast<std::int64_t>(st.st_size);
  return kCWNoErr;
}

OSStatus CFileIO::SetEOF(std::int64_t length) {
  if (length < 0) return kCWParamErr;
  // The mark may not lie beyond the new end, so shortening pulls it back.
  if (mark_ > length) mark_ = length;
  if (IsMemoryBacked()) {
    if (!block_) {
      block_ = std::make_shared<CWMem>();
      block_->Enter();
    }
    if (!block_->Realloc(length)) return kCWMemFull;
    // In memory the window always spans the whole block, and Read would otherwise stop at the old
    // size.
    window_length_ = length;
    return kCWNoErr;
  }
  return ::ftruncate(fd_, length) == 0 ? kCWNoErr : PosixErrorToOSErr();
}

OSStatus CFileIO::Allocate(std::int64_t length, bool contiguous) {
  if (contiguous && !IsMemoryBacked() && fd_ >= 0 && length > 0) {
    // A reservation only; whether the file system grants it does not matter.
    ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, length);
  }
  // The reservation leaves the file's length as it was, so this call is what sets it.
  return SetEOF(length);
}

// Moves everything from `from` to the end so that it starts at `to`, and the length changes by the
// same distance. In 100 bytes, moving 20 to 30 gives 110 and moving 30 to 20 gives 90. Bytes in an
// opened gap keep their old values until overwritten.
OSStatus CFileIO::BlockMove(std::int64_t from, std::int64_t to) {
  const bool writable = (flags_ & kCFileIOReadWrite) != 0;
  if (IsMemoryBacked() ? !(writable && block_) : !(writable && fd_ >= 0)) return kCWNotOpenForWriting;
  if (from == to) return kCWNoErr;
  if (from < 0 || to < 0) return kCWParamErr;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kMoveBuffer]);
  if (!buffer) return kCWMemFull;
  std::int64_t end = 0;
  const OSStatus known = GetEOF(&end);
  if (known != kCWNoErr) return known;

  if (from < to) {
    // Towards the end: copy from the old end backwards, so no byte is
    // overwritten before it was read.
    const std::int64_t shift = to - from;
    const OSStatus grown = SetEOF(end + shift);
    if (grown != kCWNoErr) return grown;
    for (std::int64_t piece_end = end; piece_end > from;) {
      const std::int64_t n = std::min(kMoveBuffer, piece_end - from);
      const std::int64_t start = piece_end - n;
      OSStatus status = Read(buffer.get(), start, n, nullptr);
      if (status == kCWNoErr) status = Write(buffer.get(), start + shift, n);
      if (status != kCWNoErr) return status;
      piece_end = start;
    }
    return kCWNoErr;
  }
  const std::int64_t shift = from - to;
  // Towards the start, copying runs forwards: each piece lands below the part not yet read. The
  // surplus tail is cut only after all pieces have been moved.
  for (std::int64_t at = from; at < end;) {
    const std::int64_t n = std::min(kMoveBuffer, end - at);
    OSStatus status = Read(buffer.get(), at, n, nullptr);
    if (status == kCWNoErr) status = Write(buffer.get(), at - shift, n);
    if (status != kCWNoErr) return status;
    at += n;
  }
  SetEOF(std::max<std::int64_t>(end - shift, 0));
  return kCWNoErr;
}

// Reads as many bytes as the file is long, starting at the mark and moving it along, so the mark
// belongs at 0 beforehand. A failed read gives 0xFFFFFFFF, while an empty file or an unknown
// length gives 0.
std::uint32_t CFileIO::CRC() {
  std::int64_t length = 0;
  if (GetEOF(&length) != kCWNoErr || (IsMemoryBacked() && !block_)) return 0;
  char buffer[kCRCBuffer];
  std::uint32_t crc = 0;
  for (std::int64_t done = 0; done < length;) {
    const std::int64_t n = std::min(kCRCBuffer, length - done);
    if (Read(buffer, mark_, n, nullptr) != kCWNoErr) return 0xFFFFFFFFu;
    mark_ += n;
    // Each piece continues from the previous result, so the checksum runs over all the bytes
    // without the file being held in memory.
    crc = ECCRC32(crc, buffer, static_cast<std::uint64_t>(n));
    done += n;
  }
  return crc;
}
