#pragma once
// Loop files for the file-level tests: audio written with libsndfile (or byte
// by byte), the hash of the sound data, the whole bytes, and what ffprobe
// reads.
#include <sndfile.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kit/core/core_services.h"
#include "kit/file_access/audio_file_io.h"
#include "kit/file_access/fourcc.h"
#include "kit/file_access/testing/audio.h"
#include "tb/process.h"

namespace kit::loop_chunks::test_files {

namespace fs = std::filesystem;

// A short stereo 16-bit loop in `format` (SF_FORMAT_AIFF, SF_FORMAT_CAF, ...).
inline fs::path write_loop(const fs::path& path, int format, long frames = 4410) {
  kit::file_testing::write_sndfile(path, format | SF_FORMAT_PCM_16, 2, 44100, frames);
  return path;
}

inline std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// SHA-256 of the sound data chunk's payload ("SSND" or "data"), as hex text;
// empty when the file has none.
inline std::string sound_hash(const fs::path& path) {
  CAudioFileIO file;
  if (file.Open(CFileRef(path.c_str(), false), 0) != kCWNoErr) return {};
  auto data = file.FindChunk(FourCC("SSND"));
  if (!data) data = file.FindChunk(FourCC("data"));
  if (!data) return {};
  const kit::Data digest = SHA256(*data);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t b : digest.bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// "codec_name,sample_rate,channels" of the first audio stream as ffprobe
// reads it; empty when ffprobe refuses the file.
inline std::string ffprobe_stream(const fs::path& path) {
  tb::process::Params p;
  p.argv = {"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
            "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", path.string()};
  p.stdout_mode = tb::process::Stdio::Capture;
  p.stderr_mode = tb::process::Stdio::Capture;
  const tb::process::Result r = tb::process::run(p);
  if (r.exit_status != 0 || !r.stderr_text.empty()) return {};
  std::string out = r.stdout_text;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Names of the files in `folder`.
inline std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kit::loop_chunks::test_files
