#pragma once
// The transient list: the points where notes start, as audio files store them
// (loop_info.h) or as CWDSP's transient service finds them. A plain value.
#include <cstdint>
#include <vector>

// One transient. Stored transient blocks hold 36-byte records whose first
// eight bytes are `start` and next four `weight`; the rest is ours to fill.
struct CTransient {
  std::int64_t start = 0;   // sample frames from the start of the stream
  float weight = 0;         // strength: the default onset weight
  std::int32_t length = 0;  // sample frames
  float secondWeight = 0;   // used instead of `weight` where a caller asks for it
};

// Transients in ascending `start`.
using CTransients = std::vector<CTransient>;
