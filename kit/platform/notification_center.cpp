/*
 * Keeps a list of observers and delivers posted notifications to those that match. post copies the
 * matching entries under the center's lock and delivers after releasing it, so observers may call
 * back into the center. Each entry has its own lock and removed flag, which also stop deliveries
 * that were copied or queued before a removal.
 */
#include "kit/platform/notification_center.h"

#include <algorithm>

namespace kit::notify {

struct Center::Entry {
  std::uint64_t token = 0;
  std::string name;
  const void* object = nullptr;
  dispatch::Queue queue;
  Observer observer;
  // Held while the observer runs, so that removal waits for a call on another
  // thread; recursive, so that an observer may remove itself.
  std::recursive_mutex calling;
  // Guarded by calling, not by the center's lock.
  bool removed = false;

  void deliver(const Notification& note) {
    std::lock_guard<std::recursive_mutex> hold(calling);
    if (!removed) observer(note);
  }
};

Center& Center::default_center() {
  static Center* center = new Center;  // never destroyed: posts may come during exit
  return *center;
}

Center::Center() = default;
Center::~Center() = default;

std::uint64_t Center::add_observer(std::string name, const void* object, dispatch::Queue queue, Observer observer) {
  auto entry = std::make_shared<Entry>();
  entry->name = std::move(name);
  entry->object = object;
  entry->queue = std::move(queue);
  entry->observer = std::move(observer);
  std::lock_guard<std::mutex> hold(lock_);
  // Tokens count up from 1 under the lock, so list order is also token order.
  entry->token = next_token_++;
  entries_.push_back(entry);
  return entry->token;
}

void Center::remove_observer(std::uint64_t token) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->token == token; });
    if (it == entries_.end()) return;
    entry = *it;
    entries_.erase(it);
  }
  // Taken only after lock_ is released: a running observer may need lock_ to finish, and waiting
  // for it with lock_ held would deadlock.
  std::lock_guard<std::recursive_mutex> hold(entry->calling);
  entry->removed = true;
}

void Center::post(const std::string& name, const void* object, const Dict& user_info) {
  std::vector<std::shared_ptr<Entry>> matching;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& entry : entries_) {
      if (entry->name == name && (entry->object == nullptr || entry->object == object)) matching.push_back(entry);
    }
  }
  if (matching.empty()) return;
  // One shared copy, since queued deliveries can outlive the arguments of post.
  const auto note = std::make_shared<const Notification>(Notification{name, object, user_info});
  for (const auto& entry : matching) {
    if (entry->queue) {
      entry->queue.async([entry, note] { entry->deliver(*note); });
    } else {
      entry->deliver(*note);
    }
  }
}

}  // namespace kit::notify
