#pragma once
// The cloud key-value store as the maker's applications share it: one
// dictionary per application under a fixed top-level key (0 "Kadro10",
// 1 "Brimfolder10", 2 "MobileBrimfolder", 3 "TuneJotter"; other identifiers
// have none). Writers change a copy of the dictionary and write it back whole;
// the entries known here are "StorageVersionKey" and "Timestamps" (written by
// the cloud files controller).
//
// A wrapper synchronises the store once when made and keeps the answer as its
// availability: an unavailable wrapper reads nothing and writes nothing for its
// whole life. No lock of its own; the store may be used from any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kit/export.h"
#include "kit/file_services/locks-and-cloud/cloud_services.h"
#include "kit/platform/value.h"

namespace kit::locks_and_cloud {

class CW_EXPORT CWSharedUbiquityKVStore {
 public:
  // Wraps `store`, synchronising it once.
  explicit CWSharedUbiquityKVStore(std::shared_ptr<CloudKeyValueStore> store = CloudServices::system().keyValueStore);
  // A new wrapper of the machine's store each call (so each call synchronises).
  static std::unique_ptr<CWSharedUbiquityKVStore> defaultSharedKVStore();

  bool sharedKVStoreIsAvailable() const { return kvStoreAvailable_; }
  static std::optional<std::string> keyForAppID(std::int64_t appID);

  // What is stored under the application's key, as stored (also when it is not
  // a dictionary); none when unavailable, without key or when absent.
  std::optional<kit::Value> dictionaryForAppID(std::int64_t appID) const;
  // A copy of the application's dictionary; none when there is none or the
  // stored value is not a dictionary.
  std::optional<kit::Dict> mutableDictionaryForAppID(std::int64_t appID) const;
  // Replaces the application's whole value, then synchronises the store on the
  // global queue; nothing when unavailable or without key.
  void setDictionary(const kit::Dict& dictionary, std::int64_t appID);

 private:
  std::shared_ptr<CloudKeyValueStore> kvStore_;
  bool kvStoreAvailable_ = false;
};

}  // namespace kit::locks_and_cloud
