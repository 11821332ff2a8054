/*
 * Builds a small analysis folder on disk, turns it into a chart document and checks the result as
 * text and as JSON. The fixture supplies a counting identifier source, a fixed clock and an engine
 * function that records being called, which makes the output repeatable and shows how far a
 * failing run came. Tests start from one good folder and overwrite or remove single files in it.
 * One test compares the full text; the others take up beat counting, tempo text, failures and
 * escaping.
 */
#include <gtest/gtest.h>

#include "tb/analysis_worker.h"
#include "tb/error.h"
#include "tb/files.h"
#include "test_files.h"

namespace tb::analysis_worker {
namespace {

using pipeline::test_files::temporary_folder;
using pipeline::test_files::write;

// A score of `count` 4/4 measures, each with one chord symbol.
std::string score(int count) {
  // No time signature is written here; the reader gives such measures 4/4, as the full expected
  // text shows.
  std::string xml = "<museScore version=\"4.50\"><Score><Staff id=\"1\">";
  // Roots count up from 14; the first two are read back as C and G.
  for (int i = 0; i < count; ++i)
    xml += "<Measure><voice><Harmony><root>" + std::to_string(14 + i) + "</root></Harmony>"
           "<Rest><durationType>measure</durationType></Rest></voice></Measure>";
  return xml + "</Staff></Score></museScore>";
}

// Times go through float_repr, so 1 is written as 1.0. A case that needs integer times has to
// spell out its own JSON.
std::string beat_list(const std::vector<double>& times) {
  std::string out = "[";
  // `out` holds just the bracket, size 1, before the first beat, so no comma is put in front of
  // it.
  for (double t : times) out += (out.size() > 1 ? ", " : "") + std::string("{\"t\": ") + float_repr(t) + "}";
  return out + "]";
}

// Static, so the reference stays valid after the return. An empty module is enough because
// document() ignores what the engine function returns.
const host_backend::EngineModule& no_engine() {
  static const host_backend::EngineModule module{};
  return module;
}

// The members are public because the failure cases reach them through a Document&, which protected
// access would not allow from the class that TEST_F derives.
class Document : public ::testing::Test {
 public:
  void SetUp() override {
    // The folder has to exist before reset() writes into it.
    out_ = temporary_folder("chart-document-");
    reset();
  }
  void TearDown() override { fs::remove_all(out_); }

  // The worked example: five beats from 0.5 s, the first downbeat at 1.0 s, 2/4, two measures.
  void reset() {
    // Starting again from 0 makes the first measure id-1 whenever reset() has run.
    ids_ = 0;
    engine_loaded_ = false;
    arrange(R"({"bpm": 117.5, "meter": "2/4", "backend": "macos-native"})",
            R"({"db_time": 1.0, "beats": )" + beat_list({0.5, 1.0, 1.5, 2.0, 2.5}) + "}", 2);
    // The timeline the key inference reads; for these chords the full expected text has the key
    // Am.
    write(out_ / "chords.txt", "00:00.00  Am\n00:00.00  Am\n00:02.00  E7\n");
    host_.ids = [this] { return "id-" + std::to_string(++ids_); };
    // A constant instant keeps createdAt and updatedAt the same from run to run.
    host_.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1772388249)); };
    // The flag is set before the module is handed back, so it tells whether document() got past
    // the score and the beats. The explicit return type keeps the result a reference instead of a
    // temporary copy.
    host_.engine = [this]() -> const host_backend::EngineModule& {
      engine_loaded_ = true;
      return no_engine();
    };
  }

  // Replaces three of the four input files; chords.txt stays as reset() left it.
  void arrange(const std::string& summary, const std::string& metro, int measures) {
    write(out_ / "analysis.json", summary);
    write(out_ / "metro.json", metro);
    write(out_ / "chart.mscx", score(measures));
  }
  // The beat-sync records as "time bar-id index downbeat".
  std::vector<std::string> sync(const Json& doc) const {
    std::vector<std::string> out;
    // baseTime goes through json_text so that 1 and 1.0 remain distinguishable in the expected
    // strings.
    for (const Json& r : doc["sync"]["beats"])
      out.push_back(json_text(r["baseTime"]) + " " + r["measureID"].get<std::string>() + " " +
                    std::to_string(r["beatIndex"].get<int>()) + (r["isDownbeat"].get<bool>() ? " down" : ""));
    return out;
  }

  fs::path out_;
  DocumentHost host_;
  int ids_ = 0;
  // Cleared by reset() alone, so a test that runs document() several times must reset in between
  // to learn about one run.
  bool engine_loaded_ = false;
};

// Identifiers show the order of work: measure id-1 with its chord id-2, measure id-3 with id-4,
// then the four beat records id-5 to id-8. The beat at 0.5 s lies before the downbeat at 1.0 s and
// lands in preRollBeatTimes.
TEST_F(Document, WholeFileWithAFixedClockAndIdentifiers) {
  const Json doc = document(out_, "Demo", host_);
  EXPECT_TRUE(engine_loaded_);
  EXPECT_EQ(chart_text(doc, "darwin"), R"({
  "version": 2,
  "analysis": {
    "bpm": 117.5,
    "meter": "2/4",
    "backend": "macos-native"
  },
  "metadata": {
    "title": "Demo",
    "artist": "Local",
    "createdAt": "2026-03-01T18:04:09Z",
    "updatedAt": "2026-03-01T18:04:09Z"
  },
  "style": {
    "chordFontFamily": "Sora",
    "textFontFamily": "Sora",
    "musicFontFamily": "Leland",
    "chordFontSize": 24,
    "measuresPerRow": 4,
    "chordEncoding": "harmony"
  },
  "sourceMSCXFilename": "chart.mscx",
  "heading": {
    "key": "Am",
    "bpm": "117.5"
  },
  "measures": [
    {
      "id": "id-1",
      "number": 1,
      "sourceIndex": 0,
      "numerator": 4,
      "denominator": 4,
      "chords": [
        {
          "id": "id-2",
          "beat": 0.0,
          "symbol": "C"
        }
      ],
      "annotations": [],
      "breakAfter": false,
      "isHidden": false
    },
    {
      "id": "id-3",
      "number": 2,
      "sourceIndex": 1,
      "numerator": 4,
      "denominator": 4,
      "chords": [
        {
          "id": "id-4",
          "beat": 0.0,
          "symbol": "G"
        }
      ],
      "annotations": [],
      "breakAfter": false,
      "isHidden": false
    }
  ],
  "sections": [],
  "notes": "",
  "sync": {
    "beats": [
      {
        "id": "id-5",
        "baseTime": 1.0,
        "beatIndex": 0,
        "measureID": "id-1",
        "isDownbeat": true
      },
      {
        "id": "id-6",
        "baseTime": 1.5,
        "beatIndex": 1,
        "measureID": "id-1",
        "isDownbeat": false
      },
      {
        "id": "id-7",
        "baseTime": 2.0,
        "beatIndex": 0,
        "measureID": "id-3",
        "isDownbeat": true
      },
      {
        "id": "id-8",
        "baseTime": 2.5,
        "beatIndex": 1,
        "measureID": "id-3",
        "isDownbeat": false
      }
    ],
    "anchors": [],
    "globalOffset": 0,
    "preRollBeatTimes": [
      0.5
    ],
    "source": "detectedBeats"
  }
})");
  // Windows writes its line breaks as CR LF.
  const std::string windows = chart_text(doc, "win32");
  // Twenty characters take in both line breaks, each counting as two.
  EXPECT_EQ(windows.substr(0, 20), "{\r\n  \"version\": 2,\r\n");
  EXPECT_EQ(windows.find("\n\n"), std::string::npos);
}

// In the first case counting starts at index 1, the beat at 1.0 s; the beats at 2.0 and 2.5 s have
// k = 2 and 3, hence bar 1, and are dropped as there is one measure. In the 3/4 case with five
// beats, k = 3 opens bar 1. The last case shows that a metre of 0 passes when there is no beat to
// divide.
TEST_F(Document, BeatsCountedFromTheFirstDownbeat) {
  struct Case {
    const char* name;
    std::string metro;
    // Serves twice: how many measures the score is given and how many the document must hold.
    int measures;
    std::string meter;
    // In the format of sync(): "1.5 id-1 1" is the second beat of the first measure.
    std::vector<std::string> sync;
    // The pre-roll list as JSON text, which also tells integers from floats.
    std::string pre_roll;
  } cases[] = {
      {"one measure drops the beats past it", R"({"db_time": 1.0, "beats": )" + beat_list({0.5, 1.0, 1.5, 2.0, 2.5}) + "}",
       1, "2/4", {"1.0 id-1 0 down", "1.5 id-1 1"}, "[0.5]"},
      {"0.9995 s is early enough", R"({"db_time": 1.0, "beats": )" + beat_list({0.5, 0.9995, 1.5}) + "}", 2, "2/4",
       {"0.9995 id-1 0 down", "1.5 id-1 1"}, "[0.5]"},
      {"0.998 s is not", R"({"db_time": 1.0, "beats": )" + beat_list({0.5, 0.998, 1.5}) + "}", 2, "2/4",
       {"1.5 id-1 0 down"}, "[0.5, 0.998]"},
      {"db_time inside initial", R"({"initial": {"db_time": 1.5, "x": 1}, "beats": )" + beat_list({0.5, 1.0, 1.5}) + "}",
       2, "2/4", {"1.5 id-1 0 down"}, "[0.5, 1.0]"},
      {"no db_time: from 0", R"({"beats": )" + beat_list({0.0, 0.5, 1.0}) + "}", 2, "3/4",
       {"0.0 id-1 0 down", "0.5 id-1 1", "1.0 id-1 2"}, "[]"},
      {"a downbeat after every beat counts them all", R"({"db_time": 9.0, "beats": )" + beat_list({0.5, 1.0}) + "}", 1,
       "2/4", {"0.5 id-1 0 down", "1.0 id-1 1"}, "[]"},
      {"no beats", R"({"db_time": 1.0, "beats": []})", 2, "2/4", {}, "[]"},
      {"three-four cycles 0 1 2", R"({"db_time": 0, "beats": )" + beat_list({0, 1, 2, 3, 4}) + "}", 2, "3/4",
       {"0.0 id-1 0 down", "1.0 id-1 1", "2.0 id-1 2", "3.0 id-3 0 down", "4.0 id-3 1"}, "[]"},
      {"integer times stay integers", R"({"db_time": 1, "beats": [{"t": 0}, {"t": 1}]})", 1, "6/8", {"1 id-1 0 down"},
       "[0]"},
      {"no beats and no beats per bar", R"({"beats": []})", 1, "0/4", {}, "[]"},
  };
  for (const auto& c : cases) {
    // With the counter at 0 the first measure is id-1, its chord id-2 and the second measure id-3,
    // as the expected records assume.
    ids_ = 0;
    arrange(R"({"bpm": 96, "meter": ")" + c.meter + "\"}", c.metro, c.measures);
    const Json doc = document(out_, std::nullopt, host_);
    EXPECT_EQ(sync(doc), c.sync) << c.name;
    EXPECT_EQ(json_text(doc["sync"]["preRollBeatTimes"]), c.pre_roll) << c.name;
    EXPECT_EQ(doc["measures"].size(), static_cast<std::size_t>(c.measures)) << c.name;
    EXPECT_TRUE(doc["metadata"]["title"].is_null()) << c.name;
  }
}

// The tempo keeps the form it has in the JSON: 120.0 and 96 stay apart, a large value keeps its
// exponent, and text loses its quotes.
TEST_F(Document, TempoAsText) {
  for (const auto& [bpm, text] : std::vector<std::pair<std::string, std::string>>{
           {"117.5", "117.5"}, {"120.0", "120.0"}, {"96", "96"}, {"\"fast\"", "fast"}, {"1e+16", "1e+16"}}) {
    // Just the summary changes; the beats, score and timeline of SetUp remain in place.
    write(out_ / "analysis.json", R"({"meter": "2/4", "bpm": )" + bpm + "}");
    EXPECT_EQ(document(out_, "x", host_)["heading"]["bpm"], text) << bpm;
  }
}

// Each case damages one thing in a good folder. The message tells which check refused it, and the
// engine flag tells whether that happened before or after the engine was loaded.
TEST_F(Document, FailuresNameWhatIsMissing) {
  struct Case {
    const char* name;
    std::function<void(Document&)> arrange;
    // Empty means that some exception is required but its text is not compared.
    std::string message;
    bool engine_loaded;
  } cases[] = {
      {"no summary", [](Document& d) { fs::remove(d.out_ / "analysis.json"); },
       "[Errno 2] No such file or directory: '" + (out_ / "analysis.json").string() + "'", false},
      {"summary not JSON", [](Document& d) { write(d.out_ / "analysis.json", "{bpm"); }, "", false},
      {"no beats", [](Document& d) { write(d.out_ / "metro.json", "{}"); }, "metro.json has no \"beats\"", false},
      {"a beat without t", [](Document& d) { write(d.out_ / "metro.json", R"({"beats": [{"x": 1}]})"); },
       "a beat of metro.json has no \"t\"", false},
      {"no meter", [](Document& d) { write(d.out_ / "analysis.json", R"({"bpm": 1})"); }, "analysis.json has no \"meter\"",
       false},
      {"meter not a number", [](Document& d) { write(d.out_ / "analysis.json", R"({"bpm": 1, "meter": "x/4"})"); },
       "invalid literal for int() with base 10: 'x'", false},
      {"no beats per bar", [](Document& d) { write(d.out_ / "analysis.json", R"({"bpm": 1, "meter": "0/4"})"); },
       "The time signature \"0/4\" of analysis.json has fewer than 1 beat in a bar", false},
      {"negative beats per bar", [](Document& d) { write(d.out_ / "analysis.json", R"({"bpm": 1, "meter": "-2/4"})"); },
       "The time signature \"-2/4\" of analysis.json has fewer than 1 beat in a bar", false},
      {"score refused", [](Document& d) { write(d.out_ / "chart.mscx", "<museScore/>"); },
       "The engine score has no measures", false},
      {"no timeline", [](Document& d) { fs::remove(d.out_ / "chords.txt"); }, "", true},
      {"no tempo, after the key", [](Document& d) { write(d.out_ / "analysis.json", R"({"meter": "2/4"})"); },
       "analysis.json has no \"bpm\"", true},
      {"engine start-up fails",
       [](Document& d) {
         // This replacement throws without touching the flag, so the case expects engine_loaded to
         // be false although the engine function was called.
         d.host_.engine = []() -> const host_backend::EngineModule& { throw RuntimeError(std::string(engine::RUNTIME_ERROR)); };
       },
       std::string(engine::RUNTIME_ERROR), false},
  };
  for (const auto& c : cases) {
    // Restores deleted or damaged files and the engine function that an earlier case may have
    // replaced.
    reset();
    c.arrange(*this);
    try {
      document(out_, "x", host_);
      // Reached when nothing was thrown. ADD_FAILURE records the case and lets the remaining ones
      // run.
      ADD_FAILURE() << c.name;
    } catch (const std::exception& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message) << c.name;
      }
    }
    EXPECT_EQ(engine_loaded_, c.engine_loaded) << c.name;
    // document() returns its result and writes no file, so even the cases that fail late leave no
    // chart behind.
    EXPECT_FALSE(fs::exists(out_ / CHART_DOCUMENT)) << c.name;
  }
}

// U+00F3 fits one escape. U+1F3B8 lies above U+FFFF and needs the surrogate pair d83c dfb8.
TEST_F(Document, NonAsciiTitleIsEscapedAndReadsBack) {
  const std::string title = "Canci\u00f3n de \u00e1nimo \U0001F3B8";
  const std::string text = chart_text(document(out_, title, host_), "linux");
  // Inside a raw string the escapes are plain characters, a backslash followed by u00f3, which is
  // what the file must contain.
  EXPECT_NE(text.find(R"("title": "Canci\u00f3n de \u00e1nimo \ud83c\udfb8")"), std::string::npos);
  // Without the cast, a signed char would make UTF-8 bytes negative and let them pass the
  // comparison.
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  EXPECT_EQ(parse_json(text)["metadata"]["title"], title);
}

}  // namespace
}  // namespace tb::analysis_worker
