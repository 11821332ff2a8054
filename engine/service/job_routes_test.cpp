// End to end: the stems, sections and structure routes of the TBServer program
// on a loopback port, with the stand-in separator and section analyser.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "testing/engine_process.h"

using namespace tb::engine::test_process;

namespace {

// Each test starts its own Engine in the test body, because the environment differs from test to
// test. gtest destroys the body's locals before it calls TearDown, so the Engine object is gone
// before its folders are removed.
class JobRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    standins_.emplace(tb::pipeline::test_files::temporary_folder("tb-job-routes-"));
  }
  void TearDown() override { fs::remove_all(standins_->root()); }

  // The stand-in runs since the last call.
  std::vector<std::string> new_runs() {
    const std::vector<std::string> runs = standins_->runs();
    std::vector<std::string> added(runs.begin() + static_cast<std::ptrdiff_t>(seen_runs_), runs.end());
    seen_runs_ = runs.size();
    return added;
  }

  std::optional<RenderStandIns> standins_;
  // Moved forward by new_runs() alone; a case that skipped that call would leave its runs to be
  // counted against the next one.
  std::size_t seen_runs_ = 0;
};

// One job route request and what it must answer.
struct JobCase {
  // Shown through SCOPED_TRACE, so that a failure inside check names its case.
  const char* name;
  std::string file;    // upload file name; "" sends no audio part
  std::string marker;  // appended to the song, for the stand-ins
  std::string job;     // the job id sent; polled as the routes keep it
  int status;
  std::string answer;  // the whole body, or "~" and a part of its "error"
  Record last;         // "~" and the start of the status text
  std::vector<std::string> runs;
  std::vector<double> expected;  // the progress records, in order, some possibly unseen
};

// Compares one answer in four ways: the HTTP reply, the job's last record as the engine reports it
// now, the progress seen while the request ran, and the programs it started. The caller takes
// `runs` from new_runs() right after the request, so that they belong to this case.
void check(const JobCase& c, const Answer& answer, const Engine& engine, const std::vector<std::string>& runs) {
  EXPECT_EQ(answer.status, c.status) << answer.text;
  if (c.answer.starts_with("~")) {
    // A failed ASSERT returns from check only: the rest of this case is skipped, while the
    // caller's loop goes on to the next one.
    ASSERT_TRUE(answer.body.is_object() && answer.body.contains("error")) << answer.text;
    EXPECT_NE(answer.body["error"].get<std::string>().find(c.answer.substr(1)), std::string::npos) << answer.text;
  } else {
    // Text is compared, not parsed JSON, so key order, the space after each colon and comma, and
    // number formatting such as 0.0 are part of what is tested.
    EXPECT_EQ(answer.text, c.answer);
  }
  expect_last_record(engine, tb::engine::clean_job_id(c.job), c.last, answer.body.value("error", std::string("?")));
  // Polling can miss a short-lived record, so the values seen need only appear in the expected
  // order; they need not be complete.
  const std::vector<double> seen = progress_seen(answer);
  EXPECT_TRUE(in_order(seen, c.expected)) << ::testing::PrintToString(seen);
  EXPECT_EQ(runs, c.runs);
}

// One engine serves all the cases, and their order matters: the second relies on the stems left by
// the first, and the last takes the model away for good.
TEST_F(JobRoutes, StemsAnswerFourServedPathsAndReuseThem) {
  Engine engine(*standins_, "0");
  const std::string served = R"({"stems": {"vocals": "/outputs/stem_song_portable/demucs/htdemucs/vocals.wav", )"
                             R"("drums": "/outputs/stem_song_portable/demucs/htdemucs/drums.wav", )"
                             R"("bass": "/outputs/stem_song_portable/demucs/htdemucs/bass.wav", )"
                             R"("other": "/outputs/stem_song_portable/demucs/htdemucs/other.wav"}})";
  const Record ready{"Pistas listas", 0.96, 5};
  // Both successful cases expect the same progress list, so only the empty run list tells reuse
  // from a new separation. The failing cases end at 1.0 instead of 0.96, with the error text in
  // the job's record.
  const std::vector<JobCase> cases = {
      {"first separation", "Stem Song.wav", "", "stems-1", 200, served, ready, {"separator"}, {0.15, 0.16, 0.2, 0.96}},
      {"the same song again starts nothing", "Stem Song.wav", "", "stems.2", 200, served, ready, {}, {0.15, 0.16, 0.2, 0.96}},
      {"no audio part", "", "", "stems-3", 400, R"({"error": "No se recibi\u00f3 el archivo de audio"})",
       {"Error: No se recibi\u00f3 el archivo de audio", 1.0, 5}, {}, {0.15, 0.16, 1.0}},
      {"no separator model", "Other Song.wav", "", "stems-4", 500,
       R"({"error": "Bundled Demucs htdemucs model is unavailable"})",
       {"Error: Bundled Demucs htdemucs model is unavailable", 1.0, 5}, {}, {0.15, 0.16, 0.2, 1.0}},
  };
  for (const JobCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed just before the case that needs it missing, while the engine is already running.
    // That case also uploads a new song name, since stems made earlier could otherwise answer it.
    if (c.answer.find("Bundled") != std::string::npos) fs::remove(standins_->models() / "demucs" / "htdemucs.yaml");
    // The job is watched under its cleaned id, as that is the one the routes keep; the form still
    // carries the id as written in the case.
    const Answer answer = post_watching(engine, "/api/stems", song_form(c.file, generated_song(c.marker), {{"job_id", c.job}}),
                                        tb::engine::clean_job_id(c.job));
    check(c, answer, engine, new_runs());
  }
  // Fetches one of the answered paths, to show that it is really served and leads to the
  // separator's own output.
  const auto stem = engine.client().Get("/outputs/stem_song_portable/demucs/htdemucs/bass.wav");
  ASSERT_TRUE(stem);
  EXPECT_EQ(stem->status, 200);
  EXPECT_EQ(stem->body, "bass\n");
}

// The frames, rate and channels of a 16-bit PCM WAV held in memory.
struct WavShape {
  std::uint32_t frames = 0, rate = 0, channels = 0;
};
// Walks the RIFF chunks and keeps what "fmt " and "data" say. One second of 16-bit stereo has a
// data size of 176400 bytes, which gives 176400 / (2 * 2) = 44100 frames. A field that stays 0
// means its chunk was not found.
WavShape wav_shape(const std::string& bytes) {
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    // Little-endian, so the highest byte is taken first: 44 AC 00 00 in hex becomes 0xAC44, or
    // 44100. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended, and at()
    // throws on a truncated file instead of reading past its end.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
    return v;
  };
  WavShape shape;
  // The first chunk follows the 12 bytes of "RIFF", size and "WAVE". Each step skips the 8-byte
  // chunk header, the body and the pad byte that follows a body of odd size: a 5-byte body moves
  // on by 8 + 5 + 1 = 14.
  for (std::size_t at = 12; at + 8 <= bytes.size(); at += 8 + u32(at + 4) + (u32(at + 4) & 1)) {
    const std::string id = bytes.substr(at, 4);
    if (id == "fmt ") {
      // The channel count is a 16-bit field 2 bytes into the chunk body. The 32-bit read also
      // picks up the low half of the sample rate, which the mask drops.
      shape.channels = u32(at + 10) & 0xffff;
      shape.rate = u32(at + 12);
    } else if (id == "data" && shape.channels > 0) {
      // Needs the channel count from an earlier "fmt " chunk; the condition above also keeps this
      // from dividing by zero.
      shape.frames = u32(at + 4) / (2 * shape.channels);
    }
  }
  return shape;
}

// The engine's own road: the real interpreter runs the engine's demucs entry,
// which starts tb_stem_separator on the shipped model.
TEST_F(JobRoutes, StemsOfTheEnginesOwnSeparatorLastAsLongAsTheSong) {
  // The folder has to go first, because a symlink cannot be created where something already
  // exists. All the links are in place before the engine starts.
  fs::remove_all(standins_->models() / "demucs");
  fs::create_directory_symlink(TB_SHIPPED_SEPARATOR, standins_->models() / "demucs");
  fs::create_directory_symlink(fs::path(TB_SERVER).parent_path() / "engine" / "demucs",
                               standins_->app() / "engine" / "demucs");
  // Replaces the interpreter setting for this test alone, so that a real Python runs the linked
  // demucs entry.
  Engine engine(*standins_, "0", {{"TABULETTE_PYTHON", "/usr/bin/python3"}});

  const Answer answer = post_watching(engine, "/api/stems", song_form("Real Stems.wav", generated_song(), {{"job_id", "r-1"}}), "r-1");

  // The log is added to the failure text because the separation runs in child processes, whose
  // trouble the short JSON error may not explain.
  ASSERT_EQ(answer.status, 200) << answer.text << read(engine.log_path());
  const Json& stems = answer.body.at("stems");
  // Together with the at() lookups below, this proves that there are exactly these four stems and
  // no others.
  ASSERT_EQ(stems.size(), 4u);
  for (const char* name : {"vocals", "drums", "bass", "other"}) {
    SCOPED_TRACE(name);
    // The answered path is used unchanged as the request target, the way a client would use it.
    const auto stem = engine.client().Get(stems.at(name).get<std::string>());
    ASSERT_TRUE(stem);
    ASSERT_EQ(stem->status, 200);
    const WavShape shape = wav_shape(stem->body);
    EXPECT_EQ(shape.rate, 44100u);
    EXPECT_EQ(shape.channels, 2u);
    EXPECT_EQ(shape.frames, 44100u);  // the one-second song
  }
}

std::string segments_marker(const std::string& segments) { return "STANDIN-SEGMENTS=" + segments + "\n"; }

// Each case uploads a song whose marker scripts the analyser, then compares the titled sections.
// The cases share one work folder, which the repeated song near the end depends on.
TEST_F(JobRoutes, SectionsAnswerTheTitledSectionsOfTheAnalysis) {
  Engine engine(*standins_, "0");
  const Record ready{"Sections ready", 0.96, 5};
  // The list starts by falling: 0.15 is what the status reports for a job that has published
  // nothing yet, and 0.08 is the route's own first record. 0.1 comes with the analyser run and is
  // missing where none is started.
  const std::vector<double> analysed = {0.15, 0.08, 0.1, 0.96};
  const std::vector<std::string> ran = {"allin1 harmonix-fold0"};
  // Eight segments become four sections: "start" and "end" give none, the verses at 9 and 17 join
  // into one at 9, the choruses at 25 and 33 into one at 25, and the verse at 41 opens a new run
  // as VERSE 2.
  const std::string intro_song =
      segments_marker(R"([{"start": 0.0, "label": "start"}, {"start": 1.0, "label": "intro"}, )"
                      R"({"start": 9.0, "label": "verse"}, {"start": 17.0, "label": "verse"}, )"
                      R"({"start": 25.0, "label": "chorus"}, {"start": 33.0, "label": "chorus"}, )"
                      R"({"start": 41.0, "label": "verse"}, {"start": 49.0, "label": "end"}])");
  const std::string intro_sections = R"({"sections": [{"start": 1.0, "title": "INTRO"}, {"start": 9.0, "title": "VERSE 1"}, )"
                                     R"({"start": 25.0, "title": "CHORUS"}, {"start": 41.0, "title": "VERSE 2"}]})";
  // Case s-8 sends the song of s-1 again and must stay after it, since it expects the stored
  // analysis and no run. In s-3 the "end" at 16 does not split the verses around it, so one
  // section remains. Starts come back as decimals even when given as integers or text: 8 segments
  // at whole seconds read 1.0, 2.0, and 12.34567 becomes 12.346.
  const std::vector<JobCase> cases = {
      {"runs of one label are one section; only verses are numbered", "Intro Song.wav", intro_song, "s-1", 200,
       intro_sections, ready, ran, analysed},
      {"a verse after a chorus is the next verse", "Verse Song.wav",
       segments_marker(R"([{"start": 0.0, "label": "verse"}, {"start": 10.0, "label": "verse"}, )"
                       R"({"start": 20.0, "label": "chorus"}, {"start": 30.0, "label": "verse"}])"),
       "s-2", 200,
       R"({"sections": [{"start": 0.0, "title": "VERSE 1"}, {"start": 20.0, "title": "CHORUS"}, )"
       R"({"start": 30.0, "title": "VERSE 2"}]})",
       ready, ran, analysed},
      {"nine verse segments, and a label outside the table inside a run", "Long Verse.wav",
       segments_marker(R"([{"start": 0.0, "label": "verse"}, {"start": 8, "label": "verse"}, {"start": 16, "label": "end"}, )"
                       R"({"start": 24, "label": "verse"}, {"start": 32, "label": "verse"}, {"start": 40, "label": "verse"}, )"
                       R"({"start": 48, "label": "verse"}, {"start": 56, "label": "verse"}, {"start": 64, "label": "verse"}, )"
                       R"({"start": 72, "label": "verse"}])"),
       "s-3", 200, R"({"sections": [{"start": 0.0, "title": "VERSE 1"}]})", ready, ran, analysed},
      {"every title; a second chorus is CHORUS again", "All Song.wav",
       segments_marker(R"([{"start": 0, "label": "intro"}, {"start": 1, "label": "verse"}, {"start": 2, "label": "chorus"}, )"
                       R"({"start": 3, "label": "bridge"}, {"start": 4, "label": "inst"}, {"start": 5, "label": "solo"}, )"
                       R"({"start": 6, "label": "break"}, {"start": 7, "label": "chorus"}, {"start": 8, "label": "outro"}])"),
       "s-4", 200,
       R"({"sections": [{"start": 0.0, "title": "INTRO"}, {"start": 1.0, "title": "VERSE 1"}, )"
       R"({"start": 2.0, "title": "CHORUS"}, {"start": 3.0, "title": "BRIDGE"}, {"start": 4.0, "title": "INSTRUMENTAL"}, )"
       R"({"start": 5.0, "title": "SOLO"}, {"start": 6.0, "title": "BREAK"}, {"start": 7.0, "title": "CHORUS"}, )"
       R"({"start": 8.0, "title": "OUTRO"}]})",
       ready, ran, analysed},
      {"starts given as text, rounded to 3 decimals", "Time Song.wav",
       segments_marker(R"([{"start": "3.5", "label": "intro"}, {"start": 12.34567, "label": "verse"}])"), "s-5", 200,
       R"({"sections": [{"start": 3.5, "title": "INTRO"}, {"start": 12.346, "title": "VERSE 1"}]})", ready, ran, analysed},
      {"no segments", "Empty Song.wav", segments_marker("[]"), "s-6", 200, R"({"sections": []})", ready, ran, analysed},
      {"an analysis without segments", "Bare Song.wav", segments_marker("NONE"), "s-7", 200, R"({"sections": []})",
       ready, ran, analysed},
      {"the same song again is answered from its analysis", "Intro Song.wav", intro_song, "s-8", 200, intro_sections,
       ready, {}, {0.15, 0.08, 0.96}},
      {"a failing analyser", "Broken Song.wav", "STANDIN-REFUSE", "s-9", 500, "~returned non-zero exit status 1",
       {"~Error: Command '", 1.0, 5}, ran, {0.15, 0.08, 0.1, 1.0}},
      {"an analyser that writes nothing", "Silent Song.wav", "STANDIN-NO-RESULT", "s-10", 500,
       R"({"error": "allin1 produced no analysis for this audio"})",
       {"Error: allin1 produced no analysis for this audio", 1.0, 5}, ran, {0.15, 0.08, 0.1, 1.0}},
      {"a file name that would name the folder above", "..wav", "", "s-11", 500,
       R"({"error": "Section analysis cannot use the file name \"..wav\""})",
       {"Error: Section analysis cannot use the file name \"..wav\"", 1.0, 5}, {}, {0.15, 0.08, 1.0}},
      {"no audio part", "", "", "s-12", 400, R"({"error": "No audio file was received"})",
       {"Error: No audio file was received", 1.0, 5}, {}, {0.15, 0.08, 1.0}},
  };
  // Failures are mixed in with successes on the same engine, so the loop also shows that a failed
  // job does not stop the engine from answering the next one.
  for (const JobCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = post_watching(engine, "/api/sections",
                                        song_form(c.file, generated_song(c.marker), {{"job_id", c.job}}), c.job);
    check(c, answer, engine, new_runs());
  }
  // A failed run left no analysis that could pass for fresh.
  EXPECT_FALSE(fs::exists(standins_->work() / "outputs" / "sections" / "Broken Song.json"));
}

// With the release setting on, the route refuses before it prepares any audio: no run is started
// and the progress goes from 0.08 straight to 1.0.
TEST_F(JobRoutes, ReleaseLayoutWithoutTheSectionAnalyser) {
  Engine engine(*standins_, "0", {{"TB_RELEASE_ENGINE", "1"}});
  const Answer answer =
      post_watching(engine, "/api/sections", song_form("Song.wav", generated_song(), {{"job_id", "r-1"}}), "r-1");
  // Built in place as a JobCase to reuse check, which reads neither the name, the file nor the
  // marker.
  check({"release", "Song.wav", "", "r-1", 500,
         R"({"error": "Section analysis is not included in this version of Tabulette."})",
         {"Error: Section analysis is not included in this version of Tabulette.", 1.0, 5}, {}, {0.15, 0.08, 1.0}},
        answer, engine, new_runs());
}

TEST_F(JobRoutes, TwoSectionRequestsForOneSongTakeTurns) {
  Engine engine(*standins_, "0", {{"STANDIN_SLEEP", "0.3"}});
  const auto form = song_form("Twin Song.wav", generated_song(), {{"job_id", "twin"}});
  // std::launch::async forces a thread for each request; a deferred call would run only at get(),
  // one after the other, and the overlap would be lost.
  auto first = std::async(std::launch::async, [&] { return engine.client().Post("/api/sections", form); });
  auto second = std::async(std::launch::async, [&] { return engine.client().Post("/api/sections", form); });
  // Either request may be the one that waits, so both are held to the same result.
  for (auto* request : {&first, &second}) {
    const auto res = request->get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
  }
  // The request that waited found the analysis fresh.
  EXPECT_EQ(new_runs(), std::vector<std::string>{"allin1 harmonix-fold0"});
}

// The progress of the records with `text` at step 3 above `base`: the ticks.
std::vector<double> ticks(const Answer& answer, const std::string& text, double base) {
  // The strict comparison with `base` matters for the stems, where the record before the separator
  // starts has the same text and step as the ticks; only its progress of 0.2 sets it apart.
  std::vector<double> progress;
  for (const Record& r : answer.seen)
    if (r.status == text && r.step == 3 && r.progress > base) progress.push_back(r.progress);
  return progress;
}

// Watches the progress published while a child program runs. It must rise strictly, stay under
// what the elapsed time allows, and still end at 0.96.
TEST_F(JobRoutes, ProgressRisesWhileTheSeparatorAndTheSectionAnalyserRun) {
  Engine engine(*standins_, "0", {{"STANDIN_SLEEP", "1.4"}});
  // The whole request's wall time bounds the ticker's elapsed time, however loaded the machine.
  const auto timed = [&](const char* target, const char* file, const char* job) {
    // Timed around the whole request, so the result can only be longer than the time the ticker
    // itself measured; the limit computed from it is then a true upper bound.
    const auto start = std::chrono::steady_clock::now();
    Answer answer = post_watching(engine, target, song_form(file, generated_song(), {{"job_id", job}}), job);
    return std::pair{answer, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
  };
  // The two jobs overlap on one engine, each watched under its own id. Both futures are declared
  // after the engine and so are destroyed first; the destructor of a future from std::async waits
  // for its thread, so no request outlives the engine object.
  auto stems = std::async(std::launch::async, timed, "/api/stems", "Slow Stems.wav", "p-1");
  auto sections = std::async(std::launch::async, timed, "/api/sections", "Slow Sections.wav", "p-2");
  // What differs between the two jobs. `base` plus `span` is the ceiling of the ticks, 0.92 for
  // both: 0.2 + 0.72 and 0.1 + 0.82.
  struct Watched {
    std::future<std::pair<Answer, double>>* job;
    Record before;  // the step's record before its stand-in starts
    const char* text;
    double base, span, estimated_s;  // one-second songs: the separator is expected to take 10 s, the analyser 20 s
  };
  for (const Watched& w : {Watched{&stems, {"Separando las pistas", 0.2, 3}, "Separando las pistas", 0.2, 0.72, 10.0},
                           Watched{&sections, {"Preparing audio for section analysis", 0.1, 3},
                                   "Listening for the song sections", 0.1, 0.82, 20.0}}) {
    SCOPED_TRACE(w.text);
    // A future gives its result once, so the answer and its time are taken together.
    const auto [answer, elapsed_s] = w.job->get();
    // The share of the estimate that has passed, scaled to the span. After 2 s the separator must
    // be below 0.2 + 0.72 * 0.2 = 0.344 and the analyser below 0.1 + 0.82 * 0.1 = 0.182. min()
    // stops the limit at base + span when a run outlasts its estimate.
    const double below = w.base + w.span * std::min(1.0, elapsed_s / w.estimated_s);
    EXPECT_EQ(answer.status, 200) << answer.text;
    // The whole record history, added to each failure below, since a timing failure is hard to
    // understand from one number.
    std::string shown;
    for (const Record& r : answer.seen) shown += r.status + " " + std::to_string(r.progress) + "; ";
    EXPECT_NE(std::find(answer.seen.begin(), answer.seen.end(), w.before), answer.seen.end()) << shown;
    const std::vector<double> published = ticks(answer, w.text, w.before.progress);
    // Two values are the least that can show a rise, and the ASSERT also protects the back() below
    // from an empty list.
    ASSERT_GE(published.size(), 2u) << shown;
    for (std::size_t i = 1; i < published.size(); ++i) EXPECT_GT(published[i], published[i - 1]) << shown;
    EXPECT_LT(published.back(), below) << shown;
    EXPECT_EQ(answer.seen.back().progress, 0.96);
  }
}

// The route answers directly, with no job id in the form, so the cases check only the reply and,
// at the end, the files left in the work folder.
TEST_F(JobRoutes, StructureAnswersPatternsSuggestionsAndLevels) {
  Engine engine(*standins_, "0");
  const std::string nulls = R"("levels": {"energy": null, "voice": null, "drums": null, "bass": null, "other": null})";
  // Eight bars of one second (the generated song lasts the first one), phrases A and B.
  const std::string bars = R"([{"start": 0.0, "chords": [{"beat": 0, "symbol": "C"}]}, {"start": 0.5}, {"start": 1}, )"
                           R"({"start": 2}, {"start": 3, "chords": [{"beat": 0, "symbol": "G"}]}, {"start": 4}, )"
                           R"({"start": 5}, {"start": 6}])";
  // Starts are bar indexes, not seconds: phrase B begins at bar 4, whose time is 3 s. The text
  // stops after a comma so that each case can append its own suggestions and levels.
  const std::string ab = R"({"patterns": [{"label": "A", "measures": 4, "starts": [0]}, )"
                         R"({"label": "B", "measures": 4, "starts": [4]}], )";
  // JobCase does not fit here: there is no job record, progress or run list to compare, but there
  // are free form fields to send.
  struct Case {
    const char* name;
    std::string file;  // "" sends no audio part
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    std::string answer;  // the whole body, or "~" and a part of its "error"
  };
  // Levels sent in come back as they were, even a list shorter than the bars or an empty one,
  // while the unknown key "more" is dropped. The answer for "0" becomes a confirmed suggestion at
  // bar 0. With audio, the one-second song fills only the bars that start at 0.0 and 0.5, hence
  // two values of 0.7457 and then zeros.
  const std::vector<Case> cases = {
      {"no measures, answers or audio", "", {}, 200, R"({"patterns": [], "suggestions": [], )" + nulls + "}"},
      {"levels answered before come back, and the analysis uses them", "",
       {{"measures", bars},
        {"levels", R"({"energy": [0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.9, 0.9], "voice": [1, 1, 1, 1, 0, 0, 0, 0], )"
                   R"("drums": null, "bass": [0.1], "other": [], "more": true})"},
        {"answers", R"({"0": true})"}},
       200,
       ab + R"("suggestions": [{"measure": 0, "reasons": ["answer"], "confirmed": true}, )"
            R"({"measure": 4, "reasons": ["pattern", "energy", "voice"], "confirmed": false}], )"
            R"("levels": {"energy": [0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.9, 0.9], "voice": [1, 1, 1, 1, 0, 0, 0, 0], )"
            R"("drums": null, "bass": [0.1], "other": []}})"},
      {"audio of a song never separated: the mix alone has levels", "Structure Song.wav", {{"measures", bars}}, 200,
       ab + R"("suggestions": [{"measure": 4, "reasons": ["pattern", "energy"], "confirmed": false}], )"
            R"("levels": {"energy": [0.7457, 0.7457, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0], )"
            R"("voice": null, "drums": null, "bass": null, "other": null}})"},
      {"measures without times: no levels, still an analysis", "Structure Song.wav",
       {{"measures", R"([{"number": 1}])"}}, 200,
       R"({"patterns": [{"label": "A", "measures": 1, "starts": [0]}], "suggestions": [], )" + nulls + "}"},
      {"measures that are not JSON", "", {{"measures", "[{"}}, 500, "~parse error"},
      {"answers that are not JSON", "", {{"answers", "yes"}}, 500, "~parse error"},
      {"levels given as a list", "", {{"levels", "[0.5]"}}, 500, R"({"error": "levels must be a JSON object"})"},
      {"answers the analyser refuses", "", {{"answers", "[]"}}, 500, R"({"error": "answers must be a JSON object"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = engine.client().Post("/api/structure", song_form(c.file, generated_song(), c.fields));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    // Checked for the failing cases too: errors are JSON like any other answer.
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    if (c.answer.starts_with("~")) {
      // With exceptions turned off, a body that is not JSON gives a discarded value, which fails
      // the is_object() check below and prints the body instead of ending the test with an
      // exception.
      const Json body = Json::parse(res->body, nullptr, false);
      ASSERT_TRUE(body.is_object() && body.contains("error")) << res->body;
      EXPECT_NE(body["error"].get<std::string>().find(c.answer.substr(1)), std::string::npos) << res->body;
    } else {
      EXPECT_EQ(res->body, c.answer);
    }
  }
  // Only the mix was converted, and the song was stored like any upload.
  EXPECT_TRUE(fs::exists(standins_->work() / "outputs" / "structure_song_portable" / "structure-mix.wav"));
  // The song was never separated, so there was no vocals stem to convert.
  EXPECT_FALSE(fs::exists(standins_->work() / "outputs" / "structure_song_portable" / "structure-vocals.wav"));
  EXPECT_EQ(read(standins_->work() / "inputs" / "Structure Song.wav"), generated_song());
  // A form the parser refuses.
  const auto refused = engine.client().Post("/api/structure", "measures=[]", "text/plain");
  ASSERT_TRUE(refused);
  // A body that is not a multipart form is answered 400, whereas a well-formed form with unusable
  // field contents got 500 in the cases above.
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, R"({"error": "Missing multipart boundary"})");
}

// Uploads a careless or hostile client sends. Names the engine cannot use are
// refused in the system's own words, with nothing kept and no server path
// shown; a chunked upload is read like any other; and an error that is not the
// system's own reads "Internal server error" here as in the handler, with its
// text in the log only.
TEST_F(JobRoutes, UploadsTheEngineCannotUseChunkedUploadsAndHiddenErrors) {
  Engine engine(*standins_, "0");
  const std::string work = standins_->work().string();
  const std::string too_long = "The upload's file name is too long: use at most 200 bytes";
  // The first name is 249 + 4 = 253 bytes and would still fit as a file name, but its folder, 249
  // bytes plus "_portable", would need 258. In the third, the error shows the line feed as a
  // backslash and an n, so the message stays on one line.
  const struct {
    std::string name;
    std::string error;
  } refused[] = {
      {std::string(249, 's') + ".mp3", too_long},  // its song folder's name would pass 255 bytes
      {std::string(4000, 'n') + ".mp3", too_long},
      {"two\nlines.wav", "Invalid upload file name: \"two\\nlines.wav\""},
  };
  for (const auto& c : refused) {
    const Answer answer = post_watching(engine, "/api/render", song_form(c.name, generated_song(), {{"job_id", "named"}}), "named");
    EXPECT_EQ(answer.status, 400) << answer.text.substr(0, 200);
    EXPECT_EQ(answer.body.value("error", ""), c.error);
    // Searches the whole reply, not just the error field, for the work folder's path.
    EXPECT_EQ(answer.text.find(work), std::string::npos) << "a server path in " << answer.text.substr(0, 300);
  }
  // Has to come before the uploads below, which do store files here. is_empty() throws if the
  // folder does not exist, so this also shows that it is there.
  EXPECT_TRUE(fs::is_empty(standins_->work() / "inputs")) << "nothing kept of a refused upload";

  // Sent in chunks, without a Content-Length.
  const std::string form =
      "--b\r\nContent-Disposition: form-data; name=\"job_id\"\r\n\r\nchunked\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"Chunked Song.wav\"\r\n\r\n" +
      generated_song() + "\r\n--b--\r\n";
  const auto chunked = engine.client().Post(
      "/api/stems",
      [&form](std::size_t offset, httplib::DataSink& sink) {
        // Called again with the offset reached so far, it sends at most 1000 bytes each time and a
        // shorter last piece. Once the offset equals the form's size, done() ends the body;
        // returning true keeps the request going.
        if (offset < form.size()) sink.write(form.data() + offset, std::min<std::size_t>(1000, form.size() - offset));
        else sink.done();
        return true;
      },
      "multipart/form-data; boundary=b");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 200) << chunked->body;
  // Byte equality shows that the chunk framing was removed and nothing was lost where the pieces
  // meet.
  EXPECT_EQ(read(standins_->work() / "inputs" / "Chunked Song.wav"), generated_song());

  // The song's output folder cannot be made: the library's words stay in the log.
  const fs::path blocked = standins_->work() / "outputs" / "blocked_song_portable";
  // Only the parent is made as a folder. The next statement puts a regular file at the song
  // folder's own path, and its temporary stream is closed at the end of that statement, so the
  // obstacle is on disk before the request.
  fs::create_directories(blocked.parent_path());
  std::ofstream(blocked) << "a file where the folder goes";
  const Answer hidden =
      post_watching(engine, "/api/stems", song_form("Blocked Song.wav", generated_song(), {{"job_id", "hidden"}}), "hidden");
  EXPECT_EQ(hidden.status, 500);
  EXPECT_EQ(hidden.text, R"({"error": "Internal server error"})");
  // The job record is readable by clients as well, so it has to hide the detail just as the answer
  // does.
  EXPECT_EQ(engine.status_of("hidden"), (Record{"Error: Internal server error", 1.0, 5}));
  EXPECT_NE(read(engine.log_path()).find(blocked.string()), std::string::npos) << "the detail is in the log";
}

// An engine killed in the middle of a render leaves its steps' temporary files
// and an unfinished job; the next start removes the first and reports the
// second as failed, at every later start too, until the job is run again.
TEST_F(JobRoutes, ARestartClearsWhatAKilledEngineLeft) {
  const fs::path tmp = standins_->root() / "tmp";
  fs::create_directories(tmp);
  // Lists every path below tmp whose last part starts with `prefix`, at any depth. It uses the
  // error_code forms of the iterator because the engine may delete a folder during the walk; an
  // error then ends the search with what was found so far, where a range-for would throw.
  const auto leftovers = [&tmp](const std::string& prefix) {
    std::vector<std::string> found;
    std::error_code gone;  // folders the engine removes meanwhile
    for (auto it = fs::recursive_directory_iterator(tmp, gone); !gone && it != fs::recursive_directory_iterator();
         it.increment(gone))
      if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path().string());
    return found;
  };
  const std::string failed = std::string("Error: ") + tb::engine::UNFINISHED_JOB;
  {
    Engine engine(*standins_, "5", {{"TMPDIR", tmp.string()}});
    // Sent from a second thread because this request is still unanswered when the engine is
    // killed.
    auto render = std::async(std::launch::async, [&] {
      return engine.client().Post("/api/render", song_form("Killed Song.wav", generated_song(), {{"job_id", "killed"}}));
    });
    // Waits up to 500 * 20 ms = 10 s for the step's folder to appear, so the kill lands in the
    // middle of the step. Running out of time is not reported here but by the ASSERT that follows.
    for (int i = 0; i < 500 && leftovers("tabulette-rhythm-").empty(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(leftovers("tabulette-rhythm-").size(), 1u) << "the beat grid step's temporary folder exists";
    EXPECT_EQ(engine.status_of("killed").progress, 0.18);
    engine.kill_now();
    // Only waits, since the outcome of the cut-off request does not matter; the thread uses the
    // engine and must be finished before this scope ends.
    render.wait();
  }
  // Makes the next block meaningful: the folder is still there after the kill, so its absence
  // later is the work of the new start.
  ASSERT_EQ(leftovers("tabulette-rhythm-").size(), 1u) << "a killed engine removes nothing";
  {
    Engine engine(*standins_, "0", {{"TMPDIR", tmp.string()}});
    EXPECT_TRUE(leftovers("tabulette-rhythm-").empty());
    EXPECT_EQ(leftovers("tabulette-engine-").size(), 1u) << "only the running engine's own scratch folder";
    EXPECT_EQ(engine.status_of("killed"), (Record{failed, 1.0, 5}));
    // An id the engine does not know reads as a job about to begin. This is the contrast that
    // shows the failed record of "killed" was really carried over.
    EXPECT_EQ(engine.status_of("never-run"), (Record{"Preparando el an\u00e1lisis", 0.15, 1}));
    // Leaves a job that ran to its end on this engine, for the third start to tell apart from the
    // killed one.
    const auto stems = engine.client().Post("/api/stems", song_form("Other Song.wav", generated_song(), {{"job_id", "finished"}}));
    ASSERT_TRUE(stems && stems->status == 200);
  }
  {
    Engine engine(*standins_, "0", {{"TMPDIR", tmp.string()}});
    EXPECT_EQ(engine.status_of("killed"), (Record{failed, 1.0, 5})) << "still, at a later start";
    // The record of a finished job does not survive a restart: it reads exactly like the id that
    // was never run above. Only the unfinished job is remembered.
    EXPECT_EQ(engine.status_of("finished"), (Record{"Preparando el an\u00e1lisis", 0.15, 1})) << "a finished job left no mark";
    EXPECT_EQ(leftovers("tabulette-engine-").size(), 1u);
  }
}

}  // namespace
