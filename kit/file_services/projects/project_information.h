#pragma once
// Project bundles of the host music application: where each part of a bundle
// lives, the information document (Resources/ProjectInformation.plist) with
// its variant names, the variants' metadata and the files they use, and the
// numbered backups of a variant with the exchange that restores one.
//
// A bundle is a folder ("Song.kadrox", or "Song.brim" of the beginner
// application) holding Resources/, Media/ and one folder per variant under
// Alternatives/ (older bundles: Variations/ or Variants/). URLs are file URLs;
// null stands for "none". Folder creation failures are ignored (a later file
// operation reports them). The bundle's display name is its file name (there
// are no localized names here).
//
// A ProjectInformation object is used by one thread at a time; the class
// operations keep no state. Nothing throws.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/export.h"
#include "kit/file_access/file_util.h"
#include "kit/file_access/url.h"
#include "kit/platform/value.h"

namespace kit::projects {

// Keys of the information document the host reads and writes; the document is
// read and written whole, so keys this class does not know stay.
inline constexpr const char* kProjectInformation_ActiveVariant = "ActiveVariant";
inline constexpr const char* kProjectInformation_VariantNames = "VariantNames";
inline constexpr const char* kProjectInformation_LastWrittenBy = "LastSavedFrom";
inline constexpr const char* kProjectInformation_ExternalRecordPath = "ExternalRecordPath";
inline constexpr const char* kProjectInformation_ProjectAssetFlags = "projectAssetFlags";
inline constexpr const char* kProjectInformation_HasProjectFolder = "HasProjectFolder";
inline constexpr const char* kProjectInformation_WasOnceSavedFromKadroMac = "WasOnceSavedFromZNQ";
inline constexpr const char* kProjectInformation_AutoCleanupProjectOnCloseEnabled = "AutoCleanupProject";
inline constexpr const char* kProjectInformation_BackupDate = "date";  // keys of a backup record
inline constexpr const char* kProjectInformation_BackupURL = "url";
// The older document layout's folder and files (nothing here builds paths from them).
inline constexpr const char* kDocDirName_KdDoc = "KdDoc";
inline constexpr const char* kDocFileName_displayState = "displayState";
inline constexpr const char* kDocFileName_windowImage = "windowImage.jpg";
inline constexpr const char* kDocFileName_documentData = "documentData";
inline constexpr const char* kDocFileName_metaData = "metaData";

inline constexpr const char* kProjectInformationBundleVersionKey = "BundleVersion";
inline constexpr const char* kProjectInformationVariantNamesV2Key = "VariantNamesV2";
// Stands for the project's display name in the token form of variant names.
inline constexpr const char* kProjectNameToken = "{PROJECT_NAME}";

// Keys of a variant's MetaData.plist.
inline constexpr const char* kMetadataTimeCodeBased = "isTimeCodeBased";
inline constexpr const char* kMetadataHasGrid = "HasGrid";
inline constexpr const char* kMetadataSampleRate = "SampleRate";
inline constexpr const char* kMetadataFrameRateIndex = "FrameRateIndex";
inline constexpr const char* kMetadataBeatsPerMinute = "BeatsPerMinute";
inline constexpr const char* kMetadataSurroundFormatIndex = "SurroundFormatIndex";
inline constexpr const char* kMetadataSurroundModeIndex = "SurroundModeIndex";
inline constexpr const char* kMetadataSignKey = "SignatureKey";
inline constexpr const char* kMetadataTimeSignatureNumerator = "SongSignatureNumerator";
inline constexpr const char* kMetadataTimeSignatureDenominator = "SongSignatureDenominator";
inline constexpr const char* kMetadataNumberOfTracks = "NumberOfTracks";
inline constexpr const char* kMetadataSongKeyAsNonLocalizedString = "SongKey";
inline constexpr const char* kMetadataSongGenderAsNonLocalizedString = "SongGenderKey";
inline constexpr const char* kMetadataVersionKey = "Version";
inline constexpr const char* kMetadataAudioFilesKey = "AudioFiles";
inline constexpr const char* kMetadataImpulseResponseFilesKey = "ImpulsResponsesFiles";  // stored spelling
inline constexpr const char* kMetadataSamplerInstrumentsFilesKey = "SamplerInstrumentsFiles";
inline constexpr const char* kMetadataPlaybackFilesKey = "PlaybackFiles";
inline constexpr const char* kMetadataTambrelFilesKey = "TambrelFiles";
inline constexpr const char* kMetadataSnapsamplerFilesKey = "SnapsamplerFiles";
inline constexpr const char* kMetadataVideoFilesKey = "VideoFiles";
inline constexpr const char* kMetadataQuintor2FilesKey = "QuintorFiles";
inline constexpr const char* kMetadataUnusedAudioFilesKey = "UnusedAudioFiles";
inline constexpr const char* kMetadataHasARAPlugins = "HasARAPlugins";

// The error texts of an exchange with a backup.
inline constexpr const char* kBackupMissingDataDescription = "This backup is missing data and cannot be restored.";
inline constexpr long kCWCocoaFileReadNoSuchFileError = 260;
inline constexpr long kCWCocoaPropertyListWriteInvalidError = 3851;

// File URLs ordered by their text; equal URLs collapse.
struct UrlTextLess {
  bool operator()(const UrlRef& a, const UrlRef& b) const { return a->text() < b->text(); }
};
using URLSet = std::set<UrlRef, UrlTextLess>;

// One backup of a variant: its folder and the modification date of its ProjectData.
struct BackupRecord {
  UrlRef url;
  Date date;
};

// The kinds of files a variant uses, each stored as a list of paths in its metadata.
enum class UsedFileKind { audio, impulseResponses, samplerInstruments, playback, tambrel, snapsampler, video, quintor2 };
// The metadata key of a kind.
CW_EXPORT const char* usedFilesKey(UsedFileKind kind);

class CW_EXPORT ProjectInformation {
 public:
  // ---- Bundle layout ----------------------------------------------------------------------
  // bundle/Resources/ProjectInformation.plist; null when nothing exists at the
  // bundle path (even with `createDirectories`, which creates Resources/).
  static UrlRef projectInformationURLForBundleURL(const UrlRef& bundle, bool createDirectories);
  // bundle/Media, on the same rule.
  static UrlRef mediaURLForBundleURL(const UrlRef& bundle, bool createDirectories);
  // bundle/Alternatives whether or not it exists; created on request.
  static UrlRef alternativesBaseURLForBundleURL(const UrlRef& bundle, bool createDirectories);
  // The variant's folder: the first existing of Alternatives/NNN,
  // Variations/NNN and Variants/NNN (NNN = the index, at least three digits);
  // when none exists, the Alternatives one with `acceptMissing`, else none.
  static std::optional<std::string> pathForVariant(std::uint32_t index, const UrlRef& bundle, bool acceptMissing);
  static UrlRef URLForVariant(std::uint32_t index, const UrlRef& bundle, bool acceptMissing);
  // The variant folder, created (with the folders above it) on request;
  // without `createDirectories` a missing one gives null.
  static UrlRef variantBaseURLForBundleURL(const UrlRef& bundle, std::uint32_t index, bool createDirectories);
  // Items of a variant folder (only the variant folder itself is created).
  static UrlRef projectDataURLForBundleURL(const UrlRef& bundle, std::uint32_t index, bool createDirectories);
  static UrlRef metaDataURLForBundleURL(const UrlRef& bundle, std::uint32_t index, bool createDirectories);
  static UrlRef ARAFilesURLForBundleURL(const UrlRef& bundle, std::uint32_t index, bool createDirectories);
  static UrlRef windowImageURLForBundleURL(const UrlRef& bundle, std::uint32_t index, bool createDirectories);
  static UrlRef oldDisplayStateURLForBundleURL(const UrlRef& bundle, std::uint32_t index, bool createDirectories);
  static UrlRef displayStateArchiveURLForBundleURL(const UrlRef& bundle, std::uint32_t index,
                                                   bool createDirectories);
  static UrlRef displayStateMobileURLForBundleURL(const UrlRef& bundle, std::uint32_t index,
                                                  bool createDirectories);
  static UrlRef backupsBaseURLForBundleURL(const UrlRef& bundle, std::uint32_t index, bool createDirectories);
  // The modification date of the variant's ProjectData, or none.
  static std::optional<Date> modificationDateForVariantIndex(std::uint32_t index, const UrlRef& bundle);

  // ---- Information document ---------------------------------------------------------------
  // The bundle's file name, without its extension when that is "kadrox" or
  // "brim" (any case).
  static std::string projectDisplayNameWithoutExtension(const UrlRef& bundle);
  // Each name with every occurrence of the display name replaced by the token,
  // and back. Null gives an empty dictionary; an empty display name replaces nothing.
  static Dict convertNamesToTokenBased(const Dict* names, const UrlRef& bundle);
  static Dict convertNamesFromTokenBased(const Dict* names, const UrlRef& bundle);
  // The file parsed as a property list (binary or XML); none when it cannot be
  // read or is no dictionary.
  static std::optional<Dict> infoDictionaryWithContentsOfURL(const UrlRef& url);
  // The bundle's information: as read for version 0; version 1 gains the
  // token names and reads as version 2 (in memory only); later versions
  // rebuild the plain names from the token names.
  static std::optional<Dict> infoDictionaryFromProjectBundleURL(const UrlRef& bundle);
  // "BundleVersion" 2.0 (a real) and "LastSavedFrom" "<application> <full version>".
  static void addVersionAndAppInfoToInfoDictionary(Dict& info);
  // Writes the binary property list through a temporary file beside it and a
  // rename, so a failed write leaves the older document. A dictionary that
  // cannot be serialised gives false with `error` filled; a failed write false
  // without an error.
  static bool writeInfoDictionaryToURL(const Dict& info, const UrlRef& url, CWError* error);
  // Adds version, writer and token names and writes the bundle's document
  // (creating Resources/); false for a missing bundle.
  static bool writeInfoDictionaryToProjectBundleURL(const Dict& info, const UrlRef& bundle, CWError* error);

  // The bundle's information; none when it cannot be read.
  static std::optional<ProjectInformation> initWithProjectURL(const UrlRef& bundle);
  // Writes a deep copy of projectInfo() as the bundle's document.
  bool writeToProjectURL(const UrlRef& bundle) const;

  const UrlRef& projectURL() const { return projectURL_; }
  Dict& projectInfo() { return projectInfo_; }
  const Dict& projectInfo() const { return projectInfo_; }
  // Metadata read so far, by variant key ("%ld"); it only grows.
  const Dict& metaDataPerVariant() const { return metaDataPerVariant_; }

  // ---- Variants -----------------------------------------------------------------------------
  static std::string variationNameIndexStringFromIndex(long index);
  // The "VariantNames" dictionary of projectInfo() itself (changes are written
  // by writeToProjectURL), or null.
  Dict* alternativeNames();
  const Dict* alternativeNames() const;
  // The integer values of the names' keys.
  std::set<long> variationIndexes() const;
  // The keys themselves, ordered by their integer values.
  std::vector<std::string> variationIndexesSorted() const;
  std::optional<std::string> variationNameForIndex(long index) const;
  // Renames a variant that has a name (none: the project's display name);
  // false, changing nothing, for an unnamed index.
  bool setVariationName(const std::optional<std::string>& name, long index);
  // Removes the index's name; false when it had none. Folders and cached
  // metadata stay.
  bool removeInformationForVariationIndex(long index);
  long lastActiveVariation() const;
  bool hasProjectFolder() const;
  std::optional<std::string> pathForVariant(std::uint32_t index, bool acceptMissing) const;
  UrlRef URLForVariant(std::uint32_t index, bool acceptMissing) const;

  // ---- Metadata -----------------------------------------------------------------------------
  // The variant's MetaData.plist (MetaData.bak when that cannot be read),
  // cached once read; none when neither reads or parses.
  std::optional<Dict> loadMetaDataForVariant(std::uint32_t index);
  // Song facts; a negative index means lastActiveVariation(). A missing
  // document or key reads as false, 0, 0.0 or none.
  bool isTimeCodeBased(long index);
  bool hasGrid(long index);
  std::uint64_t sampleRate(long index);
  std::int64_t frameRateIndex(long index);
  float beatsPerMinute(long index);
  std::uint64_t surroundFormatIndex(long index);
  std::uint64_t surroundModeIndex(long index);
  std::uint8_t signKey(long index);
  std::uint8_t timeSignatureNumerator(long index);
  std::uint8_t timeSignatureDenominator(long index);
  std::uint64_t numberOfTracks(long index);
  std::optional<std::string> songKeyAsNonLocalizedString(long index);
  std::optional<std::string> songGenderAsNonLocalizedString(long index);
  std::int64_t metaDataVersionOfVariant(std::uint32_t index);
  // The largest version over the named variants (compared unsigned), 0 without any.
  std::int64_t maxMetaDataVersionOfAnyVariant();

  // ---- Used files ---------------------------------------------------------------------------
  // The paths stored for `kind` in the variant's metadata.
  std::set<std::string> relativeFilepathsUsedByVariantIndex(UsedFileKind kind, std::uint32_t index);
  URLSet filesUsedByVariantIndex(UsedFileKind kind, std::uint32_t index);
  // Over every named variant.
  URLSet filesUsedByAnyVariant(UsedFileKind kind);
  // Every kind but playback files.
  URLSet allUsedFilesByVariantIndex(std::uint32_t index);
  URLSet allUsedFilesByAnyVariant();
  // Stored paths as file URLs: text up to a ".kadrox/" (any case) is cut, so
  // paths through an old location of the bundle land in this one; absolute
  // paths stay; others lie in the project folder (a leading "Media/" dropped)
  // or in the bundle's Media folder.
  URLSet absoluteURLSetFromRelativeFilePaths(const std::set<std::string>& paths) const;

  std::set<std::string> relativeAudioFilepathsUsedByVariantIndex(std::uint32_t i) {
    return relativeFilepathsUsedByVariantIndex(UsedFileKind::audio, i);
  }
  URLSet audioFilesUsedByVariantIndex(std::uint32_t i) { return filesUsedByVariantIndex(UsedFileKind::audio, i); }
  URLSet audioFilesUsedByAnyVariant() { return filesUsedByAnyVariant(UsedFileKind::audio); }
  std::set<std::string> relativeImpulseResponsesFilepathsUsedByVariantIndex(std::uint32_t i) {
    return relativeFilepathsUsedByVariantIndex(UsedFileKind::impulseResponses, i);
  }
  URLSet impulseResponsesFilesUsedByVariantIndex(std::uint32_t i) {
    return filesUsedByVariantIndex(UsedFileKind::impulseResponses, i);
  }
  URLSet impulseResponsesFilesUsedByAnyVariant() { return filesUsedByAnyVariant(UsedFileKind::impulseResponses); }
  std::set<std::string> relativeSamplerInstrumentsFilepathsUsedByVariantIndex(std::uint32_t i) {
    return relativeFilepathsUsedByVariantIndex(UsedFileKind::samplerInstruments, i);
  }
  URLSet samplerInstrumentsFilesUsedByVariantIndex(std::uint32_t i) {
    return filesUsedByVariantIndex(UsedFileKind::samplerInstruments, i);
  }
  URLSet samplerInstrumentsFilesUsedByAnyVariant() { return filesUsedByAnyVariant(UsedFileKind::samplerInstruments); }
  std::set<std::string> relativePlaybackFilepathsUsedByVariantIndex(std::uint32_t i) {
    return relativeFilepathsUsedByVariantIndex(UsedFileKind::playback, i);
  }
  URLSet playbackFilesUsedByVariantIndex(std::uint32_t i) { return filesUsedByVariantIndex(UsedFileKind::playback, i); }
  URLSet playbackFilesUsedByAnyVariant() { return filesUsedByAnyVariant(UsedFileKind::playback); }
  std::set<std::string> relativeTambrelFilepathsUsedByVariantIndex(std::uint32_t i) {
    return relativeFilepathsUsedByVariantIndex(UsedFileKind::tambrel, i);
  }
  URLSet tambrelFilesUsedByVariantIndex(std::uint32_t i) { return filesUsedByVariantIndex(UsedFileKind::tambrel, i); }
  URLSet tambrelFilesUsedByAnyVariant() { return filesUsedByAnyVariant(UsedFileKind::tambrel); }
  std::set<std::string> relativeSnapsamplerFilepathsUsedByVariantIndex(std::uint32_t i) {
    return relativeFilepathsUsedByVariantIndex(UsedFileKind::snapsampler, i);
  }
  URLSet snapsamplerFilesUsedByVariantIndex(std::uint32_t i) {
    return filesUsedByVariantIndex(UsedFileKind::snapsampler, i);
  }
  URLSet snapsamplerFilesUsedByAnyVariant() { return filesUsedByAnyVariant(UsedFileKind::snapsampler); }
  URLSet videoFilesUsedByVariantIndex(std::uint32_t i) { return filesUsedByVariantIndex(UsedFileKind::video, i); }
  URLSet videoFilesUsedByAnyVariant() { return filesUsedByAnyVariant(UsedFileKind::video); }
  std::set<std::string> relativeQuintor2FilepathsUsedByVariantIndex(std::uint32_t i) {
    return relativeFilepathsUsedByVariantIndex(UsedFileKind::quintor2, i);
  }
  URLSet quintor2FilesUsedByVariantIndex(std::uint32_t i) { return filesUsedByVariantIndex(UsedFileKind::quintor2, i); }
  URLSet quintor2FilesUsedByAnyVariant() { return filesUsedByAnyVariant(UsedFileKind::quintor2); }

  // ---- Backups ------------------------------------------------------------------------------
  // A variant's backups (numbered folders of "Project File Backups" that hold
  // a ProjectData), oldest first; none when the variant has no backups folder.
  static std::optional<std::vector<BackupRecord>> backupsForBundleURL(const UrlRef& bundle, std::uint32_t index);
  // The folder for the next backup: the first free "%02d" slot while fewer
  // than `maxBackups` exist, else (after removing the oldest beyond the
  // maximum with `purgeOldBackups`) the oldest backup, to be overwritten.
  // Null for a maximum of 0 or a missing backups folder.
  static UrlRef urlForNewBackupForBundleURL(const UrlRef& bundle, std::uint32_t index, bool createDirectories,
                                            std::uint64_t maxBackups, bool purgeOldBackups);
  // Exchanges the variant's song data, metadata, ARA archives and autosave
  // with the backup's: afterwards the backup folder holds what was current
  // (a backup of a plain restore is removed). False with `error` filled:
  // POSIX 2 for a missing variant folder, Cocoa 260 for a backup without
  // ProjectData or MetaData.plist (nothing changed then), or the failed move's
  // error. A call after an interrupted exchange first tidies what it left;
  // it refuses with POSIX 17 (EEXIST), changing nothing, while a parked song
  // data or metadata that differs from the current one is the only copy of
  // the user's own.
  static bool exchangeDataOfProjectAtURL(const UrlRef& bundle, std::uint32_t index, const UrlRef& backup,
                                         CWError* error);

 private:
  ProjectInformation() = default;
  const Value* metaDataValue(long index, const char* key);

  UrlRef projectURL_;
  Dict projectInfo_;
  Dict metaDataPerVariant_;
};

}  // namespace kit::projects
