/*
 * Checks key and tempo inference, mostly through tables of inputs and expected results. Timelines
 * are built as text by small helpers and passed to the text-level functions, while temporary files
 * serve the cases about reading, decoding and refusing input. Several expectations fix exact
 * tie-breaking, rounding and error wording, so a change in any of these shows up here even when
 * the result still looks plausible.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "detail/step_helpers.h"
#include "tb/files.h"
#include "tb/pipeline.h"

namespace fs = std::filesystem;
using namespace tb::pipeline;

namespace {

// Minutes are truncated and the seconds padded to five characters, so 64 s becomes "01:04.00".
std::string stamp(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%05.2f", static_cast<int>(seconds / 60), seconds - 60 * static_cast<int>(seconds / 60));
  return text;
}

// Rows every `step` seconds from 0.
std::string every(double step, const std::vector<std::string>& labels) {
  // With a step of 4 the last row, which gets LAST_ROW_SECONDS, lasts as long as the others, so
  // the key cases compare chords of equal weight.
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) out += stamp(step * static_cast<double>(i)) + "  " + labels[i] + "\n";
  return out;
}

// Takes explicit times, which may repeat: two rows with the same stamp make the first one last 0
// s.
std::string rows(const std::vector<std::pair<double, std::string>>& timed) {
  std::string out;
  for (const auto& [at, label] : timed) out += stamp(at) + "  " + label + "\n";
  return out;
}

// Owns a uniquely named file for the length of a test. The destructor removes whatever is at the
// path by then, so a test may replace the file with something else.
struct TempFile {
  explicit TempFile(const std::string& content) {
    std::string pattern = (fs::temp_directory_path() / "tb-key-XXXXXX").string();
    // mkstemp creates the file and writes the final name over the X characters, which is why
    // pattern is the path afterwards. The descriptor is not needed, as the content is written
    // through a stream opened by name.
    const int fd = ::mkstemp(pattern.data());
    ::close(fd);
    path = pattern;
    std::ofstream(path, std::ios::binary) << content;
  }
  ~TempFile() { fs::remove(path); }
  fs::path path;
};

}  // namespace

// Besides the choice of key, the cases fix its spelling: Unicode flat and sharp signs come out as
// "b" and "#", and F# and Gb each keep the spelling of their timeline.
TEST(InferKey, TimelinesGiveTheirKeys) {
  const std::vector<std::string> db_cycle = {"Db", "Fm", "Ab", "Eb", "Db", "Fm", "Ab", "Eb", "Db", "Fm", "Ab", "Eb"};
  const struct {
    std::string timeline;
    std::string key;
  } cases[] = {
      {every(4, {"F", "C", "G", "C", "Am", "C"}), "C"},
      {every(4, {"Am", "Dm", "E", "Am", "F", "Am"}), "Am"},
      {every(4, db_cycle), "Ab"},  // opening Db is neither tonic; Fm and Ab hold equal time
      {every(4, {"Em", "C", "G", "D", "Em", "Am", "B", "Em"}), "Em"},
      {every(4, {"Am", "C", "F", "G"}), "Am"},  // opening on the relative minor switches
      {every(4, {"C", "Am", "F", "G"}), "C"},
      {every(4, {"F", "Am", "C", "G"}), "C"},  // equal time on C and Am: no switch
      {every(4, {"C#m", "A", "E", "B"}), "C#m"},
      {every(4, {"F#", "C#", "D#m", "B"}), "F#"},
      {every(4, {"Gb", "Db", "Ebm", "Cb"}), "Gb"},
      {every(4, {"B\u266d", "E\u266d", "F", "B\u266d"}), "Bb"},
      {every(4, {"D\u266fm", "G\u266f", "C\u266fm", "D\u266fm"}), "C#m"},
      {every(4, {"F\u266f", "C\u266f", "D\u266fm", "B"}), "F#"},
      {every(4, {"Ab", "Db", "Eb7", "Ab"}), "Ab"},
      {"", "C"},
      {"# comment only\n\n   \n", "C"},
      {every(4, {"N.C.", "No Chord", "NC"}), "C"},
      // The tonic never occurs as a root: named from the default table.
      {every(4, {"D#m", "G#7", "Fm", "F#", "D#m", "G#7"}), "Db"},
      // All rows last 0 s: every score ties at 0 and B minor wins, or D when opening on D.
      {rows({{0, "Cm"}, {0, "E"}, {0, "x"}}), "Bm"},
      {rows({{0, "D"}, {0, "Fm"}, {0, "x"}}), "D"},
  };
  for (const auto& c : cases) EXPECT_EQ(infer_key_text(c.timeline), c.key) << c.timeline;
}

TEST(InferKey, DurationsSkipNoChordRowsAndRootlessLabelsEndTheRowBefore) {
  // The N.C. at 4 s is dropped before durations are taken, so C runs from 0 to 8 s; G, being last,
  // gets 4 s.
  const auto nc = chord_rows_text(rows({{0, "C"}, {4, "N.C."}, {8, "G"}}));
  EXPECT_EQ(nc.rows, (std::vector<ChordRow>{{0, "", 8.0}, {7, "", 4.0}}));
  // The "x" makes no row but ends C at 2 s, and the 2 s from there to G belong to no row.
  const auto rootless = chord_rows_text(rows({{0, "C"}, {2, "x"}, {4, "G"}}));
  EXPECT_EQ(rootless.rows, (std::vector<ChordRow>{{0, "", 2.0}, {7, "", 4.0}}));
  // Same stamp: the row written first lasts 0 s but still names its pitch class.
  const auto same = chord_rows_text("00:00.00  Bb\n00:00.00  A#m\n00:02.00  G\n");
  EXPECT_EQ(same.rows, (std::vector<ChordRow>{{10, "", 0.0}, {10, "m", 2.0}, {7, "", 4.0}}));
  // Bb comes first and so names pitch class 10, although its row weighs nothing and A#m lasts
  // longer.
  EXPECT_EQ(same.names[10], "Bb");
  EXPECT_FALSE(same.names[0]);
}

// The quality depends on how the suffix begins once the bass is cut off: "C6/9" is judged by "6",
// and "Cm7b5" is minor despite its flattened fifth.
TEST(InferKey, QualityClasses) {
  const struct {
    const char* label;
    const char* quality;
  } cases[] = {{"C", ""},      {"C7", ""},     {"Cmaj7", ""},  {"CM7", ""},  {"Csus4", ""},  {"Caug", ""},
               {"C6/9", ""},   {"C/E", ""},    {"Cm", "m"},    {"Cm7", "m"}, {"Cmin", "m"},  {"CmM7", "m"},
               {"Cm7b5", "m"}, {"Cm/Eb", "m"}, {"Cdim", "dim"}, {"Cdim7", "dim"}, {"Co", "dim"}, {"Co7", "dim"},
               {"C\u266fm7", "m"}, {"B\u266dmaj7", ""}};
  for (const auto& c : cases) {
    const auto parsed = chord_rows_text(std::string("00:00.00  ") + c.label + "\n");
    // Stops the test here if the label gave no row, since the next line reads rows[0].
    ASSERT_EQ(parsed.rows.size(), 1u) << c.label;
    EXPECT_EQ(parsed.rows[0].quality, c.quality) << c.label;
  }
}

TEST(InferKey, CorrelationOfFlatProfileIsZeroAndOfTheKeyProfileIsOne) {
  // An all-zero profile has no spread, which takes the early return instead of dividing 0 by 0.
  EXPECT_EQ(_correlation({}, KK_MAJOR, 0), 0.0);
  std::array<double, 12> rotated{};
  // Moves the minor profile up to tonic 5, the reverse of the turn _correlation() makes: value i
  // is stored at (i + 5) % 12 and read back at index i. Tonic 5 therefore matches exactly apart
  // from rounding, and tonic 6 must fall clearly below.
  for (int i = 0; i < 12; ++i) rotated[static_cast<std::size_t>((i + 5) % 12)] = KK_MINOR[static_cast<std::size_t>(i)];
  EXPECT_NEAR(_correlation(rotated, KK_MINOR, 5), 1.0, 1e-12);
  EXPECT_LT(_correlation(rotated, KK_MINOR, 6), 0.9);
}

TEST(InferKey, FilesAreReadAsUtf8) {
  TempFile good(every(4, {"Am", "Dm", "E", "Am"}));
  EXPECT_EQ(infer_key(good.path), "Am");
  // The 0xff byte can occur nowhere in UTF-8, so the file is refused before any chord is read. A
  // missing file is a different error type, which callers can tell apart.
  TempFile bad("00:00.00  C\xff\n");
  EXPECT_THROW(infer_key(bad.path), tb::ValueError);
  EXPECT_THROW(infer_key("/nonexistent/chords.txt"), tb::RuntimeError);
}

TEST(InferKey, DecodingErrorNamesTheByteAndWhy) {
  // The text before the bad byte is 11 bytes long, hence position 11, counted from 0. For a broken
  // sequence the position is that of its first byte, not of the byte that breaks it. The literal
  // is split before "A" because A is a hex digit and would otherwise extend the escape.
  const struct { std::string bytes; const char* message; } cases[] = {
      {"00:00.00  C\xff\n", "'utf-8' codec can't decode byte 0xff in position 11: invalid start byte"},
      {"00:00.00  C\xe2\x82" "A\n", "'utf-8' codec can't decode byte 0xe2 in position 11: invalid continuation byte"},
      {"00:00.00  C\xf0\x9f\x98", "'utf-8' codec can't decode byte 0xf0 in position 11: unexpected end of data"},
  };
  for (const auto& c : cases) {
    TempFile file(c.bytes);
    // EXPECT_THROW checks the type alone; catching the error by hand lets the message be compared
    // too.
    try {
      infer_key(file.path);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const tb::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// The first case has gaps 0.5, 0.5, 0.5 and 3; the median ignores the long pause and gives 60 /
// 0.5 = 120. Only a top-level "beats" counts, so a "Tempo" member or a nested list gives no tempo.
// Halves round to even: 60 / 24 = 2.5 gives 2, and 60 / 120 = 0.5 gives 0. Beats in falling order
// keep their sign.
TEST(InferBpm, MedianGapGivesTheTempo) {
  const struct {
    const char* document;
    const char* bpm;
  } cases[] = {
      {R"({"beats": [{"t": 0.0}, {"t": 0.5}, {"t": 1.0}, {"t": 1.5}, {"t": 4.5}]})", "120"},
      {R"({"beats": [{"t": 0}, {"t": 0.5}]})", "120"},
      {R"({"beats": [{"t": 0}, {"t": 0.4}]})", "150"},
      {R"({"beats": [{"t": 1.0}]})", ""},
      {R"({"beats": []})", ""},
      {R"({"Tempo": 120})", ""},
      {R"({"initial": {"beats": [{"t": 0}, {"t": 0.5}]}})", ""},
      {R"({"beats": [{"t": 0}, {"x": 1}, {"t": 1}]})", "60"},
      {R"({"beats": [{"t": 0}, {"t": 24}]})", "2"},  // 2.5 rounds to even
      {R"({"beats": [{"t": 0}, {"t": 120}]})", "0"},
      {R"({"beats": [{"t": 3.0}, {"t": 3.0}]})", ""},
      {R"({"beats": [{"t": 1.0}, {"t": 0.5}]})", "-120"},
      {R"({"beats": [{"t": 0}, {"t": 1}]})", "60"},
      // Tempos beyond 64-bit integers are still written in full.
      {R"({"beats": [{"t": 0}, {"t": 1e-20}]})", "6000000000000000000000"},
      {R"({"beats": [{"t": 0}, {"t": -1e-20}]})", "-6000000000000000000000"},
      // Even count of gaps: the upper middle one.
      {R"({"beats": [{"t": 0}, {"t": 0.5}, {"t": 1.0}, {"t": 2.0}, {"t": 3.0}]})", "60"},
  };
  for (const auto& c : cases) EXPECT_EQ(infer_bpm_json(tb::Json::parse(c.document)), c.bpm) << c.document;
}

TEST(InferBpm, MalformedDocumentsAreErrors) {
  // A beat time given as text is refused even when it holds a number, unlike an entry with no "t",
  // which is skipped.
  for (const char* document : {R"([1, 2])", R"({"beats": [{"t": "0.5"}, {"t": 1}]})", R"({"beats": [1, 2]})"})
    EXPECT_THROW(infer_bpm_json(tb::Json::parse(document)), tb::ValueError) << document;
  TempFile not_json("{beats");
  EXPECT_THROW(infer_bpm(not_json.path), tb::ValueError);
  TempFile good(R"({"beats": [{"t": 0}, {"t": 0.5}, {"t": 1.0}]})");
  EXPECT_EQ(infer_bpm(good.path), "120");
}

TEST(KeyAndTempo, HugeFilesAndWhatIsNotAFileAreRefusedUnread) {
  TempFile huge("");
  // Sets the length to 1 TiB without writing data, so the file takes almost no disk space while
  // its size is far over the limit.
  ASSERT_EQ(::truncate(huge.path.c_str(), off_t{1} << 40), 0);  // sparse
  // The temporary file serves to obtain a unique name; it is removed so that mkfifo can create the
  // pipe there, and the destructor deletes the pipe.
  TempFile pipe("");
  fs::remove(pipe.path);
  ASSERT_EQ(::mkfifo(pipe.path.c_str(), 0600), 0);  // no writer: opening it to read would wait forever
  const struct {
    fs::path path;
    std::string message;
  } cases[] = {
      {huge.path, "[Errno 27] larger than the " + std::to_string(tb::files::MAX_DOCUMENT_BYTES) +
                      " bytes allowed: '" + huge.path.string() + "'"},
      {pipe.path, "[Errno 22] not a regular file: '" + pipe.path.string() + "'"},
      {"/dev/zero", "[Errno 22] not a regular file: '/dev/zero'"},
  };
  for (const auto& c : cases) {
    // Both file readers must refuse each path with the same message. The lambdas hold c by
    // reference, which is valid because they run within the same iteration.
    for (const auto& read : std::vector<std::function<void()>>{[&] { infer_key(c.path); }, [&] { infer_bpm(c.path); }}) {
      try {
        read();
        ADD_FAILURE() << "read " << c.path;
      } catch (const tb::files::FileError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
}

// The number 1e400 exceeds the range of a double, and its first digit is byte 28 counting from 1.
// In the second case the beats themselves are fine, but the unrelated member "x" is nested 100000
// deep and the whole document is refused.
TEST(InferBpm, HostileDocumentsGiveTheEnginesOwnError) {
  const struct {
    std::string document;
    std::string message;
  } cases[] = {
      {R"({"beats": [{"t": 0}, {"t": 1e400}]})", "JSON number 1e400 at byte 28 is out of range"},
      {R"({"beats": [{"t": 0}, {"t": 1}], "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "JSON nested deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    TempFile file(c.document);
    try {
      infer_bpm(file.path);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const tb::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}
