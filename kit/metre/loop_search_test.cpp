/*
 * Runs the loop search on synthetic songs whose repetition is known in advance. Grid places evenly
 * spaced beats, RepeatingSpectrum gives each beat the random pattern of its place in the period,
 * and Levels supplies a constant level track, so a correct search must find loops of whole
 * periods. Single levels, switches or beats are then altered to exercise one rule at a time. The
 * last test bypasses Run and checks the tick offset of candidates added directly.
 */
#include "kit/metre/loop_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "kit/result_model/testing/editing_result.h"

using namespace beat_list_test;

namespace {

// Few bands keep the DCT bases small, as their size grows with the square of bands times frames.
constexpr int kBands = 4;
// Must agree with the default sample rate and hop size of LoopSearchParams, which Params leaves
// untouched.
constexpr double kFramesPerSecond = 44100.0 / 1024;

// `beats` beats 0.5 s apart in `signature`, downbeat at 0.
CMetroResult Grid(int beats, MetroSignature signature) {
  CMetroResult r;
  r.beatList = Evenly(0, 0.5, beats);
  // An undefined signature leaves the node list empty, which exercises the fallbacks for a missing
  // signature.
  if (signature != eMetroSignUndef) r.signTimeList = {MetroSignTimeNode(0, -1, signature)};
  r.downbeatPosition = 0;
  r.duration = 0.5 * beats;
  return r;
}

// A spectrogram that repeats every `period` beats: each beat's frames carry
// the random pattern of its place in the period, counted from the beat's frame.
std::vector<float> RepeatingSpectrum(const CMetroResult& r, int period) {
  // The fixed seed makes each call with the same arguments return the same spectrum.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(0, 4);
  std::vector<std::vector<float>> patterns(static_cast<std::size_t>(period));
  for (auto& p : patterns) {
    // 40 frames outlast the 21 or 22 of a half-second beat; a longer beat wraps round within its
    // pattern.
    for (int i = 0; i < 40 * kBands; ++i) p.push_back(value(rng));
  }
  const std::size_t frames = static_cast<std::size_t>(std::round(kFramesPerSecond * r.duration));
  std::vector<float> spectrum(frames * kBands);
  for (std::size_t k = 0; k < r.beatList.size(); ++k) {
    const std::size_t a = static_cast<std::size_t>(std::round(kFramesPerSecond * r.beatList[k].time));
    const std::size_t b = k + 1 < r.beatList.size()
                              ? static_cast<std::size_t>(std::round(kFramesPerSecond * r.beatList[k + 1].time))
                              : frames;
    // Counting from the beat's own first frame lets a 21-frame beat match the first 21 frames of a
    // 22-frame beat with the same pattern.
    for (std::size_t f = a; f < b && f < frames; ++f) {
      for (int j = 0; j < kBands; ++j) {
        spectrum[f * kBands + j] = patterns[k % period][((f - a) % 40) * kBands + j];
      }
    }
  }
  return spectrum;
}

LoopSearchParams Params(LoopExtractorMode mode) {
  LoopSearchParams p;
  p.mode = mode;
  // The search accepts no candidate while this is off.
  p.considerRMS = true;
  p.numBands = kBands;
  return p;
}

std::vector<float> Levels(double duration, float db) {
  // One value per 0.25 s, the default rmsHop, plus one for the end point: 12 s give 49 values.
  return std::vector<float>(static_cast<std::size_t>(duration / 0.25) + 1, db);
}

// Six bars of a two-bar pattern at 120 BPM in 4/4.
struct Song {
  // The order of members matters, because the spectrum is built from the beats. The pattern of 8
  // beats lasts 4 s.
  CMetroResult beats = Grid(24, eMetroSign4_4);
  std::vector<float> spectrum = RepeatingSpectrum(beats, 8);
  std::vector<float> levels = Levels(12, -10);
};

TEST(LoopSearch, ModesFindTheRepeatedPattern) {
  const Song song;
  const struct {
    const char* what;
    LoopExtractorMode mode;
    std::vector<std::pair<double, double>> expected;
  } cases[] = {
      {"two bars, no overlap", 2, {{0, 4}, {4, 8}}},
      {"a mode outside 1-5 counts as 2", 9, {{0, 4}, {4, 8}}},
      {"four bars", 3, {{0, 8}}},
      {"eight bars do not fit", 4, {}},
      {"longest whole-bar loop, the later of equals", 1, {{2, 10}}},
  };
  // The 24 beats make 23 segments. Four bars span 16 beats, so the last start that mode 1 tries at
  // that length is beat 4, giving 2 s to 10 s; eight bars would need 32 beats.
  for (const auto& c : cases) {
    CLoopPointSearch search(Params(c.mode));
    const auto points = search.Run(song.beats, song.spectrum, song.levels);
    // Stops before the loop below could index past the expected pairs.
    ASSERT_EQ(points.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < points.size(); ++i) {
      EXPECT_NEAR(points[i].start, c.expected[i].first, 1e-6) << c.what;
      EXPECT_NEAR(points[i].end, c.expected[i].second, 1e-6) << c.what;
      EXPECT_LT(points[i].score, 0.11f) << c.what;
    }
  }
  // Mode 5 is checked by the spacing of its results rather than by exact positions.
  CLoopPointSearch spread(Params(5));
  const auto points = spread.Run(song.beats, song.spectrum, song.levels);
  ASSERT_FALSE(points.empty());
  EXPECT_LE(points.size(), 10u);
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (std::size_t k = 0; k < i; ++k) {
      EXPECT_GE(std::fabs(points[i].start - points[k].start), 2.0);
      EXPECT_GE(std::fabs(points[i].end - points[k].end), 2.0);
    }
  }
}

TEST(LoopSearch, LevelsAndSwitchesRejectCandidates) {
  Song song;
  // Even a perfect repetition yields nothing with this switch off.
  CLoopPointSearch noRms([] {
    LoopSearchParams p = Params(2);
    p.considerRMS = false;
    return p;
  }());
  EXPECT_TRUE(noRms.Run(song.beats, song.spectrum, song.levels).empty());

  // Level ratio exactly 0.8 at 0 s against 4 s: the loop from 0 is rejected.
  song.levels[0] = -8;
  CLoopPointSearch ratio(Params(2));
  const auto points = ratio.Run(song.beats, song.spectrum, song.levels);
  ASSERT_FALSE(points.empty());
  for (const auto& p : points) EXPECT_NE(p.start, 0) << "ratio 0.8 rejects";
  // The loop from 0.5 s reads level index 2, which was not changed, so it becomes the first
  // choice.
  EXPECT_NEAR(points.front().start, 0.5, 1e-6);

  // Only bar starts with the downbeat switch.
  LoopSearchParams bars = Params(2);
  bars.onlyAtDownbeat = true;
  CLoopPointSearch downbeats(bars);
  for (const auto& p : downbeats.Run(song.beats, song.spectrum, song.levels)) {
    // Bars of four half-second beats start at multiples of 2 s.
    EXPECT_NEAR(std::fmod(p.start, 2.0), 0, 1e-6) << p.start;
  }
}

TEST(LoopSearch, ActiveRangeAndShortInputs) {
  Song song;
  // Indices 0 to 3 cover 0 to 0.75 s, so the first loud level is index 4, at 1.0 s.
  for (std::size_t i = 0; i < 4; ++i) song.levels[i] = -60;  // below -50 dB up to 1 s
  CLoopPointSearch search(Params(2));
  search.Run(song.beats, song.spectrum, song.levels);
  ASSERT_FALSE(search.KeptBeats().empty());
  EXPECT_EQ(search.KeptBeats().front(), 1.0) << "a beat on the bound is kept";
  // The first kept beat is the third of its bar; two beats later, at 2 s, the next bar starts.
  EXPECT_EQ(search.DownbeatFlags().front(), false);
  EXPECT_EQ(search.DownbeatFlags()[2], true);

  // Four kept beats: three segments, no partner fits.
  const CMetroResult four = Grid(4, eMetroSign4_4);
  CLoopPointSearch few(Params(1));
  // With three segments the whole-bar loop has no permitted start, so the result is empty whatever
  // the spectrum holds.
  EXPECT_TRUE(few.Run(four, RepeatingSpectrum(four, 2), Levels(2, -10)).empty());

  // A spectrum shorter than the beats: segments are cut at its end.
  CLoopPointSearch cut(Params(2));
  std::vector<float> shortSpectrum = song.spectrum;
  // Half of the 2068 values leave 258 whole frames, just under 6 s. Beats from 6 s on get segments
  // without frames, and the resulting spread in length selects the common column count.
  shortSpectrum.resize(shortSpectrum.size() / 2);
  EXPECT_NO_THROW(cut.Run(song.beats, shortSpectrum, song.levels));

  // A second run starts from empty candidate lists.
  const auto once = search.Run(song.beats, song.spectrum, song.levels);
  // The count is taken from the same object, so candidates left over from the earlier run would
  // show up as growth.
  const std::size_t candidates = search.Candidates().size();
  EXPECT_EQ(search.Run(song.beats, song.spectrum, song.levels).size(), once.size());
  EXPECT_EQ(search.Candidates().size(), candidates);
}

TEST(LoopSearch, SegmentSpreadChoosesTheComparison) {
  // Segments of 22, 21 and 31 or 32 frames.
  for (const auto& [lastBeat, variable] : {std::pair{74 / kFramesPerSecond, false}, {75 / kFramesPerSecond, true}}) {
    CMetroResult r = Grid(3, eMetroSign4_4);
    // The beats at 0, 0.5 and 1.0 s fall on frames 0, 22 and 43. A last beat on frame 74 makes a
    // segment of 31 frames, 10 above the shortest; frame 75 makes 32, which is 11 above.
    r.beatList.emplace_back(lastBeat, -1, 1);
    r.duration = 2;
    CLoopPointSearch search(Params(2));
    search.Run(r, std::vector<float>(static_cast<std::size_t>(kFramesPerSecond * 2) * kBands, 1.0f), Levels(2, -10));
    EXPECT_EQ(search.VariableSegmentLengths(), variable) << lastBeat;
    EXPECT_EQ(search.Features().dctBasisCacheSize(), 0u) << "no basis is kept after the search";
  }
}

TEST(LoopSearch, DownbeatOffsetsInTicks) {
  const double quarter = 960.0 * 4294967296.0;
  const struct {
    const char* what;
    MetroSignature signature;
    float start;
    double expected;
  } cases[] = {
      {"4/4, two beats to the bar", eMetroSign4_4, 1.0f, 2 * quarter},
      {"6/8, four eighths to the bar", eMetroSign6_8, 1.0f, 4 * quarter / 2},
      {"6/8, one eighth", eMetroSign6_8, 2.5f, quarter / 2},
      {"on a bar start", eMetroSign4_4, 2.0f, 0},
      {"no bar start after the loop start", eMetroSign4_4, 7.8f, 0},
  };
  for (const auto& c : cases) {
    // A new search for each case, so that element 0 is the candidate just added.
    CLoopPointSearch search(Params(2));
    // In 6/8 the start at 1.0 s is beat 2 and the next bar starts at beat 6, hence four eighths.
    // At 7.8 s the last bar start, 6 s in 4/4, has passed and the offset stays 0.
    search.addLoopToLoopPoints(Grid(16, c.signature), c.start, c.start + 4, 0.05f, 3);
    ASSERT_EQ(search.Candidates().size(), 1u);
    EXPECT_EQ(static_cast<double>(search.Candidates()[0].downbeatOffset), c.expected) << c.what;
    EXPECT_EQ(search.Candidates()[0].beatIndex, 3u);
  }
  // Without a signature node a beat is a quarter: the offset is whole beats of 960 ticks.
  const CMetroResult bare = Grid(16, eMetroSignUndef);
  CLoopPointSearch search(Params(2));
  search.addLoopToLoopPoints(bare, 1.5f, 5.5f, 0.05f, 3);
  // The next bar start at or after the loop start less 1 ms.
  CMetroDownbeatIterator bar(&bare, 1.499);
  // Repeats the step to a bar start not before the given time, so the test assumes no bar length
  // for a list without a signature.
  if (bare.beatList[bar.BeatIdx()].time < 1.499) ++bar;
  const double beats = (bare.beatList[bar.BeatIdx()].time - 1.5) / 0.5;
  // Makes sure the comparison below is not between two zeros.
  EXPECT_GT(beats, 0);
  EXPECT_EQ(static_cast<double>(search.Candidates()[0].downbeatOffset), beats * quarter);
}

}  // namespace
