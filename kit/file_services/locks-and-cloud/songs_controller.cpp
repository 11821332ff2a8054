/*
 * Filters the base controller's cloud files down to songs by their extension and keeps three such
 * lists, each with its own stale flag, under monitor_. Invalidating raises the flags, and the next
 * request for a list rebuilds it; look-ups, counts and the has-songs answer read these lists. A
 * has-songs question asked before the first query result waits in one process-wide slot, which the
 * query handler empties. Moves, renames, deletions and conflict resolution work on URLs instead,
 * mostly inside coordination blocks, and do not touch the lists themselves.
 */
#include "kit/file_services/locks-and-cloud/songs_controller.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <locale>
#include <mutex>

#include "kit/platform/bundle.h"
#include "kit/platform/plist.h"

namespace kit::locks_and_cloud {
namespace {

namespace fs = std::filesystem;

// A null URL becomes an empty path, which item_exists, standardized and extension_of accept, so
// their callers need no null check of their own.
std::string path_of(const kit::UrlRef& url) { return url ? url->file_system_path() : std::string(); }

bool item_exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link whose target is gone still counts as an item,
  // both as a source and as a taken destination.
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

// The file manager's move: refuses a destination that exists.
bool move_item(const kit::UrlRef& from, const kit::UrlRef& to) {
  const std::string source = path_of(from), target = path_of(to);
  // A plain rename would silently replace an existing file, so a taken target has to be refused
  // before it.
  if (!item_exists(source) || target.empty() || item_exists(target)) return false;
  std::error_code error;
  fs::rename(source, target, error);
  // A rename cannot cross file systems. The item is then copied, with links kept as links, and the
  // source goes only after the copy succeeded; any other rename error goes straight to the return.
  if (error == std::errc::cross_device_link) {
    fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    if (!error) fs::remove_all(source, error);
  }
  return !error;
}

bool remove_item(const kit::UrlRef& url) {
  const std::string path = path_of(url);
  // remove_all reports no error for a path that is absent, so a missing item has to be turned into
  // false here.
  if (!item_exists(path)) return false;
  std::error_code error;
  fs::remove_all(path, error);
  return !error;
}

// "P" standardised: "." and ".." components and repeated separators go.
std::string standardized(const std::string& path) {
  if (path.empty()) return path;
  // This is purely textual: the disk is not read and symbolic links are not resolved. "/a/./b//c/"
  // becomes "/a/b/c/" and the loop then drops the last slash, while the root "/" survives because
  // of the size check.
  std::string text = fs::path(path).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Takes what follows the last dot, without folding case: "Mix.v2.brim" gives "brim" and "B.BRIM"
// gives "BRIM". A name without a dot, or whose only dot is its first character, such as ".brim",
// has no extension.
std::string extension_of(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  const auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
}

// The slot of the asynchronous song question, shared by every songs controller.
std::mutex pending_lock;
// The slot is allocated once and never freed, so it stays usable while static objects are being
// destroyed at exit. Hold pending_lock around every use of the returned reference.
std::function<void(bool)>& pending_question() {
  static auto* slot = new std::function<void(bool)>;
  return *slot;
}

// Returns only when the work has run, so the work may refer to the caller's locals. On the main
// queue it is called directly, because a synchronous wait of that queue for itself would never
// end.
void run_on_main(const std::function<void()>& work) {
  const kit::dispatch::Queue main = kit::dispatch::Queue::main();
  if (main.is_current()) {
    work();
  } else {
    main.sync(work);
  }
}

// Reads the identifier from the bundle's Info.plist. A missing file, an unreadable plist, a root
// that is not a dictionary, or an absent or non-string entry each end as nullopt.
std::optional<std::string> main_bundle_identifier() {
  const auto info = kit::Bundle::main().resource_path("Info", "plist");
  if (!info) return std::nullopt;
  std::ifstream in(*info, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto plist = kit::plist::read(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  const kit::Dict* dict = plist ? plist->as_dict() : nullptr;
  const kit::Value* identifier = dict != nullptr ? dict->find("CFBundleIdentifier") : nullptr;
  const std::string* text = identifier != nullptr ? identifier->as_string() : nullptr;
  // The text belongs to the local plist, so it is copied before that goes out of scope.
  return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace

bool CWBasicUbiquitySongsController::isSketchApplication() {
  // The static is initialised once, even with several threads arriving together. An absent
  // identifier compares unequal to the string and so gives false.
  static const bool sketch = main_bundle_identifier() == "com.vorel.tunejotter";
  return sketch;
}

void CWBasicUbiquitySongsController::invalidateItemCaches() {
  {
    // The old lists stay in place; only the flags change, and songsCache does the rebuilding on
    // the next request.
    std::lock_guard<std::recursive_mutex> hold(monitor_);
    allSongsCacheInvalid_ = true;
    externalSongsCacheInvalid_ = true;
    internalSongsCacheInvalid_ = true;
  }
  // The base class is called after the block above has released monitor_.
  CWBasicUbiquityFilesController::invalidateItemCaches();
}

void CWBasicUbiquitySongsController::internalQueryCompletedHandler() {
  std::function<void(bool)> pending;
  {
    std::lock_guard<std::mutex> hold(pending_lock);
    // The swap empties the slot, so a question is answered once. The callback runs after the lock
    // is released; otherwise a callback that asks again would deadlock on this non-recursive
    // mutex.
    pending.swap(pending_question());
  }
  if (pending) {
    const bool has = hasUbiquitySongs(false);
    // Capturing by reference works because run_on_main does not return before the callback has
    // finished.
    run_on_main([&] { pending(has); });
  }
  CWBasicUbiquityFilesController::internalQueryCompletedHandler();
}

// Keeps the order of `items`. songsCache calls this with monitor_ already held, which is why the
// mutex has to be recursive.
MetadataItems CWBasicUbiquitySongsController::allSongsInMetadataItems(const MetadataItems& items) {
  std::lock_guard<std::recursive_mutex> hold(monitor_);
  MetadataItems songs;
  const std::string extension = songFileExtension();
  for (const auto& item : items) {
    // An item without a URL yields an empty extension and so does not match "brim".
    if (extension_of(path_of(itemURL(item))) == extension) songs.push_back(item);
  }
  return songs;
}

std::optional<MetadataItems> CWBasicUbiquitySongsController::songsCache(bool& invalid,
                                                                        std::optional<MetadataItems>& cache,
                                                                        const std::function<MetadataItems()>& items) {
  std::lock_guard<std::recursive_mutex> hold(monitor_);
  // The flags start false and the caches empty, so until the first invalidation this is skipped
  // and callers get nullopt, "not known yet", rather than an empty list. The flag is cleared only
  // after the rebuild, all under the one lock.
  if (invalid) {
    cache = allSongsInMetadataItems(items());
    invalid = false;
  }
  return cache;
}

std::optional<MetadataItems> CWBasicUbiquitySongsController::allUbiquitySongs() {
  return songsCache(internalSongsCacheInvalid_, allInternalSongsCache_, [this] { return allInternalCloudFiles(); });
}

std::optional<MetadataItems> CWBasicUbiquitySongsController::allExternalUbiquitySongs() {
  return songsCache(externalSongsCacheInvalid_, allExternalSongsCache_, [this] { return allExternalCloudFiles(); });
}

std::optional<MetadataItems> CWBasicUbiquitySongsController::allInternalAndExternalUbiquitySongs() {
  // If the base has no file list yet when a rebuild is due, an empty list is cached, and it stays
  // until the next invalidation.
  return songsCache(allSongsCacheInvalid_, allSongsCache_,
                    [this] { return allUbiquityFiles().value_or(MetadataItems{}); });
}

bool CWBasicUbiquitySongsController::hasUbiquitySongs(bool wait) {
  // The update lock is held across the whole check, so a storage update cannot change the answer
  // halfway. A caller that passes false takes no such lock, as the query handler does.
  if (wait) updateStorageLock_.lock();
  const bool has =
      storageURL() && queryCompleted_ && !allInternalAndExternalUbiquitySongs().value_or(MetadataItems{}).empty();
  if (wait) updateStorageLock_.unlock();
  return has;
}

void CWBasicUbiquitySongsController::hasUbiquitySongsWithFinishedBlock(std::function<void(bool)> finished) {
  if (!finished) return;
  // The account is checked first, so being signed out answers false even when an earlier gathering
  // left songs in the lists.
  if (!NimbraAccountIsConfigured()) {
    finished(false);
    return;
  }
  // Here the answer comes on the calling thread before the method returns; only a stored question
  // is answered through the main queue.
  if (storageURL() && queryCompleted_) {
    finished(hasUbiquitySongs(false));
    return;
  }
  std::lock_guard<std::mutex> hold(pending_lock);
  pending_question() = std::move(finished);
}

MetadataItemRef CWBasicUbiquitySongsController::itemForNimbraURL(const kit::UrlRef& url,
                                                                 const std::optional<MetadataItems>& items) {
  // Items without a value mean a list that was never built, which is treated like a list without a
  // match.
  if (!url || !items) return nullptr;
  // Both sides are standardised, so "/c/./A.brim" finds the item at "/c/A.brim". Case still
  // counts, and a path through a symbolic link does not match its target.
  const std::string wanted = standardized(path_of(url));
  for (const auto& item : *items) {
    if (standardized(path_of(itemURL(item))) == wanted) return item;
  }
  return nullptr;
}

MetadataItemRef CWBasicUbiquitySongsController::itemForInternalNimbraURL(const kit::UrlRef& url) {
  return itemForNimbraURL(url, allUbiquitySongs());
}

MetadataItemRef CWBasicUbiquitySongsController::itemForExternalNimbraURL(const kit::UrlRef& url) {
  return itemForNimbraURL(url, allExternalUbiquitySongs());
}

MetadataItemRef CWBasicUbiquitySongsController::itemForExternalNimbraDocID(
    const DocumentIdentifier& documentIdentifier) {
  // value_or hands back a list by value, so the loop walks its own copy and holds no reference
  // into the cache. The first match wins.
  for (const auto& item : allExternalUbiquitySongs().value_or(MetadataItems{})) {
    if (documentIdentifierForURL(itemURL(item)) == documentIdentifier) return item;
  }
  return nullptr;
}

bool CWBasicUbiquitySongsController::ubiquitousSongExistsWithFileName(const std::string& name) {
  if (name.empty()) return false;
  // The classic locale is the fallback, since constructing the user's locale throws when the
  // environment names an unknown one.
  std::locale user = std::locale::classic();
  try {
    user = std::locale("");
  } catch (const std::runtime_error&) {
    // An unknown locale in the environment: compare as the C locale does.
  }
  // The facet belongs to the locale, so `user` has to stay alive as long as `collate` is used.
  const auto& collate = std::use_facet<std::collate<char>>(user);
  for (const auto& item : allUbiquitySongs().value_or(MetadataItems{})) {
    const std::string file = fs::path(path_of(itemURL(item))).filename().string();
    // Equality is the collation's, so a locale may treat names as equal although their bytes
    // differ; under the C locale the bytes decide.
    if (collate.compare(file.data(), file.data() + file.size(), name.data(), name.data() + name.size()) == 0) {
      return true;
    }
  }
  return false;
}

std::size_t CWBasicUbiquitySongsController::numberOfSongsInTransfer() {
  std::size_t count = 0;
  for (const auto& item : allInternalAndExternalUbiquitySongs().value_or(MetadataItems{})) {
    // An item that is uploading and downloading at once counts once.
    if (itemIsUploading(item) || itemIsDownloading(item)) ++count;
  }
  return count;
}

bool CWBasicUbiquitySongsController::hasUnresolvedConflicts(bool downloadedOnly) {
  const MetadataItems songs = allUbiquitySongs().value_or(MetadataItems{});
  // front() below needs at least one song, and a list that was never built arrives here as empty.
  if (songs.empty()) return false;
  if (!downloadedOnly) return itemHasConflicts(songs.front());
  for (const auto& song : songs) {
    if (itemIsDownloaded(song)) return itemHasConflicts(song);
  }
  return false;
}

std::optional<std::string> CWBasicUbiquitySongsController::screenshotPathForSongAtURL(const kit::UrlRef& url) {
  const std::string song = standardized(path_of(url));
  const std::string storage = standardized(path_of(storageURL()));
  // An empty storage path means there is no storage folder; it must be refused because an empty
  // prefix would match every song. The size check also refuses the folder itself and the empty
  // path of a null URL.
  if (storage.empty() || storage.size() >= song.size() || song.compare(0, storage.size(), storage) != 0 ||
      extension_of(song) != kSongFileExtension) {
    return std::nullopt;
  }
  // Only the four characters of "brim" are cut, so the dot stays: "/c/Take.brim" becomes
  // "/c/Take." and then "/c/Take.png".
  return song.substr(0, song.size() - std::string(kSongFileExtension).size()) + "png";
}

std::optional<std::vector<SongVersion>> CWBasicUbiquitySongsController::unresolvedConflictForItem(
    const MetadataItemRef& item) {
  // No conflict gives nullopt, which differs from a list that merely has few entries.
  if (!itemHasConflicts(item)) return std::nullopt;
  return unresolvedConflictForItemAtURL(itemURL(item));
}

std::optional<std::vector<SongVersion>> CWBasicUbiquitySongsController::unresolvedConflictForItemAtURL(
    const CloudServices& services, const kit::UrlRef& url) {
  if (!url) return std::nullopt;
  std::vector<SongVersion> versions;
  // Null versions are left out, so the first entry is the current version only when there is one.
  if (auto current = services.fileVersions->currentVersionOfItemAtURL(url)) versions.push_back({current});
  for (auto& version : services.fileVersions->unresolvedConflictVersionsOfItemAtURL(url)) {
    if (version) versions.push_back({version});
  }
  return versions;
}

void CWBasicUbiquitySongsController::moveSongToNimbra(const kit::UrlRef& song,
                                                      const std::optional<std::string>& newFileName,
                                                      const std::optional<kit::Dict>&, MoveFinished finished) {
  if (!song) return;
  const kit::UrlRef storage = storageURL();
  // Without a storage folder the destination is null. That case still goes through the queue and
  // is reported there as (false, false).
  const kit::UrlRef destination =
      storage ? storage->appending_component(newFileName.value_or(song->last_component()), false) : nullptr;
  if (destination && item_exists(path_of(destination))) {
    // Nothing moves; the caller still hears so rather than waiting for ever.
    if (finished) finished(false, false);
    return;
  }
  // The job holds this pointer, so the controller lives until the job ends. shared_from_this
  // requires that the controller is already owned by a shared_ptr, as one from create() is.
  auto self = std::static_pointer_cast<CWBasicUbiquitySongsController>(shared_from_this());
  operationQueue().async([self, song, destination, finished = std::move(finished)] {
    // Updates are suspended before the file is touched. This blocks the operation queue until the
    // main queue is free, so the main queue must not be waiting for this job.
    kit::dispatch::Queue::main().sync([&] { self->suspendUbiquityUpdates(); });
    // The result of setUbiquitous is negated: a value that tests true means failure. A null
    // destination never reaches the call.
    const bool moved = destination && !self->services().fileManager->setUbiquitous(true, song, destination);
    const bool thumbnail = moved && self->addThumbnailToURL(destination);
    // The callback runs on the operation queue while updates are still suspended; they resume
    // after it returns, whether the move worked or not.
    if (finished) finished(moved, thumbnail);
    kit::dispatch::Queue::main().sync([&] { self->resumeUbiquityUpdates(); });
  });
}

void CWBasicUbiquitySongsController::moveSongToNimbra(const kit::UrlRef& song,
                                                      const std::optional<kit::Dict>& extendedAttributes,
                                                      MoveFinished finished) {
  moveSongToNimbra(song, std::nullopt, extendedAttributes, std::move(finished));
}

void CWBasicUbiquitySongsController::moveSongToNimbra(const kit::UrlRef& song, MoveFinished finished) {
  moveSongToNimbra(song, std::nullopt, std::nullopt, std::move(finished));
}

void CWBasicUbiquitySongsController::removeUbiquitySongFromURL(const kit::UrlRef& from, const kit::UrlRef& to,
                                                               std::function<void()> finished) {
  if (!from || !to || item_exists(path_of(to))) return;
  const bool sketch = isSketchApplication();
  // The path is worked out from the song's old place, since the screenshot does not travel with
  // the song.
  const std::optional<std::string> screenshot = sketch ? std::nullopt : screenshotPathForSongAtURL(from);
  // The block uses locals by reference, so it must run before this call returns. It moves from
  // `at`, the URL the coordinator hands over, and the screenshot goes only if the move succeeded.
  services().coordination->coordinateWritingItemAtURL(from, kWritingForDeleting, nullptr, [&](const kit::UrlRef& at) {
    if (move_item(at, to) && !sketch) deleteOldTypeScreenshotAtPath(screenshot);
  });
  if (finished) finished();
}

bool CWBasicUbiquitySongsController::renameUbiquitySongAtURL(const kit::UrlRef& url, const std::string& newName,
                                                             bool bypassLocking) {
  if (!url || newName.empty()) return false;
  // The new name replaces only the last component, so a rename through this path stays in the same
  // folder unless the name itself contains separators.
  const kit::UrlRef folder = url->deleting_last_component();
  const kit::UrlRef destination = folder ? folder->appending_component(newName, false) : nullptr;
  if (!destination) return false;
  if (bypassLocking) return move_item(url, destination);
  // Stays false if the coordination never runs the block, so the caller is not told of a rename
  // that did not happen.
  bool moved = false;
  // Both ends are claimed in one call, the old URL as moving and the new one as being replaced.
  // move_item still refuses a destination that exists.
  services().coordination->coordinateWritingItemsAtURLs(
      url, kWritingForMoving, destination, kWritingForReplacing, nullptr,
      [&](const kit::UrlRef& from, const kit::UrlRef& to) { moved = move_item(from, to); });
  return moved;
}

bool CWBasicUbiquitySongsController::renameUbiquitySong(const MetadataItemRef& item, const std::string& newName) {
  const kit::UrlRef url = itemURL(item);
  if (!url || newName.empty()) return false;
  return renameUbiquitySongAtURL(url, newName);
}

bool CWBasicUbiquitySongsController::deleteUbiquitySongAtURL(const kit::UrlRef& url, bool bypassLocking) {
  if (!url) return false;
  bool result = true;
  const bool sketch = isSketchApplication();
  const std::optional<std::string> screenshot = sketch ? std::nullopt : screenshotPathForSongAtURL(url);
  // One remover serves both paths, so bypassing the coordination changes only who calls it. The
  // screenshot is left alone when the song could not be removed.
  const auto remover = [&](const kit::UrlRef& at) {
    result = remove_item(at);
    if (result && !sketch) deleteOldTypeScreenshotAtPath(screenshot);
  };
  if (bypassLocking) {
    remover(url);
  } else {
    services().coordination->coordinateWritingItemAtURL(url, kWritingForDeleting, nullptr, remover);
  }
  return result;
}

bool CWBasicUbiquitySongsController::deleteUbiquitySong(const MetadataItemRef& item) {
  if (!item) return false;
  return deleteUbiquitySongAtURL(itemURL(item));
}

void CWBasicUbiquitySongsController::evictUbiquitySongWithItem(const MetadataItemRef& item) {
  if (const kit::UrlRef url = itemURL(item)) services().fileManager->evictUbiquitousItemAtURL(url);
}

void CWBasicUbiquitySongsController::deleteOldTypeScreenshotAtPath(const CloudServices& services,
                                                                   const std::optional<std::string>& path) {
  if (!path || path->empty()) return;
  // The job may run after this call has returned, so it gets its own copies of the coordination
  // pointer and the URL and does not refer to `services`.
  const auto coordination = services.coordination;
  const kit::UrlRef url = kit::Url::from_path(*path, false);
  kit::dispatch::Queue::global().async([coordination, url] {
    coordination->coordinateWritingItemAtURL(url, kWritingForDeleting, nullptr,
                                             [](const kit::UrlRef& at) { remove_item(at); });
  });
}

void CWBasicUbiquitySongsController::resolveSongConflictForURL(
    const kit::UrlRef& url, bool keepCurrentVersion, const std::vector<SongVersionToKeep>& otherVersionsToKeep,
    const std::vector<SongVersion>& versionsToDelete, bool createScreenshots) {
  resolveSongConflictForURL(services(), url, keepCurrentVersion, otherVersionsToKeep, versionsToDelete,
                            createScreenshots, storageURL());
}

void CWBasicUbiquitySongsController::resolveSongConflictForURL(
    const CloudServices& services, const kit::UrlRef& url, bool keepCurrentVersion,
    const std::vector<SongVersionToKeep>& otherVersionsToKeep, const std::vector<SongVersion>& versionsToDelete, bool,
    const kit::UrlRef&) {
  // This also guards the access to the first element below: without the current version there is
  // at least one kept version.
  if (!keepCurrentVersion && otherVersionsToKeep.empty()) return;
  FileCoordination& coordination = *services.coordination;
  // `version` takes the place of the item at `target`.
  const auto replace = [&](const kit::UrlRef& target, const FileVersionRef& version) {
    if (!target || !version) return;
    // The version's own URL is claimed for deleting because the replacement moves its file away
    // from there.
    coordination.coordinateWritingItemsAtURLs(target, kWritingForReplacing, version->URL(), kWritingForDeleting,
                                              nullptr, [&](const kit::UrlRef& at, const kit::UrlRef&) {
                                                version->replaceItemAtURL(at, FileVersion::kReplacingByMoving);
                                              });
  };
  std::size_t next = 0;
  // The first kept version goes to `url`, and the URL in its entry is not used. With {v1, v2} and
  // no current version, v1 replaces the document and the loop starts at v2; with the current
  // version kept, the loop starts at v1.
  if (!keepCurrentVersion) replace(url, otherVersionsToKeep[next++].fileVersion.song);
  for (; next < otherVersionsToKeep.size(); ++next) {
    replace(otherVersionsToKeep[next].URL, otherVersionsToKeep[next].fileVersion.song);
  }
  // Deletions come last, after the kept versions have been put in their places. Entries without a
  // version are skipped.
  for (const auto& entry : versionsToDelete) {
    if (!entry.song) continue;
    coordination.coordinateWritingItemAtURL(entry.song->URL(), kWritingForDeleting, nullptr,
                                            [&](const kit::UrlRef&) { entry.song->removeAndReturnError(); });
  }
}

// Called after a successful move into the cloud; its result becomes the second argument of the
// move's callback, which is therefore false unless a subclass overrides this.
bool CWBasicUbiquitySongsController::addThumbnailToURL(const kit::UrlRef&) { return false; }

bool CWBasicUbiquitySongsController::addThumbnailAtPath(const std::string&, const kit::UrlRef&) { return false; }

}  // namespace kit::locks_and_cloud
