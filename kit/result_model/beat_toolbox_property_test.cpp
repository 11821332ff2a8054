// Seeded random beat and onset lists through every list-making function of
// the toolbox: each answer is sorted, finite and inside its stated range (and
// each call returns, which the test's own end shows).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kit/result_model/beat_list.h"
#include "kit/result_model/result_tempo.h"
#include "kit/result_model/tempo_grid.h"

namespace {

using Beats = std::vector<MetroBeat>;

// Beats at least 0.1 s apart (what CheckAndRepairBeatList leaves), with runs
// of steady tempo and jumps; onsets anywhere, sometimes denser than any
// tolerance used here.
struct Material {
  Beats beats;
  Beats onsets;
  double duration = 0;
};

// Turns one seed into a stream of values. Each call uses up part of the stream, so adding,
// removing or moving a draw changes the material and arguments of what follows under the same
// seed.
class Draw {
 public:
  explicit Draw(unsigned seed) : rng_(seed) {}
  double Uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // Builds beats by stepping t on, then a duration that ends behind them, then onsets inside that
  // duration. Both counts may be 0, so empty lists are part of the material.
  Material Next() {
    Material m;
    double t = Uniform(0, 2);
    double interval = Uniform(0.1, 1.5);
    const int count = Int(0, 60);
    for (int i = 0; i < count; ++i) {
      m.beats.emplace_back(t, Uniform(-1, 1), Uniform(0, 1));
      // About one step in ten starts a new tempo; the steps between stay within 10 percent of the
      // current interval.
      if (Int(0, 9) == 0) interval = Uniform(0.1, 1.5);
      // The floor holds the 0.1 s spacing: an interval of 0.1 drawn with 0.9 would give 0.09.
      t += std::max(0.1, interval * Uniform(0.9, 1.1));
    }
    m.duration = (m.beats.empty() ? 0 : m.beats.back().time) + Uniform(0.01, 3);
    // About one list in four may hold up to 400 onsets; the rest stop at 60.
    const int onsets = Int(0, 3) == 0 ? Int(0, 400) : Int(0, 60);
    for (int i = 0; i < onsets; ++i) m.onsets.emplace_back(Uniform(0, m.duration), -1, Uniform(0, 1));
    // The onsets are drawn in random order, while the functions under test search sorted lists.
    std::sort(m.onsets.begin(), m.onsets.end(), [](const MetroBeat& a, const MetroBeat& b) { return a.time < b.time; });
    return m;
  }

 private:
  std::mt19937 rng_;
};

// A template, since beats, tempo changes and signature changes are separate types, of which only
// the time member is used here. An empty list passes. A failed ASSERT leaves this helper and not
// the calling test, so later checks still run.
template <class List>
void ExpectWellFormed(const List& list, double lo, double hi, const std::string& what) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    ASSERT_TRUE(std::isfinite(list[i].time)) << what << " #" << i;
    ASSERT_GE(list[i].time, lo) << what << " #" << i;
    ASSERT_LE(list[i].time, hi) << what << " #" << i;
    if (i > 0) {
      // Equal neighbours are allowed: sorted does not mean strictly rising.
      ASSERT_LE(list[i - 1].time, list[i].time) << what << " #" << i;
    }
  }
}

// As a bound it leaves only order and finiteness to be checked, for lists with no stated range.
constexpr double kAny = 1e300;

TEST(BeatToolboxProperty, ListsStaySortedFiniteAndInRange) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    Draw draw(seed);
    const Material m = draw.Next();
    const Beats& beats = m.beats;
    const Beats& onsets = m.onsets;
    const double d = m.duration;
    const double tol = draw.Uniform(0.005, 0.05);
    // from may lie before 0 and to may lie beyond the duration, up to twice as far, so range
    // handling is tried outside the list as well. to does not fall below from.
    const double from = draw.Uniform(-1, d);
    const double to = from + draw.Uniform(0, d);
    // Names the seed in each failure; with the same standard library it draws the same case again.
    const std::string at = "seed " + std::to_string(seed) + ": ";

    Beats snapped = beats;
    SnapBeatsToOnsets(onsets, snapped, tol);
    ExpectWellFormed(snapped, -kAny, kAny, at + "snap");
    // Each in-place edit starts from a fresh copy, so no result feeds the next.
    snapped = beats;
    SnapBeatsToStrongOnsets(onsets, snapped, tol);
    ExpectWellFormed(snapped, -kAny, kAny, at + "strong snap");
    snapped = beats;
    SnapBeatsToOnsetsInRange(onsets, snapped, from, to, tol);
    ExpectWellFormed(snapped, -kAny, kAny, at + "snap in range");
    Beats weighted = beats;
    ComputeOnsetWeightsForBeats(onsets, weighted, 0.25);
    // Onset weights and starting beat weights are both drawn from [0, 1], and the triangle factor
    // does not exceed 1, so the range must hold whether a weight was replaced or left alone.
    for (const MetroBeat& b : weighted) ASSERT_TRUE(b.onsetWeight >= 0 && b.onsetWeight <= 1) << at << "weights";

    ExpectWellFormed(BeatsShiftedByHalfBeatInterval(beats, d), 0, d, at + "offbeats");
    // The onsets lie in [0, d] too, so snapping cannot carry an offbeat out of the range.
    ExpectWellFormed(BeatsShiftedByHalfBeatIntervalSnappedToOnsets(beats, onsets, d, tol), 0, d, at + "offbeats on onsets");
    Beats shifted;
    ShiftBeatsByIbiFractionInRange(beats, from, to, draw.Uniform(-3, 3), shifted);
    ExpectWellFormed(shifted, from, to, at + "fraction shift");

    ExpectWellFormed(HalfTempoBeats(beats, seed % 2 == 0), -kAny, kAny, at + "half");
    CMetroAnalyzerHints hints;
    hints.AddBeatHint(draw.Uniform(0, d), draw.Uniform(-1, 3), false);
    ExpectWellFormed(HalfTempoBeatsWithHints(beats, hints), -kAny, kAny, at + "half with hints");
    ExpectWellFormed(ReplaceSectionByHalfTempo(beats, from, to, draw.Uniform(0, d), 10), -kAny, kAny, at + "half section");
    ExpectWellFormed(ReplaceSectionByDoubleTempo(beats, from, to, 600), -kAny, kAny, at + "double section");
    ExpectWellFormed(ReplaceSectionByDoubleTempoSnapNewBeats(beats, onsets, from, to, tol, 600), -kAny, kAny,
                     at + "double section on onsets");
    ExpectWellFormed(DoubleTempoBeats(beats, d, 990), -kAny, kAny, at + "double");
    ExpectWellFormed(DoubleTempoBeatsSnappedToOnsets(beats, onsets, d, tol), -kAny, kAny, at + "double on onsets");
    ExpectWellFormed(AvgTempoBeats(beats, d, seed % 2 == 0), 0, d, at + "average");
    ExpectWellFormed(AvgTempoBeats2(beats, d, draw.Uniform(0, 1), seed % 3 == 0 ? 0.5 : 0, 0.02), 0, kAny,
                     at + "least-squares average");

    const int num = draw.Int(1, 4);
    const int den = draw.Int(1, 4);
    const int phase = draw.Int(-1, 8);
    // Even seeds pass 0 as the upper time, odd ones the duration; the result may reach whichever
    // is later, the last beat or that time.
    const double upper = seed % 2 == 0 ? 0 : d;
    const double last = beats.empty() ? 0 : beats.back().time;
    ExpectWellFormed(ScaledTempoBeats(beats, num, den, phase, seed % 3 == 0 ? 0 : d, upper, 0.01), 0,
                     std::max(last, upper), at + "scaled");
    ExpectWellFormed(ScaledTempoBeatsSnappedToOnsets(beats, num, den, phase, onsets, 0, tol), -kAny, kAny,
                     at + "scaled on onsets");
    // An empty list has no beat to hold fixed, and Int(0, -1) would break the distribution's
    // requirement that lo is not above hi.
    if (!beats.empty()) {
      const auto fixed = beats.begin() + draw.Int(0, static_cast<int>(beats.size()) - 1);
      ExpectWellFormed(ScaledTempoBeatsSimple(beats.begin(), beats.end(), fixed, draw.Uniform(0.5, 2)), -kAny, kAny,
                       at + "scaled around a beat");
    }

    Beats moved = beats;
    // The target may lie half a second outside either end, and the list must still end up within
    // [0, d].
    MoveSingleBeat(moved, draw.Uniform(0, d), draw.Uniform(-0.5, d + 0.5), d, 0.05);
    ExpectWellFormed(moved, 0, d, at + "move");
    moved = beats;
    // Indices run from -1 to 60 while a list holds 60 beats at most, so both kinds of invalid
    // index can occur.
    MoveSingleBeatAtIndex(moved, draw.Int(-1, 60), draw.Uniform(-0.5, d + 0.5), d, 0.05, false);
    ExpectWellFormed(moved, 0, d, at + "move by index");
    ExpectWellFormed(CreateBeatListForConstTempoSnappedToOnsets(draw.Uniform(40, 240), draw.Uniform(0, d), onsets, d, tol),
                     -tol, d, at + "constant grid");
    Beats longer = beats;
    AppendConstantTempoBeats(draw.Int(0, 20), longer);
    ExpectWellFormed(longer, 0, kAny, at + "append");
    Beats cut = beats;
    // Up to twice the duration, so over the seeds lists are both shortened and extended.
    const double end = draw.Uniform(0, 2 * d);
    AdjustBeatListLength(end, cut);
    if (beats.size() >= 2) ExpectWellFormed(cut, 0, std::max(end, last), at + "length");
    if (from < to) ExpectWellFormed(AdjustBeatListRange(from, to, beats, 0.02), from, to, at + "range");

    // The one unsorted input in this test: repairing has to restore the order that the other
    // functions rely on.
    Beats shuffled = beats;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(seed));
    CheckAndRepairBeatList(shuffled);
    ExpectWellFormed(shuffled, 0, kAny, at + "repair");
    Beats loop = beats;
    EnforceVariableTempoLoop(loop, d);
    ExpectWellFormed(loop, 0, d, at + "loop");
    Beats smoothed = beats;
    RemoveMiniTempoChangesInPlace(smoothed, from, to, tol);
    ExpectWellFormed(smoothed, 0, kAny, at + "mini tempo changes");
    Beats rounded = beats;
    RoundToIntegerTempoInPlace(rounded, from, to, 0.01);
    ExpectWellFormed(rounded, 0, kAny, at + "whole tempi");

    const std::vector<MetroSignTimeNode> signs = {{0, -1, eMetroSign4_4}, {d / 2, -1, eMetroSign6_8}};
    const std::vector<MetroTempoNode> qpm = QPMTempoListFromBeats(beats, signs, from, to, seed % 2 == 0, false);
    ExpectWellFormed(qpm, -kAny, kAny, at + "QPM list");
    for (const MetroTempoNode& node : qpm) ASSERT_TRUE(std::isfinite(node.tempo) && node.tempo > 0) << at;
    std::vector<MetroTempoNode> curve = RawTempoListFromBeats(beats, true, 0, d);
    // Must run before curve is handed to ConvertTempoToQPM for conversion. from can be negative
    // and is raised to 0; should to be below 0 as well, only an empty list passes.
    ExpectWellFormed(CreateBeatsFromTempoCurveForwardFromTime(curve, std::max(from, 0.0), to, 5e-5, 960),
                     std::max(from, 0.0), to, at + "tempo curve");
    ConvertTempoToQPM(curve, signs);
    ExpectWellFormed(curve, -kAny, kAny, at + "tempo in QPM");
  }
}

// Results drawn the same way through the whole-result edits: beats, tempo
// changes and signature changes stay sorted and finite, committed beat lists
// inside [0, duration].
TEST(BeatToolboxProperty, ResultEditsKeepResultsWellFormed) {
  const MetroSignature signatures[] = {eMetroSign3_4, eMetroSign4_4, eMetroSign6_8, eMetroSign2_2};
  for (unsigned seed = 1; seed <= 150; ++seed) {
    Draw draw(seed);
    const Material m = draw.Next();
    CMetroResult result(m.duration, false);
    result.duration = m.duration;
    result.beatList = m.beats;
    result.onsetList = m.onsets;
    result.signTimeList = {{0, -1, signatures[draw.Int(0, 3)]}};
    if (draw.Int(0, 1) == 1) result.signTimeList.emplace_back(m.duration / 2, -1, signatures[draw.Int(0, 3)]);
    // About three in four results that have beats get a downbeat, placed exactly on one of them.
    if (!m.beats.empty() && draw.Int(0, 3) != 0) {
      result.downbeatPosition = m.beats[static_cast<std::size_t>(draw.Int(0, static_cast<int>(m.beats.size()) - 1))].time;
    }
    if (draw.Int(0, 1) == 1) result.swingList = {{0, -1, draw.Uniform(0.5, 0.75)}};
    // These two hints give the hint snap and the locked-beat reset further down something to act
    // on.
    result.hints.AddBeatHint(draw.Uniform(0, m.duration), 0, false);
    result.hints.AddLockRangeHint(draw.Uniform(0, m.duration), draw.Uniform(0, 3));
    const double d = m.duration;
    const double from = draw.Uniform(0, d);
    const double to = from + draw.Uniform(0, d);
    const std::string at = "seed " + std::to_string(seed) + ": ";
    const auto check = [&](const CMetroResult& r, double lo, double hi, const std::string& what) {
      ExpectWellFormed(r.beatList, lo, hi, at + what + " beats");
      ExpectWellFormed(r.tempoList, -kAny, kAny, at + what + " tempo");
      ExpectWellFormed(r.signTimeList, -kAny, kAny, at + what + " signatures");
      for (const MetroTempoNode& node : r.tempoList) ASSERT_FALSE(std::isnan(node.tempo)) << at << what;
      ASSERT_FALSE(std::isnan(r.downbeatPosition)) << at << what;
    };

    // Hands each edit its own copy of the same result, so the edits stay independent and their
    // order matters only for the random values drawn.
    const auto edited = [&](auto edit) {
      CMetroResult copy = result;
      edit(copy);
      return copy;
    };
    check(edited([&](CMetroResult& r) { ConvertResultToAvgTempo(r, 0.5, seed % 2 == 0 ? 0.5 : 0); }), 0, d, "average");
    check(edited([&](CMetroResult& r) { ConvertResultToHalfTempo(r, seed % 2 == 0); }), 0, d, "half");
    check(edited([&](CMetroResult& r) { ConvertResultToHalfTempoKeepDownbeat(r); }), 0, d, "half keeping downbeat");
    check(edited([&](CMetroResult& r) { ConvertResultToDoubleTempo(r, seed % 2 == 0); }), 0, d, "double");
    check(edited([&](CMetroResult& r) { ConvertResultToScaledTempo(r, draw.Int(1, 4), draw.Int(1, 4), -1, true); }), 0,
          d, "scaled");
    check(edited([&](CMetroResult& r) { ClampTempo(r, 75, 150); }), 0, kAny, "clamp");
    check(edited([&](CMetroResult& r) { ReduceTempoEvents(r, draw.Int(1, 4)); }), 0, kAny, "tempo spans");
    // Drawn outside the edit because the upper bound d * factor needs the same value.
    const double factor = draw.Uniform(0.5, 2);
    check(edited([&](CMetroResult& r) { StretchByTimeFactor(r, factor); }), 0, d * factor, "stretch");
    check(edited([&](CMetroResult& r) { ShiftBeatsByHalfBeatInterval(r); }), 0, d, "offbeats");
    check(edited([&](CMetroResult& r) { ShiftDownbeatPositionByBeats(r, draw.Int(0, 5), seed % 2 == 0); }), 0, kAny,
          "downbeat steps");
    check(edited([&](CMetroResult& r) { SnapBeatsInResult(r, from, to, 0.05); }), 0, kAny, "snap");
    check(edited([&](CMetroResult& r) { SnapBeatsInResultToHints(r, from, to, 0.05); }), 0, kAny, "snap to hints");
    // A second result made from the same material, serving as the reference for the locked reset
    // and as the first argument of the merge.
    const CMetroResult reference = edited([&](CMetroResult& r) { ConvertResultToAvgTempo(r, 0.5, 0); });
    check(edited([&](CMetroResult& r) { ResetLockedBeatsInResult(r, reference, 0.05); }), 0, kAny, "locked");
    check(edited([&](CMetroResult& r) { MergeResults(reference, r, from, to, 0, draw.Uniform(60, 200)); }), 0, kAny,
          "merge");
  }
}

}  // namespace
