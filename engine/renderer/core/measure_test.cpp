/*
 * Checks the score text from the smallest element up to whole measures, mostly by exact
 * comparison, so indents, element order and blank lines are all part of what is tested. Expected
 * text comes from the lines helper, from literal blocks, or from lower-level functions that have
 * their own tests here, while count checks how often an element occurs. The last test runs
 * segments through expand_notes and measure_xml to see a tie cross a bar line.
 */
#include <gtest/gtest.h>

#include <string>

#include "tb/error.h"
#include "tb/renderer_core.h"

namespace {

using namespace tb::renderer;
using tb::Fraction;

// Builds expected text from pairs of indent and content, ending each with a line feed, which is
// the same shape the score code writes.
std::string lines(std::initializer_list<std::pair<int, std::string>> list) {
  std::string out;
  for (const auto& [indent, text] : list) out += std::string(static_cast<std::size_t>(indent), ' ') + text + "\n";
  return out;
}

// Counts matches that do not overlap. The needle must not be empty: the search moves on by its
// length, so an empty one would never advance.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

TEST(RendererLocations, FractionsAndLocationElements) {
  EXPECT_EQ(fraction_text(Fraction(-3, 4)), "-3/4");
  EXPECT_EQ(fraction_text(Fraction(2)), "2/1");
  // Both parts are zero, so the element has no children but is still written.
  EXPECT_EQ(location_xml({0, Fraction(0)}), lines({{18, "<location>"}, {20, "</location>"}}));
  // In 4/4 this is the step from beat 3.5 of one bar to the start of the next: one bar forward,
  // then back 3.5 of 4 beats, which is 7/8 of a whole note. The case after it is the same step in
  // reverse.
  EXPECT_EQ(location_xml({1, Fraction(-7, 8)}), lines({{18, "<location>"}, {20, "<measures>1</measures>"},
                                                        {20, "<fractions>-7/8</fractions>"}, {20, "</location>"}}));
  EXPECT_EQ(location_xml({-1, Fraction(7, 8)}), lines({{18, "<location>"}, {20, "<measures>-1</measures>"},
                                                        {20, "<fractions>7/8</fractions>"}, {20, "</location>"}}));
  EXPECT_EQ(location_xml({0, Fraction(1, 2)}),
            lines({{18, "<location>"}, {20, "<fractions>1/2</fractions>"}, {20, "</location>"}}));
}

TEST(RendererTieSpanners, EndThenStart) {
  const TieLocation next{1, Fraction(-7, 8)};
  // An id alone produces nothing; a spanner needs a location.
  EXPECT_EQ(tie_spanners(std::nullopt, std::nullopt, "tb3_50"), "");
  // The end of a tie points back with the negated location, and the id passed here must not show
  // up in the text.
  EXPECT_EQ(tie_spanners(-next, std::nullopt, "ignored"),
            lines({{14, "<Spanner type=\"Slur\">"}, {16, "<prev>"}}) + location_xml(-next) +
                lines({{18, "</prev>"}, {16, "</Spanner>"}}));
  const std::string start = lines({{14, "<Spanner type=\"Slur\">"}, {16, "<Slur>"}, {18, "<eid>tb0</eid>"},
                                   {18, "</Slur>"}, {16, "<next>"}}) +
                            location_xml(next) + lines({{18, "</next>"}, {16, "</Spanner>"}});
  EXPECT_EQ(tie_spanners(std::nullopt, next, std::nullopt), start);
  // An empty id gives the same tb0 text as an absent one.
  EXPECT_EQ(tie_spanners(std::nullopt, next, ""), start);
  const std::string both = tie_spanners(-next, next, "mel2_400");
  // The eid belongs to the starting spanner, so finding it after the prev element proves that the
  // incoming tie is closed before the new one opens.
  EXPECT_LT(both.find("<prev>"), both.find("<eid>mel2_400</eid>"));
  EXPECT_EQ(count(both, "<Spanner type=\"Slur\">"), 2u);
}

TEST(RendererChordXml, SlashAndSungNotes) {
  // With no slash note given, the default one is written, pitch 71 with tpc 19.
  EXPECT_EQ(chord_xml(1.0, std::nullopt, false),
            lines({{10, "<Chord>"}, {12, "<durationType>quarter</durationType>"}, {12, "<Note>"},
                   {14, "<pitch>71</pitch>"}, {14, "<tpc>19</tpc>"}, {14, "<head>slash</head>"}, {14, "</Note>"},
                   {12, "</Chord>"}}));
  // A sung note: 1.5 beats becomes a dotted quarter, the lyric comes between value and note, and
  // no slash head is written.
  EXPECT_EQ(chord_xml(1.5, "C", false, std::nullopt, std::nullopt, std::nullopt, "la", 72, 14),
            harmony_xml("C") +
                lines({{10, "<Chord>"}, {12, "<dots>1</dots>"}, {12, "<durationType>quarter</durationType>"},
                       {12, "<Lyrics>"}, {14, "<text>la</text>"}, {14, "</Lyrics>"}, {12, "<Note>"},
                       {14, "<pitch>72</pitch>"}, {14, "<tpc>14</tpc>"}, {14, "</Note>"}, {12, "</Chord>"}}));
  const TieLocation next{0, Fraction(1, 8)};
  // The empty label must print no symbol, so the text begins with the chord itself. The explicit
  // slash note {70, 12} replaces the default, and the spanner lies between the value and the note.
  const std::string tied = chord_xml(0.5, "", false, std::nullopt, next, "tb0_150", std::nullopt, std::nullopt,
                                     std::nullopt, {70, 12});
  EXPECT_EQ(tied, lines({{10, "<Chord>"}, {12, "<durationType>eighth</durationType>"}}) +
                      tie_spanners(std::nullopt, next, "tb0_150") +
                      lines({{12, "<Note>"}, {14, "<pitch>70</pitch>"}, {14, "<tpc>12</tpc>"},
                             {14, "<head>slash</head>"}, {14, "</Note>"}, {12, "</Chord>"}}));
  // Position 0 shows that the staff text comes before the chord, with nothing ahead of it.
  EXPECT_EQ(chord_xml(1.0, "No Chord", true).find(staff_text_xml("No Chord")), 0u);
  // Position 10 is just the indent of the opening tag.
  EXPECT_EQ(chord_xml(1.0, "N.C.", false).find("<Chord>"), 10u);  // no symbol at all
  // A pitch of 60 without a tonal pitch class is refused.
  EXPECT_THROW(chord_xml(1.0, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 60),
               tb::ValueError);
}

TEST(RendererRestXml, SymbolValueAndLyric) {
  // The angle brackets in the lyric must come out escaped. With text_chords off, even "No Chord"
  // goes through harmony_xml. The 0.75 beats become a dotted eighth.
  EXPECT_EQ(rest_xml(0.75, "No Chord", false, "la <mun>"),
            harmony_xml("No Chord") +
                lines({{10, "<Rest>"}, {12, "<dots>1</dots>"}, {12, "<durationType>eighth</durationType>"},
                       {12, "<Lyrics>"}, {14, "<text>la &lt;mun&gt;</text>"}, {14, "</Lyrics>"}, {12, "</Rest>"}}));
  EXPECT_EQ(rest_xml(1.0, std::nullopt, false),
            lines({{10, "<Rest>"}, {12, "<durationType>quarter</durationType>"}, {12, "</Rest>"}}));
  EXPECT_EQ(lyrics_xml(std::nullopt), "");
  EXPECT_EQ(lyrics_xml(""), "");
}

TEST(RendererMeasureXml, FirstMeasureGolden) {
  // Left at its defaults, an item is a strummed slash of one beat, so only the chord is set here;
  // the rest below has to turn is_hit off.
  MeasureItem slash;
  slash.chord = "C";
  MeasureItem rest;
  rest.is_hit = false;
  rest.lyric = "oh";
  // Written out literally instead of through the helpers, so that the complete layout can be read
  // in one place. It includes the deeper indent of closing tags and the empty line after each
  // chord or rest. One flat moves the slash to pitch 70 with tpc 12.
  const std::string expected =
      "      <Measure>\n"
      "        <voice>\n"
      "          <KeySig>\n"
      "            <concertKey>-1</concertKey>\n"
      "            </KeySig>\n"
      "          <TimeSig>\n"
      "            <sigN>3</sigN>\n"
      "            <sigD>4</sigD>\n"
      "            </TimeSig>\n"
      "          <Harmony>\n"
      "            <root>14</root>\n"
      "            </Harmony>\n"
      "          <Chord>\n"
      "            <durationType>quarter</durationType>\n"
      "            <Note>\n"
      "              <pitch>70</pitch>\n"
      "              <tpc>12</tpc>\n"
      "              <head>slash</head>\n"
      "              </Note>\n"
      "            </Chord>\n"
      "\n"
      "          <Rest>\n"
      "            <durationType>quarter</durationType>\n"
      "            <Lyrics>\n"
      "              <text>oh</text>\n"
      "              </Lyrics>\n"
      "            </Rest>\n"
      "\n"
      "          </voice>\n"
      "        </Measure>\n";
  EXPECT_EQ(measure_xml({slash, rest}, true, false, false, 3, 4, -1), expected);
}

TEST(RendererMeasureXml, SignaturesBreaksAndEmptyMeasures) {
  // A measure with no items still has its voice element, and no signatures because it is not the
  // first.
  EXPECT_EQ(measure_xml({}, false, false, false, 4, 4),
            lines({{6, "<Measure>"}, {8, "<voice>"}, {10, "</voice>"}, {8, "</Measure>"}}));
  // The key of two sharps is passed but not printed outside the first measure. The layout break
  // comes ahead of the voice.
  EXPECT_EQ(measure_xml({}, false, true, false, 4, 4, 2),
            lines({{6, "<Measure>"}, {8, "<LayoutBreak>"}, {10, "<subtype>line</subtype>"}, {10, "</LayoutBreak>"},
                   {8, "<voice>"}, {10, "</voice>"}, {8, "</Measure>"}}));
  // Zero fifths and no key at all must behave alike: no key signature, but still one time
  // signature.
  for (const std::optional<int> fifths : {std::optional<int>(0), std::optional<int>()}) {
    const std::string first = measure_xml({}, true, false, false, 4, 4, fifths);
    EXPECT_EQ(count(first, "<KeySig>"), 0u);
    EXPECT_EQ(count(first, "<TimeSig>"), 1u);
  }
  // Bass clef spells the slash on D3 (D#3 from four sharps); text chords print staff text.
  MeasureItem slash;
  slash.chord = "G(maj7)";
  // The second item has no chord, so the staff text appears once while the slash pitch appears
  // twice. The measure is not the first, which shows that the key shapes the slash even where no
  // key signature is printed.
  const std::string bass = measure_xml({slash, MeasureItem{}}, false, false, true, 4, 4, 4, "bass");
  EXPECT_EQ(count(bass, "<pitch>51</pitch>"), 2u);
  EXPECT_EQ(count(bass, "<tpc>23</tpc>"), 2u);
  EXPECT_EQ(count(bass, "<text>G(maj7)</text>"), 1u);
  // Each of the two chords is followed by an empty line.
  EXPECT_EQ(count(bass, "</Chord>\n\n"), 2u);
  // The sharp is expressed by pitch and tpc alone, without an accidental element.
  EXPECT_EQ(count(bass, "<accidental"), 0u);
  // A sung note keeps its own pitch and spelling.
  MeasureItem sung;
  // These are the same values that the slash gets with one flat, so the pitch count alone could
  // not tell the two apart; the missing slash head does.
  sung.pitch = 70;
  sung.tpc = 12;
  const std::string mel = measure_xml({sung}, false, false, false, 4, 4, -1);
  EXPECT_EQ(count(mel, "<pitch>70</pitch>"), 1u);
  EXPECT_EQ(count(mel, "<head>slash</head>"), 0u);
}

}  // namespace

namespace {

TEST(RendererMeasureXml, TiedAnticipationAcrossTheBarLine) {
  // Segments to slashes to measure text: the anticipation at 3.5 in bar 0 ties
  // into the first slash of bar 1, whose restated label is not printed again.
  const std::vector<NoteItem> notes = expand_notes({{0.0, 3.5, "C", "C"}, {3.5, 0.5, "E", "E"}, {4.0, 4.0, "E", "E"}});
  std::vector<MeasureItem> bars[2];
  for (const NoteItem& n : notes) {
    MeasureItem item;
    item.duration = n.duration;
    item.chord = n.chord;
    item.tie_prev = n.tie_prev;
    item.tie_next = n.tie_next;
    item.slur_id = n.slur_id;
    // Sorting by start alone is enough, since no note here runs over the bar line at beat 4.
    bars[n.start < 4.0 ? 0 : 1].push_back(item);
  }
  ASSERT_EQ(bars[0].size(), 5u);  // 1 + 1 + 1 + 0.5 (C) + 0.5 (E)
  const std::string bar0 = measure_xml(bars[0], true, false, false, 4, 4);
  EXPECT_EQ(count(bar0, "<root>14</root>"), 1u);
  // One eighth is the remainder of the C, the other is the anticipated E.
  EXPECT_EQ(count(bar0, "<durationType>eighth</durationType>"), 2u);
  // The match runs without a gap from the E symbol to the note, so it proves that the tie starts
  // on the E and not on the C eighth before it. The location leads from beat 3.5 to beat 4: one
  // bar on, 7/8 back.
  EXPECT_NE(bar0.find("          <Harmony>\n"
                      "            <root>18</root>\n"
                      "            </Harmony>\n"
                      "          <Chord>\n"
                      "            <durationType>eighth</durationType>\n"
                      "              <Spanner type=\"Slur\">\n"
                      "                <Slur>\n"
                      "                  <eid>tb4_350</eid>\n"
                      "                  </Slur>\n"
                      "                <next>\n"
                      "                  <location>\n"
                      "                    <measures>1</measures>\n"
                      "                    <fractions>-7/8</fractions>\n"
                      "                    </location>\n"
                      "                  </next>\n"
                      "                </Spanner>\n"
                      "            <Note>\n"),
            std::string::npos)
      << bar0;
  const std::string bar1 = measure_xml(bars[1], false, false, false, 4, 4);
  EXPECT_EQ(count(bar1, "<Harmony>"), 0u);
  // Position 0 means that the tied slash opens the bar with no signature or symbol before it. Its
  // location mirrors the one in bar 0: one bar back, then 7/8 forward.
  EXPECT_EQ(bar1.find("      <Measure>\n"
                      "        <voice>\n"
                      "          <Chord>\n"
                      "            <durationType>quarter</durationType>\n"
                      "              <Spanner type=\"Slur\">\n"
                      "                <prev>\n"
                      "                  <location>\n"
                      "                    <measures>-1</measures>\n"
                      "                    <fractions>7/8</fractions>\n"
                      "                    </location>\n"
                      "                  </prev>\n"
                      "                </Spanner>\n"
                      "            <Note>\n"),
            0u)
      << bar1;
}

}  // namespace
