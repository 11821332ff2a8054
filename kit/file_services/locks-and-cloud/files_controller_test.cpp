// The cloud files controller against in-memory cloud services: the update
// cycle, the storage version, the query's changes and the item lists.
#include "kit/file_services/locks-and-cloud/files_controller.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kit/core/core_services.h"
#include "kit/file_access/testing/files.h"
#include "kit/file_services/locks-and-cloud/detail/hex.h"
#include "kit/file_services/locks-and-cloud/kv_store.h"
#include "kit/file_services/testing/cloud.h"

namespace {

namespace fs = std::filesystem;
using namespace kit::locks_and_cloud;
using namespace kit::locks_and_cloud::testing;

// A null URL becomes "(none)", so an event that arrives without one shows up in the log as text
// instead of crashing the test.
std::string path_of(const kit::UrlRef& url) { return url ? url->file_system_path() : "(none)"; }

// Each callback becomes one line of text in a single log, so a test can compare the kind, path and
// order of notifications with one vector of strings. The overloads use different prefixes or
// suffixes, which keeps "added", "added ... #17" and "added item" apart for the same file.
class RecordingDelegate : public CWBasicUbiquityFilesControllerDelegate {
 public:
  // Both edges of the running state are logged, so a start with no matching end is visible as
  // "gathering" without a later "gathered".
  void NimbraDataGatheringIsRunning(bool running) override { events.add(running ? "gathering" : "gathered"); }
  void ubiquityQueryDidFinish() override { events.add("finished"); }
  void ubiquityIdentityDidChange() override { events.add("identity"); }
  void ubiquityItemAddedAtURL(const kit::UrlRef& url) override { events.add("added " + path_of(url)); }
  void ubiquityItemAddedAtURL(const kit::UrlRef& url, const DocumentIdentifier& id) override {
    // A missing identifier is written as "#-", so an expected line can tell "called without an
    // identifier" from "not called".
    events.add("added " + path_of(url) + " #" + (id ? std::to_string(*id) : "-"));
  }
  void NimbraItemAddedAtURL(const kit::UrlRef& url, const MetadataItemRef& item) override {
    // The suffix appears when the item is null, so an expected line without it also proves that
    // the item was passed along.
    events.add("added item " + path_of(url) + (item ? "" : " without item"));
  }
  void NimbraItemAddedAtExternalURL(const kit::UrlRef& url, const DocumentIdentifier&,
                                    const MetadataItemRef&) override {
    events.add("added external " + path_of(url));
  }
  void ubiquityItemRemovedAtURL(const kit::UrlRef& url) override { events.add("removed " + path_of(url)); }
  void NimbraItemRemovedAtExternalURL(const kit::UrlRef& url, const DocumentIdentifier&,
                                      const MetadataItemRef&) override {
    events.add("removed external " + path_of(url));
  }
  void NimbraDataDidUpdateForURL(const kit::UrlRef& url, const MetadataItemRef&) override {
    events.add("updated item " + path_of(url));
  }
  Events events;
};

// The configuration a host application would change.
class VersionedController : public CWBasicUbiquityFilesController {
 public:
  // Counts the refusals in place of the base behaviour; the version test expects exactly one for a
  // newer stored version and none otherwise.
  void updateStorageStorageVersionCheckFailed() override { ++refused; }
  // Reads the member at the time of the call, so a test can switch timestamps on after the
  // controller has been made.
  bool shouldWriteLastUsedTimestamp() const override { return timestamps; }
  std::string storageSubpath() const override { return subpath; }
  int refused = 0;
  bool timestamps = false;
  std::string subpath;

 protected:
  // The base's static create builds this derived class, and the friend declaration gives it access
  // to the protected part here.
  friend class CWBasicUbiquityFilesController;
  using CWBasicUbiquityFilesController::CWBasicUbiquityFilesController;
};

// Every test gets a new fixture, so the log starts empty and controller_ stays null until make
// runs. The delegate is held here as well, which lets a test read the log whatever the controller
// does with its own reference.
class CloudFilesController : public ::testing::Test, protected CloudContainer {
 protected:
  ~CloudFilesController() override {
    // Runs in this destructor's body, before the members and the CloudContainer base are
    // destroyed, so the controller ends while the rest of the fixture still exists.
    on_main([&] { controller_.reset(); });  // ends on the main queue, as a host's would
  }

  // Made on the main queue; with `update` its first update starts at once.
  void make(bool update, std::string subpath = "") {
    on_main([&] {
      CWBasicUbiquityFilesController::Init init;
      init.delegate = delegate_;
      init.containerIdentifier = "iCloud.com.vorel.songs";
      init.metaDataSearchScopes = {"NSMetadataQueryUbiquitousDocumentsScope"};
      // An update from the constructor would begin before the subpath is set two steps later.
      // Switching it off lets updateStorage below see the folder the test asked for.
      init.callUpdateStorageOnInit = false;
      init.services = cloud.services();
      controller_ = CWBasicUbiquityFilesController::create<VersionedController>(init);
      controller_->subpath = std::move(subpath);
      if (update) controller_->updateStorage();
    });
  }

  // Starts an update and delivers the query's first gathering of `items`.
  std::shared_ptr<FakeMetadataQuery> gathered(const MetadataItems& items) {
    // The order matters: the query must exist before it can deliver items, and "finished" must
    // have been logged before the caller clears the log or reads the lists. The checks are EXPECT
    // because a fatal ASSERT cannot be used in a function that returns a value.
    make(true);
    EXPECT_TRUE(cloud.queries->wait_for(1));
    auto query = cloud.queries->at(0);
    query->finish_gathering(items);
    EXPECT_TRUE(delegate_->events.wait_for("finished"));
    return query;
  }

  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::shared_ptr<VersionedController> controller_;
};

// Follows one whole cycle with a subpath: folder and query first, then the state before any
// results, then the state after the first gathering.
TEST_F(CloudFilesController, AnUpdateMakesTheStorageFolderAndStartsOneQuery) {
  make(true, "Songs");
  ASSERT_TRUE(cloud.queries->wait_for(1));
  on_main([] {});  // the main-queue turn that made the query has ended
  const auto query = cloud.queries->at(0);
  EXPECT_TRUE(query->started_);
  EXPECT_EQ(query->predicate_, "kMDItemFSName LIKE '*'");
  EXPECT_EQ(query->interval_, 0.5);
  EXPECT_EQ(query->scopes_, std::vector<std::string>{"NSMetadataQueryUbiquitousDocumentsScope"});
  EXPECT_TRUE(fs::is_directory(container / "Songs"));
  EXPECT_EQ(path_of(controller_->storageURL()), (container / "Songs").string());
  EXPECT_EQ(cloud.account->last_identifier(), "iCloud.com.vorel.songs");

  // Before the first gathering: no item copy yet, empty split lists.
  EXPECT_FALSE(controller_->allUbiquityFiles());
  EXPECT_TRUE(controller_->allInternalCloudFiles().empty());
  EXPECT_TRUE(controller_->allExternalCloudFiles().empty());
  // Stays false until the gathering is delivered, which is how a caller tells "no results yet"
  // from "no files": the two split lists are empty in both cases.
  EXPECT_FALSE(controller_->queryResultsAvailable());

  query->finish_gathering({item_at(container / "Songs/a.brim")});
  ASSERT_TRUE(delegate_->events.wait_for("finished"));
  // The running state ends before the finish is announced, so a delegate that handles "finished"
  // has already been told that gathering is over.
  EXPECT_EQ(delegate_->events.all(), (std::vector<std::string>{"gathering", "gathered", "finished"}));
  EXPECT_TRUE(controller_->queryResultsAvailable());
  EXPECT_TRUE(query->observed());
  ASSERT_TRUE(controller_->allUbiquityFiles());
  EXPECT_EQ(controller_->allUbiquityFiles()->size(), 1u);
}

TEST_F(CloudFilesController, WithoutAContainerTheCycleEndsIdle) {
  // Set before make, because the update begins inside make and looks up the container.
  cloud.account->set_container(nullptr);
  make(true);
  // Waits for "gathered", since "finished" belongs to a query and none is made here.
  ASSERT_TRUE(delegate_->events.wait_for("gathered"));
  EXPECT_EQ(delegate_->events.all(), (std::vector<std::string>{"gathering", "gathered"}));
  EXPECT_EQ(cloud.queries->count(), 0u);
  EXPECT_FALSE(controller_->storageURL());

  // The machine's own services: no account, no container, nothing happens.
  on_main([&] {
    CWBasicUbiquityFilesController::Init init;
    // The idle controller is a local of this block, so it is made and destroyed on the main queue
    // like the fixture's own.
    const auto idle = CWBasicUbiquityFilesController::create(init);
    EXPECT_FALSE(idle->NimbraAccountIsConfigured());
    EXPECT_FALSE(idle->storageURL());
  });
}

// The version written here is 4096. A stored 5000 is newer, so the controller refuses and leaves
// it; a stored 100 or no entry becomes 4096; an equal value stays as it is.
TEST_F(CloudFilesController, TheStoredStorageVersionDecidesAndIsRaisedButNeverLowered) {
  const struct {
    const char* name;
    std::optional<std::int64_t> stored;
    bool refused;
    std::int64_t after;
  } cases[] = {
      {"newer writer", 5000, true, 5000},
      {"older writer", 100, false, 4096},
      {"same", 4096, false, 4096},
      {"absent", std::nullopt, false, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cloud for each case starts the lookup and query counts at zero, so one case cannot
    // satisfy the checks of the next.
    FakeCloud fresh;
    fresh.account->set_container(kit::Url::from_path(container.string(), true));
    kit::Dict shared;
    // An unrelated entry in the same dictionary. Writes replace the whole dictionary, so this
    // entry survives only if the controller changes a copy of what was stored.
    shared.set("Other", "untouched");
    if (c.stored) shared.set("StorageVersionKey", *c.stored);
    fresh.store->set("MobileBrimfolder", shared);
    std::shared_ptr<VersionedController> controller;
    on_main([&] {
      // The update on creation is left at its default, so create itself runs the version check and
      // the refusal can be counted in the same block.
      CWBasicUbiquityFilesController::Init init;
      init.services = fresh.services();
      controller = CWBasicUbiquityFilesController::create<VersionedController>(init);
      EXPECT_EQ(controller->refused, c.refused ? 1 : 0);
    });
    const auto stored = CWSharedUbiquityKVStore(fresh.store).mutableDictionaryForAppID(2);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored->find("StorageVersionKey"), kit::Value(c.after));
    EXPECT_EQ(*stored->find("Other"), kit::Value("untouched"));
    if (c.refused) {
      EXPECT_EQ(fresh.account->lookups(), 0);  // no refresh, no query
    } else {
      // An accepted version lets the cycle go on. The query is waited for because it may be made
      // after create has returned.
      EXPECT_TRUE(fresh.queries->wait_for(1));
    }
    on_main([&] { controller.reset(); });
  }

  // No store: the check passes and nothing is written.
  FakeCloud offline;
  // The argument makes the fake's synchronisation fail, which the store wrapper keeps as
  // "unavailable" for its whole life.
  offline.store = std::make_shared<FakeKeyValueStore>(false);
  offline.account->set_container(kit::Url::from_path(container.string(), true));
  on_main([&] {
    CWBasicUbiquityFilesController::Init init;
    init.services = offline.services();
    auto controller = CWBasicUbiquityFilesController::create<VersionedController>(init);
    EXPECT_TRUE(controller->checkUbiquityStorageVersion());
    EXPECT_EQ(controller->refused, 0);
  });
  // Asks the fake store directly: a wrapper would answer none for an unavailable store even if
  // something had been written.
  EXPECT_FALSE(offline.store->objectForKey("MobileBrimfolder"));
}

// Two requests give two "gathering" lines at once, but one lookup. The first gathering ends with
// "gathered" and "finished", then the waiting request runs as "gathering" and "gathered", with no
// second "finished" because the query is kept. That makes six events.
TEST_F(CloudFilesController, AnUpdateRequestedDuringAnotherRunsOnceAfterTheFirstGathering) {
  make(false);
  // Both requests are made in one main-queue block, so no other main-queue work can run between
  // them.
  on_main([&] {
    controller_->updateStorage();
    controller_->updateStorage();  // counted: the first holds the update mutex
  });
  ASSERT_TRUE(cloud.queries->wait_for(1));
  EXPECT_EQ(cloud.account->lookups(), 1);
  cloud.queries->at(0)->finish_gathering({});
  // Waits for a number of events, because the names repeat: waiting for "gathered" would already
  // be met by the first cycle.
  ASSERT_TRUE(delegate_->events.wait_for_count(6));
  EXPECT_EQ(delegate_->events.all(),
            (std::vector<std::string>{"gathering", "gathering", "gathered", "finished", "gathering", "gathered"}));
  EXPECT_EQ(cloud.account->lookups(), 2);
  EXPECT_EQ(cloud.queries->count(), 1u);  // same storage: the query stays
  EXPECT_FALSE(cloud.queries->at(0)->stopped_);
}

// Covers both effects of a blocking process: a requested update is held back until it ends, while
// a query change that arrives meanwhile is discarded and not replayed.
TEST_F(CloudFilesController, WhileABlockingProcessRunsUpdatesWaitAndChangesAreDropped) {
  make(false);
  on_main([&] {
    controller_->addBlockingProcess();
    controller_->updateStorage();
  });
  // The held request leaves no trace yet, neither a container lookup nor a "gathering" event.
  EXPECT_EQ(cloud.account->lookups(), 0);
  EXPECT_TRUE(delegate_->events.all().empty());
  on_main([&] { controller_->removeBlockingProcess(); });
  ASSERT_TRUE(cloud.queries->wait_for(1));  // a retry went ahead without a new request
  const auto query = cloud.queries->at(0);
  const auto a = item_at(container / "a.brim"), b = item_at(container / "b.brim");
  query->finish_gathering({a});
  ASSERT_TRUE(delegate_->events.wait_for("finished"));
  delegate_->events.clear();

  on_main([&] { controller_->addBlockingProcess(); });
  // The arguments are the kind of change, the full result list after it, and the inserted items.
  // The controller keeps its old list of one item although the query already names two.
  query->change(KeyValueChange::insertion, {a, b}, {b});
  EXPECT_TRUE(delegate_->events.all().empty());
  EXPECT_EQ(controller_->allUbiquityFiles()->size(), 1u);
  on_main([&] {
    controller_->removeBlockingProcess();
    // The count goes 1, 0, 0. If it reached -1, the next addBlockingProcess would only bring it
    // back to 0 and block nothing.
    controller_->removeBlockingProcess();  // never below 0
    EXPECT_FALSE(controller_->blockingProcessesRunning());
  });
  // The same change again, now accepted: the list grows to two and b alone gives three events, the
  // plain, identifier and item forms of "added".
  query->change(KeyValueChange::insertion, {a, b}, {b});
  EXPECT_EQ(controller_->allUbiquityFiles()->size(), 2u);
  EXPECT_EQ(delegate_->events.all().size(), 3u);
}

// Items inside the container get the three "added" forms, external ones a single event of their
// own. Removals and replacements follow the same split, and the two item lists must agree with it.
TEST_F(CloudFilesController, ChangesReachTheDelegateAsInternalOrExternalItems) {
  const auto query = gathered({});
  delegate_->events.clear();
  const std::string inside = (container / "a.brim").string(), also = (container / "b.brim").string();
  // Only the first file gets a document identifier, so one insertion covers both the "#17" and the
  // "#-" form.
  cloud.resources->set(inside, NSURLDocumentIdentifierKey, 17);
  const auto a = item_at(inside), b = item_at(also);
  query->change(KeyValueChange::insertion, {a, b}, {a, b});
  // The events are grouped by item, not by form: all three for the first file come before those of
  // the second.
  EXPECT_EQ(delegate_->events.all(),
            (std::vector<std::string>{"added " + inside, "added " + inside + " #17", "added item " + inside,
                                      "added " + also, "added " + also + " #-", "added item " + also}));

  // By path text: a sibling folder whose name extends the container's counts
  // as inside; elsewhere is external.
  fs::create_directory(container.string() + "X");
  const std::string sibling = container.string() + "X/c.brim", outside = (scratch / "elsewhere.brim").string();
  const auto c = item_at(sibling), d = item_at(outside);
  delegate_->events.clear();
  query->change(KeyValueChange::insertion, {a, b, c, d}, {c, d});
  EXPECT_EQ(delegate_->events.all(), (std::vector<std::string>{"added " + sibling, "added " + sibling + " #-",
                                                               "added item " + sibling, "added external " + outside}));
  // The three are a, b and the file in the sibling folder; d alone is external.
  EXPECT_EQ(controller_->allInternalCloudFiles().size(), 3u);
  ASSERT_EQ(controller_->allExternalCloudFiles().size(), 1u);
  EXPECT_EQ(controller_->allExternalCloudFiles()[0], d);

  delegate_->events.clear();
  // Removed items come in the fourth argument, since the full list no longer holds them and the
  // list of inserted items is empty.
  query->change(KeyValueChange::removal, {a, b, c}, {}, {d});
  query->change(KeyValueChange::replacement, {a, b, c}, {a});
  query->change(KeyValueChange::setting, {a, b, c}, {b});  // no event for other kinds
  EXPECT_EQ(delegate_->events.all(),
            (std::vector<std::string>{"removed external " + outside, "updated item " + inside}));
  EXPECT_EQ(controller_->allUbiquityFiles()->size(), 3u);
}

TEST_F(CloudFilesController, AnAccountChangeRestartsTheCycle) {
  // The old query is kept here so that its stopped_ flag can still be read after the controller
  // has replaced it.
  const auto first = gathered({});
  delegate_->events.clear();
  cloud.account->change_identity(std::make_shared<UbiquityIdentityToken>("someone else"));
  ASSERT_TRUE(delegate_->events.wait_for("identity"));
  EXPECT_TRUE(first->stopped_);
  ASSERT_TRUE(cloud.queries->wait_for(2));
  // The restarted cycle announces "gathering" before the identity change is reported. No
  // "gathered" follows, because the test never completes the second query.
  EXPECT_EQ(delegate_->events.all(), (std::vector<std::string>{"gathering", "identity"}));
  EXPECT_FALSE(controller_->allUbiquityFiles());  // dropped with the old query
}

// Checks three conditions for a timestamp: none with the option off, one with it on and a
// dictionary stored, and none when there is no dictionary to add it to.
TEST_F(CloudFilesController, TimestampsAreWrittenOnlyWhenAskedAndIntoAnExistingDictionary) {
  kit::Dict shared;
  // Already at the controller's own version, so the update's check passes and the dictionary
  // exists before any timestamp is tried.
  shared.set("StorageVersionKey", 4096);
  cloud.store->set("MobileBrimfolder", shared);
  make(true);  // this class writes none
  ASSERT_TRUE(cloud.queries->wait_for(1));
  EXPECT_FALSE(CWSharedUbiquityKVStore(cloud.store).mutableDictionaryForAppID(2)->find("Timestamps"));

  on_main([&] {
    controller_->timestamps = true;
    controller_->addLastUsedTimestamp();
  });
  const auto stored = CWSharedUbiquityKVStore(cloud.store).mutableDictionaryForAppID(2);
  const kit::Value* timestamps = stored->find("Timestamps");
  ASSERT_TRUE(timestamps && timestamps->as_dict());
  const std::string& model = CWHardwareInfo::sharedInstance().deviceModel();
  // The entry is keyed by the SHA-256 of the device model in lower-case hex, not by the model's
  // name. The test derives the key the same way to find it.
  const auto digest = SHA256(model.data(), model.size());
  const kit::Value* when = timestamps->as_dict()->find(detail::lower_hex(digest.data(), digest.size()));
  ASSERT_TRUE(when && when->as_date());
  // Seconds since 1970; the lower bound rejects a zero or otherwise unset date without depending
  // on the exact clock.
  EXPECT_GT(when->as_date()->unix_seconds, 1.6e9);

  FakeCloud empty;
  on_main([&] {
    CWBasicUbiquityFilesController::Init init;
    // An update would store a version and so create the dictionary, as in the "absent" case of the
    // version test. Without it the store stays empty, which is the state under test.
    init.callUpdateStorageOnInit = false;
    init.services = empty.services();
    auto controller = CWBasicUbiquityFilesController::create<VersionedController>(init);
    controller->timestamps = true;
    controller->addLastUsedTimestamp();
  });
  EXPECT_FALSE(empty.store->objectForKey("MobileBrimfolder"));
}

// One item carries most attributes and the other none, so the answers for present and absent
// values can be compared side by side.
TEST_F(CloudFilesController, ItemAndUrlQuestions) {
  const std::string song = (container / "song.brim").string();
  kit::Dict attributes;
  attributes.set(NSMetadataUbiquitousItemDownloadingStatusKey, NSMetadataUbiquitousItemDownloadingStatusCurrent);
  attributes.set(NSMetadataUbiquitousItemIsUploadingKey, true);
  attributes.set(NSMetadataUbiquitousItemPercentUploadedKey, 42.5);
  attributes.set(NSMetadataItemFSSizeKey, 1234);
  attributes.set(NSMetadataItemFSContentChangeDateKey, kit::Date{0});
  const auto item = item_at(song, attributes);
  const auto bare = item_at(container / "bare.brim");
  gathered({item, bare});
  const auto url = kit::Url::from_path(song, false);
  // The conflict is set on the URL's resource values, not in the item's attributes, so a true
  // itemHasConflicts shows that the question goes beyond the metadata.
  cloud.resources->set(song, NSURLUbiquitousItemHasUnresolvedConflictsKey, true);
  cloud.resources->set_promised_only(song, NSURLUbiquitousItemDownloadingStatusKey,
                                     NSURLUbiquitousItemDownloadingStatusCurrent);

  EXPECT_TRUE(CWBasicUbiquityFilesController::itemIsDownloaded(item));
  EXPECT_TRUE(CWBasicUbiquityFilesController::itemHasDownloadedAttribute(item));
  EXPECT_FALSE(CWBasicUbiquityFilesController::itemHasDownloadedAttribute(bare));
  EXPECT_TRUE(CWBasicUbiquityFilesController::itemIsUploading(item));
  // The item is uploading but has no "uploaded" attribute, and a missing attribute counts as
  // false.
  EXPECT_FALSE(CWBasicUbiquityFilesController::itemIsUploaded(item));
  EXPECT_EQ(CWBasicUbiquityFilesController::itemPercentUploaded(item), 42.5);
  EXPECT_EQ(CWBasicUbiquityFilesController::itemFileSize(item), 1234u);
  EXPECT_TRUE(controller_->itemHasConflicts(item));
  EXPECT_FALSE(controller_->itemHasConflicts(bare));
  EXPECT_TRUE(controller_->urlIsDownloaded(url));
  EXPECT_FALSE(controller_->urlIsDownloaded(kit::Url::from_path((container / "bare.brim").string(), false)));
  EXPECT_TRUE(CWBasicUbiquityFilesController::urlPromisedItemIsDownloaded(controller_->services(), url));
  EXPECT_FALSE(controller_->urlHasConflicts(nullptr));

  EXPECT_FALSE(controller_->thumbnailForURL(url));
  // An empty value is refused and reported as false; the real image after it is accepted and can
  // be read back.
  EXPECT_FALSE(controller_->addThumbnail(kit::Value(), url));
  EXPECT_TRUE(controller_->addThumbnail(kit::Value("image"), url));
  EXPECT_EQ(controller_->thumbnailForURL(url), kit::Value("image"));

  EXPECT_FALSE(controller_->startDownloadingItem(item));
  // The request did reach the file service with the song's path although the call returned false,
  // so the log is what proves it.
  EXPECT_EQ(cloud.files->calls.all(), std::vector<std::string>{"download " + song});

  const std::string line = controller_->makeDebugLogStringFromMetadataItem(item);
  // Missing attributes print as (null), true as 1 and a missing download progress as 0.0. The
  // conflict shows (null) from the metadata but 1 from the URL, because it was set only there.
  EXPECT_EQ(line,
            "Item:'song.brim' DocID: '(null)' Conflict MD:'(null)' Conflict URL:'1' Conflict promised:'1' "
            "Uploaded:'(null)' Uploading:'1' UploadProgress:'42.5' Downloaded:'(null)' Downloading:'(null)' "
            "DownloadProgress:'0.0' ModDate:'1970-01-01 00:00:00 +0000' Size:'1234'\n");
}

}  // namespace
