/*
 * Runs the file registry against real files in a scratch folder and pins down its answers.
 * Register gives the number of clients holding the file, 0 when its audio cannot be taken in and
 * -1 when the request is refused. UnRegister takes a client off its files, and an entry goes with
 * its last client. Expectations build on the calls made before them on the same server, so their
 * order within a test matters.
 */
#include "kit/file_services/services/file_server.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/core/memory_availability.h"
#include "kit/file_access/testing/audio.h"
#include "kit/file_access/testing/files.h"

namespace {

namespace fs = std::filesystem;
using kit::file_testing::Ref;
using kit::file_testing::Scratch;

constexpr int kWave16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
constexpr int kAiff24 = SF_FORMAT_AIFF | SF_FORMAT_PCM_24;

TEST(FileServer, ClientsShareOneCopy) {
  Scratch s;
  kit::file_testing::write_sndfile(s / "a.wav", kWave16, 2, 44100, 1000);
  kit::file_testing::write_sndfile(s / "b.aif", kAiff24, 1, 48000, 333);
  CFileServer server(8);
  const std::uint32_t one = server.CreateNewClientId(), two = server.CreateNewClientId();
  EXPECT_EQ(one, 1u);
  EXPECT_EQ(two, 2u);
  const CFileRef a = Ref(s / "a.wav"), b = Ref(s / "b.aif");

  // The answer counts the clients of the file, not the files of the client: a goes 1, 1, 2, while
  // b starts its own count at 1 although client two already holds a.
  EXPECT_EQ(server.Register(one, &a), 1);
  EXPECT_EQ(server.Register(one, &a), 1) << "the id is listed once";
  EXPECT_EQ(server.Register(two, &a), 2);
  EXPECT_EQ(server.Register(two, &b), 1);
  EXPECT_EQ(server.size(), 2u);

  const auto info = server.GetFileInfo(&a);
  ASSERT_NE(info.samples, nullptr);
  EXPECT_EQ(info.sampleRate, 44100);
  EXPECT_EQ(info.numChannels, 2);
  EXPECT_EQ(info.numFrames, 1000u);
  const auto expected = kit::file_testing::read_sndfile(s / "a.wav");
  EXPECT_EQ(std::vector<float>(info.samples, info.samples + 2000), expected.samples);

  const auto& mine = server.GetFileInfoVector(one);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].samples, info.samples) << "one copy for both clients";
  const auto& theirs = server.GetFileInfoVector(two);
  ASSERT_EQ(theirs.size(), 2u);
  EXPECT_EQ(theirs[0].samples, info.samples);
  EXPECT_EQ(theirs[1].numFrames, 333u);
  EXPECT_EQ(std::vector<float>(theirs[1].samples, theirs[1].samples + 333),
            kit::file_testing::read_sndfile(s / "b.aif").samples);

  EXPECT_EQ(server.UnRegister(one), 0);
  // Client two still holds a, so neither entry may go and the samples must stay at the same
  // address.
  EXPECT_EQ(server.size(), 2u);
  EXPECT_EQ(server.GetFileInfo(&a).samples, info.samples);
  EXPECT_EQ(server.UnRegister(two), 0);
  EXPECT_EQ(server.size(), 0u);
  // info.samples may dangle from here on, so the expectations look only at fresh answers: null
  // samples and an invalid reference for a file nobody holds.
  EXPECT_EQ(server.GetFileInfo(&a).samples, nullptr);
  EXPECT_FALSE(server.GetFileInfo(&a).reference.IsValid());
}

TEST(FileServer, RefusalsCapacityAndUnreadableFiles) {
  Scratch s;
  kit::file_testing::write_sndfile(s / "a.wav", kWave16, 1, 8000, 10);
  kit::file_testing::write_sndfile(s / "b.wav", kWave16, 1, 8000, 10);
  s.write("text.wav", "not audio at all, just some text");
  s.write("empty.wav", "");
  fs::create_directories(s / "folder.wav");
  fs::create_symlink(s / "gone.wav", s / "dangling.wav");
  // With room for one file, a refused or unreadable row that took the slot would turn the later
  // answer of "first file" from 1 into -1.
  CFileServer server(1);
  const std::uint32_t id = server.CreateNewClientId();
  const CFileRef a = Ref(s / "a.wav"), b = Ref(s / "b.wav"), invalid;
  const CFileRef missing = Ref(s / "missing.wav"), folder = CFileRef((s / "folder.wav").c_str(), true);
  const CFileRef dangling = Ref(s / "dangling.wav"), text = Ref(s / "text.wav"), empty = Ref(s / "empty.wav");

  // The rows run in order on one server: a fills the only slot, b is then refused, and a can still
  // gain a client because it needs no new entry. Client 7 was not handed out by CreateNewClientId,
  // yet it counts as the second client.
  const struct {
    const char* what;
    std::uint32_t id;
    const CFileRef* file;
    std::int32_t answer;
  } cases[] = {
      {"null", id, nullptr, -1},       {"invalid", id, &invalid, -1},    {"missing", id, &missing, -1},
      {"folder", id, &folder, -1},     {"dangling link", id, &dangling, -1}, {"client 0", 0, &a, -1},
      {"not audio", id, &text, 0},     {"no frames", id, &empty, 0},
      {"first file", id, &a, 1},       {"full", id, &b, -1},             {"full, same file", 7, &a, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(server.Register(c.id, c.file), c.answer) << c.what;
  EXPECT_EQ(server.size(), 1u);
}

// A WAVE header whose data chunk announces `data_bytes` of 16-bit mono samples,
// followed by only a few.
std::string lying_wave(std::uint32_t data_bytes) {
  std::string w = "RIFF____WAVEfmt ";
  // Appends the low n bytes of v, lowest first, as WAVE stores its numbers: le(16000, 4) adds 80
  // 3E 00 00.
  const auto le = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) w.push_back(static_cast<char>(v >> (8 * i)));
  };
  le(16, 4);
  le(1, 2);      // PCM
  le(1, 2);      // mono
  le(8000, 4);
  le(16000, 4);
  le(2, 2);
  le(16, 2);
  w += "data";
  le(data_bytes, 4);
  w += std::string(64, '\x01');
  // The RIFF size leaves out the first 8 bytes. The whole file is 44 + 64 = 108 bytes, so this
  // field truthfully says 100; only the data chunk's length can be wrong.
  const auto riff = static_cast<std::uint32_t>(w.size() - 8);
  for (int i = 0; i < 4; ++i) w[4 + i] = static_cast<char>(riff >> (8 * i));
  return w;
}

// Answers the memory check from a fixed figure while it exists.
class FixedMemory : public MemoryAvailability::Manager {
 public:
  explicit FixedMemory(std::uint64_t bytes) : bytes_(bytes) { InstallForTesting(this); }
  ~FixedMemory() override { RestoreDefaultForTesting(); }
  std::optional<std::uint64_t> AvailableBytes() const override { return bytes_; }

 private:
  std::uint64_t bytes_;
};

TEST(FileServer, HugeAnnouncedFrameCountsAreRefusedBeforeAllocating) {
  Scratch s;
  // A WAVE data chunk that announces 4 GiB: the header parse holds it to what
  // the file has, so the registry sees 32 frames.
  s.write("lying.wav", lying_wave(0xFFFFFFF0u));
  CFileServer server(4);
  const CFileRef lying = Ref(s / "lying.wav");
  EXPECT_EQ(server.Register(1, &lying), 1);
  EXPECT_EQ(server.GetFileInfo(&lying).numFrames, 32u);

  // A compressed file's frame count is its own word: 2^31 - 1 stereo frames
  // (2^32 floats, a count 32-bit arithmetic wraps to 0) meet the memory check
  // before any allocation.
  kit::file_testing::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.1:sample_rate=44100", "-ac",
                                 "2", "-c:a", "aac", "-f", "adts", (s / "tone.aac").string()});
  // Both files wrap the same AAC data and differ in the announced count. 2147483647 frames of two
  // floats need about 16 GiB; the 4410 frames of 0.1 s at 44100 Hz need 35280 bytes.
  kit::file_testing::write_aac_caf(s / "tone.aac", s / "huge.caf", 2147483647);
  kit::file_testing::write_aac_caf(s / "tone.aac", s / "honest.caf", 4410);
  const CFileRef huge = Ref(s / "huge.caf"), honest = Ref(s / "honest.caf");
  {
    const FixedMemory memory(std::uint64_t{1} << 30);  // 1 GiB: the honest file fits
    EXPECT_EQ(server.Register(1, &huge), 0);
    EXPECT_EQ(server.Register(1, &honest), 1);
  }
  EXPECT_EQ(server.size(), 2u);
  EXPECT_EQ(server.GetFileInfo(&honest).numFrames, 4410u);
}

TEST(FileServer, HeaderOnlyFilesAndNames) {
  Scratch s;
  // WAVE content of the same kind gets its samples loaded in the first test, so the .RUZ name has
  // to be what keeps this entry to its header.
  kit::file_testing::write_sndfile(s / "Loop.RUZ", kWave16, 2, 44100, 100);
  kit::file_testing::write_sndfile(s / "Take 1.aif", kAiff24, 2, 44100, 100);
  CFileServer server(4);
  const CFileRef ruz = Ref(s / "Loop.RUZ"), take = Ref(s / "Take 1.aif");
  EXPECT_STREQ(server.GetFileNameFromFirstRef(1, true), "");
  EXPECT_EQ(server.Register(1, &ruz), 1);
  EXPECT_EQ(server.Register(2, &take), 1);
  EXPECT_EQ(server.Register(2, &ruz), 2);
  EXPECT_EQ(server.GetFileInfo(&ruz).samples, nullptr) << "header only";
  EXPECT_TRUE(server.GetFileInfo(&ruz).reference.IsValid());
  EXPECT_STREQ(server.GetFileNameFromFirstRef(1, true), "Loop.RUZ");
  // Client 2 registered Take 1.aif first, yet Loop is expected: "first" follows the server's order
  // of files, not the client's own. Passing false drops the extension.
  EXPECT_STREQ(server.GetFileNameFromFirstRef(2, false), "Loop");
  EXPECT_STREQ(server.GetFileNameFromFirstRef(0, true), "");
  EXPECT_STREQ(server.GetFileNameFromFirstRef(9, true), "");
}

TEST(FileServer, ARenamedFileIsFollowed) {
  Scratch s;
  fs::create_directories(s / "moved");
  kit::file_testing::write_sndfile(s / "Take.aif", kAiff24, 2, 44100, 500);
  CFileServer server(4);
  const CFileRef old_ref = Ref(s / "Take.aif");
  ASSERT_EQ(server.Register(3, &old_ref), 1);
  ASSERT_EQ(server.Register(5, &old_ref), 2);
  const float* samples = server.GetFileInfo(&old_ref).samples;

  // A different file under the same name (other frames) does not match.
  fs::create_directories(s / "elsewhere");
  kit::file_testing::write_sndfile(s / "elsewhere/Take.aif", kAiff24, 2, 44100, 499);
  CFileRef asked = Ref(s / "Take.aif");
  const CFileRef impostor = Ref(s / "elsewhere/Take.aif");
  // One frame fewer, 499 against 500, is enough to reject the candidate; no client is reported and
  // `asked` keeps its path.
  EXPECT_TRUE(server.UpdateAudioFileInfo(&impostor, asked).empty());
  EXPECT_STREQ(asked.GetPath(), (s / "Take.aif").c_str());

  // Folder and name both change, so the match cannot rest on the path.
  fs::rename(s / "Take.aif", s / "moved/Take B.aif");
  const CFileRef new_ref = Ref(s / "moved/Take B.aif");
  CFileRef former = Ref(s / "Take.aif");
  // The answer lists the clients of the followed entry, and they move with it: the old reference
  // finds nothing afterwards, and client 7 becomes the third.
  EXPECT_EQ(server.UpdateAudioFileInfo(&new_ref, former), (std::vector<std::uint32_t>{3, 5}));
  EXPECT_STREQ(former.GetPath(), (s / "Take.aif").c_str());
  EXPECT_EQ(server.GetFileInfo(&new_ref).samples, samples);
  EXPECT_EQ(server.GetFileInfo(&old_ref).samples, nullptr);
  EXPECT_EQ(server.Register(7, &new_ref), 3);

  CFileServer empty(1);
  EXPECT_TRUE(empty.UpdateAudioFileInfo(&new_ref, former).empty());
}

TEST(FileServer, FrameworkBundle) {
  const auto bundle = CWFilesFrameworkBundle();
  // Ends the test if there is no bundle, as the next line dereferences it.
  ASSERT_TRUE(bundle);
  EXPECT_TRUE(fs::exists(bundle->path() / "CWFiles")) << bundle->path();
}

}  // namespace
