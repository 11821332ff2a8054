/*
 * Finds files and folders by walking directory trees, by trying standard locations and by asking a
 * metadata index. The Spotlight-style calls fill a CWMetadataQuery, run it on the index from
 * CWGetMetadataIndex and filter the paths that come back. That index is the installed one, or else
 * a built-in one that uses the same walk as the folder searches. The installed index is the only
 * state that callers can change here, and a mutex guards it.
 */
#include "kit/file_services/host-utilities/folder_search.h"

#include <fts.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>

#include "kit/file_access/audio_file_info.h"
#include "kit/file_access/file_util.h"
#include "kit/file_services/host-utilities/detail/text.h"
#include "kit/file_services/host-utilities/detail/text_encodings.h"
#include "kit/file_services/host-utilities/detail/volumes.h"
#include "kit/file_services/host-utilities/host_folders.h"
#include "kit/file_services/host-utilities/locations.h"
#include "kit/file_services/host-utilities/search_engine.h"
#include "kit/core/core_services.h"
#include "kit/core/path_utils.h"

namespace {

using kit::host::detail::equal_ascii_ci;
using kit::host::detail::equal_ignoring_case;

constexpr OSErr kNotFound = -43;
constexpr OSErr kBadParameter = -50;
// Size of the buffer for one decoding of a name in the HFS search; matches beyond it are not seen.
constexpr int kEncodingWalkResults = 50;

// Calls `visit(entry)` for each item below `root` in a physical walk that does
// not enter hidden folders (nor packages, with `skipPackages`); `visit`
// answers false to stop, or sets `skip` to leave a folder's contents out.
void walk(const std::string& root, bool skipPackages,
          const std::function<bool(const FTSENT& entry, bool& skip)>& visit) {
  char* paths[] = {const_cast<char*>(root.c_str()), nullptr};
  // Physical means links are reported, not followed. NOCHDIR leaves the working directory of the
  // process alone, and NOSTAT saves a stat per file, so a visitor that needs the file type must
  // call lstat itself.
  FTS* fts = ::fts_open(paths, FTS_PHYSICAL | FTS_NOCHDIR | FTS_NOSTAT, nullptr);
  if (!fts) return;
  while (FTSENT* e = ::fts_read(fts)) {
    // FTS_DP is the second visit to a folder, after its contents. Level 0 is the root, which is
    // never passed to visit; a root that does not exist also shows up here, so its walk simply
    // finds nothing.
    if (e->fts_info == FTS_DP || e->fts_level == 0) continue;
    const bool folder = e->fts_info == FTS_D;
    // Hidden files are passed over too. For a folder, continue alone would still descend, hence
    // FTS_SKIP. A root with a hidden name is walked, because it was dealt with above.
    if (e->fts_name[0] == '.') {
      if (folder) ::fts_set(fts, e, FTS_SKIP);
      continue;
    }
    // The cheap extension test comes first, so the package check runs only for folders such as
    // Song.kadrox. The package itself still reaches visit; only its contents are left out.
    bool skip = folder && skipPackages &&
                !CWPathUtils::filenameExtension(std::string_view(e->fts_name, e->fts_namelen)).empty() &&
                CFileRef(e->fts_path, true).IsExistingPackage();
    const bool go_on = visit(*e, skip);
    if (skip && folder) ::fts_set(fts, e, FTS_SKIP);
    if (!go_on) break;
  }
  ::fts_close(fts);
}

// Answers a query by comparing file names with query.name, ignoring case. It does not read
// query.text, so conditions written only there have no effect on this index.
class DirectoryWalkIndex : public CWMetadataIndex {
 public:
  std::vector<std::optional<std::string>> run(const CWMetadataQuery& query) const override {
    std::vector<std::optional<std::string>> found;
    const std::vector<std::string> scopes =
        query.scopes.empty() ? CFileUtilGetHostFolders()->metadataScopes : query.scopes;
    for (const std::string& scope : scopes) {
      walk(scope, true, [&](const FTSENT& e, bool&) {
        const bool folder = e.fts_info == FTS_D;
        // A package is a folder to this test, so it matches only when the query includes folders.
        if ((query.includeFolders || !folder) &&
            equal_ignoring_case(std::string_view(e.fts_name, e.fts_namelen), query.name)) {
          found.emplace_back(std::string(e.fts_path));
        }
        return true;
      });
    }
    return found;
  }
};

// A function-local static is built on first use, so the lock also works for calls made while other
// globals are being initialised.
std::mutex& index_lock() {
  static std::mutex m;
  return m;
}
// Hold index_lock while using this reference.
std::shared_ptr<const CWMetadataIndex>& installed_index() {
  static std::shared_ptr<const CWMetadataIndex> index;
  return index;
}

bool exists(const std::string& path) { return CFileRefPathExists(path.c_str()); }

// The folder names above a path, innermost first.
std::vector<std::string> folder_levels(const std::string& path) {
  std::vector<std::string> levels;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  for (const auto& c : parent) {
    if (c != "/" && !c.empty()) levels.push_back(c.string());
  }
  std::reverse(levels.begin(), levels.end());
  return levels;
}

// The text test catches names such as .Trash-1000 anywhere in the path; the second test covers a
// trash folder with another name.
bool in_a_trash(const std::string& path) {
  return path.find(".Trash") != std::string::npos || CFileUtilIsInTrash(CFileRef(path.c_str(), false));
}

}  // namespace

// ---- Folder searches --------------------------------------------------------------------------

bool FolderContainsNonVorelLoopAudioFiles(const std::string& folderPath) {
  bool found = false;
  walk(folderPath, true, [&](const FTSENT& e, bool&) {
    // Returning true goes on with the walk, here into the subfolder.
    if (e.fts_info == FTS_D) return true;
    const std::string_view extension = CWPathUtils::filenameExtension(e.fts_name);
    bool audio = false;
    for (const char* known : {"aif", "aiff", "wav", "wave", "caf"}) audio = audio || equal_ascii_ci(extension, known);
    // A link with an audio name fails the S_ISREG test, because lstat describes the link and not
    // its target.
    struct stat st {};
    if (!audio || ::lstat(e.fts_path, &st) != 0 || !S_ISREG(st.st_mode)) return true;
    AudioFileInfo info{};
    // A file whose information cannot be read is passed over and does not end the search.
    if (GetAudioFileInfo(CFileRef(e.fts_path, false), &info, nullptr, 0, eGetNone) != 0) return true;
    // Counts a file that has at least one frame, no positive beat count and no one-shot mark. The
    // first such file stops the walk.
    found = info.numFrames >= 1 && !(info.beatCount > 0) && !info.isOneShot;
    return !found;
  });
  return found;
}

// With firstOnly the first match is enough. Otherwise the answer is true only for exactly one
// match found without a timeout, yet result holds the last match even when the answer is false.
// With no match it is left invalid.
bool SearchSubfoldersOfFS(const std::string& name, const CFileRef& folder, CFileRef* result, double timeoutSeconds,
                          std::uint32_t, bool firstOnly) {
  if (!result || !folder.IsFolder()) return false;
  result->Invalidate();
  SearchEngine engine(kSearchEncodingUTF8);
  engine.Init(name.c_str(), CFileRef(), &folder, timeoutSeconds);
  const CFileRef* match = engine.SearchNext();
  if (!match) return false;
  *result = *match;
  if (firstOnly) return true;
  int count = 1;
  while ((match = engine.SearchNext())) {
    *result = *match;
    ++count;
  }
  return !engine.TimedOut() && count == 1;
}

bool SimpleSearchSubfoldersOfFS(const std::string& name, const CFileRef& root, CFileRef* result,
                                const CFileRef* skip) {
  // An empty name would turn each candidate into the folder itself.
  if (name.empty() || !result || !root.GetPath()) return false;
  // The walk is physical, so below a resolved root every folder path is resolved too.
  const std::string start = kit::host::detail::resolved(root.GetPath());
  const std::string skipped = skip && skip->GetPath() ? kit::host::detail::resolved(skip->GetPath()) : std::string();
  bool found = false;
  walk(start, false, [&](const FTSENT& e, bool& leave_out) {
    if (e.fts_info != FTS_D) return true;
    // Plain text comparison is enough because both paths were resolved. Setting leave_out keeps
    // the walk out of everything below the skipped folder.
    if (!skipped.empty() && skipped == e.fts_path) {
      leave_out = true;
      return true;
    }
    // The name is tried in each visited subfolder without listing its files. The root is not
    // visited, so a file directly in it is not found.
    const std::string candidate = std::string(e.fts_path) + "/" + name;
    struct stat st {};
    // stat follows links, so a link to a folder is turned down like a folder, while a link to a
    // file is accepted.
    if (exists(candidate) && !(::stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
      result->Set(candidate.c_str(), false);
      found = true;
    }
    return !found;
  });
  return found;
}

// ---- Standard folders -------------------------------------------------------------------------

OSErr StandardFolders(int domain, int type, const char* subPath, std::vector<CFileRef>* folders) {
  if (!folders) return kBadParameter;
  const std::string sub = subPath ? subPath : "";
  if (const auto factory = GetCWFolderPathFactory()) {
    CWFolderError error;
    const std::vector<std::string> bases = factory->folderForType(type, domain, &error);
    const auto subfolders = factory->subFolderForType(type, domain);
    auto add = [&](std::string candidate) {
      if (!sub.empty()) candidate += "/" + sub;
      if (exists(candidate)) folders->emplace_back(candidate.c_str(), true);
    };
    for (const std::string& base : bases) {
      // No subfolder list means the base itself. A list that is present but empty adds nothing,
      // and an empty name in it stands for the base.
      if (!subfolders) {
        add(base);
        continue;
      }
      for (const std::string& name : *subfolders) add(name.empty() ? base : base + "/" + name);
    }
    if (error.domain.empty() && error.code == 0) return 0;
    CWError mapped;
    // The factory's short domain names are mapped to the constants that go into NSErrorToOSErr;
    // other domains pass unchanged.
    mapped.domain = error.domain == "OSStatus" ? kCWOSStatusErrorDomain
                    : error.domain == "POSIX"  ? kCWPOSIXErrorDomain
                                               : error.domain;
    mapped.code = static_cast<long>(error.code);
    return static_cast<OSErr>(NSErrorToOSErr(&mapped));
  }

  if (domain == 2) return kNotFound;
  if ((domain != kStandardFolderUserDomain && domain != kStandardFolderLocalDomain) || type < 0 || type > 3) {
    return kBadParameter;
  }
  const auto host = CFileUtilGetHostFolders();
  const CFileUtilHostFolders::Domain& d = domain == kStandardFolderUserDomain ? host->user : host->local;
  std::string base;
  switch (type) {
    case kStandardFolderApplicationSupport: base = d.applicationSupport; break;
    // An unset library must stay empty, or it would become /Audio at the root of the file system
    // and miss the check for an empty base.
    case kStandardFolderLibraryAudio: base = d.library.empty() ? "" : d.library + "/Audio"; break;
    case kStandardFolderMusic: base = d.music; break;
    default:
      base = domain == kStandardFolderUserDomain ? (d.music.empty() ? "" : d.music + "/Audio Cadowares")
                                                 : d.applicationSupport;
  }
  if (base.empty()) return kNotFound;
  static constexpr const char* kPrefixes[] = {"", "Vorel/", "Kadro/", "Tovrik/", ""};
  std::string candidate;
  bool found = false;
  // Application support skips the bare base at first and tries it last: for Loops below /lib that
  // is /lib/Vorel/Loops, /lib/Kadro/Loops, /lib/Tovrik/Loops, then /lib/Loops. The other types
  // start with the bare base.
  for (std::size_t i = type == kStandardFolderApplicationSupport ? 1 : 0; i < std::size(kPrefixes) && !found; ++i) {
    candidate = base + "/" + kPrefixes[i] + sub + "/";
    found = exists(candidate);
  }
  // "<base>/<prefix><sub>/" doubles its slashes when parts are empty.
  folders->emplace_back(std::filesystem::path(candidate).lexically_normal().c_str(), true);
  // When nothing exists, the caller still gets the last candidate, the bare base with the subpath,
  // along with -43.
  return found ? 0 : kNotFound;
}

OSErr StandardFolder(int domain, int type, const char* subPath, CFileRef* folder) {
  std::vector<CFileRef> found;
  const OSErr status = StandardFolders(domain, type, subPath, &found);
  // An empty list becomes -43 whatever the status was, so a bad domain or type also gives -43 here
  // and not -50.
  if (found.empty()) return kNotFound;
  if (folder) *folder = found.front();
  return status;
}

// ---- Metadata index ---------------------------------------------------------------------------

CWMetadataIndex::~CWMetadataIndex() = default;

// The pointer is returned by value, so a search keeps its index alive even if another thread
// installs a new one meanwhile.
std::shared_ptr<const CWMetadataIndex> CWGetMetadataIndex() {
  static const auto walk_index = std::make_shared<const DirectoryWalkIndex>();
  std::lock_guard<std::mutex> guard(index_lock());
  return installed_index() ? installed_index() : walk_index;
}

// Passing null brings back the built-in walk.
void CWSetMetadataIndex(std::shared_ptr<const CWMetadataIndex> index) {
  std::lock_guard<std::mutex> guard(index_lock());
  installed_index() = std::move(index);
}

const char* const kCWImpulseResponseKind = "Impulse Response";

// Backslashes are doubled first, then quotes get theirs, so a'b\c becomes a\'b\\c. In the other
// order the backslash put before a quote would be doubled and the quote would end the text.
std::string CWMetadataEscape(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '\\') out += '\\';
    out += c;
  }
  for (char quote : {'\'', '"'}) {
    std::string next;
    for (char c : out) {
      if (c == quote) next += '\\';
      next += c;
    }
    out = std::move(next);
  }
  return out;
}

// The c after each quoted name asks for a match that ignores case. The last bracket closes the
// first one, which keeps the folder condition inside the whole expression.
std::string CWMetadataNameQuery(const std::string& name, bool includeFolders) {
  const std::string e = CWMetadataEscape(name);
  std::string q = "(((kMDItemDisplayName=='" + e + "'c) || (kMDItemAlternateNames =='" + e +
                  "'c) || (kMDItemFSName =='" + e + "'c))";
  if (!includeFolders) q += "&& (kMDItemContentType != 'public.folder')";
  return q + ")";
}

std::string CWMetadataRelocationQuery(const std::string& name, const std::string& extension) {
  // The name is escaped like the name query's, so a quote cannot end the text early.
  std::string q = "kMDItemDisplayName  == '" + CWMetadataEscape(name) + "'";
  if (equal_ascii_ci(extension, "KLIM")) {
    q += " && (kMDItemKind == '" + std::string(kCWImpulseResponseKind) + "' || kMDItemKind=='KLIM')";
  }
  return q;
}

// Looks for a lost file by name and points ref at the best candidate. When the answer is false,
// ref is unchanged.
bool TrySpotlight(CFileRef& ref) {
  if (!ref.IsValid() || !ref.GetPath()) return false;
  const std::string missing = ref.GetPath();
  CWMetadataQuery query;
  query.name = ref.GetFileName();
  query.text = CWMetadataRelocationQuery(query.name, ref.GetExtension());
  query.includeFolders = true;  // the relocation query does not leave folders out
  std::vector<std::string> candidates;
  for (const auto& path : CWGetMetadataIndex()->run(query)) {
    // An entry without a path ends the reading here, whereas CFileUtilSpotlightSearch passes over
    // it.
    if (!path) break;
    if (!in_a_trash(*path)) candidates.push_back(*path);
  }
  if (candidates.empty()) return false;
  const std::vector<std::string> wanted = folder_levels(missing);
  // Narrows the candidates from the innermost folder outwards, keeping those whose folder at this
  // level contains the wanted name, so Song also accepts Song copy.
  for (std::size_t level = 0; level < wanted.size() && candidates.size() > 1; ++level) {
    std::vector<std::string> kept;
    std::size_t left = candidates.size();
    for (const std::string& c : candidates) {
      const std::vector<std::string> levels = folder_levels(c);
      const bool close = level < levels.size() && levels[level].find(wanted[level]) != std::string::npos;
      // left counts the candidates not yet dropped. With three and none close, the first two go
      // and the third stays, so the list never becomes empty.
      if (close || left < 2) {
        kept.push_back(c);
      } else {
        --left;
      }
    }
    candidates = std::move(kept);
  }
  ref.Set(candidates.front().c_str(), false);
  return true;
}

int CFileUtilSpotlightSearch(const std::string& name, CFileRef* results, int maximum,
                             const std::vector<std::string>* scopes, bool includeFolders) {
  if (name.empty() || !results || maximum <= 0) return 0;
  CWMetadataQuery query;
  query.text = CWMetadataNameQuery(name, includeFolders);
  query.name = name;
  query.includeFolders = includeFolders;
  if (scopes) query.scopes = *scopes;
  const auto found = CWGetMetadataIndex()->run(query);
  // The limit applies to the entries looked at, so those passed over below use up part of it.
  const std::size_t n = std::min(found.size(), static_cast<std::size_t>(maximum));
  int stored = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!found[i]) continue;
    const CFileRef ref(found[i]->c_str(), false);
    // An index may still list a file that has since gone, so each path is checked on disk.
    if (!ref.Exists() || (!includeFolders && ref.IsFolder())) continue;
    results[stored++] = ref;
  }
  return stored;
}

// Text that cannot be converted gives 0 results. The last argument is ignored: folders are left
// out.
int CFileUtilSpotlightSearch(const char* utf8Name, CFileRef* results, int maximum,
                             const std::vector<std::string>* scopes, bool) {
  if (!utf8Name) return 0;
  const auto name = kit::host::detail::to_utf8(utf8Name, kit::host::detail::kEncodingUTF8);
  return name ? CFileUtilSpotlightSearch(*name, results, maximum, scopes, false) : 0;
}

int CFileUtilSpotlightSearch(const std::string& name, CFileRef* results, int maximum, const CFileRef& folder, bool) {
  if (!folder.IsFolder()) return 0;
  // The vector lives until the search returns, so passing its address is enough.
  const std::vector<std::string> scopes = {folder.GetPath()};
  return CFileUtilSpotlightSearch(name, results, maximum, &scopes, false);
}

int CFileUtilSpotlightSearchForHFSFileName(const char* name, CFileRef* results, int maximum,
                                           const std::vector<std::string>* scopes, bool) {
  using kit::host::detail::to_utf8;
  if (!name || !results || maximum <= 0) return 0;
  const auto mac_roman = to_utf8(name, kit::host::detail::kEncodingMacRoman);
  CFileRef local[kEncodingWalkResults];
  // Mac Roman is tried first, and if it finds anything the other encodings are not tried.
  if (mac_roman) {
    const int found = CFileUtilSpotlightSearch(*mac_roman, local, kEncodingWalkResults, scopes, false);
    if (found > 0) {
      const int n = std::min(found, maximum);
      std::copy(local, local + n, results);
      return n;
    }
  }
  static constexpr std::uint32_t kPassedOver[] = {0,          34,         256,        0x0C000100,
                                                  0x10000100, 0x14000100, 0x18000100, 0x1C000100};
  int stored = 0;
  std::optional<std::string> previous;
  for (const auto& encoding : kit::host::detail::text_encodings()) {
    if (std::find(std::begin(kPassedOver), std::end(kPassedOver), encoding.code) != std::end(kPassedOver)) continue;
    const auto text = to_utf8(name, encoding.code);
    // Many encodings decode a plain ASCII name to the same text, so repeats of the Mac Roman text
    // or of the last one searched are not run again.
    if (!text || text == mac_roman || text == previous) continue;
    previous = text;
    const int found = CFileUtilSpotlightSearch(*text, local, kEncodingWalkResults, scopes, false);
    for (int i = 0; i < found && stored < maximum; ++i) {
      // An earlier text can still come back later, and different texts can find the same file, so
      // stored results are compared as well.
      if (std::none_of(results, results + stored, [&](const CFileRef& r) { return r == local[i]; })) {
        results[stored++] = local[i];
      }
    }
    if (stored >= maximum) break;
  }
  return stored;
}
