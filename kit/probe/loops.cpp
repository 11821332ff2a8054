// kit_probe loops: loop points of an audio file given its beat analysis, by
// the file-level loop extractor.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kit/probe/probe.h"
#include "kit/session/loop_extractor.h"
#include "kit/session/result_object.h"

namespace kit_probe {
namespace {

// Declared ahead of the table because the table stores its address, while its body reports usage
// through kCommands[0].
int loops(std::span<const char* const> args);

constexpr Command kCommands[] = {
    {"loops", "AUDIO BEATS.json [--mode 1-5] [--from SECONDS] [--to SECONDS]",
     "loop points of AUDIO (the whole file unless a range is given) from its beat analysis BEATS.json: one line "
     "each with start and end (s), score, start beat index and quarter notes to the next bar start; progress to "
     "stderr",
     loops},
};

// Two positional arguments are followed by flag and value pairs, so the count has to be even: 2 or
// 4 pass, 3 means a flag without its value. A repeated flag overwrites the earlier value. All
// arguments are checked before a file is opened.
int loops(std::span<const char* const> args) {
  if (args.size() < 2 || args.size() % 2 != 0) return usage_error(kCommands[0]);
  LoopExtractorMode mode = 2;
  // Without --from and --to the end of 1e9 seconds stands for the whole file.
  MetroTimeRange range{0, 1e9};
  for (std::size_t i = 2; i < args.size(); i += 2) {
    const std::string_view flag = args[i];
    // The short circuit parses a value only for the flag that matched, so an unknown flag and an
    // unparsable value both leave ok false.
    const bool ok = (flag == "--mode" && parse(std::string_view(args[i + 1]), mode)) ||
                    (flag == "--from" && parse(std::string_view(args[i + 1]), range.start)) ||
                    (flag == "--to" && parse(std::string_view(args[i + 1]), range.end));
    if (!ok) return usage_error(kCommands[0]);
  }
  const std::string audio = args[0];
  // From here on errors are thrown, which main turns into status 1, as opposed to the 2 of a usage
  // error.
  if (!std::filesystem::is_regular_file(audio)) throw std::runtime_error("cannot read audio from " + audio);
  const std::shared_ptr<CWMetroResult> beats = CWMetroResult::resultFromJSONFile(args[1]);
  if (!beats) throw std::runtime_error(std::string("no result in ") + args[1]);

  std::unique_ptr<LoopExtractor> extractor(LoopExtractor::CreateLoopExtractor(LoopExtractor::kTypeDefault));
  // beats is lent as a raw pointer, so the shared_ptr above has to live through this call.
  // Progress rewrites one line on stderr, which keeps stdout to the loop lines alone.
  const std::vector<MetroLoopPoint> points =
      extractor->AnalyzeAudioFile(kit::Url::from_path(audio, false), range, beats.get(), mode,
                                  [](float fraction, bool*) { std::fprintf(stderr, "\r%3.0f%%", 100 * fraction); });
  std::fprintf(stderr, "\n%zu loop points\n", points.size());
  // The offset is in 1/960 quarter-note ticks as 32.32 fixed point.
  const double ticksPerBeat = 960.0 * 4294967296.0;
  for (const MetroLoopPoint& p : points) {
    std::printf("%.4f %.4f %.4f %u %g\n", p.start, p.end, p.score, p.beatIndex,
                static_cast<double>(p.downbeatOffset) / ticksPerBeat);
  }
  return 0;
}

}  // namespace

// The span refers to a table with static storage, so it stays valid after the return.
std::span<const Command> loops_commands() { return kCommands; }

}  // namespace kit_probe
