#pragma once
// Audio tools: read any decodable audio file into float samples at a chosen
// rate and channel count, write 16-bit PCM files, and transpose a recording
// without changing its length.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tb/error.h"

namespace tb::sound_utils {

// Frames x channels of 32-bit floats, frame-major (all channels of frame 0,
// then frame 1, ...). Full scale is 1.0; values are never clipped.
struct AudioBuffer {
  std::vector<float> samples;  // frames() * channels values
  int channels = 0;

  std::size_t frames() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
  float at(std::size_t frame, int channel) const {
    return samples[frame * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel)];
  }
};

// Samples with their rate in frames per second.
struct Decoded {
  AudioBuffer samples;
  int rate = 0;
};

// A child program that ended with a non-zero exit status.
class ProcessError : public RuntimeError {
 public:
  ProcessError(const std::string& program, int status);
  int status() const { return status_; }

 private:
  int status_;
};

// Where read_audio turns when the audio-file library cannot decode a file.
// `name` is the platform name: "win32" uses `media_foundation`, "darwin" runs
// `afconvert`, any other name has no fallback. `current_platform()` describes
// the machine the program runs on; tests inject their own.
struct Platform {
  std::string name;
  // Windows decoder: path -> (frames x channels floats, integer rate).
  std::function<Decoded(const std::string& path)> media_foundation;
  // macOS converter program.
  std::string afconvert = "/usr/bin/afconvert";
};
Platform current_platform();

inline constexpr const char* UNDECODABLE_MESSAGE =
    "This audio format could not be decoded. Import a WAV, AIFF, FLAC or MP3 file.";
inline constexpr const char* INVALID_AUDIO_MESSAGE = "The audio is empty or contains invalid samples.";

// The sample rates read and written, in frames per second: every rate recording
// formats and hardware use. The bound also keeps the resampler's filter (20
// taps per unit of the larger reduced rate) and the pitch shifter's 20-second
// blocks within memory, and a header's byte rate within its 32 bits.
inline constexpr int MIN_RATE = 1;
inline constexpr int MAX_RATE = 768000;
// "Unsupported sample rate: <rate> Hz (the audio tools read and write 1 to 768000 Hz)"
std::string unsupported_rate_message(long long rate);

// Reads the whole file `file` into memory.
// rate: nullopt keeps the file's rate; otherwise the result is resampled to
//   `rate` frames per second (polyphase, see resample_poly) and that rate is returned.
// channels: 1 mixes to mono (per-frame mean), 2 gives stereo (a mono file is
//   duplicated, extra channels are dropped); nullopt or any other value keeps
//   the file's channels.
// Throws tb::files::FileError ("not a regular file") for a pipe, socket or
// device, before anything opens it; RuntimeError(UNDECODABLE_MESSAGE) when the
// file cannot be decoded and the platform has no fallback, the fallback's
// errors on "win32" / "darwin" (ProcessError for a failed converter),
// ValueError(INVALID_AUDIO_MESSAGE) for no frames or a non-finite sample,
// ValueError(unsupported_rate_message) for a file's rate outside MIN_RATE to
// MAX_RATE, ValueError for a requested rate outside them (in that order: a
// requested rate is only looked at once the samples have been read and checked).
Decoded read_audio(const std::string& file, std::optional<int> rate = std::nullopt,
                   std::optional<int> channels = std::nullopt, const Platform& platform = current_platform());

// read_audio(source, rate, channels), then writes `target` as 16-bit PCM at
// the returned rate; the container comes from the target's extension (".wav",
// ".flac", ".aiff", ...). Out-of-range samples are clipped to full scale.
// The target is replaced only once the new file is complete; a failure
// leaves it untouched. Throws what read_audio throws, ValueError for an
// extension that names no container able to hold 16-bit PCM, RuntimeError
// when writing fails.
void convert_wav(const std::string& source, const std::string& target, std::optional<int> rate,
                 std::optional<int> channels, const Platform& platform = current_platform());

// Writes `audio` to `target` as 16-bit PCM at `rate`, as convert_wav does.
// Throws ValueError for a rate outside MIN_RATE to MAX_RATE.
void write_pcm16(const std::string& target, const AudioBuffer& audio, int rate);

// write_pcm16 a block at a time, for audio that is never whole in memory: the
// file grows beside `target` and takes its place at finish(); a writer that
// goes unfinished leaves the target untouched. Throws as write_pcm16 does.
class Pcm16Writer {
 public:
  Pcm16Writer(const std::string& target, int channels, int rate);
  ~Pcm16Writer();
  Pcm16Writer(const Pcm16Writer&) = delete;
  Pcm16Writer& operator=(const Pcm16Writer&) = delete;

  // `count` frames of interleaved samples; beyond full scale saturates.
  void write(const float* samples, std::size_t count);
  void finish();

 private:
  struct Open;
  std::unique_ptr<Open> open_;
};

// Polyphase resampling of every channel by up / down (reduced by their gcd):
// Kaiser-windowed (beta 5) FIR low-pass of 20 * max(up, down) + 1 taps at
// 1 / max(up, down) of Nyquist, zero padding at both ends, arithmetic in
// double, float result of ceil(frames * up / down) frames. Long inputs are
// split over up to 8 threads; the result does not depend on the split.
// Throws ValueError unless up >= 1 and down >= 1.
AudioBuffer resample_poly(const AudioBuffer& audio, int up, int down);

// One block of the pitch shifter's plan, in frames at the source rate.
struct Block {
  std::size_t start = 0;
  std::size_t length = 0;
  std::size_t fade_in = 0;   // linear 0..1 ramp over the first fade_in frames (0: none)
  std::size_t fade_out = 0;  // linear 1..0 ramp over the last fade_out frames (0: none)
};

// Blocks of 20 * rate frames starting every 19 * rate frames, until one reaches
// the end. Neighbours overlap by `rate` frames, where one fades out while the
// next fades in. Throws ValueError for rate < 1.
std::vector<Block> plan_blocks(std::size_t frames, int rate);

// The weights of one block: ones with the fade ramps applied.
std::vector<float> block_window(const Block& block);

// Pitch shift of one block (each channel on its own): phase-vocoder stretch
// to 2^(semitones / 12) times the length on a 2048-point, hop-512 short-time
// Fourier transform, then windowed-sinc resampling back to the block's rate,
// cut or padded to the block's frame count. Blocks shorter than 1025 frames
// are zero-padded first. The vocoder's magnitudes, phases, sines and
// cosines are within one unit in the last place of the exact values. Uses
// at most 4 threads (one per channel). Throws
// ValueError for a rate outside 1 to MAX_RATE, non-finite semitones, or a downward shift so large
// that the stretched rate falls below 1 frame per second.
AudioBuffer pitch_shift(const AudioBuffer& block, int rate, double semitones);

// Transposes `source` by `semitones` (positive raises) without changing its
// length, rate or channel count, in overlapping 20-second blocks joined with
// linear crossfades, and writes `target` as 16-bit PCM (container from the
// extension). A result louder than full scale is scaled down to it. Uses at
// most 4 threads, each shifting one channel of one block at a time. The
// result is built over the decoded source itself: memory beyond it is a few
// block-long buffers of one channel per thread (the stretched one grows with
// upward shifts) and the block overlaps, kept apart until both sides are in.
// Throws what read_audio and write_pcm16 throw, and ValueError for
// non-finite semitones once the source has been read; the target is written
// only at the end.
void pitch_audio(const std::string& source, const std::string& target, double semitones,
                 const Platform& platform = current_platform());

}  // namespace tb::sound_utils
