/*
 * Reads and writes a project bundle's information plist and each variant's metadata, and finds,
 * lists and exchanges variant backups. The bundle functions take a bundle URL and build paths from
 * it, with a null URL standing for a location that is not there. An object made by
 * initWithProjectURL holds the information dictionary in memory; name changes reach the disk only
 * through writeToProjectURL. Metadata is loaded per variant on first use, kept in
 * metaDataPerVariant_, and feeds both the simple getters and the used-file sets. The exchange
 * works by renaming items through parked ".bak" names, which the metadata loader also knows.
 */
#include "kit/file_services/projects/project_information.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "kit/file_access/file_ref.h"
#include "kit/file_services/host-utilities/detail/text.h"
#include "kit/file_services/host-utilities/detail/volumes.h"
#include "kit/file_services/host-utilities/file_operations.h"
#include "kit/file_services/projects/detail/values.h"
#include "kit/core/core_services.h"
#include "kit/core/path_utils.h"
#include "kit/platform/plist.h"
#include "tb/files.h"

namespace fs = std::filesystem;

namespace kit::projects {
namespace {

// A null URL becomes an empty path, which item_exists, read_bytes and modification_date all treat
// as nothing there.
std::string path_of(const UrlRef& url) { return url ? url->file_system_path() : std::string(); }

bool item_exists(const std::string& path) { return !path.empty() && CFileRefPathExists(path.c_str()); }

// A failure is not reported here; callers notice it only when they go on to use the path.
void make_folders(const std::string& path) {
  std::error_code ignored;
  fs::create_directories(path, ignored);
}

UrlRef file_url(const std::string& path, bool directory) { return Url::from_path(path, directory); }

// Null passes through, so calls can be nested without a check at each level.
UrlRef child(const UrlRef& base, std::string_view name, bool directory) {
  return base ? base->appending_component(name, directory) : nullptr;
}

// Bundle-level item: none when the bundle is not there.
UrlRef bundle_item(const UrlRef& bundle, std::string_view folder, std::string_view name, bool create) {
  // This check has to come before make_folders, because create_directories makes missing parents
  // and would bring the bundle itself into being.
  if (!item_exists(path_of(bundle))) return nullptr;
  if (create) make_folders(path_of(child(bundle, folder, true)));
  return name.empty() ? child(bundle, folder, true) : child(child(bundle, folder, true), name, false);
}

// Only the variant folder is looked up or created, never the item in it. Null therefore means that
// there is no variant folder, while a URL says nothing about whether the item exists.
UrlRef variant_item(const UrlRef& bundle, std::uint32_t index, bool create, std::string_view name, bool directory) {
  return child(ProjectInformation::variantBaseURLForBundleURL(bundle, index, create), name, directory);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty search text is found at every position, so without this return the loop would not
  // end.
  if (from.empty()) return text;
  // The search resumes behind the inserted text. Replacing "a" with "aa" in "ba" gives "baa" and
  // stops, where searching from the same place again would go on for ever.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Keys are kept as they are, and values that are not text are copied unchanged. A missing
// dictionary gives an empty one.
Dict convert_names(const Dict* names, std::string_view from, std::string_view to) {
  Dict out;
  if (!names) return out;
  for (const auto& [key, value] : *names) {
    const std::string* text = value.as_string();
    out.set(key, text ? Value(replace_all(*text, from, to)) : value);
  }
  return out;
}

// An unreadable file gives nullopt, while a file of zero length gives an empty string, so callers
// can tell the two apart.
std::optional<std::string> read_bytes(const std::string& path) {
  if (path.empty()) return std::nullopt;
  try {
    return tb::files::read_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Valid plist data whose top level is not a dictionary is rejected just like unreadable data.
std::optional<Dict> parse_dictionary(const std::string& bytes) {
  auto value = plist::read(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (!value || !value->as_dict()) return std::nullopt;
  return std::move(*value->as_dict());
}

std::optional<Date> modification_date(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Nanoseconds become the fraction: 100 s and 500000000 ns give 100.5. Backups saved within the
  // same second can thus still be put in order.
  return Date{static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9};
}

// Works on files and on whole folder trees. A missing item is not an error, so callers need not
// check first.
void remove_item(const std::string& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

void set_error(CWError* error, const char* domain, long code, std::string description = {}) {
  if (!error) return;
  *error = CWError{domain, code, nullptr, std::move(description)};
}

// Moves never replace what is at the target, as the platform's file manager.
bool move_item(const std::string& from, const std::string& to, CWError* error) {
  // The result is zero or an error number, which is passed on as the code in the POSIX error
  // domain.
  const int failure = kit::host::detail::rename_no_replace(from, to);
  if (failure == 0) return true;
  set_error(error, kCWPOSIXErrorDomain, failure);
  return false;
}

}  // namespace

const char* usedFilesKey(UsedFileKind kind) {
  switch (kind) {
    case UsedFileKind::audio: return kMetadataAudioFilesKey;
    case UsedFileKind::impulseResponses: return kMetadataImpulseResponseFilesKey;
    case UsedFileKind::samplerInstruments: return kMetadataSamplerInstrumentsFilesKey;
    case UsedFileKind::playback: return kMetadataPlaybackFilesKey;
    case UsedFileKind::tambrel: return kMetadataTambrelFilesKey;
    case UsedFileKind::snapsampler: return kMetadataSnapsamplerFilesKey;
    case UsedFileKind::video: return kMetadataVideoFilesKey;
    case UsedFileKind::quintor2: return kMetadataQuintor2FilesKey;
  }
  return "";
}

// ---- Bundle layout ------------------------------------------------------------------------------

UrlRef ProjectInformation::projectInformationURLForBundleURL(const UrlRef& bundle, bool createDirectories) {
  // Creating makes the Resources folder but not the plist, and a bundle that does not exist gives
  // null either way.
  return bundle_item(bundle, "Resources", "ProjectInformation.plist", createDirectories);
}

UrlRef ProjectInformation::mediaURLForBundleURL(const UrlRef& bundle, bool createDirectories) {
  return bundle_item(bundle, "Media", "", createDirectories);
}

// Unlike the Media and Resources lookups, this does not ask whether the bundle exists, so creating
// also makes a missing bundle folder.
UrlRef ProjectInformation::alternativesBaseURLForBundleURL(const UrlRef& bundle, bool createDirectories) {
  UrlRef url = child(bundle, "Alternatives", true);
  if (url && createDirectories) make_folders(path_of(url));
  return url;
}

std::optional<std::string> ProjectInformation::pathForVariant(std::uint32_t index, const UrlRef& bundle,
                                                              bool acceptMissing) {
  const std::string base = path_of(bundle);
  if (base.empty()) return std::nullopt;
  std::optional<std::string> first;
  // The order matters: the first folder that exists wins, and "Alternatives" is also the place for
  // a new variant.
  for (const char* folder : {"Alternatives", "Variations", "Variants"}) {
    char component[64];
    // The index is padded to at least three digits: 2 gives "Alternatives/002" and 1000 gives
    // "Alternatives/1000". The longest result, 13 characters and ten digits, fits the buffer.
    std::snprintf(component, sizeof component, "%s/%03u", folder, static_cast<unsigned>(index));
    std::string candidate = CWPathUtils::addPathComponent(base, component);
    if (item_exists(candidate)) return candidate;
    // Only the first candidate is remembered, so an accepted missing variant always gets its path
    // under "Alternatives".
    if (!first) first = std::move(candidate);
  }
  return acceptMissing ? first : std::nullopt;
}

UrlRef ProjectInformation::URLForVariant(std::uint32_t index, const UrlRef& bundle, bool acceptMissing) {
  const auto path = pathForVariant(index, bundle, acceptMissing);
  return path ? file_url(*path, true) : nullptr;
}

UrlRef ProjectInformation::variantBaseURLForBundleURL(const UrlRef& bundle, std::uint32_t index,
                                                      bool createDirectories) {
  if (!bundle) return nullptr;
  // The create flag doubles as acceptMissing. When creating, an existing folder under "Variations"
  // or "Variants" is still preferred, so such a variant is not started a second time under
  // "Alternatives".
  UrlRef url = URLForVariant(index, bundle, createDirectories);
  if (url && createDirectories) make_folders(path_of(url));
  return url;
}

UrlRef ProjectInformation::projectDataURLForBundleURL(const UrlRef& bundle, std::uint32_t index, bool create) {
  return variant_item(bundle, index, create, "ProjectData", false);
}
UrlRef ProjectInformation::metaDataURLForBundleURL(const UrlRef& bundle, std::uint32_t index, bool create) {
  return variant_item(bundle, index, create, "MetaData.plist", false);
}
UrlRef ProjectInformation::ARAFilesURLForBundleURL(const UrlRef& bundle, std::uint32_t index, bool create) {
  return variant_item(bundle, index, create, "ARA Files", true);
}
UrlRef ProjectInformation::windowImageURLForBundleURL(const UrlRef& bundle, std::uint32_t index, bool create) {
  return variant_item(bundle, index, create, "WindowImage.jpg", false);
}
UrlRef ProjectInformation::oldDisplayStateURLForBundleURL(const UrlRef& bundle, std::uint32_t index, bool create) {
  return variant_item(bundle, index, create, "DisplayState.plist", false);
}
UrlRef ProjectInformation::displayStateArchiveURLForBundleURL(const UrlRef& bundle, std::uint32_t index,
                                                              bool create) {
  return variant_item(bundle, index, create, "DisplayStateArchive", false);
}
UrlRef ProjectInformation::displayStateMobileURLForBundleURL(const UrlRef& bundle, std::uint32_t index,
                                                             bool create) {
  return variant_item(bundle, index, create, "DisplayStateMobile.plist", false);
}
UrlRef ProjectInformation::backupsBaseURLForBundleURL(const UrlRef& bundle, std::uint32_t index, bool create) {
  return variant_item(bundle, index, create, "Project File Backups", true);
}

// A variant's date is that of its ProjectData file, so changes to metadata or the window image
// alone do not count.
std::optional<Date> ProjectInformation::modificationDateForVariantIndex(std::uint32_t index, const UrlRef& bundle) {
  return modification_date(path_of(projectDataURLForBundleURL(bundle, index, false)));
}

// ---- Information document -----------------------------------------------------------------------

std::string ProjectInformation::projectDisplayNameWithoutExtension(const UrlRef& bundle) {
  if (!bundle) return {};
  std::string name = bundle->last_component();
  // Only these two extensions are removed, in any case, and only the last dot is cut:
  // "Live.Set.KADROX" becomes "Live.Set", while "Live.gala" stays whole.
  if (kit::host::detail::ends_with_ascii_ci(name, ".kadrox") || kit::host::detail::ends_with_ascii_ci(name, ".brim")) {
    name.erase(name.rfind('.'));
  }
  return name;
}

// Swaps the project's name for a token wherever it occurs in a variant name, so the stored names
// follow a renamed bundle. In "Tune.kadrox", "Tune loud" is stored as the token and " loud"; once
// the bundle is called "Hymn.kadrox", convertNamesFromTokenBased reads it as "Hymn loud". The
// match is case-sensitive.
Dict ProjectInformation::convertNamesToTokenBased(const Dict* names, const UrlRef& bundle) {
  return convert_names(names, projectDisplayNameWithoutExtension(bundle), kProjectNameToken);
}

Dict ProjectInformation::convertNamesFromTokenBased(const Dict* names, const UrlRef& bundle) {
  return convert_names(names, kProjectNameToken, projectDisplayNameWithoutExtension(bundle));
}

std::optional<Dict> ProjectInformation::infoDictionaryWithContentsOfURL(const UrlRef& url) {
  const auto bytes = read_bytes(path_of(url));
  return bytes ? parse_dictionary(*bytes) : std::nullopt;
}

// Brings the variant names to one state in memory, so that the rest of the class can work with the
// plain names under kProjectInformation_VariantNames. Nothing is written back to the bundle.
std::optional<Dict> ProjectInformation::infoDictionaryFromProjectBundleURL(const UrlRef& bundle) {
  const UrlRef url = projectInformationURLForBundleURL(bundle, false);
  if (!url) return std::nullopt;
  auto info = infoDictionaryWithContentsOfURL(url);
  if (!info) return std::nullopt;
  const std::int64_t version = detail::integer_value(info->find(kProjectInformationBundleVersionKey));
  // Version 0 dictionaries are handed back as they are, without name conversion or a new version
  // stamp.
  if (version == 0) return info;
  auto names = [&](const char* key) {
    const Value* v = info->find(key);
    return v ? v->as_dict() : nullptr;
  };
  // Version 1 has only plain names, so the token form is derived from them and the dictionary is
  // stamped as version 2.
  if (version == 1) {
    info->set(kProjectInformationVariantNamesV2Key,
              convertNamesToTokenBased(names(kProjectInformation_VariantNames), bundle));
    addVersionAndAppInfoToInfoDictionary(*info);
  } else {
    // From version 2 on the token form is the source. The plain names are rebuilt with the
    // bundle's present name and replace whatever was stored under their key.
    info->set(kProjectInformation_VariantNames,
              convertNamesFromTokenBased(names(kProjectInformationVariantNamesV2Key), bundle));
  }
  return info;
}

void ProjectInformation::addVersionAndAppInfoToInfoDictionary(Dict& info) {
  const CWApplicationInfo& app = CWApplicationInfo::sharedInstance();
  // The stamp must agree with the layout written by writeInfoDictionaryToProjectBundleURL: a
  // reader that finds 2 takes the names from the token form.
  info.set(kProjectInformationBundleVersionKey, 2.0);
  info.set(kProjectInformation_LastWrittenBy, app.appName() + " " + app.fullVersionString());
}

// Go by the return value for success. The error is filled in only when the dictionary cannot be
// turned into a plist; an empty path or a failed write just returns false.
bool ProjectInformation::writeInfoDictionaryToURL(const Dict& info, const UrlRef& url, CWError* error) {
  const auto bytes = plist::write_binary(Value(info));
  if (!bytes) {
    set_error(error, kCWCocoaErrorDomain, kCWCocoaPropertyListWriteInvalidError);
    return false;
  }
  const std::string path = path_of(url);
  if (path.empty()) return false;
  try {
    tb::files::write_file_atomically(
        path, std::string_view(reinterpret_cast<const char*>(bytes->bytes.data()), bytes->bytes.size()));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool ProjectInformation::writeInfoDictionaryToProjectBundleURL(const Dict& info, const UrlRef& bundle,
                                                               CWError* error) {
  // Stamp and token names go into a copy, so the caller's dictionary stays unchanged.
  Dict copy = info;
  const UrlRef url = projectInformationURLForBundleURL(bundle, true);
  if (!url) return false;
  addVersionAndAppInfoToInfoDictionary(copy);
  // The plain names are the source when writing, and the token form is always derived anew. Edits
  // therefore belong in the plain names; anything a caller puts under the V2 key is overwritten
  // here.
  const Value* names = copy.find(kProjectInformation_VariantNames);
  copy.set(kProjectInformationVariantNamesV2Key, convertNamesToTokenBased(names ? names->as_dict() : nullptr, bundle));
  return writeInfoDictionaryToURL(copy, url, error);
}

// Fails when the information plist is missing or unreadable. Metadata is not touched yet; it is
// loaded when first asked for.
std::optional<ProjectInformation> ProjectInformation::initWithProjectURL(const UrlRef& bundle) {
  auto info = infoDictionaryFromProjectBundleURL(bundle);
  if (!info) return std::nullopt;
  ProjectInformation project;
  project.projectURL_ = bundle;
  project.projectInfo_ = std::move(*info);
  return project;
}

// The target may be another bundle than the one read. Tokens are then formed from the target's
// name, not from that of projectURL_.
bool ProjectInformation::writeToProjectURL(const UrlRef& bundle) const {
  return writeInfoDictionaryToProjectBundleURL(copyDeepMutableCW(projectInfo_), bundle, nullptr);
}

// ---- Variants -----------------------------------------------------------------------------------

std::string ProjectInformation::variationNameIndexStringFromIndex(long index) { return std::to_string(index); }

// The pointer leads into projectInfo_, so changes made through it change the document. It is null
// when the entry is missing or is not a dictionary.
Dict* ProjectInformation::alternativeNames() {
  Value* names = projectInfo_.find(kProjectInformation_VariantNames);
  return names ? names->as_dict() : nullptr;
}

const Dict* ProjectInformation::alternativeNames() const {
  const Value* names = projectInfo_.find(kProjectInformation_VariantNames);
  return names ? names->as_dict() : nullptr;
}

// Keys are read as numbers, so two spellings of one number, such as "2" and "02", give a single
// index.
std::set<long> ProjectInformation::variationIndexes() const {
  std::set<long> out;
  if (const Dict* names = alternativeNames()) {
    for (const auto& entry : *names) out.insert(static_cast<long>(detail::integer_value_of_text(entry.first)));
  }
  return out;
}

std::vector<std::string> ProjectInformation::variationIndexesSorted() const {
  std::vector<std::string> keys;
  if (const Dict* names = alternativeNames()) {
    for (const auto& entry : *names) keys.push_back(entry.first);
  }
  // Sorting by number puts "10" behind "2", which a comparison of the texts would not. Keys of
  // equal value keep their dictionary order.
  std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return detail::integer_value_of_text(a) < detail::integer_value_of_text(b);
  });
  return keys;
}

std::optional<std::string> ProjectInformation::variationNameForIndex(long index) const {
  const Dict* names = alternativeNames();
  const Value* name = names ? names->find(variationNameIndexStringFromIndex(index)) : nullptr;
  if (!name || !name->as_string()) return std::nullopt;
  return *name->as_string();
}

bool ProjectInformation::setVariationName(const std::optional<std::string>& name, long index) {
  Dict* names = alternativeNames();
  const std::string key = variationNameIndexStringFromIndex(index);
  // Only a variant that already has a name entry can be renamed; this never adds one.
  if (!names || !names->find(key)) return false;
  // Passing no name resets the variant to the project's own name.
  names->set(key, name ? *name : projectDisplayNameWithoutExtension(projectURL_));
  return true;
}

// Removes only the name entry. The variant's folder and metadata already loaded stay, but the
// index no longer turns up in variationIndexes or the sets built over all variants.
bool ProjectInformation::removeInformationForVariationIndex(long index) {
  Dict* names = alternativeNames();
  return names && names->erase(variationNameIndexStringFromIndex(index));
}

long ProjectInformation::lastActiveVariation() const {
  return static_cast<long>(detail::integer_value(projectInfo_.find(kProjectInformation_ActiveVariant)));
}

bool ProjectInformation::hasProjectFolder() const {
  return detail::bool_value(projectInfo_.find(kProjectInformation_HasProjectFolder));
}

std::optional<std::string> ProjectInformation::pathForVariant(std::uint32_t index, bool acceptMissing) const {
  return pathForVariant(index, projectURL_, acceptMissing);
}

UrlRef ProjectInformation::URLForVariant(std::uint32_t index, bool acceptMissing) const {
  return URLForVariant(index, projectURL_, acceptMissing);
}

// ---- Metadata -----------------------------------------------------------------------------------

std::optional<Dict> ProjectInformation::loadMetaDataForVariant(std::uint32_t index) {
  const std::string key = variationNameIndexStringFromIndex(index);
  // Only parsed dictionaries are put into the cache, so as_dict needs no check here. Nothing
  // clears the cache: after exchangeDataOfProjectAtURL, an object that has already loaded this
  // variant still returns the earlier metadata, and a new object is needed to see the change.
  if (const Value* cached = metaDataPerVariant_.find(key)) return *cached->as_dict();
  const std::string path = path_of(metaDataURLForBundleURL(projectURL_, index, false));
  auto bytes = read_bytes(path);
  // The path is empty when the variant folder is missing, and then there is no parked copy to look
  // for. Otherwise "MetaData.plist" leads to "MetaData.bak", the name exchangeDataOfProjectAtURL
  // parks under; the two must stay in step.
  if (!bytes && !path.empty()) {
    // The parked copy an interrupted backup exchange may have left.
    bytes = read_bytes(std::string(CWPathUtils::deleteFilenameExtension(path)) + ".bak");
  }
  if (!bytes) return std::nullopt;
  auto metadata = parse_dictionary(*bytes);
  // A failed parse is not cached, so the next call reads the file again.
  if (metadata) metaDataPerVariant_.set(key, *metadata);
  return metadata;
}

const Value* ProjectInformation::metaDataValue(long index, const char* key) {
  // Any negative index means the last active variant, which is how the getters below can be called
  // without knowing it.
  if (index < 0) index = lastActiveVariation();
  if (!loadMetaDataForVariant(static_cast<std::uint32_t>(index))) return nullptr;
  // The load above returns a copy and is called for its effect on the cache. The value is looked
  // up in the cache itself, so the returned pointer outlives this call.
  const Value* cached = metaDataPerVariant_.find(variationNameIndexStringFromIndex(static_cast<std::uint32_t>(index)));
  return cached ? cached->as_dict()->find(key) : nullptr;
}

bool ProjectInformation::isTimeCodeBased(long i) { return detail::bool_value(metaDataValue(i, kMetadataTimeCodeBased)); }
bool ProjectInformation::hasGrid(long i) { return detail::bool_value(metaDataValue(i, kMetadataHasGrid)); }
std::uint64_t ProjectInformation::sampleRate(long i) {
  return static_cast<std::uint64_t>(detail::integer_value(metaDataValue(i, kMetadataSampleRate)));
}
std::int64_t ProjectInformation::frameRateIndex(long i) {
  return detail::integer_value(metaDataValue(i, kMetadataFrameRateIndex));
}
float ProjectInformation::beatsPerMinute(long i) {
  return static_cast<float>(detail::real_value(metaDataValue(i, kMetadataBeatsPerMinute)));
}
std::uint64_t ProjectInformation::surroundFormatIndex(long i) {
  return static_cast<std::uint64_t>(detail::integer_value(metaDataValue(i, kMetadataSurroundFormatIndex)));
}
std::uint64_t ProjectInformation::surroundModeIndex(long i) {
  return static_cast<std::uint64_t>(detail::integer_value(metaDataValue(i, kMetadataSurroundModeIndex)));
}
std::uint8_t ProjectInformation::signKey(long i) {
  return static_cast<std::uint8_t>(detail::integer_value(metaDataValue(i, kMetadataSignKey)));
}
std::uint8_t ProjectInformation::timeSignatureNumerator(long i) {
  return static_cast<std::uint8_t>(detail::integer_value(metaDataValue(i, kMetadataTimeSignatureNumerator)));
}
std::uint8_t ProjectInformation::timeSignatureDenominator(long i) {
  return static_cast<std::uint8_t>(detail::integer_value(metaDataValue(i, kMetadataTimeSignatureDenominator)));
}
std::uint64_t ProjectInformation::numberOfTracks(long i) {
  return static_cast<std::uint64_t>(detail::integer_value(metaDataValue(i, kMetadataNumberOfTracks)));
}
std::optional<std::string> ProjectInformation::songKeyAsNonLocalizedString(long i) {
  const Value* v = metaDataValue(i, kMetadataSongKeyAsNonLocalizedString);
  // A missing entry and one that is not text both give nullopt, which keeps them apart from a
  // stored empty text.
  return v && v->as_string() ? std::optional<std::string>(*v->as_string()) : std::nullopt;
}
std::optional<std::string> ProjectInformation::songGenderAsNonLocalizedString(long i) {
  const Value* v = metaDataValue(i, kMetadataSongGenderAsNonLocalizedString);
  return v && v->as_string() ? std::optional<std::string>(*v->as_string()) : std::nullopt;
}

std::int64_t ProjectInformation::metaDataVersionOfVariant(std::uint32_t index) {
  const auto metadata = loadMetaDataForVariant(index);
  return metadata ? detail::integer_value(metadata->find(kMetadataVersionKey)) : 0;
}

std::int64_t ProjectInformation::maxMetaDataVersionOfAnyVariant() {
  // Starting at zero gives a project without named variants the version 0. The loop loads and
  // caches the metadata of each variant it visits.
  std::uint64_t largest = 0;
  for (long index : variationIndexes()) {
    largest = std::max(largest, static_cast<std::uint64_t>(metaDataVersionOfVariant(static_cast<std::uint32_t>(index))));
  }
  return static_cast<std::int64_t>(largest);
}

// ---- Used files ---------------------------------------------------------------------------------

std::set<std::string> ProjectInformation::relativeFilepathsUsedByVariantIndex(UsedFileKind kind,
                                                                              std::uint32_t index) {
  std::set<std::string> out;
  const auto metadata = loadMetaDataForVariant(index);
  const Value* list = metadata ? metadata->find(usedFilesKey(kind)) : nullptr;
  // A missing list is treated as no files used, so the result cannot tell a variant without
  // metadata from one that uses nothing.
  if (!list || !list->as_array()) return out;
  for (const Value& item : *list->as_array()) {
    if (const std::string* path = item.as_string()) out.insert(*path);
  }
  return out;
}

URLSet ProjectInformation::filesUsedByVariantIndex(UsedFileKind kind, std::uint32_t index) {
  return absoluteURLSetFromRelativeFilePaths(relativeFilepathsUsedByVariantIndex(kind, index));
}

URLSet ProjectInformation::filesUsedByAnyVariant(UsedFileKind kind) {
  URLSet out;
  // The indexes come from the name dictionary; a variant folder on disk without a name entry
  // contributes no files.
  for (long index : variationIndexes()) out.merge(filesUsedByVariantIndex(kind, static_cast<std::uint32_t>(index)));
  return out;
}

URLSet ProjectInformation::allUsedFilesByVariantIndex(std::uint32_t index) {
  URLSet out;
  // Playback files are not part of this list. They have to be asked for by kind, through
  // filesUsedByVariantIndex.
  for (UsedFileKind kind : {UsedFileKind::audio, UsedFileKind::impulseResponses, UsedFileKind::samplerInstruments,
                            UsedFileKind::tambrel, UsedFileKind::snapsampler, UsedFileKind::video,
                            UsedFileKind::quintor2}) {
    out.merge(filesUsedByVariantIndex(kind, index));
  }
  return out;
}

URLSet ProjectInformation::allUsedFilesByAnyVariant() {
  URLSet out;
  for (long index : variationIndexes()) out.merge(allUsedFilesByVariantIndex(static_cast<std::uint32_t>(index)));
  return out;
}

URLSet ProjectInformation::absoluteURLSetFromRelativeFilePaths(const std::set<std::string>& paths) const {
  URLSet out;
  const std::string bundle = path_of(projectURL_);
  for (std::string path : paths) {
    // Runs before the test for absolute paths, so that a path into a bundle, even one of another
    // name or place, is tied to the present bundle. The text found is 8 characters long:
    // "/Old/Tune.kadrox/Media/a.wav" becomes "Media/a.wav".
    if (const std::size_t at = kit::host::detail::find_ascii_ci(path, ".kadrox/"); at != std::string::npos) {
      path.erase(0, at + 8);
    }
    UrlRef url;
    if (path.starts_with("/")) {
      url = file_url(path, false);
    } else if (path.starts_with("~")) {
      url = CFileRef::CreateURLWithTildePath(path, false);
    } else {
      std::string base;
      // With a project folder the media lies beside the bundle and has no "Media" level. For the
      // bundle "/S/Tune/Tune.kadrox", "Media/Audio Files/a.wav" becomes "/S/Tune/Audio
      // Files/a.wav".
      if (hasProjectFolder()) {
        if (path.starts_with("Media/")) path.erase(0, 6);
        base = fs::path(bundle).parent_path().string();
      } else {
        // Inside a bundle the "Media" level is required, so "Audio Files/a.wav" in
        // "/S/Tune.kadrox" becomes "/S/Tune.kadrox/Media/Audio Files/a.wav". Paths that already
        // have it are left alone.
        if (!path.starts_with("Media/")) path.insert(0, "Media/");
        base = bundle;
      }
      // The normalizing works on the text alone, so files that no longer exist still get their
      // URL.
      url = file_url((fs::path(base) / path).lexically_normal().string(), false);
    }
    if (url) out.insert(std::move(url));
  }
  return out;
}

// ---- Backups ------------------------------------------------------------------------------------

std::optional<std::vector<BackupRecord>> ProjectInformation::backupsForBundleURL(const UrlRef& bundle,
                                                                                 std::uint32_t index) {
  const UrlRef folder = backupsBaseURLForBundleURL(bundle, index, false);
  // No variant folder gives nullopt. A variant without a backups folder gives an empty list
  // instead, through the iterator's error below.
  if (!folder) return std::nullopt;
  std::vector<BackupRecord> records;
  std::error_code error;
  for (fs::directory_iterator it(path_of(folder), error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".")) continue;
    // A folder counts as a backup only when it holds ProjectData, and it takes its date from that
    // item rather than from the folder.
    if (const auto date = modification_date(it->path().string() + "/ProjectData")) {
      records.push_back({file_url(it->path().string(), true), *date});
    }
  }
  // An error halfway through drops the records found so far, so callers get a full list or an
  // empty one.
  if (error) return std::vector<BackupRecord>{};
  // Name order first, so equal dates come out the same way every time.
  std::sort(records.begin(), records.end(), [](const BackupRecord& a, const BackupRecord& b) {
    return a.url->text() < b.url->text();
  });
  // The oldest backup ends up first; urlForNewBackupForBundleURL relies on this when it purges or
  // reuses from the front. The sort must be stable to keep the name order among equal dates.
  std::stable_sort(records.begin(), records.end(),
                   [](const BackupRecord& a, const BackupRecord& b) { return a.date.unix_seconds < b.date.unix_seconds; });
  return records;
}

UrlRef ProjectInformation::urlForNewBackupForBundleURL(const UrlRef& bundle, std::uint32_t index,
                                                       bool createDirectories, std::uint64_t maxBackups,
                                                       bool purgeOldBackups) {
  std::vector<BackupRecord> backups = backupsForBundleURL(bundle, index).value_or(std::vector<BackupRecord>{});
  // Below the limit, the lowest unused number is chosen. With a limit of 3 and backups "00" and
  // "02", the result is "01". As there are fewer backups than numbers, one is always free.
  if (backups.size() < maxBackups) {
    const UrlRef folder = backupsBaseURLForBundleURL(bundle, index, createDirectories);
    if (!folder) return nullptr;
    for (std::uint64_t counter = 0; counter < maxBackups; ++counter) {
      char name[32];
      std::snprintf(name, sizeof name, "%02llu", static_cast<unsigned long long>(counter));
      const UrlRef candidate = child(folder, name, true);
      const std::string path = path_of(candidate);
      // Only listed backups block a number. A folder left without ProjectData is not in the list,
      // so its name is given out again.
      const bool taken = std::any_of(backups.begin(), backups.end(),
                                     [&](const BackupRecord& b) { return path_of(b.url) == path; });
      if (taken) continue;
      if (createDirectories) make_folders(path);
      return candidate;
    }
    return nullptr;
  }
  if (purgeOldBackups) {
    // Purging goes down to the limit, not below it, because the oldest one left is then handed out
    // for reuse. With five backups and a limit of 3, the two oldest are deleted and the third
    // oldest is returned, its contents still in place.
    while (backups.size() > maxBackups) {
      remove_item(path_of(backups.front().url));
      backups.erase(backups.begin());
    }
  }
  // At a limit of zero the list can be empty, and front() would be undefined. The check follows
  // the purge, so zero together with purging still deletes every backup.
  if (maxBackups == 0) return nullptr;
  return backups.front().url;
}

namespace {

// The four items an exchange moves: current name, parked name (in the variant
// folder) and name in a backup folder.
struct ExchangeItem {
  std::string current, parked, backup;
  bool exists_current() const { return item_exists(current); }
  bool exists_parked() const { return item_exists(parked); }
};

ExchangeItem exchange_item(const std::string& variant, const std::string& backup, const char* name,
                           const char* parked) {
  return {variant + "/" + name, variant + "/" + parked, backup + "/" + name};
}

// Whether two items hold the same: files with equal bytes, or folders whose
// entries hold the same, name for name.
bool same_content(const std::string& a, const std::string& b) {
  std::error_code ec;
  // Links are not followed. A link is neither a regular file nor a folder here, so it never counts
  // as equal and the exchange is refused rather than a copy dropped.
  const fs::file_status sa = fs::symlink_status(a, ec), sb = fs::symlink_status(b, ec);
  if (fs::is_regular_file(sa) && fs::is_regular_file(sb)) {
    const auto x = read_bytes(a), y = read_bytes(b);
    // If either file cannot be read they count as different, which keeps both copies.
    return x && y && *x == *y;
  }
  if (!fs::is_directory(sa) || !fs::is_directory(sb)) return false;
  const auto names = [](const std::string& folder) {
    std::vector<std::string> out;
    std::error_code listing;
    for (fs::directory_iterator it(folder, listing), end; !listing && it != end; it.increment(listing)) {
      out.push_back(it->path().filename().string());
    }
    // Directory listings come in no fixed order, so the names are sorted before the two lists are
    // compared.
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> entries = names(a);
  if (entries != names(b)) return false;
  return std::all_of(entries.begin(), entries.end(),
                     [&](const std::string& name) { return same_content(a + "/" + name, b + "/" + name); });
}

// Moving parked items back after a failure: only what is parked, and never
// over the error that stopped the exchange.
void unpark(std::initializer_list<const ExchangeItem*> items) {
  for (const ExchangeItem* item : items) {
    // move_item does not replace, so a current item that is already there stays, and the parked
    // one stays beside it.
    if (item->exists_parked()) move_item(item->parked, item->current, nullptr);
  }
}

}  // namespace

// Swaps the variant's data with a backup's: the current items are parked under ".bak" names, the
// backup's move in, and the parked ones move to the backup folder. After success the backup holds
// the former state, so a second call swaps back. Without any current or parked ProjectData it is a
// one-way restore that uses the backup up. Which course is taken depends on ProjectData alone.
bool ProjectInformation::exchangeDataOfProjectAtURL(const UrlRef& bundle, std::uint32_t index, const UrlRef& backup,
                                                    CWError* error) {
  // These URLs are null when the variant folder is missing; they do not tell whether the items
  // themselves exist.
  if (!projectDataURLForBundleURL(bundle, index, false) || !metaDataURLForBundleURL(bundle, index, false) ||
      !ARAFilesURLForBundleURL(bundle, index, false)) {
    set_error(error, kCWPOSIXErrorDomain, ENOENT);
    return false;
  }
  const std::string variant = path_of(variantBaseURLForBundleURL(bundle, index, false));
  const std::string b = path_of(backup);
  const ExchangeItem song = exchange_item(variant, b, "ProjectData", "ProjectData.bak");
  const ExchangeItem meta = exchange_item(variant, b, "MetaData.plist", "MetaData.bak");
  const ExchangeItem ara = exchange_item(variant, b, "ARA Files", "ARA Files.bak");
  const ExchangeItem autosave = exchange_item(variant, b, "Autosave", "Autosave.bak");

  // ProjectData and MetaData.plist are required in the backup, while ARA Files and Autosave are
  // optional. This is settled before anything is deleted or moved.
  if (b.empty() || !item_exists(song.backup) || !item_exists(meta.backup)) {
    set_error(error, kCWCocoaErrorDomain, kCWCocoaFileReadNoSuchFileError, kBackupMissingDataDescription);
    return false;
  }

  // An exchange stopped after the backup's song data or metadata came in
  // leaves the user's own only under the parked name. Such a copy is kept
  // (dropped only when the current one holds the same), and no exchange can
  // park over it: refused, nothing changed.
  for (const ExchangeItem* item : {&song, &meta}) {
    if (item->exists_current() && item->exists_parked() && !same_content(item->current, item->parked)) {
      set_error(error, kCWPOSIXErrorDomain, EEXIST);
      return false;
    }
  }

  // Tidy up after an interrupted exchange. A parked item is dropped only when
  // a current one stands in for it (and the other way round), so the user's
  // autosave is never the one thrown away.
  const bool current_existed = song.exists_current();
  const bool parked_existed = !current_existed && song.exists_parked();
  if (current_existed) {
    // A parked item without a current one is left alone, as it may be the only copy. For song and
    // metadata, the check above has made sure that a pair reaching this point is the same.
    for (const ExchangeItem* item : {&song, &autosave, &ara, &meta}) {
      if (item->exists_current()) remove_item(item->parked);
    }
  } else if (parked_existed) {
    remove_item(song.current);
    // With the song only under its parked name, the earlier run stopped before the backup's song
    // came in. The parked items are then the user's own, and a current item next to one gives way.
    for (const ExchangeItem* item : {&autosave, &ara, &meta}) {
      if (item->exists_parked()) remove_item(item->current);
    }
  }

  for (const std::string& folder : {autosave.current, autosave.parked}) {
    // The ".dummy" file goes first, since it would keep the folder from being empty. An autosave
    // folder with nothing else in it is then not carried through the exchange.
    CFileUtilDelete(CFileRef((folder + "/.dummy").c_str(), false), {}, {}, true);
    CFileUtilDeleteDirIfEmpty(CFileRef(folder.c_str(), true), false);
  }

  if (!current_existed && !parked_existed) {
    // Plain restore: nothing current to keep.
    for (const ExchangeItem* item : {&meta, &ara}) {
      remove_item(item->current);
      remove_item(item->parked);
    }
    const bool restored = move_item(song.backup, song.current, error);
    move_item(meta.backup, meta.current, nullptr);
    move_item(ara.backup, ara.current, nullptr);
    move_item(autosave.backup, autosave.current, nullptr);
    // Returning here keeps the backup folder when ProjectData could not be moved; only a restored
    // song lets it be deleted.
    if (!restored) return false;
    remove_item(b);
    return true;
  }

  auto park = [&](const ExchangeItem& item) {
    // An item parked by an interrupted run counts as done. If neither name exists the move fails,
    // so a variant with a song but no metadata at all is not exchanged.
    if (item.exists_parked() && !item.exists_current()) return true;
    return move_item(item.current, item.parked, error);
  };
  if (!park(song)) return false;
  if (!park(meta)) {
    // Until the backup's song moves in, each failure brings back what has been parked so far,
    // leaving the variant under its usual names.
    unpark({&song});
    return false;
  }
  // The tidying above has left at most one of the two names, so the parked name is free when a
  // current item exists.
  if (autosave.exists_current() && !move_item(autosave.current, autosave.parked, error)) {
    unpark({&meta, &song});
    return false;
  }
  if (ara.exists_current() && !move_item(ara.current, ara.parked, error)) {
    unpark({&autosave, &meta, &song});
    return false;
  }
  if (!move_item(song.backup, song.current, error)) {
    unpark({&ara, &autosave, &meta, &song});
    return false;
  }
  // From here on nothing is rolled back. The user's own data stays under the parked names, and a
  // later call refuses to run while a current song or metadata differs from its parked copy.
  if (!move_item(meta.backup, meta.current, error)) return false;
  // The backup's names are free only because both of its items have just moved out, so these moves
  // cannot come earlier.
  if (!move_item(song.parked, song.backup, error) || !move_item(meta.parked, meta.backup, error)) return false;
  // The optional items move only when they are there; each move is checked.
  for (const ExchangeItem* item : {&autosave, &ara}) {
    // The backup's item must leave before the parked one can take its name. If the backup has
    // none, the parked item still moves over and the variant ends without it, matching the state
    // that was backed up.
    if (item_exists(item->backup) && !move_item(item->backup, item->current, error)) return false;
    if (item->exists_parked() && !move_item(item->parked, item->backup, error)) return false;
  }
  return true;
}

}  // namespace kit::projects
