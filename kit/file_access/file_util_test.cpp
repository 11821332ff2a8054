// File utilities: the errno and error-record tables, create and delete with
// companions, sizes, file types and dates.
#include "kit/file_access/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "kit/file_access/fourcc.h"
#include "kit/file_access/testing/files.h"

namespace {

namespace fs = std::filesystem;
using kit::file_testing::Scratch;

// Runs each utility on small inputs and compares the returned status with what is then found on
// the disk. The error and file-type tests need no files; the others work inside a Scratch folder
// of their own. Steps within a test build on one another: callback counters carry over, a folder
// spared by one deletion serves as the full folder of a later one, and a date read back becomes
// the input of the next setting.
TEST(FileUtilErrors, ErrnoTableBySymbolicName) {
  struct Case {
    int error;
    OSStatus status;
  };
  const Case cases[] = {
      {0, 0},          {EPERM, -5000}, {EACCES, -5000}, {ENOENT, -43},  {ENOMEM, -41},    {ENFILE, -41},
      {EBUSY, -47},    {ENOTEMPTY, -47}, {EEXIST, -48}, {EINVAL, -50},  {EMFILE, -42},    {ENOSPC, -34},
      {EROFS, -61},    {ECANCELED, -128}, {EBADF, -36}, {EREMOTE, -36}, {EIO, -36},
  };
  for (const Case& c : cases) {
    // Set directly before the call, since the mapping takes no argument and reads whatever errno
    // the thread holds at that moment.
    errno = c.error;
    EXPECT_EQ(PosixErrorToOSErr(), c.status) << "errno " << c.error;
  }
}

// Each record takes a different branch of the domain test, and the expected value shows which
// number was used: the code, the wrapped error or the -1 fallback.
TEST(FileUtilErrors, ErrorRecordsByDomain) {
  const auto enoent = std::make_shared<CWError>(CWError{kCWPOSIXErrorDomain, ENOENT, nullptr, {}});
  const CWError wrapped{kCWCocoaErrorDomain, 4, enoent, {}};
  // Same code 4 as the record above but with nothing wrapped. Getting -1 here and -43 there shows
  // that the Cocoa code itself plays no part.
  const CWError bare_cocoa{kCWCocoaErrorDomain, 4, nullptr, {}};
  const CWError status{kCWOSStatusErrorDomain, -39, nullptr, {}};
  const CWError posix_full{kCWPOSIXErrorDomain, ENOSPC, nullptr, {}};
  const CWError other{"SomeOtherDomain", 12, nullptr, {}};
  EXPECT_EQ(NSErrorToOSErr(&wrapped), -43);
  EXPECT_EQ(NSErrorToOSErr(&bare_cocoa), -1);
  EXPECT_EQ(NSErrorToOSErr(&status), -39);
  EXPECT_EQ(NSErrorToOSErr(&posix_full), -34);
  // The POSIX branch goes through errno and leaves the code there. This has to follow that call at
  // once, before anything else can change errno.
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(NSErrorToOSErr(&other), -1);
  EXPECT_EQ(NSErrorToOSErr(nullptr), -1);
}

TEST(FileUtilCreate, ExistingInvalidAndThroughADanglingLink) {
  Scratch s;
  s.write("old.wav", "keep");
  const CFileRef old((s / "old.wav").c_str(), false);
  // The status alone would not show a truncated file, so the content is read back as well.
  EXPECT_EQ(CFileUtilCreate(old, 0, 0, 0644), -48);
  EXPECT_EQ(kit::file_testing::read_bytes(s / "old.wav"), "keep");
  EXPECT_EQ(CFileUtilCreate(CFileRef(), 0, 0, 0644), -50);
  // The parent folders are missing, so the system call fails with ENOENT, which maps to -43; no
  // folders are made on the way.
  EXPECT_EQ(CFileUtilCreate(CFileRef((s / "no/such/dir.wav").c_str(), false), 0, 0, 0644), -43);

  // The link exists but its target does not. Creation must pass the existence test and then follow
  // the link, leaving an empty target.wav.
  fs::create_symlink(s / "target.wav", s / "link.wav");
  EXPECT_EQ(CFileUtilCreate(CFileRef((s / "link.wav").c_str(), false), 0, 0, 0600), 0);
  ASSERT_TRUE(fs::exists(s / "target.wav"));
  EXPECT_EQ(fs::file_size(s / "target.wav"), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((s / "target.wav").c_str(), &st), 0);
  // The process mask can be read only by setting it, so it is put back at once. The expected mode
  // depends on it: a mask of 0022 leaves 0600 whole, while 0277 would leave 0400.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0600u & ~mask);
}

TEST(FileUtilDelete, CompanionsCallbacksAndFolders) {
  Scratch s;
  for (const char* name : {"take.wav", "take.ovw", "take.mamd", "solo.ovw", "solo.mamd", "keep.wav"}) s.write(name, "x");
  int before = 0, after = 0;
  auto count_before = [&](const CFileRef&) -> OSErr {
    ++before;
    return 0;
  };
  auto count_after = [&](const CFileRef&) { ++after; };

  EXPECT_EQ(CFileUtilDelete(CFileRef((s / "take.wav").c_str(), false), count_before, count_after, true), 0);
  EXPECT_FALSE(fs::exists(s / "take.wav"));
  EXPECT_FALSE(fs::exists(s / "take.ovw"));
  EXPECT_FALSE(fs::exists(s / "take.mamd"));
  // Three files went but each callback ran once: companions are removed without being announced.
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 1);

  // An overview file goes alone.
  EXPECT_EQ(CFileUtilDelete(CFileRef((s / "solo.ovw").c_str(), false), nullptr, nullptr, true), 0);
  EXPECT_FALSE(fs::exists(s / "solo.ovw"));
  EXPECT_TRUE(fs::exists(s / "solo.mamd"));

  // Missing: 0 and no callback.
  EXPECT_EQ(CFileUtilDelete(CFileRef((s / "gone.wav").c_str(), false), count_before, count_after, true), 0);
  // Still 1 from the first deletion, so the missing file did not reach the callback.
  EXPECT_EQ(before, 1);
  EXPECT_EQ(CFileUtilDelete(CFileRef(), nullptr, nullptr, false), -50);

  // A refusing before-callback keeps the file.
  EXPECT_EQ(CFileUtilDelete(CFileRef((s / "keep.wav").c_str(), false),
                            [](const CFileRef&) -> OSErr { return -128; }, count_after, true),
            -128);
  EXPECT_TRUE(fs::exists(s / "keep.wav"));

  // Companions that are folders keep their content.
  s.write("song.wav", "x");
  // Both companion folders are given content, so their survival can be checked by what they hold
  // and not just by name.
  fs::create_directories(s / "song.ovw" / "inner");
  fs::create_directories(s / "song.mamd");
  s.write("song.mamd/precious", "y");
  EXPECT_EQ(CFileUtilDelete(CFileRef((s / "song.wav").c_str(), false), nullptr, nullptr, true), 0);
  EXPECT_TRUE(fs::exists(s / "song.ovw" / "inner"));
  EXPECT_TRUE(fs::exists(s / "song.mamd" / "precious"));

  // Folders: empty ones go, full ones answer -47.
  fs::create_directory(s / "empty");
  EXPECT_EQ(CFileUtilDelete(CFileRef((s / "empty").c_str(), true), nullptr, nullptr, false), 0);
  EXPECT_FALSE(fs::exists(s / "empty"));
  // song.mamd still holds "precious" from the step above, which makes the system refuse with
  // ENOTEMPTY, mapped to -47.
  EXPECT_EQ(CFileUtilDelete(CFileRef((s / "song.mamd").c_str(), true), nullptr, nullptr, false), -47);
}

TEST(FileUtilTypes, ExtensionTableAndPredicates) {
  struct Case {
    const char* name;
    std::uint32_t type;
    bool compressed, movie;
  };
  // None of these paths needs to exist, as the type comes from the name alone. "X.AIF" covers case
  // folding, and ".m4v" maps to 'mpg4', a code that counts as both compressed and movie.
  // Extensions outside the table, or none, give 0 and fail both predicates.
  const Case cases[] = {
      {"/nowhere/X.AIF", FourCC("AIFF"), false, false}, {"/nowhere/movie.m4v", FourCC("mpg4"), true, true},
      {"/nowhere/loop.rx2", FourCC("REX2"), false, false}, {"/nowhere/a.mp3", FourCC("MPG3"), true, false},
      {"/nowhere/a.mov", FourCC("MooV"), true, true},      {"/nowhere/a.qta", FourCC("QtA "), true, false},
      {"/nowhere/a.flac", 0, false, false},                {"/nowhere/noext", 0, false, false},
  };
  for (const Case& c : cases) {
    const CFileRef r(c.name, false);
    EXPECT_EQ(CFileUtilFileType(r), c.type) << c.name;
    EXPECT_EQ(CFileUtilIsCompressedFileType(r), c.compressed) << c.name;
    EXPECT_EQ(CFileUtilIsMovieFileType(r), c.movie) << c.name;
  }
  const CFileUtilExtensionType* rows = CFileUtilAudioFileExtensions();
  EXPECT_EQ(rows[0].extension, "aiff");
  EXPECT_EQ(rows[kCFileUtilNumAudioFileExtensions - 1].extension, "qta");
  // Together with the first and last rows this pins the order of the table, which callers can
  // index directly.
  EXPECT_EQ(rows[15].type, FourCC("REX "));
  EXPECT_EQ(CFileUtilFileType(CFileRef()), 0u);
}

TEST(FileUtilSizes, ExistenceAndSizes) {
  Scratch s;
  s.write("ten.bin", "0123456789");
  fs::create_directory(s / "dir");
  const CFileRef file((s / "ten.bin").c_str(), false), dir((s / "dir").c_str(), true),
      gone((s / "gone").c_str(), false);
  EXPECT_TRUE(CFileUtilFileExists(file));
  EXPECT_FALSE(CFileUtilPathExists(file));
  EXPECT_TRUE(CFileUtilPathExists(dir));
  EXPECT_FALSE(CFileUtilFileExists(dir));
  EXPECT_FALSE(CFileUtilExists(gone));
  EXPECT_EQ(CFileUtilFileSize(file, false), 10);
  EXPECT_EQ(CFileUtilFileSize(file, true), 10);
  EXPECT_EQ(CFileUtilFileSize(gone, false), 0);
  // No exact figure can be expected: how many blocks ten bytes occupy, possibly none, is up to the
  // file system.
  EXPECT_GE(CFileUtilPhysicalFileSize(file), 0);
  EXPECT_EQ(CFileUtilPhysicalFileSize(gone), 0);
}

TEST(FileUtilDates, RoundTripsInEveryForm) {
  Scratch s;
  s.write("a.wav", "x");
  const CFileRef r((s / "a.wav").c_str(), false);

  // The quarter second shows that fractions survive. The comparisons allow 1e-6 because doubles
  // near 1.6e9 are about 2.4e-7 apart.
  ASSERT_TRUE(CFileUtilSetModificationDate(r, kit::Date{1600000000.25}, nullptr));
  EXPECT_NEAR(CFileUtilGetModificationDate(r)->unix_seconds, 1600000000.25, 1e-6);
  // 978307200 is the number of seconds from 1970 to 2001, so the value expected here is
  // 621692800.25.
  EXPECT_NEAR(CFileUtilUTCModDate(r), 1600000000.25 - 978307200.0, 1e-6);
  ASSERT_TRUE(CFileUtilSetUTCModDate(r, 700000000.0));
  EXPECT_EQ(CFileUtilUTCModDate(r), 700000000.0);

  // Taken while the date is 700000000. In UTC the stamp would be 700000000 + 978307200 +
  // 2082844800 = 3761152000, which still fits 32 bits; the local offset is added to that.
  const std::uint32_t stamp = CFileUtilModDate(r);
  EXPECT_GT(stamp, 0u);
  // Moves the file to another date first; otherwise a setter that did nothing would pass the
  // checks below.
  ASSERT_TRUE(CFileUtilSetModificationDate(r, kit::Date{1234567890.0}, nullptr));
  EXPECT_EQ(CFileUtilSetModDate(r, stamp), 0);
  EXPECT_EQ(CFileUtilModDate(r), stamp);
  // Exact equality holds because the date is in whole seconds and the zone offset added on reading
  // is taken off again on setting.
  EXPECT_EQ(CFileUtilUTCModDate(r), 700000000.0);

  CWError error;
  EXPECT_FALSE(CFileUtilSetModificationDate(CFileRef(), kit::Date{0}, &error));
  EXPECT_EQ(error.domain, kCWCocoaErrorDomain);
  EXPECT_EQ(error.code, 512);
  // Same record as before, now with a system call that fails, so it must come back with a wrapped
  // POSIX error, which NSErrorToOSErr turns into -43.
  EXPECT_FALSE(CFileUtilSetModificationDate(CFileRef((s / "gone").c_str(), false), kit::Date{0}, &error));
  ASSERT_TRUE(error.underlying);
  EXPECT_EQ(NSErrorToOSErr(&error), -43);
  EXPECT_FALSE(CFileUtilSetCreationDate(r, kit::Date{0}, nullptr));
  EXPECT_EQ(CFileUtilModDate(CFileRef()), 0u);
  // The same missing file that gave -43 through the error record gives the general -36 here.
  EXPECT_EQ(CFileUtilSetModDate(CFileRef((s / "gone").c_str(), false), stamp), -36);
  EXPECT_EQ(CFileUtilSetModDate(CFileRef(), stamp), -36);
}

}  // namespace
