// The structure analyser's own self-check, run by the engine's self-check.
#include <sndfile.h>

#include <cmath>
#include <numbers>
#include <string>

#include "tb/files.h"
#include "tb/structure.h"

namespace tb::structure {
namespace {

// Throws at the first failed condition, so later checks may rely on the earlier ones, such as the
// list size before its elements are read.
void require(bool holds, const std::string& check) {
  if (!holds) throw tb::RuntimeError("TBStructure self-check failed: " + check);
}

// A 4 s, 11025 Hz mono 220 Hz tone: quiet (amplitude 0.05) for 2 s, then loud (0.5).
std::vector<float> quiet_then_loud() {
  constexpr int rate = 11025;
  std::vector<float> samples(4 * rate);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The change falls at sample 22050, exactly 2.0 s, which is a bar line in the test below, so
    // each measure has one amplitude throughout.
    const double amplitude = i < samples.size() / 2 ? 0.05 : 0.5;
    samples[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 220.0 * static_cast<double>(i) / rate));
  }
  return samples;
}

void write_wav(const std::filesystem::path& path, const std::vector<float>& samples) {
  SF_INFO info{};
  info.samplerate = 11025;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  require(file != nullptr, "a test WAV file can be written");
  const sf_count_t written = sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  // Closed before the count is checked, so a failed check does not leave the handle open. Closing
  // also completes the file, which is read back straight afterwards.
  sf_close(file);
  require(written == static_cast<sf_count_t>(samples.size()), "a test WAV file can be written whole");
}

// Measures with only a start, so each end comes from the next start or the end of the audio.
Json bars(std::initializer_list<double> starts) {
  Json measures = Json::array();
  for (const double start : starts) measures.push_back(Json{{"start", start}});
  return measures;
}

// One chord on beat 0 per measure, so two phrases match exactly when their four symbols do.
Json chart(std::initializer_list<const char*> symbols) {
  Json measures = Json::array();
  for (const char* symbol : symbols) measures.push_back(Json{{"chords", Json::array({Json{{"beat", 0}, {"symbol", symbol}}})}});
  return measures;
}

}  // namespace

void self_check() {
  bool refused = false;
  try {
    // The measure is an object, so it passes the shape check and fails only for lack of "start".
    measure_spans(Json::array({Json{{"number", 1}}}));
  } catch (const tb::ValueError&) {
    refused = true;
  }
  require(refused, "a measure without a start time is refused");

  const tb::files::TemporaryFolder folder(std::filesystem::temp_directory_path(), "tb-structure-check-");
  const auto wav = folder.path() / "song.wav";
  write_wav(wav, quiet_then_loud());
  const Json levels = wav_levels(wav, bars({0.0, 1.0, 2.0, 3.0}));
  require(levels.is_array() && levels.size() == 4, "one level per measure");
  // A sine of amplitude a has a mean square of a^2 / 2: -29.0 dB and -9.0 dB here.
  require(std::abs(levels[0].get<double>() - 0.5162) < 0.01, "the quiet half reads about -29 dB");
  // Worked through level_of with the floor at -60 dB: 0.05 gives (60 - 29.03) / 60 = 0.5162 and
  // 0.5 gives (60 - 9.03) / 60 = 0.8495. The tolerance of 0.01 is 0.6 dB.
  require(std::abs(levels[3].get<double>() - 0.8495) < 0.01, "the loud half reads about -9 dB");
  // Ten times the amplitude is 20 dB, a third of the 60 dB scale, so the expected gap of 0.333
  // clears 0.3. These are the measures on either side of the change: a frame reaching across it
  // would raise the quiet one and narrow the gap.
  require(levels[2].get<double>() > levels[1].get<double>() + 0.3, "the louder half reads higher");

  // Replaces the tone under the same path with one second of silence.
  write_wav(wav, std::vector<float>(11025, 0.0f));
  // Exact equality is right here: zero power returns 0.0 without passing through the logarithm.
  require(wav_levels(wav, bars({0.0, 0.5})) == Json::array({0.0, 0.0}), "silence reads 0");

  // Phrases A A B A: sections suggested where B begins and where A comes back.
  const Json measures = chart({"C", "F", "G", "C", "C", "F", "G", "C", "Am", "F", "G", "G", "C", "F", "G", "C"});
  // Null mix and vocals and empty stems switch off the level rules, leaving "pattern" as the only
  // possible reason.
  const Json analysis = analyze(measures, nullptr, nullptr, Json::object(), Json::object());
  require(analysis["patterns"] == Json::parse(R"([{"label": "A", "measures": 4, "starts": [0, 4, 12]},
                                                  {"label": "B", "measures": 4, "starts": [8]}])"),
          "phrases with the same chords share a pattern");
  require(analysis["suggestions"] == Json::parse(R"([{"measure": 8, "reasons": ["pattern"], "confirmed": false},
                                                     {"measure": 12, "reasons": ["pattern"], "confirmed": false}])"),
          "a section is suggested where the pattern changes");
  // Index 8 is a computed suggestion and is dropped; index 2 lies inside the first phrase, so it
  // can only come from the answer. Index 12 was not answered and must stay unconfirmed.
  const Json answered = analyze(measures, nullptr, nullptr, Json{{"8", false}, {"2", true}}, Json::object());
  require(answered["suggestions"] == Json::parse(R"([{"measure": 2, "reasons": ["answer"], "confirmed": true},
                                                     {"measure": 12, "reasons": ["pattern"], "confirmed": false}])"),
          "answers drop and add sections");
}

}  // namespace tb::structure
