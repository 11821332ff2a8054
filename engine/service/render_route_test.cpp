// End to end: the TBServer program on a loopback port with a temporary work
// folder and the render road's stand-in components; the real renderer entry
// script and tb_grid_renderer write the score, which is read back with an XML
// parser and, once, with the MuseScore 4 engine.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <thread>

#include "render_standins.h"
#include "tb/engine_http.h"
#include "tb/pipeline.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using tb::pipeline::test_files::read;
using tb::pipeline::test_files::RenderStandIns;

extern char** environ;

namespace {

constexpr const char* TOKEN = "e2e-token";

// One second of a 440 Hz tone as a 16-bit mono WAV, with `marker` after the data chunk.
std::string generated_song(const std::string& marker = "") {
  const int rate = 8000;
  std::string pcm;
  for (int i = 0; i < rate; ++i) {
    const auto sample = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate));
    pcm += static_cast<char>(sample & 0xff);
    pcm += static_cast<char>((sample >> 8) & 0xff);
  }
  const auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  const auto u16 = [](std::uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  return "RIFF" + u32(36 + pcm.size()) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(rate) + u32(rate * 2) + u16(2) +
         u16(16) + "data" + u32(pcm.size()) + pcm + marker;
}

// TBServer started from a copy of the engine layout whose analysis components
// are the stand-ins; the real renderer entry and renderer do the rendering.
class Engine {
 public:
  explicit Engine(const RenderStandIns& standins, const std::string& pause = "0.05") : standins_(standins) {
    const fs::path built = TB_SERVER;
    const fs::path program = standins.app() / "TBServer";
    std::error_code linked;
    fs::create_hard_link(built, program, linked);
    if (linked) fs::copy_file(built, program);
    fs::remove(standins.app() / tb::pipeline::RENDERER_COMPONENT);
    fs::create_symlink(built.parent_path() / tb::pipeline::RENDERER_COMPONENT,
                       standins.app() / tb::pipeline::RENDERER_COMPONENT);

    tb::process::Environment env = standins.env();
    env["TB_AUTH_TOKEN"] = TOKEN;
    env["TABULETTE_WORK_DIR"] = standins.work().string();
    env["TABULETTE_MODELS_DIR"] = standins.models().string();
    env["TABULETTE_RUNTIME"] = "portable";
    env["TABULETTE_ENGINE_PORT"] = "0";
    env["TABULETTE_PYTHON"] = standins.interpreter();
    env["STANDIN_PAUSE"] = pause;  // long enough for every stage to be seen by a poll
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* value = std::getenv(name)) env[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);  // the renderer's "wrote" lines too
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    const int spawned = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start TBServer");
    const std::string prefix = "TBServer serving on http://127.0.0.1:";
    for (int i = 0; i < 600 && port_ == 0; ++i) {
      const std::string log = read(log_path());
      if (const auto at = log.find(prefix); at != std::string::npos) port_ = std::atoi(log.c_str() + at + prefix.size());
      else std::this_thread::sleep_for(10ms);
    }
    if (port_ == 0) throw std::runtime_error("TBServer did not start: " + read(log_path()));
  }
  ~Engine() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120);
    c.set_default_headers({{"X-TB-Token", TOKEN}});
    return c;
  }

  struct Record {
    std::string status;
    double progress;
    int step;
    friend bool operator==(const Record&, const Record&) = default;
  };
  Record status_of(const std::string& job_id) const {
    const auto res = client().Get("/api/status?job_id=" + job_id);
    if (!res || res->status != 200) return {"no answer", -1, -1};
    const Json record = Json::parse(res->body);
    return {record.at("status"), record.at("progress"), record.at("step")};
  }

  fs::path log_path() const { return standins_.root() / "server.log"; }

 private:
  const RenderStandIns& standins_;
  pid_t pid_ = -1;
  int port_ = 0;
};

using Record = Engine::Record;

struct Answer {
  int status = 0;
  Json body;
  std::vector<Record> seen;  // distinct status records from the request's start to its answer, in order
};

// Posts a render form while polling the job's status on other connections.
Answer post_render(const Engine& engine, const httplib::MultipartFormDataItems& form, const std::string& job_id) {
  std::atomic<bool> done{false};
  std::vector<Record> seen;
  std::thread poller([&] {
    while (!done) {
      const Record record = engine.status_of(job_id);
      if (seen.empty() || !(seen.back() == record)) seen.push_back(record);
      std::this_thread::sleep_for(2ms);
    }
  });
  const auto res = engine.client().Post("/api/render", form);
  done = true;
  poller.join();
  if (const Record last = engine.status_of(job_id); seen.empty() || !(seen.back() == last)) seen.push_back(last);
  Answer answer;
  if (!res) return answer;
  answer.status = res->status;
  answer.body = Json::parse(res->body, nullptr, false);
  answer.seen = std::move(seen);
  return answer;
}

httplib::MultipartFormDataItems render_form(const std::string& file, const std::string& song,
                                            const std::vector<std::pair<std::string, std::string>>& fields) {
  httplib::MultipartFormDataItems form;
  if (!file.empty()) form.push_back({"audio", song, file, "audio/wav"});
  for (const auto& [name, value] : fields) form.push_back({name, value, "", ""});
  return form;
}

// What the score shows: the chord changes, as chord symbols ("root[name][/base]"
// in the score's pitch numbers) or, for Nashville numbers, as staff texts, with
// the restatements at bar lines left out; the lyrics; the bars.
struct Chart {
  std::vector<std::string> chords;
  std::vector<std::string> lyrics;
  std::size_t measures = 0;
};
Chart read_chart(const pugi::xml_document& doc) {
  Chart chart;
  const auto change = [&](const std::string& text) {
    if (chart.chords.empty() || chart.chords.back() != text) chart.chords.push_back(text);
  };
  for (const auto& h : doc.select_nodes("//Harmony")) {
    const auto n = h.node();
    std::string text = n.child_value("root") + std::string(n.child_value("name"));
    if (n.child("base")) text += "/" + std::string(n.child_value("base"));
    change(text);
  }
  for (const auto& t : doc.select_nodes("//StaffText/text")) change(t.node().child_value());
  for (const auto& t : doc.select_nodes("//Lyrics/text")) chart.lyrics.push_back(t.node().child_value());
  chart.measures = doc.select_nodes("/museScore/Score/Staff/Measure").size();
  return chart;
}

// Whether `seen` is `expected` with some records left out, in the same order.
bool in_order(const std::vector<double>& seen, const std::vector<double>& expected) {
  std::size_t at = 0;
  for (const double fraction : seen) {
    while (at < expected.size() && expected[at] != fraction) ++at;
    if (at == expected.size()) return false;
    ++at;
  }
  return true;
}

class RenderRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tb-render-route-XXXXXX").string();
    standins_.emplace(fs::canonical(::mkdtemp(pattern.data())));
  }
  void TearDown() override { fs::remove_all(standins_->root()); }

  std::optional<RenderStandIns> standins_;
};

const std::vector<std::string> PLAIN = {"13", "16m7", "12", "14", "13"};             // F Dm7 Bb C F
const std::vector<std::string> WITH_BASS = {"13", "16m7", "12/16", "14/18", "13"};   // F Dm7 Bb/D C/E F
const std::vector<std::string> NASHVILLE = {"1", "6m7", "4/6", "5/7", "1"};

TEST_F(RenderRoute, RendersEachKindOfChartAndReportsItsProgress) {
  Engine engine(*standins_);
  const Record done{"Tu partitura est\u00e1 lista", 0.96, 5};
  struct Case {
    const char* name;
    std::string file;  // upload file name; "" sends no audio part
    std::string marker;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    std::string answer;  // "mscx" or "error" member
    std::string job;     // the id to poll, as the route keeps it
    Record last;
    std::vector<std::string> runs;  // stand-ins started by this request
    std::vector<double> expected;   // the full sequence of progress records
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
      {"an upload that cannot be stored", "Blocked Song.wav", "", {{"job_id", "blocked"}}, 400,
       "~inputs/Blocked Song.wav", "blocked", {"~Error: ", 1.0, 5}, {}, {0.15, 0.16, 1.0}, {1.0}, {}, {}, 0},
  };
  fs::create_directories(standins_->work() / "inputs" / "Blocked Song.wav");  // a folder where the upload goes
  std::size_t runs_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = post_render(engine, render_form(c.file, generated_song(c.marker), c.fields), c.job);
    EXPECT_EQ(answer.status, c.status) << answer.body.dump();
    const char* member = c.status == 200 ? "mscx" : "error";
    ASSERT_TRUE(answer.body.is_object() && answer.body.contains(member)) << answer.body.dump();
    const std::string value = answer.body.at(member);
    if (c.answer.starts_with("~")) {
      EXPECT_NE(value.find(c.answer.substr(1)), std::string::npos) << value;
    } else {
      EXPECT_EQ(value, c.answer);
    }

    const Record last = engine.status_of(c.job);
    if (c.last.status.starts_with("~")) {
      EXPECT_TRUE(last.status.starts_with(c.last.status.substr(1))) << last.status;
      EXPECT_EQ(last.status, "Error: " + value);
    } else {
      EXPECT_EQ(last.status, c.last.status);
    }
    EXPECT_EQ(last.progress, c.last.progress);
    EXPECT_EQ(last.step, c.last.step);

    std::vector<double> seen;
    for (const Record& r : answer.seen) seen.push_back(r.progress);
    EXPECT_TRUE(in_order(seen, c.expected)) << ::testing::PrintToString(seen);
    for (const double fraction : c.must_see)
      EXPECT_NE(std::find(seen.begin(), seen.end(), fraction), seen.end()) << fraction << " in " << ::testing::PrintToString(seen);

    const std::vector<std::string> runs = standins_->runs();
    EXPECT_EQ(std::vector<std::string>(runs.begin() + static_cast<std::ptrdiff_t>(runs_before), runs.end()), c.runs);
    runs_before = runs.size();
    if (c.status != 200) continue;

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
  ASSERT_TRUE(fs::exists(tools / "node_modules" / "webmscore"))
      << "the score check's npm packages are missing: run scripts/install-deps";
  Engine engine(*standins_, "0");
  const Answer answer = post_render(
      engine, render_form("Vocal Song.wav", generated_song(), {{"sheet_type", "vocal"}, {"bass_chords", "0"}}), "");
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  const fs::path chart = standins_->work() / "outputs" / "vocal_song_portable" / "chart.mscx";

  tb::process::Params check;
  check.argv = {TB_NODE, "--no-experimental-fetch", (tools / "score-check.mjs").string(), chart.string()};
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
  ASSERT_FALSE(config.portable);
  tb::engine::JobStatusStore jobs;
  tb::engine::EngineServer server(config, tb::engine::engine_post_routes(), jobs);
  const int port = server.bind("127.0.0.1", 0);
  std::thread serving([&] { server.serve(); });

  httplib::Client client("127.0.0.1", port);
  client.set_default_headers({{"X-TB-Token", TOKEN}});
  const auto res = client.Post("/api/render", render_form("Kit Song.wav", generated_song(),
                                                          {{"job_id", "kit"}, {"bass_chords", "0"}}));
  server.stop();
  serving.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, "{\"mscx\": \"/outputs/kit_song/chart.mscx\"}");
  EXPECT_EQ(standins_->runs(), (std::vector<std::string>{"kit rhythm " + (config.runtime_root / "Frameworks").string(),
                                                         "kit chords mix", "renderer"}));
  EXPECT_EQ(jobs.get_job_status("kit")->status, "Tu partitura est\u00e1 lista");
}

TEST_F(RenderRoute, TwoRequestsForOneSongTakeTurnsAndLeaveOneConsistentFolder) {
  Engine engine(*standins_, "0.1");
  const auto form = render_form("Twin Song.wav", generated_song(), {{"job_id", "twin"}});
  auto first = std::async(std::launch::async, [&] { return engine.client().Post("/api/render", form); });
  auto second = std::async(std::launch::async, [&] { return engine.client().Post("/api/render", form); });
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
  EXPECT_EQ(read_chart(doc).chords, WITH_BASS);
  for (const fs::path& folder : {song, standins_->work() / "inputs"})
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "left behind: " << entry.path();
}

}  // namespace
