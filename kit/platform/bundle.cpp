/*
 * Turns a path, the running program or a code address into a folder, then finds resources by
 * probing candidate subfolders of it. The factories settle on a folder first, with file system
 * errors taken as values rather than exceptions. Lookups then depend on that folder alone and on
 * what the disk holds at that moment.
 */
#include "kit/platform/bundle.h"

#include <dlfcn.h>
#include <link.h>

#include <string>
#include <system_error>

namespace kit {

namespace fs = std::filesystem;

std::optional<Bundle> Bundle::at(const fs::path& path) {
  std::error_code ec;
  if (path.empty()) return std::nullopt;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec || !fs::exists(absolute, ec)) return std::nullopt;
  return Bundle(absolute);
}

Bundle Bundle::main() {
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  return Bundle(ec ? fs::current_path(ec) : executable.parent_path());
}

std::optional<Bundle> Bundle::containing(const void* address) {
  Dl_info info{};
  struct link_map* object_map = nullptr;
  if (!address || dladdr1(address, &info, reinterpret_cast<void**>(&object_map), RTLD_DL_LINKMAP) == 0) {
    return std::nullopt;
  }
  // The program itself has an empty name in the loader's list.
  if (object_map && object_map->l_name && object_map->l_name[0] == '\0') return main();
  if (!info.dli_fname || !*info.dli_fname) return std::nullopt;
  std::error_code ec;
  // The loader may report a relative name. Made absolute first, a bare "libx.so" yields the
  // working folder instead of an empty parent path.
  const fs::path object = fs::absolute(info.dli_fname, ec);
  if (ec) return std::nullopt;
  return Bundle(object.parent_path());
}

std::optional<fs::path> Bundle::resource_path(std::string_view name, std::string_view extension) const {
  if (name.empty()) return std::nullopt;
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  std::string file(name);
  if (!extension.empty()) file.append(".").append(extension);
  for (const fs::path& folder : {path_ / "Contents" / "Resources", path_ / "Resources", path_}) {
    // An error in one probe counts as "not there", so an unreadable folder does not stop the
    // search.
    std::error_code ec;
    const fs::path candidate = folder / file;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace kit
