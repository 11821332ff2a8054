/*
 * Checks the stem separation step, the route wrapper around it and the progress ticker, with a
 * shell script as the separator's interpreter. The script logs its arguments and part of its
 * environment, so tests can compare the exact command line and count runs; STANDIN_ variables in
 * the Context make it slow, incomplete or failing. Reuse is tested by changing the stems, the
 * overlap marker or the audio's time between two calls. The route and ticker tests depend on real
 * time, with waits chosen around a tick of about half a second.
 */
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "detail/step_helpers.h"
#include "tb/pipeline.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tb::pipeline;

namespace {

using test_files::error_of;
using test_files::read;
using test_files::write;
using test_files::write_program;

// Writes silence lasting frames / rate seconds, so 180000 frames at 1000 Hz make 180 s. The ASSERT
// ends this helper only, not the test that called it.
void write_wav(const fs::path& path, int rate, std::size_t frames) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  // The vector starts out as zeros, and with one channel a frame is one sample, so its size
  // matches the frame count passed on.
  const std::vector<short> zeros(frames);
  sf_writef_short(f, zeros.data(), static_cast<sf_count_t>(frames));
  sf_close(f);
}

// A work folder with a song folder, a models folder with the separator's
// description, a stand-in converter on PATH and a stand-in interpreter that
// plays the separator: it logs one line per run (its arguments, working folder,
// TORCH_FORCE_NO_WEIGHTS_ONLY_LOAD and PYTHONPATH), sleeps STANDIN_SLEEP seconds and
// writes every stem but STANDIN_SKIP.
class Stems : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tb-stems-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside the string, so it needs a writable buffer. canonical
    // resolves links in the temporary path; without it the working folder that the script logs
    // could differ from root_.
    root_ = fs::canonical(::mkdtemp(pattern.data()));
    out_ = root_ / "work" / "outputs" / "song";
    fs::create_directories(out_);
    // separate_stems checks just that this file exists, so its content does not matter here.
    write(root_ / "models" / "demucs" / "htdemucs.yaml", "models: [x]\n");
    audio_ = root_ / "work" / "inputs" / "song.mp3";
    write(audio_, "not really audio");
    write_program(root_ / "bin" / "ffmpeg", "for a; do last=$a; done; echo wav > \"$last\"\n");
    // ${20} is the folder after -o: "-m demucs" takes places 1 and 2, and so on up to "-o" at 19.
    // Adding or removing an argument before it in separate_stems breaks this script. The braces
    // matter, since $20 would mean $2 followed by a 0. The log line is written before the sleep,
    // so a run that is cut off still counts, and the exit status comes last, so a failing run can
    // leave all its stems behind.
    write_program(root_ / "bin" / "separator",
            "echo \"$* cwd=$(pwd) torch=$TORCH_FORCE_NO_WEIGHTS_ONLY_LOAD path=$PYTHONPATH\" >> '" + log_path().string() + "'\n"
            "sleep \"${STANDIN_SLEEP:-0}\"\n"
            "mkdir -p \"${20}/htdemucs\"\n"
            "for s in vocals drums bass other; do [ \"$s\" = \"$STANDIN_SKIP\" ] || echo \"$s\" > \"${20}/htdemucs/$s.wav\"; done\n"
            "exit \"${STANDIN_EXIT:-0}\"\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path log_path() const { return root_ / "separator.log"; }
  std::vector<std::string> runs() const { return test_files::lines(log_path()); }

  // TABULETTE_DEVICE is set so that demucs_device returns before it asks for CUDA or Metal, which
  // keeps the logged command line the same on any machine.
  Context context() const {
    Context ctx;
    ctx.app = root_ / "app";
    ctx.work = root_ / "work";
    ctx.models = root_ / "models";
    ctx.portable = true;
    ctx.env = {{"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"}, {"TABULETTE_DEVICE", "cpu"}};
    ctx.interpreter = (root_ / "bin" / "separator").string();
    return ctx;
  }

  fs::path root_, out_, audio_;
};

// Moves the time back from its present value, so calls on the same file add up.
void age(const fs::path& path, std::chrono::seconds by) {
  fs::last_write_time(path, fs::last_write_time(path) - by);
}

}  // namespace

TEST_F(Stems, RunsTheSeparatorOnceWithItsCommandLineAndMarksTheOverlap) {
  const Context ctx = context();
  const StemMap stems = separate_stems(ctx, audio_, out_);

  const fs::path root = out_ / "demucs";
  ASSERT_EQ(runs().size(), 1u);
  // No overlap is passed, so the 0.1 is the default. The environment has no PYTHONPATH, so the
  // path is the engine's folder alone, without a colon; the folder need not exist.
  EXPECT_EQ(runs()[0], "-m demucs -n htdemucs --repo " + (root_ / "models" / "demucs").string() +
                           " -d cpu --shifts 0 --overlap 0.1 --segment 7 -j 1 --filename {stem}.{ext} -o " +
                           root.string() + " " + (out_ / "demucs-input.wav").string() +
                           " cwd=" + (root_ / "work").string() + " torch=1 path=" + (root_ / "app" / "engine").string());
  // The order counts in this comparison, and it follows DEMUCS_STEMS.
  const StemMap expected = {{"vocals", root / "htdemucs" / "vocals.wav"},
                            {"drums", root / "htdemucs" / "drums.wav"},
                            {"bass", root / "htdemucs" / "bass.wav"},
                            {"other", root / "htdemucs" / "other.wav"}};
  EXPECT_EQ(stems, expected);
  // The marker holds the same text that was passed as --overlap, and it is written after the stems
  // were found, so its presence means a complete run.
  EXPECT_EQ(read(root / "overlap.txt"), "0.1");
  EXPECT_FALSE(fs::exists(out_ / "demucs-input.wav"));
}

TEST_F(Stems, RelativeFoldersStillReachTheSeparatorThatRunsInTheWorkFolder) {
  const fs::path before = fs::current_path();
  // The current folder belongs to the whole process, so it must be put back on both ways out.
  // Inside the try block a failing EXPECT goes on to the restore, while a failing ASSERT would
  // return past it.
  fs::current_path(root_);
  try {
    const StemMap stems = separate_stems(context(), "work/inputs/song.mp3", "work/outputs/song");
    // The returned paths keep the relative form of the arguments; just the ones handed to the
    // child are made absolute, because it runs in the work folder.
    EXPECT_EQ(stems.front().second, fs::path("work/outputs/song/demucs/htdemucs/vocals.wav"));
  } catch (...) {
    fs::current_path(before);
    throw;
  }
  fs::current_path(before);
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_NE(runs()[0].find(" -o " + (out_ / "demucs").string() + " " + (out_ / "demucs-input.wav").string()),
            std::string::npos) << runs()[0];
  EXPECT_EQ(read(out_ / "demucs" / "overlap.txt"), "0.1");
}

TEST_F(Stems, ReusesFreshStemsWithAtLeastTheOverlapAskedAndRunsAgainOtherwise) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> change;
    double overlap;
    bool runs;
    const char* marker_after;
  };
  // Each case starts from stems made with 0.25. A marker of 0.25 serves a request for 0.1 but not
  // for 0.5. "abc" and the invalid byte after 0.9 count as no marker, although 0.9 alone would be
  // enough. " 0.3\n" is trimmed and reads as 0.3, and it stays as it is because reuse does not
  // rewrite the marker.
  const std::vector<Case> cases = {
      {"same overlap", [](const fs::path&) {}, 0.25, false, "0.25"},
      {"smaller overlap", [](const fs::path&) {}, 0.1, false, "0.25"},
      {"larger overlap", [](const fs::path&) {}, 0.5, true, "0.5"},
      {"newer audio", [&](const fs::path&) { fs::last_write_time(audio_, fs::file_time_type::clock::now() + 10s); },
       0.25, true, "0.25"},
      {"marker with letters", [](const fs::path& root) { write(root / "overlap.txt", "abc"); }, 0.25, true, "0.25"},
      {"marker not UTF-8", [](const fs::path& root) { write(root / "overlap.txt", "0.9\xff"); }, 0.25, true, "0.25"},
      {"marker with blanks", [](const fs::path& root) { write(root / "overlap.txt", " 0.3\n"); }, 0.25, false, " 0.3\n"},
      {"marker missing", [](const fs::path& root) { fs::remove(root / "overlap.txt"); }, 0.25, true, "0.25"},
      {"stem deleted", [](const fs::path& root) { fs::remove(root / "htdemucs" / "drums.wav"); }, 0.25, true, "0.25"},
  };
  const Context ctx = context();
  const fs::path root = out_ / "demucs";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the stems forces the first run of the case, and removing the log makes its count
    // start again from zero.
    fs::remove_all(root);
    fs::remove(log_path());
    // Also undoes the "newer audio" case, which leaves the song 10 s in the future: 100 s back
    // from there puts it about 90 s in the past.
    age(audio_, 100s);  // the song is older than any stem made from it
    separate_stems(ctx, audio_, out_, 0.25);
    ASSERT_EQ(runs().size(), 1u);
    c.change(root);
    const StemMap stems = separate_stems(ctx, audio_, out_, c.overlap);
    EXPECT_EQ(runs().size(), c.runs ? 2u : 1u);
    EXPECT_EQ(read(root / "overlap.txt"), c.marker_after);
    EXPECT_EQ(stems.size(), 4u);
  }
}

TEST_F(Stems, FailuresNameTheirCauseAndLeaveNoMarker) {
  Context ctx = context();
  // No model: nothing is touched.
  write(out_ / "demucs" / "overlap.txt", "0.1");
  // The model check comes before the old output is deleted, so the marker written above must
  // survive this failure.
  ctx.models = root_ / "no-models";
  EXPECT_EQ(error_of([&] { separate_stems(ctx, audio_, out_); }), "Bundled Demucs htdemucs model is unavailable");
  EXPECT_TRUE(fs::exists(out_ / "demucs" / "overlap.txt"));
  EXPECT_TRUE(runs().empty());

  ctx = context();
  // The script exits with 0 here, so the failure is found by looking for each stem after the run.
  // The old marker went when the output folder was cleared, and the new one is written last, so
  // the next call cannot reuse this partial set.
  ctx.env["STANDIN_SKIP"] = "other";
  EXPECT_EQ(error_of([&] { separate_stems(ctx, audio_, out_); }), "Demucs did not produce the other stem");
  EXPECT_FALSE(fs::exists(out_ / "demucs" / "overlap.txt"));

  ctx = context();
  // All four stems exist after this run, yet the exit status alone must make it fail.
  ctx.env["STANDIN_EXIT"] = "3";
  const std::string failed = error_of<tb::process::CalledProcessError>([&] { separate_stems(ctx, audio_, out_); });
  EXPECT_NE(failed.find("'demucs'"), std::string::npos) << failed;
  EXPECT_NE(failed.find("exit status 3"), std::string::npos) << failed;
  EXPECT_FALSE(fs::exists(out_ / "demucs" / "overlap.txt"));
  EXPECT_TRUE(fs::exists(out_ / "demucs-input.wav"));  // kept after a failed run

  ctx = context();
  ctx.step_timeout = 1;
  ctx.env["STANDIN_SLEEP"] = "5";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { separate_stems(ctx, audio_, out_); }),
            "El paso \u00abdemucs\u00bb super\u00f3 los 1s y se cancel\u00f3. Revisa el log del motor.");
  // The script would sleep for 5 s, so ending within 3 s shows that the step was cut off at its 1
  // s limit and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(Stems, NativeRouteTakesTheSeparatorInterpreterFromTheEnvironment) {
  Context ctx = context();
  ctx.portable = false;
  write_program(root_ / "bin" / "afconvert", "echo wav > \"$2\"\n");
  ctx.afconvert = root_ / "bin" / "afconvert";
  // Starting this path would fail, so the run below succeeds only if the program named in the
  // environment is used.
  ctx.interpreter = "/nonexistent/engine-python";
  ctx.env["TABULETTE_DEMUCS_PYTHON"] = (root_ / "bin" / "separator").string();
  ctx.env["PYTHONPATH"] = "/their/site";
  separate_stems(ctx, audio_, out_);
  ASSERT_EQ(runs().size(), 1u);
  // The chosen interpreter keeps its own search path: the engine's entry is not put before it.
  EXPECT_TRUE(runs()[0].ends_with(" path=/their/site")) << runs()[0];
  // The engine's own interpreter finds the engine's entry first, before what the path held.
  ctx.env.erase("TABULETTE_DEMUCS_PYTHON");
  // The program now equals the Context's interpreter, which is what makes separate_stems put the
  // engine's folder in front of the existing PYTHONPATH, joined by a colon.
  ctx.interpreter = (root_ / "bin" / "separator").string();
  // The stems of the first call are still fresh and would be reused, leaving the log at one line.
  fs::remove_all(out_ / "demucs");
  separate_stems(ctx, audio_, out_);
  ASSERT_EQ(runs().size(), 2u);
  EXPECT_TRUE(runs()[1].ends_with(" path=" + (root_ / "app" / "engine").string() + ":/their/site")) << runs()[1];
  ctx.interpreter = "/nonexistent/engine-python";
  // The portable route always uses the engine's own interpreter.
  ctx.portable = true;
  fs::remove_all(out_ / "demucs");
  // With the stems removed, the call has to start the interpreter, and a path that does not exist
  // gives StartError, not a failed exit status.
  EXPECT_THROW(separate_stems(ctx, audio_, out_), tb::process::StartError);
}

TEST_F(Stems, DeviceComesFromTheSettingsInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string device;
  };
  // An empty value counts as unset, so the second case falls through to the next variable. A value
  // such as "xyz" is returned as it is, without a check against known devices.
  const std::vector<Case> cases = {
      {{{"TABULETTE_DEVICE", "cpu"}, {"TABULETTE_DEMUCS_DEVICE", "cuda"}}, "cpu"},
      {{{"TABULETTE_DEVICE", ""}, {"TABULETTE_DEMUCS_DEVICE", "mps"}}, "mps"},
      {{{"TABULETTE_DEVICE", "xyz"}}, "xyz"},
      {{{"TABULETTE_DEMUCS_DEVICE", ""}}, "cpu"},  // this machine has neither CUDA nor Metal
  };
  for (const Case& c : cases) {
    Context ctx = context();
    // Replaces the whole environment. The fixture's own TABULETTE_DEVICE would otherwise decide
    // the last case before detection is reached.
    ctx.env = c.env;
    EXPECT_EQ(demucs_device(ctx), c.device);
  }
}

TEST_F(Stems, StemsRouteStepPublishesTicksWhileTheSeparatorRunsAndServesThePaths) {
  Context ctx = context();
  // Long enough for two ticks half a second apart, at about 0.5 s and 1.0 s.
  ctx.env["STANDIN_SLEEP"] = "1.4";
  tb::engine::JobStatusStore store;
  std::vector<tb::engine::JobStatus> seen;
  std::atomic<bool> finished = false;
  // Keeps a record only when it differs from the last one seen. The watcher thread has the list to
  // itself until it is joined, and the test calls this again only afterwards, so the list needs no
  // lock.
  const auto look = [&] {
    if (auto record = store.get_job_status("job"); record && (seen.empty() || !(seen.back() == *record)))
      seen.push_back(*record);
  };
  std::thread watcher([&] {
    while (!finished) {
      look();
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  ServedStems served;
  try {
    served = separate_all_stems(ctx, audio_, out_, "job", store);
  } catch (...) {
    // A std::thread destroyed while still joinable ends the process, so the watcher is stopped and
    // joined before the error goes on.
    finished = true;
    watcher.join();
    throw;
  }
  finished = true;
  watcher.join();
  // The watcher may stop between its last poll and the final status, so one more look picks that
  // status up.
  look();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Each address is the song folder's name plus the stem's path relative to that folder, so no
  // part of the disk path above it is served.
  const ServedStems expected = {{"vocals", "/outputs/song/demucs/htdemucs/vocals.wav"},
                                {"drums", "/outputs/song/demucs/htdemucs/drums.wav"},
                                {"bass", "/outputs/song/demucs/htdemucs/bass.wav"},
                                {"other", "/outputs/song/demucs/htdemucs/other.wav"}};
  EXPECT_EQ(served, expected);
  ASSERT_GE(seen.size(), 4u);  // the first status, at least two ticks, the last status
  EXPECT_EQ(seen.front(), (tb::engine::JobStatus{"Separando las pistas", 0.2, 3}));
  EXPECT_EQ(seen.back(), (tb::engine::JobStatus{"Pistas listas", 0.96, 5}));
  // The song cannot be read, so the estimate is 60 s: each tick lies on
  // 0.2 + 0.72 * elapsed / 60, rising, and none comes after the run.
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].status, "Separando las pistas");
    EXPECT_EQ(seen[i].step, 3);
    EXPECT_GT(seen[i].progress, seen[i - 1].progress);
    EXPECT_LE(seen[i].progress, 0.2 + 0.72 * took / 60.0);
    EXPECT_GE(seen[i].progress, 0.2 + 0.72 * 0.5 * static_cast<double>(i) / 60.0);
  }
  // Longer than one tick, so a ticker still running would have replaced the final status by now.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(*store.get_job_status("job"), (tb::engine::JobStatus{"Pistas listas", 0.96, 5}));
}

TEST_F(Stems, StemsRouteStepStopsItsTickerBeforeAnErrorLeaves) {
  Context ctx = context();
  ctx.env["STANDIN_SLEEP"] = "0.6";
  ctx.env["STANDIN_SKIP"] = "bass";
  tb::engine::JobStatusStore store;
  EXPECT_THROW(separate_all_stems(ctx, audio_, out_, "job", store), tb::RuntimeError);
  const auto after_error = store.get_job_status("job");
  ASSERT_TRUE(after_error);
  // The wrapper records no error status of its own: the last text is still that of the running
  // step. Reporting the failure is left to the caller, whose part the next call plays.
  EXPECT_EQ(after_error->status, "Separando las pistas");
  store.set_job_status("job", "Error: Demucs did not produce the bass stem", 1.0, 5);
  // Waits past one more tick; a ticker that outlived the error would write its own text over the
  // message.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(store.get_job_status("job")->status, "Error: Demucs did not produce the bass stem");
}

TEST(Tickers, CurvesAndEstimates) {
  // Half of the estimate has passed: 0.2 + 0.72 * 10 / 20 = 0.56.
  EXPECT_DOUBLE_EQ(ticker_progress(STEMS_TICKER, 10.0, 20.0), 0.56);
  EXPECT_DOUBLE_EQ(ticker_progress(SECTIONS_TICKER, 9.0, 45.0), 0.264);
  for (const auto& curve : {STEMS_TICKER, SECTIONS_TICKER}) {
    // Compares exact doubles, and the expected value lies a hair under 0.92, so a changed order of
    // the arithmetic can fail this check even when the curve is the same.
    EXPECT_EQ(ticker_progress(curve, 100.0, 10.0), 0.9199999999999999);  // past the estimate it stays
    EXPECT_LE(ticker_progress(curve, 1e9, 1.0), TICKER_CAP);
    EXPECT_DOUBLE_EQ(ticker_progress(curve, 0.0, 10.0), curve.base);
  }

  std::string pattern = (fs::temp_directory_path() / "tb-ticker-test-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  struct Case {
    double seconds;  // < 0: not audio
    double stems, sections;
  };
  // The expected figures fit a ninth of the length for stems, at least 10 s, and a quarter for
  // sections, at least 20 s. So 180 s gives 20 and 45, while 45 s would give 5 and 11.25 and gets
  // the minimums. A file that cannot be read as audio gets fixed estimates of 60 and 90.
  for (const Case& c : {Case{45, 10, 20}, Case{180, 20, 45}, Case{900, 100, 225}, Case{-1, 60, 90}}) {
    const fs::path song = dir / ("song" + std::to_string(c.seconds) + ".wav");
    if (c.seconds < 0) write(song, "not audio");
    else write_wav(song, 1000, static_cast<std::size_t>(c.seconds * 1000));
    EXPECT_DOUBLE_EQ(estimate_seconds(STEMS_TICKER, song), c.stems) << c.seconds;
    EXPECT_DOUBLE_EQ(estimate_seconds(SECTIONS_TICKER, song), c.sections) << c.seconds;
  }
  fs::remove_all(dir);
}

TEST(Tickers, ShortWorkPublishesNothingAndAFailingPublishEndsOnlyTheTicker) {
  int published = 0;
  {
    // The block ends after 50 ms, before the first tick is due, and leaving it joins the ticker.
    // The plain int is read only after that, so it needs no atomic.
    ProgressTicker ticker(STEMS_TICKER, 10.0, [&](const std::string&, double, std::int64_t) { ++published; });
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(published, 0);

  std::atomic<int> calls = 0;
  // At 10 ms a tick, the 100 ms wait leaves room for several calls, but the first one throws and
  // must end the ticking, so the count stays at 1. The error has to be caught on the ticker's
  // thread, since one that escapes a std::thread ends the whole process.
  ProgressTicker failing(
      STEMS_TICKER, 10.0,
      [&](const std::string&, double, std::int64_t) {
        ++calls;
        throw tb::RuntimeError("store unavailable");
      },
      10ms);
  std::this_thread::sleep_for(100ms);
  failing.stop();
  failing.stop();  // a second stop is harmless
  EXPECT_EQ(calls.load(), 1);
}
