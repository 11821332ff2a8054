/*
 * Runs SearchEngine against scratch folders, a scripted catalogue and a made-up mount table, so no
 * result depends on the machine's own disks or clock. Each test builds its files first, sets up an
 * engine, then reads matches through SearchNext or SearchFile and checks the length, type and
 * timeout state left behind. The catalogue test plays back fixed batches and afterwards inspects
 * the recorded requests, which shows when the engine asks as well as what it answers. Time is
 * simulated by a clock that the timeout test moves by hand.
 */
#include "kit/file_services/host-utilities/search_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kit/file_access/fourcc.h"
#include "kit/file_services/testing/host.h"

namespace {

namespace fs = std::filesystem;
using kit::host_testing::file;
using kit::host_testing::folder;
using kit::host_testing::put;
using kit::host_testing::Scratch;
using kit::host_testing::ScopedHostFolders;

// Batches handed out in turn; paths by file id; every request kept.
class FakeCatalogue : public CWCatalogueSearch {
 public:
  // One scripted answer: status is what search returns, and paths become the batch's matches in
  // order.
  struct Batch {
    int status;
    std::vector<std::string> paths;  // "" for a match whose path cannot be had
  };
  explicit FakeCatalogue(std::vector<Batch> batches) : batches_(std::move(batches)) {}

  int search(const CWCatalogueRequest& request, std::vector<CWCatalogueMatch>& batch) override {
    requests.push_back(request);
    batch.clear();
    // Asking beyond the script is an error, not a repeat of the last batch, so an engine that asks
    // too often still stops.
    if (next_ >= batches_.size()) return -1;
    const Batch& b = batches_[next_++];
    for (const std::string& p : b.paths) {
      CWCatalogueMatch m;
      m.name = fs::path(p).filename().string();
      // Ids start at 1 and run on across batches. The size is derived from the id, so a test can
      // tell from the length which match was handed out: the third has 103 bytes.
      m.fileID = ++id_;
      m.fileSystemID = 7;
      m.finderType = FourCC("XXXX");
      m.totalSize = static_cast<std::int64_t>(100 + id_);
      paths_[m.fileID] = p;
      batch.push_back(m);
    }
    return b.status;
  }
  // An id never handed out also gives no path, because the map lookup creates an empty entry for
  // it.
  std::optional<std::string> pathForID(std::uint64_t fs_id, std::uint64_t file_id) override {
    if (fs_id != 7 || paths_[file_id].empty()) return std::nullopt;
    return paths_[file_id];
  }
  std::vector<CWCatalogueRequest> requests;

 private:
  std::vector<Batch> batches_;
  std::size_t next_ = 0;
  std::uint64_t id_ = 0;
  std::map<std::uint64_t, std::string> paths_;
};

// Collects what is left of the current search. Each path is copied at once because the returned
// match is valid only until the next SearchNext. After SearchFile the first match is already taken
// and does not appear here.
std::vector<std::string> all_matches(SearchEngine& engine) {
  std::vector<std::string> out;
  while (const CFileRef* m = engine.SearchNext()) out.emplace_back(m->GetPath());
  return out;
}

TEST(SearchEngine, TimeoutZeroMeansSevenDays) {
  Scratch s;
  put(s, "Kick.wav", "x");
  double now = 1000;
  SearchEngine engine(kSearchEncodingUTF8);
  // The clock reads the local variable by reference, so assigning to now moves the engine's time.
  engine.SetClock([&] { return now; });
  const CFileRef start = folder(s.path());
  engine.Init("Kick.wav", CFileRef(), &start, 0);
  // Started at 1000, the search has its deadline at 605800. Time stands exactly there, so the
  // comparison must be strict for the match to come out.
  now = 1000 + 604800;
  EXPECT_NE(engine.SearchNext(), nullptr) << "the deadline itself has not passed";
  EXPECT_FALSE(engine.TimedOut());
  engine.Init("Kick.wav", CFileRef(), &start, 0);
  // The second Init ran at 605800, which puts its deadline at 1210600; the clock now reads half a
  // second past it.
  now = 1000 + 604800 + 604800.5;
  EXPECT_EQ(engine.SearchNext(), nullptr);
  EXPECT_TRUE(engine.TimedOut());

  // The walk looks at the deadline after every item.
  for (int i = 0; i < 20; ++i) put(s, "f" + std::to_string(i), "x");
  double tick = 0;
  // Every reading advances the time by one second, so five seconds are used up long before the 21
  // files have been walked. A search that never read the clock during the walk would end without
  // reporting a timeout.
  engine.SetClock([&] { return tick += 1; });
  engine.Init("never.wav", CFileRef(), &start, 5);
  EXPECT_EQ(engine.SearchNext(), nullptr);
  EXPECT_TRUE(engine.TimedOut());
}

TEST(SearchEngine, TheWalkBelowAStartFolder) {
  Scratch s;
  ScopedHostFolders folders([&](CFileUtilHostFolders& f) { f.homeTrash = (s / "Trash").string(); });
  for (const char* dir : {"start/a/b", "start/.hidden", "start/Plug.bundle", "start/Trash", "outside",
                          "start/x/Backups.backupdb/y", "Trash/files"}) {
    fs::create_directories(s / dir);
  }
  const std::string wave(44, 'w');
  // Of these only start/a/b/KICK.wav may be found, and its case differs from the name searched.
  // The .bak file shows that the whole name must match, not just its beginning.
  for (const char* f : {"start/a/b/KICK.wav", "start/.hidden/Kick.wav", "start/.Kick.wav", "start/Plug.bundle/Kick.wav",
                        "outside/Kick.wav", "start/x/Backups.backupdb/y/Kick.wav", "start/a/kick.wav.bak"}) {
    put(s, f, wave);
  }
  // The link lies inside the start folder under a matching name, but its target lies outside.
  fs::create_symlink(s / "outside/Kick.wav", s / "start/a/kick.wav");
  const CFileRef start = folder(s / "start");
  SearchEngine engine(kSearchEncodingUTF8);
  std::set<std::string> searched;
  // The callback is a plain function pointer, so the lambda cannot capture; the set reaches it
  // through the user data.
  engine.progressCallback = [](void* user, const CFileRef& f) {
    static_cast<std::set<std::string>*>(user)->insert(f.GetPath() ? f.GetPath() : "");
  };
  engine.progressUserData = &searched;
  const CFileRef* first = engine.SearchFile(CFileRef(), "Kick.wav", &start, 10);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->GetPath(), (s / "start/a/b/KICK.wav").c_str());
  EXPECT_EQ(engine.FileLen(), 44);
  EXPECT_EQ(all_matches(engine), std::vector<std::string>{}) << "hidden, package, link-out and backup matches stay out";
  EXPECT_FALSE(engine.TimedOut());
  EXPECT_TRUE(searched.count((s / "start/a/b").string()));

  // The volume alone: the catalogue is not supported here, so the walk serves.
  put(s, "Trash/files/Kick.wav", wave);
  // The searched folder is itself the trash set above, so the file is reached by the walk and then
  // dropped by the filter.
  const CFileRef* on_volume = engine.SearchFile(folder(s / "Trash"), "kick.wav", nullptr, 10);
  EXPECT_EQ(on_volume, nullptr) << "a match in the trash is passed over, and it was the only one";
  // Init fetches nothing, so the list that follows includes the first match.
  engine.Init("Kick.wav", folder(s / "outside"), nullptr, 10);
  EXPECT_EQ(all_matches(engine), std::vector<std::string>{(s / "outside/Kick.wav").string()});
}

TEST(SearchEngine, CatalogueBatchesAndTheLastMatchRule) {
  Scratch s;
  fs::create_directories(s / "Trash/files");
  ScopedHostFolders folders([&](CFileUtilHostFolders& f) { f.homeTrash = (s / "Trash").string(); });
  const std::string good = (s / "good/Kick.wav").string();
  // The first batch holds six matches: four in filtered places, one without a path, and the good
  // one last. The final batch holds two that the filter would both refuse, which separates the
  // filtered one from the one let through for being last.
  auto catalogue = std::make_shared<FakeCatalogue>(std::vector<FakeCatalogue::Batch>{
      {35,
       {"/var/tmp/Kick.wav", "/var/folders/zz/Kick.wav", (s / "Backups.backupdb/Kick.wav").string(),
        (s / "Trash/files/Kick.wav").string(), "", good}},
      {35, {}},  // empty, more to come: go on
      {0, {"/var/tmp/First.wav", "/var/tmp/Last.wav"}},
  });
  SearchEngine engine(kSearchEncodingUTF8);
  engine.SetCatalogueSearch(catalogue);
  engine.Init("Kick.wav", folder(s.path()), nullptr, 0);
  const CFileRef* m = engine.SearchNext();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(std::string(m->GetPath()), good);
  // The good match is the sixth handed out, hence 100 + 6. No file exists at its path, so the
  // length must come from the catalogue entry.
  EXPECT_EQ(engine.FileLen(), 106);
  EXPECT_EQ(engine.FileType(), FourCC("XXXX"));
  // The first of the final batch is filtered; the last is handed out as it is.
  m = engine.SearchNext();
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->GetPath(), "/var/tmp/Last.wav");
  EXPECT_EQ(engine.SearchNext(), nullptr);
  // Asking again after the end must stay at null. A further request would also give null through
  // the fake's -1, so it is the request count below that proves none was made.
  EXPECT_EQ(engine.SearchNext(), nullptr);
  EXPECT_FALSE(engine.TimedOut());

  ASSERT_EQ(catalogue->requests.size(), 3u);
  EXPECT_TRUE(catalogue->requests[0].newSearch);
  EXPECT_FALSE(catalogue->requests[1].newSearch);
  EXPECT_EQ(catalogue->requests[0].root, s.path().string());
  EXPECT_EQ(catalogue->requests[0].name, "Kick.wav");
  EXPECT_EQ(catalogue->requests[0].maxMatches, 32u);
  EXPECT_EQ(catalogue->requests[0].timeLimitSeconds, 604800);

  // A final batch without matches ends the search; a timeout asks in one-second slices.
  auto empty = std::make_shared<FakeCatalogue>(std::vector<FakeCatalogue::Batch>{{0, {}}});
  // The catalogue is replaced before Init because the change applies to later searches.
  engine.SetCatalogueSearch(empty);
  engine.Init("Kick.wav", folder(s.path()), nullptr, 30);
  EXPECT_EQ(engine.SearchNext(), nullptr);
  EXPECT_EQ(empty->requests.at(0).timeLimitSeconds, 1);
  // With a start folder the catalogue is never asked.
  auto unused = std::make_shared<FakeCatalogue>(std::vector<FakeCatalogue::Batch>{{0, {good}}});
  engine.SetCatalogueSearch(unused);
  const CFileRef start = folder(s.path());
  engine.Init("Kick.wav", folder(s.path()), &start, 30);
  // The result does not matter here, only whether the catalogue was asked.
  engine.SearchNext();
  EXPECT_TRUE(unused->requests.empty());
}

TEST(SearchEngine, FileTypesFromTheFirstBytes) {
  Scratch s;
  // A type needs both signs: y.wav has the extension but not the bytes, x.wv and x.wave the bytes
  // but not the extension. x.WAR shows that the extension's case is ignored.
  const struct {
    const char* name;
    std::string bytes;
    std::uint32_t type;
  } cases[] = {
      {"x.wav", "RIFF....WAVE", FourCC("WAVE")}, {"x.WAR", "RIFF....WAVE", FourCC("WAVE")},
      {"x.wave", "RIFF....WAVE", 0},             {"y.wav", "junk", 0},
      {"x.aif", "FORM....AIFF", FourCC("AIFF")}, {"x.caf", "caff....", FourCC("caff")},
      {"x.wv", "RIFF....WAVE", 0},
  };
  SearchEngine engine(kSearchEncodingUTF8);
  const CFileRef start = folder(s.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, so the file just written is the only candidate.
    fs::remove_all(s.path());
    fs::create_directory(s.path());
    put(s, c.name, c.bytes);
    ASSERT_NE(engine.SearchFile(CFileRef(), c.name, &start, 5), nullptr);
    EXPECT_EQ(engine.FileType(), c.type);
  }
  // The last case's file was the only match, so the search ends here and must clear the type and
  // length of the previous match.
  EXPECT_EQ(engine.SearchNext(), nullptr);
  EXPECT_EQ(engine.FileType(), 0u);
  EXPECT_EQ(engine.FileLen(), 0);
}

TEST(SearchEngine, NamesInTheEnginesEncoding) {
  Scratch s;
  put(s, "Café.wav", "x");
  const CFileRef start = folder(s.path());
  SearchEngine* engine = NewSearchEngine(kSearchEncodingMacRoman);
  // Byte 8E is é in Mac Roman, while the file's name on disk is UTF-8, so the names meet only
  // after conversion. The hex escape ends at the dot.
  const CFileRef* m = engine->SearchFile(CFileRef(), "Caf\x8E.wav", &start, 5);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->GetPath(), (s / "Café.wav").c_str());
  DeleteSearchEngine(engine);
  DeleteSearchEngine(nullptr);
}

TEST(SearchEngine, VolumesByKindAndName) {
  Scratch s;
  fs::create_directories(s / "sys/vda");
  put(s, "sys/vda/removable", "0\n");
  // Partitions follow the layout of Linux's sysfs: the removable flag belongs to the disk, and the
  // partition is reached by a link into the disk's folder. For sdb1 the engine must therefore look
  // one level up to find the 1.
  for (const char* disk : {"sda", "sdb"}) {
    fs::create_directories(s / "devices" / disk / (std::string(disk) + "1"));
    put(s, "devices/" + std::string(disk) + "/" + disk + "1/partition", "1\n");
    put(s, "devices/" + std::string(disk) + "/removable", disk == std::string("sdb") ? "1\n" : "0\n");
    fs::create_directory_symlink(s / "devices" / disk / (std::string(disk) + "1"), s / "sys" / (std::string(disk) + "1"));
  }
  // Six of the nine mounts count as volumes; /bind (which shows the subfolder /sub), /proc and
  // /boot are left out. The usb line carries an optional field before the dash, so the file system
  // type has no fixed column. The sequence \040 is the table's octal escape for a space and must
  // come out as "My Disk".
  put(s, "mountinfo",
          "28 1 254:0 / / rw - ext4 /dev/vda rw\n"
          "40 28 8:17 / /media/usb rw,nosuid shared:7 - vfat /dev/sdb1 rw\n"
          "41 28 0:60 / /mnt/share rw - nfs4 server:/x rw\n"
          "42 28 8:1 / /data rw - ext4 /dev/sda1 rw\n"
          "43 28 8:1 /sub /bind rw - ext4 /dev/sda1 rw\n"
          "44 28 0:22 / /proc rw - proc proc rw\n"
          "45 28 8:2 / /boot rw - ext4 /dev/sda2 rw\n"
          "46 28 0:61 / /mnt/\uFF2D\uFF55\uFF53\uFF49\uFF43 rw - cifs //server/m rw\n"
          "47 28 0:62 / /mnt/My\\040Disk rw - ext4 /dev/sda1 rw\n");
  ScopedHostFolders folders([&](CFileUtilHostFolders& f) {
    f.mountTable = (s / "mountinfo").string();
    f.blockDevices = (s / "sys").string();
  });
  SearchEngine engine(kSearchEncodingUTF8);
  auto walk = [&](TSearchVolumeKind kind) {
    std::vector<std::string> names;
    CFileRef v;
    // The kind is given once, to SearchFirstVol; the engine keeps it for the following steps.
    for (bool more = engine.SearchFirstVol(&v, kind); more; more = engine.SearchNextVol(&v)) {
      names.push_back(engine.VolName() + "=" + v.GetPath());
    }
    return names;
  };
  EXPECT_EQ(walk(kSearchFixedVolumes), (std::vector<std::string>{"/=/", "data=/data", "My Disk=/mnt/My Disk"}));
  EXPECT_EQ(walk(kSearchOtherVolumes),
            (std::vector<std::string>{"usb=/media/usb", "share=/mnt/share",
                                      "\uFF2D\uFF55\uFF53\uFF49\uFF43=/mnt/\uFF2D\uFF55\uFF53\uFF49\uFF43"}));
  EXPECT_EQ(walk(kSearchAllVolumes).size(), 6u);
  // An unknown kind acts like kSearchAllVolumes: the three fixed and three other volumes.
  EXPECT_EQ(walk(99).size(), 6u);

  CFileRef found;
  EXPECT_TRUE(engine.SearchVol("usb", &found));
  EXPECT_STREQ(found.GetPath(), "/media/usb");
  EXPECT_TRUE(engine.SearchVol("Music", &found)) << "full-width letters match their half-width forms";
  EXPECT_STREQ(found.GetPath(), "/mnt/\uFF2D\uFF55\uFF53\uFF49\uFF43");
  EXPECT_FALSE(engine.SearchVol("USB", nullptr)) << "case counts";
  // A mount left out of the walk cannot be found by name either.
  EXPECT_FALSE(engine.SearchVol("bind", nullptr));
}

}  // namespace
