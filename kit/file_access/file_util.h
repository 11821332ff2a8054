#pragma once
// File utilities over CFileRef: the mapping of system errors to the kit's
// statuses, creating and deleting files (with an audio file's companion files),
// existence and size tests, the four-character file type of a file, and
// modification dates in three forms.
//
// No function throws or logs. After the one-time set-up of the extension map
// every function may be called from any thread (two threads must not create or
// delete the same path at once).
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/export.h"
#include "kit/file_access/file_ref.h"
#include "kit/file_access/os_status.h"
#include "kit/platform/value.h"

// ---- Errors ---------------------------------------------------------------------

// An error record of the system's object layer: a domain, a code and the error
// it wraps. The file services hand these to NSErrorToOSErr.
struct CWError {
  std::string domain;
  long code = 0;
  std::shared_ptr<const CWError> underlying;
  std::string localizedDescription;  // the text to show; empty when the error has none of its own
};

inline constexpr const char* kCWCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* kCWOSStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr const char* kCWPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr long kCWCocoaFileWriteUnknownError = 512;

// The status for the calling thread's errno (call right after the failing
// system call): EPERM/EACCES -5000, ENOENT -43, ENOMEM/ENFILE -41, EBUSY and
// ENOTEMPTY -47, EEXIST -48, EINVAL -50, EMFILE -42, ENOSPC -34, EROFS -61,
// ECANCELED -128, 0 for 0, -36 for anything else.
CW_EXPORT OSStatus PosixErrorToOSErr();

// A Cocoa-domain error is judged by the error it wraps; an OSStatus-domain
// error gives its code; a POSIX-domain one sets errno to its code and maps it;
// anything else (and null) gives -1.
CW_EXPORT OSStatus NSErrorToOSErr(const CWError* error);

// ---- Creating and deleting ----------------------------------------------------------

// Creates an empty file with `mode` (the two codes are ignored): -50 for an
// invalid reference or one without path, -48 when the entry exists (existence
// rule), else 0 or the mapped errno. A dangling symbolic link at the path
// counts as missing: its target is created.
CW_EXPORT OSStatus CFileUtilCreate(const CFileRef& ref, std::uint32_t type, std::uint32_t creator, mode_t mode);

// The companion metadata file of an audio file: the same path with the
// extension "mamd".
CW_EXPORT CFileRef GetMetadataFileRefForAudioFile(const CFileRef& audioFile);

using CFileUtilDeleteBeforeCallback = std::function<OSErr(const CFileRef&)>;
using CFileUtilDeleteAfterCallback = std::function<void(const CFileRef&)>;

// Deletes a file or an empty folder. -50 for an invalid reference; 0 without
// a path or when nothing exists there (no callback runs). A non-zero status of
// `before` stops the deletion and is returned. With `withCompanions`, deleting
// a file (other than an ".ovw" one) also removes its ".ovw" overview and its
// ".mamd" metadata companion when they are not folders. `after` runs once the
// deletion succeeded.
CW_EXPORT OSErr CFileUtilDelete(const CFileRef& ref, const CFileUtilDeleteBeforeCallback& before,
                                const CFileUtilDeleteAfterCallback& after, bool withCompanions);

// ---- Existence and size ---------------------------------------------------------------

CW_EXPORT bool CFileUtilPathExists(const CFileRef& ref);  // a folder (links followed)
CW_EXPORT bool CFileUtilFileExists(const CFileRef& ref);  // anything but a folder
CW_EXPORT bool CFileUtilExists(const CFileRef& ref);      // the existence rule
// Bytes of the file (0 when it does not exist); there are no resource forks
// here, so the flag adds nothing.
CW_EXPORT std::int64_t CFileUtilFileSize(const CFileRef& ref, bool withResourceFork);
// Bytes allocated on the disk (blocks × 512).
CW_EXPORT std::int64_t CFileUtilPhysicalFileSize(const CFileRef& ref);

// ---- File types --------------------------------------------------------------------

struct CFileUtilExtensionType {
  std::string extension;  // lower case, without "."
  std::uint32_t type;     // four-character code
};
inline constexpr int kCFileUtilNumAudioFileExtensions = 33;

// The 33 rows of the extension table ("aiff" 'AIFF' … "qta" 'QtA ').
CW_EXPORT const CFileUtilExtensionType* CFileUtilAudioFileExtensions();
// The type of the file by its extension (case-insensitive); 0 for an
// extension outside the table (this system has no type codes or type
// identifiers to fall back on). The file is not touched.
CW_EXPORT std::uint32_t CFileUtilFileType(const CFileRef& ref);
// 'M4A ', 'MPG3', 'MooV', 'QtA ', 'ac-3', 'adts', 'foa ', 'mpg4'.
CW_EXPORT bool CFileUtilIsCompressedFileType(const CFileRef& ref);
// 'M4V ', 'MPEG', 'MXF ', 'MooV', 'dvc!', 'mpg4'.
CW_EXPORT bool CFileUtilIsMovieFileType(const CFileRef& ref);

// ---- Dates -----------------------------------------------------------------------------

// The content-modification date; nothing without a path or a file.
CW_EXPORT std::optional<kit::Date> CFileUtilGetModificationDate(const CFileRef& ref);
// Sets it; false when the system refused (`error`, when given, then says why:
// Cocoa domain, code 512, wrapping the POSIX error when there is one).
CW_EXPORT bool CFileUtilSetModificationDate(const CFileRef& ref, kit::Date date, CWError* error);
// Creation dates cannot be set on this system: false, with the error.
CW_EXPORT bool CFileUtilSetCreationDate(const CFileRef& ref, kit::Date date, CWError* error);
// Seconds since 2001-01-01 00:00:00 UTC; 0 without date.
CW_EXPORT double CFileUtilUTCModDate(const CFileRef& ref);
CW_EXPORT bool CFileUtilSetUTCModDate(const CFileRef& ref, double seconds);
// Local seconds since 1904-01-01 (shifted by the local zone's present offset
// from GMT), clamped to 0 … 0xFFFFFFFF; 0 without date.
CW_EXPORT std::uint32_t CFileUtilModDate(const CFileRef& ref);
// The inverse: 0 when the system took the date, -36 otherwise.
CW_EXPORT OSStatus CFileUtilSetModDate(const CFileRef& ref, std::uint32_t localSeconds1904);
