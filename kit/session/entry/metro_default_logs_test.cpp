// The timing lines of the file form of AnalyzeAudioFile. A binary of its own:
// the preference is read once per process, and here it is on from the start.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <regex>
#include <string>
#include <vector>

#include "kit/dsp/testing/click_track.h"
#include "kit/file_access/testing/files.h"
#include "kit/platform/prefs.h"
#include "kit/session/entry/metro_default.h"

namespace {

TEST(MetroDefaultLogs, TimingLinesGoToStandardError) {
  kit::prefs::set_override(std::string(kit::prefs::kUseBeatTrackerAutomationLogs), kit::Value(true));
  kit::file_testing::Scratch scratch;
  const auto path = scratch / "click.wav";
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  const std::vector<float> samples = dsp_testing::click_track(120, 4, 3);
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(f);

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const auto result = MetroDefault::AnalyzeAudioFile(CFileRef(path.c_str(), false), nullptr, nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(std::regex_search(
      err, std::regex("Start Beat Tracker Analyzing\n(.*\n)*Analysis Duration: [0-9]+ \\[ms\\]\nEnd Beat Tracker Analyzing\n")))
      << err;

  // Read once: switching it off later changes nothing.
  kit::prefs::set_override(std::string(kit::prefs::kUseBeatTrackerAutomationLogs), kit::Value(false));
  testing::internal::CaptureStderr();
  MetroDefault::AnalyzeAudioFile(CFileRef(path.c_str(), false), nullptr, nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("End Beat Tracker Analyzing"), std::string::npos);
}

}  // namespace
