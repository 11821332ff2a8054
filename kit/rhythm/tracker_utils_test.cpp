/*
 * Pins down exact results of the beat helpers: conversion between seconds and frames, merging of
 * beats that lie too close, hex and stream text, and the activation files written next to a base
 * path. The first three tests work on in-memory values alone. The last one uses a temporary folder
 * named after the process id, so parallel runs do not collide; it dumps empty predictions, then
 * filled ones to the same base path, and compares the files' text.
 */
#include "kit/rhythm/tracker_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <unistd.h>

namespace {

// Time times rate is rounded to the nearest frame, halves away from zero: 1.25 s at 2 fps is 2.5,
// so frame 3, and -1.25 s gives -3. Results beyond int clamp to its limits, and NaN gives 0.
TEST(TrackerUtils, FramesAndSeconds) {
  const struct {
    double time;
    unsigned fps;
    int frame;
  } cases[] = {
      {1.25, 2, 3},   {-1.25, 2, -3}, {1.5, 100, 150}, {0.004, 100, 0}, {-0.006, 100, -1},
      {1e300, 100, std::numeric_limits<int>::max()}, {-1e300, 100, std::numeric_limits<int>::min()},
      {std::nan(""), 100, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(beat_time_to_frame(c.time, c.fps), c.frame) << c.time;
  EXPECT_EQ(beat_frame_to_time(150, 100), 1.5);
  EXPECT_EQ(beat_frame_to_time(-3, 2), -1.5);
}

TEST(TrackerUtils, MergeCloseBeats) {
  const auto times = [](const std::vector<Beat>& beats) {
    std::vector<double> out;
    for (const Beat& b : beats) out.push_back(b.time);
    return out;
  };
  const auto beats = [](std::vector<double> times) {
    std::vector<Beat> out;
    for (double t : times) out.push_back({t, false, 4, 4});
    return out;
  };
  // Distances are measured to the last kept beat: 1.03 goes, 1.06 stays.
  EXPECT_EQ(times(merge_close_beats(beats({1.06, 1.00, 1.03, 1.20}), 0.05)), (std::vector<double>{1.00, 1.06, 1.20}));
  // The NaN beat is dropped, while a minimum distance of 0 keeps equal times, so both 1.0 beats
  // survive.
  const double nan = std::nan("");
  EXPECT_EQ(times(merge_close_beats(beats({2.0, nan, 1.0, 1.0}), 0)), (std::vector<double>{1.0, 1.0, 2.0}));
  EXPECT_TRUE(merge_close_beats({}, 0.05).empty());
  // A dense run collapses to beats at least minDistance apart.
  EXPECT_EQ(times(merge_close_beats(beats({0.0, 0.02, 0.04, 0.06, 0.08, 0.10}), 0.05)),
            (std::vector<double>{0.0, 0.06}));
}

TEST(TrackerUtils, HexKeyAndBeatText) {
  const std::uint8_t bytes[] = {0x00, 0xab, 0x10, 0x0a};
  EXPECT_EQ(sha_hash_to_key(bytes, 3), "00ab10");
  EXPECT_EQ(sha_hash_to_key(bytes + 3, 1), "0a");
  EXPECT_EQ(sha_hash_to_key(nullptr, 0), "");

  std::ostringstream os;
  os << Beat{1.5, true, 3, 4} << "|" << Beat{0.25, false, 6, 8};
  EXPECT_EQ(os.str(), "Time: 1.5 Downbeat: 1 Time Signature: 3/4|Time: 0.25 Downbeat: 0 Time Signature: 6/8");
}

// A file that cannot be opened also reads as empty text.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TrackerUtils, ActivationDump) {
  const auto dir = std::filesystem::temp_directory_path() / ("tracker_dump_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string base = (dir / "song").string();

  write_beat_tracker_output_to_csv(base, NetworkPredictions{}, {});
  for (const char* suffix : {".beat_activations", ".downbeat_activations", ".beat_no_downbeat_activations"}) {
    ASSERT_TRUE(std::filesystem::exists(base + suffix)) << suffix;
    EXPECT_EQ(std::filesystem::file_size(base + suffix), 0u) << suffix;
  }

  // Row n holds n / 100 seconds and the value. These activations are exact in binary, so their
  // text is short and stable.
  NetworkPredictions p;
  p.beatActivations = {0.5f, 0.25f, 0.125f};
  p.beatNoDownbeatActivations = {0.75f};
  p.downbeatActivations = {0.0f, 1.0f};
  write_beat_tracker_output_to_csv(base, p, {{1.0, true, 4, 4}});
  EXPECT_EQ(ReadFile(base + ".beat_activations"), "0,0.5\n0.01,0.25\n0.02,0.125\n");
  EXPECT_EQ(ReadFile(base + ".downbeat_activations"), "0,0\n0.01,1\n");
  EXPECT_EQ(ReadFile(base + ".beat_no_downbeat_activations"), "0,0.75\n");

  // A folder that does not exist: nothing is written and nothing fails.
  write_beat_tracker_output_to_csv((dir / "missing" / "song").string(), p, {});
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  std::filesystem::remove_all(dir);
}

}  // namespace
