#pragma once
// Audio tools: the one reader of audio files through the audio-file library,
// in blocks of 32-bit float samples as the file comes, or whole.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tb/error.h"

namespace tb::sound_utils {

// The audio-file library refused to open a file, or failed while reading it.
class SoundFileError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// An open audio file read front to back. Samples are interleaved and frame-major
// (all channels of frame 0, then frame 1, ...), full scale 1.0, never clipped.
// Not thread-safe: one thread reads a reader at a time.
class SoundFileReader {
 public:
  // The callers' own words for a failure: each error's message is its lead
  // followed by the library's reason, e.g. {"Error opening 'a.wav': ",
  // "Error reading 'a.wav': "}.
  struct Words {
    std::string opening;
    std::string reading;
  };

  // Opens the file at `path` by name. Throws SoundFileError(words.opening +
  // reason) when the library cannot open it.
  SoundFileReader(const std::filesystem::path& path, Words words);
  // Opens the file behind the descriptor `fd` (e.g. files::open_regular_file,
  // so that a pipe is refused instead of waited on), which the reader owns and
  // closes from then on, also when opening fails. Throws as above.
  SoundFileReader(int fd, Words words);

  // What the file's header says, as the library reports it. The library opens
  // no file without channels; callers that check say so in their own words,
  // and read only when channels() is at least 1.
  int rate() const { return rate_; }
  int channels() const { return channels_; }
  // The header's frame count: a hint only (some formats estimate it). The
  // blocks end where the library reports the end.
  std::int64_t frames_hint() const { return frames_hint_; }

  // Hands the rest of the file to `take(samples, frames)` in order, in blocks
  // of `block_frames` frames (the last one may be shorter); `samples` holds
  // frames * channels() values and is valid only during the call. Throws
  // SoundFileError(words.reading + reason) when a read fails, after the blocks
  // read before it were handed over.
  void for_each_block(std::size_t block_frames, const std::function<void(const float* samples, std::size_t frames)>& take);

  // The rest of the file, interleaved. Room for the header's count is
  // reserved up front and read into directly, so that an exact count never
  // makes the song be copied into a buffer twice its size. Throws as
  // for_each_block.
  std::vector<float> read_all();

 private:
  // Takes the library's handle of a file just opened (null: it refused).
  void adopt(void* file, int rate, int channels, std::int64_t frames);
  // Up to `frames` frames into `into`; 0 at the end. Throws on a failed read.
  std::size_t read(float* into, std::size_t frames);

  struct Close {
    void operator()(void* file) const;
  };
  std::unique_ptr<void, Close> file_;  // the library's SNDFILE, kept out of this header
  Words words_;
  int rate_ = 0;
  int channels_ = 0;
  std::int64_t frames_hint_ = 0;
};

}  // namespace tb::sound_utils
