#include "kit/rhythm/sign_time_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kit/analysis/modules/testing/support.h"
#include "kit/result_model/beat_list.h"
#include "kit/result_model/testing/beat_lists.h"
#include "kit/rhythm/detail/correlation.h"
#include "kit/rhythm/detail/novelty_chain.h"
#include "tb/error.h"

namespace {

using beat_list_test::Evenly;

std::vector<MetroBeat> Onsets(const std::vector<double>& times, double weight = 1.0) {
  std::vector<MetroBeat> onsets;
  for (double t : times) onsets.emplace_back(t, 0.25, weight);
  return onsets;
}

TEST(SignTimeEstimator, BeatPositionsOfOnsets) {
  const std::vector<MetroBeat> beats = Evenly(1.0, 0.5, 5);  // 1.0 .. 3.0
  struct Case {
    double time;
    double position;
  };
  const Case cases[] = {
      {0.9, 0.8},    // 0.2 beat before the first beat
      {1.0, 1.0},    // on the first beat
      {1.25, 1.5},   // halfway between beats 0 and 1
      {2.0, 3.0},    // exactly on beat 2: the later interval
      {2.9, 4.8},
      {3.0, 5.0},    // on the last beat
      {3.25, 5.5},   // after the last beat, the last interval extended
  };
  std::vector<double> times;
  for (const Case& c : cases) times.push_back(c.time);
  const std::vector<MetroBeat> onsets = Onsets(times, 0.6);
  const std::vector<MetroBeat> positions = BeatPositionsOfOnsets(beats, onsets.cbegin(), onsets.cend());
  ASSERT_EQ(positions.size(), std::size(cases));
  for (std::size_t i = 0; i < positions.size(); ++i) {
    EXPECT_NEAR(positions[i].time, cases[i].position, 1e-12) << "onset at " << cases[i].time;
    EXPECT_EQ(positions[i].onsetWeight, 0.6);
    EXPECT_EQ(positions[i].confidence, 0.25);
  }
  EXPECT_TRUE(BeatPositionsOfOnsets(Evenly(1.0, 0.5, 1), onsets.cbegin(), onsets.cend()).empty());
  EXPECT_TRUE(BeatPositionsOfOnsets(beats, onsets.cend(), onsets.cend()).empty());
}

TEST(SignTimeEstimator, RefusesBarLengthRangesOtherThanThreeToSix) {
  EXPECT_NO_THROW(CMetroSignTimeEstimator(3, 6));
  for (auto [lo, hi] : {std::pair{2, 6}, {3, 7}, {4, 6}, {3, 5}, {1, 12}})
    EXPECT_THROW(CMetroSignTimeEstimator(lo, hi), tb::ValueError) << lo << " to " << hi;
}

TEST(SignTimeEstimator, QuaverTempoFactor) {
  for (auto [bpm, factor] : {std::pair{30.0, 0.8}, {60.0, 0.8}, {70.0, 0.8}, {105.0, 0.9}, {140.0, 1.0}, {200.0, 1.0}})
    EXPECT_NEAR(CMetroSignTimeEstimator::QuaverTempoFactor(bpm), factor, 1e-12) << bpm << " BPM";
}

TEST(SignTimeEstimator, NormalisationIsPopulationDeviationAndCorrelationRunsForwards) {
  std::vector<float> x = {1, 2, 3, 4};
  metre_detail::NormalizeZeroMeanUnitDeviation(x);
  const double sd = std::sqrt(1.25);  // divided by N, not N - 1
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], (i + 1 - 2.5) / sd, 1e-6);
  std::vector<float> flat = {2, 2, 2};
  metre_detail::NormalizeZeroMeanUnitDeviation(flat);
  EXPECT_EQ(flat, (std::vector<float>{0, 0, 0}));
  // Lag 1 of {1, 2, 3, 0} over two values: 2 x 1 + 3 x 2 (a convolution would give 4).
  EXPECT_EQ(metre_detail::Autocorrelation({1, 2, 3, 0}, 2), (std::vector<float>{5, 8}));
}

TEST(SignTimeEstimator, OnsetHistogramBands) {
  CMetroSignTimeEstimator estimator(3, 6);
  estimator.SetBeats(Evenly(0.0, 1.0, 8));
  // Positions 1.2 (phase 0), 2.5 (middle: nothing), 3.4 (nothing), 3.7 (the
  // next beat, phase 3) and 4.7 (phase 3's next: phase 0).
  std::vector<MetroBeat> onsets = Onsets({0.2, 1.5, 2.4, 2.7});
  onsets.emplace_back(3.7, -1.0, 2.0);
  estimator.SetOnsets(onsets);
  estimator.ExtractDownBeatInfo();
  const std::vector<double> expected = {0.75, 0.0, 0.0, 0.25};
  ASSERT_EQ(estimator.onsetHistogram.bins.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(estimator.onsetHistogram.bins[k], expected[k], 1e-12) << k;
}

// Beats `interval` apart with a waltz's onsets: one on each downbeat and one
// halfway through each three-beat bar (1.5 beats after its downbeat).
CMetroResult WaltzResult(double interval, int beatCount, std::vector<MetroBeat>& onsets) {
  CMetroResult result(0, false);
  result.beatList = Evenly(0.0, interval, beatCount);
  for (MetroBeat& b : result.beatList) b.onsetWeight = 1.0;
  result.duration = interval * beatCount;
  onsets.clear();
  for (int i = 0; i < beatCount; ++i) {
    if (i % 3 == 0) onsets.emplace_back(i * interval, -1.0, 1.0);
    if (i % 3 == 1 && i + 1 < beatCount) onsets.emplace_back((i + 0.5) * interval, -1.0, 0.8);
  }
  result.onsetList = onsets;
  return result;
}

std::string Analyse(CMetroResult& result, const std::vector<MetroBeat>& onsets) {
  CMetroSignTimeEstimator estimator(3, 6);
  estimator.SetBeats(result.beatList);
  estimator.SetOnsets(onsets);
  estimator.AnalyzeAndUpdateResult(result);
  EXPECT_EQ(result.signTimeList.size(), 1u);
  if (result.signTimeList.empty()) return {};
  EXPECT_EQ(result.signTimeList[0].time, 0.0);
  EXPECT_EQ(result.signTimeList[0].confidence, -1.0);
  return MetroSignatureString(result.signTimeList[0].signature);
}

TEST(SignTimeEstimator, ShortListsStayInFourFour) {
  // 11 beats: no analysis; 12 to 23: the fixed scores always give four.
  for (int count : {4, 11, 12, 23}) {
    std::vector<MetroBeat> onsets;
    CMetroResult result = WaltzResult(0.5, count, onsets);
    EXPECT_EQ(Analyse(result, onsets), "4/4") << count << " beats";
    EXPECT_EQ(result.downbeatPosition, 0.0) << count << " beats";
    EXPECT_EQ(result.beatList.size(), static_cast<std::size_t>(count));
  }
  CMetroResult empty(0, false);
  EXPECT_EQ(Analyse(empty, {}), "4/4");
  EXPECT_EQ(empty.downbeatPosition, -1.0);
}

TEST(SignTimeEstimator, SlowWaltzWithHalfBarOnsetsBecomesSixEight) {
  struct Case {
    double interval;
    const char* signature;
    bool doubled;
  };
  // 120 BPM lies below 140: double tempo in 6/8; 150 BPM stays 3/4.
  for (const Case& c : {Case{0.5, "6/8", true}, Case{0.4, "3/4", false}}) {
    std::vector<MetroBeat> onsets;
    CMetroResult result = WaltzResult(c.interval, 48, onsets);
    EXPECT_EQ(Analyse(result, onsets), c.signature) << c.interval;
    if (c.doubled) {
      EXPECT_GE(result.beatList.size(), 94u);
      EXPECT_NEAR(result.beatList[1].time - result.beatList[0].time, c.interval / 2, 1e-6);
    } else {
      EXPECT_EQ(result.beatList.size(), 48u);
    }
  }
}

TEST(SignTimeEstimator, AccentsGiveTheBarLengthAndItsDownbeat) {
  // An onset on every beat 0.5 s apart, the first of every bar `accent` times
  // the others; the beats' weights from those onsets as the detector sets
  // them; no novelty. `pickup` beats sound before the first bar. The stand-in
  // transient service rates the demo's accented clicks about 1.45 times the
  // others; 2 is an accent of 6 dB.
  struct Case {
    int barLength;
    double accent;
    int pickup;
    const char* signature;
  };
  const Case cases[] = {
      {3, 1.45, 0, "3/4"}, {3, 2.0, 0, "3/4"}, {3, 1.45, 1, "3/4"}, {3, 2.0, 2, "3/4"},
      {4, 1.45, 0, "4/4"}, {4, 2.0, 0, "4/4"}, {4, 1.45, 1, "4/4"}, {4, 2.0, 3, "4/4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.barLength) + " beats, accent " + std::to_string(c.accent) + ", pickup " +
                 std::to_string(c.pickup));
    CMetroResult result(0, false);
    result.beatList = Evenly(0.0, 0.5, 60);
    result.duration = 30.0;
    std::vector<MetroBeat> onsets;
    for (int i = 0; i < 60; ++i) onsets.emplace_back(0.5 * i, -1.0, (i - c.pickup) % c.barLength == 0 ? c.accent : 1.0);
    ComputeOnsetWeightsForBeats(onsets, result.beatList, 0.25);
    EXPECT_EQ(Analyse(result, onsets), c.signature);
    EXPECT_EQ(result.beatList.size(), 60u);
    EXPECT_EQ(result.downbeatPosition, 0.5 * c.pickup) << "the first accented beat";
  }

  // No accent, or the backbeat (beats 2 and 4 louder): no bar phase stands
  // out, and the four-beat reading with the first beat as downbeat stays.
  for (const bool backbeat : {false, true}) {
    CMetroResult result(0, false);
    result.beatList = Evenly(0.0, 0.5, 60);
    result.duration = 30.0;
    std::vector<MetroBeat> onsets;
    for (int i = 0; i < 60; ++i) onsets.emplace_back(0.5 * i, -1.0, backbeat && i % 2 == 1 ? 1.5 : 1.0);
    ComputeOnsetWeightsForBeats(onsets, result.beatList, 0.25);
    EXPECT_EQ(Analyse(result, onsets), "4/4") << backbeat;
    EXPECT_EQ(result.downbeatPosition, 0.0) << backbeat;
  }
}

// Clicks every 0.5 s for `seconds` at 44.1 kHz.
std::vector<float> ClickAudio(double seconds, double rate) {
  std::vector<float> audio(static_cast<std::size_t>(seconds * rate), 0.0f);
  for (std::size_t i = 0; i < audio.size(); i += 22050)
    for (std::size_t j = 0; j < 200 && i + j < audio.size(); ++j) audio[i + j] = (j % 2 ? 0.8f : -0.8f);
  return audio;
}

TEST(SignTimeEstimator, NoveltyChainFollowsTheAudio) {
  // The novelty collector grows with the audio at one value per 2048 samples.
  const double rate = 44100.0;
  const std::vector<float> audio = ClickAudio(6, rate);
  module_test::Ring input;
  input.Configure(1 << 16, 1, 0);
  CMetroSignTimeEstimator estimator(3, 6);
  estimator.Initialize();
  estimator.SetupRBModules(input, rate);
  std::size_t from = 0;
  while (from < audio.size()) {
    module_test::Write(input, audio, from);
    estimator.Process();
  }
  input.SetEnd();
  for (int i = 0; i < 1000 && estimator.Process(); ++i) {
  }
  EXPECT_FALSE(estimator.CanProcess());
  EXPECT_NEAR(estimator.NoveltyPeriod(), 2048 / rate, 1e-12);
  EXPECT_NEAR(estimator.NoveltyStart(), estimator.chain.SpectrumStart() + 20 * 2048 / rate, 1e-12);
  const double frames = audio.size() / 2048.0;
  EXPECT_GT(estimator.Novelty().size(), static_cast<std::size_t>(frames - 45));
  EXPECT_LE(estimator.Novelty().size(), static_cast<std::size_t>(frames + 2));
  float largest = 0;
  for (float v : estimator.Novelty()) largest = std::max(largest, v);
  EXPECT_GT(largest, 0.0f);
}

TEST(SignTimeEstimator, NoveltyOnASharedSpectrumIsTheSame) {
  // One estimator computes its own spectrum; the other reads the spectrum of
  // a chain with another kernel, which its owner steps after the estimator
  // (so the estimator lags a pass behind). Long enough that the spectrum
  // ring wraps and the shared writer waits for the slower reader.
  const double rate = 44100.0;
  const std::vector<float> audio = ClickAudio(75, rate);
  module_test::Ring input;
  input.Configure(1 << 16, 1, 0);
  CMetroSignTimeEstimator own(3, 6), shared(3, 6);
  metre_detail::SpectrumNoveltyChain source(100, 0.3f);
  own.Initialize();
  own.SetupRBModules(input, rate);
  source.Setup(input, rate);
  shared.Initialize();
  shared.SetupRBModules(source);
  CMetroRBToMonoBufferModule sourceNovelty;  // drains the source's own novelty
  sourceNovelty.SetInputBuffer(&source.noveltyRing);
  sourceNovelty.Initialize();
  auto pass = [&] {
    bool more = own.Process();
    more = shared.Process() || more;
    for (int i = 0; i < 26 && source.CanProcess(); ++i) {
      source.Step();
      sourceNovelty.Process();
    }
    return more || source.CanProcess() || sourceNovelty.CanProcess() || shared.CanProcess();
  };
  std::size_t from = 0;
  while (from < audio.size()) {
    module_test::Write(input, audio, from);
    pass();
  }
  input.SetEnd();
  for (int i = 0; i < 10000 && pass(); ++i) {
  }
  EXPECT_FALSE(shared.CanProcess());
  EXPECT_EQ(shared.NoveltyStart(), own.NoveltyStart());
  EXPECT_EQ(shared.NoveltyPeriod(), own.NoveltyPeriod());
  EXPECT_EQ(shared.chain.SpectrumStart(), own.chain.SpectrumStart());
  ASSERT_GT(own.Novelty().size(), 1500u);
  // The spectrum frames went round the shared ring.
  EXPECT_GT(static_cast<std::int64_t>(own.Novelty().size()) * source.spectrum.filter.bandCount,
            source.spectrumRing.Size());
  EXPECT_EQ(shared.Novelty(), own.Novelty());
  EXPECT_GT(sourceNovelty.samples.size(), 1500u);
}

}  // namespace
