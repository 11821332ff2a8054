/*
 * Checks the beat detector at two levels. The smaller tests call the free functions that snap
 * beats, settle the octave, apply hints and pin loops on results built by hand. The larger ones go
 * through the detector itself, either handing it transient lists so that no audio is needed, or
 * feeding synthetic audio through a ring and comparing runs with and without concurrentTransients.
 * In both, options and hints are set first, Setup follows, and the result is read after
 * post-processing.
 */
#include "kit/beat_tracking/classic/hmm_beat_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kit/analysis/modules/testing/onset_network.h"
#include "kit/result_model/beat_list.h"

namespace {

constexpr double kRate = 44100.0;

// A detector set up on an empty ring, fed transient lists directly.
struct Fixture {
  Fixture() {
    ring.Configure(1 << 16, 1, 0);
    detector = std::make_unique<CMetroHMMBeatDetector>();
  }
  // Kept out of the constructor so that a test can set hints or option keys first, as
  // ATempoHintKeepsTheOctave does.
  void Setup() { detector->Setup(ring, kRate); }
  // Declared before the detector and so destroyed after it, because Setup hands the detector a
  // reference to this ring.
  CMultiDimRingBuffer<float> ring;
  std::unique_ptr<CMetroHMMBeatDetector> detector;
};

// Clicks from `first` up to but not including `end`, at positions rounded to whole frames at
// kRate: Clicks(0, 0.5, 1.4) gives frames 0, 22050 and 44100. The strength fills two fields, so a
// test that sets `weight` afterwards changes just one of them.
CTransients Clicks(double first, double interval, double end, float strength = 1.0f) {
  CTransients list;
  for (double t = first; t < end; t += interval) list.push_back({static_cast<std::int64_t>(std::llround(t * kRate)), strength, 100, strength});
  return list;
}

// Times come from a multiplication rather than a running sum, so rounding errors don't build up
// along the list.
std::vector<MetroBeat> Evenly(double first, double interval, int count) {
  std::vector<MetroBeat> beats;
  for (int i = 0; i < count; ++i) beats.emplace_back(first + i * interval, -1.0, 1.0);
  return beats;
}

// Needs at least two beats, since the divisor is the number of gaps; callers assert the size
// first. Only the two end beats count, so a beat displaced in between doesn't change the mean.
double MeanInterval(const std::vector<MetroBeat>& beats) {
  return (beats.back().time - beats.front().time) / static_cast<double>(beats.size() - 1);
}

class Provider : public CMetroAdditionalOnsetProvider {
 public:
  void AnalysisFinished() override { ++finished; }
  // Both ends of the range are inclusive, and matches are appended to whatever the caller's list
  // already holds.
  void OnsetsBetween(std::vector<MetroBeat>& onsets, double from, double to) override {
    for (const MetroBeat& o : mine)
      if (o.time >= from && o.time <= to) onsets.push_back(o);
  }
  std::vector<MetroBeat> mine;
  int finished = 0;
};

TEST(HMMBeatDetector, ConstructionAndOptionKeys) {
  CMetroHMMBeatDetector d;
  // The classic preset reaches the filter; the constructor's own settings.
  EXPECT_EQ(d.onsetFilter.leftDistance, 0.3);
  EXPECT_EQ(d.onsetFilter.rightDistance, 0.2);
  EXPECT_EQ(d.onsetFilter.minimumTime, 0.03);
  EXPECT_EQ(d.transientModule.serviceCount, 4);
  EXPECT_EQ(d.beatHMM.Lookback(), 1200);
  EXPECT_EQ(d.earlyStrongOnsetMaxLength, 0.0);

  // SetValueForKey takes an untyped pointer, so the type of each variable has to match what its
  // key reads: a bool for the switches, a double for times and deviations.
  const bool no = false, yes = true;
  const double half = 0.5, twelve = 12.5, sd = 3.0;
  EXPECT_EQ(d.SetValueForKey("CWMetroEarlyStrongOnsetIsDownbeat", &no), CMetroBase::kKeyTaken);
  EXPECT_EQ(d.earlyStrongOnsetMaxLength, 30.0);  // whatever the value
  // This has to come after the key above, which sets the length to 30 by itself; the explicit 12.5
  // then replaces that value.
  EXPECT_EQ(d.SetValueForKey("CWMetroEarlyStrongOnsetIsDownbeatMaxLength", &twelve), CMetroBase::kKeyTaken);
  EXPECT_EQ(d.earlyStrongOnsetMaxLength, 12.5);
  EXPECT_EQ(d.SetValueForKey("CWMetroPreliminaryBeats", &yes), CMetroBase::kKeyTaken);
  EXPECT_TRUE(d.preliminaryBeats);
  EXPECT_EQ(d.SetValueForKey("CWMetroIgnoreOnsetsBeforeTime", &half), CMetroBase::kKeyTaken);
  EXPECT_EQ(d.onsetFilter.minimumTime, 0.5);
  EXPECT_EQ(d.SetValueForKey("OnsetFilterDistLeft", &half), CMetroBase::kKeyTaken);
  EXPECT_EQ(d.onsetFilter.leftDistance, 0.5);
  EXPECT_EQ(d.SetValueForKey("TransitionTempoStd", &sd), CMetroBase::kKeyTaken);
  EXPECT_EQ(d.beatHMM.TempoStdDev(), 3.0);
  Provider provider;
  EXPECT_EQ(d.SetValueForKey("CWMetroAdditionalOnsetProvider", &provider), CMetroBase::kKeyTaken);
  EXPECT_EQ(d.additionalOnsetProvider, &provider);
  // Keys the detector must not claim. OnsetFilterOther shares its prefix with an accepted key,
  // which shows that the prefix alone is not enough. The check leaves open which of the other
  // codes comes back.
  for (const char* key : {"CWMetroTuningGestureKey", "CWMetroAnalysisWaitForMusicStart", "OnsetFilterOther", "nonsense"})
    EXPECT_NE(d.SetValueForKey(key, &yes), CMetroBase::kKeyTaken) << key;
}

TEST(HMMBeatDetector, TempoHintsSwitchTheClampOffForGood) {
  CMetroHMMBeatDetector d;
  CMetroAnalyzerHints beatOnly;
  // A beat hint says nothing about tempo, so it leaves the clamp on.
  beatOnly.AddBeatHint(1.0, 0, false);
  d.SetHints(beatOnly);
  EXPECT_TRUE(d.clampTempo);
  CMetroAnalyzerHints withTempo;
  withTempo.AddTempoHint(0.0, 100.0);
  withTempo.AddBeatHint(1.0, 0, false);
  withTempo.downbeatHint = 1.0;
  d.SetHints(withTempo);
  EXPECT_FALSE(d.clampTempo);
  // Clearing empties the hints but doesn't bring the clamp back: once a tempo hint has been given,
  // the detector goes on without it.
  d.ClearHints();
  EXPECT_FALSE(d.clampTempo);
  EXPECT_TRUE(d.hints.tempoHints.empty());
  EXPECT_TRUE(d.hints.beatHints.empty());
  EXPECT_EQ(d.hints.downbeatHint, CMetroAnalyzerHints::kNoDownbeat);
}

TEST(HMMBeatDetector, TransientsAndProviderOnsetsMergeAtEqualTimes) {
  Fixture f;
  f.Setup();
  Provider provider;
  provider.mine = {MetroBeat(1.0, -1.0, 0.9), MetroBeat(1.25, -1.0, 0.3)};
  f.detector->additionalOnsetProvider = &provider;
  // At 44100 Hz these frames are 1.0 s twice, 1.5 s and 2.0 s. With the provider's 1.0 s and 1.25
  // s that makes six onsets at four distinct times, hence the four entries expected below.
  CTransients list = {{44100, 0.4f, 10, 0}, {44100, 0.7f, 10, 0}, {66150, 0.2f, 10, 0}, {88200, 0.5f, 10, 0}};
  f.detector->AppendTransients(list, kRate);
  const std::vector<MetroBeat>& in = f.detector->onsetFilter.inputOnsets;
  ASSERT_EQ(in.size(), 4u);
  const double times[] = {1.0, 1.25, 1.5, 2.0};
  const double weights[] = {0.9, 0.3, 0.2, 0.5};  // 1.0 s: provider 0.9 over transients 0.4 and 0.7
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(in[i].time, times[i], 1e-12) << i;
    // The transients carry float weights, and 0.2f widened to double is not exactly 0.2, so this
    // tolerance is wider than the one for times.
    EXPECT_NEAR(in[i].onsetWeight, weights[i], 1e-6) << i;
  }
  // A later list only adds what lies after the last onset.
  f.detector->AppendTransients(list, kRate);
  EXPECT_EQ(f.detector->onsetFilter.inputOnsets.size(), 4u);
}

// The tolerance limits each move, not the total. In the first case the beat goes from 1.000 to
// 1.020, and from there 1.045 is 0.025 away and within reach, although it lies 0.045 from where
// the beat began.
TEST(HMMBeatDetector, SnapToReferencesCanMoveABeatTwice) {
  struct Case {
    std::vector<double> references;
    double expected;
  };
  const Case cases[] = {
      {{1.020, 1.045}, 1.045},  // to 1.020, then within 0.03 of it to 1.045
      {{0.990, 1.020}, 0.990},  // the nearer of two candidates
      {{0.980, 1.020}, 0.980},  // equally near: the earlier
      {{0.960, 1.040}, 1.000},  // none within 0.03
  };
  for (const Case& c : cases) {
    std::vector<MetroBeat> beats = {MetroBeat(1.0, -1, 1)};
    std::vector<MetroBeat> refs;
    for (double t : c.references) refs.emplace_back(t, -1, 1);
    SnapBeatsToReferences(beats, refs, 0.03);
    EXPECT_NEAR(beats[0].time, c.expected, 1e-12) << c.references[0];
  }
}

TEST(HMMBeatDetector, ShortAudioAndNoTransientsGiveAnEmptyResult) {
  for (double duration : {1.4, 5.0}) {
    Fixture f;
    f.Setup();
    // Two separate reasons for an empty result: at 1.4 s there are clicks but too little audio, at
    // 5.0 s enough audio but no transients. The duration must be reported in both.
    f.detector->PostProcessTransients(duration < 1.5 ? Clicks(0, 0.5, 1.4) : CTransients{}, duration);
    EXPECT_TRUE(f.detector->result.beatList.empty()) << duration;
    EXPECT_EQ(f.detector->result.duration, duration);
    EXPECT_EQ(f.detector->result.downbeatPosition, 0.0);
    EXPECT_EQ(f.detector->result.creationTime, 0.0);
  }
}

// Accented click trains from 60 to 180 BPM in 3/4 and 4/4, some starting
// with a pickup: the tempo of the clicks, their bar length and the first
// accented click as the downbeat. The accent weighs 1.45 times the other
// clicks, as the stand-in transient service rates the demo's accented clicks.
TEST(HMMBeatDetector, AccentedClickTrainsKeepTheirTempoMetreAndDownbeat) {
  struct Case {
    double bpm;
    int barLength;
    int pickup;  // clicks before the first accent
  };
  const Case cases[] = {
      {60, 3, 0},  {60, 4, 1},  {75, 4, 0},  {75, 3, 2},  {100, 3, 1}, {100, 4, 3},
      {120, 3, 0}, {120, 4, 2}, {150, 4, 0}, {150, 3, 1}, {180, 3, 0}, {180, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bpm) + " BPM, " + std::to_string(c.barLength) + " beats, pickup " +
                 std::to_string(c.pickup));
    Fixture f;
    f.Setup();
    const double interval = 60.0 / c.bpm;
    CTransients clicks = Clicks(0.2, interval, 40.0);
    // The first accent falls on the click numbered `pickup`, then on one click per bar: a pickup
    // of 2 in 4/4 accents clicks 2, 6, 10 and so on.
    for (std::size_t i = static_cast<std::size_t>(c.pickup); i < clicks.size(); i += static_cast<std::size_t>(c.barLength))
      clicks[i].weight = 1.45f;
    f.detector->PostProcessTransients(clicks, 40.0);
    const CMetroResult& r = f.detector->result;
    // An assertion, because MeanInterval can't work on an empty list. The slowest train, 60 BPM
    // from 0.2 s, has 40 clicks, so 30 leaves room for some beats to be missing at the edges.
    ASSERT_GE(r.beatList.size(), 30u);
    EXPECT_NEAR(60.0 / MeanInterval(r.beatList), c.bpm, 1.0);
    ASSERT_EQ(r.signTimeList.size(), 1u);
    EXPECT_EQ(MetroSignatureString(r.signTimeList[0].signature), std::to_string(c.barLength) + "/4");
    // At 120 BPM with a pickup of 2 the first accent is at 0.2 + 2 x 0.5 = 1.2 s.
    EXPECT_NEAR(r.downbeatPosition, 0.2 + c.pickup * interval, 0.01);
    // The pickup and the unaccented clicks stay in the list too: nothing the detector was given is
    // dropped from the reported onsets.
    EXPECT_EQ(r.onsetList.size(), clicks.size());
    EXPECT_EQ(r.snapToTransients, 1);
    EXPECT_GT(r.creationTime, 0.0);
  }
}

// A tempo hint switches the octave rules off: 180 BPM stays 180 even where
// the clicks between the accents are weak enough to make it a subdivision.
TEST(HMMBeatDetector, ATempoHintKeepsTheOctave) {
  for (const bool tempoHint : {false, true}) {
    Fixture f;
    if (tempoHint) {
      CMetroAnalyzerHints hints;
      hints.AddTempoHint(0.0, 180);
      f.detector->SetHints(hints);
    }
    f.Setup();
    CTransients clicks = Clicks(0.0, 60.0 / 180, 20.0);
    // The clicks left at full strength are 2/3 s apart, which is 90 BPM. That is the tempo
    // expected without a hint.
    for (std::size_t i = 1; i < clicks.size(); i += 2) clicks[i].weight = 0.3f;
    f.detector->PostProcessTransients(clicks, 20.0);
    const CMetroResult& r = f.detector->result;
    ASSERT_GE(r.beatList.size(), 10u) << tempoHint;
    EXPECT_NEAR(60.0 / MeanInterval(r.beatList), tempoHint ? 180 : 90, 1.0) << tempoHint;
  }
}

// The octave by the onsets; the 75 to 150 BPM clamp where they leave it open.
TEST(HMMBeatDetector, SettleTempoOctave) {
  // The intervals stand for tempos: 0.4 s is 150 BPM and halves to 75, 1/3 s is 180 and halves to
  // 90, 1.0 s is 60 and doubles to 120. Tempos of 180 and 60 also appear in cases that must stay,
  // so being outside the clamp range is not enough for a change.
  struct Case {
    const char* name;
    double interval;         // of the beats
    int onsetEvery;          // an onset on every n-th beat from `firstOnset`
    int firstOnset;
    double between;          // weight of an onset halfway between beats; 0 for none
    double oddWeight;        // weight of the onsets on odd beats (others 1)
    bool changed;
    double resultInterval;
    double firstBeat;        // of the result
  };
  const Case cases[] = {
      {"every other beat empty: halved, the sounding beats kept", 0.4, 2, 0, 0, 1, true, 0.8, 0.0},
      {"the same on the odd beats", 0.4, 2, 1, 0, 1, true, 0.8, 0.4},
      {"180 BPM with every beat sounding stays", 60.0 / 180, 1, 0, 0, 0.7, false, 60.0 / 180, 0.0},
      {"180 BPM whose odd beats are a weak subdivision is halved", 60.0 / 180, 1, 0, 0, 0.3, true, 120.0 / 180, 0.0},
      {"60 BPM with nothing between the beats stays", 1.0, 1, 0, 0, 1, false, 1.0, 0.0},
      {"60 BPM with eighths between the beats is doubled", 1.0, 1, 0, 0.8, 1, true, 0.5, 0.0},
      {"120 BPM: nothing to do", 0.5, 1, 0, 0.8, 0.5, false, 0.5, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CMetroResult result(0, false);
    result.duration = 40.0;
    // Stops about a second before the 40 s end: an interval of 0.4 gives floor(97.5) = 97 beats,
    // the last at 38.4 s.
    result.beatList = Evenly(0.0, c.interval, static_cast<int>(std::floor(39.0 / c.interval)));
    // The downbeat is put on a beat that has to survive. In the odd-beat case that is 0.4 s, which
    // is also where the halved list must start.
    result.downbeatPosition = c.firstBeat;
    result.signTimeList.emplace_back(0.0, -1.0, eMetroSign4_4);
    for (std::size_t i = static_cast<std::size_t>(c.firstOnset); i < result.beatList.size();
         i += static_cast<std::size_t>(c.onsetEvery)) {
      result.onsetList.emplace_back(result.beatList[i].time, -1.0, i % 2 == 1 ? c.oddWeight : 1.0);
      // The last beat gets no halfway onset, as there is no following beat for it to lie before.
      if (c.between > 0 && i + 1 < result.beatList.size())
        result.onsetList.emplace_back(result.beatList[i].time + c.interval / 2, -1.0, c.between);
    }
    ComputeOnsetWeightsForBeats(result.onsetList, result.beatList, 0.25);
    const std::size_t before = result.beatList.size();
    EXPECT_EQ(SettleTempoOctave(result), c.changed);
    ASSERT_GE(result.beatList.size(), 2u);
    EXPECT_NEAR(result.beatList[1].time - result.beatList[0].time, c.resultInterval, 1e-6);
    // Halving can keep either the even or the odd beats, and the interval is the same for both;
    // the first beat tells which were kept.
    EXPECT_NEAR(result.beatList[0].time, c.firstBeat, 1e-6);
    if (!c.changed) {
      EXPECT_EQ(result.beatList.size(), before);
    }
  }
}

TEST(HMMBeatDetector, IgnoredEarlyOnsetsStillSnapBeats) {
  Fixture f;
  const double half = 0.5;
  f.detector->SetValueForKey("CWMetroIgnoreOnsetsBeforeTime", &half);
  f.Setup();
  f.detector->PostProcessTransients(Clicks(0.0, 0.5, 10.0), 10.0);
  for (const MetroBeat& o : f.detector->onsetFilter.filteredOnsets) EXPECT_GE(o.time, 0.5);
  // The minimum time acts between the input and the filtered list. The click at 0 is missing from
  // the filtered onsets but stays in the input and in the result, where beats can still be drawn
  // to it.
  EXPECT_EQ(f.detector->onsetFilter.inputOnsets.front().time, 0.0);
  EXPECT_EQ(f.detector->result.onsetList.front().time, 0.0);
}

TEST(HMMBeatDetector, EarlyBeatHintAndStrongTempoHints) {
  // A first beat hint at 0.05 s before beats at 0.5 s and 1.0 s.
  CMetroResult early(4.0, false);
  early.duration = 4.0;
  early.beatList = Evenly(0.5, 0.5, 6);
  CMetroAnalyzerHints hint;
  hint.AddBeatHint(0.05, -1, false);
  // Carrying the 0.5 s spacing back from the first beat would give 0.0, but the inserted beat must
  // take the hint's own time, 0.05.
  InsertEarlyBeatHint(early, hint);
  EXPECT_EQ(early.beatList.size(), 7u);
  EXPECT_EQ(early.beatList[0].time, 0.05);

  struct Case {
    const char* name;
    double interval;
    double hintTempo;
    std::vector<double> beatHints;  // empty: none
    std::size_t beats;
    double firstBeat;
  };
  const Case cases[] = {
      {"140 on 70 doubles over the whole result", 60.0 / 70, 140, {}, 28, 0.0},
      {"60 on 120 halves", 0.5, 60, {}, 12, 0.0},
      {"60 on 120, hint on an odd beat", 0.5, 60, {0.5, 1.5}, 12, 0.5},
      {"60 on 120, hint on an even beat", 0.5, 60, {1.0, 2.0}, 12, 0.0},
      {"150 on 120 stays", 0.5, 150, {}, 24, 0.0},
  };
  for (const Case& c : cases) {
    CMetroResult r(12.0, false);
    r.duration = 12.0;
    r.beatList = Evenly(0.0, c.interval, static_cast<int>(std::floor(11.9 / c.interval)) + 1);
    r.downbeatPosition = 0.0;
    r.signTimeList = {MetroSignTimeNode(0, -1, eMetroSign4_4)};
    CMetroAnalyzerHints hints;
    // The hint sits at 3.0 s, yet the beats before it must change as well, as the expected counts
    // and first beats show.
    hints.tempoHints.push_back({3.0, c.hintTempo, true});
    for (double t : c.beatHints) hints.AddBeatHint(t, -1, false);
    ApplyStrongTempoHint(r, hints);
    // One beat of slack for the end of the list. At 70 BPM there are 14 beats with 13 gaps, so
    // doubling gives 27 beats, or 28 if one is added after the last.
    EXPECT_NEAR(static_cast<double>(r.beatList.size()), static_cast<double>(c.beats), 1.0) << c.name;
    EXPECT_NEAR(r.beatList[0].time, c.firstBeat, 1e-9) << c.name;
  }
}

TEST(HMMBeatDetector, SixteenSecondLoopIsPinnedAtBothEnds) {
  CMetroResult r(16.0, false);
  r.duration = 16.0;
  r.beatList = Evenly(0.004, 0.5, 32);  // last at 15.504, the next would be 16.004
  EXPECT_TRUE(FitShortLoop(r));
  ASSERT_EQ(r.beatList.size(), 33u);
  EXPECT_EQ(r.beatList.front().time, 0.0);
  // The closing beat lies 1e-7 s before the end, so its time stays below the duration.
  EXPECT_EQ(r.beatList.back().time, 16.0 - 1e-7);
  // Only the ends are pinned: the last of the original beats keeps its place and the closing beat
  // is added after it.
  EXPECT_NEAR(r.beatList[31].time, 15.504, 1e-9);

  // The same beat grid in 45 s of audio is refused, so the length matters as well as the fit at
  // the ends.
  CMetroResult longer(45.0, false);
  longer.duration = 45.0;
  longer.beatList = Evenly(0.004, 0.5, 90);
  EXPECT_FALSE(FitShortLoop(longer));
  CMetroResult off(16.0, false);
  off.duration = 16.0;
  // Here the length is right but the first beat is 0.2 s from the start, too far to be pulled to
  // 0.
  off.beatList = Evenly(0.2, 0.5, 31);
  EXPECT_FALSE(FitShortLoop(off));
}

}  // namespace

namespace {

// 40 s of clicks at 128 BPM, accented every fourth, with softer off-beat
// clicks and a little noise, at `rate`.
std::vector<float> BusyClicks(double rate) {
  std::vector<float> audio(static_cast<std::size_t>(40 * rate));
  std::uint32_t noise = 12345;
  for (float& x : audio) {
    // Unsigned overflow wraps by definition, so the noise is the same in every run. The top 24
    // bits scale to 0 up to 1, which after the shift and the factor gives about -0.001 to 0.001.
    noise = noise * 1664525u + 1013904223u;
    x = 0.002f * (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f);
  }
  const double beat = 60.0 / 128;
  // k counts half beats: multiples of 8 are the accents, other even values the plain beats, odd
  // values the off-beats. The bound keeps the last start below 39.8 s, so a 10 ms click always
  // ends inside the 40 s buffer.
  for (int k = 0; 0.5 * k * beat < 39.5; ++k) {
    const float level = k % 8 == 0 ? 0.9f : k % 2 == 0 ? 0.5f : 0.15f;
    const auto start = static_cast<std::size_t>(std::llround(0.3 * rate + 0.5 * k * beat * rate));
    for (std::size_t i = 0; i < static_cast<std::size_t>(0.01 * rate); ++i)
      audio[start + i] += level * std::exp(-float(i) / float(0.002 * rate)) * std::sin(float(i) * 0.35f);
  }
  return audio;
}

// The detector on `audio`, fed to its ring in pieces as the analyser feeds it.
std::string Analyse(const std::vector<float>& audio, double rate, bool concurrent,
                    CMetroAdditionalOnsetProvider* provider, CMetroResult& result) {
  // 2^20 frames are fewer than the 40 s of audio (1,764,000 frames at 44100 Hz), so the ring has
  // to be drained while it is being filled.
  CMultiDimRingBuffer<float> ring;
  ring.Configure(std::int64_t{1} << 20, 1, CMetroAnalyzerSingleModuleWithHintsAndPostProc::kInputBlockFrames - 1);
  CMetroHMMBeatDetector detector;
  detector.concurrentTransients = concurrent;
  if (provider != nullptr) detector.SetValueForKey(CMetroHMMBeatDetector::sKeyAdditionalOnsetProvider, provider);
  detector.Setup(ring, rate);
  for (std::size_t fed = 0; fed < audio.size();) {
    const auto n = std::min<std::int64_t>({ring.WritableFrames(), 30000, std::int64_t(audio.size() - fed)});
    std::copy_n(audio.begin() + std::ptrdiff_t(fed), n, ring.At(0, ring.WritePosition()));
    ring.Commit(n);
    fed += std::size_t(n);
    // Processing until there is nothing left to do makes room for the next piece; without it the
    // ring would fill up and the outer loop could stop advancing.
    while (detector.Process()) {
    }
  }
  // The end is marked once all audio is in, and the processing that follows can then finish what
  // was waiting for more input. PostProcess comes last because it builds on those passes.
  ring.SetEnd();
  while (detector.Process()) {
  }
  detector.PostProcess();
  result = detector.result;
  std::ostringstream json;
  // 17 significant digits tell any two different doubles apart, so comparing the texts also
  // catches a difference in the last bit.
  json.precision(17);
  detector.result.AppendJsonString(json, "", true);
  return json.str();
}

}  // namespace

TEST(HMMBeatDetector, TheTransientChainOnItsOwnThreadChangesNoResult) {
  // A stand-in onset network: the rise of spectrum 0's band mean at the window's centre.
  onset_testing::OnsetNetworkScope network([](const kit::ml::MultiArray& w) {
    double before = 0, centre = 0;
    // The data hold 15 frames per band in a row, with frame 7 the centre: band 0 reads entries 6
    // and 7, band 1 entries 21 and 22. Dividing the sum over 80 bands by 8 means an average rise
    // of 0.1 already gives 1.0, and a fall is clamped to 0.
    for (int band = 0; band < 80; ++band) {
      before += w.data()[band * 15 + 6];
      centre += w.data()[band * 15 + 7];
    }
    return static_cast<float>(std::clamp((centre - before) / 8.0, 0.0, 1.0));
  });
  struct Case {
    double rate;
    bool provider;  // onsets of a second source: the HMM then waits for the end
  };
  for (const Case c : {Case{44100, false}, Case{48000, false}, Case{44100, true}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz" << (c.provider ? ", provider" : ""));
    const std::vector<float> audio = BusyClicks(c.rate);
    Provider provider;
    // Both times miss the clicks, which come every 0.234 s from 0.3 s: the nearest are at about
    // 9.91 and 10.14 s, and at 20.46 s. The provider therefore adds onsets of its own.
    provider.mine = {MetroBeat(10.02, -1.0, 0.7), MetroBeat(20.5, -1.0, 0.7)};
    CMetroResult serial(0.0, false), concurrent(0.0, false);
    const std::string expected = Analyse(audio, c.rate, false, c.provider ? &provider : nullptr, serial);
    const std::string got = Analyse(audio, c.rate, true, c.provider ? &provider : nullptr, concurrent);
    // Two empty results would compare equal, so this makes sure there is something to compare; 40
    // s at 128 BPM holds about 85 beats.
    ASSERT_GT(serial.beatList.size(), 60u) << "a result worth comparing";
    ASSERT_EQ(concurrent.beatList.size(), serial.beatList.size());
    // Compared exactly and one by one before the full text, so that a failure names the beat that
    // differs.
    for (std::size_t i = 0; i < serial.beatList.size(); ++i)
      EXPECT_EQ(concurrent.beatList[i].time, serial.beatList[i].time) << "beat " << i;
    ASSERT_EQ(concurrent.onsetList.size(), serial.onsetList.size());
    for (std::size_t i = 0; i < serial.onsetList.size(); ++i) {
      EXPECT_EQ(concurrent.onsetList[i].time, serial.onsetList[i].time) << "onset " << i;
      EXPECT_EQ(concurrent.onsetList[i].onsetWeight, serial.onsetList[i].onsetWeight) << "onset " << i;
    }
    EXPECT_EQ(got, expected);
  }
}
