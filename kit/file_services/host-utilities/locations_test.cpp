/*
 * Checks the location functions in three ways: with tables of path strings that need no files,
 * with small trees built in a Scratch folder, and with replaced system answers. ScopedHostFolders
 * points the host folder table at the scratch tree for the length of a scope. The statvfs hook,
 * the folder path factory and the global flags are not scoped, so a test that sets one puts it
 * back before it ends; an early return in between would leave it to later tests.
 */
#include "kit/file_services/host-utilities/locations.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "kit/core/core_services.h"
#include "kit/file_services/services/disk_space.h"
#include "kit/file_services/testing/host.h"

namespace {

namespace fs = std::filesystem;
using kit::host_testing::file;
using kit::host_testing::folder;
using kit::host_testing::put;
using kit::host_testing::Scratch;
using kit::host_testing::ScopedHostFolders;

TEST(Locations, EnclosingProjectBundles) {
  const struct {
    const char* path;
    const char* bundle;  // null: none
  } cases[] = {
      {"/Users/x/My.kadrox.old/Audio.wav", "/Users/x/My.kadrox"},
      {"/a/Song.BRIM/x.wav", "/a/Song.BRIM"},
      {"/a/b.gala/c", "/a/b.gala"},
      {"/a/x.brim/y.kadrox/z", "/a/x.brim/y.kadrox"},  // ".kadrox" is looked for first
      {"/a/b/c.wav", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const CFileRef bundle = CFileUtilEnclosingProjectBundle(file(c.path));
    EXPECT_EQ(CFileUtilIsInDocumentBundle(file(c.path)), c.bundle != nullptr);
    if (c.bundle) {
      EXPECT_STREQ(bundle.GetPath(), c.bundle);
      // The bundle must be marked as a folder although the table's paths are not created on disk.
      EXPECT_TRUE(bundle.GetURL()->has_directory_path());
    } else {
      EXPECT_FALSE(bundle.IsValid());
    }
  }
}

// Covers relative inputs, which come back untouched even with "./" inside, and absolute ones,
// which are normalised first: /a/./b/ and /a/b/c/../d become a, b and a, b, d, so "d" is left.
TEST(Locations, RelativePaths) {
  const struct {
    const char* base;
    const char* target;
    const char* relative;
  } cases[] = {
      {"/Music/Songs", "/Music/Samples/Kick.wav", "../Samples/Kick.wav"},
      {"Music/Songs", "/Music/Samples/Kick.wav", "/Music/Samples/Kick.wav"},
      {"/Music", "Samples/./Kick.wav", "Samples/./Kick.wav"},
      {"/Music/Songs", "/Music/Songs", ""},
      {"/a/./b/", "/a/b/c/../d", "d"},
      {"/a/b", "/c", "../../c"},
  };
  for (const auto& c : cases) EXPECT_EQ(CFileUtilCreateRelativePath(c.base, c.target), c.relative) << c.base;
}

TEST(Locations, NamesAndPathsWithoutTheFileSystem) {
  const struct {
    const char* path;
    bool hidden;
    bool mobile;
  } cases[] = {
      {"/x/.hidden/a.wav", true, false}, {"/x/.a.wav", true, false},          {"/x/a.wav", false, false},
      {"/var/mobile/a.wav", false, true}, {"/private/var/mobile/x", false, true}, {"/var/tmp/x", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CFileUtilIsHiddenOrInHiddenFolder(file(c.path)), c.hidden) << c.path;
    EXPECT_EQ(CFileUtilIsPathFromMobileDevice(file(c.path)), c.mobile) << c.path;
  }
  EXPECT_EQ(CFileUtilCreateDisplayNamePath(file("/a/b c/d.wav")), "/a/b c/d.wav");
  EXPECT_EQ(CFileUtilCreateDisplayNamePath(CFileRef()), std::nullopt);
  // a and b are separate objects with the same path, so equality must come from the value and not
  // the address.
  const CFileRef a = file("/a/b.wav"), b = file("/a/b.wav"), c = file("/a/c.wav");
  EXPECT_TRUE(CFileUtilCompareCFileRef(&a, &b));
  EXPECT_FALSE(CFileUtilCompareCFileRef(&a, &c));
  EXPECT_FALSE(CFileUtilCompareCFileRef(&a, nullptr));
  EXPECT_EQ(CFileUtilGetSpotlightStatus(a), -1);
}

// The path the disk space service was last asked about.
std::string g_asked;
// Takes the place of statvfs: notes the path and reports 5 available and 9 total blocks of 1024
// bytes, so callers should see 5120 and 9216. The other fields stay zero, f_bfree among them, so a
// figure taken from there would show up as 0.
int recording_statvfs(const char* path, struct statvfs* out) {
  g_asked = path;
  std::memset(out, 0, sizeof *out);
  out->f_frsize = 1024;
  out->f_bavail = 5;
  out->f_blocks = 9;
  return 0;
}

TEST(Locations, FreeSpaceOfAMissingPathIsTheNearestFolders) {
  Scratch s;
  CWDiskSpace::SetStatvfsForTesting(recording_statvfs);
  std::int64_t total = 0;
  // Three levels are missing here, so the climb must pass take.wav, deeper and missing before it
  // asks about the scratch folder.
  EXPECT_EQ(CFileUtilFreeDiskSpaceAtPath(file(s / "missing/deeper/take.wav"), &total), 5 * 1024);
  EXPECT_EQ(total, 9 * 1024);
  EXPECT_EQ(g_asked, s.path().string());
  put(s, "here.wav", "x");
  EXPECT_EQ(CFileUtilFreeDiskSpaceAtPath(file(s / "here.wav")), 5 * 1024);
  EXPECT_EQ(g_asked, s.path().string());
  // The hook outlives the test body; left set, it would answer later tests with the made-up
  // figures.
  CWDiskSpace::SetStatvfsForTesting(nullptr);
}

TEST(Locations, VolumesOfItems) {
  Scratch s;
  put(s, "a", "x");
  put(s, "b", "x");
  EXPECT_TRUE(CFileUtilItemsOnSameVolume(file(s / "a"), file(s / "b")));
  EXPECT_FALSE(CFileUtilItemsOnSameVolume(file(s / "a"), file(s / "none")));
  // /proc is a file system of its own on Linux, so its volume ID differs from the scratch
  // folder's.
  EXPECT_FALSE(CFileUtilItemsOnSameVolume(file(s / "a"), folder("/proc/self")));
  EXPECT_FALSE(CFileUtilIsReadOnlyVolume(file(s / "a")));

  // Network file systems by their type in the mount table.
  fs::create_directory(s / "share");
  put(s, "share/x.wav", "x");
  for (const char* type : {"nfs4", "cifs", "fuse.sshfs", "ext4"}) {
    // Two mounts: the root as ext4, and the share folder below it with the type under test. The
    // item in the share must be matched to the longer mount point, while "a" falls to the root and
    // stays local in every turn.
    put(s, "mountinfo", "28 1 254:0 / / rw - ext4 /dev/vda rw\n"
                         "90 28 0:50 / " + (s / "share").string() + " rw,relatime - " + type + " server:/x rw\n");
    ScopedHostFolders folders([&](CFileUtilHostFolders& f) { f.mountTable = (s / "mountinfo").string(); });
    EXPECT_EQ(CFileUtilIsNetworkDrive(file(s / "share/x.wav")), std::string(type) != "ext4") << type;
    EXPECT_FALSE(CFileUtilIsNetworkDrive(file(s / "a")));
  }
}

class LibraryLocation : public CWUniversalLibraryLocationModel {
 public:
  explicit LibraryLocation(std::string path) : path_(std::move(path)) {}
  std::optional<std::string> universalContentLibraryBundleURL() const override { return path_; }

 private:
  std::string path_;
};
class FactoryWithLibrary : public CWFolderPathFactory {
 public:
  explicit FactoryWithLibrary(std::string path) : location_(std::move(path)) {}
  std::vector<std::string> folderForType(int, int, CWFolderError*) const override { return {}; }
  // Points into this object, so the factory must stay alive as long as the model is used; the test
  // hands it over in a shared_ptr.
  const CWUniversalLibraryLocationModel* universalLibraryLocationModel() const override { return &location_; }

 private:
  LibraryLocation location_;
};

TEST(Locations, LibraryCloudHomeAndFactoryFolders) {
  Scratch s;
  for (const char* dir : {"lib/Sounds", "lib/CloudStorage/Box", "elsewhere/Kadro", "local/Factory", "moved",
                          "homes/ann", "universal", "x/Universal Content Library.bundle", "x/Library.bundle",
                          "plain"}) {
    fs::create_directories(s / dir);
  }
  fs::create_directories(s / "lib/Application Support");
  // Two application folders are links out of their library, so the items behind them can be found
  // only if the folder side is resolved.
  fs::create_directory_symlink(s / "elsewhere/Kadro", s / "lib/Application Support/Kadro");
  fs::create_directories(s / "local/Application Support");
  fs::create_directory_symlink(s / "moved", s / "local/Application Support/Brimfolder");
  for (const char* f : {"lib/Sounds/a.wav", "lib/CloudStorage/Box/b.wav", "elsewhere/Kadro/c.wav",
                        "local/Factory/d.wav", "moved/e.wav", "homes/ann/f.wav", "universal/g.wav",
                        "x/Universal Content Library.bundle/h.wav", "x/Library.bundle/i.wav", "plain/j.wav"}) {
    put(s, f, "x");
  }
  ScopedHostFolders folders([&](CFileUtilHostFolders& f) {
    f.home = (s / "homes/ann").string();
    f.user.library = (s / "lib").string();
    f.local.library = (s / "local").string();
    f.cloudDocumentFolders = {(s / "lib/CloudStorage").string()};
    f.usersFolders = {(s / "homes").string()};
  });
  SetCWFolderPathFactory(std::make_shared<FactoryWithLibrary>((s / "universal").string()));

  struct Case {
    const char* path;
    bool library, cloud, factory, users;
  };
  // The cloud folder lies inside the user's library, so b.wav counts for both. The local library
  // counts as factory content and the user's does not, which sets d.wav apart from a.wav.
  // missing.wav is not created and must fail the checks.
  const Case cases[] = {
      {"lib/Sounds/a.wav", true, false, false, false},
      {"lib/CloudStorage/Box/b.wav", true, true, false, false},
      {"elsewhere/Kadro/c.wav", true, false, false, false},  // through the linked application folder
      {"local/Factory/d.wav", true, false, true, false},
      {"moved/e.wav", true, false, true, false},  // a moved content library left as a link
      {"homes/ann/f.wav", false, false, false, true},
      {"universal/g.wav", false, false, true, false},
      {"x/Universal Content Library.bundle/h.wav", false, false, true, false},
      {"x/Library.bundle/i.wav", false, false, false, false},
      {"plain/j.wav", false, false, false, false},
      {"plain/missing.wav", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const CFileRef item = file(s / c.path);
    EXPECT_EQ(CFileUtilIsInLibraryFolder(item), c.library);
    EXPECT_EQ(CFileUtilIsInCloudDocs(item), c.cloud);
    EXPECT_EQ(CFileUtilIsInFactorySoundLibraryFolder(item), c.factory);
    EXPECT_EQ(CFileUtilIsShowInFinderAllowed(item), !c.factory);
    EXPECT_EQ(CFileUtilIsInUsersHomeFolder(item), c.users);
  }
  // The test application's content counts as library and factory content.
  CWGlobalFlags flags;
  // The same i.wav belonged to neither class above, where the flag was off; nothing but the flag
  // changes.
  flags.testApp = true;
  CWSetGlobalFlagsForTesting(flags);
  EXPECT_TRUE(CFileUtilIsInLibraryFolder(file(s / "x/Library.bundle/i.wav")));
  EXPECT_TRUE(CFileUtilIsInFactorySoundLibraryFolder(file(s / "x/Library.bundle/i.wav")));
  CWSetGlobalFlagsForTesting({});
  SetCWFolderPathFactory(nullptr);

  EXPECT_STREQ(CFileUtilUsersHomeFolder().GetPath(), (s / "homes/ann").c_str());
  EXPECT_TRUE(CFileUtilIsInAppBundle(file(fs::read_symlink("/proc/self/exe"))));
  EXPECT_FALSE(CFileUtilIsInAppBundle(file(s / "plain/j.wav")));
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // The running program is a resource known to be there: with no extension and no subfolder its
  // bare file name must lead back to it.
  EXPECT_STREQ(CFileUtilBundleResource(self.filename().c_str(), "", nullptr).GetPath(), self.c_str());
  EXPECT_FALSE(CFileUtilBundleResource("no-such-resource", "bin", "sub").IsValid());
}

}  // namespace
