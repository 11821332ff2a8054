// kit_probe beathmm: onset times through the streaming multi-pattern beat HMM
// with one of the built-in presets; prints the beats and the swing node.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/beat_tracking/classic/beat_hmm_params.h"
#include "kit/beat_tracking/classic/beat_hmm_stream.h"
#include "kit/probe/probe.h"

namespace kit_probe {

namespace {

// Declared ahead because the table needs the handler's address while the handler passes the
// table's entry to usage_error.
int beathmm(std::span<const char* const> args);

constexpr Command kCommands[] = {
    {"beathmm", "[--preset classic|midi|onsets] FILE [END]",
     "onset times in FILE (- for standard input) through the beat HMM (default preset classic) up to END "
     "(default the last onset); one beat time per line, then \"swing TIME AMOUNT\" when the path swings",
     beathmm},
};

// Null marks an unknown name, which the caller turns into a usage error before any file is read.
const char* preset_named(std::string_view name) {
  if (name == "classic") return sBeatHMMPresetClassic;
  if (name == "midi") return sBeatHMMPresetMidi;
  if (name == "onsets") return sBeatHMMPresetOnsets;
  return nullptr;
}

int beathmm(std::span<const char* const> args) {
  const char* preset = sBeatHMMPresetClassic;
  std::vector<std::string_view> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The option may stand before or after the file, and a later one replaces an earlier one. The
    // extra increment steps over the preset's name so that it is not taken for a file.
    if (std::string_view(args[i]) == "--preset" && i + 1 < args.size()) {
      preset = preset_named(args[++i]);
      if (preset == nullptr) return usage_error(kCommands[0]);
    } else {
      rest.emplace_back(args[i]);
    }
  }
  if (rest.empty() || rest.size() > 2) return usage_error(kCommands[0]);
  double end = 0;
  if (rest.size() == 2 && !parse(rest[1], end)) return usage_error(kCommands[0]);
  const std::vector<MetroBeat> onsets = read_beats(std::string(rest[0]));
  // Without END, the analysis stops at the last onset in file order. An empty list gives 0,
  // because back() on an empty vector is undefined.
  if (rest.size() == 1) end = onsets.empty() ? 0 : onsets.back().time;

  CMetroBeatHMM_Stream stream;
  // The preset is set before Initialize, and all onsets go in with one call. Finish comes before
  // the beats are asked for, and the same end bounds both the input and the answer.
  stream.SetParams(preset);
  stream.Initialize();
  stream.AppendOnsets(onsets, end);
  stream.Finish();
  std::vector<MetroBeat> beats;
  std::vector<MetroSwingNode> swing;
  stream.ComputeBeats(beats, swing, end);
  for (const MetroBeat& b : beats) std::printf("%.6f\n", b.time);
  for (const MetroSwingNode& s : swing) std::printf("swing %.6f %.4f\n", s.time, s.swing);
  // A mean interval needs at least two beats. It is the whole span divided by the number of gaps:
  // 20 beats from 0 to 9.5 s give 9.5 / 19 = 0.5 s, or 120 BPM. The summary goes to stderr, which
  // leaves stdout with just the beat and swing lines.
  if (beats.size() > 1) {
    const double interval = (beats.back().time - beats.front().time) / double(beats.size() - 1);
    std::fprintf(stderr, "%zu onsets, %lld steps, %zu beats, mean interval %.4f s (%.2f BPM)\n", onsets.size(),
                 static_cast<long long>(stream.LastStep() + 1), beats.size(), interval, 60 / interval);
  } else {
    std::fprintf(stderr, "%zu onsets, %lld steps, %zu beats\n", onsets.size(),
                 static_cast<long long>(stream.LastStep() + 1), beats.size());
  }
  return 0;
}

}  // namespace

std::span<const Command> beat_hmm_commands() { return kCommands; }

}  // namespace kit_probe
