// The main job end to end: a generated song posted to the render route of this
// build's TBServer, with its own components and the networks of the repository's
// models/ (the engine's default models folder, as scripts/run serves them); the
// chart fetched and read back through the score check, held against the song's
// labels: metre, tempo, key and chord symbols. Skipped without the corpus
// generator's tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "captured_run.h"
#include "engine_process.h"
#include "tb/accuracy_metrics.h"
#include "tb/chart_reader.h"
#include "tb/files.h"
#include "tb/pipeline.h"
#include "tb/renderer_core.h"

namespace {

namespace fs = std::filesystem;
using tb::engine::test_process::Answer;
using tb::engine::test_process::Json;
using tb::engine::test_process::Server;

constexpr int SKIP = 77;  // smoke_song.py: the generator's tools are missing

using tb::accuracy::testing::run;

// A chord symbol as the chart shows it, spelling aside: root and bass pitch
// classes and the text between them ("Am7/G" -> 9, "m7", 7).
struct Symbol {
  int root = -1;
  std::string quality;
  int bass = -1;
  friend bool operator==(const Symbol&, const Symbol&) = default;
};

Symbol symbol_of(const std::string& text) {
  std::size_t end = 1;
  while (end < text.size() && (text[end] == '#' || text[end] == 'b')) ++end;
  const std::size_t slash = text.rfind('/');
  Symbol s;
  s.root = tb::renderer::pitch_class(text.substr(0, end)).value_or(-1);
  s.quality = text.substr(end, slash == std::string::npos ? std::string::npos : slash - end);
  s.bass = slash == std::string::npos ? s.root : tb::renderer::pitch_class(text.substr(slash + 1)).value_or(-1);
  return s;
}

// The symbol the renderer writes for a timeline label, read back as the chart's are.
Symbol symbol_of_label(const std::string& label) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(tb::renderer::harmony_xml(label).c_str())) << label;
  return symbol_of(tb::chart_reader::harmony(doc.first_child()));
}

// Repeats of the symbol before dropped: a chord restated at a bar line is one change.
std::vector<Symbol> changes(const std::vector<Symbol>& symbols) {
  std::vector<Symbol> out;
  for (const Symbol& s : symbols)
    if (out.empty() || !(out.back() == s)) out.push_back(s);
  return out;
}

// Length of the longest common subsequence: the labelled changes the chart shows in order.
std::size_t common_changes(const std::vector<Symbol>& a, const std::vector<Symbol>& b) {
  std::vector<std::size_t> row(b.size() + 1, 0);
  for (const Symbol& x : a) {
    std::size_t diagonal = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
      const std::size_t above = row[j + 1];
      row[j + 1] = x == b[j] ? diagonal + 1 : std::max(row[j + 1], row[j]);
      diagonal = above;
    }
  }
  return row.back();
}

// The chart, its beat grid and its chord timeline held against the song's labels.
void check_chart(const Json& labels, const fs::path& mscx, const fs::path& metro, const fs::path& chords) {
  // The score as MuseScore's engine loads it: the song's metre.
  const fs::path tools = TB_SCORE_CHECK_DIR;
  ASSERT_TRUE(fs::exists(tools / "node_modules" / "webmscore"))
      << "the score check's npm packages are missing: run scripts/install-deps";
  const auto checked = run({TB_NODE, "--no-experimental-fetch", (tools / "score-check.mjs").string(), mscx.string()});
  ASSERT_EQ(checked.exit_status, 0) << checked.stderr_text;
  const Json meta = Json::parse(checked.stdout_text);
  EXPECT_EQ(meta.at("timesig"), labels.at("metre"));

  const auto measures = tb::chart_reader::read_mscx(mscx);
  std::vector<Symbol> charted;
  for (const auto& measure : measures)
    for (const auto& chord : measure.chords) charted.push_back(symbol_of(chord.symbol));
  EXPECT_EQ(meta.at("parts")[0].at("harmonyCount"), charted.size());

  // Tempo, within 2 %, as the engine reads it from the beat grid.
  const std::string bpm = tb::pipeline::infer_bpm(metro);
  ASSERT_FALSE(bpm.empty());
  const double tempo = labels.at("tempo_bpm");
  EXPECT_NEAR(std::stod(bpm), tempo, 0.02 * tempo);

  // Key: the one handed to the renderer, and the chart's key signature.
  const std::string key_name = labels.at("key").at("name");
  EXPECT_EQ(tb::accuracy::parse_key(tb::pipeline::infer_key(chords)), tb::accuracy::parse_key(key_name))
      << tb::pipeline::infer_key(chords) << " for " << key_name;
  pugi::xml_document chart;
  ASSERT_TRUE(chart.load_file(mscx.c_str()));
  // A key without sharps or flats writes no signature.
  const auto signature = chart.select_node("//KeySig/concertKey");
  EXPECT_EQ(signature ? signature.node().text().as_int(-99) : 0, tb::renderer::key_fifths(key_name).value());

  // Chords: at least 80 % of the labelled changes, in their order, inversions included.
  std::vector<Symbol> labelled;
  for (const Json& chord : labels.at("chords"))
    if (chord.at("class") != 0) labelled.push_back(symbol_of_label(chord.at("name")));
  labelled = changes(labelled);
  charted = changes(charted);
  const std::size_t found = common_changes(labelled, charted);
  EXPECT_GE(static_cast<double>(found), 0.8 * static_cast<double>(labelled.size()))
      << found << " of " << labelled.size() << " labelled chord changes in the chart (" << tb::files::read_file(chords)
      << ")";
  for (const Symbol& s : labelled) {
    if (s.bass == s.root) continue;
    EXPECT_NE(std::find(charted.begin(), charted.end(), s), charted.end())
        << "no " << s.quality << " chord on " << s.root << " over " << s.bass << " in the chart";
  }
}

// The song named by the parameter, made by smoke_song.py, and its labels.
class ChartEndToEnd : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const auto made =
        run({"/usr/bin/python3", TB_SMOKE_SONG, TB_CORPUS_TOOLS, (dir_.path() / "corpus").string(), name_});
    if (made.exit_status == SKIP) GTEST_SKIP() << "no song to chart: " << made.stderr_text;
    ASSERT_EQ(made.exit_status, 0) << made.stderr_text;
    song_ = dir_.path() / "corpus/test" / name_;
    labels_ = Json::parse(tb::files::read_file(song_ / "labels.json"));
  }

  const std::string name_ = GetParam();
  const tb::files::TemporaryFolder dir_{fs::temp_directory_path(), "tb-chart-e2e-"};
  fs::path song_;
  Json labels_;
};

TEST_P(ChartEndToEnd, ChartHoldsTheSongsMetreTempoKeyAndChords) {
  // The engine as scripts/run starts it, but for the token and the port: every other
  // setting at its default, the work folder aside.
  tb::process::Environment env = tb::process::current_environment();
  std::erase_if(env, [](const auto& entry) { return entry.first.starts_with("TABULETTE_") || entry.first.starts_with("TB_"); });
  env["TABULETTE_WORK_DIR"] = (dir_.path() / "work").string();
  fs::create_directories(dir_.path() / "work");
  const Server server(TB_SERVER, env, dir_.path() / "server.log", std::chrono::seconds(1800));

  const Answer answer =
      post_watching(server, "/api/render",
                    tb::engine::test_process::song_form(name_ + ".flac", tb::files::read_file(song_ / "mix.flac"),
                                                        {{"job_id", name_}}),
                    name_);
  ASSERT_EQ(answer.status, 200) << answer.text << "\n" << tb::files::read_file(server.log_path());
  const std::string folder = "/outputs/" + name_ + "_portable/";
  ASSERT_EQ(answer.body.at("mscx"), folder + "chart.mscx");
  // The stages of a render with bass inversions, in their order, the last as done.
  const std::vector<double> seen = tb::engine::test_process::progress_seen(answer);
  EXPECT_TRUE(tb::engine::test_process::in_order(seen, {0.15, 0.16, 0.18, 0.42, 0.3, 0.56, 0.62, 0.74, 0.96}))
      << ::testing::PrintToString(seen);
  EXPECT_TRUE(tb::engine::test_process::in_order({0.18, 0.42, 0.3, 0.56, 0.96}, seen))
      << "the long stages (beat grid, separation, chords, bass chords) each seen";
  EXPECT_EQ(seen.back(), 0.96);

  std::map<std::string, fs::path> fetched;
  for (const char* file : {"chart.mscx", "metro.json", "chords.txt"}) {
    const auto res = server.client().Get(folder + file);
    ASSERT_TRUE(res && res->status == 200) << file;
    fetched[file] = dir_.path() / file;
    tb::files::write_file_atomically(fetched[file], res->body);
  }
  check_chart(labels_, fetched["chart.mscx"], fetched["metro.json"], fetched["chords.txt"]);
}

// The yardstick: a chart the renderer draws from the labels themselves passes the checks.
TEST_P(ChartEndToEnd, ChartOfTheLabelsPassesTheChecks) {
  Json metro = {{"beats", Json::array()}, {"downbeats", Json::array()},
                {"time_signatures", Json::array({{{"t", 0.0}, {"signature", labels_.at("metre")}}})}};
  for (const Json& beat : labels_.at("beats")) metro["beats"].push_back({{"t", beat.at("t")}});
  for (const Json& t : labels_.at("downbeats")) metro["downbeats"].push_back({{"t", t}});
  const std::string key_name = labels_.at("key").at("name");
  const auto stamp = [](double t) {
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%05.2f", static_cast<int>(t / 60), t - 60 * static_cast<int>(t / 60));
    return std::string(text);
  };
  std::string timeline = "00:00.00  " + key_name + "\n";
  for (const Json& chord : labels_.at("chords"))
    if (chord.at("class") != 0) timeline += stamp(chord.at("start")) + "  " + chord.at("name").get<std::string>() + "\n";
  const fs::path metro_file = dir_.path() / "metro.json", chords = dir_.path() / "chords.txt",
                 mscx = dir_.path() / "chart.mscx";
  tb::files::write_file_atomically(metro_file, metro.dump());
  tb::files::write_file_atomically(chords, timeline);
  const auto rendered = run({TB_GRID_RENDERER, "--title", name_, "--chords", chords.string(), "--metro",
                             metro_file.string(), "--out", mscx.string(), "--grid", "0.5", "--hide-title", "--key",
                             tb::pipeline::infer_key(chords)});
  ASSERT_EQ(rendered.exit_status, 0) << rendered.stderr_text;
  check_chart(labels_, mscx, metro_file, chords);
}

// A waltz, and a song in 4/4 in a minor key with two inverted chords.
INSTANTIATE_TEST_SUITE_P(GeneratedSongs, ChartEndToEnd, ::testing::Values("waltz", "inverted"));

}  // namespace
