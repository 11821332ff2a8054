/*
 * Keeps a list of the files in a cloud container by running a metadata query, and reports
 * gathering, additions, removals and changes to a weakly held delegate. An update goes from
 * updateStorage through an asynchronous storage lookup to storageInfoUpdated, which starts a query
 * if none exists, and then ends in mdQueryCompleted with the first results. One update runs at a
 * time: updateStorageLock_ stays held across these callbacks, and further requests are counted and
 * run later. After that, resultsChanged refreshes the list. The list, its caches and the storage
 * URL are shared under monitor_. didInit needs a controller already owned by a shared_ptr.
 */
#include "kit/file_services/locks-and-cloud/files_controller.h"

#include <sys/stat.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <utility>

#include "kit/file_services/locks-and-cloud/detail/diagnostics.h"
#include "kit/file_services/locks-and-cloud/detail/hex.h"
#include "kit/file_services/locks-and-cloud/kv_store.h"
#include "kit/core/core_services.h"
#include "kit/platform/notification_center.h"

namespace kit::locks_and_cloud {
namespace {

using namespace std::chrono_literals;

// Accepts a boolean or, failing that, an integer, where nonzero means true. A null item, a missing
// attribute and a value that is neither give false.
bool bool_attribute(const MetadataItemRef& item, const char* name) {
  const kit::Value* value = item ? item->valueForAttribute(name) : nullptr;
  if (value == nullptr) return false;
  if (auto b = value->as_bool()) return *b;
  if (auto i = value->as_int()) return *i != 0;
  return false;
}

// Missing and non-numeric values give 0.0, so a caller cannot tell "no progress attribute" from
// "nothing transferred yet".
double double_attribute(const MetadataItemRef& item, const char* name) {
  const kit::Value* value = item ? item->valueForAttribute(name) : nullptr;
  return value != nullptr ? value->as_double().value_or(0.0) : 0.0;
}

// The result points into the item's own value. Use or copy it while the item is still held, as
// itemDisplayName does.
const std::string* text_attribute(const MetadataItemRef& item, const char* name) {
  const kit::Value* value = item ? item->valueForAttribute(name) : nullptr;
  return value != nullptr ? value->as_string() : nullptr;
}

std::string path_of(const kit::UrlRef& url) { return url ? url->file_system_path() : std::string(); }

// An empty path and any failure of stat count as absent, not only a missing file. Since stat
// follows symbolic links, a dangling link is absent too.
bool item_exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// A value as the platform's "%@" writes it.
std::string describe(const kit::Value* value) {
  if (value == nullptr || value->is_none()) return "(null)";
  if (const auto* text = value->as_string()) return *text;
  if (auto b = value->as_bool()) return *b ? "1" : "0";
  if (auto i = value->as_int()) return std::to_string(*i);
  // Dates are written in UTC with the fraction of a second dropped: 0.9 seconds after the epoch
  // gives "1970-01-01 00:00:00 +0000".
  if (auto d = value->as_date()) {
    const std::time_t seconds = static_cast<std::time_t>(d->unix_seconds);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return text;
  }
  if (auto r = value->as_double()) {
    char text[32];
    // %g keeps six significant digits, so 1234.5678 is written as "1234.57".
    std::snprintf(text, sizeof text, "%g", *r);
    return text;
  }
  return "(value)";
}

}  // namespace

// Delegate defaults.
CWBasicUbiquityFilesControllerDelegate::~CWBasicUbiquityFilesControllerDelegate() = default;
// The defaults do nothing, so a delegate overrides just the events it wants.
void CWBasicUbiquityFilesControllerDelegate::NimbraDataGatheringIsRunning(bool) {}
void CWBasicUbiquityFilesControllerDelegate::ubiquityQueryDidFinish() {}
void CWBasicUbiquityFilesControllerDelegate::ubiquityIdentityDidChange() {}
// One addition inside the storage folder is announced through three methods in turn: URL alone,
// URL with identifier, URL with metadata item. A delegate that acts in more than one of them
// handles the same item repeatedly. Removals and updates follow the same pattern.
void CWBasicUbiquityFilesControllerDelegate::ubiquityItemAddedAtURL(const kit::UrlRef&) {}
void CWBasicUbiquityFilesControllerDelegate::ubiquityItemAddedAtURL(const kit::UrlRef&, const DocumentIdentifier&) {}
void CWBasicUbiquityFilesControllerDelegate::NimbraItemAddedAtURL(const kit::UrlRef&, const MetadataItemRef&) {}
void CWBasicUbiquityFilesControllerDelegate::NimbraItemAddedAtExternalURL(const kit::UrlRef&, const DocumentIdentifier&,
                                                                          const MetadataItemRef&) {}
void CWBasicUbiquityFilesControllerDelegate::ubiquityItemRemovedAtURL(const kit::UrlRef&) {}
void CWBasicUbiquityFilesControllerDelegate::ubiquityItemRemovedAtURL(const kit::UrlRef&, const DocumentIdentifier&) {}
void CWBasicUbiquityFilesControllerDelegate::NimbraItemRemovedAtURL(const kit::UrlRef&, const MetadataItemRef&) {}
void CWBasicUbiquityFilesControllerDelegate::NimbraItemRemovedAtExternalURL(const kit::UrlRef&,
                                                                            const DocumentIdentifier&,
                                                                            const MetadataItemRef&) {}
void CWBasicUbiquityFilesControllerDelegate::ubiquityDataDidUpdateForURL(const kit::UrlRef&) {}
void CWBasicUbiquityFilesControllerDelegate::ubiquityDataDidUpdateForURL(const kit::UrlRef&,
                                                                         const DocumentIdentifier&) {}
void CWBasicUbiquityFilesControllerDelegate::NimbraDataDidUpdateForURL(const kit::UrlRef&, const MetadataItemRef&) {}
void CWBasicUbiquityFilesControllerDelegate::NimbraDataDidUpdateForExternalURL(const kit::UrlRef&,
                                                                               const DocumentIdentifier&,
                                                                               const MetadataItemRef&) {}

// The update mutex.
bool CWBasicUbiquityFilesController::UpdateLock::try_lock() {
  // lock_ is held just long enough to look at the flag. What marks an update as running is held_,
  // which stays set after this returns and may be cleared from another thread, something a plain
  // std::mutex does not permit.
  std::lock_guard<std::mutex> hold(lock_);
  if (held_) return false;
  held_ = true;
  return true;
}

void CWBasicUbiquityFilesController::UpdateLock::lock() {
  std::unique_lock<std::mutex> hold(lock_);
  // The predicate is checked again after each wake-up, so a spurious one, or another thread taking
  // the flag first, sends this thread back to waiting.
  free_.wait(hold, [this] { return !held_; });
  held_ = true;
}

// Does not check who took the lock, or whether it was taken at all; the callers have to release it
// once per update.
void CWBasicUbiquityFilesController::UpdateLock::unlock() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    held_ = false;
  }
  // Notifies after lock_ is released, so a woken waiter does not run straight into a mutex that is
  // still held.
  free_.notify_all();
}

// Life.
CWBasicUbiquityFilesController::CWBasicUbiquityFilesController(const Init& init)
    : services_(init.services),
      containerIdentifier_(init.containerIdentifier),
      metaDataSearchScopes_(init.metaDataSearchScopes),
      NimbraStorageUtility_(std::make_unique<CWNimbraStorageUtility>(init.containerIdentifier, init.services)),
      delegate_(init.delegate) {}

// Separate from the constructor because shared_from_this and weak_from_this work only once a
// shared_ptr owns the object; before that shared_from_this throws std::bad_weak_ptr.
void CWBasicUbiquityFilesController::didInit(bool callUpdateStorageOnInit) {
  NimbraStorageUtility_->addNimbraAccountObserver(shared_from_this());
  if (callUpdateStorageOnInit) updateStorage();
}

// The delegate is cleared first so that nothing below can call it. The counter has to be zero
// before removeMDQuery(true), which may release the update lock and then look for counted updates
// to start.
CWBasicUbiquityFilesController::~CWBasicUbiquityFilesController() {
  NimbraStorageUtility_->removeNimbraAccountObserver(this);
  setDelegate({});
  updateStorageCounter_ = 0;  // no update may start from a controller that is going
  removeMDQuery(true);
}

// Update cycle.
void CWBasicUbiquityFilesController::updateStorage() {
  // While a blocking process is counted, the update is put off and tried again every 400 ms on the
  // main queue. The weak pointer lets the retries die out with the controller instead of keeping
  // it alive.
  if (blockingProcessesRunning()) {
    kit::dispatch::Queue::main().after(400ms, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->updateStorage();
    });
    return;
  }
  kit::UrlRef oldStorage;
  {
    std::lock_guard<std::recursive_mutex> hold(monitor_);
    // From here until storageInfoUpdated sets a new value, storageURL() returns null. The old URL
    // travels along with the update so that a change of folder can be recognised at its end.
    oldStorage = std::exchange(storage_, nullptr);
  }
  if (!NimbraIsEnabled()) {
    removeMDQuery(true);
    return;
  }
  addLastUsedTimestamp();
  // A container written by a newer storage version is left alone: the query is stopped and the
  // subclass is told, and no lookup starts.
  if (!checkUbiquityStorageVersion()) {
    removeMDQuery(true);
    updateStorageStorageVersionCheckFailed();
    return;
  }
  tellDelegate([](auto& d) { d.NimbraDataGatheringIsRunning(true); });
  // Another update is in progress, so this one is only counted. For example, three quick calls
  // start one update and leave the counter at 2; checkUpdateStorageQueue works that off one at a
  // time.
  if (!updateStorageLock_.try_lock()) {
    ++updateStorageCounter_;
    return;
  }
  // The update lock stays held after this returns. storageInfoUpdated, or the query it starts, has
  // to release it.
  NimbraStorageUtility_->updateStorageInfo([weak = weak_from_this(), oldStorage] {
    if (auto self = weak.lock()) self->storageInfoUpdated(oldStorage);
  });
}

// Second half of an update, entered with the update lock held. It either releases the lock itself
// or leaves that to the first gathering of a new query.
void CWBasicUbiquityFilesController::storageInfoUpdated(const kit::UrlRef& oldStorage) {
  kit::UrlRef container;
  if (!NimbraStorageUtility_->storageURL(&container, 0) || !container) {
    removeMDQuery(true);
    // The lock must be free before the queue is checked. In the other order the next update would
    // fail its try_lock and be counted again, with no running update left to start it.
    updateStorageLock_.unlock();
    checkUpdateStorageQueue();
    tellDelegate([](auto& d) { d.NimbraDataGatheringIsRunning(false); });
    return;
  }
  const std::string subpath = storageSubpath();
  // An empty subpath means the container itself is the storage folder.
  const kit::UrlRef storage = subpath.empty() ? container : container->appending_component(subpath, true);
  {
    std::lock_guard<std::recursive_mutex> hold(monitor_);
    storage_ = storage;
  }
  if (!item_exists(path_of(storage))) {
    std::error_code ignored;  // the query starts all the same
    std::filesystem::create_directories(path_of(storage), ignored);
  }
  // A running query survives an update that finds the same folder; it is replaced only when the
  // URL differs or there was none before. The argument is false because this update still holds
  // the lock and is not finished, so a counted one must not start here.
  if (!oldStorage || !storage || !(*oldStorage == *storage)) removeMDQuery(false);
  if (initMDQuery()) return;  // the update ends with the query's first gathering
  // Reached when the existing query was kept. No first gathering will follow, so the update has to
  // be closed here.
  tellDelegate([](auto& d) { d.NimbraDataGatheringIsRunning(false); });
  updateStorageLock_.unlock();
  checkUpdateStorageQueue();
}

// Starts at most one counted update; that one comes back here when it ends, which drains the
// counter step by step. Call it only after releasing the update lock.
void CWBasicUbiquityFilesController::checkUpdateStorageQueue() {
  if (updateStorageCounter_ <= 0) return;
  --updateStorageCounter_;
  updateStorage();
}

// Returns true only if it started a query, in which case the caller leaves the update lock held
// for mdQueryCompleted. An existing query is left as it is.
bool CWBasicUbiquityFilesController::initMDQuery() {
  if (mdQuery_) return false;
  auto query = services_.makeMetadataQuery();
  if (!metaDataSearchScopes_.empty()) query->setSearchScopes(metaDataSearchScopes_);
  // The wildcard matches every file name, so what is found is limited by the search scopes alone.
  query->setPredicate("kMDItemFSName LIKE '*'");
  query->setNotificationBatchingInterval(0.5);
  // Reset before the start because removeMDQuery uses this flag to tell which observer is attached
  // and whether an update is still open.
  queryCompleted_ = false;
  finishObserver_ =
      kit::notify::Center::default_center().add_observer(NSMetadataQueryDidFinishGatheringNotification, query.get(), {},
                                                         [weak = weak_from_this()](const kit::notify::Notification&) {
                                                           if (auto self = weak.lock()) self->mdQueryCompleted();
                                                         });
  // Set before startQuery: mdQueryCompleted returns at once while mdQuery_ is null, so a gathering
  // that finished during the start would otherwise be lost and the update lock never released.
  mdQuery_ = query;
  query->startQuery();
  return true;
}

// Runs at the end of the first gathering. It takes the first results, switches from the finish
// notification to change reports, and closes the update that started the query.
void CWBasicUbiquityFilesController::mdQueryCompleted() {
  const auto query = mdQuery_;
  if (!query) return;
  // Updates are paused while the results are copied, so the list is one consistent state of the
  // query.
  query->disableUpdates();
  {
    std::lock_guard<std::recursive_mutex> hold(monitor_);
    invalidateItemCaches();
    allItems_ = query->results();
  }
  query->enableUpdates();
  // The finish notification is needed once per query; from here on changes arrive through
  // observeResults.
  kit::notify::Center::default_center().remove_observer(finishObserver_);
  // The raw pointer is only compared with the current query in resultsChanged, never dereferenced,
  // so a late report from a replaced query can be recognised.
  query->observeResults([weak = weak_from_this(), raw = query.get()](const ResultsChange& change) {
    if (auto self = weak.lock()) self->resultsChanged(raw, change);
  });
  queryCompleted_ = true;
  // The subclass hook runs before the delegate hears of the end and while the update lock is still
  // held, so an updateStorage call made from it is counted, not run.
  internalQueryCompletedHandler();
  tellDelegate([](auto& d) { d.NimbraDataGatheringIsRunning(false); });
  tellDelegate([](auto& d) { d.ubiquityQueryDidFinish(); });
  updateStorageLock_.unlock();
  checkUpdateStorageQueue();
}

// Stops the current query, if there is one, and forgets its items. With releaseUpdateLock it also
// closes an update still waiting for this query; callers that hold the lock for their own update
// pass false.
void CWBasicUbiquityFilesController::removeMDQuery(bool releaseUpdateLock) {
  const auto query = mdQuery_;
  if (!query) return;
  const bool completed = queryCompleted_;
  // Exactly one observer is attached at a time: the results observer after the first gathering,
  // the finish observer before it.
  if (completed) {
    query->observeResults({});
  } else {
    kit::notify::Center::default_center().remove_observer(finishObserver_);
  }
  query->stopQuery();
  mdQuery_ = nullptr;
  {
    std::lock_guard<std::recursive_mutex> hold(monitor_);
    invalidateItemCaches();
    // Reset, not emptied: allUbiquityFiles then returns nullopt, which means "not known", while an
    // empty list means "no files".
    allItems_.reset();
  }
  // A completed query has already released the lock in mdQueryCompleted. Releasing it again here
  // could free a lock that a different update has taken since.
  if (releaseUpdateLock && !completed) {
    // The update that started this query still waits for its first gathering.
    updateStorageLock_.unlock();
    checkUpdateStorageQueue();
  }
}

// False during the first gathering as well, when a query exists but its items have not been taken
// over yet.
bool CWBasicUbiquityFilesController::queryResultsAvailable() const { return mdQuery_ && queryCompleted_; }

void CWBasicUbiquityFilesController::resultsChanged(const MetadataQuery* query, const ResultsChange& change) {
  if (blockingProcessesRunning()) return;  // dropped: items and caches stay as they were
  struct Event {
    int kind;  // 0 added, 1 removed, 2 updated
    MetadataItemRef item;
  };
  // Events are gathered under monitor_ and delivered after it is released, so a slow delegate does
  // not block other threads that ask for the list.
  std::vector<Event> events;
  {
    std::lock_guard<std::recursive_mutex> hold(monitor_);
    // Ignores a report from a query that has been removed or replaced in the meantime.
    if (!mdQuery_ || mdQuery_.get() != query) return;
    invalidateItemCaches();
    mdQuery_->disableUpdates();
    // The whole list is taken again instead of being patched with the change, so it cannot drift
    // from the query's own results.
    allItems_ = mdQuery_->results();
    const auto add = [&](int kind, const MetadataItems& items) {
      for (const auto& item : items) events.push_back(Event{kind, item});
    };
    // A removal carries its items in old_values, the other two in new_values. Any other kind
    // refreshes the list but produces no events.
    switch (change.kind) {
      case KeyValueChange::insertion:
        add(0, change.new_values);
        break;
      case KeyValueChange::removal:
        add(1, change.old_values);
        break;
      case KeyValueChange::replacement:
        add(2, change.new_values);
        break;
      default:
        break;
    }
    mdQuery_->enableUpdates();
  }
  // Read once for the whole batch. If the storage URL is null at this moment the path is empty,
  // every path starts with it, and all items count as internal.
  const std::string storage = path_of(storageURL());
  for (const auto& event : events) {
    const kit::UrlRef url = itemURL(event.item);
    const DocumentIdentifier id = documentIdentifierForURL(url);
    // As text: a sibling folder whose name extends the storage folder's counts.
    const bool internal = path_of(url).rfind(storage, 0) == 0;
    const MetadataItemRef& item = event.item;
    // An external item causes one call, an internal one three. The delegate is looked up again for
    // each event, so replacing it halfway through a batch takes effect from the next event.
    tellDelegate([&](CWBasicUbiquityFilesControllerDelegate& d) {
      switch (event.kind) {
        case 0:
          if (!internal) return d.NimbraItemAddedAtExternalURL(url, id, item);
          d.ubiquityItemAddedAtURL(url);
          d.ubiquityItemAddedAtURL(url, id);
          return d.NimbraItemAddedAtURL(url, item);
        case 1:
          if (!internal) return d.NimbraItemRemovedAtExternalURL(url, id, item);
          d.ubiquityItemRemovedAtURL(url);
          d.ubiquityItemRemovedAtURL(url, id);
          return d.NimbraItemRemovedAtURL(url, item);
        default:
          if (!internal) return d.NimbraDataDidUpdateForExternalURL(url, id, item);
          d.ubiquityDataDidUpdateForURL(url);
          d.ubiquityDataDidUpdateForURL(url, id);
          return d.NimbraDataDidUpdateForURL(url, item);
      }
    });
  }
}

// Acts on the current query only. Without one nothing happens, and a query started later is not
// suspended by an earlier call.
void CWBasicUbiquityFilesController::suspendUbiquityUpdates() {
  std::lock_guard<std::recursive_mutex> hold(monitor_);
  if (mdQuery_) mdQuery_->disableUpdates();
}

void CWBasicUbiquityFilesController::resumeUbiquityUpdates() {
  std::lock_guard<std::recursive_mutex> hold(monitor_);
  if (mdQuery_) mdQuery_->enableUpdates();
}

// Each call needs its own removeBlockingProcess. While the count is above zero, updates are
// postponed and change reports are dropped.
void CWBasicUbiquityFilesController::addBlockingProcess() { ++numberOfBlockingProcessesRunning_; }

void CWBasicUbiquityFilesController::removeBlockingProcess() {
  std::int64_t count = numberOfBlockingProcessesRunning_.load();
  // Lowers the count but never below zero. If two threads both read 1, one exchange succeeds; the
  // other fails, reloads 0 into count and leaves the loop.
  while (count > 0 && !numberOfBlockingProcessesRunning_.compare_exchange_weak(count, count - 1)) {
  }
}

bool CWBasicUbiquityFilesController::blockingProcessesRunning() const { return numberOfBlockingProcessesRunning_ != 0; }

void CWBasicUbiquityFilesController::NimbraTokenChanged(const IdentityTokenRef&) {
  // The work moves to the main queue, where the controller may already be gone, hence the weak
  // pointer.
  kit::dispatch::Queue::main().async([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    // Removing the query first forces a new one. Otherwise, if the new account resolved to the
    // same storage URL, storageInfoUpdated would keep the old query and its items.
    self->removeMDQuery(true);
    self->updateStorage();
    // Sent once the update has been requested, not when it is done; the storage URL may still be
    // null at this point.
    self->tellDelegate([](auto& d) { d.ubiquityIdentityDidChange(); });
  });
}

kit::UrlRef CWBasicUbiquityFilesController::storageURL() const {
  std::lock_guard<std::recursive_mutex> hold(monitor_);
  return storage_;
}

bool CWBasicUbiquityFilesController::NimbraAccountIsConfigured() const {
  return NimbraStorageUtility_->NimbraAccountIsConfigured();
}

kit::dispatch::Queue CWBasicUbiquityFilesController::operationQueue() {
  std::lock_guard<std::recursive_mutex> hold(monitor_);
  // Created on first use. monitor_ makes sure that two threads asking at once get the same queue.
  if (!opQueue_) opQueue_ = kit::dispatch::Queue::concurrent("CWBasicUbiquityFilesController");
  return opQueue_;
}

std::shared_ptr<CWBasicUbiquityFilesControllerDelegate> CWBasicUbiquityFilesController::delegate() const {
  std::lock_guard<std::mutex> hold(delegateLock_);
  // Returns a strong pointer, so the delegate cannot be destroyed while the caller is using it.
  return delegate_.lock();
}

void CWBasicUbiquityFilesController::setDelegate(std::weak_ptr<CWBasicUbiquityFilesControllerDelegate> delegate) {
  std::lock_guard<std::mutex> hold(delegateLock_);
  delegate_ = std::move(delegate);
}

void CWBasicUbiquityFilesController::tellDelegate(
    const std::function<void(CWBasicUbiquityFilesControllerDelegate&)>& call) const {
  // delegateLock_ is already released when the call is made, so the delegate may call setDelegate
  // from inside it without a deadlock.
  if (const auto d = delegate()) call(*d);
}

// Items.
std::optional<MetadataItems> CWBasicUbiquityFilesController::allUbiquityFiles() {
  std::lock_guard<std::recursive_mutex> hold(monitor_);
  // Copies the list only after invalidateItemCaches has marked it stale. The result is nullopt
  // when no gathering has finished for the current query.
  if (allItemsCacheInvalid_) {
    allItemsCache_ = allItems_;
    allItemsCacheInvalid_ = false;
  }
  return allItemsCache_;
}

// Splits the items by whether their path starts with the storage path, compared as text. With
// storage "/c/Docs", "/c/Docs/a" is internal and "/d/a" external, but "/c/Docs2/a" is internal as
// well. The split is cached, and either output may be null.
void CWBasicUbiquityFilesController::allInternalCloudFiles(MetadataItems* internal, MetadataItems* external) {
  std::lock_guard<std::recursive_mutex> hold(monitor_);
  if (externalAndInternalCloudItemsCacheInvalid_) {
    externalCloudItemsCache_.clear();
    internalCloudItemsCache_ = allItems_.value_or(MetadataItems{});
    const std::string storage = path_of(storage_);
    // With no storage folder there is nothing to compare with, and every item stays internal, as
    // in resultsChanged.
    if (!storage.empty()) {
      // The predicate sorts while it erases: an item that leaves the internal list is added to the
      // external one in the same step. An item without a URL has an empty path and ends up
      // external.
      std::erase_if(internalCloudItemsCache_, [&](const MetadataItemRef& item) {
        if (path_of(itemURL(item)).rfind(storage, 0) == 0) return false;
        externalCloudItemsCache_.push_back(item);
        return true;
      });
    }
    externalAndInternalCloudItemsCacheInvalid_ = false;
  }
  if (internal != nullptr) *internal = internalCloudItemsCache_;
  if (external != nullptr) *external = externalCloudItemsCache_;
}

MetadataItems CWBasicUbiquityFilesController::allInternalCloudFiles() {
  MetadataItems internal;
  allInternalCloudFiles(&internal, nullptr);
  return internal;
}

MetadataItems CWBasicUbiquityFilesController::allExternalCloudFiles() {
  MetadataItems external;
  allInternalCloudFiles(nullptr, &external);
  return external;
}

// Only marks the caches; they are rebuilt when next asked for. Callers already hold monitor_,
// which works because the mutex is recursive.
void CWBasicUbiquityFilesController::invalidateItemCaches() {
  std::lock_guard<std::recursive_mutex> hold(monitor_);
  allItemsCacheInvalid_ = true;
  externalAndInternalCloudItemsCacheInvalid_ = true;
}

// Item attributes.
kit::UrlRef CWBasicUbiquityFilesController::itemURL(const MetadataItemRef& item) {
  return item ? item->urlForAttribute(NSMetadataItemURLKey) : nullptr;
}

std::optional<std::string> CWBasicUbiquityFilesController::itemDisplayName(const MetadataItemRef& item) {
  const std::string* name = text_attribute(item, NSMetadataItemDisplayNameKey);
  return name != nullptr ? std::optional<std::string>(*name) : std::nullopt;
}

kit::UrlRef CWBasicUbiquityFilesController::itemReferenceURL(const MetadataItemRef& item) {
  return item ? item->urlForAttribute(NSMetadataUbiquitousItemURLInLocalContainerKey) : nullptr;
}

bool CWBasicUbiquityFilesController::itemIsUbiquitous(const MetadataItemRef& item) {
  return bool_attribute(item, NSMetadataItemIsUbiquitousKey);
}

bool CWBasicUbiquityFilesController::itemIsExternalDocument(const MetadataItemRef& item) {
  return bool_attribute(item, NSMetadataUbiquitousItemIsExternalDocumentKey);
}

bool CWBasicUbiquityFilesController::itemIsDownloading(const MetadataItemRef& item) {
  return bool_attribute(item, NSMetadataUbiquitousItemIsDownloadingKey);
}

// Only the "current" status counts as downloaded. Any other status, or none, gives false;
// itemHasDownloadedAttribute tells those two apart.
bool CWBasicUbiquityFilesController::itemIsDownloaded(const MetadataItemRef& item) {
  const std::string* status = text_attribute(item, NSMetadataUbiquitousItemDownloadingStatusKey);
  return status != nullptr && *status == NSMetadataUbiquitousItemDownloadingStatusCurrent;
}

bool CWBasicUbiquityFilesController::itemHasDownloadedAttribute(const MetadataItemRef& item) {
  return item && item->valueForAttribute(NSMetadataUbiquitousItemDownloadingStatusKey) != nullptr;
}

bool CWBasicUbiquityFilesController::itemIsUploading(const MetadataItemRef& item) {
  return bool_attribute(item, NSMetadataUbiquitousItemIsUploadingKey);
}

bool CWBasicUbiquityFilesController::itemIsUploaded(const MetadataItemRef& item) {
  return bool_attribute(item, NSMetadataUbiquitousItemIsUploadedKey);
}

double CWBasicUbiquityFilesController::itemPercentDownloaded(const MetadataItemRef& item) {
  return double_attribute(item, NSMetadataUbiquitousItemPercentDownloadedKey);
}

double CWBasicUbiquityFilesController::itemPercentUploaded(const MetadataItemRef& item) {
  return double_attribute(item, NSMetadataUbiquitousItemPercentUploadedKey);
}

std::uint64_t CWBasicUbiquityFilesController::itemFileSize(const MetadataItemRef& item) {
  const kit::Value* value = item ? item->valueForAttribute(NSMetadataItemFSSizeKey) : nullptr;
  const auto size = value != nullptr ? value->as_int() : std::nullopt;
  // Negative sizes become 0. A plain cast would turn -1 into 18446744073709551615.
  return size && *size > 0 ? static_cast<std::uint64_t>(*size) : 0;
}

std::optional<kit::Date> CWBasicUbiquityFilesController::itemChangeDate(const MetadataItemRef& item) {
  const kit::Value* value = item ? item->valueForAttribute(NSMetadataItemFSContentChangeDateKey) : nullptr;
  return value != nullptr ? value->as_date() : std::nullopt;
}

bool CWBasicUbiquityFilesController::itemHasConflicts(const MetadataItemRef& item) const {
  return urlHasConflicts(itemURL(item));
}

// URL questions.
DocumentIdentifier CWBasicUbiquityFilesController::documentIdentifierForURL(const kit::UrlRef& url) const {
  if (!url) return std::nullopt;
  const auto value = services_.resourceValues->promisedItemResourceValue(url, NSURLDocumentIdentifierKey);
  // A boolean is turned away before the integer conversion, so it is never passed on as a document
  // number.
  if (!value || value->kind() == kit::Kind::boolean) return std::nullopt;
  return value->as_int();
}

// Asks for the plain resource value, where urlPromisedItemHasConflicts asks for the promised
// item's. The two can differ, and the debug text prints both.
bool CWBasicUbiquityFilesController::urlHasConflicts(const CloudServices& services, const kit::UrlRef& url) {
  if (!url) return false;
  const auto value = services.resourceValues->resourceValue(url, NSURLUbiquitousItemHasUnresolvedConflictsKey);
  return value && value->as_bool().value_or(false);
}

bool CWBasicUbiquityFilesController::urlPromisedItemHasConflicts(const CloudServices& services,
                                                                 const kit::UrlRef& url) {
  if (!url) return false;
  const auto value =
      services.resourceValues->promisedItemResourceValue(url, NSURLUbiquitousItemHasUnresolvedConflictsKey);
  return value && value->as_bool().value_or(false);
}

bool CWBasicUbiquityFilesController::urlPromisedItemIsDownloaded(const CloudServices& services,
                                                                 const kit::UrlRef& url) {
  if (!url) return false;
  const auto value = services.resourceValues->promisedItemResourceValue(url, NSURLUbiquitousItemDownloadingStatusKey);
  const std::string* status = value ? value->as_string() : nullptr;
  return status != nullptr && *status == NSURLUbiquitousItemDownloadingStatusCurrent;
}

// Answers from the gathered list, not from the file system: the first item with an equal URL
// decides, and a file the list does not contain counts as not downloaded. allUbiquityFiles locks
// monitor_ a second time, which needs the recursive mutex.
bool CWBasicUbiquityFilesController::urlIsDownloaded(const kit::UrlRef& url) {
  std::lock_guard<std::recursive_mutex> hold(monitor_);
  const auto items = allUbiquityFiles();
  if (!items || !url) return false;
  for (const auto& item : *items) {
    const kit::UrlRef at = itemURL(item);
    if (at && *at == *url) return itemIsDownloaded(item);
  }
  return false;
}

std::optional<kit::Value> CWBasicUbiquityFilesController::thumbnailForURL(const kit::UrlRef& url) const {
  if (!url) return std::nullopt;
  const auto value = services_.resourceValues->promisedItemResourceValue(url, NSURLThumbnailDictionaryKey);
  const kit::Dict* thumbnails = value ? value->as_dict() : nullptr;
  // Only the 1024x1024 entry is considered; a dictionary holding other sizes alone gives no
  // thumbnail. The pointer refers into value, so the image is copied out on return.
  const kit::Value* image = thumbnails != nullptr ? thumbnails->find(NSThumbnail1024x1024SizeKey) : nullptr;
  if (image == nullptr || image->is_none()) return std::nullopt;
  return *image;
}

bool CWBasicUbiquityFilesController::addThumbnail(const CloudServices& services, const kit::Value& image,
                                                  const kit::UrlRef& url) {
  if (image.is_none() || !url) return false;
  // The dictionary is built afresh with this single entry; thumbnails already stored for the URL
  // are not read or merged in.
  kit::Dict thumbnails;
  thumbnails.set(NSThumbnail1024x1024SizeKey, image);
  return services.resourceValues->setResourceValue(url, NSURLThumbnailDictionaryKey, thumbnails);
}

std::optional<std::string> CWBasicUbiquityFilesController::startDownloadingItemAtURL(const kit::UrlRef& url) const {
  if (!url) return std::nullopt;
  return services_.fileManager->startDownloadingUbiquitousItemAtURL(url);
}

std::optional<std::string> CWBasicUbiquityFilesController::startDownloadingItem(const MetadataItemRef& item) const {
  return startDownloadingItemAtURL(itemURL(item));
}

// Storage version and timestamps.
bool CWBasicUbiquityFilesController::checkUbiquityStorageVersion() {
  const CWSharedUbiquityKVStore store(services_.keyValueStore);
  // Without a shared store there is no version to compare, and the check passes so that updates
  // still go ahead.
  if (!store.sharedKVStoreIsAvailable()) return true;
  const auto stored = store.dictionaryForAppID(storageVersionAppID());
  const kit::Dict* dictionary = stored ? stored->as_dict() : nullptr;
  const kit::Value* entry = dictionary != nullptr ? dictionary->find(storageVersionKey()) : nullptr;
  // No version recorded yet: the container is accepted and, if the subclass allows it, marked with
  // the current version.
  if (entry == nullptr || entry->is_none()) {
    if (storageVersionCheckShouldWriteVersionToNimbra()) setUbiquityStorageVersion();
    return true;
  }
  // An entry that is not an integer is treated as version 0, older than any positive version.
  const std::int64_t version = entry->as_int().value_or(0);
  if (version < storageVersion() && storageVersionCheckShouldWriteVersionToNimbra()) setUbiquityStorageVersion();
  // With own version 2, a stored 1 passes (and is raised to 2 if writing is allowed), while a
  // stored 3 fails and updateStorage stops. The stored version is never lowered.
  return storageVersion() >= version;
}

void CWBasicUbiquityFilesController::setUbiquityStorageVersion() {
  CWSharedUbiquityKVStore store(services_.keyValueStore);
  if (!store.sharedKVStoreIsAvailable()) return;
  // Starts from the stored dictionary so that its other entries, such as the timestamps, survive
  // the write.
  kit::Dict dictionary = store.mutableDictionaryForAppID(storageVersionAppID()).value_or(kit::Dict{});
  dictionary.set(storageVersionKey(), storageVersion());
  store.setDictionary(dictionary, storageVersionAppID());
}

void CWBasicUbiquityFilesController::addLastUsedTimestamp() {
  if (!shouldWriteLastUsedTimestamp()) return;
  const std::string& model = CWHardwareInfo::sharedInstance().deviceModel();
  const auto digest = SHA256(model.data(), model.size());
  // The key is the hexadecimal SHA-256 of the device model, so the model is not stored in clear.
  // Machines reporting the same model share one entry.
  const std::string machine = detail::lower_hex(digest.data(), digest.size());
  CWSharedUbiquityKVStore store(services_.keyValueStore);
  if (!store.sharedKVStoreIsAvailable()) return;
  auto dictionary = store.mutableDictionaryForAppID(storageVersionAppID());
  // Unlike setUbiquityStorageVersion, this does not create a missing dictionary; without one, no
  // timestamp is written.
  if (!dictionary) return;
  kit::Dict timestamps;
  if (const kit::Value* existing = dictionary->find("Timestamps"); existing != nullptr && existing->as_dict()) {
    // Entries of other machines are carried over; only this machine's own is replaced below.
    timestamps = *existing->as_dict();
  }
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  timestamps.set(machine, kit::Date{now});
  dictionary->set("Timestamps", timestamps);
  store.setDictionary(*dictionary, storageVersionAppID());
}

// Diagnostics.
std::string CWBasicUbiquityFilesController::makeDebugLogStringFromMetadataItem(const MetadataItemRef& item) const {
  const kit::UrlRef url = itemURL(item);
  const DocumentIdentifier id = documentIdentifierForURL(url);
  const kit::Value id_value = id ? kit::Value(*id) : kit::Value();
  // A null item and a missing attribute both print as "(null)", so the line keeps its shape
  // whatever is absent.
  const auto attribute = [&](const char* name) { return describe(item ? item->valueForAttribute(name) : nullptr); };
  char numbers[64];
  std::string text = "Item:'" + attribute("kMDItemFSName") + "' DocID: '" + describe(&id_value) + "' Conflict MD:'" +
                     attribute("NSMetadataUbiquitousItemHasUnresolvedConflictsKey") + "' Conflict URL:'" +
                     std::to_string(urlHasConflicts(url) ? 1 : 0) + "' Conflict promised:'" +
                     std::to_string(urlPromisedItemHasConflicts(url) ? 1 : 0) + "' Uploaded:'" +
                     attribute("NSMetadataUbiquitousItemIsUploadedKey") + "' Uploading:'" +
                     attribute("NSMetadataUbiquitousItemIsUploadingKey") + "' UploadProgress:'";
  // One decimal, at least three characters wide: 45.678 prints as "45.7", and a missing percentage
  // as "0.0".
  std::snprintf(numbers, sizeof numbers, "%3.1lf",
                double_attribute(item, "NSMetadataUbiquitousItemPercentUploadedKey"));
  text += std::string(numbers) + "' Downloaded:'" + attribute("NSMetadataUbiquitousItemIsDownloadedKey") +
          "' Downloading:'" + attribute("NSMetadataUbiquitousItemIsDownloadingKey") + "' DownloadProgress:'";
  std::snprintf(numbers, sizeof numbers, "%3.1lf",
                double_attribute(item, "NSMetadataUbiquitousItemPercentDownloadedKey"));
  text += std::string(numbers) + "' ModDate:'" + attribute("kMDItemFSContentChangeDate") + "' Size:'" +
          attribute("kMDItemFSSize") + "'\n";
  return text;
}

void CWBasicUbiquityFilesController::logAllMetadataEntries(const MetadataItemRef& item) const {
  detail::logger("Cloud").info(makeDebugLogStringFromMetadataItem(item));
}

void CWBasicUbiquityFilesController::logAllItemsToConsole() {
  std::optional<MetadataItems> items;
  {
    std::lock_guard<std::recursive_mutex> hold(monitor_);
    // Works on a copy, so monitor_ is not held during the resource lookups and logging for each
    // item. Before the first gathering there is no list and nothing is logged.
    items = allItems_;
  }
  if (!items) return;
  for (const auto& item : *items) logAllMetadataEntries(item);
}

}  // namespace kit::locks_and_cloud
