// Chords and keys of the recogniser's vocabularies, and labels read back into them.
// The tables are the chord and key recogniser's own (its configuration value), so
// the scores follow whatever vocabulary the networks are trained on.
#include <algorithm>
#include <array>
#include <set>
#include <string>

#include "kit/machine_learning/chords/configuration.h"
#include "tb/accuracy_metrics.h"
#include "tb/bass_aware_chords.h"
#include "tb/renderer_core.h"
#include "tb/text.h"

namespace tb::accuracy {
namespace {

struct Family {
  std::string quality;    // "", "m", "aug", ...
  int bass_interval = 0;  // semitones above the root
  std::string extension;  // "", "6", "maj7", "7"
  std::string suffix;     // as a label spells it after the root: quality, then "(" extension ")"
  Chord::Triad triad = Chord::Triad::Other;
  bool bass_in_chord = true;
};

// Notes of the qualities and extensions, in semitones above the root. Only the major
// and minor families are ever inverted; the other qualities need their root alone.
std::set<int> chord_notes(const std::string& quality, const std::string& extension) {
  std::set<int> notes = {0};
  if (quality.empty()) notes.insert({4, 7});
  if (quality == "m") notes.insert({3, 7});
  if (extension == "6") notes.insert(9);
  if (extension == "maj7") notes.insert(11);
  if (extension == "7") notes.insert(10);
  return notes;
}

struct Tables {
  std::array<Family, 34> families;
  std::array<std::string, KEY_CLASSES> keys;
};

// Entry "root:quality:bass:extension" of class 1 + 12 f (root C) gives family f.
const Tables& tables() {
  static const Tables built = [] {
    const CWMachineLearning::HarmonyAnalyzerConfiguration config;
    Tables t;
    for (std::size_t f = 0; f < t.families.size(); ++f) {
      const std::string& entry = config.chordLookupTable.at(static_cast<std::int64_t>(1 + 12 * f));
      std::array<std::string, 4> fields;
      std::size_t field = 0;
      for (char c : entry) {
        if (c == ':') ++field;
        else fields.at(field) += c;
      }
      Family& family = t.families[f];
      family.quality = fields[1];
      family.bass_interval = std::stoi(fields[2]);
      family.extension = fields[3];
      family.suffix = family.quality + (family.extension.empty() ? "" : "(" + family.extension + ")");
      family.triad = family.quality.empty()    ? Chord::Triad::Major
                     : family.quality == "m" ? Chord::Triad::Minor
                                               : Chord::Triad::Other;
      family.bass_in_chord = chord_notes(family.quality, family.extension).contains(family.bass_interval);
    }
    for (std::size_t k = 0; k < t.keys.size(); ++k) t.keys[k] = config.keyLookupTable.at(static_cast<std::int64_t>(k));
    return t;
  }();
  return built;
}

Chord chord_of_family(int family_index, int root) {
  const Family& family = tables().families[static_cast<std::size_t>(family_index)];
  Chord chord;
  chord.class_id = 1 + 12 * family_index + root;
  chord.root = root;
  chord.bass = (root + family.bass_interval) % 12;
  chord.family = family_index;
  chord.triad = family.triad;
  chord.bass_in_chord = family.bass_in_chord;
  return chord;
}

// Pitch class of a note name that is nothing but a root ("Bb", "F#").
std::optional<int> pitch_class_of(std::string_view note) {
  const auto text = bass_aware_chords::ROOT.match(note);
  if (!text || text->size() != note.size()) return std::nullopt;
  return bass_aware_chords::_root(note)->pitch_class;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

Chord chord_of_class(int class_id) {
  if (class_id < 0 || class_id >= CHORD_CLASSES)
    throw ValueError("chord class " + std::to_string(class_id) + " is outside 0.." + std::to_string(CHORD_CLASSES - 1));
  if (class_id == 0) return Chord{};
  return chord_of_family((class_id - 1) / 12, (class_id - 1) % 12);
}

Chord chord_of_label(std::string_view label) {
  label = trimmed(label);
  if (label == "N" || bass_aware_chords::is_no_chord(label)) return Chord{};
  Chord unreadable;
  unreadable.class_id = -1;
  unreadable.root = unreadable.bass = UNREADABLE;
  unreadable.triad = Chord::Triad::Other;
  const auto parts = renderer::CHORD_PARTS.match(label);
  if (!parts) return unreadable;
  const auto root = pitch_class_of(parts->root);
  const auto bass = parts->bass ? pitch_class_of(*parts->bass) : root;
  if (!root || !bass) return unreadable;

  const auto& families = tables().families;
  const int interval = (*bass - *root + 12) % 12;
  for (std::size_t f = 0; f < families.size(); ++f)
    if (families[f].suffix == parts->quality && families[f].bass_interval == interval)
      return chord_of_family(static_cast<int>(f), *root);
  // Outside the vocabulary: what the quality still tells.
  Chord chord;
  chord.class_id = -1;
  chord.root = *root;
  chord.bass = *bass;
  chord.triad = Chord::Triad::Other;
  chord.bass_in_chord = false;
  const auto same_quality = std::find_if(families.begin(), families.end(),
                                         [&](const Family& f) { return f.suffix == parts->quality; });
  if (same_quality != families.end()) {
    chord.triad = same_quality->triad;
    chord.bass_in_chord = chord_notes(same_quality->quality, same_quality->extension).contains(interval);
  }
  return chord;
}

std::string key_name_of_class(int class_id) {
  if (class_id < 0 || class_id >= KEY_CLASSES)
    throw ValueError("key class " + std::to_string(class_id) + " is outside 0.." + std::to_string(KEY_CLASSES - 1));
  return tables().keys[static_cast<std::size_t>(class_id)];
}

std::optional<Key> parse_key(std::string_view name) {
  name = trimmed(name);
  if (name == "No Key") return Key{};
  const auto text = bass_aware_chords::ROOT.match(name);
  if (!text) return std::nullopt;
  const int tonic = bass_aware_chords::_root(name)->pitch_class;
  const std::string_view mode = trimmed(name.substr(text->size()));
  if (mode.empty() || mode == "major" || mode == "maj") return Key{tonic, false};
  if (mode == "m" || mode == "minor" || mode == "min") return Key{tonic, true};
  return std::nullopt;
}

}  // namespace tb::accuracy
