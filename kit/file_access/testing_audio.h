#pragma once
// Audio files for the audio file object's tests, written and read back with
// libsndfile (the reference the kit's float reads are held to), and made with
// ffmpeg where libsndfile does not write the format.
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tb/process.h"

namespace kit::file_testing {

struct Audio {
  long frames = 0;
  int channels = 0;
  int rate = 0;
  std::vector<float> samples;  // interleaved, as sf_readf_float gives them
};

// A deterministic test signal: a different sine per channel with a little
// noise, so that every bit of a 24-bit sample matters.
inline float test_sample(long frame, int channel) {
  const double phase = 0.013 * (channel + 1) * static_cast<double>(frame);
  const auto noise = static_cast<double>((frame * 7919 + channel * 104729) % 2003) / 2003.0 - 0.5;
  return static_cast<float>(0.6 * std::sin(phase) + 0.05 * noise);
}

// Writes `frames` frames of the test signal with libsndfile in `format`.
inline void write_sndfile(const std::filesystem::path& p, int format, int channels, int rate, long frames) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error(std::string("sf_open for writing: ") + sf_strerror(nullptr));
  std::vector<float> s(static_cast<std::size_t>(frames) * channels);
  for (long i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) s[static_cast<std::size_t>(i) * channels + c] = test_sample(i, c);
  }
  sf_writef_float(f, s.data(), frames);
  sf_close(f);
}

// The whole file as libsndfile reads it; frames -1 when it does not open.
inline Audio read_sndfile(const std::filesystem::path& p) {
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  Audio a;
  if (!f) {
    a.frames = -1;
    return a;
  }
  a.frames = static_cast<long>(info.frames);
  a.channels = info.channels;
  a.rate = info.samplerate;
  a.samples.resize(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  sf_readf_float(f, a.samples.data(), info.frames);
  sf_close(f);
  return a;
}

// Frames [start, start + count) of a file as libsndfile reads them.
inline std::vector<float> read_sndfile_range(const std::filesystem::path& p, long start, long count) {
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<float> s(static_cast<std::size_t>(count) * static_cast<std::size_t>(info.channels));
  sf_seek(f, start, SEEK_SET);
  s.resize(static_cast<std::size_t>(sf_readf_float(f, s.data(), count)) * static_cast<std::size_t>(info.channels));
  sf_close(f);
  return s;
}

// Runs ffmpeg with `args` (output path last); throws when it fails.
inline void run_ffmpeg(std::vector<std::string> args) {
  tb::process::Params p;
  p.argv = {"ffmpeg", "-v", "error", "-nostdin", "-y"};
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  p.stdout_mode = tb::process::Stdio::Null;
  p.stderr_mode = tb::process::Stdio::Capture;
  tb::process::check_run(p);
}

}  // namespace kit::file_testing
