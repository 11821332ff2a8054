#pragma once
// Pitch-class arithmetic of the harmony stand-in: a remainder that stays in
// [0, b) for negative note numbers too.

namespace harmony_detail {

// `b` > 0.
inline long FloorMod(long a, long b) {
  const long r = a % b;
  return r < 0 ? r + b : r;
}

}  // namespace harmony_detail
