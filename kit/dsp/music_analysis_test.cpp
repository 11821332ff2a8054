// The music analysis stand-in: starts, confidence, ends, quiet tails, tuning
// gestures and the one-change-per-call rule.
#include "kit/dsp/music_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr double kRate = 44100;

// Leaves the confidence out; the comparison and the stream operator let the test macros compare
// and print it.
struct Event {
  int state;
  std::int64_t position;
  bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Event& e) { return out << "{" << e.state << ", " << e.position << "}"; }

// Appends `seconds` of a 440 Hz tone at `level` (0 gives silence).
void Append(std::vector<float>& x, double seconds, double level) {
  const std::size_t n = std::size_t(std::llround(seconds * kRate));
  // Each piece starts again at phase 0. A level of 0.5 has the mean square 0.125, about -9 dB;
  // 0.003 gives about -53.5 dB, between the end and start gates.
  for (std::size_t i = 0; i < n; ++i) x.push_back(float(level * std::sin(2 * M_PI * 440 * double(i) / kRate)));
}

// Every change, block by block of 4096 frames as the music detector feeds it.
std::vector<Event> Changes(CWDSPMusicAnalysis& analysis, const std::vector<float>& x) {
  std::vector<Event> events;
  // Blocks of 4096 frames do not line up with windows of 882, so windows span calls. A change
  // still waiting after the last block is not collected, so the input needs enough samples behind
  // its last change.
  for (std::size_t i = 0; i < x.size(); i += 4096) {
    if (analysis.Process(x.data() + i, std::int64_t(std::min<std::size_t>(4096, x.size() - i)))) {
      events.push_back({analysis.State(), analysis.StateChangePos()});
    }
  }
  return events;
}

// Frame of second t.
std::int64_t At(double t) { return std::llround(t * kRate); }

TEST(MusicAnalysis, SilenceToneSilenceStartsThenEnds) {
  std::vector<float> x;
  Append(x, 1, 0);
  Append(x, 3, 0.5);
  Append(x, 2, 0);
  CWDSPMusicAnalysis analysis;
  analysis.Initialize(float(kRate));
  const std::vector<Event> events = Changes(analysis, x);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].state, 1);
  // The tolerance is one window, because changes are placed on window starts.
  EXPECT_NEAR(double(events[0].position), double(At(1.0 - 0.05)), 882);
  EXPECT_EQ(events[1].state, 3);
  // Every window since the start is tone, so the share is complete. The value stays readable after
  // the end has been reported.
  EXPECT_FLOAT_EQ(analysis.MusicStartConfidence(), 100.0f);
  EXPECT_EQ(events[2].state, 2);
  EXPECT_NEAR(double(events[2].position), double(At(4.0)), 882);
  EXPECT_EQ(analysis.SafetyDelayAfterEndForCutting(), At(0.25));
  EXPECT_NEAR(analysis.LongTermPeakDb(), 20 * std::log10(0.5), 0.01);
  // The tone fills 3 of the 6 seconds, which halves its mean square of 0.125 to 0.0625, about -12
  // dB.
  EXPECT_NEAR(analysis.LongTermRMSDb(), 10 * std::log10(0.125 * 3 / 6), 0.05);
}

TEST(MusicAnalysis, EndsTuningGesturesAndStartsAtTheStreamStart) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> pieces;  // (seconds, level)
    bool tuning;
    std::vector<int> states;
  };
  // The 0.5 s sound reports no confidence: silence sets in before the first second is over and
  // holds it back until the end is decided. The 0.05 s sound reaches only 3 windows where a start
  // needs 5. The level 0.003 is too low to start music, but after a loud passage it is more than
  // 40 dB down and counts as a tail.
  const Case cases[] = {
      {"a quiet tail far below the music", {{0.5, 0}, {3, 0.5}, {3, 0.003}}, false, {1, 3, 5}},
      {"a short sound with tuning gestures on", {{1, 0}, {0.5, 0.5}, {1, 0}, {3, 0.5}, {1, 0}}, true, {1, 6, 1, 3, 2}},
      {"the same with them off", {{1, 0}, {0.5, 0.5}, {1, 0}, {3, 0.5}, {1, 0}}, false, {1, 2, 1, 3, 2}},
      {"too short to start", {{1, 0}, {0.05, 0.5}, {1, 0}}, false, {}},
      {"too quiet to start", {{1, 0}, {3, 0.003}, {1, 0}}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> x;
    for (const auto& [seconds, level] : c.pieces) Append(x, seconds, level);
    CWDSPMusicAnalysis analysis;
    // Set before Initialize on purpose: the setting has to survive the reset.
    analysis.SetTuningGesture(c.tuning);
    analysis.Initialize(float(kRate));
    std::vector<int> states;
    for (const Event& e : Changes(analysis, x)) states.push_back(e.state);
    EXPECT_EQ(states, c.states);
  }

  // Music from the first sample: the pre-roll puts the start before it.
  std::vector<float> x;
  Append(x, 2, 0.5);
  CWDSPMusicAnalysis analysis;
  analysis.Initialize(float(kRate));
  const std::vector<Event> events = Changes(analysis, x);
  ASSERT_FALSE(events.empty());
  // The first loud window starts at frame 0, so the position is exactly minus the pre-roll, -2205
  // frames.
  EXPECT_EQ(events[0], (Event{1, -At(0.05)}));
}

TEST(MusicAnalysis, OneChangePerCallAndInitializeStartsOver) {
  std::vector<float> x;
  Append(x, 1, 0);
  Append(x, 3, 0.5);
  Append(x, 2, 0);
  CWDSPMusicAnalysis analysis;
  analysis.Initialize(float(kRate));
  // All in one block: the changes come out one call after another.
  ASSERT_EQ(analysis.Process(x.data(), std::int64_t(x.size())), 1);
  EXPECT_EQ(analysis.State(), 1);
  // Analyses nothing; it drops the change reported before and delivers the next one in the queue.
  ASSERT_EQ(analysis.Process(nullptr, 0), 1);
  EXPECT_EQ(analysis.State(), 3);
  ASSERT_EQ(analysis.Process(nullptr, 0), 1);
  EXPECT_EQ(analysis.State(), 2);
  // The third change is dropped here and the queue is empty, so nothing is reported.
  EXPECT_EQ(analysis.Process(nullptr, 0), 0);
  EXPECT_EQ(analysis.State(), 2) << "the last change stays readable";

  analysis.ResetLongTermPeak();
  analysis.ResetLongTermRMS();
  EXPECT_EQ(analysis.LongTermPeakDb(), -200.0f);
  EXPECT_EQ(analysis.LongTermRMSDb(), -200.0f);

  // The same object runs again. Without the reset, the 6 s already seen would shift the positions
  // by 264,600 frames.
  analysis.Initialize(float(kRate));
  const std::vector<Event> events = Changes(analysis, x);
  ASSERT_FALSE(events.empty());
  EXPECT_NEAR(double(events[0].position), double(At(0.95)), 882) << "positions count from Initialize again";
}

}  // namespace
