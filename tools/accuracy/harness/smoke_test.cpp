// The harness end to end: one generated 20-second song through every road of this
// build (and the peers that are installed), scored, the table printed.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "captured_run.h"
#include "tb/files.h"
#include "tb/process.h"

namespace fs = std::filesystem;

namespace {

const fs::path kBuild = TB_BUILD_DIR;
constexpr int SKIP = 77;  // smoke_song.py: the generator's tools are missing

using tb::accuracy::testing::run;

TEST(AccuracySmoke, OneGeneratedSongThroughEveryRoad) {
  const tb::files::TemporaryFolder dir(fs::temp_directory_path(), "tb-accuracy-smoke-");
  const auto made = run({"/usr/bin/python3", TB_SMOKE_SONG, TB_CORPUS_TOOLS, (dir.path() / "corpus").string()});
  if (made.exit_status == SKIP) GTEST_SKIP() << "no song to score: " << made.stderr_text;
  ASSERT_EQ(made.exit_status, 0) << made.stderr_text;

  std::string roads = "portable,kit,separator";
  for (const auto& [road, present] :
       {std::pair{"aubio", tb::process::find_program("aubio", tb::process::current_environment()).has_value()},
        std::pair{"essentia", fs::is_directory(fs::path(TB_ACCURACY_PEERS) / "node_modules/essentia.js")}}) {
    if (present) roads += std::string(",") + road;
    else std::cout << road << " is not installed: left out of the table\n";
  }
  const fs::path json = dir.path() / "table.json";
  const auto r = run({(kBuild / "bin/tb_accuracy").string(), "--corpus", (dir.path() / "corpus").string(), "--cache",
                      (dir.path() / "cache").string(), "--roads", roads, "--json", json.string(), "-j", "4"});
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  std::cout << r.stdout_text;

  const nlohmann::json doc = nlohmann::json::parse(tb::files::read_file(json));
  ASSERT_EQ(doc.at("song_ids"), nlohmann::json::array({"sample"}));
  const std::size_t rows = static_cast<std::size_t>(std::count(roads.begin(), roads.end(), ',') + 1);
  ASSERT_EQ(doc.at("table").size(), rows);
  for (const auto& row : doc.at("table")) {
    const std::string road = row.at("road");
    EXPECT_NE(r.stdout_text.find(row.at("title").get<std::string>()), std::string::npos) << road;
    EXPECT_EQ(row.at("failed"), 0) << road << ": " << doc.at("songs").at(road).dump();
    // every column the road answers holds a score: a fraction, or a ratio in dB
    for (const auto& [column, value] : row.items()) {
      if (column == "road" || column == "title" || column == "songs" || column == "failed") continue;
      ASSERT_TRUE(value.is_number()) << road << " " << column;
      const double v = value.get<double>();
      if (column.rfind("sdr_", 0) == 0 || column == "seconds_per_minute") EXPECT_TRUE(std::isfinite(v)) << column;
      else EXPECT_TRUE(v >= 0.0 && v <= 1.0) << road << " " << column << " " << v;
    }
  }
  // A peer of fixed behaviour on a drummed song: the labels and the scoring line up.
  for (const auto& row : doc.at("table"))
    if (row.at("road") == "aubio") {
      EXPECT_GT(row.at("beat_f").get<double>(), 0.5);
      EXPECT_EQ(row.at("tempo_accuracy2").get<double>(), 1.0);
    }
}

}  // namespace
