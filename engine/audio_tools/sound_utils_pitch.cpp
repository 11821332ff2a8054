// Pitch shifting: phase-vocoder stretch on a short-time Fourier transform,
// then windowed-sinc resampling back to the original rate and length, applied
// in overlapping 20-second blocks.
//
// Each channel of each block is one item of work; up to kMaxThreads threads
// take items in turn, each with its own transform and buffers, made once and
// reused from item to item. The analysis frames are transformed as the
// vocoder reaches them and each output frame is added into the stretched
// signal at once, so no whole spectrogram is ever held. Shifted blocks are
// written back over the song itself, except where two blocks overlap: those
// seams are kept apart until both sides are in.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "sound_utils_parallel.h"
#include "sound_utils_polyphase.h"
#include "sound_utils_vecmath.h"
#include "tb/fft.h"
#include "tb/sound_utils.h"

namespace tb::sound_utils {

namespace {

using detail::V8d;
using detail::V8dMem;
using detail::V8f;
using detail::V8fMem;

constexpr std::size_t kFftSize = 2048;
constexpr std::size_t kHop = 512;
constexpr std::size_t kBins = kFftSize / 2 + 1;
constexpr std::size_t kHalf = kFftSize / 2;
// Per-bin arrays are padded to whole vectors of eight; the extra bins stay silent.
constexpr std::size_t kPaddedBins = (kBins + 7) / 8 * 8;
// Reflect padding of kHalf frames needs at least kHalf + 1 frames.
constexpr std::size_t kMinFrames = kHalf + 1;
// Threads for the blocks and channels of one shift.
constexpr unsigned kMaxThreads = 4;

// Band-limited interpolation from `from` to `to` frames per second with a
// Hann-windowed sinc of 6 zero crossings and a 0.99 roll-off, as a polyphase
// bank. Taps are computed in single precision; taps outside the window
// (|t| >= 6, where the window has fallen to ~1e-15) are left out.
detail::PolyphaseBank sinc_bank(std::int64_t from, std::int64_t to) {
  const std::int64_t g = std::gcd(from, to);
  const std::int64_t orig = from / g;
  const std::int64_t next = to / g;
  const double base = static_cast<double>(std::min(orig, next)) * 0.99;
  const std::int64_t width = static_cast<std::int64_t>(std::ceil(6.0 * static_cast<double>(orig) / base));
  const float base_f = static_cast<float>(base);
  const float pi_f = static_cast<float>(std::numbers::pi);
  const float scale_f = static_cast<float>(base / static_cast<double>(orig));
  const std::int64_t kernel_len = 2 * width + orig;
  std::vector<std::vector<float>> rows(static_cast<std::size_t>(next));
  detail::PolyphaseBank bank;
  bank.period = next;
  bank.advance = orig;
  bank.start.resize(static_cast<std::size_t>(next));
  for (std::int64_t i = 0; i < next; ++i) {
    // Where |t| < 6: k - width within orig * (i / next +- 6 / base); a margin of
    // two taps on either side, each tap checked below.
    const double centre =
        static_cast<double>(width) + static_cast<double>(orig) * static_cast<double>(i) / static_cast<double>(next);
    const double reach = static_cast<double>(orig) * 6.0 / base;
    const std::int64_t lo = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(centre - reach)) - 2);
    const std::int64_t hi = std::min<std::int64_t>(kernel_len - 1, static_cast<std::int64_t>(std::ceil(centre + reach)) + 2);
    const float ti = static_cast<float>(-i) / static_cast<float>(next);
    std::int64_t first = -1;
    std::vector<float>& row = rows[static_cast<std::size_t>(i)];
    for (std::int64_t k = lo; k <= hi; ++k) {
      float t = (ti + static_cast<float>(k - width) / static_cast<float>(orig)) * base_f;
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
    // Output frame j * next + i reads input frames from j * orig + first - width on.
    bank.start[static_cast<std::size_t>(i)] = std::max<std::int64_t>(first, 0) - width;
    bank.taps = std::max(bank.taps, static_cast<std::int64_t>(row.size()));
  }
  bank.coefficients.assign(static_cast<std::size_t>(next * bank.taps), 0.0);
  for (std::int64_t i = 0; i < next; ++i)
    std::copy(rows[static_cast<std::size_t>(i)].begin(), rows[static_cast<std::size_t>(i)].end(),
              bank.coefficients.begin() + i * bank.taps);
  return bank;
}

// The parts of one shift that every channel and block share.
struct ShiftPlan {
  double rate = 1.0;  // time-stretch factor 2^(-semitones / 12)
  std::vector<float> window;         // periodic Hann, kFftSize
  std::vector<float> window_sq;      // its squares, for the overlap-add envelope
  std::vector<float> full_envelope;  // envelope where four frames overlap, by position modulo kHop
  std::vector<float> phase_advance;  // expected phase step per hop, per bin (kPaddedBins, zero past kBins)
  std::int64_t resample_from = 0;
  std::int64_t resample_to = 0;
  std::unique_ptr<detail::PolyphaseBank> resampler;  // null when the rates agree

  ShiftPlan(int sample_rate, double semitones) {
    rate = std::pow(2.0, -semitones / 12.0);
    window.resize(kFftSize);
    window_sq.resize(kFftSize);
    for (std::size_t n = 0; n < kFftSize; ++n) {
      window[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / kFftSize));
      window_sq[n] = window[n] * window[n];
    }
    // Summed frame by frame, oldest first, as the overlap-add goes.
    full_envelope.resize(kHop);
    for (std::size_t r = 0; r < kHop; ++r) {
      float e = 0.0f;
      for (std::size_t back = kFftSize / kHop; back-- > 0;) e += window_sq[r + back * kHop];
      full_envelope[r] = e;
    }
    // Evenly spaced from 0 to pi * hop, filled from both ends as the tensor library does.
    phase_advance.assign(kPaddedBins, 0.0f);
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
    if (resample_from != resample_to)
      resampler = std::make_unique<detail::PolyphaseBank>(sinc_bank(resample_from, resample_to));
  }

  // Sum of the squared windows of frames 0 .. frames - 1 over position p.
  float envelope(std::size_t p, std::size_t frames) const {
    const std::size_t newest = std::min(frames - 1, p / kHop);
    const std::size_t oldest = p >= kFftSize ? (p - kFftSize) / kHop + 1 : 0;
    if (newest - oldest + 1 == kFftSize / kHop && oldest + kFftSize / kHop - 1 == p / kHop) return full_envelope[p % kHop];
    float e = 0.0f;
    for (std::size_t f = oldest; f <= newest; ++f) e += window_sq[p - f * kHop];
    return e;
  }
};

// One output frame of the phase vocoder over all bins: the magnitude is
// interpolated between the two analysis frames around it, the phase is the
// running sum, and the sum then advances by the measured frequency (the
// bin's expected advance plus the wrapped deviation).
__attribute__((target_clones("avx512f", "avx2", "default"))) void vocoder_frame(
    const float* magnitude0, const float* magnitude1, const float* phase0, const float* phase1,
    const float* advance, float alpha, double* phase_sum, std::complex<float>* out) {
  const float beta = 1.0f - alpha;
  const float two_pi = static_cast<float>(2.0 * std::numbers::pi);
  constexpr float round = 0x1.8p23f;  // adding and taking it off rounds to the nearest integer
  float* o = reinterpret_cast<float*>(out);
  for (std::size_t k = 0; k < kPaddedBins; k += 8) {
    const V8f m = alpha * *reinterpret_cast<const V8fMem*>(magnitude1 + k) +
                  beta * *reinterpret_cast<const V8fMem*>(magnitude0 + k);
    V8d sum = *reinterpret_cast<const V8dMem*>(phase_sum + k);
    // The phase itself is taken in single precision.
    const V8f phase = __builtin_convertvector(sum, V8f);
    V8d s, c;
    detail::sin_cos_lanes(__builtin_convertvector(phase, V8d), s, c);
    const V8f re = m * __builtin_convertvector(c, V8f);
    const V8f im = m * __builtin_convertvector(s, V8f);
    for (int l = 0; l < 8; ++l) {
      o[2 * (k + static_cast<std::size_t>(l))] = re[l];
      o[2 * (k + static_cast<std::size_t>(l)) + 1] = im[l];
    }
    const V8f adv = *reinterpret_cast<const V8fMem*>(advance + k);
    V8f dphi = (*reinterpret_cast<const V8fMem*>(phase1 + k) - *reinterpret_cast<const V8fMem*>(phase0 + k)) - adv;
    const V8f turns = (dphi / two_pi + round) - round;
    dphi = dphi - two_pi * turns;
    sum += __builtin_convertvector(dphi + adv, V8d);
    *reinterpret_cast<V8dMem*>(phase_sum + k) = sum;
  }
}

// One thread's shifter: its transform and every buffer a channel of a block
// needs, sized by the first block and reused after that.
class ChannelShifter {
 public:
  explicit ChannelShifter(const ShiftPlan& plan)
      : plan_(plan), fft_(kFftSize), frame_(kFftSize), analysis_(kPaddedBins), synthesis_(kPaddedBins),
        phase_sum_(kPaddedBins) {
    for (auto& slot : slots_) {
      slot.magnitude.resize(kPaddedBins);
      slot.phase.resize(kPaddedBins);
    }
  }

  // Shifts `len` frames read with stride `stride` from `x` into out[0 .. len).
  void shift(const float* x, std::size_t stride, std::size_t len, float* out) {
    const std::size_t n = std::max(len, kMinFrames);
    signal_.resize(n);
    for (std::size_t i = 0; i < len; ++i) signal_[i] = x[i * stride];
    std::fill(signal_.begin() + static_cast<std::ptrdiff_t>(len), signal_.end(), 0.0f);
    const std::size_t frames = 1 + n / kHop;
    const auto length = static_cast<std::size_t>(std::nearbyint(static_cast<double>(n) / plan_.rate));
    stretched_.assign(length, 0.0f);
    std::size_t synthesised = frames;
    if (plan_.rate == 1.0) {
      for (std::size_t f = 0; f < frames; ++f) {
        analyse(f);
        synthesise(analysis_, f);
      }
    } else {
      synthesised = vocode(frames);
    }
    normalise(synthesised);
    std::size_t written = 0;
    if (plan_.resampler) {
      const auto target = static_cast<std::size_t>(std::ceil(static_cast<double>(plan_.resample_to) *
                                                              static_cast<double>(length) /
                                                              static_cast<double>(plan_.resample_from)));
      written = std::min(target, len);
      detail::polyphase_filter(*plan_.resampler, stretched_.data(), static_cast<std::int64_t>(length), 1,
                               static_cast<std::int64_t>(written), out, 1);
    } else {
      written = std::min(length, len);
      std::copy_n(stretched_.begin(), written, out);
    }
    std::fill(out + written, out + len, 0.0f);
  }

 private:
  struct PolarFrame {
    std::size_t index = std::numeric_limits<std::size_t>::max();
    std::vector<float> magnitude, phase;
  };

  // Windowed analysis frame f (centred on signal frame f * kHop, the signal
  // reflected at both ends) into analysis_.
  void analyse(std::size_t f) {
    const std::size_t n = signal_.size();
    const float* x = signal_.data();
    const float* w = plan_.window.data();
    const std::size_t centre = f * kHop;
    if (centre >= kHalf && centre + kHalf <= n) {
      const float* xs = x + (centre - kHalf);
      for (std::size_t i = 0; i < kFftSize; ++i) frame_[i] = xs[i] * w[i];
    } else {
      for (std::size_t i = 0; i < kFftSize; ++i) {
        const std::int64_t p = static_cast<std::int64_t>(centre + i) - static_cast<std::int64_t>(kHalf);
        std::size_t idx;
        if (p < 0) idx = static_cast<std::size_t>(-p);
        else if (p >= static_cast<std::int64_t>(n)) idx = 2 * (n - 1) - static_cast<std::size_t>(p);
        else idx = static_cast<std::size_t>(p);
        frame_[i] = x[idx] * w[i];
      }
    }
    fft_.forward(frame_.data(), analysis_.data());
  }

  // Magnitudes and phases of analysis frame `index` (silent past `frames`).
  // Two slots, by parity, hold the pair of frames the vocoder reads.
  const PolarFrame& polar(std::size_t index, std::size_t frames) {
    PolarFrame& slot = slots_[index & 1];
    if (slot.index != index) {
      slot.index = index;
      if (index < frames) {
        analyse(index);
        detail::polar(analysis_.data(), kPaddedBins, slot.magnitude.data(), slot.phase.data());
      } else {
        std::fill(slot.magnitude.begin(), slot.magnitude.end(), 0.0f);
        std::fill(slot.phase.begin(), slot.phase.end(), 0.0f);
      }
    }
    return slot;
  }

  // Stretches by plan_.rate; returns the number of frames synthesised.
  std::size_t vocode(std::size_t frames) {
    const double rate = plan_.rate;
    const auto out_frames = static_cast<std::size_t>(std::ceil(static_cast<double>(frames) / rate));
    for (auto& slot : slots_) slot.index = std::numeric_limits<std::size_t>::max();
    const PolarFrame& first = polar(0, frames);
    for (std::size_t k = 0; k < kPaddedBins; ++k) phase_sum_[k] = first.phase[k];
    for (std::size_t i = 0; i < out_frames; ++i) {
      const float ts = static_cast<float>(static_cast<double>(i) * rate);
      const float alpha = ts - std::floor(ts);
      const PolarFrame& a = polar(static_cast<std::size_t>(ts), frames);
      const PolarFrame& b = polar(static_cast<std::size_t>(ts + 1.0f), frames);
      vocoder_frame(a.magnitude.data(), b.magnitude.data(), a.phase.data(), b.phase.data(),
                    plan_.phase_advance.data(), alpha, phase_sum_.data(), synthesis_.data());
      synthesise(synthesis_, i);
    }
    return out_frames;
  }

  // Adds windowed synthesis frame f into the stretched signal, which starts
  // kHalf frames into the overlap-add.
  void synthesise(const std::vector<std::complex<float>>& spectrum, std::size_t f) {
    fft_.inverse(spectrum.data(), frame_.data());
    const std::size_t length = stretched_.size();
    const std::size_t pos = f * kHop;
    const std::size_t i_lo = pos < kHalf ? kHalf - pos : 0;
    const std::size_t i_hi = std::min(kFftSize, length + kHalf > pos ? length + kHalf - pos : 0);
    if (i_lo >= i_hi) return;
    float* y = stretched_.data() + (pos + i_lo - kHalf);
    const float* w = plan_.window.data();
    for (std::size_t i = i_lo; i < i_hi; ++i) *y++ += frame_[i] * w[i];
  }

  // Divides by the sum of the squared windows; the last few frames of the
  // tail are barely covered by any window, and what no frame reaches stays 0.
  void normalise(std::size_t frames) {
    const std::size_t total = kFftSize + kHop * (frames - 1);
    const std::size_t length = std::min(stretched_.size(), total > kHalf ? total - kHalf : 0);
    for (std::size_t j = 0; j < length; ++j) {
      const float e = plan_.envelope(kHalf + j, frames);
      stretched_[j] = e > 1e-11f ? stretched_[j] / e : 0.0f;
    }
  }

  const ShiftPlan& plan_;
  tb::fft::RealFft<float> fft_;
  std::vector<float> frame_;
  std::vector<std::complex<float>> analysis_, synthesis_;
  std::vector<double> phase_sum_;
  PolarFrame slots_[2];
  std::vector<float> signal_, stretched_;
};

struct Worker {
  explicit Worker(const ShiftPlan& plan) : shifter(plan) {}
  ChannelShifter shifter;
  std::vector<float> shifted;

  // Shifts one channel of `frames` frames (interleaved among `channels`).
  const float* shift(const float* first, std::size_t channels, std::size_t frames) {
    shifted.resize(frames);
    shifter.shift(first, channels, frames, shifted.data());
    return shifted.data();
  }
};

std::vector<Worker> make_workers(const ShiftPlan& plan, std::size_t items) {
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t count = std::max<std::size_t>(1, std::min<std::size_t>({items, kMaxThreads, hw}));
  std::vector<Worker> workers;
  workers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) workers.emplace_back(plan);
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
  if (rate > MAX_RATE) throw ValueError(unsupported_rate_message(rate));
  if (!std::isfinite(semitones)) throw ValueError("semitones must be a finite number");
  const ShiftPlan plan(rate, semitones);
  const auto channels = static_cast<std::size_t>(std::max(block.channels, 0));
  const std::size_t frames = block.frames();
  AudioBuffer out;
  out.channels = block.channels;
  out.samples.assign(frames * channels, 0.0f);
  auto workers = make_workers(plan, channels);
  detail::for_each_item(channels, workers.size(), [&](std::size_t w, std::size_t c) {
    const float* shifted = workers[w].shift(block.samples.data() + c, channels, frames);
    for (std::size_t f = 0; f < frames; ++f) out.samples[f * channels + c] = shifted[f];
  });
  return out;
}

void pitch_audio(const std::string& source, const std::string& target, double semitones, const Platform& platform) {
  Decoded d = read_audio(source, std::nullopt, std::nullopt, platform);
  // Checked after reading, so a source that cannot be read reports that first.
  if (!std::isfinite(semitones)) throw ValueError("semitones must be a finite number");
  const int sr = d.rate;
  AudioBuffer& audio = d.samples;
  const auto channels = static_cast<std::size_t>(audio.channels);
  const std::size_t frames = audio.frames();
  const ShiftPlan plan(sr, semitones);
  const std::vector<Block> blocks = plan_blocks(frames, sr);

  // Every seam between two blocks is `overlap` frames: the block before it is
  // a whole block fading out over its last second, the one after it is
  // longer than a second and fades in over its first. Each side's weighted
  // share is kept apart until both are in.
  const auto overlap = static_cast<std::size_t>(sr);
  const std::size_t seams = blocks.size() - 1;
  std::vector<float> fade_in(seams ? overlap : 0), fade_out(seams ? overlap : 0);
  ramp(fade_in.data(), fade_in.size(), 0.0, 1.0);
  ramp(fade_out.data(), fade_out.size(), 1.0, 0.0);
  std::vector<float> seam_before(seams * overlap * channels), seam_after(seams * overlap * channels);

  auto workers = make_workers(plan, blocks.size() * channels);
  detail::for_each_item(blocks.size() * channels, workers.size(), [&](std::size_t w, std::size_t item) {
    const std::size_t index = item / channels, c = item % channels;
    const Block& b = blocks[index];
    float* song = audio.samples.data() + b.start * channels + c;
    // Reads all of this block's frames of channel c before any is written;
    // only this item writes them outside the seams, which stay as read until
    // the end.
    const float* shifted = workers[w].shift(song, channels, b.length);
    const std::size_t body_end = b.length - b.fade_out;
    for (std::size_t f = 0; f < b.fade_in; ++f)
      seam_after[((index - 1) * overlap + f) * channels + c] = shifted[f] * fade_in[f];
    // Window and weight are both 1 here.
    for (std::size_t f = b.fade_in; f < body_end; ++f) song[f * channels] = shifted[f];
    for (std::size_t f = body_end; f < b.length; ++f)
      seam_before[(index * overlap + f - body_end) * channels + c] = shifted[f] * fade_out[f - body_end];
  });
  for (std::size_t seam = 0; seam < seams; ++seam) {
    float* song = audio.samples.data() + blocks[seam + 1].start * channels;
    const float* before = seam_before.data() + seam * overlap * channels;
    const float* after = seam_after.data() + seam * overlap * channels;
    for (std::size_t f = 0; f < overlap; ++f) {
      const float weight = std::max((0.0f + fade_out[f]) + fade_in[f], 1e-8f);
      for (std::size_t c = 0; c < channels; ++c)
        song[f * channels + c] = ((0.0f + before[f * channels + c]) + after[f * channels + c]) / weight;
    }
  }
  float peak = 0.0f;
  for (const float v : audio.samples) peak = std::max(peak, std::fabs(v));
  if (peak > 1.0f)
    for (auto& v : audio.samples) v /= peak;
  write_pcm16(target, audio, sr);
}

}  // namespace tb::sound_utils
