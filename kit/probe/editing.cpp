// kit_probe edit and smooth: the beat editor's anchor drag and tempo smoothing
// on a result document, printing the edited beat times one per line.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kit/metre/beat_editing.h"
#include "kit/metre/smoothing.h"
#include "kit/probe/probe.h"
#include "kit/session/result_object.h"

namespace kit_probe {
namespace {

// Both handlers are declared ahead because the table stores their addresses and they read it for
// their usage messages.
int edit(std::span<const char* const> args);
int smooth(std::span<const char* const> args);

constexpr Command kCommands[] = {
    {"edit", "anchor RESULT.json TIME DELTA [--left] [--right]",
     "drag the beat nearest TIME by DELTA seconds (sides free unless anchored; 30-300 BPM) and print the beats",
     edit},
    {"smooth", "RESULT.json [--alg 1-4] [--amount 0-1]",
     "smooth the result's tempo (algorithm 0 picks by the amount) and print the beats; the description goes to stderr",
     smooth},
};

// Returns a copy, so the result outlives the loaded object and can be edited freely. A file that
// yields no result throws.
CMetroResult ReadResult(const char* path) {
  const auto result = CWMetroResult::resultFromJSONFile(path);
  if (!result) throw std::runtime_error(std::string("no result in ") + path);
  return *result->internalResult();
}

// A number with an optional leading "+".
bool ParseSigned(std::string_view text, double& value) {
  // Only one plus is removed: "+0.3" reaches parse as "0.3", and the view changes without touching
  // the caller's text.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse(text, value);
}

void PrintBeats(const std::vector<MetroBeat>& beats) {
  // Ten significant digits leave nine decimals for times from 1 to 10 s, fine enough for
  // comparison to a nanosecond.
  for (const MetroBeat& b : beats) std::printf("%.10g\n", b.time);
}

int edit(std::span<const char* const> args) {
  double time = 0, delta = 0;
  // The count is tested first, so the later operands are read only when they exist.
  if (args.size() < 4 || std::string_view(args[0]) != "anchor" || !ParseSigned(args[2], time) ||
      !ParseSigned(args[3], delta)) {
    return usage_error(kCommands[0]);
  }
  bool left = false, right = false;
  // Flags may come in either order and may repeat, since each one only sets its boolean.
  for (std::size_t i = 4; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    if (flag == "--left") {
      left = true;
    } else if (flag == "--right") {
      right = true;
    } else {
      return usage_error(kCommands[0]);
    }
  }
  CMetroResult result = ReadResult(args[1]);
  // The drag changes the result in place, so the list printed afterwards is the edited one. The
  // beat is bounded by 0 and the file's duration, and 30 and 300 are the tempo limits given in the
  // usage text.
  const double moved =
      ShiftBeatsByMovingAnchorBeatInResult(result, time, delta, 0, result.duration, left, right, 30, 300);
  std::fprintf(stderr, "moved beat now at %.10g\n", moved);
  PrintBeats(result.beatList);
  return 0;
}

int smooth(std::span<const char* const> args) {
  if (args.empty()) return usage_error(kCommands[1]);
  // Options are written straight into the processor, so a flag that is left out keeps the
  // processor's own default.
  CMetroResultPostProcessor processor;
  // Flags come in pairs with their values, hence the step of two from the first argument after the
  // file.
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const std::string_view flag = args[i];
    // The bounds test comes first and short-circuits, so a trailing flag without a value is
    // refused and not read past the end.
    const bool ok = i + 1 < args.size() && ((flag == "--alg" && parse(std::string_view(args[i + 1]), processor.algorithm)) ||
                                            (flag == "--amount" && ParseSigned(args[i + 1], processor.amount)));
    if (!ok) return usage_error(kCommands[1]);
  }
  // The file is read only after the options parse, so a bad flag gives the usage error even when
  // the file is missing.
  processor.SetSourceResult(ReadResult(args[0]));
  // Has to run after the source is set and before the description, the largest shift and the
  // smoothed beats are read.
  processor.PerformSmoothing();
  std::fprintf(stderr, "%s; largest shift %.4g s\n", processor.Description().c_str(), processor.MaxAbsShift());
  PrintBeats(processor.SmoothedResult().beatList);
  return 0;
}

}  // namespace

std::span<const Command> editing_commands() { return kCommands; }

}  // namespace kit_probe
