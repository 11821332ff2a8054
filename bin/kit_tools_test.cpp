// The kit tools run as programs against kit folders built for tests: the loader
// (order, failure line, nothing loaded after a failure), the usage texts, and
// how each tool obtains its beat grid through a stand-in CWMusicAnalysis that
// traces every call it receives.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/result_model/testing/scripted_results.h"
#include "kit/session/result_object.h"
#include "tb/files.h"
#include "tb/process.h"

namespace fs = std::filesystem;

namespace {

// kTestKit holds this build's own kit. The kit in kScripted answers with a named fixture, and
// kVariants holds altered kits, such as one without its first framework.
const fs::path kBuild = CW_BUILD_DIR;
const fs::path kTestKit = kBuild / "testkit";
const fs::path kScripted = kBuild / "testkit-scripted";
const fs::path kVariants = kBuild / "testkit-variants";

struct ToolRun {
  int status = 0;
  std::string out;
  std::string err;
  std::vector<std::string> trace;  // calls the stand-in framework received
  std::string loader_log;          // LD_DEBUG=files output
};

// A final newline does not add an empty line: "a\n" gives one line and "a\n\n" gives two. Empty
// text gives none, so callers check for that before they use front().
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Gives each test a folder with song.wav in it and runs the tools there, so relative arguments
// such as "o.json" land in that folder.
class KitTools : public ::testing::Test {
 protected:
  tb::files::TemporaryFolder dir_;  // first: the members below name files in it

  KitTools() : dir_(fs::temp_directory_path(), "cw-tools-") {
    // 2.5 s of silence at 8 kHz.
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(song().c_str(), SFM_WRITE, &info);
    // 20000 frames at 8000 Hz are the 2.5 s that appear as "length=2.5" in the expected traces.
    const std::vector<short> silence(20000, 0);
    sf_write_short(f, silence.data(), static_cast<sf_count_t>(silence.size()));
    sf_close(f);
  }

  fs::path song() const { return dir_.path() / "song.wav"; }

  // What the stand-in framework traces for the usual requests.
  const std::string fake = (kVariants / "fake").string();
  // The tools are given "song.wav" but make it absolute against their working folder, so the trace
  // shows the full path.
  const std::string stored_request = "resultFromChunk " + song().string();
  // The order in which read_beat_grid asks for the three values. The traces are compared exactly,
  // so changing that order breaks these tests.
  const std::vector<std::string> grid_reads = {"beatPositions", "downbeatPositions", "firstTempo"};

  ToolRun run(const std::string& tool, const std::vector<std::string>& args,
          const std::vector<std::pair<std::string, std::string>>& settings = {}, bool loader_log = false) {
    tb::process::Params p;
    p.argv = {tool};
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    p.cwd = dir_.path();
    tb::process::Environment env = tb::process::current_environment();
    env.erase("CW_FAKE_STORED_BEATS");
    env.erase("CW_FAKE_ANALYSIS_BEATS");
    env.erase("CW_FAKE_DOCUMENT");
    env.erase("CW_SCRIPTED_RESULT");
    env["CW_FAKE_TRACE"] = (dir_.path() / "trace").string();
    for (const auto& [name, value] : settings) env[name] = value;
    if (loader_log) {
      // The loader adds the process id to the name it is given, so the log gets a folder of its
      // own and is read by listing it. Without LD_DEBUG_OUTPUT the log would go to standard error
      // and spoil the checks on the tool's own lines.
      fs::create_directories(dir_.path() / "ld");
      env["LD_DEBUG"] = "files";
      env["LD_DEBUG_OUTPUT"] = (dir_.path() / "ld" / "log").string();
    }
    p.env = env;
    p.stdout_mode = tb::process::Stdio::Capture;
    p.stderr_mode = tb::process::Stdio::Capture;
    p.timeout = std::chrono::seconds(60);
    const tb::process::Result r = tb::process::run(p);

    ToolRun out{r.exit_status, r.stdout_text, r.stderr_text, {}, {}};
    // No trace file is a normal outcome, for instance when loading failed before any call was
    // made.
    if (fs::exists(dir_.path() / "trace")) {
      out.trace = lines_of(tb::files::read_file(dir_.path() / "trace"));
      fs::remove(dir_.path() / "trace");
    }
    if (loader_log) {
      for (const auto& entry : fs::directory_iterator(dir_.path() / "ld")) {
        out.loader_log += tb::files::read_file(entry.path());
      }
      fs::remove_all(dir_.path() / "ld");
    }
    return out;
  }

};

const std::string kRhythm = CW_RHYTHM_TOOL;
const std::string kHarmony = CW_HARMONY_TOOL;

// Covers a kit folder that does not exist and one that lacks only the first framework of the load
// order. Both must stop at that first name, with status 1.
TEST_F(KitTools, FirstFrameworkMissingGivesOneLineAndLoadsNothingMore) {
  struct Case {
    std::string tool;
    std::string kit;
    std::vector<std::string> more_args;
    std::string first;
    std::vector<std::string> later;
  };
  // The rest of the beat-grid tool's load order. A framework added to BEAT_GRID_TOOL_FRAMEWORKS
  // after the first belongs here too, or its absence from the log goes unchecked.
  const std::vector<std::string> beat_grid_later = {"CWCore", "CWHarmony", "CWMachineLearning", "CWDSPPlugInPublic",
                                                    "CWFiles", "CWDSP", "CWMusicAnalysis"};
  const Case cases[] = {
      {kRhythm, "nokit", {"a.wav", "o.json"}, "CWUtilities", beat_grid_later},
      {kRhythm, (kVariants / "missing-first").string(), {"a.wav", "o.json"}, "CWUtilities", beat_grid_later},
      {kHarmony, "nokit", {"a.wav"}, "CWHarmony", {"CWMachineLearning", "CWMusicAnalysis"}},
      {kHarmony, (kVariants / "missing-first").string(), {"a.wav"}, "CWHarmony",
       {"CWMachineLearning", "CWMusicAnalysis"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.kit);
    std::vector<std::string> args = {c.kit};
    args.insert(args.end(), c.more_args.begin(), c.more_args.end());
    const ToolRun r = run(c.tool, args, {}, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The kit folder appears just as it was given: "nokit" stays relative, because the loader does
    // not make kit paths absolute.
    const std::string prefix =
        "dlopen " + c.kit + "/Frameworks/" + c.first + ".framework/Versions/A/" + c.first + " failed: ";
    EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    // The added 1 stands for the closing newline, so at least one character of the loader's reason
    // must follow the prefix.
    EXPECT_GT(r.err.size(), prefix.size() + 1) << "the loader's own reason follows";
    // The log names the files the dynamic loader deals with, so a later framework's name in it
    // would mean that loading went on after the failure.
    for (const std::string& name : c.later) EXPECT_EQ(r.loader_log.find(name), std::string::npos) << name;
    EXPECT_TRUE(r.trace.empty());
  }
}

TEST_F(KitTools, TooFewArgumentsGiveTheUsageText) {
  // With the program name these make argc 3, 2 and 1, all below the 4 that the beat-grid tool
  // needs. The first two name a kit that does exist, so it is the argument count that stops the
  // tool.
  for (const std::vector<std::string>& args : {std::vector<std::string>{kScripted.string(), "a.wav"},
                                               std::vector<std::string>{kScripted.string()},
                                               std::vector<std::string>{}}) {
    const ToolRun rhythm = run(kRhythm, args, {}, true);
    EXPECT_EQ(rhythm.status, 2);
    EXPECT_EQ(rhythm.err, "usage: dump_metro_json kit-root audio-file output-json [analysis-type]\n");
    EXPECT_EQ(rhythm.out, "");
    EXPECT_EQ(rhythm.loader_log.find("CWUtilities"), std::string::npos) << "nothing loaded";
    EXPECT_TRUE(rhythm.trace.empty());
  }
  // The chord tool needs one argument fewer, so only the kit folder is given here.
  const ToolRun harmony = run(kHarmony, {kTestKit.string()});
  EXPECT_EQ(harmony.status, 2);
  EXPECT_EQ(harmony.err, "usage: kadro_chords_exact KadroChordKit audio-file\n");
  EXPECT_EQ(harmony.out, "");
}

// The calls analysed_result makes, in its order: default parameters, session, run, result. The
// length is text because it can also be "nan". Both callbacks are traced as "none" since the tools
// pass no blocks.
std::vector<std::string> analysis_calls(const std::string& length, int type) {
  return {"defaults length=" + length,
          "init type=" + std::to_string(type) + " params=1 progress=none completion=none",
          "analyzeSynchronous", "result"};
}

// The first list is taken by value, so it can be extended and returned while the caller's list
// stays as it was. Nested calls build a trace from left to right.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The exact trace shows which requests were made and in what order. With a stored result no
// analysis call may appear; otherwise there is exactly one analysis, with the type from the
// command line or 2.
TEST_F(KitTools, BeatGridToolTakesTheStoredResultOrRunsOneAnalysisOfItsType) {
  struct Case {
    const char* name;
    std::string kit;
    std::vector<std::string> args;  // after the kit folder
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::string> trace;
  };
  // For the type argument, "abc" has no leading digits and gives 0, while 99999999999 is above
  // 2147483647 and is held there, the trailing "x" being ignored. In the case without the
  // stored-result request, stored beats are set but cannot be reached, so the trace begins with
  // the analysis. The missing file is still analysed, with an unknown length.
  const Case cases[] = {
      {"stored result: no analysis", fake, {"song.wav", "o.json"}, {{"CW_FAKE_STORED_BEATS", "0.5,1,1.5"}},
       joined({stored_request}, grid_reads)},
      {"nothing stored, three arguments: type 2", fake, {"song.wav", "o.json"}, {},
       joined(joined({stored_request}, analysis_calls("2.5", 2)), grid_reads)},
      {"type 3", fake, {"song.wav", "o.json", "3"}, {},
       joined(joined({stored_request}, analysis_calls("2.5", 3)), grid_reads)},
      {"type without digits: 0", fake, {"song.wav", "o.json", "abc"}, {},
       joined(joined({stored_request}, analysis_calls("2.5", 0)), grid_reads)},
      {"type beyond 32 bits: held at the largest", fake, {"song.wav", "o.json", "99999999999x"}, {},
       joined(joined({stored_request}, analysis_calls("2.5", 2147483647)), grid_reads)},
      {"unknown length: defaults asked with NaN", fake, {"missing.wav", "o.json"}, {},
       joined(joined({"resultFromChunk " + (song().parent_path() / "missing.wav").string()},
                     analysis_calls("nan", 2)),
              grid_reads)},
      {"result class without the stored-result request: analysis", (kVariants / "no-chunk-selector").string(),
       {"song.wav", "o.json"}, {{"CW_FAKE_STORED_BEATS", "0.5,1,1.5"}},
       joined(analysis_calls("2.5", 2), grid_reads)},
      {"kit without the classes: nothing asked, no crash", kTestKit.string(), {"song.wav", "o.json"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {c.kit};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The fake result writes no document unless CW_FAKE_DOCUMENT is set, so the tool can end with
    // status 1 here. That is why only the trace, an empty standard output and an end without a
    // signal are checked.
    const ToolRun r = run(kRhythm, args, c.settings);
    EXPECT_EQ(r.trace, c.trace);
    EXPECT_EQ(r.out, "");
    EXPECT_GE(r.status, 0) << "ended by a signal: " << r.err;
  }
}

// The chord tool asks for the stored result twice: once to get a grid, and again after reading it
// to name the source. The expected traces therefore end with a second stored_request wherever the
// class answers that request.
TEST_F(KitTools, ChordToolReportsTheGridAndItsSourceAskedAfterwards) {
  struct Case {
    const char* name;
    std::string kit;
    std::vector<std::pair<std::string, std::string>> settings;
    std::string summary;
    std::vector<std::string> trace;
  };
  // The fake's tempo follows from the first interval: beats at 1 and 1.5 give 60 / 0.5 = 120, and
  // 0.5 and 1.25 give 60 / 0.75 = 80. Every fourth beat is a downbeat, counted from the first, so
  // six beats give two and three beats give one.
  const Case cases[] = {
      {"stored result", fake, {{"CW_FAKE_STORED_BEATS", "1,1.5,2,2.5,3,3.5"}},
       "metro beats=6 downbeats=2 tempo=120.000 source=chunk",
       joined(joined({stored_request}, grid_reads), {stored_request})},
      {"nothing stored: analysis of type 2", fake, {{"CW_FAKE_ANALYSIS_BEATS", "0.5,1.25,2"}},
       "metro beats=3 downbeats=1 tempo=80.000 source=analysis",
       joined(joined(joined({stored_request}, analysis_calls("2.5", 2)), grid_reads), {stored_request})},
      {"result class without the stored-result request", (kVariants / "no-chunk-selector").string(),
       {{"CW_FAKE_STORED_BEATS", "1,1.5"}}, "metro beats=5 downbeats=2 tempo=120.000 source=analysis",
       joined(analysis_calls("2.5", 2), grid_reads)},
      {"this build's kit: the network tracker's grid over 2.5 s of silence", kTestKit.string(), {},
       "metro beats=3 downbeats=1 tempo=48.000 source=analysis", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r = run(kHarmony, {c.kit, "song.wav"}, c.settings);
    // Stops the test here if there is no output, since front() on an empty list is undefined.
    ASSERT_FALSE(lines_of(r.err).empty());
    // Only the first line is compared, so further lines on standard error do not fail the test.
    EXPECT_EQ(lines_of(r.err).front(), c.summary);
    EXPECT_EQ(r.trace, c.trace);
    // then the tiny chord network's timeline: key C, and no chord in the silent song
    EXPECT_EQ(r.out, "00:00.00  C\n00:00.00  No Chord\n") << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

using ordered_json = nlohmann::ordered_json;

// Directory iteration has no fixed order, so the names are sorted to allow a comparison with a
// literal list.
std::vector<std::string> FolderEntries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The document the kit itself writes for a fixture, once the tool has read
// the first tempo (which may fill the tempo list).
ordered_json KitDocument(const char* fixture) {
  CWMetroResult result(*ScriptedResult(fixture));
  result.firstTempo();
  return ordered_json::parse(result.serialize());
}

TEST_F(KitTools, BeatGridToolWritesTheKitDocumentWithTheDownbeats) {
  fs::create_directory(dir_.path() / "out");
  // any.wav does not exist. The scripted kit answers all the same, and the unknown length shows up
  // as "length=nan" in the trace.
  const ToolRun r = run(kRhythm, {kScripted.string(), "any.wav", "out/metro.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The summary repeats the output argument as typed, although the tool writes to the absolute
  // path made from it.
  EXPECT_EQ(r.err, "source=analysis beats=8 downbeats=3 tempo=120.000 json=out/metro.json\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.trace, std::vector<std::string>{"init type=2 length=nan"});

  const ordered_json doc = ordered_json::parse(tb::files::read_file(dir_.path() / "out" / "metro.json"));
  for (const char* key : {"beats", "Tempo", "time_signatures", "db_time"}) EXPECT_TRUE(doc.contains(key)) << key;
  EXPECT_EQ(doc["Tempo"].size(), 1u);
  EXPECT_EQ(doc["Tempo"][0]["tempo"], 120);
  EXPECT_EQ(doc["downbeats"], ordered_json::parse(R"([{"t":0},{"t":2},{"t":4}])"));
  // An ordered_json object keeps its members in insertion order, so back() is the one added last.
  EXPECT_EQ(doc.back(), doc["downbeats"]) << "added after the kit's members";
  // The finished document replaces the kit's own file, and no temporary file may remain beside it.
  EXPECT_EQ(FolderEntries(dir_.path() / "out"), std::vector<std::string>{"metro.json"});
}

// Uses the real kit in three audio formats. The run before anything is attached shows that
// song.wav starts without a stored result, so "source=chunk" in the later runs comes from the
// attached one.
TEST_F(KitTools, BeatGridToolTakesTheResultStoredInTheAudioFile) {
  // A WAV, an AIFF and an MP3 (whose result goes to its ".mamd" companion),
  // each carrying the rich result as its "ResU" chunk; the real kit reads it.
  const fs::path aiff = dir_.path() / "song.aiff";
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(aiff.c_str(), SFM_WRITE, &info);
  const std::vector<short> silence(8000, 0);
  sf_write_short(f, silence.data(), static_cast<sf_count_t>(silence.size()));
  sf_close(f);
  const fs::path mp3 = dir_.path() / "song.mp3";
  tb::process::Params ffmpeg;
  // Makes half a second of a sine tone as an MP3, which needs an ffmpeg with the libmp3lame
  // encoder on the test machine.
  ffmpeg.argv = {"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.5",
                 "-c:a", "libmp3lame", mp3.string()};
  ffmpeg.stdout_mode = tb::process::Stdio::Null;
  ffmpeg.stderr_mode = tb::process::Stdio::Capture;
  tb::process::check_run(ffmpeg);

  // Without a stored result the real kit analyses the file.
  const ToolRun analysed = run(kRhythm, {kTestKit.string(), "song.wav", "out.json"});
  // This has to run before the loop, which attaches a result to the same song.wav.
  EXPECT_EQ(analysed.err.rfind("source=analysis ", 0), 0u) << analysed.err;

  CWMetroResult stored(*ScriptedResult("rich"));
  const ordered_json storedDocument = ordered_json::parse(stored.serialize());
  for (const fs::path& audio : {song(), aiff, mp3}) {
    SCOPED_TRACE(audio.filename().string());
    // Attaching changes the audio file or its companion on disk. If it fails there is nothing for
    // the tool to find, so the test ends here.
    ASSERT_EQ(stored.attachAsChunkToAudioFileAtURL(audio), 0);
    // out.json is still there from the run before, so each of these runs also replaces an existing
    // output. The tool accepts it only because the kit's write puts a different file at that path.
    const ToolRun r = run(kRhythm, {kTestKit.string(), audio.filename().string(), "out.json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "source=chunk beats=10 downbeats=4 tempo=180.000 json=out.json\n");
    const ordered_json out = ordered_json::parse(tb::files::read_file(dir_.path() / "out.json"));
    // Beats and tempo list must come through storing, reading back and writing out without a
    // change in any value.
    EXPECT_EQ(out["beats"], storedDocument["beats"]);
    EXPECT_EQ(out["Tempo"], storedDocument["Tempo"]);
    EXPECT_EQ(out["downbeats"].size(), 4u);
  }
  EXPECT_TRUE(fs::exists(dir_.path() / "song.mamd"));
}

// The type only has to arrive in the trace. The grid comes from the fixture named in
// CW_SCRIPTED_RESULT, so three different types can share one summary.
TEST_F(KitTools, BeatGridToolPassesTheAnalysisTypeAndKeepsTheWholeDocument) {
  struct Case {
    const char* name;
    // A list instead of a string, so that "no argument" adds nothing to the command line, where an
    // empty string would count as a fourth argument.
    std::vector<std::string> type_arg;
    const char* fixture;
    std::string trace;
    std::string summary;
  };
  // The case without beats is a success: zero counts, tempo 0.000 and status 0. An empty grid is a
  // valid result, unlike a missing one.
  const Case cases[] = {
      {"no type: 2", {}, "eight-beats", "init type=2 length=2.5",
       "source=analysis beats=8 downbeats=3 tempo=120.000 json=metro.json"},
      {"type 3", {"3"}, "eight-beats", "init type=3 length=2.5",
       "source=analysis beats=8 downbeats=3 tempo=120.000 json=metro.json"},
      {"type without digits: 0", {"abc"}, "eight-beats", "init type=0 length=2.5",
       "source=analysis beats=8 downbeats=3 tempo=120.000 json=metro.json"},
      {"no beats: an empty downbeat list", {}, "no-beats", "init type=2 length=2.5",
       "source=analysis beats=0 downbeats=0 tempo=0.000 json=metro.json"},
      {"every kind of list, 14-digit numbers", {"4"}, "rich", "init type=4 length=2.5",
       "source=analysis beats=10 downbeats=4 tempo=180.000 json=metro.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {kScripted.string(), "song.wav", "metro.json"};
    args.insert(args.end(), c.type_arg.begin(), c.type_arg.end());
    const ToolRun r = run(kRhythm, args, {{"CW_SCRIPTED_RESULT", c.fixture}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.summary + "\n");
    EXPECT_EQ(r.trace, std::vector<std::string>{c.trace});

    // Every member of the kit's document, in its order and with values that
    // read back equal, then the downbeats once, each only with "t".
    ordered_json doc = ordered_json::parse(tb::files::read_file(dir_.path() / "metro.json"));
    ASSERT_TRUE(doc.contains("downbeats"));
    // Copied before the erase below, which removes the member from the document.
    const ordered_json downbeats = doc["downbeats"];
    doc.erase("downbeats");
    // Objects of ordered_json are compared member by member in sequence, so a changed order fails
    // here just as a changed value does.
    EXPECT_EQ(doc, KitDocument(c.fixture));
    ASSERT_TRUE(downbeats.is_array());
    // The expected times come from the same fixture inside the test process, not from the tool's
    // output.
    const std::vector<double> want = CWMetroResult(*ScriptedResult(c.fixture)).downbeatPositions();
    ASSERT_EQ(downbeats.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      // The times are compared exactly, without a tolerance, because the JSON library writes
      // doubles with enough digits to read back the same value. Comparing whole objects also rules
      // out members other than "t".
      EXPECT_EQ(downbeats[i], ordered_json({{"t", want[i]}}));
    }
  }
}

// Each way of failing to deliver a document must give status 1, a single error line and no
// summary, and must leave the earlier files as they were.
TEST_F(KitTools, BeatGridToolFailsWhenItCannotDeliverAFreshDocument) {
  const fs::path stale = dir_.path() / "stale.json";
  const std::string stale_text = R"({"beats":[],"downbeats":[{"t":9}]})";
  fs::create_directory(dir_.path() / "folder");
  struct Case {
    const char* name;
    std::string kit;
    std::string output;
    std::vector<std::pair<std::string, std::string>> settings;
    std::string error;  // the start of the error line
  };
  // A folder is there after the write but is no regular file, and in a missing folder nothing is
  // there at all. stale.json has the same device and inode before and after, which shows that the
  // kit wrote nothing new. "beats" fails in the parser, while "[1,2]" parses but is an array.
  const Case cases[] = {
      {"no result", kScripted.string(), "metro.json", {{"CW_SCRIPTED_RESULT", "none"}},
       "error: the kit gave no analysis result for "},
      {"output is a folder", kScripted.string(), "folder", {},
       "error: the kit did not write its result document to "},
      {"output folder missing", kScripted.string(), "missing/metro.json", {},
       "error: the kit did not write its result document to "},
      {"result that does not write: the earlier file is not taken", fake, "stale.json", {},
       "error: the kit did not write its result document to "},
      {"document that is not JSON", fake, "metro.json", {{"CW_FAKE_DOCUMENT", "beats"}},
       "error: " + (dir_.path() / "metro.json").string() + " does not hold a JSON document: "},
      {"document that is not an object", fake, "metro.json", {{"CW_FAKE_DOCUMENT", "[1,2]"}},
       "error: " + (dir_.path() / "metro.json").string() + " does not hold a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same state: the stale file with its known text and no metro.json
    // from the case before.
    tb::files::write_file_atomically(stale, stale_text);
    fs::remove(dir_.path() / "metro.json");
    const ToolRun r = run(kRhythm, {c.kit, "song.wav", c.output}, c.settings);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Every failure returns before the summary is printed, so the error line is the whole of
    // standard error.
    ASSERT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("source="), std::string::npos) << "no summary line";
    // Nothing left behind, nothing changed.
    EXPECT_EQ(tb::files::read_file(stale), stale_text);
    EXPECT_TRUE(fs::is_empty(dir_.path() / "folder"));
    std::vector<std::string> entries = FolderEntries(dir_.path());
    // The two cases with an unusable document do leave the kit's metro.json behind, so that name
    // is taken out before the listing is compared. Any other extra file still fails the test.
    entries.erase(std::remove(entries.begin(), entries.end(), "metro.json"), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"folder", "song.wav", "stale.json"}));
  }
}

// Audio the kit cannot read is an error, not an empty grid: one line, status 1,
// and the grid an earlier run wrote stays.
TEST_F(KitTools, BeatGridToolRefusesAudioItCannotRead) {
  // The output is in place before each run, so the test can tell that a failing run does not touch
  // it.
  const fs::path earlier = dir_.path() / "metro.json";
  const std::string earlier_text = R"({"beats":[{"t":0.5}],"downbeats":[{"t":0.5}]})";
  // Together with missing.wav this gives three kinds of unreadable audio: no bytes, bytes that are
  // not audio, and no file.
  tb::files::write_file_atomically(dir_.path() / "empty.wav", "");
  tb::files::write_file_atomically(dir_.path() / "notes.wav", "a line of text, not audio\n");
  // The real kit's pool threads: the sanitizer's leak check at exit must not
  // track their dynamic TLS (see beat_grid_road_test.cpp).
  const char* asan = std::getenv("ASAN_OPTIONS");
  // run() replaces a variable's whole value, so options already set are kept by putting them in
  // front, separated by a colon.
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"ASAN_OPTIONS", (asan ? std::string(asan) + ":" : std::string()) + "intercept_tls_get_addr=0"}};
  for (const char* audio : {"empty.wav", "notes.wav", "missing.wav"}) {
    // The default type and type 3 must both refuse the file, with the same error line.
    for (const char* type : {"2", "3"}) {
      SCOPED_TRACE(std::string(audio) + ", type " + type);
      tb::files::write_file_atomically(earlier, earlier_text);
      const ToolRun r = run(kRhythm, {kTestKit.string(), audio, "metro.json", type}, settings);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "error: the kit gave no analysis result for " + (dir_.path() / audio).string() + "\n");
      // The tool gives up before it asks for any write, so the earlier grid keeps its exact text.
      EXPECT_EQ(tb::files::read_file(earlier), earlier_text);
    }
  }
}

// The kit's document already has a "downbeats" member, of the wrong kind and in first place. The
// tool must overwrite its value and not add a second member.
TEST_F(KitTools, BeatGridToolReplacesADownbeatListTheDocumentHad) {
  const ToolRun r = run(kRhythm, {fake, "song.wav", "metro.json"},
                        {{"CW_FAKE_DOCUMENT", R"({"downbeats":"old","beats":[{"t":0.5}],"x":null})"}});
  EXPECT_EQ(r.status, 0) << r.err;
  // Assigning to an existing key keeps its position, so "downbeats" is still first in the
  // comparison below, which depends on order. The unrelated null member must also survive.
  const ordered_json doc = ordered_json::parse(tb::files::read_file(dir_.path() / "metro.json"));
  // The fake analysis finds beats 0.5 ... 2.5 and gives every fourth as a downbeat.
  EXPECT_EQ(doc, ordered_json::parse(R"({"downbeats":[{"t":0.5},{"t":2.5}],"beats":[{"t":0.5}],"x":null})"));
}

}  // namespace
