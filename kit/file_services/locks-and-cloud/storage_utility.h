#pragma once
// The user's cloud document storage: is an account signed in, where is the
// application's container on disk, is it on the cloud drive.
//
// A refresh looks the container up on the utility's own serial queue while it
// holds the URL mutex, so readers either wait for it (storageURL()), wait a
// bounded time or do not wait at all (storageURL(&url, seconds), 0 seconds: one
// attempt). A refresh's completion runs on the main queue while the serial
// queue waits for it: the main queue must never wait for a refresh.
//
// Account changes (NSUbiquityIdentityDidChangeNotification on the default
// notification center) update the stored token on the posting thread and
// reach the observers: those of the shared instance through the class-level
// list, those of any other instance through its own list; with
// updateStorageAfterTokenChange a refresh follows. Observers are held without
// ownership. Identity tokens are never logged or printed.
//
// Thread-safe.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/export.h"
#include "kit/file_services/locks-and-cloud/cloud_services.h"

namespace kit::locks_and_cloud {

// Told about a new identity token (none when signed out).
class CW_EXPORT CWNimbraAccountObserverProtocol {
 public:
  virtual ~CWNimbraAccountObserverProtocol();
  virtual void NimbraTokenChanged(const IdentityTokenRef& token);
};

// Observers held without ownership, in the order added.
class CW_EXPORT NimbraObserverList {
 public:
  // Appends `observer` unless the list holds it already; none: nothing.
  void add(const std::shared_ptr<CWNimbraAccountObserverProtocol>& observer);
  // Removes the first entry that is `observer`.
  void remove(const CWNimbraAccountObserverProtocol* observer);
  // The observers still alive, in order.
  std::vector<std::shared_ptr<CWNimbraAccountObserverProtocol>> snapshot() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::weak_ptr<CWNimbraAccountObserverProtocol>> entries_;
};

class CW_EXPORT CWNimbraStorageUtility {
 public:
  // initWithContainerIdentifier: (none: the application's default container).
  explicit CWNimbraStorageUtility(std::optional<std::string> containerIdentifier = std::nullopt,
                                  const CloudServices& services = CloudServices::system());
  ~CWNimbraStorageUtility();
  CWNimbraStorageUtility(const CWNimbraStorageUtility&) = delete;
  CWNimbraStorageUtility& operator=(const CWNimbraStorageUtility&) = delete;

  // The process-wide instance: default container, refresh after account
  // changes, a first refresh started when made.
  static CWNimbraStorageUtility& sharedNimbraStorageUtility();

  // Whether `services`' platform reports an identity token now.
  static bool NimbraAccountIsConfigured(const CloudServices& services);
  // Whether this utility holds a token.
  bool NimbraAccountIsConfigured() const;

  // Queues one refresh; `completion` (may be empty) then runs on the main queue.
  void updateStorageInfo(std::function<void()> completion);

  // Bounded reads: false, writing nothing, when the URL mutex could not be
  // taken within `maxWaitingTime` seconds (0: one attempt).
  bool storageURL(kit::UrlRef* url, double maxWaitingTime) const;
  bool isNimbraDriveAccount(bool* drive, double maxWaitingTime) const;
  // Waiting reads.
  kit::UrlRef storageURL() const;
  bool isNimbraDriveAccount() const;

  void addNimbraAccountObserver(const std::shared_ptr<CWNimbraAccountObserverProtocol>& observer);
  void removeNimbraAccountObserver(const CWNimbraAccountObserverProtocol* observer);
  // The class-level list, which the shared instance reports to.
  static void addClassNimbraAccountObserver(const std::shared_ptr<CWNimbraAccountObserverProtocol>& observer);
  static void removeClassNimbraAccountObserver(const CWNimbraAccountObserverProtocol* observer);
  // The list forms behind both.
  static void addNimbraAccountObserver(const std::shared_ptr<CWNimbraAccountObserverProtocol>& observer,
                                       NimbraObserverList& storageArray);
  static void removeNimbraAccountObserver(const CWNimbraAccountObserverProtocol* observer,
                                          NimbraObserverList& storageArray);

  bool updateStorageAfterTokenChange() const;
  void setUpdateStorageAfterTokenChange(bool value);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::uint64_t identityObserver_ = 0;
};

}  // namespace kit::locks_and_cloud
