#pragma once
// A host application's view of its documents in the cloud container.
//
// The update cycle (updateStorage): defer while a blocking process runs
// (retried 0.4 s later on the main queue); check the shared storage version
// (kv_store.h; a newer writer's version refuses the storage, an older one is
// raised); take the update mutex (a request arriving while an update runs is
// counted and runs after it); refresh the storage utility; then, on the main
// queue, make the storage folder (container plus storageSubpath) and start a
// metadata query over it. The update mutex stays held until the new query's
// first gathering. Afterwards the query's changes reach the delegate as item
// additions, removals and updates, internal (inside the storage folder, by
// path text) or external.
//
// The defaults it announces (storage version 4096 under "StorageVersionKey" of
// application 2, the container itself, no timestamps) are virtual operations
// that a subclass replaces.
//
// Threads: the update cycle runs on the main queue: call updateStorage, the
// suspend/resume pair and the blocking-process count there; the delegate is
// called there. The item lists and URL questions may be asked from any thread
// (the object's monitor guards them).
//
// Controllers are made with create<T>() and held by shared_ptr: the queued
// parts of the cycle hold them only weakly.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/export.h"
#include "kit/file_services/locks-and-cloud/cloud_services.h"
#include "kit/file_services/locks-and-cloud/storage_utility.h"
#include "kit/platform/dispatch.h"
#include "kit/platform/value.h"

namespace kit::locks_and_cloud {

using DocumentIdentifier = std::optional<std::int64_t>;

// Every operation is optional: the defaults do nothing.
class CW_EXPORT CWBasicUbiquityFilesControllerDelegate {
 public:
  virtual ~CWBasicUbiquityFilesControllerDelegate();
  // True when an update passes its checks; false when it ends.
  virtual void NimbraDataGatheringIsRunning(bool running);
  virtual void ubiquityQueryDidFinish();
  virtual void ubiquityIdentityDidChange();
  // Internal items: the three forms in this order; external items: one.
  virtual void ubiquityItemAddedAtURL(const kit::UrlRef& url);
  virtual void ubiquityItemAddedAtURL(const kit::UrlRef& url, const DocumentIdentifier& documentIdentifier);
  virtual void NimbraItemAddedAtURL(const kit::UrlRef& url, const MetadataItemRef& metadataItem);
  virtual void NimbraItemAddedAtExternalURL(const kit::UrlRef& url, const DocumentIdentifier& documentIdentifier,
                                            const MetadataItemRef& metadataItem);
  virtual void ubiquityItemRemovedAtURL(const kit::UrlRef& url);
  virtual void ubiquityItemRemovedAtURL(const kit::UrlRef& url, const DocumentIdentifier& documentIdentifier);
  virtual void NimbraItemRemovedAtURL(const kit::UrlRef& url, const MetadataItemRef& metadataItem);
  virtual void NimbraItemRemovedAtExternalURL(const kit::UrlRef& url, const DocumentIdentifier& documentIdentifier,
                                              const MetadataItemRef& metadataItem);
  virtual void ubiquityDataDidUpdateForURL(const kit::UrlRef& url);
  virtual void ubiquityDataDidUpdateForURL(const kit::UrlRef& url, const DocumentIdentifier& documentIdentifier);
  virtual void NimbraDataDidUpdateForURL(const kit::UrlRef& url, const MetadataItemRef& metadataItem);
  virtual void NimbraDataDidUpdateForExternalURL(const kit::UrlRef& url, const DocumentIdentifier& documentIdentifier,
                                                 const MetadataItemRef& metadataItem);
};

class CW_EXPORT CWBasicUbiquityFilesController : public CWNimbraAccountObserverProtocol,
                                                 public std::enable_shared_from_this<CWBasicUbiquityFilesController> {
 public:
  struct Init {
    std::weak_ptr<CWBasicUbiquityFilesControllerDelegate> delegate;
    std::optional<std::string> containerIdentifier;  // none: the default container
    std::vector<std::string> metaDataSearchScopes;
    bool callUpdateStorageOnInit = true;  // on the calling thread: the main queue
    CloudServices services = CloudServices::system();
  };

  // initWithDelegate:containerIdentifier:metaDataSearchScopes:callUpdateStorageOnInit:
  template <class Controller = CWBasicUbiquityFilesController>
  static std::shared_ptr<Controller> create(Init init) {
    std::shared_ptr<Controller> controller(new Controller(init));
    controller->didInit(init.callUpdateStorageOnInit);
    return controller;
  }
  ~CWBasicUbiquityFilesController() override;

  // Configuration (a subclass overrides these).
  virtual std::int64_t storageVersion() const { return 4096; }
  virtual std::string storageVersionKey() const { return "StorageVersionKey"; }
  virtual std::int64_t storageVersionAppID() const { return 2; }
  virtual bool storageVersionCheckShouldWriteVersionToNimbra() const { return true; }
  virtual std::string storageSubpath() const { return ""; }
  virtual bool shouldWriteLastUsedTimestamp() const { return false; }
  virtual bool NimbraIsEnabled() const { return true; }
  virtual void internalQueryCompletedHandler() {}
  virtual void updateStorageStorageVersionCheckFailed() {}

  // The update cycle and the query (main queue).
  void updateStorage();
  // True when it made a query.
  bool initMDQuery();
  // Stops and drops the query; with `releaseUpdateLock`, an update still
  // waiting for that query's first gathering ends too.
  void removeMDQuery(bool releaseUpdateLock);
  bool queryResultsAvailable() const;
  void suspendUbiquityUpdates();
  void resumeUbiquityUpdates();
  void addBlockingProcess();
  void removeBlockingProcess();
  bool blockingProcessesRunning() const;
  void NimbraTokenChanged(const IdentityTokenRef& token) override;

  kit::UrlRef storageURL() const;
  bool NimbraAccountIsConfigured() const;
  // The controller's operation queue (concurrent), made on first use.
  kit::dispatch::Queue operationQueue();
  std::shared_ptr<CWBasicUbiquityFilesControllerDelegate> delegate() const;
  void setDelegate(std::weak_ptr<CWBasicUbiquityFilesControllerDelegate> delegate);
  const CloudServices& services() const { return services_; }

  // Items: none before the first gathering.
  std::optional<MetadataItems> allUbiquityFiles();
  // Inside / outside the storage folder; empty before the first gathering.
  MetadataItems allInternalCloudFiles();
  MetadataItems allExternalCloudFiles();
  void allInternalCloudFiles(MetadataItems* internal, MetadataItems* external);
  virtual void invalidateItemCaches();

  // Item attributes.
  static kit::UrlRef itemURL(const MetadataItemRef& item);
  static std::optional<std::string> itemDisplayName(const MetadataItemRef& item);
  static kit::UrlRef itemReferenceURL(const MetadataItemRef& item);
  static bool itemIsUbiquitous(const MetadataItemRef& item);
  static bool itemIsExternalDocument(const MetadataItemRef& item);
  static bool itemIsDownloading(const MetadataItemRef& item);
  static bool itemIsDownloaded(const MetadataItemRef& item);
  static bool itemHasDownloadedAttribute(const MetadataItemRef& item);
  static bool itemIsUploading(const MetadataItemRef& item);
  static bool itemIsUploaded(const MetadataItemRef& item);
  static double itemPercentDownloaded(const MetadataItemRef& item);
  static double itemPercentUploaded(const MetadataItemRef& item);
  static std::uint64_t itemFileSize(const MetadataItemRef& item);
  static std::optional<kit::Date> itemChangeDate(const MetadataItemRef& item);
  bool itemHasConflicts(const MetadataItemRef& item) const;

  // URL questions; false or none when the platform cannot tell.
  DocumentIdentifier documentIdentifierForURL(const kit::UrlRef& url) const;
  static bool urlHasConflicts(const CloudServices& services, const kit::UrlRef& url);
  bool urlHasConflicts(const kit::UrlRef& url) const { return urlHasConflicts(services_, url); }
  static bool urlPromisedItemHasConflicts(const CloudServices& services, const kit::UrlRef& url);
  bool urlPromisedItemHasConflicts(const kit::UrlRef& url) const { return urlPromisedItemHasConflicts(services_, url); }
  static bool urlPromisedItemIsDownloaded(const CloudServices& services, const kit::UrlRef& url);
  bool urlIsDownloaded(const kit::UrlRef& url);
  std::optional<kit::Value> thumbnailForURL(const kit::UrlRef& url) const;
  static bool addThumbnail(const CloudServices& services, const kit::Value& image, const kit::UrlRef& url);
  bool addThumbnail(const kit::Value& image, const kit::UrlRef& url) const {
    return addThumbnail(services_, image, url);
  }
  // Nothing on success or without URL, else the error's text.
  std::optional<std::string> startDownloadingItemAtURL(const kit::UrlRef& url) const;
  std::optional<std::string> startDownloadingItem(const MetadataItemRef& item) const;

  // Storage version and timestamps.
  bool checkUbiquityStorageVersion();
  void setUbiquityStorageVersion();
  void addLastUsedTimestamp();

  // Diagnostics: one line per item with its cloud attributes.
  std::string makeDebugLogStringFromMetadataItem(const MetadataItemRef& item) const;
  void logAllMetadataEntries(const MetadataItemRef& item) const;
  void logAllItemsToConsole();

 protected:
  explicit CWBasicUbiquityFilesController(const Init& init);
  // Recursive: subclasses take it around their own caches.
  mutable std::recursive_mutex monitor_;

  // The update mutex: not tied to a thread, as an update takes it on one turn
  // of the main queue and a later turn releases it.
  class UpdateLock {
   public:
    bool try_lock();
    void lock();
    void unlock();

   private:
    std::mutex lock_;
    std::condition_variable free_;
    bool held_ = false;
  };
  UpdateLock updateStorageLock_;
  std::atomic<bool> queryCompleted_{false};

 private:
  void didInit(bool callUpdateStorageOnInit);
  void storageInfoUpdated(const kit::UrlRef& oldStorage);
  void mdQueryCompleted();
  void resultsChanged(const MetadataQuery* query, const ResultsChange& change);
  void checkUpdateStorageQueue();
  void tellDelegate(const std::function<void(CWBasicUbiquityFilesControllerDelegate&)>& call) const;

  const CloudServices services_;
  kit::UrlRef storage_;
  std::shared_ptr<MetadataQuery> mdQuery_;
  std::uint64_t finishObserver_ = 0;
  std::optional<MetadataItems> allItems_;
  std::optional<MetadataItems> allItemsCache_;
  bool allItemsCacheInvalid_ = false;
  kit::dispatch::Queue opQueue_;
  const std::optional<std::string> containerIdentifier_;
  const std::vector<std::string> metaDataSearchScopes_;
  std::atomic<std::int64_t> numberOfBlockingProcessesRunning_{0};
  std::unique_ptr<CWNimbraStorageUtility> NimbraStorageUtility_;
  std::int64_t updateStorageCounter_ = 0;
  MetadataItems externalCloudItemsCache_;
  MetadataItems internalCloudItemsCache_;
  bool externalAndInternalCloudItemsCacheInvalid_ = true;
  mutable std::mutex delegateLock_;
  std::weak_ptr<CWBasicUbiquityFilesControllerDelegate> delegate_;
};

}  // namespace kit::locks_and_cloud
