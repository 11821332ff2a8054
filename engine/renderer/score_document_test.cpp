/*
 * Checks the rendered score from the outside, mostly by calling render and examining the text or
 * the parsed tree. One test pins a whole document byte for byte; the others vary one input, such
 * as clef, measure limit, melody or lyrics, and look only at the elements it affects. The last
 * test calls rows_to_measures directly, because negative measures and short lyric lists are easier
 * to see there than in the output. Expected roots and tpc values count in fifths: F is 13, C 14, G
 * 15 and E 18.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "tb/renderer.h"

namespace tr = tb::renderer;
using Segs = std::vector<tr::Segment>;

namespace {

// Counts matches that do not overlap. The needle must not be empty, or the search would never
// advance.
std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The measures of the staff that holds the music (the one outside the Part).
std::vector<pugi::xml_node> measures(const pugi::xml_document& doc) {
  // The nodes are handles into the document, so the caller has to keep doc alive while using them.
  std::vector<pugi::xml_node> out;
  for (const auto& m : doc.select_nodes("/museScore/Score/Staff/Measure")) out.push_back(m.node());
  return out;
}

// A parse failure marks the test as failed but still returns, so later checks run on whatever was
// loaded.
pugi::xml_document parse(const std::string& text) {
  pugi::xml_document doc;
  const pugi::xml_parse_result ok = doc.load_string(text.c_str());
  EXPECT_TRUE(ok) << ok.description();
  return doc;
}

// A single C from beat 0 to end_beat: in 4/4, 4.0 makes one bar and 12.0 makes three.
Segs one_chord(double end_beat, int bpb = 4) { return tr::split_segments({{0.0, "C"}}, end_beat, bpb); }

TEST(ScoreDocument, OneBarOfOneChordExactly) {
  // The pitch only places the slash head on the staff and does not follow the chord: it is 71 here
  // and 50 under the bass clef.
  const std::string slash =
      "          <Chord>\n"
      "            <durationType>quarter</durationType>\n"
      "            <Note>\n"
      "              <pitch>71</pitch>\n"
      "              <tpc>19</tpc>\n"
      "              <head>slash</head>\n"
      "              </Note>\n"
      "            </Chord>\n"
      "\n";
  // Any change to element order, indents or line ends in the frame or the measure writer fails
  // this comparison.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<museScore version=\"4.50\">\n"
      "  <Score>\n"
      "    <Division>480</Division>\n"
      "    <metaTag name=\"workTitle\">Test &amp; Co</metaTag>\n"
      "    <Part>\n"
      "      <Staff id=\"1\">\n"
      "        <StaffType group=\"pitched\">\n"
      "          <name>stdNormal</name>\n"
      "          </StaffType>\n"
      "        </Staff>\n"
      "      <trackName>Piano</trackName>\n"
      "      <Instrument id=\"piano\">\n"
      "        <longName>Piano</longName>\n"
      "        <shortName>Pno.</shortName>\n"
      "        <trackName>Piano</trackName>\n"
      "        <instrumentId>keyboard.piano</instrumentId>\n"
      "        </Instrument>\n"
      "      </Part>\n"
      "    <Staff id=\"1\">\n"
      "      <VBox>\n"
      "        <height>10</height>\n"
      "        <Text>\n"
      "          <style>title</style>\n"
      "          <text>Test &amp; Co</text>\n"
      "          </Text>\n"
      "        </VBox>\n"
      "\n"
      "      <Measure>\n"
      "        <voice>\n"
      "          <TimeSig>\n"
      "            <sigN>4</sigN>\n"
      "            <sigD>4</sigD>\n"
      "            </TimeSig>\n"
      "          <Harmony>\n"
      "            <root>14</root>\n"
      "            </Harmony>\n" +
      slash + slash + slash + slash +
      "          </voice>\n"
      "        </Measure>\n"
      "      </Staff>\n"
      "    </Score>\n"
      "  </museScore>\n";
  EXPECT_EQ(tr::render("Test & Co", one_chord(4.0), false), expected);
}

TEST(ScoreDocument, FrameOptions) {
  tr::RenderParams hidden;
  hidden.hide_title = true;
  // Holds each of the five characters XML reserves, plus two trailing spaces that must survive.
  const std::string title = "A & B <\"x\"> 'y'  ";
  const std::string escaped = "A &amp; B &lt;&quot;x&quot;&gt; &#x27;y&#x27;  ";
  const std::string h = tr::render(title, one_chord(4.0), false, hidden);
  EXPECT_NE(h.find("    <metaTag name=\"workTitle\">" + escaped + "</metaTag>\n"), std::string::npos);
  EXPECT_NE(h.find("      <VBox>\n        <height>16</height>\n        </VBox>\n\n      <Measure>"), std::string::npos);
  EXPECT_EQ(count(h, "<Text>"), 0u);
  EXPECT_NE(tr::render(title, one_chord(4.0), false).find("<text>" + escaped + "</text>"), std::string::npos);

  tr::RenderParams bass;
  bass.clef = "bass";
  const std::string b = tr::render("T", one_chord(4.0), true, bass);
  EXPECT_NE(b.find("          </StaffType>\n        <defaultClef>F</defaultClef>\n        </Staff>\n"), std::string::npos);
  EXPECT_NE(b.find("      <trackName>Bajo</trackName>\n      <Instrument id=\"piano\">\n        <longName>Bajo</longName>\n"
                   "        <shortName>Bajo</shortName>\n        <trackName>Bajo</trackName>\n"),
            std::string::npos);
  // One slash per beat of the bar, moved to the pitch used for the bass clef.
  EXPECT_EQ(count(b, "<pitch>50</pitch>"), 4u);
  // The third argument of render was true, so the chord is written as staff text and no Harmony
  // may appear.
  EXPECT_EQ(count(b, "<StaffText>"), 1u) << "text chords";
  EXPECT_EQ(count(b, "<Harmony>"), 0u);
}

TEST(ScoreDocument, MeasureNumberingFillersBreaksAndLimits) {
  Segs gapped = one_chord(4.0);
  // C covers beats 0 to 4 and G starts at 8, so no row starts in measure 1 and render has to put
  // its filler there.
  gapped.push_back({8.0, 4.0, "G", "G"});
  const auto doc = parse(tr::render("T", gapped, false));
  const auto ms = measures(doc);
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[1].select_nodes("voice/Rest").size(), 4u);
  EXPECT_EQ(ms[1].select_nodes("voice/Harmony[name='N.C.']").size(), 4u);
  EXPECT_EQ(ms[2].select_node("voice/Harmony/root").node().text().as_int(), 15);

  // 32 beats make 8 bars with breaks after 4 and 8. A limit of 0 or -5 cuts every row, yet one
  // filler bar remains; a limit of 99 changes nothing.
  const struct {
    double end_beat;
    std::optional<long long> max_measures;
    std::size_t measures;
    std::vector<std::size_t> breaks_after;  // measure numbers, from 1
  } cases[] = {
      {32.0, std::nullopt, 8, {4, 8}}, {20.0, std::nullopt, 5, {4}}, {12.0, 2, 2, {}}, {12.0, 0, 1, {}},
      {12.0, -5, 1, {}},               {12.0, 99, 3, {}},
  };
  for (const auto& c : cases) {
    tr::RenderParams p;
    p.max_measures = c.max_measures;
    const std::string text = tr::render("T", one_chord(c.end_beat), false, p);
    const auto d = parse(text);
    const auto m = measures(d);
    // Stops the test on a wrong count, since a break list for the wrong number of bars would say
    // little.
    ASSERT_EQ(m.size(), c.measures) << c.end_beat;
    std::vector<std::size_t> breaks;
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (m[i].child("LayoutBreak")) breaks.push_back(i + 1);
    }
    EXPECT_EQ(breaks, c.breaks_after) << c.end_beat;
    // Only the first measure states the time signature, however many follow.
    EXPECT_EQ(count(text, "<TimeSig>"), 1u);
  }
  // Nothing at all: one bar of rests showing no chord.
  const auto empty = parse(tr::render("T", {}, false));
  // Must be an ASSERT, because the next line indexes the first measure.
  ASSERT_EQ(measures(empty).size(), 1u);
  EXPECT_EQ(measures(empty)[0].select_nodes("voice/Rest").size(), 4u);
}

TEST(ScoreDocument, SungBarReplacesItsSlashes) {
  tr::RenderParams p;
  // Both notes start in the second bar, so only that bar loses its slashes; the first keeps all
  // four.
  p.melody = std::vector<tr::MelodyNote>{{4.0, 1.0, 72}, {5.0, 0.5, 70}};
  p.key_fifths = -1;
  p.lyrics = std::vector<tr::LyricEvent>{{4.0, "la"}, {5.0, "si"}};
  const std::string text = tr::render("T", one_chord(8.0), false, p);
  const auto doc = parse(text);
  const auto m = measures(doc);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].select_node("voice/KeySig/concertKey").node().text().as_int(), -1);
  EXPECT_EQ(m[0].select_nodes("voice/Chord/Note/head").size(), 4u);
  EXPECT_EQ(m[1].select_nodes("voice/Chord/Note/head").size(), 0u);
  std::vector<std::pair<int, int>> sung;
  for (const auto& n : m[1].select_nodes("voice/Chord/Note")) {
    sung.emplace_back(n.node().child("pitch").text().as_int(), n.node().child("tpc").text().as_int());
  }
  // In a key of one flat, 70 is spelled B flat: two fifths below C, so 14 - 2 = 12.
  EXPECT_EQ(sung, (std::vector<std::pair<int, int>>{{72, 14}, {70, 12}}));
  // The second note ends at beat 5.5, and the 2.5 beats left in the bar come out as three rests.
  EXPECT_EQ(m[1].select_nodes("voice/Rest").size(), 3u);
  EXPECT_EQ(m[1].select_nodes("voice/Chord/Lyrics").size(), 2u);
  // B flat already belongs to the key signature, so no accidental is due.
  EXPECT_EQ(count(text, "<accidental"), 0u);
}

TEST(ScoreDocument, TiesAndLabelsAroundSungBars) {
  // A slash tied into a sung bar loses its tie; so does the first slash after one.
  tr::RenderParams into;
  // Beat 4 makes the middle bar sung. The E at 3.5 was tied into it and must drop its tie_next,
  // while the bar from beat 8 has a label of its own.
  into.melody = std::vector<tr::MelodyNote>{{4.0, 1.0, 72}};
  const std::string a = tr::render("T", {{3.5, 0.5, "E", "E"}, {4.0, 4.0, "E", std::nullopt}, {8.0, 4.0, "E", "E"}},
                                   false, into);
  // Ties are written as Spanner elements, so none may be left in the text.
  EXPECT_EQ(count(a, "<Spanner"), 0u) << a;

  tr::RenderParams out_of;
  // The mirrored case: the first bar is sung, so the slash at beat 4 loses the tie_prev that
  // joined it to the E at 3.5.
  out_of.melody = std::vector<tr::MelodyNote>{{0.0, 1.0, 72}};
  const std::string b = tr::render("T", {{0.0, 3.5, "C", "C"}, {3.5, 0.5, "E", "E"}, {4.0, 4.0, "E", std::nullopt}},
                                   false, out_of);
  EXPECT_EQ(count(b, "<Spanner"), 0u) << b;
  // The labels of the replaced slashes moved: C onto the sung note, E onto the rest at beat 3.
  const auto doc = parse(b);
  // The voice node's children are in playing order, which lets the test see where each label
  // landed, not just that it exists.
  const auto voice = measures(doc).at(0).child("voice");
  std::vector<std::string> order;
  for (const auto& n : voice.children()) {
    if (std::string_view(n.name()) == "Harmony") order.push_back("H" + std::string(n.child_value("root")));
    if (std::string_view(n.name()) == "Chord" || std::string_view(n.name()) == "Rest") order.push_back(n.name());
  }
  // The note takes beat 0 and rests start at 1, 2 and 3. The E label from 3.5 goes to the rest at
  // 3, the last row starting at or before it.
  EXPECT_EQ(order, (std::vector<std::string>{"H14", "Chord", "Rest", "Rest", "H18", "Rest"}));

  // A label landing on a row that already has one is dropped (F at 2.5 after G at 2).
  const std::string c = tr::render("T", {{0.0, 2.0, "C", "C"}, {2.0, 0.5, "G", "G"}, {2.5, 1.5, "F", "F"}}, false, out_of);
  // C sits on the sung note and G on the rest at 2; F would need that same rest, so root 13 is
  // missing.
  EXPECT_EQ(count(c, "<root>14</root>"), 1u);
  EXPECT_EQ(count(c, "<root>15</root>"), 1u);
  EXPECT_EQ(count(c, "<root>13</root>"), 0u);
}

TEST(ScoreDocument, LyricsWithoutMelodyGoOnSlashes) {
  tr::RenderParams p;
  // Four events end up on two slashes. The one at -0.4 joins the first slash and is read before
  // "Ho" although it comes last in the list; the one at 1.2 joins the slash at 1.
  p.lyrics = std::vector<tr::LyricEvent>{{0.0, "Ho"}, {1.0, "la"}, {1.2, "<mun>"}, {-0.4, "pick"}};
  const std::string text = tr::render("T", one_chord(4.0), false, p);
  EXPECT_EQ(count(text, "<Lyrics>"), 2u);
  EXPECT_NE(text.find("<text>pick Ho</text>"), std::string::npos);
  EXPECT_NE(text.find("<text>la &lt;mun&gt;</text>"), std::string::npos);
  // An empty list must behave like no list: both give every row an empty lyric.
  p.lyrics = std::vector<tr::LyricEvent>{};
  EXPECT_EQ(tr::render("T", one_chord(4.0), false, p), tr::render("T", one_chord(4.0), false));
}

TEST(RowsToMeasures, GroupsByFloorIndexCutsAndSpells) {
  // In 4/4 these starts fall into measures -1, 0, 0, 1 and 2; 3.999 checks that a start just under
  // the bar line is not rounded up.
  std::vector<tr::MergedRow> rows = {
      {-1.0, 1.0, "C", std::nullopt, std::nullopt, std::nullopt, true, std::nullopt},
      {0.0, 1.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, 61},
      {3.999, 0.001, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, std::nullopt},
      {4.0, 1.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, 61},
      {8.0, 1.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, std::nullopt},
  };
  const std::vector<std::optional<std::string>> lyrics = {std::nullopt, "la", std::nullopt, "si"};  // one short
  // The limit of 2 keeps indexes below 2, including -1, which leaves three measures.
  const tr::MeasureMap m = tr::rows_to_measures(rows, lyrics, 4, -2, 2);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at(-1).size(), 1u);
  ASSERT_EQ(m.at(0).size(), 2u);
  // Pitch 61 is D flat with two flats in the key, five fifths below C: 14 - 5 = 9. Without a key
  // it becomes C sharp, seven above: 21.
  EXPECT_EQ(m.at(0)[0].tpc, 9) << "Db in a flat key";
  EXPECT_EQ(m.at(0)[0].lyric, "la");
  EXPECT_FALSE(m.at(0)[1].tpc);
  EXPECT_FALSE(m.at(0)[1].is_hit);
  EXPECT_EQ(m.at(1).at(0).lyric, "si");
  EXPECT_EQ(m.at(1).at(0).tpc, 9);
  EXPECT_EQ(tr::rows_to_measures(rows, lyrics, 4, std::nullopt, std::nullopt).at(1).at(0).tpc, 21);
  // With a lyric for every row, the cut alone decides.
  const std::vector<std::optional<std::string>> all(rows.size());
  EXPECT_EQ(tr::rows_to_measures(rows, all, 4, std::nullopt, std::nullopt).size(), 4u);
  // A limit of 1 keeps only the indexes below 1, so the pickup at -1 stays beside measure 0.
  const tr::MeasureMap cut = tr::rows_to_measures(rows, all, 4, std::nullopt, 1);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_TRUE(cut.contains(-1) && cut.contains(0));
}

}  // namespace
