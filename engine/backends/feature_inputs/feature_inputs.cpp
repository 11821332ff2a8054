#include "tb/feature_inputs.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "detail/kernels.h"
#include "detail/mel.h"
#include "tb/error.h"
#include "tb/fft.h"

namespace tb::feature_inputs {
namespace {

// A tensor's elements as T: a view when they already are T, a converted copy otherwise.
template <typename T>
class Values {
 public:
  explicit Values(const Tensor& t) {
    if (t.dtype() == dtype_of<T>()) {
      view_ = t.values<T>();
      return;
    }
    copy_.resize(t.size());
    switch (t.dtype()) {
      case DType::f32: fill(t.values<float>()); break;
      case DType::f64: fill(t.values<double>()); break;
      case DType::i8: fill(t.values<std::int8_t>()); break;
      case DType::u8: fill(t.values<std::uint8_t>()); break;
      case DType::i16: fill(t.values<std::int16_t>()); break;
      case DType::i32: fill(t.values<std::int32_t>()); break;
      case DType::i64: fill(t.values<std::int64_t>()); break;
      case DType::boolean: fill(t.values<bool>()); break;
    }
    view_ = copy_;
  }
  std::span<const T> span() const { return view_; }

 private:
  template <typename S>
  void fill(std::span<const S> from) {
    std::transform(from.begin(), from.end(), copy_.begin(), [](S v) { return narrow(v); });
  }
  template <typename S>
  static T narrow(S v) {
    // A double beyond the float range becomes infinite (and is then refused), never undefined.
    if constexpr (std::is_same_v<T, float> && std::is_same_v<S, double>) {
      if (std::fabs(v) > std::numeric_limits<float>::max()) return std::copysign(INFINITY, static_cast<float>(v));
    }
    return static_cast<T>(v);
  }
  std::vector<T> copy_;
  std::span<const T> view_;
};

template <typename T>
bool all_finite(std::span<const T> values) {
  return std::all_of(values.begin(), values.end(), [](T v) { return std::isfinite(v); });
}

}  // namespace

double chord_frame(double t) {
  return std::floor(t * static_cast<double>(SAMPLE_RATE) / static_cast<double>(HOP) + 0.5);
}

namespace {

// Marks the nearest chord frame of every time in `points` that lies in the window.
void mark(std::span<float> row, std::span<const double> points) {
  for (const double t : points) {
    const double frame = chord_frame(t);
    if (frame >= 0.0 && frame < static_cast<double>(FRAMES)) row[static_cast<std::size_t>(frame)] = 1.0f;
  }
}

std::span<const double> checked_times(const Tensor& t, const Values<double>& values) {
  const auto v = values.span();
  if (t.rank() != 1 || !all_finite(v) || std::adjacent_find(v.begin(), v.end(), std::greater<>()) != v.end())
    throw ValueError(BEATS_MESSAGE);
  return v;
}

}  // namespace

TensorMap chord_inputs(const Tensor& samples, const Tensor& beats, const Tensor& downbeats) {
  if (samples.rank() != 1 || samples.size() > static_cast<std::size_t>(WINDOW_SAMPLES)) throw ValueError(WINDOW_MESSAGE);
  const Values<float> audio_values(samples);
  if (!all_finite(audio_values.span())) throw ValueError(WINDOW_MESSAGE);
  const Values<double> beat_values(beats), bar_values(downbeats);
  const auto times = checked_times(beats, beat_values);
  const auto bars = checked_times(downbeats, bar_values);

  Tensor audio(DType::f32, {1, WINDOW_SAMPLES});
  std::copy(audio_values.span().begin(), audio_values.span().end(), audio.values<float>().begin());

  Tensor grid(DType::f32, {1, 2, FRAMES});
  Tensor segments(DType::f32, {1, FRAMES});
  const auto beat_row = grid.values<float>().first(FRAMES);
  const auto bar_row = grid.values<float>().subspan(FRAMES);
  const auto segment_row = segments.values<float>();
  segment_row[0] = 1.0f;  // the window start always opens a segment
  mark(beat_row, times);
  mark(bar_row, bars);
  mark(segment_row, times);
  std::vector<double> midpoints;
  for (std::size_t k = 0; k + 1 < times.size(); ++k) midpoints.push_back((times[k] + times[k + 1]) * 0.5);
  mark(segment_row, midpoints);

  TensorMap out;
  out.emplace("input", std::move(audio));
  out.emplace("beats", std::move(grid));
  out.emplace("segmentation", std::move(segments));
  return out;
}

Tensor rhythm_features(const Tensor& samples) {
  if (samples.rank() != 1) throw ValueError(AUDIO_MESSAGE);
  const Values<float> values(samples);
  return rhythm_features(values.span());
}

Tensor rhythm_features(std::span<const float> samples) {
  if (samples.empty()) throw ValueError(AUDIO_MESSAGE);
  using detail::BANDS, detail::BINS, detail::BLOCK, detail::FRAME_LENGTH;
  const std::size_t n = samples.size();
  const std::size_t count = n / RHYTHM_FRAME_STEP + 1;
  const detail::MelTables& tables = detail::mel_tables();

  Tensor result(DType::f32, {static_cast<std::int64_t>(count), MEL_BANDS});
  float* out = result.values<float>().data();
  fft::RealFft<float> fft(FRAME_LENGTH);
  // Scratch for one block of frames, sized once: about 140 kB whatever the song.
  std::vector<float> padded(FRAME_LENGTH), power(BLOCK * BINS, 0.0f), scratch(BINS * BLOCK);
  std::vector<std::complex<float>> spectrum(FRAME_LENGTH / 2 + 1);
  bool finite = true;
  // Frame i covers samples 441 i - 1024 .. 441 i + 1023 of the song padded with zeros.
  constexpr std::size_t LEAD = FRAME_LENGTH / 2;
  for (std::size_t start = 0; start < count; start += BLOCK) {
    const std::size_t frames = std::min(BLOCK, count - start);
    for (std::size_t f = 0; f < frames; ++f) {
      const std::size_t first = (start + f) * RHYTHM_FRAME_STEP;  // index into the padded song
      const float* source = padded.data();
      if (first >= LEAD && first - LEAD + FRAME_LENGTH <= n) {
        source = samples.data() + (first - LEAD);
      } else {
        for (std::size_t j = 0; j < FRAME_LENGTH; ++j) {
          const std::size_t at = first + j;
          padded[j] = at >= LEAD && at - LEAD < n ? samples[at - LEAD] : 0.0f;
        }
      }
      fft.forward(source, tables.window.data(), spectrum.data());
      detail::power_spectrum(spectrum.data(), power.data() + f * BINS);
    }
    finite &= detail::project_block(power.data(), tables, scratch.data(), out + start * BANDS, frames);
  }
  // A NaN or infinite sample makes every bin of its frames non-finite, so finite
  // features vouch for the song; only their absence calls for a look at the samples.
  if (!finite && !all_finite(samples)) throw ValueError(AUDIO_MESSAGE);
  return result;
}

TensorMap rhythm_inputs(const Tensor& features, std::optional<double> minimum, std::optional<double> maximum) {
  if (features.rank() != 2 || features.dim(1) != MEL_BANDS || features.dim(0) < 1 || features.dim(0) > RHYTHM_FRAMES)
    throw ValueError(FEATURES_MESSAGE);
  const Values<float> values(features);
  const auto x = values.span();
  if (!all_finite(x)) throw ValueError(FEATURES_MESSAGE);
  if ((minimum && !std::isfinite(*minimum)) || (maximum && !std::isfinite(*maximum)))
    throw ValueError("rhythm_inputs: minimum and maximum must be finite");

  const auto [smallest, largest] = std::minmax_element(x.begin(), x.end());
  double low = *smallest, high = *largest;
  if (minimum && *minimum < low) low = *minimum;
  if (maximum && *maximum > high) high = *maximum;
  // Raising the lower bound keeps the smallest value just below 0 and a constant run
  // at 1.0; when that leaves no span at all the run is constant for the scale too.
  const double lower = low + 1e-6;
  const double span = high - lower;

  Tensor out(DType::f32, {1, RHYTHM_FRAMES, RHYTHM_COLUMNS});
  float* dst = out.values<float>().data();
  const auto frames = static_cast<std::size_t>(features.dim(0));
  for (std::size_t i = 0; i < frames; ++i)
    for (std::size_t m = 0; m < MEL_BANDS; ++m) {
      const double v = x[i * MEL_BANDS + m];
      dst[i * RHYTHM_COLUMNS + m] = span == 0.0 ? 1.0f : static_cast<float>((v - lower) / span);
    }
  TensorMap result;
  result.emplace("input_melspec", std::move(out));
  return result;
}

}  // namespace tb::feature_inputs
