#pragma once
// SearchEngine: finds files by exact name on a volume or below a folder, one
// match per call, with a deadline, for the music application's search for
// missing files; walks the mounted volumes by kind, finds a volume by name,
// and reports a match's size and audio file type.
//
// Without a start folder the engine asks the file system's catalogue search
// for matches in batches of up to 32 (CWCatalogueSearch). This system has no
// catalogue search: the default answers "unsupported" (45) and the engine
// walks the folder tree instead, as it does whenever a start folder is given.
// The walk skips hidden items (names starting with ".") and the insides of
// packages, and compares names without regard to case. Each match passes a
// filter that drops the trash, /var/tmp, /var/folders and backup locations
// (and, with a start folder, everything outside it); the very last match of a
// final catalogue batch is handed out unfiltered.
//
// Volumes come from the mount table of the host folders: "fixed" volumes are
// local and not removable. A volume's name is the last component of its mount
// point ("/" for the root).
//
// An engine belongs to one thread at a time; the progress callback runs on it,
// inside SearchNext. Errors end a search quietly: SearchNext answers null and
// TimedOut tells a timeout from the end. Nothing throws.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/export.h"
#include "kit/file_access/file_ref.h"

// Which volumes SearchFirstVol and SearchNextVol take.
using TSearchVolumeKind = std::int32_t;
inline constexpr TSearchVolumeKind kSearchFixedVolumes = 0;  // local and not removable
inline constexpr TSearchVolumeKind kSearchOtherVolumes = 1;  // removable or network
inline constexpr TSearchVolumeKind kSearchAllVolumes = 2;    // (any other value too)

// The platform's text encodings the engine reads names in.
inline constexpr std::uint32_t kSearchEncodingMacRoman = 0;
inline constexpr std::uint32_t kSearchEncodingUTF8 = 0x08000100;

// Statuses of the catalogue search (the platform's error numbers).
inline constexpr int kCatalogueMoreToCome = 35;   // this batch, and more may follow
inline constexpr int kCatalogueUnsupported = 45;  // the volume cannot search its catalogue

// One match of a catalogue batch.
struct CWCatalogueMatch {
  std::string name;
  std::uint64_t fileSystemID = 0;
  std::uint64_t fileID = 0;
  std::uint32_t finderType = 0;  // the stored four-character file type
  std::int64_t totalSize = 0;
};

// What one catalogue call asks for.
struct CWCatalogueRequest {
  std::string root;                         // the volume's (or root's) path
  std::string name;                         // UTF-8, at most 765 bytes
  bool newSearch = true;                    // set on the first call of a search only
  bool matchFiles = true;
  bool skipPackages = true;
  unsigned maxMatches = 32;
  double timeLimitSeconds = 604800;         // 1 when the caller gave a timeout
  std::size_t bufferSize = 34944;
  std::uint32_t scriptCode = 0x08000103;
};

// The file system's catalogue search.
class CW_EXPORT CWCatalogueSearch {
 public:
  virtual ~CWCatalogueSearch();
  // Fills `batch` (emptied first) with the next matches: 0 when this batch
  // ends the search, kCatalogueMoreToCome when more may follow, any other value
  // an error (kCatalogueUnsupported: no catalogue here).
  virtual int search(const CWCatalogueRequest& request, std::vector<CWCatalogueMatch>& batch) = 0;
  // The path of a match from its identities; none when it cannot be had.
  virtual std::optional<std::string> pathForID(std::uint64_t fileSystemID, std::uint64_t fileID) = 0;
};
// The default: unsupported.
CW_EXPORT std::shared_ptr<CWCatalogueSearch> CWUnsupportedCatalogueSearch();

class CW_EXPORT SearchEngine {
 public:
  // Called after every step with the host's user data and the folder being searched.
  using Progress = void (*)(void* userData, const CFileRef& folder);

  // Names are read in `textEncoding` (kSearchEncodingUTF8, kSearchEncodingMacRoman, ...).
  explicit SearchEngine(std::uint32_t textEncoding);
  ~SearchEngine();
  SearchEngine(const SearchEngine&) = delete;
  SearchEngine& operator=(const SearchEngine&) = delete;

  // Prepares a new search for `name` on `volume`, below `folder` when given;
  // a timeout of 0 seconds means seven days (604800 s). Nothing is fetched yet.
  void Init(const char* name, const CFileRef& volume, const CFileRef* folder, double timeoutSeconds);
  // Init, then SearchNext.
  const CFileRef* SearchFile(const CFileRef& volume, const char* name, const CFileRef* folder, double timeoutSeconds);
  // The next match (valid until the next call), or null when the search has
  // ended, failed or timed out.
  const CFileRef* SearchNext();
  bool TimedOut() const;
  // The current match's length in bytes; 0 without a match.
  std::int64_t FileLen() const;
  // The current match's file type: its stored type, or the audio type its
  // first bytes show when its extension promises one ("RIFF" for wav, wal,
  // war; "FORM" for aif, ail, air; "caff" for caf). 0 without a match.
  std::uint32_t FileType();
  // The current match lies in the start folder and outside the trash,
  // /var/tmp, /var/folders and backups.
  bool MatchPassesFilter();

  // The first (next) mounted volume of the kind; false at the end of the list.
  bool SearchFirstVol(CFileRef* volume, TSearchVolumeKind kind);
  bool SearchNextVol(CFileRef* volume);
  // The name of the volume the walk stands on, UTF-8.
  std::string VolName() const;
  // The mounted volume with this name (compared case-sensitively, full-width
  // and half-width forms alike); false when there is none.
  bool SearchVol(const char* name, CFileRef* volume);

  // Set by the host; the engine passes the user data back unchanged.
  Progress progressCallback = nullptr;
  void* progressUserData = nullptr;

  // The catalogue search used by later searches (null: the unsupported default).
  void SetCatalogueSearch(std::shared_ptr<CWCatalogueSearch> catalogue);
  // The clock the deadline is read from, in seconds (default: a monotonic clock).
  void SetClock(std::function<double()> clock);

  struct SearchEngineIMPL;

 private:
  void EnsureImpl();

  std::unique_ptr<SearchEngineIMPL> impl_;
  std::uint32_t encoding_;
  TSearchVolumeKind volumeKind_ = kSearchAllVolumes;
  CFileRef result_;
  std::int64_t length_ = 0;
  std::uint32_t type_ = 0;
  std::shared_ptr<CWCatalogueSearch> catalogue_;
  std::function<double()> clock_;
};

// Heap forms for hosts that hold engines by pointer; deleting null does nothing.
CW_EXPORT SearchEngine* NewSearchEngine(std::uint32_t textEncoding);
CW_EXPORT void DeleteSearchEngine(SearchEngine* engine);
