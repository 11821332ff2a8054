/*
 * Covers both ends of a file promise. The providers tell a pasteboard which types they offer and
 * what each type holds. The collector gathers the files that arrive and brings them to their
 * folder. Its order of use is to set the target folder, receive files in
 * validFolderForReceivingPromisedFiles, report each with addFile followed by checkFinished, and
 * let waitForCompletion block until enough have come or signalError ends the wait. Files bound for
 * a project bundle pass through a temporary folder beside it, which is deleted at the end.
 */
#include "kit/file_services/services/file_promises.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "kit/file_access/file_ref.h"
#include "kit/file_services/host-utilities/detail/volumes.h"
#include "kit/file_services/host-utilities/file_names.h"
#include "kit/file_services/projects/project_folders.h"

namespace fs = std::filesystem;

// ---- Providers ----------------------------------------------------------------------------------

CWPasteboardFilePromiseProvider::CWPasteboardFilePromiseProvider(std::string fileType,
                                                                 CWFilePromiseProviderDelegate* delegate)
    : fileType_(std::move(fileType)), delegate_(delegate) {}

std::vector<std::string> CWPasteboardFilePromiseProvider::writableTypesForPasteboard(const CWPasteboard*) const {
  return {kCWFilePromisePasteboardType, kCWFilePromiseFileTypePasteboardType};
}

CWPasteboardWritingOptions CWPasteboardFilePromiseProvider::writingOptionsForType(const std::string& type,
                                                                                  const CWPasteboard*) const {
  // Only the promise itself is marked as promised. The file type is known already and can be
  // written at once.
  return type == kCWFilePromisePasteboardType ? kCWPasteboardWritingPromised : 0;
}

kit::Value CWPasteboardFilePromiseProvider::pasteboardPropertyListForType(const std::string& type) const {
  return type == kCWFilePromiseFileTypePasteboardType ? kit::Value(fileType_) : kit::Value();
}

CWFilePromiseProvider::CWFilePromiseProvider(std::string fileType, CWFilePromiseProviderDelegate* delegate,
                                             std::optional<kit::Dict> additionalData)
    : CWPasteboardFilePromiseProvider(std::move(fileType), delegate), add_data_(std::move(additionalData)) {}

std::vector<std::string> CWFilePromiseProvider::writableTypesForPasteboard(const CWPasteboard* pasteboard) const {
  std::vector<std::string> types = CWPasteboardFilePromiseProvider::writableTypesForPasteboard(pasteboard);
  if (const auto data = add_data()) {
    for (const auto& [key, value] : *data) types.push_back(key);
  }
  return types;
}

CWPasteboardWritingOptions CWFilePromiseProvider::writingOptionsForType(const std::string& type,
                                                                        const CWPasteboard* pasteboard) const {
  const auto data = add_data();
  // Additional data is looked up first, here and in pasteboardPropertyListForType, so its keys are
  // written directly and win over a base type of the same name.
  if (data && data->find(type)) return 0;
  return CWPasteboardFilePromiseProvider::writingOptionsForType(type, pasteboard);
}

kit::Value CWFilePromiseProvider::pasteboardPropertyListForType(const std::string& type) const {
  const auto data = add_data();
  if (data) {
    if (const kit::Value* value = data->find(type)) return *value;
  }
  return CWPasteboardFilePromiseProvider::pasteboardPropertyListForType(type);
}

// Returns a copy made under the lock, so callers can walk it while another thread replaces the
// data.
std::optional<kit::Dict> CWFilePromiseProvider::add_data() const {
  std::lock_guard<std::mutex> hold(lock_);
  return add_data_;
}

void CWFilePromiseProvider::setAdd_data(std::optional<kit::Dict> data) {
  std::lock_guard<std::mutex> hold(lock_);
  add_data_ = std::move(data);
}

// ---- Collector ----------------------------------------------------------------------------------

namespace {

// A file (or folder) moved to `to`, which must not exist: a rename on one file
// system, a copy and removal across file systems.
bool move_item(const std::string& from, const std::string& to) {
  const int error = kit::host::detail::rename_no_replace(from, to);
  if (error == 0) return true;
  // Only a move across file systems falls through to copying. Any other error, such as an existing
  // target, leaves the source where it is.
  if (error != EXDEV) return false;
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    // Clears away a partial copy. The source has not been touched at this point.
    fs::remove_all(to, ec);
    return false;
  }
  // The copy is complete, so the move counts as done even if the source cannot be removed.
  fs::remove_all(from, ec);
  return true;
}

}  // namespace

void CWFilePromiseCollector::incrementExpectedFilesBy(std::int32_t n) { expectedFiles_.fetch_add(n); }

void CWFilePromiseCollector::addFile(const kit::UrlRef& url) { addFile(url, std::nullopt); }

void CWFilePromiseCollector::addFile(const kit::UrlRef& url, const std::optional<kit::Dict>& info) {
  std::lock_guard<std::mutex> hold(collected_);
  collectedFiles_.push_back(url);
  // Missing info is stored as an empty dictionary, so that a file and its info share the same
  // index.
  collectedInfos_.push_back(info.value_or(kit::Dict{}));
}

void CWFilePromiseCollector::checkFinished() {
  std::lock_guard<std::mutex> hold(collected_);
  // The count keeps its sign while it is widened and is then compared as unsigned. An expected
  // count of 0 is met at once, while -1 becomes 18446744073709551615 and is not reached.
  const auto expected = static_cast<std::uint64_t>(static_cast<std::int64_t>(expectedFiles_.load()));
  if (static_cast<std::uint64_t>(collectedFiles_.size()) >= expected) sem_.signal();
}

void CWFilePromiseCollector::signalError(const CWError& error) {
  // The flag and the error are set before the signal, so the thread it wakes finds both in place.
  failed_ = true;
  setError(error);
  sem_.signal();
}

bool CWFilePromiseCollector::waitForCompletion() {
  // Waits without a time limit for checkFinished or signalError.
  sem_.wait();
  if (!failed_) setCollectedFiles(moveCollectedFilesToFolderAt(folderForNewFiles_));
  // Must come after the move, because the folder is deleted with all its contents. This also
  // happens after a failure, when nothing is moved out.
  if (tempFolder_) {
    std::error_code ignored;
    fs::remove_all(tempFolder_->file_system_path(), ignored);
  }
  return !failed_;
}

void CWFilePromiseCollector::setFolderForNewFiles(const kit::UrlRef& folder) {
  folderForNewFiles_ = folder;
  // The temporary folder is made at once, so the target has to be set before a receiving folder is
  // asked for.
  createAndSetTempFolder();
}

kit::UrlRef CWFilePromiseCollector::folderForNewFiles() const { return folderForNewFiles_; }

void CWFilePromiseCollector::createAndSetTempFolder() {
  kit::UrlRef temp;
  const kit::UrlRef bundle = folderForNewFiles_ ? GetProjectBundleURL(folderForNewFiles_) : nullptr;
  if (bundle) {
    // Beside the bundle, so the folder shares its file system and files leave
    // it by rename; hidden, so the user's folder looks unchanged.
    const fs::path parent = fs::path(bundle->file_system_path()).parent_path();
    std::string pattern = (parent / ".promised-files-XXXXXX").string();
    // mkdtemp writes the final name into the pattern itself. If it fails, no temporary folder is
    // set and files are received directly in the target folder.
    if (::mkdtemp(pattern.data())) temp = kit::Url::from_path(pattern, true);
  }
  tempFolder_ = temp;
}

kit::UrlRef CWFilePromiseCollector::validFolderForReceivingPromisedFiles() const {
  return tempFolder_ ? tempFolder_ : folderForNewFiles_;
}

std::vector<kit::UrlRef> CWFilePromiseCollector::moveCollectedFilesToFolderAt(const kit::UrlRef& folder) {
  std::vector<kit::UrlRef> files = collectedFiles();
  if (!tempFolder_ || !folderForNewFiles_ || !folder) return files;
  const CFileRef temp(tempFolder_);
  std::vector<kit::UrlRef> moved;
  for (const kit::UrlRef& url : files) {
    const CFileRef file(url);
    // Files that did not arrive in the temporary folder stay where they are and keep their place
    // in the list.
    if (!url || !temp.PathContains(file)) {
      moved.push_back(url);
      continue;
    }
    CFileRef target(folder);
    target.AddToPath(url->last_component(), false);
    // Picks a free name so that a file already in the folder is kept. move_item also refuses to
    // overwrite, in case the name is taken in the meantime.
    target = CFileUtilCreateUniqueFileName(target, "_", "", 1024, CFileRef::None);
    // A file that cannot be moved is left out, so the result can be shorter than the list of
    // collected files.
    if (target.GetPath() && move_item(url->file_system_path(), target.GetPath())) moved.push_back(target.GetURL());
  }
  return moved;
}

std::vector<kit::UrlRef> CWFilePromiseCollector::collectedFiles() const {
  std::lock_guard<std::mutex> hold(collected_);
  return collectedFiles_;
}

void CWFilePromiseCollector::setCollectedFiles(std::vector<kit::UrlRef> files) {
  std::lock_guard<std::mutex> hold(collected_);
  collectedFiles_ = std::move(files);
}

std::vector<kit::Dict> CWFilePromiseCollector::collectedInfos() const {
  std::lock_guard<std::mutex> hold(collected_);
  return collectedInfos_;
}

void CWFilePromiseCollector::setCollectedInfos(std::vector<kit::Dict> infos) {
  std::lock_guard<std::mutex> hold(collected_);
  collectedInfos_ = std::move(infos);
}

kit::UrlRef CWFilePromiseCollector::tempFolderForReceivingNewFiles() const { return tempFolder_; }

// waitForCompletion deletes whatever folder is set here, together with its contents.
void CWFilePromiseCollector::setTempFolderForReceivingNewFiles(const kit::UrlRef& folder) { tempFolder_ = folder; }

std::optional<CWError> CWFilePromiseCollector::error() const {
  std::lock_guard<std::mutex> hold(errorLock_);
  return error_;
}

void CWFilePromiseCollector::setError(std::optional<CWError> error) {
  std::lock_guard<std::mutex> hold(errorLock_);
  error_ = std::move(error);
}
