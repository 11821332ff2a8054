/*
 * Tests the self-check list and its runner: the numbers must run from 1 without gaps, the real
 * checks must hold, and a failing or throwing check must end the run under its own number. The
 * second test wraps the run functions to record which were started, then replaces single ones to
 * force each kind of failure.
 */
#include <gtest/gtest.h>

#include "tb/renderer.h"

namespace tr = tb::renderer;

namespace {

TEST(SelfCheck, AllChecksInOrderAndTheyHold) {
  const auto checks = tr::self_checks();
  ASSERT_EQ(checks.size(), 69u);
  for (std::size_t i = 0; i < checks.size(); ++i) EXPECT_EQ(checks[i].number, static_cast<int>(i) + 1);
  EXPECT_NO_THROW(tr::self_check());
}

TEST(SelfCheck, StopsAtTheFirstFailureAndNamesIt) {
  auto checks = tr::self_checks();
  std::vector<int> ran;
  for (auto& check : checks) {
    // The wrapper holds a copy of the original function, so the checks before the forced failure
    // still do their real work.
    check.run = [&ran, number = check.number, run = check.run] {
      ran.push_back(number);
      return run();
    };
  }
  checks[26].run = [&ran] {  // check 27 sees a different count
    ran.push_back(27);
    return std::optional<std::string>("counted 1");
  };
  try {
    tr::run_self_checks(checks);
    ADD_FAILURE() << "a failed check must stop the run";
  } catch (const tr::SelfCheckFailure& e) {
    EXPECT_STREQ(e.what(), "check 27 failed: counted 1");
  }
  ASSERT_EQ(ran.size(), 27u) << "every check before it ran, none after it";
  EXPECT_EQ(ran.back(), 27);

  // An error inside a checked operation ends the run the same way.
  checks[0].run = []() -> std::optional<std::string> { throw tb::ValueError("beats must ascend"); };
  try {
    tr::run_self_checks(checks);
    ADD_FAILURE();
  } catch (const tr::SelfCheckFailure& e) {
    EXPECT_STREQ(e.what(), "check 1 failed: beats must ascend");
  }
}

}  // namespace
