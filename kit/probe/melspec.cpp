// melspec: the network beat tracker's log-mel frames of an audio file, as CSV:
// the file is read and mixed to mono by an analysis session, converted to
// 44.1 kHz, centred and turned into 128 bands every 441 samples.
#include <cstdio>
#include <memory>
#include <string>

#include "kit/analysis/modules/front_end_strategy.h"
#include "kit/probe/probe.h"
#include "kit/session/analysis_session.h"
#include "tb/files.h"

namespace kit_probe {
namespace {

using kit::front_end::MelFrontEndStrategy;

int run_melspec(std::span<const char* const> args);

constexpr Command kCommands[] = {
    {"melspec", "FILE OUT.csv",
     "the beat tracker's 128-band log-mel frames of FILE (100 per second) as CSV: time, then the bands", run_melspec},
};

int run_melspec(std::span<const char* const> args) {
  if (args.size() != 2) return usage_error(kCommands[0]);
  auto file = std::make_unique<MetroAnalysisFileDataSourceCoreAudio>(args[0]);
  MetroAnalysisFileDataSourceCoreAudio* source = file.get();  // the session owns it from here on
  if (!source->IsValid()) {
    std::fprintf(stderr, "kit_probe: cannot open '%s' as audio\n", args[0]);
    return 1;
  }
  const double seconds = source->FrameRate() > 0 ? double(source->NumFrames()) / source->FrameRate() : 0.0;
  auto owned = std::make_unique<MelFrontEndStrategy>();
  MelFrontEndStrategy* strategy = owned.get();  // the session owns it from here on
  strategy->ReserveFrames(static_cast<std::int64_t>(seconds * MelFrontEndStrategy::kFramesPerSecond) + 2);
  kit::Dict params = CWMetroAnalysis::defaultFileAnalysisParamsForLength(seconds);
  params.set(CWMetroInternalSampleRate, MelFrontEndStrategy::kRate);
  auto session = CWMetroAnalysis::initWithDataSource(
      CWMetroAnalysisDataSource::initWithRealDataSourceNoCopy(file.release(), true), owned.release(), params, nullptr,
      nullptr);
  session->analyzeSynchronous();

  std::string csv = "time";
  for (int b = 0; b < MelFrontEndStrategy::kBands; ++b) csv += ",mel" + std::to_string(b);
  csv += '\n';
  const std::vector<float>& frames = strategy->Frames();
  char number[32];
  for (std::int64_t t = 0; t < strategy->FrameCount(); ++t) {
    std::snprintf(number, sizeof number, "%.2f", double(t) / MelFrontEndStrategy::kFramesPerSecond);
    csv += number;
    for (int b = 0; b < MelFrontEndStrategy::kBands; ++b) {
      std::snprintf(number, sizeof number, ",%.6g", frames[std::size_t(t * MelFrontEndStrategy::kBands + b)]);
      csv += number;
    }
    csv += '\n';
  }
  tb::files::write_file_atomically(args[1], csv);
  std::printf("%s: %.3f s at %g Hz, %lld frames of %d bands to %s\n", args[0], seconds, source->FrameRate(),
              static_cast<long long>(strategy->FrameCount()), MelFrontEndStrategy::kBands, args[1]);
  return 0;
}

}  // namespace

std::span<const Command> melspec_commands() { return kCommands; }

}  // namespace kit_probe
