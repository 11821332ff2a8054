/*
 * Checks the row reader, the root reader and the combiner against fixed texts, from the smallest
 * part up to whole timelines. Line splitting and row matching come first because _events builds on
 * them, and _bass_over needs the time-sorted events that _events returns. The tables share one
 * shape: an input, its exact result and a loop that names the failing input. LINE, split_lines and
 * _bass_over come from the detail header, the other operations from the public one.
 */
#include "tb/bass_aware_chords.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "detail/bass_aware_chords.h"
#include "tb/error.h"

namespace bac = tb::bass_aware_chords;

namespace {

TEST(TimelineRows, RowsAndTheirTimes) {
  // Seconds have no upper limit of 59: 00:75.00 is 75.0, and 01:60.00 is 1 * 60 + 60 = 120.0. In
  // the row with two blanks and no label, the white space part must give one blank back to the
  // label part, so the label is a single blank.
  const struct { const char* line; double at; const char* chord; } rows[] = {
      {"00:00.00  C", 0.0, "C"},
      {"01:02.5\tF#m7  ", 62.5, "F#m7"},
      {"00:00  C", 0.0, "C"},
      {"00:00.001  C", 0.001, "C"},
      {"12:34.56789  E/G#", 754.56789, "E/G#"},
      {"00:00.00 C", 0.0, "C"},
      {"00:00.00  ", 0.0, " "},
      {"00:00.00  C maj7  x ", 0.0, "C maj7  x"},
      {"00:75.00  C", 75.0, "C"},
      {"01:60.00  C", 120.0, "C"},
  };
  for (const auto& r : rows) {
    const auto events = bac::_events(r.line);
    // Stops the test here, before events[0] is read from an empty vector.
    ASSERT_EQ(events.size(), 1u) << r.line;
    EXPECT_DOUBLE_EQ(events[0].at(), r.at) << r.line;
    EXPECT_EQ(events[0].chord(), r.chord) << r.line;
  }
}

TEST(TimelineRows, LinesThatAreNotRows) {
  // Each line breaks one demand of the pattern. The first has a single blank, which the separator
  // uses up, so nothing is left for a label; "00:00.  C" has a point without decimals; " 00:00.00
  // C" fails because the stamp must start the line.
  for (const char* line : {"00:00.00 ", "0:00.00  C", "100:00.00  C", "00:00.  C", "00:00.00C",
                           "00:00:00  C", "# 00:00.00  C", " 00:00.00  C", "", "x"}) {
    EXPECT_FALSE(bac::LINE.match(line)) << '"' << line << '"';
  }
}

TEST(TimelineRows, EventsSortStablyAndSplitLikeTheRuntime) {
  // C moves to the front, x gives no event, and G stays before A because both are at 4.0 and the
  // sort keeps their text order.
  const auto events = bac::_events("00:04.00  G\n00:00.00  C\nx\n00:04.00  A\n");
  const std::vector<bac::Event> expected = {{0.0, "C"}, {4.0, "G"}, {4.0, "A"}};
  EXPECT_EQ(events, expected);
  // Labels from \r\n text must not carry the \r, or these events would differ.
  EXPECT_EQ(bac::_events("00:04.00  G\r\n00:00.00  C\r\n"), bac::_events("00:04.00  G\n00:00.00  C\n"));
  EXPECT_TRUE(bac::_events("").empty());
  EXPECT_TRUE(bac::_events("\n\n  \n").empty());
  // Every boundary the runtime knows splits lines, including U+2028 and NEL.
  EXPECT_EQ(bac::split_lines("a\rb\vc\fd\x1c" "e\xc2\x85" "f\xe2\x80\xa8g\xe2\x80\xa9h\n").size(), 8u);
  // The empty line between two boundaries counts, giving "a", "" and "b".
  EXPECT_EQ(bac::split_lines("a\n\nb").size(), 3u);
  // Events are hashable values.
  std::unordered_set<bac::Event> set(events.begin(), events.end());
  EXPECT_EQ(set.size(), 3u);
  // A newly built equal event must be found, which needs operator== and the std::hash
  // specialisation to agree.
  EXPECT_TRUE(set.count(bac::Event{4.0, "A"}));
}

TEST(TimelineRows, SecondsRejectsNonStamps) {
  EXPECT_DOUBLE_EQ(bac::_seconds("02:03.25"), 123.25);
  // The first text has no colon; the next two have a minute or second part that is not a number.
  EXPECT_THROW(bac::_seconds("0203"), tb::ValueError);
  EXPECT_THROW(bac::_seconds("ab:03"), tb::ValueError);
  EXPECT_THROW(bac::_seconds("02:x"), tb::ValueError);
}

TEST(ChordRoots, Table) {
  // Pitch classes wrap at both ends: Cb is 11 and B# is 0. A root takes at most one accidental, so
  // Bbb reads as Bb with 10, and a quality or slash bass after it changes nothing.
  const struct { const char* label; const char* root; int pc; } rooted[] = {
      {"C", "C", 0}, {"Cb", "Cb", 11}, {"B#", "B#", 0}, {"Bbb", "Bb", 10}, {"B\u266dm7", "Bb", 10},
      {"F\u266f", "F#", 6}, {"Ab7/Eb", "Ab", 8}, {"E#", "E#", 5}, {"Fb", "Fb", 4}, {"A#", "A#", 10},
  };
  for (const auto& r : rooted) {
    const auto root = bac::_root(r.label);
    ASSERT_TRUE(root) << r.label;
    EXPECT_EQ(*root, (bac::Root{r.root, r.pc})) << r.label;
  }
  // Matching is case-sensitive and starts at the first character; the N of "No Chord" lies outside
  // A to G.
  for (const char* label : {"c", "H", " C", "", "No Chord"}) EXPECT_FALSE(bac::_root(label)) << label;
}

TEST(Combiner, SelfCheckCasesGiveTheirFullResults) {
  // run_self_check only looks for expected texts inside a result, while these are the complete
  // results. They pair with self_check_cases() by index, so a case added or moved there needs the
  // same change here.
  const char* full[] = {
      "00:00.00  No Chord\n00:02.00  Gm7/Bb\n00:04.00  C/E\n00:06.00  F\n",
      "00:00.00  C\n00:04.00  G/D\n",
      "00:00.00  Eb/F\n00:04.00  Bb/F\n",
      "00:00.00  C/B\n00:04.00  G/B\n",
      "00:00.00  C\n00:04.00  G/Db\n",
      "00:00.00  C\n00:04.00  G/E\n",
      "00:00.00  C/E\n00:04.00  G/E\n",
      "00:00.00  Am/C\n00:04.00  G/C\n",
  };
  const auto& cases = bac::self_check_cases();
  // Must stop on a mismatch, since the loop indexes full by the position in cases.
  ASSERT_EQ(cases.size(), std::size(full));
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(bac::combine_chord_timelines(cases[i].main_timeline, cases[i].bass_timeline), full[i])
        << "case " << i + 1;
  EXPECT_NO_THROW(bac::run_self_check());
}

TEST(Combiner, EdgeCases) {
  // Threshold example: the C span is 2 seconds, so E from 0 to 1 covers 1 / 2 = 0.5 and is
  // written, while E until 0.99 covers 0.495 and C stays bare. C6/9 is left alone although E
  // covers its whole span.
  const struct { const char* main; const char* bass; const char* result; } cases[] = {
      {"00:00.00  C\n00:04.00  G\n", "", "00:00.00  C\n00:04.00  G\n"},
      {"", "00:00.00  E\n", ""},
      {"00:00.00  C\r\n00:04.00  G\r\n", "00:00.00  E\n", "00:00.00  C/E\n00:04.00  G/E\n"},
      {"00:00.00  C\r\n00:04.00  G", "00:00.00  E\n", "00:00.00  C/E\n00:04.00  G/E"},
      {"00:00.00  C6/9\n", "00:00.00  E\n", "00:00.00  C6/9\n"},
      // Tie: D and E each cover half; D was seen first.
      {"00:00.00  C\n00:04.00  G\n", "00:00.00  D\n00:02.00  E\n", "00:00.00  C/D\n00:04.00  G/E\n"},
      // The winner keeps the name it was first seen under.
      {"00:00.00  C\n00:04.00  G\n", "00:00.00  A#\n00:01.00  Bb\n", "00:00.00  C/A#\n00:04.00  G/Bb\n"},
      // Coverage exactly at the threshold, and just under it.
      {"00:00.00  C\n00:02.00  D\n", "00:00.00  E\n00:01.00  No Chord\n", "00:00.00  C/E\n00:02.00  D\n"},
      {"00:00.00  C\n00:02.00  D\n", "00:00.00  E\n00:00.99  No Chord\n", "00:00.00  C\n00:02.00  D\n"},
      // Rows out of order: the backwards span gets no bass.
      {"00:04.00  G\n00:00.00  C\n", "00:00.00  E\n", "00:04.00  G\n00:00.00  C/E\n"},
      // Non-row lines stay and do not end spans.
      {"# comment\n00:00.00  C\n\n00:04.00  G\n", "00:00.00  E\n", "# comment\n00:00.00  C/E\n\n00:04.00  G/E\n"},
      // A key row with the first chord at the same stamp: empty span.
      {"00:00.00  Am\n00:00.00  C\n", "00:00.00  E\n", "00:00.00  Am\n00:00.00  C/E\n"},
      // Stamps are never reformatted; trailing blanks go.
      {"00:02  Gm7   ", "00:00.00  Bb\n", "00:02  Gm7/Bb"},
      // Enharmonic roots count as the chord's own root.
      {"00:00.00  Cb\n", "00:00.00  B\n", "00:00.00  Cb\n"},
      {"00:00.00  B#\n", "00:00.00  C\n", "00:00.00  B#\n"},
      // A slash bass counts by its own root; accidentals of the main label stay.
      {"00:00.00  C\n", "00:00.00  E/G#\n", "00:00.00  C/E\n"},
      {"00:00.00  E\u266d\n", "00:00.00  F\n", "00:00.00  E\u266d/F\n"},
      {"00:00.00  G\n", "00:00.00  B\u266d\n", "00:00.00  G/Bb\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bac::combine_chord_timelines(c.main, c.bass), c.result) << c.main << " over " << c.bass;
}

TEST(Combiner, BassOverWeightsAndCoverage) {
  // In the window 0 to 4, E sounds from 1 to 2 and E/G# from 3 to 4 after clipping. Both are pitch
  // class 4, so they add up to 2 of 4 seconds, 0.5. The labels without a root win nothing but
  // still count in the window length.
  const std::vector<bac::Event> events = {{0.0, "No Chord"}, {1.0, "E"}, {2.0, "x"}, {3.0, "E/G#"}, {5.0, "F"}};
  const auto v = bac::_bass_over(events, 0.0, 4.0);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->name, "E");
  EXPECT_EQ(v->pitch_class, 4);
  EXPECT_DOUBLE_EQ(v->coverage, 0.5);
  // The last event reaches any later window.
  const auto late = bac::_bass_over(events, 100.0, 101.0);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->name, "F");
  EXPECT_DOUBLE_EQ(late->coverage, 1.0);
  // Nothing comes back for an empty window, for one holding only No Chord, or for an empty event
  // list.
  EXPECT_FALSE(bac::_bass_over(events, 2.0, 2.0));
  EXPECT_FALSE(bac::_bass_over(events, 0.0, 1.0));
  EXPECT_FALSE(bac::_bass_over({}, 0.0, 1.0));
}

TEST(Combiner, SelfCheckNamesTheFailedCase) {
  // A copy, because self_check_cases() hands out a const reference to its list.
  std::vector<bac::SelfCheckCase> cases = bac::self_check_cases();
  // The third case really gives Eb/F, so this text is missing from its result. Index 2 is reported
  // as "case 3" because the message counts from one.
  cases[2].expected = {"00:00.00  Eb/G"};
  try {
    bac::run_self_check(cases);
    FAIL() << "a wrong expectation passed";
  } catch (const tb::Error& e) {
    EXPECT_NE(std::string(e.what()).find("case 3"), std::string::npos) << e.what();
  }
}

}  // namespace
