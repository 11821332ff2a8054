// The shared cloud key-value store wrapper over an in-memory store.
#include "kit/file_services/locks-and-cloud/kv_store.h"

#include <gtest/gtest.h>

#include "kit/file_services/testing/cloud.h"

namespace {

using namespace kit::locks_and_cloud;
using kit::locks_and_cloud::testing::FakeKeyValueStore;

// Lets a test write the expected dictionary inline and compare it as a whole, so an extra entry
// fails as well as a missing one.
kit::Dict dict(std::initializer_list<std::pair<const char*, kit::Value>> entries) {
  kit::Dict d;
  for (const auto& [key, value] : entries) d.set(key, value);
  return d;
}

// The cases cover the four known identifiers and the values just outside them, 4 and -1.
TEST(CloudKeyValueStore, ApplicationsHaveFixedKeysAndOthersNone) {
  const struct {
    std::int64_t app;
    const char* key;
  } cases[] = {{0, "Kadro10"},    {1, "Brimfolder10"}, {2, "MobileBrimfolder"},
               {3, "TuneJotter"}, {4, nullptr},        {-1, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    const auto key = CWSharedUbiquityKVStore::keyForAppID(c.app);
    EXPECT_EQ(key.has_value(), c.key != nullptr);
    // Guarded because dereferencing an empty optional is undefined, and the last two cases expect
    // none.
    if (c.key != nullptr) { EXPECT_EQ(*key, c.key); }
  }

  const auto store = std::make_shared<FakeKeyValueStore>();
  CWSharedUbiquityKVStore wrapper(store);
  for (const std::int64_t app : {4, -1}) {
    wrapper.setDictionary(dict({{"StorageVersionKey", 1}}), app);
    EXPECT_FALSE(wrapper.dictionaryForAppID(app));
  }
  // Looks under every known key in the store itself, to show that a write for an unknown
  // application did not land under another one's key.
  for (const char* key : {"Kadro10", "Brimfolder10", "MobileBrimfolder", "TuneJotter"}) {
    EXPECT_FALSE(store->objectForKey(key));
  }
}

TEST(CloudKeyValueStore, WritesReplaceTheWholeValueAndCopiesAreOnlyOfDictionaries) {
  const auto store = std::make_shared<FakeKeyValueStore>();
  CWSharedUbiquityKVStore wrapper(store);
  EXPECT_TRUE(wrapper.sharedKVStoreIsAvailable());
  EXPECT_EQ(store->synchronizations, 1);  // once, when made
  EXPECT_FALSE(wrapper.dictionaryForAppID(2));
  EXPECT_FALSE(wrapper.mutableDictionaryForAppID(2));  // callers make one when they need it

  // "Other" is written first and left out of the second write. The copy must then hold the version
  // alone, which shows that entries are replaced, not merged.
  wrapper.setDictionary(dict({{"StorageVersionKey", 4096}, {"Other", "kept?"}}), 2);
  wrapper.setDictionary(dict({{"StorageVersionKey", 5000}}), 2);
  const auto copy = wrapper.mutableDictionaryForAppID(2);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, dict({{"StorageVersionKey", 5000}}));

  // Whatever another application stored stays readable as it is, but gives
  // no dictionary to change.
  store->set("Kadro10", kit::Value("not a dictionary"));
  ASSERT_TRUE(wrapper.dictionaryForAppID(0));
  EXPECT_EQ(*wrapper.dictionaryForAppID(0), kit::Value("not a dictionary"));
  EXPECT_FALSE(wrapper.mutableDictionaryForAppID(0));
}

// The store does hold a value, so an empty answer comes from the wrapper's availability and not
// from a missing entry.
TEST(CloudKeyValueStore, AnUnavailableStoreReadsNothingAndWritesNothing) {
  const auto store = std::make_shared<FakeKeyValueStore>(false);
  store->set("MobileBrimfolder", dict({{"StorageVersionKey", 7}}));
  CWSharedUbiquityKVStore wrapper(store);
  EXPECT_FALSE(wrapper.sharedKVStoreIsAvailable());
  EXPECT_FALSE(wrapper.dictionaryForAppID(2));
  EXPECT_FALSE(wrapper.mutableDictionaryForAppID(2));
  wrapper.setDictionary(dict({{"StorageVersionKey", 1}}), 2);
  // Reads past the wrapper: the stored 7 must survive the attempt to write 1.
  EXPECT_EQ(*store->objectForKey("MobileBrimfolder"), kit::Value(dict({{"StorageVersionKey", 7}})));
  // Still the single attempt from construction; neither the reads nor the refused write tried
  // again.
  EXPECT_EQ(store->synchronizations, 1);

  // The machine has no cloud: its default store is unavailable.
  EXPECT_FALSE(CWSharedUbiquityKVStore::defaultSharedKVStore()->sharedKVStoreIsAvailable());
}

}  // namespace
