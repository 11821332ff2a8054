// default-analyze: the framework's ready-made entry points over an audio file:
// beat tracking of the file (the tagged-loop shortcut included), the
// constant-tempo analysis combined with the tracker (--hybrid), or the
// file's transients (--onsets). Prints tempo, downbeat and beats, or the
// transient positions.
#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kit/probe/probe.h"
#include "kit/session/entry/metro_default.h"

namespace kit_probe {
namespace {

// Declared ahead because the table takes its address and the body uses the table for the usage
// message.
int default_analyze(std::span<const char* const> args);

constexpr Command kCommands[] = {
    {"default-analyze", "AUDIO [--hybrid|--onsets]",
     "the ready-made entry points over AUDIO: the beat tracker's tempo, first downbeat and beat times; "
     "--hybrid the constant-tempo analysis combined with the tracker; --onsets the transient positions (frames)",
     default_analyze},
};

void print_result(const CWMetroResult& result) {
  // The reference points into the caller's result object, which has to stay alive until printing
  // ends.
  const CMetroResult& r = *result.internalResult();
  // An empty tempo list prints 0.00, because calling front() on an empty vector is undefined.
  std::printf("tempo %.2f BPM\n", r.tempoList.empty() ? 0.0 : r.tempoList.front().tempo);
  std::printf("duration %.3f\n", r.duration);
  std::printf("downbeat %.3f\n", r.downbeatPosition);
  std::printf("beats %zu\n", r.beatList.size());
  for (const MetroBeat& beat : r.beatList) std::printf("%.3f\n", beat.time);
}

int default_analyze(std::span<const char* const> args) {
  // The option stays empty when only the file is given. An empty string passed as a second
  // argument is still refused below, as it equals neither flag.
  const std::string_view option = args.size() == 2 ? std::string_view(args[1]) : std::string_view();
  if (args.empty() || args.size() > 2 || (args.size() == 2 && option != "--hybrid" && option != "--onsets")) {
    return usage_error(kCommands[0]);
  }
  const CFileRef file(args[0], false);
  MetroAnalysisFileDataSourceCoreAudio source(file);
  // Opened for all three modes, though only the hybrid call uses this source, so an unreadable
  // file gives the same error whichever mode was asked for.
  if (source.Open() != 0 || !source.IsValid()) throw std::runtime_error("cannot read audio from " + std::string(args[0]));
  const auto progress = [](float fraction, bool*) { std::fprintf(stderr, "\rprogress %3.0f%%", 100 * fraction); };

  // Returns early because this mode yields a list of transients, not a result with tempo and beats
  // for print_result.
  if (option == "--onsets") {
    const CTransients transients = MetroDefault::AnalyzeAudioFileOnsets(file, progress, 44100);
    std::fprintf(stderr, "\n");
    std::printf("transients %zu\n", transients.size());
    // The cast makes the argument match the %lld format whatever integer type the position has.
    for (const CTransient& t : transients) std::printf("%lld\n", static_cast<long long>(t.start));
    return 0;
  }
  std::shared_ptr<CWMetroResult> result;
  if (option == "--hybrid") {
    // The hybrid entry point works on the source opened above, while the other one takes the file
    // reference.
    result = MetroDefault::AnalyzeAudioFileHybrid(&source, progress);
  } else {
    result = MetroDefault::AnalyzeAudioFile(file, progress, nullptr);
  }
  // Ends the progress line, which was redrawn with carriage returns, so that a following error
  // message starts on its own line.
  std::fprintf(stderr, "\n");
  // print_result dereferences the pointer, so an empty one has to stop here.
  if (!result) throw std::runtime_error("no result for " + std::string(args[0]));
  print_result(*result);
  return 0;
}

}  // namespace

std::span<const Command> default_entry_commands() { return kCommands; }

}  // namespace kit_probe
