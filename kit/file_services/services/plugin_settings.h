#pragma once
// Plug-in settings and name records.
//
// PlugInPListHandler reads and writes a plug-in's settings as a property list,
// either in the user's plug-in settings folder or among a bundle's resources.
// The file-safe form of a name has every "/" replaced by ":"; the settings of
// "A/B" live in <content folder>/Plug-In Settings/A:B/A:B.plist, where the
// content folder is the user's standard folder of kind 3 (folder_search.h).
// The folder must exist already: the handler never creates folders. Names that
// are empty, "." or ".." would leave the settings folder and are refused.
// Files are written in the XML form, atomically (a temporary file renamed over
// the old one, so a failed write keeps the old settings), and read in any form.
// Every failure is silent: reads answer nothing, writes write nothing.
//
// PMName is a growable name text stored in a binary file as a length-prefixed
// record: a signed 16-bit (short form) or 64-bit (long form) little-endian
// length, then the bytes without a terminator.
//
// No locks: each call works on its own objects and files.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "kit/export.h"
#include "kit/file_access/file_io.h"
#include "kit/file_access/file_ref.h"
#include "kit/platform/bundle.h"
#include "kit/platform/value.h"

class CW_EXPORT PlugInPListHandler {
 public:
  // The settings file of `name`; an invalid reference when its folder does not
  // exist or the name is refused.
  static CFileRef libraryFileRefForName(const std::string& name);
  // The bundle's resource "<file-safe name>.plist"; invalid when it has none.
  static CFileRef bundleFileRefForName(const std::string& name, const kit::Bundle& bundle);
  // The property list in the file; nothing when it cannot be read or parsed.
  static std::optional<kit::Value> pListDataForFileRef(const CFileRef* ref);
  static std::optional<kit::Value> readLibraryPlistForName(const std::string& name);
  static std::optional<kit::Value> readPlistForName(const std::string& name, const kit::Bundle& bundle);
  // Writes `plist` as the settings of `name`; nothing happens when the folder
  // is missing, the name is refused or the value has no property-list form.
  static void writeLibraryPlist(const kit::Value& plist, const std::string& name);
};

// Thrown by PMName for a negative stored length and a failed allocation.
class CW_EXPORT PMNameException : public std::exception {
 public:
  explicit PMNameException(const char* what) : what_(what) {}
  const char* what() const noexcept override { return what_; }

 private:
  const char* what_;
};

class CW_EXPORT PMName {
 public:
  PMName() = default;
  explicit PMName(const char* text);
  // The text, or null when there is none.
  const char* GetText() const { return text_ ? text_->c_str() : nullptr; }

  // Writes the record at the file's mark through its sequential writes. 0, or
  // the file layer's code of the first failed write (nothing further written).
  // A short-form record holds at most 32767 bytes: a longer text gives -50 and
  // writes nothing.
  std::int16_t ToFile(CFileIO& file, std::uint8_t shortForm) const;
  // Reads a record at the mark. 0, or the file layer's code of a failed read.
  // A stored length of 0 keeps the text as it was; a length beyond the bytes
  // left in the file is a read error (-39) found before anything is allocated.
  // Throws PMNameException for a negative length.
  std::int16_t FromFile(CFileIO& file, std::uint8_t shortForm);
  // Appends `text`; null and "" change nothing.
  void Cat(const char* text);
  // Appends the elements between separators to `list`: a leading separator
  // is skipped, adjacent ones give an empty element, a trailing one none. A
  // name without text adds nothing.
  void GetElements(char separator, std::vector<PMName>& list) const;

 private:
  std::optional<std::string> text_;
};
