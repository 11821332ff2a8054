#pragma once
// Audio files for the audio file object's tests, written and read back with
// libsndfile (the reference the kit's float reads are held to), and made with
// ffmpeg where libsndfile does not write the format.
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/file_access/file_ref.h"
#include "tb/process.h"

namespace kit::file_testing {

inline CFileRef Ref(const std::filesystem::path& p) { return CFileRef(p.c_str(), false); }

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

// AAC frames of an ADTS stream (44.1 kHz stereo AAC-LC, as ffmpeg writes it)
// wrapped in CAF, since ffmpeg does not write AAC in CAF: desc, an ES
// descriptor cookie, the packet table (priming 1024, the encoder's delay, and
// `validFrames`) and the data. Throws when the stream is not ADTS.
inline void write_aac_caf(const std::filesystem::path& adts, const std::filesystem::path& out, std::int64_t validFrames) {
  auto put_be = [](std::string& s, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto caf_chunk = [&](const char* type, const std::string& payload) {
    std::string s(type, 4);
    put_be(s, payload.size(), 8);
    return s + payload;
  };
  std::ifstream in(adts, std::ios::binary);
  const std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> frames;
  for (std::size_t i = 0; i + 7 <= d.size();) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(d[i + k]); };
    const std::size_t length = static_cast<std::size_t>((b(3) & 3) << 11 | b(4) << 3 | b(5) >> 5);
    const std::size_t header = (b(1) & 1) ? 7 : 9;
    if (b(0) != 0xFF || length <= header || i + length > d.size()) throw std::runtime_error("not an ADTS stream");
    frames.push_back(d.substr(i + header, length - header));
    i += length;
  }
  std::string desc;
  const double rate = 44100.0;
  std::uint64_t rate_bits;
  std::memcpy(&rate_bits, &rate, 8);
  put_be(desc, rate_bits, 8);
  desc += "aac ";
  for (std::uint32_t v : {0u, 0u, 1024u, 2u, 0u}) put_be(desc, v, 4);
  const std::string dsi("\x05\x02\x12\x10", 4);  // AAC-LC, 44100 Hz, stereo
  std::string config("\x04\x11\x40\x15\x00\x00\x00", 7);
  put_be(config, 128000, 4);
  put_be(config, 128000, 4);
  config += dsi;
  const std::string sl("\x06\x01\x02", 3);
  std::string es("\x03", 1);
  es.push_back(static_cast<char>(3 + config.size() + sl.size()));
  es += std::string(3, '\0') + config + sl;
  const std::string kuki = std::string(4, '\0') + es;
  std::string pakt;
  const auto packets = static_cast<std::int64_t>(frames.size());
  put_be(pakt, static_cast<std::uint64_t>(packets), 8);
  put_be(pakt, static_cast<std::uint64_t>(validFrames), 8);
  put_be(pakt, 1024, 4);
  put_be(pakt, static_cast<std::uint64_t>(packets * 1024 - 1024 - validFrames), 4);
  std::string data(4, '\0');
  for (const std::string& f : frames) {
    std::string v;
    for (std::size_t n = f.size();; n >>= 7) {
      v.insert(v.begin(), static_cast<char>((n & 0x7F) | (v.empty() ? 0 : 0x80)));
      if (n < 128) break;
    }
    pakt += v;
    data += f;
  }
  std::string file = "caff";
  put_be(file, 1, 2);
  put_be(file, 0, 2);
  file += caf_chunk("desc", desc) + caf_chunk("kuki", kuki) + caf_chunk("pakt", pakt) + caf_chunk("data", data);
  std::ofstream(out, std::ios::binary) << file;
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
