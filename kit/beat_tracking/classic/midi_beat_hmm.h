#pragma once
// CMetroMidiBeatHMM ("MidiBeatHMM"): beats in a stream of MIDI notes. Each
// note becomes an onset weighted by the note's weight; a masking filter thins
// them and the streaming beat HMM decodes them. While notes arrive it can
// publish preliminary beats; at the end it writes beats, swing, onsets, the
// tempo list (folded into 75 to 150 BPM), 4/4 and the first downbeat, moved
// onto the caller's beat hints when there are any.
//
// It is the analyser CreateMidiAnalyzer(2) makes (a ring of 2^12 notes).
// Life: construct, SetValueForKey / SetHints, Init (Setup), notes written
// with processing passes, the final job (PostProcess), CurrentResult. All
// calls on the analyser's queue, one at a time.
#include <cstdint>
#include <iosfwd>
#include <string_view>
#include <vector>

#include "kit/analysis/framework/analyzer.h"
#include "kit/analysis/framework/metro_base.h"
#include "kit/analysis/modules/onset_picking.h"
#include "kit/beat_tracking/classic/beat_hmm_stream.h"
#include "kit/export.h"
#include "kit/result_model/analyzer_hints.h"
#include "kit/result_model/metro_result.h"

// One onset per note: time = note time, confidence -1, weight = note weight.
CW_EXPORT std::vector<MetroBeat> OnsetsFromNotes(const std::vector<MetroNote>& notes);
// "(time, length, value, weight)".
CW_EXPORT std::ostream& operator<<(std::ostream& os, const MetroNote& note);

// Reads the note ring and turns each block of notes into onsets for its delegate.
class CW_EXPORT CMetroOnsetExtraction : public CMetroRBOutputModule<MetroNote> {
 public:
  void Prepare() override;
  // Raises latestEnd to the last note's end, hands the block's onsets to the
  // delegate (as the context pointer, a std::vector<MetroBeat>*) and returns `frames`.
  std::int64_t ProcessBlock(const MetroNote* notes, std::int64_t frames, int dimensions, std::int64_t stride,
                            bool last) override;
  std::int64_t MinReadChunkSize() const override { return 1; }
  std::int64_t MaxReadChunkSize() const override { return 16'777'216; }

  std::vector<MetroBeat> onsets;  // the current block's
  double latestEnd = 0.0;         // seconds
  Delegate* delegate = nullptr;   // not owned
};

// With at least two beats: a beat at 0 in front when the beat extrapolated
// before the first (2 x first - second) lies in (-0.02, 0). True when added.
CW_EXPORT bool InsertBeatAtZeroWhenExtrapolatedJustBefore(std::vector<MetroBeat>& beats);

class CW_EXPORT CMetroMidiBeatHMM : public CMetroBase,
                                    public CMetroAnalyzer<CMetroBlockToRBCopyMetroNote>,
                                    public CMetroRBOutputModule<MetroNote>::Delegate {
 public:
  // log2RingSize: the note ring holds 2^log2RingSize notes.
  explicit CMetroMidiBeatHMM(int log2RingSize);
  ~CMetroMidiBeatHMM() override;

  // "CWMetroPreliminaryBeats" (bool); "Prior…", "Observation…", "Transition…"
  // and "BeatHMMParamStateMappingNumPattern" to the beat HMM;
  // "OnsetFilterDistLeft" and "OnsetFilterDistRight" (doubles) to the filter
  // (no other "OnsetFilter…" key); "CWMetroIgnoreOnsetsBeforeTime" (double).
  int SetValueForKey(const char* key, const void* value) override;
  void SetParams(std::string_view preset);
  void SetHints(const CMetroAnalyzerHints& newHints) override;
  void Setup(Ring& ring) override;
  bool ProcessOneIteration() override;
  void PostProcess() override;
  CMetroResult& CurrentResult() override { return result; }
  std::int64_t InputBlockFrames() const override { return 1; }
  // The extraction module's onsets: filtered, decoded, maybe published.
  void NewResultsAvailable(CMetroRBOutputModule<MetroNote>* module, void* context) override;

  CMetroOnsetExtraction onsetExtraction;
  CMetroModuleOnsetFilter onsetFilter;
  CMetroBeatHMM_Stream beatHMM;
  bool preliminaryBeats = true;
  bool clampTempo = true;
  CMetroResult result;
  CMetroAnalyzerHints hints;

 private:
  std::size_t onsetsHandedOver_ = 0;
  double lastReport_ = -1e300;
};
