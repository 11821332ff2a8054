// A split's index and a song's labels, as the corpus generator writes them.
#include <algorithm>
#include <cmath>

#include "tb/accuracy_harness.h"
#include "tb/text.h"

namespace tb::accuracy {
namespace {

// The `false` turns off the parser's own exceptions; bad text comes back as a discarded value and
// is reported as a ValueError naming the document.
Json parse(std::string_view text, const char* what) {
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) throw ValueError(std::string(what) + " is not valid JSON");
  return doc;
}

// The result refers into `object`, so the parsed document must outlive it.
const Json& member(const Json& object, const char* name, const std::string& where) {
  if (!object.is_object()) throw ValueError(where + " is not a JSON object");
  const auto it = object.find(name);
  if (it == object.end()) throw ValueError(where + " has no \"" + name + "\"");
  return *it;
}

double number(const Json& object, const char* name, const std::string& where) {
  const Json& value = member(object, name, where);
  if (!value.is_number() || !std::isfinite(value.get<double>()))
    throw ValueError(where + ": \"" + name + "\" is not a finite number");
  return value.get<double>();
}

std::string text(const Json& object, const char* name, const std::string& where) {
  const Json& value = member(object, name, where);
  if (!value.is_string()) throw ValueError(where + ": \"" + name + "\" is not a text");
  return value.get<std::string>();
}

// Goes by how the number is written: 3 passes, 3.0 is refused.
int whole(const Json& object, const char* name, const std::string& where) {
  const Json& value = member(object, name, where);
  if (!value.is_number_integer()) throw ValueError(where + ": \"" + name + "\" is not a whole number");
  return value.get<int>();
}

// Times of a list of numbers or of {"t": seconds} objects, in time order.
std::vector<double> times(const Json& labels, const char* name) {
  const Json& list = member(labels, name, "labels.json");
  if (!list.is_array()) throw ValueError(std::string("labels.json: \"") + name + "\" is not a list");
  std::vector<double> out;
  for (const Json& entry : list) {
    // The form is chosen per entry, so one list may mix plain numbers and objects.
    if (entry.is_number()) out.push_back(entry.get<double>());
    else out.push_back(number(entry, "t", std::string("labels.json: an entry of \"") + name + "\""));
  }
  // Disorder is refused, not repaired; equal neighbours and an empty list pass.
  if (!std::is_sorted(out.begin(), out.end()))
    throw ValueError(std::string("labels.json: \"") + name + "\" is not in time order");
  return out;
}

}  // namespace

std::vector<SongEntry> read_index(std::string_view json_text) {
  const Json doc = parse(json_text, "index.json");
  const Json& list = member(doc, "songs", "index.json");
  if (!list.is_array()) throw ValueError("index.json: \"songs\" is not a list");
  std::vector<SongEntry> songs;
  for (const Json& entry : list) {
    SongEntry song;
    song.id = text(entry, "id", "index.json: a song");
    song.duration_s = number(entry, "duration_s", "index.json: song " + song.id);
    // The id has to name a single folder, so an empty id, a path separator and the two dot entries
    // are refused.
    if (song.id.empty() || song.id.find('/') != std::string::npos || song.id == "." || song.id == "..")
      throw ValueError("index.json: \"" + song.id + "\" is not a song folder name");
    songs.push_back(std::move(song));
  }
  // Makes the order independent of the index file; ids compare as text, so "song10" comes before
  // "song2".
  std::sort(songs.begin(), songs.end(), [](const SongEntry& a, const SongEntry& b) { return a.id < b.id; });
  return songs;
}

// Throws at the first bad field, so a returned Truth is complete. Its chords run from 0 to
// duration_s without gaps, whatever the labels leave out.
Truth read_labels(std::string_view json_text) {
  const Json doc = parse(json_text, "labels.json");
  const std::string where = "labels.json";
  Truth truth;
  truth.id = text(doc, "id", where);
  truth.duration_s = number(doc, "duration_s", where);
  if (!(truth.duration_s > 0.0)) throw ValueError("labels.json: \"duration_s\" must be positive");
  truth.beats = times(doc, "beats");
  truth.downbeats = times(doc, "downbeats");
  truth.tempo_bpm = number(doc, "tempo_bpm", where);
  if (!(truth.tempo_bpm > 0.0)) throw ValueError("labels.json: \"tempo_bpm\" must be positive");

  const std::string metre = text(doc, "metre", where);
  const auto parsed = parse_metre(metre);
  if (!parsed) throw ValueError("labels.json: \"metre\" " + json_quote(metre) + " is not a time signature");
  truth.metre = *parsed;

  const int key_class = whole(member(doc, "key", where), "class", "labels.json: \"key\"");
  // The class goes through its name and parse_key, giving the same form that score_song gets from
  // an estimate's key, so the two compare directly.
  truth.key = *parse_key(key_name_of_class(key_class));

  const Json& chords = member(doc, "chords", where);
  if (!chords.is_array()) throw ValueError("labels.json: \"chords\" is not a list");
  // Where the spans built so far stop; the next chord is checked against it and gaps are filled
  // from it.
  double end = 0.0;
  for (const Json& span : chords) {
    const std::string at = "labels.json: a chord";
    // The end is clipped to the audio: in a 10 s song a chord from 8 to 12 becomes 8 to 10.
    const double start_s = number(span, "start", at), end_s = std::min(number(span, "end", at), truth.duration_s);
    if (start_s >= truth.duration_s) continue;  // past the audio's end
    // The 1e-9 lets chords that touch differ by rounding. Clipping cannot trip the second test,
    // since the start is already known to lie before the audio's end.
    if (start_s < end - 1e-9 || end_s < start_s)
      throw ValueError("labels.json: the chord at " + float_repr(start_s) + " s overlaps the one before or ends first");
    // A gap becomes a default Chord: labels 0 to 2 and 3 to 5 in a 6 s song give 0-2, filler 2-3,
    // 3-5, and filler 5-6 after the loop.
    if (start_s > end) truth.chords.push_back({end, start_s, Chord{}});
    // A chord of no length adds no span and its class is not read; the max trims an overlap within
    // the tolerance.
    if (end_s > start_s) truth.chords.push_back({std::max(start_s, end), end_s, chord_of_class(whole(span, "class", at))});
    end = std::max(end, end_s);
  }
  // Also covers an empty chord list, which yields one default span over the whole song.
  if (truth.duration_s > end) truth.chords.push_back({end, truth.duration_s, Chord{}});
  return truth;
}

}  // namespace tb::accuracy
