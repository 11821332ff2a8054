#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "tb/error.h"
#include "tb/renderer_core.h"

namespace {

using namespace tb::renderer;
using Parts = std::vector<double>;
using tb::Fraction;

TEST(RendererDurationParts, CutsAtEveryBeat) {
  struct Case {
    double beats, offset;
    Parts expected;
  };
  const Case cases[] = {
      {4.0, 0.0, {1.0, 1.0, 1.0, 1.0}},
      {1.75, 0.0, {1.0, 0.75}},
      {1.5, 0.5, {0.5, 1.0}},
      {1.0, 0.25, {0.75, 0.25}},
      {2.0, 0.75, {0.25, 1.0, 0.75}},
      {2.25, 0.25, {0.75, 1.0, 0.5}},
      {0.5, 5.5, {0.5}},
      {0.5, -0.5, {0.5}},  // a negative offset counts from the beat below
      {0.0, 0.0, {1.0}},
      {0.004, 0.0, {1.0}},  // rounds to zero
      {-2.0, 0.0, {1.0}},
      {0.1, 0.0, {0.1}},  // shorter than a sixteenth: taken as it is
  };
  for (const Case& c : cases) EXPECT_EQ(duration_parts(c.beats, c.offset), c.expected) << c.beats << " @ " << c.offset;
}

TEST(RendererDurationParts, OffLatticeStretchesEndAndAddUp) {
  // Starts and lengths off the quarter-beat grid must still cover the stretch
  // with no piece crossing a beat.
  const double lengths[] = {1.0, 0.3, 2.9, 1.0 / 3.0, 3.1};
  const double offsets[] = {0.1, 0.95, 1.0 / 3.0, 0.999, 0.66};
  for (const double len : lengths) {
    for (const double off : offsets) {
      const Parts parts = duration_parts(len, off);
      const double sum = std::accumulate(parts.begin(), parts.end(), 0.0);
      EXPECT_NEAR(sum, std::round(len * 100) / 100, 1e-9) << len << " @ " << off;
      double pos = std::round(std::fmod(off, 1.0) * 100) / 100;
      for (const double p : parts) {
        EXPECT_GT(p, 0.0);
        const double in_beat = pos - std::floor(pos + 1e-9);
        EXPECT_LE(in_beat + p, 1.0 + 1e-6) << "piece " << p << " at " << pos << " crosses a beat";
        pos += p;
      }
    }
  }
}

TEST(RendererDurationParts, RefusesNonFiniteAndEndlessLengths) {
  EXPECT_THROW(duration_parts(INFINITY, 0.0), tb::ValueError);
  EXPECT_THROW(duration_parts(NAN, 0.0), tb::ValueError);
  EXPECT_THROW(duration_parts(1.0, NAN), tb::ValueError);
  EXPECT_THROW(duration_parts(MAX_CHART_BEATS * 10, 0.0), tb::ValueError);
}

NoteItem item(double start, double duration, std::optional<std::string> chord = {},
              std::optional<TieLocation> prev = {}, std::optional<TieLocation> next = {},
              std::optional<std::string> slur = {}) {
  return {start, duration, std::move(chord), prev, next, std::move(slur), true};
}

TEST(RendererExpandNotes, TiesAnAnticipationOverTheBarLine) {
  const TieLocation forward{1, Fraction(-7, 8)};
  const std::vector<NoteItem> expected = {
      item(3.5, 0.5, "E", {}, forward, "tb0_350"),
      item(4.0, 1.0, {}, -forward),
      item(5.0, 1.0), item(6.0, 1.0), item(7.0, 1.0)};
  EXPECT_EQ(expand_notes({{3.5, 0.5, "E", "E"}, {4.0, 4.0, "E", {}}}), expected);
  // A restatement at the bar start is not printed again: the anticipation shows it.
  EXPECT_EQ(expand_notes({{3.5, 0.5, "E", "E"}, {4.0, 4.0, "E", "E"}}), expected);
}

TEST(RendererExpandNotes, TieRulesWithinAndAcrossChords) {
  // A change of chord makes no tie and the new chord keeps its label.
  EXPECT_EQ(expand_notes({{3.5, 0.5, "G", "G"}, {4.0, 4.0, "E", "E"}}),
            (std::vector<NoteItem>{item(3.5, 0.5, "G"), item(4.0, 1.0, "E"), item(5.0, 1.0), item(6.0, 1.0),
                                   item(7.0, 1.0)}));
  // Within one segment the off-beat slash ties into the next beat.
  EXPECT_EQ(expand_notes({{1.5, 2.5, "G", "G"}}),
            (std::vector<NoteItem>{item(1.5, 0.5, "G", {}, TieLocation{0, Fraction(1, 8)}, "tb0_150"),
                                   item(2.0, 1.0, {}, TieLocation{0, Fraction(-1, 8)}), item(3.0, 1.0)}));
  // Whole beats never tie.
  EXPECT_EQ(expand_notes({{0.0, 4.0, "C", "C"}}),
            (std::vector<NoteItem>{item(0.0, 1.0, "C"), item(1.0, 1.0), item(2.0, 1.0), item(3.0, 1.0)}));
  // A gap ends the chain.
  EXPECT_EQ(expand_notes({{0.5, 0.5, "C", "C"}, {2.0, 1.0, "C", "C"}}),
            (std::vector<NoteItem>{item(0.5, 0.5, "C"), item(2.0, 1.0, "C")}));
  EXPECT_TRUE(expand_notes({}).empty());
}

TEST(RendererExpandNotes, ChainsOfShortPiecesAndThreeFour) {
  // 3/4: an anticipation on beat 2.75 tied into the next bar at 3.0.
  const auto notes = expand_notes({{2.75, 0.25, "A", "A"}, {3.0, 3.0, "A", {}}}, 3);
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[0].tie_next, (TieLocation{1, Fraction(1, 16) - Fraction(3, 4)}));
  EXPECT_EQ(notes[0].slur_id, "tb0_275");
  EXPECT_EQ(notes[1].tie_prev, (TieLocation{-1, Fraction(11, 16)}));
  EXPECT_FALSE(notes[1].tie_next);
  // Two short pieces in a row: the middle one carries both ends.
  const auto chain = expand_notes({{0.25, 0.5, "D", "D"}, {0.75, 0.5, "D", {}}});
  ASSERT_EQ(chain.size(), 3u);  // 0.5 | 0.25 + 0.25
  EXPECT_TRUE(chain[1].tie_prev && chain[1].tie_next);
  EXPECT_EQ(chain[1].slur_id, "tb1_75");
  EXPECT_THROW(expand_notes({{0.0, 1.0, "C", "C"}}, 0), tb::ValueError);
}

}  // namespace
