#pragma once
// The rhythm front end's fixed tables, built once per process (private to
// feature_inputs and its tests).
#include <array>
#include <cstddef>
#include <vector>

namespace tb::feature_inputs::detail {

inline constexpr std::size_t FRAME_LENGTH = 2048;  // samples per frame, also the FFT length
inline constexpr std::size_t BINS = 1024;          // FFT bins kept (the Nyquist bin is dropped)
inline constexpr std::size_t BANDS = 128;

// The mel scale: linear below 1000 Hz (15 mel), logarithmic above.
double hz_to_mel(double hz);
double mel_to_hz(double mel);

struct MelTables {
  std::vector<float> window;   // periodic Hann window, FRAME_LENGTH values
  std::vector<float> weights;  // BANDS x BINS, row-major
  // Bins [first, last) of each band hold every non-zero weight of its row.
  std::array<std::size_t, BANDS> first{}, last{};
};
const MelTables& mel_tables();

}  // namespace tb::feature_inputs::detail
