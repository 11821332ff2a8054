/*
 * Runs kit_probe subcommands through probe() and checks the exit status, standard output and
 * standard error that come back. The tests share one convention: 0 for success, 2 for wrong
 * arguments and 1 for a command that was understood but failed. Tests that need input files make
 * them in a scratch folder of their own or read the test data under CW_FILE_SERVICES_DIR, so no
 * test depends on another having run. Expected numbers follow from the small inputs, and most
 * texts are matched in part, so that other output around them may change.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kit/file_access/testing/audio.h"
#include "kit/file_access/testing/files.h"
#include "kit/probe/testing/probe.h"
#include "tb/files.h"
#include "tb/process.h"

namespace {

using kit_probe::testing::probe;

TEST(KitProbe, UsageErrorsExitWithTwo) {
  const auto none = probe({});
  EXPECT_EQ(none.exit_status, 2);
  EXPECT_NE(none.stderr_text.find("usage: kit_probe COMMAND"), std::string::npos);

  // The unknown name is quoted back on standard error, and standard output stays empty so that a
  // pipe reading it gets nothing.
  const auto unknown = probe({"no-such-command"});
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_NE(unknown.stderr_text.find("unknown command 'no-such-command'"), std::string::npos);
  EXPECT_TRUE(unknown.stdout_text.empty());
}

// A command told to write a file that cannot be written says so and fails.
TEST(KitProbe, EveryWriteThatCannotHappenEndsNonZero) {
  // A real click track is made first, so that the commands which also read audio can fail only
  // because of where they write.
  tb::files::TemporaryFolder scratch(std::filesystem::temp_directory_path(), "cw-probe-");
  const std::string audio = (scratch.path() / "click.wav").string();
  ASSERT_EQ(probe({"click", "120", "4/4", "2", audio}).exit_status, 0);
  // This folder is never created: an output path inside it cannot be opened.
  const std::string missing = (scratch.path() / "no-folder").string();
  const std::vector<std::vector<std::string>> commands = {
      {"click", "120", "4/4", "2", missing + "/click.wav"},
      {"beat-activations", audio, missing + "/activations.csv"},
      {"melspec", audio, missing + "/mel.csv"},
      {"midi", missing + "/song.mid"},
  };
  for (const auto& command : commands) {
    const auto run = probe(command);
    EXPECT_EQ(run.exit_status, 1) << command[0];
    // The text is the system's own message for a missing path, which shows that the cause reached
    // the user and not just a failing status.
    EXPECT_NE(run.stderr_text.find("No such file or directory"), std::string::npos) << command[0] << run.stderr_text;
  }
  // None of the commands may create the missing folder as a way round the error.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// Help that was asked for is a success on standard output, unlike the same usage text on standard
// error with status 2 when no command is given.
TEST(KitProbe, HelpGoesToStandardOutput) {
  const auto help = probe({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.stdout_text.find("usage: kit_probe COMMAND"), std::string::npos);
}

TEST(KitProbe, FileServicesReaders) {
  const std::string dir = CW_FILE_SERVICES_DIR;
  const auto full = probe({"adm", dir + "/adm/testdata/full.xml"});
  EXPECT_EQ(full.exit_status, 0) << full.stderr_text;
  EXPECT_NE(full.stdout_text.find("<AudioObject: 0x"), std::string::npos);
  EXPECT_NE(full.stdout_text.find("  <ADMAudioBlockFormat_Object: ID = AB_00031001_00000002"), std::string::npos);

  // A definition the reader does not support ends with 1. The message is compared whole, so it
  // must come without the "kit_probe: " prefix that main puts before thrown errors.
  const auto failed = probe({"adm", dir + "/adm/testdata/fail-matrix-block.xml"});
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_EQ(failed.stderr_text, "UnsupportedDefinition: type '2' not supported for audioBlockFormat\n");

  const auto archive = probe({"ara", dir + "/projects/testdata/audio-source.xml"});
  EXPECT_EQ(archive.exit_status, 0) << archive.stderr_text;
  EXPECT_NE(archive.stdout_text.find("name\tstring\t10 bytes\n"), std::string::npos);
  EXPECT_NE(archive.stdout_text.find("archiveData\tdata\t2048 bytes\n"), std::string::npos);

  // No file at all is a usage error; a file that does not exist is a failure of the command.
  EXPECT_EQ(probe({"ara"}).exit_status, 2);
  EXPECT_EQ(probe({"adm", dir + "/no-such-file.xml"}).exit_status, 1);
}

TEST(KitProbe, UtilitiesDemos) {
  const auto words = probe({"words", "myURLString"});
  EXPECT_EQ(words.exit_status, 0) << words.stderr_text;
  // A run of capitals stays with the word after it: myURLString splits into "my" and "URLString",
  // and the two joined forms then lower all but the first letter of the second word, giving
  // "Urlstring".
  EXPECT_EQ(words.stdout_text, "my URLString\nMyUrlstring\nmyUrlstring\n");
  const auto missing = probe({"watch", "/no/such/folder", "1"});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_EQ(missing.stderr_text, "kit_probe: cannot watch /no/such/folder\n");
  EXPECT_EQ(probe({"watch"}).exit_status, 2);
}

TEST(KitProbeMetro, WritesTheResultDocument) {
  const auto run = probe({"metro-json", "2", "120"});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  const nlohmann::json doc = nlohmann::json::parse(run.stdout_text);
  EXPECT_EQ(doc["duration"], 2);
  // Both ends count: 2 s at 120 bpm has beats at 0, 0.5, 1, 1.5 and 2, which makes five and not
  // four.
  EXPECT_EQ(doc["beats"].size(), 5u);
  EXPECT_EQ(doc["Tempo"][0]["tempo"], 120);
  EXPECT_EQ(doc["time_signatures"][0]["signature"], "4/4");

  // The same document is made with --beats ahead of the duration and tempo; here that is 4 s at 90
  // bpm.
  const auto beats = probe({"metro-json", "--beats", "4", "90"});
  ASSERT_EQ(beats.exit_status, 0) << beats.stderr_text;
  const nlohmann::json beats_doc = nlohmann::json::parse(beats.stdout_text);
  EXPECT_EQ(beats_doc["beats"].size(), 7u);  // 0 to 4 s every 2/3 s
  // In 4/4 the beat with index 4 is the fifth, so it opens the second bar.
  EXPECT_EQ(beats_doc["beats"][4]["is_downbeat"], true);
}

// Two grids of 8 s, at 120 and 100 bpm, are compared: first one with itself, where nothing may
// differ, then with the other.
TEST(KitProbeMetro, ComparesTwoBeatGrids) {
  const kit::file_testing::Scratch scratch;
  const auto a = probe({"metro-json", "8", "120"});
  const auto b = probe({"metro-json", "8", "100"});
  const std::string fast = scratch.write("a.json", a.stdout_text).string();
  const std::string slow = scratch.write("b.json", b.stdout_text).string();
  const auto same = probe({"result-compare", fast, fast});
  ASSERT_EQ(same.exit_status, 0) << same.stderr_text;
  // The dump is matched only up to the first tempo entry, enough to show that result A was read
  // with its length and tempo.
  EXPECT_NE(same.stdout_text.find("A: MetroResult (offset 0, length 8, music start 0):\n Tempo:\n  0: 120,"),
            std::string::npos);
  EXPECT_NE(same.stdout_text.find("comparable A 0x700085 B 0x700085\ndiffering 0x000000\n"), std::string::npos);
  EXPECT_NE(same.stdout_text.find("F-Measure                           1  good 1  very good 1\n"), std::string::npos)
      << same.stdout_text;
  const auto other = probe({"result-compare", fast, slow});
  ASSERT_EQ(other.exit_status, 0) << other.stderr_text;
  // The differing bits 0x81 are a subset of the comparable mask 0x700085 seen above: the other
  // comparable bits agree even though the tempos do not.
  EXPECT_NE(other.stdout_text.find("differing 0x000081\n"), std::string::npos);
  // The beats lie 0.5 s and 0.6 s apart, 17 against 14. Three of them coincide (0, 3 and 6 s) and
  // score 1 each; five are 0.1 s off and score exp(-0.01 / 0.0032) = 0.0439 each; the rest add
  // almost nothing. The sum 3.2197 over the mean count 15.5 gives 0.207723.
  EXPECT_NE(other.stdout_text.find("Cemgil                       0.207723  good 0  very good 0\n"), std::string::npos)
      << other.stdout_text;
  EXPECT_EQ(probe({"result-compare", fast}).exit_status, 2);
  const auto missing = probe({"result-compare", fast, scratch.path().string() + "/none.json"});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(missing.stderr_text.find("cannot read"), std::string::npos);
}

// Too few arguments, a duration that is not a number and too many arguments all end in the usage
// line of metro-json itself, not in the general one.
TEST(KitProbeMetro, BadArgumentsGiveTheUsage) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"metro-json"},
                                                {"metro-json", "ten"}, {"metro-json", "1", "2", "3"}}) {
    const auto run = probe(args);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_NE(run.stderr_text.find("usage: kit_probe metro-json"), std::string::npos);
  }
}

TEST(KitProbeMetro, BeatListTools) {
  tb::files::TemporaryFolder folder(std::filesystem::temp_directory_path(), "cw-probe-beats-");
  const std::string beats = (folder.path() / "beats.txt").string();
  // The comment line and the mix of line breaks and blanks are deliberate: read_beats must turn
  // this into the beats 1, 2 and 3.
  tb::files::write_file_atomically(beats, "# three beats\n1\n2 3\n");
  // Each case holds the arguments between "beats" and the file name, and the exact output. The
  // half case keeps every second beat from the first. Scaling by 3/2 makes three intervals out of
  // the two between 1 and 3, each 2/3 s long, and leaves both ends in place.
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"range", "0", "10"}, "0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n9.9999\n"},
      // Doubled over [0, last beat]: the grid reaches back to 0.
      {{"double"}, "0\n0.5\n1\n1.5\n2\n2.5\n3\n"},
      {{"half"}, "1\n3\n"},
      {{"avg"}, "0\n1\n2\n3\n"},
      {{"scale", "3/2"}, "1\n1.666666667\n2.333333333\n3\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"beats"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The file name always goes last, after the tool's own arguments; the range case gets it too,
    // though its output covers 0 to 10 and not the listed beats.
    args.push_back(beats);
    const auto run = probe(args);
    EXPECT_EQ(run.exit_status, 0) << c.args[0] << run.stderr_text;
    EXPECT_EQ(run.stdout_text, c.out) << c.args[0];
  }
  // A scale must be given as a fraction: a plain 3 is a usage error, as is an unknown tool name.
  EXPECT_EQ(probe({"beats", "scale", "3", beats}).exit_status, 2);
  EXPECT_EQ(probe({"beats", "spin", beats}).exit_status, 2);
  EXPECT_EQ(probe({"beats", "half", (folder.path() / "none.txt").string()}).exit_status, 1);
  const std::string bad = (folder.path() / "bad.txt").string();
  tb::files::write_file_atomically(bad, "1\nsoon\n");
  const auto refused = probe({"beats", "half", bad});
  EXPECT_EQ(refused.exit_status, 1);
  // The message gives file, line and offending word, so a bad entry in a long list can be found.
  EXPECT_NE(refused.stderr_text.find("bad.txt:2: not a time: soon"), std::string::npos);
}

TEST(KitProbeSession, CountsBlocksFramesAndStates) {
  kit::file_testing::Scratch s;
  const auto wav = s / "song.wav";
  // Two seconds of stereo at 48000 Hz, a rate other than the session's default of 44100 Hz, so
  // that the conversion has to run.
  kit::file_testing::write_sndfile(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, 96000);
  const auto run = probe({"session", wav.string()});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  // 96000 frames in blocks of 32768 make two full blocks and a rest of 96000 - 65536 = 30464.
  EXPECT_NE(run.stdout_text.find("blocks: 3 read, up to 32768 frames (the last 30464)"), std::string::npos)
      << run.stdout_text;
  // The converted length is 96000 * 44100 / 48000 = 88200 frames, with none lost or added at the
  // end.
  EXPECT_NE(run.stdout_text.find("frames: 96000 at 48000 Hz in, 88200 at 44100 Hz analysed (converted)"),
            std::string::npos)
      << run.stdout_text;
  EXPECT_NE(run.stdout_text.find("states: 1 -> 4, 1 completion\n"), std::string::npos);
  EXPECT_NE(run.stdout_text.find("duration: 2.000000 s"), std::string::npos);

  EXPECT_EQ(probe({"session", (s / "none.wav").string()}).exit_status, 1);
  EXPECT_EQ(probe({"session"}).exit_status, 2);
}

}  // namespace
