/*
 * Turns a stream of timed, weighted notes into beats. Each block read from the ring becomes
 * onsets, which arrive in NewResultsAvailable, pass the masking filter and go on to the beat HMM;
 * a count of onsets already handed over keeps any from being sent twice. PostProcess does the same
 * for onsets still undecided, decodes the beats and derives the rest of the result from them.
 * Setup has to come before processing, because it connects the extraction to the ring and to this
 * object.
 */
#include "kit/beat_tracking/classic/midi_beat_hmm.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include "kit/beat_tracking/classic/beat_hmm_params.h"
#include "kit/beat_tracking/classic/hmm_beat_detector.h"
#include "kit/result_model/beat_list.h"
#include "kit/result_model/downbeat_iterator.h"
#include "kit/result_model/result_tempo.h"
#include "kit/result_model/tempo_curve.h"

namespace {

constexpr double kMinDuration = 1.0;  // seconds of notes below which nothing is analysed
constexpr double kSnapTolerance = 0.04;
constexpr double kOnsetWeightWindow = 0.25;

bool StartsWith(const char* key, const char* prefix) { return std::strncmp(key, prefix, std::strlen(prefix)) == 0; }

double NearestBeatTime(const std::vector<MetroBeat>& beats, double time, double fallback) {
  const auto it = NearestBeat(beats.cbegin(), beats.cend(), time);
  return it == beats.cend() ? fallback : it->time;
}

}  // namespace

std::vector<MetroBeat> OnsetsFromNotes(const std::vector<MetroNote>& notes) {
  std::vector<MetroBeat> onsets;
  onsets.reserve(notes.size());
  for (const MetroNote& n : notes) onsets.emplace_back(n.time, -1.0, n.weight);
  return onsets;
}

std::ostream& operator<<(std::ostream& os, const MetroNote& note) {
  return os << "(" << note.time << ", " << note.length << ", " << note.value << ", " << note.weight << ")";
}

void CMetroOnsetExtraction::Prepare() {
  onsets.clear();
  latestEnd = 0.0;
}

std::int64_t CMetroOnsetExtraction::ProcessBlock(const MetroNote* notes, std::int64_t frames, int /*dimensions*/,
                                                 std::int64_t /*stride*/, bool /*last*/) {
  if (frames <= 0) return frames;
  latestEnd = std::max(latestEnd, notes[frames - 1].time + notes[frames - 1].length);
  for (std::int64_t i = 0; i < frames; ++i) onsets.emplace_back(notes[i].time, -1.0, notes[i].weight);
  if (delegate != nullptr) delegate->NewResultsAvailable(this, &onsets);
  // The delegate was given a pointer to this vector, so its contents are good only during the
  // call; a delegate that needs them later has to copy them.
  onsets.clear();
  return frames;
}

bool InsertBeatAtZeroWhenExtrapolatedJustBefore(std::vector<MetroBeat>& beats) {
  if (beats.size() < 2) return false;
  // Beats at 0.49 and 0.99 give -0.01, so a beat is added at 0. Beats at 0.5 and 1.0 give exactly
  // 0 and add nothing.
  const double c = 2 * beats[0].time - beats[1].time;
  if (!(c > -0.02 && c < 0.0)) return false;
  beats.insert(beats.begin(), MetroBeat(0.0, -1.0, 1.0));
  return true;
}

CMetroMidiBeatHMM::CMetroMidiBeatHMM(int log2RingSize)
    : CMetroBase("MidiBeatHMM"), onsetFilter(0.4, 0.45, 0.03), result(0.0, false) {
  SetRingLog2Size(log2RingSize);
  SetParams(sBeatHMMPresetMidi);
  // Slightly below zero so that a note at time 0 is not ignored. Set after the preset, so this
  // value holds whatever the preset brings.
  onsetFilter.minimumTime = -0.01;
  beatHMM.SetLookback(1200);
}

CMetroMidiBeatHMM::~CMetroMidiBeatHMM() {
  // Queued jobs touch the members, which die before the base.
  WaitForJobs();
}

void CMetroMidiBeatHMM::SetParams(std::string_view preset) { BeatHMMSetParams(preset, *this); }

int CMetroMidiBeatHMM::SetValueForKey(const char* key, const void* value) {
  if (key == nullptr) return kKeyUnknown;
  if (std::strcmp(key, "CWMetroPreliminaryBeats") == 0) {
    // The pointer carries no type: this key needs a bool, CWMetroIgnoreOnsetsBeforeTime a double.
    preliminaryBeats = *static_cast<const bool*>(value);
    return kKeyTaken;
  }
  if (StartsWith(key, sBeatHMMParamPriorPrefix) || StartsWith(key, sBeatHMMParamObservationPrefix) ||
      StartsWith(key, sBeatHMMParamTransitionPrefix) || std::strcmp(key, sBeatHMMParamStateMappingNumPattern) == 0)
    return beatHMM.SetValueForKey(key, value);
  if (StartsWith(key, sBeatHMMParamOnsetFilterPrefix)) {
    if (std::strcmp(key, sBeatHMMParamOnsetFilterDistLeft) != 0 &&
        std::strcmp(key, sBeatHMMParamOnsetFilterDistRight) != 0)
      return kKeyUnknown;
    return onsetFilter.SetValueForKey(key, value);
  }
  if (std::strcmp(key, "CWMetroIgnoreOnsetsBeforeTime") == 0) {
    onsetFilter.minimumTime = *static_cast<const double*>(value);
    return kKeyTaken;
  }
  return kKeyUnknown;
}

void CMetroMidiBeatHMM::SetHints(const CMetroAnalyzerHints& newHints) {
  // Kept here as well as passed on, because PostProcess needs the beat hints again to shift the
  // decoded beats.
  hints = newHints;
  beatHMM.SetHints(hints);
}

void CMetroMidiBeatHMM::Setup(Ring& ring) {
  onsetExtraction.SetInputBuffer(&ring);
  onsetExtraction.Initialize();
  onsetExtraction.delegate = this;
  onsetFilter.Reset();
  // Has to go back to 0 together with the filter, or the first onsets of a new run would be taken
  // as already sent.
  onsetsHandedOver_ = 0;
  beatHMM.Initialize();
}

bool CMetroMidiBeatHMM::ProcessOneIteration() {
  onsetExtraction.Process();
  if (onsetExtraction.Done()) return false;
  const Ring& ring = AnalysisRing();
  // Once the end is marked, further passes are wanted even with no notes left to read, until the
  // extraction reports that it is done.
  return ring.ReadableFrames(onsetExtraction.ReaderIndex()) > 0 || ring.End();
}

void CMetroMidiBeatHMM::NewResultsAvailable(CMetroRBOutputModule<MetroNote>* /*module*/, void* context) {
  const auto& onsets = *static_cast<const std::vector<MetroBeat>*>(context);
  // Onsets near the newest stay undecided until later ones say whether they are masked.
  if (!onsets.empty()) onsetFilter.AppendOnsets(onsets);
  const std::vector<MetroBeat>& filtered = onsetFilter.filteredOnsets;
  if (onsetsHandedOver_ < filtered.size()) {
    // Sends the new tail only: with 5 handed over and 8 filtered, onsets 5 to 7 go out.
    beatHMM.AppendEvents(filtered.data() + onsetsHandedOver_, filtered.data() + filtered.size(), filtered.back().time);
    onsetsHandedOver_ = filtered.size();
  }
  const std::int64_t before = beatHMM.Observation().stepCount;
  beatHMM.Step();
  const std::int64_t after = beatHMM.Observation().stepCount;
  // Preliminary beats are worth computing only if this call moved the decoder on and it had
  // already taken two steps before.
  if (preliminaryBeats && before >= 2 && after > before) {
    const double decoded = beatHMM.Observation().windowStart;
    beatHMM.ComputeBeats(result.beatList, result.swingList, decoded);
    result.tempoList = RawTempoListFromBeats(result.beatList, true, 0.0, result.duration);
    result.duration = std::max(result.duration, decoded);
  }
  auto* delegate = GetDelegate();
  if (delegate == nullptr || IsCancelled()) return;
  const double now = Now();
  // lastReport_ starts at -1e300, so the first report is never held back; later ones wait for the
  // interval.
  if (now - lastReport_ < ProgressInterval()) return;
  lastReport_ = now;
  delegate->NewResultAvailable(this);
}

void CMetroMidiBeatHMM::PostProcess() {
  const double d = onsetExtraction.latestEnd;
  if (d < kMinDuration) {
    result.Reset();
    result.duration = d;
    return;
  }
  result.duration = d;
  // Ten seconds past the last onset, so the onsets waiting for a later neighbour are decided now.
  if (!onsetFilter.inputOnsets.empty()) onsetFilter.DoFilter(onsetFilter.inputOnsets.back().time + 10.0);
  const std::vector<MetroBeat>& filtered = onsetFilter.filteredOnsets;
  if (onsetsHandedOver_ < filtered.size()) {
    beatHMM.AppendEvents(filtered.data() + onsetsHandedOver_, filtered.data() + filtered.size(), filtered.back().time);
    onsetsHandedOver_ = filtered.size();
  }
  beatHMM.FlushHintMarkers(-1);
  beatHMM.Step();
  beatHMM.ComputeBeats(result.beatList, result.swingList, d);
  std::vector<MetroBeat>& beats = result.beatList;
  // Done before the onset weights are computed, so that an added beat takes part in that too.
  InsertBeatAtZeroWhenExtrapolatedJustBefore(beats);

  result.onsetList = filtered;
  // Scales the weights so that the largest becomes 1: 0.2 and 0.5 turn into 0.4 and 1.
  double largest = 0.0;
  for (const MetroBeat& o : result.onsetList) largest = std::max(largest, o.onsetWeight);
  // All weights 0: nothing to scale by.
  if (largest > 0.0)
    for (MetroBeat& o : result.onsetList) o.onsetWeight /= largest;
  ComputeOnsetWeightsForBeats(result.onsetList, beats, kOnsetWeightWindow);

  result.signTimeList.clear();
  InsertSignTimeNode(result.signTimeList, eMetroSign4_4, 0.0, -1.0);
  if (result.onsetList.empty()) {
    result.downbeatPosition = beats.empty() ? 0.0 : beats.front().time;
  } else {
    // The notes may start later than the first decoded beat, so the downbeat goes to the beat
    // nearest the first onset, or to 0 if there are no beats.
    result.downbeatPosition = NearestBeatTime(beats, result.onsetList.front().time, 0.0);
  }

  result.tempoList = RawTempoListFromBeats(beats, true, 0.0, d);
  if (clampTempo) ClampTempo(result, 75.0, 150.0);

  // Without a shift the result stands as it is. After one, the beats have moved and what was
  // derived from them is out of date, so the steps below snap them to onsets first and then renew
  // the downbeat, signature times, tempo list and weights.
  if (!ShiftBeatsToMatchHints(result.beatList, hints.beatHints, d, 0.02)) return;
  SnapBeatsToReferences(result.beatList, result.onsetList, kSnapTolerance);
  result.downbeatPosition = NearestBeatTime(result.beatList, result.downbeatPosition, result.downbeatPosition);
  result.SnapSignTimes();
  result.tempoList = RawTempoListFromBeats(result.beatList, true, 0.0, d);
  ComputeOnsetWeightsForBeats(result.onsetList, result.beatList, kOnsetWeightWindow);
}
