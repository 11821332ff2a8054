// The spectrogram-mask separator: short-time spectra in, the graph's band
// masks on the mixture's spectrum, sources back by overlap-add.
#include "sound_utils_mask_model.h"

#include <cmath>
#include <complex>
#include <numbers>
#include <optional>

#include "sound_utils_wiener.h"
#include "tb/fft.h"

namespace tb::sound_utils::detail {

// One network is built at once, so a graph that cannot be loaded fails here and not on the first
// segment. It is built from the member because the parameter has been moved from.
NetworkPool::NetworkPool(std::string graph) : graph_(std::move(graph)) {
  idle_.push_back(std::make_unique<network::Network>(graph_));
}

// Each call has a network to itself, taken from the idle list or newly built. Building and running
// happen outside the lock, so calls can overlap, and the pool grows to the largest number that
// did. If the run throws, its network is destroyed and not put back.
Tensor NetworkPool::run(const Tensor& input) {
  std::unique_ptr<network::Network> net;
  {
    std::lock_guard guard(lock_);
    if (!idle_.empty()) {
      net = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!net) net = std::make_unique<network::Network>(graph_);
  Tensor out = net->run(input);
  std::lock_guard guard(lock_);
  idle_.push_back(std::move(net));
  return out;
}

// The index arithmetic in the model relies on these rules, so a layout has to pass before a model
// is built from it.
void SpectrogramLayout::validate() const {
  const auto bad = [](const std::string& what) { return ValueError("spectrogram: " + what); };
  if (n_fft < 2 || n_fft % 2 != 0) throw bad("n_fft must be even and at least 2, got " + std::to_string(n_fft));
  // A hop of at most half the frame puts each sample under at least two windows. Where one window
  // is zero another is not, so waveforms() has something to divide by.
  if (hop_length < 1 || hop_length > n_fft / 2)
    throw bad("hop_length must be from 1 to n_fft / 2, got " + std::to_string(hop_length));
  if (frame_multiple < 1) throw bad("frame_multiple must be at least 1, got " + std::to_string(frame_multiple));
  if (bands.empty() || bands.front().first != 0) throw bad("bands must start at bin 0");
  for (std::size_t i = 0; i < bands.size(); ++i) {
    // An entry is a starting bin and a band width; it stands for a run of equal bands that lasts
    // until the next entry's start.
    const auto [first, width] = bands[i];
    if (width < 1) throw bad("a band must span at least 1 bin, got " + std::to_string(width));
    if (first >= n_fft / 2) throw bad("band stretch at bin " + std::to_string(first) + " lies past n_fft / 2");
    if (i > 0 && first <= bands[i - 1].first) throw bad("band stretches must start at rising bins");
  }
  // The negated comparison also refuses NaN, for which `wiener_power < 0` would be false.
  if (!(wiener_power >= 0.0f) || !std::isfinite(wiener_power))
    throw bad("wiener_power must be a number of at least 0, got " + std::to_string(wiener_power));
}

// Lists the band of each bin from 0 to n_fft / 2 - 1; the topmost bin of the spectrum has no
// entry. With n_fft 16 and entries {0, 2} and {4, 3} the result is 0 0 1 1 2 2 2 3: the last band
// is cut short at the end of its stretch.
std::vector<int> SpectrogramLayout::band_of_bin() const {
  const int bins = n_fft / 2;
  std::vector<int> index;
  index.reserve(static_cast<std::size_t>(bins));
  int band = 0;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    const int end = i + 1 < bands.size() ? bands[i + 1].first : bins;
    for (int bin = bands[i].first; bin < end; bin += bands[i].second, ++band)
      for (int k = bin; k < std::min(end, bin + bands[i].second); ++k) index.push_back(band);
  }
  return index;
}

namespace {

using Complex = std::complex<float>;

std::int64_t i64(std::size_t v) { return static_cast<std::int64_t>(v); }

// A segment becomes a spectrum, its band magnitudes go through the network, and the resulting
// masks, directly or through the Wiener filter, shape one spectrum per source, which is turned
// back into samples. The steps in part_ capture `this`, so an object must stay at its address once
// built.
class MaskStemModel final : public StemModel {
 public:
  MaskStemModel(int samplerate, int audio_channels, std::vector<std::string> sources, SpectrogramLayout layout,
                std::string graph)
      : samplerate_(samplerate),
        channels_(static_cast<std::size_t>(audio_channels)),
        sources_(std::move(sources)),
        n_(static_cast<std::size_t>(layout.n_fft)),
        hop_(static_cast<std::size_t>(layout.hop_length)),
        multiple_(static_cast<std::size_t>(layout.frame_multiple)),
        band_of_bin_(layout.band_of_bin()),
        bands_(static_cast<std::size_t>(band_of_bin_.back() + 1)),
        window_(n_),
        wiener_power_(layout.wiener_power),
        masked_(sources_.size()),
        pool_(std::move(graph)) {
    for (std::size_t s = 0; s < sources_.size(); ++s)
      masked_[s] = std::find(layout.masked_sources.begin(), layout.masked_sources.end(), sources_[s]) !=
                   layout.masked_sources.end();
    // Dividing by n_ and not n_ - 1 gives the periodic Hann window: for 4 points it is 0, 0.5, 1,
    // 0.5. The same window serves analysis and synthesis.
    for (std::size_t j = 0; j < n_; ++j)
      window_[j] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(j) /
                                                           static_cast<double>(n_)));
    // Every step reads and answers tensors, so a caller may run any of them elsewhere.
    part_.steps["_spec"] = [this](const std::vector<Tensor>& in, const Device&) { return spectrum(in.at(0)); };
    part_.steps["_mask"] = [this](const std::vector<Tensor>& in, const Device&) { return mask(in.at(0), in.at(1)); };
    // Steps take tensors only, so the output length travels as a single int64 value.
    part_.steps["_ispec"] = [this](const std::vector<Tensor>& in, const Device&) {
      return waveforms(in.at(0), static_cast<std::size_t>(in.at(1).values<std::int64_t>()[0]));
    };
  }

  int samplerate() const override { return samplerate_; }
  int audio_channels() const override { return static_cast<int>(channels_); }
  const std::vector<std::string>& sources() const override { return sources_; }
  void cpu() override {}  // the graph only ever lives on the CPU
  std::vector<ModelPart*> parts() override { return {&part_}; }

  Tensor run_segment(const Tensor& segment, const Device& device) override {
    if (device.type != "cpu") throw RuntimeError("the network runner has no " + device.type + " backend");
    if (segment.dtype() != DType::f32 || segment.rank() != 3 || segment.dim(0) != 1 ||
        segment.dim(1) != i64(channels_))
      throw ValueError("a segment must be float32 of shape (1, " + std::to_string(channels_) + ", frames), got " +
                       shape_text(segment.shape()));
    // Steps are looked up by name on each use, so one replaced in part_.steps takes effect without
    // rebuilding the model.
    const auto step = [&](const char* name, const std::vector<Tensor>& inputs) {
      const auto it = part_.steps.find(name);
      if (it == part_.steps.end() || !it->second) throw RuntimeError(std::string("the model has no step ") + name);
      return it->second(inputs, device);
    };
    std::vector<Tensor> spec_inputs(1), mask_inputs(2), ispec_inputs(2);
    spec_inputs[0] = segment;
    mask_inputs[0] = step("_spec", spec_inputs);
    // The spectrum stays in this slot and is used again as the first input of the mask step, so
    // the slot must not be reassigned while the loop runs.
    const Tensor& spectrum = mask_inputs[0];
    const Tensor masks = pool_.run(band_magnitudes(spectrum));
    const auto frames = static_cast<std::size_t>(spectrum.dim(1));
    const std::size_t width = padded(frames), sources = sources_.size();
    const Shape expected{1, i64(sources), i64(channels_ * bands_), i64(width)};
    // The copies below compute offsets from this shape, so a graph that answers with another size
    // must be stopped before they read past its data.
    if (masks.dtype() != DType::f32 || masks.shape() != expected)
      throw RuntimeError("the stem model returned " + std::string(dtype_name(masks.dtype())) + " of shape " +
                         shape_text(masks.shape()) + ", expected float32 of shape " + shape_text(expected));
    const auto length = static_cast<std::size_t>(segment.dim(2));
    ispec_inputs[1] = Tensor(DType::i64, {1});
    ispec_inputs[1].values<std::int64_t>()[0] = static_cast<std::int64_t>(length);
    // The Wiener step weighs every source against the others, so it takes the place of
    // the mask step: built once from all the masks, it then gives one source at a time.
    std::optional<WienerFilter> filter;
    // The filter is given raw pointers into `spectrum`, `masks` and band_of_bin_, all of which
    // outlive it in this call.
    if (wiener_power_ > 0.0f)
      filter.emplace(MaskedMix{reinterpret_cast<const Complex*>(spectrum.values<float>().data()),
                               masks.values<float>().data(), band_of_bin_.data(), band_of_bin_.size(), sources,
                               channels_, frames, bins(), bands_, width, masked_},
                     wiener_power_);
    // One source at a time keeps a single masked spectrum alive, not one per source.
    Tensor out(DType::f32, {1, i64(sources), i64(channels_), i64(length)});
    // Masks are stored source by source, so one source's values form a single contiguous run of
    // this many floats.
    const std::size_t per_source = channels_ * bands_ * width;
    for (std::size_t s = 0; s < sources; ++s) {
      if (filter) {
        ispec_inputs[0] = Tensor(DType::f32, {1, i64(channels_), i64(frames), i64(bins()), 2});
        filter->source(s, reinterpret_cast<Complex*>(ispec_inputs[0].values<float>().data()));
      } else {
        mask_inputs[1] = Tensor(DType::f32, {1, 1, i64(channels_ * bands_), i64(width)});
        std::copy_n(masks.values<float>().data() + s * per_source, per_source,
                    mask_inputs[1].values<float>().data());
        ispec_inputs[0] = step("_mask", mask_inputs);
      }
      const Tensor source = step("_ispec", ispec_inputs);
      // Released before the next round makes its own, since assigning over it would keep both
      // alive for a moment.
      ispec_inputs[0] = Tensor();
      std::copy_n(source.values<float>().data(), channels_ * length, out.values<float>().data() + s * channels_ * length);
    }
    return out;
  }

 private:
  // Counts the topmost bin at half the sample rate, so it is one more than band_of_bin_ has
  // entries.
  std::size_t bins() const { return n_ / 2 + 1; }
  // Rounds up to a multiple of multiple_: 10 frames with a multiple of 4 give 13 / 4 * 4 = 12.
  std::size_t padded(std::size_t frames) const { return (frames + multiple_ - 1) / multiple_ * multiple_; }

  // (1, C, L) -> (C, frames, bins, 2): frame t centred on sample t * hop.
  Tensor spectrum(const Tensor& segment) const {
    const auto length = static_cast<std::size_t>(segment.dim(2));
    // 1000 samples with a hop of 256 give 4 frames, centred on samples 0, 256, 512 and 768. Even
    // an empty segment gives one frame.
    const std::size_t frames = 1 + length / hop_;
    Tensor spectrum(DType::f32, {i64(channels_), i64(frames), i64(bins()), 2});
    // The transform and its buffers are made per call, so overlapping calls share no working
    // state.
    fft::RealFft<float> fft(n_);
    std::vector<float> frame(n_);
    const auto in = segment.values<float>();
    // std::complex<float> is stored as real part then imaginary part, which is what the tensor's
    // last dimension of 2 holds.
    auto* out = reinterpret_cast<Complex*>(spectrum.values<float>().data());
    for (std::size_t c = 0; c < channels_; ++c) {
      const float* x = in.data() + c * length;
      for (std::size_t t = 0; t < frames; ++t) {
        // Signed, because early frames begin before the segment: with n_ = 1024, frame 0 starts at
        // -512. Positions outside the segment read as silence.
        const auto start = static_cast<std::ptrdiff_t>(t * hop_) - static_cast<std::ptrdiff_t>(n_ / 2);
        for (std::size_t j = 0; j < n_; ++j) {
          const std::ptrdiff_t at = start + static_cast<std::ptrdiff_t>(j);
          frame[j] = at >= 0 && static_cast<std::size_t>(at) < length ? x[at] : 0.0f;
        }
        fft.forward(frame.data(), window_.data(), out + (c * frames + t) * bins());
      }
    }
    return spectrum;
  }

  // (C, frames, bins, 2) -> (1, C, bands, padded frames): root of each band's power.
  Tensor band_magnitudes(const Tensor& spectrum) const {
    const auto frames = static_cast<std::size_t>(spectrum.dim(1));
    const std::size_t width = padded(frames);
    Tensor magnitude(DType::f32, {1, i64(channels_), i64(bands_), i64(width)});
    const auto* in = reinterpret_cast<const Complex*>(spectrum.values<float>().data());
    auto out = magnitude.values<float>();
    // Summing in double keeps small bins from being lost beside large ones in wide bands.
    std::vector<double> power(bands_);
    for (std::size_t c = 0; c < channels_; ++c) {
      for (std::size_t t = 0; t < frames; ++t) {
        std::fill(power.begin(), power.end(), 0.0);
        const Complex* row = in + (c * frames + t) * bins();
        // Runs over band_of_bin_ and not bins(), so the topmost bin adds to no band. Two bins of
        // power 9 and 16 in one band give sqrt(25) = 5.
        for (std::size_t k = 0; k < band_of_bin_.size(); ++k)
          power[static_cast<std::size_t>(band_of_bin_[k])] += std::norm(row[k]);
        for (std::size_t b = 0; b < bands_; ++b)
          out[(c * bands_ + b) * width + t] = static_cast<float>(std::sqrt(power[b]));
      }
    }
    return magnitude;
  }

  // (C, frames, bins, 2) and (1, S, C * bands, padded) masks of S sources -> (S, C, frames, bins, 2).
  Tensor mask(const Tensor& spectrum, const Tensor& masks) const {
    const auto frames = static_cast<std::size_t>(spectrum.dim(1));
    const auto width = static_cast<std::size_t>(masks.dim(3));
    // The source count comes from the mask tensor, not from sources_, because run_segment() passes
    // one source at a time.
    const auto sources = static_cast<std::size_t>(masks.dim(1));
    Tensor out(DType::f32, {i64(sources), i64(channels_), i64(frames), i64(bins()), 2});
    const auto* mix = reinterpret_cast<const Complex*>(spectrum.values<float>().data());
    auto* to = reinterpret_cast<Complex*>(out.values<float>().data());
    const auto m = masks.values<float>();
    for (std::size_t s = 0; s < sources; ++s) {
      for (std::size_t c = 0; c < channels_; ++c) {
        const float* gains = m.data() + (s * channels_ + c) * bands_ * width;
        for (std::size_t t = 0; t < frames; ++t) {
          const Complex* row = mix + (c * frames + t) * bins();
          Complex* dest = to + ((s * channels_ + c) * frames + t) * bins();
          for (std::size_t k = 0; k < bins(); ++k) {
            // The topmost bin has no entry of its own and takes the gain of the bin below: with n_
            // = 16, bin 8 uses entry 7.
            const auto band = static_cast<std::size_t>(band_of_bin_[std::min(k, band_of_bin_.size() - 1)]);
            // The gain is real, so a positive one changes the size of a bin and leaves the
            // mixture's phase. Mask columns past the last real frame are padding and are not read.
            dest[k] = row[k] * gains[band * width + t];
          }
        }
      }
    }
    return out;
  }

  // (S, C, frames, bins, 2) -> (1, S, C, length).
  Tensor waveforms(const Tensor& spectrum, std::size_t length) const {
    const auto sources = static_cast<std::size_t>(spectrum.dim(0));
    const auto frames = static_cast<std::size_t>(spectrum.dim(2));
    // Position 0 stands for sample -n_ / 2. As frames * hop_ exceeds the length when the frames
    // come from spectrum(), the highest index read below, length - 1 + n_ / 2, stays inside.
    const std::size_t span = frames * hop_ + n_;  // padded positions any frame reaches
    std::vector<float> envelope(span, 0.0f);
    // The window is applied once before the forward transform and once after the inverse, so
    // overlapping frames add up weighted by its square. Dividing by this sum restores the level.
    for (std::size_t t = 0; t < frames; ++t)
      for (std::size_t j = 0; j < n_; ++j) envelope[t * hop_ + j] += window_[j] * window_[j];
    Tensor out(DType::f32, {1, i64(sources), i64(channels_), i64(length)});
    auto y = out.values<float>();
    fft::RealFft<float> fft(n_);
    std::vector<float> frame(n_), sum(span);
    const auto* in = reinterpret_cast<const Complex*>(spectrum.values<float>().data());
    for (std::size_t row = 0; row < sources * channels_; ++row) {
      std::fill(sum.begin(), sum.end(), 0.0f);
      for (std::size_t t = 0; t < frames; ++t) {
        fft.inverse(in + (row * frames + t) * bins(), frame.data());
        for (std::size_t j = 0; j < n_; ++j) sum[t * hop_ + j] += frame[j] * window_[j];
      }
      float* dest = y.data() + row * length;
      for (std::size_t i = 0; i < length; ++i) {
        // Skips the half frame that spectrum() placed before the first sample.
        const std::size_t at = i + n_ / 2;
        // Near-zero weight would blow rounding errors up, so such a position gives silence
        // instead.
        dest[i] = envelope[at] > 1e-11f ? sum[at] / envelope[at] : 0.0f;
      }
    }
    return out;
  }

  int samplerate_;
  std::size_t channels_;
  std::vector<std::string> sources_;
  std::size_t n_, hop_, multiple_;
  // Must stay declared before bands_, which the constructor computes from its last entry; members
  // are initialised in declaration order. Likewise n_ has to come before window_.
  std::vector<int> band_of_bin_;
  std::size_t bands_;
  std::vector<float> window_;
  float wiener_power_;        // 0: the masks alone
  std::vector<bool> masked_;  // per source: kept out of the Wiener step
  ModelPart part_;
  NetworkPool pool_;
};

}  // namespace

std::unique_ptr<StemModel> make_mask_model(int samplerate, int audio_channels, std::vector<std::string> sources,
                                           SpectrogramLayout layout, std::string graph) {
  // Has to run before construction, because the constructor takes the last entry of band_of_bin(),
  // which an empty band list would not have.
  layout.validate();
  return std::make_unique<MaskStemModel>(samplerate, audio_channels, std::move(sources), std::move(layout),
                                         std::move(graph));
}

}  // namespace tb::sound_utils::detail
