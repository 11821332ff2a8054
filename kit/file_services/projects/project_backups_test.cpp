/*
 * Checks the numbered backup folders of a project variant on real files: which slot the next
 * backup gets, and how the current song and a backup change places. Each test builds a bundle in a
 * scratch folder, moves files by hand into the state it needs, runs the operation and compares
 * bytes on disk. During an exchange the current items are parked under ".bak" names, so after an
 * interruption a parked item may be the user's only copy. The later tests set up such half-done
 * states and check that the next run either carries on without losing data or refuses and changes
 * nothing.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>

#include "kit/file_services/projects/project_information.h"
#include "kit/file_services/testing/projects.h"

namespace fs = std::filesystem;
using namespace kit;
using namespace kit::project_testing;
using kit::projects::ProjectInformation;

namespace {

// Every file below `root` with its bytes, and every folder (value "/").
std::map<std::string, std::string> tree(const fs::path& root) {
  // Keys are relative to the root, so two snapshots compare with == and differ when a file is
  // added, lost, moved or changed, or when an empty folder comes or goes.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? "/" : read_bytes(e.path());
  }
  return out;
}

// A backup whose song data was last modified on `day` (day 1 is the earliest).
void backup_at(const fs::path& folder, int day) {
  write_at(folder / "ProjectData", folder.filename().string());
  // Day 1 lies 99 days back and day 5 lies 95 days back, so a higher day is newer. The time is set
  // after the write, which would otherwise replace it with the present.
  fs::last_write_time(folder / "ProjectData",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * (100 - day)));
}

// A bundle whose variant 0 is described by paths only. Nothing below the scratch folder is created
// until a test writes it, so a test can start without a variant folder. Each path is built from a
// member above it, so the declaration order must stay.
struct Bundle {
  Scratch s;
  fs::path song = s / "Song.kadrox";
  fs::path variant = song / "Alternatives/000";
  fs::path backups = variant / "Project File Backups";
  UrlRef next(std::uint64_t max, bool purge, bool create = false) {
    return ProjectInformation::urlForNewBackupForBundleURL(url(song), 0, create, max, purge);
  }
};

TEST(ProjectBackups, ChoosingTheNextSlot) {
  {
    Bundle b;
    backup_at(b.backups / "00", 1);
    backup_at(b.backups / "02", 2);
    // Two backups are below the maximum of 5, so a free number is used: the gap at 01, not 03
    // after the last one.
    EXPECT_EQ(path_of(b.next(5, false)), (b.backups / "01").string());
  }
  {
    Bundle b;
    backup_at(b.backups / "00", 2);
    backup_at(b.backups / "01", 1);
    backup_at(b.backups / "02", 3);
    const auto listed = ProjectInformation::backupsForBundleURL(url(b.song), 0);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 3u);
    // The modification time of the song data decides the order, not the folder's number: 01 was
    // written on day 1 and comes before 00 from day 2.
    EXPECT_EQ(path_of((*listed)[0].url), (b.backups / "01").string()) << "oldest first";
    EXPECT_EQ(path_of((*listed)[2].url), (b.backups / "02").string());
    // Three backups already reach the maximum of 3, so the oldest slot is handed out again.
    EXPECT_EQ(path_of(b.next(3, false)), (b.backups / "01").string());
    // Each existing folder adds 1, so a sum of 3 shows that choosing a slot without purging
    // deletes nothing.
    EXPECT_EQ(fs::exists(b.backups / "00") + fs::exists(b.backups / "01") + fs::exists(b.backups / "02"), 3);
  }
  {
    Bundle b;
    for (int i = 0; i < 5; ++i) backup_at(b.backups / ("0" + std::to_string(i)), i + 1);  // 00 oldest
    // Five backups against a maximum of 2 with purging on: 00, 01 and 02 go as the oldest. The two
    // left fill the maximum, so the older of them, 03, is the next slot.
    EXPECT_EQ(path_of(b.next(2, true)), (b.backups / "03").string());
    EXPECT_FALSE(fs::exists(b.backups / "00") || fs::exists(b.backups / "01") || fs::exists(b.backups / "02"));
    EXPECT_TRUE(fs::exists(b.backups / "04"));
  }
  {
    Bundle b;
    fs::create_directories(b.variant);
    EXPECT_EQ(b.next(0, false), nullptr) << "no backups, maximum 0";
    backup_at(b.backups / "00", 1);
    // A maximum of 0 gives no slot even when there is an old backup that could be reused.
    EXPECT_EQ(b.next(0, false), nullptr);
    // A numbered folder without song data is no backup and is handed out again.
    fs::create_directories(b.backups / "07");
    fs::remove(b.backups / "00/ProjectData");
    // The variant folder exists, so the result is an empty list. Without a variant folder there is
    // no list at all, as the next block checks.
    EXPECT_TRUE(ProjectInformation::backupsForBundleURL(url(b.song), 0)->empty());
    EXPECT_EQ(path_of(b.next(3, false)), (b.backups / "00").string());
  }
  {
    Bundle b;
    EXPECT_EQ(b.next(3, false), nullptr) << "no variant folder";
    EXPECT_FALSE(ProjectInformation::backupsForBundleURL(url(b.song), 0).has_value());
    fs::create_directories(b.song);
    // Only the bundle folder exists here. The create flag makes the missing variant folder and
    // everything down to the slot.
    EXPECT_EQ(path_of(b.next(3, false, true)), (b.backups / "00").string());
    EXPECT_TRUE(fs::is_directory(b.backups / "00")) << "created on request";
  }
}

// A variant with every item, and a backup with song data and metadata.
struct Exchange : Bundle {
  fs::path backup = backups / "00";
  // The ARA files have different names on the two sides, a.xml and b.xml, so a test can tell a
  // folder that was exchanged from one that kept its place.
  Exchange(bool fullBackup) {
    write_at(variant / "ProjectData", "current song");
    write_at(variant / "MetaData.plist", "current meta");
    write_at(variant / "ARA Files/a.xml", "current ara");
    write_at(variant / "Autosave/auto.data", "current autosave");
    write_at(backup / "ProjectData", "backup song");
    write_at(backup / "MetaData.plist", "backup meta");
    if (fullBackup) {
      write_at(backup / "ARA Files/b.xml", "backup ara");
      write_at(backup / "Autosave/auto.data", "backup autosave");
    }
  }
  bool run(CWError* error = nullptr) {
    return ProjectInformation::exchangeDataOfProjectAtURL(url(song), 0, url(backup), error);
  }
};

TEST(ProjectBackups, ExchangingTwiceRestoresEveryFile) {
  for (bool fullBackup : {true, false}) {
    SCOPED_TRACE(fullBackup ? "full backup" : "backup without ARA files and autosave");
    Exchange x(fullBackup);
    write_at(x.variant / "Autosave/.dummy", "");
    const auto before = tree(x.song);
    CWError error;
    ASSERT_TRUE(x.run(&error)) << error.domain << " " << error.code;
    EXPECT_EQ(read_bytes(x.variant / "ProjectData"), "backup song");
    EXPECT_EQ(read_bytes(x.variant / "MetaData.plist"), "backup meta");
    EXPECT_EQ(read_bytes(x.backup / "ProjectData"), "current song");
    EXPECT_EQ(read_bytes(x.backup / "Autosave/auto.data"), "current autosave");
    EXPECT_EQ(read_bytes(x.backup / "ARA Files/a.xml"), "current ara");
    // The small backup has nothing to bring in for these two folders, so they must be gone from
    // the variant and not left behind with the old content.
    EXPECT_EQ(fs::exists(x.variant / "Autosave"), fullBackup);
    EXPECT_EQ(fs::exists(x.variant / "ARA Files"), fullBackup);
    // A finished exchange must leave no parked names, because a later run would take them for the
    // remains of an interrupted one.
    for (const char* parked : {"ProjectData.bak", "MetaData.bak", "Autosave.bak", "ARA Files.bak"}) {
      EXPECT_FALSE(fs::exists(x.variant / parked)) << parked;
    }
    // The same backup folder now holds what was current, so a second run brings it back. The whole
    // bundle is compared, backups included.
    ASSERT_TRUE(x.run(&error));
    auto after = tree(x.song);
    auto expected = before;
    expected.erase("Alternatives/000/Autosave/.dummy");  // the placeholder goes
    EXPECT_EQ(after, expected);
  }
}

TEST(ProjectBackups, AnInterruptedExchangeIsRepairedWithTheAutosaveKept) {
  // Stopped after the backup's song data and metadata came in and before the
  // parked autosave and ARA files went into the backup folder.
  Exchange x(false);
  fs::rename(x.variant / "Autosave", x.variant / "Autosave.bak");
  fs::rename(x.variant / "ARA Files", x.variant / "ARA Files.bak");
  for (const char* name : {"ProjectData", "MetaData.plist"}) {
    // Three renames swap each pair through a spare name outside the bundle, so song data and
    // metadata already lie on their new sides.
    fs::rename(x.variant / name, x.s / "swap");
    fs::rename(x.backup / name, x.variant / name);
    fs::rename(x.s / "swap", x.backup / name);
  }
  // The run exchanges the song data once more, which makes the user's own song current again. The
  // parked autosave and ARA files end up in the backup folder and are not dropped.
  ASSERT_TRUE(x.run());
  EXPECT_EQ(read_bytes(x.backup / "Autosave/auto.data"), "current autosave");
  EXPECT_EQ(read_bytes(x.backup / "ARA Files/a.xml"), "current ara");
  EXPECT_EQ(read_bytes(x.variant / "ProjectData"), "current song");
  EXPECT_FALSE(fs::exists(x.variant / "Autosave.bak"));

  // Stopped right after parking: nothing current, everything parked.
  Exchange y(true);
  for (const char* name : {"ProjectData", "Autosave", "ARA Files"}) {
    fs::rename(y.variant / name, y.variant / (std::string(name) + ".bak"));
  }
  // The parked metadata is "MetaData.bak", with the extension replaced and not added to, so it
  // cannot share the loop above.
  fs::rename(y.variant / "MetaData.plist", y.variant / "MetaData.bak");
  ASSERT_TRUE(y.run());
  EXPECT_EQ(read_bytes(y.variant / "ProjectData"), "backup song");
  EXPECT_EQ(read_bytes(y.variant / "Autosave/auto.data"), "backup autosave");
  // The variant had no current song data, yet this is not a plain restore: the parked items count
  // as the current ones and go into the backup folder, as in an undisturbed exchange.
  EXPECT_EQ(read_bytes(y.backup / "ProjectData"), "current song");
  EXPECT_EQ(read_bytes(y.backup / "MetaData.plist"), "current meta");
  EXPECT_EQ(read_bytes(y.backup / "Autosave/auto.data"), "current autosave");
  EXPECT_EQ(read_bytes(y.backup / "ARA Files/a.xml"), "current ara");
}

TEST(ProjectBackups, TheUsersParkedSongDataAndMetadataSurviveTheNextExchange) {
  // Stopped after the backup's song data and metadata came in, before the
  // parked copies went into the backup folder: the user's own are only
  // parked. Another exchange must not throw them away.
  Exchange x(true);
  for (const char* name : {"Autosave", "ARA Files"}) {
    fs::rename(x.variant / name, x.variant / (std::string(name) + ".bak"));
  }
  fs::rename(x.variant / "ProjectData", x.variant / "ProjectData.bak");
  fs::rename(x.variant / "MetaData.plist", x.variant / "MetaData.bak");
  // From here backup 00 has neither song data nor metadata, and the user's own copies exist only
  // under the parked names.
  fs::rename(x.backup / "ProjectData", x.variant / "ProjectData");
  fs::rename(x.backup / "MetaData.plist", x.variant / "MetaData.plist");
  const fs::path other = x.backups / "01";
  write_at(other / "ProjectData", "other song");
  write_at(other / "MetaData.plist", "other meta");
  // The snapshot covers the whole scratch folder, so a change in either backup would show as well.
  const auto before = tree(x.s.path());
  CWError error;
  EXPECT_FALSE(ProjectInformation::exchangeDataOfProjectAtURL(url(x.song), 0, url(other), &error));
  EXPECT_EQ(error.domain, kCWPOSIXErrorDomain);
  // The parked names are taken by data that exists nowhere else. Parking the current files there
  // would overwrite it, so the call refuses.
  EXPECT_EQ(error.code, EEXIST);
  EXPECT_EQ(tree(x.s.path()), before) << "nothing changes";
  EXPECT_EQ(read_bytes(x.variant / "ProjectData.bak"), "current song");
  EXPECT_EQ(read_bytes(x.variant / "MetaData.bak"), "current meta");

  // Stopped between moving the parked song data and the parked metadata out:
  // the metadata is the part only parked.
  Exchange y(false);
  // The metadata is left half exchanged, with the user's own only parked, while the three renames
  // below finish the exchange for the song data.
  fs::rename(y.variant / "MetaData.plist", y.variant / "MetaData.bak");
  fs::rename(y.backup / "MetaData.plist", y.variant / "MetaData.plist");
  fs::rename(y.variant / "ProjectData", y.s / "swap");
  fs::rename(y.backup / "ProjectData", y.variant / "ProjectData");
  fs::rename(y.s / "swap", y.backup / "ProjectData");
  write_at(y.backups / "01/ProjectData", "other song");
  write_at(y.backups / "01/MetaData.plist", "other meta");
  // A null error pointer is allowed. One parked item that differs from the current one is enough
  // for a refusal.
  EXPECT_FALSE(ProjectInformation::exchangeDataOfProjectAtURL(url(y.song), 0, url(y.backups / "01"), nullptr));
  EXPECT_EQ(read_bytes(y.variant / "MetaData.bak"), "current meta");

  // A parked copy that holds the same as the current one goes, and the
  // exchange runs.
  Exchange z(true);
  // The parked files are byte-for-byte copies of the current ones, so dropping them loses nothing.
  fs::copy_file(z.variant / "ProjectData", z.variant / "ProjectData.bak");
  fs::copy_file(z.variant / "MetaData.plist", z.variant / "MetaData.bak");
  ASSERT_TRUE(z.run());
  EXPECT_EQ(read_bytes(z.variant / "ProjectData"), "backup song");
  EXPECT_EQ(read_bytes(z.backup / "ProjectData"), "current song");
  EXPECT_EQ(read_bytes(z.backup / "MetaData.plist"), "current meta");
  EXPECT_FALSE(fs::exists(z.variant / "ProjectData.bak"));
  EXPECT_FALSE(fs::exists(z.variant / "MetaData.bak"));
}

TEST(ProjectBackups, RestoresAndRefusals) {
  {
    // Nothing current: a plain restore, after which the backup is gone.
    Exchange x(true);
    // Only the song data is removed; the variant keeps its metadata, ARA files and autosave.
    // Missing song data alone turns the run into a restore, and the backup's metadata then
    // replaces the variant's.
    fs::remove(x.variant / "ProjectData");
    ASSERT_TRUE(x.run());
    EXPECT_EQ(read_bytes(x.variant / "ProjectData"), "backup song");
    EXPECT_EQ(read_bytes(x.variant / "MetaData.plist"), "backup meta");
    EXPECT_EQ(read_bytes(x.variant / "ARA Files/b.xml"), "backup ara");
    EXPECT_FALSE(fs::exists(x.backup));
  }
  struct Case {
    const char* label;
    const char* remove;  // below the bundle
    const char* domain;
    long code;
    const char* description;
  };
  // The backups lie inside the variant folder, so the last case removes the backup too. The
  // missing variant is what gets reported, in another domain and without a description.
  const Case cases[] = {
      {"no song data in the backup", "Alternatives/000/Project File Backups/00/ProjectData", kCWCocoaErrorDomain, 260,
       "This backup is missing data and cannot be restored."},
      {"no metadata in the backup", "Alternatives/000/Project File Backups/00/MetaData.plist", kCWCocoaErrorDomain, 260,
       "This backup is missing data and cannot be restored."},
      {"no variant folder", "Alternatives/000", kCWPOSIXErrorDomain, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Exchange x(true);
    fs::remove_all(x.song / c.remove);
    // Taken after the removal, so the comparison shows only what the refused call did.
    const auto before = tree(x.s.path());
    CWError error;
    EXPECT_FALSE(x.run(&error));
    EXPECT_EQ(error.domain, c.domain);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.localizedDescription, c.description);
    EXPECT_EQ(tree(x.s.path()), before) << "nothing changes";
  }
}

}  // namespace
