/*
 * Starts kit_probe as a child process and checks what metro-json prints: the full document, the
 * beats-only document, and the usage text for bad arguments.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tb/process.h"

namespace {

// Puts the program's path in front as argv[0]. Both streams are captured because the tests read
// the JSON from one and the usage text from the other. args is a copy, so the caller's list is
// left alone.
tb::process::Result probe(std::vector<std::string> args) {
  args.insert(args.begin(), CW_KIT_PROBE);
  tb::process::Params p;
  p.argv = std::move(args);
  p.stdout_mode = tb::process::Stdio::Capture;
  p.stderr_mode = tb::process::Stdio::Capture;
  return tb::process::run(p);
}

TEST(KitProbeMetro, WritesTheResultDocument) {
  const auto run = probe({"metro-json", "2", "120"});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  const nlohmann::json doc = nlohmann::json::parse(run.stdout_text);
  EXPECT_EQ(doc["duration"], 2);
  // At 120 BPM a beat falls every 0.5 s, so 2 s hold beats at 0, 0.5, 1, 1.5 and 2, both ends
  // included.
  EXPECT_EQ(doc["beats"].size(), 5u);
  EXPECT_EQ(doc["Tempo"][0]["tempo"], 120);
  EXPECT_EQ(doc["time_signatures"][0]["signature"], "4/4");

  // The flag comes first here, to show that it does not take the place of a number.
  const auto beats = probe({"metro-json", "--beats", "4", "90"});
  ASSERT_EQ(beats.exit_status, 0) << beats.stderr_text;
  const nlohmann::json beats_doc = nlohmann::json::parse(beats.stdout_text);
  EXPECT_EQ(beats_doc["beats"].size(), 7u);  // 0 to 4 s every 2/3 s
  // In 4/4 index 4 is the fifth beat, the first of the second bar.
  EXPECT_EQ(beats_doc["beats"][4]["is_downbeat"], true);
}

TEST(KitProbeMetro, BadArgumentsGiveTheUsage) {
  // In turn: no duration, a duration that is not a number, and one number too many.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"metro-json"},
                                                {"metro-json", "ten"}, {"metro-json", "1", "2", "3"}}) {
    const auto run = probe(args);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_NE(run.stderr_text.find("usage: kit_probe metro-json"), std::string::npos);
  }
}

}  // namespace
