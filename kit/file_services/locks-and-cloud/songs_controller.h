#pragma once
// The cloud files controller for song documents: items whose path extension
// is exactly "brim" (case counts). It lists the songs, answers whether any
// exist (also asynchronously, before the first query result), moves songs
// into and out of the container, renames, deletes and evicts them, removes the
// old-type screenshot ("<song>.png") beside a song, and lists and resolves
// version conflicts.
//
// Rename and delete coordinate with other parties (file_coordination.h) unless
// asked to bypass it; moving out, screenshot removal and conflict resolution
// always do; moving in uses the platform's own cloud move. In the sketch
// application (main bundle identifier "com.vorel.tunejotter") no screenshot is
// looked for or removed.
//
// Threads: as the base controller. The move into the cloud runs on the
// operation queue and suspends and resumes updates synchronously on the main
// queue: the main queue must not wait for it. Rename, delete, move out and
// conflict resolution block the calling thread until the items' presenters
// have let go. hasUbiquitySongs(true) waits for a running update: never on the
// main queue.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/export.h"
#include "kit/file_services/locks-and-cloud/files_controller.h"

namespace kit::locks_and_cloud {

// One version of a document in conflict (the platform's "song" entry).
struct SongVersion {
  FileVersionRef song;
};
// A version to keep as a document of its own at `URL`.
struct SongVersionToKeep {
  kit::UrlRef URL;
  SongVersion fileVersion;
};

class CW_EXPORT CWBasicUbiquitySongsController : public CWBasicUbiquityFilesController {
 public:
  static std::shared_ptr<CWBasicUbiquitySongsController> create(Init init) {
    return CWBasicUbiquityFilesController::create<CWBasicUbiquitySongsController>(std::move(init));
  }

  static constexpr const char* kSongFileExtension = "brim";
  virtual std::string songFileExtension() const { return kSongFileExtension; }
  void invalidateItemCaches() override;
  void internalQueryCompletedHandler() override;

  // Song lists: none until the first gathering.
  std::optional<MetadataItems> allUbiquitySongs();
  std::optional<MetadataItems> allExternalUbiquitySongs();
  std::optional<MetadataItems> allInternalAndExternalUbiquitySongs();
  MetadataItems allSongsInMetadataItems(const MetadataItems& items);

  // True when a storage folder exists, the first gathering has completed and
  // there is a song. `wait`: first waits for a running update to end.
  bool hasUbiquitySongs(bool wait);
  // Answers at once when it can; else keeps the callback in the process-wide
  // slot (replacing an earlier one, which is then never called) and answers
  // when a songs controller's first gathering completes, on the main queue.
  void hasUbiquitySongsWithFinishedBlock(std::function<void(bool)> finished);

  MetadataItemRef itemForInternalNimbraURL(const kit::UrlRef& url);
  MetadataItemRef itemForExternalNimbraURL(const kit::UrlRef& url);
  static MetadataItemRef itemForNimbraURL(const kit::UrlRef& url, const std::optional<MetadataItems>& items);
  MetadataItemRef itemForExternalNimbraDocID(const DocumentIdentifier& documentIdentifier);
  // An internal song's file name equal to `name` under the user's locale.
  bool ubiquitousSongExistsWithFileName(const std::string& name);
  // Songs uploading, or else downloading.
  std::size_t numberOfSongsInTransfer();
  bool hasUnresolvedConflicts(bool downloadedOnly);
  // "<storage>/…/Name.png" for "<storage>/…/Name.brim"; none outside the
  // storage folder or for another extension.
  std::optional<std::string> screenshotPathForSongAtURL(const kit::UrlRef& url);

  std::optional<std::vector<SongVersion>> unresolvedConflictForItem(const MetadataItemRef& item);
  // The current version first, then the unresolved conflict versions.
  static std::optional<std::vector<SongVersion>> unresolvedConflictForItemAtURL(const CloudServices& services,
                                                                                const kit::UrlRef& url);
  std::optional<std::vector<SongVersion>> unresolvedConflictForItemAtURL(const kit::UrlRef& url) {
    return unresolvedConflictForItemAtURL(services(), url);
  }

  // Moves a song into the container (under `newFileName`, else its own name)
  // on the operation queue; `finished` (success, thumbnail added). When an item
  // already has the destination's name nothing moves and `finished` gets
  // (false, false) at once. The extended attributes are applied to nothing.
  using MoveFinished = std::function<void(bool success, bool thumbnailAdded)>;
  void moveSongToNimbra(const kit::UrlRef& song, const std::optional<std::string>& newFileName,
                        const std::optional<kit::Dict>& extendedAttributes, MoveFinished finished);
  void moveSongToNimbra(const kit::UrlRef& song, const std::optional<kit::Dict>& extendedAttributes,
                        MoveFinished finished);
  void moveSongToNimbra(const kit::UrlRef& song, MoveFinished finished);
  // Moves a song out to `to` (which must not exist), removing its screenshot;
  // `finished` runs after the coordination, whatever its outcome. Without both
  // URLs, or with `to` taken, nothing happens and `finished` is not called.
  void removeUbiquitySongFromURL(const kit::UrlRef& from, const kit::UrlRef& to, std::function<void()> finished);
  bool renameUbiquitySongAtURL(const kit::UrlRef& url, const std::string& newName, bool bypassLocking = false);
  bool renameUbiquitySong(const MetadataItemRef& item, const std::string& newName);
  // True also when the coordination did not run the removal.
  bool deleteUbiquitySongAtURL(const kit::UrlRef& url, bool bypassLocking = false);
  bool deleteUbiquitySong(const MetadataItemRef& item);
  void evictUbiquitySongWithItem(const MetadataItemRef& item);
  // On the global queue, coordinated; errors are ignored.
  static void deleteOldTypeScreenshotAtPath(const CloudServices& services, const std::optional<std::string>& path);
  void deleteOldTypeScreenshotAtPath(const std::optional<std::string>& path) {
    deleteOldTypeScreenshotAtPath(services(), path);
  }

  // Nothing at all unless `keepCurrentVersion` or a version to keep. Without
  // the current version, the first kept version replaces the document; every
  // other kept version becomes a document at its URL; then the versions to
  // delete are removed. Errors are ignored; runs on the calling thread.
  void resolveSongConflictForURL(const kit::UrlRef& url, bool keepCurrentVersion,
                                 const std::vector<SongVersionToKeep>& otherVersionsToKeep,
                                 const std::vector<SongVersion>& versionsToDelete, bool createScreenshots);
  static void resolveSongConflictForURL(const CloudServices& services, const kit::UrlRef& url, bool keepCurrentVersion,
                                        const std::vector<SongVersionToKeep>& otherVersionsToKeep,
                                        const std::vector<SongVersion>& versionsToDelete, bool createScreenshots,
                                        const kit::UrlRef& storageURL);

  // Thumbnail hooks for subclasses: none here.
  virtual bool addThumbnailToURL(const kit::UrlRef& url);
  virtual bool addThumbnailAtPath(const std::string& path, const kit::UrlRef& url);

  // Whether the process is the sketch application (read once).
  static bool isSketchApplication();

 protected:
  friend class CWBasicUbiquityFilesController;
  explicit CWBasicUbiquitySongsController(const Init& init) : CWBasicUbiquityFilesController(init) {}

 private:
  // `cache`, rebuilt from `items` first when `invalid`.
  std::optional<MetadataItems> songsCache(bool& invalid, std::optional<MetadataItems>& cache,
                                          const std::function<MetadataItems()>& items);

  std::optional<MetadataItems> allSongsCache_;
  bool allSongsCacheInvalid_ = false;
  std::optional<MetadataItems> allExternalSongsCache_;
  std::optional<MetadataItems> allInternalSongsCache_;
  bool externalSongsCacheInvalid_ = false;
  bool internalSongsCacheInvalid_ = false;
};

}  // namespace kit::locks_and_cloud
