// The cloud songs controller against in-memory cloud services and real files
// under a scratch container.
#include "kit/file_services/locks-and-cloud/songs_controller.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kit/file_access/testing/files.h"
#include "kit/file_services/testing/cloud.h"

namespace {

namespace fs = std::filesystem;
using namespace kit::locks_and_cloud;
using namespace kit::locks_and_cloud::testing;

kit::UrlRef file_url(const fs::path& path) { return kit::Url::from_path(path.string(), false); }

// Waits for a file to go: screenshots are removed on the global queue.
bool eventually_gone(const fs::path& path) {
  return eventually([&] { return !fs::exists(path); });
}

// Fixture with one songs controller over fake cloud services. Tests put files below `container` to
// have them inside the storage folder and below `scratch` to have them outside it.
class CloudSongs : public ::testing::Test, protected CloudContainer {
 protected:
  ~CloudSongs() override {
    // The controller is released on the main queue, where make() also created it. This body runs
    // before the base destructor, so the controller goes before the fake services it uses.
    on_main([&] { songs_.reset(); });
  }

  void make(bool update = true) {
    on_main([&] {
      CWBasicUbiquityFilesController::Init init;
      init.callUpdateStorageOnInit = update;
      init.services = cloud.services();
      songs_ = CWBasicUbiquitySongsController::create(init);
    });
  }

  // The first gathering of `items`.
  std::shared_ptr<FakeMetadataQuery> gathered(const MetadataItems& items) {
    make();
    // The query does not have to exist when make() returns, so the test waits for it before taking
    // the first one.
    EXPECT_TRUE(cloud.queries->wait_for(1));
    auto query = cloud.queries->at(0);
    query->finish_gathering(items);
    EXPECT_TRUE(songs_->queryResultsAvailable());
    // The query is handed back so that a test can count how often updates were disabled and
    // enabled.
    return query;
  }

  fs::path write(const std::string& name, const std::string& text = "song") {
    const fs::path path = container / name;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(path) << text;
    return path;
  }

  std::shared_ptr<CWBasicUbiquitySongsController> songs_;
};

TEST_F(CloudSongs, SongsAreTheItemsWithTheExactExtension) {
  make();
  ASSERT_TRUE(cloud.queries->wait_for(1));
  // Before the first gathering the song lists have never been built.
  EXPECT_FALSE(songs_->allUbiquitySongs());
  EXPECT_FALSE(songs_->allExternalUbiquitySongs());
  EXPECT_FALSE(songs_->allInternalAndExternalUbiquitySongs());
  // False here because the query has not completed, not because a list was found empty.
  EXPECT_FALSE(songs_->hasUbiquitySongs(false));

  kit::Dict uploading;
  uploading.set(NSMetadataUbiquitousItemIsUploadingKey, true);
  // One item for each reason to be in or out: A is an internal song, B differs only in the case of
  // its extension, C has another extension, and Out is a song outside the container.
  const auto a = item_at(container / "A.brim", uploading), b = item_at(container / "B.BRIM"),
             c = item_at(container / "C.png"), outside = item_at(scratch / "Out.brim");
  cloud.resources->set((scratch / "Out.brim").string(), NSURLDocumentIdentifierKey, 9);
  // All four items come in one result; the controller has to sort them into the internal and
  // external lists itself.
  cloud.queries->at(0)->finish_gathering({a, b, c, outside});
  EXPECT_EQ(songs_->allUbiquitySongs(), MetadataItems{a});
  EXPECT_EQ(songs_->allExternalUbiquitySongs(), MetadataItems{outside});
  EXPECT_EQ(songs_->allInternalAndExternalUbiquitySongs(), (MetadataItems{a, outside}));
  EXPECT_TRUE(songs_->hasUbiquitySongs(false));
  EXPECT_TRUE(songs_->hasUbiquitySongs(true));  // no update runs: answers at once
  // Only A carries the uploading flag, so the external song adds nothing to the count.
  EXPECT_EQ(songs_->numberOfSongsInTransfer(), 1u);
  // The path contains a "." component, so this matches only because both paths are standardised
  // before the comparison.
  EXPECT_EQ(songs_->itemForInternalNimbraURL(file_url(container / "." / "A.brim")), a);
  // The item was gathered, but its extension keeps it out of the song list that the look-up
  // searches.
  EXPECT_FALSE(songs_->itemForInternalNimbraURL(file_url(container / "B.BRIM")));
  EXPECT_EQ(songs_->itemForExternalNimbraURL(file_url(scratch / "Out.brim")), outside);
  EXPECT_EQ(songs_->itemForExternalNimbraDocID(9), outside);
  EXPECT_FALSE(songs_->itemForExternalNimbraDocID(10));
  EXPECT_TRUE(songs_->ubiquitousSongExistsWithFileName("A.brim"));
  EXPECT_FALSE(songs_->ubiquitousSongExistsWithFileName("Out.brim"));  // internal songs only
  EXPECT_FALSE(songs_->ubiquitousSongExistsWithFileName(""));
}

TEST_F(CloudSongs, ScreenshotsSitBesideSongsInsideTheStorageFolder) {
  make();
  ASSERT_TRUE(cloud.queries->wait_for(1));
  // Each row holds a song and the screenshot path expected for it; nullopt marks a song outside
  // the container or a name whose extension is not exactly "brim". The files are never created,
  // since the answer comes from the path text alone.
  const struct {
    fs::path song;
    std::optional<fs::path> screenshot;
  } cases[] = {
      {container / "Folder/My Song.brim", container / "Folder/My Song.png"},
      {container / "Top.brim", container / "Top.png"},
      {scratch / "Outside.brim", std::nullopt},
      {container / "Folder/Upper.BRIM", std::nullopt},
      {container / "Folder/Picture.png", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.song);
    const auto path = songs_->screenshotPathForSongAtURL(file_url(c.song));
    EXPECT_EQ(path.has_value(), c.screenshot.has_value());
    if (c.screenshot) { EXPECT_EQ(*path, c.screenshot->string()); }
  }
}

TEST_F(CloudSongs, OnlyTheLastOfTwoEarlySongQuestionsIsAnswered) {
  make();
  ASSERT_TRUE(cloud.queries->wait_for(1));
  Events answers;
  // Both questions come before the first gathering, so both go to the shared slot and the second
  // replaces the first.
  on_main([&] {
    songs_->hasUbiquitySongsWithFinishedBlock(
        [&](bool has) { answers.add(std::string("first ") + (has ? "yes" : "no")); });
    songs_->hasUbiquitySongsWithFinishedBlock([&](bool has) {
      EXPECT_TRUE(kit::dispatch::Queue::main().is_current());
      answers.add(std::string("second ") + (has ? "yes" : "no"));
    });
  });
  EXPECT_TRUE(answers.all().empty());
  // The query handler runs the waiting callback synchronously on the main queue, which is why the
  // answer can be checked right after this call without waiting.
  cloud.queries->at(0)->finish_gathering({item_at(container / "A.brim")});
  EXPECT_EQ(answers.all(), std::vector<std::string>{"second yes"});

  // After the gathering it answers at once; without an account, no at once.
  songs_->hasUbiquitySongsWithFinishedBlock([&](bool has) { answers.add(has ? "now yes" : "now no"); });
  // The gathered song is still known at this point, so the "no" that follows shows that the
  // account is checked before the lists.
  cloud.account->change_identity(nullptr);
  songs_->hasUbiquitySongsWithFinishedBlock([&](bool has) { answers.add(has ? "signed out yes" : "signed out no"); });
  EXPECT_EQ(answers.all(), (std::vector<std::string>{"second yes", "now yes", "signed out no"}));
}

TEST_F(CloudSongs, DeletingAndRenamingAnswerWhetherTheFileMoved) {
  gathered({});
  const fs::path song = write("Folder/Take.brim"), screenshot = write("Folder/Take.png", "png");
  // The bypass makes the result come directly from the removal, which reports a missing file as
  // false.
  EXPECT_FALSE(songs_->deleteUbiquitySongAtURL(file_url(container / "missing.brim"), true));
  EXPECT_FALSE(songs_->renameUbiquitySongAtURL(file_url(container / "missing.brim"), "Other.brim"));
  EXPECT_FALSE(songs_->renameUbiquitySongAtURL(nullptr, "Other.brim"));
  EXPECT_FALSE(songs_->renameUbiquitySongAtURL(file_url(song), ""));

  const fs::path taken = write("Folder/Taken.brim");
  EXPECT_FALSE(songs_->renameUbiquitySongAtURL(file_url(song), "Taken.brim"));  // never over another file
  EXPECT_TRUE(songs_->renameUbiquitySongAtURL(file_url(song), "Renamed.brim"));
  EXPECT_TRUE(fs::exists(container / "Folder/Renamed.brim"));
  EXPECT_FALSE(fs::exists(song));
  EXPECT_TRUE(fs::exists(screenshot));  // a rename leaves the screenshot where it was
  // Renaming back to "Take.brim" makes the song match "Take.png" again, so that the deletion below
  // finds the screenshot. It also covers the rename without coordination.
  EXPECT_TRUE(songs_->renameUbiquitySongAtURL(file_url(container / "Folder/Renamed.brim"), "Take.brim", true));

  EXPECT_TRUE(songs_->deleteUbiquitySongAtURL(file_url(song)));
  EXPECT_FALSE(fs::exists(song));
  EXPECT_TRUE(eventually_gone(screenshot));
  // Wait for this one's screenshot removal too: work left running on the global queue
  // would outlive the test and meet the process's teardown.
  const fs::path taken_screenshot = write("Folder/Taken.png", "png");
  EXPECT_TRUE(songs_->deleteUbiquitySong(item_at(taken)));
  EXPECT_FALSE(fs::exists(taken));
  EXPECT_TRUE(eventually_gone(taken_screenshot));
  EXPECT_FALSE(songs_->deleteUbiquitySong(nullptr));
}

TEST_F(CloudSongs, MovingIntoTheCloudNeverReplacesAndAlwaysAnswers) {
  const auto query = gathered({});
  const fs::path local = scratch / "Local.brim";
  std::ofstream(local) << "local";
  // This takes the name that the first move would use inside the container.
  write("Local.brim", "already there");
  Events answers;
  songs_->moveSongToNimbra(file_url(local), [&](bool moved, bool thumbnail) {
    answers.add(std::string(moved ? "moved" : "not moved") + (thumbnail ? " thumbnail" : ""));
  });
  EXPECT_EQ(answers.all(), std::vector<std::string>{"not moved"});  // at once, nothing touched
  EXPECT_TRUE(fs::exists(local));
  // The refusal comes before any job is queued, so the file manager was never asked.
  EXPECT_TRUE(cloud.files->calls.all().empty());

  // Counts are taken just before the move, so that only its own suspend and resume are measured
  // and not those from setting up.
  const int disables = query->disables_, enables = query->enables_;
  songs_->moveSongToNimbra(file_url(local), std::string("Renamed.brim"), std::nullopt, [&](bool moved, bool thumbnail) {
    answers.add(std::string(moved ? "moved" : "not moved") + (thumbnail ? " thumbnail" : ""));
  });
  // This move runs on the operation queue, so the answer has to be waited for, unlike the refused
  // one above.
  ASSERT_TRUE(answers.wait_for_count(2));
  // There is no " thumbnail" in the text because the thumbnail hook of this class returns false.
  EXPECT_EQ(answers.all()[1], "moved");
  EXPECT_EQ(cloud.files->calls.all(), std::vector<std::string>{"setUbiquitous 1 " + local.string() + " -> " +
                                                               (container / "Renamed.brim").string()});
  EXPECT_TRUE(fs::exists(container / "Renamed.brim"));
  EXPECT_EQ(query->disables_, disables + 1);
  EXPECT_TRUE(eventually([&] { return query->enables_ == enables + 1; }));  // resumed after the answer
}

TEST_F(CloudSongs, MovingOutOfTheCloudTakesTheScreenshotAway) {
  gathered({});
  const fs::path song = write("Out.brim"), screenshot = write("Out.png", "png");
  const fs::path destination = scratch / "Out.brim";
  int answered = 0;
  songs_->removeUbiquitySongFromURL(file_url(song), file_url(destination), [&] { ++answered; });
  // The coordination blocks the caller, so the callback has already run here, while the screenshot
  // goes later on another queue and is waited for.
  EXPECT_EQ(answered, 1);
  EXPECT_TRUE(fs::exists(destination));
  EXPECT_FALSE(fs::exists(song));
  EXPECT_TRUE(eventually_gone(screenshot));

  // A taken destination: nothing moves and nothing answers.
  const fs::path again = write("Again.brim");
  // The first move left a file at this destination, which is what makes it taken now.
  songs_->removeUbiquitySongFromURL(file_url(again), file_url(destination), [&] { ++answered; });
  songs_->removeUbiquitySongFromURL(nullptr, file_url(scratch / "x.brim"), [&] { ++answered; });
  EXPECT_EQ(answered, 1);
  EXPECT_TRUE(fs::exists(again));

  songs_->evictUbiquitySongWithItem(item_at(again));
  // The eviction is the only entry: moving a song out renames the file under coordination and does
  // not go through the cloud file manager.
  EXPECT_EQ(cloud.files->calls.all(), std::vector<std::string>{"evict " + again.string()});
}

TEST_F(CloudSongs, ConflictsAreListedCurrentFirstAndCountOnlyDownloadedSongsWhenAsked) {
  const fs::path song = write("Song.brim");
  // The conflict is set as a resource value of the file, while the item itself carries no
  // attributes and so does not count as downloaded.
  cloud.resources->set(song.string(), NSURLUbiquitousItemHasUnresolvedConflictsKey, true);
  const auto current = std::make_shared<FakeFileVersion>(file_url(song), cloud.versions->log);
  const auto other = std::make_shared<FakeFileVersion>(file_url(scratch / "v1"), cloud.versions->log);
  cloud.versions->current[song.string()] = current;
  cloud.versions->conflicts[song.string()] = {other};
  const auto item = item_at(song);
  gathered({item});

  EXPECT_TRUE(songs_->hasUnresolvedConflicts(false));
  EXPECT_FALSE(songs_->hasUnresolvedConflicts(true));  // no song is downloaded
  const auto list = songs_->unresolvedConflictForItem(item);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Position matters: the current version has to come before the conflicting one.
  EXPECT_EQ((*list)[0].song, current);
  EXPECT_EQ((*list)[1].song, other);
  // No conflict is recorded for this path, so the result is no list at all rather than an empty
  // one.
  EXPECT_FALSE(songs_->unresolvedConflictForItem(item_at(container / "Calm.brim")));
  EXPECT_FALSE(songs_->unresolvedConflictForItemAtURL(nullptr));
}

TEST_F(CloudSongs, ResolvingConflictsKeepsAndDeletesVersions) {
  gathered({});
  Events& log = cloud.versions->log;
  // Each version is a real file whose text is its own name, so reading a document later tells
  // which version ended up there.
  const auto version = [&](const std::string& name) {
    const fs::path path = scratch / name;
    std::ofstream(path) << name;
    return std::make_shared<FakeFileVersion>(file_url(path), log);
  };
  const fs::path document = write("Song.brim", "current");
  const auto url = file_url(document);

  // Neither the current version nor another kept: nothing, not even the deletions.
  const auto spare = version("spare");
  // The spare version is listed for deletion, yet the early return comes before the deletions too.
  songs_->resolveSongConflictForURL(url, false, {}, {{spare}}, false);
  EXPECT_TRUE(log.all().empty());
  EXPECT_TRUE(fs::exists(scratch / "spare"));

  // The first kept version replaces the document, the next becomes a copy.
  const auto v1 = version("v1"), v2 = version("v2");
  const fs::path copy = container / "Song copy.brim";
  // The first entry's URL is deliberately one that must stay unused: v1 goes to the document, and
  // only v2 goes to the URL in its entry.
  songs_->resolveSongConflictForURL(url, false, {{file_url(container / "ignored.brim"), {v1}}, {file_url(copy), {v2}}},
                                    {{spare}}, true);
  // The log also fixes the order: replacements in the order given, then the deletion.
  EXPECT_EQ(log.all(), (std::vector<std::string>{
                           "replace " + (scratch / "v1").string() + " -> " + document.string() + " options 1",
                           "replace " + (scratch / "v2").string() + " -> " + copy.string() + " options 1",
                           "remove " + (scratch / "spare").string()}));
  EXPECT_EQ(kit::file_testing::read_bytes(document), "v1");
  EXPECT_EQ(kit::file_testing::read_bytes(copy), "v2");
  EXPECT_FALSE(fs::exists(scratch / "spare"));
  EXPECT_FALSE(fs::exists(container / "ignored.brim"));

  // Keeping the current version: the kept one only becomes a copy.
  log.clear();
  const auto v3 = version("v3");
  const fs::path second = container / "Second.brim";
  songs_->resolveSongConflictForURL(url, true, {{file_url(second), {v3}}}, {}, false);
  // One entry means a single replacement and no deletion; the document still reads "v1" from the
  // step before, so it was left alone.
  EXPECT_EQ(log.all().size(), 1u);
  EXPECT_EQ(kit::file_testing::read_bytes(document), "v1");
  EXPECT_EQ(kit::file_testing::read_bytes(second), "v3");
}

}  // namespace
