#pragma once
// Helpers of the workers' tests: small audio files, the programs run as the shell runs them.
#include <sndfile.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <stdexcept>
#include <vector>

#include "tb/process.h"

namespace tb::desktop_testing {

// Writes frame-major samples as a WAV file (32-bit float unless `subtype` says
// otherwise), making missing folders first.
inline void write_wav(const std::filesystem::path& path, const std::vector<float>& samples, int channels = 1,
                      int rate = 8000, int subtype = SF_FORMAT_FLOAT) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | subtype;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) throw std::runtime_error(sf_strerror(nullptr));
  sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels)));
  sf_close(file);
}

// Runs a worker program with `args`, both output streams captured, within a minute.
inline process::Result run_program(const std::string& program, const std::vector<std::string>& args,
                                   std::optional<process::Environment> env = std::nullopt) {
  process::Params p;
  p.argv = {program};
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  p.env = std::move(env);
  p.stdout_mode = process::Stdio::Capture;
  p.stderr_mode = process::Stdio::Capture;
  p.timeout = std::chrono::seconds(60);
  return process::run(p);
}

// The lines of a program's output (its event lines), without their line feeds.
inline std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace tb::desktop_testing
