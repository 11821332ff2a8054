#pragma once
// Bar starts of a result walked beat by beat: the tracker's own stepping over
// the result's beats and time-signature nodes (a bar is the numerator of the
// signature in force; a change takes effect at the first bar start at or
// after 10 ms before it). Internal to the network tracker.
#include <cstddef>
#include <limits>

#include "kit/result_model/metro_result.h"
#include "kit/rhythm/tracker_types.h"

namespace beat_tracker_detail {

struct BarCursor {
  static constexpr std::size_t kEnd = std::numeric_limits<std::size_t>::max();

  const CMetroResult* result = nullptr;
  std::size_t beat = kEnd;  // index of the bar's first beat; kEnd past the last bar
  std::size_t sign = 0;     // index of the signature node in force

  BarCursor(const CMetroResult& r, std::size_t beatIndex, std::size_t signIndex)
      : result(&r), beat(beatIndex >= r.beatList.size() ? kEnd : beatIndex), sign(signIndex) {}

  bool AtEnd() const { return beat == kEnd; }
  // Beats per bar in force; 4 without a node.
  int Numerator() const {
    if (sign >= result->signTimeList.size()) return 4;
    return MetroSignatureBeatsPerBar(result->signTimeList[sign].signature);
  }
  // On by one bar; past the end when fewer beats remain.
  void Advance() {
    if (AtEnd()) return;
    const std::size_t next = beat + static_cast<std::size_t>(Numerator());
    if (next >= result->beatList.size()) {
      beat = kEnd;
      return;
    }
    beat = next;
    const auto& nodes = result->signTimeList;
    if (sign + 1 < nodes.size() && result->beatList[beat].time >= nodes[sign + 1].time - 0.01) ++sign;
  }
};

}  // namespace beat_tracker_detail
