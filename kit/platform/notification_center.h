#pragma once
// Named notifications of the kit: a poster names the notification, the object
// it is about (any pointer, compared by address, never dereferenced) and a
// dictionary of details; observers registered for that name (and, when they
// give one, that object) are called.
//
// - An observer without a queue runs on the posting thread, inside post(); one
//   with a queue has the call queued there (post() returns without waiting).
// - Observers run in the order they were added.
// - Once remove_observer() returns, the observer is not called again; a call
//   already running on another thread is waited for, so an owner may remove its
//   observer in its destructor. Removing an observer from inside its own call is
//   allowed (that call finishes).
// Thread-safe.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/export.h"
#include "kit/platform/dispatch.h"
#include "kit/platform/value.h"

namespace kit::notify {

struct Notification {
  std::string name;
  const void* object = nullptr;  // what the notification is about; may be null
  Dict user_info;
};

using Observer = std::function<void(const Notification&)>;

class CW_EXPORT Center {
 public:
  // The process-wide center.
  static Center& default_center();

  Center();
  ~Center();
  Center(const Center&) = delete;
  Center& operator=(const Center&) = delete;

  // Calls `observer` for every notification named `name` whose object is
  // `object` (null: any object). An empty `queue` handle: on the posting thread.
  // Returns a token for remove_observer.
  std::uint64_t add_observer(std::string name, const void* object, dispatch::Queue queue, Observer observer);
  // Unknown tokens are ignored.
  void remove_observer(std::uint64_t token);

  void post(const std::string& name, const void* object = nullptr, const Dict& user_info = {});

 private:
  struct Entry;
  std::mutex lock_;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::uint64_t next_token_ = 1;
};

}  // namespace kit::notify
