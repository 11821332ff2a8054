/*
 * Replaces the cloud with objects that answer from memory or act on local files. A test sets the
 * answers, lets the code under test call the interfaces, then reads back what was recorded,
 * waiting on condition variables where calls arrive from other threads. The bundle hands out
 * shared pointers, so the test and the code work on the same objects. Queries are made on demand
 * by a factory and stay reachable by their order of creation. The container fixture adds a real
 * folder and a signed-in account.
 */
#pragma once
// In-memory cloud services for the cloud tests. Everything the classes ask of
// them is recorded; what a test waits for it waits for as an event (with a
// generous bound that only a fault reaches).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kit/file_access/testing/files.h"
#include "kit/file_services/locks-and-cloud/cloud_services.h"
#include "kit/file_services/testing/coordination.h"
#include "kit/platform/dispatch.h"
#include "kit/platform/notification_center.h"

namespace kit::locks_and_cloud::testing {

// Runs `work` on the main queue and returns when it has run.
inline void on_main(const std::function<void()>& work) { kit::dispatch::Queue::main().sync(work); }

// Something that happens on another thread, waited for.
class Events {
 public:
  void add(std::string event) {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  // Counts all events since the last clear(), including those added before this call, and returns
  // at once if there are enough. False means that kPatience ran out.
  bool wait_for_count(std::size_t n) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, kPatience, [&] { return events_.size() >= n; });
  }
  bool wait_for(const std::string& event) {
    std::unique_lock<std::mutex> hold(lock_);
    // The condition is checked before the first sleep, so an event added earlier is found too and
    // cannot be missed.
    return changed_.wait_for(hold, kPatience, [&] {
      for (const auto& e : events_) {
        if (e == event) return true;
      }
      return false;
    });
  }
  // Returns a copy, so a test can walk through it while other threads go on adding.
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(lock_);
    events_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

class FakeKeyValueStore final : public CloudKeyValueStore {
 public:
  explicit FakeKeyValueStore(bool available = true) : available_(available) {}
  bool synchronize() override {
    // Atomic because it is public and read without the lock.
    ++synchronizations;
    return available_;
  }
  std::optional<kit::Value> objectForKey(const std::string& key) override {
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = values_.find(key);
    // A missing key gives nullopt, which differs from a key stored with an empty value.
    return it != values_.end() ? std::optional<kit::Value>(it->second) : std::nullopt;
  }
  // Leaves the locking to set(); taking the lock here as well would deadlock, as the mutex is not
  // recursive.
  void setDictionary(const kit::Dict& dictionary, const std::string& key) override { set(key, dictionary); }
  void set(const std::string& key, kit::Value value) {
    std::lock_guard<std::mutex> hold(lock_);
    values_[key] = std::move(value);
  }
  std::atomic<int> synchronizations{0};

 private:
  const bool available_;
  std::mutex lock_;
  std::map<std::string, kit::Value> values_;
};

class FakeAccount final : public CloudAccount {
 public:
  IdentityTokenRef ubiquityIdentityToken() override {
    std::lock_guard<std::mutex> hold(lock_);
    return token_;
  }
  kit::UrlRef URLForUbiquityContainerIdentifier(const std::optional<std::string>& identifier) override {
    std::unique_lock<std::mutex> hold(lock_);
    // Counted before the wait at the gate, so wait_for_lookups() can return while this lookup is
    // still held there.
    ++lookups_;
    last_identifier_ = identifier;
    changed_.notify_all();
    // Has no time limit: a test that closes the gate must open it again or the looking-up thread
    // hangs. The container is read after the wait, so one set while the gate was closed is the one
    // returned.
    changed_.wait(hold, [&] { return !gated_; });
    return container_;
  }
  std::optional<std::optional<std::string>> containerDisplayName(const kit::UrlRef&) override {
    std::lock_guard<std::mutex> hold(lock_);
    return display_name_;
  }

  // Test side.
  void set_container(kit::UrlRef container) {
    std::lock_guard<std::mutex> hold(lock_);
    container_ = std::move(container);
  }
  void set_display_name(std::optional<std::optional<std::string>> name) {
    std::lock_guard<std::mutex> hold(lock_);
    display_name_ = std::move(name);
  }
  void set_token(IdentityTokenRef token) {
    std::lock_guard<std::mutex> hold(lock_);
    token_ = std::move(token);
  }
  // A new identity, announced as the platform does.
  void change_identity(IdentityTokenRef token) {
    // The token is in place, and the lock released, before the announcement. An observer that asks
    // for the token at once gets the new one and does not block on this mutex.
    set_token(std::move(token));
    kit::notify::Center::default_center().post(NSUbiquityIdentityDidChangeNotification);
  }
  // While gated, container lookups wait (a refresh stays in progress).
  void gate(bool closed) {
    std::lock_guard<std::mutex> hold(lock_);
    gated_ = closed;
    // The same condition variable serves lookups waiting at the gate and tests waiting for
    // lookups, hence notify_all.
    changed_.notify_all();
  }
  bool wait_for_lookups(int n) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, kPatience, [&] { return lookups_ >= n; });
  }
  int lookups() {
    std::lock_guard<std::mutex> hold(lock_);
    return lookups_;
  }
  std::optional<std::string> last_identifier() {
    std::lock_guard<std::mutex> hold(lock_);
    return last_identifier_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  IdentityTokenRef token_;
  kit::UrlRef container_;
  // The outer optional is filled and the inner one is empty: there is an answer, and it holds no
  // name. Initializing with std::nullopt would empty the outer one instead.
  std::optional<std::optional<std::string>> display_name_ = std::optional<std::string>();
  bool gated_ = false;
  int lookups_ = 0;
  std::optional<std::string> last_identifier_;
};

// A metadata query driven by the test; it delivers on the main queue.
class FakeMetadataQuery final : public MetadataQuery {
 public:
  // The settings are stored without the lock. A test should read them after it has seen started_
  // become true; that atomic makes everything set before startQuery() visible to it.
  void setSearchScopes(const std::vector<std::string>& scopes) override { scopes_ = scopes; }
  void setPredicate(const std::string& predicate) override { predicate_ = predicate; }
  void setNotificationBatchingInterval(double seconds) override { interval_ = seconds; }
  // Only notes the start. Results come when the test calls finish_gathering() or change().
  bool startQuery() override {
    started_ = true;
    return true;
  }
  void stopQuery() override { stopped_ = true; }
  void disableUpdates() override { ++disables_; }
  void enableUpdates() override { ++enables_; }
  MetadataItems results() const override {
    std::lock_guard<std::mutex> hold(lock_);
    return results_;
  }
  void observeResults(std::function<void(const ResultsChange&)> observer) override {
    std::lock_guard<std::mutex> hold(lock_);
    observer_ = std::move(observer);
  }

  // Test side: the first gathering, then changes, as the platform sends them.
  void finish_gathering(MetadataItems results) {
    // Results are replaced before the notification is posted, so a handler that reads results()
    // finds the finished set. The query itself is the notification's object, which lets observers
    // tell queries apart. Capturing by reference works because on_main returns only after the
    // block has run.
    on_main([&] {
      set_results(std::move(results));
      kit::notify::Center::default_center().post(NSMetadataQueryDidFinishGatheringNotification, this);
    });
  }
  void change(KeyValueChange kind, MetadataItems results, MetadataItems new_values, MetadataItems old_values = {}) {
    on_main([&] {
      set_results(std::move(results));
      std::function<void(const ResultsChange&)> observer;
      {
        std::lock_guard<std::mutex> hold(lock_);
        // Copies the observer under the lock and calls it without: the observer may call results()
        // or observeResults(), which take the same mutex.
        observer = observer_;
      }
      // Without an observer the change is still visible through results(), but nobody is told.
      if (observer) observer(ResultsChange{kind, std::move(new_values), std::move(old_values)});
    });
  }
  bool observed() {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<bool>(observer_);
  }

  std::vector<std::string> scopes_;
  std::string predicate_;
  double interval_ = 0;
  std::atomic<bool> started_{false}, stopped_{false};
  std::atomic<int> disables_{0}, enables_{0};

 private:
  void set_results(MetadataItems results) {
    std::lock_guard<std::mutex> hold(lock_);
    results_ = std::move(results);
  }
  mutable std::mutex lock_;
  MetadataItems results_;
  std::function<void(const ResultsChange&)> observer_;
};

class FakeQueries {
 public:
  // The list shares ownership with the caller, so a test can still inspect a query after the code
  // under test has let go of it.
  std::shared_ptr<MetadataQuery> make() {
    auto query = std::make_shared<FakeMetadataQuery>();
    std::lock_guard<std::mutex> hold(lock_);
    made_.push_back(query);
    changed_.notify_all();
    return query;
  }
  bool wait_for(std::size_t n) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, kPatience, [&] { return made_.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard<std::mutex> hold(lock_);
    return made_.size();
  }
  std::shared_ptr<FakeMetadataQuery> at(std::size_t i) {
    std::lock_guard<std::mutex> hold(lock_);
    // Throws std::out_of_range for a query not made yet; call wait_for(i + 1) first.
    return made_.at(i);
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<FakeMetadataQuery>> made_;
};

// Cloud moves are plain moves here; everything is recorded.
class FakeFileManager final : public UbiquitousFileManager {
 public:
  std::optional<std::string> setUbiquitous(bool ubiquitous, const kit::UrlRef& item,
                                           const kit::UrlRef& destination) override {
    // Recorded before the move, so the event proves the attempt and not that the file has arrived.
    // Moving /a to /b with true reads "setUbiquitous 1 /a -> /b".
    calls.add("setUbiquitous " + std::to_string(ubiquitous) + " " + item->file_system_path() + " -> " +
              destination->file_system_path());
    std::error_code error;
    std::filesystem::rename(item->file_system_path(), destination->file_system_path(), error);
    // An error text means failure and nullopt means success.
    return error ? std::optional<std::string>(error.message()) : std::nullopt;
  }
  std::optional<std::string> evictUbiquitousItemAtURL(const kit::UrlRef& item) override {
    calls.add("evict " + item->file_system_path());
    // Answers with an error text each time and leaves the file where it is, so callers take their
    // failure path.
    return "not downloaded";
  }
  std::optional<std::string> startDownloadingUbiquitousItemAtURL(const kit::UrlRef& item) override {
    // Reports success without fetching anything; a test that needs a downloaded state sets the
    // resource values itself.
    calls.add("download " + item->file_system_path());
    return std::nullopt;
  }
  Events calls;
};

class FakeResourceValues final : public URLResourceValues {
 public:
  std::optional<kit::Value> resourceValue(const kit::UrlRef& url, std::string_view key) override {
    return find(url, key, false);
  }
  std::optional<kit::Value> promisedItemResourceValue(const kit::UrlRef& url, std::string_view key) override {
    return find(url, key, true);
  }
  bool setResourceValue(const kit::UrlRef& url, std::string_view key, const kit::Value& value) override {
    set(url->file_system_path(), std::string(key), value);
    // The value just written is read back by later queries, as it goes into the same map that the
    // test fills.
    return true;
  }
  // A value for both the plain and the promised-item query.
  void set(const std::string& path, const std::string& key, kit::Value value) {
    std::lock_guard<std::mutex> hold(lock_);
    values_[{path, key}] = std::move(value);
  }
  void set_promised_only(const std::string& path, const std::string& key, kit::Value value) {
    std::lock_guard<std::mutex> hold(lock_);
    promised_[{path, key}] = std::move(value);
  }

 private:
  // A promised query looks in the promised map first and falls back to the common one; a plain
  // query sees only the common one. With 1 set for both and 2 as promised only, the plain query
  // gives 1 and the promised one 2.
  std::optional<kit::Value> find(const kit::UrlRef& url, std::string_view key, bool promised) {
    std::lock_guard<std::mutex> hold(lock_);
    const std::pair<std::string, std::string> at{url->file_system_path(), std::string(key)};
    if (promised) {
      if (const auto it = promised_.find(at); it != promised_.end()) return it->second;
    }
    const auto it = values_.find(at);
    // An unknown key gives an empty value and not nullopt, so a query here never looks like a
    // failed one.
    return it != values_.end() ? it->second : kit::Value();
  }
  std::mutex lock_;
  std::map<std::pair<std::string, std::string>, kit::Value> values_, promised_;
};

// Versions are files of their own; replacing moves the file into place.
class FakeFileVersion final : public FileVersion {
 public:
  // Keeps a reference to the log, which must outlive the version's use.
  FakeFileVersion(kit::UrlRef url, Events& log) : url_(std::move(url)), log_(log) {}
  kit::UrlRef URL() const override { return url_; }
  bool replaceItemAtURL(const kit::UrlRef& url, std::uint32_t options) override {
    log_.add("replace " + url_->file_system_path() + " -> " + url->file_system_path() + " options " +
             std::to_string(options));
    std::error_code error;
    // Success takes the file away from the version's own path, so replacing a second time from the
    // same version fails and a later removal returns false.
    std::filesystem::rename(url_->file_system_path(), url->file_system_path(), error);
    return !error;
  }
  bool removeAndReturnError() override {
    log_.add("remove " + url_->file_system_path());
    // False when there was no such file. This overload throws on other file system errors.
    return std::filesystem::remove(url_->file_system_path());
  }

 private:
  kit::UrlRef url_;
  Events& log_;
};

class FakeFileVersions final : public FileVersions {
 public:
  FileVersionRef currentVersionOfItemAtURL(const kit::UrlRef& url) override {
    const auto it = current.find(url->file_system_path());
    return it != current.end() ? it->second : nullptr;
  }
  std::vector<FileVersionRef> unresolvedConflictVersionsOfItemAtURL(const kit::UrlRef& url) override {
    const auto it = conflicts.find(url->file_system_path());
    return it != conflicts.end() ? it->second : std::vector<FileVersionRef>{};
  }
  // Neither map is locked: fill them before other threads start asking.
  std::map<std::string, FileVersionRef> current;
  std::map<std::string, std::vector<FileVersionRef>> conflicts;
  Events log;
};

// A full set of fakes, with the process's real file coordination.
struct FakeCloud {
  std::shared_ptr<FakeKeyValueStore> store = std::make_shared<FakeKeyValueStore>();
  std::shared_ptr<FakeAccount> account = std::make_shared<FakeAccount>();
  std::shared_ptr<FakeQueries> queries = std::make_shared<FakeQueries>();
  std::shared_ptr<FakeFileManager> files = std::make_shared<FakeFileManager>();
  std::shared_ptr<FakeResourceValues> resources = std::make_shared<FakeResourceValues>();
  std::shared_ptr<FakeFileVersions> versions = std::make_shared<FakeFileVersions>();

  CloudServices services() const {
    // Each call builds a new set around the same fakes. The factory holds its own share of the
    // queries object and so does not depend on this struct staying alive.
    return CloudServices{store,
                         account,
                         [queries = queries] { return queries->make(); },
                         files,
                         resources,
                         versions,
                         FileCoordination::system()};
  }
};

// A scratch container folder, signed in, with a full set of fakes.
struct CloudContainer {
  CloudContainer() {
    // canonical() resolves symbolic links in the scratch path, so the container's path has no
    // links left in it. It needs an existing path, which is why the folder name is appended
    // afterwards.
    container = std::filesystem::canonical(scratch.path()) / "container";
    std::filesystem::create_directory(container);
    cloud.account->set_container(kit::Url::from_path(container.string(), true));
    cloud.account->set_token(std::make_shared<UbiquityIdentityToken>("someone"));
  }
  // Declared first, so it is built before the fakes that are given paths into it and destroyed
  // after them.
  kit::file_testing::Scratch scratch;
  std::filesystem::path container;
  FakeCloud cloud;
};

// A metadata item for a file.
inline MetadataItemRef item_at(const std::filesystem::path& path, kit::Dict attributes = {}) {
  // Overwrites a name passed in by the caller: /c/Song.x always yields "Song.x". The URL travels
  // in a map of its own beside the attributes, and the file need not exist.
  attributes.set(NSMetadataItemFSNameKey, path.filename().string());
  return std::make_shared<MetadataItem>(
      std::move(attributes),
      std::map<std::string, kit::UrlRef>{{NSMetadataItemURLKey, kit::Url::from_path(path.string(), false)}});
}

}  // namespace kit::locks_and_cloud::testing
