#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tb/error.h"
#include "tb/renderer_core.h"

namespace {

using namespace tb::renderer;
using Events = std::vector<GridEvent>;
using Segments = std::vector<Segment>;

const std::vector<double> BEATS = {0.5, 1.0, 1.5};

TEST(RendererQuantizedEvents, SnapsCollapsesAndSmooths) {
  struct Case {
    std::vector<TimedChord> chords;
    double grid;
    Events expected;
  };
  const Case cases[] = {
      // both land on beat 0: the later chord wins
      {{{0.5, "C"}, {0.6, "F"}}, 1.0, {{0.0, "F"}}},
      // F lasts half a beat between two C: a passing chord; the second C is a repeat
      {{{0.5, "C"}, {1.0, "F"}, {1.25, "C"}}, 0.5, {{0.0, "C"}}},
      {{{0.5, "C"}, {1.0, "F"}, {1.25, "G"}}, 0.5, {{0.0, "C"}, {1.0, "F"}, {1.5, "G"}}},
      // beat 0.75 and 1.25 both snap to 1.0 (ties to even), 0.25 to 0.0
      {{{0.875, "C"}, {1.125, "D"}}, 0.5, {{1.0, "D"}}},
      {{{0.625, "C"}, {1.0, "D"}}, 0.5, {{0.0, "C"}, {1.0, "D"}}},
      // before the downbeat: snapped to 0.0, and the later chord on 0.0 wins
      {{{0.0, "A"}, {0.5, "B"}}, 0.25, {{0.0, "B"}}},
      {{{0.0, "A"}, {1.0, "B"}}, 0.25, {{0.0, "A"}, {1.0, "B"}}},
      // a replacement leaves two equal neighbours: the second goes
      {{{0.5, "C"}, {1.0, "F"}, {1.0, "C"}}, 0.5, {{0.0, "C"}}},
      // out of time order: processed as it comes
      {{{1.5, "G"}, {0.5, "C"}}, 1.0, {{2.0, "G"}, {0.0, "C"}}},
      // the last entry is never a passing chord
      {{{0.5, "C"}, {1.0, "F"}}, 0.5, {{0.0, "C"}, {1.0, "F"}}},
      {{}, 0.5, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(quantized_events(c.chords, BEATS, c.grid, 0.0), c.expected);
}

TEST(RendererQuantizedEvents, PassingTestLooksAtTheKeptChord) {
  // C, then D half a beat before C again: D is passing. E then ends the run.
  const std::vector<double> beats = {0.0, 1.0, 2.0, 3.0, 4.0, 5.0};
  const std::vector<TimedChord> chords = {{0.0, "C"}, {2.0, "D"}, {2.5, "C"}, {4.0, "E"}};
  EXPECT_EQ(quantized_events(chords, beats, 0.5, 0.0), (Events{{0.0, "C"}, {4.0, "E"}}));
}

TEST(RendererQuantizedEvents, RefusesBadGridAndFarChords) {
  for (const double grid : {0.0, -0.5, double(NAN), double(INFINITY)})
    EXPECT_THROW(quantized_events({{0.5, "C"}}, BEATS, grid, 0.0), tb::ValueError) << grid;
  EXPECT_THROW(quantized_events({{1e9, "C"}}, BEATS, 0.5, 0.0), tb::ValueError);
  EXPECT_THROW(quantized_events({{1.0, "C"}}, BEATS, 1e-300, 0.0), tb::ValueError);
  // far before the downbeat is harmless: it lands on beat 0
  EXPECT_EQ(quantized_events({{-1e9, "C"}}, BEATS, 0.5, 0.0), (Events{{0.0, "C"}}));
}

TEST(RendererPeriodicBarEvents, RestatesHeldChords) {
  struct Case {
    Events events;
    double end;
    int bpb;
    Events expected;
  };
  const Case cases[] = {
      {{{0.0, "E"}}, 20.0, 4, {{0.0, "E"}, {8.0, "E"}, {16.0, "E"}}},
      {{{0.0, "E"}, {4.0, "C#m"}}, 16.0, 4, {{0.0, "E"}, {4.0, "C#m"}, {12.0, "C#m"}}},
      {{{0.0, "E"}, {6.0, "C#m"}}, 16.0, 4, {{0.0, "E"}, {4.0, "E"}, {6.0, "C#m"}, {12.0, "C#m"}}},
      {{{0.0, "No Chord"}}, 20.0, 4, {{0.0, "No Chord"}}},
      {{{0.0, "N.C."}}, 12.0, 4, {{0.0, "N.C."}, {8.0, "N.C."}}},
      {{{5.0, "D"}}, 16.0, 4, {{5.0, "D"}, {12.0, "D"}}},
      {{{0.0, "G"}}, 9.0, 3, {{0.0, "G"}, {6.0, "G"}}},
      // equal beats sort by label in code-point order
      {{{0.0, "b"}, {0.0, "B"}}, 4.0, 4, {{0.0, "B"}, {0.0, "b"}}},
      {{}, 16.0, 4, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(add_periodic_bar_events(c.events, c.end, c.bpb), c.expected);
}

TEST(RendererSplitSegments, CutsAtBarLines) {
  struct Case {
    Events events;
    double end;
    int bpb;
    Segments expected;
  };
  const Case cases[] = {
      {{{0.0, "E"}, {8.0, "E"}}, 12.0, 4, {{0.0, 4.0, "E", "E"}, {4.0, 4.0, "E", {}}, {8.0, 4.0, "E", "E"}}},
      {{{0.0, "E"}}, 6.0, 3, {{0.0, 3.0, "E", "E"}, {3.0, 3.0, "E", {}}}},
      {{{2.5, "A"}}, 4.0, 4, {{2.5, 1.5, "A", "A"}}},
      // equal beats and an end at the last event yield nothing for those events
      {{{0.0, "A"}, {0.0, "B"}}, 0.0, 4, {}},
      {{}, 8.0, 4, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_segments(c.events, c.end, c.bpb), c.expected);
}

TEST(RendererChordGrid, WorkedExample) {
  const Events events = add_periodic_bar_events({{0.0, "E"}, {6.0, "C#m"}}, 16.0, 4);
  EXPECT_EQ(split_segments(events, 16.0, 4), (Segments{{0.0, 4.0, "E", "E"},
                                                      {4.0, 2.0, "E", "E"},
                                                      {6.0, 2.0, "C#m", "C#m"},
                                                      {8.0, 4.0, "C#m", {}},
                                                      {12.0, 4.0, "C#m", "C#m"}}));
}

TEST(RendererChordGrid, RefusesAbsurdBarsAndLengths) {
  const Events one = {{0.0, "C"}};
  for (const int bpb : {0, -4, MAX_BEATS_PER_BAR + 1}) {
    EXPECT_THROW(add_periodic_bar_events(one, 16.0, bpb), tb::ValueError) << bpb;
    EXPECT_THROW(split_segments(one, 16.0, bpb), tb::ValueError) << bpb;
  }
  for (const double end : {MAX_CHART_BEATS * 2, double(INFINITY), double(NAN)}) {
    EXPECT_THROW(add_periodic_bar_events(one, end, 4), tb::ValueError) << end;
    EXPECT_THROW(split_segments(one, end, 4), tb::ValueError) << end;
  }
  EXPECT_THROW(split_segments({{-1e12, "C"}}, 4.0, 4), tb::ValueError);
  EXPECT_EQ(split_segments(one, MAX_CHART_BEATS, MAX_BEATS_PER_BAR).size(),
            static_cast<std::size_t>(MAX_CHART_BEATS / MAX_BEATS_PER_BAR) + 1);
}

TEST(RendererChordGrid, RefusesATimelineThatGoesBackAndForthBeyondTheLongestChart) {
  // Each jump back starts the whole chart again: a few of them would make
  // millions of segments and slashes out of a handful of rows.
  Events back_and_forth;
  for (int i = 0; i < 4; ++i) {
    back_and_forth.push_back({0.0, "C"});
    back_and_forth.push_back({MAX_CHART_BEATS, "G"});
  }
  EXPECT_THROW(add_periodic_bar_events(back_and_forth, MAX_CHART_BEATS, MAX_BEATS_PER_BAR), tb::ValueError);
  EXPECT_THROW(split_segments(back_and_forth, MAX_CHART_BEATS, MAX_BEATS_PER_BAR), tb::ValueError);

  // One jump back over half the chart is still fine, and so is an in-order
  // chart of the longest length cut into many small pieces.
  const Events once = {{0.0, "C"}, {MAX_CHART_BEATS / 2, "G"}, {0.0, "D"}};
  EXPECT_EQ(split_segments(once, MAX_CHART_BEATS / 2, MAX_BEATS_PER_BAR).size(),
            2 * static_cast<std::size_t>(std::ceil(MAX_CHART_BEATS / 2 / MAX_BEATS_PER_BAR)));
  Events pieces;
  for (int i = 0; i * 0.7 < MAX_CHART_BEATS; ++i) pieces.push_back({i * 0.7, i % 2 ? "C" : "G"});
  EXPECT_GT(add_periodic_bar_events(pieces, MAX_CHART_BEATS, 4).size(), pieces.size());
  EXPECT_FALSE(split_segments(pieces, MAX_CHART_BEATS, 4).empty());
}

}  // namespace
