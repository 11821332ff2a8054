// End to end: tb_grid_renderer on the committed example, the score read back
// with an XML parser and with the MuseScore 4 engine (webmscore under Node).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "tb/process.h"

namespace fs = std::filesystem;

namespace {

// The folders and program paths are macros that must be defined when this test is compiled.
const fs::path kExamples = TB_RENDERER_EXAMPLES;
const fs::path kOut = fs::path(TB_SCORE_CHECK_OUT);

// Binary mode keeps every byte as it is, which the image signature check relies on. A file that
// cannot be opened gives an empty string, not an error.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Captures both output streams so that tests can compare them, and sets a limit of 60 seconds.
tb::process::Result run(std::vector<std::string> argv) {
  tb::process::Params p;
  p.argv = std::move(argv);
  p.stdout_mode = tb::process::Stdio::Capture;
  p.stderr_mode = tb::process::Stdio::Capture;
  p.timeout = std::chrono::milliseconds(60000);
  return tb::process::run(p);
}

// Renders the example once per test process into the build folder, under the
// test's own name: CTest runs the tests of this file in parallel.
const fs::path& example_score() {
  // The static is set by the first call, and later calls in the same process return the same path
  // without rendering again. The lambda uses EXPECT because ASSERT contains a bare `return`, which
  // does not compile in a function that returns a value; after a failed render the path is still
  // returned.
  static const fs::path score = [] {
    fs::create_directories(kOut);
    // `current_test_info()` is null outside a running test, so the first call must come from
    // inside a test body.
    const fs::path out =
        kOut / ("example-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".mscx");
    // Without this, a failed render could be hidden by the score of an earlier run.
    fs::remove(out);
    const auto r = run({TB_GRID_RENDERER, "--title", "Example Chart", "--chords", (kExamples / "chords.txt").string(),
                        "--metro", (kExamples / "metro.json").string(), "--melody",
                        (kExamples / "melody.json").string(), "--lyrics", (kExamples / "lyrics.json").string(),
                        "--key", "F", "--grid", "0.5", "--out", out.string()});
    EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
    // Both streams are compared in full, so an added message or warning fails here.
    EXPECT_EQ(r.stdout_text, "wrote " + out.string() + "\n");
    EXPECT_EQ(r.stderr_text, "");
    return out;
  }();
  return score;
}

// One chord symbol as read from the score. pugixml's `as_int` gives 0 for an absent element, which
// is how a missing bass arrives as 0. The comparison operator lets whole vectors be checked in one
// go.
struct Symbol {
  int root;
  int base;  // 0: none
  std::string name;
  friend bool operator==(const Symbol&, const Symbol&) = default;
};

TEST(Example, ScoreHoldsTheChart) {
  pugi::xml_document doc;
  const auto parsed = doc.load_file(example_score().c_str());
  ASSERT_TRUE(parsed) << parsed.description();
  EXPECT_STREQ(doc.child("museScore").attribute("version").value(), "4.50");
  EXPECT_STREQ(doc.select_node("/museScore/Score/Staff/VBox/Text/text").node().child_value(), "Example Chart");

  std::vector<pugi::xml_node> measures;
  for (const auto& m : doc.select_nodes("/museScore/Score/Staff/Measure")) measures.push_back(m.node());
  // 33 beats in bars of four are 8.25 bars, so nine.
  ASSERT_EQ(measures.size(), 9u) << "32 beats of grid plus one, rounded up to bars";
  // F major has one flat, hence -1.
  EXPECT_EQ(measures[0].select_node("voice/KeySig/concertKey").node().text().as_int(), -1);
  EXPECT_EQ(measures[0].select_node("voice/TimeSig/sigN").node().text().as_int(), 4);
  EXPECT_EQ(measures[0].select_node("voice/TimeSig/sigD").node().text().as_int(), 4);
  // Together with the check on the first measure, this shows that the key is written once and not
  // repeated in later bars.
  EXPECT_EQ(doc.select_nodes("//KeySig").size(), 1u);
  std::vector<std::size_t> breaks;
  for (std::size_t i = 0; i < measures.size(); ++i) {
    // Stored counting from 1, so the expected breaks follow the fourth and eighth bars and leave
    // the ninth on a line of its own.
    if (measures[i].child("LayoutBreak")) breaks.push_back(i + 1);
  }
  EXPECT_EQ(breaks, (std::vector<std::size_t>{4, 8}));

  // One symbol per chord change, in order; Csus47 is written 7sus4, Bb/D with its bass.
  std::vector<Symbol> symbols;
  for (const auto& h : doc.select_nodes("//Harmony")) {
    const auto n = h.node();
    symbols.push_back({n.child("root").text().as_int(), n.child("base").text().as_int(), n.child_value("name")});
  }
  // Roots are places on the line of fifths: F is 13, C 14, G 15, D 16 and Bb 12, so {12, 16, ""}
  // is Bb over D.
  EXPECT_EQ(symbols, (std::vector<Symbol>{{13, 0, ""}, {16, 0, "m7"}, {12, 16, ""}, {14, 0, "7sus4"},
                                          {13, 0, ""}, {15, 0, "m7"}, {14, 0, ""}, {13, 0, ""}}));

  // Slashes (Bb4 in F) everywhere but the two sung bars.
  for (std::size_t i = 0; i < measures.size(); ++i) {
    // Indexes 2 and 3 are the third and fourth bars, the sung ones.
    const std::size_t slashes = measures[i].select_nodes("voice/Chord/Note[head='slash']").size();
    EXPECT_EQ(slashes, (i == 2 || i == 3) ? 0u : 4u) << "measure " << i + 1;
  }
  // Seven bars of four slashes make 28. As the loop above found the same total, no slash has
  // another pitch or spelling.
  EXPECT_EQ(doc.select_nodes("//Note[head='slash' and pitch=70 and tpc=12]").size(), 28u);

  // The sung bars: notes and rests in order, with their values and spellings.
  std::vector<std::string> sung;
  for (std::size_t i : {2u, 3u}) {
    for (const auto& e : measures[i].child("voice").children()) {
      const std::string kind = e.name();
      // Other elements of the voice, such as Harmony, are passed over. A note becomes
      // "pitch/spelling value" and a dot marks a dotted value, as in "72/14 quarter.".
      if (kind != "Chord" && kind != "Rest") continue;
      std::string item = kind == "Rest" ? "rest" : e.select_node("Note/pitch").node().child_value() + std::string("/") +
                                                       e.select_node("Note/tpc").node().child_value();
      item += " " + std::string(e.child_value("durationType")) + (e.child("dots") ? "." : "");
      sung.push_back(item);
    }
  }
  // Each bar fills four beats: 1 + 1 + 1.5 + 0.5, then 2 + 1 + 1.
  EXPECT_EQ(sung, (std::vector<std::string>{"69/17 quarter", "70/12 quarter", "72/14 quarter.", "rest eighth",
                                            "65/13 half", "rest quarter", "rest quarter"}));
  std::vector<std::string> words;
  // The path asks for Lyrics inside a Chord, so a syllable attached to a rest would be missing
  // from the list.
  for (const auto& t : doc.select_nodes("//Chord/Lyrics/text")) words.push_back(t.node().child_value());
  EXPECT_EQ(words, (std::vector<std::string>{"Hel", "lo", "sun", "shine"}));
  // The chord of a sung bar stands on its first sung note.
  EXPECT_STREQ(measures[2].child("voice").first_child().name(), "Harmony");
}

// Reads the same score with a second, independent reader and compares its report with counts taken
// from the XML. It needs Node and the installed npm packages, and stops with a hint if those are
// absent.
TEST(ScoreCheck, MuseScoreEngineReadsTheExample) {
  const fs::path tools = TB_SCORE_CHECK_DIR;
  ASSERT_TRUE(fs::exists(tools / "node_modules" / "webmscore"))
      << "the score check's npm packages are missing: run scripts/install-deps";
  const fs::path score = example_score();
  const fs::path png = kOut / "example.png";
  // Ensures that the image examined at the end was drawn by this run.
  fs::remove(png);
  const auto r = run({TB_NODE, "--no-experimental-fetch", (tools / "score-check.mjs").string(), score.string(), "--png",
                      png.string()});
  // Checked before parsing, so a failed script shows its own error text instead of a JSON parse
  // error.
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  const auto meta = nlohmann::json::parse(r.stdout_text);

  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(score.c_str()));
  std::string lyrics;
  // Joins the syllables with single blanks to match the script's one string: "Hel lo sun shine".
  for (const auto& t : doc.select_nodes("//Lyrics/text")) lyrics += (lyrics.empty() ? "" : " ") + std::string(t.node().child_value());

  EXPECT_EQ(meta.at("fileVersion"), 450);
  EXPECT_EQ(meta.at("title"), "Example Chart");
  EXPECT_EQ(meta.at("timesig"), "4/4");
  EXPECT_EQ(meta.at("measures"), doc.select_nodes("/museScore/Score/Staff/Measure").size());
  // Must stop the test on failure, because indexing a constant JSON array with `[0]` is not bounds
  // checked.
  ASSERT_EQ(meta.at("parts").size(), 1u);
  EXPECT_EQ(meta.at("parts")[0].at("harmonyCount"), doc.select_nodes("//Harmony").size());
  EXPECT_EQ(meta.at("parts")[0].at("lyricCount"), doc.select_nodes("//Lyrics").size());
  EXPECT_EQ(meta.at("lyrics"), lyrics);
  // The script reports this as the string "true"; a JSON boolean would compare unequal.
  EXPECT_EQ(meta.at("hasHarmonies"), "true");
  EXPECT_EQ(meta.at("pages"), 1);

  const std::string image = read(png);
  ASSERT_GT(image.size(), 10000u) << "a drawn page, not an empty image";
  // The first eight bytes of every PNG file. They include CR LF, which a text mode read could
  // change on some platforms.
  EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
