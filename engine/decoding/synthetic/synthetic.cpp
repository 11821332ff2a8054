/*
 * Builds activations from a pulse train by filling the three pulse tensors with floor plus noise,
 * then raising them around each pulse centre. One seeded generator supplies the noise in call
 * order, so reordering the noisy calls changes the values. Tempo and metre get the same class
 * scores in every frame.
 */
#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "tb/rhythm_synthetic.h"

namespace tb::decoding::synthetic {

TensorMap rhythm_activations(const PulseTrain& train) {
  const auto frames = static_cast<std::int64_t>(train.frames);
  std::mt19937 rng(train.seed);
  std::uniform_real_distribution<float> jitter(0.0f, train.noise);
  const auto noisy = [&](std::int64_t channels) {
    Tensor t(DType::f32, {1, frames, channels});
    for (float& v : t.values<float>()) v = train.floor + jitter(rng);
    return t;
  };
  Tensor beats = noisy(1), regular = noisy(1), down = noisy(1);

  const int half = train.pulse_frames / 2;
  auto b = beats.values<float>(), r = regular.values<float>(), d = down.values<float>();
  for (std::int64_t k = 0;; ++k) {
    const auto centre = static_cast<std::int64_t>(std::lround(train.first_frame + static_cast<double>(k) * train.period_frames));
    // Tests the first frame of the pulse, so one centred just past the end still adds its rising
    // edge.
    if (centre - half >= frames) break;
    const bool downbeat = k % train.beats_per_bar == 0;
    for (int o = -half; o <= half; ++o) {
      const std::int64_t f = centre + o;
      if (f < 0 || f >= frames) continue;
      // A triangle that stays above zero at its edges: 5 frames give 0.3, 0.6, 0.9, 0.6, 0.3.
      const float level = 0.9f * (1.0f - static_cast<float>(std::abs(o)) / static_cast<float>(half + 1));
      const auto i = static_cast<std::size_t>(f);
      // The maximum keeps noise or an overlapping pulse that is already higher.
      b[i] = std::max(b[i], level);
      float& head = downbeat ? d[i] : r[i];
      head = std::max(head, level);
    }
  }

  const auto one_hot = [&](std::int64_t classes, int hot) {
    Tensor t(DType::f32, {1, frames, classes});
    auto v = t.values<float>();
    std::fill(v.begin(), v.end(), 0.001f);
    // A class out of range, such as -1, leaves every score at 0.001.
    if (hot >= 0 && hot < classes)
      for (std::int64_t f = 0; f < frames; ++f) v[static_cast<std::size_t>(f * classes + hot)] = 0.9f;
    return t;
  };

  TensorMap out;
  out.emplace("output_beats", std::move(beats));
  out.emplace("output_beats_no_downbeats", std::move(regular));
  out.emplace("output_downbeats", std::move(down));
  out.emplace("output_tempo", one_hot(train.tempo_classes, train.tempo_class));
  out.emplace("output_bpb", one_hot(train.metre_classes, train.beats_per_bar));
  return out;
}

}  // namespace tb::decoding::synthetic
