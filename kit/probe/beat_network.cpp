// kit_probe click: a click track to see the beat network answer on.
// kit_probe beat-activations: the network tracker's activations of a file.
#include <sndfile.h>

#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kit/beat_tracking/network/beat_tracker.h"
#include "kit/dsp/testing/click_track.h"
#include "kit/platform/audio_decode.h"
#include "kit/probe/probe.h"
#include "kit/session/strategies.h"
#include "tb/files.h"

namespace kit_probe {

namespace {

// Both handlers are declared ahead because the table below takes their addresses and they in turn
// refer to its entries.
int click(std::span<const char* const> args);
int beat_activations(std::span<const char* const> args);

constexpr Command kCommands[] = {
    {"click", "BPM N/D SECONDS OUT.wav",
     "a SECONDS-long click track at BPM (one click per 1/D note, the first of every N accented), "
     "44.1 kHz mono 16-bit",
     click},
    {"beat-activations", "AUDIO OUT.csv",
     "the network beat tracker's activations of AUDIO, one line per frame (100 per second): "
     "beat, downbeat, beat without downbeat",
     beat_activations},
};

// The samples go through a ReplacingFile, and commit() is the last step: a failed open, a short
// write or a failed close throws before it is reached.
void write_wav(const std::string& path, const std::vector<float>& samples) {
  tb::files::ReplacingFile file(path);
  SF_INFO info{};
  info.samplerate = static_cast<int>(dsp_testing::kClickRate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  // SF_FALSE leaves the descriptor with the ReplacingFile, so sf_close does not close it and it is
  // still there for commit().
  SNDFILE* sound = sf_open_fd(file.fd(), SFM_WRITE, &info, SF_FALSE);
  if (!sound) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
  const auto written = sf_writef_float(sound, samples.data(), static_cast<sf_count_t>(samples.size()));
  // The sound file is closed before either result is checked, so its handle is released after a
  // short write as well. Closing also completes the WAV header, hence its result counts as part of
  // the write.
  const int closed = sf_close(sound);
  if (written != static_cast<sf_count_t>(samples.size()) || closed != 0) {
    throw std::runtime_error("cannot write " + path);
  }
  file.commit();
}

int click(std::span<const char* const> args) {
  if (args.size() != 4) return usage_error(kCommands[0]);
  double bpm = 0, seconds = 0;
  int numerator = 0, denominator = 0;
  const std::string_view signature = args[1];
  const auto slash = signature.find('/');
  // Arguments that cannot be parsed give the usage text here, while numbers out of range throw
  // below with their own message. The slash is tested before the substr calls that depend on it.
  if (!parse(args[0], bpm) || !parse(args[2], seconds) || slash == std::string_view::npos ||
      !parse(signature.substr(0, slash), numerator) || !parse(signature.substr(slash + 1), denominator)) {
    return usage_error(kCommands[0]);
  }
  // Written as a negated range so that NaN, which fails both comparisons, is refused; "bpm < 1 ||
  // bpm > 1000" would let it through.
  if (!(bpm >= 1 && bpm <= 1000)) throw std::runtime_error("BPM must lie in [1, 1000]");
  if (!(seconds > 0 && seconds <= 3600)) throw std::runtime_error("SECONDS must lie in (0, 3600]");
  if (numerator < 1 || numerator > 64) throw std::runtime_error("the bar must hold 1 to 64 beats");
  // A power of two shares no bit with the number below it: 8 & 7 is 0, while 12 & 11 is 8 and is
  // refused.
  if (denominator < 1 || denominator > 64 || (denominator & (denominator - 1)) != 0) {
    throw std::runtime_error("the beat unit must be 1, 2, 4, 8, 16, 32 or 64");
  }
  // The denominator is checked but not passed on, since BPM already counts clicks of that unit:
  // 6/8 and 6/4 at one tempo give the same track.
  write_wav(args[3], dsp_testing::click_track(bpm, numerator, seconds));
  return 0;
}

int beat_activations(std::span<const char* const> args) {
  if (args.size() != 2) return usage_error(kCommands[1]);
  const auto decoder = kit::audio::Decoder::open(args[0]);
  const int channels = decoder->format().channels;
  std::unique_ptr<CMetroAnalyzer<CMetroInputModuleModuleSRC>> analyzer(CreateAnalyzer(kMetroStrategyBeatTracker));
  // The reference cast throws if the factory returns another type. The tracker is the same object
  // that analyzer owns, so it must not outlive it.
  auto& tracker = dynamic_cast<CMetroStrategyBeatTracker&>(*analyzer);
  tracker.SetInputChannels(channels);
  tracker.SetInputSampleRate(decoder->format().sample_rate_hz);
  tracker.Init();

  // Blocks as the analysis session reads them; jobs run on this thread.
  std::vector<float> block(65536);
  // The buffer's size is in samples but the decoder counts frames, so it is divided by the
  // channels: stereo reads at most 32768 frames at a time.
  const std::size_t block_frames = block.size() / static_cast<std::size_t>(channels);
  for (std::size_t read; (read = decoder->read(block.data(), block_frames)) > 0;) {
    if (!WriteInputRunningJobs(tracker, block.data(), static_cast<std::int64_t>(read))) {
      throw std::runtime_error("the tracker stopped taking audio");
    }
  }
  // Ending the input and running a job once more come before the predictions are written, so that
  // the CSV is made after all audio has been handed over.
  if (!tracker.EndInput(true)) throw std::runtime_error("the tracker stopped taking audio");
  tracker.RunJob(true);

  tracker.WritePredictionsToCSV(args[1]);
  std::fprintf(stderr, "%zu frames at 100 per second\n", tracker.predictions.beatActivations.size());
  return 0;
}

}  // namespace

std::span<const Command> beat_network_commands() { return kCommands; }

}  // namespace kit_probe
