/*
 * Turns a plug-in's name into a path and reads or writes a property list there; separately, packs
 * a name text into a binary record. The library and bundle lookups put the name through the same
 * filter and answer a refusal with an empty CFileRef, which the read and write calls test before
 * they touch the file. Both readers end in pListDataForFileRef, where exceptions become an empty
 * optional. PMName holds its text in an optional, so no text and an empty text differ in memory,
 * though both are stored as length 0.
 */
#include "kit/file_services/services/plugin_settings.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "kit/file_services/host-utilities/folder_search.h"
#include "kit/platform/plist.h"
#include "tb/files.h"

namespace {

// "/" would split the name into folders; ":" is the platform's stand-in.
std::optional<std::string> file_safe_name(const std::string& name) {
  // A NUL inside the name would cut the path short once it is handed on as a C string, so such a
  // name is refused too.
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return std::nullopt;
  std::string safe = name;
  std::replace(safe.begin(), safe.end(), '/', ':');
  return safe;
}

bool is_existing_file(const CFileRef& ref) { return ref.GetPath() != nullptr && ref.Exists() && !ref.IsFolder(); }

}  // namespace

CFileRef PlugInPListHandler::libraryFileRefForName(const std::string& name) {
  const auto safe = file_safe_name(name);
  if (!safe) return CFileRef();
  CFileRef folder;
  const std::string sub = "Plug-In Settings/" + *safe;
  if (StandardFolder(kStandardFolderUserDomain, kStandardFolderContent, sub.c_str(), &folder) != 0 ||
      !folder.IsFolder()) {
    return CFileRef();
  }
  // Appended rather than swapped in, so "Comp.v2" keeps its ".v2".
  if (!folder.AddToPath(*safe + ".plist", false)) return CFileRef();
  return folder;
}

CFileRef PlugInPListHandler::bundleFileRefForName(const std::string& name, const kit::Bundle& bundle) {
  const auto safe = file_safe_name(name);
  if (!safe) return CFileRef();
  const auto path = bundle.resource_path(*safe, "plist");
  if (!path) return CFileRef();
  return CFileRef(path->c_str(), false);
}

std::optional<kit::Value> PlugInPListHandler::pListDataForFileRef(const CFileRef* ref) {
  if (!ref || !ref->GetPath()) return std::nullopt;
  // Catching here covers both the file read and the parse, so callers have a single failure result
  // to handle.
  try {
    const std::string bytes = tb::files::read_file(ref->GetPath());
    return kit::plist::read(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<kit::Value> PlugInPListHandler::readLibraryPlistForName(const std::string& name) {
  const CFileRef ref = libraryFileRefForName(name);
  return is_existing_file(ref) ? pListDataForFileRef(&ref) : std::nullopt;
}

std::optional<kit::Value> PlugInPListHandler::readPlistForName(const std::string& name, const kit::Bundle& bundle) {
  const CFileRef ref = bundleFileRefForName(name, bundle);
  return is_existing_file(ref) ? pListDataForFileRef(&ref) : std::nullopt;
}

void PlugInPListHandler::writeLibraryPlist(const kit::Value& plist, const std::string& name) {
  const CFileRef ref = libraryFileRefForName(name);
  if (!ref.GetPath()) return;
  // The XML is complete before the file is touched, so a value that cannot be converted leaves the
  // existing settings alone.
  const auto xml = kit::plist::write_xml(plist);
  if (!xml) return;
  try {
    tb::files::write_file_atomically(ref.GetPath(), *xml);
  } catch (const std::exception&) {
    // Settings writes report nothing; the old file stays as it was.
  }
}

// ---- PMName -------------------------------------------------------------------------------------

PMName::PMName(const char* text) {
  // Null leaves the name without text, while "" gives it an empty text; GetText tells the two
  // apart.
  if (text) text_.emplace(text);
}

std::int16_t PMName::ToFile(CFileIO& file, std::uint8_t shortForm) const {
  const std::size_t length = text_ ? text_->size() : 0;
  OSStatus status = 0;
  if (shortForm) {
    // Its low 16 bits would read back as another length.
    if (length > 0x7FFF) return -50;
    const auto stored = static_cast<std::int16_t>(length);
    status = file.Write(&stored, sizeof stored);
  } else {
    const auto stored = static_cast<std::int64_t>(length);
    status = file.Write(&stored, sizeof stored);
  }
  // Skipped when the length write failed, and for an empty text, whose whole record is the zero
  // length.
  if (status == 0 && length != 0) status = file.Write(text_->data(), static_cast<std::int64_t>(length));
  return static_cast<std::int16_t>(status);
}

std::int16_t PMName::FromFile(CFileIO& file, std::uint8_t shortForm) {
  std::int64_t length = 0;
  OSStatus status = 0;
  if (shortForm) {
    std::int16_t stored = 0;
    status = file.Read(&stored, sizeof stored);
    // Widening the signed 16-bit value keeps its sign: the bytes 00 80 become -32768 and are
    // caught below instead of passing as 32768.
    length = stored;
  } else {
    status = file.Read(&length, sizeof length);
  }
  if (status != 0) return static_cast<std::int16_t>(status);
  if (length < 0) throw PMNameException("PMName: negative stored length");
  if (length == 0) return 0;
  // Subtracting the mark, rather than adding the length to it, cannot overflow when the stored
  // length is huge.
  if (length > file.GetEOF() - file.GetMark()) return -39;
  std::string text;
  try {
    text.resize(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    throw PMNameException("PMName: out of memory");
  }
  // Up to here a failure keeps the old text. From here on a failed read leaves the name with no
  // text at all.
  text_.reset();
  status = file.Read(text.data(), length);
  if (status != 0) return static_cast<std::int16_t>(status);
  text_ = std::move(text);
  return 0;
}

void PMName::Cat(const char* text) {
  if (!text || *text == '\0') return;
  try {
    if (!text_) text_.emplace();
    text_->append(text);
  } catch (const std::bad_alloc&) {
    throw PMNameException("PMName: out of memory");
  }
}

void PMName::GetElements(char separator, std::vector<PMName>& list) const {
  if (!text_) return;
  const std::string& t = *text_;
  // For ":a::b:" the scan starts at 1 and takes "a", then "" at 3 and "b" at 4; the next start is
  // 6, the size, so the loop ends.
  std::size_t at = !t.empty() && t[0] == separator ? 1 : 0;
  while (at < t.size()) {
    // When no separator is left, find gives npos and min cuts it to the size, so the last element
    // runs to the end of the text.
    const std::size_t end = std::min(t.find(separator, at), t.size());
    PMName element;
    element.text_ = t.substr(at, end - at);
    list.push_back(std::move(element));
    at = end + 1;
  }
}
