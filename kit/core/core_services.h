#pragma once
// General services of the CWCore stand-in that the file services call: number
// objects, the machine's model, digests, the running application, deep copies,
// the process flags, the folder path factory registry, string tests and the
// region identifier.
//
// Thread-safe unless stated.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/export.h"
#include "kit/platform/value.h"

// Number objects: plain values, nothing to release.
CW_EXPORT kit::Value CFNumberWithLong(std::int64_t value);
CW_EXPORT kit::Value CFNumberWithBool(bool value);

// The machine's hardware description.
class CW_EXPORT CWHardwareInfo {
 public:
  static const CWHardwareInfo& sharedInstance();
  // The model name: the firmware's product name (/sys/class/dmi/id/product_name),
  // else the machine type uname reports; read once.
  const std::string& deviceModel() const { return model_; }

 private:
  CWHardwareInfo();
  std::string model_;
};

// The SHA-256 digest of `data`: 32 bytes.
CW_EXPORT kit::Data SHA256(const kit::Data& data);
CW_EXPORT std::array<std::uint8_t, 32> SHA256(const void* bytes, std::size_t size);

// The running application.
class CW_EXPORT CWApplicationInfo {
 public:
  static const CWApplicationInfo& sharedInstance();
  // "CFBundleName" of the main bundle's Info.plist, else the executable's name.
  const std::string& appName() const { return name_; }
  // "CFBundleShortVersionString (CFBundleVersion)" of that Info.plist (either
  // alone when the other is missing); empty when it has neither.
  const std::string& fullVersionString() const { return version_; }

 private:
  CWApplicationInfo();
  std::string name_;
  std::string version_;
};

// A deep mutable copy: Values are copied whole, so a copy is already deep.
CW_EXPORT kit::Dict copyDeepMutableCW(const kit::Dict& dictionary);

// Which application the process is. All false here, as this process is none
// of the maker's applications; tests set them.
CW_EXPORT bool GlobalIsKadroMac();
CW_EXPORT bool GlobalIsBrimfolderMac();
CW_EXPORT bool GlobalIsBrimfolderiOS();
CW_EXPORT bool GlobalIsTestApp();
struct CWGlobalFlags {
  bool kadroMac = false;
  bool brimfolderMac = false;
  bool brimfolderiOS = false;
  bool testApp = false;
};
// Tests only: replaces the flags.
CW_EXPORT void CWSetGlobalFlagsForTesting(const CWGlobalFlags& flags);

// An error of the folder path factory: domain ("OSStatus" for status codes)
// and code.
struct CWFolderError {
  std::string domain;
  std::int64_t code = 0;
};

// Where the universal content library lies.
class CW_EXPORT CWUniversalLibraryLocationModel {
 public:
  virtual ~CWUniversalLibraryLocationModel();
  // The library bundle's folder (a file-system path), or none.
  virtual std::optional<std::string> universalContentLibraryBundleURL() const = 0;
};

// What the core expects of a folder path factory. Folders are file-system
// paths of folder URLs.
class CW_EXPORT CWFolderPathFactory {
 public:
  virtual ~CWFolderPathFactory();
  // The folders of `type` in `domain`; on failure an empty list and `error`
  // filled (when given).
  virtual std::vector<std::string> folderForType(int type, int domain, CWFolderError* error) const = 0;
  // The sub-folder names of `type`; none when the factory does not answer.
  virtual std::optional<std::vector<std::string>> subFolderForType(int type, int domain) const;
  // The universal library's location model; null when the factory has none.
  virtual const CWUniversalLibraryLocationModel* universalLibraryLocationModel() const;
};

// The process's folder path factory, or null. The file framework installs its
// own; installing replaces the previous one (null removes it).
CW_EXPORT std::shared_ptr<const CWFolderPathFactory> GetCWFolderPathFactory();
CW_EXPORT void SetCWFolderPathFactory(std::shared_ptr<const CWFolderPathFactory> factory);

// The universal content library bundle's folder name.
CW_EXPORT extern const char* const CWUniversalContentLibraryBundleName;

// Whether `needle` occurs in `text` (an empty needle occurs everywhere).
CW_EXPORT bool containsSubstring(std::string_view text, std::string_view needle);

// The character after the UTF-8 character at `p` (a terminating zero counts as
// one character), or null when the bytes at `p` are no valid UTF-8 (a stray
// continuation byte, a cut-off sequence, an overlong form, a surrogate or a
// value above U+10FFFF). Reads no byte past a zero byte.
CW_EXPORT const char* utf8_next(const char* p);

// A region identifier: 16 bytes.
class CW_EXPORT CUUIDBase {
 public:
  CUUIDBase() = default;
  explicit CUUIDBase(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}
  // All 16 bytes zero.
  bool IsNull() const;
  // Upper-case 8-4-4-4-12 hexadecimal text; equal identifiers give equal texts.
  std::string CreateStringConst() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  friend bool operator==(const CUUIDBase&, const CUUIDBase&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};
