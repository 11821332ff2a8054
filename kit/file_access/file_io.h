#pragma once
// CFileIO: the kit's byte-level file object. One open POSIX descriptor, or one
// memory block standing in for a file; positioned reads through an optional
// read cache; sequential reads and writes around a mark with an optional write
// cache; length changes; an in-place move of a file's tail; a CRC-32.
//
// Every operation that can fail answers an OSStatus (os_status.h): 0, -34 a
// write took no byte, -36 an errno without a code of its own, -38 BlockMove on
// a file not open for writing, -39 end of the file or block, -40 UnRead past the
// start, -43 Open of a missing file without bit 0, -50 a folder or anything else
// that is not a regular file (a pipe is never waited for), no path, a null
// output pointer or a negative count, -108 no memory; other errnos through
// PosixErrorToOSErr. Nothing throws.
//
// Read cache: a shared CWMem block installed with SetCache. A read that fits in
// it moves the window there and fills it with one system read (the last window
// of a file is shorter); larger reads bypass it. Write cache: sequential writes
// collect in an owned array (SetWCache) until FlushWCache, Close, Open, a
// positioned write or SetWCache writes them at the mark; reads and GetEOF do not
// see them before that.
//
// A memory-backed file (flag bit 15, kCFileIOMemoryBacked) keeps its content in
// the block: install it with SetCache before Open, or Open makes an empty one.
//
// Not thread-safe: one thread at a time. The block may be shared; it is not
// locked.
#include <cstdint>
#include <memory>

#include "kit/export.h"
#include "kit/file_access/file_ref.h"
#include "kit/file_access/os_status.h"
#include "kit/core/audio_core.h"

inline constexpr std::uint32_t kCFileIOReadWrite = 0x1;
inline constexpr std::uint32_t kCFileIOMemoryBacked = 0x8000;

class CW_EXPORT CFileIO {
 public:
  CFileIO() = default;
  // Opens; a failure leaves the object closed (the status is not reported).
  CFileIO(const CFileRef& ref, std::uint32_t flags);
  ~CFileIO();
  CFileIO(const CFileIO&) = delete;
  CFileIO& operator=(const CFileIO&) = delete;

  // Closed values without closing the descriptor or freeing the write cache
  // (for storage reused by hand); the block is let go, the reference kept.
  void Init();

  // Flags: bit 0 read-write (a missing file is created 0644), bit 15 memory-
  // backed; other bits are kept for the caller. Aliases and symbolic links
  // open their target. Closes what was open first; the block stays.
  OSStatus Open(const CFileRef& ref, std::uint32_t flags);
  OSStatus OpenRead(const CFileRef& ref, std::uint32_t flags) { return Open(ref, flags & ~kCFileIOReadWrite); }
  OSStatus OpenReadWrite(const CFileRef& ref, std::uint32_t flags) { return Open(ref, flags | kCFileIOReadWrite); }
  // Flushes the write cache, closes; answers the close status. The block stays.
  OSStatus Close();

  // Read cache / memory file.
  void SetCache(std::shared_ptr<CWMem> block);
  void SetCache(std::int64_t size);
  void ResetCache();
  const std::shared_ptr<CWMem>& GetCache() const { return block_; }

  // Write cache.
  OSStatus SetWCache(std::int64_t size);
  // Adopts `buffer`, which must come from new[]; it is freed with delete[].
  OSStatus SetWCache(char* buffer, std::int64_t size);
  OSStatus FlushWCache();
  void DeAllocWCache();

  // Positioned read of `count` bytes at `position`; `countRead` (optional)
  // gets the bytes delivered, also on failure. The mark does not move.
  OSStatus Read(void* buffer, std::int64_t position, std::int64_t count, std::int64_t* countRead = nullptr);
  // At the mark; the mark advances by `count` on success.
  OSStatus Read(void* buffer, std::int64_t count);
  // At the mark; `count` becomes the bytes delivered and the mark advances by
  // them, also on failure.
  OSStatus Read(void* buffer, std::int64_t* count);
  // The whole file from the mark into a new malloc buffer (the caller frees
  // it); null and size 0 for an empty file or a failure.
  OSStatus Read(void** buffer, std::int64_t* size);
  // Moves the mark back; below 0 it stops at 0 with -40.
  OSStatus UnRead(std::int64_t count);

  // Positioned write; the mark does not move. Grows a memory file.
  OSStatus Write(const void* source, std::int64_t position, std::int64_t count);
  // Sequential write at the mark (through the write cache when it has room).
  OSStatus Write(const void* source, std::int64_t count);
  // fsync (the write cache is not flushed).
  OSStatus Flush();

  // The file length (0 when it cannot be had); write-cache bytes not counted.
  std::int64_t GetEOF();
  OSStatus GetEOF(std::int64_t* length);
  // Cuts or extends the file; the mark is held to the new length.
  OSStatus SetEOF(std::int64_t length);
  // SetEOF, after asking the file system to reserve the space when `contiguous`.
  OSStatus Allocate(std::int64_t length, bool contiguous);
  // Moves the bytes from `from` to the end of the file so that they start at
  // `to`, lengthening or shortening the file; needs a read-write file.
  OSStatus BlockMove(std::int64_t from, std::int64_t to);
  // CRC-32 of file-length bytes read from the mark (the whole file with the
  // mark at 0; 0xFFFFFFFF when a read fails, as it does from any other mark).
  std::uint32_t CRC();

  const CFileRef& GetFileRef() const { return ref_; }
  int GetFD() const { return fd_; }
  std::uint32_t GetOpenFlags() const { return flags_; }
  bool IsMemoryBacked() const { return (flags_ & kCFileIOMemoryBacked) != 0; }
  bool IsOpen() const { return fd_ >= 0 || IsMemoryBacked(); }
  std::int64_t GetMark() const { return mark_; }
  // Flush the write cache before moving the mark: its bytes belong at the mark.
  void SetMark(std::int64_t mark) { mark_ = mark < 0 ? 0 : mark; }

 private:
  OSStatus ReadDirect(char* out, std::int64_t position, std::int64_t count, std::int64_t& delivered);
  OSStatus FillWindow(std::int64_t position);
  void ForgetWCache();

  CFileRef ref_;
  int fd_ = -1;
  std::int64_t window_start_ = 0;
  std::int64_t window_length_ = 0;
  std::shared_ptr<CWMem> block_;
  std::int64_t mark_ = 0;
  char* wcache_start_ = nullptr;
  char* wcache_end_ = nullptr;
  std::uint32_t wcache_capacity_ = 0;
  std::uint32_t flags_ = 0;
};
