/*
 * Caches what the platform says about the user's cloud container and identity token, and passes
 * token changes on to observers. The public methods work on a State behind a shared_ptr, which
 * queued refreshes copy and the notification handler reaches through a weak_ptr. A refresh writes
 * the URL and the drive flag under one lock. The token has its own lock, so asking whether an
 * account is configured does not wait for a container lookup. A change goes from the notification
 * to identity_changed, then to the observers and, if so set, to a refresh.
 */
#include "kit/file_services/locks-and-cloud/storage_utility.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "kit/platform/dispatch.h"
#include "kit/platform/notification_center.h"

namespace kit::locks_and_cloud {

CWNimbraAccountObserverProtocol::~CWNimbraAccountObserverProtocol() = default;
void CWNimbraAccountObserverProtocol::NimbraTokenChanged(const IdentityTokenRef&) {}

void NimbraObserverList::add(const std::shared_ptr<CWNimbraAccountObserverProtocol>& observer) {
  if (!observer) return;
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& entry : entries_) {
    // An expired entry locks to null and so cannot match the non-null observer being added.
    if (entry.lock() == observer) return;
  }
  entries_.push_back(observer);
}

void NimbraObserverList::remove(const CWNimbraAccountObserverProtocol* observer) {
  std::lock_guard<std::mutex> hold(lock_);
  // Compares live objects by address. An expired entry compares as null, so a null argument takes
  // out the first expired entry, if there is one.
  const auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.lock().get() == observer; });
  if (it != entries_.end()) entries_.erase(it);
}

// Callers walk this copy with lock_ released, so an observer may add or remove entries from inside
// its callback. The shared_ptrs keep the observers alive during the walk, and one removed
// meanwhile can still get that call.
std::vector<std::shared_ptr<CWNimbraAccountObserverProtocol>> NimbraObserverList::snapshot() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::shared_ptr<CWNimbraAccountObserverProtocol>> alive;
  for (const auto& entry : entries_) {
    if (auto observer = entry.lock()) alive.push_back(std::move(observer));
  }
  return alive;
}

namespace {

// Made on first use and never deleted, so the list stays valid for callbacks during process exit.
NimbraObserverList& class_observers() {
  static auto* list = new NimbraObserverList;
  return *list;
}

}  // namespace

// What refreshes and notifications need; they hold it, so the utility may go
// while one is queued.
struct CWNimbraStorageUtility::State {
  // services and containerID are set before the notification handler is registered and only read
  // afterwards, so they need no lock.
  CloudServices services;
  std::optional<std::string> containerID;
  mutable std::mutex updateTokenLock;
  IdentityTokenRef ubiquityIdentityToken;
  mutable std::timed_mutex updateURLLock;  // held for the whole of a refresh
  // Guarded by updateURLLock, as is isNimbraDriveAccount. Null before the first refresh and after
  // one that finds no container.
  kit::UrlRef storageURL;
  bool isNimbraDriveAccount = false;
  // Being serial, it runs refreshes one at a time, in the order they were queued.
  kit::dispatch::Queue serialQueue = kit::dispatch::Queue::serial("");
  NimbraObserverList observers;
  std::atomic<bool> updateStorageAfterTokenChange{false};
  bool shared = false;

  // After true the caller holds updateURLLock and must unlock it itself. Zero and negative times
  // both mean a single attempt.
  bool lock_url(double seconds) const {
    if (seconds <= 0) return updateURLLock.try_lock();
    return updateURLLock.try_lock_for(std::chrono::duration<double>(seconds));
  }

  static void refresh(const std::shared_ptr<State>& state, std::function<void()> completion) {
    state->serialQueue.async([state, completion = std::move(completion)] {
      {
        std::lock_guard<std::timed_mutex> hold(state->updateURLLock);
        state->storageURL = state->services.account->URLForUbiquityContainerIdentifier(state->containerID);
        if (state->storageURL) {
          // A failed query keeps what the last one found.
          if (const auto name = state->services.account->containerDisplayName(state->storageURL)) {
            // The outer optional says whether the query worked, the inner one whether there is a
            // name: "Songs" sets the flag, an empty inner optional clears it.
            state->isNimbraDriveAccount = name->has_value();
          }
        }
      }
      // updateURLLock is already released here, so a completion may call the waiting reads. Held
      // any longer, it would block the main queue while this queue waits for that same main queue.
      if (completion) kit::dispatch::Queue::main().sync(completion);
    });
  }

  static void identity_changed(const std::shared_ptr<State>& state) {
    IdentityTokenRef token = state->services.account->ubiquityIdentityToken();
    {
      // The token is stored, and the lock released, before observers are told: a callback that
      // asks NimbraAccountIsConfigured() sees the new state and does not deadlock.
      std::lock_guard<std::mutex> hold(state->updateTokenLock);
      state->ubiquityIdentityToken = token;
    }
    NimbraObserverList& list = state->shared ? class_observers() : state->observers;
    for (const auto& observer : list.snapshot()) observer->NimbraTokenChanged(token);
    if (state->updateStorageAfterTokenChange) refresh(state, nullptr);
  }
};

CWNimbraStorageUtility::CWNimbraStorageUtility(std::optional<std::string> containerIdentifier,
                                               const CloudServices& services)
    : state_(std::make_shared<State>()) {
  state_->services = services;
  state_->containerID = std::move(containerIdentifier);
  state_->ubiquityIdentityToken = services.account->ubiquityIdentityToken();
  // Registered last, since the handler may run on another thread as soon as it is known. The
  // weak_ptr keeps the registration from prolonging the State's life.
  identityObserver_ = kit::notify::Center::default_center().add_observer(
      NSUbiquityIdentityDidChangeNotification, nullptr, {},
      [weak = std::weak_ptr<State>(state_)](const kit::notify::Notification&) {
        if (auto state = weak.lock()) State::identity_changed(state);
      });
}

CWNimbraStorageUtility::~CWNimbraStorageUtility() {
  kit::notify::Center::default_center().remove_observer(identityObserver_);
}

CWNimbraStorageUtility& CWNimbraStorageUtility::sharedNimbraStorageUtility() {
  // The lambda runs once even when first calls race. The instance is never destroyed, so its
  // registration lasts as long as the process.
  static auto* shared = [] {
    auto* utility = new CWNimbraStorageUtility();
    utility->state_->shared = true;
    utility->setUpdateStorageAfterTokenChange(true);
    utility->updateStorageInfo(nullptr);
    return utility;
  }();
  return *shared;
}

bool CWNimbraStorageUtility::NimbraAccountIsConfigured(const CloudServices& services) {
  return services.account->ubiquityIdentityToken() != nullptr;
}

// Answers from the stored token, which moves only with a notification, so it can differ from the
// static form until that arrives.
bool CWNimbraStorageUtility::NimbraAccountIsConfigured() const {
  std::lock_guard<std::mutex> hold(state_->updateTokenLock);
  return state_->ubiquityIdentityToken != nullptr;
}

void CWNimbraStorageUtility::updateStorageInfo(std::function<void()> completion) {
  State::refresh(state_, std::move(completion));
}

// True with a null URL means that no container is known. A null `url` only tests whether the lock
// can be had.
bool CWNimbraStorageUtility::storageURL(kit::UrlRef* url, double maxWaitingTime) const {
  if (!state_->lock_url(maxWaitingTime)) return false;
  if (url != nullptr) *url = state_->storageURL;
  state_->updateURLLock.unlock();
  return true;
}

bool CWNimbraStorageUtility::isNimbraDriveAccount(bool* drive, double maxWaitingTime) const {
  if (!state_->lock_url(maxWaitingTime)) return false;
  if (drive != nullptr) *drive = state_->isNimbraDriveAccount;
  state_->updateURLLock.unlock();
  return true;
}

// Waits for a refresh that is running, not for one still queued: in that case the earlier value
// comes back.
kit::UrlRef CWNimbraStorageUtility::storageURL() const {
  std::lock_guard<std::timed_mutex> hold(state_->updateURLLock);
  return state_->storageURL;
}

bool CWNimbraStorageUtility::isNimbraDriveAccount() const {
  std::lock_guard<std::timed_mutex> hold(state_->updateURLLock);
  return state_->isNimbraDriveAccount;
}

void CWNimbraStorageUtility::addNimbraAccountObserver(
    const std::shared_ptr<CWNimbraAccountObserverProtocol>& observer) {
  addNimbraAccountObserver(observer, state_->observers);
}

void CWNimbraStorageUtility::removeNimbraAccountObserver(const CWNimbraAccountObserverProtocol* observer) {
  removeNimbraAccountObserver(observer, state_->observers);
}

void CWNimbraStorageUtility::addClassNimbraAccountObserver(
    const std::shared_ptr<CWNimbraAccountObserverProtocol>& observer) {
  // This list exists apart from the shared instance, so observers can be added first, but they
  // hear of changes only once that instance is made.
  addNimbraAccountObserver(observer, class_observers());
}

void CWNimbraStorageUtility::removeClassNimbraAccountObserver(const CWNimbraAccountObserverProtocol* observer) {
  removeNimbraAccountObserver(observer, class_observers());
}

void CWNimbraStorageUtility::addNimbraAccountObserver(const std::shared_ptr<CWNimbraAccountObserverProtocol>& observer,
                                                      NimbraObserverList& storageArray) {
  storageArray.add(observer);
}

void CWNimbraStorageUtility::removeNimbraAccountObserver(const CWNimbraAccountObserverProtocol* observer,
                                                         NimbraObserverList& storageArray) {
  storageArray.remove(observer);
}

bool CWNimbraStorageUtility::updateStorageAfterTokenChange() const { return state_->updateStorageAfterTokenChange; }

void CWNimbraStorageUtility::setUpdateStorageAfterTokenChange(bool value) {
  state_->updateStorageAfterTokenChange = value;
}

}  // namespace kit::locks_and_cloud
