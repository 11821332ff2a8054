/*
 * Checks which object the two factories return for an identifier, without running any analysis.
 * One test looks only at null or non-null, with identifiers at and past both ends of the range;
 * the other casts the result down to its concrete class and, where an expected name is given,
 * compares that too. The objects go straight into smart pointers, so a failed check leaks nothing.
 */
#include "kit/session/strategies.h"

#include <gtest/gtest.h>

#include <memory>

#include "kit/analysis/modules/onset_strategies.h"
#include "kit/beat_tracking/classic/hmm_beat_detector.h"
#include "kit/beat_tracking/classic/midi_beat_hmm.h"
#include "kit/beat_tracking/network/beat_tracker.h"
#include "kit/metre/loop_extraction.h"

namespace {

using AudioAnalyzer = std::unique_ptr<CMetroAnalyzer<CMetroInputModuleModuleSRC>>;

// Takes a plain int so that a test can pass -1 or 5 as easily as a named constant.
AudioAnalyzer Make(int id) { return AudioAnalyzer(CreateAnalyzer(static_cast<MetroTestStrategyIDAudio>(id))); }

TEST(Strategies, FactoryTable) {
  // Strategies come with their own parts of the kit: the classic detector (0
  // and below), the network beat tracker (1), the onset strategies (2, 3) and
  // the loop extraction (4); above 4, none.
  struct Case {
    int id;
    bool made;
  };
  const Case cases[] = {{-1, true}, {0, true}, {1, true}, {2, true}, {3, true}, {4, true}, {5, false}};
  for (const Case& c : cases) EXPECT_EQ(Make(c.id) != nullptr, c.made) << c.id;
  std::unique_ptr<CMetroAnalyzer<CMetroBlockToRBCopyMetroNote>> midi(CreateMidiAnalyzer(kMetroStrategyMidiBeatHMM));
  EXPECT_NE(midi, nullptr);
  EXPECT_EQ(CreateMidiAnalyzer(static_cast<MetroTestStrategyIDMidi>(1)), nullptr);
}

// The strategy behind `id` is an S named `name`.
template <class S>
void ExpectStrategy(int id, const char* name) {
  AudioAnalyzer made = Make(id);
  // A null result casts to null, so a factory that made nothing and one that made another class
  // fail alike.
  const auto* strategy = dynamic_cast<const S*>(made.get());
  // ASSERT leaves only this helper, not the calling test: the name below is not read through null,
  // and the identifiers that follow are still checked.
  ASSERT_NE(strategy, nullptr) << id;
  EXPECT_EQ(strategy->name, name) << id;
}

// Each identifier makes its own strategy, default-constructed.
TEST(Strategies, EachIdentifierMakesItsStrategy) {
  for (const int id : {-1, 0}) {
    AudioAnalyzer classic = Make(id);
    EXPECT_NE(dynamic_cast<CMetroAnalyzerSingleModuleWithHintsAndPostProc*>(classic.get()), nullptr) << id;
  }
  ExpectStrategy<CMetroStrategyBeatTracker>(kMetroStrategyBeatTracker, "DownBeatTrackerTCNHMM");
  ExpectStrategy<CMetroStrategyOnsetDetectionCNN>(kMetroStrategyOnsetDetectionCNN, "OnsetDetectionCNN");
  ExpectStrategy<CMetroStrategyOnsetDetectionCNNOnline>(kMetroStrategyOnsetDetectionCNNOnline,
                                                        "OnsetDetectionCNNOnline");
  ExpectStrategy<CMetroStrategyLoopExtraction>(kMetroStrategyLoopExtraction, "LoopExtraction");
  std::unique_ptr<CMetroAnalyzer<CMetroBlockToRBCopyMetroNote>> midi(CreateMidiAnalyzer(kMetroStrategyMidiBeatHMM));
  EXPECT_NE(dynamic_cast<CMetroMidiBeatHMM*>(midi.get()), nullptr);
}

}  // namespace
