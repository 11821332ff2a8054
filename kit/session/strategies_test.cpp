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

// Each identifier makes its own strategy, default-constructed.
TEST(Strategies, EachIdentifierMakesItsStrategy) {
  for (const int id : {-1, 0}) {
    AudioAnalyzer classic = Make(id);
    EXPECT_NE(dynamic_cast<CMetroAnalyzerSingleModuleWithHintsAndPostProc*>(classic.get()), nullptr) << id;
  }
  AudioAnalyzer tracker = Make(kMetroStrategyBeatTracker);
  auto* network = dynamic_cast<CMetroStrategyBeatTracker*>(tracker.get());
  ASSERT_NE(network, nullptr);
  EXPECT_EQ(network->name, "DownBeatTrackerTCNHMM");
  AudioAnalyzer offline = Make(kMetroStrategyOnsetDetectionCNN);
  auto* onsets = dynamic_cast<CMetroStrategyOnsetDetectionCNN*>(offline.get());
  ASSERT_NE(onsets, nullptr);
  EXPECT_EQ(onsets->name, "OnsetDetectionCNN");
  AudioAnalyzer online = Make(kMetroStrategyOnsetDetectionCNNOnline);
  auto* streaming = dynamic_cast<CMetroStrategyOnsetDetectionCNNOnline*>(online.get());
  ASSERT_NE(streaming, nullptr);
  EXPECT_EQ(streaming->name, "OnsetDetectionCNNOnline");
  AudioAnalyzer loops = Make(kMetroStrategyLoopExtraction);
  auto* extraction = dynamic_cast<CMetroStrategyLoopExtraction*>(loops.get());
  ASSERT_NE(extraction, nullptr);
  EXPECT_EQ(extraction->name, "LoopExtraction");
  std::unique_ptr<CMetroAnalyzer<CMetroBlockToRBCopyMetroNote>> midi(CreateMidiAnalyzer(kMetroStrategyMidiBeatHMM));
  EXPECT_NE(dynamic_cast<CMetroMidiBeatHMM*>(midi.get()), nullptr);
}

}  // namespace
