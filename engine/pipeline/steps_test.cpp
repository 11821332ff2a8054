#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "detail/step_helpers.h"
#include "tb/pipeline.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tb::pipeline;

namespace {

using test_files::read;
using test_files::write;
using test_files::write_program;

// Signal 0 only asks whether the process exists. A killed process that nobody has reaped still
// answers, so the state in /proc is read too: "42 (sleep) Z 1" is a zombie and counts as dead.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain one, so the search is for the
  // last. The state letter is two characters further on.
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] != 'Z';
}

// A temporary engine layout: app/, work/, a stand-in tool folder on PATH, a log
// folder where stand-ins record their arguments and environment, and TMPDIR.
class Layout : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tb-pipeline-test-XXXXXX").string();
    // Links in the temporary path are resolved here, because the logs compare paths with what pwd
    // prints in the child.
    root_ = fs::canonical(::mkdtemp(pattern.data()));
    for (const char* sub : {"app", "work", "standins", "logs", "tmp"}) fs::create_directories(root_ / sub);
    audio_ = root_ / "inputs" / "song.mp3";
    write(audio_, "not really audio");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Portable context; `native()` switches to the native route of an injected macOS start-up.
  Context portable() const {
    Context ctx;
    ctx.app = root_ / "app";
    ctx.work = root_ / "work";
    ctx.runtime_root = root_ / "work" / ".TBRuntimeCompatibility";
    ctx.portable = true;
    ctx.env = {{"PATH", (root_ / "standins").string() + ":/usr/bin:/bin"},
               {"TMPDIR", (root_ / "tmp").string()},
               {"DYLD_FRAMEWORK_PATH", "/engine/own/value"}};
    ctx.interpreter = "/bin/sh";
    ctx.afconvert = root_ / "standins" / "afconvert";
    return ctx;
  }
  Context native() const {
    tb::engine::StartupInput input;
    input.env = portable().env;
    input.env["TABULETTE_RUNTIME"] = "native";
    input.env["TABULETTE_WORK_DIR"] = (root_ / "work").string();
    // Given only to check below that the token does not reach the environment of the children.
    input.env["TB_AUTH_TOKEN"] = "secret-token";
    input.platform = std::string(tb::engine::PLATFORM_MACOS);
    input.app = root_ / "app";
    input.cwd = root_;
    Context ctx = make_context(tb::engine::load_config(input));
    EXPECT_FALSE(ctx.portable);
    EXPECT_EQ(ctx.env.count("TB_AUTH_TOKEN"), 0u);
    // Replaced after make_context, which has put its own interpreter in the context.
    ctx.interpreter = "/bin/sh";
    ctx.afconvert = root_ / "standins" / "afconvert";
    return ctx;
  }

  // A stand-in that logs its arguments (one per line), working folder and
  // DYLD_FRAMEWORK_PATH to logs/<name>, then runs `then`.
  void standin(const fs::path& path, const std::string& then = "") {
    const fs::path log = root_ / "logs" / path.filename();
    write_program(path, "{ for a in \"$0\" \"$@\"; do echo \"arg:$a\"; done; echo \"cwd:$(pwd)\";"
                        " echo \"dyld:${DYLD_FRAMEWORK_PATH-unset}\"; } > '" + log.string() + "'\n" + then);
  }
  // Where a stand-in's log says it ran, or "" when it never ran.
  std::string log(const std::string& name) const { return read(root_ / "logs" / name); }
  // Builds the argument part of a log: args({"a", "b"}) is "arg:a\narg:b\n". The first entry is
  // the program's own path, logged from $0.
  static std::string args(std::initializer_list<std::string> list) {
    std::string out;
    for (const auto& a : list) out += "arg:" + a + "\n";
    return out;
  }

  fs::path root_;
  fs::path audio_;
};

}  // namespace

TEST_F(Layout, TimedOutStepKillsChildAndGrandchildWithTheStepMessage) {
  Context ctx = portable();
  ctx.step_timeout = 1;
  const fs::path pid_file = root_ / "grandchild.pid";
  const auto start = std::chrono::steady_clock::now();
  try {
    // The shell is the child and the background sleep the grandchild. As the command starts with
    // the interpreter, the step is named after the next argument, "-c".
    run(ctx, {"/bin/sh", "-c", "sleep 5 & echo $! > '" + pid_file.string() + "'; wait"});
    FAIL() << "no time-out";
  } catch (const tb::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "El paso \u00ab-c\u00bb super\u00f3 los 1s y se cancel\u00f3. Revisa el log del motor.");
  }
  // Less than the 5 s sleep, so the runner did not wait for the grandchild to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  const pid_t grandchild = std::stoi(read(pid_file));
  // The kill may take a moment to show, so this polls for about a second. That ends some 3.5 s
  // after the start at the latest, before the sleep would have ended by itself.
  for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(grandchild));
  EXPECT_STREQ(_timed_out("TBRhythmAnalysis", 900).what(),
               "El paso \u00abTBRhythmAnalysis\u00bb super\u00f3 los 900s y se cancel\u00f3. Revisa el log del motor.");
}

TEST_F(Layout, RunChecksTheExitStatusAndSetsTheKitPathOnlyOnTheNativeRoute) {
  try {
    run(portable(), {"/bin/sh", "-c", "exit 3"});
    FAIL() << "no error";
  } catch (const tb::process::CalledProcessError& e) {
    EXPECT_EQ(e.exit_status(), 3);
  }
  // A program that cannot be started is a different error from one that ran and failed.
  EXPECT_THROW(run(portable(), {(root_ / "app/bin/missing").string()}), tb::process::StartError);

  const fs::path tool = root_ / "standins" / "probe";
  standin(tool);
  run(portable(), {tool.string(), "x"});
  EXPECT_EQ(log("probe"), args({tool.string(), "x"}) + "cwd:" + (root_ / "work").string() +
                              "\ndyld:/engine/own/value\n");
  const Context nat = native();
  // The same command on the native route differs only in the kit path, which now points into the
  // runtime root.
  run(nat, {tool.string(), "x"});
  EXPECT_EQ(log("probe"), args({tool.string(), "x"}) + "cwd:" + (root_ / "work").string() + "\ndyld:" +
                              (nat.runtime_root / "Frameworks").string() + "\n");
}

TEST_F(Layout, FreshnessFollowsModificationTimes) {
  const fs::path artifact = root_ / "notes.json", audio = root_ / "audio.mp3", script = root_ / "TBAuroraGridRenderer.py";
  write(audio, "a");
  const auto base = fs::last_write_time(audio);
  EXPECT_FALSE(is_fresh(artifact, {audio}));
  write(artifact, "{}");
  // Times are set by hand relative to the audio's, so the result does not depend on how fast the
  // files are written: audio at 0 s, artifact at 10 s, script at 99 s.
  fs::last_write_time(artifact, base + 10s);
  write(script, "x");
  fs::last_write_time(script, base + 99s);
  EXPECT_TRUE(is_fresh(artifact, {audio}));
  EXPECT_FALSE(is_fresh(artifact, {audio, script}));
  // An absent source cannot make an artifact stale.
  EXPECT_TRUE(is_fresh(artifact, {audio, root_ / "absent.py"}));
  EXPECT_TRUE(is_fresh(artifact));
  EXPECT_FALSE(is_fresh(root_ / "absent.json"));
  fs::last_write_time(script, base + 10s);
  EXPECT_TRUE(is_fresh(artifact, {script}));  // equal times are fresh
  // Links are followed: a dangling link is a missing artifact or source.
  fs::create_symlink(root_ / "gone", root_ / "dangling");
  EXPECT_FALSE(is_fresh(root_ / "dangling"));
  EXPECT_TRUE(is_fresh(artifact, {root_ / "dangling"}));
  fs::create_symlink(script, root_ / "link-to-script");
  // Only the link's target becomes newer than the artifact (20 s against 10 s); the link's own
  // time stays older, so a stale result proves that the link was followed.
  fs::last_write_time(script, base + 20s);
  EXPECT_FALSE(is_fresh(artifact, {root_ / "link-to-script"}));
}

TEST_F(Layout, ComponentsAreFoundAsSourceOrCompiled) {
  const fs::path app = root_ / "app";
  try {
    python_component(app, "engine/TBVocalTranscriber.py");
    FAIL() << "no error";
  } catch (const tb::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Engine component is unavailable: engine/TBVocalTranscriber.py");
  }
  // Only the compiled file exists at this point, so it is the one returned; once the source is
  // written below, the source wins.
  write(app / "engine/TBVocalTranscriber.pyc", "");
  EXPECT_EQ(python_component(app, "engine/TBVocalTranscriber.py"), app / "engine/TBVocalTranscriber.pyc");
  write(app / "engine/TBVocalTranscriber.py", "");
  EXPECT_EQ(python_component(app, "engine/TBVocalTranscriber.py"), app / "engine/TBVocalTranscriber.py");
}

TEST_F(Layout, ConversionCommandLinesPerRoute) {
  standin(root_ / "standins" / "ffmpeg", "echo noise");
  standin(root_ / "standins" / "afconvert", "echo noise");
  const fs::path out = root_ / "out.wav";
  convert_wav(portable(), audio_, out, 44100, 2);
  // The step asks for plain "ffmpeg"; the full path in the log shows that it was found through the
  // PATH of the context. The working folder is the test's own, because convert_wav sets none.
  EXPECT_EQ(log("ffmpeg"), args({root_ / "standins" / "ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-i",
                                 audio_.string(), "-ac", "2", "-ar", "44100", "-sample_fmt", "s16", "-f", "wav",
                                 out.string()}) +
                               "cwd:" + fs::current_path().string() + "\ndyld:/engine/own/value\n");
  const Context nat = native();
  convert_wav(nat, audio_, out, 11025, 1);
  // The converter gets the engine's environment unchanged, without the kit path.
  EXPECT_EQ(log("afconvert"), args({(root_ / "standins" / "afconvert").string(), audio_.string(), out.string(), "-f",
                                    "WAVE", "-d", "LEI16@11025", "-c", "1"}) +
                                  "cwd:" + fs::current_path().string() + "\ndyld:/engine/own/value\n");
  EXPECT_THROW(convert_wav(portable(), audio_, out, 0, 1), tb::ValueError);
}

TEST_F(Layout, SlowConverterEndsWithTheConversionTimeout) {
  // exec puts the sleep in place of the shell, so the child that runs out of time is the sleep
  // itself.
  write_program(root_ / "standins" / "afconvert", "exec sleep 5\n");
  Context ctx = native();
  ctx.step_timeout = 1;
  try {
    convert_wav(ctx, audio_, root_ / "out.wav", 44100, 2);
    FAIL() << "no time-out";
  } catch (const tb::RuntimeError& e) {
    // Conversions are named by a fixed text, not by the converter's file name.
    EXPECT_STREQ(e.what(),
                 "El paso \u00abaudio conversion\u00bb super\u00f3 los 1s y se cancel\u00f3. Revisa el log del motor.");
  }
}

TEST_F(Layout, RealFfmpegWritesPcm16WavOfTheRequestedShape) {
  // A 0.5 s stereo 48 kHz float tone as the source.
  const fs::path source = root_ / "tone.wav";
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(source.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr);
  // 48000 values are 24000 stereo frames, half a second at 48 kHz. The integer i / 2 gives both
  // channels of a frame the same sample.
  std::vector<float> frames(48000);
  for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = 0.5f * static_cast<float>(std::sin(static_cast<double>(i / 2) * 0.05));
  sf_writef_float(file, frames.data(), 24000);
  sf_close(file);

  Context ctx = portable();
  ctx.env["PATH"] = "/usr/bin:/bin";
  for (const auto& [rate, channels] : {std::pair{11025, 1}, std::pair{44100, 2}}) {
    const fs::path target = root_ / ("out-" + std::to_string(rate) + ".wav");
    convert_wav(ctx, source, target, rate, channels);
    SF_INFO got{};
    SNDFILE* result = sf_open(target.c_str(), SFM_READ, &got);
    ASSERT_NE(result, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(got.samplerate, rate);
    EXPECT_EQ(got.channels, channels);
    EXPECT_EQ(got.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // Half a second within 1% of the rate: 5512.5 frames give or take 110 at 11025 Hz, 22050 give
    // or take 441 at 44100 Hz. Resampling need not give an exact count.
    EXPECT_NEAR(static_cast<double>(got.frames), rate * 0.5, rate * 0.01);
    sf_close(result);
  }
  // An unreadable input is a failed child, not a time-out, and says so without
  // the converter's command line and its paths.
  try {
    convert_wav(ctx, audio_, root_ / "bad.wav", 44100, 1);
    ADD_FAILURE() << "converted " << audio_;
  } catch (const tb::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "The file " + tb::json_quote(audio_.filename().string()) + " is not audio that ffmpeg can read");
  }
}

TEST_F(Layout, BeatGridNativeToolRunsAloneWithTheKitRoot) {
  const fs::path tool = root_ / "app/bin/TBRhythmAnalysis";
  // The tool's arguments are runtime root, audio and grid, so $3 is the file to write.
  standin(tool, "echo '{\"beats\": []}' > \"$3\"\n");
  standin(root_ / "standins" / "afconvert");
  const Context ctx = native();
  const fs::path metro = root_ / "out" / "metro.json";
  fs::create_directories(metro.parent_path());
  rhythm_analyze(ctx, audio_, metro);
  EXPECT_EQ(log("TBRhythmAnalysis"), args({tool.string(), ctx.runtime_root.string(), audio_.string(), metro.string()}) +
                                         "cwd:" + ctx.work.string() + "\ndyld:" +
                                         (ctx.runtime_root / "Frameworks").string() + "\n");
  EXPECT_EQ(read(metro), "{\"beats\": []}\n");
  // An empty log means the converter did not run: the tool takes the uploaded audio directly.
  EXPECT_EQ(log("afconvert"), "");
}

TEST_F(Layout, KitToolTimeoutIsNamedAfterTheTool) {
  write_program(root_ / "app/bin/TBRhythmAnalysis", "exec sleep 5\n");
  Context ctx = native();
  ctx.step_timeout = 1;
  try {
    // The tool is not the interpreter, so the message takes the name from the command's first
    // entry.
    rhythm_analyze(ctx, audio_, root_ / "metro.json");
    FAIL() << "no time-out";
  } catch (const tb::RuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "El paso \u00abTBRhythmAnalysis\u00bb super\u00f3 los 1s y se cancel\u00f3. Revisa el log del motor.");
  }
}

TEST_F(Layout, BeatGridScriptRouteConvertsThenRunsTheTracker) {
  standin(root_ / "standins" / "afconvert", "echo wav > \"$2\"\n");
  standin(root_ / "standins" / "ffmpeg", "for last; do :; done; echo wav > \"$last\"\n");
  standin(root_ / "app/bin/TBRhythmAnalysis");
  const fs::path script = root_ / "app/engine/TBRhythmTracker.py";
  // Run by the interpreter (/bin/sh here): record, check the WAV exists, write the grid.
  standin(script, "test -f \"$2\" && echo '{\"beats\": [{\"t\": 0.5}]}' > \"$4\"\n");
  const fs::path metro = root_ / "metro.json";

  const Context nat = native();
  // Without the tool, the native route falls back to the script.
  fs::remove(root_ / "app/bin/TBRhythmAnalysis");
  rhythm_analyze(nat, audio_, metro);
  const std::string afconvert = log("afconvert");
  EXPECT_NE(afconvert.find(args({"-f", "WAVE", "-d", "LEI16@44100", "-c", "2"})), std::string::npos) << afconvert;
  const std::string tracker = log("TBRhythmTracker.py");
  // The tracker runs through run(), so on the native route it gets the kit path, which the
  // converter does not.
  EXPECT_NE(tracker.find("dyld:" + (nat.runtime_root / "Frameworks").string()), std::string::npos) << tracker;
  EXPECT_EQ(read(metro), "{\"beats\": [{\"t\": 0.5}]}\n");

  // Portable: the tool is not looked at even when it exists.
  standin(root_ / "app/bin/TBRhythmAnalysis");
  fs::remove(metro);
  rhythm_analyze(portable(), audio_, metro);
  EXPECT_EQ(log("TBRhythmAnalysis"), "");
  EXPECT_NE(log("ffmpeg").find(args({"-ac", "2", "-ar", "44100"})), std::string::npos);
  const std::string portable_tracker = log("TBRhythmTracker.py");
  // Nothing but the script's path comes before --audio, as the interpreter itself does not show up
  // in $0 or the arguments.
  EXPECT_EQ(portable_tracker.substr(0, portable_tracker.find("arg:--audio")), args({script.string()}));
  EXPECT_NE(portable_tracker.find("arg:--out\narg:" + metro.string() + "\n"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

TEST_F(Layout, BeatGridFailuresLeaveNoTemporaryFolder) {
  // Writes no WAV but exits with 0, and convert_wav goes by the exit status, so the step gets as
  // far as looking for the tracker.
  standin(root_ / "standins" / "ffmpeg");
  try {
    rhythm_analyze(portable(), audio_, root_ / "metro.json");
    FAIL() << "no error";
  } catch (const tb::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Engine component is unavailable: engine/TBRhythmTracker.py");
  }
  EXPECT_NE(log("ffmpeg"), "");  // the conversion ran first
  // Shell text in a .pyc works because the interpreter here is /bin/sh. This makes the second
  // failure come from the script itself.
  write(root_ / "app/engine/TBRhythmTracker.pyc", "exit 7\n");
  EXPECT_THROW(rhythm_analyze(portable(), audio_, root_ / "metro.json"), tb::process::CalledProcessError);
  // Neither failure, the missing script or the failed one, left its temporary folder behind.
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

TEST_F(Layout, ChordTimelinePortableScriptIgnoresTheChordService) {
  standin(root_ / "standins" / "ffmpeg");
  standin(root_ / "app/portable/TBChordDecoder.py",
          "printf '{\"events\": [{\"t\": 0.0, \"chord\": \"C\"},\\r\\n {\"t\": 61.19, \"chord\": \"F7\"}]}'\n");
  Context ctx = portable();
  ctx.env["TABULETTE_CHORD_SERVER"] = "http://127.0.0.1:1";
  const fs::path metro = root_ / "metro.json";
  // 61.19 s is one minute and 1.19 s, written as "01:01.19". The line break with a carriage return
  // inside the JSON does no harm.
  EXPECT_EQ(harmony_timeline(ctx, audio_, metro), "00:00.00  C\n01:01.19  F7\n");
  const std::string decoder = log("TBChordDecoder.py");
  // Only the start of the folder's name is compared, since the rest differs from run to run.
  EXPECT_NE(decoder.find("arg:--audio\narg:" + (root_ / "tmp").string() + "/tabulette-chords-"), std::string::npos);
  EXPECT_NE(decoder.find("/audio.wav\narg:--metro\narg:" + metro.string() + "\ncwd:" + ctx.work.string()),
            std::string::npos) << decoder;
  EXPECT_NE(log("ffmpeg").find(args({"-ac", "1", "-ar", "44100"})), std::string::npos);
  harmony_timeline(ctx, audio_);
  EXPECT_EQ(log("TBChordDecoder.py").find("--metro"), std::string::npos);
  // A temporary area that cannot be used gives way to the next candidate.
  ctx.env["TMPDIR"] = (root_ / "no-such-folder").string();
  // TMPDIR now names a missing folder, so the WAV has to end up in TEMP, the second candidate.
  ctx.env["TEMP"] = (root_ / "tmp").string();
  harmony_timeline(ctx, audio_);
  EXPECT_NE(log("TBChordDecoder.py").find("arg:" + (root_ / "tmp").string() + "/tabulette-chords-"), std::string::npos);

  write_program(root_ / "app/portable/TBChordDecoder.py", "echo 'not json'\n");
  // Output that is not JSON is a ValueError even though the script exits with 0; a failed exit
  // status is reported before the output is looked at.
  EXPECT_THROW(harmony_timeline(ctx, audio_), tb::ValueError);
  write_program(root_ / "app/portable/TBChordDecoder.py", "exit 2\n");
  EXPECT_THROW(harmony_timeline(ctx, audio_), tb::process::CalledProcessError);
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

TEST_F(Layout, ChordTimelineNativeToolOutputIsTheTimeline) {
  const fs::path tool = root_ / "app/bin/TBHarmonyAnalysis";
  standin(tool, "printf '00:00.00  Am\\r\\n00:02.50  C\\n'\n");
  Context ctx = native();
  // White space only, including the separators and non-ASCII spaces that strip() removes: no chord service.
  ctx.env["TABULETTE_CHORD_SERVER"] = " \t\x1c\x1f\xc2\x85\xc2\xa0\xe2\x80\xa8\xe3\x80\x80 ";
  // The carriage return is gone from the result. A beat grid is passed in, yet the log checked
  // next has no trace of it.
  EXPECT_EQ(harmony_timeline(ctx, audio_, root_ / "metro.json"), "00:00.00  Am\n00:02.50  C\n");
  EXPECT_EQ(log("TBHarmonyAnalysis"), args({tool.string(), ctx.runtime_root.string(), audio_.string()}) + "cwd:" +
                                          ctx.work.string() + "\ndyld:" +
                                          (ctx.runtime_root / "Frameworks").string() + "\n");
  // Output that is not UTF-8 text is a decoding error, not a timeline.
  write_program(tool, "printf '00:00.00  A\\377m\\n'\n");
  // Octal 377 is the byte 0xFF, which does not occur in UTF-8.
  EXPECT_THROW(harmony_timeline(ctx, audio_), tb::ValueError);
  fs::remove(tool);
  // Chords have no script to fall back on here, so a missing tool is a start error, unlike in the
  // beat grid step.
  EXPECT_THROW(harmony_timeline(ctx, audio_), tb::process::StartError);
}
