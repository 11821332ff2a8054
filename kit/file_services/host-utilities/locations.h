#pragma once
// Where an item lies and what its volume is: read-only or network volume,
// same volume as another item, free space, the enclosing project bundle,
// whether it lies in the trash, a hidden folder, cloud document storage, the
// application bundle, a library folder, the factory content library or a
// user's home folder; and path functions (display-name path, relative path,
// bundle resource, home folder).
//
// On this system a volume's kind comes from statvfs and the mount table of the
// host folders (network file systems: nfs, cifs, smb3, sshfs), the removable
// flag from its block device; "invisible" means a name that starts with "."
// (there are no invisibility flags); the library, cloud-document and users
// folders are those of CFileUtilGetHostFolders. There is no metadata index, so
// its search level is always -1.
//
// Every answer is false (or empty) when the query underneath fails. Stateless
// and thread-safe. Nothing throws.
#include <cstdint>
#include <optional>
#include <string>

#include "kit/export.h"
#include "kit/file_access/file_ref.h"

// ---- Volumes ----------------------------------------------------------------------------------

CW_EXPORT bool CFileUtilIsReadOnlyVolume(const CFileRef& item);
CW_EXPORT bool CFileUtilIsNetworkDrive(const CFileRef& item);
// Both exist and lie on the same file system.
CW_EXPORT bool CFileUtilItemsOnSameVolume(const CFileRef& a, const CFileRef& b);
// Free bytes of the volume of the nearest existing folder at or above the item
// (the disk space service's figure); `total`, when given, receives its size.
CW_EXPORT std::int64_t CFileUtilFreeDiskSpaceAtPath(const CFileRef& item, std::int64_t* total = nullptr);
// The metadata index's search level of the item's volume: -1 (no index here).
CW_EXPORT int CFileUtilGetSpotlightStatus(const CFileRef& item);

// ---- Project bundles and paths ----------------------------------------------------------------

// The path up to the end of the first ".kadrox" (else ".brim", else ".gala")
// in the item's path, compared without regard to case, also inside a longer
// name ("My.kadrox.old/a.wav" gives "My.kadrox"); the empty reference when
// the path holds none.
CW_EXPORT CFileRef CFileUtilEnclosingProjectBundle(const CFileRef& item);
CW_EXPORT bool CFileUtilIsInDocumentBundle(const CFileRef& item);
// The main bundle's resource "<subfolder>/<name>.<extension>" (UTF-8); empty when missing.
CW_EXPORT CFileRef CFileUtilBundleResource(const char* name, const char* extension, const char* subfolder);
// The item's path from the root as display names (the names themselves here);
// none for a reference without path.
CW_EXPORT std::optional<std::string> CFileUtilCreateDisplayNamePath(const CFileRef& item);
// `target` relative to the folder `base` ("/Music/Songs" and
// "/Music/Samples/Kick.wav" give "../Samples/Kick.wav"); `target` unchanged
// when either path is relative.
CW_EXPORT std::string CFileUtilCreateRelativePath(const std::string& base, const std::string& target);
// Reference equality (both null counts as equal).
CW_EXPORT bool CFileUtilCompareCFileRef(const CFileRef* a, const CFileRef* b);

// ---- Location classes -------------------------------------------------------------------------

CW_EXPORT bool CFileUtilIsInTrash(const CFileRef& item);
// A component of the path starts with ".".
CW_EXPORT bool CFileUtilIsHiddenOrInHiddenFolder(const CFileRef& item);
CW_EXPORT bool CFileUtilIsInCloudDocs(const CFileRef& item);
// The path starts with /var/mobile or /private/var/mobile.
CW_EXPORT bool CFileUtilIsPathFromMobileDevice(const CFileRef& item);
// Inside the running program's folder.
CW_EXPORT bool CFileUtilIsInAppBundle(const CFileRef& item);
// An existing item inside a library folder or its "Application
// Support/Kadro" or "Application Support/Brimfolder".
CW_EXPORT bool CFileUtilIsInLibraryFolder(const CFileRef& item);
// An existing item in the factory content library: a path through the
// content library bundle, the folder path factory's library location, or the
// local domain's library folder.
CW_EXPORT bool CFileUtilIsInFactorySoundLibraryFolder(const CFileRef& item);
CW_EXPORT bool CFileUtilIsShowInFinderAllowed(const CFileRef& item);
// An existing item inside one of the users folders.
CW_EXPORT bool CFileUtilIsInUsersHomeFolder(const CFileRef& item);
// The user's home folder (as a folder); empty when unknown.
CW_EXPORT CFileRef CFileUtilUsersHomeFolder();
