// predict MODELS_DIR AUDIO: the rhythm activations of a song through the portable model
// set of a translated-models folder.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <numeric>

#include "commands.h"
#include "tb/port_backend.h"
#include "tb/sound_utils.h"
#include "tb/text.h"

namespace tb::backends_tool {

int predict(std::span<const std::string> args) {
  if (args.size() != 2) throw UsageError("predict takes MODELS_DIR AUDIO");
  const sound_utils::Decoded song = sound_utils::read_audio(args[1], 44100, 1);
  port_backend::TranslatedModels models(args[0]);
  const TensorMap activations = models.predict_rhythm_audio(song.samples.samples);

  // A frame covers 441 samples, a hundredth of a second at 44100 Hz, and one more is counted for
  // the frame at time zero: 441000 samples give 1001 frames, printed as 10.01 s.
  const std::size_t frames = song.samples.frames() / 441 + 1;
  std::cout << frames << " frames at 100 per second (" << format_fixed(static_cast<double>(frames) / 100.0, 2)
            << " s)\n";
  for (const auto& [name, values] : activations) {
    std::string line = name + " " + shape_text(values.shape());
    // Tensors of another type, and empty ones, get only their name and shape: with no values the
    // mean would divide by zero and max_element would return an end iterator that must not be
    // dereferenced.
    if (values.dtype() == DType::f32 && values.size() > 0) {
      const auto v = values.values<float>();
      const double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
      line += " mean " + format_fixed(mean, 4) + " max " + format_fixed(*std::max_element(v.begin(), v.end()), 4);
    }
    std::cout << line << "\n";
  }
  return 0;
}

}  // namespace tb::backends_tool
