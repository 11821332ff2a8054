// kit_probe fileutil: the host file utilities by hand (numbered and safe
// names, moves and copies with companion files, the search engine).
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "kit/file_access/fourcc.h"
#include "kit/file_services/host-utilities/file_names.h"
#include "kit/file_services/host-utilities/file_operations.h"
#include "kit/file_services/host-utilities/search_engine.h"
#include "kit/probe/probe.h"

namespace kit_probe {
namespace {

// Runs one host file utility per call, picked by the first argument together with the exact
// argument count. A known action with the wrong number of arguments therefore matches no branch
// and falls through to the usage error at the end. Failed moves and copies go through failed(),
// while sanitize and find use exit status 1 to say that the name is unusable or nothing was found.
int fileutil(std::span<const char* const> args);

constexpr Command kCommands[] = {
    {"fileutil",
     "unique NAME [SEPARATOR] | sanitize OPTION NAME | move SOURCE DESTINATION | copy SOURCE DESTINATION [--progress] "
     "| find NAME FOLDER [SECONDS]",
     "the next numbered name, a safe file name, a move or copy with companion files, a search below a folder",
     fileutil},
};

// A failed operation: its status on stderr, exit status 1.
int failed(const char* what, OSErr status) {
  std::fprintf(stderr, "kit_probe: %s failed: %d (%s)\n", what, status, CWStatusText(status));
  return 1;
}

int fileutil(std::span<const char* const> args) {
  if (args.empty()) return usage_error(kCommands[0]);
  const std::string_view action = args[0];
  const std::size_t n = args.size();
  if (action == "unique" && (n == 2 || n == 3)) {
    // Without a separator argument a space is used; "Take 007.wav" becomes "Take 008.wav", keeping
    // the zero padding.
    std::printf("%s\n", CFileUtilCreateNextUniqueFileName(args[1], n == 3 ? args[2] : " ", "", 255).c_str());
    return 0;
  }
  if (action == "sanitize" && n == 3) {
    // SanitizeFileName edits the characters in place, so it gets a copy. Printing through c_str()
    // stops at the first null, which is right even if the name became shorter.
    std::string name = args[2];
    const int usable = SanitizeFileName(name.data(), static_cast<std::uint8_t>(std::atoi(args[1])));
    std::printf("%s\n", name.c_str());
    return usable ? 0 : 1;
  }
  if (action == "move" && n == 3) {
    CFileRef moved;
    // The call takes the destination first and the source second, the reverse of the command line.
    const OSErr status = CFileUtilMove(CFileRef(args[2], false), CFileRef(args[1], false), &moved);
    if (status != 0) return failed("move", status);
    std::printf("%s\n", moved.GetPath());
    return 0;
  }
  if (action == "copy" && (n == 3 || (n == 4 && std::string_view(args[3]) == "--progress"))) {
    CFileRef destination(args[2], false);
    const CFileUtilCopyProgress progress = [](int percent) {
      std::printf("%d%%\n", percent);
      return true;
    };
    // Without --progress a null callback is passed, so no percentages are printed before the path.
    const OSErr status = CFileUtilCopyFile(destination, CFileRef(args[1], false), n == 4 ? progress : nullptr);
    if (status != 0) return failed("copy", status);
    std::printf("%s\n", destination.GetPath());
    return 0;
  }
  if (action == "find" && (n == 3 || n == 4)) {
    SearchEngine engine(kSearchEncodingUTF8);
    const CFileRef folder(args[2], true);
    int found = 0;
    // SearchFile gives the first match and SearchNext each further one; a null pointer ends the
    // list. Without SECONDS the limit passed is 0.
    for (const CFileRef* m = engine.SearchFile(CFileRef(), args[1], &folder, n == 4 ? std::atof(args[3]) : 0); m;
         m = engine.SearchNext()) {
      const std::uint32_t type = engine.FileType();
      // The temporary string lives until printf returns, so its c_str() stays valid for the call.
      std::printf("%s\t%lld bytes\ttype %s\n", m->GetPath(), static_cast<long long>(engine.FileLen()),
                  type ? ("'" + FourCCText(type) + "'").c_str() : "none");
      ++found;
    }
    if (engine.TimedOut()) std::fprintf(stderr, "kit_probe: the search timed out\n");
    // A timeout only adds a message; the exit status depends on whether anything was found before
    // it.
    return found > 0 ? 0 : 1;
  }
  return usage_error(kCommands[0]);
}

}  // namespace

std::span<const Command> fileutil_commands() { return kCommands; }

}  // namespace kit_probe
