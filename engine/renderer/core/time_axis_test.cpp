/*
 * Checks how time stamps and chord timelines are read and how times become beat coordinates.
 * Timelines are mostly given as strings, and one test goes through a temporary file to cover
 * reading and the error for an absent file. Refused input is checked by exception type, and one
 * case also looks for the line number in the message. Beat results are compared exactly, which
 * works because the chosen times and steps are exact binary fractions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tb/error.h"
#include "tb/renderer_core.h"

namespace {

using namespace tb::renderer;

TEST(RendererSeconds, ReadsAnyMinuteDigits) {
  EXPECT_EQ(seconds("75:00.00"), 4500.0);
  // Seconds may exceed 59.
  EXPECT_EQ(seconds("0:90"), 90.0);
  EXPECT_EQ(seconds("1:02.50"), 62.5);
  EXPECT_EQ(seconds("123:04.5"), 7384.5);
  // The sign belongs to the minutes alone: -60 + 30 = -30.
  EXPECT_EQ(seconds("-1:30"), -30.0);
  for (const char* bad : {"12.5", "a:10", "1:2:3", ":10", "1:", "1.5:10"})
    EXPECT_THROW(seconds(bad), tb::ValueError) << bad;
}

TEST(RendererParseChords, RowsInFileOrder) {
  // Mixes LF, CR LF and a lone CR as line ends and leaves the last line open. The blank lines, the
  // comment and the two stamps without a label must vanish without an error.
  const std::string text =
      "00:04.00  Am\n"
      "1:02.50\tC/E \r\n"
      "\n"
      "# a comment line\n"
      "   \t \n"
      "00:09.00\n"
      "00:09.50   \n"
      "00:08.00  No Chord\r"
      "100:00.00  G7\n"
      "00:01.00  D";
  // D at 1.0 stays last, which shows that rows are not sorted.
  const std::vector<TimedChord> expected = {
      {4.0, "Am"}, {62.5, "C/E"}, {8.0, "No Chord"}, {6000.0, "G7"}, {1.0, "D"}};
  EXPECT_EQ(parse_chords_text(text), expected);
}

TEST(RendererParseChords, DropsOnlyAdjacentRepeats) {
  EXPECT_EQ(parse_chords_text("00:04.00  Am\n00:04.00  Am\n00:08.00  Am\n"),
            (std::vector<TimedChord>{{4.0, "Am"}, {8.0, "Am"}}));
  // The second Am has the same time and label as the first, but C stands between them, so it is
  // kept.
  EXPECT_EQ(parse_chords_text("00:04.00  Am\n00:04.00  C\n00:04.00  Am\n"),
            (std::vector<TimedChord>{{4.0, "Am"}, {4.0, "C"}, {4.0, "Am"}}));
  EXPECT_TRUE(parse_chords_text("").empty());
}

TEST(RendererParseChords, ByteOrderMarkIsIgnored) {
  // The literal is split because "0" is a hex digit and would extend the escape before it.
  EXPECT_EQ(parse_chords_text("\xEF\xBB\xBF" "00:00.00  C\n"), (std::vector<TimedChord>{{0.0, "C"}}));
}

TEST(RendererParseChords, RefusesRowsItCannotRead) {
  const char* bad[] = {
      " # word\n",              // "#" after a blank is a first field, not a comment
      "intro  C\n",             // a word without a colon
      "00:xx  C\n",
      "00:01.00  C\n\xC3(  D\n",  // invalid UTF-8
      "00:inf  C\n",            // not a finite time
  };
  for (const char* text : bad) EXPECT_THROW(parse_chords_text(text), tb::ValueError) << text;
  try {
    // `FAIL()` is reached if nothing is thrown; without it a silent success would pass the test.
    parse_chords_text("00:01.00  C\nverse  D\n");
    FAIL();
  } catch (const tb::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
  }
}

TEST(RendererParseChords, ReadsAFile) {
  const auto path = std::filesystem::temp_directory_path() / "tb_renderer_core_chords.txt";
  {
    // The inner block closes the stream, so the data is written out before the file is read.
    std::ofstream out(path, std::ios::binary);
    out << "00:00.00  C\n00:02.00  G\n";
  }
  EXPECT_EQ(parse_chords(path), (std::vector<TimedChord>{{0.0, "C"}, {2.0, "G"}}));
  std::filesystem::remove(path);
  // With the file gone, the same call must report a RuntimeError rather than an empty list.
  EXPECT_THROW(parse_chords(path), tb::RuntimeError);
}

TEST(RendererBeatCoord, InterpolatesAndExtrapolates) {
  const std::vector<double> beats = {0.5, 1.0, 1.5};
  struct Case {
    double t, raw;
  };
  const Case cases[] = {{0.0, -1.0}, {0.5, 0.0}, {0.75, 0.5}, {1.0, 1.0}, {1.25, 1.5}, {1.5, 2.0}, {2.0, 3.0}};
  for (const Case& c : cases) EXPECT_EQ(raw_beat_coord(c.t, beats), c.raw) << c.t;
  const double anchor = raw_beat_coord(0.5, beats);
  EXPECT_EQ(beat_coord(0.5, beats, anchor), 0.0);
  EXPECT_EQ(beat_coord(1.25, beats, anchor), 1.5);
  EXPECT_EQ(beat_coord(1.25, beats, -1.0), 2.5);
  // Uneven beats: 2.0 is halfway through the interval from 1.0 to 3.0, so 1 + 0.5.
  EXPECT_EQ(raw_beat_coord(2.0, std::vector<double>{0.0, 1.0, 3.0}), 1.5);
}

TEST(RendererBeatCoord, RefusesTooFewBeatsAndEmptyIntervals) {
  EXPECT_THROW(raw_beat_coord(0.0, std::vector<double>{1.0}), tb::ValueError);
  const std::vector<double> doubled = {0.0, 1.0, 1.0, 2.0};
  // Time 1.0 equals the last beat, so the slope is taken from the final interval, which has no
  // length.
  EXPECT_THROW(raw_beat_coord(1.0, std::vector<double>{0.0, 1.0, 1.0}), tb::ValueError);  // last interval
  EXPECT_THROW(raw_beat_coord(-1.0, std::vector<double>{1.0, 1.0, 2.0}), tb::ValueError);  // first interval
  EXPECT_EQ(raw_beat_coord(1.5, doubled), 2.5);  // the empty interval is never used here
  // Of the two beats at 1.0 the later one, index 2, is used, and its interval to 2.0 has length 1.
  EXPECT_EQ(raw_beat_coord(1.0, doubled), 2.0);
}

}  // namespace
