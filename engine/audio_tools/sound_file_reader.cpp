// Reading audio files in blocks through the audio-file library.
#include "tb/sound_file_reader.h"

#include <sndfile.h>

#include <algorithm>
#include <utility>

namespace tb::sound_utils {

void SoundFileReader::Close::operator()(void* file) const { sf_close(static_cast<SNDFILE*>(file)); }

SoundFileReader::SoundFileReader(const std::filesystem::path& path, Words words) : words_(std::move(words)) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  adopt(file, info.samplerate, info.channels, info.frames);
}

SoundFileReader::SoundFileReader(int fd, Words words) : words_(std::move(words)) {
  SF_INFO info{};
  SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
  adopt(file, info.samplerate, info.channels, info.frames);
}

void SoundFileReader::adopt(void* file, int rate, int channels, std::int64_t frames) {
  // Without a handle the library keeps its reason process-wide.
  if (!file) throw SoundFileError(words_.opening + sf_strerror(nullptr));
  file_.reset(file);
  rate_ = rate;
  channels_ = channels;
  frames_hint_ = frames;
}

std::size_t SoundFileReader::read(float* into, std::size_t frames) {
  auto* file = static_cast<SNDFILE*>(file_.get());
  const sf_count_t got = sf_readf_float(file, into, static_cast<sf_count_t>(frames));
  if (got > 0) return static_cast<std::size_t>(got);
  // The library reports the end and a failure alike as no frames.
  if (sf_error(file) != SF_ERR_NO_ERROR) throw SoundFileError(words_.reading + sf_strerror(file));
  return 0;
}

void SoundFileReader::for_each_block(std::size_t block_frames,
                                     const std::function<void(const float* samples, std::size_t frames)>& take) {
  std::vector<float> block(block_frames * static_cast<std::size_t>(channels_));
  while (const std::size_t got = read(block.data(), block_frames)) take(block.data(), got);
}

std::vector<float> SoundFileReader::read_all() {
  const auto channels = static_cast<std::size_t>(channels_);
  std::vector<float> s;
  if (frames_hint_ > 0 && frames_hint_ < (std::int64_t{1} << 34)) s.reserve(static_cast<std::size_t>(frames_hint_) * channels);
  constexpr std::size_t chunk = 1 << 16;
  // Reads go straight into the reserved room while there is some; past it
  // (or to find the end) into a side buffer, which is appended.
  std::vector<float> spare;
  for (;;) {
    const std::size_t have = s.size();
    const std::size_t room = (s.capacity() - have) / channels;
    std::size_t got;
    if (room > 0) {
      const std::size_t want = std::min(room, chunk);
      s.resize(have + want * channels);
      got = read(s.data() + have, want);
      s.resize(have + got * channels);
    } else {
      spare.resize(chunk * channels);
      got = read(spare.data(), chunk);
      s.insert(s.end(), spare.begin(), spare.begin() + static_cast<std::ptrdiff_t>(got * channels));
    }
    if (got == 0) return s;
  }
}

}  // namespace tb::sound_utils
