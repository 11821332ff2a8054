/*
 * Checks the block reader against WAV files made on the spot from a formula, so that every
 * expected sample can be computed. Each round writes a file, opens it by path or by descriptor,
 * and compares the header values, the block sizes and the joined samples with that formula. A
 * second reader on the same file then has to give the same samples in one piece. The other test
 * feeds in plain text and a missing path, and looks at how the error message begins.
 */
#include "tb/sound_file_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tb/files.h"

namespace su = tb::sound_utils;
namespace fs = std::filesystem;

namespace {

// The sample at (frame, channel) of the test files: a 16-bit value, which the
// reader gives back exactly as value / 32768.
std::int16_t pattern(std::size_t frame, std::size_t channel) {
  // Values stay within -15000 to 14999, so they fit 16 bits; frame 3 of channel 1 gives 21 + 1000
  // - 15000 = -13979. The step of 1000 per channel makes swapped channels show up as mismatches.
  return static_cast<std::int16_t>(static_cast<int>((frame * 7 + channel * 1000) % 30000) - 15000);
}

// A 16-bit PCM WAV of `frames` frames of pattern(), written byte by byte.
void write_wav(const fs::path& path, int rate, int channels, std::size_t frames) {
  std::string bytes;
  // Appends the low `size` bytes, lowest first, whatever the host's byte order: 22050 (0x5622) in
  // 4 bytes becomes 22 56 00 00.
  const auto put = [&bytes](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
  };
  const auto data = static_cast<std::uint32_t>(frames * static_cast<std::size_t>(channels) * 2);
  bytes += "RIFF";
  // The RIFF size counts what follows this field: 4 bytes of "WAVE", 24 of format chunk, 8 of data
  // chunk header, then the samples.
  put(36 + data, 4);
  bytes += "WAVEfmt ";
  put(16, 4);
  put(1, 2);  // PCM
  put(static_cast<std::uint32_t>(channels), 2);
  put(static_cast<std::uint32_t>(rate), 4);
  put(static_cast<std::uint32_t>(rate * channels * 2), 4);
  put(static_cast<std::uint32_t>(channels * 2), 2);
  put(16, 2);
  bytes += "data";
  put(data, 4);
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t c = 0; c < static_cast<std::size_t>(channels); ++c) put(static_cast<std::uint16_t>(pattern(f, c)), 2);
  std::ofstream(path, std::ios::binary) << bytes;
}

class SoundFileReaderTest : public ::testing::Test {
 protected:
  tb::files::TemporaryFolder folder_{fs::temp_directory_path(), "sound-file-reader-test-"};
};

const su::SoundFileReader::Words kWords{"Error opening 'x': ", "Error reading 'x': "};

TEST_F(SoundFileReaderTest, BlocksAddUpToTheFile) {
  struct Case {
    int channels;
    std::size_t frames, block_frames;
    bool by_descriptor;
  };
  for (const Case& c : {
           Case{1, 1000, 256, false},   // last block short
           Case{2, 1024, 256, true},    // blocks fill the file exactly
           Case{6, 5, 8, false},        // one short block of six channels
           Case{1, 0, 64, true},        // no frames: no blocks
           Case{3, 70001, 4096, true},  // more than one of read_all's chunks
       }) {
    SCOPED_TRACE(::testing::Message() << c.channels << " channels, " << c.frames << " frames");
    const fs::path wav = folder_.path() / "song.wav";
    write_wav(wav, 22050, c.channels, c.frames);
    // Gives a fresh reader each time, because one that has delivered its blocks stands at the end
    // and has nothing left for read_all().
    const auto open = [&] {
      return c.by_descriptor ? su::SoundFileReader(tb::files::open_regular_file(wav), kWords) : su::SoundFileReader(wav, kWords);
    };
    const auto width = static_cast<std::size_t>(c.channels);
    std::vector<float> expected;
    for (std::size_t f = 0; f < c.frames; ++f)
      for (std::size_t ch = 0; ch < width; ++ch) expected.push_back(static_cast<float>(pattern(f, ch)) / 32768.0f);

    su::SoundFileReader reader = open();
    EXPECT_EQ(reader.rate(), 22050);
    EXPECT_EQ(reader.channels(), c.channels);
    EXPECT_EQ(reader.frames_hint(), static_cast<std::int64_t>(c.frames));
    std::vector<float> joined;
    std::vector<std::size_t> sizes;
    reader.for_each_block(c.block_frames, [&](const float* samples, std::size_t frames) {
      joined.insert(joined.end(), samples, samples + frames * width);
      sizes.push_back(frames);
    });
    EXPECT_EQ(joined, expected);
    // 1000 frames in blocks of 256 give three whole blocks and a last one of 232. With no frames
    // the list stays empty, so a callback for an empty block would fail here.
    const std::size_t whole = c.frames / c.block_frames, rest = c.frames % c.block_frames;
    std::vector<std::size_t> expected_sizes(whole, c.block_frames);
    if (rest > 0) expected_sizes.push_back(rest);
    EXPECT_EQ(sizes, expected_sizes);

    EXPECT_EQ(open().read_all(), expected);
  }
}

TEST_F(SoundFileReaderTest, UnreadableFileSaysSoInTheCallersWords) {
  const fs::path text = folder_.path() / "notes.wav";
  std::ofstream(text) << "not audio\n";
  const auto starts_with_lead = [](const auto& open) {
    try {
      open();
      ADD_FAILURE() << "opened";
    } catch (const su::SoundFileError& e) {
      const std::string message = e.what();
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(message.rfind(kWords.opening, 0), 0u) << message;
      EXPECT_GT(message.size(), kWords.opening.size()) << "no reason given";
    }
  };
  starts_with_lead([&] { su::SoundFileReader reader(text, kWords); });
  starts_with_lead([&] { su::SoundFileReader reader(tb::files::open_regular_file(text), kWords); });
  starts_with_lead([&] { su::SoundFileReader reader(folder_.path() / "missing.wav", kWords); });
}

}  // namespace
