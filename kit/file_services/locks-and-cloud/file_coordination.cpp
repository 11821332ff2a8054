/*
 * Coordinates access to files on two levels. Against other processes it takes an exclusive flock
 * on a per-item lock file in a private folder; within the process it asks the item's registered
 * presenters to let go and waits for their answers. coordinate() does both in that order, runs the
 * accessor, queues the presenters' reacquirers and then drops the flocks. Flocks are counted per
 * process, so two coordinations of one item in this process share a flock and do not exclude each
 * other through it.
 */
#include "kit/file_services/locks-and-cloud/file_coordination.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "kit/file_services/locks-and-cloud/path_key.h"

namespace kit::locks_and_cloud {
namespace {

// Takes the code as an argument because building the message could change errno.
CoordinationError errno_error(int code, const std::string& what) {
  return CoordinationError{code, what + ": " + std::strerror(code)};
}

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Read once: configuration comes from the environment at start.
const std::string& lock_folder_path() {
  // Processes exclude each other only when they arrive at the same path, so their environments
  // must agree. With only HOME=/home/u set, the result is /home/u/.cache/cwfiles-locks.
  static const std::string path = [] {
    std::string base = env_text("XDG_RUNTIME_DIR");
    if (base.empty()) base = env_text("XDG_CACHE_HOME");
    if (base.empty()) {
      std::string home = env_text("HOME");
      if (home.empty()) {
        if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) home = pw->pw_dir;
      }
      base = home + "/.cache";
    }
    return base + "/cwfiles-locks";
  }();
  return path;
}

// Creates `path` and missing parents (0700), then insists on a real folder of
// ours that nobody else can enter: lock files elsewhere could be swapped under us.
std::optional<CoordinationError> make_private_folder(const std::string& path) {
  // Starts the search at 1 to skip the leading slash: "/a/b/c" creates "/a" and "/a/b" here, and
  // the full path after the loop.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string parent = path.substr(0, slash);
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return errno_error(errno, "cannot create " + parent);
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno_error(errno, "cannot create " + path);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the folder's place fails the directory
  // test instead of passing for its target.
  if (::lstat(path.c_str(), &st) != 0) return errno_error(errno, "cannot inspect " + path);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return CoordinationError{EPERM, "lock folder " + path + " is not a folder owned by this user"};
  }
  // mkdir leaves an existing folder's mode alone. A folder found with 0755 has group and other
  // bits set and is narrowed to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
    return errno_error(errno, "cannot restrict " + path);
  }
  return std::nullopt;
}

// One flock per item for the whole process, counted, so that the process's own
// holds never wait for each other.
class ProcessLocks {
 public:
  static ProcessLocks& instance() {
    static ProcessLocks* locks = new ProcessLocks;  // holds may end during exit
    return *locks;
  }

  // Returns once this process holds the item's flock, raising the hold count if it already did.
  // Each success needs one release() with the same key.
  std::optional<CoordinationError> acquire(const std::string& key) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      // Looked up afresh each round, because a failed attempt erases the slot. The first waiter to
      // wake then gets a new slot and tries for itself.
      Slot& slot = slots_[key];
      if (slot.fd >= 0) {
        ++slot.holds;
        return std::nullopt;
      }
      if (!slot.acquiring) {
        slot.acquiring = true;
        break;
      }
      changed_.wait(hold);  // another thread of ours waits for the flock
    }
    // The flock can block for as long as another process holds it. Keeping lock_ meanwhile would
    // stall every other item, releases included.
    hold.unlock();
    int fd = -1;
    std::optional<CoordinationError> error = open_and_lock(key, fd);
    hold.lock();
    // The slot still exists: release() passes over slots without a descriptor, and only the
    // acquiring thread erases one on failure.
    Slot& slot = slots_[key];
    slot.acquiring = false;
    if (!error) {
      slot.fd = fd;
      slot.holds = 1;
    } else {
      slots_.erase(key);
    }
    // All keys share one condition variable, so every waiter has to wake and check its own slot.
    changed_.notify_all();
    return error;
  }

  void release(const std::string& key) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = slots_.find(key);
    if (it == slots_.end() || it->second.fd < 0) return;
    // With two holds the first release only counts down to 1; the second unlocks, closes and
    // forgets the slot. The lock file itself stays in the folder.
    if (--it->second.holds > 0) return;
    ::flock(it->second.fd, LOCK_UN);
    ::close(it->second.fd);
    slots_.erase(it);
  }

 private:
  // A descriptor of 0 or more means the flock is held and holds is at least 1. While acquiring is
  // set, one thread is working on the flock without lock_ and the others wait.
  struct Slot {
    long holds = 0;
    bool acquiring = false;
    int fd = -1;
  };

  std::optional<CoordinationError> open_and_lock(const std::string& key, int& fd) {
    {
      // Has its own mutex because lock_ is not held here. A failure leaves folder_ready_ false, so
      // the next attempt tries again.
      std::lock_guard<std::mutex> hold(folder_lock_);
      if (!folder_ready_) {
        if (auto error = make_private_folder(lock_folder_path())) return error;
        folder_ready_ = true;
      }
    }
    const std::string path = lock_folder_path() + "/" + key + ".lock";
    // O_NOFOLLOW refuses a symbolic link in the file's place. O_CLOEXEC keeps the descriptor out
    // of programs started later, which could otherwise keep the lock alive after this process has
    // died.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno_error(errno, "cannot open lock file " + path);
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which may overwrite errno.
      const int code = errno;
      ::close(fd);
      fd = -1;
      return errno_error(code, "cannot lock " + path);
    }
    return std::nullopt;
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, Slot> slots_;
  std::mutex folder_lock_;
  bool folder_ready_ = false;
};

// Holds on several items, taken in key order so that two processes taking the
// same pair cannot wait for each other.
class Holds {
 public:
  // Releases just the keys that were taken, so a take() that fails halfway gives back its earlier
  // ones.
  ~Holds() {
    for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) ProcessLocks::instance().release(*it);
  }
  std::optional<CoordinationError> take(std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    // Naming an item twice takes one hold: {b, a, b} becomes {a, b}.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (const auto& key : keys) {
      if (auto error = ProcessLocks::instance().acquire(key)) return error;
      keys_.push_back(key);
    }
    return std::nullopt;
  }

 private:
  std::vector<std::string> keys_;
};

std::optional<CoordinationError> check_file_url(const kit::UrlRef& url) {
  if (url && url->is_file_url() && !url->file_system_path().empty()) return std::nullopt;
  return CoordinationError{EINVAL, "not a file URL: " + (url ? url->text() : std::string("(none)"))};
}

class SystemCoordination final : public FileCoordination {
 public:
  // The key is computed once, here. A presenter whose URL changes later stays filed under the old
  // key until it is removed and added again.
  void addFilePresenter(const std::shared_ptr<FilePresenter>& presenter) override {
    if (!presenter) return;
    const kit::UrlRef url = presenter->presentedItemURL();
    if (!url) return;
    std::string key = registryKeyForURL(*url);
    std::lock_guard<std::mutex> hold(lock_);
    // Expired entries must go before addresses are compared; a new presenter allocated at a dead
    // one's address would otherwise pass for already registered.
    prune();
    for (const auto& entry : presenters_) {
      if (entry.raw == presenter.get()) return;
    }
    presenters_.push_back(Entry{std::move(key), presenter, presenter.get()});
  }

  void removeFilePresenter(const FilePresenter& presenter) override {
    std::lock_guard<std::mutex> hold(lock_);
    // Compares addresses, not weak pointers, so it also works while the presenter is being
    // destroyed and its weak pointer has expired.
    std::erase_if(presenters_, [&](const Entry& e) { return e.raw == &presenter || e.presenter.expired(); });
  }

  // The options play no part, and the accessor receives the caller's URL unchanged. The flock is
  // exclusive for reads as for writes; the writing flag only selects which request the presenters
  // get.
  std::optional<CoordinationError> coordinateReadingItemAtURL(const kit::UrlRef& url, std::uint32_t,
                                                              const FilePresenter* self,
                                                              const Accessor& accessor) override {
    if (auto error = check_file_url(url)) return error;
    return coordinate({registryKeyForURL(*url)}, false, self, [&] { accessor(url); });
  }

  std::optional<CoordinationError> coordinateWritingItemAtURL(const kit::UrlRef& url, std::uint32_t,
                                                              const FilePresenter* self,
                                                              const Accessor& accessor) override {
    if (auto error = check_file_url(url)) return error;
    return coordinate({registryKeyForURL(*url)}, true, self, [&] { accessor(url); });
  }

  std::optional<CoordinationError> coordinateWritingItemsAtURLs(const kit::UrlRef& first, std::uint32_t,
                                                                const kit::UrlRef& second, std::uint32_t,
                                                                const FilePresenter* self,
                                                                const Accessor2& accessor) override {
    // Both URLs are checked before any lock is taken or presenter asked.
    if (auto error = check_file_url(first)) return error;
    if (auto error = check_file_url(second)) return error;
    return coordinate({registryKeyForURL(*first), registryKeyForURL(*second)}, true, self,
                      [&] { accessor(first, second); });
  }

  // Takes only the flock and asks no presenter. The returned hold carries its own copy of the key
  // for the release.
  std::optional<ItemHold> holdItemAcrossProcesses(const kit::UrlRef& url, CoordinationError* error) override {
    auto failure = check_file_url(url);
    std::string key;
    if (!failure) {
      key = registryKeyForURL(*url);
      failure = ProcessLocks::instance().acquire(key);
    }
    if (failure) {
      if (error != nullptr) *error = *failure;
      return std::nullopt;
    }
    return ItemHold([key] { ProcessLocks::instance().release(key); });
  }

 private:
  // The weak pointer keeps registration from prolonging a presenter's life. The raw one serves
  // only as an identity and is never dereferenced.
  struct Entry {
    std::string key;
    std::weak_ptr<FilePresenter> presenter;
    const FilePresenter* raw;
  };

  // Call with lock_ held.
  void prune() {
    std::erase_if(presenters_, [](const Entry& e) { return e.presenter.expired(); });
  }

  // The shared pointers keep the presenters alive for the whole coordination. lock_ is free again
  // on return, so a presenter may register or unregister while it is being asked.
  std::vector<std::shared_ptr<FilePresenter>> presenters_of(const std::vector<std::string>& keys,
                                                            const FilePresenter* self) {
    std::vector<std::shared_ptr<FilePresenter>> found;
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& entry : presenters_) {
      if (entry.raw == self || std::find(keys.begin(), keys.end(), entry.key) == keys.end()) continue;
      if (auto presenter = entry.presenter.lock()) found.push_back(std::move(presenter));
    }
    return found;
  }

  static kit::dispatch::Queue queue_of(const FilePresenter& presenter) {
    kit::dispatch::Queue queue = presenter.presentedItemOperationQueue();
    return queue ? queue : kit::dispatch::Queue::global();
  }

  std::optional<CoordinationError> coordinate(const std::vector<std::string>& keys, bool writing,
                                              const FilePresenter* self, const std::function<void()>& run) {
    // Declared first so that it is destroyed last: the flocks outlive the accessor and the
    // queueing of the reacquirers, also when an exception passes through.
    Holds holds;
    if (auto error = holds.take(keys)) return error;

    // Ask every other presenter to let go and wait for each answer.
    struct Answer {
      std::mutex lock;
      bool answered = false;
      FilePresenter::Reacquirer reacquirer;
    };
    const auto presenters = presenters_of(keys, self);
    std::vector<std::shared_ptr<Answer>> answers;
    const kit::dispatch::Semaphore let_go;
    for (const auto& presenter : presenters) {
      auto answer = std::make_shared<Answer>();
      answers.push_back(answer);
      FilePresenter::Relinquisher relinquisher = [answer, let_go](FilePresenter::Reacquirer reacquirer) {
        {
          std::lock_guard<std::mutex> hold(answer->lock);
          // It must not signal either: with two presenters, one answering twice would satisfy both
          // waits while the other still uses the item.
          if (answer->answered) return;  // a second answer changes nothing
          answer->answered = true;
          answer->reacquirer = std::move(reacquirer);
        }
        let_go.signal();
      };
      queue_of(*presenter).async([presenter, writing, relinquisher = std::move(relinquisher)]() mutable {
        if (writing) {
          presenter->relinquishPresentedItemToWriter(std::move(relinquisher));
        } else {
          presenter->relinquishPresentedItemToReader(std::move(relinquisher));
        }
      });
    }
    // One signal per presenter, without a time limit, so each must call its relinquisher. The
    // calling thread must not be occupying a presenter's serial queue, or that request could never
    // run.
    for (std::size_t i = 0; i < presenters.size(); ++i) let_go.wait();

    const auto reacquire = [&] {
      for (std::size_t i = 0; i < presenters.size(); ++i) {
        FilePresenter::Reacquirer reacquirer;
        {
          std::lock_guard<std::mutex> hold(answers[i]->lock);
          reacquirer = std::move(answers[i]->reacquirer);
        }
        // A presenter may answer without a reacquirer. The others are only queued, so the
        // coordination does not wait for them to run.
        if (reacquirer) queue_of(*presenters[i]).async(std::move(reacquirer));
      }
    };
    // Presenters that let go have to get the item back even when the accessor throws.
    try {
      run();
    } catch (...) {
      reacquire();
      throw;
    }
    reacquire();
    return std::nullopt;
  }

  std::mutex lock_;
  std::vector<Entry> presenters_;
};

}  // namespace

FilePresenter::~FilePresenter() = default;
FileCoordination::~FileCoordination() = default;

std::shared_ptr<FileCoordination> FileCoordination::system() {
  // Never destroyed: locks may still release during exit.
  static const auto* coordination = new std::shared_ptr<FileCoordination>(std::make_shared<SystemCoordination>());
  return *coordination;
}

// Only computes the path; the folder is created when the first lock file is needed.
std::string crossProcessLockFolder() { return lock_folder_path(); }

}  // namespace kit::locks_and_cloud
