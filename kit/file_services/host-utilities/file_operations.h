#pragma once
// File operations of the host utilities: trash, create and delete folders,
// move, copy and rename files and folders, the locked flag, the modification
// date, revealing an item in the file viewer, reading a resource of the main
// bundle and comparing two files' contents.
//
// An audio file's companion files travel with it: the metadata companion (the
// path with its extension replaced by "mamd") and the waveform overview (the
// path with its known audio extensions cut, plus ".ovw"; the trash replaces
// the last extension by "ovw" instead). Companions keep their own file names,
// also when the item gets a new one.
//
// Statuses (0 for success): -36 a move failed, -41 out of memory, -43 not
// found, -48 the target exists, -50 bad parameter, -120 folder not found or a
// trash move failed, -128 cancelled by the progress callback, -5007 folder not
// empty; system errors through PosixErrorToOSErr.
//
// On this system: the trash is the user's trash folder ($XDG_DATA_HOME/Trash,
// files/ with an info/<name>.trashinfo record of the original path and the
// deletion date) on the home volume, and <mount>/.Trash-<uid> (or the shared
// <mount>/.Trash/<uid>) on other volumes; a copy clones the file when the file
// system can, else copies its data in steps, keeping mode, times, extended
// attributes and access lists, and copies a symbolic link as a link; the
// locked flag is the immutable flag of the file system; revealing starts the
// host folders' reveal program (xdg-open) on the folder, never through a shell.
//
// Synchronous, stateless, callable from any thread (two threads must not work
// on the same paths at once). Nothing throws.
#include <cstdint>
#include <functional>
#include <string>

#include "kit/export.h"
#include "kit/file_access/file_ref.h"
#include "kit/file_access/os_status.h"

inline constexpr OSErr kCFileUtilFolderNotEmpty = -5007;
inline constexpr OSErr kCFileUtilFolderNotFound = -120;

// Asked before an item goes to the trash; a non-zero answer is the result and
// nothing moves.
using CFileUtilTrashCheck = std::function<OSErr(const CFileRef& item)>;
// Called with the copied share in percent (steps of at least 5, then 100 once
// the copy is done); false cancels the copy.
using CFileUtilCopyProgress = std::function<bool(int percent)>;

// ---- Trash ------------------------------------------------------------------------------------

// The trash folder for the item's volume (from the nearest existing folder
// above a missing item), made when missing; `trash` is emptied when there is none.
CW_EXPORT OSErr CFileUtilGetTrashRef(const CFileRef& item, CFileRef& trash);
// Moves the item to the trash (a clashing name there is made free), then its
// overview and metadata companions when present. 0 when the item itself went,
// else -120; the companions' failures are ignored.
CW_EXPORT OSErr CFileUtilMoveToTrash(const CFileRef& item, const CFileUtilTrashCheck& check = {});

// ---- Folders ----------------------------------------------------------------------------------

// Creates the folder and the folders missing above it (the permission value
// has no effect). 0 when it exists already or a link there leads to a folder;
// -48 when something else is there.
CW_EXPORT OSErr CFileUtilCreateDir(const CFileRef& folder, std::uint16_t permissions);
// Entries of the folder (of a file's folder for a file), hidden ones included;
// 4294967295 when it cannot be listed. -50 without `count`.
CW_EXPORT OSErr CFileUtilDirItemCount(const CFileRef& folder, std::uint32_t* count);
// Deletes an empty folder (with `recursive`, after deleting its empty
// subfolders; links are never followed). -5007 when anything else is in it;
// 0 when there is no such folder.
CW_EXPORT OSErr CFileUtilDeleteDirIfEmpty(const CFileRef& folder, bool recursive);
// `permanently`: removes the folder with everything in it (logged on failure);
// otherwise moves it to the trash.
CW_EXPORT OSErr CFileUtilEmptyAndDeleteDir(const CFileRef& folder, bool permanently);

// ---- Moving and renaming ----------------------------------------------------------------------

// Moves `source` into the existing folder `destination`, or to the new path
// `destination` (its folder must exist), with its companions. `moved`, when
// given, receives the new reference.
CW_EXPORT OSErr CFileUtilMove(const CFileRef& destination, const CFileRef& source, CFileRef* moved = nullptr);
// Gives the item a new name in its folder (with its metadata companion). The
// name must be a single path component; -48 when it is taken.
CW_EXPORT OSErr CFileUtilRename(const CFileRef& item, const std::string& name);
// The same for UTF-8 text; null or text that is not UTF-8 gives -50.
CW_EXPORT OSErr CFileUtilRename(const CFileRef& item, const char* utf8Name);

// ---- Copying ----------------------------------------------------------------------------------

// Copies the file `source` to `destination`: into it when it is an existing
// folder (the reference then names the copy), else to that path. A copy that
// fails or is cancelled leaves no file of its own behind.
CW_EXPORT OSErr CFileUtilCopyFile(CFileRef& destination, const CFileRef& source,
                                  const CFileUtilCopyProgress& progress = {});
// The same without the overview companion.
CW_EXPORT OSErr CFileUtilCopyFileWithoutOverview(CFileRef& destination, const CFileRef& source,
                                                 const CFileUtilCopyProgress& progress = {});
// Copies the folder `source` with its contents into the existing folder
// `destination`; -120 unless both are existing folders, -48 when the name is taken.
CW_EXPORT OSErr CFileUtilCopyFolder(const CFileRef& destination, const CFileRef& source);

// ---- Attributes and others --------------------------------------------------------------------

// Sets the access and modification times to now.
CW_EXPORT OSErr CFileUtilBumpDate(const CFileRef& item);
// Sets the immutable flag (needs the privilege to; the outcome is not reported).
CW_EXPORT void CFileUtilLock(const CFileRef& item);
// Clears the immutable flag; true only when it was set and is now cleared.
CW_EXPORT bool CFileUtilUnLock(const CFileRef& item);
// Opens the item's folder in the file viewer: -43 when the item does not
// exist, 0 without showing anything for factory content, -1 when the viewer
// could not be started.
CW_EXPORT OSErr CFileUtilShowInFinder(const CFileRef& item);
// Shows `container` instead when it lies above the item (an item inside a
// package is shown through the package).
CW_EXPORT OSErr CFileUtilShowInFinder(const CFileRef& item, const CFileRef& container);
// The main bundle's resource "<name>.<type>" read whole into a malloc block
// the caller frees with free(); null when it is missing or unreadable.
// `size`, when given, receives its length.
CW_EXPORT void* CFileUtilLoadResData(const char* name, const char* type, std::int64_t* size = nullptr);
// Both name the same file, or both files have the same bytes (two empty files
// included); false when either cannot be read.
CW_EXPORT bool CFileUtilEquals(const CFileRef& a, const CFileRef& b);
