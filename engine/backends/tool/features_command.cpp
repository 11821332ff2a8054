// features AUDIO OUT: the rhythm network's log-mel frames of a song, as the portable
// route computes them (the song read and mixed to mono at 44.1 kHz, then
// rhythm_features), written raw: frames x 128 little-endian float32, frame after
// frame. The training scripts read these, so the networks learn from the very
// numbers they are given at analysis time.
#include <bit>
#include <iostream>

#include "commands.h"
#include "tb/feature_inputs.h"
#include "tb/files.h"
#include "tb/sound_utils.h"

namespace tb::backends_tool {

int features(std::span<const std::string> args) {
  if (args.size() != 2) throw UsageError("features takes AUDIO OUT");
  static_assert(std::endian::native == std::endian::little, "the dump is little-endian float32");
  const sound_utils::Decoded song = sound_utils::read_audio(args[0], feature_inputs::RHYTHM_SAMPLE_RATE, 1);
  const Tensor frames = feature_inputs::rhythm_features(song.samples.samples);
  const auto values = frames.values<float>();
  files::write_file_atomically(
      args[1], std::string_view(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
  std::cout << frames.shape()[0] << " frames of " << frames.shape()[1] << " bands\n";
  return 0;
}

}  // namespace tb::backends_tool
