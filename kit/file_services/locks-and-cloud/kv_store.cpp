/*
 * Maps an application identifier to its fixed key and reads or replaces the dictionary stored
 * there. Each access passes two gates, the availability found at construction and a known key, and
 * quietly does nothing if either fails. To change one entry, a caller takes a mutable copy, edits
 * it and hands it back whole.
 */
#include "kit/file_services/locks-and-cloud/kv_store.h"

#include "kit/platform/dispatch.h"

namespace kit::locks_and_cloud {

CWSharedUbiquityKVStore::CWSharedUbiquityKVStore(std::shared_ptr<CloudKeyValueStore> store)
    : kvStore_(std::move(store)), kvStoreAvailable_(kvStore_ && kvStore_->synchronize()) {}

std::unique_ptr<CWSharedUbiquityKVStore> CWSharedUbiquityKVStore::defaultSharedKVStore() {
  return std::make_unique<CWSharedUbiquityKVStore>();
}

std::optional<std::string> CWSharedUbiquityKVStore::keyForAppID(std::int64_t appID) {
  switch (appID) {
    case 0:
      return "Kadro10";
    case 1:
      return "Brimfolder10";
    case 2:
      return "MobileBrimfolder";
    case 3:
      return "TuneJotter";
    default:
      return std::nullopt;
  }
}

std::optional<kit::Value> CWSharedUbiquityKVStore::dictionaryForAppID(std::int64_t appID) const {
  const auto key = keyForAppID(appID);
  if (!kvStoreAvailable_ || !key) return std::nullopt;
  auto value = kvStore_->objectForKey(*key);
  // A stored empty value counts as absent.
  if (value && value->is_none()) return std::nullopt;
  return value;
}

std::optional<kit::Dict> CWSharedUbiquityKVStore::mutableDictionaryForAppID(std::int64_t appID) const {
  // Another application may have stored anything under the key: only a
  // dictionary gives one.
  const auto value = dictionaryForAppID(appID);
  if (!value || !value->as_dict()) return std::nullopt;
  return *value->as_dict();
}

void CWSharedUbiquityKVStore::setDictionary(const kit::Dict& dictionary, std::int64_t appID) {
  const auto key = keyForAppID(appID);
  if (!kvStoreAvailable_ || !key) return;
  kvStore_->setDictionary(dictionary, *key);
  // The task holds its own reference, so the store outlives a wrapper destroyed before it runs.
  kit::dispatch::Queue::global().async([store = kvStore_] { store->synchronize(); });
}

}  // namespace kit::locks_and_cloud
