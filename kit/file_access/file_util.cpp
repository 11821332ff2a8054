/*
 * Creates, deletes, measures, classifies and dates the file that a CFileRef names, and turns POSIX
 * and CWError failures into status codes. The functions take the path from the reference, ask the
 * system afresh on each call and report failure as a status, false, 0 or an empty optional. File
 * types come from the extension alone, through a map built on first use. Dates pass through Unix
 * seconds and are shifted to the 2001 or 1904 epoch only at the edges. System failures travel in
 * errno, so it must be read before another call can change it.
 */
#include "kit/file_access/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <unordered_map>

#include "kit/file_access/fourcc.h"

namespace {

// 11323 days of 86400 seconds, from 1970-01-01 to 2001-01-01 UTC.
constexpr double kUnixTo2001 = 978307200.0;
constexpr double kUnixTo1904 = -2082844800.0;  // 1904-01-01 00:00:00 UTC

// Extensions must be in lower case, because CFileUtilFileType lowers the name's extension before
// the lookup. There is no end row, so a reader of the array needs the count constant.
const CFileUtilExtensionType kExtensions[kCFileUtilNumAudioFileExtensions] = {
    {"aiff", FourCC("AIFF")}, {"aif", FourCC("AIFF")},  {"ail", FourCC("AIFF")},  {"air", FourCC("AIFF")},
    {"aifc", FourCC("AIFF")}, {"wave", FourCC("WAVE")}, {"wav", FourCC("WAVE")},  {"war", FourCC("WAVE")},
    {"wal", FourCC("WAVE")},  {"caf", FourCC("caff")},  {"aac", FourCC("adts")},  {"adts", FourCC("adts")},
    {"au", FourCC("NeXT")},   {"snd", FourCC("NeXT")},  {"ac3", FourCC("ac-3")},  {"rex", FourCC("REX ")},
    {"rx2", FourCC("REX2")},  {"rcy", FourCC("RCSO")},  {"mp3", FourCC("MPG3")},  {"mp4", FourCC("mpg4")},
    {"m4v", FourCC("mpg4")},  {"m4a", FourCC("M4A ")},  {"mov", FourCC("MooV")},  {"dv", FourCC("MooV")},
    {"dvc", FourCC("MooV")},  {"avi", FourCC("MooV")},  {"mpg", FourCC("MooV")},  {"mpeg", FourCC("MooV")},
    {"qvs", FourCC(".qvs")},  {"midi", FourCC("Midi")}, {"mid", FourCC("Midi")},  {"mxf", FourCC("MXF ")},
    {"qta", FourCC("QtA ")},
};

const std::unordered_map<std::string, std::uint32_t>& extension_map() {
  // Built once, thread-safely; lives until the process ends.
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string, std::uint32_t>;
    // emplace keeps the first row for an extension, so a later duplicate would have no effect.
    for (const auto& row : kExtensions) m->emplace(row.extension, row.type);
    return m;
  }();
  return *map;
}

// stat follows symbolic links, so a link is described by its target. On false, `st` holds nothing
// usable.
bool stat_path(const CFileRef& ref, struct stat& st) {
  const char* path = ref.GetPath();
  return path && ::stat(path, &st) == 0;
}

// The offset in force now, not at the file's date. CFileUtilModDate adds it and
// CFileUtilSetModDate subtracts it, so a round trip cancels out while the offset stays the same.
long local_offset_seconds() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local.tm_gmtoff;
}

// `posix` 0 means no system cause: no underlying error is attached, and NSErrorToOSErr then gives
// kCWNotOpen. With ENOSPC attached it gives kCWDiskFull.
void set_error(CWError* error, int posix) {
  if (!error) return;
  error->domain = kCWCocoaErrorDomain;
  error->code = kCWCocoaFileWriteUnknownError;
  error->underlying.reset();
  if (posix != 0) error->underlying = std::make_shared<CWError>(CWError{kCWPOSIXErrorDomain, posix, nullptr, {}});
}

// Removes a companion file; folders are left alone, so that a folder that
// happens to carry the companion's name keeps its content.
void remove_companion(const CFileRef& companion) {
  const char* path = companion.GetPath();
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link to a folder is not taken for a folder, and
  // only the link is removed.
  if (!path || ::lstat(path, &st) != 0 || S_ISDIR(st.st_mode)) return;
  ::unlink(path);
}

}  // namespace

// Reads errno as the last failing call left it, so call it directly after that failure.
OSStatus PosixErrorToOSErr() {
  switch (errno) {
    case 0:
      return kCWNoErr;
    case EPERM:
    case EACCES:
      return kCWAccessDenied;
    case ENOENT:
      return kCWFileNotFound;
    case ENOMEM:
    case ENFILE:
      return kCWOutOfMemory;
    case EBUSY:
    case ENOTEMPTY:
      return kCWBusy;
    case EEXIST:
      return kCWFileExists;
    case EINVAL:
      return kCWParamErr;
    case EMFILE:
      return kCWTooManyOpenFiles;
    case ENOSPC:
      return kCWDiskFull;
    case EROFS:
      return kCWWriteNotPermitted;
    case ECANCELED:
      return kCWCancelled;
    default:
      return kCWIOError;
  }
}

OSStatus NSErrorToOSErr(const CWError* error) {
  if (!error) return kCWNotOpen;
  std::string domain = error->domain;
  long code = error->code;
  if (domain == kCWCocoaErrorDomain) {
    // A Cocoa error is too general to map, so its underlying error decides, one level down only.
    if (error->underlying) {
      domain = error->underlying->domain;
      code = error->underlying->code;
    } else {
      domain.clear();
    }
  }
  if (domain == kCWOSStatusErrorDomain) return static_cast<OSStatus>(code);
  if (domain == kCWPOSIXErrorDomain) {
    // Overwrites errno so that the switch above can do the mapping; callers see errno changed.
    errno = static_cast<int>(code);
    return PosixErrorToOSErr();
  }
  return kCWNotOpen;
}

OSStatus CFileUtilCreate(const CFileRef& ref, std::uint32_t, std::uint32_t, mode_t mode) {
  if (!ref.IsValid()) return kCWParamErr;
  if (ref.Exists()) return kCWFileExists;
  const char* path = ref.GetPath();
  if (!path) return kCWParamErr;
  // The process umask narrows `mode`. The descriptor is closed at once, leaving an empty file.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PosixErrorToOSErr();
  ::close(fd);
  return kCWNoErr;
}

// "take.wav" gives "take.mamd". The work is done on a copy, so the caller's reference stays as it
// was.
CFileRef GetMetadataFileRefForAudioFile(const CFileRef& audioFile) {
  CFileRef companion(audioFile);
  companion.ReplaceExtensionBy("mamd");
  return companion;
}

OSErr CFileUtilDelete(const CFileRef& ref, const CFileUtilDeleteBeforeCallback& before,
                      const CFileUtilDeleteAfterCallback& after, bool withCompanions) {
  if (!ref.IsValid()) return static_cast<OSErr>(kCWParamErr);
  const char* path = ref.GetPath();
  if (!path) return 0;
  // A missing entry counts as already deleted: the result is 0 and neither callback runs.
  if (!ref.Exists()) return 0;
  if (before) {
    // A nonzero answer vetoes the deletion and is returned unchanged, with nothing removed.
    const OSErr stop = before(ref);
    if (stop != 0) return stop;
  }
  struct stat st {};
  const bool folder = ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
  // rmdir removes only an empty folder; a filled one stays and typically reports kCWBusy through
  // ENOTEMPTY.
  if ((folder ? ::rmdir(path) : ::unlink(path)) != 0) return static_cast<OSErr>(PosixErrorToOSErr());
  // Deleting "take.wav" also removes "take.ovw" and "take.mamd". An "ovw" file is excluded, so
  // that deleting it alone doesn't take the metadata along.
  if (!folder && withCompanions && ref.GetExtension() != "ovw") {
    CFileRef overview(ref);
    overview.ReplaceExtensionBy("ovw");
    remove_companion(overview);
    remove_companion(GetMetadataFileRefForAudioFile(ref));
  }
  if (after) after(ref);
  return 0;
}

// True only for a folder, or a link to one; a regular file gives false.
bool CFileUtilPathExists(const CFileRef& ref) {
  struct stat st {};
  return stat_path(ref, st) && S_ISDIR(st.st_mode);
}

bool CFileUtilFileExists(const CFileRef& ref) {
  struct stat st {};
  return stat_path(ref, st) && !S_ISDIR(st.st_mode);
}

bool CFileUtilExists(const CFileRef& ref) { return ref.Exists(); }

std::int64_t CFileUtilFileSize(const CFileRef& ref, bool) {
  struct stat st {};
  // 0 stands for a missing entry as well as for an empty file.
  if (!ref.Exists() || !stat_path(ref, st)) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

std::int64_t CFileUtilPhysicalFileSize(const CFileRef& ref) {
  struct stat st {};
  if (!ref.Exists() || !stat_path(ref, st)) return 0;
  // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
  // bytes. A sparse file can come out smaller than its logical size.
  return static_cast<std::int64_t>(st.st_blocks) * 512;
}

const CFileUtilExtensionType* CFileUtilAudioFileExtensions() { return kExtensions; }

std::uint32_t CFileUtilFileType(const CFileRef& ref) {
  if (!ref.IsValid()) return 0;
  std::string extension = ref.CopyFileExtension();
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // UTF-8 bytes can be.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto& map = extension_map();
  const auto found = map.find(extension);
  return found == map.end() ? 0 : found->second;
}

// Judged by the extension's type without opening the file, so each "mp4" or "mov" counts as
// compressed.
bool CFileUtilIsCompressedFileType(const CFileRef& ref) {
  switch (CFileUtilFileType(ref)) {
    case FourCC("M4A "): case FourCC("MPG3"): case FourCC("MooV"): case FourCC("QtA "):
    case FourCC("ac-3"): case FourCC("adts"): case FourCC("foa "): case FourCC("mpg4"):
      return true;
    default:
      return false;
  }
}

bool CFileUtilIsMovieFileType(const CFileRef& ref) {
  switch (CFileUtilFileType(ref)) {
    case FourCC("M4V "): case FourCC("MPEG"): case FourCC("MXF "): case FourCC("MooV"):
    case FourCC("dvc!"): case FourCC("mpg4"):
      return true;
    default:
      return false;
  }
}

std::optional<kit::Date> CFileUtilGetModificationDate(const CFileRef& ref) {
  struct stat st {};
  if (!stat_path(ref, st)) return std::nullopt;
  return kit::Date{static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9};
}

bool CFileUtilSetModificationDate(const CFileRef& ref, kit::Date date, CWError* error) {
  const char* path = ref.GetPath();
  if (!path) {
    set_error(error, 0);
    return false;
  }
  // Converting NaN or infinity to time_t would be undefined.
  if (!std::isfinite(date.unix_seconds)) {
    set_error(error, EINVAL);
    return false;
  }
  // floor rather than truncation keeps the nanoseconds from going negative before 1970: -1.25
  // becomes -2 seconds and 750000000 nanoseconds.
  const double whole = std::floor(date.unix_seconds);
  timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time untouched.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(whole);
  times[1].tv_nsec = static_cast<long>((date.unix_seconds - whole) * 1e9);
  if (::utimensat(AT_FDCWD, path, times, 0) != 0) {
    set_error(error, errno);
    return false;
  }
  return true;
}

bool CFileUtilSetCreationDate(const CFileRef&, kit::Date, CWError* error) {
  set_error(error, ENOTSUP);
  return false;
}

double CFileUtilUTCModDate(const CFileRef& ref) {
  const auto date = CFileUtilGetModificationDate(ref);
  // 0.0 means no date could be read, but also exactly the start of 2001.
  return date ? date->unix_seconds - kUnixTo2001 : 0.0;
}

bool CFileUtilSetUTCModDate(const CFileRef& ref, double seconds) {
  return CFileUtilSetModificationDate(ref, kit::Date{seconds + kUnixTo2001}, nullptr);
}

std::uint32_t CFileUtilModDate(const CFileRef& ref) {
  const auto date = CFileUtilGetModificationDate(ref);
  if (!date) return 0;
  // Subtracting the negative constant adds 2082844800: Unix second 0 at an offset of 3600 gives
  // 2082848400.
  const double since1904 = date->unix_seconds + static_cast<double>(local_offset_seconds()) - kUnixTo1904;
  // Dates outside the 32-bit range are clamped to 0 or the maximum, since converting an
  // out-of-range double is undefined.
  if (!(since1904 >= 0.0)) return 0;
  if (since1904 >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(since1904);
}

OSStatus CFileUtilSetModDate(const CFileRef& ref, std::uint32_t localSeconds1904) {
  // Worked in 64 bits because small inputs go negative: 0 at offset 0 gives -2082844800.
  const std::int64_t unix_seconds =
      static_cast<std::int64_t>(localSeconds1904) - local_offset_seconds() + static_cast<std::int64_t>(kUnixTo1904);
  return CFileUtilSetModificationDate(ref, kit::Date{static_cast<double>(unix_seconds)}, nullptr) ? kCWNoErr
                                                                                                   : kCWIOError;
}
