// Chart patterns and structure suggestions from the chords of the measures,
// the per-measure levels and the user's answers.
#include <algorithm>
#include <map>
#include <string>

#include "tb/structure.h"

namespace tb::structure {
namespace {

// Messages count measures from 1, while the results and the answers use indexes from 0.
std::string measure_name(std::size_t index) { return "measure " + std::to_string(index + 1); }

// What a measure plays: its chords with the beats they fall on.
std::string chord_key(const Json& measure, std::size_t index) {
  if (!measure.is_object()) throw tb::ValueError(measure_name(index) + " is not a JSON object");
  const auto chords = measure.find("chords");
  // A missing or null "chords" gives the same empty key as an empty list, so such measures match
  // one another.
  if (chords == measure.end() || chords->is_null()) return {};
  if (!chords->is_array()) throw tb::ValueError(measure_name(index) + ": \"chords\" must be a list");
  std::string key;
  for (const Json& chord : *chords) {
    if (!chord.is_object()) throw tb::ValueError(measure_name(index) + ": a chord is not a JSON object");
    // A chord without a beat or symbol is keyed as if that field were null; it is not an error.
    key += tb::json_text(chord.value("beat", Json())) + " " + tb::json_text(chord.value("symbol", Json())) + ";";
  }
  return key;
}

// A, B, ..., Z, AA, AB, ...
std::string label_of(std::size_t index) {
  std::string label;
  // There is no zero digit, hence the n - 1 in both places. Index 25 has n = 26 and gives "Z",
  // then n becomes 0; index 26 has n = 27 and gives "A", then n = 1 gives another "A", so "AA".
  for (std::size_t n = index + 1; n > 0; n = (n - 1) / 26) label.insert(label.begin(), static_cast<char>('A' + (n - 1) % 26));
  return label;
}

// A level list that belongs to this chart, or nothing.
std::optional<std::vector<double>> level_list(const Json& value, std::size_t measures, const char* name) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_array()) throw tb::ValueError(std::string(name) + " levels must be a list or null");
  std::vector<double> levels;
  for (const Json& level : value) {
    if (!level.is_number()) throw tb::ValueError(std::string(name) + " levels must be numbers");
    levels.push_back(level.get<double>());
  }
  // The length is compared after the elements are checked, so a malformed list throws even when
  // its length would have ruled it out.
  if (levels.size() != measures) return std::nullopt;
  return levels;
}

struct Phrase {
  std::size_t first = 0, count = 0;
  std::string label;
};

// Needs a phrase of at least one measure that lies within `levels`. analyze ensures both: it cuts
// phrases from the measure count, and level_list returns only lists of that length.
double phrase_mean(const std::vector<double>& levels, const Phrase& phrase) {
  double sum = 0;
  for (std::size_t i = phrase.first; i < phrase.first + phrase.count; ++i) sum += levels[i];
  return sum / static_cast<double>(phrase.count);
}

// Whether each phrase holds the source: near the level of its loudest phrase.
std::vector<bool> presence(const std::vector<double>& levels, const std::vector<Phrase>& phrases) {
  std::vector<double> means;
  for (const Phrase& phrase : phrases) means.push_back(phrase_mean(levels, phrase));
  const double loudest = means.empty() ? 0.0 : *std::max_element(means.begin(), means.end());
  std::vector<bool> present;
  // Without the loudest > 0 test a source that is silent throughout would count as present
  // everywhere. With means 0.8, 0.6 and 0.5 the limit is 0.55, so the third phrase does not hold
  // the source.
  for (const double mean : means) present.push_back(loudest > 0 && mean >= loudest - PRESENCE_SPAN);
  return present;
}

// Measure index -> the user's answer.
std::map<std::size_t, bool> parse_answers(const Json& answers, std::size_t measures) {
  if (!answers.is_object()) throw tb::ValueError("answers must be a JSON object");
  std::map<std::size_t, bool> parsed;
  for (const auto& [key, value] : answers.items()) {
    // Nine digits at most keep std::stoul within range, and it runs only after this check has
    // passed.
    const bool digits = !key.empty() && key.size() <= 9 && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoul(key) >= measures)
      throw tb::ValueError("answers: " + tb::json_quote(key) + " is not the index of a measure");
    if (!value.is_boolean()) throw tb::ValueError("answers: the answer for measure index " + key + " must be true or false");
    // Keys such as "2" and "02" name the same measure; the one visited later wins.
    parsed[std::stoul(key)] = value.get<bool>();
  }
  return parsed;
}

}  // namespace

// Works in three passes: cut the chart into phrases and label them, compare each phrase with the
// one before it, then lay the user's answers over the suggestions.
Json analyze(const Json& measures, const Json& mix, const Json& vocals, const Json& answers, const Json& stems) {
  if (!measures.is_array()) throw tb::ValueError("measures must be a JSON list, not " + std::string(measures.type_name()));
  if (!stems.is_null() && !stems.is_object()) throw tb::ValueError("stems must be a JSON object or null");
  const std::size_t count = measures.size();

  // Phrases and their pattern labels.
  std::vector<Phrase> phrases;
  std::map<std::string, std::size_t> pattern_of;  // phrase chords -> index in patterns
  Json patterns = Json::array();
  for (std::size_t first = 0; first < count; first += PHRASE_MEASURES) {
    // The last phrase takes what is left: 10 measures give phrases of 4, 4 and 2.
    Phrase phrase{first, std::min(PHRASE_MEASURES, count - first), {}};
    std::string key;
    // The "|" after each measure keeps bar positions in the key, so the same chords spread
    // differently over the bars do not match, and two empty bars differ from four.
    for (std::size_t i = first; i < first + phrase.count; ++i) key += chord_key(measures[i], i) + "|";
    // patterns.size() is the index the new pattern is about to get; for a known key try_emplace
    // leaves the stored index alone.
    const auto [known, added] = pattern_of.try_emplace(key, patterns.size());
    if (added) {
      Json pattern = Json::object();
      pattern["label"] = label_of(known->second);
      pattern["measures"] = phrase.count;
      pattern["starts"] = Json::array();
      patterns.push_back(pattern);
    }
    Json& pattern = patterns[known->second];
    pattern["starts"].push_back(first);
    phrase.label = pattern["label"].get<std::string>();
    phrases.push_back(phrase);
  }

  const auto energy = level_list(mix, count, "mix");
  const auto voice = level_list(vocals, count, "vocal");
  // value() throws on a null JSON value, so null stems are replaced by a null list, which
  // level_list turns into nothing.
  const auto drums = level_list(stems.is_object() ? stems.value("drums", Json()) : Json(), count, "drum");
  std::vector<bool> voiced, drummed;
  // These stay empty when their levels are absent, so the loop below must test `voice` and `drums`
  // before it indexes them.
  if (voice) voiced = presence(*voice, phrases);
  if (drums) drummed = presence(*drums, phrases);

  struct Suggestion {
    Json reasons = Json::array();
    bool confirmed = false;
  };
  std::map<std::size_t, Suggestion> suggestions;
  // The first phrase has no predecessor to differ from, so measure 0 is listed only when an answer
  // adds it.
  for (std::size_t p = 1; p < phrases.size(); ++p) {
    Suggestion s;
    if (phrases[p].label != phrases[p - 1].label) s.reasons.push_back("pattern");
    // Only neighbouring phrases are compared: means of 0.40, 0.48 and 0.56 suggest nothing,
    // although the total rise exceeds ENERGY_STEP.
    if (energy && std::abs(phrase_mean(*energy, phrases[p]) - phrase_mean(*energy, phrases[p - 1])) >= ENERGY_STEP)
      s.reasons.push_back("energy");
    if (voice && voiced[p] != voiced[p - 1]) s.reasons.push_back("voice");
    if (drums && drummed[p] != drummed[p - 1]) s.reasons.push_back("drums");
    if (!s.reasons.empty()) suggestions[phrases[p].first] = s;
  }
  // Answers come last because they override the analysis. A "no" for a measure without a
  // suggestion has no effect.
  for (const auto& [measure, yes] : parse_answers(answers, count)) {
    if (!yes) {
      suggestions.erase(measure);
    } else if (auto found = suggestions.find(measure); found != suggestions.end()) {
      found->second.confirmed = true;
    } else {
      // An answer may name any measure, not just the first of a phrase.
      suggestions[measure] = Suggestion{Json::array({"answer"}), true};
    }
  }

  Json result = Json::object();
  result["patterns"] = patterns;
  result["suggestions"] = Json::array();
  // The map is ordered by measure index, so added answers appear in chart order among the computed
  // suggestions.
  for (const auto& [measure, s] : suggestions) {
    Json item = Json::object();
    item["measure"] = measure;
    item["reasons"] = s.reasons;
    item["confirmed"] = s.confirmed;
    result["suggestions"].push_back(item);
  }
  return result;
}

}  // namespace tb::structure
