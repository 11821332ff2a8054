// Per-measure levels: band power of windowed frames, averaged over each measure.
#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>

#include "tb/fft.h"
#include "tb/sound_file_reader.h"
#include "tb/structure.h"

namespace tb::structure {

void LevelParams::validate() const {
  const auto fail = [](const std::string& what) { throw tb::ValueError("structure levels: " + what); };
  if (frame_size < 2 || frame_size % 2 != 0)
    fail("frame_size must be an even number of at least 2 samples, got " + std::to_string(frame_size));
  if (hop_size < 1 || hop_size > frame_size)
    fail("hop_size must be in 1.." + std::to_string(frame_size) + ", got " + std::to_string(hop_size));
  // The comparisons are negated so that NaN, for which every comparison is false, is refused too.
  if (!(low_hz >= 0) || !(high_hz > low_hz) || !std::isfinite(high_hz))
    fail("the band must satisfy 0 <= low_hz < high_hz, got " + tb::float_repr(low_hz) + ".." + tb::float_repr(high_hz));
  // level_of divides by -floor_db, so zero must be refused and the sign must be negative.
  if (!(floor_db < 0) || !std::isfinite(floor_db)) fail("floor_db must be below 0, got " + tb::float_repr(floor_db));
}

std::vector<MeasureSpan> measure_spans(const Json& measures) {
  if (!measures.is_array()) throw tb::ValueError("measures must be a JSON list, not " + std::string(measures.type_name()));
  std::vector<MeasureSpan> spans;
  spans.reserve(measures.size());
  for (std::size_t i = 0; i < measures.size(); ++i) {
    const Json& measure = measures[i];
    const std::string name = "measure " + std::to_string(i + 1);
    if (!measure.is_object()) throw tb::ValueError(name + " is not a JSON object");
    const auto start = measure.find("start");
    if (start == measure.end()) throw tb::ValueError(name + " has no \"start\" time");
    if (!start->is_number() || !std::isfinite(start->get<double>()) || start->get<double>() < 0)
      throw tb::ValueError(name + ": \"start\" must be a number of seconds, at least 0, got " + tb::json_text(*start));
    MeasureSpan span{start->get<double>(), std::nullopt};
    // Equal starts are accepted. The earlier measure then has no length unless it gives an "end",
    // and span_levels reads a single frame for it.
    if (!spans.empty() && span.start_s < spans.back().start_s)
      throw tb::ValueError(name + " starts before the measure ahead of it");
    if (const auto end = measure.find("end"); end != measure.end() && !end->is_null()) {
      // The end is checked only against its own start; it may reach past the next measure's start,
      // and the spans then overlap.
      if (!end->is_number() || !std::isfinite(end->get<double>()) || end->get<double>() <= span.start_s)
        throw tb::ValueError(name + ": \"end\" must be a number of seconds after its start, got " + tb::json_text(*end));
      span.end_s = end->get<double>();
    }
    spans.push_back(span);
  }
  return spans;
}

namespace {

// Band power (mean square, full scale 1.0) of each frame of a signal pushed
// in blocks. Frame j covers samples [j * hop, j * hop + frame); the frames at
// the end are padded with silence.
class FramePowers {
 public:
  FramePowers(double rate_hz, const LevelParams& params)
      : n_(params.frame_size), hop_(params.hop_size), fft_(n_), window_(n_), bins_(fft_.bins()) {
    double energy = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      // A periodic Hann window: the divisor is n, not n - 1.
      window_[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n_));
      energy += window_[i] * window_[i];
    }
    // One-sided spectrum: Parseval gives sum(y^2) = sum(weight_k |Y_k|^2) / n,
    // and dividing by the window's energy leaves the signal's mean square.
    scale_ = 1.0 / (static_cast<double>(n_) * energy);
    const double bin_hz = rate_hz / static_cast<double>(n_);
    // Rounding inwards keeps only bins inside the band. At 11025 Hz with 1024 samples a bin is
    // about 10.77 Hz wide, so 40..5000 Hz becomes bins 4..464.
    low_bin_ = static_cast<std::size_t>(std::ceil(params.low_hz / bin_hz));
    // Capped at the last bin, since at a low sample rate high_hz can lie above half the rate.
    high_bin_ = std::min(bins_.size() - 1, static_cast<std::size_t>(std::floor(params.high_hz / bin_hz)));
  }

  // Blocks may have any size: samples that do not yet fill a frame wait in pending_, whose first
  // sample is always the start of the next frame. The frames therefore do not depend on how the
  // signal was cut up.
  void push(const float* samples, std::size_t count) {
    pending_.insert(pending_.end(), samples, samples + count);
    total_ += count;
    std::size_t at = 0;  // frame start within pending_
    while (at + n_ <= pending_.size()) {
      frame(pending_.data() + at, n_);
      at += hop_;
    }
    // at <= pending_.size(): the loop stops while a whole frame from `at` does not fit.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  // The power of every frame that starts inside the signal.
  std::vector<double> finish() {
    // Call this once, after the last push: it moves the powers out. Frame j starts at j * hop, so
    // 11025 samples with hop 512 give 22 frames; push has made 20 of them, and the last two have
    // 785 and 273 samples before the padding.
    std::size_t at = 0;
    while (powers_.size() * hop_ < total_) {
      if (at < pending_.size()) frame(pending_.data() + at, pending_.size() - at);
      else frame(nullptr, 0);
      at += hop_;
    }
    return std::move(powers_);
  }

  std::size_t total() const { return total_; }

 private:
  // One frame from `valid` samples, silence after them.
  void frame(const float* samples, std::size_t valid) {
    valid = std::min(valid, n_);
    std::vector<double>& in = input_;
    // The buffer is reused between frames, so it is cleared in full; what lies past `valid` is
    // then silence.
    in.assign(n_, 0.0);
    for (std::size_t i = 0; i < valid; ++i) in[i] = static_cast<double>(samples[i]) * window_[i];
    fft_.forward(in.data(), bins_.data());
    double sum = 0;
    for (std::size_t k = low_bin_; k <= high_bin_; ++k) {
      // Bin 0 and the bin at half the sample rate occur once in the full spectrum. The others have
      // a mirrored twin that the one-sided transform leaves out, hence the weight of 2.
      const double weight = k == 0 || 2 * k == n_ ? 1.0 : 2.0;
      sum += weight * std::norm(bins_[k]);
    }
    // A band that falls between two bins, or above half the sample rate, holds no bin and reads as
    // no power.
    powers_.push_back(low_bin_ <= high_bin_ ? sum * scale_ : 0.0);
  }

  // Members are initialised in the order declared here: fft_ needs n_, and bins_ takes its size
  // from fft_, so keep n_ before fft_ and fft_ before bins_.
  std::size_t n_, hop_;
  tb::fft::RealFft<double> fft_;
  std::vector<double> window_, input_;
  std::vector<std::complex<double>> bins_;
  double scale_ = 0;
  std::size_t low_bin_ = 0, high_bin_ = 0;
  std::vector<float> pending_;
  std::size_t total_ = 0;
  std::vector<double> powers_;
};

// Maps decibels linearly from floor_db..0 to 0..1: a power of 0.00125 is -29.03 dB, and with a
// floor of -60 that gives 30.97 / 60 = 0.5162. Zero power leaves early because its logarithm is
// minus infinity.
double level_of(double power, double floor_db) {
  if (!(power > 0)) return 0.0;
  const double level = (10.0 * std::log10(power) - floor_db) / -floor_db;
  return tb::round_half_even(std::clamp(level, 0.0, 1.0), 4);
}

std::vector<double> span_levels(const std::vector<double>& powers, std::size_t total, double rate_hz,
                                 const std::vector<MeasureSpan>& spans, const LevelParams& params) {
  const double duration = static_cast<double>(total) / rate_hz;
  const double size = static_cast<double>(params.frame_size);
  const double hop = static_cast<double>(params.hop_size);
  const double count = static_cast<double>(powers.size());
  std::vector<double> levels;
  levels.reserve(spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const double start = spans[i].start_s;
    double end = spans[i].end_s ? *spans[i].end_s : i + 1 < spans.size() ? spans[i + 1].start_s : duration;
    // An end past the audio is cut back, so the padded frames at the tail do not pull the last
    // measure's mean down.
    end = std::min(end, duration);
    if (powers.empty() || start >= duration) {
      levels.push_back(0.0);
      continue;
    }
    // Only frames wholly inside the measure: one that reaches into a loud
    // neighbour would outweigh a quiet measure's own frames.
    const auto from = static_cast<std::size_t>(std::min(std::ceil(start * rate_hz / hop), count));
    const auto to = static_cast<std::size_t>(std::clamp(std::floor((end * rate_hz - size) / hop) + 1.0, 0.0, count));
    double sum = 0;
    for (std::size_t j = from; j < to; ++j) sum += powers[j];
    if (to > from) {
      levels.push_back(level_of(sum / static_cast<double>(to - from), params.floor_db));
    } else {  // shorter than a frame: the frame centred nearest its middle
      // Solves j * hop + size / 2 = middle for j. For 0.50..0.55 s at 11025 Hz with the default
      // sizes this is about 10.3, so frame 10 is used. The lower clamp is for spans near the
      // start, where the result is negative.
      const double middle = ((start + end) / 2.0 * rate_hz - size / 2.0) / hop;
      levels.push_back(level_of(powers[static_cast<std::size_t>(std::clamp(std::round(middle), 0.0, count - 1.0))],
                                params.floor_db));
    }
  }
  return levels;
}

}  // namespace

std::vector<double> measure_levels(std::span<const float> mono, double rate_hz, const std::vector<MeasureSpan>& spans,
                                   const LevelParams& params) {
  params.validate();
  if (!(rate_hz > 0) || !std::isfinite(rate_hz))
    throw tb::ValueError("structure levels: the sample rate must be positive, got " + tb::float_repr(rate_hz));
  FramePowers frames(rate_hz, params);
  frames.push(mono.data(), mono.size());
  const std::size_t total = frames.total();
  return span_levels(frames.finish(), total, rate_hz, spans, params);
}

// Parameters and measures are checked before the file is opened, so bad input is reported as a
// ValueError even if the file is unreadable too.
Json wav_levels(const std::filesystem::path& wav, const Json& measures, const LevelParams& params) {
  params.validate();
  const std::vector<MeasureSpan> spans = measure_spans(measures);
  const std::string lead = "Cannot read the audio file " + wav.string() + ": ";
  tb::sound_utils::SoundFileReader file(wav, {lead, lead});
  if (file.rate() <= 0 || file.channels() <= 0) throw tb::RuntimeError(lead + "no sample rate or channels");
  const auto rate = static_cast<double>(file.rate());
  const auto channels = static_cast<std::size_t>(file.channels());
  FramePowers frames(rate, params);
  constexpr std::size_t BLOCK = 8192;  // frames per read
  std::vector<float> mono(BLOCK);
  // Blocks arrive interleaved, `got` counting samples per channel. Averaging and framing block by
  // block avoids holding the whole song in memory.
  file.for_each_block(BLOCK, [&](const float* block, std::size_t got) {
    for (std::size_t i = 0; i < got; ++i) {
      float sum = 0;
      for (std::size_t c = 0; c < channels; ++c) sum += block[i * channels + c];
      mono[i] = sum / static_cast<float>(channels);
    }
    // Only `got` samples are pushed: after a short read the rest of `mono` still holds the
    // previous block.
    frames.push(mono.data(), got);
  });
  const std::size_t total = frames.total();
  const std::vector<double> levels = span_levels(frames.finish(), total, rate, spans, params);
  Json list = Json::array();
  for (const double level : levels) list.push_back(level);
  return list;
}

}  // namespace tb::structure
