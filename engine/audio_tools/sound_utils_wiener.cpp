/*
 * Splits a mixed spectrum into sources with one Wiener step for one or two channels. The
 * constructor does the shared work in two passes: it turns each unmasked source's masked estimate
 * into variances and spatial covariances, then solves the summed covariance against what the
 * masked sources leave. Afterwards `source` only combines these stored tables, so sources can be
 * asked for in any order.
 */
#include "sound_utils_wiener.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "tb/error.h"

namespace tb::sound_utils::detail {

namespace {

using Cd = std::complex<double>;

// Keeps the mixture covariance invertible in silence and where every source
// comes from one direction; relative to its trace, it drops at most a millionth.
constexpr double RIDGE_ABS = 1e-10, RIDGE_REL = 1e-6;

}  // namespace

WienerFilter::WienerFilter(const MaskedMix& segment, float power)
    : m_(segment),
      variance_(m_.sources * m_.frames * m_.bins),
      spatial_(m_.sources * m_.bins * m_.channels * m_.channels),
      whitened_(m_.channels * m_.frames * m_.bins),
      band_offset_(m_.bins) {
  if (m_.channels < 1 || m_.channels > 2)
    throw ValueError("the Wiener step takes one or two channels, got " + std::to_string(m_.channels));
  // Written as a negated comparison so that NaN is refused too.
  if (!(power > 0.0f)) throw ValueError("the Wiener step's power must be above 0, got " + std::to_string(power));
  const std::size_t S = m_.sources, C = m_.channels, T = m_.frames, K = m_.bins;
  // Bins from `bins_below_nyquist` up reuse the last mapped band. With 33 bins, 32 of them below
  // Nyquist, bin 32 reads `band_of_bin[31]`.
  for (std::size_t k = 0; k < K; ++k)
    band_offset_[k] = static_cast<std::size_t>(m_.band_of_bin[std::min(k, m_.bins_below_nyquist - 1)]) * m_.width;
  std::vector<double> total(K);
  std::vector<Cd> y(C);
  for (std::size_t s = 0; s < S; ++s) {
    // A masked source's variance and covariance stay zero, so `source` must not build its output
    // from them.
    if (masked(s)) continue;
    std::fill(total.begin(), total.end(), 0.0);
    Cd* r = spatial_.data() + s * K * C * C;
    for (std::size_t t = 0; t < T; ++t) {
      float* v = variance_.data() + (s * T + t) * K;
      for (std::size_t k = 0; k < K; ++k) {
        double energy = 0.0;
        for (std::size_t c = 0; c < C; ++c) {
          y[c] = Cd(m_.mix[(c * T + t) * K + k]) * static_cast<double>(gain(s, c, t, k));
          energy += std::norm(y[c]);
        }
        energy /= static_cast<double>(C);
        // The root and the plain value spare a `pow` per bin for the two special powers; an energy
        // of 4 gives 2 at power 1 and 4 at power 2.
        const double var = power == 2.0f ? energy : power == 1.0f ? std::sqrt(energy) : std::pow(energy, power / 2.0);
        v[k] = static_cast<float>(var);
        total[k] += var;
        for (std::size_t c = 0; c < C; ++c)
          for (std::size_t d = 0; d < C; ++d) r[(k * C + c) * C + d] += y[c] * std::conj(y[d]);
      }
    }
    // In a silent bin both sums are zero, and the ridge makes this 0 / 1e-10 = 0 instead of NaN.
    for (std::size_t k = 0; k < K; ++k)
      for (std::size_t e = 0; e < C * C; ++e) r[k * C * C + e] /= total[k] + RIDGE_ABS;
  }
  // What the masked sources leave of the mix, through the inverse of its modelled
  // covariance, shared by every other source.
  for (std::size_t t = 0; t < T; ++t) {
    for (std::size_t k = 0; k < K; ++k) {
      Cd cov[2][2] = {}, rest[2] = {};
      for (std::size_t c = 0; c < C; ++c) {
        rest[c] = Cd(m_.mix[(c * T + t) * K + k]);
        for (std::size_t s = 0; s < S; ++s)
          if (masked(s)) rest[c] -= Cd(m_.mix[(c * T + t) * K + k]) * static_cast<double>(gain(s, c, t, k));
      }
      for (std::size_t s = 0; s < S; ++s) {
        if (masked(s)) continue;
        const double v = variance_[(s * T + t) * K + k];
        const Cd* r = spatial_.data() + (s * K + k) * C * C;
        for (std::size_t c = 0; c < C; ++c)
          for (std::size_t d = 0; d < C; ++d) cov[c][d] += v * r[c * C + d];
      }
      const Cd x0 = rest[0];
      if (C == 1) {
        const double a = cov[0][0].real();
        whitened_[t * K + k] = std::complex<float>(x0 / (a + RIDGE_ABS + RIDGE_REL * a));
        continue;
      }
      const Cd x1 = rest[1];
      // Scaling with the trace keeps the ridge effective at any level. With all four covariance
      // entries at 1, the determinant would be 0; the ridge of about 2e-6 lifts it to about 4e-6.
      const double ridge = RIDGE_ABS + RIDGE_REL * (cov[0][0].real() + cov[1][1].real());
      const double a = cov[0][0].real() + ridge, d = cov[1][1].real() + ridge;
      const Cd b = cov[0][1];
      // The covariance is Hermitian, so its lower corner is conj(b) and the 2x2 inverse needs only
      // a, d and b.
      const double det = a * d - std::norm(b);
      whitened_[t * K + k] = std::complex<float>((d * x0 - b * x1) / det);
      whitened_[(T + t) * K + k] = std::complex<float>((a * x1 - std::conj(b) * x0) / det);
    }
  }
}

float WienerFilter::gain(std::size_t s, std::size_t c, std::size_t t, std::size_t k) const {
  // `band_offset_` already includes the factor `width`, so the frame is simply added.
  return m_.masks[(s * m_.channels + c) * m_.bands * m_.width + band_offset_[k] + t];
}

void WienerFilter::source(std::size_t s, std::complex<float>* out) const {
  const std::size_t C = m_.channels, T = m_.frames, K = m_.bins;
  if (masked(s)) {
    for (std::size_t c = 0; c < C; ++c)
      for (std::size_t t = 0; t < T; ++t)
        for (std::size_t k = 0; k < K; ++k)
          out[(c * T + t) * K + k] = m_.mix[(c * T + t) * K + k] * gain(s, c, t, k);
    return;
  }
  for (std::size_t t = 0; t < T; ++t) {
    const float* v = variance_.data() + (s * T + t) * K;
    for (std::size_t k = 0; k < K; ++k) {
      const Cd* r = spatial_.data() + (s * K + k) * C * C;
      for (std::size_t c = 0; c < C; ++c) {
        Cd sum = 0.0;
        for (std::size_t d = 0; d < C; ++d) sum += r[c * C + d] * Cd(whitened_[(d * T + t) * K + k]);
        // Summed over the unmasked sources, this gives back the rest of the mix, short only of the
        // ridge's small share.
        out[(c * T + t) * K + k] = std::complex<float>(static_cast<double>(v[k]) * sum);
      }
    }
  }
}

}  // namespace tb::sound_utils::detail
