#pragma once
// Pieces the beat-list toolbox's sources (and the classic detectors' snapping)
// share; not part of the kit's interface.
#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

#include "kit/result_model/metro_nodes.h"

namespace beat_list_detail {

// A beat made by the toolbox.
inline MetroBeat NewBeat(double time) {
  return MetroBeat(time, -1, 1.0);
}

// Prefers the nearer of two references to `time`; the earlier stays on a tie.
struct NearerTo {
  template <class Ref>
  bool operator()(const Ref& challenger, const Ref& best, double time) const {
    return std::fabs(challenger.time - time) < std::fabs(best.time - time);
  }
};

// Prefers the heavier onset; the earlier stays on a tie.
struct Heavier {
  bool operator()(const MetroBeat& challenger, const MetroBeat& best, double) const {
    return challenger.onsetWeight > best.onsetWeight;
  }
};

inline constexpr double kNoLimit = std::numeric_limits<double>::infinity();

// Whether a snapped beat may land onto or past the next beat.
enum class Passing { kRefused, kAllowed };

// The snapping walk: beats [b, bLast) onto sorted references [r, rLast) (any
// node with a `time`). A reference within `tolerance` of a beat opens its
// window; every reference earlier than beat + tolerance is used up, and the one
// `better` prefers becomes the beat's time. The beat is then compared again
// with the next unused reference, so it can move on. By default a move onto or
// past the next beat (`limit` for the last one) is refused: the list stays
// sorted even where references lie closer together than the tolerance. The
// classic detectors' snapping allows it (`Passing::kAllowed`).
template <class BeatIt, class RefIt, class Better>
void SnapWalk(BeatIt b, BeatIt bLast, double limit, RefIt r, RefIt rLast, double tolerance, Better better,
              Passing passing = Passing::kRefused) {
  while (b != bLast && r != rLast) {
    const double t = b->time;
    if (r->time < t - tolerance) {
      ++r;
    } else if (r->time > t + tolerance) {
      ++b;
    } else {
      RefIt candidate = r;
      for (++r; r != rLast && r->time < t + tolerance; ++r) {
        if (better(*r, *candidate, t)) candidate = r;
      }
      const BeatIt next = std::next(b);
      const double bound = next != bLast ? next->time : limit;
      if (passing == Passing::kAllowed || candidate->time < bound) {
        b->time = candidate->time;
      } else {
        ++b;
      }
    }
  }
}

// Time of the beat at `index`, or no limit past the end.
inline double TimeOrNoLimit(const std::vector<MetroBeat>& beats, std::size_t index) {
  return index < beats.size() ? beats[index].time : kNoLimit;
}

}  // namespace beat_list_detail
