#pragma once
// One lock per song folder (WORK/outputs/<output_slug>). Every request for a
// song shares that folder and the song's stored upload: the render, stems,
// sections and structure routes hold the song's lock from before they store the
// upload until their work is done, so two jobs on one song run one after the
// other and never rewrite each other's files. Jobs on different songs never wait
// for each other.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace tb::engine {

class SongFolderLock {
 public:
  // Blocks until no other holder of `folder` is left, then holds it until
  // destruction. Folders are told apart by their absolute, lexically normal
  // path (links are not resolved: callers build the path the same way).
  // Not reentrant: a thread that already holds `folder` must not ask again.
  explicit SongFolderLock(const std::filesystem::path& folder);
  ~SongFolderLock();
  SongFolderLock(const SongFolderLock&) = delete;
  SongFolderLock& operator=(const SongFolderLock&) = delete;

  const std::string& key() const { return key_; }

 private:
  std::string key_;
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> hold_;
};

}  // namespace tb::engine
