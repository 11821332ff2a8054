/*
 * Runs the CFileUtil calls on real files and checks both the status they return and what is left
 * on disk. Apart from the resource test, tests build their input in a Scratch folder and wrap
 * paths as CFileRef through file and folder. One helper lays out an audio file with its
 * companions, because several calls must carry these along or put them back on failure. Steps
 * within a test share one folder, so later checks depend on what earlier calls left. Where the
 * outcome depends on the file system or on privileges, a test probes first and then loosens or
 * skips its checks.
 */
#include "kit/file_services/host-utilities/file_operations.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/file_services/host-utilities/locations.h"
#include "kit/file_services/testing/host.h"

namespace {

namespace fs = std::filesystem;
using kit::host_testing::file;
using kit::host_testing::folder;
using kit::host_testing::put;
using kit::host_testing::read_bytes;
using kit::host_testing::Scratch;
using kit::host_testing::ScopedHostFolders;

// An audio file with both companions in `dir`.
void audio_with_companions(const Scratch& s, const std::string& stem) {
  // The shared stem ties the three together: for a.aif the calls under test take a.mamd and a.ovw.
  put(s, stem + ".aif", "audio");
  put(s, stem + ".mamd", "metadata");
  put(s, stem + ".ovw", "overview");
}

// Whether the file system under `dir` clones files (then a copy reports no steps).
bool clones(const fs::path& dir) {
  const fs::path a = dir / ".clone-a", b = dir / ".clone-b";
  // The temporary stream closes at the end of this statement, so the byte is written before the
  // file is opened again for reading.
  std::ofstream(a) << "x";
  const int in = ::open(a.c_str(), O_RDONLY), out = ::open(b.c_str(), O_WRONLY | O_CREAT, 0600);
  // FICLONE returns 0 only when the second file could share the first one's blocks. If either open
  // failed, its descriptor is -1, the ioctl fails too and the answer is false.
  const bool ok = ::ioctl(out, FICLONE, in) == 0;
  ::close(in);
  ::close(out);
  fs::remove(a);
  fs::remove(b);
  return ok;
}

// Moving a.aif to other/b.aif renames the audio file alone. Companions are found by the source
// stem and arrive as other/a.mamd and other/a.ovw.
TEST(FileMove, CompanionsKeepTheirNamesInTheNewFolder) {
  Scratch s;
  audio_with_companions(s, "a");
  fs::create_directory(s / "other");
  CFileRef moved;
  ASSERT_EQ(CFileUtilMove(file(s / "other/b.aif"), file(s / "a.aif"), &moved), 0);
  EXPECT_STREQ(moved.GetPath(), (s / "other/b.aif").c_str());
  EXPECT_EQ(read_bytes(s / "other/b.aif"), "audio");
  EXPECT_EQ(read_bytes(s / "other/a.mamd"), "metadata");
  EXPECT_EQ(read_bytes(s / "other/a.ovw"), "overview");
  for (const char* gone : {"a.aif", "a.mamd", "a.ovw"}) EXPECT_FALSE(fs::exists(s / gone)) << gone;

  // Into an existing folder the item keeps its name.
  fs::create_directory(s / "third");
  ASSERT_EQ(CFileUtilMove(folder(s / "third"), file(s / "other/b.aif")), 0);
  EXPECT_TRUE(fs::exists(s / "third/b.aif"));
}

// A failed move must leave the source folder as it was. The rows reuse the same a.aif and
// companions, so a row that lost one would make the later rows fail as well.
TEST(FileMove, StatusesAndTheCompanionMovedBack) {
  Scratch s;
  audio_with_companions(s, "a");
  put(s, "taken.aif", "other");
  fs::create_directory(s / "full");
  put(s, "full/a.aif", "already there");
  struct Case {
    const char* name;
    fs::path destination;
    OSErr status;
  };
  // An occupied name gives two statuses: -48 when the destination is the existing file itself, -36
  // when it is a folder that already holds an a.aif.
  const Case cases[] = {
      {"missing source", s / "x.aif", -43},  // (source below is replaced for this row)
      {"onto an existing file", s / "taken.aif", -48},
      {"into a missing folder", s / "missing/b.aif", -120},
      {"onto a name the folder holds", s / "full", -36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is recognised by its label, so changing the label text also changes which source the
    // row uses.
    const fs::path source = std::string(c.name) == "missing source" ? s / "nothing.aif" : s / "a.aif";
    EXPECT_EQ(CFileUtilMove(file(c.destination), file(source)), c.status);
    EXPECT_EQ(read_bytes(s / "a.aif"), "audio");
    EXPECT_EQ(read_bytes(s / "a.mamd"), "metadata") << "the companion is back";
    EXPECT_EQ(read_bytes(s / "a.ovw"), "overview");
  }
  EXPECT_EQ(read_bytes(s / "full/a.aif"), "already there");
  EXPECT_FALSE(fs::exists(s / "full/a.mamd"));
}

// The first rename carries a.mamd to b.mamd. The failing rename after it starts from those b
// names, so the order of the steps matters.
TEST(FileRename, TheMetadataCompanionFollowsAndComesBackOnFailure) {
  Scratch s;
  audio_with_companions(s, "a");
  put(s, "taken.aif", "other");
  ASSERT_EQ(CFileUtilRename(file(s / "a.aif"), "b.aif"), 0);
  EXPECT_EQ(read_bytes(s / "b.aif"), "audio");
  EXPECT_EQ(read_bytes(s / "b.mamd"), "metadata");
  EXPECT_TRUE(fs::exists(s / "a.ovw")) << "the overview keeps its name";

  EXPECT_EQ(CFileUtilRename(file(s / "b.aif"), "taken.aif"), -48);
  EXPECT_EQ(read_bytes(s / "b.mamd"), "metadata");
  EXPECT_FALSE(fs::exists(s / "taken.mamd"));

  // Status -50 covers refused arguments: an empty reference, an empty or null name, a name with a
  // slash, and bytes that are not valid UTF-8, which 0xFF never is. A usable name for an item that
  // does not exist gives -43.
  const struct {
    CFileRef item;
    const char* name;
    OSErr status;
  } cases[] = {
      {CFileRef(), "x.aif", -50},     {file(s / "b.aif"), "", -50},          {file(s / "b.aif"), nullptr, -50},
      {file(s / "b.aif"), "../x", -50}, {file(s / "b.aif"), "ok\xFF", -50}, {file(s / "none.aif"), "x.aif", -43},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_EQ(CFileUtilRename(c.item, c.name), c.status);
  }
  EXPECT_TRUE(fs::exists(s / "b.aif"));

  // A folder is renamed as a folder.
  fs::create_directory(s / "Project");
  ASSERT_EQ(CFileUtilRename(folder(s / "Project"), std::string("Renamed")), 0);
  EXPECT_TRUE(fs::is_directory(s / "Renamed"));
}

TEST(FileCopy, ProgressStepsAndCompanions) {
  Scratch s;
  // 24 << 20 is 25,165,824 bytes, enough for a copy in steps to report several times before the
  // final 100.
  const std::string big(24u << 20, 'q');
  put(s, "a.aif", big);
  put(s, "a.mamd", "metadata");
  put(s, "a.ovw", "overview");
  ::chmod((s / "a.aif").c_str(), 0640);
  ::setxattr((s / "a.aif").c_str(), "user.kit-test", "v", 1, 0);
  // The entries are access and modification time. A time this far back cannot be mistaken for the
  // moment of the copy, so finding it on b.aif shows it was carried over.
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, (s / "a.aif").c_str(), old_times, 0);

  std::vector<int> seen;
  CFileRef destination = file(s / "b.aif");
  // The callback gets a percentage and answers true to go on; the cancel test answers false.
  ASSERT_EQ(CFileUtilCopyFile(destination, file(s / "a.aif"), [&](int p) {
              seen.push_back(p);
              return true;
            }),
            0);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  // Reports before the last must rise by at least 5, as in 5, 10, 15. The bound leaves out the
  // closing 100, which may follow sooner, as in 98 then 100, and a lone report skips the loop
  // altogether.
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1] + 5) << "step " << i;
  if (!clones(s.path())) {
    EXPECT_GE(seen.size(), 4u) << "a copy in steps reports along the way";
  }
  EXPECT_EQ(read_bytes(s / "b.aif"), big);
  EXPECT_EQ(read_bytes(s / "b.mamd"), "metadata");
  EXPECT_EQ(read_bytes(s / "b.ovw"), "overview");
  struct stat st {};
  ASSERT_EQ(::stat((s / "b.aif").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  char value[4] = {};
  // Setting the attribute may have failed where the file system has no user attributes, so the
  // copy is held to it only if the source really has it.
  if (::getxattr((s / "a.aif").c_str(), "user.kit-test", value, sizeof value) == 1) {
    EXPECT_EQ(::getxattr((s / "b.aif").c_str(), "user.kit-test", value, sizeof value), 1);
  }

  CFileRef without = file(s / "c.aif");
  ASSERT_EQ(CFileUtilCopyFileWithoutOverview(without, file(s / "a.aif")), 0);
  EXPECT_TRUE(fs::exists(s / "c.mamd"));
  EXPECT_FALSE(fs::exists(s / "c.ovw"));

  // Into a folder: the reference names the copy; a link is copied as a link.
  fs::create_directory(s / "dir");
  fs::create_symlink("a.aif", s / "link.aif");
  // The call writes to the reference it is given: this one goes in as dir and comes out as
  // dir/link.aif.
  CFileRef into = folder(s / "dir");
  ASSERT_EQ(CFileUtilCopyFile(into, file(s / "link.aif")), 0);
  EXPECT_STREQ(into.GetPath(), (s / "dir/link.aif").c_str());
  // The copied link still says a.aif, which from inside dir names a file that does not exist.
  // is_symlink looks at the link itself, where exists would follow it and answer false.
  EXPECT_TRUE(fs::is_symlink(s / "dir/link.aif"));
  EXPECT_EQ(fs::read_symlink(s / "dir/link.aif"), "a.aif");
}

TEST(FileCopy, CancelledCopiesLeaveNothingOfTheirOwn) {
  Scratch s;
  if (clones(s.path())) GTEST_SKIP() << "this file system clones: a copy has no steps to cancel";
  put(s, "a.aif", std::string(24u << 20, 'q'));
  put(s, "a.mamd", "metadata");
  int calls = 0;
  CFileRef d = file(s / "b.aif");
  // ++calls > 1 is false on the first report, which cancels the copy. A count of 1 afterwards
  // shows that no report followed the refusal.
  EXPECT_EQ(CFileUtilCopyFile(d, file(s / "a.aif"), [&](int) { return ++calls > 1; }), -128);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(fs::exists(s / "b.aif"));
  EXPECT_FALSE(fs::exists(s / "b.mamd")) << "the companion this call copied goes too";

  // A companion that was there before the call stays.
  put(s, "x.aif", std::string(24u << 20, 'x'));
  put(s, "y.mamd", "someone else's");
  CFileRef y = file(s / "y.aif");
  EXPECT_EQ(CFileUtilCopyFile(y, file(s / "x.aif"), [](int) { return false; }), -128);
  EXPECT_FALSE(fs::exists(s / "y.aif"));
  EXPECT_EQ(read_bytes(s / "y.mamd"), "someone else's");
}

TEST(FileCopy, Statuses) {
  Scratch s;
  put(s, "a.aif", "audio");
  put(s, "taken.aif", "other");
  fs::create_directory(s / "dir");
  fs::create_symlink(s / "nowhere", s / "dangling.aif");
  struct Case {
    const char* name;
    CFileRef destination;
    fs::path source;
    OSErr status;
  };
  // A folder as source gives -43, the same as a source that does not exist. A dangling link
  // occupies its name although its target is absent, hence -48.
  const Case cases[] = {
      {"onto an existing file", file(s / "taken.aif"), s / "a.aif", -48},
      {"onto itself through its folder", folder(s.path()), s / "a.aif", 0},
      {"missing source", file(s / "b.aif"), s / "none.aif", -43},
      {"a folder as source", file(s / "b.aif"), s / "dir", -43},
      {"into a missing folder", file(s / "missing/b.aif"), s / "a.aif", -120},
      {"no destination", CFileRef(), s / "a.aif", -50},
      {"onto a dangling link", file(s / "dangling.aif"), s / "a.aif", -48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call can change its destination reference and the table is const, so each row works on a
    // copy.
    CFileRef d = c.destination;
    EXPECT_EQ(CFileUtilCopyFile(d, file(c.source)), c.status);
  }
  EXPECT_EQ(read_bytes(s / "taken.aif"), "other");
  EXPECT_FALSE(fs::exists(s / "b.aif"));
  EXPECT_EQ(fs::read_symlink(s / "dangling.aif"), s / "nowhere");
}

TEST(FileCopy, FoldersWithTheirContents) {
  Scratch s;
  fs::create_directories(s / "src/Song/Audio");
  put(s, "src/Song/Audio/a.wav", "audio");
  fs::create_symlink("Audio/a.wav", s / "src/Song/link");
  fs::create_directory(s / "dst");
  // The source folder goes inside the destination under its own name, giving dst/Song. The
  // repeated call then meets that folder and returns -48.
  ASSERT_EQ(CFileUtilCopyFolder(folder(s / "dst"), folder(s / "src/Song")), 0);
  EXPECT_EQ(read_bytes(s / "dst/Song/Audio/a.wav"), "audio");
  EXPECT_TRUE(fs::is_symlink(s / "dst/Song/link"));
  EXPECT_EQ(CFileUtilCopyFolder(folder(s / "dst"), folder(s / "src/Song")), -48);
  EXPECT_EQ(CFileUtilCopyFolder(folder(s / "missing"), folder(s / "src/Song")), -120);
  EXPECT_EQ(CFileUtilCopyFolder(folder(s / "dst"), file(s / "src/Song/Audio/a.wav")), -120);
}

TEST(FileFolders, CreatingCountingAndDeleting) {
  Scratch s;
  put(s, "file.txt", "x");
  fs::create_directory(s / "real");
  fs::create_directory_symlink(s / "real", s / "alias");
  // The parents a and a/b are made as well. A folder that exists, even behind a link, counts as
  // success, while a plain file in its place gives -48.
  EXPECT_EQ(CFileUtilCreateDir(folder(s / "a/b/c"), 0755), 0);
  EXPECT_TRUE(fs::is_directory(s / "a/b/c"));
  EXPECT_EQ(CFileUtilCreateDir(folder(s / "a/b"), 0755), 0);
  EXPECT_EQ(CFileUtilCreateDir(file(s / "file.txt"), 0755), -48);
  EXPECT_EQ(CFileUtilCreateDir(folder(s / "alias"), 0755), 0);
  EXPECT_EQ(CFileUtilCreateDir(CFileRef(), 0755), -50);

  put(s, "a/.hidden", "x");
  put(s, "a/visible", "x");
  std::uint32_t count = 0;
  EXPECT_EQ(CFileUtilDirItemCount(folder(s / "a"), &count), 0);
  EXPECT_EQ(count, 3u);  // b, .hidden, visible
  EXPECT_EQ(CFileUtilDirItemCount(file(s / "a/visible"), &count), 0);
  EXPECT_EQ(count, 3u) << "a file counts its folder";
  // A folder that cannot be counted still returns 0; only the stored 0xFFFFFFFF tells, so callers
  // must test the count as well as the status.
  EXPECT_EQ(CFileUtilDirItemCount(folder(s / "missing"), &count), 0);
  EXPECT_EQ(count, 0xFFFFFFFFu);
  EXPECT_EQ(CFileUtilDirItemCount(folder(s / "a"), nullptr), -50);

  fs::create_directories(s / "empty/x/y");
  fs::create_directories(s / "empty/z");
  // With false, the subfolders x and z count as content and the call refuses. With true, a tree
  // that holds nothing but folders is removed whole.
  EXPECT_EQ(CFileUtilDeleteDirIfEmpty(folder(s / "empty"), false), -5007);
  EXPECT_EQ(CFileUtilDeleteDirIfEmpty(folder(s / "empty"), true), 0);
  EXPECT_FALSE(fs::exists(s / "empty"));
  fs::create_directories(s / "hidden/sub");
  put(s, "hidden/.DS", "x");
  EXPECT_EQ(CFileUtilDeleteDirIfEmpty(folder(s / "hidden"), true), -5007);
  EXPECT_TRUE(fs::exists(s / "hidden/.DS"));
  // A link to a folder is not followed into.
  fs::create_directory(s / "linked");
  fs::create_directory_symlink(s / "real", s / "linked/to-real");
  EXPECT_EQ(CFileUtilDeleteDirIfEmpty(folder(s / "linked"), true), -5007);
  EXPECT_TRUE(fs::exists(s / "real"));
  EXPECT_EQ(CFileUtilDeleteDirIfEmpty(folder(s / "missing"), true), 0);

  // Unlike the calls above, this one deletes a folder that still has contents. The true means
  // permanently; the trash test passes false.
  EXPECT_EQ(CFileUtilEmptyAndDeleteDir(folder(s / "a"), true), 0);
  EXPECT_FALSE(fs::exists(s / "a"));
  EXPECT_EQ(CFileUtilEmptyAndDeleteDir(CFileRef(), true), -120);
}

TEST(FileTrash, ItemsGoWithARecordOfWhereTheyCameFrom) {
  Scratch s;
  // Points the home trash into the scratch folder, which keeps the test away from the user's own
  // trash.
  ScopedHostFolders folders([&](CFileUtilHostFolders& f) { f.homeTrash = (s / "data/Trash").string(); });
  audio_with_companions(s, "a b");
  ASSERT_EQ(CFileUtilMoveToTrash(file(s / "a b.aif")), 0);
  const fs::path trash = s / "data/Trash";
  EXPECT_EQ(read_bytes(trash / "files/a b.aif"), "audio");
  EXPECT_EQ(read_bytes(trash / "files/a b.mamd"), "metadata");
  EXPECT_EQ(read_bytes(trash / "files/a b.ovw"), "overview");
  // The record is named after the trashed file plus .trashinfo. Its path is percent-encoded, so
  // the space becomes %20, while the file itself keeps the space in its name.
  const std::string info = read_bytes(trash / "info/a b.aif.trashinfo");
  const std::string head = "[Trash Info]\nPath=" + (s.path() / "a%20b.aif").string() + "\nDeletionDate=";
  ASSERT_EQ(info.substr(0, head.size()), head);
  std::string date_shape = info.substr(head.size());  // local time
  // Turning digits into d leaves only the layout to compare: 07:08:09 becomes dd:dd:dd, whatever
  // the clock says.
  for (char& c : date_shape) c = (c >= '0' && c <= '9') ? 'd' : c;
  EXPECT_EQ(date_shape, "dddd-dd-ddTdd:dd:dd\n");
  EXPECT_TRUE(CFileUtilIsInTrash(file(trash / "files/a b.aif")));
  EXPECT_FALSE(CFileUtilIsInTrash(file(s / "elsewhere.aif")));

  // A clashing name is made free.
  put(s, "a b.aif", "second");
  ASSERT_EQ(CFileUtilMoveToTrash(file(s / "a b.aif")), 0);
  // The number goes before the extension, and the record takes the same new name, so file and
  // record still match.
  EXPECT_EQ(read_bytes(trash / "files/a b 1.aif"), "second");
  EXPECT_TRUE(fs::exists(trash / "info/a b 1.aif.trashinfo"));

  // The check callback decides first; a missing item is a failed move.
  put(s, "kept.wav", "x");
  EXPECT_EQ(CFileUtilMoveToTrash(file(s / "kept.wav"), [](const CFileRef&) { return OSErr{-54}; }), -54);
  EXPECT_TRUE(fs::exists(s / "kept.wav"));
  // The item's own move decides, also when its companion could go.
  put(s, "none.mamd", "orphan");
  // none.wav does not exist but none.mamd does. The companion is moved all the same, and the
  // status reports the failure of the item.
  EXPECT_EQ(CFileUtilMoveToTrash(file(s / "none.wav")), -120);
  EXPECT_TRUE(fs::exists(trash / "files/none.mamd"));
  EXPECT_EQ(CFileUtilMoveToTrash(CFileRef()), -120);

  // Not permanently: the folder goes to the trash.
  fs::create_directories(s / "Old/Sub");
  EXPECT_EQ(CFileUtilEmptyAndDeleteDir(folder(s / "Old"), false), 0);
  EXPECT_TRUE(fs::is_directory(trash / "files/Old/Sub"));

  CFileRef found;
  // Neither folder in this path exists, yet the call still answers with the home trash.
  EXPECT_EQ(CFileUtilGetTrashRef(file(s / "missing/deeper/x.wav"), found), 0);
  EXPECT_STREQ(found.GetPath(), trash.c_str());
}

TEST(FileCompare, ContentsChunkByChunk) {
  Scratch s;
  put(s, "empty1", "");
  put(s, "empty2", "");
  std::string data(1536 * 1024 + 7, 'd');  // three chunks, the last one short
  put(s, "one", data);
  put(s, "same", data);
  // Changing the final byte keeps the size equal, so the comparison has to read to the end to find
  // the difference.
  data.back() = 'e';
  put(s, "last-byte", data);
  put(s, "shorter", data.substr(1));
  fs::create_directory(s / "dir");
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"empty1", "empty2", true}, {"one", "same", true},   {"one", "last-byte", false},
      {"one", "shorter", false},  {"one", "none", false},  {"dir", "dir", true},
      {"one", "dir", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CFileUtilEquals(file(s / c.a), file(s / c.b)), c.equal) << c.a << " " << c.b;
}

TEST(FileAttributes, DatesLocksAndResources) {
  Scratch s;
  put(s, "f.wav", "x");
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, (s / "f.wav").c_str(), old_times, 0);
  EXPECT_EQ(CFileUtilBumpDate(file(s / "f.wav")), 0);
  struct stat st {};
  ::stat((s / "f.wav").c_str(), &st);
  // The 60 seconds allow for a slow run and for clock rounding; the old time lies far outside
  // them.
  EXPECT_GT(st.st_mtim.tv_sec, std::time(nullptr) - 60);
  EXPECT_EQ(CFileUtilBumpDate(file(s / "none.wav")), -43);

  EXPECT_FALSE(CFileUtilUnLock(file(s / "f.wav"))) << "not locked: nothing to undo";
  CFileUtilLock(file(s / "f.wav"));
  // False here means that the lock did not take effect, and removing a file that was never locked
  // would prove nothing about unlocking.
  if (!CFileUtilUnLock(file(s / "f.wav"))) {
    GTEST_SKIP() << "setting the immutable flag needs a privilege this process lacks";
  }
  EXPECT_TRUE(fs::remove(s / "f.wav")) << "unlocked again";
}

TEST(FileAttributes, MainBundleResourcesAreReadWhole) {
  // The link names the running test binary, a resource that is sure to exist. Its file name alone
  // must be enough to find it.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::int64_t size = -1;
  void* data = CFileUtilLoadResData(self.filename().c_str(), "", &size);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(size, static_cast<std::int64_t>(fs::file_size(self)));
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  EXPECT_EQ(std::string(static_cast<const char*>(data), 4), "\x7f" "ELF");
  // The caller owns the returned buffer and releases it with free.
  std::free(data);
  EXPECT_EQ(CFileUtilLoadResData("no-such-resource", "bin", &size), nullptr);
}

TEST(FileReveal, TheViewerGetsTheFolderAsOneArgument) {
  Scratch s;
  const fs::path log = s / "viewer.log";
  // The script logs its arguments with a bar after each, first to a .tmp name. The final rename
  // makes the log appear complete, so a waiting reader cannot see half of it.
  put(s, "viewer.sh", "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + log.string() + ".tmp\"\nmv \"" + log.string() +
                           ".tmp\" \"" + log.string() + "\"\n");
  ::chmod((s / "viewer.sh").c_str(), 0755);
  fs::create_directories(s / "My Song.kadrox/Audio");
  put(s, "My Song.kadrox/Audio/take; rm -rf x.wav", "x");
  fs::create_directories(s / "factory");
  put(s, "factory/kick.wav", "x");
  ScopedHostFolders folders([&](CFileUtilHostFolders& f) {
    f.revealProgram = (s / "viewer.sh").string();
    f.local.library = (s / "factory").string();
  });
  auto wait_for_log = [&] {
    // Waits up to 500 times 10 ms, about 5 seconds, because the viewer runs apart from the call.
    // Removing the log afterwards lets the next wait see only a new run.
    for (int i = 0; i < 500 && !fs::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string text = read_bytes(log);
    fs::remove(log);
    return text;
  };
  const CFileRef item = file(s / "My Song.kadrox/Audio/take; rm -rf x.wav");
  // The viewer gets the folder that holds the file. Its path contains a space, so splitting at
  // spaces would log a second bar.
  EXPECT_EQ(CFileUtilShowInFinder(item), 0);
  EXPECT_EQ(wait_for_log(), (s / "My Song.kadrox/Audio").string() + "|");
  // Through the package that holds it.
  EXPECT_EQ(CFileUtilShowInFinder(item, folder(s / "My Song.kadrox")), 0);
  EXPECT_EQ(wait_for_log(), s.path().string() + "|");

  EXPECT_EQ(CFileUtilShowInFinder(file(s / "none.wav")), -43);
  // The file lies under the local library folder set above, so the call succeeds without starting
  // the viewer. The pause gives a viewer started by mistake time to write its log.
  EXPECT_EQ(CFileUtilShowInFinder(file(s / "factory/kick.wav")), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(log)) << "factory content is not shown";
}

TEST(FileReveal, AViewerThatCannotStartIsReported) {
  Scratch s;
  put(s, "x.wav", "x");
  ScopedHostFolders folders([&](CFileUtilHostFolders& f) { f.revealProgram = (s / "no-such-viewer").string(); });
  // The item exists, so -1 stands for the failed start, apart from the -43 of an absent item.
  EXPECT_EQ(CFileUtilShowInFinder(file(s / "x.wav")), -1);
}

}  // namespace
