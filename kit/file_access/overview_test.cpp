// Waveform overviews: the accumulator's arithmetic, the whole-file overview,
// and storing and reading in chunks, the cache and the sidecar, with the
// modification date kept and stale overviews dropped.
#include "kit/file_access/overview.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit/file_access/audio_file_io.h"
#include "kit/file_access/fourcc.h"
#include "kit/file_access/testing/audio.h"
#include "kit/file_access/testing/chunks.h"
#include "kit/file_access/testing/files.h"
#include "kit/platform/prefs.h"

namespace {

namespace fs = std::filesystem;
using kit::file_testing::Ref;
using kit::file_testing::be;
using kit::file_testing::Bytes;
using kit::file_testing::read_bytes;
using kit::file_testing::read_sndfile;
using kit::file_testing::run_ffmpeg;
using kit::file_testing::Scratch;
using kit::file_testing::write_sndfile;

// Allocates the header plus one pair per started 256 frames: 1000 frames give (1000 + 255) / 256 =
// 4 pairs, so 16 bytes. The unique_ptr stays the owner throughout; the accumulators only borrow
// the pointer.
std::unique_ptr<CWMem> Block(long frames) {
  auto block = std::make_unique<CWMem>();
  block->Enter();
  block->AllocInit(8 + 2 * ((frames + 255) / 256));
  return block;
}

// The pairs of a block as (minimum, maximum).
std::vector<std::pair<int, int>> Pairs(const CWMem& block) {
  std::vector<std::pair<int, int>> out;
  // Both bytes of a pair must lie inside the block, so a lone trailing byte is not read. The casts
  // to int8_t matter where plain char is unsigned: there a stored -1 would come out as 255.
  for (std::int64_t k = 0; 8 + 2 * k + 1 < block.mSize; ++k) {
    out.emplace_back(static_cast<std::int8_t>(block.mData[8 + 2 * k]), static_cast<std::int8_t>(block.mData[9 + 2 * k]));
  }
  return out;
}

std::int32_t HeaderFrames(const CWMem& block) {
  std::int32_t frames;
  // Copied bytewise in host order, so these checks hold for blocks in memory; headers in files are
  // compared as byte strings instead.
  std::memcpy(&frames, block.mData, 4);
  return frames;
}

TEST(MDOverview, IntegerSamplesReduceToEightBits) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> frames;  // interleaved
    int channels;
    std::pair<int, int> pair;
  };
  // The expected values follow (sample + 128) / 256, cut towards zero and held to ±127. 383 gives
  // 511 / 256 = 1, and 32767 gives 128, held to 127. With two channels each peak is the larger
  // magnitude on its own side of the line: 16384 on the right gives 64, drawn as -64, while -16384
  // on the left gives 63, drawn as +63.
  const Case cases[] = {
      {"full scale", {32767, -32768, 100}, 1, {-127, 127}},
      {"truncated towards zero", {-383, -385, 383}, 1, {-1, 1}},  // -0.99 gives 0, -1.004 gives -1
      {"left silent, right loud", {0, 16384, 0, -16384}, 2, {-64, 0}},
      {"left loud, right silent", {-16384, 0}, 2, {0, 63}},  // -63.5 truncates to -63
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh block and accumulator for each case, because the running minimum and maximum carry
    // over between contiguous additions.
    auto block = Block(256);
    MDOverview o(block.get());
    o.Add(reinterpret_cast<const char*>(c.frames.data()), 0, static_cast<long>(c.frames.size()) / c.channels,
          c.channels, 2, 0);
    EXPECT_EQ(Pairs(*block)[0], c.pair);
  }
  // Big-endian 3-byte and signed 1-byte samples; 4-byte samples are ignored.
  auto block = Block(512);
  MDOverview o(block.get());
  // In 16 bits these are 16384 and -16384, which round to 64 and -63 as in the cases above.
  const std::uint8_t three[6] = {0x40, 0x00, 0x00, 0xC0, 0x00, 0x00};  // +2^22, -2^22
  o.Add(reinterpret_cast<const char*>(three), 0, 2, 1, 3, 1);
  const std::int8_t one[2] = {-100, 90};
  // Frame 256 opens the second pair, although the first addition covered only two frames: the
  // unfinished first pair must already be in the block. One-byte values arrive unrounded; going
  // through the 16-bit rounding would turn -100 into -99.
  o.Add(reinterpret_cast<const char*>(one), 256, 2, 1, 1, 0);
  const std::int32_t four[2] = {INT32_MAX, INT32_MIN};
  // Aimed at the first pair again with full-scale values: if these samples counted, that pair
  // would become (-127, 127).
  o.Add(reinterpret_cast<const char*>(four), 0, 2, 1, 4, 0);
  EXPECT_EQ(Pairs(*block), (std::vector<std::pair<int, int>>{{-63, 64}, {-100, 90}}));
}

TEST(MDOverview, ContiguousAdditionsEqualOneAndFinalizeSetsTheCoveredFrames) {
  std::vector<std::int16_t> samples(2048 * 2);
  // Spreads the values over -30000 … 29999, which fits 16 bits, so neighbouring pairs differ and a
  // misplaced pair shows.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>((i * 7919) % 60000 - 30000);
  auto whole = Block(2048);
  MDOverview one(whole.get());
  one.Add(reinterpret_cast<const char*>(samples.data()), 0, 2048, 2, 2, 0);
  auto split = Block(2048);
  MDOverview two(split.get());
  // Frame 1000 lies inside the fourth pair (768 … 1023), so the running extremes have to survive
  // from one call to the next.
  two.Add(reinterpret_cast<const char*>(samples.data()), 0, 1000, 2, 2, 0);
  // The pointer skips 2000 values, that is 1000 frames of two channels, while the start is given
  // in frames.
  two.Add(reinterpret_cast<const char*>(samples.data() + 2000), 1000, 1048, 2, 2, 0);
  EXPECT_EQ(Pairs(*split), Pairs(*whole));
  EXPECT_EQ(HeaderFrames(*split), 2048);

  auto block = Block(1000);
  MDOverview partial(block.get());
  // 600 frames fill two pairs and leave 88 frames in a third. Until Finalize, the header leaves
  // out that open pair.
  partial.Add(reinterpret_cast<const char*>(samples.data()), 0, 600, 2, 2, 0);
  EXPECT_EQ(HeaderFrames(*block), 512) << "completed pairs only";
  CWMem* finished = partial.Finalize();
  // Finalize returns the very pointer the unique_ptr still holds, so the test must not wrap it in
  // a second owner.
  ASSERT_EQ(finished, block.get());
  EXPECT_EQ(HeaderFrames(*block), 600);
  // The block was sized for four pairs; the two full ones and the partly filled third remain.
  EXPECT_EQ(block->mSize, 8 + 2 * 3);
  EXPECT_EQ(partial.Finalize(), nullptr) << "the block was handed over";
}

TEST(MDOverview, RoughPeaksFollowTheExactOverview) {
  auto block = Block(1024);
  MDOverview o(block.get());
  // 0.1 is about 3277 in 16 bits, and (3277 + 128) / 256 gives 13. Both channels are equal, hence
  // 13 on each side of the line.
  const std::vector<float> quiet(256 * 2, 0.1f);
  o.Add(quiet.data(), 0, 256, 2, 0);
  const std::vector<float> mono(512, 0.5f);
  // 512 rough frames fill the two pairs after the exact one. The rough path yields 63 for 0.5,
  // where the exact rounding would yield 64, so the two results can be told apart. Rough frames
  // count in the header too: 256 + 512 = 768.
  o.AddRough(mono.data(), 512);
  const auto pairs = Pairs(*block);
  EXPECT_EQ(pairs[0], std::make_pair(-13, 13)) << "the exact pair stays";
  EXPECT_EQ(pairs[1], std::make_pair(-63, 63));
  EXPECT_EQ(pairs[2], std::make_pair(-63, 63));
  EXPECT_EQ(pairs[3], std::make_pair(0, 0));
  EXPECT_EQ(HeaderFrames(*block), 768);
}

TEST(MDOverview, WholeFileOverviewOfAStereoFile) {
  Scratch s;
  const fs::path p = s / "a.wav";
  write_sndfile(p, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, 40000);
  SF_INFO info{};
  // libsndfile decodes the same file independently, so the expected pairs do not depend on the
  // reader under test.
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  std::vector<std::int16_t> pcm(80000);
  sf_readf_short(f, pcm.data(), 40000);
  sf_close(f);
  CAudioFileIO file(Ref(p), 0);
  std::unique_ptr<CWMem> block(file.CreateOverview());
  ASSERT_TRUE(block);
  EXPECT_EQ(HeaderFrames(*block), 40000);
  const auto pairs = Pairs(*block);
  // 40000 / 256 is 156.25, so the last pair covers only 64 frames; the inner loop below stops at
  // 40000 for that reason.
  ASSERT_EQ(pairs.size(), 157u);
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    int left = 0, right = 0;
    for (std::size_t i = 256 * k; i < std::min<std::size_t>(256 * (k + 1), 40000); ++i) {
      // The integer accumulator's rounding written out again: the magnitude is taken after the
      // division, and the limit of 127 is applied only when the pair is compared.
      left = std::max(left, std::abs((pcm[2 * i] + 128) / 256));
      right = std::max(right, std::abs((pcm[2 * i + 1] + 128) / 256));
    }
    ASSERT_EQ(pairs[k], std::make_pair(-std::min(right, 127), std::min(left, 127))) << k;
  }
  // An object without an open file has nothing to scan and must answer null.
  CAudioFileIO closed;
  EXPECT_EQ(closed.CreateOverview(), nullptr);
}

// Overview storing and reading against a cache in the scratch folder.
class OverviewFiles : public ::testing::Test {
 protected:
  // Every cache lookup of these tests goes through this variable, which keeps them out of the
  // user's own cache and lets them count the files made.
  void SetUp() override { ::setenv("XDG_CACHE_HOME", (scratch_ / "cache").c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_CACHE_HOME"); }

  // An overview block for `frames` frames with a recognisable pattern.
  static std::unique_ptr<CWMem> Pattern(long frames) {
    // The maximum runs from 1 to 90 and is never 0, so a pattern cannot be mistaken for the
    // all-zero block that reads as none. The periods 100 and 90 differ, so a (minimum, maximum)
    // pair first repeats after 900 pairs. The header stays zero: storing fills it in.
    auto block = Block(frames);
    for (std::int64_t k = 0; 8 + 2 * k + 1 < block->mSize; ++k) {
      block->mData[8 + 2 * k] = static_cast<char>(-(k % 100));
      block->mData[9 + 2 * k] = static_cast<char>(k % 90 + 1);
    }
    return block;
  }
  static std::vector<fs::path> CacheFiles(const fs::path& root) {
    std::vector<fs::path> files;
    // The directory iterator throws on a missing folder, and the cache folder need not exist
    // before something is stored there.
    if (!fs::exists(root)) return files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    return files;
  }
  Scratch scratch_;
};

TEST_F(OverviewFiles, ChunkFilesKeepTheirOverviewAndTheirModificationDate) {
  struct Case {
    const char* name;
    int format;
    std::uint32_t id;
    bool bigHeader;
  };
  const Case cases[] = {{"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, FourCC("KDWV"), false},
                        {"a.aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, FourCC("KDWV"), true},
                        {"a.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, FourCC("ovvw"), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = scratch_ / c.name;
    write_sndfile(p, c.format, 1, 44100, 3000);
    struct stat before {};
    ::stat(p.c_str(), &before);
    auto block = Pattern(3000);
    // Starts as true so that the check below proves the call wrote false.
    bool refused = true;
    ASSERT_EQ(WriteOverviewToAudioFile(Ref(p), block.get(), 3000, &refused), 0);
    EXPECT_FALSE(refused);
    struct stat after {};
    ::stat(p.c_str(), &after);
    // Dates travel as double seconds: equal to well within a microsecond.
    const auto ns = [](const struct stat& st) { return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec; };
    // Near 1.7e18 ns a double resolves steps of 256 ns, so the comparison itself stays well inside
    // the tolerance of 1000.
    EXPECT_NEAR(static_cast<double>(ns(after)), static_cast<double>(ns(before)), 1000.0);
    EXPECT_TRUE(CacheFiles(scratch_ / "cache").empty());
    {
      // The scope ends this reader before the overview is read back through its own access to the
      // file.
      CAudioFileIO f(Ref(p), 0);
      CChunkData chunk;
      ASSERT_EQ(f.FindChunk(c.id, chunk), 1);
      if (c.id == FourCC("KDWV")) {
        const Bytes frames = c.bigHeader ? be().u32(3000) : kit::file_testing::le().u32(3000);
        EXPECT_EQ(std::string(chunk.data, 4), frames.str());
      } else {
        // A CAF overview chunk starts with a 4-byte edit count, so the frames per overview sample
        // sit at offset 4.
        EXPECT_EQ(std::string(chunk.data + 4, 4), be().u32(256).str()) << "frames per overview sample";
      }
      chunk.ReleaseData();
    }
    std::unique_ptr<CWMem> read(ReadOverviewFromAudioFile(Ref(p), 3000));
    ASSERT_TRUE(read);
    EXPECT_EQ(Pairs(*read), Pairs(*block));
    EXPECT_EQ(HeaderFrames(*read), 3000);
    // The audio must still decode to its full length after a chunk was put into the file.
    EXPECT_EQ(read_sndfile(p).frames, 3000);
  }
}

TEST_F(OverviewFiles, OtherFilesAndSilentCafOverviewsGoToTheCache) {
  const fs::path mp3 = scratch_ / "a.mp3";
  // MP3 has no chunks to hold an overview. At ffmpeg's default sine rate of 44100 Hz, 0.2 s are
  // the 8820 frames used below.
  run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.2", "-c:a", "libmp3lame", mp3.string()});
  const std::string original = read_bytes(mp3);
  auto block = Pattern(8820);
  ASSERT_EQ(WriteOverviewToAudioFile(Ref(mp3), block.get(), 8820, nullptr), 0);
  EXPECT_EQ(read_bytes(mp3), original);
  EXPECT_FALSE(fs::exists(scratch_ / "a.ovw"));
  const auto cached = CacheFiles(scratch_ / "cache");
  ASSERT_EQ(cached.size(), 1u);
  // Two parents up from the file skips the volume folder, whose name depends on the machine.
  EXPECT_EQ(cached[0].parent_path().parent_path(), scratch_ / "cache" / "com.vorel.cadowares" / "OverViews");
  struct stat st {};
  ::stat(mp3.c_str(), &st);
  EXPECT_EQ(cached[0].filename(), std::to_string(st.st_ino) + ".ovw");
  EXPECT_EQ(read_bytes(cached[0]).substr(0, 4), be().u32(8820).str()) << "big-endian header";
  std::unique_ptr<CWMem> read(ReadOverviewFromAudioFile(Ref(mp3), 8820));
  ASSERT_TRUE(read);
  EXPECT_EQ(Pairs(*read), Pairs(*block));

  // A CAF overview of only zeros is not stored in the file.
  const fs::path caf = scratch_ / "b.caf";
  write_sndfile(caf, SF_FORMAT_CAF | SF_FORMAT_PCM_16, 1, 44100, 1000);
  auto silent = Block(1000);
  ASSERT_EQ(WriteOverviewToAudioFile(Ref(caf), silent.get(), 1000, nullptr), 0);
  CAudioFileIO f(Ref(caf), 0);
  CChunkData chunk;
  EXPECT_EQ(f.FindChunk(FourCC("ovvw"), chunk), 0);
  // The silent overview is still kept, as a second cache file, even though reading it back answers
  // null.
  EXPECT_EQ(CacheFiles(scratch_ / "cache").size(), 2u);
  EXPECT_EQ(ReadOverviewFromAudioFile(Ref(caf), 1000), nullptr) << "an all-zero overview reads as none";
}

TEST_F(OverviewFiles, CafOverviewSamplesOfOtherWidthsAndLegacyChunks) {
  const fs::path p = scratch_ / "a.caf";
  write_sndfile(p, SF_FORMAT_CAF | SF_FORMAT_PCM_16, 1, 44100, 1024);
  // Writes an edit count of 0, the frames per sample, then 16-bit values with the 8-bit value in
  // the high byte: -10 becomes 0xF600. Each call must take the place of the previous chunk, since
  // the read after it expects the newest samples.
  auto ovvw = [&](std::uint32_t perSample, const std::vector<std::pair<int, int>>& samples) {
    Bytes b = be();
    b.u32(0).u32(perSample);
    for (const auto& [mn, mx] : samples) b.u16(static_cast<std::uint16_t>(mn << 8)).u16(static_cast<std::uint16_t>(mx << 8));
    CAudioFileIO f(Ref(p), kCFileIOReadWrite);
    EXPECT_EQ(f.AddChunk(FourCC("ovvw"), b.str().data(), static_cast<long>(b.size()), true), 1);
  };
  ovvw(512, {{-10, 20}, {-30, 40}});
  std::unique_ptr<CWMem> wide(ReadOverviewFromAudioFile(Ref(p), 1024));
  ASSERT_TRUE(wide);
  // One sample spans 512 frames, so it is repeated for two pairs.
  EXPECT_EQ(Pairs(*wide), (std::vector<std::pair<int, int>>{{-10, 20}, {-10, 20}, {-30, 40}, {-30, 40}}));
  ovvw(128, {{-10, 20}, {-30, 5}, {-1, 2}, {-3, 4}, {0, 0}, {0, 0}, {-7, 8}, {-9, 1}});
  std::unique_ptr<CWMem> narrow(ReadOverviewFromAudioFile(Ref(p), 1024));
  ASSERT_TRUE(narrow);
  // Two samples of 128 frames merge into one pair by the lower minimum and the higher maximum:
  // (-10, 20) and (-30, 5) give (-30, 20).
  EXPECT_EQ(Pairs(*narrow), (std::vector<std::pair<int, int>>{{-30, 20}, {-3, 4}, {0, 0}, {-9, 8}}));
  // No frames per sample: no overview (the conversion could never finish).
  ovvw(0, {{-10, 20}});
  EXPECT_EQ(ReadOverviewFromAudioFile(Ref(p), 1024), nullptr);

  // The legacy layout in a WAVE file: 28 bytes, then maximum and minimum.
  const fs::path w = scratch_ / "a.wav";
  write_sndfile(w, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, 600);
  Bytes legacy = be();
  // Three pairs for 600 frames, the maximum first: the bytes 50, -40 have to come back as (-40,
  // 50).
  legacy.zeros(28).u8(50).u8(static_cast<std::uint8_t>(-40)).u8(30).u8(static_cast<std::uint8_t>(-20)).u8(1).u8(0);
  {
    CAudioFileIO f(Ref(w), kCFileIOReadWrite);
    ASSERT_EQ(f.AddChunk(FourCC("ovwf"), legacy.str().data(), static_cast<long>(legacy.size()), false), 1);
  }
  // 1000 frames would need four pairs. The refusal must leave this chunk in place, because the
  // next read still finds it.
  EXPECT_EQ(ReadOverviewFromAudioFile(Ref(w), 1000), nullptr) << "the legacy chunk has the size of 600 frames";
  std::unique_ptr<CWMem> old(ReadOverviewFromAudioFile(Ref(w), 600));
  ASSERT_TRUE(old);
  // The 28 leading bytes give way to the usual 8-byte header: 34 - 20 = 14 bytes, which is 8 plus
  // three pairs.
  EXPECT_EQ(old->mSize, static_cast<std::int64_t>(legacy.size()) - 20);
  EXPECT_EQ(Pairs(*old), (std::vector<std::pair<int, int>>{{-40, 50}, {-20, 30}, {0, 1}}));
}

TEST_F(OverviewFiles, StaleOverviewsOfWritableFilesAreRemoved) {
  const fs::path p = scratch_ / "a.wav";
  write_sndfile(p, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, 3000);
  const auto length = fs::file_size(p);
  auto block = Pattern(3000);
  ASSERT_EQ(WriteOverviewToAudioFile(Ref(p), block.get(), 3000, nullptr), 0);
  EXPECT_GT(fs::file_size(p), length);
  // 2999 and 3000 frames both need 12 pairs, so the block sizes agree and only the frame count in
  // the header reveals the mismatch.
  EXPECT_EQ(ReadOverviewFromAudioFile(Ref(p), 2999), nullptr);
  EXPECT_EQ(fs::file_size(p), length) << "the stale chunk is gone";
  // Even the right count finds nothing now: the read before removed the chunk instead of merely
  // rejecting it.
  EXPECT_EQ(ReadOverviewFromAudioFile(Ref(p), 3000), nullptr);
}

// Runs `check` in a child process that cannot write files it does not own
// (the tests may run as root, whom no mode bit stops).
template <typename Check>
void AsUnprivileged(const fs::path& folder, Check check) {
  // The child may run under another user id than the folder's owner and has to create files in it.
  fs::permissions(folder, fs::perms::all);
  // This style starts the test program anew for the child instead of carrying on after a fork, so
  // the statements before EXPECT_EXIT run in the child as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The group is given up before the user, since setgid would fail once root is gone. Exit code 3
  // means the privileges could not be dropped, 1 that `check` returned a failure text, 0 success.
  // _Exit leaves without running destructors or exit handlers.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
        const std::string failure = check();
        if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(OverviewFiles, ReadOnlyFilesGetTheirOverviewAndTheirModeBack) {
  fs::create_directories(scratch_ / "cache");
  fs::permissions(scratch_ / "cache", fs::perms::all);
  // Failures travel as text because the parent sees only the child's exit status and output, not
  // the expectations recorded there. An empty string means success.
  AsUnprivileged(scratch_.path(), [this]() -> std::string {
    const fs::path wav = scratch_ / "ro.wav";
    // Created inside the child so that the child owns the files: only the owner (or root) may
    // change the mode, which storing relies on here.
    write_sndfile(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, 3000);
    const fs::path caf = scratch_ / "ro.caf";
    write_sndfile(caf, SF_FORMAT_CAF | SF_FORMAT_PCM_16, 1, 44100, 3000);
    ::chmod(wav.c_str(), 0444);
    ::chmod(caf.c_str(), 0444);
    // Guards the premise: for a user whom mode bits do not stop, the rest would prove nothing.
    if (Ref(wav).IsWritable()) return "the file is writable";
    auto block = Pattern(3000);
    bool refused = false;
    if (WriteOverviewToAudioFile(Ref(wav), block.get(), 3000, &refused) != 0 || !refused) return "WAVE store";
    struct stat st {};
    ::stat(wav.c_str(), &st);
    if ((st.st_mode & 0777) != 0444) return "WAVE mode not restored";
    // A silent CAF overview ends in the cache after the widening.
    auto silent = Block(3000);
    if (WriteOverviewToAudioFile(Ref(caf), silent.get(), 3000, &refused) != 0 || !refused) return "CAF store";
    ::stat(caf.c_str(), &st);
    if ((st.st_mode & 0777) != 0444) return "CAF mode not restored after the cache write";
    // Stale but read-only: used anyway, and left in place.
    std::unique_ptr<CWMem> stale(ReadOverviewFromAudioFile(Ref(wav), 1234));
    if (!stale || HeaderFrames(*stale) != 3000) return "stale overview of a read-only file";
    std::unique_ptr<CWMem> again(ReadOverviewFromAudioFile(Ref(wav), 3000));
    if (!again) return "the stale overview was removed";
    return "";
  });
}

// With the cache switched off (a CTest entry of its own sets the preference,
// which is read once per process) other files take the ".ovw" sidecar.
TEST_F(OverviewFiles, WithoutTheCacheOtherFilesTakeTheSidecar) {
  // An unset preference counts as on, so an ordinary run skips this test.
  if (kit::prefs::get_bool(kit::prefs::kEnableOVWCache).value_or(true)) {
    GTEST_SKIP() << "runs with TB_KIT_PREF_EnableOVWCache=0 (kit_overview_cache_off)";
  }
  const fs::path mp3 = scratch_ / "a.mp3";
  run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.2", "-c:a", "libmp3lame", mp3.string()});
  auto block = Pattern(8820);
  ASSERT_EQ(WriteOverviewToAudioFile(Ref(mp3), block.get(), 8820, nullptr), 0);
  EXPECT_TRUE(CacheFiles(scratch_ / "cache").empty());
  ASSERT_TRUE(fs::exists(scratch_ / "a.ovw"));
  EXPECT_EQ(read_bytes(scratch_ / "a.ovw").substr(0, 4), be().u32(8820).str());
  std::unique_ptr<CWMem> read(ReadOverviewFromAudioFile(Ref(mp3), 8820));
  ASSERT_TRUE(read);
  EXPECT_EQ(Pairs(*read), Pairs(*block));
  // The counterpart of the stale chunk test: here the whole sidecar file goes, not a part of the
  // audio file.
  EXPECT_EQ(ReadOverviewFromAudioFile(Ref(mp3), 100), nullptr);
  EXPECT_FALSE(fs::exists(scratch_ / "a.ovw")) << "a stale sidecar of a writable file is deleted";
}

}  // namespace
