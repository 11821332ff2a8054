#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "render_standins.h"
#include "tb/pipeline.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tb::pipeline;

namespace {

using test_files::error_of;
using test_files::read;
using test_files::RenderStandIns;
using test_files::write;

// Equality is memberwise, with the fractions compared exactly. That holds because both sides come
// from the same literals, with no arithmetic between them.
struct Report {
  std::string text;
  double fraction;
  std::int64_t step;
  friend bool operator==(const Report&, const Report&) = default;
};

class Render : public ::testing::Test {
 protected:
  void SetUp() override {
    standins_.emplace(test_files::temporary_folder("tb-render-test-"));
    audio_ = standins_->work() / "inputs" / "My Song.mp3";
    write(audio_, "song bytes");
    age(audio_, 100s);  // older than anything made from it
    out_ = standins_->work() / "outputs" / "my_song_portable";
  }
  void TearDown() override { fs::remove_all(standins_->root()); }

  Context context() const { return standins_->context(); }

  // Clears the earlier reports first, so reports_ describes only the latest call, even one that
  // throws halfway. A null ctx means the fixture's own context.
  fs::path render(const std::string& sheet, bool bass, std::optional<std::int64_t> max_pages = std::nullopt,
                  const Context* ctx = nullptr) {
    reports_.clear();
    return render_chart(ctx ? *ctx : context(), audio_, "My Song", max_pages,
                        [this](const std::string& text, double fraction, std::int64_t step) {
                          reports_.push_back({text, fraction, step});
                        },
                        sheet, bass);
  }

  std::vector<double> fractions() const {
    std::vector<double> out;
    for (const auto& r : reports_) out.push_back(r.fraction);
    return out;
  }

  // Moves the modification time back, which makes a file look stale, or an input old, without
  // waiting for the clock.
  static void age(const fs::path& path, std::chrono::seconds by) {
    fs::last_write_time(path, fs::last_write_time(path) - by);
  }

  std::optional<RenderStandIns> standins_;
  fs::path audio_, out_;
  std::vector<Report> reports_;
};

const std::string COMBINED = test_files::STANDIN_COMBINED;

// Each case starts from an empty outputs folder, so every stage the sheet needs must run. The
// fractions are listed in call order and are not sorted: separation reports 0.42 before the mix
// chords report 0.3.
TEST_F(Render, RunsTheStagesOfEachSheetWithItsReportsAndRendererArguments) {
  struct Case {
    const char* sheet;
    bool bass;
    std::optional<std::int64_t> max_pages;
    std::vector<double> reports;
    std::vector<std::string> runs;
    std::vector<std::string> tail;  // renderer arguments after "--key", "F"
  };
  const std::string lyrics = (out_ / "lyrics.json").string();
  // The second case passes a max_pages of 2 and expects no extra arguments, since only 1 adds
  // "--max-measures". In the last case the lyrics arguments come before the limit, the order in
  // which render_chart appends them.
  const std::vector<Case> cases = {
      {"lead", false, std::nullopt, {0.18, 0.3, 0.74, 0.96}, {"rhythm", "chords mix", "renderer"}, {}},
      {"lead", true, 2, {0.18, 0.42, 0.3, 0.56, 0.62, 0.74, 0.96},
       {"rhythm", "separator", "chords mix", "chords bass", "renderer"}, {}},
      {"vocal", false, std::nullopt, {0.18, 0.42, 0.3, 0.64, 0.66, 0.74, 0.96},
       {"rhythm", "separator", "chords mix", "transcriber large-v3", "renderer"}, {"--lyrics", lyrics}},
      {"nashville", true, 1, {0.18, 0.42, 0.3, 0.56, 0.62, 0.74, 0.96},
       {"rhythm", "separator", "chords mix", "chords bass", "renderer"}, {"--nashville", "--max-measures", "32"}},
      {"vocal", true, 1, {0.18, 0.42, 0.3, 0.56, 0.62, 0.64, 0.66, 0.74, 0.96},
       {"rhythm", "separator", "chords mix", "chords bass", "transcriber large-v3", "renderer"},
       {"--lyrics", lyrics, "--max-measures", "32"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sheet) + (c.bass ? " with bass" : "") +
                 (c.max_pages ? " pages " + std::to_string(*c.max_pages) : ""));
    // Without this, artifacts of the previous case would still be fresh and its stages would be
    // missing from the run log.
    fs::remove_all(standins_->work() / "outputs");
    standins_->clear_runs();

    EXPECT_EQ(render(c.sheet, c.bass, c.max_pages), out_ / "chart.mscx");
    EXPECT_EQ(fractions(), c.reports);
    EXPECT_EQ(standins_->runs(), c.runs);
    std::vector<std::string> args = {"--title", "My Song", "--chords", (out_ / "chords.txt").string(),
                                     "--metro", (out_ / "metro.json").string(), "--out",
                                     (out_ / "chart.mscx").string(), "--grid", "0.5", "--hide-title", "--key", "F"};
    args.insert(args.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(standins_->render_args(), args);
    // Without bass chords, chords.txt must be a plain copy of the mix timeline; with them, it is
    // the combined one.
    EXPECT_EQ(read(out_ / "chords.txt"), c.bass ? COMBINED : read(out_ / "chords.model.txt"));
    EXPECT_EQ(fs::exists(out_ / "bass-chords.model.txt"), c.bass);
  }
  // The texts and steps that go with the fractions.
  const std::vector<Report> vocal_with_bass = {
      {"Detectando ritmo y comp\u00e1s", 0.18, 2}, {"Separando el audio", 0.42, 3},
      {"Reconociendo acordes", 0.3, 2},            {"Identificando notas del bajo", 0.56, 3},
      {"Aplicando inversiones", 0.62, 3},          {"Descargando modelo de voz (solo la primera vez)", 0.64, 3},
      {"Transcribiendo la letra", 0.66, 3},        {"Creando tu partitura", 0.74, 4},
      {"Tu partitura est\u00e1 lista", 0.96, 5}};
  // reports_ still holds the last case of the loop, vocal with bass, which passes through every
  // stage. Moving that case would break this check.
  EXPECT_EQ(reports_, vocal_with_bass);
}

// The cases build on each other: each one renders over the files left by those before it, after
// its own change. Their order is therefore part of the test.
TEST_F(Render, ReusesFreshArtifactsAndRemakesStaleOnes) {
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* sheet;
    std::vector<double> reports;
    std::vector<std::string> runs;
  };
  // "Another sheet type" reuses the chords and only adds lyrics, and "the same again" drops the
  // 0.64 and 0.66 reports because the lyrics are now fresh. The 0.42 and 0.62 reports appear even
  // when nothing is separated or remade, as they are sent before the freshness is known. The newer
  // upload is dated ten seconds ahead, so files made in that case are still older than it; a case
  // added after it would remake them again.
  const std::vector<Case> cases = {
      {"first render", [] {}, "nashville", {0.18, 0.42, 0.3, 0.56, 0.62, 0.74, 0.96},
       {"rhythm", "separator", "chords mix", "chords bass", "renderer"}},
      {"another sheet type", [] {}, "vocal", {0.18, 0.42, 0.3, 0.62, 0.64, 0.66, 0.74, 0.96},
       {"transcriber large-v3", "renderer"}},
      {"the same again", [] {}, "vocal", {0.18, 0.42, 0.3, 0.62, 0.74, 0.96}, {"renderer"}},
      {"bass timeline older than its stem", [&] { age(out_ / "bass-chords.model.txt", 1000s); }, "lead",
       {0.18, 0.42, 0.3, 0.56, 0.62, 0.74, 0.96}, {"chords bass", "renderer"}},
      {"a new beat grid alone", [&] { fs::remove(out_ / "metro.json"); }, "lead",
       {0.18, 0.42, 0.3, 0.62, 0.74, 0.96}, {"rhythm", "renderer"}},
      {"a newer upload", [&] { fs::last_write_time(audio_, fs::file_time_type::clock::now() + 10s); }, "lead",
       {0.18, 0.42, 0.3, 0.56, 0.62, 0.74, 0.96}, {"rhythm", "separator", "chords mix", "chords bass", "renderer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    standins_->clear_runs();
    // Removed so that finding the file afterwards proves this call wrote it.
    fs::remove(out_ / "chords.txt");
    render(c.sheet, true);
    EXPECT_EQ(fractions(), c.reports);
    EXPECT_EQ(standins_->runs(), c.runs);
    EXPECT_EQ(read(out_ / "chords.txt"), COMBINED) << "made on every call";
  }
}

// A chord service that answers the stand-ins' bass or mix events by the audio it is sent.
class StubChordService {
 public:
  // The port is bound before the thread starts, so address() is valid once the constructor
  // returns. The wait at the end keeps a test from sending requests before the server is
  // listening.
  StubChordService() {
    server_.Post("/analyze", [this](const httplib::Request& req, httplib::Response& res) {
      // Tells the two requests apart by their content: a body with a line starting with "bass"
      // gets the bass events, anything else the mix events.
      const bool bass = req.body.find("\nbass") != std::string::npos;
      {
        // Handlers run on the server's threads while the test reads the list through asked(), so
        // both sides take the lock.
        std::lock_guard lock(mutex_);
        asked_.push_back(bass ? "service bass" : "service mix");
      }
      res.set_content(bass ? R"({"events": [{"t": 0.5, "chord": "F"}, {"t": 2.5, "chord": "D"}, {"t": 4.5, "chord": "D"},
                                           {"t": 6.5, "chord": "E"}, {"t": 8.5, "chord": "F"}]})"
                           : R"({"events": [{"t": 0.5, "chord": "F"}, {"t": 2.5, "chord": "Dm7"}, {"t": 4.5, "chord": "Bb"},
                                           {"t": 6.5, "chord": "C"}, {"t": 8.5, "chord": "F"}]})",
                      "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // The server must stop before the join: the thread sits in listen_after_bind until then, and the
  // join would not return.
  ~StubChordService() {
    server_.stop();
    thread_.join();
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> asked_;
};

// Renders twice outside portable mode, first with the kit's own chord tool and then with a chord
// service named in the environment. In the second run the log shows no "kit chords" entries,
// because the service was asked instead.
TEST_F(Render, NativeRouteUsesTheKitToolsOrTheChordService) {
  StubChordService service;
  Context native = context();
  native.portable = false;
  native.runtime_root = standins_->root() / "kit";
  native.afconvert = standins_->bin() / "afconvert";
  // Without portable mode the folder name has no "_portable" ending.
  out_ = standins_->work() / "outputs" / "my_song";
  const std::string frameworks = (native.runtime_root / "Frameworks").string();

  render("lead", true, std::nullopt, &native);
  EXPECT_EQ(standins_->runs(), (std::vector<std::string>{"kit rhythm " + frameworks, "separator", "kit chords mix",
                                                         "kit chords bass", "renderer"}));
  // The kit's timelines start with the key.
  EXPECT_EQ(read(out_ / "chords.model.txt"), "00:00.00  F\n00:00.50  F\n00:02.50  Dm7\n00:04.50  Bb\n00:06.50  C\n00:08.50  F\n");
  // The key line at the head of the kit's mix timeline is carried through the combining step, so
  // it precedes the usual result.
  EXPECT_EQ(read(out_ / "chords.txt"), "00:00.00  F\n" + COMBINED);

  fs::remove_all(standins_->work() / "outputs");
  standins_->clear_runs();
  Context remote = native;
  // The address is padded with spaces and ends in a slash; the requests must still arrive at
  // /analyze.
  remote.env["TABULETTE_CHORD_SERVER"] = " " + service.address() + " ";
  render("nashville", true, 1, &remote);
  EXPECT_EQ(standins_->runs(), (std::vector<std::string>{"kit rhythm " + frameworks, "separator", "renderer"}));
  // The mix is asked for before the bass, the same order as with local tools.
  EXPECT_EQ(service.asked(), (std::vector<std::string>{"service mix", "service bass"}));
  EXPECT_EQ(read(out_ / "chords.txt"), COMBINED);
  EXPECT_EQ(fractions(), (std::vector<double>{0.18, 0.42, 0.3, 0.56, 0.62, 0.74, 0.96}));
}

// Also pins the default arguments: the runs include "chords bass" but no transcriber, so a call
// that names no sheet gets bass chords and no lyrics.
TEST_F(Render, WorksWithoutAProgressCallback) {
  const fs::path chart = render_chart(context(), audio_, "My Song");
  EXPECT_EQ(read(chart), "<museScore/>\n");
  EXPECT_EQ(standins_->runs(), (std::vector<std::string>{"rhythm", "separator", "chords mix", "chords bass", "renderer"}));
}

// Each case breaks one step and checks the error text, the tools that had run by then, and which
// files survive. A step that half writes its file must leave none, while the results of earlier
// steps stay for the next attempt.
TEST_F(Render, FailuresPassUnchangedAndKeepWhatEarlierStepsMade) {
  struct Case {
    const char* name;
    std::function<void(Context&)> setup;
    const char* sheet;
    std::string error;                 // the message, or a part of it after "~"
    std::vector<std::string> runs;
    std::vector<const char*> kept;     // files of the song folder afterwards
    std::vector<const char*> missing;  // and files that must not be there
  };
  const std::vector<Case> cases = {
      {"sheet type with a capital", [](Context&) {}, "Lead", SHEET_TYPE_ERROR, {}, {}, {}},
      {"beat grid script half writes and fails", [](Context& ctx) { ctx.env["STANDIN_FAIL"] = "rhythm"; }, "lead",
       "~returned non-zero exit status 1", {"rhythm"}, {}, {"metro.json"}},
      {"chord script fails", [](Context& ctx) { ctx.env["STANDIN_FAIL"] = "chords"; }, "lead",
       "~returned non-zero exit status 1", {"rhythm"}, {"metro.json"}, {"chords.model.txt", "chords.txt"}},
      {"no renderer entry",
       [&](Context& ctx) {
         ctx.app = standins_->root() / "app-without-renderer";
         fs::remove_all(ctx.app);
         fs::copy(standins_->app(), ctx.app, fs::copy_options::recursive);
         fs::remove(ctx.app / RENDERER_COMPONENT);
       },
       "vocal",
       "Engine component is unavailable: engine/TBAuroraGridRenderer.py", {"rhythm", "separator", "chords mix"},
       {"metro.json", "chords.model.txt", "chords.txt"}, {"lyrics.json"}},
      {"transcriber half writes and fails", [](Context& ctx) { ctx.env["STANDIN_FAIL"] = "transcriber"; }, "vocal",
       "~returned non-zero exit status 1", {"rhythm", "separator", "chords mix", "transcriber large-v3"},
       {"chords.txt"}, {"lyrics.json"}},
      {"renderer fails", [](Context& ctx) { ctx.env["STANDIN_FAIL"] = "renderer"; }, "lead",
       "~returned non-zero exit status 1", {"rhythm", "chords mix", "renderer"}, {"chords.txt"}, {"chart.mscx"}},
      {"renderer writes nothing", [](Context& ctx) { ctx.env["STANDIN_NO_SCORE"] = "1"; }, "lead",
       "El renderizador termin\u00f3 sin escribir la partitura", {"rhythm", "chords mix", "renderer"}, {},
       {"chart.mscx"}},
      {"renderer writes nothing over an older score",
       [&](Context& ctx) {
         ctx.env["STANDIN_NO_SCORE"] = "1";
         write(out_ / "chart.mscx", "older");
       },
       "lead", "El renderizador termin\u00f3 sin escribir la partitura", {"rhythm", "chords mix", "renderer"},
       {"chart.mscx"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before setup, as the last case places an older score in the song folder.
    fs::remove_all(standins_->work() / "outputs");
    standins_->clear_runs();
    Context ctx = context();
    c.setup(ctx);
    const std::string error = error_of([&] { render(c.sheet, false, std::nullopt, &ctx); });
    // A leading "~" is cut off and the rest is searched for within the message; without it the
    // whole message must match.
    if (c.error.starts_with("~")) {
      EXPECT_NE(error.find(c.error.substr(1)), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(standins_->runs(), c.runs);
    for (const char* name : c.kept) EXPECT_TRUE(fs::exists(out_ / name)) << name;
    for (const char* name : c.missing) EXPECT_FALSE(fs::exists(out_ / name)) << name;
    // Only the refused sheet type expects no runs, and there not even the song folder may exist.
    if (c.runs.empty()) {
      EXPECT_FALSE(fs::exists(out_)) << "refused before anything was made";
    }
    // The closing report must not be sent for a failed render, or a client would be told that its
    // score is ready.
    EXPECT_EQ(std::count(reports_.begin(), reports_.end(), Report{"Tu partitura est\u00e1 lista", 0.96, 5}), 0);
  }
  // Relies on the last case being the one with the older score, whose folder is still there after
  // the loop.
  EXPECT_EQ(read(out_ / "chart.mscx"), "older") << "an older score is kept as it was";
}

// The callback's own exception reaches the caller. The report is sent before the chord step
// starts, so "rhythm" is the only tool that has run.
TEST_F(Render, AProgressCallbackThatFailsEndsTheRender) {
  const auto failing = [](const std::string& text, double, std::int64_t) {
    if (text == "Reconociendo acordes") throw tb::RuntimeError("status store gone");
  };
  EXPECT_EQ(error_of([&] { render_chart(context(), audio_, "My Song", std::nullopt, failing, "lead", false); }),
            "status store gone");
  EXPECT_EQ(standins_->runs(), std::vector<std::string>{"rhythm"});
}

}  // namespace
