#pragma once
// One multichannel Wiener step over a mask model's estimates. Private to sound_utils.
//
// The masked mixture gives each source a first estimate y_j = m_j x per channel.
// From those come a variance per source, frame and bin, v_j = (mean over channels
// of |y_j|^2)^(power / 2), and a spatial covariance per source and bin,
// R_j = sum over frames of y_j y_j^H / sum over frames of v_j. Each source is then
// v_j R_j (sum over sources of v_k R_k)^-1 x: the sources still add up to the mix,
// and a source panned apart from the others is drawn out at each bin's full
// resolution, where the band masks alone share the bin between them. A source
// may keep its masked estimate; the step then shares what such sources leave
// among the others.
#include <complex>
#include <cstddef>
#include <vector>

namespace tb::sound_utils::detail {

// Views of one segment; the filter keeps pointers, so they must outlive it.
struct MaskedMix {
  const std::complex<float>* mix = nullptr;  // (channels, frames, bins)
  const float* masks = nullptr;              // (sources, channels, bands, width), width >= frames
  const int* band_of_bin = nullptr;          // band of each bin below Nyquist; the rest take the last
  std::size_t bins_below_nyquist = 0;
  std::size_t sources = 0, channels = 0, frames = 0, bins = 0, bands = 0, width = 0;
  std::vector<bool> masked;                  // per source: keeps its masked estimate (none: no source)
};

class WienerFilter {
 public:
  // One or two channels. Throws tb::ValueError for any other count or a power not above 0.
  WienerFilter(const MaskedMix& segment, float power);
  // Source s's spectrum, (channels, frames, bins), into `out`.
  void source(std::size_t s, std::complex<float>* out) const;

 private:
  float gain(std::size_t s, std::size_t c, std::size_t t, std::size_t k) const;
  bool masked(std::size_t s) const { return s < m_.masked.size() && m_.masked[s]; }

  MaskedMix m_;
  std::vector<float> variance_;                  // (sources, frames, bins)
  std::vector<std::complex<double>> spatial_;   // (sources, bins, channels, channels)
  std::vector<std::complex<float>> whitened_;   // (channels, frames, bins): the rest of the mix times the
                                                 // inverse of its covariance
  std::vector<std::size_t> band_offset_;        // per bin: its band's offset in a mask row
};

}  // namespace tb::sound_utils::detail
