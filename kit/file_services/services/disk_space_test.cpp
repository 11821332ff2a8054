/*
 * Checks the disk space figures against a fake statvfs whose answers are set through globals, then
 * once against the real file system. The fixture installs the fake before each of its tests and
 * removes it afterwards. The fake also records the path it was asked about, which shows which
 * folder a call chose.
 */
#include "kit/file_services/services/disk_space.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "kit/file_services/host-utilities/host_folders.h"

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

// What the fake file system answers, and the last path it was asked about.
std::uint64_t g_free_bytes = 0;
bool g_fail = false;
std::string g_asked;

int fake_statvfs(const char* path, struct statvfs* out) {
  g_asked = path;
  if (g_fail) return -1;
  std::memset(out, 0, sizeof *out);
  // The free sizes used below are multiples of 4096, so the division loses nothing. The total is
  // always 1000000 × 4096 = 4096000000 bytes.
  out->f_frsize = 4096;
  out->f_bavail = g_free_bytes / 4096;
  out->f_bfree = out->f_bavail + 10;  // reserved blocks are not free to the user
  out->f_blocks = 1000000;
  out->f_files = 77;
  out->f_ffree = 7;
  return 0;
}

class DiskSpace : public ::testing::Test {
 protected:
  void SetUp() override {
    CWDiskSpace::SetStatvfsForTesting(fake_statvfs);
    g_fail = false;
  }
  // Without this the real-machine test could still be answered by the fake.
  void TearDown() override { CWDiskSpace::SetStatvfsForTesting(nullptr); }
};

TEST_F(DiskSpace, SafetyMarginCases) {
  const kit::UrlRef url = kit::Url::from_path("/data", true);
  // 200 MiB equals the margin exactly and leaves 0. The last row has room enough but a failing
  // call, so it also gives 0.
  const struct {
    std::uint64_t free_bytes;
    bool fail;
    std::uint64_t with_margin;
  } cases[] = {{150 * MiB, false, 0}, {300 * MiB, false, 100 * MiB}, {200 * MiB, false, 0}, {300 * MiB, true, 0}};
  for (const auto& c : cases) {
    g_free_bytes = c.free_bytes;
    g_fail = c.fail;
    EXPECT_EQ(CWDiskSpace::getFreeDiskSpaceIncludingSafetyMarginAtURL(url), c.with_margin) << c.free_bytes;
    EXPECT_EQ(CWDiskSpace::getFreeDiskSpaceAtURL(url), c.fail ? 0 : c.free_bytes);
  }
  EXPECT_EQ(g_asked, "/data");
}

TEST_F(DiskSpace, TotalsAttributesAndTheHomeFolder) {
  g_free_bytes = 300 * MiB;
  std::uint64_t total = 1;
  EXPECT_EQ(CWDiskSpace::getFreeDiskSpaceAtURL(kit::Url::from_path("/x", true), &total), 300 * MiB);
  EXPECT_EQ(total, 4096000000u);
  EXPECT_EQ(CWDiskSpace::getTotalDiskSpaceAtURL(kit::Url::from_path("/x", true)), 4096000000u);
  EXPECT_EQ(CWDiskSpace::_fileSystemSizeForAttribute(kCWFileSystemFreeNodes, "/x"), 7u);
  EXPECT_EQ(CWDiskSpace::_fileSystemSizeForAttribute("NoSuchKey", "/x"), 0u);
  // A null URL gives 0 free bytes and overwrites the total left from the call above.
  EXPECT_EQ(CWDiskSpace::getFreeDiskSpaceAtURL(nullptr, &total), 0u);
  EXPECT_EQ(total, 0u);

  auto folders = std::make_shared<CFileUtilHostFolders>(CFileUtilDefaultHostFolders());
  // The changed home folder must be the path that reaches the fake.
  folders->home = "/homes/someone";
  CFileUtilSetHostFolders(folders);
  EXPECT_EQ(CWDiskSpace::getFreeDiskSpaceForImportantUsageIncludingSafetyMargin(), 100 * MiB);
  EXPECT_EQ(g_asked, "/homes/someone");
  CFileUtilSetHostFolders(nullptr);
}

TEST(DiskSpaceOnThisMachine, AnswersForARealFolder) {
  std::uint64_t total = 0;
  const std::uint64_t free = CWDiskSpace::getFreeDiskSpaceAtURL(
      kit::Url::from_path(std::filesystem::temp_directory_path().string(), true), &total);
  EXPECT_GT(total, 0u);
  EXPECT_LE(free, total);
  // statvfs fails for a path that does not exist, and this reads as 0 bytes.
  EXPECT_EQ(CWDiskSpace::getFreeDiskSpaceAtURL(kit::Url::from_path("/no/such/folder/here", true)), 0u);
}

}  // namespace
