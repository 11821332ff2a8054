// transients-cnn: the network-guided transient chain over an audio file, mixed
// to mono: the onset network's onset times and the transient service's list.
#include <cstdio>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "kit/analysis/modules/streaming_transients.h"
#include "kit/platform/audio_decode.h"
#include "kit/probe/probe.h"

namespace kit_probe {
namespace {

// Declared ahead because the two need each other: the table below holds its address, and the
// function reads its usage text from kCommands[0].
int transients_cnn(std::span<const char* const> args);

constexpr Command kCommands[] = {
    {"transients-cnn", "AUDIO [--net heuristic]",
     "onset times of the onset network over AUDIO (the committed heuristic model) and the transients found "
     "with them as hints: start and length in seconds, weight",
     transients_cnn},
};

int transients_cnn(std::span<const char* const> args) {
  // Two arguments, a file and a bare --net, are a usage error like none at all.
  if (args.size() != 1 && !(args.size() == 3 && std::string_view(args[1]) == "--net")) {
    return usage_error(kCommands[0]);
  }
  // Only the committed model exists; the option names it for the reader.
  if (args.size() == 3 && std::string_view(args[2]) != "heuristic") {
    // Checked before the file is opened, so a wrong model name is reported even when AUDIO does
    // not exist.
    throw std::runtime_error("the only onset network here is \"heuristic\"");
  }
  const auto decoder = kit::audio::Decoder::open(args[0]);
  const int channels = decoder->format().channels;
  const double rate = decoder->format().sample_rate_hz;

  std::vector<double> onsetTimes;
  std::vector<float> activations;
  // The chain is built on these two vectors, so they have to outlive it; they are read once all
  // processing is done.
  CMetroModuleStreamingTransientsCNN chain(onsetTimes, activations);
  CMultiDimRingBuffer<float> ring;
  ring.Configure(std::int64_t{1} << 20, 1, 0);
  chain.Setup(ring, rate);

  // Room for 65536 frames of interleaved samples; the reader counts in frames, not in single
  // samples.
  std::vector<float> block(65536 * static_cast<std::size_t>(channels));
  std::vector<float> mono;
  for (std::size_t read; (read = decoder->read(block.data(), 65536)) > 0;) {
    mono.assign(read, 0.0f);
    for (std::size_t i = 0; i < read; ++i) {
      // Channel c of frame i sits at i * channels + c. The sum is then divided by the channel
      // count, so a stereo frame of 0.5 and 0.3 becomes 0.4.
      for (int c = 0; c < channels; ++c) mono[i] += block[i * std::size_t(channels) + std::size_t(c)];
      mono[i] /= float(channels);
    }
    for (std::size_t done = 0; done < read;) {
      // Takes no more than the ring can hold now. With a full ring, room is 0, nothing is copied,
      // and the rest of the block waits until Process has made space.
      const std::int64_t room = std::min<std::int64_t>(ring.WritableFrames(), std::int64_t(read - done));
      if (room > 0) {
        std::copy_n(mono.data() + done, room, ring.At(0, ring.WritePosition()));
        ring.Commit(room);
        done += std::size_t(room);
      }
      while (chain.CanProcess()) chain.Process();
    }
  }
  // The end is marked after the last block and before the final drain, so the chain can still work
  // through what is left; the results are read after that.
  ring.SetEnd();
  while (chain.CanProcess()) chain.Process();

  std::printf("onsets %zu\n", onsetTimes.size());
  for (const double t : onsetTimes) std::printf("%.3f\n", t);
  const CTransients list = chain.Result();
  // Entry i belongs to entry i of the list: the loop below takes the weight from the list and the
  // start from here, with onsetWeight holding the length. Both must keep the same order and count.
  const std::vector<MetroBeat> onsets = chain.transientStage.LengthWeightedOnsets();
  std::printf("transients %zu (start_s length_s weight)\n", list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::printf("%.4f %.4f %.4f\n", onsets[i].time, onsets[i].onsetWeight, double(list[i].weight));
  }
  // Goes to stderr, which keeps stdout to the two lists a caller parses.
  std::fprintf(stderr, "%zu activations at 100 per second\n", activations.size());
  return 0;
}

}  // namespace

std::span<const Command> transients_commands() { return kCommands; }

}  // namespace kit_probe
