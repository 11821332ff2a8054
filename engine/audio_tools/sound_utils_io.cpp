// Reading, channel rule and 16-bit PCM writing.
#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>

#include "tb/files.h"
#include "tb/process.h"
#include "tb/sound_file_reader.h"
#include "tb/sound_utils.h"

#if defined(_WIN32)
#include "tb/mf_audio.h"
#endif

namespace tb::sound_utils {

namespace fs = std::filesystem;

ProcessError::ProcessError(const std::string& program, int status)
    : RuntimeError("Command '" + program + "' returned non-zero exit status " + std::to_string(status) + "."),
      status_(status) {}

// Reading and writing share this text, and it quotes the same constants that their checks compare
// against.
std::string unsupported_rate_message(long long rate) {
  return "Unsupported sample rate: " + std::to_string(rate) + " Hz (the audio tools read and write " +
         std::to_string(MIN_RATE) + " to " + std::to_string(MAX_RATE) + " Hz)";
}

// The name selects the fallback in decode(). The Media Foundation hook is set in Windows builds
// only, because its header is included only there.
Platform current_platform() {
  Platform p;
#if defined(_WIN32)
  p.name = "win32";
  p.media_foundation = [](const std::string& path) {
    mf_audio::Decoded d = mf_audio::read_media_foundation(path);
    Decoded out;
    out.rate = d.rate;
    out.samples.channels = d.channels;
    out.samples.samples = std::move(d.samples);
    return out;
  };
#elif defined(__APPLE__)
  p.name = "darwin";
#else
  p.name = "linux";
#endif
  return p;
}

namespace {

// unique_ptr skips its deleter for a null pointer, so sf_close() is never handed one.
struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

Decoded decode_with_sndfile(const std::string& path) {
  // Opened here, so that the library never waits on a pipe put in the file's place.
  SoundFileReader file(tb::files::open_regular_file(path), {"Error opening '" + path + "': ", "Error reading '" + path + "': "});
  // read_all() divides by the channel count, so a count of zero has to be refused before it is
  // called.
  if (file.channels() < 1) throw SoundFileError("Error reading '" + path + "': no channels");
  Decoded out;
  out.rate = file.rate();
  out.samples.channels = file.channels();
  out.samples.samples = file.read_all();
  return out;
}

// A fresh folder removed with its contents when the read ends.
tb::files::TemporaryFolder decode_folder() {
  // A folder failure is turned into RuntimeError with the reason kept, so callers need not know
  // the file helper's own error type.
  try {
    return tb::files::TemporaryFolder(fs::temp_directory_path(), "tb-decode-");
  } catch (const tb::files::FileError& e) {
    throw RuntimeError("Could not create a temporary folder: " + e.reason());
  }
}

// Runs `argv` without a shell, output discarded, and waits for it.
// Throws ProcessError for a non-zero exit status.
void run_quietly(const std::vector<std::string>& argv) {
  process::Params params;
  params.argv = argv;
  params.stdout_mode = process::Stdio::Null;
  params.stderr_mode = process::Stdio::Null;
  process::Result result;
  try {
    result = process::run(params);
  } catch (const process::StartError& e) {
    throw RuntimeError("Could not start '" + argv[0] + "': " + std::strerror(e.errno_value()));
  }
  if (result.exit_status != 0) throw ProcessError(argv[0], result.exit_status);
}

Decoded decode_with_afconvert(const std::string& file, const std::string& program) {
  // The folder must outlive the read below: it is removed when this function returns, by which
  // time the samples are in memory.
  const auto folder = decode_folder();
  const std::string decoded = (folder.path() / "decoded.wav").string();
  // LEF32 asks for little-endian 32-bit float samples, so the intermediate file does not round
  // them to integers.
  run_quietly({program, file, decoded, "-f", "WAVE", "-d", "LEF32"});
  return decode_with_sndfile(decoded);
}

Decoded decode(const std::string& file, const Platform& platform) {
  // A pipe, socket or device is never a song: refused before any decoder opens
  // it (one waiting for a pipe's writer would wait forever). A missing file or a
  // folder goes on to the decoders, whose failure says the format is unknown.
  try {
    tb::files::require_regular_file(file);
  } catch (const tb::files::FileError& e) {
    if (e.errno_value() == EINVAL) throw;
  }
  try {
    return decode_with_sndfile(file);
  } catch (const RuntimeError&) {
    // Only the platform's own decoder is worth a second try.
  }
  if (platform.name == "win32") {
    // The platform is passed in by the caller, so its name may say win32 while the hook is empty.
    if (!platform.media_foundation) throw RuntimeError("Media Foundation decoding is not available in this build.");
    return platform.media_foundation(file);
  }
  if (platform.name == "darwin") return decode_with_afconvert(file, platform.afconvert);
  // The library's own reason was dropped in the catch above, so the caller gets the general
  // message.
  throw RuntimeError(UNDECODABLE_MESSAGE);
}

// One channel is made by averaging, two by doubling a mono signal or keeping the first two
// channels. Any other request, or none, returns the audio as it came: asking for 3 channels of a
// stereo file still gives stereo.
AudioBuffer apply_channel_rule(AudioBuffer audio, std::optional<int> channels) {
  const auto in = static_cast<std::size_t>(audio.channels);
  const std::size_t frames = audio.frames();
  if (channels == 1) {
    AudioBuffer mono;
    mono.channels = 1;
    mono.samples.resize(frames);
    // The count must be at least 1, which read_audio() has checked by then. A frame of 0.25, 0.5
    // and 0.75 becomes 1.5 / 3 = 0.5.
    const float count = static_cast<float>(in);
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < in; ++c) sum += audio.samples[f * in + c];
      mono.samples[f] = sum / count;
    }
    return mono;
  }
  if (channels == 2 && in != 2) {
    AudioBuffer stereo;
    stereo.channels = 2;
    stereo.samples.resize(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
      stereo.samples[2 * f] = audio.samples[f * in];
      // Mono has no second sample in the frame, so index 0 is used twice. With six channels, frame
      // 2 takes samples 12 and 13.
      stereo.samples[2 * f + 1] = audio.samples[f * in + (in == 1 ? 0 : 1)];
    }
    return stereo;
  }
  return audio;
}

// Containers by file extension, as the usual audio-file front ends name them.
int container_for(const std::string& target) {
  static const std::map<std::string, int> formats = {
      {"WAV", SF_FORMAT_WAV},     {"AIFF", SF_FORMAT_AIFF},   {"AU", SF_FORMAT_AU},       {"RAW", SF_FORMAT_RAW},
      {"PAF", SF_FORMAT_PAF},     {"SVX", SF_FORMAT_SVX},     {"NIST", SF_FORMAT_NIST},   {"VOC", SF_FORMAT_VOC},
      {"IRCAM", SF_FORMAT_IRCAM}, {"W64", SF_FORMAT_W64},     {"MAT4", SF_FORMAT_MAT4},   {"MAT5", SF_FORMAT_MAT5},
      {"PVF", SF_FORMAT_PVF},     {"XI", SF_FORMAT_XI},       {"HTK", SF_FORMAT_HTK},     {"SDS", SF_FORMAT_SDS},
      {"AVR", SF_FORMAT_AVR},     {"WAVEX", SF_FORMAT_WAVEX}, {"SD2", SF_FORMAT_SD2},     {"FLAC", SF_FORMAT_FLAC},
      {"CAF", SF_FORMAT_CAF},     {"WVE", SF_FORMAT_WVE},     {"OGG", SF_FORMAT_OGG},     {"MPC2K", SF_FORMAT_MPC2K},
      {"RF64", SF_FORMAT_RF64},   {"MP3", SF_FORMAT_MPEG},
  };
  std::string ext = fs::path(target).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // The extension loses its dot and is upper-cased to match the table, so "song.wav" looks up
  // "WAV"; a name without an extension finds nothing and throws. The cast to unsigned char is
  // needed because toupper() is undefined for negative values.
  for (auto& ch : ext) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const auto it = formats.find(ext);
  if (it == formats.end()) throw ValueError("Unable to get the audio format from the file extension: '" + target + "'");
  return it->second;
}

}  // namespace

Decoded read_audio(const std::string& file, std::optional<int> rate, std::optional<int> channels,
                   const Platform& platform) {
  // Checks run in a fixed order: decoding, then the samples, then the file's rate, and last the
  // requested rate. The first failure decides which error the caller sees.
  Decoded d = decode(file, platform);
  const auto& s = d.samples.samples;
  // One infinite or NaN sample would spread to its neighbours in the resampling filter, so the
  // whole buffer is checked first.
  if (d.samples.channels < 1 || s.empty() || !std::all_of(s.begin(), s.end(), [](float v) { return std::isfinite(v); }))
    throw ValueError(INVALID_AUDIO_MESSAGE);
  if (d.rate < MIN_RATE || d.rate > MAX_RATE) throw ValueError(unsupported_rate_message(d.rate));
  // Channels are settled before resampling, so a mono request filters one channel instead of all.
  // The move empties the buffer that `s` refers to, so `s` must not be relied on from here.
  d.samples = apply_channel_rule(std::move(d.samples), channels);
  if (rate && *rate != d.rate) {
    // Only now: a file that cannot be read or holds bad samples reports that first.
    if (*rate < MIN_RATE) throw ValueError("rate must be at least 1 frame per second, got " + std::to_string(*rate));
    if (*rate > MAX_RATE) throw ValueError(unsupported_rate_message(*rate));
    // Dividing by the common divisor gives the smallest factors: 48000 to 44100 has divisor 300,
    // so 147 up and 160 down.
    const int g = std::gcd(d.rate, *rate);
    d.samples = resample_poly(d.samples, *rate / g, d.rate / g);
    d.rate = *rate;
  }
  return d;
}

// Member order matters, as destruction runs backwards: the library handle closes before
// `replacement`, whose descriptor it writes through, goes away.
struct Pcm16Writer::Open {
  std::string target;
  std::size_t channels;
  tb::files::ReplacingFile replacement;
  SndfilePtr file;
  std::vector<float> chunk;
};

Pcm16Writer::Pcm16Writer(const std::string& target, int channels, int rate) {
  if (rate > MAX_RATE) throw ValueError(unsupported_rate_message(rate));
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = container_for(target) | SF_FORMAT_PCM_16;
  // The library judges the container together with 16-bit PCM, the rate and the channels. OGG and
  // MP3 are in the table but end here, because neither container holds PCM.
  if (rate < 1 || channels < 1 || !sf_format_check(&info))
    throw ValueError("Cannot write 16-bit PCM at " + std::to_string(rate) + " Hz with " + std::to_string(channels) +
                     " channels to '" + target + "'");
  // Write beside the target and rename, so a failure never leaves a partial file.
  open_.reset(new Open{target, static_cast<std::size_t>(channels), [&] {
                         try {
                           return tb::files::ReplacingFile(target);
                         } catch (const tb::files::FileError& e) {
                           throw RuntimeError("Error opening '" + target + "': " + e.reason());
                         }
                       }(),
                       nullptr, {}});
  // SF_FALSE leaves the descriptor with `replacement`, which still has to commit the file after
  // the library has closed its handle.
  open_->file.reset(sf_open_fd(open_->replacement.fd(), SFM_WRITE, &info, SF_FALSE));
  if (!open_->file) throw RuntimeError("Error opening '" + target + "': " + sf_strerror(nullptr));
}

// Defined here because Open is complete only in this source file. A writer destroyed without
// finish() never commits, so the target keeps its earlier contents.
Pcm16Writer::~Pcm16Writer() = default;

// `count` is in frames, not samples. The input is const, so limiting works on a copy, taken in
// pieces to bound its size: 40000 frames go out as 16384, 16384 and 7232.
void Pcm16Writer::write(const float* samples, std::size_t count) {
  if (!open_ || !open_->file) throw RuntimeError("Error writing: the file is finished");
  // The library's float to 16-bit conversion wraps values beyond full scale
  // around; limit them here so loud passages saturate instead. In-range
  // values convert exactly as before.
  constexpr std::size_t chunk_frames = 1 << 14;
  const std::size_t channels = open_->channels;
  for (std::size_t first = 0; first < count; first += chunk_frames) {
    const std::size_t n = std::min(chunk_frames, count - first);
    open_->chunk.assign(samples + first * channels, samples + (first + n) * channels);
    for (auto& v : open_->chunk) v = std::clamp(v, -1.0f, 1.0f);
    if (sf_writef_float(open_->file.get(), open_->chunk.data(), static_cast<sf_count_t>(n)) !=
        static_cast<sf_count_t>(n))
      throw RuntimeError("Error writing '" + open_->target + "': " + sf_strerror(open_->file.get()));
  }
}

void Pcm16Writer::finish() {
  if (!open_ || !open_->file) throw RuntimeError("Error writing: the file is finished");
  // Closing comes before the commit because the library completes the header's lengths on close.
  // Releasing the pointer first means that it is closed once even on failure, and that a later
  // write() or finish() throws.
  if (sf_close(open_->file.release()) != 0) throw RuntimeError("Error writing '" + open_->target + "'");
  try {
    open_->replacement.commit();
  } catch (const tb::files::FileError& e) {
    throw RuntimeError("Error replacing '" + open_->target + "': " + e.reason());
  }
}

void write_pcm16(const std::string& target, const AudioBuffer& audio, int rate) {
  Pcm16Writer writer(target, audio.channels, rate);
  writer.write(audio.samples.data(), audio.frames());
  // The explicit call is what puts the file in place, as the destructor would discard it.
  writer.finish();
}

void convert_wav(const std::string& source, const std::string& target, std::optional<int> rate,
                 std::optional<int> channels, const Platform& platform) {
  const Decoded d = read_audio(source, rate, channels, platform);
  write_pcm16(target, d.samples, d.rate);
}

}  // namespace tb::sound_utils
