// Path keys, the symbolic-link rule and the lock base class.
#include "kit/file_services/locks-and-cloud/path_key.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "kit/file_access/testing/files.h"

namespace {

namespace fs = std::filesystem;
using namespace kit::locks_and_cloud;

TEST(PathKey, IsTheSha256OfThePathBytesIn64LowerCaseHexDigits) {
  // Known digests: the empty text and "abc".
  EXPECT_EQ(fileSystemRepresentationSHA256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fileSystemRepresentationSHA256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  for (const char* path : {"/", "/tmp/a b/ü.wav", "relative/x", "/very/long/path/with/many/components/file.brim"}) {
    const std::string key = fileSystemRepresentationSHA256(path);
    EXPECT_EQ(key.size(), 64u) << path;
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << path;
  }
  // A URL and its path share one file-system form, so one key.
  const auto url = kit::Url::from_path("/tmp/a b/ü.wav", false);
  EXPECT_EQ(fileSystemRepresentationSHA256(url->file_system_path()), fileSystemRepresentationSHA256("/tmp/a b/ü.wav"));
}

TEST(PathKey, TheLinkRuleResolvesExistingItemsAndTheNearestExistingFolder) {
  const kit::file_testing::Scratch scratch;
  const fs::path real = fs::canonical(scratch.path()) / "real";
  fs::create_directory(real);
  scratch.write("real/song.brim", "x");
  fs::create_directory_symlink(real, scratch / "link");
  fs::create_symlink(real / "song.brim", scratch / "song-link.brim");
  const std::string link = (scratch / "link").string();

  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {(scratch / "song-link.brim").string(), (real / "song.brim").string()},  // existing file through a link
      {link + "/song.brim", (real / "song.brim").string()},                    // existing file in a linked folder
      {link + "/new.file", (real / "new.file").string()},                      // missing file in a linked folder
      {link + "/missing/deeper", (real / "missing/deeper").string()},          // two missing levels
      {"/", "/"},
      {"no-such-first-component/b", "no-such-first-component/b"},  // relative, nothing exists: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(pathByResolvingSymlinks(c.path), c.expected) << c.path;

  // Two links to one file share the registry key; a dangling link names nothing.
  fs::create_symlink(real / "song.brim", scratch / "other-link.brim");
  EXPECT_EQ(registryKeyForURL(*kit::Url::from_path((scratch / "song-link.brim").string(), false)),
            registryKeyForURL(*kit::Url::from_path((scratch / "other-link.brim").string(), false)));
  fs::create_symlink(real / "gone", scratch / "dangling");
  EXPECT_EQ(pathByResolvingSymlinks((scratch / "dangling").string()),
            (fs::canonical(scratch.path()) / "dangling").string());
}

TEST(PathKey, TheBaseLockHoldsNothing) {
  struct Bare : CWFileLock {};
  Bare lock;
  lock.resetLock();
  EXPECT_FALSE(lock.isLocking());
  EXPECT_EQ(lock.lockCount(), 0);
}

}  // namespace
