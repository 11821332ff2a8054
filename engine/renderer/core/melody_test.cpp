/*
 * Pins the melody path with small worked cases, in the order the data takes: lengths become note
 * values, sung notes become tied pieces, pieces become measures padded with rests, and rows
 * receive words. The small builders make expected pieces and rows, which are compared whole with
 * the results, so a stray tie or slur id fails a case too. Numbers are compared exactly, not
 * within a tolerance, so the expected values are those left after rounding to hundredths. Each
 * test builds its own input and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tb/error.h"
#include "tb/renderer_core.h"

namespace {

using namespace tb::renderer;
using tb::Fraction;
using Parts = std::vector<double>;

// Both functions are held to the same answers, including the quarter given for lengths outside the
// table. The 0.749 and 0.255 cases show that rounding happens before the lookup: the first reaches
// a row through it, the second does not.
TEST(RendererNoteValues, TableLookups) {
  struct Case {
    double beats;
    NoteValue value;
  };
  const Case cases[] = {
      {4.0, {"whole", 0}},    {3.0, {"half", 1}},      {2.0, {"half", 0}},      {1.5, {"quarter", 1}},
      {1.0, {"quarter", 0}},  {0.75, {"eighth", 1}},   {0.749, {"eighth", 1}},  {0.5, {"eighth", 0}},
      {0.25, {"16th", 0}},    {0.3, {"quarter", 0}},   {5.0, {"quarter", 0}},   {0.125, {"quarter", 0}},
      {0.255, {"quarter", 0}},  // the binary 0.255 lies just above the tie: 0.26
      {-1.0, {"quarter", 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(duration_xml(c.beats), c.value) << c.beats;
    EXPECT_EQ(notation_duration(c.beats), c.value) << c.beats;
  }
  EXPECT_EQ(notation_duration(1.25), (NoteValue{"quarter", 0}));
  EXPECT_EQ(notation_duration(0.7501), (NoteValue{"eighth", 1}));
}

TEST(RendererMelodyParts, LongestValueThatFits) {
  struct Case {
    double duration, offset;
    int bpb;
    Parts expected;
  };
  // The 0.33 row shows all three ways to choose a step. First 0.67 reaches the next beat, then
  // 0.25 is the longest value within the 0.33 left, and the last 0.08 is shorter than any table
  // value and is kept as it is.
  const Case cases[] = {
      {3.0, 0.0, 4, {3.0}},
      {1.5, 0.5, 4, {0.5, 1.0}},
      {2.0, 3.0, 4, {1.0, 1.0}},
      {2.5, 0.0, 4, {2.0, 0.5}},
      {5.0, 2.0, 4, {2.0, 3.0}},
      {4.0, 0.0, 3, {3.0, 1.0}},
      {1.0, 0.33, 4, {0.67, 0.25, 0.08}},
      {0.1, 0.0, 4, {0.1}},
      {0.0, 1.0, 4, {0.0}},
      {0.004, 1.0, 4, {0.004}},
      {8.0, 0.0, 4, {4.0, 4.0}},
      {1.0, 3.5, 4, {0.5, 0.5}},
      {6.0, 0.0, 6, {4.0, 2.0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(melody_parts(c.duration, c.offset, c.bpb), c.expected) << c.duration << " @ " << c.offset;
  // Non-finite lengths or offsets and a bar of zero beats must throw, not enter the splitting
  // loop.
  EXPECT_THROW(melody_parts(INFINITY, 0.0), tb::ValueError);
  EXPECT_THROW(melody_parts(1.0, NAN), tb::ValueError);
  EXPECT_THROW(melody_parts(1.0, 0.0, 0), tb::ValueError);
}

// The argument order differs from the field order: pitch comes third here but last in MelodyPart,
// so that the tie arguments can be left out.
MelodyPart part(double start, double duration, int pitch, std::optional<TieLocation> prev = {},
                std::optional<TieLocation> next = {}, std::optional<std::string> slur = {}) {
  return {start, duration, prev, next, std::move(slur), pitch};
}

TEST(RendererExpandMelody, CutsAtBarLinesAndChordBeats) {
  // The pieces start at 3.5 and 4.0, half a beat apart, which is 1/8 of a whole note. One bar of
  // 4/4 is taken off for the crossed bar line, and 1/8 - 1 gives -7/8.
  const TieLocation cross{1, Fraction(-7, 8)};
  EXPECT_EQ(expand_melody({{3.5, 1.0, 70}}),
            (std::vector<MelodyPart>{part(3.5, 0.5, 70, {}, cross, "mel0_350"), part(4.0, 0.5, 70, -cross)}));

  // The note fits its bar, so the cut at 2.0 comes from the chord beat alone. The tie stays in the
  // measure, with a delta of 0 and 2 beats / 4 = 1/2.
  const std::vector<double> at_two = {2.0};
  EXPECT_EQ(expand_melody({{0.0, 4.0, 40}}, 4, at_two),
            (std::vector<MelodyPart>{part(0.0, 2.0, 40, {}, TieLocation{0, Fraction(1, 2)}, "mel0_0"),
                                     part(2.0, 2.0, 40, TieLocation{0, Fraction(-1, 2)})}));

  // A chord beat at or beyond the end (or at the onset) does not split the note.
  const std::vector<double> at_ends = {0.0, 8.0, 9.0};
  // Eight beats in 4/4 are cut by the bar line alone. The tie spans exactly one bar, so the
  // measure delta is 1 and the fraction left over is 0.
  const auto held = expand_melody({{0.0, 8.0, 48}});
  EXPECT_EQ(expand_melody({{0.0, 8.0, 48}}, 4, at_ends), held);
  EXPECT_EQ(held, (std::vector<MelodyPart>{part(0.0, 4.0, 48, {}, TieLocation{1, Fraction(0)}, "mel0_0"),
                                           part(4.0, 4.0, 48, TieLocation{-1, Fraction(0)})}));

  // Repeated chord beats split once.
  const std::vector<double> twice = {2.0, 2.0};
  EXPECT_EQ(expand_melody({{0.0, 4.0, 40}}, 4, twice).size(), 2u);
}

TEST(RendererExpandMelody, TiesStayInsideOneSungNote) {
  // Only the middle note crosses a bar line, so the pieces start at 0.0, 3.5, 4.0 and 4.5. The
  // tied piece has index 1 in the whole list, hence the id mel1_350.
  const auto parts = expand_melody({{0.0, 1.0, 60}, {3.5, 1.0, 62}, {4.5, 0.5, 64}});
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_FALSE(parts[0].tie_next);
  EXPECT_FALSE(parts[0].slur_id);
  EXPECT_EQ(parts[1].slur_id, "mel1_350");
  EXPECT_TRUE(parts[2].tie_prev);
  EXPECT_FALSE(parts[2].tie_next);  // the next sung note starts where this one ends
  EXPECT_FALSE(parts[3].tie_prev);
  EXPECT_TRUE(expand_melody({}).empty());
  EXPECT_THROW(expand_melody({{NAN, 1.0, 60}}), tb::ValueError);
}

// Leaves is_hit at its default, while melody_rows sets it to true for sung parts.
MergedRow note_row(double start, double duration, int pitch) {
  MergedRow row;
  row.start = start;
  row.duration = duration;
  row.pitch = pitch;
  return row;
}
MergedRow rest_row(double start, double duration) {
  MergedRow row;
  row.start = start;
  row.duration = duration;
  row.is_hit = false;
  return row;
}

TEST(RendererMelodyRows, PadsOnlySungMeasures) {
  // The parts end at 5.5 and the bar at 8.0. The 2.5 beats between them are cut at each beat,
  // giving rests of 0.5, 1.0 and 1.0. No rests appear for the measure before beat 4.
  EXPECT_EQ(melody_rows({part(4.0, 1.0, 72), part(5.0, 0.5, 70)}, 4),
            (std::vector<MergedRow>{note_row(4.0, 1.0, 72), note_row(5.0, 0.5, 70), rest_row(5.5, 0.5),
                                    rest_row(6.0, 1.0), rest_row(7.0, 1.0)}));
  EXPECT_EQ(melody_rows({part(4.5, 3.5, 60)}, 4), (std::vector<MergedRow>{rest_row(4.0, 0.5), note_row(4.5, 3.5, 60)}));
  // The gap before the part is below the 1e-6 threshold, so no rest is made. The row keeps the
  // unrounded start, while the end rounds to 8.0 and closes the bar exactly.
  EXPECT_EQ(melody_rows({part(4.0000005, 4.0, 60)}, 4), (std::vector<MergedRow>{note_row(4.0000005, 4.0, 60)}));
  EXPECT_TRUE(melody_rows({}, 4).empty());

  // Ties are carried; parts given out of order are sorted inside their measure;
  // an overlapping part gets no rest and moves the cursor to its own end.
  const TieLocation t{0, Fraction(1, 4)};
  EXPECT_EQ(melody_rows({part(2.0, 1.0, 62), part(0.0, 1.0, 60, {}, t, "mel0_0"), part(0.5, 1.0, 61)}, 4),
            (std::vector<MergedRow>{[&] {
                                      MergedRow r = note_row(0.0, 1.0, 60);
                                      r.tie_next = t;
                                      r.slur_id = "mel0_0";
                                      return r;
                                    }(),
                                    note_row(0.5, 1.0, 61), rest_row(1.5, 0.5), note_row(2.0, 1.0, 62),
                                    rest_row(3.0, 1.0)}));
}

TEST(RendererAssignLyrics, WordsGoToTheRowThatHoldsThem) {
  const std::vector<MergedRow> rows = {rest_row(0.0, 1.0), rest_row(1.0, 1.0), rest_row(2.0, 1.0),
                                       rest_row(3.0, 1.0)};
  using Lyrics = std::vector<std::optional<std::string>>;
  // The word at -0.4 is moved to beat 0 but sorted by its original beat, so it comes before "Ho".
  // Markup characters pass through unchanged, as escaping is not done at this step.
  EXPECT_EQ(assign_lyrics(rows, {{0.0, "Ho"}, {1.0, "la"}, {1.2, "<mun>"}, {-0.4, "pick"}}),
            (Lyrics{"pick Ho", "la <mun>", std::nullopt, std::nullopt}));
  // Same beat: character-code order, not input order; far beyond joins the last row.
  EXPECT_EQ(assign_lyrics(rows, {{2.0, "b"}, {2.0, "B"}, {2.0, "a"}, {99.0, "end"}}),
            (Lyrics{std::nullopt, std::nullopt, "B a b", "end"}));
  // Before the first row: dropped. Rows with equal starts: the last one gets it.
  const std::vector<MergedRow> later = {rest_row(1.0, 1.0), rest_row(1.0, 1.0)};
  EXPECT_EQ(assign_lyrics(later, {{0.5, "early"}, {1.0, "x"}}), (Lyrics{std::nullopt, "x"}));
  EXPECT_EQ(assign_lyrics({}, {{0.0, "lost"}}), Lyrics{});
  EXPECT_THROW(assign_lyrics(rows, {{NAN, "nan"}}), tb::ValueError);
}

}  // namespace
