#pragma once
// Finding content on disk: whether a folder holds plain audio files that are
// not loops; a file of a given name below a folder; the standard content
// folders of a kind with their vendor subfolders; a missing file relocated
// through the metadata index; and name searches in that index.
//
// The metadata index is a CWMetadataIndex. This system has none, so the
// default walks the query's scopes (or, for a query over the whole computer,
// the host folders' metadata scopes: the home folder) and matches file names
// without regard to case. The query texts are built exactly as the platform's
// index takes them (CWMetadataNameQuery, CWMetadataRelocationQuery), names
// escaped, so an index that reads them can be installed in its place.
//
// Synchronous, on the caller's thread; failures give false, 0 or a status.
// Nothing throws.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/export.h"
#include "kit/file_access/file_ref.h"
#include "kit/file_access/os_status.h"

// ---- Folder searches --------------------------------------------------------------------------

// True at the first file in the folder or below (hidden items and package
// contents skipped) with the extension aif, aiff, wav, wave or caf whose
// header shows frames, no loop beat count and no one-shot mark.
CW_EXPORT bool FolderContainsNonVorelLoopAudioFiles(const std::string& folderPath);
// The search engine below `folder`: true when exactly one file has the name
// (with `firstOnly`, when any has: the first is the result); with more, false
// and the last found in `result`; false on a timeout. `unused` is ignored.
CW_EXPORT bool SearchSubfoldersOfFS(const std::string& name, const CFileRef& folder, CFileRef* result,
                                    double timeoutSeconds, std::uint32_t unused, bool firstOnly);
// A file of the name in a subfolder of `root` (never in `root` itself),
// leaving out `skip` and what is inside it; hidden folders are not entered.
CW_EXPORT bool SimpleSearchSubfoldersOfFS(const std::string& name, const CFileRef& root, CFileRef* result,
                                          const CFileRef* skip = nullptr);

// ---- Standard folders -------------------------------------------------------------------------

// Domains and folder types as the fallback reads them (a folder path factory
// takes its own numbers).
inline constexpr int kStandardFolderUserDomain = 0;
inline constexpr int kStandardFolderLocalDomain = 1;
inline constexpr int kStandardFolderApplicationSupport = 0;
inline constexpr int kStandardFolderLibraryAudio = 1;
inline constexpr int kStandardFolderMusic = 2;
inline constexpr int kStandardFolderContent = 3;  // music's "Audio Cadowares" (user), application support (local)

extern "C" {
// Appends the existing standard folders of the type in the domain (with their
// vendor subfolders, then `subPath`) to `folders`. Through the process's
// folder path factory when there is one; otherwise the host folders are
// tried with the vendor prefixes "", "Vorel/", "Kadro/", "Tovrik/", "" (type
// 0 starts at "Vorel/") and the last candidate is appended even when missing
// (-43). Domain 2 gives -43, other unknown domains or types -50.
CW_EXPORT OSErr StandardFolders(int domain, int type, const char* subPath, std::vector<CFileRef>* folders);
// The first of them; -43 when there is none.
CW_EXPORT OSErr StandardFolder(int domain, int type, const char* subPath, CFileRef* folder);
}

// ---- Metadata index ---------------------------------------------------------------------------

struct CWMetadataQuery {
  std::string text;                 // the query in the platform index's language
  std::string name;                 // the name it looks for
  bool includeFolders = false;
  std::vector<std::string> scopes;  // folders to search; empty: the whole computer
};

class CW_EXPORT CWMetadataIndex {
 public:
  virtual ~CWMetadataIndex();
  // The results in order: each one's path, or none for a result without one.
  virtual std::vector<std::optional<std::string>> run(const CWMetadataQuery& query) const = 0;
};
// The index in force (the directory walk unless one was installed).
CW_EXPORT std::shared_ptr<const CWMetadataIndex> CWGetMetadataIndex();
// Installs an index; null goes back to the directory walk.
CW_EXPORT void CWSetMetadataIndex(std::shared_ptr<const CWMetadataIndex> index);

// The name with every backslash doubled, then a backslash before each
// apostrophe and each double quote.
CW_EXPORT std::string CWMetadataEscape(const std::string& name);
// The name query of CFileUtilSpotlightSearch.
CW_EXPORT std::string CWMetadataNameQuery(const std::string& name, bool includeFolders);
// The query of TrySpotlight for a file name and its extension.
CW_EXPORT std::string CWMetadataRelocationQuery(const std::string& name, const std::string& extension);
// The kind the index gives the reverb's impulse responses (extension "KLIM").
CW_EXPORT extern const char* const kCWImpulseResponseKind;

// Replaces a missing file's reference by the index's best match: one found
// file, or of several the one whose folder names, from the innermost out,
// contain the missing file's. Matches in a trash are passed over.
CW_EXPORT bool TrySpotlight(CFileRef& ref);
// Stores up to `maximum` existing results of the name query (files only
// unless `includeFolders`) in `results`; answers how many. `scopes` limits the
// search (null: the whole computer).
CW_EXPORT int CFileUtilSpotlightSearch(const std::string& name, CFileRef* results, int maximum,
                                       const std::vector<std::string>* scopes, bool includeFolders);
// UTF-8 text (null gives 0); files only.
CW_EXPORT int CFileUtilSpotlightSearch(const char* utf8Name, CFileRef* results, int maximum,
                                       const std::vector<std::string>* scopes, bool includeFolders);
// Below one existing folder; files only.
CW_EXPORT int CFileUtilSpotlightSearch(const std::string& name, CFileRef* results, int maximum,
                                       const CFileRef& folder, bool includeFolders);
// A name of unknown encoding: read as Mac Roman first, then in every other
// text encoding this system reads (not UTF-16 or UTF-32) until `maximum`
// different files are found; files only.
CW_EXPORT int CFileUtilSpotlightSearchForHFSFileName(const char* name, CFileRef* results, int maximum,
                                                     const std::vector<std::string>* scopes, bool includeFolders);
