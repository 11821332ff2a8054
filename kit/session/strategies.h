#pragma once
// The analysis strategies by identifier: the factories the session and the
// entry points make their analysers with. The framework (analyzer.h) knows the
// analyser template only; which strategy stands behind an identifier is
// decided here, on the floor above every strategy's folder.
//
// Audio strategies: 0 and every negative id the classic beat detector
// (kit/beat_tracking/classic/hmm_beat_detector.h), 1 the network beat tracker
// (kit/beat_tracking/network/beat_tracker.h), 2 and 3 the onset detectors
// (kit/analysis/modules/onset_strategies.h), 4 the loop extraction
// (kit/metre/loop_extraction.h); above 4 none. MIDI strategies: 2 the MIDI
// beat HMM (kit/beat_tracking/classic/midi_beat_hmm.h); none otherwise.
#include "kit/analysis/framework/analyzer.h"
#include "kit/export.h"

// Strategy identifiers of CreateAnalyzer.
enum MetroTestStrategyIDAudio : int {
  kMetroStrategyClassicBeatDetector = 0,  // 0 and every negative id
  kMetroStrategyBeatTracker = 1,
  kMetroStrategyOnsetDetectionCNN = 2,
  kMetroStrategyOnsetDetectionCNNOnline = 3,
  kMetroStrategyLoopExtraction = 4,
};
enum MetroTestStrategyIDMidi : int {
  kMetroStrategyMidiBeatHMM = 2,
};

// A new analyser for the strategy, owned by the caller (4: the loop extraction
// strategy with no options set); null above 4.
CW_EXPORT CMetroAnalyzer<CMetroInputModuleModuleSRC>* CreateAnalyzer(MetroTestStrategyIDAudio id);
// A new MIDI analyser for 2 (the MIDI beat HMM); null otherwise.
CW_EXPORT CMetroAnalyzer<CMetroBlockToRBCopyMetroNote>* CreateMidiAnalyzer(MetroTestStrategyIDMidi id);
