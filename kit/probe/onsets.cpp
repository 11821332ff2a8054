// onsets: the onset-detection strategies over an audio file: the offline one
// (spectra collected, the network run at the end) or, with --online, the
// streaming transient chain. Prints time, confidence and weight per onset.
#include <cstdio>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "kit/analysis/framework/analyzer.h"
#include "kit/platform/audio_decode.h"
#include "kit/probe/probe.h"
#include "kit/result_model/metro_result.h"

namespace kit_probe {
namespace {

int onsets(std::span<const char* const> args);

constexpr Command kCommands[] = {
    {"onsets", "AUDIO [--online]",
     "note onsets of AUDIO found with the onset network (the committed heuristic model): time in seconds, "
     "confidence and weight; --online uses the streaming strategy",
     onsets},
};

int onsets(std::span<const char* const> args) {
  const bool online = args.size() == 2 && std::string_view(args[1]) == "--online";
  if (args.size() != 1 && !online) return usage_error(kCommands[0]);
  const auto decoder = kit::audio::Decoder::open(args[0]);
  const int channels = decoder->format().channels;

  std::unique_ptr<CMetroAnalyzer<CMetroInputModuleModuleSRC>> analyzer(
      CreateAnalyzer(online ? kMetroStrategyOnsetDetectionCNNOnline : kMetroStrategyOnsetDetectionCNN));
  analyzer->SetInputChannels(channels);
  analyzer->SetInputSampleRate(decoder->format().sample_rate_hz);
  analyzer->Init();
  // Synchronous use: every block goes in on this thread, the strategy runs in between.
  std::vector<float> block(65536 * static_cast<std::size_t>(channels));
  for (std::size_t read; (read = decoder->read(block.data(), 65536)) > 0;) {
    if (!WriteInputRunningJobs(*analyzer, block.data(), std::int64_t(read))) {
      throw std::runtime_error("the onset strategy stopped taking audio");
    }
  }
  analyzer->RunJob(true);

  const MetroBeatList& found = analyzer->CurrentResult().onsetList;
  std::printf("onsets %zu (time_s confidence weight)\n", found.size());
  for (const MetroBeat& o : found) std::printf("%.3f %.3f %.3f\n", o.time, o.confidence, o.onsetWeight);
  return 0;
}

}  // namespace

std::span<const Command> onsets_commands() { return kCommands; }

}  // namespace kit_probe
