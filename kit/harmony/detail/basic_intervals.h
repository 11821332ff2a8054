#pragma once
// Intervals of a basic chord type (none for eBasicChordNone).
#include "kit/harmony/harmony.h"

namespace harmony_detail {

inline CSemitones BasicIntervals(TBasicChord basic) {
  switch (basic) {
    case eBasicChordMajor: return {0, 4, 7};
    case eBasicChordMinor: return {0, 3, 7};
    case eBasicChordDiminished: return {0, 3, 6};
    case eBasicChordAugmented: return {0, 4, 8};
    case eBasicChordSus2: return {0, 2, 7};
    case eBasicChordSus4: return {0, 5, 7};
    case eBasicChordFifth: return {0, 7};
    default: return {};
  }
}

}  // namespace harmony_detail
