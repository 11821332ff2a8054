// session: runs an analysis session over an audio file with a strategy that
// counts the frames it is handed, and tells what the session did.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kit/analysis/framework/testing/counting_strategy.h"
#include "kit/probe/probe.h"
#include "kit/session/analysis_session.h"

namespace kit_probe {
namespace {

// The file source, counting the blocks the session reads.
class CountedReads : public MetroAnalysisDataSource {
 public:
  explicit CountedReads(const std::string& path) : file_(path.c_str()) {}
  double FrameRate() const override { return file_.FrameRate(); }
  std::int64_t NumFrames() const override { return file_.NumFrames(); }
  int NumChannels() const override { return file_.NumChannels(); }
  bool IsValid() const override { return file_.IsValid(); }
  // Passes the read on and notes its size. A read that returns nothing, as at the end of the file,
  // is not counted, so last keeps the size of the final block that held frames.
  std::int64_t Read(float* out, std::int64_t first, std::int64_t count) override {
    const std::int64_t got = file_.Read(out, first, count);
    if (got > 0) {
      ++blocks;
      largest = std::max(largest, got);
      last = got;
    }
    return got;
  }
  // Public so that run_session can read them after the analysis: the number of blocks, the largest
  // and the latest, in frames.
  std::int64_t blocks = 0, largest = 0, last = 0;

 private:
  MetroAnalysisFileDataSourceCoreAudio file_;
};

int run_session(std::span<const char* const> args);

constexpr Command kCommands[] = {
    {"session", "FILE [INTERNAL_RATE]",
     "analysis session over FILE with a frame-counting strategy (internal rate default 44100 Hz)", run_session},
};

// Checks the file, builds the session, runs it to the end on this thread and then prints what the
// source, the strategy and the session each counted.
int run_session(std::span<const char* const> args) {
  if (args.empty() || args.size() > 2) return usage_error(kCommands[0]);
  const double internalRate = args.size() == 2 ? std::atof(args[1]) : 44100.0;
  auto owned = std::make_unique<CountedReads>(args[0]);
  // Kept for the printing below, after owned has given the object up; it may be used only while
  // session is alive.
  CountedReads* reads = owned.get();  // the session owns it from here on
  // Checked before a session is built, so a file that cannot be opened gives a clear message and
  // no half-run analysis.
  if (!reads->IsValid()) {
    std::fprintf(stderr, "kit_probe: cannot open '%s' as audio\n", args[0]);
    return 1;
  }
  auto counting = std::make_unique<kit::counting::CountingStrategy>();
  kit::counting::CountingStrategy* strategy = counting.get();  // the session owns it from here on
  // The default parameters depend on the length in seconds; a source with no frame rate counts as
  // 0 s, which avoids a division by zero.
  kit::Dict params = CWMetroAnalysis::defaultFileAnalysisParamsForLength(
      reads->FrameRate() > 0 ? static_cast<double>(reads->NumFrames()) / reads->FrameRate() : 0.0);
  // Set after the defaults are made, so that the rate from the command line replaces any that they
  // hold.
  params.set(CWMetroInternalSampleRate, internalRate);
  // The callback holds a reference to this counter, so it is declared before session and outlives
  // it.
  int completions = 0;
  auto session = CWMetroAnalysis::initWithDataSource(
      CWMetroAnalysisDataSource::initWithRealDataSourceNoCopy(owned.release(), true), counting.release(), params,
      nullptr, [&](CWMetroAnalysis&) { ++completions; });
  // Taken before the analysis starts, as the first half of the "states: 1 -> 4" line.
  const int before = session->state();
  session->analyzeSynchronous();
  const auto result = session->result();

  std::printf("file: %s, %d channels at %g Hz, %lld frames\n", args[0], reads->NumChannels(), reads->FrameRate(),
              static_cast<long long>(reads->NumFrames()));
  std::printf("blocks: %lld read, up to %lld frames (the last %lld)\n", static_cast<long long>(reads->blocks),
              static_cast<long long>(reads->largest), static_cast<long long>(reads->last));
  // Shows both sides of the rate conversion: 96000 frames at 48000 Hz should reach the strategy as
  // 88200 at 44100 Hz.
  std::printf("frames: %lld at %g Hz in, %lld at %g Hz analysed (%s)\n", static_cast<long long>(reads->NumFrames()),
              strategy->InputSampleRate(), static_cast<long long>(strategy->frames.load()),
              strategy->AnalysisRate(), strategy->InputModule().ConversionActive() ? "converted" : "direct");
  std::printf("states: %d -> %d, %d completion%s\n", before, session->state(), completions,
              completions == 1 ? "" : "s");
  // Without a result the report is still printed, with a duration of 0, and the status below
  // becomes 1.
  std::printf("duration: %.6f s\n", result ? result->lengthTime() : 0.0);
  return result ? 0 : 1;
}

}  // namespace

std::span<const Command> session_commands() { return kCommands; }

}  // namespace kit_probe
