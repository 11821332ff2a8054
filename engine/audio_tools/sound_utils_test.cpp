/*
 * Checks reading, resampling, format conversion and pitch shifting of audio by putting small
 * sources into a throwaway folder, calling the library on them and comparing samples, error texts
 * and leftover files. Inputs are mostly written as 32-bit float WAVs, so values beyond full scale,
 * NaN and infinity can reach the code under test; 16-bit results are read back with libsndfile
 * directly. A Platform argument names the operating system, a decoder callback and a converter
 * program, which lets the macOS and Windows fallbacks run on another host with fakes. Exact
 * comparisons rely on the deterministic generators at the top. Tests share no mutable state and
 * may run in any order.
 */
#include "tb/sound_utils.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <complex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <numbers>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "tb/fft.h"

namespace su = tb::sound_utils;
namespace fs = std::filesystem;

namespace {

// Folder of the stored reference WAVs. Users add the "/" and the file name themselves.
const std::string kData = TB_SOUND_TESTDATA;

// Owns a fresh folder for the length of one test and deletes it with everything inside, also when
// a failed ASSERT leaves the test early. Hand it on by reference: a copy would delete the folder
// when it goes out of scope.
class TempDir {
 public:
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer. path_ keeps
  // its own copy of the resulting name, so the local string may die here.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "sound-utils-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Lists the top level only, in no particular order. The tests compare the number of entries to
  // notice temporary files left behind.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename().string());
    return names;
  }

 private:
  fs::path path_;
};

// Writes frame-major float samples as a 32-bit float WAV.
void write_float_wav(const std::string& path, int rate, int channels, const std::vector<float>& samples) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  // ASSERT_NE returns from the function it stands in, which is why this helper returns void. A
  // caller carries on after such a failure, with the test already marked as failed.
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // sf_writef_float counts frames, not samples: 8 stereo samples are 4 frames. An empty vector
  // gives a valid WAV with a header and no audio, which the refusal tests depend on.
  sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels)));
  sf_close(f);
}

// A file as libsndfile itself sees it, kept apart from read_audio so that a mistake in the
// library's reader cannot hide one in its writer.
struct RawFile {
  SF_INFO info{};
  std::vector<short> pcm;  // frame-major 16-bit values
};
RawFile read_pcm(const std::string& path) {
  RawFile r;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &r.info);
  // A file that cannot be opened comes back with no samples, so the caller's expectations fail on
  // the values rather than on a crash.
  if (!f) return r;
  r.pcm.resize(static_cast<std::size_t>(r.info.frames * r.info.channels));
  sf_readf_short(f, r.pcm.data(), r.info.frames);
  sf_close(f);
  return r;
}

// Binary mode keeps the bytes as they are, so a target file can be compared with the text put
// there before.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Distinct, exactly representable values per frame and channel.
std::vector<float> ramp_samples(std::size_t frames, int channels) {
  std::vector<float> s(frames * static_cast<std::size_t>(channels));
  // Frames step by 1/128 and channels by 1/512, with the pattern repeating after 97 frames. Frame
  // 0 holds -0.375 in channel 0 and -0.373046875 in channel 1. Steps that are powers of two make
  // the stereo averages exact too, so tests can compare with ASSERT_EQ.
  for (std::size_t f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c)
      s[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
          static_cast<float>((static_cast<int>(f % 97) - 48) * 0.0078125 + c * 0.001953125);
  return s;
}

// Exactly representable noise in [-1, 1) from a linear congruential generator.
su::AudioBuffer lcg_noise(std::size_t frames, int channels, std::uint32_t seed) {
  su::AudioBuffer b;
  b.channels = channels;
  b.samples.resize(frames * static_cast<std::size_t>(channels));
  std::uint32_t s = seed;
  for (auto& v : b.samples) {
    // Unsigned arithmetic wraps modulo 2^32, which is well defined and the same on every platform.
    // The pinned digests depend on both constants and on the order in which samples are filled.
    s = s * 1664525u + 1013904223u;
    // Takes the upper 16 bits and maps 0 to -1, 32768 to 0 and 65535 to 1 - 1/32768. A float holds
    // all of these without rounding.
    v = static_cast<float>((s >> 16) & 0xffff) / 32768.0f - 1.0f;
  }
  return b;
}

// 64-bit FNV-1a over the samples' bit patterns, byte by byte, low byte first.
std::uint64_t fnv1a(const std::vector<float>& samples) {
  std::uint64_t h = 1469598103934665603ull;
  for (float x : samples) {
    std::uint32_t u;
    // Copying the bits instead of comparing values makes the digest tell 0.0 from -0.0. The shifts
    // below then take the bytes by significance, so the result does not depend on the machine's
    // byte order.
    std::memcpy(&u, &x, sizeof u);
    for (int i = 0; i < 4; ++i) {
      h ^= (u >> (8 * i)) & 0xffu;
      h *= 1099511628211ull;
    }
  }
  return h;
}

// Covers what a requested channel count does. None, 0 or the file's own count leaves the channels
// alone, 1 averages them, and 2 doubles a mono file or keeps the first two of six. Asking a stereo
// file for 3 leaves it stereo.
TEST(ReadAudio, ChannelRule) {
  TempDir dir;
  const std::size_t frames = 300;
  const auto stereo = ramp_samples(frames, 2), mono = ramp_samples(frames, 1), six = ramp_samples(frames, 6);
  write_float_wav(dir.file("stereo.wav"), 44100, 2, stereo);
  write_float_wav(dir.file("mono.wav"), 44100, 1, mono);
  write_float_wav(dir.file("six.wav"), 44100, 6, six);
  using Expect = std::function<float(std::size_t frame, int channel)>;
  const struct {
    const char* file;
    std::optional<int> rate, channels;
    int want_channels;
    Expect want;
  } cases[] = {
      {"stereo.wav", {}, {}, 2, [&](std::size_t f, int c) { return stereo[2 * f + c]; }},
      {"stereo.wav", 44100, 2, 2, [&](std::size_t f, int c) { return stereo[2 * f + c]; }},
      {"mono.wav", {}, 2, 2, [&](std::size_t f, int) { return mono[f]; }},
      {"six.wav", {}, 2, 2, [&](std::size_t f, int c) { return six[6 * f + c]; }},
      {"six.wav", {}, {}, 6, [&](std::size_t f, int c) { return six[6 * f + c]; }},
      {"stereo.wav", {}, 1, 1, [&](std::size_t f, int) { return (stereo[2 * f] + stereo[2 * f + 1]) / 2.0f; }},
      {"six.wav", {}, 1, 1,
       [&](std::size_t f, int) {
         // Summed in float, in channel order, and divided once at the end. The comparison is
         // exact, so another order could round differently and fail.
         float sum = 0.0f;
         for (int c = 0; c < 6; ++c) sum += six[6 * f + c];
         return sum / 6.0f;
       }},
      {"stereo.wav", {}, 3, 2, [&](std::size_t f, int c) { return stereo[2 * f + c]; }},
      {"mono.wav", {}, 0, 1, [&](std::size_t f, int) { return mono[f]; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.file) + " channels=" + (k.channels ? std::to_string(*k.channels) : "none"));
    const su::Decoded d = su::read_audio(dir.file(k.file), k.rate, k.channels);
    EXPECT_EQ(d.rate, 44100);
    // Channel and frame counts are asserted, not just expected, because the loop below would index
    // outside the buffer if either were wrong.
    ASSERT_EQ(d.samples.channels, k.want_channels);
    ASSERT_EQ(d.samples.frames(), frames);
    for (std::size_t f = 0; f < frames; ++f)
      for (int c = 0; c < k.want_channels; ++c) ASSERT_EQ(d.samples.at(f, c), k.want(f, c)) << f << "," << c;
  }
}

// One bad sample anywhere is enough to refuse a file, whether it sits in the middle, in the last
// position or in a channel that would not be kept.
TEST(ReadAudio, EmptyOrNonFiniteAudioIsRefused) {
  TempDir dir;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    int channels;
    std::vector<float> samples;
    std::optional<int> read_channels;
  } cases[] = {
      {"empty.wav", 2, {}, {}},
      {"nan.wav", 1, {0.1f, nan, 0.2f}, {}},
      {"inf.wav", 2, {0.1f, 0.2f, 0.3f, inf}, {}},
      {"minus_inf.wav", 2, {-inf, 0.2f}, 1},
      // Checked before the channel rule: the dropped third channel still counts.
      {"third_channel_nan.wav", 3, {0.1f, 0.2f, nan}, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    write_float_wav(dir.file(k.name), 8000, k.channels, k.samples);
    try {
      // The files are at 8000 Hz and 16000 is requested, so a read that got past the check would
      // go on to resample. The exact message shows that the refusal came from the sample check.
      su::read_audio(dir.file(k.name), 16000, k.read_channels);
      ADD_FAILURE() << "no error";
    } catch (const tb::ValueError& e) {
      EXPECT_STREQ(e.what(), "The audio is empty or contains invalid samples.");
    }
  }
}

// A converter stand-in that records its arguments and, when given a file to
// hand back, copies it to its second argument.
std::string fake_converter(const TempDir& dir, const std::string& copy_from, int exit_status) {
  const std::string script = dir.file("afconvert");
  // The script writes one argument per line to args.txt, so that file's absence proves the
  // converter never ran. The stream is a temporary and closes at the end of this statement, before
  // anyone tries to execute the script. A second call with the same folder replaces the first
  // script, so earlier Platform values pointing there change behaviour too.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << dir.file("args.txt") << "'\n"
                        << (copy_from.empty() ? "" : "cp '" + copy_from + "' \"$2\"\n") << "exit " << exit_status
                        << "\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// A missing file gives an empty list, so callers assert the number of lines before they index into
// it.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ReadAudio, UndecodableFileWithoutFallback) {
  TempDir dir;
  std::ofstream(dir.file("song.m4a")) << "not audio at all";
  // A working converter is supplied on purpose: only the platform name "linux" keeps it from being
  // used. Garbage content and a missing file must end in the same message.
  su::Platform linux_platform{"linux", {}, fake_converter(dir, "", 0)};
  for (const std::string& file : {dir.file("song.m4a"), dir.file("missing.wav")}) {
    try {
      su::read_audio(file, std::nullopt, std::nullopt, linux_platform);
      ADD_FAILURE() << "no error for " << file;
    } catch (const tb::RuntimeError& e) {
      EXPECT_STREQ(e.what(), "This audio format could not be decoded. Import a WAV, AIFF, FLAC or MP3 file.");
    }
  }
  EXPECT_FALSE(fs::exists(dir.file("args.txt"))) << "no converter may run off macOS";
}

TEST(ReadAudio, MacConverterFallback) {
  TempDir dir;
  std::ofstream(dir.file("song.m4a")) << "AAC in MP4";
  const auto stereo = ramp_samples(50, 2);
  write_float_wav(dir.file("decoded-by-fake.wav"), 22050, 2, stereo);
  su::Platform mac{"darwin", {}, fake_converter(dir, dir.file("decoded-by-fake.wav"), 0)};
  // Asks for one channel to show that the channel rule also applies to what the converter
  // produced. Frame 7 of the stereo source is samples 14 and 15, whose average is checked below.
  const su::Decoded d = su::read_audio(dir.file("song.m4a"), std::nullopt, 1, mac);
  EXPECT_EQ(d.rate, 22050);
  ASSERT_EQ(d.samples.channels, 1);
  ASSERT_EQ(d.samples.frames(), 50u);
  EXPECT_EQ(d.samples.at(7, 0), (stereo[14] + stereo[15]) / 2.0f);
  const auto args = lines_of(dir.file("args.txt"));
  // The converter gets the source, the target and then four format options. The fake writes to its
  // second argument, so that position is part of the agreement between the two.
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], dir.file("song.m4a"));
  EXPECT_EQ(fs::path(args[1]).filename(), "decoded.wav");
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()),
            (std::vector<std::string>{"-f", "WAVE", "-d", "LEF32"}));
  EXPECT_FALSE(fs::exists(fs::path(args[1]).parent_path())) << "temporary folder left behind";

  // A failing converter: its exit status surfaces and the folder still goes.
  su::Platform failing{"darwin", {}, fake_converter(dir, "", 3)};
  try {
    su::read_audio(dir.file("song.m4a"), std::nullopt, std::nullopt, failing);
    ADD_FAILURE() << "no error";
  } catch (const su::ProcessError& e) {
    EXPECT_EQ(e.status(), 3);
  }
  // The script's redirection truncated args.txt, so these lines belong to the failing run and name
  // its own temporary folder.
  const auto failed_args = lines_of(dir.file("args.txt"));
  ASSERT_EQ(failed_args.size(), 6u);
  EXPECT_FALSE(fs::exists(fs::path(failed_args[1]).parent_path()));
}

// Separates two failures: a program that cannot be started gives a RuntimeError with the system's
// reason, while one that starts and is killed gives a ProcessError carrying the negated signal
// number.
TEST(ReadAudio, MacConverterThatCannotStartOrDies) {
  TempDir dir;
  std::ofstream(dir.file("song.m4a")) << "AAC in MP4";
  const std::string missing = dir.file("no-such-converter");
  try {
    su::read_audio(dir.file("song.m4a"), std::nullopt, std::nullopt, su::Platform{"darwin", {}, missing});
    ADD_FAILURE() << "no error";
  } catch (const tb::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not start '" + missing + "': No such file or directory");
  }
  const std::string killed = dir.file("killed-converter");
  // $$ is the shell's own process id, so the script ends by signal 9 instead of exiting, and the
  // status expected below is -9.
  std::ofstream(killed) << "#!/bin/sh\nkill -9 $$\n";
  fs::permissions(killed, fs::perms::owner_all);
  try {
    su::read_audio(dir.file("song.m4a"), std::nullopt, std::nullopt, su::Platform{"darwin", {}, killed});
    ADD_FAILURE() << "no error";
  } catch (const su::ProcessError& e) {
    EXPECT_EQ(e.status(), -9);
    EXPECT_EQ(std::string(e.what()), "Command '" + killed + "' returned non-zero exit status -9.");
  }
  EXPECT_EQ(dir.entries().size(), 2u) << "nothing but the song and the converter";
}

TEST(ReadAudio, WindowsDecoderFallback) {
  TempDir dir;
  std::ofstream(dir.file("song.wma")) << "not for the audio-file library";
  write_float_wav(dir.file("ok.wav"), 8000, 1, {0.25f, -0.5f});
  int calls = 0;
  // The callback counts its calls and returns four samples in two channels, that is two frames at
  // 32000 Hz. The converter path does not exist, so using it by mistake would fail.
  su::Platform windows{"win32",
                       [&calls](const std::string&) {
                         ++calls;
                         return su::Decoded{{{0.5f, 0.25f, -0.5f, 1.0f}, 2}, 32000};
                       },
                       "/nonexistent"};
  // Rate and channel requests apply to the callback's result as well: two frames at 32000 Hz
  // become one frame at 16000 Hz, and two channels become one.
  const su::Decoded d = su::read_audio(dir.file("song.wma"), 16000, 1, windows);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(d.rate, 16000);
  EXPECT_EQ(d.samples.channels, 1);
  EXPECT_EQ(d.samples.frames(), 1u);
  su::read_audio(dir.file("ok.wav"), std::nullopt, std::nullopt, windows);
  EXPECT_EQ(calls, 1) << "a file the audio-file library reads needs no fallback";
}

// Compares with stored outputs within a small tolerance, so it checks that the result is right;
// the pinned test below checks that it has not changed at all.
TEST(Resample, MatchesReferenceVectors) {
  const struct {
    const char* name;
    int rate;
  } cases[] = {
      {"stereo_48000_to_44100", 44100},
      {"mono_44100_to_22050", 22050},
      {"short_48000_to_44100", 44100},
      {"three_22050_to_48000", 48000},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const su::Decoded in = su::read_audio(kData + "/" + k.name + "_in.wav");
    const su::Decoded want = su::read_audio(kData + "/" + k.name + "_out.wav");
    const su::Decoded got = su::read_audio(kData + "/" + k.name + "_in.wav", k.rate);
    EXPECT_EQ(got.rate, k.rate);
    ASSERT_EQ(got.samples.channels, want.samples.channels);
    ASSERT_EQ(got.samples.frames(), want.samples.frames());
    // Reducing by the greatest common divisor gives the smallest whole factors. From 48000 to
    // 44100 the divisor is 300, so up is 147 and down is 160. The expected length is n * up / down
    // rounded up, written as integer arithmetic.
    const int g = std::gcd(in.rate, k.rate);
    const std::size_t n = in.samples.frames(), up = static_cast<std::size_t>(k.rate / g),
                      down = static_cast<std::size_t>(in.rate / g);
    EXPECT_EQ(got.samples.frames(), (n * up + down - 1) / down);
    double worst = 0.0;
    for (std::size_t i = 0; i < got.samples.samples.size(); ++i)
      worst = std::max(worst, std::fabs(static_cast<double>(got.samples.samples[i]) - want.samples.samples[i]));
    EXPECT_LE(worst, 1e-6);
  }
}

// Outputs kept from the plain per-frame loop the resampler started as: any
// change to its arithmetic, order of summation included, shows here.
TEST(Resample, PinnedBitForBit) {
  for (const auto& [name, rate] : {std::pair{"stereo_48000_to_44100", 44100}, {"mono_44100_to_22050", 22050},
                                   {"short_48000_to_44100", 44100}, {"three_22050_to_48000", 48000}}) {
    SCOPED_TRACE(name);
    const su::Decoded pinned = su::read_audio(kData + "/" + name + "_pinned.wav");
    const su::Decoded got = su::read_audio(kData + "/" + name + "_in.wav", rate);
    ASSERT_EQ(got.samples.channels, pinned.samples.channels);
    ASSERT_EQ(got.samples.samples.size(), pinned.samples.samples.size());
    // Compares bits, not values, at four bytes per float, so even a change of sign on a zero
    // counts. The size assertion above keeps memcmp inside both buffers.
    EXPECT_EQ(std::memcmp(got.samples.samples.data(), pinned.samples.samples.data(), got.samples.samples.size() * 4), 0);
  }
  // Inputs large enough to be split across threads, pinned by a digest of
  // the bits of the output.
  const struct {
    std::size_t frames;
    int channels, up, down;
    std::uint32_t seed;
    std::size_t want_frames;
    std::uint64_t want_digest;
  } generated[] = {
      {3 * 48000 + 7, 2, 147, 160, 11, 132307, 0x9387dab3e92f38e0ull},
      {3 * 44100 + 1, 1, 1, 2, 12, 66151, 0xac7ce5d94ebcb617ull},
      {22050 + 3, 3, 320, 147, 13, 48007, 0x55cb8e828a7a90e1ull},
  };
  for (const auto& k : generated) {
    SCOPED_TRACE(std::to_string(k.up) + "/" + std::to_string(k.down));
    // Calls the resampler directly, with no file in between. The frame count is again rounded up:
    // 144007 * 147 / 160 is 132306.4, giving 132307. It is checked apart from the digest so that a
    // wrong length is easy to recognise.
    const su::AudioBuffer out = su::resample_poly(lcg_noise(k.frames, k.channels, k.seed), k.up, k.down);
    EXPECT_EQ(out.frames(), k.want_frames);
    EXPECT_EQ(fnv1a(out.samples), k.want_digest);
  }
}

TEST(Resample, FrameCountsAndBadFactors) {
  // The lengths sit around one full period of 160 input frames: 159 and 160 frames both give 147,
  // 161 gives 148, and a single frame still gives one.
  for (std::size_t n : {1u, 2u, 159u, 160u, 161u, 1000u}) {
    su::AudioBuffer x{std::vector<float>(n, 0.5f), 1};
    EXPECT_EQ(su::resample_poly(x, 147, 160).frames(), (n * 147 + 159) / 160) << n;
    EXPECT_EQ(su::resample_poly(x, 2, 1).frames(), 2 * n) << n;
    // Equal factors after reduction leave the signal as it is.
    EXPECT_EQ(su::resample_poly(x, 3, 3).samples, x.samples);
  }
  su::AudioBuffer x{{0.1f, 0.2f}, 1};
  // Zero and negative factors are refused on either side. The read below shows that a requested
  // rate of 0 ends in the same kind of error.
  EXPECT_THROW(su::resample_poly(x, 0, 1), tb::ValueError);
  EXPECT_THROW(su::resample_poly(x, 1, -2), tb::ValueError);
  TempDir dir;
  write_float_wav(dir.file("a.wav"), 8000, 1, {0.1f});
  EXPECT_THROW(su::read_audio(dir.file("a.wav"), 0), tb::ValueError);
}

TEST(ReadAudio, BadRateIsRefusedOnlyWhenResampling) {
  // Decoding and the sample check come first; a rate below 1 fails in the resampler.
  TempDir dir;
  std::ofstream(dir.file("song.m4a")) << "not audio at all";
  write_float_wav(dir.file("empty.wav"), 8000, 1, {});
  write_float_wav(dir.file("ok.wav"), 8000, 1, {0.1f, 0.2f});
  // The first two rows have two things wrong at once, and the message tells which was noticed
  // first. The last two have a good file, so the bad rate is all that remains to complain about.
  const struct {
    const char* file;
    int rate;
    const char* message;  // nullptr: the resampler's own ValueError
  } cases[] = {
      {"song.m4a", 0, "This audio format could not be decoded. Import a WAV, AIFF, FLAC or MP3 file."},
      {"empty.wav", -8000, "The audio is empty or contains invalid samples."},
      {"ok.wav", 0, nullptr},
      {"ok.wav", -8000, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.file) + " at " + std::to_string(k.rate));
    try {
      su::read_audio(dir.file(k.file), k.rate, std::nullopt, su::Platform{"linux", {}, "/nonexistent"});
      ADD_FAILURE() << "no error";
    } catch (const tb::ValueError& e) {
      if (k.message) {
        EXPECT_STREQ(e.what(), k.message);
      }
    } catch (const tb::RuntimeError& e) {
      // Rows without a message expect a ValueError, so a RuntimeError there is a failure. The
      // assertion also keeps a null pointer out of the string comparison below.
      ASSERT_TRUE(k.message) << e.what();
      EXPECT_STREQ(e.what(), k.message);
    }
  }
}

TEST(ConvertWav, KeepsRateAndChannelsAndClips) {
  TempDir dir;
  // Samples are limited to [-1, 1], multiplied by 32767 and rounded: 0.5 gives 16383.5 and so
  // 16384, -0.25 gives -8192, and 0.999 gives 32734. Since -1.5 is limited to -1 first, the lowest
  // value is -32767, not -32768.
  std::vector<float> s = {0.5f, -0.25f, 1.5f, -1.5f, 1.0f, -1.0f, 0.0f, 0.999f};
  write_float_wav(dir.file("in.wav"), 32000, 2, s);
  su::convert_wav(dir.file("in.wav"), dir.file("out.wav"), std::nullopt, std::nullopt);
  const RawFile out = read_pcm(dir.file("out.wav"));
  EXPECT_EQ(out.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_EQ(out.info.samplerate, 32000);
  EXPECT_EQ(out.info.channels, 2);
  // Out-of-range values saturate instead of wrapping around.
  EXPECT_EQ(out.pcm, (std::vector<short>{16384, -8192, 32767, -32767, 32767, -32767, 0, 32734}));
  EXPECT_EQ(dir.entries().size(), 2u) << "no temporary file may stay behind";
}

TEST(ConvertWav, RateChannelsAndContainer) {
  TempDir dir;
  std::vector<float> s(2 * 4800);
  for (std::size_t f = 0; f < 4800; ++f) s[2 * f] = s[2 * f + 1] = 0.5f * std::sin(0.05f * f);
  write_float_wav(dir.file("in.wav"), 48000, 2, s);
  // The upper-case extension must still select FLAC. 4800 frames at 48000 Hz become 1600 at 16000
  // Hz.
  su::convert_wav(dir.file("in.wav"), dir.file("out.FLAC"), 16000, 1);
  const RawFile out = read_pcm(dir.file("out.FLAC"));
  EXPECT_EQ(out.info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  EXPECT_EQ(out.info.samplerate, 16000);
  EXPECT_EQ(out.info.channels, 1);
  EXPECT_EQ(out.info.frames, 1600);
}

TEST(ConvertWav, FailuresLeaveTheTargetAlone) {
  TempDir dir;
  // Stands in for a user's earlier file. Its text must survive both a source that cannot be
  // decoded and a rate that is refused.
  std::ofstream(dir.file("out.wav")) << "previous";
  std::ofstream(dir.file("bad.mp4")) << "undecodable";
  write_float_wav(dir.file("in.wav"), 8000, 1, {0.1f, 0.2f});
  EXPECT_THROW(su::convert_wav(dir.file("bad.mp4"), dir.file("out.wav"), std::nullopt, std::nullopt),
               tb::RuntimeError);
  EXPECT_THROW(su::convert_wav(dir.file("in.wav"), dir.file("out.wav"), -1, std::nullopt), tb::ValueError);
  EXPECT_EQ(slurp(dir.file("out.wav")), "previous");
  EXPECT_THROW(su::convert_wav(dir.file("in.wav"), dir.file("out.xyz"), std::nullopt, std::nullopt), tb::ValueError);
  EXPECT_THROW(su::convert_wav(dir.file("in.wav"), dir.file("out.ogg"), std::nullopt, std::nullopt), tb::ValueError);
  // The three entries are the ones created above, so neither a partial out.xyz or out.ogg nor a
  // temporary file may exist.
  EXPECT_EQ(dir.entries().size(), 3u) << "nothing may be written by a failed conversion";
}

TEST(PlanBlocks, StartsLengthsAndFades) {
  const int sr = 100;  // 20 s = 2000 frames, overlap 100, step 1900
  // Expected blocks read as start, length, fade in, fade out. With 5800 frames the block at 3800
  // ends exactly at the end, so three are enough. One more frame needs a fourth block at 5700 with
  // 101 frames, and the third then gains a fade out. The outer ends of the signal have no fade.
  const struct {
    std::size_t frames;
    std::vector<su::Block> want;
  } cases[] = {
      {0, {}},
      {1, {{0, 1, 0, 0}}},
      {1999, {{0, 1999, 0, 0}}},
      {2000, {{0, 2000, 0, 0}}},
      {2001, {{0, 2000, 0, 100}, {1900, 101, 100, 0}}},
      {5800, {{0, 2000, 0, 100}, {1900, 2000, 100, 100}, {3800, 2000, 100, 0}}},
      {5801, {{0, 2000, 0, 100}, {1900, 2000, 100, 100}, {3800, 2000, 100, 100}, {5700, 101, 100, 0}}},
  };
  for (const auto& k : cases) {
    const auto got = su::plan_blocks(k.frames, sr);
    ASSERT_EQ(got.size(), k.want.size()) << k.frames;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, k.want[i].start) << k.frames << " block " << i;
      EXPECT_EQ(got[i].length, k.want[i].length) << k.frames << " block " << i;
      EXPECT_EQ(got[i].fade_in, k.want[i].fade_in) << k.frames << " block " << i;
      EXPECT_EQ(got[i].fade_out, k.want[i].fade_out) << k.frames << " block " << i;
    }
  }
  EXPECT_THROW(su::plan_blocks(10, 0), tb::ValueError);
}

// Adds up the block windows over the whole signal. Where two blocks overlap their weights must sum
// to one, and elsewhere the single block must weigh one, or joined audio would change in level at
// the seams.
TEST(PlanBlocks, WindowsSumToOneEverywhere) {
  for (std::size_t frames : {2001u, 5800u, 7777u}) {
    std::vector<double> total(frames, 0.0);
    for (const auto& b : su::plan_blocks(frames, 100)) {
      const auto w = su::block_window(b);
      ASSERT_EQ(w.size(), b.length);
      // A fading end reaches exactly zero, so at the first and last frame of an overlap one block
      // contributes nothing and the other carries the full weight.
      if (b.fade_in) {
        EXPECT_EQ(w.front(), 0.0f);
      }
      if (b.fade_out) {
        EXPECT_EQ(w.back(), 0.0f);
      }
      for (std::size_t i = 0; i < w.size(); ++i) total[b.start + i] += w[i];
    }
    for (std::size_t f = 0; f < frames; ++f) ASSERT_NEAR(total[f], 1.0, 1e-6) << frames << " at " << f;
  }
}

// Frequency of the strongest bin of a Hann-windowed stretch of one channel.
double dominant_hz(const su::Decoded& d, int channel) {
  // Takes 8192 frames from the middle, away from the ends. The signal must be at least that long,
  // because the subtraction is unsigned and would wrap for a shorter one.
  const std::size_t n = 8192, from = d.samples.frames() / 2 - n / 2;
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = d.samples.at(from + i, channel) *
           static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / n));
  tb::fft::RealFft<float> fft(n);
  std::vector<std::complex<float>> s(fft.bins());
  fft.forward(x.data(), s.data());
  // Starts at bin 1 so that a constant offset cannot win. One bin is rate / n wide, about 2.7 Hz
  // at 22050 Hz, and the answer is a whole number of bins.
  std::size_t best = 1;
  for (std::size_t k = 1; k < s.size(); ++k)
    if (std::abs(s[k]) > std::abs(s[best])) best = k;
  return static_cast<double>(best) * d.rate / static_cast<double>(n);
}

// Puts the same tone, starting at phase zero, into every channel. Tests that need channels to
// differ must mix in something else.
std::vector<float> sine(std::size_t frames, int channels, int rate, double hz, double amplitude) {
  std::vector<float> s(frames * static_cast<std::size_t>(channels));
  for (std::size_t f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c)
      s[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
          static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(f) / rate));
  return s;
}

TEST(PitchAudio, OctavesMoveTheSine) {
  TempDir dir;
  // 1 kHz falls between analysis bins at this rate, so phase tracking matters.
  const int rate = 22050;
  const std::size_t frames = 3 * rate + 123;
  // A shift multiplies the frequency by 2^(semitones / 12), so 7 semitones move 1000 Hz to about
  // 1498 Hz.
  const struct {
    int channels;
    double semitones, want_hz;
    double level_at_least;  // share of the input level kept (the vocoder loses some of a tone between bins)
  } cases[] = {{1, 12, 2000, 0.5},
               {1, -12, 500, 0.95},
               {2, 12, 2000, 0.5},
               {2, -12, 500, 0.95},
               {1, 7, 1000 * std::pow(2.0, 7 / 12.0), 0.5}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.channels) + " channels, " + std::to_string(k.semitones) + " semitones");
    write_float_wav(dir.file("in.wav"), rate, k.channels, sine(frames, k.channels, rate, 1000, 0.5));
    su::pitch_audio(dir.file("in.wav"), dir.file("out.wav"), k.semitones);
    const RawFile raw = read_pcm(dir.file("out.wav"));
    EXPECT_EQ(raw.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const su::Decoded out = su::read_audio(dir.file("out.wav"));
    EXPECT_EQ(out.rate, rate);
    ASSERT_EQ(out.samples.channels, k.channels);
    ASSERT_EQ(out.samples.frames(), frames);
    for (int c = 0; c < k.channels; ++c) {
      // The tolerance of 4 Hz is wider than one analysis bin of about 2.7 Hz, so picking a direct
      // neighbour of the right bin still passes.
      EXPECT_NEAR(dominant_hz(out, c), k.want_hz, 4.0);
      // The level survives the shift (ends left out: the edges ramp).
      double power = 0.0;
      const std::size_t from = rate / 4, to = frames - rate / 4;
      for (std::size_t f = from; f < to; ++f) power += out.samples.at(f, c) * out.samples.at(f, c);
      // A sine of amplitude 0.5 has a root mean square of about 0.354. The limits are therefore
      // about 0.177 where half the level may be lost and 0.336 for the downward octave.
      EXPECT_GT(std::sqrt(power / static_cast<double>(to - from)), 0.5 / std::sqrt(2.0) * k.level_at_least);
    }
  }
}

TEST(PitchShift, StepCountsBeyondAnyRateAreRefused) {
  const su::AudioBuffer block{std::vector<float>(2000, 0.25f), 1};
  // 1000 semitones is a factor of 2^(1000 / 12), about 1.2e25. Applied to 44100 Hz in either
  // direction, that leaves no usable integer rate.
  for (double semitones : {-1000.0, 1000.0, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(semitones);
    EXPECT_THROW(su::pitch_shift(block, 44100, semitones), tb::ValueError);
  }
}

TEST(PitchShift, MatchesIndependentReference) {
  // Reference shifts computed in double precision by the fixture generator.
  const su::Decoded in = su::read_audio(kData + "/pitch_in.wav");
  // The text serves both as part of the fixture's name and as the number, since std::stod accepts
  // a leading plus sign.
  for (const char* semitones : {"+2", "-3", "+12"}) {
    SCOPED_TRACE(semitones);
    const su::Decoded want = su::read_audio(kData + "/pitch_" + semitones + "_out.wav");
    const su::AudioBuffer got = su::pitch_shift(in.samples, in.rate, std::stod(semitones));
    ASSERT_EQ(got.channels, 1);
    ASSERT_EQ(got.frames(), want.samples.frames());
    double worst = 0.0;
    for (std::size_t i = 0; i < got.samples.size(); ++i)
      worst = std::max(worst, std::fabs(static_cast<double>(got.samples[i]) - want.samples.samples[i]));
    EXPECT_LE(worst, 1e-3);
  }
}

// Largest absolute gap between the decoded file and the source times scale. The loop runs over b,
// so a must hold at least as many samples.
double worst_difference(const su::Decoded& a, const std::vector<float>& b, double scale) {
  double worst = 0.0;
  for (std::size_t i = 0; i < b.size(); ++i)
    worst = std::max(worst, std::fabs(a.samples.samples[i] - b[i] * scale));
  return worst;
}

TEST(PitchAudio, ZeroSemitonesRebuildsTheSignalAcrossBlocks) {
  // 41 s at a low rate: three blocks joined by two crossfades.
  TempDir dir;
  const int rate = 2000;
  const std::size_t frames = 41 * rate + 17;
  auto s = sine(frames, 2, rate, 123, 0.4);
  const auto s2 = sine(frames, 2, rate, 311, 0.3);
  // Odd indices are the second channel, so one channel is the sum of the two tones and the other
  // their difference. Swapped or mixed channels would show. The peak stays below 0.4 + 0.3, so no
  // scaling to full scale takes part.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] += (i % 2 ? s2[i] : -s2[i]);
  write_float_wav(dir.file("in.wav"), rate, 2, s);
  su::pitch_audio(dir.file("in.wav"), dir.file("out.wav"), 0);
  const su::Decoded out = su::read_audio(dir.file("out.wav"));
  ASSERT_EQ(out.samples.frames(), frames);
  ASSERT_EQ(out.samples.channels, 2);
  // Three 16-bit steps leave room for rounding on output and for float error in the shift, but not
  // for an audible seam.
  EXPECT_LE(worst_difference(out, s, 1.0), 3.0 / 32768);
}

TEST(PitchAudio, BlocksAreJoinedAsTheirWeightedSum) {
  // Three blocks, shifted up: the written file must be what
  // shifting each block on its own and adding the windowed blocks gives,
  // divided by the summed windows and limited to full scale, to the bit.
  const int rate = 2000;
  const std::size_t frames = 41 * rate + 17;
  su::AudioBuffer source = lcg_noise(frames, 2, 21);
  // Raises the noise to as much as 1.5, which the float WAV keeps, so that the joined result goes
  // beyond full scale and the limiting is exercised.
  for (auto& v : source.samples) v *= 1.5f;
  const std::vector<float>& s = source.samples;
  TempDir dir;
  write_float_wav(dir.file("in.wav"), rate, 2, s);
  su::pitch_audio(dir.file("in.wav"), dir.file("out.wav"), 3);

  std::vector<float> sum(s.size(), 0.0f), weights(frames, 0.0f);
  const auto blocks = su::plan_blocks(frames, rate);
  ASSERT_EQ(blocks.size(), 3u);
  // 82017 frames at 2000 Hz give blocks starting at 0, 38000 and 76000. They are added in that
  // order and in float, because a different order could round differently and the outcome is
  // compared sample by sample.
  for (const su::Block& b : blocks) {
    const su::AudioBuffer chunk{std::vector<float>(s.begin() + static_cast<std::ptrdiff_t>(2 * b.start),
                                                   s.begin() + static_cast<std::ptrdiff_t>(2 * (b.start + b.length))),
                                2};
    const su::AudioBuffer shifted = su::pitch_shift(chunk, rate, 3);
    const auto window = su::block_window(b);
    for (std::size_t f = 0; f < b.length; ++f) {
      for (std::size_t c = 0; c < 2; ++c) sum[2 * (b.start + f) + c] += shifted.samples[2 * f + c] * window[f];
      weights[b.start + f] += window[f];
    }
  }
  float peak = 0.0f;
  for (std::size_t i = 0; i < sum.size(); ++i) {
    // Two stereo samples share one frame, hence i / 2. The small floor keeps the division defined
    // if a weight were ever zero.
    sum[i] /= std::max(weights[i / 2], 1e-8f);
    peak = std::max(peak, std::fabs(sum[i]));
  }
  ASSERT_GT(peak, 1.0f) << "the case should also cover the limiting";
  for (auto& v : sum) v /= peak;
  TempDir ref;
  // The expected samples go through the library's own 16-bit writer, so both files are rounded the
  // same way and any difference comes from the shifting or joining.
  su::write_pcm16(ref.file("want.wav"), su::AudioBuffer{sum, 2}, rate);
  EXPECT_EQ(read_pcm(dir.file("out.wav")).pcm, read_pcm(ref.file("want.wav")).pcm);
}

TEST(PitchAudio, LoudResultIsScaledToFullScale) {
  TempDir dir;
  const int rate = 8000;
  const std::size_t frames = 2 * rate;
  // A peak of 1.5 must come out divided by 1.5, while 0.8 must stay as it is: quiet audio is not
  // raised to full scale. At 200 Hz and 8000 Hz a period is 40 samples, so the crest falls on a
  // sample and the peak can be measured directly.
  for (double amplitude : {1.5, 0.8}) {
    SCOPED_TRACE(amplitude);
    const auto s = sine(frames, 1, rate, 200, amplitude);
    write_float_wav(dir.file("in.wav"), rate, 1, s);
    su::pitch_audio(dir.file("in.wav"), dir.file("out.wav"), 0);
    const su::Decoded out = su::read_audio(dir.file("out.wav"));
    const double scale = amplitude > 1.0 ? 1.0 / amplitude : 1.0;
    EXPECT_LE(worst_difference(out, s, scale), 3.0 / 32768);
    float peak = 0.0f;
    for (float v : out.samples.samples) peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(peak, amplitude * scale, 3.0 / 32768);
  }
}

// Even a single frame must come back as a single frame. Both files are overwritten in each round,
// so the sizes also follow one another without leftovers from a longer run.
TEST(PitchAudio, VeryShortSourceKeepsItsLength) {
  TempDir dir;
  for (std::size_t frames : {1u, 700u, 1024u, 1025u}) {
    write_float_wav(dir.file("in.wav"), 8000, 2, sine(frames, 2, 8000, 300, 0.5));
    su::pitch_audio(dir.file("in.wav"), dir.file("out.wav"), 3);
    const RawFile out = read_pcm(dir.file("out.wav"));
    EXPECT_EQ(out.info.frames, static_cast<sf_count_t>(frames));
    EXPECT_EQ(out.info.channels, 2);
  }
}

TEST(PitchAudio, ReadFailureWritesNothing) {
  TempDir dir;
  std::ofstream(dir.file("out.wav")) << "previous";
  write_float_wav(dir.file("empty.wav"), 8000, 1, {});
  EXPECT_THROW(su::pitch_audio(dir.file("empty.wav"), dir.file("out.wav"), 2), tb::ValueError);
  // The source is read before the shift looks at its step count.
  std::ofstream(dir.file("song.m4a")) << "not audio at all";
  try {
    // Both the source and the step count are bad here. The decoding message proves that reading
    // comes first; a ValueError would mean the step count was looked at too early.
    su::pitch_audio(dir.file("song.m4a"), dir.file("out.wav"), std::nan(""), su::Platform{"linux", {}, "/nonexistent"});
    ADD_FAILURE() << "no error";
  } catch (const tb::ValueError& e) {
    ADD_FAILURE() << "step count checked before reading: " << e.what();
  } catch (const tb::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "This audio format could not be decoded. Import a WAV, AIFF, FLAC or MP3 file.");
  }
  write_float_wav(dir.file("ok.wav"), 8000, 1, std::vector<float>(2000, 0.25f));
  // With a readable source the NaN step count is what gets refused, and still before the target is
  // touched: the old text must survive all three failures.
  EXPECT_THROW(su::pitch_audio(dir.file("ok.wav"), dir.file("out.wav"), std::nan("")), tb::ValueError);
  EXPECT_EQ(slurp(dir.file("out.wav")), "previous");
}

}  // namespace
