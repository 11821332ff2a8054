// Reading the harmony values back from their JSON forms.
#include <nlohmann/json.hpp>

#include "kit/harmony/harmony.h"
#include "kit/harmony/detail/floor_mod.h"
#include "kit/platform/json_convert.h"

namespace {

using harmony_detail::FloorMod;
using kit::json::Member;

}  // namespace

// Matching is exact and case-sensitive. The word "undefined" has no branch of its own and reaches
// eEnhUndef through the last line.
TEnh EnhFromString(std::string_view text) {
  if (text == "doubleFlat") return eEnhDoubleFlat;
  if (text == "flat") return eEnhFlat;
  if (text == "natural") return eEnhNatural;
  if (text == "sharp") return eEnhSharp;
  if (text == "doubleSharp") return eEnhDoubleSharp;
  return eEnhUndef;
}

TScaleType ScaleTypeFromJSONString(std::string_view text) { return text == "minor" ? eScaleMinor : eScaleMajor; }

std::optional<CNote> NoteFromJSONDict(const nlohmann::json& dictionary) {
  // Only a missing spelling text rejects the note here; an unknown spelling word still gives a
  // note, with eEnhUndef.
  const auto enh = kit::json::ToText(Member(dictionary, "enh"));
  if (!enh) return std::nullopt;
  // Note numbers beyond any pitch read as the undefined note.
  long number = static_cast<long>(kit::json::ToInt64(Member(dictionary, "nr")));
  // Numbers above 1048576 become -1, and the next line folds all negative numbers to -1 as well,
  // while the spelling is kept.
  if (number > (1L << 20)) number = -1;
  return CNote(number < 0 ? -1 : number, EnhFromString(*enh));
}

std::optional<CScaleHeavy> ScaleFromJSONDict(const nlohmann::json& dictionary) {
  const nlohmann::json* root = Member(dictionary, "root");
  const auto type = kit::json::ToText(Member(dictionary, "type"));
  if (root == nullptr || !type) return std::nullopt;
  const std::optional<CNote> note = NoteFromJSONDict(*root);
  if (!note) return std::nullopt;
  // This test must come before the reduction, since FloorMod(-1, 12) is 11 and would turn an
  // undefined root into a B. The spelling is dropped, so an undefined major key compares equal to
  // CSignKeyHeavy_Undef.
  if (note->IsUndef()) return CScaleHeavy(CNote(), ScaleTypeFromJSONString(*type));
  return CScaleHeavy(CNote(FloorMod(note->Number(), 12), note->Enh()), ScaleTypeFromJSONString(*type));
}

std::optional<CSignKeyHeavy> CSignKeyHeavy::FromJSONDict(const nlohmann::json& dictionary) {
  const std::optional<CScaleHeavy> scale = ScaleFromJSONDict(dictionary);
  if (!scale) return std::nullopt;
  return CSignKeyHeavy(*scale);
}

std::optional<CHarmAnls::Chord> CHarmAnls::Chord::FromDictionary(const nlohmann::json& dictionary) {
  const nlohmann::json* rootMember = Member(dictionary, "root");
  if (rootMember == nullptr) return std::nullopt;
  const std::optional<CNote> rootNote = NoteFromJSONDict(*rootMember);
  if (!rootNote) return std::nullopt;
  Chord chord;
  // An undefined root ends the reading at once: bass and intervals are not looked at, so a
  // malformed bass cannot reject such a chord.
  if (rootNote->IsUndef()) return chord;
  chord.root = static_cast<int>(FloorMod(rootNote->Number(), 12));
  chord.rootEnh = rootNote->Enh();
  if (const nlohmann::json* bassMember = Member(dictionary, "bass")) {
    const std::optional<CNote> bassNote = NoteFromJSONDict(*bassMember);
    if (!bassNote) return std::nullopt;
    // 15 (and any other number outside the pitch classes) is no bass of its own.
    if (bassNote->Number() >= 0 && bassNote->Number() < 12) chord.bass = static_cast<int>(bassNote->Number());
    // The spelling is kept even when the number meant no bass, and it counts in chord equality.
    chord.bassEnh = bassNote->Enh();
  }
  // A missing or non-array member leaves the interval set empty and does not reject the chord.
  if (const nlohmann::json* intervals = Member(dictionary, "intervals"); intervals != nullptr && intervals->is_array()) {
    for (const nlohmann::json& interval : *intervals) {
      const std::int64_t semitones = kit::json::ToInt64(&interval);
      // The range is tested on the 64-bit value, before narrowing, so a huge number cannot wrap
      // round into a valid interval.
      if (semitones >= 0 && semitones < 32) chord.intervals.Add(static_cast<int>(semitones));
    }
  }
  return chord;
}
