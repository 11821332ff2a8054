/*
 * Defines the key strings of the beat HMM's tunable parameters and three preset texts that give
 * values to some of them, and parses such texts. A preset is one string of "name|type = value"
 * entries. BeatHMMSetParams cuts it at commas, equals signs and bars, converts each value to the
 * type the entry names and passes it to a receiver through SetValueForKey. The two KeyValuePairs
 * functions read a different format, one "key: value" pair per line, and return a map of strings
 * without touching any receiver. Both parsers are built on the local Split and Trim helpers, so
 * how Split treats empty pieces decides which malformed entries are skipped.
 */
#include "kit/beat_tracking/classic/beat_hmm_params.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "kit/analysis/framework/metro_base.h"

// The constants ending in Prefix hold the leading part of a family of keys, not a complete key
// with a value of its own.
const char* const sBeatHMMParamPriorPrefix = "Prior";
const char* const sBeatHMMParamPriorTempoMean = "PriorTempoMean";
const char* const sBeatHMMParamPriorTempoStDev = "PriorTempoStDev";
const char* const sBeatHMMParamPriorBeatWindow = "PriorBeatWindow";
const char* const sBeatHMMParamPriorInitialOnBeat = "PriorInitialOnBeat";
const char* const sBeatHMMParamPriorInitialOffBeat = "PriorInitialOffBeat";
// This string starts with "Initial", so a test for the "Prior" prefix does not match it, unlike
// the other keys of this group.
const char* const sBeatHMMParamPriorInitialPriorOther = "InitialPriorOther";
// Every "ObservationMatch" key begins with this prefix too, so code that tells the two families
// apart by prefix has to test the longer one first.
const char* const sBeatHMMParamObservationPrefix = "Observation";
const char* const sBeatHMMParamObservationStepSize = "ObservationStepSize";
const char* const sBeatHMMParamObservationWindowSize = "ObservationWindowSize";
const char* const sBeatHMMParamObservationMatchPrefix = "ObservationMatch";
const char* const sBeatHMMParamObservationMatchMinProb = "ObservationMatchMinProb";
const char* const sBeatHMMParamObservationMatchSigBeat = "ObservationMatchSigBeat";
const char* const sBeatHMMParamObservationMatchSigmaBeatPenalty = "ObservationMatchSigmaBeatPenalty";
const char* const sBeatHMMParamObservationMatchWeightBeatPenalty = "ObservationMatchWeightBeatPenalty";
const char* const sBeatHMMParamObservationMatchSigSubbeat = "ObservationMatchSigSubbeat";
const char* const sBeatHMMParamObservationMatchWeightSubbeat = "ObservationMatchWeightSubbeat";
const char* const sBeatHMMParamObservationMatchSigmaSubbeatPenalty = "ObservationMatchSigmaSubbeatPenalty";
const char* const sBeatHMMParamObservationMatchWeightSubbeatPenalty = "ObservationMatchWeightSubbeatPenalty";
const char* const sBeatHMMParamObservationMatchWeightSwingSubbeat = "ObservationMatchWeightSwingSubbeat";
const char* const sBeatHMMParamObservationMatchSigmaSwingNormalPosPenalty = "ObservationMatchSigmaSwingNormalPosPenalty";
const char* const sBeatHMMParamObservationMatchWeightSwingNormalPosPenalty = "ObservationMatchWeightSwingNormalPosPenalty";
const char* const sBeatHMMParamObservationMatchWeightTriplet = "ObservationMatchWeightTriplet";
const char* const sBeatHMMParamObservationMatchMaxSwingPos = "ObservationMatchMaxSwingPos";
const char* const sBeatHMMParamObservationMatchUseQuarter = "ObservationMatchUseQuarter";
const char* const sBeatHMMParamObservationMatchUseTriplet = "ObservationMatchUseTriplet";
const char* const sBeatHMMParamObservationMatchWeight16Subbeat = "ObservationMatchWeight16Subbeat";
const char* const sBeatHMMParamObservationMatchUse8th = "ObservationMatchUse8th";
const char* const sBeatHMMParamObservationMatchUse16th = "ObservationMatchUse16th";
const char* const sBeatHMMParamObservationMatchHatWeight = "ObservationMatchHatWeight";
const char* const sBeatHMMParamObservationMatchHatWeightSub = "ObservationMatchHatWeightSub";
const char* const sBeatHMMParamObservationMatchSigma16Subbeat = "ObservationMatchSigma16Subbeat";
const char* const sBeatHMMParamObservationMatchSigma16SubSubbeat = "ObservationMatchSigma16SubSubbeat";
const char* const sBeatHMMParamObservationMatchWeight16SubSubbeat = "ObservationMatchWeight16SubSubbeat";
const char* const sBeatHMMParamTransitionPrefix = "Transition";
// The string ends in "Std" although the constant ends in StDev. Preset texts have to spell the
// string, as the classic preset does with "TransitionTempoStd".
const char* const sBeatHMMParamTransitionTempoStDev = "TransitionTempoStd";
const char* const sBeatHMMParamTransitionMinProb = "TransitionMinProb";
// The five state mapping strings carry the "BeatHMMParam" part inside the text itself, and the
// presets write it out in full.
const char* const sBeatHMMParamStateMappingNumPattern = "BeatHMMParamStateMappingNumPattern";
const char* const sBeatHMMParamStateMappingNumTempo = "BeatHMMParamStateMappingNumTempo";
const char* const sBeatHMMParamStateMappingNumPos = "BeatHMMParamStateMappingNumPos";
const char* const sBeatHMMParamStateMappingMinTempo = "BeatHMMParamStateMappingMinTempo";
const char* const sBeatHMMParamStateMappingMaxTempo = "BeatHMMParamStateMappingMaxTempo";
const char* const sBeatHMMParamPostProcPrefix = "PostProc";
const char* const sBeatHMMParamPostProcOffbeatEnergyThresh = "PostProcOffbeatEnergyThresh";
const char* const sBeatHMMParamPostProcCorrectDoubleMinThresh = "PostProcCorrectDoubleMinThresh";
const char* const sBeatHMMParamPostProcCorrectDoubleMaxThresh = "PostProcCorrectDoubleMaxThresh";
const char* const sBeatHMMParamPostProcCorrectHalfThresh = "PostProcCorrectHalfThresh";
const char* const sBeatHMMParamPostProcCorrectHalfFactor = "PostProcCorrectHalfFactor";
const char* const sBeatHMMParamPostProcBeatWindow = "PostProcBeatWindow";
const char* const sBeatHMMParamOnsetFilterPrefix = "OnsetFilter";
const char* const sBeatHMMParamOnsetFilterDistLeft = "OnsetFilterDistLeft";
const char* const sBeatHMMParamOnsetFilterDistRight = "OnsetFilterDistRight";
const char* const sBeatHMMParamTransientPrefix = "TransientModule";
const char* const sBeatHMMParamTransientFactor = "TransientModuleFactor";
// This string begins with "Transients", so it does not match the "TransientModule" prefix two
// lines up.
const char* const sBeatHMMParamTransientUseAmplitude = "TransientsWithAmplitude";
// It is also the beginning of the "OnsetsFluxFFT" and "OnsetsFluxPeaks" families, so a match on it
// alone does not say which of them a key belongs to.
const char* const sBeatHMMParamOnsetsFluxPrefix = "OnsetsFlux";
const char* const sBeatHMMParamOnsetsFluxFFTPrefix = "OnsetsFluxFFT";
const char* const sBeatHMMParamOnsetsFluxFFTHopSize = "OnsetsFluxFFTHopSize";
const char* const sBeatHMMParamOnsetsFluxFFTSpectrumLength = "OnsetsFluxFFTSpectrumLength";
const char* const sBeatHMMParamOnsetsFluxSpecMinIdx = "OnsetsFluxSpecMinIdx";
const char* const sBeatHMMParamOnsetsFluxSpecSize = "OnsetsFluxSpecSize";
const char* const sBeatHMMParamOnsetsFluxPeaksPrefix = "OnsetsFluxPeaks";
const char* const sBeatHMMParamOnsetsFluxPeaksM = "OnsetsFluxPeaksM";
const char* const sBeatHMMParamOnsetsFluxPeaksW = "OnsetsFluxPeaksW";
const char* const sBeatHMMParamOnsetsFluxPeaksDelta = "OnsetsFluxPeaksDelta";
const char* const sBeatHMMParamOnsetsFluxPeaksAlpha = "OnsetsFluxPeaksAlpha";

// Lists the constants above in the same order, family prefixes included. It copies their pointers,
// so it has to stay below them, and nothing ties the two lists together: a new key must be added
// in both places.
const char* const kBeatHMMParamNames[] = {
    sBeatHMMParamPriorPrefix,
    sBeatHMMParamPriorTempoMean,
    sBeatHMMParamPriorTempoStDev,
    sBeatHMMParamPriorBeatWindow,
    sBeatHMMParamPriorInitialOnBeat,
    sBeatHMMParamPriorInitialOffBeat,
    sBeatHMMParamPriorInitialPriorOther,
    sBeatHMMParamObservationPrefix,
    sBeatHMMParamObservationStepSize,
    sBeatHMMParamObservationWindowSize,
    sBeatHMMParamObservationMatchPrefix,
    sBeatHMMParamObservationMatchMinProb,
    sBeatHMMParamObservationMatchSigBeat,
    sBeatHMMParamObservationMatchSigmaBeatPenalty,
    sBeatHMMParamObservationMatchWeightBeatPenalty,
    sBeatHMMParamObservationMatchSigSubbeat,
    sBeatHMMParamObservationMatchWeightSubbeat,
    sBeatHMMParamObservationMatchSigmaSubbeatPenalty,
    sBeatHMMParamObservationMatchWeightSubbeatPenalty,
    sBeatHMMParamObservationMatchWeightSwingSubbeat,
    sBeatHMMParamObservationMatchSigmaSwingNormalPosPenalty,
    sBeatHMMParamObservationMatchWeightSwingNormalPosPenalty,
    sBeatHMMParamObservationMatchWeightTriplet,
    sBeatHMMParamObservationMatchMaxSwingPos,
    sBeatHMMParamObservationMatchUseQuarter,
    sBeatHMMParamObservationMatchUseTriplet,
    sBeatHMMParamObservationMatchWeight16Subbeat,
    sBeatHMMParamObservationMatchUse8th,
    sBeatHMMParamObservationMatchUse16th,
    sBeatHMMParamObservationMatchHatWeight,
    sBeatHMMParamObservationMatchHatWeightSub,
    sBeatHMMParamObservationMatchSigma16Subbeat,
    sBeatHMMParamObservationMatchSigma16SubSubbeat,
    sBeatHMMParamObservationMatchWeight16SubSubbeat,
    sBeatHMMParamTransitionPrefix,
    sBeatHMMParamTransitionTempoStDev,
    sBeatHMMParamTransitionMinProb,
    sBeatHMMParamStateMappingNumPattern,
    sBeatHMMParamStateMappingNumTempo,
    sBeatHMMParamStateMappingNumPos,
    sBeatHMMParamStateMappingMinTempo,
    sBeatHMMParamStateMappingMaxTempo,
    sBeatHMMParamPostProcPrefix,
    sBeatHMMParamPostProcOffbeatEnergyThresh,
    sBeatHMMParamPostProcCorrectDoubleMinThresh,
    sBeatHMMParamPostProcCorrectDoubleMaxThresh,
    sBeatHMMParamPostProcCorrectHalfThresh,
    sBeatHMMParamPostProcCorrectHalfFactor,
    sBeatHMMParamPostProcBeatWindow,
    sBeatHMMParamOnsetFilterPrefix,
    sBeatHMMParamOnsetFilterDistLeft,
    sBeatHMMParamOnsetFilterDistRight,
    sBeatHMMParamTransientPrefix,
    sBeatHMMParamTransientFactor,
    sBeatHMMParamTransientUseAmplitude,
    sBeatHMMParamOnsetsFluxPrefix,
    sBeatHMMParamOnsetsFluxFFTPrefix,
    sBeatHMMParamOnsetsFluxFFTHopSize,
    sBeatHMMParamOnsetsFluxFFTSpectrumLength,
    sBeatHMMParamOnsetsFluxSpecMinIdx,
    sBeatHMMParamOnsetsFluxSpecSize,
    sBeatHMMParamOnsetsFluxPeaksPrefix,
    sBeatHMMParamOnsetsFluxPeaksM,
    sBeatHMMParamOnsetsFluxPeaksW,
    sBeatHMMParamOnsetsFluxPeaksDelta,
    sBeatHMMParamOnsetsFluxPeaksAlpha,
};

// The span refers to the static array, so it stays valid for the whole run and callers need not
// copy it.
std::span<const char* const> BeatHMMParamNames() { return kBeatHMMParamNames; }

// Entries joined by a comma and twelve spaces, as the presets were always written.
const char* const sBeatHMMPresetClassic =
    "ObservationMatchSigBeat|float = 0.01,            "
    "ObservationMatchSigSubbeat|float = 0.01,            "
    "ObservationMatchWeightSubbeat|float = 0.05,            "
    "ObservationMatchMinProb|float = 0.0001,            "
    "TransitionTempoStd|float = 2.0,            "
    "TransitionMinProb|float = 0.0004,            "
    "ObservationMatchMaxSwingPos|float = 0.66,            "
    "BeatHMMParamStateMappingNumPattern|int = 5,            "
    "OnsetFilterDistLeft|float = 0.3,            "
    "OnsetFilterDistRight|float = 0.2";

// The MIDI beat HMM's and the onset-list analysis's presets share their HMM entries.
#define CW_ONSET_HMM_ENTRIES                              \
  "ObservationMatchSigBeat|float = 0.03,            "     \
  "ObservationMatchSigSubbeat|float = 0.03,            "  \
  "ObservationMatchWeightSubbeat|float = 0.2,            " \
  "ObservationMatchMinProb|float = 0.0001,            "   \
  "TransitionTempoStd|float = 1.5,            "           \
  "ObservationMatchMaxSwingPos|float = 0.66,            " \
  "BeatHMMParamStateMappingNumPattern|int = 4"

// The shared entries end without a comma, so this text supplies the separator itself before it
// adds the two onset filter distances.
const char* const sBeatHMMPresetMidi = CW_ONSET_HMM_ENTRIES
    ",            "
    "OnsetFilterDistLeft|float = 0.3,            "
    "OnsetFilterDistRight|float = 0.5";

// The shared entries alone: a receiver given this preset gets no onset filter distances from it
// and keeps whatever it had.
const char* const sBeatHMMPresetOnsets = CW_ONSET_HMM_ENTRIES;

#undef CW_ONSET_HMM_ENTRIES

namespace {

// Pieces as a delimited stream read yields them: none for an empty text, no
// empty last piece after a trailing delimiter, an empty piece between two.
std::vector<std::string> Split(std::string_view text, char delimiter) {
  std::vector<std::string> pieces;
  // The stream needs a std::string, so the view is copied; the view itself need not be
  // null-terminated.
  std::istringstream in{std::string(text)};
  std::string piece;
  while (std::getline(in, piece, delimiter)) pieces.push_back(piece);
  return pieces;
}

// Strips every leading and trailing character found in `blanks` and keeps those in the middle.
std::string Trim(const std::string& s, std::string_view blanks) {
  const auto first = s.find_first_not_of(blanks);
  // Empty text or nothing but blanks gives an empty string. Past this check a non-blank character
  // exists, so the search from the end must succeed.
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(blanks);
  // For "  ab " first is 2 and last is 3, so two characters are taken from index 2.
  return s.substr(first, last - first + 1);
}

}  // namespace

// Applies the entries in text order. Incomplete entries and unknown types are skipped, while a
// value that does not parse ends the loop; entries applied before that stay applied. The
// receiver's return value is ignored, so a refused key does not stop the rest.
void BeatHMMSetParams(std::string_view preset, CMetroBase& receiver) {
  for (const std::string& entry : Split(preset, ',')) {
    // For "   ObservationMatchSigBeat|float = 0.03" the left side is "
    // ObservationMatchSigBeat|float " and the value " 0.03". Trimming then yields the name
    // "ObservationMatchSigBeat" and the type "float", which also removes the padding that follows
    // each comma.
    const std::vector<std::string> sides = Split(entry, '=');
    // Split returns no pieces for empty text, hence the size checks before each index.
    const std::string left = sides.empty() ? std::string() : sides[0];
    const std::string value = sides.size() > 1 ? sides[1] : std::string();
    const std::vector<std::string> nameAndType = Split(left, '|');
    const std::string name = nameAndType.empty() ? std::string() : Trim(nameAndType[0], " \t\n");
    const std::string type = nameAndType.size() > 1 ? Trim(nameAndType[1], " \t\n") : std::string();
    // "Name|int =" has no second piece and is skipped here. A value of spaces alone is not empty,
    // so it goes on to the conversion, which throws and ends the loop.
    if (name.empty() || value.empty()) continue;
    try {
      if (type == "int") {
        // stoi skips the leading space left by the split and stops at the first character that is
        // not part of the integer, so " 4 " gives 4 and "4.7" would give 4 as well.
        const int v = std::stoi(value);
        // The receiver gets an untyped pointer, so the type written in the preset must match what
        // it reads for that key: an int here, a double for "float". The pointer is good only
        // during the call, since `v` ends with this block.
        receiver.SetValueForKey(name.c_str(), &v);
      } else if (type == "float") {
        // "float" in a preset means a double here; a receiver that read a float through this
        // pointer would get a wrong value.
        const double v = std::stod(value);
        receiver.SetValueForKey(name.c_str(), &v);
      }
    } catch (const std::logic_error&) {
      // Not a number (or out of range): the rest of the preset is not applied.
      return;
    }
  }
}

// Returns the pairs sorted by key. When a key occurs twice, the later line wins.
std::map<std::string, std::string> KeyValuePairsFromStream(std::istream& in) {
  // Quotes and closing punctuation count as blanks, so a line such as "Tempo": "120.5", yields the
  // key Tempo and the value 120.5; the point inside the number is kept.
  constexpr std::string_view kBlanks = " \t\n,;.\"";
  std::map<std::string, std::string> pairs;
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> pieces = Split(line, ':');
    // Lines without a colon, with nothing after it, or with a further colon inside the value (such
    // as "Start: 12:30", three pieces) are ignored.
    if (pieces.size() != 2) continue;
    pairs[Trim(pieces[0], kBlanks)] = Trim(pieces[1], kBlanks);
  }
  return pairs;
}

// A file that cannot be opened gives an empty map, which the caller cannot tell from a file that
// holds no pairs.
std::map<std::string, std::string> KeyValuePairsFromFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  return KeyValuePairsFromStream(in);
}
