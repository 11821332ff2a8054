#pragma once
// A stored file location: a file reference with an optional relative path,
// written as a property-list dictionary (or its binary form) and read back.
// Content in the machine-wide universal content library is stored by a path
// starting with "KADRO_CONTENT" instead of its absolute location, and
// resolved again against the library's location (from the process's folder
// path factory) when read; without such a location it stays a relative path.
//
// Consistent data: the reference is invalid, or the relative path is empty,
// or the reference's path ends with the relative path. Setting up or writing
// inconsistent data throws tb::RuntimeError "CFilePathStorage set up with
// inconsistent data"; nothing else throws.
//
// CFilePathStorage values are used by one thread at a time; a
// CWFilePathStorage reads and replaces its value as a whole under a lock.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kit/export.h"
#include "kit/file_access/file_ref.h"
#include "kit/platform/value.h"

inline constexpr const char* kCFilePathStorageRelativePathKey = "CFilePathStorage_RelativePath";

class CWFilePathStorage;

class CW_EXPORT CFilePathStorage {
 public:
  CFilePathStorage() = default;
  // Through Init (a null relative path is an empty one).
  CFilePathStorage(const CFileRef& reference, const char* relativePath);
  CFilePathStorage(const CFURLRef& url, const char* relativePath);
  // Starts empty, then reads the dictionary.
  explicit CFilePathStorage(const kit::Dict& plist);

  // Replaces both parts; throws on inconsistent data.
  void Init(const CFileRef& reference, const char* relativePath);
  bool DataIsConsistent() const;
  void ThrowIfDataIsNotConsistent() const;

  // The file name: the reference's, else the relative path's last component
  // (cut to the buffer). False for a null buffer, a zero size, or nothing stored.
  bool GetFileName(char* buffer, unsigned long size) const;

  // The dictionary to store (the reference's own keys, plus the relative path
  // when there is one). Throws on inconsistent data.
  kit::Dict CreatePList(tCFileRefPListCreationType type) const;
  // Its binary property list; none when it cannot be serialised.
  std::optional<kit::Data> CreateBinaryPList(tCFileRefPListCreationType type) const;
  // Reads a stored dictionary (resolving a content-library path when the
  // factory knows the library); true when a reference or a relative path
  // results. The flag changes nothing.
  bool SetFromPList(const kit::Dict& plist, bool allowInteraction);
  bool SetFromBinaryPList(const kit::Data* data, bool allowInteraction);

  // The entry of `map` (keyed by URL text) for the reference's URL, else the
  // reference with no relative path.
  static CFilePathStorage TranslateAccordingToMap(
      const CFileRef& reference, const std::map<std::string, std::shared_ptr<CWFilePathStorage>>* map);

  const CFileRef& reference() const { return reference_; }
  const std::string& relativePath() const { return relativePath_; }

  // Equal references and byte-equal relative paths.
  bool operator==(const CFilePathStorage& other) const;
  bool operator!=(const CFilePathStorage& other) const { return !(*this == other); }

 private:
  CFileRef reference_;
  std::string relativePath_;
};

// A shared object holding one storage value.
class CW_EXPORT CWFilePathStorage {
 public:
  static std::shared_ptr<CWFilePathStorage> pathStorageWithCFilePathStorage(const CFilePathStorage& storage);
  // Throws on inconsistent data, as CFilePathStorage's set-up does.
  static std::shared_ptr<CWFilePathStorage> pathStorageWithCFileRef(const CFileRef& reference,
                                                                    const std::optional<std::string>& relativePath);
  static std::shared_ptr<CWFilePathStorage> pathStorageWithCFileRef(const CFileRef& reference);

  CFilePathStorage storage() const;
  void setStorage(const CFilePathStorage& storage);

 private:
  mutable std::mutex mutex_;
  CFilePathStorage storage_;
};
