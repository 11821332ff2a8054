#pragma once
// The platform's cloud services as the cloud storage classes use them: the
// cloud key-value store, the signed-in account and its container, metadata
// queries over the container, the file manager's cloud calls, URL resource
// values and file versions; plus the file coordination of file_coordination.h.
//
// There is no cloud here. CloudServices::system() answers as a machine signed
// out of its cloud account would: the key-value store is unavailable, there is
// no identity token and no container, the file manager's cloud calls fail,
// resource values cannot be read or set and items have no versions. The
// controllers built on it stay idle. Tests put in-memory fakes in its place.
//
// Identity changes are posted on the default notification center
// (kit::notify) under NSUbiquityIdentityDidChangeNotification; a query's first
// gathering under NSMetadataQueryDidFinishGatheringNotification, with the query
// as the object.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/export.h"
#include "kit/file_access/url.h"
#include "kit/file_services/locks-and-cloud/file_coordination.h"
#include "kit/platform/value.h"

namespace kit::locks_and_cloud {

// Notification names.
inline constexpr const char* NSUbiquityIdentityDidChangeNotification = "NSUbiquityIdentityDidChangeNotification";
inline constexpr const char* NSMetadataQueryDidFinishGatheringNotification =
    "NSMetadataQueryDidFinishGatheringNotification";

// Metadata item attributes.
inline constexpr const char* NSMetadataItemURLKey = "kMDItemURL";
inline constexpr const char* NSMetadataItemFSNameKey = "kMDItemFSName";
inline constexpr const char* NSMetadataItemDisplayNameKey = "kMDItemDisplayName";
inline constexpr const char* NSMetadataItemFSSizeKey = "kMDItemFSSize";
inline constexpr const char* NSMetadataItemFSContentChangeDateKey = "kMDItemFSContentChangeDate";
inline constexpr const char* NSMetadataItemIsUbiquitousKey = "NSMetadataItemIsUbiquitousKey";
inline constexpr const char* NSMetadataUbiquitousItemURLInLocalContainerKey =
    "NSMetadataUbiquitousItemURLInLocalContainerKey";
inline constexpr const char* NSMetadataUbiquitousItemIsExternalDocumentKey =
    "NSMetadataUbiquitousItemIsExternalDocumentKey";
inline constexpr const char* NSMetadataUbiquitousItemIsDownloadingKey = "NSMetadataUbiquitousItemIsDownloadingKey";
inline constexpr const char* NSMetadataUbiquitousItemIsDownloadedKey = "NSMetadataUbiquitousItemIsDownloadedKey";
inline constexpr const char* NSMetadataUbiquitousItemDownloadingStatusKey =
    "NSMetadataUbiquitousItemDownloadingStatusKey";
inline constexpr const char* NSMetadataUbiquitousItemDownloadingStatusCurrent =
    "NSMetadataUbiquitousItemDownloadingStatusCurrent";
inline constexpr const char* NSMetadataUbiquitousItemIsUploadingKey = "NSMetadataUbiquitousItemIsUploadingKey";
inline constexpr const char* NSMetadataUbiquitousItemIsUploadedKey = "NSMetadataUbiquitousItemIsUploadedKey";
inline constexpr const char* NSMetadataUbiquitousItemPercentDownloadedKey =
    "NSMetadataUbiquitousItemPercentDownloadedKey";
inline constexpr const char* NSMetadataUbiquitousItemPercentUploadedKey = "NSMetadataUbiquitousItemPercentUploadedKey";
inline constexpr const char* NSMetadataUbiquitousItemHasUnresolvedConflictsKey =
    "NSMetadataUbiquitousItemHasUnresolvedConflictsKey";

// URL resource keys.
inline constexpr const char* NSURLDocumentIdentifierKey = "NSURLDocumentIdentifierKey";
inline constexpr const char* NSURLUbiquitousItemHasUnresolvedConflictsKey =
    "NSURLUbiquitousItemHasUnresolvedConflictsKey";
inline constexpr const char* NSURLUbiquitousItemDownloadingStatusKey = "NSURLUbiquitousItemDownloadingStatusKey";
inline constexpr const char* NSURLUbiquitousItemDownloadingStatusCurrent =
    "NSURLUbiquitousItemDownloadingStatusCurrent";
inline constexpr const char* NSURLThumbnailDictionaryKey = "NSURLThumbnailDictionaryKey";
inline constexpr const char* NSThumbnail1024x1024SizeKey = "NSThumbnail1024x1024SizeKey";

// The cloud key-value store.
class CW_EXPORT CloudKeyValueStore {
 public:
  virtual ~CloudKeyValueStore();
  // False when the store cannot be used (no account, no entitlement).
  virtual bool synchronize() = 0;
  virtual std::optional<kit::Value> objectForKey(const std::string& key) = 0;
  virtual void setDictionary(const kit::Dict& dictionary, const std::string& key) = 0;
};

// A signed-in account's identity: opaque, compared, never shown.
class CW_EXPORT UbiquityIdentityToken {
 public:
  explicit UbiquityIdentityToken(std::string opaque) : opaque_(std::move(opaque)) {}
  friend bool operator==(const UbiquityIdentityToken&, const UbiquityIdentityToken&) = default;

 private:
  std::string opaque_;
};
using IdentityTokenRef = std::shared_ptr<const UbiquityIdentityToken>;

// The account and its document containers.
class CW_EXPORT CloudAccount {
 public:
  virtual ~CloudAccount();
  // The current identity; none when signed out.
  virtual IdentityTokenRef ubiquityIdentityToken() = 0;
  // The container's local folder; none without account or container. May take
  // time (the platform's lookup blocks).
  virtual kit::UrlRef URLForUbiquityContainerIdentifier(const std::optional<std::string>& identifier) = 0;
  // The container's display name resource value: nothing when the query
  // failed, else the value (none when it has no display name).
  virtual std::optional<std::optional<std::string>> containerDisplayName(const kit::UrlRef& container) = 0;
};

// One result of a metadata query. Immutable.
class CW_EXPORT MetadataItem {
 public:
  MetadataItem(kit::Dict attributes, std::map<std::string, kit::UrlRef> url_attributes)
      : attributes_(std::move(attributes)), url_attributes_(std::move(url_attributes)) {}
  // A plain attribute (number, text, date, ...), or null.
  const kit::Value* valueForAttribute(std::string_view name) const { return attributes_.find(name); }
  // A URL attribute (NSMetadataItemURLKey, ...), or null.
  kit::UrlRef urlForAttribute(std::string_view name) const;

 private:
  kit::Dict attributes_;
  std::map<std::string, kit::UrlRef> url_attributes_;
};
using MetadataItemRef = std::shared_ptr<const MetadataItem>;
using MetadataItems = std::vector<MetadataItemRef>;

// The kinds of a change of a query's results.
enum class KeyValueChange { setting = 1, insertion = 2, removal = 3, replacement = 4 };

struct ResultsChange {
  KeyValueChange kind = KeyValueChange::setting;
  MetadataItems new_values;
  MetadataItems old_values;
};

// A live metadata query. Its finish notification and results changes come on
// the main queue.
class CW_EXPORT MetadataQuery {
 public:
  virtual ~MetadataQuery();
  virtual void setSearchScopes(const std::vector<std::string>& scopes) = 0;
  virtual void setPredicate(const std::string& predicate) = 0;
  virtual void setNotificationBatchingInterval(double seconds) = 0;
  virtual bool startQuery() = 0;
  virtual void stopQuery() = 0;
  virtual void disableUpdates() = 0;
  virtual void enableUpdates() = 0;
  virtual MetadataItems results() const = 0;
  // Observes the results (one observer; an empty function stops observing).
  virtual void observeResults(std::function<void(const ResultsChange&)> observer) = 0;
};

// The file manager's cloud calls. Each answers nothing on success, else the
// error's text.
class CW_EXPORT UbiquitousFileManager {
 public:
  virtual ~UbiquitousFileManager();
  virtual std::optional<std::string> setUbiquitous(bool ubiquitous, const kit::UrlRef& item,
                                                   const kit::UrlRef& destination) = 0;
  virtual std::optional<std::string> evictUbiquitousItemAtURL(const kit::UrlRef& item) = 0;
  virtual std::optional<std::string> startDownloadingUbiquitousItemAtURL(const kit::UrlRef& item) = 0;
};

// URL resource values: nothing when the query fails, else the value (none when
// the item has none). The promised-item form asks for items that may not be
// downloaded yet.
class CW_EXPORT URLResourceValues {
 public:
  virtual ~URLResourceValues();
  virtual std::optional<kit::Value> resourceValue(const kit::UrlRef& url, std::string_view key) = 0;
  virtual std::optional<kit::Value> promisedItemResourceValue(const kit::UrlRef& url, std::string_view key) = 0;
  virtual bool setResourceValue(const kit::UrlRef& url, std::string_view key, const kit::Value& value) = 0;
};

// One stored version of a document.
class CW_EXPORT FileVersion {
 public:
  virtual ~FileVersion();
  virtual kit::UrlRef URL() const = 0;
  // Option of replaceItemAtURL: move the version's file rather than copy it.
  static constexpr std::uint32_t kReplacingByMoving = 1;
  // Puts this version in the place of the item at `url`; false on failure.
  virtual bool replaceItemAtURL(const kit::UrlRef& url, std::uint32_t options) = 0;
  virtual bool removeAndReturnError() = 0;
};
using FileVersionRef = std::shared_ptr<FileVersion>;

class CW_EXPORT FileVersions {
 public:
  virtual ~FileVersions();
  virtual FileVersionRef currentVersionOfItemAtURL(const kit::UrlRef& url) = 0;
  virtual std::vector<FileVersionRef> unresolvedConflictVersionsOfItemAtURL(const kit::UrlRef& url) = 0;
};

struct CW_EXPORT CloudServices {
  std::shared_ptr<CloudKeyValueStore> keyValueStore;
  std::shared_ptr<CloudAccount> account;
  std::function<std::shared_ptr<MetadataQuery>()> makeMetadataQuery;
  std::shared_ptr<UbiquitousFileManager> fileManager;
  std::shared_ptr<URLResourceValues> resourceValues;
  std::shared_ptr<FileVersions> fileVersions;
  std::shared_ptr<FileCoordination> coordination;

  // The services of this machine (no cloud; the real file coordination).
  static const CloudServices& system();
};

}  // namespace kit::locks_and_cloud
