/*
 * Works out the default folders from the user database and the environment, and holds an optional
 * replacement set behind a mutex. Readers receive a shared pointer to a constant set, so
 * installing another one leaves a set already handed out intact and alive.
 */
#include "kit/file_services/host-utilities/host_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string home_folder() {
  // getpwuid_r: another thread may be reading the user database too.
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A record too big for this buffer makes the lookup fail, and $HOME is used instead.
  char buffer[4096];
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return env("HOME");
}

std::mutex& lock() {
  static std::mutex m;
  return m;
}

// Callers must hold lock() while they use the returned reference.
std::shared_ptr<const CFileUtilHostFolders>& installed() {
  static std::shared_ptr<const CFileUtilHostFolders> folders;
  return folders;
}

std::shared_ptr<const CFileUtilHostFolders> defaults() {
  static const auto folders = std::make_shared<const CFileUtilHostFolders>(CFileUtilDefaultHostFolders());
  return folders;
}

}  // namespace

std::vector<std::string> CFileUtilHostFolders::libraryFolders() const {
  std::vector<std::string> out;
  for (const Domain* d : {&user, &local}) {
    if (!d->library.empty()) out.push_back(d->library);
  }
  return out;
}

CFileUtilHostFolders CFileUtilDefaultHostFolders() {
  CFileUtilHostFolders f;
  f.home = home_folder();
  std::string data = env("XDG_DATA_HOME");
  // A relative value is ignored like an unset one. Without a home folder the path stays empty and
  // does not become "/.local/share".
  if (data.empty() || data[0] != '/') data = f.home.empty() ? std::string() : f.home + "/.local/share";
  std::string music = env("XDG_MUSIC_DIR");
  if (music.empty() || music[0] != '/') music = f.home.empty() ? std::string() : f.home + "/Music";
  f.homeTrash = data.empty() ? std::string() : data + "/Trash";
  f.user = {data, data, music};
  f.local = {"/usr/local/share", "/usr/local/share", ""};
  // Needs user and local filled in first. An empty user library is left out, giving two cloud
  // folders instead of four.
  for (const std::string& library : f.libraryFolders()) {
    f.cloudDocumentFolders.push_back(library + "/CloudStorage");
    f.cloudDocumentFolders.push_back(library + "/Mobile Documents");
  }
  f.usersFolders = {"/home"};
  if (!f.home.empty()) f.metadataScopes = {f.home};
  return f;
}

std::shared_ptr<const CFileUtilHostFolders> CFileUtilGetHostFolders() {
  {
    std::lock_guard<std::mutex> guard(lock());
    if (installed()) return installed();
  }
  // Runs outside the lock; the function-local static already makes the first computation
  // thread-safe.
  return defaults();
}

void CFileUtilSetHostFolders(std::shared_ptr<const CFileUtilHostFolders> folders) {
  std::lock_guard<std::mutex> guard(lock());
  installed() = std::move(folders);
}
