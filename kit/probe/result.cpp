// kit_probe result: stores a result JSON document in an audio file as its
// "ResU" chunk (what the beat-grid tool then finds instead of analysing), and
// reads it back.
#include <cstdio>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "kit/probe/probe.h"
#include "kit/session/result_object.h"

namespace kit_probe {
namespace {

int result(std::span<const char* const> args);

constexpr Command kCommands[] = {
    {"result", "attach AUDIO RESULT.json | read AUDIO",
     "attach a result document to the audio file as its stored result, or read the stored result back", result},
};

// Gives the beats and downbeats as counts, not lists, to keep the output to one short line. The
// ordered type keeps the keys as they are added here; the plain json type would sort them.
nlohmann::ordered_json Summary(const CWMetroResult& r) {
  nlohmann::ordered_json j;
  j["beats"] = r.beatPositions().size();
  j["downbeats"] = r.downbeatPositions().size();
  j["duration"] = r.lengthTime();
  j["offset"] = r.offset();
  return j;
}

int result(std::span<const char* const> args) {
  if (args.size() == 3 && std::string_view(args[0]) == "attach") {
    const auto stored = CWMetroResult::resultFromJSONFile(args[2]);
    // A missing result is thrown rather than returned: main prints the message with its prefix and
    // ends with 1.
    if (!stored) throw std::runtime_error(std::string("no result in ") + args[2]);
    nlohmann::ordered_json j = Summary(*stored);
    // The status is added to the summary and printed even when attaching fails, so the caller sees
    // the code; any value but 0 also becomes exit status 1.
    const int status = stored->attachAsChunkToAudioFileAtURL(args[1]);
    j["result"] = status;
    std::printf("%s\n", j.dump().c_str());
    return status == 0 ? 0 : 1;
  }
  // Prints the same summary without "result", so it can be compared with what attach printed.
  if (args.size() == 2 && std::string_view(args[0]) == "read") {
    const auto stored = CWMetroResult::resultFromChunkInAudioFileAtURL(args[1]);
    if (!stored) throw std::runtime_error(std::string("no stored result in ") + args[1]);
    std::printf("%s\n", Summary(*stored).dump().c_str());
    return 0;
  }
  return usage_error(kCommands[0]);
}

}  // namespace

std::span<const Command> result_commands() { return kCommands; }

}  // namespace kit_probe
