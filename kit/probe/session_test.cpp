// kit_probe session on a stereo 48 kHz file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/file_access/testing_audio.h"
#include "kit/file_access/testing_files.h"
#include "tb/process.h"

namespace {

// Runs the program built at CW_KIT_PROBE with these arguments and waits for it. The program's path
// goes in front, as argv[0]; both output streams are captured so that the tests can search them.
tb::process::Result run_probe(std::vector<std::string> args) {
  args.insert(args.begin(), CW_KIT_PROBE);
  tb::process::Params p;
  p.argv = std::move(args);
  p.stdout_mode = tb::process::Stdio::Capture;
  p.stderr_mode = tb::process::Stdio::Capture;
  return tb::process::run(p);
}

TEST(KitProbeSession, CountsBlocksFramesAndStates) {
  kit::file_testing::Scratch s;
  const auto wav = s / "song.wav";
  // 96000 frames at 48000 Hz are 2 s, which the duration line must repeat exactly after the
  // conversion.
  kit::file_testing::write_sndfile(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, 96000);
  const auto run = run_probe({"session", wav.string()});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  // Only the last block may be short: 2 * 32768 + 30464 = 96000.
  EXPECT_NE(run.stdout_text.find("blocks: 3 read, up to 32768 frames (the last 30464)"), std::string::npos)
      << run.stdout_text;
  EXPECT_NE(run.stdout_text.find("frames: 96000 at 48000 Hz in, 88200 at 44100 Hz analysed (converted)"),
            std::string::npos)
      << run.stdout_text;
  // One completion, in the singular: the callback must run exactly once in a synchronous analysis.
  EXPECT_NE(run.stdout_text.find("states: 1 -> 4, 1 completion\n"), std::string::npos);
  EXPECT_NE(run.stdout_text.find("duration: 2.000000 s"), std::string::npos);

  // A file that cannot be opened fails with 1; leaving the file out is a usage error.
  EXPECT_EQ(run_probe({"session", (s / "none.wav").string()}).exit_status, 1);
  EXPECT_EQ(run_probe({"session"}).exit_status, 2);
}

}  // namespace
