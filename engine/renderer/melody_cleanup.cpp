// Sung melody input: snapping a transcription onto the step grid, then the
// clean-up that makes it read as a chart melody (legato, merged stubs, octave).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>

#include "program_detail.h"
#include "tb/error.h"
#include "tb/renderer.h"
#include "tb/text.h"

namespace tb::renderer {

namespace {

constexpr double PHRASE_GAP = 2.0;
constexpr int STAFF_LOW = 60;
constexpr int STAFF_HIGH = 78;
constexpr int TARGET_LOW = 63;
constexpr int TARGET_HIGH = 76;
constexpr int OCTAVE = 12;
constexpr double MERGE_MARGIN = 0.000001;
constexpr int MIDI_LOWEST = 0;
constexpr int MIDI_HIGHEST = 127;

double round2(double value) { return round_half_even(value, 2); }

// A time in beats snapped to whole steps; fails for times that are not finite.
double snap(double beat, int step) {
  return static_cast<double>(round_half_even_int(beat * step)) / step;
}

// Pitches are checked before any arithmetic: the octave search and the shifts
// would overflow on values near the integer limits.
void check_pitch(int pitch, std::string_view where) {
  if (pitch < MIDI_LOWEST || pitch > MIDI_HIGHEST) {
    throw ValueError(std::string(where) + ": pitch " + std::to_string(pitch) + " is outside the MIDI range " +
                     std::to_string(MIDI_LOWEST) + " to " + std::to_string(MIDI_HIGHEST));
  }
}

struct Working {
  double onset;
  double duration;
  int pitch;
};

}  // namespace

std::vector<MelodyNote> polish_melody(const std::vector<MelodyNote>& events, const PolishParams& params) {
  for (std::size_t i = 0; i < events.size(); ++i) check_pitch(events[i].midi, "melody note " + std::to_string(i));
  std::vector<Working> polished;
  polished.reserve(events.size());
  for (const MelodyNote& note : events) {
    if (!polished.empty()) {
      Working& prev = polished.back();
      const double gap = round2(note.onset - (prev.onset + prev.duration));
      if (note.midi == prev.pitch && gap <= params.merge_gap &&
          prev.duration < params.merge_cap - MERGE_MARGIN) {
        prev.duration = round2(note.onset + note.duration - prev.onset);
        continue;
      }
      if (gap > 0.0 && gap < params.extend_gap) prev.duration = round2(note.onset - prev.onset);
    }
    polished.push_back({note.onset, note.duration, note.midi});
  }

  if (params.normalize) {
    // The shift carries over from phrase to phrase while it still fits the
    // staff, so a line does not jump octaves between nearby phrases.
    int shift = 0;
    std::size_t start = 0;
    while (start < polished.size()) {
      std::size_t end = start;
      while (end + 1 < polished.size() &&
             polished[end + 1].onset - (polished[end].onset + polished[end].duration) < PHRASE_GAP) {
        ++end;
      }
      std::vector<int> pitches;
      for (std::size_t i = start; i <= end; ++i) pitches.push_back(polished[i].pitch);
      std::sort(pitches.begin(), pitches.end());
      const int median = pitches[pitches.size() / 2];
      if (median + shift < STAFF_LOW || median + shift > STAFF_HIGH) {
        shift = 0;
        while (median + shift < TARGET_LOW) shift += OCTAVE;
        while (median + shift > TARGET_HIGH) shift -= OCTAVE;
      }
      for (std::size_t i = start; i <= end; ++i) polished[i].pitch += shift;
      start = end + 1;
    }
  }

  std::vector<MelodyNote> result;
  result.reserve(polished.size());
  for (const Working& w : polished) result.push_back(MelodyNote{w.onset, w.duration, w.pitch});
  return result;
}

std::vector<MelodyNote> quantized_melody_text(std::string_view json_text, const MelodyGridParams& params,
                                              const std::vector<double>& beats, double anchor) {
  if (params.step < 1) throw ValueError("melody step must be at least 1, got " + std::to_string(params.step));
  const Json doc = detail::parse_json(json_text, "melody");
  if (!doc.is_object()) throw ValueError("melody: the document is not a JSON object");
  std::vector<Working> events;
  const auto found = doc.find("notes");
  if (found != doc.end() && !found->is_array()) throw ValueError("melody: \"notes\" is not a list");
  // Walked in place: a copy of the list would cost its size again.
  static const Json no_notes = Json::array();
  const Json& notes = found == doc.end() ? no_notes : *found;
  const double min_length = 1.0 / params.step;
  std::size_t index = 0;
  for (const Json& note : notes) {
    const std::string where = "melody note " + std::to_string(index++);
    if (!note.is_object()) throw ValueError(where + " is not an object");
    const double s = detail::member_float(note, "s", where);
    const double e = detail::member_float(note, "e", where);
    const int midi = detail::member_int(note, "m", where);
    check_pitch(midi, where);

    double onset = snap(beat_coord(s, beats, anchor), params.step);
    if (onset < 0.0 || onset == 0.0) onset = 0.0;  // also turns -0.0 into 0.0
    const double end = snap(beat_coord(e, beats, anchor), params.step);
    const double duration = std::max(snap(end - onset, params.step), min_length);

    // A later note wins its start: an earlier note reaching past it is cut
    // back to this onset, or removed when less than one step would be left.
    if (!events.empty() && onset < events.back().onset + events.back().duration) {
      const double trimmed = round2(onset - events.back().onset);
      if (trimmed >= min_length) {
        events.back().duration = trimmed;
      } else {
        events.pop_back();
      }
    }
    if (events.empty() || onset >= events.back().onset + events.back().duration) {
      events.push_back({onset, duration, midi});
    }
  }

  std::vector<MelodyNote> snapped;
  snapped.reserve(events.size());
  for (const Working& w : events) snapped.push_back(MelodyNote{w.onset, w.duration, w.pitch});
  PolishParams polish;
  polish.normalize = params.normalize;
  polish.merge_gap = params.merge_gap;
  polish.extend_gap = params.extend_gap;
  return polish_melody(snapped, polish);
}

std::vector<MelodyNote> quantized_melody(const std::string& path, int step, double merge_gap, double extend_gap,
                                         bool normalize, const std::vector<double>& beats, double anchor) {
  MelodyGridParams params;
  params.step = step;
  params.merge_gap = merge_gap;
  params.extend_gap = extend_gap;
  params.normalize = normalize;
  return quantized_melody_text(detail::read_file(path, "melody"), params, beats, anchor);
}

}  // namespace tb::renderer
