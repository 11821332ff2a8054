#pragma once
// A chord of a result's chord lists for tests: root, intervals, bass.
#include "kit/harmony/harmony.h"

namespace kit_result_testing {

inline CHarmAnlsChordForMetro Chord(int root, CSemitones intervals, int bass = CChordLite::kNoBass) {
  CHarmAnlsChordForMetro c;
  c.root = root;
  c.intervals = intervals;
  c.bass = bass;
  return c;
}

}  // namespace kit_result_testing
