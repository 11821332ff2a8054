/*
 * Checks how audio files become rows of normalised peaks and how those rows are kept in a cache
 * file. The first group of tests writes small files and compares levels, durations and signatures
 * exactly. The second group runs waveform_tracks on one WAV and one file that only a fake platform
 * decoder can read. That decoder counts its calls, so a count of 0 shows that the rows came from
 * the cache and a higher one that they were computed again. Hooks run during decoding and before
 * the rename let the tests interfere in the middle of a call.
 */
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "tb/error.h"
#include "tb/files.h"
#include "tb/stems_worker.h"
#include "wavs_and_programs.h"

namespace tb::stems_worker {
namespace {

using desktop_testing::write_wav;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Binary mode keeps the bytes as they are, so cache texts can be compared exactly. A file that
// cannot be opened reads as an empty string.
std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own empty
// folder.
class Waveform : public ::testing::Test {
 public:
  void SetUp() override { dir_ = std::make_unique<files::TemporaryFolder>(fs::temp_directory_path(), "waveform-"); }
  fs::path at(const std::string& name) const { return dir_->path() / name; }
  // The files of the test folder, for spotting temporary files left behind.
  std::vector<std::string> listing(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting makes the lists comparable.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::unique_ptr<files::TemporaryFolder> dir_;
};

// A bin spans frames / bins frames, at least one, and keeps its largest absolute sample; the bins
// are then divided by the loudest of them. For 9 frames in 4 bins the width is 2, the bins hold
// 0.2, 0.3, 0.2 and 0.8, and dividing by 0.8 gives 0.25, 0.375, 0.25 and 1.0.
TEST_F(Waveform, PeaksOfAFile) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    int channels;
    int bins;
    std::vector<double> peaks;
  } cases[] = {
      {"silence: no division", {0, 0, 0, 0, 0}, 1, 4, {0, 0, 0, 0}},
      {"no frames", {}, 1, 3, {0, 0, 0}},
      {"fewer frames than bins: one frame a bin", {0.5f, -1.0f, 0.25f}, 1, 5, {0.5, 1.0, 0.25, 0, 0}},
      {"9 frames in 4 bins: the last takes 6, 7 and 8", {0.1f, 0.2f, -0.3f, 0.1f, 0.2f, 0.1f, 0.1f, 0.1f, 0.8f}, 1, 4,
       {0.25, 0.375, 0.25, 1.0}},
      {"loudest over the channels, normalised to 1", {0.1f, -0.4f, 0.2f, 0.1f}, 2, 2, {1.0, 0.5}},
      {"not finite counts as 0", {NaN, 0.25f, INF, -INF, 0.5f, NaN}, 1, 3, {0.5, 0, 1.0}},
      {"one bin", {0.2f, -0.1f}, 1, 1, {1.0}},
  };
  for (const auto& c : cases) {
    write_wav(at("a.wav"), c.samples, c.channels);
    const PeakRow row = peaks(at("a.wav"), c.bins);
    EXPECT_EQ(row.peaks, c.peaks) << c.name;
    // Samples are divided by channels first, because a duration counts frames: the stereo case has
    // 4 samples but lasts 2 / 8000 seconds.
    EXPECT_EQ(row.duration, static_cast<double>(c.samples.size() / static_cast<std::size_t>(c.channels)) / 8000.0)
        << c.name;
  }
  EXPECT_THROW(peaks(at("a.wav"), 0), ValueError);
}

// The first sample is 1.0, so normalising changes nothing and only the rounding shows. A level is
// rounded as a float and widened to double afterwards, which is why 0.12345 prints with the extra
// digits of its nearest float.
TEST_F(Waveform, LevelsAreThirtyTwoBitRoundedToFiveDecimals) {
  write_wav(at("a.wav"), {1.0f, 0.12345f, 0.3333333f, 0.000025f});
  const PeakRow row = peaks(at("a.wav"), 4);
  EXPECT_EQ(json_text(to_json(row)),
            R"({"peaks": [1.0, 0.12345000356435776, 0.3333300054073334, 1.9999999494757503e-05], "duration": 0.0005})");
}

TEST_F(Waveform, BlocksFoldIntoTheirBins) {
  // 300000 frames read in blocks of 131072: spikes on both sides of the block seams.
  // 16-bit samples: read back as n / 32768, so 0.125, 0.5 and 0.75 exactly.
  std::vector<short> samples(300000, 300);
  samples[131071] = 8192;    // last frame of the first block: bin 1
  samples[131072] = 16384;   // first frame of the second block: bin 1
  samples[262144] = 24576;   // first frame of the third block: bin 2
  samples[99999] = -4096;    // last frame of bin 0
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(at("long.wav").c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr);
  sf_writef_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(file);
  const PeakRow row = peaks(at("long.wav"), 3);
  // The levels as the reference rounding gives them.
  EXPECT_EQ(row.peaks, (std::vector<double>{0.16666999459266663, 0.666670024394989, 1.0}));
  EXPECT_EQ(row.duration, 300000.0 / 44100.0);
}

TEST_F(Waveform, FilesLibsndfileCannotOpenAreDecodedWhole) {
  std::ofstream(at("song.m4a")) << "not audio libsndfile reads";
  int decoded = 0;
  sound_utils::Platform windows{"win32", {}};
  // Stands in for the platform's decoder and counts its calls, which shows that one call of peaks
  // decodes the file once.
  windows.media_foundation = [&](const std::string&) {
    ++decoded;
    sound_utils::Decoded d;
    d.samples.channels = 2;
    // Interleaved pairs: the frames peak at 0.2, 0.4 and 0.1. The last bin takes the second and
    // third, so the levels are 0.2 / 0.4 = 0.5 and 1.0. At a rate of 3, three frames last one
    // second.
    d.samples.samples = {0.1f, 0.2f, -0.4f, 0.0f, 0.1f, 0.1f};
    d.rate = 3;
    return d;
  };
  const PeakRow row = peaks(at("song.m4a"), 2, windows);
  EXPECT_EQ(decoded, 1);
  // Three frames in two bins: one frame per bin, the last bin takes the rest.
  EXPECT_EQ(row.peaks, (std::vector<double>{0.5, 1.0}));
  EXPECT_EQ(row.duration, 1.0);
  // A decoder that answers without any samples leads to a ValueError, unlike a WAV with no frames,
  // which gives a row of zeros.
  windows.media_foundation = [](const std::string&) { return sound_utils::Decoded{{{}, 2}, 44100}; };
  EXPECT_THROW(
      {
        try {
          peaks(at("song.m4a"), 2, windows);
        } catch (const ValueError& e) {
          // The inner handler compares the text and rethrows, so that EXPECT_THROW still sees the
          // type. An exception of another type passes the handler by and fails the outer check.
          EXPECT_STREQ(e.what(), sound_utils::INVALID_AUDIO_MESSAGE);
          throw;
        }
      },
      ValueError);
  EXPECT_THROW(
      {
        try {
          // With no decoder set on this platform the error is a RuntimeError, so callers can tell
          // it from audio that decoded to nothing.
          peaks(at("song.m4a"), 2, sound_utils::Platform{"linux", {}});
        } catch (const RuntimeError& e) {
          EXPECT_STREQ(e.what(), sound_utils::UNDECODABLE_MESSAGE);
          throw;
        }
      },
      RuntimeError);
}

// In a signature row, index 1 is the path with links resolved, index 2 the size in bytes and index
// 3 the modification time in nanoseconds. A link and its target therefore give the same path.
TEST_F(Waveform, SignatureNamesResolvedFiles) {
  write_wav(at("a.wav"), {0.5f});
  fs::create_symlink(at("a.wav"), at("link.wav"));
  const Json one = signature({{"x", at("a.wav")}, {"y", at("link.wav")}});
  EXPECT_EQ(one[0][1], fs::canonical(at("a.wav")).string());
  EXPECT_EQ(one[1][1], one[0][1]);
  EXPECT_EQ(one[0][2], static_cast<std::int64_t>(fs::file_size(at("a.wav"))));
  struct stat info {};
  ::stat(at("a.wav").c_str(), &info);
  // The seconds are widened to 64 bits before the multiplication, which would overflow a 32-bit
  // type.
  EXPECT_EQ(one[0][3], static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec);
  try {
    signature({{"x", at("gone.wav")}});
    ADD_FAILURE() << "a missing file was accepted";
  } catch (const files::FileError& e) {
    // The folder is resolved here because the temporary directory may itself lie behind a link,
    // while the missing file has nothing to resolve.
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + fs::canonical(dir_->path()).string() + "/gone.wav'");
  }
}

// Adds a cache path and two tracks to the fixture. Only song.m4a goes through the fake decoder, so
// decoded_ tells whether a run computed the peaks; vocals.wav is read by libsndfile and does not
// count.
class Cache : public Waveform {
 public:
  void SetUp() override {
    // Has to come first: at() needs the folder that the base class creates.
    Waveform::SetUp();
    write_wav(at("vocals.wav"), {0.25f, 0.5f, -1.0f, 0.0f});
    std::ofstream(at("song.m4a")) << "decoded by the platform";
    host_.platform = sound_utils::Platform{"win32", {}};
    host_.platform.media_foundation = [this](const std::string&) {
      ++decoded_;
      if (on_decode_) on_decode_();
      // Four mono samples at a rate of 4 last 1.0 second, and dividing by 0.5 gives the levels
      // 1.0, 0.5, 0.25 and 0.125.
      return sound_utils::Decoded{{{0.5f, 0.25f, 0.125f, 0.0625f}, 1}, 4};
    };
    tracks_ = {{"vocals", at("vocals.wav")}, {"song", at("song.m4a")}};
    // The folder "cache" is not created here, so a run that writes has to make it.
    cache_ = at("cache/peaks.json");
  }
  Json run(const std::vector<Track>& tracks, int bins = 4) {
    // Reset on each run, so a check of decoded_ speaks of the latest call alone.
    decoded_ = 0;
    return to_json(waveform_tracks(tracks, cache_, bins, host_));
  }

  WaveformHost host_;
  std::vector<Track> tracks_;
  fs::path cache_;
  int decoded_ = 0;
  std::function<void()> on_decode_;
};

TEST_F(Cache, WrittenOnceThenReadWithoutDecoding) {
  const Json first = run(tracks_);
  EXPECT_EQ(decoded_, 1);
  EXPECT_EQ(json_text(first),
            R"([{"id": "vocals", "file": ")" + at("vocals.wav").string() +
                R"(", "peaks": [0.25, 0.5, 1.0, 0.0], "duration": 0.0005}, {"id": "song", "file": ")" +
                at("song.m4a").string() + R"(", "peaks": [1.0, 0.5, 0.25, 0.125], "duration": 1.0}])");
  const Json sources = signature(tracks_);
  // The cached waveforms carry no id or file: they belong to the sources by position, and the ids
  // and paths of a row come from the tracks of the call.
  EXPECT_EQ(text_of(cache_), R"({"version":1,"bins":4,"sources":)" + json_text(sources, {.no_blanks = true}) +
                                 R"(,"waveforms":[{"peaks":[0.25,0.5,1.0,0.0],"duration":0.0005},)"
                                 R"({"peaks":[1.0,0.5,0.25,0.125],"duration":1.0}]})");
  EXPECT_EQ(run(tracks_), first);
  EXPECT_EQ(decoded_, 0);
  EXPECT_EQ(listing(cache_.parent_path()), std::vector<std::string>{"peaks.json"});
  // Numbers in exponent form read as any other.
  std::string text = text_of(cache_);
  // Searching from the end hits the last level of the song. 1.25e-1 has the same value, so the
  // rows must not change.
  text.replace(text.rfind("0.125"), 5, "1.25e-1");
  files::write_file_atomically(cache_, text);
  EXPECT_EQ(run(tracks_), first);
  EXPECT_EQ(decoded_, 0);
  // The same content in another layout (blanks, members reordered, integers) fits as well.
  Json other = parse_json(text_of(cache_));
  // An integer 1 in the file must still come out as 1.0 in the rows.
  other["waveforms"][1]["peaks"][0] = 1;
  Json reordered = Json::object();
  for (const char* key : {"waveforms", "sources", "bins", "version"}) reordered[key] = other[key];
  files::write_file_atomically(cache_, json_text(reordered, {.indent = 1}));
  EXPECT_EQ(json_text(run(tracks_)[1]["peaks"]), "[1.0, 0.5, 0.25, 0.125]");
  EXPECT_EQ(decoded_, 0);

  // Without a cache path nothing is read or written.
  decoded_ = 0;
  fs::remove_all(cache_.parent_path());
  EXPECT_EQ(to_json(waveform_tracks(tracks_, std::nullopt, 4, host_)), first);
  EXPECT_EQ(decoded_, 1);
  EXPECT_FALSE(fs::exists(cache_.parent_path()));
}

TEST_F(Cache, AnyCacheThatDoesNotFitIsRecomputedAndReplaced) {
  using Edit = std::function<std::string(const std::string&)>;
  // An edit of the cache that fits the tracks: `from` written as `to`.
  const auto replaced = [](std::string from, std::string to) -> Edit {
    // Captured by value, because the returned function outlives the parameters of the outer one.
    return [from, to](const std::string& good) {
      std::string text = good;
      const std::size_t at = text.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      // EXPECT_NE records a failure but goes on, and replace at npos would throw; the unchanged
      // text is returned instead.
      return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
  };
  const auto whole = [](std::string text) -> Edit { return [text](const std::string&) { return text; }; };
  const Edit kept = [](const std::string& good) { return good; };
  struct Case {
    const char* name;
    Edit edit;
    std::function<void(Cache&)> arrange;
    std::vector<Track> tracks;
    int bins = 4;
  } cases[] = {
      {"another bin count", kept, {}, tracks_, 3},
      {"other sources", kept, {}, {{"vocals", at("vocals.wav")}, {"mix", at("song.m4a")}}},
      {"the same sources reordered", kept, {}, {tracks_[1], tracks_[0]}},
      {"a touched stem", kept, [](Cache& c) {
         // The content stays the same; the later modification time alone makes the signature
         // differ.
         fs::last_write_time(c.at("vocals.wav"), fs::last_write_time(c.at("vocals.wav")) + std::chrono::seconds(5));
       }, tracks_},
      {"a level above 1", replaced("0.125]", "1.5]"), {}, tracks_},
      {"a negative level", replaced("0.125]", "-0.125]"), {}, tracks_},
      {"a negative duration", replaced("\"duration\":1.0", "\"duration\":-1.0"), {}, tracks_},
      {"a level that is text", replaced("0.125]", "\"0.1\"]"), {}, tracks_},
      {"a level with a leading zero", replaced("0.125]", "00.125]"), {}, tracks_},
      {"a level ending in its point", replaced("0.125]", "1.]"), {}, tracks_},
      {"a level that is infinite", replaced("0.125]", "Infinity]"), {}, tracks_},
      {"too few levels", replaced(",0.125]", "]"), {}, tracks_},
      {"another version", replaced("\"version\":1", "\"version\":2"), {}, tracks_},
      {"not JSON", whole("{\"version\":1,"), {}, tracks_},
      {"not UTF-8", whole("\xff\xfe"), {}, tracks_},
      {"no cache file", kept, [](Cache& c) { fs::remove(c.cache_); }, tracks_},
      // Shapes a reader could trip on: each counts as absent too.
      {"a list at the top", whole("[1, 2]"), {}, tracks_},
      {"an entry that is no object", replaced("{\"peaks\":[0.25,0.5,1.0,0.0],\"duration\":0.0005}", "7"), {}, tracks_},
      {"levels without a length", replaced("[0.25,0.5,1.0,0.0]", "5"), {}, tracks_},
      {"a duration that is text", replaced("\"duration\":1.0", "\"duration\":\"1\""), {}, tracks_},
      {"no waveforms", replaced(",\"waveforms\"", ",\"w\""), {}, tracks_},
  };
  for (const auto& c : cases) {
    run(tracks_);  // a cache that fits the two tracks at 4 bins
    files::write_file_atomically(cache_, c.edit(text_of(cache_)));
    // Runs after the edited cache is written, so an arrangement can remove that file or touch a
    // source behind its back.
    if (c.arrange) c.arrange(*this);
    const Json rows = run(c.tracks, c.bins);
    // Each case includes song.m4a, so computing the rows again must call the decoder at least
    // once.
    EXPECT_GE(decoded_, 1) << c.name;
    EXPECT_EQ(rows.size(), c.tracks.size()) << c.name;
    // The replacement fits the same call: the next one decodes nothing.
    run(c.tracks, c.bins);
    EXPECT_EQ(decoded_, 0) << c.name;
    EXPECT_EQ(listing(cache_.parent_path()), std::vector<std::string>{"peaks.json"}) << c.name;
  }
  // JSON true and false count as the numbers 1 and 0.
  run(tracks_);
  files::write_file_atomically(cache_, replaced("[1.0,0.5,0.25,0.125]", "[true,0.5,0.25,false]")(text_of(cache_)));
  EXPECT_EQ(json_text(run(tracks_)[1]["peaks"]), "[1.0, 0.5, 0.25, 0.0]");
  EXPECT_EQ(decoded_, 0);
}

TEST_F(Cache, WritesThatCannotOrMustNotHappen) {
  // A file rewritten while the peaks were computed: rows answered, no cache written.
  on_decode_ = [this] {
    // The decoder runs inside waveform_tracks, so the time of vocals.wav moves while that call is
    // still working. A cache written then would pair peaks with a state of the file they may not
    // come from.
    fs::last_write_time(at("vocals.wav"), fs::last_write_time(at("vocals.wav")) + std::chrono::seconds(3));
  };
  EXPECT_EQ(run(tracks_).size(), 2u);
  EXPECT_FALSE(fs::exists(cache_));
  // Later runs must not touch the source again, or they would not get as far as writing.
  on_decode_ = nullptr;

  // A folder where the cache should be: rows answered, nothing replaced.
  fs::create_directories(cache_);
  EXPECT_EQ(run(tracks_).size(), 2u);
  EXPECT_TRUE(fs::is_directory(cache_));
  EXPECT_EQ(listing(cache_.parent_path()), std::vector<std::string>{"peaks.json"});
  // Clears the way for the plain file written next; fs::remove deletes a folder only when it is
  // empty.
  fs::remove(cache_);

  // A write stopped before its rename leaves the old cache whole and no temporary file.
  files::write_file_atomically(cache_, "old");
  std::vector<fs::path> temporaries;
  host_.before_rename = [&](const fs::path& temporary) {
    temporaries.push_back(temporary);
    // The 12 characters {"version":1 show that the new text is already in the temporary file when
    // the hook runs.
    EXPECT_EQ(text_of(temporary).substr(0, 12), "{\"version\":1");
    throw RuntimeError("stopped");
  };
  EXPECT_THROW(run(tracks_), RuntimeError);
  // ASSERT rather than EXPECT, because the lines below read the first element.
  ASSERT_EQ(temporaries.size(), 1u);
  // Being in the same folder keeps the rename within one file system.
  EXPECT_EQ(temporaries[0].parent_path(), cache_.parent_path());
  const std::string name = temporaries[0].filename().string();
  EXPECT_TRUE(name.starts_with("peaks.json.") && name.ends_with(".tmp")) << name;
  EXPECT_EQ(text_of(cache_), "old");
  EXPECT_EQ(listing(cache_.parent_path()), std::vector<std::string>{"peaks.json"});
}

}  // namespace
}  // namespace tb::stems_worker
