// Pitch shifting: phase-vocoder stretch on a short-time Fourier transform,
// then windowed-sinc resampling back to the original rate and length, applied
// in overlapping 20-second blocks.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <exception>
#include <numbers>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "tb/fft.h"
#include "tb/sound_utils.h"

namespace tb::sound_utils {

namespace {

constexpr std::size_t kFftSize = 2048;
constexpr std::size_t kHop = 512;
constexpr std::size_t kBins = kFftSize / 2 + 1;
constexpr std::size_t kHalf = kFftSize / 2;
// Reflect padding of kHalf frames needs at least kHalf + 1 frames.
constexpr std::size_t kMinFrames = kHalf + 1;
// Threads for the channels of one block.
constexpr unsigned kMaxThreads = 4;

// Band-limited interpolation from `from` to `to` frames per second with a
// Hann-windowed sinc of 6 zero crossings and a 0.99 roll-off. Taps are
// computed in single precision; taps outside the window (|t| >= 6, where
// the window has fallen to ~1e-15) are left out.
class SincResampler {
 public:
  SincResampler(std::int64_t from, std::int64_t to) {
    const std::int64_t g = std::gcd(from, to);
    orig_ = from / g;
    new_ = to / g;
    const double base = static_cast<double>(std::min(orig_, new_)) * 0.99;
    width_ = static_cast<std::int64_t>(std::ceil(6.0 * static_cast<double>(orig_) / base));
    const float base_f = static_cast<float>(base);
    const float pi_f = static_cast<float>(std::numbers::pi);
    const float scale_f = static_cast<float>(base / static_cast<double>(orig_));
    const std::int64_t kernel_len = 2 * width_ + orig_;
    first_.resize(static_cast<std::size_t>(new_));
    offset_.resize(static_cast<std::size_t>(new_) + 1);
    for (std::int64_t i = 0; i < new_; ++i) {
      // Where |t| < 6: k - width within orig * (i / new +- 6 / base); a margin of
      // two taps on either side, each tap checked below.
      const double centre = static_cast<double>(width_) + static_cast<double>(orig_) * static_cast<double>(i) / static_cast<double>(new_);
      const double reach = static_cast<double>(orig_) * 6.0 / base;
      const std::int64_t lo = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(centre - reach)) - 2);
      const std::int64_t hi = std::min<std::int64_t>(kernel_len - 1, static_cast<std::int64_t>(std::ceil(centre + reach)) + 2);
      const float ti = static_cast<float>(-i) / static_cast<float>(new_);
      std::int64_t first = -1;
      std::vector<float> row;
      for (std::int64_t k = lo; k <= hi; ++k) {
        float t = (ti + static_cast<float>(k - width_) / static_cast<float>(orig_)) * base_f;
        if (!(std::fabs(t) < 6.0f)) {
          if (first >= 0) break;
          continue;
        }
        if (first < 0) first = k;
        const float c = std::cos(t * pi_f / 6.0f / 2.0f);
        const float window = c * c;
        t *= pi_f;
        const float sinc = t == 0.0f ? 1.0f : std::sin(t) / t;
        row.push_back(sinc * (window * scale_f));
      }
      first_[static_cast<std::size_t>(i)] = std::max<std::int64_t>(first, 0);
      offset_[static_cast<std::size_t>(i)] = taps_.size();
      taps_.insert(taps_.end(), row.begin(), row.end());
    }
    offset_[static_cast<std::size_t>(new_)] = taps_.size();
  }

  // ceil(len * to / from) frames.
  std::vector<float> apply(const std::vector<float>& x) const {
    const auto len = static_cast<std::int64_t>(x.size());
    const auto target = static_cast<std::int64_t>(
        std::ceil(static_cast<double>(new_) * static_cast<double>(len) / static_cast<double>(orig_)));
    std::vector<float> out(static_cast<std::size_t>(target));
    for (std::int64_t n = 0; n < target; ++n) {
      const std::int64_t j = n / new_;
      const auto i = static_cast<std::size_t>(n % new_);
      // Input frame of tap k: j * orig + k - width (zeros outside the signal).
      const std::int64_t x0 = j * orig_ + first_[i] - width_;
      const float* taps = taps_.data() + offset_[i];
      const auto count = static_cast<std::int64_t>(offset_[i + 1] - offset_[i]);
      double acc = 0.0;
      const std::int64_t k_lo = std::max<std::int64_t>(0, -x0);
      const std::int64_t k_hi = std::min<std::int64_t>(count, len - x0);
      for (std::int64_t k = k_lo; k < k_hi; ++k) acc += static_cast<double>(x[static_cast<std::size_t>(x0 + k)]) * taps[k];
      out[static_cast<std::size_t>(n)] = static_cast<float>(acc);
    }
    return out;
  }

 private:
  std::int64_t orig_ = 1, new_ = 1, width_ = 0;
  std::vector<std::int64_t> first_;
  std::vector<std::size_t> offset_;
  std::vector<float> taps_;
};

// The parts of one shift that every channel and block share.
struct ShiftPlan {
  double rate = 1.0;  // time-stretch factor 2^(-semitones / 12)
  std::vector<float> window;         // periodic Hann, kFftSize
  std::vector<float> phase_advance;  // expected phase step per hop, per bin
  std::int64_t resample_from = 0;
  std::int64_t resample_to = 0;
  std::unique_ptr<SincResampler> resampler;  // null when the rates agree

  ShiftPlan(int sample_rate, double semitones) {
    rate = std::pow(2.0, -semitones / 12.0);
    window.resize(kFftSize);
    for (std::size_t n = 0; n < kFftSize; ++n)
      window[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / kFftSize));
    // Evenly spaced from 0 to pi * hop, filled from both ends as the tensor library does.
    phase_advance.resize(kBins);
    const float end = static_cast<float>(std::numbers::pi * kHop);
    const float step = end / static_cast<float>(kBins - 1);
    for (std::size_t k = 0; k < kBins; ++k)
      phase_advance[k] = k < kBins / 2 ? step * static_cast<float>(k) : end - step * static_cast<float>(kBins - 1 - k);
    // The stretched rate must be a whole number of frames per second that fits
    // an int64 (checked before the conversion, which is undefined outside it).
    const double from = static_cast<double>(sample_rate) / rate;
    if (!(from >= 1.0 && from < 9.2e18)) throw ValueError("semitones is out of range for this sample rate");
    resample_from = static_cast<std::int64_t>(from);
    resample_to = sample_rate;
    if (resample_from != resample_to) resampler = std::make_unique<SincResampler>(resample_from, resample_to);
  }
};

// Per-thread state: the FFT and its work buffers.
class ChannelShifter {
 public:
  explicit ChannelShifter(const ShiftPlan& plan) : plan_(plan), fft_(kFftSize), frame_(kFftSize) {}

  // Shifts `len` frames read with stride `stride` from `x`; returns `len` frames.
  std::vector<float> shift(const float* x, std::size_t stride, std::size_t len) {
    std::vector<float> signal(std::max(len, kMinFrames), 0.0f);
    for (std::size_t i = 0; i < len; ++i) signal[i] = x[i * stride];
    std::vector<float> stretched = stretch(signal);
    std::vector<float> shifted = plan_.resampler ? plan_.resampler->apply(stretched) : std::move(stretched);
    shifted.resize(len, 0.0f);
    return shifted;
  }

 private:
  using Spectrum = std::vector<std::complex<float>>;  // frames x kBins

  Spectrum stft(const std::vector<float>& x, std::size_t frames) {
    const std::size_t n = x.size();
    Spectrum spectrum(frames * kBins);
    for (std::size_t f = 0; f < frames; ++f) {
      // Centred frames over the signal reflected at both ends.
      for (std::size_t i = 0; i < kFftSize; ++i) {
        const std::int64_t p = static_cast<std::int64_t>(f * kHop + i) - static_cast<std::int64_t>(kHalf);
        std::size_t idx;
        if (p < 0) idx = static_cast<std::size_t>(-p);
        else if (p >= static_cast<std::int64_t>(n)) idx = 2 * (n - 1) - static_cast<std::size_t>(p);
        else idx = static_cast<std::size_t>(p);
        frame_[i] = x[idx] * plan_.window[i];
      }
      fft_.forward(frame_.data(), spectrum.data() + f * kBins);
    }
    return spectrum;
  }

  Spectrum phase_vocoder(const Spectrum& spectrum, std::size_t frames, std::size_t& out_frames) const {
    const double rate = plan_.rate;
    out_frames = static_cast<std::size_t>(std::ceil(static_cast<double>(frames) / rate));
    // Magnitudes and phases of every input frame, plus two silent frames past the end.
    std::vector<float> mag((frames + 2) * kBins, 0.0f), ang((frames + 2) * kBins, 0.0f);
    for (std::size_t i = 0; i < frames * kBins; ++i) {
      mag[i] = std::abs(spectrum[i]);
      ang[i] = std::arg(spectrum[i]);
    }
    const float two_pi = static_cast<float>(2.0 * std::numbers::pi);
    Spectrum out(out_frames * kBins);
    std::vector<double> acc(kBins);
    for (std::size_t k = 0; k < kBins; ++k) acc[k] = ang[k];
    for (std::size_t i = 0; i < out_frames; ++i) {
      const float ts = static_cast<float>(static_cast<double>(i) * rate);
      const float alpha = ts - std::floor(ts);
      const auto i0 = static_cast<std::size_t>(ts);
      const auto i1 = static_cast<std::size_t>(ts + 1.0f);
      const float* m0 = &mag[i0 * kBins];
      const float* m1 = &mag[i1 * kBins];
      const float* a0 = &ang[i0 * kBins];
      const float* a1 = &ang[i1 * kBins];
      std::complex<float>* o = &out[i * kBins];
      for (std::size_t k = 0; k < kBins; ++k) {
        const float m = alpha * m1[k] + (1.0f - alpha) * m0[k];
        const float phase_acc = static_cast<float>(acc[k]);
        o[k] = {m * std::cos(phase_acc), m * std::sin(phase_acc)};
        // The phase of the next output frame advances by this step's measured
        // frequency: the bin's expected advance plus the wrapped deviation.
        float dphi = a1[k] - a0[k] - plan_.phase_advance[k];
        dphi = dphi - two_pi * std::nearbyint(dphi / two_pi);
        acc[k] += static_cast<double>(dphi + plan_.phase_advance[k]);
      }
    }
    return out;
  }

  std::vector<float> istft(const Spectrum& spectrum, std::size_t frames, std::size_t length) {
    const std::size_t total = kFftSize + kHop * (frames - 1);
    std::vector<float> y(total, 0.0f), envelope(total, 0.0f);
    for (std::size_t f = 0; f < frames; ++f) {
      fft_.inverse(spectrum.data() + f * kBins, frame_.data());
      float* yf = &y[f * kHop];
      float* ef = &envelope[f * kHop];
      for (std::size_t i = 0; i < kFftSize; ++i) {
        yf[i] += frame_[i] * plan_.window[i];
        ef[i] += plan_.window[i] * plan_.window[i];
      }
    }
    std::vector<float> out(length, 0.0f);
    for (std::size_t j = 0; j < length && kHalf + j < total; ++j) {
      const float e = envelope[kHalf + j];
      // The last few frames of the tail are barely covered by any window.
      out[j] = e > 1e-11f ? y[kHalf + j] / e : 0.0f;
    }
    return out;
  }

  std::vector<float> stretch(const std::vector<float>& x) {
    const std::size_t frames = 1 + x.size() / kHop;
    const Spectrum spectrum = stft(x, frames);
    const auto length = static_cast<std::size_t>(std::nearbyint(static_cast<double>(x.size()) / plan_.rate));
    if (plan_.rate == 1.0) return istft(spectrum, frames, length);
    std::size_t out_frames = 0;
    const Spectrum stretched = phase_vocoder(spectrum, frames, out_frames);
    return istft(stretched, out_frames, length);
  }

  const ShiftPlan& plan_;
  tb::fft::RealFft<float> fft_;
  std::vector<float> frame_;
};

// Shifts every channel of `block`, channels spread over the workers' threads.
AudioBuffer shift_block(const AudioBuffer& block, std::vector<ChannelShifter>& workers) {
  const std::size_t frames = block.frames();
  const auto channels = static_cast<std::size_t>(block.channels);
  AudioBuffer out;
  out.channels = block.channels;
  out.samples.assign(frames * channels, 0.0f);
  auto run = [&](std::size_t worker) {
    for (std::size_t c = worker; c < channels; c += workers.size()) {
      const std::vector<float> shifted = workers[worker].shift(block.samples.data() + c, channels, frames);
      for (std::size_t f = 0; f < frames; ++f) out.samples[f * channels + c] = shifted[f];
    }
  };
  if (workers.size() == 1) {
    run(0);
    return out;
  }
  // A failure on any thread (or in starting one) is handed to the caller once
  // every started thread has finished; none may escape a thread.
  std::vector<std::exception_ptr> failures(workers.size());
  const auto guarded = [&](std::size_t worker) {
    try {
      run(worker);
    } catch (...) {
      failures[worker] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  try {
    for (std::size_t w = 1; w < workers.size(); ++w) threads.emplace_back(guarded, w);
  } catch (...) {
    failures[0] = std::current_exception();
  }
  if (!failures[0]) guarded(0);
  for (auto& t : threads) t.join();
  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
  return out;
}

std::vector<ChannelShifter> make_workers(const ShiftPlan& plan, int channels) {
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const unsigned count = std::min({static_cast<unsigned>(std::max(channels, 1)), kMaxThreads, hw});
  std::vector<ChannelShifter> workers;
  workers.reserve(count);
  for (unsigned i = 0; i < count; ++i) workers.emplace_back(plan);
  return workers;
}

// n evenly spaced values from `from` to `to`, both included, computed in double.
void ramp(float* out, std::size_t n, double from, double to) {
  if (n == 0) return;
  if (n == 1) {
    out[0] = static_cast<float>(from);
    return;
  }
  const double step = (to - from) / static_cast<double>(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) out[i] = static_cast<float>(static_cast<double>(i) * step + from);
  out[n - 1] = static_cast<float>(to);
}

}  // namespace

std::vector<Block> plan_blocks(std::size_t frames, int rate) {
  if (rate < 1) throw ValueError("rate must be at least 1 frame per second, got " + std::to_string(rate));
  const std::size_t block = 20 * static_cast<std::size_t>(rate);
  const std::size_t overlap = static_cast<std::size_t>(rate);
  const std::size_t step = block - overlap;
  std::vector<Block> blocks;
  for (std::size_t start = 0; start < frames; start += step) {
    Block b;
    b.start = start;
    b.length = std::min(block, frames - start);
    if (start > 0) b.fade_in = std::min(overlap, b.length);
    const bool reaches_end = start + block >= frames;
    if (!reaches_end) b.fade_out = overlap;
    blocks.push_back(b);
    if (reaches_end) break;
  }
  return blocks;
}

std::vector<float> block_window(const Block& block) {
  std::vector<float> window(block.length, 1.0f);
  ramp(window.data(), std::min(block.fade_in, block.length), 0.0, 1.0);
  const std::size_t out = std::min(block.fade_out, block.length);
  ramp(window.data() + (block.length - out), out, 1.0, 0.0);
  return window;
}

AudioBuffer pitch_shift(const AudioBuffer& block, int rate, double semitones) {
  if (rate < 1) throw ValueError("rate must be at least 1 frame per second, got " + std::to_string(rate));
  if (!std::isfinite(semitones)) throw ValueError("semitones must be a finite number");
  const ShiftPlan plan(rate, semitones);
  auto workers = make_workers(plan, block.channels);
  return shift_block(block, workers);
}

void pitch_audio(const std::string& source, const std::string& target, double semitones, const Platform& platform) {
  const Decoded d = read_audio(source, std::nullopt, std::nullopt, platform);
  // Checked after reading, so a source that cannot be read reports that first.
  if (!std::isfinite(semitones)) throw ValueError("semitones must be a finite number");
  const int sr = d.rate;
  const auto channels = static_cast<std::size_t>(d.samples.channels);
  const std::size_t frames = d.samples.frames();
  AudioBuffer output;
  output.channels = d.samples.channels;
  output.samples.assign(frames * channels, 0.0f);
  std::vector<float> weights(frames, 0.0f);

  const ShiftPlan plan(sr, semitones);
  auto workers = make_workers(plan, d.samples.channels);
  for (const Block& b : plan_blocks(frames, sr)) {
    AudioBuffer chunk;
    chunk.channels = d.samples.channels;
    const auto first = d.samples.samples.begin() + static_cast<std::ptrdiff_t>(b.start * channels);
    chunk.samples.assign(first, first + static_cast<std::ptrdiff_t>(b.length * channels));
    const AudioBuffer shifted = shift_block(chunk, workers);
    const std::vector<float> window = block_window(b);
    for (std::size_t f = 0; f < b.length; ++f) {
      float* o = &output.samples[(b.start + f) * channels];
      for (std::size_t c = 0; c < channels; ++c) o[c] += shifted.samples[f * channels + c] * window[f];
      weights[b.start + f] += window[f];
    }
  }
  float peak = 0.0f;
  for (std::size_t f = 0; f < frames; ++f) {
    const float w = std::max(weights[f], 1e-8f);
    for (std::size_t c = 0; c < channels; ++c) {
      float& v = output.samples[f * channels + c];
      v /= w;
      peak = std::max(peak, std::fabs(v));
    }
  }
  if (peak > 1.0f)
    for (auto& v : output.samples) v /= peak;
  write_pcm16(target, output, sr);
}

}  // namespace tb::sound_utils
