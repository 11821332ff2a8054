/*
 * Checks the score reader from its single-element helpers up to whole scores, using literal XML, a
 * stored two-staff score and scores written by the renderer program. The tests of whole scores
 * flatten the measure records into text with summary, so one string comparison covers order,
 * positions and wording together. Identifiers are left out of that text; where they matter,
 * counter supplies predictable ones instead of random UUIDs. The last test runs the whole chain:
 * it writes chord and beat files, starts the renderer as a child process and reads the resulting
 * score back.
 */
#include "tb/chart_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "tb/error.h"
#include "tb/files.h"
#include "tb/process.h"

namespace tb::chart_reader {
namespace {

namespace fs = std::filesystem;

// The macro has to be defined when this is compiled, as do TB_RENDERER_EXAMPLES and
// TB_GRID_RENDERER further down.
const fs::path TESTDATA = TB_CHART_READER_TESTDATA;

// Identifiers "id-1", "id-2", ... in the order they are drawn.
IdSource counter() {
  // The count lives inside the closure, so each call of counter() starts again at "id-1"; mutable
  // is what lets the lambda change its own n.
  return [n = 0]() mutable { return "id-" + std::to_string(++n); };
}

// The returned node is only a handle into doc, so the caller must keep doc alive for as long as it
// uses the node. parse_ws_pcdata keeps text made of blanks alone, which pugixml drops by default.
pugi::xml_node element(pugi::xml_document& doc, const std::string& xml) {
  EXPECT_TRUE(doc.load_string(xml.c_str(), pugi::parse_default | pugi::parse_ws_pcdata)) << xml;
  return doc.document_element();
}

// A call that returns normally yields "no error", so an input that is accepted by mistake shows up
// as a mismatch with the expected message.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// One line per measure: "number/sourceIndex num/den break | chords | annotations".
std::string summary(const std::vector<Measure>& measures) {
  std::string out;
  for (const auto& m : measures) {
    out += std::to_string(m.number) + "/" + std::to_string(m.source_index) + " " + std::to_string(m.numerator) + "/" +
           std::to_string(m.denominator) + (m.break_after ? " break" : "") + " |";
    // float_repr keeps the full precision of a beat, so a third shows as 1.3333333333333333 and
    // any rounding in the reader would fail the comparison.
    for (const auto& c : m.chords) out += " " + c.symbol + "@" + float_repr(c.beat);
    out += " |";
    // The quotes make blanks at the ends of a text visible, as in ' A ' below.
    for (const auto& a : m.annotations) out += " " + a.kind + ":'" + a.text + "'@" + float_repr(a.beat);
    out += "\n";
  }
  return out;
}

// Root and bass numbers index TPC after TPC_FIRST is taken off: 14 - 6 = 8 gives "C" and 19 - 6 =
// 13 gives "B", hence "Cm7/B". A name that starts with a note letter wins over the root: 18 alone
// would give "E", yet with the name "F#m" the symbol stays "F#m".
TEST(Harmony, SymbolFromRootNameAndBass) {
  struct Case {
    const char* xml;
    const char* symbol;
  } cases[] = {
      {"<Harmony><root>14</root><name>m7</name><base>19</base></Harmony>", "Cm7/B"},
      {"<Harmony><name>N.C.</name></Harmony>", "N.C."},
      {"<Harmony><root>17</root></Harmony>", "A"},
      {"<Harmony><root>18</root><name>F#m</name></Harmony>", "F#m"},
      {"<Harmony><root>12</root><name>\u03947</name></Harmony>", "Bbmaj7"},
      {"<Harmony><root>11</root><name>C7</name><base>19</base></Harmony>", "C7/B"},  // the name holds its root
      {"<Harmony><root>14</root><text>sus4</text></Harmony>", "Csus4"},               // text when there is no name
      {"<Harmony><root>14</root><name></name><text>7</text></Harmony>", "C7"},        // an empty name counts as none
      {"<Harmony><root>27</root><name>m</name><base>5</base></Harmony>", "Cm/C"},     // outside the table: C
      {"<Harmony><root>18</root><name>\u00b07</name></Harmony>", "Edim7"},
      {"<Harmony><x><root> 15 </root></x></Harmony>", "G"},                          // any depth, blanks around
      {"<Harmony/>", ""},
  };
  for (const auto& c : cases) {
    pugi::xml_document doc;
    EXPECT_EQ(harmony(element(doc, c.xml)), c.symbol) << c.xml;
  }
  // An empty root is refused like a word, not treated as absent, and a bad bass is refused even
  // when the name already supplies the root.
  for (const char* bad : {"<Harmony><root>x</root><name>m</name></Harmony>", "<Harmony><root/></Harmony>",
                          "<Harmony><name>C</name><base>1.5</base></Harmony>"}) {
    pugi::xml_document doc;
    // Parsed outside EXPECT_THROW, so only harmony itself can supply the expected exception.
    const pugi::xml_node node = element(doc, bad);
    EXPECT_THROW(harmony(node), ValueError) << bad;
  }
}

TEST(ChordPattern, AcceptsChordSymbolsOnly) {
  for (const char* text : {"N.C.", "NC", "N.C", "Cmaj7", "C#m7b5", "Bb7(#11)", "Gsus4", "Cm(maj7)", "E/G#", "am", "c/e",
                           "n.c.", "C\u266fm7\u266d5", "C\u0394", "B\u00f87", "C\u00b0", "F13", "C7b9#11",
                           "C\u0663"})  // a digit of another script
    EXPECT_TRUE(is_chord_symbol(text)) << text;
  // The quality comes before the digits in the pattern, so "G7sus4" fails where "Gsus4" passes. A
  // slash must be followed by a note letter, which rules out "C6/9", and no more than two digits
  // may follow the quality, which rules out "C123". The match covers the whole text, so the
  // leading blank in " C" is enough to fail.
  for (const char* text : {"G7sus4", "Cmaj7sus4", "C6/9", "C+", "C-7", "C7alt", "Intro", "Verse 1", "", "H", "C/H",
                           "C(7", " C", "C123"})
    EXPECT_FALSE(is_chord_symbol(text)) << text;
}

// Only the attributes z and n of a duration count, not its text: the first case falls back to the
// type "measure" and gives the numerator, 6, while the second gives 4 * 6 / 8 = 3. For dots, a
// half note with two gives 2 * (2 - 0.25) = 3.5.
TEST(Duration, QuarterNotesOfANoteOrRest) {
  struct Case {
    const char* xml;
    std::int64_t numerator;
    double quarters;
  } cases[] = {
      {"<Rest><durationType>measure</durationType><duration>6/8</duration></Rest>", 6, 6.0},
      {"<Rest><durationType>measure</durationType><duration z=\"6\" n=\"8\"/></Rest>", 6, 3.0},
      {"<Chord><durationType>quarter</durationType><dots>1</dots></Chord>", 4, 1.5},
      {"<Chord><durationType>half</durationType><dots>2</dots></Chord>", 4, 3.5},
      {"<Chord><durationType>64th</durationType></Chord>", 4, 1.0},
      {"<Chord/>", 4, 1.0},
      {"<Chord><durationType>whole</durationType></Chord>", 3, 4.0},
      {"<Chord><durationType>eighth</durationType></Chord>", 4, 0.5},
      {"<Chord><durationType>16th</durationType></Chord>", 4, 0.25},
      {"<Chord><durationType>32nd</durationType><dots></dots></Chord>", 4, 0.125},
      {"<Rest><duration z=\"1\" n=\"3\"/><durationType>half</durationType></Rest>", 4, 4.0 * (1.0 / 3.0)},
      {"<Rest><duration z=\"1\" n=\"0\"/><durationType>half</durationType></Rest>", 4, 2.0},  // n 0: the type
      {"<Rest><duration z=\"\" n=\"4\"/></Rest>", 4, 1.0},
  };
  for (const auto& c : cases) {
    pugi::xml_document doc;
    EXPECT_EQ(duration(element(doc, c.xml), c.numerator), c.quarters) << c.xml;
  }
  pugi::xml_document doc;
  // A dot count that is no integer is refused even though the element has no durationType.
  const pugi::xml_node bad = element(doc, "<Chord><dots>one</dots></Chord>");
  EXPECT_THROW(duration(bad, 4), ValueError);
}

TEST(Normalized, ReplacesTheFourSignsOnly) {
  EXPECT_EQ(normalized("C\u266fm7\u266d5"), "C#m7b5");
  EXPECT_EQ(normalized("\u0394\u0394"), "majmaj");
  EXPECT_EQ(normalized("C\u00b07"), "Cdim7");
  // The slashed o stays as it is, although the chord pattern accepts it as a quality.
  EXPECT_EQ(normalized("c\u00f87"), "c\u00f87");
  // The expected side is a std::string so that the characters are compared; two plain char
  // pointers would be compared by address. 6 and 26 are the ends of the table, and 5 lies just
  // below it.
  EXPECT_EQ(tpc_name(6), std::string("Fb"));
  EXPECT_EQ(tpc_name(26), std::string("B#"));
  EXPECT_EQ(tpc_name(5), std::string("C"));
}

TEST(ReadMscx, FirstStaffOfMusicMeasureByMeasure) {
  const auto measures = read_mscx(TESTDATA / "two_staves.mscx", counter());
  EXPECT_EQ(summary(measures),
            "1/0 4/4 | Cm7/B@0.0 N.C.@3.0 Cmaj7@3.0 | smallText:'Intro'@3.0\n"
            "12/1 3/4 break | C#m7b5@1.5 | rehearsalMark:' A '@0.0 expression:'dolce'@2.0 smallText:'G7sus4'@2.0 "
            "smallText:'sun'@2.0\n"
            "3/2 3/4 | | smallText:'shine'@2.0\n"
            "4/3 6/8 | F@6.0 G@9.0 |\n"
            "5/4 4/4 | C@0.0 G@1.3333333333333333 |\n");
  // Every record and entry has its own identifier, drawn in reading order.
  EXPECT_EQ(measures[0].id, "id-1");
  EXPECT_EQ(measures[0].chords[0].id, "id-2");
  // A measure draws its identifier before its entries do. The first measure takes id-1 and its
  // three chords and one annotation take id-2 to id-5, so the second starts at id-6; with one
  // chord and four annotations it ends at id-11, which leaves id-12 for the third.
  EXPECT_EQ(measures[1].id, "id-6");
  // Fixes the key order and spacing of the JSON text, and that a measure without chords still
  // writes an empty list.
  EXPECT_EQ(json_text(to_json(measures[2])),
            R"({"id": "id-12", "number": 3, "sourceIndex": 2, "numerator": 3, "denominator": 4, "chords": [], )"
            R"("annotations": [{"id": "id-13", "kind": "smallText", "beat": 2.0, "text": "shine"}], )"
            R"("breakAfter": false, "isHidden": false})");
}

// Columns in the messages count from 0: on the second line of the mismatched score, seven
// characters of the opening tag and two of the closing tag come before the name, hence column 9.
// An empty text is a parse failure, not a score without measures.
TEST(ReadMscx, ScoresItRefuses) {
  struct Case {
    const char* name;
    std::string xml;
    std::string message;
  } cases[] = {
      {"staff descriptions only", "<museScore><Score><Part><Staff id=\"1\"/></Part></Score></museScore>", NO_MEASURES},
      {"no staff", "<museScore/>", NO_MEASURES},
      {"not well-formed", "<museScore><Score>\n<Staff></Score>", "Start-end tags mismatch: line 2, column 9"},
      {"empty", "", "No document element found: line 1, column 0"},
      {"number", "<Staff><Measure number=\"twelve\"/></Staff>", "invalid literal for int() with base 10: 'twelve'"},
      {"sigN", "<Staff><Measure><voice><TimeSig><sigN>x</sigN></TimeSig></voice></Measure></Staff>",
       "invalid literal for int() with base 10: 'x'"},
      {"root", "<Staff><Measure><voice><Harmony><root>C</root></Harmony></voice></Measure></Staff>",
       "invalid literal for int() with base 10: 'C'"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { read_mscx_text(c.xml, counter()); }), c.message) << c.name;
  // A file that cannot be read fails with FileError, before any XML is parsed.
  EXPECT_THROW(read_mscx(TESTDATA / "missing.mscx"), files::FileError);
}

TEST(ReadMscx, RootStaffAndEmptyNumbers) {
  // The root element itself may be the staff; an empty number counts as none.
  const auto measures = read_mscx_text(
      "<Staff><Measure number=\"\"><voice><Harmony><root>14</root></Harmony><Harmony><name></name></Harmony>"
      "</voice></Measure><Measure><voice><StaffText/></voice></Measure></Staff>",
      counter());
  // The Harmony with an empty name gives no chord and the StaffText without text gives no
  // annotation. Both numbers come from the position: 0 + 1 and 1 + 1.
  EXPECT_EQ(summary(measures), "1/0 4/4 | C@0.0 |\n2/1 4/4 | |\n");
}

TEST(Identity, RandomVersionFourIdentifiers) {
  // 8-4-4-4-12 lower-case hexadecimal digits, version 4, variant 10xx.
  const auto canonical = [](const std::string& id) {
    // The length is tested first, so that positions 14 and 19 are known to exist.
    if (id.size() != 36 || id[14] != '4' || std::string("89ab").find(id[19]) == std::string::npos) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
      // Groups of 8-4-4-4-12 put the hyphens at 8, 8 + 1 + 4 = 13, 18 and 23.
      const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen ? id[i] != '-' : std::string("0123456789abcdef").find(id[i]) == std::string::npos) return false;
    }
    return true;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = identity();
    EXPECT_TRUE(canonical(id)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so it reaches 100 only if no identifier came twice.
  EXPECT_EQ(seen.size(), 100u);
  // Reading twice gives equal records with new identifiers.
  const auto a = read_mscx(TESTDATA / "two_staves.mscx");
  const auto b = read_mscx(TESTDATA / "two_staves.mscx");
  EXPECT_EQ(summary(a), summary(b));
  EXPECT_NE(a[0].id, b[0].id);
}

// A chart written by the renderer reads back bar for bar.
TEST(ReadMscx, RendererChartsReadBack) {
  const files::TemporaryFolder dir(fs::temp_directory_path(), "chart-reader-");
  const fs::path examples = TB_RENDERER_EXAMPLES;
  const fs::path metro = dir.path() / "metro.json", chords = dir.path() / "chords.txt";
  // A 3/4 grid: beats every 0.5 s from 1.0 s, two chords a bar apart.
  std::string beats;
  // Twelve beats run from 1.0 s to 6.5 s, which makes four bars of three beats, 1.5 s each.
  for (int i = 0; i < 12; ++i) beats += (i ? ", " : "") + std::string("{\"t\": ") + float_repr(1.0 + 0.5 * i) + "}";
  files::write_file_atomically(metro, R"({"db_time": 1.0, "time_signatures": [{"t": 1.0, "signature": "3/4"}], "beats": [)" +
                                          beats + "]}");
  // 1.0 s and 2.5 s are the first beats of the first two bars, so both chords must read back at
  // beat 0.
  files::write_file_atomically(chords, "00:01.00  Am\n00:02.50  F#m7/C#\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string summary;
  } cases[] = {
      {"example with melody and lyrics",
       {"--chords", (examples / "chords.txt").string(), "--metro", (examples / "metro.json").string(), "--melody",
        (examples / "melody.json").string(), "--lyrics", (examples / "lyrics.json").string(), "--key", "F"},
       "1/0 4/4 | F@0.0 |\n2/1 4/4 | Dm7@0.0 |\n"
       "3/2 4/4 | Bb/D@0.0 | smallText:'Hel'@0.0 smallText:'lo'@1.0 smallText:'sun'@2.0\n"
       "4/3 4/4 break | C7sus4@0.0 | smallText:'shine'@0.0\n5/4 4/4 | F@0.0 |\n"
       "6/5 4/4 | Gm7@0.0 |\n7/6 4/4 | C@0.0 |\n8/7 4/4 break | F@0.0 |\n9/8 4/4 | |\n"},
      {"three-four grid", {"--chords", chords.string(), "--metro", metro.string(), "--key", "Am"},
       // A new line of the chart states its chord again.
       "1/0 3/4 | Am@0.0 |\n2/1 3/4 | F#m7/C#@0.0 |\n3/2 3/4 | |\n4/3 3/4 break | F#m7/C#@0.0 |\n"},
  };
  for (const auto& c : cases) {
    // The cases share this path, so each score has to be read before the next run replaces it.
    const fs::path score = dir.path() / "chart.mscx";
    process::Params p;
    p.argv = {TB_GRID_RENDERER, "--title", "Round trip", "--out", score.string()};
    p.argv.insert(p.argv.end(), c.args.begin(), c.args.end());
    p.stdout_mode = process::Stdio::Capture;
    process::check_run(p);
    EXPECT_EQ(summary(read_mscx(score)), c.summary) << c.name;
  }
}

}  // namespace
}  // namespace tb::chart_reader
