// The cloud storage utility against a fake account: refreshes, bounded reads
// and account changes.
#include "kit/file_services/locks-and-cloud/storage_utility.h"

#include <gtest/gtest.h>

#include "kit/file_services/testing/cloud.h"

namespace {

using namespace kit::locks_and_cloud;
using namespace kit::locks_and_cloud::testing;

class RecordingObserver : public CWNimbraAccountObserverProtocol {
 public:
  void NimbraTokenChanged(const IdentityTokenRef& token) override {
    tokens.push_back(token);
    events.add("token");
  }
  std::vector<IdentityTokenRef> tokens;
  Events events;
};

TEST(CloudStorageUtility, ARefreshFindsTheContainerAndReadersWaitOrNotAsTheyAsk) {
  FakeCloud cloud;
  const auto container = kit::Url::from_path("/tmp/cw-cloud-container", true);
  cloud.account->set_container(container);
  cloud.account->set_display_name(std::optional<std::string>("Songs"));
  CWNimbraStorageUtility utility("iCloud.com.vorel.songs", cloud.services());
  EXPECT_FALSE(utility.storageURL());  // before the first refresh
  EXPECT_FALSE(utility.isNimbraDriveAccount());

  cloud.account->gate(true);
  Events done;
  utility.updateStorageInfo([&] {
    EXPECT_TRUE(kit::dispatch::Queue::main().is_current());
    done.add("completion");
  });
  ASSERT_TRUE(cloud.account->wait_for_lookups(1));  // the refresh holds the URL mutex now
  kit::UrlRef url = container;
  EXPECT_FALSE(utility.storageURL(&url, 0));  // a zero-wait read gives up at once
  EXPECT_EQ(url, container);                  // and writes nothing
  bool drive = false;
  EXPECT_FALSE(utility.isNimbraDriveAccount(&drive, 0.02));  // a bounded one after its time
  cloud.account->gate(false);
  ASSERT_TRUE(done.wait_for("completion"));

  url = nullptr;
  EXPECT_TRUE(utility.storageURL(&url, 0));
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, *container);
  EXPECT_TRUE(utility.isNimbraDriveAccount(&drive, 0));
  EXPECT_TRUE(drive);
  EXPECT_EQ(cloud.account->last_identifier(), "iCloud.com.vorel.songs");

  // A failed display-name query keeps the flag; no display name clears it.
  cloud.account->set_display_name(std::nullopt);
  utility.updateStorageInfo([&] { done.add("second"); });
  ASSERT_TRUE(done.wait_for("second"));
  EXPECT_TRUE(utility.isNimbraDriveAccount());
  cloud.account->set_display_name(std::optional<std::string>());
  utility.updateStorageInfo([&] { done.add("third"); });
  ASSERT_TRUE(done.wait_for("third"));
  EXPECT_FALSE(utility.isNimbraDriveAccount());
}

TEST(CloudStorageUtility, ObserversAreKeptOnceAndHeldWithoutOwnership) {
  FakeCloud cloud;
  CWNimbraStorageUtility utility(std::nullopt, cloud.services());
  auto observer = std::make_shared<RecordingObserver>();
  utility.addNimbraAccountObserver(observer);
  utility.addNimbraAccountObserver(observer);
  utility.addNimbraAccountObserver(nullptr);
  cloud.account->change_identity(std::make_shared<UbiquityIdentityToken>("a"));
  EXPECT_EQ(observer->tokens.size(), 1u);  // the handler runs on the posting thread
  utility.removeNimbraAccountObserver(observer.get());
  cloud.account->change_identity(nullptr);
  EXPECT_EQ(observer->tokens.size(), 1u);
}

TEST(CloudStorageUtility, AccountChangesReachEachInstancesOwnListAndTheSharedOnesClassList) {
  FakeCloud cloud;
  CWNimbraStorageUtility utility(std::nullopt, cloud.services());
  EXPECT_FALSE(utility.NimbraAccountIsConfigured());
  EXPECT_FALSE(utility.updateStorageAfterTokenChange());
  auto own = std::make_shared<RecordingObserver>();
  auto shared = std::make_shared<RecordingObserver>();
  utility.addNimbraAccountObserver(own);
  CWNimbraStorageUtility::addClassNimbraAccountObserver(shared);
  CWNimbraStorageUtility::sharedNimbraStorageUtility();  // made now, on the machine's (empty) services

  const auto token = std::make_shared<UbiquityIdentityToken>("account");
  cloud.account->change_identity(token);
  ASSERT_EQ(own->tokens.size(), 1u);
  EXPECT_EQ(*own->tokens[0], *token);
  ASSERT_EQ(shared->tokens.size(), 1u);  // from the shared instance, which sees no account here
  EXPECT_FALSE(shared->tokens[0]);
  EXPECT_TRUE(utility.NimbraAccountIsConfigured());
  EXPECT_TRUE(CWNimbraStorageUtility::NimbraAccountIsConfigured(cloud.services()));
  EXPECT_FALSE(CWNimbraStorageUtility::NimbraAccountIsConfigured(CloudServices::system()));
  CWNimbraStorageUtility::removeClassNimbraAccountObserver(shared.get());

  // Without updateStorageAfterTokenChange the change starts no refresh: the
  // next refresh queued is the first to look the container up.
  Events done;
  utility.updateStorageInfo([&] { done.add("done"); });
  ASSERT_TRUE(done.wait_for("done"));
  EXPECT_EQ(cloud.account->lookups(), 1);

  utility.setUpdateStorageAfterTokenChange(true);
  cloud.account->change_identity(nullptr);
  utility.updateStorageInfo([&] { done.add("after"); });
  ASSERT_TRUE(done.wait_for("after"));
  EXPECT_EQ(cloud.account->lookups(), 3);
  EXPECT_FALSE(utility.NimbraAccountIsConfigured());
}

}  // namespace
