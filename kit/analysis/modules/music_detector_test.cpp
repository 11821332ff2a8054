// The music detector: what it tells its owner, and when, on tones and silence,
// with detection off and with tuning gestures.
#include "kit/analysis/modules/music_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "kit/analysis/modules/testing/support.h"

namespace {

constexpr double kRate = 44100;

// Rounds to the nearest frame: At(0.95) is 41895.
std::int64_t At(double seconds) { return std::llround(seconds * kRate); }

// (seconds, level) pieces of a 440 Hz tone; level 0 is silence.
std::vector<float> Signal(const std::vector<std::pair<double, double>>& pieces) {
  std::vector<float> x;
  for (const auto& [seconds, level] : pieces) {
    // The sine's phase restarts at 0 with each piece, because i counts from the piece's own
    // beginning.
    for (std::int64_t i = 0; i < At(seconds); ++i) x.push_back(float(level * std::sin(2 * M_PI * 440 * double(i) / kRate)));
  }
  return x;
}

// The module's state at each notification.
struct Told {
  std::int32_t event;
  std::int64_t start, end, cut, firstEnd;
  float confidence;
};

// Copies the fields at each call, because the module overwrites them with later events and the
// tests compare the states in between.
struct Recorder : CMetroRBOutputModule<float>::Delegate {
  std::vector<Told> told;
  void NewResultsAvailable(CMetroRBOutputModule<float>* m, void* context) override {
    EXPECT_EQ(context, nullptr);
    const auto& d = *static_cast<CMetroModuleMusicDetector*>(m);
    told.push_back({d.eventType, d.musicStart, d.musicEnd, d.cutPosition, d.firstMusicEnd, d.startConfidence});
  }
  std::vector<std::int32_t> Events() const {
    std::vector<std::int32_t> e;
    for (const Told& t : told) e.push_back(t.event);
    return e;
  }
};

// Feeds `signal` through a ring in pieces of 10,000 frames, then ends it.
void Detect(CMetroModuleMusicDetector& detector, const std::vector<float>& signal) {
  module_test::Ring ring;
  ring.Configure(1 << 16, 1, 0);
  detector.SetInputBuffer(&ring);
  detector.Initialize();
  for (std::size_t from = 0; from < signal.size();) {
    const std::vector<float> piece(signal.begin() + std::ptrdiff_t(from),
                                   signal.begin() + std::ptrdiff_t(std::min(signal.size(), from + 10000)));
    std::size_t taken = 0;
    // The ring reports in taken how much it accepted, and from moves on by that much, so samples
    // that did not fit are offered again in the next round.
    module_test::Write(ring, piece, taken);
    from += taken;
    detector.Process();
  }
  // Marking the end lets the remainder shorter than 4096 frames through as the last block; 10,000
  // frames leave 1808 after two full blocks.
  ring.SetEnd();
  detector.Process();
  EXPECT_TRUE(detector.Done());
}

TEST(MusicDetector, WithDetectionOffTheWholeSignalIsMusic) {
  CMetroModuleMusicDetector detector;
  detector.detectionEnabled = false;
  Recorder owner;
  detector.delegate = &owner;
  Detect(detector, std::vector<float>(10000, 0.0f));  // silence: not even looked at
  ASSERT_EQ(owner.Events(), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(owner.told[0].start, 0);
  EXPECT_EQ(owner.told[0].end, -1);
  EXPECT_EQ(owner.told[1].end, 10000) << "the end of the input";
  EXPECT_EQ(owner.told[1].cut, 10000);
  EXPECT_EQ(owner.told[1].firstEnd, 10000);
}

TEST(MusicDetector, SilenceToneSilence) {
  CMetroModuleMusicDetector detector;
  Recorder owner;
  detector.delegate = &owner;
  Detect(detector, Signal({{1, 0}, {3, 0.5}, {2, 0}}));
  // The start comes as a confidence of 100 and then the start itself.
  ASSERT_EQ(owner.Events(), (std::vector<std::int32_t>{3, 1, 3, 2}));
  EXPECT_EQ(owner.told[0].confidence, 100.0f);
  EXPECT_EQ(owner.told[0].start, -1) << "told before the start is recorded";
  // The start is expected 50 ms before the tone sets in at 1 s. The tolerance of 882 frames is 20
  // ms.
  EXPECT_NEAR(double(owner.told[1].start), double(At(0.95)), 882);
  EXPECT_EQ(owner.told[2].confidence, 100.0f) << "loud all through";
  const Told& end = owner.told[3];
  EXPECT_NEAR(double(end.end), double(At(4.0)), 882);
  EXPECT_EQ(end.cut, end.end + detector.analysis.SafetyDelayAfterEndForCutting());
  EXPECT_EQ(end.firstEnd, end.end);
  // The long-term levels were reset at the start: the silence before does
  // not count.
  EXPECT_NEAR(detector.LongTermPeakDb(), 20 * std::log10(0.5), 0.01);
  // A sine of amplitude 0.5 has a mean square of 0.125. The tone fills 3 s of the 5.05 s from the
  // start at 0.95 s to the end of the signal at 6 s, which gives about -11.3 dB.
  EXPECT_NEAR(detector.LongTermRMSDb(), 10 * std::log10(0.125 * 3 / 5.05), 0.1);
}

TEST(MusicDetector, AStartBeforeTheStreamIsRecordedAtZero) {
  CMetroModuleMusicDetector detector;
  Recorder owner;
  detector.delegate = &owner;
  const std::vector<float> x = Signal({{2, 0.5}, {1, 0}});
  CWDSPMusicAnalysis analysis;
  analysis.Initialize(float(kRate));
  // Runs a separate analysis on the first 12,288 frames to prove that it reports a position below
  // 0 for this signal. Without that check a recorded start of 0 would not show that the detector
  // clamps.
  ASSERT_NE(analysis.Process(x.data(), 4096 * 3), 0);
  ASSERT_EQ(analysis.State(), CWDSPMusicAnalysis::kMusicStarted);
  ASSERT_LT(analysis.StateChangePos(), 0);
  Detect(detector, x);
  ASSERT_GE(owner.told.size(), 2u);
  // Entry 0 is the confidence of 100, told before the start is recorded, so the clamped position
  // is first visible in entry 1.
  EXPECT_EQ(owner.told[1].event, 1);
  EXPECT_EQ(owner.told[1].start, 0) << "the analysis's pre-roll reaches before frame 0";
}

TEST(MusicDetector, TuningGesturesAndTheFirstEnd) {
  // A short sound, then music, then music again.
  const std::vector<float> x = Signal({{1, 0}, {0.5, 0.5}, {1, 0}, {3, 0.5}, {1, 0}, {2, 0.5}, {1, 0}});
  struct Case {
    bool tuning;
    std::vector<std::int32_t> events;
    std::size_t firstEndAt;  // the notification whose end stays the first
  };
  const Case cases[] = {
      {true, {3, 1, 4, 3, 1, 3, 2, 3, 1, 3, 2}, 6},
      {false, {3, 1, 2, 3, 1, 3, 2, 3, 1, 3, 2}, 2},
  };
  // The sounds last from 1 to 1.5 s, 2.5 to 5.5 s and 6.5 to 8.5 s. With gestures on, the first
  // one ends in event 4 instead of event 2; the other two give the same events in both cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tuning ? "tuning gestures on" : "tuning gestures off");
    CMetroModuleMusicDetector detector;
    detector.tuningGestureEnabled = c.tuning;
    Recorder owner;
    detector.delegate = &owner;
    Detect(detector, x);
    ASSERT_EQ(owner.Events(), c.events);
    if (c.tuning) {
      const Told& gesture = owner.told[2];
      EXPECT_EQ(gesture.start, -1);
      EXPECT_EQ(gesture.end, -1);
      EXPECT_EQ(gesture.cut, -1);
      EXPECT_EQ(gesture.firstEnd, -1);
      EXPECT_EQ(gesture.confidence, 0.0f);
    }
    // The gesture wiped the positions of the short sound, so the first end is then the one at 5.5
    // s (entry 6). With gestures off the short sound's own end at 1.5 s (entry 2) stays the first.
    const std::int64_t first = owner.told[c.firstEndAt].end;
    EXPECT_NEAR(double(first), double(At(c.tuning ? 5.5 : 1.5)), 882);
    EXPECT_EQ(owner.told.back().firstEnd, first) << "later ends keep the first";
    EXPECT_NEAR(double(owner.told.back().end), double(At(8.5)), 882);
  }
}

TEST(MusicDetector, WithoutADelegateTheStateIsStillRecordedAndPrepareForgetsIt) {
  CMetroModuleMusicDetector detector;
  Detect(detector, Signal({{1, 0}, {3, 0.5}, {2, 0}}));
  EXPECT_EQ(detector.eventType, CMetroModuleMusicDetector::kEventMusicEnded);
  EXPECT_NEAR(double(detector.musicStart), double(At(0.95)), 882);
  // The signal holds a single stretch of music, so the first end and the latest end are the same.
  EXPECT_EQ(detector.firstMusicEnd, detector.musicEnd);
  // Called directly, without a new stream, to show that Prepare by itself resets the results.
  detector.Prepare();
  EXPECT_EQ(detector.eventType, 0);
  EXPECT_EQ(detector.musicStart, -1);
  EXPECT_EQ(detector.musicEnd, -1);
  EXPECT_EQ(detector.cutPosition, -1);
  EXPECT_EQ(detector.firstMusicEnd, -1);
  EXPECT_EQ(detector.startConfidence, 0.0f);
}

}  // namespace
