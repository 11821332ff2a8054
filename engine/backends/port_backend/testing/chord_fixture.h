#pragma once
// The shipped chord network's fixture song (tools/training/testdata), shared by its test
// and its benchmark: mono samples at the chord network's rate and the labels beside it.
#include <filesystem>
#include <string>
#include <vector>

#include "tb/feature_inputs.h"
#include "tb/files.h"
#include "tb/sound_utils.h"
#include "tb/text.h"

namespace tb::port_backend::chord_fixture {

inline const std::filesystem::path MODELS = TB_SHIPPED_MODELS;  // the project's models/
inline const std::filesystem::path SONG = TB_CHORD_FIXTURE;     // A minor, with C/E; labels in its .json

struct Song {
  std::vector<float> samples;  // mono, feature_inputs::SAMPLE_RATE
  Json labels;
  std::vector<double> beats, downbeats;  // seconds
};

// The song, repeated (with its beat grid) up to `seconds` when that is longer than it.
inline Song load(double seconds = 0.0) {
  Song one;
  one.samples =
      sound_utils::read_audio(SONG.string(), static_cast<int>(feature_inputs::SAMPLE_RATE), 1).samples.samples;
  std::filesystem::path labels = SONG;
  one.labels = parse_json(files::read_file(labels.replace_extension(".json"), files::MAX_DOCUMENT_BYTES));
  const double length = static_cast<double>(one.samples.size()) / static_cast<double>(feature_inputs::SAMPLE_RATE);
  Song s;
  s.labels = one.labels;
  for (double offset = 0.0; offset == 0.0 || offset < seconds; offset += length) {
    s.samples.insert(s.samples.end(), one.samples.begin(), one.samples.end());
    for (const Json& b : one.labels.at("beats")) s.beats.push_back(offset + b.at("t").get<double>());
    for (const Json& d : one.labels.at("downbeats")) s.downbeats.push_back(offset + d.get<double>());
  }
  if (seconds > 0.0) s.samples.resize(static_cast<std::size_t>(seconds * static_cast<double>(feature_inputs::SAMPLE_RATE)));
  return s;
}

// The beat grid as the portable chord timeline reads it.
inline Json metro(const Song& s) {
  Json m = {{"beats", Json::array()}, {"downbeats", Json::array()}};
  for (const double b : s.beats) m["beats"].push_back({{"t", b}});
  for (const double d : s.downbeats) m["downbeats"].push_back({{"t", d}});
  return m;
}

}  // namespace tb::port_backend::chord_fixture
