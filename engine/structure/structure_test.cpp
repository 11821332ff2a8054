/*
 * Checks how audio becomes one loudness level per measure, and how chords, levels and given
 * answers become section suggestions. Small builders make the input: sine tones joined into songs,
 * measure lists in JSON, and WAV files in a temporary folder. The expected levels are worked out
 * from a sine's mean square, amplitude squared over two, on a scale where -60 dB is 0 and 0 dB is
 * 1. Malformed JSON is tested by tables that pair it with the exact error text, so rewording a
 * message in the library means changing it here too.
 */
#include "tb/structure.h"

#include <sndfile.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include "tb/files.h"

namespace {

using tb::Json;
using namespace tb::structure;

// Half this rate is 5512.5 Hz, so the 5400 Hz tone used as a sound above the band still fits
// without aliasing.
constexpr int RATE = 11025;

// `seconds` of a sine at `hz`, amplitude `amplitude`, plus `offset`.
std::vector<float> tone(double seconds, double hz, double amplitude, double offset = 0.0) {
  // The length is cut to whole samples: half a second gives 5512.
  std::vector<float> samples(static_cast<std::size_t>(seconds * RATE));
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(offset + amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / RATE));
  return samples;
}

std::vector<float> joined(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every end is left open, so the expected levels hold only if a measure stops where the next one
// starts.
std::vector<MeasureSpan> every(double seconds, std::size_t count) {
  std::vector<MeasureSpan> spans;
  for (std::size_t i = 0; i < count; ++i) spans.push_back({seconds * static_cast<double>(i), std::nullopt});
  return spans;
}

Json bars(const std::vector<double>& starts) {
  Json measures = Json::array();
  // The size is read before the append, so numbering starts at 1.
  for (const double start : starts) measures.push_back(Json{{"number", measures.size() + 1}, {"start", start}});
  return measures;
}

class StructureFiles : public ::testing::Test {
 protected:
  // Writes `channels` copies of `mono` side by side as 16-bit PCM WAV.
  std::filesystem::path write_wav(const std::string& name, const std::vector<float>& mono, int channels = 1) {
    const auto path = folder_.path() / name;
    std::vector<float> frames;
    // Interleaves by repeating each sample once per channel: with two channels, a, b becomes a, a,
    // b, b.
    for (const float s : mono) frames.insert(frames.end(), static_cast<std::size_t>(channels), s);
    SF_INFO info{};
    info.samplerate = RATE;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // Opening for writing replaces an earlier file, so a test can reuse one name, as the level
    // test does with song.wav.
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr);
    // This call counts frames, not single values, so the mono length is right for any channel
    // count.
    sf_writef_float(file, frames.data(), static_cast<sf_count_t>(mono.size()));
    sf_close(file);
    return path;
  }

  tb::files::TemporaryFolder folder_{std::filesystem::temp_directory_path(), "tb-structure-test-"};
};

TEST_F(StructureFiles, LevelsFollowTheAudio) {
  // Four seconds of a quiet tone, then four seconds of the same tone 20 dB louder.
  const auto song = joined(tone(4, 330, 0.04), tone(4, 330, 0.4));
  const Json measures = bars({0, 1, 2, 3, 4, 5, 6, 7});
  // Two equal channels must read like one. Summing them instead of averaging would add 6.02 dB, or
  // 0.10 on the scale, ten times the tolerance.
  for (const int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    const Json levels = wav_levels(write_wav("song.wav", song, channels), measures);
    ASSERT_EQ(levels.size(), 8u);
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(levels[i].get<double>(), (60 - 30.97) / 60, 0.01) << i;  // mean square 0.0008: -31 dB
      // Mean square 0.4 * 0.4 / 2 = 0.08, or -10.97 dB: level 0.817, against 0.484 for the quiet
      // half.
      EXPECT_NEAR(levels[4 + i].get<double>(), (60 - 10.97) / 60, 0.01) << i;
    }
  }
  // The same levels as from the samples in memory, up to the file's 16-bit rounding.
  const auto in_memory = measure_levels(song, RATE, every(1, 8));
  const Json from_file = wav_levels(write_wav("song.wav", song), measures);
  // On the 60 dB scale this tolerance is 0.012 dB.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(from_file[i].get<double>(), in_memory[i], 2e-4);
}

TEST(StructureLevels, ScaleAndBand) {
  struct Case {
    const char* name;
    std::vector<float> signal;
    double level;
  };
  // Amplitude 0.0005 has mean square 1.25e-7, about -69 dB, which must be clamped to 0 and not go
  // negative. In the last case, counting the offset would give mean square 0.095, about -10.2 dB,
  // and a level of 0.83 instead of 0.62.
  const std::vector<Case> cases = {
      {"silence", std::vector<float>(2 * RATE, 0.0f), 0.0},
      {"a full-scale sine reads -3 dB", tone(2, 440, 1.0), (60 - 3.0103) / 60},
      {"below the floor", tone(2, 440, 0.0005), 0.0},
      {"a constant offset is not music", tone(2, 440, 0.0, 0.5), 0.0},
      {"above the band", tone(2, 5400, 0.5), 0.0},
      {"an offset under a tone is left out", tone(2, 440, 0.1, 0.3), (60 - 23.0103) / 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const double level : measure_levels(c.signal, RATE, every(1, 2))) EXPECT_NEAR(level, c.level, 0.005);
  }
}

TEST(StructureLevels, MeasureSpans) {
  // Quiet for 1 s, loud for 1 s, quiet for 1 s.
  const auto song = joined(joined(tone(1, 440, 0.01), tone(1, 440, 0.5)), tone(1, 440, 0.01));
  const auto levels = measure_levels(song, RATE,
                                     {{0.0, 1.0},     // ends before the loud second
                                      {0.0, 2.0},     // takes it in
                                      {1.5, 1.52},    // shorter than a hop: the nearest frame
                                      {2.5, std::nullopt},  // the last measure runs to the end
                                      {3.5, std::nullopt}}); // after the end of the audio
  ASSERT_EQ(levels.size(), 5u);
  // The quiet second alone is -43.01 dB, level 0.283; the bound leaves room for analysis frames
  // that reach into the loud second.
  EXPECT_LT(levels[0], 0.35);
  // A mean of power over both seconds is about -12 dB, level 0.80. A mean of decibels would give
  // only 0.57 and miss this bound, which is at least 0.58 when the quiet second reads 0.283.
  EXPECT_GT(levels[1], levels[0] + 0.3);
  EXPECT_NEAR(levels[2], (60 - 9.03) / 60, 0.01);
  EXPECT_NEAR(levels[3], (60 - 43.01) / 60, 0.01);
  EXPECT_EQ(levels[4], 0.0);
  // Empty audio still gives one zero per measure, so the result keeps the length of the measure
  // list.
  EXPECT_EQ(measure_levels({}, RATE, every(1, 2)), (std::vector<double>{0.0, 0.0}));
  EXPECT_TRUE(measure_levels(song, RATE, {}).empty());
}

TEST(StructureLevels, MeasuresOfTheWrongShapeAreRefused) {
  struct Case {
    const char* measures;
    const char* message;
  };
  // Messages count measures from 1 by their place in the list. An end equal to its start is
  // refused, so a measure can't have zero length.
  const std::vector<Case> cases = {
      {R"({"start": 0})", "measures must be a JSON list, not object"},
      {R"([{"start": 0}, 3])", "measure 2 is not a JSON object"},
      {R"([{"number": 1, "chords": []}])", "measure 1 has no \"start\" time"},
      {R"([{"start": "1.5"}])", "measure 1: \"start\" must be a number of seconds, at least 0, got \"1.5\""},
      {R"([{"start": -0.5}])", "measure 1: \"start\" must be a number of seconds, at least 0, got -0.5"},
      {R"([{"start": 2}, {"start": 1}])", "measure 2 starts before the measure ahead of it"},
      {R"([{"start": 2, "end": 2}])", "measure 1: \"end\" must be a number of seconds after its start, got 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.measures);
    try {
      // The result is dropped because only the exception matters; the next line is reached only
      // when the input was accepted.
      measure_spans(Json::parse(c.measures));
      ADD_FAILURE() << "accepted";
    } catch (const tb::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A null end is accepted and means the same as no end.
  const auto spans = measure_spans(Json::parse(R"([{"start": 0, "end": null}, {"start": 0.5, "end": 2}])"));
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_FALSE(spans[0].end_s);
  EXPECT_EQ(spans[1].end_s, 2.0);
}

TEST_F(StructureFiles, FilesThatAreNotAudioAndBadParams) {
  // The name ends in .wav but the content is plain text, so the refusal has to come from reading
  // the file.
  const auto text = folder_.path() / "vocals.wav";
  std::ofstream(text) << "vocals\n";
  try {
    wav_levels(text, bars({0}));
    ADD_FAILURE() << "read";
  } catch (const tb::RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot read the audio file " + text.string()), std::string::npos) << e.what();
  }
  EXPECT_THROW(wav_levels(folder_.path() / "missing.wav", bars({0})), tb::RuntimeError);
  // No measures is valid input: the result is an empty list, not an error.
  EXPECT_EQ(wav_levels(write_wav("short.wav", tone(0.5, 440, 0.1)), Json::array()), Json::array());

  // Each entry sets only the fields under test and keeps the defaults for the rest, including
  // pairs that are wrong only together, such as a low edge of 300 Hz above a high edge of 200 Hz.
  for (const LevelParams& bad : {LevelParams{.frame_size = 1023}, LevelParams{.hop_size = 0},
                                 LevelParams{.hop_size = 2048}, LevelParams{.low_hz = 300, .high_hz = 200},
                                 LevelParams{.floor_db = 0}})
    EXPECT_THROW(measure_levels(tone(1, 440, 0.1), RATE, every(1, 1), bad), tb::ValueError);
  EXPECT_THROW(measure_levels(tone(1, 440, 0.1), 0.0, every(1, 1)), tb::ValueError);
}

// A chart of one chord per measure.
Json chart(const std::vector<std::string>& symbols) {
  // Ids count from 0, m0 for the first measure, like the measure indexes in the suggestions.
  Json measures = Json::array();
  for (const auto& symbol : symbols)
    measures.push_back(Json{{"id", "m" + std::to_string(measures.size())},
                            {"chords", Json::array({Json{{"id", "c"}, {"beat", 0}, {"symbol", symbol}}})}});
  return measures;
}

// Phrase levels as per-measure lists (4 measures a phrase).
Json levels(const std::vector<double>& phrases) {
  Json list = Json::array();
  for (const double level : phrases)
    for (int i = 0; i < 4; ++i) list.push_back(level);
  return list;
}

TEST(StructureAnalysis, PatternsAndSuggestions) {
  // Eighteen measures: phrases at 0, 4 and 12 are equal, the one at 8 differs, and two measures
  // are left over at 16.
  const Json aaba = chart({"C", "F", "G", "C", "C", "F", "G", "C", "Am", "F", "G", "G", "C", "F", "G", "C", "C", "G"});
  // One phrase four times over, so the chords suggest nothing and any suggestion must come from
  // levels.
  const Json same = chart({"C", "F", "G", "C", "C", "F", "G", "C", "C", "F", "G", "C", "C", "F", "G", "C"});
  struct Case {
    const char* name;
    Json measures, mix, vocals, answers, stems;
    const char* suggestions;
  };
  // Pattern suggestions fall where the phrase changes: 8, 12 and 16, but not 4, where the first
  // phrase repeats. A rise in energy from 0.5 to 0.65 counts, while the fall from 0.65 to 0.62
  // does not. Level lists whose length differs from the 16 measures are ignored without an error.
  // Answers are keyed by measure index: false at 8 removes a suggestion, true at 2 adds one inside
  // a phrase, and false at 5 changes nothing because none was there.
  const std::vector<Case> cases = {
      {"chords alone", aaba, nullptr, nullptr, Json::object(), Json::object(),
       R"([{"measure": 8, "reasons": ["pattern"], "confirmed": false},
           {"measure": 12, "reasons": ["pattern"], "confirmed": false},
           {"measure": 16, "reasons": ["pattern"], "confirmed": false}])"},
      {"the energy rises", same, levels({0.5, 0.5, 0.65, 0.62}), nullptr, Json::object(), Json::object(),
       R"([{"measure": 8, "reasons": ["energy"], "confirmed": false}])"},
      {"the voice comes in and the drums stop", same, levels({0.6, 0.6, 0.6, 0.6}), levels({0.05, 0.5, 0.55, 0.6}),
       Json::object(), Json{{"drums", levels({0.7, 0.7, 0.7, 0.2})}},
       R"([{"measure": 4, "reasons": ["voice"], "confirmed": false},
           {"measure": 12, "reasons": ["drums"], "confirmed": false}])"},
      {"levels of another version of the chart are left out", same, Json::array({0.1, 0.9}), Json::array({0.9}),
       Json::object(), Json{{"drums", Json::array()}}, "[]"},
      {"answers drop, confirm and add sections", aaba, nullptr, nullptr,
       Json{{"8", false}, {"12", true}, {"2", true}, {"5", false}}, nullptr,
       R"([{"measure": 2, "reasons": ["answer"], "confirmed": true},
           {"measure": 12, "reasons": ["pattern"], "confirmed": true},
           {"measure": 16, "reasons": ["pattern"], "confirmed": false}])"},
      {"no measures", Json::array(), nullptr, nullptr, Json::object(), Json::object(), "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json result = analyze(c.measures, c.mix, c.vocals, c.answers, c.stems);
    EXPECT_EQ(result["suggestions"], Json::parse(c.suggestions)) << result.dump();
  }
  // Labels follow the order of first appearance, and the two leftover measures form a shorter
  // pattern of their own.
  EXPECT_EQ(analyze(aaba, nullptr, nullptr, Json::object(), Json::object())["patterns"],
            Json::parse(R"([{"label": "A", "measures": 4, "starts": [0, 4, 12]},
                            {"label": "B", "measures": 4, "starts": [8]},
                            {"label": "C", "measures": 2, "starts": [16]}])"));
  // Compares the text, so both keys must be present even when their lists are empty.
  EXPECT_EQ(analyze(Json::array(), nullptr, nullptr, Json::object(), nullptr).dump(),
            R"({"patterns":[],"suggestions":[]})");
}

TEST(StructureAnalysis, LabelsGoPastZ) {
  std::vector<std::string> symbols;
  for (int phrase = 0; phrase < 28; ++phrase)
    for (int i = 0; i < 4; ++i) symbols.push_back("C" + std::to_string(phrase));
  const Json patterns = analyze(chart(symbols), nullptr, nullptr, Json::object(), nullptr)["patterns"];
  // Stops here on a wrong count, since the lines below index up to 27.
  ASSERT_EQ(patterns.size(), 28u);
  EXPECT_EQ(patterns[25]["label"], "Z");
  EXPECT_EQ(patterns[26]["label"], "AA");
  EXPECT_EQ(patterns[27]["label"], "AB");
}

TEST(StructureAnalysis, InputOfTheWrongShapeIsRefused) {
  const Json measures = chart({"C", "F", "G", "C"});
  struct Case {
    Json measures, mix, answers, stems;
    const char* message;
  };
  // With four measures the valid answer indexes are 0 to 3, so "4" is the first one refused. The
  // mix list holding "x" has four entries to match the chart, because a list of another length
  // would be left out instead of checked.
  const std::vector<Case> cases = {
      {Json::object(), nullptr, Json::object(), nullptr, "measures must be a JSON list, not object"},
      {Json::array({1}), nullptr, Json::object(), nullptr, "measure 1 is not a JSON object"},
      {Json::array({Json{{"chords", "C"}}}), nullptr, Json::object(), nullptr, "measure 1: \"chords\" must be a list"},
      {measures, "loud", Json::object(), nullptr, "mix levels must be a list or null"},
      {measures, Json::array({0.1, "x", 0.2, 0.3}), Json::object(), nullptr, "mix levels must be numbers"},
      {measures, nullptr, Json::array(), nullptr, "answers must be a JSON object"},
      {measures, nullptr, Json{{"4", true}}, nullptr, "answers: \"4\" is not the index of a measure"},
      {measures, nullptr, Json{{"-1", true}}, nullptr, "answers: \"-1\" is not the index of a measure"},
      {measures, nullptr, Json{{"1", "yes"}}, nullptr, "answers: the answer for measure index 1 must be true or false"},
      {measures, nullptr, Json::object(), Json::array(), "stems must be a JSON object or null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      analyze(c.measures, c.mix, nullptr, c.answers, c.stems);
      ADD_FAILURE() << "accepted";
    } catch (const tb::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(StructureSelfCheck, Passes) { EXPECT_NO_THROW(self_check()); }

}  // namespace
