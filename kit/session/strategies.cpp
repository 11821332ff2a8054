/*
 * Turns a strategy identifier into a newly allocated analyser through plain comparisons, one
 * function for audio and one for MIDI, with null for an identifier that has no strategy.
 */
#include "kit/session/strategies.h"

#include "kit/analysis/modules/onset_strategies.h"
#include "kit/beat_tracking/classic/hmm_beat_detector.h"
#include "kit/beat_tracking/classic/midi_beat_hmm.h"
#include "kit/beat_tracking/network/beat_tracker.h"
#include "kit/metre/loop_extraction.h"

CMetroAnalyzer<CMetroInputModuleModuleSRC>* CreateAnalyzer(MetroTestStrategyIDAudio id) {
  // Above 4 there is none.
  if (id == kMetroStrategyBeatTracker) return new CMetroStrategyBeatTracker();
  if (id == kMetroStrategyOnsetDetectionCNN) return new CMetroStrategyOnsetDetectionCNN();
  if (id == kMetroStrategyOnsetDetectionCNNOnline) return new CMetroStrategyOnsetDetectionCNNOnline();
  if (id == kMetroStrategyLoopExtraction) return new CMetroStrategyLoopExtraction();
  // Less-or-equal takes in the negative ids: the enum is based on int, so -3 is a valid value and
  // gets the same analyser as 0. Positive ids that matched nothing above fall through to null.
  if (id <= kMetroStrategyClassicBeatDetector) return new CMetroAnalyzerSingleModuleWithHintsAndPostProc();
  return nullptr;
}

CMetroAnalyzer<CMetroBlockToRBCopyMetroNote>* CreateMidiAnalyzer(MetroTestStrategyIDMidi id) {
  if (id == kMetroStrategyMidiBeatHMM) return new CMetroMidiBeatHMM(12);
  return nullptr;
}
