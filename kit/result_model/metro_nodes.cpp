/*
 * Turns the nodes of an analysis result into JSON and holds their fixed values.
 * AppendNodeJsonString writes the braces, time and confidence and then calls the virtual
 * AppendJsonFields, through which a node kind adds its own member; segments call back into it for
 * their children. Chord candidates are first converted to full chords by ChordFromCandidate.
 * Writing changes no node, but note names depend on the current chord-name preferences.
 */
#include "kit/result_model/metro_nodes.h"

#include <cstring>
#include <limits>
#include <ostream>

#include "kit/result_model/metro_json.h"

namespace {

// The lowest finite double, so an undefined node sorts before real times. min() would not do,
// being the smallest positive value.
constexpr double kUndefTime = -std::numeric_limits<double>::max();

// Indexed by the signature code, so the order must follow the enum: 9 is "4/4", 14 is "1/8". Codes
// 0 and 1 have no text, and their null must not reach strcmp or a stream.
constexpr const char* kSignatureTexts[26] = {
    nullptr, nullptr, "1/2", "2/2", "3/2", "4/2", "1/4", "2/4", "3/4", "4/4", "5/4", "6/4", "7/4",
    "8/4", "1/8", "2/8", "3/8", "4/8", "5/8", "6/8", "7/8", "8/8", "9/8", "10/8", "11/8", "12/8"};

// The sign is tested first because % keeps it in C++: -3 % 12 is -3, not -1. A value of 14 gives
// 2.
int PitchClassOrNone(int value) {
  return value < 0 ? -1 : value % 12;
}

}  // namespace

const char* MetroSignatureString(MetroSignature signature) {
  return signature >= 2 && signature <= 25 ? kSignatureTexts[signature] : "Undefined";
}

// Reading back what MetroSignatureString wrote restores codes 2 to 25; codes 0 and 1 are written
// as "Undefined" and come back as 4/4.
MetroSignature SignTimeFromString(const char* text) {
  if (text != nullptr) {
    for (int value = 2; value <= 25; ++value) {
      if (std::strcmp(text, kSignatureTexts[value]) == 0) return static_cast<MetroSignature>(value);
    }
  }
  return eMetroSign4_4;
}

std::ostream& operator<<(std::ostream& os, MetroRhythmicContent content) {
  switch (content) {
    case eRhythmic: return os << "Rhythmic";
    case eNotRhythmic: return os << "NotRhythmic";
    default: return os << "Undefined";
  }
}

// These objects are built at start-up. A static in another source file must not read them in its
// own initialiser, as C++ does not fix the order between files.
const MetroBeat MetroBeat::Undef(kUndefTime, -1, 1.0);
const MetroTempoNode MetroTempoNode::Undef(kUndefTime, -1, 0);
const MetroSignTimeNode MetroSignTimeNode::Undef(kUndefTime, -1, eMetroSignUndef);
const MetroSignTimeNode MetroSignTimeNode::Default44(0, -1, eMetroSign4_4);
const MetroSignKeyNode MetroSignKeyNode::Undef(kUndefTime, -1, CSignKeyHeavy_Undef);
const MetroChordNode MetroChordNode::Undef(kUndefTime, -1, CHarmAnlsChordForMetro(CHarmAnlsChord_Undef));
const MetroChordCandidatesNode MetroChordCandidatesNode::Undef(kUndefTime, -1, {});
const MetroMusicalContentNode MetroMusicalContentNode::Undef(kUndefTime, -1, eMusicalContentUndef);
const MetroRhythmicContentNode MetroRhythmicContentNode::Undef(kUndefTime, -1, eRhythmicContentUndef);
const MetroMelodyNode MetroMelodyNode::Undef(kUndefTime, -1, CNoteWithLength{CNote(-1, eEnhUndef), 0});
const MetroBassLineNode MetroBassLineNode::Undef(kUndefTime, -1, CNote(-1, eEnhNatural));
const MetroScaleNode MetroScaleNode::Undef(kUndefTime, -1, CScaleHeavy());
const MetroTuningNode MetroTuningNode::Undef(kUndefTime, -1, 0);
const MetroTuningNode MetroTuningNode::Default(0, -1, 440);
const MetroSwingNode MetroSwingNode::Undef(kUndefTime, -1, 0.5);
const MetroSwingNode MetroSwingNode::Default(0, -1, 0.5);
const MetroAudioRMSNode MetroAudioRMSNode::Undef(kUndefTime, -1, 0);
const MetroAudioPeakNode MetroAudioPeakNode::Undef(kUndefTime, -1, 0);
const MetroSegmentNode MetroSegmentNode::Undef(kUndefTime, -1, -1, "none", -1);
const char* const MetroSegmentNode::_defaultSegmentName[3] = {"file", "section", "subsection"};

void MetroBeat::AppendJsonFields(std::ostream& os) const {
  AppendJsonKey(os, sMetroJSONKey_OnsetWeight);
  AppendJsonNumber(os, onsetWeight);
}

void MetroTempoNode::AppendJsonFields(std::ostream& os) const {
  AppendJsonKey(os, sMetroJSONKey_Tempo);
  AppendJsonNumber(os, tempo);
}

void MetroSignTimeNode::AppendJsonFields(std::ostream& os) const {
  AppendJsonKey(os, sMetroJSONKey_SignTime);
  os << '"' << MetroSignatureString(signature) << '"';
}

void MetroSignKeyNode::AppendJsonFields(std::ostream& os) const {
  AppendJsonKey(os, sMetroJSONKey_SignKey);
  signKey.AppendJSONString(os);
}

void MetroChordNode::AppendJsonFields(std::ostream& os) const {
  AppendJsonKey(os, sMetroJSONKey_Chord);
  chord.AppendJSONString(os);
}

// Root and bass are reduced on copying, not in the value constructor: a root given as 14 stays 14
// until the candidate is copied, then becomes 2. Declaring the copy operations also leaves the
// class without a move, so a growing vector comes through here as well.
CMetroChordCandidate::CMetroChordCandidate(const CMetroChordCandidate& other)
    : root(PitchClassOrNone(other.root)),
      chordType(other.chordType),
      bass(PitchClassOrNone(other.bass)),
      confidence(other.confidence) {}

CMetroChordCandidate& CMetroChordCandidate::operator=(const CMetroChordCandidate& other) {
  root = PitchClassOrNone(other.root);
  chordType = other.chordType;
  bass = PitchClassOrNone(other.bass);
  confidence = other.confidence;
  return *this;
}

CSemitones ChordCandidateIntervals(int chordType) {
  switch (chordType) {
    case -10: return {0};
    case 0: return {0, 4, 7};
    case 1: return {0, 3, 7};
    case 2: return {0, 3, 6};
    case 3: return {0, 4, 8};
    case 4: return {0, 2, 7};
    case 5: return {0, 5, 7};
    case 6:
    case 8: return {0, 7};
    case 7: return {0, 4, 7, 10};
    case 9: return {0, 4, 7, 11};
    case 10: return {0, 3, 7, 10};
    case 11: return {0, 3, 7, 11};
    default: return {};
  }
}

CHarmAnlsChordForMetro ChordFromCandidate(const CMetroChordCandidate& candidate) {
  CHarmAnlsChordForMetro chord{CHarmAnlsChord_Undef};
  if (candidate.root < 0) return chord;
  CKeyEnh root{candidate.root, eEnhUndef};
  root.MakeSensefulEnh();
  chord.root = root.pitchClass;
  chord.rootEnh = root.enh;
  // An unlisted type code leaves a chord with a root but no intervals, not an undefined chord.
  chord.intervals = ChordCandidateIntervals(candidate.chordType);
  // Copying has already turned a negative bass into -1, so copied candidates need only this exact
  // test. Root 0, type 7, bass 4 gives {0, 4, 7, 10} over pitch class 4.
  if (candidate.bass != -1) {
    CKeyEnh bass{candidate.bass, eEnhUndef};
    bass.MakeSensefulEnh();
    chord.bass = bass.pitchClass;
    chord.bassEnh = bass.enh;
  }
  return chord;
}

void MetroChordCandidatesNode::AppendJsonFields(std::ostream& os) const {
  AppendJsonKey(os, sMetroJSONKey_ChordCandidates);
  os << '[';
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) os << ',';
    os << '{';
    AppendJsonKey(os, sMetroJSONKey_Chord);
    ChordFromCandidate(candidates[i]).AppendJSONString(os);
    os << ",\"dConfidence\":";
    AppendJsonNumber(os, candidates[i].confidence);
    os << '}';
  }
  os << ']';
}

void MetroMusicalContentNode::AppendJsonFields(std::ostream& os) const {
  AppendJsonKey(os, sMetroJSONKey_MusicalContent);
  os << static_cast<std::int32_t>(musicalContent);
}

void MetroRhythmicContentNode::AppendJsonFields(std::ostream& os) const {
  AppendJsonKey(os, sMetroJSONKey_RhythmicContent);
  // The cast writes the number; without it the stream operator above would print text such as
  // Rhythmic.
  os << static_cast<std::int32_t>(rhythmicContent);
}

void MetroMelodyNode::AppendJsonFields(std::ostream& os) const {
  AppendJsonKey(os, sMetroJSONKey_Melody);
  os << "{\"note\":";
  AppendNoteJsonString(note.note, os);
  os << ", \"length\":";
  AppendJsonNumber(os, note.length);
  os << '}';
}

void MetroBassLineNode::AppendJsonFields(std::ostream& os) const {
  AppendJsonKey(os, sMetroJSONKey_BassLine);
  AppendNoteJsonString(note, os);
}

void MetroScaleNode::AppendJsonFields(std::ostream& os) const {
  AppendJsonKey(os, sMetroJSONKey_Scale);
  scale.AppendJSONString(os);
}

void MetroTuningNode::AppendJsonFields(std::ostream& os) const {
  AppendJsonKey(os, sMetroJSONKey_Tuning);
  AppendJsonNumber(os, tuning);
}

void MetroSwingNode::AppendJsonFields(std::ostream& os) const {
  AppendJsonKey(os, sMetroJSONKey_Swing);
  AppendJsonNumber(os, swing);
}

void MetroAudioRMSNode::AppendJsonFields(std::ostream& os) const {
  AppendJsonKey(os, sMetroJSONKey_AudioRMS);
  AppendJsonNumber(os, level);
}

void MetroAudioPeakNode::AppendJsonFields(std::ostream& os) const {
  AppendJsonKey(os, sMetroJSONKey_AudioPeak);
  AppendJsonNumber(os, level);
}

void MetroSegmentNode::AppendJsonFields(std::ostream& os) const {
  AppendJsonKey(os, sMetroJSONKey_Segment);
  os << "{\"id\":" << id << ",\"level\":" << level << ",\"name\":";
  AppendJsonText(os, name);
  os << ",\"children\":[";
  // Null children are skipped, so the comma hangs on a flag rather than on the index: with a null
  // in front, an index test would put a comma before the first object.
  bool first = true;
  for (const Ptr& child : children) {
    if (!child) continue;
    if (!first) os << ',';
    AppendNodeJsonString(*child, os);
    first = false;
  }
  os << "]}";
}

void AppendNodeJsonString(const MetroInfo& node, std::ostream& os) {
  os << '{';
  AppendJsonKey(os, sMetroJSONKey_Time);
  AppendJsonNumber(os, node.time);
  os << ',';
  AppendJsonKey(os, sMetroJSONKey_Confidence);
  AppendJsonNumber(os, node.confidence);
  os << ',';
  // An override must write at least one member and no leading comma, because the comma after the
  // confidence is already out.
  node.AppendJsonFields(os);
  os << '}';
}

void AppendNoteJsonString(const CNote& note, std::ostream& os) {
  const CChordNamePrefs& prefs = GetCurrentChordNamePrefs();
  os << "{\"name\":";
  // The name follows the current preferences, so the same note can be written differently after
  // they change.
  AppendJsonText(os, note.KeyName(prefs) + note.OctName(prefs));
  os << ",\"nr\":" << note.Number() << ",\"enh\":\"" << note.Enh() << "\"}";
}
