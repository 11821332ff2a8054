#pragma once
// Every constant of the chord and key recogniser in one value: audio and window
// timing for the driver, and the vocabularies, spelling tables and transition
// scores for the post-processor. Built from data compiled into the framework;
// nothing is read from files. A plain value, copied on assignment.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kit/export.h"

namespace CWMachineLearning {

struct CW_EXPORT HarmonyAnalyzerConfiguration {
  // Only chordVocabularySize and chordTransitions are meant to be written; the
  // rest are constants kept as plain fields so that the value copies and assigns.
  // The defaults, built afresh (about 170,000 transition scores) on every call.
  HarmonyAnalyzerConfiguration();

  double sampleRate = 22050.0;                 // Hz of the mono audio given to the network
  std::int64_t audioHopLengthInSamples = 512;  // samples per network output frame
  std::int64_t modelInputLengthInSeconds = 60;
  std::int64_t modelHopLengthInSamples = 1126400;  // between window starts (2200 frames)
  std::int64_t outputOverlapInFrames = 384;        // frames shared by neighbouring windows
  std::int64_t modelInputLengthInSamples = 1323000;
  double audioHopLengthInSeconds = 512.0 / 22050.0;
  std::int64_t chordVocabularySize = 409;
  std::int64_t interpolationValue = 1;  // points inserted between neighbouring beats
  double transitionWeight = 1.0;
  // class -> "root:quality:bass:extension" (class 0 "No Chord")
  std::map<std::int64_t, std::string> chordLookupTable;
  // class -> key name (class 0 "No Key")
  std::map<std::int64_t, std::string> keyLookupTable;
  // key name -> spelling table name ("Flat" or "Sharp")
  std::map<std::string, std::string> keyToScaleLookupTable;
  // spelling table name -> pitch class -> note name
  std::map<std::string, std::map<std::int64_t, std::string>> scaleLookupTable;
  // [previous class][next class]: additive score of the move
  std::vector<std::vector<float>> chordTransitions;
};

}  // namespace CWMachineLearning
