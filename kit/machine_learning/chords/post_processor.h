#pragma once
// PostProcessor: turns the stitched network rows of one analysis into its
// results: the key by majority over the key rows, the chords by a max-sum
// Viterbi search with the configuration's weighted transition scores, dated by
// the segment start times and spelled in the key's note names, repeats dropped.
// One per analysis, used by its task only.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/export.h"
#include "kit/machine_learning/chords/configuration.h"
#include "kit/machine_learning/chords/harmonic_result.h"
#include "kit/machine_learning/chords/output_collector.h"

namespace CWMachineLearning {

// One chord of the decoded sequence.
struct CW_EXPORT IntermediateChord {
  std::int64_t chordID = 0;         // class 0 to 408
  std::int64_t beginInFrames = 0;   // index of its first segment
  double beginInSeconds = -1.0;
  std::int64_t endInFrames = -1;    // index of the segment boundary that ends it
  double endInSeconds = -1.0;
  std::int64_t chordRootID = -1;    // pitch class 0 to 11
  std::int64_t chordBassID = -1;
  std::string chordTypeString;      // the class's entry of chordLookupTable
  std::string kadroChordString = "No Chord";  // the spelled label
};

class CW_EXPORT PostProcessor {
 public:
  PostProcessor(std::vector<double> beatPositions, std::vector<double> downBeatPositions,
                std::vector<double> segmentationPositions, HarmonyAnalyzerConfiguration config);

  // The key result (if any) first, then the chord results in time order. No
  // rows give no results.
  std::vector<HarmonicResult> postProcess(const ModelOutputCollector& collector) const;
  // Rows [rows, key classes]: none, or the one key result at 0.0.
  std::vector<HarmonicResult> makeKeyResults(const ShapedArray& keyRows) const;
  std::vector<HarmonicResult> makeChordResults(const ShapedArray& chordRows,
                                               const std::vector<HarmonicResult>& keyResults) const;
  // One chord per run of equal classes of the best path; ties go to the lowest
  // class. Throws kit::ml::ModelError when the rows are not chordVocabularySize wide.
  std::vector<IntermediateChord> decodeChordPath(const ShapedArray& chordRows) const;
  void assignChordTimes(std::vector<IntermediateChord>& chords) const;
  // Spells with the first key result's table; "Flat" when there is no key result.
  void spellChords(std::vector<IntermediateChord>& chords, const std::vector<HarmonicResult>& keyResults) const;
  // Moves each chord start to the nearest point of the beat grid with
  // `subdivisions` points inserted between neighbouring beats.
  void subdivideBeats(std::vector<IntermediateChord>& chords, std::int64_t subdivisions) const;

  // The entry of `positions` nearest to `time` (the first of equal distances).
  static std::optional<double> nearestPosition(const std::vector<double>& positions, double time);
  // One chord per distinct beginInSeconds (the later replaces the earlier), by start.
  static std::vector<IntermediateChord> uniqueByStart(const std::vector<IntermediateChord>& chords);

  std::vector<double> segmentationPositions;
  std::vector<double> beatPositions;
  std::vector<double> downBeatPositions;
  std::optional<HarmonyAnalyzerConfiguration> config;
  std::string noChordString = "No Chord";
  // The analysed audio, mono at audioRate, when known: a silent segment then leans to
  // No Chord rather than the chord the network answers from its bias.
  std::vector<float> audio;
  double audioRate = 0.0;

 private:
  std::vector<float> weighted_transitions_;  // row-major N x N, W x weight in float
};

// The rows of a list of blocks joined along the row axis.
CW_EXPORT ShapedArray ConcatenateRows(const std::vector<ShapedArray>& blocks);

}  // namespace CWMachineLearning
