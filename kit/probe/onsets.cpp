// onsets: the onset-detection strategies over an audio file: the offline one
// (spectra collected, the network run at the end) or, with --online, the
// streaming transient chain. Prints time, confidence and weight per onset.
// onset-spectra: the three log-compressed 80-band spectra the offline strategy
// rates, written raw for the onset network's training.
#include <cstdio>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "kit/analysis/framework/analyzer.h"
#include "kit/analysis/modules/onset_strategies.h"
#include "kit/platform/audio_decode.h"
#include "kit/probe/probe.h"
#include "kit/result_model/metro_result.h"
#include "kit/session/strategies.h"
#include "tb/files.h"

namespace kit_probe {
namespace {

int onsets(std::span<const char* const> args);
int onset_spectra(std::span<const char* const> args);

constexpr Command kCommands[] = {
    {"onsets", "AUDIO [--online]",
     "note onsets of AUDIO found with the onset network (the committed heuristic model): time in seconds, "
     "confidence and weight; --online uses the streaming strategy",
     onsets},
    {"onset-spectra", "AUDIO OUT",
     "the three log-compressed 80-band spectra (transforms of 1024, 2048, 4096 samples, 100 frames per second) that "
     "the offline onset strategy rates, to OUT as little-endian float32 [spectrum][band][frame]",
     onset_spectra},
};

// Feeds the whole of `path` to `analyzer` on this thread and finishes the run.
void analyse_file(CMetroAnalyzer<CMetroInputModuleModuleSRC>& analyzer, const char* path) {
  const auto decoder = kit::audio::Decoder::open(path);
  const int channels = decoder->format().channels;
  analyzer.SetInputChannels(channels);
  analyzer.SetInputSampleRate(decoder->format().sample_rate_hz);
  analyzer.Init();
  // Synchronous use: every block goes in on this thread, the strategy runs in between.
  std::vector<float> block(65536 * static_cast<std::size_t>(channels));
  for (std::size_t read; (read = decoder->read(block.data(), 65536)) > 0;) {
    if (!WriteInputRunningJobs(analyzer, block.data(), std::int64_t(read))) {
      throw std::runtime_error("the onset strategy stopped taking audio");
    }
  }
  analyzer.RunJob(true);
}

int onsets(std::span<const char* const> args) {
  const bool online = args.size() == 2 && std::string_view(args[1]) == "--online";
  if (args.size() != 1 && !online) return usage_error(kCommands[0]);
  std::unique_ptr<CMetroAnalyzer<CMetroInputModuleModuleSRC>> analyzer(
      CreateAnalyzer(online ? kMetroStrategyOnsetDetectionCNNOnline : kMetroStrategyOnsetDetectionCNN));
  analyse_file(*analyzer, args[0]);

  const MetroBeatList& found = analyzer->CurrentResult().onsetList;
  std::printf("onsets %zu (time_s confidence weight)\n", found.size());
  for (const MetroBeat& o : found) std::printf("%.3f %.3f %.3f\n", o.time, o.confidence, o.onsetWeight);
  return 0;
}

int onset_spectra(std::span<const char* const> args) {
  if (args.size() != 2) return usage_error(kCommands[1]);
  CMetroStrategyOnsetDetectionCNN strategy;
  analyse_file(strategy, args[0]);
  std::string bytes;
  for (const std::vector<float>& s : strategy.spectrograms) {
    bytes.append(reinterpret_cast<const char*>(s.data()), s.size() * sizeof(float));
  }
  tb::files::write_file_atomically(args[1], bytes);
  std::printf("%zu frames of 3 x %d bands to %s\n", strategy.activations.size(), int(strategy.networkBands), args[1]);
  return 0;
}

}  // namespace

std::span<const Command> onsets_commands() { return kCommands; }

}  // namespace kit_probe
