/*
 * Finds files by name below a folder or on a volume and hands out one match per call. Init sets up
 * a fresh search; SearchNext then steps through catalogue batches, or through an fts walk when a
 * folder was given or the catalogue answers that it is unsupported. The match, its length and its
 * type sit in the engine and are overwritten by the next step, so a returned pointer holds good
 * until the next search call. The volume walk has its own position, which Init carries over, so a
 * caller can search between two volumes.
 */
#include "kit/file_services/host-utilities/search_engine.h"

#include <fts.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "kit/file_access/file_io.h"
#include "kit/file_access/fourcc.h"
#include "kit/file_services/host-utilities/detail/text.h"
#include "kit/file_services/host-utilities/detail/text_encodings.h"
#include "kit/file_services/host-utilities/detail/volumes.h"
#include "kit/file_services/host-utilities/host_folders.h"
#include "kit/core/path_utils.h"

namespace {

constexpr double kDefaultTimeout = 604800;  // seven days
constexpr std::size_t kMaxNameBytes = 765;
constexpr int kFileNotFound = -43;

class Unsupported : public CWCatalogueSearch {
 public:
  int search(const CWCatalogueRequest&, std::vector<CWCatalogueMatch>& batch) override {
    batch.clear();
    return kCatalogueUnsupported;
  }
  std::optional<std::string> pathForID(std::uint64_t, std::uint64_t) override { return std::nullopt; }
};

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string standardized(const CFileRef& ref) {
  const char* p = ref.GetPath();
  if (!p) return {};
  std::string s = std::filesystem::path(p).lexically_normal().string();
  // lexically_normal keeps a trailing slash: /a/./b/ becomes /a/b/ and then /a/b, while the root
  // stays "/".
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The longest prefix of whole UTF-8 characters within `limit` bytes.
std::string cut_utf8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte to drop; if it is a continuation byte the cut falls inside a
  // character, so step back to its lead byte and drop that too. The 3-byte "aé" with limit 2
  // becomes "a".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

}  // namespace

CWCatalogueSearch::~CWCatalogueSearch() = default;

std::shared_ptr<CWCatalogueSearch> CWUnsupportedCatalogueSearch() { return std::make_shared<Unsupported>(); }

struct SearchEngine::SearchEngineIMPL {
  // Replacing or destroying the state closes a walk that was not finished.
  ~SearchEngineIMPL() { close_walk(); }

  void close_walk() {
    if (walk) ::fts_close(walk);
    walk = nullptr;
  }

  std::string name;  // UTF-8
  CFileRef volume, folder, resolvedFolder;
  bool hasFolder = false;
  std::string root;
  std::optional<std::string> trash;
  bool catalogue = false;
  // In seconds of the engine's clock. Until Init sets it this is 0, so SearchNext with the default
  // clock reports a timeout.
  double deadline = 0;
  bool timedOut = false;

  // Catalogue state.
  int lastStatus = kCatalogueMoreToCome;
  std::vector<CWCatalogueMatch> batch;
  std::size_t current = 0;
  bool started = false;  // a match of this batch was handed out
  CWCatalogueRequest request;

  // Enumerator state.
  FTS* walk = nullptr;
  std::string searchedFolder;

  // Volumes.
  std::vector<kit::host::detail::Volume> volumes;
  std::size_t nextVolume = 0;
  std::string volumeName;

  // One catalogue step: 35 while another match follows in this batch or more
  // batches may follow, 0 for the last match of the final batch, -43 once
  // that is used up (or for a final batch without matches), other values as
  // the catalogue answered.
  int catalogue_step(CWCatalogueSearch& search) {
    const bool used_up = !started || current + 1 >= batch.size();
    if (lastStatus == kCatalogueMoreToCome && used_up) {
      const int status = search.search(request, batch);
      request.newSearch = false;
      lastStatus = status;
      if (status != 0 && status != kCatalogueMoreToCome) return status;
      if (status == 0 && batch.empty()) return kFileNotFound;
      current = 0;
      // An empty batch with more to come leaves this false; SearchNext then has nothing to hand
      // out and asks for the next batch.
      started = !batch.empty();
    } else if (lastStatus != 0 && lastStatus != kCatalogueMoreToCome) {
      return lastStatus;
    } else if (!used_up) {
      ++current;
    } else {
      return kFileNotFound;
    }
    // A final batch of 2 gives 35 for the first match, 0 for the second, still a valid match, and
    // -43 on the step after.
    return (current + 1 < batch.size() || lastStatus == kCatalogueMoreToCome) ? kCatalogueMoreToCome : 0;
  }

  // One enumerator step: 35 with `result` set at a match, 0 at the end or
  // when the deadline passed (without a result).
  int enumerator_step(CFileRef& result, const std::function<double()>& clock) {
    // Opened at the first step and kept, so the next call goes on behind the last match.
    if (!walk) {
      char* paths[] = {const_cast<char*>(root.c_str()), nullptr};
      // Links are not followed, the process keeps its working directory, and files are not
      // statted, which is enough because the folder flags are what the loop reads.
      walk = ::fts_open(paths, FTS_PHYSICAL | FTS_NOCHDIR | FTS_NOSTAT, nullptr);
      if (!walk) return 0;
    }
    while (FTSENT* e = ::fts_read(walk)) {
      // FTS_DP is the second visit to a folder, after its contents, and level 0 is the root
      // itself; without this test folders could match twice.
      if (e->fts_info == FTS_DP || e->fts_level == 0) continue;
      if (clock() > deadline) {
        timedOut = true;
        return 0;
      }
      const std::string_view item(e->fts_name, e->fts_namelen);
      const bool is_folder = e->fts_info == FTS_D;
      if (item.front() == '.') {
        if (is_folder) ::fts_set(walk, e, FTS_SKIP);
        continue;
      }
      // A package is not entered, but its own name is still compared below. The extension test
      // comes first and spares plain folders the package check.
      if (is_folder && !CWPathUtils::filenameExtension(item).empty() &&
          CFileRef(e->fts_path, true).IsExistingPackage()) {
        ::fts_set(walk, e, FTS_SKIP);
      }
      // Drops the name and its slash: for /m/a/k.wav that is 10 - 5 - 1 = 4 characters, /m/a.
      searchedFolder.assign(e->fts_path, e->fts_pathlen - e->fts_namelen - 1);
      if (kit::host::detail::equal_ignoring_case(item, name)) {
        result.Set(std::filesystem::path(e->fts_path).lexically_normal().c_str(), false);
        return kCatalogueMoreToCome;
      }
    }
    return 0;
  }
};

SearchEngine::SearchEngine(std::uint32_t textEncoding)
    : impl_(std::make_unique<SearchEngineIMPL>()),
      encoding_(textEncoding),
      catalogue_(CWUnsupportedCatalogueSearch()),
      clock_(monotonic_seconds) {}

SearchEngine::~SearchEngine() = default;

void SearchEngine::EnsureImpl() {
  // Each search starts from a fresh state; the volume walk is kept.
  auto fresh = std::make_unique<SearchEngineIMPL>();
  if (impl_) {
    fresh->volumes = std::move(impl_->volumes);
    fresh->nextVolume = impl_->nextVolume;
    fresh->volumeName = std::move(impl_->volumeName);
  }
  impl_ = std::move(fresh);
}

void SearchEngine::Init(const char* name, const CFileRef& volume, const CFileRef* folder, double timeoutSeconds) {
  EnsureImpl();
  SearchEngineIMPL& s = *impl_;
  const std::string bytes = name ? std::string(name) : std::string();
  s.name = cut_utf8(kit::host::detail::to_utf8(bytes, encoding_).value_or(std::string()), kMaxNameBytes);
  if (volume.IsValid()) s.volume.Set(standardized(volume).c_str(), true);
  s.hasFolder = folder && folder->IsValid();
  if (s.hasFolder) {
    s.folder.Set(standardized(*folder).c_str(), true);
    s.resolvedFolder = s.folder;
    s.resolvedFolder.ResolveAlias();
  }
  s.root = s.hasFolder ? standardized(s.folder) : s.volume.IsValid() ? standardized(s.volume) : "/";
  const std::string anchor = kit::host::detail::nearest_existing(s.root);
  if (!anchor.empty()) s.trash = kit::host::detail::trash_folder_for(anchor, false);
  s.catalogue = !s.hasFolder;
  s.deadline = clock_() + (timeoutSeconds == 0 ? kDefaultTimeout : timeoutSeconds);
  s.lastStatus = kCatalogueMoreToCome;
  s.request.root = s.root;
  s.request.name = s.name;
  // With a timeout, a catalogue call is asked to stop after 1 second so that SearchNext can check
  // the deadline between calls.
  s.request.timeLimitSeconds = timeoutSeconds != 0 ? 1 : kDefaultTimeout;
  result_.Invalidate();
  length_ = 0;
  type_ = 0;
}

const CFileRef* SearchEngine::SearchFile(const CFileRef& volume, const char* name, const CFileRef* folder,
                                         double timeoutSeconds) {
  Init(name, volume, folder, timeoutSeconds);
  return SearchNext();
}

const CFileRef* SearchEngine::SearchNext() {
  SearchEngineIMPL& s = *impl_;
  for (;;) {
    if (clock_() > s.deadline) {
      s.timedOut = true;
      return nullptr;
    }
    int status = 0;
    if (s.catalogue) {
      status = s.catalogue_step(*catalogue_);
      if (status == kCatalogueUnsupported) {
        // The walk below takes over in this same pass, and the catalogue stays off until the next
        // Init.
        s.catalogue = false;
      } else if (status != 0 && status != kCatalogueMoreToCome) {
        return nullptr;
      } else if (!s.started) {
        // An empty batch while more may come: nothing to hand out, go on.
        result_.Invalidate();
      } else {
        const CWCatalogueMatch& m = s.batch[s.current];
        length_ = m.totalSize;
        type_ = m.finderType;
        const auto path = catalogue_->pathForID(m.fileSystemID, m.fileID);
        // An unknown path, or one of 1024 bytes or more, leaves the result invalid; with more to
        // come the filter then refuses it and the loop goes on.
        if (path && path->size() < 1024) {
          result_.Set(path->c_str(), false);
        } else {
          result_.Invalidate();
        }
      }
    }
    if (!s.catalogue) {
      // Cleared first, because the step returns 0 without a result at the end or on timeout, and
      // an invalid result is what turns into null below.
      result_.Invalidate();
      length_ = 0;
      type_ = 0;
      status = s.enumerator_step(result_, clock_);
      struct stat st {};
      if (result_.IsValid() && ::stat(result_.GetPath(), &st) == 0) length_ = st.st_size;
    }
    if (progressCallback) {
      const std::string& searched = s.catalogue ? s.root : s.searchedFolder;
      progressCallback(progressUserData, CFileRef(searched.c_str(), true));
    }
    if (status != kCatalogueMoreToCome) return result_.IsValid() ? &result_ : nullptr;
    if (MatchPassesFilter()) return &result_;
  }
}

bool SearchEngine::TimedOut() const { return impl_->timedOut; }

std::int64_t SearchEngine::FileLen() const { return result_.IsValid() ? length_ : 0; }

std::uint32_t SearchEngine::FileType() {
  if (!result_.IsValid()) return 0;
  const std::string extension = result_.GetExtension();
  if (extension.size() < 3) return type_;
  using kit::host::detail::equal_ascii_ci;
  std::uint32_t expected = 0, magic = 0;
  for (const char* e : {"wav", "wal", "war"}) {
    if (equal_ascii_ci(extension, e)) expected = FourCC("WAVE"), magic = FourCC("RIFF");
  }
  for (const char* e : {"aif", "ail", "air"}) {
    if (equal_ascii_ci(extension, e)) expected = FourCC("AIFF"), magic = FourCC("FORM");
  }
  if (equal_ascii_ci(extension, "caf")) expected = magic = FourCC("caff");
  if (expected == 0 || type_ == expected) return type_;
  CFileIO file;
  unsigned char head[4];
  // The type follows from the content: a .wav whose recorded type differs becomes WAVE if the file
  // starts with RIFF. It is stored, so a second call stops above; a failed open or read leaves it
  // as it was.
  if (file.Open(result_, 0) == 0 && file.Read(head, 0, 4) == 0 && FourCCFromBytes(head) == magic) type_ = expected;
  return type_;
}

bool SearchEngine::MatchPassesFilter() {
  if (!result_.IsValid()) return false;
  const SearchEngineIMPL& s = *impl_;
  CFileRef resolved(result_);
  resolved.ResolveAlias();
  // The resolved path is compared here, so a link inside the folder that points out of it is
  // dropped; the tests below use the path as found.
  if (s.hasFolder && !s.resolvedFolder.PathContains(resolved)) return false;
  if (s.trash && CFileRef(s.trash->c_str(), true).PathContains(result_)) return false;
  for (const char* scratch : {"/var/tmp", "/var/folders"}) {
    if (CFileRef(scratch, true).PathContains(result_)) return false;
  }
  return std::strstr(result_.GetPath(), "/Backups.backupdb/") == nullptr;
}

bool SearchEngine::SearchFirstVol(CFileRef* volume, TSearchVolumeKind kind) {
  volumeKind_ = kind;
  impl_->volumes = kit::host::detail::mounted_volumes(*CFileUtilGetHostFolders());
  impl_->nextVolume = 0;
  return SearchNextVol(volume);
}

bool SearchEngine::SearchNextVol(CFileRef* volume) {
  SearchEngineIMPL& s = *impl_;
  while (s.nextVolume < s.volumes.size()) {
    // Advanced before the test, so a refused volume is not met again. A removable or network
    // volume is not fixed and falls under the other kind.
    const auto& v = s.volumes[s.nextVolume++];
    const bool fixed = v.local && !v.removable;
    const bool accepted = volumeKind_ == kSearchFixedVolumes   ? fixed
                          : volumeKind_ == kSearchOtherVolumes ? !fixed
                                                               : true;
    if (!accepted) continue;
    s.volumeName = v.name;
    if (volume) volume->Set(v.path.c_str(), true);
    return true;
  }
  return false;
}

std::string SearchEngine::VolName() const { return impl_->volumeName; }

bool SearchEngine::SearchVol(const char* name, CFileRef* volume) {
  // Used to convert and cut the name, but it also ends the search in progress, and the loop below
  // restarts the volume walk.
  Init(name, CFileRef(), nullptr, 0);
  const std::string wanted = impl_->name;
  CFileRef found;
  for (bool more = SearchFirstVol(&found, kSearchAllVolumes); more; more = SearchNextVol(&found)) {
    if (kit::host::detail::equal_ignoring_width(impl_->volumeName, wanted)) {
      if (volume) *volume = found;
      return true;
    }
  }
  return false;
}

void SearchEngine::SetCatalogueSearch(std::shared_ptr<CWCatalogueSearch> catalogue) {
  catalogue_ = catalogue ? std::move(catalogue) : CWUnsupportedCatalogueSearch();
}

// A deadline is in the clock's own scale, so a clock set in mid-search would be compared with a
// value from the old one.
void SearchEngine::SetClock(std::function<double()> clock) { clock_ = clock ? std::move(clock) : monotonic_seconds; }

SearchEngine* NewSearchEngine(std::uint32_t textEncoding) { return new SearchEngine(textEncoding); }

void DeleteSearchEngine(SearchEngine* engine) { delete engine; }
