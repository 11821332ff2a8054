/*
 * Expands compact constant lists into the lookup tables and the 409 by 409 score matrix held by a
 * default configuration. Each builder returns a fresh container, and the constructor calls them in
 * its initialisers; they depend on the constant lists and not on each other. Class numbers tie the
 * results together: a chord's number is its key in the chord table and its row and column in the
 * matrix. A key's number leads to its name, the name to a spelling table, and that table to note
 * names.
 */
#include "kit/machine_learning/chords/configuration.h"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace CWMachineLearning {
namespace {

// One chord shape without its root. Its position in kFamilies fixes twelve class numbers, so
// reordering the list would change what the classes mean.
struct Family {
  std::string_view quality;
  int bass_interval;  // semitones above the root
  std::string_view extension;
};

// Classes 1 + 12 f + r: family f, root r.
constexpr std::array<Family, 34> kFamilies = {{
    {"", 0, ""},      {"", 0, "6"},      {"", 0, "maj7"},   {"", 0, "7"},      {"", 2, ""},
    {"", 4, ""},      {"", 4, "7"},      {"", 7, ""},       {"", 7, "7"},      {"m", 0, ""},
    {"m", 0, "6"},    {"m", 0, "maj7"},  {"m", 0, "7"},     {"m", 3, ""},      {"m", 5, "7"},
    {"m", 7, ""},     {"m", 7, "7"},     {"m", 10, ""},     {"m", 10, "7"},    {"aug", 0, ""},
    {"aug", 0, "7"},  {"dim", 0, ""},    {"m7b5", 0, ""},   {"dim", 0, "7"},   {"sus2", 0, ""},
    {"sus2", 0, "maj7"}, {"sus2", 0, "7"}, {"sus4", 0, ""}, {"sus4", 0, "7"},  {"5", 0, ""},
    {"5", 0, "maj7"}, {"5", 0, "7"},     {"(b5)", 0, ""},   {"(b5)", 0, "7"},
}};

// (key name, spelling table), in key class order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 35> kKeys = {{
    {"No Key", "Sharp"}, {"C", "Flat"},    {"C#", "Sharp"},  {"Db", "Flat"},    {"D", "Sharp"},
    {"D#", "Sharp"},     {"Eb", "Flat"},   {"E", "Sharp"},   {"F", "Flat"},     {"F#", "Sharp"},
    {"Gb", "Flat"},      {"G", "Sharp"},   {"G#", "Sharp"},  {"Ab", "Flat"},    {"A", "Sharp"},
    {"A#", "Sharp"},     {"Bb", "Flat"},   {"B", "Sharp"},   {"Cm", "Flat"},    {"C#m", "Sharp"},
    {"Dbm", "Flat"},     {"Dm", "Flat"},   {"D#m", "Sharp"}, {"Ebm", "Flat"},   {"Em", "Sharp"},
    {"Fm", "Flat"},      {"F#m", "Sharp"}, {"Gbm", "Flat"},  {"Gm", "Flat"},    {"G#m", "Sharp"},
    {"Abm", "Flat"},     {"Am", "Flat"},   {"A#m", "Sharp"}, {"Bbm", "Flat"},   {"Bm", "Sharp"},
}};

// Indexed by pitch class with C at 0. Both arrays need the same order, because the key decides
// which of them spells a given pitch class.
constexpr std::array<std::string_view, 12> kFlat = {"C", "Db", "D", "Eb", "E", "F", "Gb", "G", "Ab", "A", "Bb", "B"};
constexpr std::array<std::string_view, 12> kSharp = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

// One matrix entry, its score held in hundredths: a centi of 150 becomes 1.5. Both from and to
// index the matrix unchecked, so they must stay below 409.
struct Transition {
  std::uint16_t from, to, centi;
};
// The chord rows' entries that are not 0 (make_chord_transitions.py).
constexpr Transition kTransitions[] = {
#include "kit/machine_learning/chords/chord_transitions.inc"
};

// The table types are spelled out at calls whose arguments still need converting, such as an int
// key or a string literal, because deduction would find conflicting types.
template <class K, class V>
void Insert(std::map<K, V>& map, K key, V value) {
  // A repeated key would be a fault in the constant lists above.
  if (!map.emplace(std::move(key), std::move(value)).second) throw std::logic_error("duplicate table key");
}

std::map<std::int64_t, std::string> ChordTable() {
  std::map<std::int64_t, std::string> table;
  Insert<std::int64_t, std::string>(table, 0, "No Chord");
  for (int f = 0; f < 34; ++f) {
    const Family& family = kFamilies[static_cast<std::size_t>(f)];
    for (int r = 0; r < 12; ++r) {
      // Family 4 (bass 2 semitones up) on root 11 gets class 1 + 48 + 11 = 60. Its bass wraps to
      // (11 + 2) % 12 = 1, so the text is "11::1:", with quality and extension empty but their
      // colons kept.
      Insert<std::int64_t, std::string>(table, 1 + 12 * f + r,
                                        std::to_string(r) + ":" + std::string(family.quality) + ":" +
                                            std::to_string((r + family.bass_interval) % 12) + ":" +
                                            std::string(family.extension));
    }
  }
  return table;
}

std::map<std::int64_t, std::string> KeyTable() {
  std::map<std::int64_t, std::string> table;
  // The position in kKeys is the class number, so a key inserted midway would shift those after
  // it.
  for (std::size_t k = 0; k < kKeys.size(); ++k)
    Insert<std::int64_t, std::string>(table, static_cast<std::int64_t>(k), std::string(kKeys[k].first));
  return table;
}

std::map<std::string, std::string> KeyToScaleTable() {
  std::map<std::string, std::string> table;
  // Enharmonic keys stay separate entries, so C# leads to sharp names and Db to flat ones for the
  // same pitches.
  for (const auto& [key, scale] : kKeys) Insert(table, std::string(key), std::string(scale));
  return table;
}

std::map<std::int64_t, std::string> NoteTable(const std::array<std::string_view, 12>& names) {
  std::map<std::int64_t, std::string> table;
  for (std::size_t pc = 0; pc < names.size(); ++pc)
    Insert<std::int64_t, std::string>(table, static_cast<std::int64_t>(pc), std::string(names[pc]));
  return table;
}

std::map<std::string, std::map<std::int64_t, std::string>> ScaleTable() {
  std::map<std::string, std::map<std::int64_t, std::string>> table;
  // These two names must match the second members of kKeys letter for letter, as they are the link
  // between a key and its note names.
  Insert(table, std::string("Flat"), NoteTable(kFlat));
  Insert(table, std::string("Sharp"), NoteTable(kSharp));
  return table;
}

std::vector<std::vector<float>> Transitions() {
  constexpr std::size_t n = 409;
  // Zero is the default score, which lets the list leave out the moves that score nothing.
  std::vector<std::vector<float>> rows(n, std::vector<float>(n, 0.0f));
  // Row 0, the moves out of "No Chord", is filled by hand: 1.5 for staying and 0.25 for a move to
  // any chord. The list is applied afterwards, so an entry from class 0 would override these.
  rows[0][0] = 1.5f;
  for (std::size_t j = 1; j < n; ++j) rows[0][j] = 0.25f;
  for (const Transition& t : kTransitions) rows[t.from][t.to] = static_cast<float>(t.centi) / 100.0f;
  return rows;
}

}  // namespace

HarmonyAnalyzerConfiguration::HarmonyAnalyzerConfiguration()
    : chordLookupTable(ChordTable()),
      keyLookupTable(KeyTable()),
      keyToScaleLookupTable(KeyToScaleTable()),
      scaleLookupTable(ScaleTable()),
      chordTransitions(Transitions()) {}

}  // namespace CWMachineLearning
