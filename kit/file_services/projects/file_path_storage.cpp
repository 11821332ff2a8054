/*
 * Keeps a file's place as an absolute reference, a relative path or both, and turns it into a
 * property list and back. When both are present, the reference's path must end with the relative
 * path; the constructors and CreatePList throw if it doesn't. Writing replaces a reference into
 * the machine-wide content library by a path under the content root prefix, and reading resolves
 * that prefix against the library's present location. CWFilePathStorage wraps one such value for
 * sharing between threads, handing out copies under its mutex.
 */
#include "kit/file_services/projects/file_path_storage.h"

#include <algorithm>
#include <cstring>

#include "kit/file_services/projects/content_paths.h"
#include "kit/core/core_services.h"
#include "kit/core/path_utils.h"
#include "kit/platform/plist.h"
#include "tb/error.h"

namespace {

constexpr const char* kInconsistent = "CFilePathStorage set up with inconsistent data";

// A null path matches nothing, not even an empty tail.
bool ends_with(const char* path, const std::string& tail) {
  return path && std::string_view(path).ends_with(tail);
}

}  // namespace

CFilePathStorage::CFilePathStorage(const CFileRef& reference, const char* relativePath) {
  Init(reference, relativePath);
}

CFilePathStorage::CFilePathStorage(const CFURLRef& url, const char* relativePath) {
  Init(CFileRef(url), relativePath);
}

// The result is not looked at: a list with neither part leaves an empty storage and throws
// nothing.
CFilePathStorage::CFilePathStorage(const kit::Dict& plist) { SetFromPList(plist, false); }

void CFilePathStorage::Init(const CFileRef& reference, const char* relativePath) {
  reference_ = reference;
  relativePath_ = relativePath ? relativePath : "";
  ThrowIfDataIsNotConsistent();
}

bool CFilePathStorage::DataIsConsistent() const {
  // With one part missing there is nothing to contradict. With both, "/a/b/c.wav" agrees with
  // "b/c.wav" but not with "d/c.wav".
  return !reference_.IsValid() || relativePath_.empty() || ends_with(reference_.GetPath(), relativePath_);
}

void CFilePathStorage::ThrowIfDataIsNotConsistent() const {
  if (!DataIsConsistent()) throw tb::RuntimeError(kInconsistent);
}

bool CFilePathStorage::GetFileName(char* buffer, unsigned long size) const {
  if (!buffer || size == 0) return false;
  if (reference_.IsValid()) return reference_.GetFileName(buffer, size);
  if (relativePath_.empty()) return false;
  // Trailing slashes go first, or the search for the last "/" would leave an empty name: "a/b//"
  // becomes "a/b" and then "b".
  std::string_view name = relativePath_;
  while (name.ends_with('/')) name.remove_suffix(1);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // One byte is kept for the terminator, so a longer name is cut and still reported as true:
  // "Song.wav" in a buffer of 5 gives "Song".
  const std::size_t n = std::min<std::size_t>(name.size(), size - 1);
  std::memcpy(buffer, name.data(), n);
  buffer[n] = '\0';
  return true;
}

kit::Dict CFilePathStorage::CreatePList(tCFileRefPListCreationType type) const {
  ThrowIfDataIsNotConsistent();
  // Works on copies, because the reference may be invalidated below and the stored value must not
  // change.
  CFileRef reference = reference_;
  std::string relative = relativePath_;
  if (const char* path = reference.IsValid() ? reference.GetPath() : nullptr) {
    CWPathClassifier classifier;
    const long offset = classifier.classify(path);
    // Both tests are needed: universal content outside the machine-wide domain keeps its absolute
    // reference.
    if (classifier.contentLayout == kCWLayoutUniversalContent && classifier.domain == kCWDomainMachine) {
      // Library content is stored relative to the library, so it survives the library moving.
      const std::string prefixed =
          CWPathUtils::addPathComponent(kCWContentRootPrefix, std::string_view(path).substr(static_cast<std::size_t>(offset)));
      relative = CWPathUtils::addPathComponent(prefixed, relative);
      const auto& url = reference.GetURL();
      // The final slash is how the relative form records a directory; SetFromPList reads it back
      // as the directory flag.
      if (url && url->has_directory_path() && !relative.ends_with('/')) relative += '/';
      // Comes after the last use of url, which refers to this reference's URL. From here on only
      // the relative path is written.
      reference.Invalidate();
    }
  }
  kit::Dict plist = reference.IsValid() ? reference.CreatePList(type).value_or(kit::Dict{}) : kit::Dict{};
  if (!relative.empty()) plist.set(kCFilePathStorageRelativePathKey, relative);
  return plist;
}

std::optional<kit::Data> CFilePathStorage::CreateBinaryPList(tCFileRefPListCreationType type) const {
  return kit::plist::write_binary(kit::Value(CreatePList(type)));
}

bool CFilePathStorage::SetFromPList(const kit::Dict& plist, bool) {
  // Both parts are emptied before reading, so nothing of the old value survives a list that lacks
  // them.
  reference_.Invalidate();
  relativePath_.clear();
  reference_.SetFromPList(kit::Value(plist), true);
  if (const kit::Value* relative = plist.find(kCFilePathStorageRelativePathKey)) {
    if (const std::string* text = relative->as_string()) relativePath_ = *text;
  }
  if (!relativePath_.empty()) {
    CWSearchPrefix prefix = kCWSearchPrefixNone;
    const long offset = CWPathClassifier::hasCadowareSearchPrefix(relativePath_, prefix);
    // Only the content root is resolved here; the other prefixes stay in the relative path as they
    // are. For "KADRO_CONTENT/Samples/Kit" the offset is 14, which leaves "Samples/Kit" to add to
    // the library.
    if (prefix == kCWSearchPrefixContentRoot) {
      std::string library;
      if (const auto factory = GetCWFolderPathFactory()) {
        if (const CWUniversalLibraryLocationModel* model = factory->universalLibraryLocationModel()) {
          library = model->universalContentLibraryBundleURL().value_or("");
        }
      }
      // Without a factory, a model or a library URL the prefixed path is kept, so it can still be
      // written out again later.
      if (!library.empty()) {
        const std::string full =
            CWPathUtils::addPathComponent(library, std::string_view(relativePath_).substr(static_cast<std::size_t>(offset)));
        if (!full.empty()) {
          reference_.Set(full.c_str(), relativePath_.ends_with('/'));
          // The resolved path doesn't end with the prefixed text, so keeping both would make the
          // next CreatePList throw.
          relativePath_.clear();
        }
      }
    }
  }
  return reference_.IsValid() || !relativePath_.empty();
}

bool CFilePathStorage::SetFromBinaryPList(const kit::Data* data, bool allowInteraction) {
  // Cleared here as well, since missing or unreadable data returns before SetFromPList is reached.
  reference_.Invalidate();
  relativePath_.clear();
  if (!data) return false;
  const auto value = kit::plist::read(data->bytes.data(), data->bytes.size());
  if (!value || !value->as_dict()) return false;
  return SetFromPList(*value->as_dict(), allowInteraction);
}

CFilePathStorage CFilePathStorage::TranslateAccordingToMap(
    const CFileRef& reference, const std::map<std::string, std::shared_ptr<CWFilePathStorage>>* map) {
  if (map && reference.GetURL()) {
    // The map is keyed by the URL's text. An entry holding a null pointer counts as no entry, and
    // the reference is then wrapped unchanged.
    const auto it = map->find(reference.GetURL()->text());
    if (it != map->end() && it->second) return it->second->storage();
  }
  return CFilePathStorage(reference, nullptr);
}

bool CFilePathStorage::operator==(const CFilePathStorage& other) const {
  return reference_ == other.reference_ && relativePath_ == other.relativePath_;
}

std::shared_ptr<CWFilePathStorage> CWFilePathStorage::pathStorageWithCFilePathStorage(const CFilePathStorage& storage) {
  auto object = std::make_shared<CWFilePathStorage>();
  // Needs no lock, as no other thread can hold the new object yet.
  object->storage_ = storage;
  return object;
}

std::shared_ptr<CWFilePathStorage> CWFilePathStorage::pathStorageWithCFileRef(
    const CFileRef& reference, const std::optional<std::string>& relativePath) {
  // Building the value first applies the consistency check, so a relative path that doesn't fit
  // throws before an object is made.
  return pathStorageWithCFilePathStorage(CFilePathStorage(reference, relativePath ? relativePath->c_str() : nullptr));
}

std::shared_ptr<CWFilePathStorage> CWFilePathStorage::pathStorageWithCFileRef(const CFileRef& reference) {
  return pathStorageWithCFileRef(reference, std::nullopt);
}

CFilePathStorage CWFilePathStorage::storage() const {
  // The copy to return is made before the lock is released, so a caller never gets a half-replaced
  // value.
  std::lock_guard lock(mutex_);
  return storage_;
}

void CWFilePathStorage::setStorage(const CFilePathStorage& storage) {
  std::lock_guard lock(mutex_);
  storage_ = storage;
}
