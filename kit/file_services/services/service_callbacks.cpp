/*
 * Forwards exported calls to a process-wide table of host functions, and picks unused file names.
 * If an entry is empty, a wrapper with a completion calls it at once with an empty value and the
 * not-installed status, while the token wrappers return that status or false. Importing one file
 * uses the same table entry as importing several. The name creators do not use the table; the
 * optional-extension one asks its Filesystem about each candidate and returns the name without
 * creating the file.
 */
#include "kit/file_services/services/service_callbacks.h"

#include <memory>
#include <string>

#include "kit/file_access/file_util.h"
#include "kit/file_services/host-utilities/file_names.h"

namespace {

// One copy for the process, installed by the host before any wrapper runs.
CWFilesServiceTable g_table{};

}  // namespace

extern "C" {

void CWFilesProvideService(const CWFilesServiceTable* table) {
  if (table && table->importExternalFilesToProject && table->getTokenForCurrentEnvironment &&
      table->tokenIsStillValid) {
    // Copying the struct means the caller's table need not outlive this call. A refused table also
    // drops one installed earlier.
    g_table = *table;
  } else {
    g_table = {};
  }
}

void CWFilesService_DisplayFilePanel(const CWFilesServiceCompletion& completion) {
  if (g_table.displayFilePanel) {
    g_table.displayFilePanel(completion);
  } else if (completion) {
    // Calling an empty std::function would throw, so a caller that passes no completion simply
    // gets no answer.
    completion(kit::Value(), kCWFilesServiceNotInstalled);
  }
}

void CWFilesService_ImportExternalFilesToProject(const kit::UrlRef& project, const std::vector<kit::UrlRef>& files,
                                                 std::uint64_t options, const CWFilesServiceCompletion& completion) {
  if (g_table.importExternalFilesToProject) {
    g_table.importExternalFilesToProject(project, files, options, completion);
  } else if (completion) {
    completion(kit::Value(), kCWFilesServiceNotInstalled);
  }
}

void CWFilesService_ImportExternalFileToProject(const kit::UrlRef& project, const kit::UrlRef& file,
                                                std::uint64_t options, const CWFilesServiceCompletion& completion) {
  // The host may answer later: the list lives until its completion has run.
  auto list = std::make_shared<std::vector<kit::UrlRef>>(1, file);
  if (!g_table.importExternalFilesToProject) {
    if (completion) completion(kit::Value(), kCWFilesServiceNotInstalled);
    return;
  }
  // The host receives a reference to the vector, and the shared pointer captured in the lambda
  // keeps that vector alive for as long as the host holds on to the completion.
  g_table.importExternalFilesToProject(project, *list, options,
                                       [list, completion](const kit::Value& result, std::int32_t status) mutable {
                                         if (completion) completion(result, status);
                                         // Drops this copy's hold once the caller has been
                                         // answered, even if the host keeps the function object.
                                         // Changing a captured value is why the lambda is mutable.
                                         list.reset();
                                       });
}

std::int32_t CWFilesService_GetTokenForCurrentEnvironment(void* first, void* second) {
  return g_table.getTokenForCurrentEnvironment ? g_table.getTokenForCurrentEnvironment(first, second)
                                               : kCWFilesServiceNotInstalled;
}

bool CWFilesService_TokenIsStillValid(const kit::Value& token) {
  return g_table.tokenIsStillValid ? g_table.tokenIsStillValid(token) : false;
}

}  // extern "C"

namespace CWFiles {

bool DefaultFilesystem::Exists(const CFileRef& ref) const {
  return ref.IsValid() && ref.GetPath() != nullptr && CFileRefPathExists(ref.GetPath());
}

OSErr DefaultFilesystem::Remove(const CFileRef& ref) { return CFileUtilDelete(ref, nullptr, nullptr, true); }

CFileRef DefaultUniqueFileCreator::CreateUniqueFile(const CFileRef& ref) const {
  return CFileUtilCreateUniqueFileName(ref, "_", "", 1024, CFileRef::None);
}

// Takes ownership of the filesystem, which must not be null because CreateUniqueFile uses it
// without a test.
OptionalExtensionUniqueFileCreator::OptionalExtensionUniqueFileCreator(std::unique_ptr<Filesystem> filesystem)
    : filesystem_(std::move(filesystem)) {}

CFileRef OptionalExtensionUniqueFileCreator::CreateUniqueFile(const CFileRef& ref) const {
  if (!ref.GetPath()) return ref;
  const std::string path = ref.GetPath();
  const std::string name = ref.GetFileName();
  const std::string stem = ref.GetFileStem();
  // The extra 1 skips the dot: with name "Song.aif" and stem "Song", the text from index 5 is
  // "aif".
  const std::string extension = stem.size() < name.size() ? name.substr(stem.size() + 1) : std::string();
  // Cutting the name off the end of the path leaves the folder part, so "/m/Song.aif" gives the
  // base "/m/Song".
  const std::string base = path.substr(0, path.size() - name.size()) + stem;
  const auto taken = [&](const std::string& candidate, const std::string& without_extension) {
    return filesystem_->Exists(CFileRef(candidate.c_str(), false)) ||
           filesystem_->Exists(CFileRef(without_extension.c_str(), true));
  };
  if (!taken(path, base)) return CFileRef(path.c_str(), false);
  // With "Song.aif" and a folder "Song 1" present, n = 1 is rejected because of the folder and n =
  // 2 gives "Song 2.aif".
  for (std::uint64_t n = 1;; ++n) {
    const std::string numbered = base + " " + std::to_string(n);
    const std::string candidate = extension.empty() ? numbered : numbered + "." + extension;
    if (!taken(candidate, numbered)) return CFileRef(candidate.c_str(), false);
  }
}

}  // namespace CWFiles
