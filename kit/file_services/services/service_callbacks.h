#pragma once
// The host's service table and the unique-file creators.
//
// The host installs four functions once, at start (CWFilesProvideService):
// display a file panel, import external files into a project, get a token for
// the current environment, test whether a token is still valid. The exported
// wrappers call them, passing every argument through untouched (tokens are
// never looked at or logged), and answer -4 (false for the token test) while
// none is installed. The table is written without a lock: install it before
// any wrapper runs.
//
// The unique-file creators pick a free name for a new file: the default one
// numbers with "_" (CFileUtilCreateUniqueFileName), the optional-extension one
// numbers with a space and counts a name as taken when the file, or a folder
// named like it without its extension, exists ("Song.aif" beside a folder
// "Song" gives "Song 1.aif").
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kit/export.h"
#include "kit/file_access/file_ref.h"
#include "kit/file_access/os_status.h"
#include "kit/file_access/url.h"
#include "kit/platform/value.h"

// The status of a service the host has not installed.
inline constexpr std::int32_t kCWFilesServiceNotInstalled = -4;

// Called once with the service's result (none when it has none) and a status.
using CWFilesServiceCompletion = std::function<void(const kit::Value& result, std::int32_t status)>;

struct CWFilesServiceTable {
  void (*displayFilePanel)(const CWFilesServiceCompletion& completion);
  void (*importExternalFilesToProject)(const kit::UrlRef& project, const std::vector<kit::UrlRef>& files,
                                       std::uint64_t options, const CWFilesServiceCompletion& completion);
  std::int32_t (*getTokenForCurrentEnvironment)(void* first, void* second);
  bool (*tokenIsStillValid)(const kit::Value& token);
};

extern "C" {
// Takes a copy of the table when it is not null and its last three entries are
// set (the panel may be missing); otherwise empties the framework's table.
CW_EXPORT void CWFilesProvideService(const CWFilesServiceTable* table);
CW_EXPORT void CWFilesService_DisplayFilePanel(const CWFilesServiceCompletion& completion);
CW_EXPORT void CWFilesService_ImportExternalFilesToProject(const kit::UrlRef& project,
                                                           const std::vector<kit::UrlRef>& files,
                                                           std::uint64_t options,
                                                           const CWFilesServiceCompletion& completion);
// The one-file form: the host sees a list of one file.
CW_EXPORT void CWFilesService_ImportExternalFileToProject(const kit::UrlRef& project, const kit::UrlRef& file,
                                                          std::uint64_t options,
                                                          const CWFilesServiceCompletion& completion);
CW_EXPORT std::int32_t CWFilesService_GetTokenForCurrentEnvironment(void* first, void* second);
CW_EXPORT bool CWFilesService_TokenIsStillValid(const kit::Value& token);
}

// An interface whose objects are owned through std::unique_ptr.
template <class T>
class CWInterface {
 public:
  virtual ~CWInterface() = default;
};

namespace CWFiles {

// What the creators ask of the file system.
class CW_EXPORT Filesystem {
 public:
  virtual ~Filesystem() = default;
  virtual bool Exists(const CFileRef& ref) const = 0;
  virtual OSErr Remove(const CFileRef& ref) = 0;
};

class CW_EXPORT DefaultFilesystem : public Filesystem {
 public:
  // False for an invalid reference or one without a path; a symbolic link
  // counts when it carries the sticky bit or its target exists.
  bool Exists(const CFileRef& ref) const override;
  // CFileUtilDelete with the companion files; its status.
  OSErr Remove(const CFileRef& ref) override;
};

class CW_EXPORT UniqueFileCreator : public CWInterface<UniqueFileCreator> {
 public:
  virtual CFileRef CreateUniqueFile(const CFileRef& ref) const = 0;
};

// "Take.aif" taken: "Take_1.aif", ... (separator "_", length limit 1024).
class CW_EXPORT DefaultUniqueFileCreator : public UniqueFileCreator {
 public:
  CFileRef CreateUniqueFile(const CFileRef& ref) const override;
};

// "Song.aif", then "Song 1.aif", "Song 2.aif", ...: the first name for which
// neither the file nor a folder of the name without its extension exists. A
// name without extension numbers the same way ("Name 1"). The search does not
// end until a free name is found.
class CW_EXPORT OptionalExtensionUniqueFileCreator : public UniqueFileCreator {
 public:
  explicit OptionalExtensionUniqueFileCreator(std::unique_ptr<Filesystem> filesystem);
  CFileRef CreateUniqueFile(const CFileRef& ref) const override;

 private:
  std::unique_ptr<Filesystem> filesystem_;
};

}  // namespace CWFiles
