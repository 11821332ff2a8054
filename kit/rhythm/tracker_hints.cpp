/*
 * Keeps three time-ordered lists of user hints (beats, time signatures, tempi) and answers
 * questions about them by frame or by time. Additions go through one update-or-append helper, so a
 * hint within 10 ms of an existing one changes that entry and does not add a second. Other methods
 * move hints, compare them with a list of beats, or adjust those beats to them.
 * AddInferredTempoHints derives tempo sections from evenly spaced beat hints and merges them into
 * the tempo list. The lookups of what is in force rely on the lists staying in time order.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "kit/result_model/downbeat_iterator.h"
#include "kit/rhythm/tracker_hints.h"
#include "kit/rhythm/tracker_utils.h"

namespace {

// Adds within this distance update the existing entry.
constexpr double kSameTime = 0.01;

// The sort is stable, so hints with equal times keep the order in which they were added.
template <class Hint>
void SortByTime(std::vector<Hint>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Hint& a, const Hint& b) { return a.time < b.time; });
}

// The earliest entry within kSameTime of `time`, or null.
template <class Hint>
Hint* EntryNear(std::vector<Hint>& list, double time) {
  for (Hint& h : list) {
    if (std::fabs(h.time - time) < kSameTime) return &h;
  }
  return nullptr;
}

// Updates the earliest entry within kSameTime of `entry` through `update`, or
// appends `entry` and re-sorts; true when it was appended.
template <class Hint, class Update>
bool UpdateOrAppend(std::vector<Hint>& list, const Hint& entry, Update update) {
  if (Hint* h = EntryNear(list, entry.time)) {
    // The existing entry keeps its own time and frame, so the list remains sorted and needs no new
    // pass.
    update(*h);
    return false;
  }
  list.push_back(entry);
  SortByTime(list);
  return true;
}

// The last entry whose frame <= frame, found by stepping from the start while
// the next entry's frame is still <= frame; null when the first one is later.
template <class Hint>
const Hint* EntryInForce(const std::vector<Hint>& list, int frame) {
  // Relies on frames rising along the list. The result points into the list and is valid only
  // until the list changes.
  if (list.empty() || list.front().frame > frame) return nullptr;
  std::size_t i = 0;
  while (i + 1 < list.size() && list[i + 1].frame <= frame) ++i;
  return &list[i];
}

// Both bounds are exclusive: with a tolerance of 0, a hint exactly at start or end stays.
template <class Hint>
void RemoveInRange(std::vector<Hint>& list, double start, double end, double tolerance) {
  std::erase_if(list, [&](const Hint& h) { return start - tolerance < h.time && h.time < end + tolerance; });
}

// Both bounds are inclusive here, so a hint exactly at start or end is kept.
template <class Hint>
void MaskList(std::vector<Hint>& list, double start, double end) {
  std::erase_if(list, [&](const Hint& h) { return !(start <= h.time && h.time <= end); });
}

// The frame is derived from the time again after the move, so the two do not drift apart through
// repeated rounding.
template <class Hint>
void ShiftList(std::vector<Hint>& list, double offset, unsigned fps) {
  for (Hint& h : list) {
    h.time += offset;
    h.frame = beat_time_to_frame(h.time, fps);
  }
}

// Walks adjacent pairs: equal times drop the earlier entry, else `same` drops the later one.
template <class Same>
void DropRepeats(std::vector<BeatTrackerTempoHint>& list, Same same) {
  // The index stays put after an erase, because the entry now at that place has a new neighbour to
  // compare with. For example, 120 at 0 s, 120 at 4 s and 0 at 8 s leave 120 at 0 s and 0 at 8 s.
  std::size_t i = 0;
  while (i + 1 < list.size()) {
    if (list[i].time == list[i + 1].time) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (same(list[i], list[i + 1])) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    } else {
      ++i;
    }
  }
}

}  // namespace

BeatTrackerHints::BeatTrackerHints(unsigned int fps) : framesPerSecond(fps) {}

BeatTrackerHints::BeatTrackerHints(const CMetroAnalyzerHints& hints, unsigned int fps) : framesPerSecond(fps) {
  // Beats go in before signatures. AddTimeSigHint marks its beat as a downbeat, and a plain beat
  // hint added afterwards at the same time would clear that mark.
  for (const auto& h : hints.beatHints) AddBeatHint(h.time, h.beatPosition == 0, 1.0);
  for (const auto& h : hints.timeSignatureHints) AddHint(h, 1.0);
  for (const auto& h : hints.tempoHints) AddHint(h, 1.0);
}

BeatTrackerHints BeatTrackerHints::GetShiftedVersion(double offset) const {
  BeatTrackerHints copy(*this);
  copy.ShiftInPlace(offset);
  return copy;
}

BeatTrackerHints BeatTrackerHints::GetMaskedVersion(double start, double end) const {
  BeatTrackerHints copy(*this);
  copy.MaskInPlace(start, end);
  return copy;
}

// The latest call decides the downbeat flag and the weight, while the time of the first hint at
// that place is kept.
void BeatTrackerHints::AddBeatHint(double time, bool downbeat, double weight) {
  UpdateOrAppend(beatHints, {time, beat_time_to_frame(time, framesPerSecond), weight, downbeat},
                 [&](BeatTrackerBeatHint& h) {
                   h.downbeat = downbeat;
                   h.weight = weight;
                 });
}

void BeatTrackerHints::AddTimeSigHint(double time, int numerator, int denominator, double weight) {
  const bool appended =
      UpdateOrAppend(timeSigHints, {time, beat_time_to_frame(time, framesPerSecond), weight, numerator, denominator},
                     [&](BeatTrackerTimeSigHint& h) {
                       h.numerator = numerator;
                       h.denominator = denominator;
                     });
  // Every new signature starts a bar; -1 is the marker of a hint without a place.
  if (appended && time != -1) AddBeatHint(time, true, 1.0);
}

void BeatTrackerHints::AddTempoHint(double time, double tempo, double deviation, double weight) {
  UpdateOrAppend(tempoHints, {time, beat_time_to_frame(time, framesPerSecond), weight, tempo, deviation},
                 [&](BeatTrackerTempoHint& h) {
                   h.tempo = tempo;
                   h.deviation = deviation;
                 });
}

void BeatTrackerHints::AddHint(const CMetroAnalyzerHints::BeatHint& hint, double weight) {
  AddBeatHint(hint.time, hint.beatPosition == 0, weight);
}

void BeatTrackerHints::AddHint(const CMetroAnalyzerHints::TimeSignatureHint& hint, double weight) {
  const auto [numerator, denominator] = TimeSigOfMetroSignature(hint.signature);
  AddTimeSigHint(hint.time, numerator, denominator, weight);
}

// The deviation of 1.5 is a factor, not an offset: GetOccurringTempi multiplies and divides the
// tempo by it.
void BeatTrackerHints::AddHint(const CMetroAnalyzerHints::TempoHint& hint, double weight) {
  AddTempoHint(hint.time, hint.tempo, 1.5, weight);
}

void BeatTrackerHints::ClearHints() {
  beatHints.clear();
  timeSigHints.clear();
  tempoHints.clear();
}

void BeatTrackerHints::RemoveAllHintsInTimeRange(double start, double end, double tolerance) {
  RemoveAllBeatHintsInTimeRange(start, end, tolerance);
  RemoveAllTimeSigHintsInTimeRange(start, end, tolerance);
  RemoveAllTempoHintsInTimeRange(start, end, tolerance);
}

void BeatTrackerHints::RemoveAllBeatHintsInTimeRange(double start, double end, double tolerance) {
  RemoveInRange(beatHints, start, end, tolerance);
}

// The downbeat that AddTimeSigHint placed with a signature is a separate beat hint and stays in
// beatHints.
void BeatTrackerHints::RemoveAllTimeSigHintsInTimeRange(double start, double end, double tolerance) {
  RemoveInRange(timeSigHints, start, end, tolerance);
}

void BeatTrackerHints::RemoveAllTempoHintsInTimeRange(double start, double end, double tolerance) {
  RemoveInRange(tempoHints, start, end, tolerance);
}

void BeatTrackerHints::ShiftInPlace(double offset) {
  ShiftList(beatHints, offset, framesPerSecond);
  ShiftList(timeSigHints, offset, framesPerSecond);
  ShiftList(tempoHints, offset, framesPerSecond);
}

void BeatTrackerHints::MaskInPlace(double start, double end) {
  MaskList(beatHints, start, end);
  MaskList(timeSigHints, start, end);
  MaskList(tempoHints, start, end);
}

bool BeatTrackerHints::HasHints() const { return !beatHints.empty() || !timeSigHints.empty() || !tempoHints.empty(); }
int BeatTrackerHints::NumBeatHints() const { return static_cast<int>(beatHints.size()); }
int BeatTrackerHints::NumTimeSigHints() const { return static_cast<int>(timeSigHints.size()); }
int BeatTrackerHints::NumTempoHints() const { return static_cast<int>(tempoHints.size()); }

int BeatTrackerHints::NumDownBeatHints() const {
  return static_cast<int>(std::count_if(beatHints.begin(), beatHints.end(), [](const auto& h) { return h.downbeat; }));
}

bool BeatTrackerHints::BeatHint(int frame) const {
  return std::any_of(beatHints.begin(), beatHints.end(), [&](const auto& h) { return h.frame == frame; });
}

bool BeatTrackerHints::DownbeatHint(int frame) const {
  return std::any_of(beatHints.begin(), beatHints.end(),
                     [&](const auto& h) { return h.downbeat && h.frame == frame; });
}

// Returns 0 when no signature has started by this frame, which callers such as numeratorAt take as
// a cue to use the default.
int BeatTrackerHints::TimeSigHintNumerator(int frame) const {
  const auto* h = EntryInForce(timeSigHints, frame);
  return h ? h->numerator : 0;
}

int BeatTrackerHints::TimeSigHintDenominator(int frame) const {
  const auto* h = EntryInForce(timeSigHints, frame);
  return h ? h->denominator : 0;
}

// A result of 0 means either that no tempo hint has started yet or that an end marker is in force.
double BeatTrackerHints::TempoHint(int frame) const {
  const auto* h = EntryInForce(tempoHints, frame);
  return h ? h->tempo : 0.0;
}

std::pair<double, double> BeatTrackerHints::TempoHintWithDeviation(int frame) const {
  const auto* h = EntryInForce(tempoHints, frame);
  return h ? std::pair(h->tempo, h->deviation) : std::pair(0.0, 0.0);
}

// Unlike the overload by frame, this looks for a signature placed near the time, not for the one
// in force. If several lie within the tolerance, the last in the list wins.
int BeatTrackerHints::TimeSigHintDenominator(double time, double tolerance) const {
  int denominator = 0;
  for (const auto& h : timeSigHints) {
    if (std::fabs(h.time - time) < tolerance) denominator = h.denominator;
  }
  return denominator;
}

std::pair<int, int> BeatTrackerHints::ActiveTimeSigHintAtTime(double time, double tolerance, bool useDefault) const {
  std::pair<int, int> signature{0, 0};
  for (const auto& h : timeSigHints) {
    // The tolerance lets a signature slightly after the time count already: at 2.0 s with 0.01, a
    // hint at 2.005 s is active. Later matches overwrite earlier ones, so the list order matters.
    if (h.time < time + tolerance) signature = {h.numerator, h.denominator};
  }
  if (signature.first == 0) {
    return useDefault ? std::pair<int, int>(defaultNumerator, defaultDenominator) : std::pair<int, int>(0, 0);
  }
  return signature;
}

bool BeatTrackerHints::HasTimeSigHintAtTime(double time, double tolerance) const {
  return std::any_of(timeSigHints.begin(), timeSigHints.end(),
                     [&](const auto& h) { return std::fabs(h.time - time) < tolerance; });
}

// Returns -1 without hints. The binary search needs beatHints in time order, and a tie goes to the
// earlier hint: 1.5 s between hints at 1 s and 2 s gives index 0.
int BeatTrackerHints::ClosestBeatHintIndex(double time) const {
  if (beatHints.empty()) return -1;
  const auto later = std::upper_bound(beatHints.begin(), beatHints.end(), time,
                                      [](double t, const BeatTrackerBeatHint& h) { return t < h.time; });
  std::size_t g = later == beatHints.end() ? beatHints.size() - 1 : static_cast<std::size_t>(later - beatHints.begin());
  if (g > 0 && std::fabs(time - beatHints[g - 1].time) <= std::fabs(time - beatHints[g].time)) --g;
  return static_cast<int>(g);
}

// Duplicates are kept, so a numerator appears once per signature hint, in ascending order.
std::vector<int> BeatTrackerHints::GetOccurringTimeSigNumerators() const {
  std::vector<int> out;
  for (const auto& h : timeSigHints) out.push_back(h.numerator);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::pair<int, int>> BeatTrackerHints::GetOccurringTimeSignatures() const {
  std::vector<std::pair<int, int>> out;
  for (const auto& h : timeSigHints) out.emplace_back(h.numerator, h.denominator);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<float> BeatTrackerHints::GetOccurringTempi() const {
  std::vector<float> out;
  for (const auto& h : tempoHints) {
    // End markers have tempo 0 and deviation 0, so this test also keeps them out of the division.
    // A tempo of 120 with deviation 1.5 yields 180 and 80.
    if (h.tempo > 0) {
      out.push_back(static_cast<float>(h.tempo * h.deviation));
      out.push_back(static_cast<float>(h.tempo / h.deviation));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Compares with the first non-zero tempo, not with the neighbour, so a slow drift is noticed too.
// End markers are ignored, and an empty list or one of markers only counts as constant; first is
// not dereferenced then.
bool BeatTrackerHints::TempoHintsApproxConstant() const {
  const auto first = std::find_if(tempoHints.begin(), tempoHints.end(), [](const auto& h) { return h.tempo != 0; });
  return std::all_of(tempoHints.begin(), tempoHints.end(), [&](const auto& h) {
    return h.tempo == 0 || std::fabs(h.tempo - first->tempo) <= 0.001;
  });
}

// The longest interval gives the lowest tempo and the shortest the highest. Bars marked by
// downbeats alone are divided by their numerator: downbeats at 0 s and 2 s in 4/4 count as 0.5 s
// per beat, and both results are 120. Fewer than two hints give a pair of zeros.
std::pair<double, double> BeatTrackerHints::ComputeMinAndMaxTempoFromHints() const {
  if (beatHints.size() < 2) return {0.0, 0.0};
  double minInterval = std::numeric_limits<double>::max();
  // This start value keeps the final division defined when no interval is shorter than 3 s.
  double maxInterval = 1e-6;
  auto numeratorAt = [&](int frame) {
    const int n = TimeSigHintNumerator(frame);
    return n != 0 ? n : defaultNumerator;
  };
  bool haveDownbeat = beatHints.front().downbeat;
  double lastDownbeat = beatHints.front().time;
  int barNumerator = haveDownbeat ? numeratorAt(beatHints.front().frame) : 0;
  for (std::size_t i = 1; i < beatHints.size(); ++i) {
    const BeatTrackerBeatHint& previous = beatHints[i - 1];
    const BeatTrackerBeatHint& next = beatHints[i];
    if (next.downbeat) {
      if (haveDownbeat) {
        // The divisor is the numerator in force where the bar began, so a signature that changes
        // on the closing downbeat does not affect the bar before it.
        const double fromBar = (next.time - lastDownbeat) / barNumerator;
        minInterval = std::min(minInterval, fromBar);
        if (fromBar < 3.0) maxInterval = std::max(maxInterval, fromBar);
      }
      // Every downbeat starts the next bar, also the first one met after plain beats.
      haveDownbeat = true;
      lastDownbeat = next.time;
      barNumerator = numeratorAt(next.frame);
    }
    const double interval = next.time - previous.time;
    minInterval = std::min(minInterval, interval);
    // Gaps of 3 s or more count as breaks and not as slow beats. Between two adjacent downbeats
    // the gap is a whole bar, whose share per beat was handled above, so it must not raise the
    // maximum.
    if (interval < 3.0 && !(previous.downbeat && next.downbeat)) maxInterval = std::max(maxInterval, interval);
  }
  return {60.0 / maxInterval, 60.0 / minInterval};
}

// Returns one triple per frame: any beat, downbeat, plain beat. Two hints of different kinds on
// one frame set all three values.
std::vector<std::array<float, 3>> BeatTrackerHints::GetHintsForConditioning(int numFrames, int startFrame) const {
  if (numFrames < 0) throw std::length_error("BeatTrackerHints::GetHintsForConditioning: negative frame count");
  std::vector<std::array<float, 3>> triples(static_cast<std::size_t>(numFrames), std::array<float, 3>{0, 0, 0});
  // The sum is taken in 64 bits, since startFrame plus numFrames can exceed the range of int.
  const std::int64_t end = std::int64_t{startFrame} + numFrames;
  for (const auto& h : beatHints) {
    if (h.frame < startFrame || h.frame >= end) continue;
    auto& t = triples[static_cast<std::size_t>(h.frame - std::int64_t{startFrame})];
    t[0] = 1.0f;
    if (h.downbeat) {
      t[1] = 1.0f;
    } else {
      t[2] = 1.0f;
    }
  }
  return triples;
}

// The downbeat flag must match as well as the time, so a beat at the right moment with the other
// flag does not fulfil the hint.
bool BeatTrackerHints::IsBeatConstraintFulfilled(const std::vector<Beat>& beats, double time, bool downbeat) {
  return std::any_of(beats.begin(), beats.end(),
                     [&](const Beat& b) { return b.downbeat == downbeat && std::fabs(b.time - time) < 0.005; });
}

std::vector<BeatTrackerBeatHint> BeatTrackerHints::GetIgnoredBeatHints(const std::vector<Beat>& beats) const {
  std::vector<BeatTrackerBeatHint> ignored;
  for (const auto& h : beatHints) {
    // Hints before time 0 are passed over and so are not reported as ignored.
    if (h.time >= 0 && !IsBeatConstraintFulfilled(beats, h.time, h.downbeat)) ignored.push_back(h);
  }
  return ignored;
}

// Moves the beat nearest to each hint onto the hint's exact time if it is less than 50 ms away;
// without beats, the hints themselves become the beats. Existing beats keep their downbeat flag.
// EnforceConsistencyWithHints can set it afterwards, because the times are then equal.
void BeatTrackerHints::ResetToClosestHints(std::vector<Beat>& beats) const {
  if (beats.empty()) {
    for (const auto& h : beatHints) {
      if (h.time >= 0) beats.push_back({h.time, h.downbeat, 0, 0});
    }
    return;
  }
  for (const auto& h : beatHints) {
    if (h.time < 0) continue;
    auto it = LowerBoundOfTime(beats.begin(), beats.end(), h.time);
    // The list is not empty here, so stepping back from the end is valid. When two beats are
    // equally near, the later one is taken.
    if (it == beats.end()) {
      --it;
    } else if (it != beats.begin() && std::fabs(h.time - (it - 1)->time) < std::fabs(it->time - h.time)) {
      --it;
    }
    if (std::fabs(it->time - h.time) < 0.05) it->time = h.time;
  }
}

void BeatTrackerHints::EnforceConsistencyWithHints(std::vector<Beat>& beats) const {
  for (const auto& h : beatHints) {
    if (h.time < 0) continue;
    // The times must be exactly equal, which holds for beats that ResetToClosestHints has just
    // moved.
    const auto it = std::find_if(beats.begin(), beats.end(), [&](const Beat& b) { return b.time == h.time; });
    if (it != beats.end()) it->downbeat = h.downbeat;
  }
}

// The three lists are snapped to the same beat times, so a signature and its downbeat hint end on
// one time when both lie within the tolerance.
void BeatTrackerHints::SnapToBeats(std::vector<MetroBeat> beats, double tolerance) {
  auto snap = [&](auto& list, double time) {
    for (auto& h : list) {
      if (std::fabs(h.time - time) < tolerance) h.time = time;
    }
  };
  for (const MetroBeat& b : beats) {
    snap(beatHints, b.time);
    snap(timeSigHints, b.time);
    snap(tempoHints, b.time);
  }
}

// The inferred tempo sections: a walk over the beat hints from one bar start
// (a downbeat hint) to the next, run by a small state machine.
void BeatTrackerHints::AddInferredTempoHints() {
  // Falls back to the default signature, and the 10 ms tolerance lets a signature placed just
  // after its downbeat apply to that downbeat.
  const auto signatureAt = [this](double time) { return ActiveTimeSigHintAtTime(time, kSameTime, true); };
  std::vector<BeatTrackerTempoHint> records;
  const auto section = [&](double time, double tempo) {
    records.push_back({time, beat_time_to_frame(time, framesPerSecond), 1.0, tempo, 1.5});
  };
  // A tempo of 0 closes the section before it, and TempoHint returns that 0 from there on.
  const auto endMarker = [&](double time) {
    records.push_back({time, beat_time_to_frame(time, framesPerSecond), 1.0, 0.0, 0.0});
  };

  const std::size_t count = beatHints.size();
  std::size_t cursor = 0;
  bool walking = true;
  while (walking) {
    while (cursor < count && !beatHints[cursor].downbeat) ++cursor;
    if (cursor == count) break;
    const double barStart = beatHints[cursor].time;
    double last = barStart;  // time of the last accepted hint
    const auto [b, d] = signatureAt(barStart);
    ++cursor;
    // Without a usable signature the bar length is unknown. The cursor has already moved on, so
    // the walk goes to the next downbeat.
    if (b == 0 || d == 0) continue;

    // States 1 to 4 follow single beats and 1, 5, 6 and 7 follow hints that are all downbeats.
    // Setting stop without moving the cursor hands the current hint back to the outer walk, where
    // a downbeat can start a new bar.
    int state = 1;
    int n = 0;
    double e = 0;  // reference interval
    bool stop = false;
    while (!stop) {
      // When the hints run out, no end marker is written, so a section still running stays open to
      // the end.
      if (cursor == count) {
        walking = false;
        break;
      }
      const BeatTrackerBeatHint& h = beatHints[cursor];
      const double o = h.time;
      const auto [u, t] = signatureAt(o);
      const double delta = o - last;
      // Gaps are compared with the first interval of the run: 0.5 s accepts gaps between 0.4 s and
      // 0.625 s, bounds excluded.
      const bool regular = 0.8 * e < delta && delta < 1.25 * e;
      const bool same = u == b && t == d;
      const auto accept = [&] {
        ++cursor;
        last = o;
      };
      switch (state) {
        case 1:  // the first hint after the bar start
          if (!h.downbeat) {
            e = delta, n = 1, accept(), state = 2;
          } else if (same && delta <= 3.0 * b) {
            // The gap may be a whole bar of up to 3 s per beat, which is 12 s in 4/4. Here e holds
            // a bar length, not a beat length.
            e = delta, n = 1, accept(), state = 5;
          } else {
            stop = true;
          }
          break;
        case 2:  // inside the first bar
          if (!regular) {
            ++cursor, stop = true;
            break;
          }
          // n counts the intervals since the bar start. In 4/4 with hints every 0.5 s from a
          // downbeat at 0 s, the downbeat at 2 s makes n 4, which equals b and confirms a tempo of
          // 120 from 0 s.
          ++n;
          if (!h.downbeat) {
            accept();
          } else if (n != b) {
            last = o, stop = true;
          } else {
            section(barStart, 60.0 / e);
            if (same) {
              accept(), state = 3;
            } else {
              // The closing downbeat brings another signature. It is not consumed, and setting
              // last to its time makes delta 0 on the next pass, so state 4 steps back and ends
              // the section at the beat before it.
              last = o, state = 4;
            }
          }
          break;
        case 3:  // the run of beats continues
          if (regular && same) {
            accept();
          } else {
            // Neither the cursor nor last moves, so state 4 sees the same hint with the same
            // delta.
            state = 4;
          }
          break;
        case 4:  // end of a run of beats
        case 7:  // end of a run of bar starts
          // After a long gap the section lasts until the next hint; otherwise it ends at the last
          // accepted one. With beats every 0.5 s up to 4 s, a next hint at 9 s puts the marker at
          // 9 s, and one at 6 s puts it at 4 s. For bar starts e is a whole bar, hence the smaller
          // factor.
          if (delta > (state == 4 ? 8.0 : 2.0) * e) {
            endMarker(o);
          } else {
            // Stepping back also lets the outer walk reuse the last accepted hint, which may be
            // the downbeat that starts the next section.
            --cursor;
            endMarker(beatHints[cursor].time);
          }
          stop = true;
          break;
        case 5:  // a run of bar starts only
          if (!h.downbeat) {
            ++cursor, stop = true;
          } else if (delta > 3.0 * b || !same || !regular) {
            stop = true;
          } else if (++n != 2) {
            accept();
          } else {
            // Two matching bar lengths are needed before a section is written. Downbeats at 0, 2
            // and 4 s in 4/4 give e = 2 and a tempo of 60 * 4 / 2 = 120, starting at the first of
            // them.
            section(barStart, 60.0 * b / e), accept(), state = 6;
          }
          break;
        case 6:  // the run of bar starts continues
          // A plain beat between bar starts also ends this run, since e measures bars.
          if (regular && same && h.downbeat) {
            accept();
          } else {
            state = 7;
          }
          break;
      }
    }
  }

  // An end marker and a section that starts at the same time leave only the section, because the
  // marker was recorded first.
  DropRepeats(records, [](const auto& a, const auto& b) { return a.tempo == b.tempo; });

  // Sections that start while an existing tempo is in force give way to it; the
  // tempo of the last one dropped fills the next existing end marker.
  if (!records.empty() && !tempoHints.empty()) {
    std::size_t j = 0;
    double inForce = 0;  // m: tempo of the last existing hint stepped over, before any fill
    double carried = 0;  // l: tempo of the last dropped section
    std::vector<BeatTrackerTempoHint> kept;
    for (const auto& r : records) {
      // Both lists are in time order, so j only moves forward and each existing hint is stepped
      // over once.
      while (j < tempoHints.size() && tempoHints[j].time <= r.time) {
        inForce = tempoHints[j].tempo;
        if (tempoHints[j].tempo == 0 && carried != 0) {
          // Existing 100 at 0 s with a marker at 10 s, and records 120 at 5 s and 0 at 20 s: the
          // 120 is dropped and carried, the marker at 10 s becomes 120, and the record at 20 s is
          // kept to end it.
          tempoHints[j].tempo = carried;
          tempoHints[j].deviation = 1.5;
          carried = 0;
        }
        ++j;
      }
      if (inForce == 0) {
        kept.push_back(r);
      } else {
        // A dropped end marker sets this to 0, so a section that ended before the existing tempo
        // did is not carried past it.
        carried = r.tempo;
      }
    }
    records = std::move(kept);
  }
  // AddTempoHint keeps the list sorted and updates an existing hint within 10 ms of a record.
  for (const auto& r : records) AddTempoHint(r.time, r.tempo, r.deviation, r.weight);

  // The deviation is compared too, so a hint that repeats the tempo with another deviation stays.
  DropRepeats(tempoHints, [](const auto& a, const auto& b) { return a.tempo == b.tempo && a.deviation == b.deviation; });
}
