/*
 * Tests the chord-chart renderer from single parsing functions up to whole command-line runs. The
 * first tests call the option, beat-grid and chart-length functions directly and touch no files.
 * The later ones use a fixture that gives each test its own scratch folder and deletes it
 * afterwards. Those runs go through one helper that captures exit status, standard output and
 * standard error, and the score tests add a second helper on top that writes the inputs, runs the
 * renderer and hands back the score or the error text.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <climits>
#include <cmath>

#include <gtest/gtest.h>

#include "tb/error.h"
#include "tb/files.h"
#include "tb/renderer.h"

namespace fs = std::filesystem;
namespace tr = tb::renderer;
using Args = std::vector<std::string>;

namespace {

// Parsing does not open the named files, so these paths need not exist. Without the `--out` pair
// the same list is rejected.
const Args kRequired = {"--title", "T", "--chords", "c.txt", "--metro", "m.json", "--out", "o.mscx"};

// The extras go after the required options. As a repeated option keeps its last value, an extra
// such as `--title` would replace the one in kRequired.
Args with(Args extra) {
  Args args = kRequired;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(Options, DefaultsAndEveryOption) {
  const tr::Options d = tr::parse_options(kRequired);
  EXPECT_EQ(d.title, "T");
  EXPECT_EQ(d.out, "o.mscx");
  EXPECT_EQ(d.grid, 0.25);
  EXPECT_EQ(d.clef, "treble");
  // One combined check: a single optional value or flag that is set by default makes it fail.
  EXPECT_FALSE(d.lyrics || d.melody || d.key || d.max_measures || d.nashville || d.modern_text_chords || d.hide_title);

  // Mixes both spellings, `--name value` and `--name=value`, in an order unlike kRequired. The
  // values `-3` and `-Live-` start with a dash and must still be taken as values, not as options.
  // Grid and title appear twice: 0.5 is replaced by 1e-1, which reads as 0.1, and `-Live-` by
  // Song.
  const tr::Options o = tr::parse_options(
      {"--hide-title", "--max-measures", "-3", "--out=x.mscx", "--grid", "0.5", "--title", "-Live-", "--clef", "bass",
       "--key", "C#m", "--nashville", "--modern-text-chords", "--lyrics", "l.json", "--melody", "n.json", "--chords",
       "a.txt", "--metro", "b.json", "--grid=1e-1", "--title", "Song"});
  EXPECT_EQ(o.out, "x.mscx");
  EXPECT_EQ(o.grid, 0.1) << "a repeated option keeps its last value";
  EXPECT_EQ(o.title, "Song");
  EXPECT_EQ(o.max_measures, -3);
  EXPECT_EQ(o.clef, "bass");
  EXPECT_EQ(o.key, "C#m");
  EXPECT_EQ(o.lyrics, "l.json");
  EXPECT_EQ(o.melody, "n.json");
  EXPECT_TRUE(o.nashville && o.modern_text_chords && o.hide_title);
  // Chords, metro and out are absent here, so a request for help has to win over the check for
  // required options.
  EXPECT_TRUE(tr::parse_options({"--title", "T", "--help"}).help);
  // Any whole number is a measure limit, however large: it then keeps everything.
  EXPECT_EQ(tr::parse_options(with({"--max-measures", "123456789012345678901234"})).max_measures, LLONG_MAX);
  // Too large a magnitude is clamped to the nearest end of the range, by sign, instead of being
  // rejected or wrapping round.
  EXPECT_EQ(tr::parse_options(with({"--max-measures", "-99999999999999999999"})).max_measures, LLONG_MIN);
}

TEST(Options, RejectedCommandLines) {
  // Each row has one defect, so a row that stops throwing points to one rule. The grid must be a
  // finite decimal number above zero; `nan`, `inf` and `0x10` are listed because the C library's
  // strtod would accept them. A flag takes no value, hence `--nashville=yes`, and a shortened name
  // such as `--titl` is not completed to the full one.
  const Args bad[] = {
      {},
      {"--title", "T", "--chords", "c", "--metro", "m"},
      with({"--bogus"}),
      with({"extra"}),
      with({"--grid"}),
      with({"--grid", "x"}),
      with({"--grid", "0"}),
      with({"--grid", "-0.5"}),
      with({"--grid", "nan"}),
      with({"--grid", "inf"}),
      with({"--grid", "0x10"}),
      with({"--max-measures", "1.5"}),
      with({"--max-measures", ""}),
      with({"--clef", "alto"}),
      with({"--nashville=yes"}),
      with({"--self-check"}),
      with({"--titl", "x"}),
  };
  for (const Args& args : bad) {
    // Used just as the failure message, to show which row was accepted; the empty row prints as
    // nothing.
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_THROW(tr::parse_options(args), tr::UsageError) << joined;
  }
}

TEST(BeatGridDocument, Signatures) {
  // The whole text must be digits, a slash and digits; a stray space, a missing half or a second
  // slash gives 4/4 instead of an error. Numbers that do parse are forced into range: 0/0 becomes
  // 1/1, and a numerator too big for an int stops at 2147483647.
  const struct {
    const char* text;
    tr::Metre metre;
  } cases[] = {{"4/4", {4, 4}}, {"3/4", {3, 4}}, {"6/8", {6, 8}}, {"0/0", {1, 1}}, {"12/8", {12, 8}},
               {"3/4 ", {4, 4}}, {" 3/4", {4, 4}}, {"C", {4, 4}}, {"3/", {4, 4}}, {"3/4/4", {4, 4}},
               {"Undefined", {4, 4}}, {"", {4, 4}}, {"99999999999999999999/4", {2147483647, 4}}};
  for (const auto& c : cases) EXPECT_EQ(tr::parse_signature(c.text), c.metre) << c.text;
}

TEST(BeatGridDocument, ReadsTheGridWrappedOrNot) {
  const std::string grid =
      R"({"beats": [{"t": 0.5}, {"t": 1.0, "x": 1}, {"t": 1.5}], "time_signatures": [{"signature": "3/4"}], "db_time": "1.0"})";
  // The second form has an empty outer beat list, so it passes only if the grid inside `initial`
  // is the one that is read. In both forms `db_time` is a string and must still come out as the
  // number 1.0.
  for (const std::string& doc : {grid, "{\"initial\": " + grid + ", \"beats\": []}"}) {
    const tr::BeatGrid g = tr::read_beat_grid(doc);
    EXPECT_EQ(g.beats, (std::vector<double>{0.5, 1.0, 1.5}));
    EXPECT_EQ(g.metre, (tr::Metre{3, 4}));
    EXPECT_EQ(g.downbeat_time, 1.0);
  }
  // Left without its closing brace on purpose; each ending below supplies it, along with the
  // members under test.
  const std::string two = R"({"beats": [{"t": 0}, {"t": 1}])";
  // A signature that is absent, null, empty or of the wrong type falls back to 4/4, and a missing
  // or null `db_time` to 0.0. These are tolerated, unlike the shapes rejected in the next test.
  for (const std::string& extra : {std::string("}"), std::string(R"(, "time_signatures": []})"),
                                   std::string(R"(, "time_signatures": null, "db_time": null})"),
                                   std::string(R"(, "time_signatures": [{"numerator": 3}]})"),
                                   std::string(R"(, "time_signatures": [{"signature": 3}]})"),
                                   std::string(R"(, "time_signatures": ""})")}) {
    const tr::BeatGrid g = tr::read_beat_grid(two + extra);
    EXPECT_EQ(g.metre, (tr::Metre{4, 4})) << extra;
    EXPECT_EQ(g.downbeat_time, 0.0) << extra;
  }
}

// Separates two failures. A well-formed grid with too few beats gives a RuntimeError with a fixed
// message, while a document of the wrong shape gives a ValueError.
TEST(BeatGridDocument, FewerThanTwoBeatsAndOtherShapes) {
  for (const char* doc : {R"({"beats": []})", R"({"beats": [{"t": 1.0}]})", R"({"initial": {"beats": [{"t": 1}]}})"}) {
    try {
      tr::read_beat_grid(doc);
      // Reached when nothing was thrown; without it the loop would pass silently.
      ADD_FAILURE() << doc;
    } catch (const tb::RuntimeError& e) {
      EXPECT_EQ(e.what(), tr::FEWER_THAN_TWO_BEATS);
    }
  }
  // Numeric strings are accepted for `db_time` but not for a beat's `t`, and `inf` is refused even
  // though it names a number. An `initial` member that is not an object is an error, even with a
  // usable beat list beside it: there is no falling back to the outer one.
  for (const char* doc : {"", "[]", "{}", R"({"beats": {}})", R"({"beats": [{"t": 0}, {}]})",
                          R"({"beats": [{"t": 0}, {"t": "1"}]})", R"({"initial": [], "beats": [{"t": 0}, {"t": 1}]})",
                          R"({"beats": [{"t": 0}, {"t": 1}], "time_signatures": ["4/4"]})",
                          R"({"beats": [{"t": 0}, {"t": 1}], "db_time": "soon"})",
                          R"({"beats": [{"t": 0}, {"t": 1}], "db_time": "inf"})"}) {
    EXPECT_THROW(tr::read_beat_grid(doc), tb::ValueError) << doc;
  }
}

TEST(EndBeat, WholeBarsAtLeastOne) {
  // The rows fit one rule: take the larger of the detected length and the last event plus one
  // beat, then round up to whole bars, with one bar as the minimum. For 16.0 and 15.75 in 4/4 that
  // is 16.75, so 20 beats. For 7.5 and 3.0 with three beats a bar it is 7.5, so 9. A negative
  // length with no event still gives one bar.
  const struct {
    double detected;
    std::optional<double> last_event;
    int bpb;
    long long end;
  } cases[] = {
      {16.0, 12.0, 4, 16}, {16.0, 16.0, 4, 20}, {14.0, 13.0, 4, 16}, {2.0, std::nullopt, 4, 4},
      {1.0, 0.0, 4, 4},    {7.5, 3.0, 3, 9},    {16.0, 15.75, 4, 20}, {-3.0, std::nullopt, 1, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(tr::chart_end_beat(c.detected, c.last_event, c.bpb), c.end) << c.detected;
  // An excessive or infinite length must be refused, since the result is a whole number of beats
  // that sets the size of the score.
  EXPECT_THROW(tr::chart_end_beat(tr::MAX_CHART_BEATS + 1.0, std::nullopt, 4), tb::ValueError);
  EXPECT_THROW(tr::chart_end_beat(INFINITY, std::nullopt, 4), tb::ValueError);
}

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and the test name
    // separates tests within one process.
    dir_ = fs::temp_directory_path() /
           ("tb_renderer_cli_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted earlier run with the same process id may have left, so that the
    // entry counts start from zero.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces a file of the same name. The stream is a temporary that ends with its statement, so
  // the text is flushed and the file closed before the path is returned to a caller that will read
  // it.
  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  // A file that cannot be opened reads as an empty string, the same as an empty file. Tests that
  // care about absence therefore ask `fs::exists` instead.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Counts direct children, folders included, but not what lies inside them. A leftover temporary
  // file would raise the number.
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_;
};

using AtomicWrite = TempFolder;

TEST_F(AtomicWrite, ReplacesWholeFileKeepsModeLeavesNoTemporary) {
  const fs::path out = dir_ / "chart.mscx";
  tr::write_file_atomically(out, "first version, longer than the second\n");
  EXPECT_EQ(read(out), "first version, longer than the second\n");
  ::chmod(out.c_str(), 0640);
  // The new text is shorter than the old, so overwriting in place without truncating would leave a
  // visible tail.
  tr::write_file_atomically(out, "second\n");
  EXPECT_EQ(read(out), "second\n");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask drops the file-type bits that stat returns together with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicWrite, FailureNamesThePathAndLeavesNothingBehind) {
  EXPECT_THROW(tr::write_file_atomically(dir_ / "missing" / "chart.mscx", "x"), tb::RuntimeError);
  // The inner folder makes the target non-empty, so a rename cannot replace it and the write has
  // to fail. It also lets the test see afterwards that its contents were untouched.
  fs::create_directories(dir_ / "taken.mscx" / "inside");
  try {
    tr::write_file_atomically(dir_ / "taken.mscx", "x");
    ADD_FAILURE() << "a folder in the way must fail";
  } catch (const tb::RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("taken.mscx"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "taken.mscx" / "inside"));
  // Just `taken.mscx` remains: no temporary file, and the absent parent folder `missing` was not
  // created by the first attempt.
  EXPECT_EQ(entries(), 1u);
}

using CommandLine = TempFolder;

// Counts matches that do not overlap, as the search resumes after each whole match. The needle
// must not be empty, or the position would never advance.
std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// The check is a parameter so that a test can count its calls or make it fail without running the
// real self-check.
Outcome run(const Args& args, const std::function<void()>& check = tr::self_check) {
  std::ostringstream out, err;
  const int status = tr::run_command_line(args, out, err, check);
  return {status, out.str(), err.str()};
}

TEST_F(CommandLine, SelfCheckGate) {
  int calls = 0;
  const auto counting = [&] { ++calls; };
  const Outcome ok = run({"--self-check"}, counting);
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "self-check ok\n");
  EXPECT_EQ(calls, 1);

  // The call count stays at 1, so the mixed command line is turned down as a usage error, status
  // 2, before the check is run.
  const Outcome mixed = run({"--self-check", "--title", "x"}, counting);
  EXPECT_EQ(mixed.status, 2);
  EXPECT_EQ(calls, 1) << "--self-check with other arguments is not the self-check";
  EXPECT_NE(mixed.err.find("usage: tb_grid_renderer"), std::string::npos);

  // A failed check is status 1, not 2, and its message goes to the error stream, so the ok line
  // must not appear.
  const Outcome failed = run({"--self-check"}, [] { throw tr::SelfCheckFailure("check 27 failed: counted 1"); });
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("check 27 failed: counted 1"), std::string::npos) << failed.err;
}

TEST_F(CommandLine, UsageErrorsAndHelpReadNothing) {
  // None of the named input files exists. Status 2 with a message about `--out` shows that the
  // arguments are judged before a file is opened.
  const Outcome missing = run({"--title", "x", "--chords", (dir_ / "c.txt").string(), "--metro", "m.json"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("--out"), std::string::npos) << missing.err;

  const Outcome bad_grid = run(with({"--grid", "0"}));
  EXPECT_EQ(bad_grid.status, 2);

  const Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("note events JSON from TBMelodyTranscriber"), std::string::npos);
  // The scratch folder is still empty, so neither the errors nor the help created anything in it.
  EXPECT_EQ(entries(), 0u);
}

TEST_F(CommandLine, FailedRunsLeaveTheOldScore) {
  // An existing score at the output path must survive the three failing runs below: too few beats,
  // broken JSON and a missing grid file.
  const fs::path out = write("chart.mscx", "old score\n");
  const fs::path chords = write("chords.txt", "00:00.00  C\n");
  const fs::path one_beat = write("one.json", R"({"beats": [{"t": 0.5}]})");
  const Outcome few = run({"--title", "T", "--chords", chords.string(), "--metro", one_beat.string(), "--out", out.string()});
  EXPECT_EQ(few.status, 1);
  // Compared exactly: the bare message and a newline, without a prefix or file name.
  EXPECT_EQ(few.err, std::string(tr::FEWER_THAN_TWO_BEATS) + "\n");
  EXPECT_EQ(few.out, "");

  const fs::path not_json = write("bad.json", "{beats");
  const Outcome bad = run({"--title", "T", "--chords", chords.string(), "--metro", not_json.string(), "--out", out.string()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("beat grid"), std::string::npos) << bad.err;

  const Outcome unreadable = run({"--title", "T", "--chords", chords.string(), "--metro", (dir_ / "none.json").string(),
                              "--out", out.string()});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_NE(unreadable.err.find("none.json"), std::string::npos) << unreadable.err;
  EXPECT_EQ(read(out), "old score\n");
}

TEST_F(CommandLine, FoldersEndlessAndHugeInputsAreRefused) {
  // A folder must not read as an empty file: no chords would still give a chart.
  const fs::path folder = dir_ / "folder";
  fs::create_directories(folder);
  // The chord and grid files here are valid, so each row below fails because of the one path it
  // replaces.
  const std::string chords = write("chords.txt", "00:00.00  C\n").string();
  const std::string metro = write("metro.json", R"({"beats": [{"t": 0.5}, {"t": 1.0}]})").string();
  const std::string out = (dir_ / "chart.mscx").string();
  const std::string big = dir_ / "big.txt";
  // Growing an empty file with truncate gives it a size one byte over the limit without writing
  // that much data.
  ASSERT_EQ(::truncate(write("big.txt", "").c_str(), static_cast<off_t>(tb::files::MAX_DOCUMENT_BYTES) + 1), 0);
  const std::string limit = ": larger than the " + std::to_string(tb::files::MAX_DOCUMENT_BYTES) + " bytes allowed\n";
  // A pipe without a writer would hold the renderer forever; a device is no document either.
  const std::string pipe = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string refused = ": not a regular file\n";
  // Each row holds the options that vary and the exact error text. The text starts with the role
  // of the file, then its path, then the reason, so a mix-up between two inputs shows as well.
  const struct { Args args; std::string err; } cases[] = {
      {{"--chords", folder.string(), "--metro", metro}, "cannot read the chord timeline " + folder.string() + ": Is a directory\n"},
      {{"--chords", chords, "--metro", folder.string()}, "cannot read beat grid " + folder.string() + ": Is a directory\n"},
      {{"--chords", chords, "--metro", metro, "--lyrics", folder.string()},
       "cannot read lyrics " + folder.string() + ": Is a directory\n"},
      {{"--chords", chords, "--metro", metro, "--melody", folder.string()},
       "cannot read melody " + folder.string() + ": Is a directory\n"},
      {{"--chords", "/dev/zero", "--metro", metro}, "cannot read the chord timeline /dev/zero" + refused},
      {{"--chords", pipe, "--metro", metro}, "cannot read the chord timeline " + pipe + refused},
      {{"--chords", big, "--metro", metro}, "cannot read the chord timeline " + big + limit},
      {{"--chords", chords, "--metro", pipe}, "cannot read beat grid " + pipe + refused},
      {{"--chords", chords, "--metro", big}, "cannot read beat grid " + big + limit},
      {{"--chords", chords, "--metro", metro, "--lyrics", pipe}, "cannot read lyrics " + pipe + refused},
      {{"--chords", chords, "--metro", metro, "--melody", pipe}, "cannot read melody " + pipe + refused},
      {{"--chords", chords, "--metro", metro, "--melody", big}, "cannot read melody " + big + limit},
  };
  for (const auto& c : cases) {
    Args args = {"--title", "T", "--out", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The output did not exist before the loop, so this covers all the rows at once.
  EXPECT_FALSE(fs::exists(out));
}

std::string grid_json(int count, double first = 0.5, double step = 0.5, const std::string& extra = "") {
  std::string beats;
  for (int i = 0; i < count; ++i) beats += (i ? ", " : "") + std::string("{\"t\": ") + std::to_string(first + i * step) + "}";
  return "{\"beats\": [" + beats + "]" + extra + "}";
}

// Renders with the given files and extra options; returns the score text.
class Rendering : public TempFolder {
 protected:
  std::string render(const std::string& chords, const std::string& grid, Args extra = {}, int status = 0) {
    const fs::path out = dir_ / "chart.mscx";
    // Removes the previous score first, so a run that writes nothing cannot pass on the result of
    // an earlier call in the same test.
    fs::remove(out);
    Args args = {"--title", "T", "--chords", write("chords.txt", chords).string(), "--metro",
                 write("metro.json", grid).string(), "--out", out.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const Outcome r = run(args);
    EXPECT_EQ(r.status, status) << r.err;
    // When a failure is expected, the caller gets the error text in place of the score.
    if (status != 0) return r.err;
    EXPECT_EQ(r.out, "wrote " + out.string() + "\n");
    return read(out);
  }
};

TEST_F(Rendering, LengthAnchorAndGridWrapping) {
  // Two beats and no chords: one bar of rests showing no chord.
  const std::string empty = render("", grid_json(2));
  EXPECT_EQ(count(empty, "<Measure>"), 1u);
  EXPECT_EQ(count(empty, "<Rest>"), 4u);
  EXPECT_EQ(count(empty, "<name>N.C.</name>"), 4u);
  // 16 beats with the downbeat on the first: 4 bars; a change on beat 16 adds a bar; 14 beats still give 4 bars.
  const std::string db = ", \"db_time\": 0.5";
  // With the downbeat at 0.5 s and beats 0.5 s apart, the change at 8.50 s in the next line is
  // beat (8.5 - 0.5) / 0.5 = 16. That is the first beat after four bars of 4/4, hence the fifth
  // bar.
  EXPECT_EQ(count(render("00:00.50  C\n", grid_json(16, 0.5, 0.5, db)), "<Measure>"), 4u);
  EXPECT_EQ(count(render("00:00.50  C\n00:08.50  F\n", grid_json(16, 0.5, 0.5, db)), "<Measure>"), 5u);
  EXPECT_EQ(count(render("00:00.50  C\n", grid_json(14, 0.5, 0.5, db)), "<Measure>"), 4u);
  // Without db_time the anchor is time 0.0, one beat before the first beat: G lands on beat 1.
  EXPECT_EQ(count(render("00:00.50  G\n", grid_json(3)), "<head>slash</head>"), 3u);
  // The downbeat now coincides with the chord, so G is on beat 0 and all four beats of the bar
  // carry a slash.
  EXPECT_EQ(count(render("00:00.50  G\n", grid_json(3, 0.5, 0.5, db)), "<head>slash</head>"), 4u);
  // A grid wrapped in "initial" gives the same score; 3/4 from the signature.
  const std::string plain = grid_json(7, 0.5, 0.5, db + ", \"time_signatures\": [{\"signature\": \"3/4\"}]");
  const std::string a = render("00:00.50  C\n00:02.00  F\n", plain);
  EXPECT_EQ(render("00:00.50  C\n00:02.00  F\n", "{\"initial\": " + plain + "}"), a);
  EXPECT_NE(a.find("<sigN>3</sigN>"), std::string::npos);
  // Seven beats in 3/4 round up to nine, which is three bars.
  EXPECT_EQ(count(a, "<Measure>"), 3u);
  EXPECT_EQ(count(render("00:00.50  C\n", plain, {"--max-measures", "1"}), "<Measure>"), 1u);
}

TEST_F(Rendering, KeysNashvilleAndClef) {
  const std::string chords = "00:00.50  Am\n00:01.50  No Chord\n";
  const std::string grid = grid_json(8, 0.5, 0.5, ", \"db_time\": 0.5");
  // Nashville numbers need a key to count from. Without one the chord names are kept but still
  // written as text, so no chord symbol elements appear.
  const std::string no_key = render(chords, grid, {"--nashville"});
  EXPECT_NE(no_key.find("<text>Am</text>"), std::string::npos) << "no key: labels stay, as text";
  EXPECT_NE(no_key.find("<text>N.C.</text>"), std::string::npos);
  EXPECT_EQ(count(no_key, "<Harmony>"), 0u);
  EXPECT_EQ(count(no_key, "<KeySig>"), 0u);
  const std::string in_a = render(chords, grid, {"--nashville", "--key", "Am"});
  EXPECT_NE(in_a.find("<text>1m</text>"), std::string::npos);
  EXPECT_EQ(count(in_a, "<KeySig>"), 0u) << "A minor has no signature";
  // C sharp minor has four sharps, which gives the concertKey of 4.
  const std::string sharp = render(chords, grid, {"--key", "C#m", "--clef", "bass"});
  EXPECT_NE(sharp.find("<concertKey>4</concertKey>"), std::string::npos);
  EXPECT_NE(sharp.find("<defaultClef>F</defaultClef>"), std::string::npos);
  EXPECT_NE(sharp.find("<root>17</root>"), std::string::npos) << "chord symbols without --nashville";
  // Two text elements, one for Am and one for the stretch without a chord.
  EXPECT_EQ(count(render(chords, grid, {"--modern-text-chords"}), "<StaffText>"), 2u);
}

TEST_F(Rendering, LyricsMelodyAndTitle) {
  const std::string chords = "00:00.50  C\n";
  const std::string grid = grid_json(8, 0.5, 0.5, ", \"db_time\": 0.5");
  // The baseline for the comparisons below, which are of the whole score text and so catch even a
  // small trace of an empty lyrics or melody part.
  const std::string plain = render(chords, grid);
  // No words or no notes means no lyrics or melody at all.
  EXPECT_EQ(render(chords, grid, {"--lyrics", write("l.json", "{\"words\": []}").string()}), plain);
  EXPECT_EQ(render(chords, grid, {"--lyrics", write("l.json", "{}").string()}), plain);
  EXPECT_EQ(render(chords, grid, {"--melody", write("m.json", "{\"notes\": []}").string()}), plain);
  // A word before the first beat has a negative beat and still lands on the first note.
  const std::string words = render(
      chords, grid, {"--lyrics", write("l.json", R"({"words": [{"s": 0.0, "w": "early"}, {"s": "2.5", "w": 7}]})").string()});
  // The early word is at (0.0 - 0.5) / 0.5 = beat -1. The second word in that document checks
  // loose types: its time is a numeric string and its text is a number, printed as 7.
  EXPECT_NE(words.find("<text>early</text>"), std::string::npos);
  EXPECT_NE(words.find("<text>7</text>"), std::string::npos);
  const std::string sung =
      render(chords, grid, {"--melody", write("m.json", R"({"notes": [{"s": 2.5, "e": 3.0, "m": 48}]})").string()});
  // Pitch 48 comes out as 72, a shift of 24 semitones, with the default treble clef.
  EXPECT_NE(sung.find("<pitch>72</pitch>"), std::string::npos) << "moved an octave into the staff";
  // The grid makes two bars of 4/4, and the note starts at (2.5 - 0.5) / 0.5 = beat 4, the first
  // beat of bar two. Four slashes are left, one bar's worth.
  EXPECT_EQ(count(sung, "<head>slash</head>"), 4u);
  // Characters XML forbids never reach the score.
  Args title = {"--title", std::string("A\x01") + "B"};
  // The title literal is split before the B because B is a hex digit and would otherwise become
  // part of the escape.
  EXPECT_NE(render(chords, grid, title).find("<text>AB</text>"), std::string::npos);
}

TEST_F(Rendering, BadInputsEndWithStatusOne) {
  const std::string grid = grid_json(4);
  const std::string chords = "00:00.50  C\n";
  // A chord line that cannot be read ends the run; it is not skipped like a comment.
  EXPECT_NE(render(" # word\n", grid, {}, 1), "");
  EXPECT_NE(render(chords, grid, {"--lyrics", write("l.json", R"({"words": [{"s": 1}]})").string()}, 1).find("\"w\""),
            std::string::npos);
  EXPECT_NE(render(chords, grid, {"--lyrics", write("l.json", R"({"words": [{"s": "soon", "w": "x"}]})").string()}, 1),
            "");
  EXPECT_NE(render(chords, grid, {"--melody", (dir_ / "none.json").string()}, 1).find("none.json"), std::string::npos);
  // The signature parser itself lets large numbers through, so 65/4 has to be stopped by a further
  // limit.
  EXPECT_NE(render(chords, grid_json(4, 0.5, 0.5, R"(, "time_signatures": [{"signature": "65/4"}])"), {}, 1), "");
  EXPECT_NE(render("99999:00.00  C\n", grid, {}, 1), "");
  // As each render call deletes the score before it runs, this speaks for the last run above.
  EXPECT_FALSE(fs::exists(dir_ / "chart.mscx"));
}

TEST_F(Rendering, HostileDocumentsEndWithAClearError) {
  const std::string chords = "00:00.50  C\n";
  const std::string grid = grid_json(4);
  // A value nested 50,000 deep wherever a member is read, or not read at all.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  const std::string nested = "not valid JSON: JSON nested deeper than 256 levels";
  // An empty option means that the grid itself is the deeply nested document; otherwise the
  // document goes to the named option and the grid is plain.
  const struct {
    std::string grid, option, document;
  } cases[] = {
      {grid_json(4, 0.5, 0.5, ", \"time_signatures\": [{\"signature\": " + deep + "}]"), "", ""},
      {grid_json(4, 0.5, 0.5, ", \"db_time\": " + deep), "", ""},
      {grid, "--lyrics", R"({"words": [{"s": 1, "w": )" + deep + "}]}"},
      {grid, "--lyrics", R"({"words": [{"s": )" + deep + R"(, "w": "x"}]})"},
      {grid, "--melody", R"({"notes": [{"s": 1, "e": 2, "m": 60, "x": )" + deep + "}]}"},
      {grid, "--melody", R"({"notes": [{"s": )" + deep + R"(, "e": 2, "m": 60}]})"},
      {grid, "--melody", R"({"notes": [{"s": 1, "e": 2, "m": )" + deep + "}]}"},
  };
  for (const auto& c : cases) {
    Args extra;
    if (!c.option.empty()) extra = {c.option, write("input.json", c.document).string()};
    const std::string err = render(chords, c.grid, extra, 1);
    // The error is cut to 200 characters in the failure message, in case it repeats the 100,000
    // brackets of the input.
    EXPECT_NE(err.find(nested), std::string::npos) << c.option << ": " << err.substr(0, 200);
  }
  // Nesting within the bound in a member that is read only as text still renders.
  const std::string shallow = std::string(200, '[') + std::string(200, ']');
  // The 200 levels sit inside three more, the object, the list and its entry, which makes 203 and
  // stays under 256. A signature that is not a string then counts as 4/4.
  EXPECT_NE(render(chords, grid_json(4, 0.5, 0.5, ", \"time_signatures\": [{\"signature\": " + shallow + "}]"))
                .find("<sigN>4</sigN>"),
            std::string::npos);

  // Pitches outside MIDI are refused before the octave search could overflow.
  for (const std::string pitch : {"-1", "128", "2147483647", "-2147483648"}) {
    const std::string err = render(
        chords, grid, {"--melody", write("m.json", R"({"notes": [{"s": 1, "e": 2, "m": )" + pitch + "}]}").string()}, 1);
    // An exact match, which also fixes that notes are numbered from 0.
    EXPECT_EQ(err, "melody note 0: pitch " + pitch + " is outside the MIDI range 0 to 127\n");
  }
  EXPECT_FALSE(fs::exists(dir_ / "chart.mscx"));
}

}  // namespace
