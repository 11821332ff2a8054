#pragma once
// The repeated two-bar phrase of testing_loop_audio.h written as a mono WAV
// file (libsndfile), for the loop tests that read files and the benchmark.
// Header only; the caller links sndfile.
#include <sndfile.h>

#include <string>
#include <vector>

#include "kit/metre/testing/loop_audio.h"

namespace loop_testing {

// `format`: the sample format (SF_FORMAT_FLOAT, SF_FORMAT_PCM_16, ...). False
// when the file cannot be written whole.
inline bool WritePhraseWav(const std::string& path, int repeats, int format) {
  const std::vector<float> samples = TwoBarPhrase(repeats);
  SF_INFO info{};
  info.samplerate = static_cast<int>(kRate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  const sf_count_t written = sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  return sf_close(file) == 0 && written == static_cast<sf_count_t>(samples.size());
}

}  // namespace loop_testing
