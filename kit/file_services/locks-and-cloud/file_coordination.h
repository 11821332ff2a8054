#pragma once
// File coordination: reading or writing an item only once every other party
// that presents it has let go, in this process and in others.
//
// In the process, parties register as file presenters of an item (keyed by the
// registry key of path_key.h, so links to one item meet). A coordinated access
// asks every presenter of its items, except the coordinating one, to
// relinquish the item to a reader or a writer, waits until each has answered,
// runs the accessor, then hands each presenter back its re-acquire callback.
// A presenter that never answers keeps the access waiting.
//
// Across processes, each coordinated access holds an exclusive flock(2) on a
// lock file named by the item's path key in
//   $XDG_RUNTIME_DIR/cwfiles-locks/ (folder 0700, files 0600),
// or in the user's cache folder ($XDG_CACHE_HOME, else $HOME/.cache) when
// XDG_RUNTIME_DIR is unset; the environment is read once, at first use. The
// process takes each item's flock once and counts its own holds on it, so its
// own coordinations never wait for each other there: other processes wait
// while any hold of this process lasts, readers and writers alike. Lock files
// stay in the folder (removing them would race with other processes).
//
// Options are the platform's coordination options; they are passed through to
// the accessor's access unchanged and do not change what is held here.
//
// Thread-safe. A coordination blocks its calling thread until the accessor has
// run; the accessor runs on that thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kit/export.h"
#include "kit/file_access/url.h"
#include "kit/platform/dispatch.h"

namespace kit::locks_and_cloud {

// Coordination options.
enum : std::uint32_t {
  kReadingWithoutChanges = 0,
  kWritingForDeleting = 1,
  kWritingForMoving = 2,
  kWritingForMerging = 4,
  kWritingForReplacing = 8,
};

// A coordination that did not run its accessor: the errno-style code and text.
struct CoordinationError {
  int code = 0;
  std::string message;
};

// A party that presents an item and may hold out against coordinated access.
class CW_EXPORT FilePresenter {
 public:
  virtual ~FilePresenter();
  // Called by the coordinator once the access it asked for is over.
  using Reacquirer = std::function<void()>;
  // Called by the presenter when it has let go; it may pass a re-acquire
  // callback or none.
  using Relinquisher = std::function<void(Reacquirer)>;

  virtual kit::UrlRef presentedItemURL() const = 0;
  // Where relinquish requests and re-acquire callbacks are delivered; an empty
  // handle means the global queue.
  virtual kit::dispatch::Queue presentedItemOperationQueue() const = 0;
  virtual void relinquishPresentedItemToReader(Relinquisher reader) = 0;
  virtual void relinquishPresentedItemToWriter(Relinquisher writer) = 0;
};

// A hold on an item: runs its release once, when it is reset or ends.
// Move-only.
class CW_EXPORT ItemHold {
 public:
  ItemHold() = default;
  explicit ItemHold(std::function<void()> release) : release_(std::move(release)) {}
  ~ItemHold() { reset(); }
  ItemHold(ItemHold&& other) noexcept : release_(std::exchange(other.release_, {})) {}
  ItemHold& operator=(ItemHold&& other) noexcept {
    if (this != &other) {
      reset();
      release_ = std::exchange(other.release_, {});
    }
    return *this;
  }
  ItemHold(const ItemHold&) = delete;
  ItemHold& operator=(const ItemHold&) = delete;
  void reset() {
    if (auto release = std::exchange(release_, {})) release();
  }

 private:
  std::function<void()> release_;
};

// What the locks and controllers ask of file coordination; the tests put a
// fake in its place.
class CW_EXPORT FileCoordination {
 public:
  using Accessor = std::function<void(const kit::UrlRef& url)>;
  using Accessor2 = std::function<void(const kit::UrlRef& first, const kit::UrlRef& second)>;

  virtual ~FileCoordination();

  // The process's own coordination (the real one, below).
  static std::shared_ptr<FileCoordination> system();

  // Registers a presenter under its item as it resolves now; held without
  // ownership (a presenter that ends is dropped). Adding one twice keeps one.
  virtual void addFilePresenter(const std::shared_ptr<FilePresenter>& presenter) = 0;
  virtual void removeFilePresenter(const FilePresenter& presenter) = 0;

  // A coordinated read or write of `url`; `self` (may be null) is the
  // coordinating presenter, which is not asked. Returns once the accessor has
  // run, or the error that kept it from running.
  virtual std::optional<CoordinationError> coordinateReadingItemAtURL(const kit::UrlRef& url, std::uint32_t options,
                                                                      const FilePresenter* self,
                                                                      const Accessor& accessor) = 0;
  virtual std::optional<CoordinationError> coordinateWritingItemAtURL(const kit::UrlRef& url, std::uint32_t options,
                                                                      const FilePresenter* self,
                                                                      const Accessor& accessor) = 0;
  // One coordinated write of two items (a move or a replacement).
  virtual std::optional<CoordinationError> coordinateWritingItemsAtURLs(
      const kit::UrlRef& first, std::uint32_t first_options, const kit::UrlRef& second, std::uint32_t second_options,
      const FilePresenter* self, const Accessor2& accessor) = 0;

  // Keeps other processes' coordinations on `url` waiting until the hold
  // ends; this process's own coordinations do not wait for it. Called from an
  // accessor of the same item it never waits itself. Nothing, with `error`
  // filled (when given), when the lock file cannot be used.
  virtual std::optional<ItemHold> holdItemAcrossProcesses(const kit::UrlRef& url, CoordinationError* error) = 0;
};

// The lock folder in use (created on first use).
CW_EXPORT std::string crossProcessLockFolder();

}  // namespace kit::locks_and_cloud
