// Chord decoding: a max-sum Viterbi search over the chord transition table of the
// chord decoder configuration, and chord labels spelled through its scale tables.
#include <string>
#include <vector>

#include "tb/decoding.h"
#include "tb/max_sum_viterbi.h"

namespace tb::decoding {

namespace {

// The returned reference points into `object`, which must outlive it. `where` only serves the
// error text.
const Json& member(const Json& object, const std::string& name, const std::string& where) {
  if (!object.is_object()) throw ValueError(where + " is not a JSON object");
  const auto it = object.find(name);
  if (it == object.end()) throw ValueError(where + " has no entry \"" + name + "\"");
  return *it;
}

const Json& config_member(const Json& config, const std::string& name) {
  return member(config, name, "the chord decoder configuration");
}

const std::string& text_member(const Json& object, const std::string& name, const std::string& where) {
  const Json& value = member(object, name, where);
  if (!value.is_string()) throw ValueError(where + " entry \"" + name + "\" is not text");
  return value.get_ref<const std::string&>();
}

// Read as double and then narrowed, so integers and fractions in the JSON are both accepted and
// the search works in single precision.
float number_as_float(const Json& value, const char* what) {
  if (!value.is_number()) throw ValueError(std::string("chord decoder configuration: ") + what + " must be numbers");
  return static_cast<float>(value.get<double>());
}

template <typename T>
void append_as_float(const Tensor& t, std::vector<float>& out) {
  for (T v : t.values<T>()) out.push_back(static_cast<float>(v));
}

// Flattens the scores row by row into floats, whatever their stored type. Doubles that differ only
// beyond single precision become equal here and are then a tie for the search.
std::vector<float> scores_as_float32(const Tensor& rows) {
  std::vector<float> out;
  out.reserve(rows.size());
  switch (rows.dtype()) {
    case DType::f32: append_as_float<float>(rows, out); break;
    case DType::f64: append_as_float<double>(rows, out); break;
    case DType::i8: append_as_float<std::int8_t>(rows, out); break;
    case DType::u8: append_as_float<std::uint8_t>(rows, out); break;
    case DType::i16: append_as_float<std::int16_t>(rows, out); break;
    case DType::i32: append_as_float<std::int32_t>(rows, out); break;
    case DType::i64: append_as_float<std::int64_t>(rows, out); break;
    case DType::boolean: append_as_float<bool>(rows, out); break;
  }
  return out;
}

// Starts with one empty field, so n colons always give n + 1 fields and empty ones are kept:
// "0::0:" gives "0", "", "0" and "". chord_name relies on this to count fields.
std::vector<std::string> split_fields(const std::string& text) {
  std::vector<std::string> fields(1);
  for (char c : text) {
    if (c == ':')
      fields.emplace_back();
    else
      fields.back() += c;
  }
  return fields;
}

}  // namespace

std::vector<std::int32_t> chord_path(const Tensor& rows, const Json& config) {
  // Tested before the rank and the configuration, so a song without segments gets an empty path
  // even if the configuration is empty.
  if (rows.rank() >= 1 && rows.dim(0) == 0) return {};
  if (rows.rank() != 2)
    throw ValueError("chord scores must be segments x classes, got shape " + shape_text(rows.shape()));
  const auto frames = static_cast<std::size_t>(rows.dim(0));
  const auto classes = static_cast<std::size_t>(rows.dim(1));

  const Json& table = config_member(config, "chordTransitions");
  const float weight = number_as_float(config_member(config, "transitionWeight"), "\"transitionWeight\"");
  // The search reads a flat classes x classes array, so the outer size is checked here and each
  // row's size below; a ragged table would shift every later entry.
  if (!table.is_array() || table.size() != classes)
    throw ValueError("chord decoder configuration: \"chordTransitions\" must be " + std::to_string(classes) + " x " +
                     std::to_string(classes) + " to match the chord scores");
  std::vector<float> transitions;
  transitions.reserve(classes * classes);
  for (const Json& row : table) {
    if (!row.is_array() || row.size() != classes)
      throw ValueError("chord decoder configuration: \"chordTransitions\" must be " + std::to_string(classes) +
                       " x " + std::to_string(classes) + " to match the chord scores");
    // Row i holds the moves from class i to each later class, stored at i * classes + j. The
    // weight is multiplied in here, so a weight of 0 makes all finite moves free and each segment
    // takes its own best class.
    for (const Json& v : row) transitions.push_back(number_as_float(v, "\"chordTransitions\" entries") * weight);
  }
  return viterbi::max_sum_path(scores_as_float32(rows), frames, classes, transitions);
}

std::string chord_name(std::int64_t class_id, const Json& config, std::string_view key) {
  // Answered before any lookup, so class 0 needs no configuration.
  if (class_id == 0) return "No Chord";
  const std::string id = std::to_string(class_id);
  const std::vector<std::string> fields =
      split_fields(text_member(config_member(config, "chordLookupTable"), id, "\"chordLookupTable\""));
  if (fields.size() != 4)
    throw ValueError("\"chordLookupTable\" entry \"" + id + "\" must hold root:quality:bass:extension, got " +
                     std::to_string(fields.size()) + " fields");
  const std::string& root = fields[0];
  const std::string& quality = fields[1];
  const std::string& bass = fields[2];
  const std::string& extension = fields[3];

  const Json& key_scales = config_member(config, "keyToScaleLookupTable");
  if (!key_scales.is_object()) throw ValueError("\"keyToScaleLookupTable\" is not a JSON object");
  const std::string key_text(key);
  // A key without an entry falls back to "Flat", but a key whose entry is not text, or names a
  // scale that is absent, still throws.
  const std::string scale =
      key_scales.contains(key_text) ? text_member(key_scales, key_text, "\"keyToScaleLookupTable\"") : "Flat";
  const std::string where = "scale \"" + scale + "\"";
  const Json& notes = member(config_member(config, "scaleLookupTable"), scale, "\"scaleLookupTable\"");

  // Class entry "0:m:10:7" with the "Flat" notes C for 0 and Bb for 10 grows as "C" + "m", then
  // "(7)", then "/Bb". Quality and extension are copied as they stand; only root and bass go
  // through the scale.
  std::string label = text_member(notes, root, where) + quality;
  if (!extension.empty()) label += "(" + extension + ")";
  // The fields are compared as text, not as notes. An empty bass therefore differs from root "0"
  // and is looked up under "", which throws unless the scale has such an entry.
  if (bass != root) label += "/" + text_member(notes, bass, where);
  return label;
}

}  // namespace tb::decoding
