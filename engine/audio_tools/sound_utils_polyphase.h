#pragma once
// Polyphase FIR filtering shared by the resampler and the pitch shifter's
// band-limited interpolation. Private to sound_utils.
#include <cstdint>
#include <vector>

namespace tb::sound_utils::detail {

// A bank of FIR filters, one per output phase. Output frame
// n = q * period + p (0 <= p < period) is
//   sum over k of x[q * advance + start[p] + k] * coefficients[p * taps + k],
// where input frames outside the signal count as zeros. Phases with fewer
// taps are padded with zero coefficients at the end.
struct PolyphaseBank {
  std::int64_t period = 1;           // output frames per cycle of phases
  std::int64_t advance = 1;          // input frames per cycle of phases
  std::int64_t taps = 0;             // coefficients per phase
  std::vector<std::int64_t> start;   // per phase: first input frame, relative to q * advance
  std::vector<double> coefficients;  // period * taps, phase after phase
};

// Writes output frames 0 .. frames - 1 of every channel of `in` (frame-major,
// `channels` values a frame) to `out` (same layout). Each output value is
// summed in double from 0.0 upwards in the order of k and then rounded to
// float, exactly as a plain loop over one frame at a time would; several
// frames and channels are summed side by side in vector registers, and with
// `threads` > 1 the frames are split across that many threads. Zero
// coefficients and zero input frames may be added where a plain loop would
// stop early: for finite input that leaves every sum unchanged, bit for bit.
void polyphase_filter(const PolyphaseBank& bank, const float* in, std::int64_t in_frames, int channels,
                      std::int64_t frames, float* out, unsigned threads);

// Threads worth starting for `frames` output frames of `channels` channels
// through `taps` coefficients: 1 for small jobs, at most `max_threads`.
unsigned polyphase_threads(const PolyphaseBank& bank, std::int64_t frames, int channels, unsigned max_threads);

// Makes the empty vector `v` hold `n` zeros. The pages of a large buffer are
// first faulted in by `threads` threads at once where the system allows it:
// handing out fresh zeroed pages one fault at a time can take longer than
// the filtering that fills them.
void resize_zeroed(std::vector<float>& v, std::size_t n, unsigned threads);

}  // namespace tb::sound_utils::detail
