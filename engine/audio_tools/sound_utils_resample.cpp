// Polyphase resampling with a Kaiser-windowed FIR low-pass.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "sound_utils_polyphase.h"
#include "tb/sound_utils.h"

namespace tb::sound_utils {

namespace {

// A long resampling may use this many threads; short ones use fewer.
constexpr unsigned kMaxThreads = 8;

// Pairwise summation with eight partial sums, so the filter's normalisation
// rounds as the numerical array library's sum does.
double pairwise_sum(const double* a, std::size_t n) {
  if (n < 8) {
    double r = 0.0;
    for (std::size_t i = 0; i < n; ++i) r += a[i];
    return r;
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8)
      for (int j = 0; j < 8; ++j) r[j] += a[i + static_cast<std::size_t>(j)];
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// Low-pass of `taps` (odd) coefficients with cutoff `cutoff` (relative to
// Nyquist), Kaiser window beta 5, scaled to unit gain at DC.
std::vector<double> kaiser_lowpass(std::size_t taps, double cutoff) {
  constexpr double beta = 5.0;
  const double alpha = 0.5 * static_cast<double>(taps - 1);
  const double i0_beta = std::cyl_bessel_i(0.0, beta);
  std::vector<double> h(taps);
  for (std::size_t i = 0; i < taps; ++i) {
    const double m = static_cast<double>(i) - alpha;
    const double x = cutoff * m;
    const double y = std::numbers::pi * (x == 0.0 ? 1.0e-20 : x);
    const double r = (static_cast<double>(i) - alpha) / alpha;
    const double window = std::cyl_bessel_i(0.0, beta * std::sqrt(1.0 - r * r)) / i0_beta;
    h[i] = cutoff * (std::sin(y) / y) * window;
  }
  // Sum as a reduction that starts from the first element.
  const double sum = h[0] + pairwise_sum(h.data() + 1, taps - 1);
  for (auto& v : h) v /= sum;
  return h;
}

// Frames that up-sampling, filtering with `filter_len` taps and down-sampling yield.
std::int64_t upfirdn_length(std::int64_t filter_len, std::int64_t in_len, std::int64_t up, std::int64_t down) {
  const std::int64_t padded = in_len + (filter_len + ((up - filter_len % up) % up)) / up - 1;
  const std::int64_t nt = padded * up;
  return nt / down + (nt % down > 0 ? 1 : 0);
}

}  // namespace

AudioBuffer resample_poly(const AudioBuffer& audio, int up_in, int down_in) {
  if (up_in < 1 || down_in < 1)
    throw ValueError("up and down must be >= 1, got " + std::to_string(up_in) + " and " + std::to_string(down_in));
  const int g = std::gcd(up_in, down_in);
  const std::int64_t up = up_in / g;
  const std::int64_t down = down_in / g;
  if (up == 1 && down == 1) return audio;

  const auto n_in = static_cast<std::int64_t>(audio.frames());
  const std::int64_t n_out = (n_in * up) / down + ((n_in * up) % down ? 1 : 0);

  const std::int64_t max_rate = std::max(up, down);
  const std::int64_t half_len = 10 * max_rate;
  std::vector<double> h = kaiser_lowpass(static_cast<std::size_t>(2 * half_len + 1), 1.0 / static_cast<double>(max_rate));
  for (auto& v : h) v *= static_cast<double>(up);

  // Zero taps in front put the output samples at the filter's centre.
  const std::int64_t pre_pad = down - half_len % down;
  const std::int64_t pre_remove = (half_len + pre_pad) / down;
  std::int64_t post_pad = 0;
  while (upfirdn_length(static_cast<std::int64_t>(h.size()) + pre_pad + post_pad, n_in, up, down) < n_out + pre_remove)
    ++post_pad;
  const std::int64_t len_h = static_cast<std::int64_t>(h.size()) + pre_pad + post_pad;
  const std::int64_t padded_len = len_h + (up - len_h % up) % up;
  const std::int64_t per_phase = padded_len / up;

  // Output frame y = q * up + p reads input frames from q * down + start[p]
  // on, through the taps of phase ((p + pre_remove) * down) % up, reversed
  // so that the oldest frame comes first.
  detail::PolyphaseBank bank;
  bank.period = up;
  bank.advance = down;
  bank.taps = per_phase;
  bank.start.resize(static_cast<std::size_t>(up));
  bank.coefficients.assign(static_cast<std::size_t>(up * per_phase), 0.0);
  for (std::int64_t p = 0; p < up; ++p) {
    const std::int64_t pos = (p + pre_remove) * down;
    const std::int64_t phase = pos % up;
    bank.start[static_cast<std::size_t>(p)] = pos / up - per_phase + 1;
    double* row = &bank.coefficients[static_cast<std::size_t>(p * per_phase)];
    for (std::int64_t k = 0; k < per_phase; ++k) {
      const std::int64_t src = (per_phase - 1 - k) * up + phase - pre_pad;
      if (src >= 0 && src < static_cast<std::int64_t>(h.size())) row[k] = h[static_cast<std::size_t>(src)];
    }
  }

  AudioBuffer out;
  out.channels = audio.channels;
  const unsigned threads = detail::polyphase_threads(
      bank, n_out, audio.channels, std::min(kMaxThreads, std::max(1u, std::thread::hardware_concurrency())));
  detail::resize_zeroed(out.samples, static_cast<std::size_t>(n_out) * static_cast<std::size_t>(audio.channels),
                        threads);
  detail::polyphase_filter(bank, audio.samples.data(), n_in, audio.channels, n_out, out.samples.data(), threads);
  return out;
}

}  // namespace tb::sound_utils
