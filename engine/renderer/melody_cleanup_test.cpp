#include <climits>
#include <cmath>

#include <gtest/gtest.h>

#include "tb/error.h"
#include "tb/renderer.h"

namespace tr = tb::renderer;
using Notes = std::vector<tr::MelodyNote>;

namespace {

std::vector<int> pitches(const Notes& notes) {
  std::vector<int> out;
  for (const auto& n : notes) out.push_back(n.midi);
  return out;
}

tr::PolishParams raw(double merge_gap = 0.25, double extend_gap = 0.5, double merge_cap = INFINITY) {
  tr::PolishParams p;
  p.normalize = false;
  p.merge_gap = merge_gap;
  p.extend_gap = extend_gap;
  p.merge_cap = merge_cap;
  return p;
}

TEST(PolishMelody, MergeThenExtendThenOneOctaveForThePhrase) {
  const Notes in = {{0.0, 0.25, 55}, {0.5, 0.25, 55}, {1.0, 0.5, 57}, {2.5, 1.0, 59}};
  EXPECT_EQ(tr::polish_melody(in), (Notes{{0.0, 1.0, 67}, {1.0, 0.5, 69}, {2.5, 1.0, 71}}));
  EXPECT_EQ(in.front().duration, 0.25) << "the input stays as it was";
  EXPECT_TRUE(tr::polish_melody({}).empty());
}

TEST(PolishMelody, PitchesOutsideMidiAreRefused) {
  EXPECT_EQ(pitches(tr::polish_melody({{0.0, 1.0, 0}, {4.0, 1.0, 127}}, raw())), (std::vector<int>{0, 127}));
  for (const int pitch : {-1, 128, INT_MAX, INT_MIN}) {
    const Notes in = {{0.0, 1.0, 60}, {4.0, 1.0, pitch}};
    try {
      tr::polish_melody(in);
      ADD_FAILURE() << pitch << " was accepted";
    } catch (const tb::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "melody note 1: pitch " + std::to_string(pitch) + " is outside the MIDI range 0 to 127");
    }
  }
}

TEST(PolishMelody, GapsAtTheirLimits) {
  // A gap equal to extend_gap stays open; equal to merge_gap merges equal pitches.
  EXPECT_EQ(tr::polish_melody({{0.0, 1.0, 60}, {1.5, 1.0, 62}}, raw()), (Notes{{0.0, 1.0, 60}, {1.5, 1.0, 62}}));
  EXPECT_EQ(tr::polish_melody({{0.0, 1.0, 60}, {1.49, 1.0, 62}}, raw()), (Notes{{0.0, 1.49, 60}, {1.49, 1.0, 62}}));
  EXPECT_EQ(tr::polish_melody({{0.0, 1.0, 60}, {1.25, 1.0, 60}}, raw()), (Notes{{0.0, 2.25, 60}}));
  EXPECT_EQ(tr::polish_melody({{0.0, 1.0, 60}, {1.26, 1.0, 60}}, raw()), (Notes{{0.0, 1.26, 60}, {1.26, 1.0, 60}}));
  // Wider gaps for a ringing bass line.
  EXPECT_EQ(tr::polish_melody({{0.0, 0.5, 40}, {1.4, 0.5, 43}}, raw(0.5, 1.0)), (Notes{{0.0, 1.4, 40}, {1.4, 0.5, 43}}));
  // An overlap is neither merged across pitches nor closed.
  EXPECT_EQ(tr::polish_melody({{0.0, 2.0, 60}, {1.0, 1.0, 62}}, raw()), (Notes{{0.0, 2.0, 60}, {1.0, 1.0, 62}}));
}

TEST(PolishMelody, MergeCapStopsLongNotesAbsorbingNeighbours) {
  const Notes touching = {{0.0, 1.0, 60}, {1.0, 1.0, 60}};
  EXPECT_EQ(tr::polish_melody(touching), (Notes{{0.0, 2.0, 60}}));
  EXPECT_EQ(tr::polish_melody(touching, raw(0.25, 0.5, 1.0)), touching);
  EXPECT_EQ(tr::polish_melody(touching, raw(0.25, 0.5, 1.0 + 2e-6)), (Notes{{0.0, 2.0, 60}}));
}

TEST(PolishMelody, PhrasesShiftByOctavesWithHysteresis) {
  const struct {
    Notes in;
    std::vector<int> out;
  } cases[] = {
      {{{0.0, 1.0, 53}, {10.0, 1.0, 70}}, {65, 70}},                      // 70 + 12 leaves the window: new shift 0
      {{{0.0, 1.0, 55}, {4.0, 1.0, 64}, {8.0, 1.0, 70}}, {67, 76, 70}},   // shifts 12, 12 (76 fits), then 0
      {{{0.0, 1.0, 84}}, {72}},
      {{{0.0, 1.0, 50}}, {74}},                                           // 62 is still below 63
      {{{0.0, 1.0, 60}, {1.0, 1.0, 40}, {2.0, 1.0, 41}}, {84, 64, 65}},  // median of the phrase is 41 (index n/2)
      {{{0.0, 1.0, 60}, {1.0, 1.0, 80}}, {48, 68}},                      // even count: the upper middle (80) counts
  };
  for (const auto& c : cases) EXPECT_EQ(pitches(tr::polish_melody(c.in)), c.out);
  // A silence of 2 beats starts a new phrase; just under 2 does not.
  EXPECT_EQ(pitches(tr::polish_melody({{0.0, 1.0, 50}, {3.0, 1.0, 66}})), (std::vector<int>{74, 66}));
  EXPECT_EQ(pitches(tr::polish_melody({{0.0, 1.0, 50}, {2.99, 1.0, 66}})), (std::vector<int>{50, 66}));
  EXPECT_EQ(pitches(tr::polish_melody({{0.0, 1.0, 38}, {2.0, 1.0, 43}}, raw())), (std::vector<int>{38, 43}));
}

// Beats every half second from 0.5 s with the downbeat on the first beat:
// t seconds is beat 2t - 1.
const std::vector<double> kBeats = {0.5, 1.0, 1.5, 2.0};

Notes snapped(const std::string& json, bool normalize = false) {
  tr::MelodyGridParams p;
  p.normalize = normalize;
  return tr::quantized_melody_text(json, p, kBeats, 0.0);
}

std::string note(double s, double e, int m) {
  return "{\"s\": " + std::to_string(s) + ", \"e\": " + std::to_string(e) + ", \"m\": " + std::to_string(m) + "}";
}

TEST(QuantizedMelody, SnapsToSixteenthsWithTiesToEven) {
  // Beats 1.13 -> 1.25; 0.125 -> 0.0 and 0.375 -> 0.5; 2.0..2.05 gets one step.
  EXPECT_EQ(snapped("{\"notes\": [" + note(1.065, 1.565, 60) + "]}"), (Notes{{1.25, 1.0, 60}}));
  EXPECT_EQ(snapped("{\"notes\": [" + note(0.5625, 0.6875, 60) + "]}"), (Notes{{0.0, 0.5, 60}}));
  EXPECT_EQ(snapped("{\"notes\": [" + note(0.6875, 1.0, 60) + "]}"), (Notes{{0.5, 0.5, 60}}));
  EXPECT_EQ(snapped("{\"notes\": [" + note(1.5, 1.525, 60) + "]}"), (Notes{{2.0, 0.25, 60}}));
  // Before the downbeat: starts on 0.0; ending before it too gives one step.
  EXPECT_EQ(snapped("{\"notes\": [" + note(0.25, 0.75, 60) + "]}"), (Notes{{0.0, 0.5, 60}}));
  EXPECT_EQ(snapped("{\"notes\": [" + note(0.0, 0.25, 60) + "]}"), (Notes{{0.0, 0.25, 60}}));
}

TEST(QuantizedMelody, LaterNoteWinsItsStart) {
  // (0, 1) then a note on 0.5 cuts the first back; a note on 0.0 again replaces it.
  EXPECT_EQ(snapped("{\"notes\": [" + note(0.5, 1.0, 60) + ", " + note(0.75, 1.25, 62) + "]}"),
            (Notes{{0.0, 0.5, 60}, {0.5, 1.0, 62}}));
  EXPECT_EQ(snapped("{\"notes\": [" + note(0.5, 1.0, 60) + ", " + note(0.5, 0.75, 62) + "]}"),
            (Notes{{0.0, 0.5, 62}}));
  // Dropped when a still earlier note also reaches past its onset.
  EXPECT_EQ(snapped("{\"notes\": [" + note(0.5, 2.0, 60) + ", " + note(1.5, 1.75, 62) + ", " + note(1.0, 1.25, 64) +
                    "]}"),
            (Notes{{0.0, 2.0, 60}}));
}

TEST(QuantizedMelody, DocumentShapesAndValues) {
  EXPECT_TRUE(snapped("{}").empty());
  EXPECT_TRUE(snapped("{\"notes\": []}").empty());
  // Times may be numeric text; a float pitch is cut toward zero; other members are ignored.
  EXPECT_EQ(snapped("{\"notes\": [{\"s\": \" 1.0 \", \"e\": \"1.5\", \"m\": 61.9, \"v\": 3}]}"), (Notes{{1.0, 1.0, 61}}));
  EXPECT_EQ(snapped("{\"notes\": [{\"s\": 1.0, \"e\": 1.5, \"m\": \"62\"}]}"), (Notes{{1.0, 1.0, 62}}));
  // With normalize the line moves into the staff.
  EXPECT_EQ(snapped("{\"notes\": [" + note(1.0, 1.5, 48) + "]}", true), (Notes{{1.0, 1.0, 72}}));
  for (const char* bad : {"[1]", "{\"notes\": {}}", "{\"notes\": [1]}", "{\"notes\": [{\"s\": 1, \"e\": 2}]}",
                          "{\"notes\": [{\"s\": \"x\", \"e\": 2, \"m\": 60}]}",
                          "{\"notes\": [{\"s\": 1, \"e\": 2, \"m\": \"60.5\"}]}",
                          "{\"notes\": [{\"s\": \"nan\", \"e\": 2, \"m\": 60}]}",
                          "{\"notes\": [{\"s\": 1, \"e\": \"inf\", \"m\": 60}]}", "{\"notes\": [", "\xff"}) {
    EXPECT_THROW(snapped(bad), tb::ValueError) << bad;
  }
  EXPECT_THROW(tr::quantized_melody("/nonexistent/melody.json", 4, 0.25, 0.5, true, kBeats, 0.0), tb::RuntimeError);
}

}  // namespace
