// TBRhythmAnalysis: the beat-grid tool.
//   TBRhythmAnalysis KIT AUDIO OUTPUT [ANALYSIS-TYPE]
// Loads the kit frameworks from KIT, obtains the analysis result of AUDIO (the
// result stored in the file, or a synchronous analysis of ANALYSIS-TYPE,
// default 2), has the result write its JSON document to OUTPUT, then adds the
// "downbeats" list to it and reports a summary line on standard error.
//
// Exit status: 2 for a usage error; 1 when a framework fails to load, when
// there is no result, or when OUTPUT was not written, cannot be read back as a
// JSON object or cannot be replaced (an "error: ..." line says which); 0
// otherwise. The engine takes status 0 as a complete OUTPUT, so a file left
// from an earlier run never passes as this run's.
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kit_loader.h"
#include "tb/files.h"

namespace {

// The leading decimal digits of `text` as atoi reads them (0 when there are
// none), held to the range of a 32-bit integer instead of overflowing.
std::int32_t analysis_type_argument(const char* text) {
  const long long v = std::strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

// Device and inode of what stands at `path` (links followed); none when nothing does.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool regular;
};

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino, S_ISREG(info.st_mode)};
}

int fail(const std::string& message) {
  std::fprintf(stderr, "error: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: dump_metro_json kit-root audio-file output-json [analysis-type]\n", stderr);
    return 2;
  }
  const std::string kit = argv[1];
  const std::string audio = kit_loader::file_url_path(argv[2]);
  const std::string output = kit_loader::file_url_path(argv[3]);
  const std::int32_t analysis_type = argc > 4 ? analysis_type_argument(argv[4]) : 2;

  if (!kit_loader::load_frameworks(kit, kit_loader::BEAT_GRID_TOOL_FRAMEWORKS)) return 1;

  cwrt::Object result = kit_loader::stored_result(audio);
  const char* source = result ? "chunk" : "analysis";
  if (!result) result = kit_loader::analysed_result(audio, analysis_type);
  if (!result) return fail("the kit gave no analysis result for " + audio);
  const kit_loader::BeatGrid grid = kit_loader::read_beat_grid(result);

  // The result reports nothing about its write: only a file that was not there
  // before it is the result's document.
  const std::optional<FileIdentity> before = identity_of(output);
  result.send("writeJSONFile:", "vu", cwrt::Value::url(output));
  const std::optional<FileIdentity> after = identity_of(output);
  if (!after || !after->regular ||
      (before && before->device == after->device && before->inode == after->inode)) {
    return fail("the kit did not write its result document to " + output);
  }

  try {
    nlohmann::ordered_json document = nlohmann::ordered_json::parse(tb::files::read_file(output));
    if (!document.is_object()) return fail(output + " does not hold a JSON object");
    nlohmann::ordered_json downbeats = nlohmann::ordered_json::array();
    for (const double t : grid.downbeat_positions) downbeats.push_back({{"t", t}});
    document["downbeats"] = std::move(downbeats);
    tb::files::write_file_atomically(output, document.dump(2));
  } catch (const nlohmann::json::exception& e) {
    return fail(output + " does not hold a JSON document: " + e.what());
  } catch (const std::exception& e) {
    return fail(e.what());
  }

  std::fprintf(stderr, "source=%s beats=%lu downbeats=%lu tempo=%.3f json=%s\n", source,
               static_cast<unsigned long>(grid.beat_positions.size()),
               static_cast<unsigned long>(grid.downbeat_positions.size()), grid.first_tempo, argv[3]);
  return 0;
}
