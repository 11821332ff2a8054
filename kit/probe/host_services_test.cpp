// kit_probe midi and lowdisk: a two-track file an independent reader accepts; one report line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

#include "kit/file_access/testing/files.h"
#include "kit/probe/testing/probe.h"

namespace {

using kit_probe::testing::probe;

TEST(KitProbeHostServices, MidiFileAndLowDiskReport) {
  kit::file_testing::Scratch s;
  auto out = probe({"midi", (s / "two.mid").string()});
  ASSERT_EQ(out.exit_status, 0) << out.stderr_text;
  EXPECT_NE(out.stdout_text.find("3 tracks"), std::string::npos) << out.stdout_text;

  tb::process::Params p;
  p.argv = {"/usr/bin/python3", CW_READ_MIDI_SCRIPT, (s / "two.mid").string()};
  p.stdout_mode = tb::process::Stdio::Capture;
  p.stderr_mode = tb::process::Stdio::Capture;
  const auto read = tb::process::run(p);
  ASSERT_EQ(read.exit_status, 0) << read.stderr_text;
  const auto doc = nlohmann::json::parse(read.stdout_text);
  ASSERT_EQ(doc["tracks"].size(), 3u);
  EXPECT_EQ(doc["tracks"][1]["name"], "Melody");
  EXPECT_EQ(doc["tracks"][2]["name"], "Bass");
  EXPECT_EQ(doc["tracks"][2]["events"][2]["tick"], 0);      // name, program change, first note-on
  EXPECT_EQ(doc["tracks"][2]["events"][3]["tick"], 912);    // its note-off at 950 ms

  // A threshold no volume stays below fires at the first check.
  out = probe({"lowdisk", "--threshold", "9223372036854775807"});
  ASSERT_EQ(out.exit_status, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text.rfind("low disk space: ", 0), 0u) << out.stdout_text;
  EXPECT_NE(out.stdout_text.find("threshold 9223372036854775807 bytes\n"), std::string::npos);
  EXPECT_EQ(std::count(out.stdout_text.begin(), out.stdout_text.end(), '\n'), 1);
  EXPECT_EQ(probe({"lowdisk", "--threshold", "x"}).exit_status, 2);
}

}  // namespace
