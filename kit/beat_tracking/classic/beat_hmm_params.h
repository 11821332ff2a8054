#pragma once
// The parameter vocabulary of the kit's beat HMMs (the streaming beat HMM, the
// classic onset detector and the MIDI beat HMM): the exported parameter names,
// the three built-in presets and the one preset parser their SetParams share.
//
// A preset is a text of entries separated by ",", each "name|type=value":
// type "int" delivers a pointer to a 32-bit int, type "float" a pointer to a
// double, to the receiver's SetValueForKey. Spaces, tabs and line feeds around
// name and type do not count. Flags are given as "int" 0 or 1.
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <istream>

#include "kit/export.h"

class CMetroBase;

// Parameter names, one exported constant each. The prefixes route a name to
// the component that keeps it: "Prior" to the prior model, "Observation" to the
// observation model, "Transition" to the stream, "OnsetFilter" and
// "TransientModule" to the classic detector's modules.
CW_EXPORT extern const char* const sBeatHMMParamPriorPrefix;
CW_EXPORT extern const char* const sBeatHMMParamPriorTempoMean;
CW_EXPORT extern const char* const sBeatHMMParamPriorTempoStDev;
CW_EXPORT extern const char* const sBeatHMMParamPriorBeatWindow;
CW_EXPORT extern const char* const sBeatHMMParamPriorInitialOnBeat;
CW_EXPORT extern const char* const sBeatHMMParamPriorInitialOffBeat;
CW_EXPORT extern const char* const sBeatHMMParamPriorInitialPriorOther;
CW_EXPORT extern const char* const sBeatHMMParamObservationPrefix;
CW_EXPORT extern const char* const sBeatHMMParamObservationStepSize;
CW_EXPORT extern const char* const sBeatHMMParamObservationWindowSize;
CW_EXPORT extern const char* const sBeatHMMParamObservationMatchPrefix;
CW_EXPORT extern const char* const sBeatHMMParamObservationMatchMinProb;
CW_EXPORT extern const char* const sBeatHMMParamObservationMatchSigBeat;
CW_EXPORT extern const char* const sBeatHMMParamObservationMatchSigmaBeatPenalty;
CW_EXPORT extern const char* const sBeatHMMParamObservationMatchWeightBeatPenalty;
CW_EXPORT extern const char* const sBeatHMMParamObservationMatchSigSubbeat;
CW_EXPORT extern const char* const sBeatHMMParamObservationMatchWeightSubbeat;
CW_EXPORT extern const char* const sBeatHMMParamObservationMatchSigmaSubbeatPenalty;
CW_EXPORT extern const char* const sBeatHMMParamObservationMatchWeightSubbeatPenalty;
CW_EXPORT extern const char* const sBeatHMMParamObservationMatchWeightSwingSubbeat;
CW_EXPORT extern const char* const sBeatHMMParamObservationMatchSigmaSwingNormalPosPenalty;
CW_EXPORT extern const char* const sBeatHMMParamObservationMatchWeightSwingNormalPosPenalty;
CW_EXPORT extern const char* const sBeatHMMParamObservationMatchWeightTriplet;
CW_EXPORT extern const char* const sBeatHMMParamObservationMatchMaxSwingPos;
CW_EXPORT extern const char* const sBeatHMMParamObservationMatchUseQuarter;
CW_EXPORT extern const char* const sBeatHMMParamObservationMatchUseTriplet;
CW_EXPORT extern const char* const sBeatHMMParamObservationMatchWeight16Subbeat;
CW_EXPORT extern const char* const sBeatHMMParamObservationMatchUse8th;
CW_EXPORT extern const char* const sBeatHMMParamObservationMatchUse16th;
CW_EXPORT extern const char* const sBeatHMMParamObservationMatchHatWeight;
CW_EXPORT extern const char* const sBeatHMMParamObservationMatchHatWeightSub;
CW_EXPORT extern const char* const sBeatHMMParamObservationMatchSigma16Subbeat;
CW_EXPORT extern const char* const sBeatHMMParamObservationMatchSigma16SubSubbeat;
CW_EXPORT extern const char* const sBeatHMMParamObservationMatchWeight16SubSubbeat;
CW_EXPORT extern const char* const sBeatHMMParamTransitionPrefix;
CW_EXPORT extern const char* const sBeatHMMParamTransitionTempoStDev;
CW_EXPORT extern const char* const sBeatHMMParamTransitionMinProb;
CW_EXPORT extern const char* const sBeatHMMParamStateMappingNumPattern;
CW_EXPORT extern const char* const sBeatHMMParamStateMappingNumTempo;
CW_EXPORT extern const char* const sBeatHMMParamStateMappingNumPos;
CW_EXPORT extern const char* const sBeatHMMParamStateMappingMinTempo;
CW_EXPORT extern const char* const sBeatHMMParamStateMappingMaxTempo;
CW_EXPORT extern const char* const sBeatHMMParamPostProcPrefix;
CW_EXPORT extern const char* const sBeatHMMParamPostProcOffbeatEnergyThresh;
CW_EXPORT extern const char* const sBeatHMMParamPostProcCorrectDoubleMinThresh;
CW_EXPORT extern const char* const sBeatHMMParamPostProcCorrectDoubleMaxThresh;
CW_EXPORT extern const char* const sBeatHMMParamPostProcCorrectHalfThresh;
CW_EXPORT extern const char* const sBeatHMMParamPostProcCorrectHalfFactor;
CW_EXPORT extern const char* const sBeatHMMParamPostProcBeatWindow;
CW_EXPORT extern const char* const sBeatHMMParamOnsetFilterPrefix;
CW_EXPORT extern const char* const sBeatHMMParamOnsetFilterDistLeft;
CW_EXPORT extern const char* const sBeatHMMParamOnsetFilterDistRight;
CW_EXPORT extern const char* const sBeatHMMParamTransientPrefix;
CW_EXPORT extern const char* const sBeatHMMParamTransientFactor;
CW_EXPORT extern const char* const sBeatHMMParamTransientUseAmplitude;
CW_EXPORT extern const char* const sBeatHMMParamOnsetsFluxPrefix;
CW_EXPORT extern const char* const sBeatHMMParamOnsetsFluxFFTPrefix;
CW_EXPORT extern const char* const sBeatHMMParamOnsetsFluxFFTHopSize;
CW_EXPORT extern const char* const sBeatHMMParamOnsetsFluxFFTSpectrumLength;
CW_EXPORT extern const char* const sBeatHMMParamOnsetsFluxSpecMinIdx;
CW_EXPORT extern const char* const sBeatHMMParamOnsetsFluxSpecSize;
CW_EXPORT extern const char* const sBeatHMMParamOnsetsFluxPeaksPrefix;
CW_EXPORT extern const char* const sBeatHMMParamOnsetsFluxPeaksM;
CW_EXPORT extern const char* const sBeatHMMParamOnsetsFluxPeaksW;
CW_EXPORT extern const char* const sBeatHMMParamOnsetsFluxPeaksDelta;
CW_EXPORT extern const char* const sBeatHMMParamOnsetsFluxPeaksAlpha;

// All 66 names above, in declaration order.
CW_EXPORT std::span<const char* const> BeatHMMParamNames();

// Built-in presets: the classic onset detector's (applied by its constructor,
// 479 characters), the MIDI beat HMM's and the onset-list beat analysis's.
CW_EXPORT extern const char* const sBeatHMMPresetClassic;
CW_EXPORT extern const char* const sBeatHMMPresetMidi;
CW_EXPORT extern const char* const sBeatHMMPresetOnsets;

// Applies `preset` to `receiver`, entry by entry in order, through
// receiver.SetValueForKey (what the receiver answers is not looked at). Entries
// with an empty name or value, without "=" or "|", or with a type other than
// "int" or "float" (case matters) are skipped. A value that does not begin with
// a number, or an int outside 32 bits, ends the preset at that entry without
// an error: the entries before it stay applied. Not thread-safe with respect to
// the receiver; call before the receiver starts analysing.
CW_EXPORT void BeatHMMSetParams(std::string_view preset, CMetroBase& receiver);

// The "key: value" pairs of a text: each line split at ":" must give exactly
// two pieces; key and value are trimmed of spaces, tabs, line feeds, ",", ";",
// "." and double quotes at both ends; a later key replaces an earlier one.
// Other lines contribute nothing.
CW_EXPORT std::map<std::string, std::string> KeyValuePairsFromStream(std::istream& in);
// The same for a file; a file that cannot be opened gives an empty map.
CW_EXPORT std::map<std::string, std::string> KeyValuePairsFromFile(const std::string& path);
