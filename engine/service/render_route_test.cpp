// End to end: the TBServer program on a loopback port with a temporary work
// folder and the render road's stand-in components; the real renderer entry
// script and tb_grid_renderer write the score, which is read back with an XML
// parser and, once, with the MuseScore 4 engine.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <functional>
#include <future>

#include "tb/engine_http.h"
#include "testing/engine_process.h"

using namespace tb::engine::test_process;

namespace {

// What the score shows: the chord changes, as chord symbols ("root[name][/base]"
// in the score's pitch numbers) or, for Nashville numbers, as staff texts, with
// the restatements at bar lines left out; the lyrics; the bars.
struct Chart {
  std::vector<std::string> chords;
  std::vector<std::string> lyrics;
  std::size_t measures = 0;
};
// Chord symbols are read first and staff texts after them into one list, so any staff text counts
// as a chord change. A stray staff text in a lead chart would therefore fail the chord comparison.
Chart read_chart(const pugi::xml_document& doc) {
  Chart chart;
  // Compares with the last kept text only, so a chord that returns later is kept: 13, 13, 12, 13
  // becomes 13, 12, 13.
  const auto change = [&](const std::string& text) {
    if (chart.chords.empty() || chart.chords.back() != text) chart.chords.push_back(text);
  };
  for (const auto& h : doc.select_nodes("//Harmony")) {
    const auto n = h.node();
    // A missing child reads as an empty string, so a chord without a name is its root alone
    // ("13"), while root 16 with name m7 gives "16m7".
    std::string text = n.child_value("root") + std::string(n.child_value("name"));
    if (n.child("base")) text += "/" + std::string(n.child_value("base"));
    change(text);
  }
  for (const auto& t : doc.select_nodes("//StaffText/text")) change(t.node().child_value());
  // Unlike chords, repeated syllables are all kept.
  for (const auto& t : doc.select_nodes("//Lyrics/text")) chart.lyrics.push_back(t.node().child_value());
  // Counts the bars of every staff, so the expected bar numbers hold for a score with one staff.
  chart.measures = doc.select_nodes("/museScore/Score/Staff/Measure").size();
  return chart;
}

// Each test gets its own fixture object and so its own work folder, which lets the tests compare
// runs() from its first entry.
class RenderRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string.
    std::string pattern = (fs::temp_directory_path() / "tb-render-route-XXXXXX").string();
    standins_.emplace(fs::canonical(::mkdtemp(pattern.data())));
  }
  // Engines are locals of the test bodies, so they are gone before their folder is removed.
  void TearDown() override { fs::remove_all(standins_->root()); }

  std::optional<RenderStandIns> standins_;
};

// The numbers count fifths: C is 14, F one fifth below is 13, Bb is 12, D two fifths above C is 16
// and E is 18.
const std::vector<std::string> PLAIN = {"13", "16m7", "12", "14", "13"};             // F Dm7 Bb C F
const std::vector<std::string> WITH_BASS = {"13", "16m7", "12/16", "14/18", "13"};   // F Dm7 Bb/D C/E F
// The WITH_BASS changes as degrees of F: Bb/D is 12/16 there and 4/6 here.
const std::vector<std::string> NASHVILLE = {"1", "6m7", "4/6", "5/7", "1"};

// One engine and one work folder serve all cases in turn, so a case sees the songs and analyses
// left by those before it.
TEST_F(RenderRoute, RendersEachKindOfChartAndReportsItsProgress) {
  Engine engine(*standins_);
  const Record done{"Tu partitura est\u00e1 lista", 0.96, 5};
  struct Case {
    const char* name;
    std::string file;  // upload file name; "" sends no audio part
    std::string marker;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    // With a leading "~" the member only has to contain the rest; otherwise the whole text must
    // match.
    std::string answer;  // "mscx" or "error" member
    // Differs from the id sent when that has other characters: job_1.lead is polled as job1lead.
    std::string job;     // the id to poll, as the route keeps it
    Record last;
    std::vector<std::string> runs;  // stand-ins started by this request
    // Not always rising: with the separator, 0.42 comes before 0.3, so a check for growing
    // fractions would fail.
    std::vector<double> expected;   // the full sequence of progress records
    // Polling can miss a record that is quickly replaced, so only these have to be seen; the
    // others are checked for their order.
    std::vector<double> must_see;   // records that stay while a stand-in runs
    std::vector<std::string> chords;
    std::vector<std::string> lyrics;
    std::size_t measures = 0;
  };
  const std::vector<Case> cases = {
      {"lead without bass chords", "Lead Song.wav", "", {{"job_id", "job_1.lead"}, {"sheet_type", "lead"}, {"bass_chords", "0"}},
       200, "/outputs/lead_song_portable/chart.mscx", "job1lead", done, {"rhythm", "chords mix"},
       {0.15, 0.16, 0.18, 0.3, 0.74, 0.96}, {0.18, 0.3, 0.96}, PLAIN, {}, 40},
      {"lead with bass chords by default", "Bass Song.wav", "", {{"job_id", "bass"}}, 200,
       "/outputs/bass_song_portable/chart.mscx", "bass", done, {"rhythm", "separator", "chords mix", "chords bass"},
       {0.15, 0.16, 0.18, 0.42, 0.3, 0.56, 0.62, 0.74, 0.96}, {0.18, 0.42, 0.3, 0.56, 0.96}, WITH_BASS, {}, 40},
      {"vocal", "Vocal Song.wav", "", {{"job_id", "vocal"}, {"sheet_type", "vocal"}, {"bass_chords", "0"}}, 200,
       "/outputs/vocal_song_portable/chart.mscx", "vocal", done,
       {"rhythm", "separator", "chords mix", "transcriber large-v3"},
       {0.15, 0.16, 0.18, 0.42, 0.3, 0.64, 0.66, 0.74, 0.96}, {0.18, 0.42, 0.3, 0.66, 0.96}, PLAIN, {"la", "luz"}, 40},
      {"nashville on one page", "Nashville Song.wav", "",
       {{"job_id", "nash"}, {"sheet_type", "nashville"}, {"max_pages", "1"}}, 200,
       "/outputs/nashville_song_portable/chart.mscx", "nash", done, {"rhythm", "separator", "chords mix", "chords bass"},
       {0.15, 0.16, 0.18, 0.42, 0.3, 0.56, 0.62, 0.74, 0.96}, {0.18, 0.42, 0.3, 0.56, 0.96}, NASHVILLE, {}, 32},
      {"the same song again reuses everything", "Bass Song.wav", "", {{"job_id", "again"}, {"max_pages", "2"}}, 200,
       "/outputs/bass_song_portable/chart.mscx", "again", done, {}, {0.15, 0.16, 0.18, 0.42, 0.3, 0.62, 0.74, 0.96}, {0.96},
       WITH_BASS, {}, 40},
      {"unknown sheet type", "Lead Song.wav", "", {{"job_id", "typo"}, {"sheet_type", "Lead"}}, 500,
       tb::pipeline::SHEET_TYPE_ERROR, "typo",
       {std::string("Error: ") + tb::pipeline::SHEET_TYPE_ERROR, 1.0, 5}, {}, {0.15, 0.16, 1.0}, {1.0}, {}, {}, 0},
      {"a failing step", "Broken Song.wav", "STANDIN-REFUSE", {{"job_id", "broken"}, {"bass_chords", "0"}}, 500,
       "~non-zero exit status 1", "broken", {"~Error: Command '", 1.0, 5}, {"rhythm"},
       {0.15, 0.16, 0.18, 0.3, 1.0}, {0.18, 1.0}, {}, {}, 0},
      {"no audio part", "", "", {{"job_id", "empty"}}, 400, "No se recibi\u00f3 el archivo de audio", "empty",
       {"Error: No se recibi\u00f3 el archivo de audio", 1.0, 5}, {}, {0.15, 0.16, 1.0}, {1.0}, {}, {}, 0},
      {"an upload that cannot be stored: its reason, never the server's folders", "Blocked Song.wav", "",
       {{"job_id", "blocked"}}, 400, "The upload could not be stored: Is a directory", "blocked",
       {"Error: The upload could not be stored: Is a directory", 1.0, 5}, {}, {0.15, 0.16, 1.0}, {1.0}, {}, {}, 0},
  };
  // Must exist before the loop posts that song. The expected error is compared whole, so a folder
  // path added to it would fail the case.
  fs::create_directories(standins_->work() / "inputs" / "Blocked Song.wav");  // a folder where the upload goes
  // runs() grows through the whole test, and this marks where the current case starts: the first
  // case adds two runs, so the second compares from index 2 and its four runs move the mark to 6.
  std::size_t runs_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = post_watching(engine, "/api/render", song_form(c.file, generated_song(c.marker), c.fields), c.job);
    EXPECT_EQ(answer.status, c.status) << answer.body.dump();
    const char* member = c.status == 200 ? "mscx" : "error";
    // Stops the whole test, not just this case, because reading a missing member on the next line
    // would throw.
    ASSERT_TRUE(answer.body.is_object() && answer.body.contains(member)) << answer.body.dump();
    const std::string value = answer.body.at(member);
    if (c.answer.starts_with("~")) {
      EXPECT_NE(value.find(c.answer.substr(1)), std::string::npos) << value;
    } else {
      EXPECT_EQ(value, c.answer);
    }

    expect_last_record(engine, c.job, c.last, value);
    const std::vector<double> seen = progress_seen(answer);
    EXPECT_TRUE(in_order(seen, c.expected)) << ::testing::PrintToString(seen);
    for (const double fraction : c.must_see)
      EXPECT_NE(std::find(seen.begin(), seen.end(), fraction), seen.end()) << fraction << " in " << ::testing::PrintToString(seen);

    const std::vector<std::string> runs = standins_->runs();
    EXPECT_EQ(std::vector<std::string>(runs.begin() + static_cast<std::ptrdiff_t>(runs_before), runs.end()), c.runs);
    runs_before = runs.size();
    // A failed request's value is an error text, not a path to fetch. The mark for the next case
    // has already moved by now.
    if (c.status != 200) continue;

    // Fetches the path exactly as answered, which also shows that the engine serves the link it
    // returned.
    const auto score = engine.client().Get(value);
    ASSERT_TRUE(score && score->status == 200);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_buffer(score->body.data(), score->body.size()));
    EXPECT_STREQ(doc.child("museScore").attribute("version").value(), "4.50");
    const Chart chart = read_chart(doc);
    EXPECT_EQ(chart.chords, c.chords);
    EXPECT_EQ(chart.lyrics, c.lyrics);
    EXPECT_EQ(chart.measures, c.measures);
  }
  // The unchanged upload kept its time stamp, so the repeat reused the analysis.
  EXPECT_EQ(read(standins_->work() / "inputs" / "Bass Song.wav"), generated_song());
  // A form the parser refuses: 400 with the reason, and no job to record it under.
  const auto refused = engine.client().Post("/api/render", "job_id=x", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "{\"error\": \"Missing multipart boundary\"}");
}

TEST_F(RenderRoute, MuseScoreEngineLoadsARenderedChart) {
  const fs::path tools = TB_SCORE_CHECK_DIR;
  // Missing packages fail the test instead of skipping it.
  ASSERT_TRUE(fs::exists(tools / "node_modules" / "webmscore"))
      << "the score check's npm packages are missing: run scripts/install-deps";
  Engine engine(*standins_, "0");
  const Answer answer = post_watching(
      engine, "/api/render", song_form("Vocal Song.wav", generated_song(), {{"sheet_type", "vocal"}, {"bass_chords", "0"}}), "");
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  // Read from disk, since the check script takes a file path.
  const fs::path chart = standins_->work() / "outputs" / "vocal_song_portable" / "chart.mscx";

  tb::process::Params check;
  check.argv = {TB_NODE, "--no-experimental-fetch", (tools / "score-check.mjs").string(), chart.string()};
  // Standard output is parsed as JSON below, and standard error explains a non-zero exit.
  check.stdout_mode = tb::process::Stdio::Capture;
  check.stderr_mode = tb::process::Stdio::Capture;
  check.timeout = 60s;
  const auto checked = tb::process::run(check);
  ASSERT_EQ(checked.exit_status, 0) << checked.stderr_text;
  const Json meta = Json::parse(checked.stdout_text);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(chart.c_str()));
  EXPECT_EQ(meta.at("fileVersion"), 450);
  EXPECT_EQ(meta.at("measures"), 40);
  // Both sides count every chord symbol, restatements included, so a symbol dropped while loading
  // shows up here.
  EXPECT_EQ(meta.at("parts")[0].at("harmonyCount"), doc.select_nodes("//Harmony").size());
  EXPECT_EQ(meta.at("lyrics"), "la luz");
}

TEST_F(RenderRoute, OnMacOSTheNativeRouteRunsTheKitTools) {
  // The engine as started on macOS: the native route, the kit folder in the work folder.
  tb::engine::StartupInput input{standins_->env(), "darwin", standins_->app(), standins_->root()};
  input.env["TB_AUTH_TOKEN"] = TOKEN;
  input.env["TABULETTE_WORK_DIR"] = standins_->work().string();
  input.env["TABULETTE_PYTHON"] = standins_->interpreter();
  const tb::engine::Config config = tb::engine::load_config(input);
  // On the portable route the remaining checks would test the wrong tools and the wrong output
  // folder.
  ASSERT_FALSE(config.portable);
  // The server runs inside the test process, so the final job status can be read from this store
  // without a request.
  tb::engine::JobStatusStore jobs;
  tb::engine::EngineServer server(config, tb::engine::engine_post_routes(), jobs);
  // Port 0 lets the system pick a free port; bind returns the one chosen, which the client needs.
  const int port = server.bind("127.0.0.1", 0);
  std::thread serving([&] { server.serve(); });

  httplib::Client client("127.0.0.1", port);
  client.set_default_headers({{"X-TB-Token", TOKEN}});
  const auto res = client.Post("/api/render", song_form("Kit Song.wav", generated_song(),
                                                          {{"job_id", "kit"}, {"bass_chords", "0"}}));
  // Stop and join come before the first assertion on the response: a fatal assertion returns at
  // once, and destroying a thread that is still joinable ends the program.
  server.stop();
  serving.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, "{\"mscx\": \"/outputs/kit_song/chart.mscx\"}");
  // The "renderer" entry appears only here, as the other tests run the real renderer. With bass
  // chords off there is no separator or bass run.
  EXPECT_EQ(standins_->runs(), (std::vector<std::string>{"kit rhythm " + (config.runtime_root / "Frameworks").string(),
                                                         "kit chords mix", "renderer"}));
  EXPECT_EQ(jobs.get_job_status("kit")->status, "Tu partitura est\u00e1 lista");
}

TEST_F(RenderRoute, TwoRequestsForOneSongTakeTurnsAndLeaveOneConsistentFolder) {
  Engine engine(*standins_, "0.1");
  const auto form = song_form("Twin Song.wav", generated_song(), {{"job_id", "twin"}});
  // The async policy starts each request on its own thread; a deferred one would wait for get()
  // and the two would never overlap.
  auto first = std::async(std::launch::async, [&] { return engine.client().Post("/api/render", form); });
  auto second = std::async(std::launch::async, [&] { return engine.client().Post("/api/render", form); });
  // Futures cannot be copied, so the loop goes over pointers. If an assertion returns early, their
  // destructors still wait for both requests before the form and the engine go away.
  for (auto* request : {&first, &second}) {
    const auto res = request->get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->body, "{\"mscx\": \"/outputs/twin_song_portable/chart.mscx\"}");
  }
  // One analysis: the request that waited found everything fresh.
  EXPECT_EQ(standins_->runs(), (std::vector<std::string>{"rhythm", "separator", "chords mix", "chords bass"}));
  const fs::path song = standins_->work() / "outputs" / "twin_song_portable";
  EXPECT_EQ(read(song / "chords.txt"), tb::pipeline::test_files::STANDIN_COMBINED);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file((song / "chart.mscx").c_str()));
  // The form leaves bass_chords out, so the default chart with bass notes is expected.
  EXPECT_EQ(read_chart(doc).chords, WITH_BASS);
  // Looks for names with a leading dot directly inside the song and upload folders, not in their
  // subfolders.
  for (const fs::path& folder : {song, standins_->work() / "inputs"})
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "left behind: " << entry.path();
}

}  // namespace
