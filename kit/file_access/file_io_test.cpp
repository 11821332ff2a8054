// CFileIO: opening, the read window and its bypass, memory files, the write
// cache, length changes, BlockMove both ways and the CRC.
#include "kit/file_access/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/file_access/testing/files.h"

namespace {

namespace fs = std::filesystem;
using kit::file_testing::read_bytes;
using kit::file_testing::Scratch;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

CFileRef ref_of(const fs::path& p) { return CFileRef(p.c_str(), false); }

TEST(FileIOOpen, MissingCreatedFolderAndLinks) {
  Scratch s;
  CFileIO io;
  EXPECT_EQ(io.Open(ref_of(s / "new.bin"), 0), -43);
  EXPECT_FALSE(io.GetFileRef().IsValid());
  EXPECT_EQ(io.Open(ref_of(s / "new.bin"), kCFileIOReadWrite), 0);
  EXPECT_TRUE(io.IsOpen());
  struct stat st {};
  ASSERT_EQ(::stat((s / "new.bin").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  EXPECT_EQ(io.Write("abc", 0, 3), 0);
  EXPECT_EQ(io.Close(), 0);
  EXPECT_FALSE(io.IsOpen());

  fs::create_directory(s / "dir");
  EXPECT_EQ(io.Open(CFileRef((s / "dir").c_str(), true), 0), -50);
  EXPECT_EQ(io.Open(CFileRef((s / "dir").c_str(), true), kCFileIOReadWrite), -50);
  EXPECT_EQ(io.Open(CFileRef(), 0), -43);
  // Nor is anything else that is not a regular file, and a pipe is never waited on.
  ASSERT_EQ(::mkfifo((s / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(io.Open(ref_of(s / "pipe"), 0), -50);
  EXPECT_EQ(io.Open(ref_of(s / "pipe"), kCFileIOReadWrite), -50);
  EXPECT_FALSE(io.IsOpen());

  // A link opens its target, and the reference names the target.
  fs::create_symlink(s / "new.bin", s / "link.bin");
  ASSERT_EQ(io.Open(ref_of(s / "link.bin"), 0), 0);
  EXPECT_EQ(std::string(io.GetFileRef().GetPath()), fs::canonical(s / "new.bin").string());
  char b[3];
  EXPECT_EQ(io.Read(b, 0, 3), 0);
  EXPECT_EQ(std::string(b, 3), "abc");
  // Writing to a read-only descriptor fails with the mapped errno.
  EXPECT_EQ(io.Write("x", 0, 1), -36);
}

TEST(FileIORead, WindowRefillShortLastWindowAndBypass) {
  Scratch s;
  const std::string content = pattern(10000);
  s.write("f.bin", content);
  CFileIO io(ref_of(s / "f.bin"), 0);
  ASSERT_TRUE(io.IsOpen());
  io.SetCache(4096);

  struct Case {
    std::int64_t position, count;
    OSStatus status;
    std::int64_t delivered;
  };
  // In order: each case starts from the window the one before left.
  const Case cases[] = {
      {9800, 100, 0, 100},   // last window: 200 bytes after a failed full fill
      {9950, 100, -39, 50},  // not enough left for the request: direct read, short
      {0, 100, 0, 100},      // window [0, 4096)
      {4056, 100, 0, 100},   // 40 from the window, 60 from the refilled one at 4096
      {100, 5000, 0, 5000},  // larger than the block: bypass
      {0, 10000, 0, 10000},
      {10000, 1, -39, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    std::vector<char> out(static_cast<std::size_t>(c.count) + 8, '#');
    std::int64_t got = -1;
    EXPECT_EQ(io.Read(out.data(), c.position, c.count, &got), c.status);
    EXPECT_EQ(got, c.delivered);
    EXPECT_EQ(std::string(out.data(), static_cast<std::size_t>(got)),
              content.substr(static_cast<std::size_t>(c.position), static_cast<std::size_t>(got)));
    EXPECT_EQ(out[static_cast<std::size_t>(c.count)], '#');  // nothing past the request
  }

  // Sequential forms move the mark.
  char b[10];
  EXPECT_EQ(io.Read(b, 10), 0);
  EXPECT_EQ(io.GetMark(), 10);
  io.SetMark(9995);
  std::int64_t n = 10;
  EXPECT_EQ(io.Read(b, &n), -39);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(io.GetMark(), 10000);
  EXPECT_EQ(io.Read(b, static_cast<std::int64_t*>(nullptr)), -50);
  EXPECT_EQ(io.UnRead(10), 0);
  EXPECT_EQ(io.GetMark(), 9990);
  io.SetMark(4);
  EXPECT_EQ(io.UnRead(10), -40);
  EXPECT_EQ(io.GetMark(), 0);

  void* whole = nullptr;
  std::int64_t size = 0;
  EXPECT_EQ(io.Read(&whole, &size), 0);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(size, 10000);
  EXPECT_EQ(std::string(static_cast<char*>(whole), 10000), content);
  std::free(whole);
}

TEST(FileIOMemory, ReadsPastTheEndGrowOnWriteAndSharedBlocks) {
  auto block = std::make_shared<CWMem>();
  block->Enter();
  ASSERT_TRUE(block->AllocInit(10));
  std::memcpy(block->mData, "0123456789", 10);
  CFileIO io;
  io.SetCache(block);
  ASSERT_EQ(io.Open(CFileRef(), kCFileIOMemoryBacked | kCFileIOReadWrite), 0);
  EXPECT_TRUE(io.IsMemoryBacked());
  EXPECT_EQ(io.GetEOF(), 10);

  char out[20];
  std::int64_t got = 0;
  EXPECT_EQ(io.Read(out, 0, 20, &got), -39);
  EXPECT_EQ(got, 10);
  EXPECT_EQ(io.Write("abcde", 8, 5), 0);
  EXPECT_EQ(io.GetEOF(), 13);
  EXPECT_EQ(std::string(block->mData, 13), "01234567abcde");  // the caller's block is the file
  EXPECT_EQ(io.Read(out, 8, 5, &got), 0);
  EXPECT_EQ(std::string(out, 5), "abcde");

  // The write cache writes into the block too.
  ASSERT_EQ(io.SetWCache(64), 0);
  io.SetMark(13);
  EXPECT_EQ(io.Write("XYZ", 3), 0);
  EXPECT_EQ(io.GetEOF(), 13);
  EXPECT_EQ(io.FlushWCache(), 0);
  EXPECT_EQ(io.GetEOF(), 16);
  EXPECT_EQ(io.GetMark(), 16);
  EXPECT_EQ(io.CRC(), 0xFFFFFFFFu);  // from a mark past 0 the reads run past the end
  io.SetMark(0);
  EXPECT_EQ(io.CRC(), static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("01234567abcdeXYZ"), 16)));

  // A fresh memory file starts empty; its empty block reads nothing.
  CFileIO fresh;
  ASSERT_EQ(fresh.Open(CFileRef(), kCFileIOMemoryBacked), 0);
  EXPECT_EQ(fresh.GetEOF(), 0);
  EXPECT_EQ(fresh.BlockMove(0, 4), -38);  // not flagged read-write
  EXPECT_EQ(fresh.CRC(), 0u);
}

TEST(FileIOWrite, WriteCacheIsInvisibleUntilFlushedAndCloseFlushes) {
  Scratch s;
  s.write("w.bin", "0123456789");
  CFileIO io(ref_of(s / "w.bin"), kCFileIOReadWrite);
  ASSERT_EQ(io.SetWCache(100), 0);
  io.SetMark(10);
  EXPECT_EQ(io.Write("abc", 3), 0);
  EXPECT_EQ(io.Write("def", 3), 0);
  EXPECT_EQ(io.GetEOF(), 10);
  EXPECT_EQ(read_bytes(s / "w.bin"), "0123456789");
  EXPECT_EQ(io.GetMark(), 10);  // the cached bytes belong at the mark
  EXPECT_EQ(io.Close(), 0);
  EXPECT_EQ(read_bytes(s / "w.bin"), "0123456789abcdef");

  // Writes too large for the cache go straight through, after what it held.
  ASSERT_EQ(io.Open(ref_of(s / "w.bin"), kCFileIOReadWrite), 0);
  ASSERT_EQ(io.SetWCache(4), 0);
  io.SetMark(16);
  EXPECT_EQ(io.Write("gh", 2), 0);
  EXPECT_EQ(io.Write("ijklmn", 6), 0);
  EXPECT_EQ(io.GetMark(), 24);
  EXPECT_EQ(read_bytes(s / "w.bin"), "0123456789abcdefghijklmn");
  // A positioned write flushes first and empties the read window.
  io.SetCache(8);
  char b[4];
  ASSERT_EQ(io.Read(b, 0, 4), 0);
  EXPECT_EQ(io.Write("zz", 2), 0);  // cached
  EXPECT_EQ(io.Write("AB", 0, 2), 0);
  EXPECT_EQ(io.Read(b, 0, 4), 0);
  EXPECT_EQ(std::string(b, 4), "AB23");
  EXPECT_EQ(read_bytes(s / "w.bin").substr(24), "zz");
  EXPECT_EQ(io.Flush(), 0);

  // Length changes hold the mark; Allocate reserves and sets the length.
  EXPECT_EQ(io.SetEOF(5), 0);
  EXPECT_EQ(io.GetMark(), 5);
  EXPECT_EQ(io.Allocate(4096, true), 0);
  EXPECT_EQ(io.GetEOF(), 4096);
  std::int64_t length = 0;
  EXPECT_EQ(io.GetEOF(&length), 0);
  EXPECT_EQ(length, 4096);
  EXPECT_EQ(io.GetEOF(nullptr), -50);
}

TEST(FileIOBlockMove, BothDirectionsOnSmallAndMultiBufferFiles) {
  Scratch s;
  struct Case {
    std::size_t size;
    std::int64_t from, to;
  };
  const Case cases[] = {
      {1000, 100, 50}, {1000, 50, 100}, {3000000, 10, 1500000}, {3000000, 1500000, 10}, {1000, 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + ": " + std::to_string(c.from) + " -> " + std::to_string(c.to));
    const std::string before = pattern(c.size);
    s.write("m.bin", before);
    CFileIO io(ref_of(s / "m.bin"), kCFileIOReadWrite);
    ASSERT_EQ(io.BlockMove(c.from, c.to), 0);
    io.Close();
    const std::string after = read_bytes(s / "m.bin");
    const auto from = static_cast<std::size_t>(c.from), to = static_cast<std::size_t>(c.to);
    ASSERT_EQ(after.size(), c.size - from + to);
    EXPECT_EQ(after.substr(to), before.substr(from));
    EXPECT_EQ(after.substr(0, std::min(from, to)), before.substr(0, std::min(from, to)));
  }
  s.write("ro.bin", "abc");
  CFileIO ro(ref_of(s / "ro.bin"), 0);
  EXPECT_EQ(ro.BlockMove(1, 2), -38);
  CFileIO closed;
  EXPECT_EQ(closed.BlockMove(1, 2), -38);
}

TEST(FileIOCRC, EqualsZlibOverTheWholeFile) {
  Scratch s;
  const std::string content = pattern(50000);
  s.write("c.bin", content);
  CFileIO io(ref_of(s / "c.bin"), 0);
  io.SetCache(4096);
  EXPECT_EQ(io.CRC(), static_cast<std::uint32_t>(
                          crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()))));
  EXPECT_EQ(io.GetMark(), 50000);
}

}  // namespace
