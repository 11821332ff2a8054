// The Wiener step over a mask model's estimates.
#include "sound_utils_wiener.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "tb/error.h"

namespace detail = tb::sound_utils::detail;

namespace {

using Complex = std::complex<float>;

// A segment of random spectra, one band per bin, masks set per source and channel.
struct Segment {
  std::size_t sources, channels, frames, bins;
  std::vector<Complex> mix;
  std::vector<float> masks;
  std::vector<int> band_of_bin;

  Segment(std::size_t s, std::size_t c, std::size_t t, std::size_t k)
      : sources(s), channels(c), frames(t), bins(k), mix(c * t * k), masks(s * c * k * t), band_of_bin(k - 1) {
    for (std::size_t b = 0; b + 1 < k; ++b) band_of_bin[b] = static_cast<int>(b);
  }
  Complex& at(std::size_t c, std::size_t t, std::size_t k) { return mix[(c * frames + t) * bins + k]; }
  void set_mask(std::size_t s, std::size_t c, float gain) {
    std::fill_n(masks.begin() + static_cast<std::ptrdiff_t>((s * channels + c) * (bins - 1) * frames),
                (bins - 1) * frames, gain);
  }
  std::vector<bool> masked;
  detail::MaskedMix view() const {
    return {mix.data(), masks.data(), band_of_bin.data(), band_of_bin.size(), sources, channels, frames, bins,
            bins - 1,   frames,       masked};
  }
  std::vector<Complex> source(const detail::WienerFilter& filter, std::size_t s) const {
    std::vector<Complex> out(channels * frames * bins);
    filter.source(s, out.data());
    return out;
  }
};

std::vector<Complex> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<Complex> x(n);
  for (auto& v : x) v = {g(rng), g(rng)};
  return x;
}

// Two sources panned hard apart, under masks that lean only a little to either
// side: the masks alone leave much of each in the other, the Wiener step, weighing
// each bin by the sources' directions over the segment, far less.
TEST(WienerStep, DrawsOutSourcesPannedApart) {
  Segment seg(2, 2, 40, 33);
  const auto left = noise(40 * 33, 1), right = noise(40 * 33, 2);
  const std::size_t n = left.size();
  for (std::size_t i = 0; i < n; ++i) {
    seg.mix[i] = left[i];
    seg.mix[n + i] = right[i];
  }
  seg.set_mask(0, 0, 0.7f);
  seg.set_mask(0, 1, 0.3f);
  seg.set_mask(1, 0, 0.3f);
  seg.set_mask(1, 1, 0.7f);
  const double masks_leak = 0.3 * 0.3, masks_kept = 0.7 * 0.7;  // per unit of power
  for (const float power : {1.0f, 2.0f}) {
    SCOPED_TRACE(power);
    const detail::WienerFilter filter(seg.view(), power);
    const auto a = seg.source(filter, 0), b = seg.source(filter, 1);
    double leak = 0, kept = 0, sum_error = 0, mix = 0;
    for (std::size_t i = 0; i < n; ++i) {
      kept += std::norm(a[i]) + std::norm(b[n + i]);
      leak += std::norm(a[n + i]) + std::norm(b[i]);
      for (const std::size_t at : {i, n + i}) {
        sum_error += std::norm(a[at] + b[at] - seg.mix[at]);
        mix += std::norm(seg.mix[at]);
      }
    }
    EXPECT_LT(leak / kept, masks_leak / masks_kept / 3);
    EXPECT_LT(sum_error, 1e-8 * mix);
  }
}

// A source that keeps its masked estimate is left as the masks give it, and the
// step shares what it leaves among the others, drawing them out as above.
TEST(WienerStep, MaskedSourceKeepsItsEstimateAndTheOthersShareTheRest) {
  Segment seg(3, 2, 40, 33);
  const auto left = noise(40 * 33, 4), right = noise(40 * 33, 5), centre = noise(40 * 33, 6);
  const std::size_t n = left.size();
  for (std::size_t i = 0; i < n; ++i) {
    seg.mix[i] = left[i] + centre[i];
    seg.mix[n + i] = right[i] + centre[i];
  }
  seg.set_mask(0, 0, 0.5f);
  seg.set_mask(0, 1, 0.5f);
  seg.set_mask(1, 0, 0.35f);
  seg.set_mask(1, 1, 0.15f);
  seg.set_mask(2, 0, 0.15f);
  seg.set_mask(2, 1, 0.35f);
  seg.masked = {true, false, false};
  const detail::WienerFilter filter(seg.view(), 1.0f);
  const auto kept = seg.source(filter, 0), a = seg.source(filter, 1), b = seg.source(filter, 2);
  double leak = 0, own = 0, sum_error = 0, mix = 0;
  for (std::size_t i = 0; i < 2 * n; ++i) {
    ASSERT_EQ(kept[i], seg.mix[i] * 0.5f) << i;
    sum_error += std::norm(a[i] + b[i] - (seg.mix[i] - kept[i]));
    mix += std::norm(seg.mix[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    own += std::norm(a[i]) + std::norm(b[n + i]);
    leak += std::norm(a[n + i]) + std::norm(b[i]);
  }
  EXPECT_LT(sum_error, 1e-8 * mix);
  EXPECT_LT(leak, own / 6);  // the masks alone: 0.15^2 against 0.35^2 of each side's power
}

// Where every source comes from one direction, the step is the single-channel
// Wiener filter: steady masks m_j give each source m_j^2 / sum of m_k^2 of the mix,
// at either power, on one channel or on two equal ones; silence stays silent.
TEST(WienerStep, CentredSourcesShareEachBinByTheirMasksSquared) {
  const std::vector<float> gains = {0.5f, 0.3f, 0.2f};
  double norm = 0;
  for (float g : gains) norm += g * g;
  for (const std::size_t channels : {1u, 2u}) {
    for (const float power : {1.0f, 2.0f}) {
      SCOPED_TRACE(testing::Message() << channels << " channels, power " << power);
      Segment seg(3, channels, 12, 17);
      // Steady level, random phase: each bin's variance is the same in every frame.
      const auto x = noise(12 * 17, 3);
      for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t i = 0; i < x.size(); ++i) seg.mix[c * x.size() + i] = std::polar(2.0f, std::arg(x[i]));
      for (std::size_t t = 0; t < 12; ++t) seg.at(0, t, 5) = seg.at(channels - 1, t, 5) = 0.0f;  // a silent bin
      for (std::size_t s = 0; s < 3; ++s)
        for (std::size_t c = 0; c < channels; ++c) seg.set_mask(s, c, gains[s]);
      const detail::WienerFilter filter(seg.view(), power);
      for (std::size_t s = 0; s < 3; ++s) {
        const auto y = seg.source(filter, s);
        const auto share = static_cast<float>(gains[s] * gains[s] / norm);
        double worst = 0;
        for (std::size_t i = 0; i < y.size(); ++i) {
          ASSERT_TRUE(std::isfinite(y[i].real()) && std::isfinite(y[i].imag())) << i;
          worst = std::max(worst, static_cast<double>(std::abs(y[i] - seg.mix[i] * share)));
        }
        EXPECT_LT(worst, 1e-5) << "source " << s;
      }
    }
  }
}

TEST(WienerStep, RefusesWhatItCannotFilter) {
  const Segment three(2, 3, 4, 9);
  EXPECT_THROW(detail::WienerFilter(three.view(), 1.0f), tb::ValueError);
  const Segment two(2, 2, 4, 9);
  for (const float power : {0.0f, -1.0f, std::nanf("")})
    EXPECT_THROW(detail::WienerFilter(two.view(), power), tb::ValueError);
}

}  // namespace
