// The novelty module (kernel, incremental similarity, timing) and both segment
// modules (queueing rules, cutting across blocks, holding, delays, ends).
#include "kit/analysis/modules/novelty_segments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <utility>
#include <vector>

#include "kit/analysis/modules/testing/support.h"

namespace {

using module_test::Ring;
using Segments = std::deque<std::pair<std::int64_t, std::int64_t>>;

// ---- novelty --------------------------------------------------------------------

TEST(Novelty, CheckerboardKernelNormalisedToOne) {
  // A sigma of 0.25 makes the exponent -8 (x^2 + y^2), hence 8 for (-1, 0), 16 for (-1, -1) and 4
  // for (0.5, -0.5).
  const GaussianCheckerboardKernel g{0.25f};
  EXPECT_FLOAT_EQ(g(0, 0), 1.0f);
  EXPECT_FLOAT_EQ(g(-1, 0), -std::exp(-8.0f)) << "opposite signs are negative";
  EXPECT_FLOAT_EQ(g(-1, -1), std::exp(-16.0f));
  EXPECT_FLOAT_EQ(g(0.5f, -0.5f), -std::exp(-4.0f));

  // K = 2, sigma factor 0.125: f = 8 and, before normalisation,
  // [[e^-16, -e^-8], [-e^-8, 1]], whose sum is (1 - e^-8)^2.
  CMetroModuleSMNovelty novelty;
  novelty.K = 2;
  // Prepare can run without an input ring or a value for D, because the kernel depends on K and
  // sigmaFactor alone.
  novelty.Prepare();
  const double z = std::pow(1 - std::exp(-8.0), 2);
  const double raw[4] = {std::exp(-16.0), -std::exp(-8.0), -std::exp(-8.0), 1.0};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(novelty.Kernel()[i], raw[i] / z, 1e-7) << i;
  // Includes an odd K, whose centre falls on a whole frame just as for the even ones.
  for (const std::int64_t k : {2, 5, 10, 16}) {
    novelty.K = k;
    novelty.Prepare();
    const float* c = novelty.Kernel();
    // Starting from 0.0 makes accumulate add in double, which keeps rounding in the sum well below
    // the tolerance.
    EXPECT_NEAR(std::accumulate(c, c + k * k, 0.0), 1.0, 1e-5) << "K " << k;
  }
}

// Frames of D values, one after another.
std::vector<float> Frames(const std::vector<std::vector<float>>& frames) {
  std::vector<float> v;
  for (const auto& f : frames) v.insert(v.end(), f.begin(), f.end());
  return v;
}

TEST(Novelty, IdenticalFramesGiveOneOverK) {
  for (const std::int64_t k : {4, 10}) {
    CMetroModuleSMNovelty novelty;
    novelty.D = 3;
    novelty.K = k;
    const auto out = module_test::RunModule(novelty, Frames(std::vector<std::vector<float>>(20, {0.5f, 2.0f, 1.0f})),
                                            1, 1, false);
    // A window of K frames fits 20 - K + 1 times into 20 frames: 17 values for K = 4 and 11 for K
    // = 10.
    ASSERT_EQ(out[0].size(), std::size_t(20 - k + 1)) << "one value per hop of one frame";
    for (const float v : out[0]) EXPECT_NEAR(v, 1.0 / double(k), 1e-6);
    // This is the matrix after the last hop, so it also shows that shifting and refilling kept the
    // ones in place.
    for (std::int64_t i = 0; i < k * k; ++i) EXPECT_NEAR(novelty.Similarity()[i], 1.0f, 1e-6);
  }
}

TEST(Novelty, TheMovingMatrixMatchesAFullOneAndPeaksAtABoundary) {
  constexpr std::int64_t D = 3, K = 6;
  // Ten frames near one direction, then ten near another, with noise.
  const std::vector<float> noise = module_test::Noise(20 * D, 4);
  std::vector<std::vector<float>> frames;
  for (int t = 0; t < 20; ++t) {
    // The two directions are orthogonal, so frames from different halves have a cosine near 0 and
    // frames from the same half one near 1. The noise makes every entry differ, which would expose
    // a shift to the wrong place.
    std::vector<float> f = t < 10 ? std::vector<float>{1, 0, 0} : std::vector<float>{0, 1, 1};
    for (std::int64_t d = 0; d < D; ++d) f[d] += 0.3f * noise[std::size_t(t * D + d)];
    frames.push_back(f);
  }
  CMetroModuleSMNovelty novelty;
  novelty.D = D;
  novelty.K = K;
  const auto out = module_test::RunModule(novelty, Frames(frames), 1, 1, false);
  ASSERT_EQ(out[0].size(), std::size_t(20 - K + 1));
  // Recomputes the similarity in double from the frames themselves, so the reference shares no
  // state with the module's moving matrix.
  const auto cosine = [&](const std::vector<float>& a, const std::vector<float>& b) {
    double ab = 0, aa = 0, bb = 0;
    for (std::int64_t d = 0; d < D; ++d) ab += a[d] * b[d], aa += a[d] * a[d], bb += b[d] * b[d];
    return ab / std::sqrt(aa * bb);
  };
  std::size_t peak = 0;
  for (std::size_t h = 0; h < out[0].size(); ++h) {
    double expected = 0;
    for (std::int64_t i = 0; i < K; ++i) {
      for (std::int64_t j = 0; j < K; ++j) {
        const double s = i == j ? 1.0 : cosine(frames[h + i], frames[h + j]);
        expected += s * novelty.Kernel()[i * K + j];
      }
    }
    // Hop 0 checks the full fill, and the 14 hops after it check the matrix moved on by one frame
    // at a time.
    EXPECT_NEAR(out[0][h], expected / K, 1e-5) << "hop " << h;
    if (out[0][h] > out[0][peak]) peak = h;
  }
  // Hop 7 covers frames 7 to 12, three from each side of the change at frame 10.
  EXPECT_EQ(peak, std::size_t(10 - K / 2)) << "the window centred on the change";

  novelty.SetInputTimingInfo(1.0, 0.01);
  // The middle of six frames of 0.01 s lies 0.03 s after the offset of 1 s, at 1.03 s.
  EXPECT_DOUBLE_EQ(novelty.outputTimeOffset, 1.0 + 0.5 * 0.01 * K);
  EXPECT_DOUBLE_EQ(novelty.outputFramePeriod, 0.01);
}

// ---- segments -------------------------------------------------------------------

struct Delivered {
  std::int64_t first;  // value of the first sample (the ramp's index)
  std::size_t size;
  double time;
  bool ramp;  // samples follow one another
};

template <class Module>
struct SegmentRecorder : CMetroRBOutputModule<float>::Delegate {
  std::vector<Delivered> got;
  void NewResultsAvailable(CMetroRBOutputModule<float>* m, void*) override {
    // Takes what it needs from the samples during the call, since the plain module empties them
    // right afterwards.
    const auto& module = *static_cast<Module*>(m);
    const std::vector<float>& s = module.Result();
    bool ramp = true;
    for (std::size_t i = 1; i < s.size(); ++i) ramp = ramp && s[i] == s[i - 1] + 1;
    got.push_back({s.empty() ? -1 : std::int64_t(s[0]), s.size(), module.segmentTime, ramp});
  }
};

std::vector<float> Ramp(std::size_t n) {
  // Each sample equals its own index, so a delivered value tells its position in the stream. Float
  // holds these whole numbers exactly, which makes comparing neighbours with == sound.
  std::vector<float> x(n);
  std::iota(x.begin(), x.end(), 0.0f);
  return x;
}

// Writes x[from, to) into the ring and runs the module.
template <class Module>
void Feed(Module& module, Ring& ring, const std::vector<float>& x, std::size_t& from, std::size_t to) {
  const std::vector<float> piece(x.begin() + std::ptrdiff_t(from), x.begin() + std::ptrdiff_t(to));
  std::size_t taken = 0;
  module_test::Write(ring, piece, taken);
  // Moves on by what the ring accepted, which can be less than was asked for; the test with a full
  // ring relies on this.
  from += taken;
  module.Process();
}

TEST(Segments, QueueingTrimsOverlapsAtTheHeadOrCutsBackTheLast) {
  CMetroModuleStreamSegments plain;
  plain.AppendSegment(100, 50);
  plain.AppendSegment(120, 50);
  plain.AppendSegment(150, 10);  // wholly inside the one before: nothing left
  // The second segment reaches from 120 to 170 and loses its first 30 samples. The third ends at
  // 160, before the 170 now reached, and is dropped.
  EXPECT_EQ(plain.segments, (Segments{{100, 50}, {150, 20}}));

  CMetroModuleStreamSegmentsDelayed delayed;
  delayed.AppendSegment(100, 50);
  delayed.AppendSegment(120, 50);
  EXPECT_EQ(delayed.segments, (Segments{{100, 20}, {120, 50}}));
  delayed.AppendSegment(-1, 10);
  delayed.AppendSegment(500, 0);
  // The last queued segment also starts at 120, so cutting it back leaves length 0 and it is
  // removed before the new one is queued.
  delayed.AppendSegment(120, 5);  // cuts the last back to nothing: it goes
  delayed.AppendSegment(1000, 500000);
  EXPECT_EQ(delayed.segments, (Segments{{100, 20}, {120, 5}, {1000, 441000}})) << "kept to the minimum chunk";
}

TEST(Segments, PlainCutsAcrossBlocksAndCutsLateSegmentsAtTheReadPosition) {
  CMetroModuleStreamSegments module;
  SegmentRecorder<CMetroModuleStreamSegments> owner;
  module.delegate = &owner;
  Ring ring;
  ring.Configure(1 << 14, 1, 0);
  module.SetInputBuffer(&ring);
  module.Initialize();
  module.AppendSegment(1000, 3000);  // starts inside the first block, spans three
  const std::vector<float> x = Ramp(20000);
  std::size_t from = 0;
  // The segment ends at 4000, so it is completed in the third feed, and the samples after it are
  // consumed because nothing else is queued.
  for (const std::size_t to : {1500, 3000, 6000}) Feed(module, ring, x, from, to);
  ASSERT_EQ(owner.got.size(), 1u);
  EXPECT_EQ(owner.got[0].first, 1000);
  EXPECT_EQ(owner.got[0].size, 3000u);
  EXPECT_TRUE(owner.got[0].ramp);
  EXPECT_DOUBLE_EQ(owner.got[0].time, 1000 / 44100.0);
  EXPECT_TRUE(module.Result().empty()) << "emptied after the delegate's call";

  // Queued after the stream passed their start: cut at the read position, or
  // dropped when they ended before it; later segments still come.
  ASSERT_EQ(module.ReadPosition(), 6000);
  // At read position 6000 the first of these already ended at 2500 and is dropped. The second has
  // 1000 samples left, from 6000 to 7000, and the third lies wholly ahead.
  module.AppendSegment(2000, 500);
  module.AppendSegment(5000, 2000);
  module.AppendSegment(8000, 100);
  Feed(module, ring, x, from, 10000);
  ASSERT_EQ(owner.got.size(), 3u);
  EXPECT_EQ(owner.got[1].first, 6000);
  EXPECT_EQ(owner.got[1].size, 1000u);
  // The time still refers to the queued start at 5000, although the samples begin at 6000.
  EXPECT_DOUBLE_EQ(owner.got[1].time, 5000 / 44100.0);
  EXPECT_EQ(owner.got[2].first, 8000);
  EXPECT_EQ(owner.got[2].size, 100u);
}

TEST(Segments, HoldKeepsTheInputUntilTheRingIsFull) {
  CMetroModuleStreamSegments module;
  module.hold = true;
  module.dropCount = 1000;
  Ring ring;
  ring.Configure(1 << 12, 1, 0);
  module.SetInputBuffer(&ring);
  module.Initialize();
  const std::vector<float> x = Ramp(10000);
  std::size_t from = 0;
  Feed(module, ring, x, from, 3000);
  EXPECT_EQ(module.ReadPosition(), 0);
  // 1096 more samples fill the ring of 4096. One drop of 1000 leaves it no longer full, so the
  // rest is held again.
  Feed(module, ring, x, from, 10000);
  EXPECT_EQ(from, std::size_t{1} << 12) << "the ring is full";
  EXPECT_EQ(module.ReadPosition(), 1000) << "one drop";
  SegmentRecorder<CMetroModuleStreamSegments> owner;
  module.delegate = &owner;
  module.AppendSegment(1500, 200);  // held samples are still there
  module.Process();
  ASSERT_EQ(owner.got.size(), 1u);
  EXPECT_EQ(owner.got[0].first, 1500);
  EXPECT_EQ(owner.got[0].size, 200u);
}

TEST(Segments, DelayedEmitsWhenTheNextStartsOrTheDelayHasPassed) {
  CMetroModuleStreamSegmentsDelayed module;
  SegmentRecorder<CMetroModuleStreamSegmentsDelayed> owner;
  module.delegate = &owner;
  // The default minimum chunk of 441,000 is larger than this ring, so no block would be processed
  // before the end of the stream.
  module.minimumChunk = 1024;
  module.delay = 1000;
  Ring ring;
  ring.Configure(1 << 14, 1, 0);
  module.SetInputBuffer(&ring);
  module.Initialize();
  const std::vector<float> x = Ramp(12000);
  std::size_t from = 0;
  module.AppendSegment(2000, 500);
  Feed(module, ring, x, from, 3000);
  EXPECT_TRUE(owner.got.empty()) << "500 samples past its end: not yet beyond the delay";
  EXPECT_EQ(module.ReadPosition(), 2000) << "up to the segment";
  // The front is now 1500 past the segment's end, more than the delay of 1000. After the delivery
  // the input is released up to 4000 - 1000 = 3000.
  Feed(module, ring, x, from, 4000);
  ASSERT_EQ(owner.got.size(), 1u);
  EXPECT_EQ(owner.got[0].first, 2000);
  EXPECT_EQ(owner.got[0].size, 500u);
  EXPECT_DOUBLE_EQ(owner.got[0].time, 2000 / 44100.0) << "the default time factor is 1 / 44,100";
  EXPECT_EQ(module.ReadPosition(), 3000) << "the last delay samples stay";

  // The next start cuts the one before; the last is kept to the minimum chunk.
  module.SetTimeFactor(0.5);
  // Queued as (5000, 1024) because of the minimum chunk, then cut back to 1000 samples by the
  // segment that starts at 6000.
  module.AppendSegment(5000, 3000);
  module.AppendSegment(6000, 100000);
  Feed(module, ring, x, from, 12000);
  // The end of the stream lifts the delay, so the samples held back are consumed and the module
  // can be done.
  ring.SetEnd();
  module.Process();
  ASSERT_EQ(owner.got.size(), 3u);
  EXPECT_EQ(owner.got[1].first, 5000);
  EXPECT_EQ(owner.got[1].size, 1000u);
  // The new factor of 0.5 turns the start at 5000 into 2500.
  EXPECT_DOUBLE_EQ(owner.got[1].time, 2500.0);
  EXPECT_EQ(owner.got[2].first, 6000);
  EXPECT_EQ(owner.got[2].size, 1024u);
  EXPECT_TRUE(owner.got[2].ramp);
  EXPECT_TRUE(module.Done());
}

TEST(Segments, DelayedOpenEndedSegmentEndsWithTheStream) {
  CMetroModuleStreamSegmentsDelayed module;
  SegmentRecorder<CMetroModuleStreamSegmentsDelayed> owner;
  module.delegate = &owner;
  Ring ring;
  ring.Configure(1 << 12, 1, 0);
  module.SetInputBuffer(&ring);
  module.Initialize();
  // The minimum chunk keeps its default here, so the 1000 samples are not offered until the ring
  // is marked as ended.
  module.AppendSegment(100, CMetroModuleStreamSegmentsDelayed::kOpenEnded);
  const std::vector<float> x = Ramp(1000);
  std::size_t from = 0;
  Feed(module, ring, x, from, 1000);
  EXPECT_TRUE(owner.got.empty()) << "less than a minimum chunk before the end";
  ring.SetEnd();
  module.Process();
  ASSERT_EQ(owner.got.size(), 1u);
  EXPECT_EQ(owner.got[0].first, 100);
  // The stream's end at 1000 closes the segment, which leaves 1000 - 100 = 900 samples.
  EXPECT_EQ(owner.got[0].size, 900u);
}

}  // namespace
