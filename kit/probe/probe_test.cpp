#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tb/process.h"

namespace {

tb::process::Result probe(std::vector<std::string> args) {
  args.insert(args.begin(), CW_KIT_PROBE);
  tb::process::Params p;
  p.argv = std::move(args);
  p.stdout_mode = tb::process::Stdio::Capture;
  p.stderr_mode = tb::process::Stdio::Capture;
  return tb::process::run(p);
}

TEST(KitProbe, UsageErrorsExitWithTwo) {
  const auto none = probe({});
  EXPECT_EQ(none.exit_status, 2);
  EXPECT_NE(none.stderr_text.find("usage: kit_probe COMMAND"), std::string::npos);

  const auto unknown = probe({"no-such-command"});
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_NE(unknown.stderr_text.find("unknown command 'no-such-command'"), std::string::npos);
  EXPECT_TRUE(unknown.stdout_text.empty());
}

TEST(KitProbe, HelpGoesToStandardOutput) {
  const auto help = probe({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.stdout_text.find("usage: kit_probe COMMAND"), std::string::npos);
}

}  // namespace
