// GetAudioFileInfo over 1000 small WAVE, AIFF and CAF files with typical
// metadata chunks, against libsndfile opening and closing the same files.
// Report the ratio of the two per-file times.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/file_access/audio_file_header.h"
#include "kit/file_access/audio_file_info.h"
#include "kit/file_access/fourcc.h"
#include "kit/file_access/testing/chunks.h"
#include "tb/files.h"

namespace {

namespace fs = std::filesystem;
using kit::file_testing::le;

// The index modulo 3 picks the format, which gives 334 WAVE, 333 AIFF and 333 CAF files.
constexpr int kFiles = 1000;
constexpr long kFrames = 4410;  // 0.1 s of stereo 16-bit

struct Corpus {
  tb::files::TemporaryFolder folder{fs::temp_directory_path(), "cw-bench-"};
  std::vector<std::string> paths;

  Corpus() {
    // 4410 frames * 4 bytes = 17640 bytes. Every 16-bit sample is 0x0101, which reads the same in
    // either byte order, so one payload serves all three formats.
    const std::string samples(static_cast<std::size_t>(kFrames) * 4, '\x01');
    for (int i = 0; i < kFiles; ++i) {
      std::string bytes;
      std::string name;
      if (i % 3 == 0) {
        // A broadcast WAVE: fmt, bext, LIST INFO, data.
        const auto fmt = le().u16(1).u16(2).u32(44100).u32(176400).u16(4).u16(16);
        // The 338 filler bytes put the 64-bit time reference at the offset where bext keeps it.
        // Take i starts i seconds in at 44100 Hz.
        const auto bext = le().raw(std::string(338, 'd')).u64(static_cast<std::uint64_t>(i) * 44100).zeros(264);
        const auto info = le().tag("INFO").chunk("INAM", le().raw("take ").raw(std::to_string(i))).chunk("ISFT", le().raw("bench"));
        bytes = kit::file_testing::wave_file(le().chunk("fmt ", fmt).chunk("bext", bext).chunk("LIST", info).chunk("data", le().raw(samples)));
        name = "take" + std::to_string(i) + ".wav";
      } else {
        const unsigned type = i % 3 == 1 ? FourCC("AIFF") : FourCC("caff");
        std::string header(4096, '\0');
        // The 4096 bytes must hold the largest header. The returned length then trims the buffer,
        // so the samples follow the header directly.
        header.resize(static_cast<std::size_t>(
            BuildAudioFileHeader(header.data(), type, kFrames, 44100, 2, 16, kAudioBusFormatStereo, true)));
        bytes = header + samples;
        name = "take" + std::to_string(i) + (type == FourCC("AIFF") ? ".aif" : ".caf");
      }
      const fs::path p = folder.path() / name;
      // The temporary stream closes at the end of this statement, so the file is complete before a
      // benchmark opens it.
      std::ofstream(p, std::ios::binary) << bytes;
      paths.push_back(p.string());
    }
  }
};

// Built on the first call and shared, so both benchmarks read the same files. It is not deleted,
// which keeps the paths valid until exit.
const Corpus& corpus() {
  static const Corpus* c = new Corpus;
  return *c;
}

void BM_GetAudioFileInfo(benchmark::State& state) {
  // Taken before the timed loop, so writing the files is not measured.
  const auto& paths = corpus().paths;
  for (auto _ : state) {
    for (const std::string& p : paths) {
      AudioFileInfo info;
      const OSStatus status = GetAudioFileInfo(CFileRef(p.c_str(), false), &info, nullptr, 0, eGetNone);
      if (status != 0 || info.numFrames != kFrames) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(info.numFrames);
    }
  }
  // One item is one file, which makes the two item rates comparable.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
}
BENCHMARK(BM_GetAudioFileInfo)->Unit(benchmark::kMillisecond);

void BM_SfOpenClose(benchmark::State& state) {
  const auto& paths = corpus().paths;
  for (auto _ : state) {
    for (const std::string& p : paths) {
      // libsndfile expects the format field to be zero when a file is opened for reading.
      SF_INFO info{};
      SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
      if (!f || info.frames != kFrames) state.SkipWithError("sf_open failed");
      sf_close(f);
      benchmark::DoNotOptimize(info.frames);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
}
BENCHMARK(BM_SfOpenClose)->Unit(benchmark::kMillisecond);

}  // namespace
