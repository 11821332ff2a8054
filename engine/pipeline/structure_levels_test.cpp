#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <numbers>

#include "tb/pipeline.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace tb::pipeline;

namespace {

using test_files::read;
using test_files::write;
using test_files::write_program;
using tb::Json;

// Two seconds of a 220 Hz tone at `amplitude`, as 16-bit PCM WAV bytes.
std::string tone_wav(const fs::path& scratch, double amplitude) {
  SF_INFO info{};
  info.samplerate = 11025;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(scratch.c_str(), SFM_WRITE, &info);
  std::vector<float> samples(2 * 11025);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 220.0 * static_cast<double>(i) / 11025));
  sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(file);
  return read(scratch);
}

// A work folder and a converter on PATH that logs "convert <source file name>"
// and copies its input (the levels read any rate); FFMPEG_FAIL=<name> makes it
// half write and fail for that source.
class SongLevels : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_files::temporary_folder("tb-structure-levels-test-");
    write_program(root_ / "bin" / "ffmpeg",
                  "while [ $# -gt 0 ]; do [ \"$1\" = -i ] && src=$2; last=$1; shift; done\n"
                  "echo \"convert $(basename \"$src\")\" >> '" + log().string() + "'\n"
                  "if [ \"$FFMPEG_FAIL\" = \"$(basename \"$src\")\" ]; then echo half > \"$last\"; exit 1; fi\n"
                  "cat \"$src\" > \"$last\"\n");
    fs::create_directories(root_ / "work");
    song_ = {"Song.wav", tone_wav(root_ / "scratch.wav", 0.3)};
  }
  void TearDown() override { fs::remove_all(root_); }

  Context context(const std::string& failing = "") const {
    Context ctx;
    ctx.work = root_ / "work";
    ctx.portable = true;
    ctx.env = {{"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"}, {"FFMPEG_FAIL", failing}};
    return ctx;
  }
  std::vector<std::string> runs() const { return test_files::lines(log()); }
  fs::path log() const { return root_ / "convert.log"; }
  fs::path song_folder() const { return root_ / "work" / "outputs" / "song_portable"; }
  fs::path stem(const std::string& name) const { return song_folder() / "demucs" / "htdemucs" / (name + ".wav"); }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(song_folder()))
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
  tb::engine::UploadedFile song_;
};

const Json MEASURES = Json::parse(R"([{"start": 0.0}, {"start": 1.0}])");

// The level of a steady tone of `amplitude` (mean square a^2 / 2) on the 60 dB scale.
double level_of(double amplitude) { return (60 + 10 * std::log10(amplitude * amplitude / 2)) / 60; }

// The levels mapping with each list of two equal levels written as its amplitude's name.
std::string shape(const Json& levels, const std::vector<std::pair<std::string, double>>& amplitudes) {
  Json shown = Json::object();
  for (const auto& [key, value] : levels.items()) {
    shown[key] = value;
    if (!value.is_array()) continue;
    for (const auto& [name, amplitude] : amplitudes)
      if (value.size() == 2 && std::abs(value[0].get<double>() - level_of(amplitude)) < 2e-3 &&
          std::abs(value[1].get<double>() - level_of(amplitude)) < 2e-3)
        shown[key] = name;
  }
  return shown.dump();
}
const std::vector<std::pair<std::string, double>> TONES = {{"loud", 0.5}, {"middle", 0.3}, {"quiet", 0.05}};

TEST_F(SongLevels, ASongNeverSeparatedHasLevelsOfTheMixAlone) {
  const Json levels = structure_levels(context(), song_, MEASURES);
  EXPECT_EQ(shape(levels, TONES), R"({"mix":"middle","vocals":null,"drums":null,"bass":null,"other":null})");
  EXPECT_EQ(read(root_ / "work" / "inputs" / "Song.wav"), song_.content);
  EXPECT_EQ(files(), std::vector<std::string>{"structure-mix.wav"});
}

TEST_F(SongLevels, EachSourceIsMeasuredOnItsOwnAndConvertedOnce) {
  const std::vector<std::pair<std::string, double>> stems = {{"vocals", 0.5}, {"drums", 0.05}, {"bass", 0.3}};
  for (const auto& [name, amplitude] : stems) write(stem(name), tone_wav(root_ / "scratch.wav", amplitude));
  write(stem("other"), "other");  // not audio
  const Json levels = structure_levels(context(), song_, MEASURES);
  EXPECT_EQ(shape(levels, TONES), R"({"mix":"middle","vocals":"loud","drums":"quiet","bass":"middle","other":null})");
  EXPECT_EQ(runs(), (std::vector<std::string>{"convert Song.wav", "convert vocals.wav", "convert drums.wav",
                                              "convert bass.wav", "convert other.wav"}));

  // The same again converts nothing; a new upload of the song converts the mix alone.
  EXPECT_EQ(structure_levels(context(), song_, MEASURES), levels);
  EXPECT_EQ(runs().size(), 5u);
  for (const char* name : {"structure-mix.wav", "structure-vocals.wav"})
    fs::last_write_time(song_folder() / name, fs::last_write_time(song_folder() / name) - std::chrono::seconds(10));
  fs::last_write_time(stem("vocals"), fs::last_write_time(stem("vocals")) - std::chrono::seconds(20));
  song_.content = tone_wav(root_ / "scratch.wav", 0.05);
  const Json again = structure_levels(context(), song_, MEASURES);
  EXPECT_EQ(shape(again, TONES), R"({"mix":"quiet","vocals":"loud","drums":"quiet","bass":"middle","other":null})");
  EXPECT_EQ(runs().size(), 6u);
  EXPECT_EQ(runs().back(), "convert Song.wav");
}

TEST_F(SongLevels, AFailingSourceIsNullAndTheRestIsMeasured) {
  write(stem("bass"), tone_wav(root_ / "scratch.wav", 0.3));
  // A failed conversion leaves no file that could later pass for fresh.
  Json levels = structure_levels(context("bass.wav"), song_, MEASURES);
  EXPECT_EQ(shape(levels, TONES), R"({"mix":"middle","vocals":null,"drums":null,"bass":null,"other":null})");
  EXPECT_EQ(files(), std::vector<std::string>{"structure-mix.wav"});
  EXPECT_EQ(shape(structure_levels(context(), song_, MEASURES), TONES),
            R"({"mix":"middle","vocals":null,"drums":null,"bass":"middle","other":null})");

  // Measures without a time grid: every level is null, and the call still answers.
  levels = structure_levels(context(), song_, Json::parse(R"([{"number": 1}])"));
  EXPECT_EQ(levels.dump(), R"({"mix":null,"vocals":null,"drums":null,"bass":null,"other":null})");
}

}  // namespace
