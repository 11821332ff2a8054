// Song folder locks: a process-wide registry of one mutex per folder in use.
#include "tb/song_folder_lock.h"

#include <map>

namespace tb::engine {
namespace {

// Folder key -> its mutex while any request holds or waits for it; entries go
// when their last holder does, so the registry never grows with the songs seen.
struct Registry {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<std::mutex>> folders;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

namespace {

std::string folder_key(const std::filesystem::path& folder) {
  std::filesystem::path path = std::filesystem::absolute(folder).lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();  // "a/b/" is "a/b"
  return path.string();
}

}  // namespace

SongFolderLock::SongFolderLock(const std::filesystem::path& folder) : key_(folder_key(folder)) {
  {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    std::weak_ptr<std::mutex>& entry = r.folders[key_];
    mutex_ = entry.lock();
    if (!mutex_) {
      mutex_ = std::make_shared<std::mutex>();
      entry = mutex_;
    }
  }
  hold_ = std::unique_lock(*mutex_);  // waits outside the registry's lock
}

SongFolderLock::~SongFolderLock() {
  hold_.unlock();
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  mutex_.reset();
  const auto it = r.folders.find(key_);
  if (it != r.folders.end() && it->second.expired()) r.folders.erase(it);
}

}  // namespace tb::engine
