#include "kit/file_services/locks-and-cloud/cloud_services.h"

namespace kit::locks_and_cloud {
namespace {

// The file manager's calls report success by returning nothing, so a refusal has to carry a text.
constexpr const char* kNoCloud = "no cloud storage on this machine";

// Writes are dropped without a sign; callers learn that the store is unusable from synchronize.
class NoKeyValueStore final : public CloudKeyValueStore {
 public:
  bool synchronize() override { return false; }
  std::optional<kit::Value> objectForKey(const std::string&) override { return std::nullopt; }
  void setDictionary(const kit::Dict&, const std::string&) override {}
};

class NoAccount final : public CloudAccount {
 public:
  IdentityTokenRef ubiquityIdentityToken() override { return nullptr; }
  kit::UrlRef URLForUbiquityContainerIdentifier(const std::optional<std::string>&) override { return nullptr; }
  // The outer optional is empty, meaning the query failed; a container that merely lacks a name
  // would give an empty inner one.
  std::optional<std::optional<std::string>> containerDisplayName(const kit::UrlRef&) override { return std::nullopt; }
};

// Never reached without a container; a query that never gathers.
class NoMetadataQuery final : public MetadataQuery {
 public:
  void setSearchScopes(const std::vector<std::string>&) override {}
  void setPredicate(const std::string&) override {}
  void setNotificationBatchingInterval(double) override {}
  bool startQuery() override { return false; }
  void stopQuery() override {}
  void disableUpdates() override {}
  void enableUpdates() override {}
  MetadataItems results() const override { return {}; }
  // The observer is discarded, so it is never called.
  void observeResults(std::function<void(const ResultsChange&)>) override {}
};

class NoCloudFileManager final : public UbiquitousFileManager {
 public:
  std::optional<std::string> setUbiquitous(bool, const kit::UrlRef&, const kit::UrlRef&) override { return kNoCloud; }
  std::optional<std::string> evictUbiquitousItemAtURL(const kit::UrlRef&) override { return kNoCloud; }
  std::optional<std::string> startDownloadingUbiquitousItemAtURL(const kit::UrlRef&) override { return kNoCloud; }
};

class NoResourceValues final : public URLResourceValues {
 public:
  std::optional<kit::Value> resourceValue(const kit::UrlRef&, std::string_view) override { return std::nullopt; }
  std::optional<kit::Value> promisedItemResourceValue(const kit::UrlRef&, std::string_view) override {
    return std::nullopt;
  }
  bool setResourceValue(const kit::UrlRef&, std::string_view, const kit::Value&) override { return false; }
};

class NoFileVersions final : public FileVersions {
 public:
  FileVersionRef currentVersionOfItemAtURL(const kit::UrlRef&) override { return nullptr; }
  std::vector<FileVersionRef> unresolvedConflictVersionsOfItemAtURL(const kit::UrlRef&) override { return {}; }
};

}  // namespace

// Defined here, not in the header, so that the abstract classes' virtual tables have one home in
// this library.
CloudKeyValueStore::~CloudKeyValueStore() = default;
CloudAccount::~CloudAccount() = default;
MetadataQuery::~MetadataQuery() = default;
UbiquitousFileManager::~UbiquitousFileManager() = default;
URLResourceValues::~URLResourceValues() = default;
FileVersion::~FileVersion() = default;
FileVersions::~FileVersions() = default;

kit::UrlRef MetadataItem::urlForAttribute(std::string_view name) const {
  // The map is keyed by std::string without mixed-type comparison, so the view must be copied for
  // the lookup. A missing name and a stored null URL both answer null.
  const auto it = url_attributes_.find(std::string(name));
  return it != url_attributes_.end() ? it->second : nullptr;
}

const CloudServices& CloudServices::system() {
  // Created on first use, thread-safely, and never deleted, so the reference stays valid even in
  // destructors that run at exit. The initialisers follow the member order of CloudServices. The
  // query entry is a factory, giving each caller its own query, while the other services are
  // shared.
  static const auto* services = new CloudServices{
      std::make_shared<NoKeyValueStore>(),
      std::make_shared<NoAccount>(),
      [] { return std::make_shared<NoMetadataQuery>(); },
      std::make_shared<NoCloudFileManager>(),
      std::make_shared<NoResourceValues>(),
      std::make_shared<NoFileVersions>(),
      FileCoordination::system(),
  };
  return *services;
}

}  // namespace kit::locks_and_cloud
