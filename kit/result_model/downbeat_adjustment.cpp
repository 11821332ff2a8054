// Moving the downbeat and the time-signature changes against the beats, and
// keeping signature changes and hints on the beat grid.
#include <cmath>
#include <cstdlib>

#include "kit/result_model/downbeat_iterator.h"
#include "kit/result_model/metro_result.h"

// There is no distance limit: even a far beat takes the downbeat. Without beats the position stays
// as it is.
void CMetroResult::SnapDownbeatPosition() {
  const auto nearest = NearestBeat(beatList.begin(), beatList.end(), downbeatPosition);
  if (nearest != beatList.end()) downbeatPosition = nearest->time;
}

// Moves the downbeat by beats modulo one bar, counted from the first bar and not from the stored
// downbeat. With the first bar at beat 2 in 4/4, a shift of 5 leads to beat 3. When there is no
// bar the downbeat goes to 0.
void CMetroResult::ShiftDownBeatIndex(int beats) {
  if (beats == 0) return;
  const CMetroDownbeatIterator firstBar(this, true);
  if (firstBar.IsEnd()) {
    SetDownbeatPositionAndMoveSignTimes(0);
    return;
  }
  const int n = beats > 0 ? firstBar.NumberOfBeatsInBarAfter() : firstBar.NumberOfBeatsInBarBefore();
  if (n <= 0) return;
  const auto count = static_cast<std::ptrdiff_t>(beatList.size());
  // `%` keeps the sign of `beats`, so the index can leave the list on either side and is brought
  // back by one bar: from beat 0 a shift of -1 gives -1 + 4 = 3.
  std::ptrdiff_t j = static_cast<std::ptrdiff_t>(firstBar.BeatIdx()) + beats % n;
  if (j < 0) {
    j += n;
  } else if (j >= count) {
    j -= n;
  }
  // A beat list shorter than one bar can leave the wrapped index outside it.
  if (j < 0 || j >= count) return;
  SetDownbeatPositionAndMoveSignTimes(beatList[static_cast<std::size_t>(j)].time);
}

void CMetroResult::ShiftBeatsAndDownBeatByIBI(double beats) {
  if (beatList.size() < 2 || !std::isfinite(beats)) return;
  // Truncation gives both parts the same sign: -1.5 is one whole beat back and then half an
  // interval back.
  const double whole = std::trunc(beats);
  const double fraction = beats - whole;
  // Whole beats only count modulo a bar, so a huge count may be held to int.
  ShiftDownBeatIndex(static_cast<int>(std::fmod(whole, 1 << 30)));
  if (std::fabs(fraction) > 1e-6) {
    // The shifted beats go into a list of their own, because the interval and the downbeat below
    // are still read from the old ones; beatList is replaced last.
    MetroBeatList moved;
    ShiftBeatsByIbiFractionInRange(beatList, 0, duration, fraction, moved);
    std::ptrdiff_t b = NearestBeatIndex(beatList, downbeatPosition);
    if (b < 0) b = 0;
    const auto at = [this](std::ptrdiff_t i) { return beatList[static_cast<std::size_t>(i)].time; };
    // The interval before the nearest beat, or the one after it for the first beat; the check for
    // two beats at the top makes both reads valid.
    const double ibi = b > 0 ? at(b) - at(b - 1) : at(1) - at(0);
    double d = at(b) + fraction * ibi;
    // A downbeat pushed below 0 moves one bar later. With beats 0.5 s apart, a downbeat at 0 and a
    // fraction of -0.5, -0.25 becomes 2.0 - 0.25 = 1.75; if no beat lies a bar later it becomes 0.
    if (d < 0) {
      const std::ptrdiff_t inForce = NodeIndexInForce(signTimeList, 0);
      const int n = inForce < 0 ? 4 : MetroSignatureBeatsPerBar(signTimeList[static_cast<std::size_t>(inForce)].signature);
      d = static_cast<std::ptrdiff_t>(beatList.size()) - b > n ? at(b + n) + fraction * ibi : 0;
    }
    SetDownbeatPositionAndMoveSignTimes(d);
    beatList = AdjustBeatListRange(0, duration, moved, 0.02);
  }
  SnapSignTimes();
}

// Drops the signature at 0 when the next one starts within its first bar, counted from the first
// beat. With 4/4 at 0 and 3/4 at beat 2, the 3/4 takes over time 0 and beat 2 becomes the
// downbeat; at beat 4 both stay.
void CMetroResult::CleanupSignTimes() {
  if (signTimeList.size() < 2 || signTimeList.front().time != 0) return;
  const std::ptrdiff_t b = NearestBeatIndex(beatList, signTimeList[1].time);
  if (b < 0) return;
  const int n = MetroSignatureBeatsPerBar(signTimeList.front().signature);
  if (b >= n) return;
  signTimeList.erase(signTimeList.begin());
  signTimeList.front().time = 0;
  downbeatPosition = beatList[static_cast<std::size_t>(b)].time;
}

// Moves each signature change to the beat that many places on from its nearest one. A node at
// exactly 0 is the starting signature and stays put.
void CMetroResult::ShiftSignTimesInBeatUnits(int beats) {
  if (beats == 0) return;
  const auto count = static_cast<std::ptrdiff_t>(beatList.size());
  if (beats > 0) {
    for (std::size_t i = 0; i < signTimeList.size(); ++i) {
      if (signTimeList[i].time == 0) continue;
      const std::ptrdiff_t b = NearestBeatIndex(beatList, signTimeList[i].time);
      if (b < 0 || b + beats >= count) {
        // Once one change would pass the last beat, it and all the nodes after it are removed.
        signTimeList.erase(signTimeList.begin() + static_cast<std::ptrdiff_t>(i), signTimeList.end());
        return;
      }
      signTimeList[i].time = beatList[static_cast<std::size_t>(b + beats)].time;
    }
    return;
  }
  const std::ptrdiff_t m = -static_cast<std::ptrdiff_t>(beats);
  for (std::size_t i = 0; i < signTimeList.size();) {
    if (signTimeList[i].time == 0) {
      ++i;
      continue;
    }
    const std::ptrdiff_t b = NearestBeatIndex(beatList, signTimeList[i].time);
    if (b >= m) {
      signTimeList[i].time = beatList[static_cast<std::size_t>(b - m)].time;
      ++i;
      continue;
    }
    // A change that would move before the first beat hands its signature to the node at 0, if
    // there is one, so the last such change decides the opening signature. The index stays, since
    // erasing brings the next node to it.
    if (signTimeList.front().time == 0) signTimeList.front().signature = signTimeList[i].signature;
    signTimeList.erase(signTimeList.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void CMetroResult::SnapHintsToBeats(double tolerance) {
  if (beatList.empty()) return;
  // Beat hints snap at the tolerance itself; the others only within it.
  const auto snap = [this, tolerance](double& time, bool atTolerance) {
    const auto nearest = NearestBeat(beatList.begin(), beatList.end(), time);
    if (nearest == beatList.end()) return;
    const double distance = std::fabs(nearest->time - time);
    if (distance < tolerance || (atTolerance && distance == tolerance)) time = nearest->time;
  };
  for (auto& hint : hints.beatHints) snap(hint.time, true);
  for (auto& hint : hints.timeSignatureHints) snap(hint.time, false);
  for (auto& hint : hints.tempoHints) snap(hint.time, false);
}
