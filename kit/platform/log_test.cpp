// kit::log: line form, threshold and the printf-style forms.
#include "kit/platform/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Sends one line below the threshold, two at or above it and one with logging off; only the middle
// two may arrive.
TEST(Log, LinesNameSubsystemCategoryAndLevelAndRespectTheThreshold) {
  const kit::log::Level before = kit::log::threshold();
  std::vector<std::string> lines;
  kit::log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  kit::log::set_threshold(kit::log::Level::info);
  const kit::log::Logger logger("CWUtilities", "DirectoryMonitor");
  logger.debug("dropped");
  logger.info("watching");
  logger.errorf("cannot watch %s: %d", "/x", 2);
  kit::log::set_threshold(kit::log::Level::off);
  logger.error("dropped too");
  EXPECT_FALSE(logger.enabled(kit::log::Level::error));
  // The sink holds a reference to the local lines, so it must go before the test returns; the
  // threshold is process-wide and is put back for other tests.
  kit::log::set_sink({});
  kit::log::set_threshold(before);
  const std::vector<std::string> expected = {"CWUtilities[DirectoryMonitor] info: watching",
                                             "CWUtilities[DirectoryMonitor] error: cannot watch /x: 2"};
  EXPECT_EQ(lines, expected);
}

}  // namespace
