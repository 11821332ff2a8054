/*
 * Pins down the scores of the comparison metrics on tiny hand-made results whose values can be
 * worked out on paper. Beats and Chords turn a list of times into a CMetroResult, and a metric is
 * then called with the result to judge, the reference, a window start and a window length; 0, 0
 * takes in the whole piece. What an empty side gives, be it -1, 0 or a penalty, differs between
 * metrics, so the tests fix it case by case.
 */
#include "kit/result_model/metro_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "kit/result_model/testing/chords.h"

namespace {

CMetroResult Beats(std::initializer_list<double> times, double duration) {
  CMetroResult r(duration, false);
  for (double t : times) r.beatList.emplace_back(t, -1, 1);
  return r;
}

using kit_result_testing::Chord;

const CHarmAnlsChordForMetro C = Chord(0, {0, 4, 7});
const CHarmAnlsChordForMetro Am = Chord(9, {0, 3, 7});
const CHarmAnlsChordForMetro G = Chord(7, {0, 4, 7});
const CHarmAnlsChordForMetro None{CHarmAnlsChord_Undef};

// A chord holds until the next node or, for the last one, until the duration: {0, C}, {2, Am}, {4,
// G} with duration 6 gives 2 seconds each.
CMetroResult Chords(std::initializer_list<std::pair<double, CHarmAnlsChordForMetro>> chords, double duration) {
  CMetroResult r(duration, false);
  for (const auto& [t, c] : chords) r.chordList.emplace_back(t, -1, c);
  return r;
}

TEST(Metrics, NamesAndThresholds) {
  std::unique_ptr<CMetroMetric> metrics[] = {
      std::make_unique<CCompareTempoCurve>(),          std::make_unique<CCompareBeatDistance>(-1),
      std::make_unique<CCompareBeatsCemgil>(0.0016),   std::make_unique<CCompareBeatsFMeasure>(0.07),
      std::make_unique<CCompareChordsFMeasure>(0.5),   std::make_unique<CCompareChordsCSR_OLD>(0),
      std::make_unique<CCompareChordsCSR>(0),          std::make_unique<CCompareChordsMostFailing>(),
      std::make_unique<CMetroMetric_SignTimeFMeasure>(0.1)};
  // A threshold of 2 is this table's mark for a metric that must never pass; the loop below
  // recognises it by testing for less than 2.
  const struct { const char* name; double good, veryGood; } expected[] = {
      {"TempoCurveL1 (\u0394BPM)", 2, 2}, {"BeatDistance (\u0394Sec)", 2, 2}, {"Cemgil", 0.85, 0.95},
      {"F-Measure", 0.9, 0.99}, {"Chords F-measure", 0.7, 0.85}, {"Chord Symbol Recall", 0.8, 0.95},
      {"Chord Symbol Recall", 0.8, 0.95}, {"Most Failing Chord List", 2, 2}, {"SignTime", 0.9, 0.99}};
  for (std::size_t i = 0; i < std::size(metrics); ++i) {
    const auto& m = *metrics[i];
    EXPECT_STREQ(m.Name(), expected[i].name);
    EXPECT_TRUE(m.IsValid());
    // Strict thresholds; "never" metrics fail even far above.
    EXPECT_FALSE(m.IsGood(expected[i].good)) << m.Name();
    EXPECT_EQ(m.IsGood(expected[i].good + 1e-9), expected[i].good < 2) << m.Name();
    EXPECT_FALSE(m.IsVeryGood(expected[i].veryGood)) << m.Name();
    EXPECT_EQ(m.IsVeryGood(expected[i].veryGood + 1e-9), expected[i].veryGood < 2) << m.Name();
    std::unique_ptr<CMetroMetric> copy(m.Clone());
    EXPECT_STREQ(copy->Name(), m.Name());
  }
}

TEST(Metrics, TempoCurve) {
  CMetroResult a(10, false), b(10, false);
  a.AddTempo(0, 120, -1);
  b.AddTempo(0, 120, -1);
  CCompareTempoCurve metric;
  EXPECT_EQ(metric(a, b, 0, 0), 0);
  b.AddTempo(5, 100, -1);  // 20 BPM apart over half of the window
  // Mean gap over the window: 5 s at 0 and 5 s at 20 BPM give 100 / 10 = 10.
  EXPECT_DOUBLE_EQ(metric(a, b, 0, 0), 10);
  EXPECT_DOUBLE_EQ(metric(a, b, 5, 2), 20);
  // A result without tempo nodes scores 100 here; averaging b against zero from 3 to 7 would give
  // 110.
  EXPECT_EQ(metric(CMetroResult(10, false), b, 3, 4), 100);
  // The helper returns the area, not the mean: from 4 to 6 only the last second differs, 1 s * 20
  // BPM = 20.
  EXPECT_DOUBLE_EQ(AreaBetweenMetroResultTempoCurves(a.tempoList, b.tempoList, 4, 2), 20);
}

TEST(Metrics, BeatsAgainstThemselvesAndOthers) {
  const CMetroResult a = Beats({0, 0.5, 1, 1.5, 2}, 2.5);
  CCompareBeatDistance distance(1000);
  EXPECT_EQ(distance(a, a, 0, 0), 0);
  EXPECT_EQ(distance.maxDistance, 0);
  EXPECT_EQ(CCompareBeatsCemgil(0.0016)(a, a, 0, 0), 1);
  for (const double tolerance : {0.001, 0.07}) EXPECT_EQ(CCompareBeatsFMeasure(tolerance)(a, a, 0, 0), 1);
  EXPECT_EQ(CMetroCompareBeatsAccuracy(0.05).Compare(a, a), 5);

  // Shifted by 0.1 s: distances of 0.1 everywhere but at the ends.
  const CMetroResult b = Beats({0.1, 0.6, 1.1, 1.6, 2.1}, 2.5);
  EXPECT_DOUBLE_EQ(distance(b, a, 0, 0), 0.1);
  EXPECT_DOUBLE_EQ(distance.minDistance, 0.1);
  CCompareBeatsFMeasure f(0.07);
  // The shift of 0.1 exceeds the tolerance of 0.07, so all five reference beats are missed and all
  // five result beats are false alarms.
  EXPECT_EQ(f(b, a, 0, 0), 0);
  EXPECT_EQ(f.misses.size(), 5u);
  EXPECT_EQ(f.falseAlarms.size(), 5u);
  EXPECT_DOUBLE_EQ(CCompareBeatsFMeasure(0.2)(b, a, 0, 0), 1);
  // Half of the reference beats found: recall 0.5, precision 1.
  const CMetroResult half = Beats({0, 1, 2}, 2.5);
  CCompareBeatsFMeasure g(0.07);
  // The beats at 0, 1 and 2 hit; those at 0.5, 1.5 and 2.5 are missed. The one at 2.5 lies exactly
  // on the duration and still counts.
  EXPECT_NEAR(g(half, Beats({0, 0.5, 1, 1.5, 2, 2.5}, 2.5), 0, 0), 2 * 0.5 / 1.5, 1e-12);
  EXPECT_EQ(g.hits.size(), 3u);
  EXPECT_EQ(g.misses.size(), 3u);
  EXPECT_TRUE(g.falseAlarms.empty());

  // Empty lists and windows.
  const CMetroResult none(3, false);
  EXPECT_EQ(distance(none, a, 0, 0), 1000);
  // The empty sides are not symmetric for this metric: no result beats gives -1, no reference
  // beats gives 0.
  EXPECT_EQ(CCompareBeatsCemgil(0.0016)(none, a, 0, 0), -1);
  EXPECT_EQ(CCompareBeatsCemgil(0.0016)(a, none, 0, 0), 0);
  EXPECT_EQ(CCompareBeatsCemgil(0.0016)(a, a, 10, 1), -1) << "two empty windows";
  EXPECT_EQ(CCompareBeatsFMeasure(0.07)(Beats({5}, 6), a, 0, 3), 0) << "no result beat in the window";
  EXPECT_EQ(CMetroCompareBeatsAccuracy(0.05).Compare(none, a), 0);
}

TEST(Metrics, BeatAccuracyCounting) {
  const CMetroCompareBeatsAccuracy accuracy(0.1);
  const std::vector<MetroBeat> a{{0.05, -1, 1}, {1, -1, 1}, {2, -1, 1}};
  // 0.02 - 0.1 would be negative, so the search starts at 0 and still finds the beat at 0.05.
  EXPECT_EQ(accuracy._find_close(a, 0.02, 0.1), 1);  // lower bound 0
  EXPECT_EQ(accuracy._find_close(a, 1.05, 0.1), 1);
  EXPECT_EQ(accuracy._find_close(a, 1.5, 0.1), 0);
  const std::vector<MetroBeat> b{{-1, -1, 1}, {0.04, -1, 1}, {1.05, -1, 1}, {1.5, -1, 1}, {2.05, -1, 1}, {3, -1, 1}};
  EXPECT_EQ(accuracy.Compare(a, b), 3);
}

TEST(Metrics, ChordFMeasure) {
  const CMetroResult ref = Chords({{0, C}, {2, Am}, {4, G}}, 6);
  // A wrong label close to a reference chord, such as G at 2.1 against Am at 2, lowers recall
  // only; it is not counted as a false alarm.
  CCompareChordsFMeasure metric(0.5);
  EXPECT_EQ(metric(ref, ref, 0, 0), 1);
  // Two of three reference chords found, nothing extra: recall 2/3, precision 1.
  EXPECT_NEAR(metric(Chords({{0.2, C}, {2.1, G}, {4, G}}, 6), ref, 0, 0), 0.8, 1e-12);
  EXPECT_EQ(metric(Chords({{0, None}}, 6), Chords({{0, None}}, 6), 0, 0), 0);
  EXPECT_EQ(metric(ref, CMetroResult(6, false), 0, 0), -1);
  EXPECT_EQ(metric(CMetroResult(6, false), ref, 0, 0), 0);
  // A result chord far from every reference chord is a false alarm: recall 1, precision 3/4.
  EXPECT_NEAR(metric(Chords({{0, C}, {1, G}, {2, Am}, {4, G}}, 6), ref, 0, 0), 2 * 0.75 / 1.75, 1e-12);
}

TEST(Metrics, ChordSymbolRecall) {
  const CMetroResult ref = Chords({{0, C}, {2, Am}, {4, G}}, 6);
  CCompareChordsCSR csr(0);
  EXPECT_EQ(csr(ref, ref, 0, 0), 1);
  EXPECT_EQ(csr.chordStats.size(), 3u);
  EXPECT_EQ(csr.chordStats[Am].totalTime, 2);
  EXPECT_EQ(csr.chordStats[Am].matchedTime, 2);
  CMetroResult shortRef = ref;
  shortRef.duration = 3;  // ends half-way and agrees before
  // Past 3 s the reference has no chord, so 3 of 6 seconds match and the other 3 are booked under
  // None.
  EXPECT_DOUBLE_EQ(csr(ref, shortRef, 0, 0), 0.5);
  EXPECT_EQ(csr.chordStats[None].totalTime, 3);
  EXPECT_EQ(csr(CMetroResult(6, false), ref, 0, 0), -1);
  EXPECT_EQ(csr(ref, ref, 6, 0), -1) << "window of length 0";

  // This variant rounds to four decimals, so 2/3 comes back as 0.6667. Two undefined sides agree
  // and score 1, unlike in the chord F-measure.
  CCompareChordsCSR_OLD old(0);
  EXPECT_EQ(old(ref, ref, 0, 0), 1);
  // 2 of 3 seconds matched.
  EXPECT_DOUBLE_EQ(old(Chords({{0, C}, {1, Am}}, 3), Chords({{0, C}, {2, Am}}, 3), 0, 0), 0.6667);
  EXPECT_EQ(old(Chords({{0, None}}, 3), Chords({{0, None}}, 3), 0, 0), 1);
  EXPECT_EQ(old(ref, Chords({{0, None}}, 3), 0, 0), -1);
  EXPECT_EQ(old(Chords({{0, C}}, 3), ref, 0, 0), -1) << "no usable segment";
  EXPECT_EQ(old(Chords({{0, None}, {1, None}}, 3), ref, 0, 0), -1) << "no defined chord";
}

TEST(Metrics, MostFailingChordsAddUpAcrossCalls) {
  const CMetroResult ref = Chords({{0, C}, {2, Am}, {4, G}, {6, None}}, 6);
  const CMetroResult result = Chords({{0, C}, {2, C}, {4, G}, {6, None}}, 6);
  CCompareChordsMostFailing metric;
  EXPECT_EQ(metric(result, ref, 0, 0), 1);
  ASSERT_EQ(metric.failingChords.size(), 1u);
  EXPECT_EQ(metric.failingChords[0].totalTime, 2);
  EXPECT_EQ(metric.failingChords[0].failingTime, 2);
  // The same object keeps adding: 2 + 2 = 4 seconds. Separate totals need separate metric objects.
  metric(result, ref, 0, 0);
  EXPECT_EQ(metric.failingChords[0].totalTime, 4);
  EXPECT_EQ(metric.failingChords[0].failingTime, 4);
  EXPECT_EQ(metric(CMetroResult(), ref, 0, 0), 0);
}

TEST(Metrics, SignTimeFMeasure) {
  CMetroResult ref(10, false), result(10, false);
  ref.AddSignTime(0, eMetroSign4_4, -1);
  ref.AddSignTime(4, eMetroSign3_4, -1);
  // 3.98 is within 0.1 of the 3/4 at 4 and hits. 4.05 is near too but has the wrong signature, and
  // counts neither as a hit nor as a false alarm. Precision 2/3 and recall 1 give 0.8.
  result.signTimeList = {{0, -1, eMetroSign4_4},
                         {3.98, -1, eMetroSign3_4},   // just before its counterpart
                         {4.05, -1, eMetroSign4_4},   // next, another signature
                         {8, -1, eMetroSign4_4}};     // far from every reference node
  CMetroMetric_SignTimeFMeasure metric(0.1);
  EXPECT_EQ(metric(ref, ref, 0, 0), 1);
  EXPECT_NEAR(metric(result, ref, 0, 0), 0.8, 1e-12);  // 2 hits, 1 false alarm
  EXPECT_EQ(metric(CMetroResult(10, false), ref, 0, 0), 0);
  EXPECT_EQ(metric(ref, CMetroResult(10, false), 0, 0), -1);
}

TEST(Metrics, SimplifiedChords) {
  const CMetroResult r = Chords({{0, Chord(0, {0, 4, 7, 10}, 4)}, {1, Chord(2, {0, 3, 6})}, {2, None}}, 3);
  // Simplifying drops the seventh and the bass, turns a diminished triad into a minor one and
  // leaves an undefined chord undefined.
  const CMetroResult s = SimplifyChords()(r);
  EXPECT_EQ(s.chordList[0].chord.intervals, (CSemitones{0, 4, 7}));
  EXPECT_EQ(s.chordList[0].chord.bass, CChordLite::kNoBass);
  EXPECT_EQ(s.chordList[1].chord.intervals, (CSemitones{0, 3, 7}));
  EXPECT_TRUE(s.chordList[2].chord.IsUndef());
  EXPECT_EQ(r.chordList[0].chord.intervals, (CSemitones{0, 4, 7, 10})) << "the original stays";
}

}  // namespace
