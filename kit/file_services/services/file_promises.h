#pragma once
// File promises: files dragged between applications as promises (the dragging
// side promises a file, the receiving side names a folder, the file is written
// there later).
//
// CWPasteboardFilePromiseProvider is this system's own small stand-in for the
// platform's promise provider: it carries the promised file type and an
// opaque delegate, and answers the pasteboard's three questions (types,
// writing options, property list per type). CWFilePromiseProvider adds extra
// pasteboard data of the application's own types.
//
// CWFilePromiseCollector is the receiving side. It counts the promised files it
// expects, collects the delivered ones (first into a temporary folder beside
// the project when the target lies in a project bundle), waits until all have
// arrived or an error was signalled, then moves them into the target folder
// under names that are free there ("_" numbering). Calling order:
//   setFolderForNewFiles; per promise incrementExpectedFilesBy and receiving
//   into validFolderForReceivingPromisedFiles; per delivered file addFile then
//   checkFinished, or signalError on a failure; finally waitForCompletion and
//   collectedFiles.
// addFile, checkFinished and signalError may run on any thread. waitForCompletion
// blocks without a time limit: never call it on a thread the delivering side needs.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/export.h"
#include "kit/file_access/file_util.h"
#include "kit/file_access/url.h"
#include "kit/platform/dispatch.h"
#include "kit/platform/value.h"

class CWPasteboard;                   // opaque: whatever the caller's pasteboard is
class CWFilePromiseProviderDelegate;  // opaque: writes the promised file when asked

using CWPasteboardWritingOptions = std::uint64_t;
// The type's data is promised: written when a receiver asks for it.
inline constexpr CWPasteboardWritingOptions kCWPasteboardWritingPromised = 1u << 9;
// The pasteboard types of a promise: the promise itself and the promised file's type.
inline constexpr const char* kCWFilePromisePasteboardType = "kit.file-promise";
inline constexpr const char* kCWFilePromiseFileTypePasteboardType = "kit.file-promise.file-type";

class CW_EXPORT CWPasteboardFilePromiseProvider {
 public:
  // The delegate is not owned.
  CWPasteboardFilePromiseProvider(std::string fileType, CWFilePromiseProviderDelegate* delegate);
  virtual ~CWPasteboardFilePromiseProvider() = default;
  const std::string& fileType() const { return fileType_; }
  CWFilePromiseProviderDelegate* delegate() const { return delegate_; }

  // The promise type, then the file-type type.
  virtual std::vector<std::string> writableTypesForPasteboard(const CWPasteboard* pasteboard) const;
  // Promised for the promise type, 0 otherwise.
  virtual CWPasteboardWritingOptions writingOptionsForType(const std::string& type,
                                                           const CWPasteboard* pasteboard) const;
  // The file type for the file-type type; none otherwise (the promise is written later).
  virtual kit::Value pasteboardPropertyListForType(const std::string& type) const;

 private:
  std::string fileType_;
  CWFilePromiseProviderDelegate* delegate_;
};

class CW_EXPORT CWFilePromiseProvider : public CWPasteboardFilePromiseProvider {
 public:
  CWFilePromiseProvider(std::string fileType, CWFilePromiseProviderDelegate* delegate,
                        std::optional<kit::Dict> additionalData);

  // The base's types, then every key of the additional data in its order.
  std::vector<std::string> writableTypesForPasteboard(const CWPasteboard* pasteboard) const override;
  // 0 for a type of the additional data; the base's answer otherwise.
  CWPasteboardWritingOptions writingOptionsForType(const std::string& type,
                                                   const CWPasteboard* pasteboard) const override;
  // The additional data's value for the type; the base's answer otherwise.
  kit::Value pasteboardPropertyListForType(const std::string& type) const override;

  // A copy; thread-safe.
  std::optional<kit::Dict> add_data() const;
  void setAdd_data(std::optional<kit::Dict> data);

 private:
  mutable std::mutex lock_;
  std::optional<kit::Dict> add_data_;
};

class CW_EXPORT CWFilePromiseCollector {
 public:
  CWFilePromiseCollector() = default;
  CWFilePromiseCollector(const CWFilePromiseCollector&) = delete;
  CWFilePromiseCollector& operator=(const CWFilePromiseCollector&) = delete;

  void incrementExpectedFilesBy(std::int32_t n);
  void addFile(const kit::UrlRef& url);
  // `info` none is stored as an empty dictionary.
  void addFile(const kit::UrlRef& url, const std::optional<kit::Dict>& info);
  // Wakes the waiter once when at least the expected number of files is in (a
  // negative expected number never completes).
  void checkFinished();
  // Marks the drop failed, keeps the error and wakes the waiter.
  void signalError(const CWError& error);
  // Waits for checkFinished or signalError; unless failed, moves the files out
  // of the temporary folder into folderForNewFiles. The temporary folder is
  // removed with anything left in it. True unless failed.
  bool waitForCompletion();

  // Stores the folder, then makes the temporary folder (createAndSetTempFolder).
  void setFolderForNewFiles(const kit::UrlRef& folder);
  kit::UrlRef folderForNewFiles() const;
  // A new temporary folder beside the project bundle that holds
  // folderForNewFiles, on the bundle's file system; none outside a bundle or
  // when it cannot be made. An earlier one is forgotten, not removed.
  void createAndSetTempFolder();
  // The temporary folder when there is one, else folderForNewFiles.
  kit::UrlRef validFolderForReceivingPromisedFiles() const;
  // The collected files, those inside the temporary folder moved into `folder`
  // under a free name (left out when the move fails); unchanged without a
  // temporary folder or folderForNewFiles. collectedInfos stays as it is.
  std::vector<kit::UrlRef> moveCollectedFilesToFolderAt(const kit::UrlRef& folder);

  std::vector<kit::UrlRef> collectedFiles() const;
  void setCollectedFiles(std::vector<kit::UrlRef> files);
  std::vector<kit::Dict> collectedInfos() const;
  void setCollectedInfos(std::vector<kit::Dict> infos);
  kit::UrlRef tempFolderForReceivingNewFiles() const;
  void setTempFolderForReceivingNewFiles(const kit::UrlRef& folder);
  std::int64_t userValue() const { return userValue_; }
  void setUserValue(std::int64_t value) { userValue_ = value; }
  bool failed() const { return failed_; }
  void setFailed(bool failed) { failed_ = failed; }
  std::optional<CWError> error() const;
  void setError(std::optional<CWError> error);

 private:
  kit::dispatch::Semaphore sem_{0};
  kit::UrlRef folderForNewFiles_;
  std::atomic<std::int32_t> expectedFiles_{0};
  std::atomic<bool> failed_{false};
  mutable std::mutex collected_;  // guards both lists
  std::vector<kit::UrlRef> collectedFiles_;
  std::vector<kit::Dict> collectedInfos_;
  kit::UrlRef tempFolder_;
  std::atomic<std::int64_t> userValue_{0};
  mutable std::mutex errorLock_;
  std::optional<CWError> error_;
};
