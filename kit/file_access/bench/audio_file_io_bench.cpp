// The audio file object's hot paths against the reference tools:
// - float reads and the caller-buffer mono mix of a 10-minute 24-bit stereo
//   WAVE in 65536-frame blocks, against libsndfile's sf_readf_float (report
//   bytes of floats per second);
// - adding a 64 KB chunk to sparse WAVE files of 100 MB, 1 GB and 3.9 GB (the
//   time should not grow with the file);
// - removing a chunk before 1 GB of audio data (the whole tail moves) against
//   cp of the same file (report the two times).
// The files are made once in the temporary folder and left for later runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/file_access/audio_file_io.h"
#include "kit/file_access/fourcc.h"
#include "kit/file_access/testing/chunks.h"

namespace {

namespace fs = std::filesystem;
using kit::file_testing::Bytes;
using kit::file_testing::fmt_payload;
using kit::file_testing::le;

constexpr long kBlock = 65536;
constexpr long kTenMinutes = 44100L * 600;

fs::path Folder() {
  const fs::path folder = fs::temp_directory_path() / "tb-audio-file-bench";
  fs::create_directories(folder);
  return folder;
}

CFileRef Ref(const fs::path& p) { return CFileRef(p.c_str(), false); }

// The 10-minute 24-bit stereo WAVE, written with libsndfile.
const fs::path& LongWave() {
  static const fs::path p = [] {
    const fs::path path = Folder() / "ten-minutes-24.wav";
    if (fs::exists(path) && fs::file_size(path) > static_cast<std::uintmax_t>(kTenMinutes) * 6) return path;
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    std::vector<float> block(static_cast<std::size_t>(kBlock) * 2);
    for (long at = 0; at < kTenMinutes; at += kBlock) {
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(((at * 2 + static_cast<long>(i)) * 7919) % 65536) / 65536.0f - 0.5f;
      sf_writef_float(f, block.data(), std::min(kBlock, kTenMinutes - at));
    }
    sf_close(f);
    return path;
  }();
  return p;
}

void BM_KitRead(benchmark::State& state) {
  CAudioFileIO file(Ref(LongWave()), 0);
  std::vector<float> buffer(static_cast<std::size_t>(kBlock) * 2);
  for (auto _ : state) {
    for (long at = 0; at < kTenMinutes; at += kBlock) {
      file.Read(buffer.data(), at, std::min(kBlock, kTenMinutes - at));
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * kTenMinutes * 2 * 4);
}
BENCHMARK(BM_KitRead)->Unit(benchmark::kMillisecond);

void BM_KitMonoBuffer(benchmark::State& state) {
  CAudioFileIO file(Ref(LongWave()), 0);
  std::vector<float> buffer(static_cast<std::size_t>(kBlock) * 2);
  for (auto _ : state) {
    for (long at = 0; at < kTenMinutes; at += kBlock) {
      file.CreateMonoBuffer(buffer.data(), kBlock, at, kBlock);
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * kTenMinutes * 2 * 4);
}
BENCHMARK(BM_KitMonoBuffer)->Unit(benchmark::kMillisecond);

void BM_SndfileRead(benchmark::State& state) {
  SF_INFO info{};
  SNDFILE* f = sf_open(LongWave().c_str(), SFM_READ, &info);
  std::vector<float> buffer(static_cast<std::size_t>(kBlock) * 2);
  for (auto _ : state) {
    sf_seek(f, 0, SEEK_SET);
    while (sf_readf_float(f, buffer.data(), kBlock) > 0) benchmark::DoNotOptimize(buffer.data());
  }
  sf_close(f);
  state.SetBytesProcessed(state.iterations() * kTenMinutes * 2 * 4);
}
BENCHMARK(BM_SndfileRead)->Unit(benchmark::kMillisecond);

// A WAVE file of `dataBytes` sample bytes, sparse, with a JUNK chunk ready for ds64.
fs::path SparseWave(const std::string& name, std::uint64_t dataBytes) {
  const fs::path p = Folder() / name;
  Bytes head = le();
  head.tag("RIFF").u32(static_cast<std::uint32_t>(4 + 8 + 28 + 8 + 16 + 8 + dataBytes)).tag("WAVE");
  head.chunk("JUNK", le().zeros(28)).chunk("fmt ", fmt_payload(1, 2, 44100, 16));
  head.tag("data").u32(static_cast<std::uint32_t>(dataBytes));
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (::write(fd, head.str().data(), head.size()) != static_cast<ssize_t>(head.size()) ||
      ::ftruncate(fd, static_cast<off_t>(head.size() + dataBytes)) != 0) {
    std::abort();
  }
  ::close(fd);
  return p;
}

void BM_AddChunk64K(benchmark::State& state) {
  const auto dataBytes = static_cast<std::uint64_t>(state.range(0)) << 20;
  const fs::path p = SparseWave("sparse-" + std::to_string(state.range(0)) + "M.wav", dataBytes);
  const std::vector<char> payload(65536, 'r');
  CAudioFileIO file(Ref(p), kCFileIOReadWrite);
  for (auto _ : state) {
    if (file.AddChunk(FourCC("ResU"), payload.data(), 65536, false) != 1) state.SkipWithError("AddChunk failed");
    state.PauseTiming();
    file.RemoveChunk(FourCC("ResU"));
    state.ResumeTiming();
  }
  file.Close();
  fs::remove(p);
}
BENCHMARK(BM_AddChunk64K)->Arg(100)->Arg(1024)->Arg(3990)->Unit(benchmark::kMicrosecond);

// 1 GB of written (not sparse) samples after a "free" chunk.
const fs::path& GigabyteWave() {
  static const fs::path p = [] {
    const fs::path path = Folder() / "gigabyte.wav";
    const std::uint64_t dataBytes = 1ULL << 30;
    Bytes head = le();
    head.tag("RIFF").u32(static_cast<std::uint32_t>(4 + 24 + 8 + 4096 + 8 + dataBytes)).tag("WAVE");
    head.chunk("fmt ", fmt_payload(1, 2, 44100, 16)).chunk("free", le().zeros(4096)).tag("data").u32(static_cast<std::uint32_t>(dataBytes));
    if (fs::exists(path) && fs::file_size(path) == head.size() + dataBytes) return path;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
    bool ok = ::write(fd, head.str().data(), head.size()) == static_cast<ssize_t>(head.size());
    for (std::uint64_t done = 0; ok && done < dataBytes; done += block.size()) {
      ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    }
    ::close(fd);
    if (!ok) std::abort();
    return path;
  }();
  return p;
}

void BM_TailMove1GB(benchmark::State& state) {
  const fs::path source = GigabyteWave();
  const fs::path p = Folder() / "gigabyte-edit.wav";
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(source, p, fs::copy_options::overwrite_existing);
    CAudioFileIO file(Ref(p), kCFileIOReadWrite);
    state.ResumeTiming();
    // "free" before the data is cut out: everything after it moves down.
    if (file.RemoveChunk(FourCC("free")) != 0) state.SkipWithError("RemoveChunk failed");
  }
  fs::remove(p);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(1ULL << 30));
}
BENCHMARK(BM_TailMove1GB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Cp1GB(benchmark::State& state) {
  const fs::path source = GigabyteWave();
  const fs::path p = Folder() / "gigabyte-copy.wav";
  const std::string command = "cp '" + source.string() + "' '" + p.string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
    state.PauseTiming();
    fs::remove(p);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(1ULL << 30));
}
BENCHMARK(BM_Cp1GB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
