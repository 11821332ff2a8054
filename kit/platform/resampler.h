#pragma once
// Sample-rate conversion of interleaved 32-bit float audio (libsoxr).
//
// Quality follows the platform converter's scale: 127 maximum, 96 high, 64
// medium, 32 low. It picks the filter: 127 and above very high (28-bit), 96 to
// 126 high (20-bit), 64 to 95 medium, below 64 low. The complexity setting
// ('line', 'norm', 'bats') is kept for callers that read it back; it does not
// change the filter.
//
// Two forms:
// - StreamResampler: a converter that pulls its input through a callback while
//   it fills an output buffer, block after block, keeping its filter state;
// - resample(): a whole signal at once, with exactly
//   trunc(frames / source rate × target rate) output frames.
// The output is delayed by nothing: the filter's own delay is taken out.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "kit/export.h"

namespace kit::resample {

// Invalid parameters or a converter that cannot be made.
class CW_EXPORT ResampleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::uint32_t kQualityLow = 32;
inline constexpr std::uint32_t kQualityMedium = 64;
inline constexpr std::uint32_t kQualityHigh = 96;
inline constexpr std::uint32_t kQualityMax = 127;

// Four-character complexity codes.
inline constexpr std::uint32_t kComplexityLinear = 0x6c696e65;     // 'line'
inline constexpr std::uint32_t kComplexityNormal = 0x6e6f726d;     // 'norm'
inline constexpr std::uint32_t kComplexityMastering = 0x62617473;  // 'bats'

struct Params {
  double source_rate_hz = 44100.0;  // finite, > 0
  double target_rate_hz = 44100.0;  // finite, > 0
  int channels = 1;                 // 1 .. 256, interleaved
  std::uint32_t quality = kQualityMedium;
  std::uint32_t complexity = kComplexityNormal;  // stored only
  // Throws ResampleError naming the field, its value and what is allowed.
  void validate() const;
};

// What the pull callback hands over.
struct InputBlock {
  const float* frames = nullptr;  // interleaved; must stay valid until the callback
                                  // is called again or fill() returns
  std::size_t count = 0;          // frames at `frames`
  bool end = false;               // no input will ever follow (count may still be > 0)
};

// Asked for more input; `wanted` (frames) is a hint. A block with count 0 and
// end false means "nothing for now": fill() then returns what it has.
using InputFn = std::function<InputBlock(std::size_t wanted)>;

class CW_EXPORT StreamResampler {
 public:
  struct Fill {
    std::size_t produced = 0;  // frames written to the output
    std::size_t consumed = 0;  // input frames taken during this call
    bool finished = false;     // input ended and everything has come out
  };

  // Validates `params`; throws ResampleError.
  explicit StreamResampler(const Params& params);
  ~StreamResampler();
  StreamResampler(const StreamResampler&) = delete;
  StreamResampler& operator=(const StreamResampler&) = delete;

  const Params& params() const { return params_; }

  // Writes up to `capacity` frames to `out` (room for capacity × channels),
  // calling `input` whenever the block it handed over last is used up; within
  // one call each block continues after the one before. Frames of a block not
  // taken when the output is full are not counted in `consumed`: the next call
  // starts from the frames counted as consumed, so the caller hands those again.
  // After the input ended, calls return the remaining output until `finished`.
  Fill fill(float* out, std::size_t capacity, const InputFn& input);

  // Forgets all input and output: the state right after construction.
  void reset();

 private:
  Params params_;
  void* soxr_ = nullptr;
  bool ended_ = false;
  bool finished_ = false;
};

// The whole of `frames` interleaved frames at `source_rate_hz`, converted to
// `target_rate_hz`: exactly trunc(frames / source_rate_hz × target_rate_hz)
// frames (zeros where the filter gives fewer). Throws ResampleError.
CW_EXPORT std::vector<float> resample(const float* interleaved, std::size_t frames, int channels,
                                      double source_rate_hz, double target_rate_hz,
                                      std::uint32_t quality = kQualityMax);

}  // namespace kit::resample
