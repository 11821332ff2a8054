/*
 * Turns transients picked from an audio ring into beats, tempo and metre, either as the audio
 * streams in or from a ready list. Setup connects the modules, Process runs them in rounds, and
 * PostProcess or PostProcessTransients ends in Finish, whose steps build on each other and must
 * keep their order. Transients reach the beat HMM through MergeTransients, which filters them as
 * onsets and steps the model. When the network chain runs on its own queue, settled_ under
 * settledLock_ carries its transients to the calling thread, and the chain itself is touched there
 * only while no work is running. The analyser at the end passes the detector's events on to its
 * delegate.
 */
#include "kit/beat_tracking/classic/hmm_beat_detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <span>
#include <utility>

#include "kit/beat_tracking/classic/beat_hmm_params.h"
#include "kit/result_model/beat_list.h"
#include "kit/result_model/detail/beat_list.h"
#include "kit/result_model/downbeat_iterator.h"
#include "kit/result_model/result_tempo.h"
#include "kit/result_model/tempo_curve.h"

const char* const CMetroHMMBeatDetector::sKeyPreliminaryBeats = "CWMetroPreliminaryBeats";
const char* const CMetroHMMBeatDetector::sKeyIgnoreOnsetsBeforeTime = "CWMetroIgnoreOnsetsBeforeTime";
const char* const CMetroHMMBeatDetector::sKeyEarlyStrongOnsetIsDownbeat = "CWMetroEarlyStrongOnsetIsDownbeat";
const char* const CMetroHMMBeatDetector::sKeyEarlyStrongOnsetMaxLength = "CWMetroEarlyStrongOnsetIsDownbeatMaxLength";
const char* const CMetroHMMBeatDetector::sKeyAdditionalOnsetProvider = "CWMetroAdditionalOnsetProvider";

CMetroAdditionalOnsetProvider::~CMetroAdditionalOnsetProvider() = default;

namespace {

constexpr double kMinDuration = 1.5;       // seconds of audio below which nothing is analysed
constexpr double kMinTempo = 75.0;
constexpr double kMaxTempo = 150.0;
constexpr double kOnsetWeightWindow = 0.25;
constexpr double kLoopMaxDuration = 40.0;
constexpr double kLoopEndOffset = 1e-7;
// Onset weight halfway between beats, against the weight on them: below the
// first the beats between are empty; at or above the second the music sounds
// in subdivisions of the beat. "Halfway" is the offbeat band of the offbeat
// correction.
constexpr double kEmptyBeatShare = 0.1;
constexpr double kSubdivisionShare = 0.5;
constexpr double kOffbeatBand = 0.2;

bool StartsWith(const char* key, const char* prefix) { return std::strncmp(key, prefix, std::strlen(prefix)) == 0; }

// The span divided by the number of gaps: beats at 0, 0.5, 1.0 and 1.5 give 0.5. Below two beats
// it gives 0, so a tolerance derived from it becomes 0 as well.
double MeanBeatInterval(const std::vector<MetroBeat>& beats) {
  if (beats.size() < 2) return 0.0;
  return (beats.back().time - beats.front().time) / static_cast<double>(beats.size() - 1);
}

// Needed after a step that moves, adds or drops beats, since the downbeat is stored as a time and
// not as an index into the list.
void MoveDownbeatToNearestBeat(CMetroResult& result) {
  const auto it = NearestBeat(result.beatList.cbegin(), result.beatList.cend(), result.downbeatPosition);
  if (it != result.beatList.cend()) result.downbeatPosition = it->time;
}

// The tempo list is derived from the beats and goes stale when they change, so this comes after
// the last beat edit of a pass.
void RebuildTempo(CMetroResult& result) {
  result.tempoList = RawTempoListFromBeats(result.beatList, true, 0.0, result.duration);
}

// The duration is written after Reset, so that an empty result still tells how long the input was.
void ResetResult(CMetroResult& result, double duration) {
  result.Reset();
  result.duration = duration;
  result.downbeatPosition = 0.0;
}

// Beats per bar for the hints: the first time-signature hint, else the
// result's last signature node (the one in force at -1 s when the first lies
// before it), else 4.
int BeatsPerBarForHints(const CMetroAnalyzerHints& hints, const CMetroResult& result) {
  MetroSignature signature;
  if (!hints.timeSignatureHints.empty()) {
    signature = hints.timeSignatureHints.front().signature;
  } else if (!result.signTimeList.empty()) {
    const auto& list = result.signTimeList;
    if (list.front().time < -1.0) {
      // Stops at the last node at or before -1 s: with nodes at -5, -2 and 0, k ends at 1 and the
      // node at -2 counts.
      std::size_t k = 0;
      while (k + 1 < list.size() && list[k + 1].time <= -1.0) ++k;
      signature = list[k].signature;
    } else {
      signature = list.back().signature;
    }
  } else {
    return 4;
  }
  // Only 2 to 25 go through the conversion; 1 counts as one beat per bar and other values fall
  // back to 4.
  if (signature >= 2 && signature <= 25) return MetroSignatureBeatsPerBar(signature);
  return signature == 1 ? 1 : 4;
}

}  // namespace

// Moves each beat onto the nearest reference within `tolerance` (the earliest
// of equally near ones); the walk goes on with the references after those
// looked at and the same beat, so a moved beat can move again.
void SnapBeatsToReferences(std::vector<MetroBeat>& beats, const std::vector<MetroBeat>& references, double tolerance) {
  beat_list_detail::SnapWalk(beats.begin(), beats.end(), beat_list_detail::kNoLimit, references.begin(),
                             references.end(), tolerance, beat_list_detail::NearerTo{},
                             beat_list_detail::Passing::kAllowed);
}

namespace {

// Onset weight halfway between the beats over the weight on them.
double MidpointShare(const std::vector<MetroBeat>& beats, const std::vector<MetroBeat>& onsets) {
  const OnsetWeightStats stats = OnsetWeightStatsOfEvents(beats, onsets, kOffbeatBand);
  if (stats.beat > 0.0) return stats.offbeat / stats.beat;
  // With no weight on the beats the ratio has no finite value. Infinity says that sound lies only
  // between them; silence in both places gives 0, which counts as empty midpoints.
  return stats.offbeat > 0.0 ? std::numeric_limits<double>::infinity() : 0.0;
}

}  // namespace

bool SettleTempoOctave(CMetroResult& result) {
  const std::vector<MetroBeat>& onsets = result.onsetList;
  if (result.beatList.size() >= 4) {
    // Either half of the beats may be the sounding one, so both are tried. The midpoints of a
    // halved grid are the beats it dropped, so the share compares dropped with kept. Four beats
    // are asked for so that each half still has an interval.
    CMetroResult even = HalfTempoResult(result, 1.0), odd = HalfTempoResult(result, 0.0);
    const double e = MidpointShare(even.beatList, onsets), o = MidpointShare(odd.beatList, onsets);
    // If the even beats carry 1.0 and the odd ones 0.05, e is 0.05 and o is 20: the even half wins
    // and the tempo halves.
    if (std::min(e, o) < kEmptyBeatShare) {
      result = e <= o ? std::move(even) : std::move(odd);
      return true;
    }
  }
  // ClampTempo changes its argument, so it works on a copy; a refused change then leaves the
  // result untouched.
  CMetroResult clamped = result;
  if (!ClampTempo(clamped, kMinTempo, kMaxTempo)) return false;
  const bool halved = clamped.beatList.size() < result.beatList.size();
  // The contested beats are the midpoints of the slower grid, which is the clamped one after
  // halving and the original one after doubling. Equal clicks at 180 BPM give a share of 1.0, so
  // halving is refused; 60 BPM with offbeats at 0.6 of the beat weight is doubled to 120.
  const bool borne = halved ? MidpointShare(clamped.beatList, onsets) < kSubdivisionShare
                            : MidpointShare(result.beatList, onsets) >= kSubdivisionShare;
  if (!borne) return false;
  result = std::move(clamped);
  return true;
}

void InsertEarlyBeatHint(CMetroResult& result, const CMetroAnalyzerHints& hints) {
  std::vector<MetroBeat>& beats = result.beatList;
  if (hints.beatHints.empty() || beats.size() < 2) return;
  const double l = hints.beatHints.front().time, m = beats[0].time, s = beats[1].time;
  // A hint at 0.02 with beats at 0.5 and 1.0 inserts a beat at 0.02; beats at 0.8 and 1.3 miss by
  // 0.3 and stay as they are. The hint lies before 0.1 and the first beat after it, so inserting
  // in front keeps the list ascending.
  if (l < 0.1 && m > 0.1 && std::abs(s - 2 * m) < 0.1) beats.insert(beats.begin(), MetroBeat(l, -1.0, 1.0));
}

void ApplyStrongTempoHint(CMetroResult& result, const CMetroAnalyzerHints& hints) {
  const std::vector<MetroBeat>& beats = result.beatList;
  if (beats.size() < 2) return;
  const auto strong = std::find_if(hints.tempoHints.begin(), hints.tempoHints.end(),
                                   [](const CMetroAnalyzerHints::TempoHint& h) { return h.isStrong; });
  if (strong == hints.tempoHints.end()) return;
  const auto near = NearestBeat(beats.cbegin(), beats.cend(), strong->time);
  const std::size_t k = static_cast<std::size_t>(near - beats.cbegin());
  // The local tempo comes from the interval that ends at the beat nearest the hint; the first beat
  // has none before it and uses the one after.
  const double interval = k == 0 ? beats[1].time - beats[0].time : beats[k].time - beats[k - 1].time;
  const double t = 60.0 / interval, o = strong->tempo, u = std::abs(t - o);
  // At a local tempo of 120, a hint of 200 is 40 from 240 but 80 from 120, so the result doubles.
  // A hint of 70 is 10 from 60 and 50 from 120, so it halves. A hint of 130 is nearest to 120 and
  // changes nothing.
  if (std::abs(o - 2 * t) < u) {
    ConvertResultToDoubleTempo(result, false);
  } else if (std::abs(o - t / 2) < u) {
    if (hints.beatHints.empty()) {
      result = HalfTempoResultKeepDownbeat(result);
    } else {
      // Keep the beats of the same parity as the beat the hints fall on.
      const auto hinted = BeatNearHint(beats, hints.beatHints);
      // The parity is worked out before the result is replaced, because `hinted` points into its
      // beat list. A hint on beat 5 keeps the odd beats 1, 3, 5 and so on.
      const bool even = hinted != beats.cend() && (hinted - beats.cbegin()) % 2 == 0;
      result = HalfTempoResult(result, even ? 1.0 : 0.0);
    }
  }
}

bool FitShortLoop(CMetroResult& result) {
  std::vector<MetroBeat>& grid = result.beatList;
  const double d = result.duration;
  if (d >= kLoopMaxDuration || grid.size() < 2) return false;
  const double first = grid[0].time, second = grid[1].time;
  const double last = grid.back().time, beforeLast = grid[grid.size() - 2].time;
  // Where the grid would start: beats at 0.5 and 1.0 extend back to 0, while a first beat at or
  // below 0.2 s is taken as the start itself.
  const double r = first > 0.2 ? 2 * first - second : first;
  // The same at the end: with a duration of 8, beats at 7.0 and 7.5 extend to 8.0, while a last
  // beat from 7.8 on stands for itself.
  const double e = last >= d - 0.2 ? last : last + (last - beforeLast);
  if (!(std::abs(r) < 0.05 && std::abs(e - d) < 0.05)) return false;
  // After the test above, the first beat lies either within 0.05 s of 0 or beyond 0.2 s, so 0.1
  // cleanly tells a beat to be moved from one to be added. The end works alike.
  if (first >= 0.1) {
    grid.insert(grid.begin(), MetroBeat(0.0, -1.0, 1.0));
  } else {
    grid[0].time = 0.0;
    grid[0].onsetWeight = 1.0;
  }
  if (grid.back().time > d - 0.1) {
    grid.back().time = d - kLoopEndOffset;
  } else {
    grid.emplace_back(d - kLoopEndOffset, -1.0, 1.0);
  }
  // The pinned beats have new times, so the downbeat follows them. The tempo list is not rebuilt
  // here; Finish does that afterwards.
  MoveDownbeatToNearestBeat(result);
  return true;
}

CMetroHMMBeatDetector::CMetroHMMBeatDetector()
    : CMetroBase("HMM_Beats"),
      transientModule(16),
      cnnTransients(cnnOnsetTimes, cnnActivations),
      onsetFilter(0.4, 0.45, 0.03),
      estimator(3, 6),
      result(0.0, false) {
  // The preset goes first, so that the settings below and later SetValueForKey calls stand over
  // it.
  SetParams(sBeatHMMPresetClassic);
  earlyStrongOnsetMaxLength = 0.0;
  transientModule.serviceCount = 4;
  beatHMM.SetLookback(1200);
}

CMetroHMMBeatDetector::~CMetroHMMBeatDetector() {
  // The chain's thread works on members.
  if (transientWorkRunning_) transientWork_.wait();
}

void CMetroHMMBeatDetector::SetParams(std::string_view preset) { BeatHMMSetParams(preset, *this); }

// Each value is read as the type its key calls for, with no check, so the caller must pass a
// pointer to exactly that type. Keys for the HMM, the filter and the transient module return
// whatever that module answers.
int CMetroHMMBeatDetector::SetValueForKey(const char* key, const void* value) {
  if (key == nullptr) return kKeyUnknown;
  if (std::strcmp(key, sKeyPreliminaryBeats) == 0) {
    preliminaryBeats = *static_cast<const bool*>(value);
    return kKeyTaken;
  }
  if (StartsWith(key, sBeatHMMParamPriorPrefix) || StartsWith(key, sBeatHMMParamObservationPrefix) ||
      StartsWith(key, sBeatHMMParamTransitionPrefix) || std::strcmp(key, sBeatHMMParamStateMappingNumPattern) == 0 ||
      std::strcmp(key, sBeatHMMParamStateMappingNumPos) == 0 ||
      std::strcmp(key, sBeatHMMParamStateMappingNumTempo) == 0 ||
      std::strcmp(key, sBeatHMMParamStateMappingMinTempo) == 0 ||
      std::strcmp(key, sBeatHMMParamStateMappingMaxTempo) == 0)
    return beatHMM.SetValueForKey(key, value);
  if (StartsWith(key, sBeatHMMParamOnsetFilterPrefix)) return onsetFilter.SetValueForKey(key, value);
  if (StartsWith(key, sBeatHMMParamTransientPrefix)) return transientModule.SetValueForKey(key, value);
  if (std::strcmp(key, sKeyIgnoreOnsetsBeforeTime) == 0) {
    onsetFilter.minimumTime = *static_cast<const double*>(value);
  } else if (std::strcmp(key, sKeyEarlyStrongOnsetIsDownbeat) == 0) {
    earlyStrongOnsetMaxLength = 30.0;
  } else if (std::strcmp(key, sKeyEarlyStrongOnsetMaxLength) == 0) {
    earlyStrongOnsetMaxLength = *static_cast<const double*>(value);
  } else if (std::strcmp(key, sKeyAdditionalOnsetProvider) == 0) {
    // Here the value is the provider itself and not a pointer to a setting. A derived provider
    // must be converted to CMetroAdditionalOnsetProvider* before it becomes a void pointer, since
    // the cast back cannot adjust for a base at another offset.
    additionalOnsetProvider = static_cast<CMetroAdditionalOnsetProvider*>(const_cast<void*>(value));
  } else {
    return kKeyUnknown;
  }
  return kKeyTaken;
}

void CMetroHMMBeatDetector::SetHints(const CMetroAnalyzerHints& newHints) {
  hints = newHints;
  // The HMM is handed the member copy, so it does not depend on how long the caller's object
  // lives.
  beatHMM.SetHints(hints);
  if (!hints.tempoHints.empty()) clampTempo = false;
}

// Clears field by field instead of assigning a fresh object, so settings not named here, such as
// snapToHints, keep their values.
void CMetroHMMBeatDetector::ClearHints() {
  hints.beatHints.clear();
  hints.groupStarts.clear();
  hints.tempoHints.clear();
  hints.timeSignatureHints.clear();
  hints.lockRangeHints.clear();
  hints.downbeatHint = CMetroAnalyzerHints::kNoDownbeat;
  beatHMM.ClearHints();
}

void CMetroHMMBeatDetector::Setup(CMultiDimRingBuffer<float>& ring, double sampleRate) {
  // A run still going uses the chain and settled_, so it must end before they are reset. An error
  // it left is dropped below and not rethrown.
  if (transientWorkRunning_) {
    transientWork_.wait();
    transientWorkRunning_ = false;
  }
  transientError_ = nullptr;
  transientsSettled_ = transientsStepped_ = 0;
  settled_.clear();
  // Made once and kept for later Setups. This is why concurrentTransients has to be chosen before
  // Setup.
  if (concurrentTransients && !transientQueue_) transientQueue_ = kit::dispatch::Queue::serial("metro.transients");
  ring_ = &ring;
  internalSampleRate = sampleRate;
  musicDetector.sampleRate = sampleRate;
  musicDetector.SetInputBuffer(&ring);
  musicDetector.delegate = this;
  musicDetector.Initialize();
  cnnTransients.Setup(ring, sampleRate);
  postProcessing.Setup(ring, sampleRate);
  // The metre's novelty runs on the post-processing's spectrum of the same input.
  estimator.Initialize();
  estimator.SetupRBModules(postProcessing.chain);
  onsetFilter.Reset();
  // An index into filteredOnsets, so it goes back to 0 together with the filter; a stale count
  // would make FeedFilteredOnsets skip new onsets.
  onsetsHandedOver_ = 0;
  beatHMM.Initialize();
}

namespace {

// Whether a module of the detector other than the network transient chain can process more.
bool OthersCanProcess(CMetroHMMBeatDetector& d) {
  if (d.postProcessing.CanProcess()) return true;
  const CMultiDimRingBuffer<float>* in = d.musicDetector.InputBuffer();
  // While the input is open, the answer rests on the music detector having a full chunk to read.
  // After the end, or without an input, the estimator is asked.
  if (in != nullptr && !in->End())
    return in->ReadableFrames(d.musicDetector.ReaderIndex()) >= d.musicDetector.MinReadChunkSize();
  return d.estimator.CanProcess();
}

}  // namespace

// In the concurrent case a ring of 1000 frames is waited on once fewer than 500 are free, since
// frames the chain has not read yet keep room from new audio.
bool CMetroHMMBeatDetector::Process() {
  if (!concurrentTransients) {
    // The post-processing steps the spectrum that the estimator's novelty reads.
    postProcessing.Process();
    estimator.Process();
    musicDetector.Process();
    cnnTransients.Process();
    return cnnTransients.CanProcess() || OthersCanProcess(*this);
  }
  // The chain is the largest share. It drains what it can on its own thread
  // while this one runs the rest and steps the HMM on what it settled before;
  // it is waited for when it has finished, when it holds half the ring back
  // and at the end of the input.
  if (transientWorkRunning_ &&
      (transientWork_.wait_for(kit::dispatch::Duration::zero()) || 2 * ring_->FreeFrames() < ring_->Size()))
    WaitForTransientWork();
  StartTransientWork();
  postProcessing.Process();
  estimator.Process();
  musicDetector.Process();
  StepOnSettledTransients();
  if (OthersCanProcess(*this)) return true;
  // Before the input's end, false only means that more audio is needed, and the chain may still be
  // running. After the end the chain is waited for, so that false then means it is idle too.
  if (ring_ == nullptr || !ring_->End()) return false;
  WaitForTransientWork();
  StepOnSettledTransients();
  return cnnTransients.CanProcess() || OthersCanProcess(*this);
}

void CMetroHMMBeatDetector::StartTransientWork() {
  // The chain may be asked directly here because the first test has ruled out a running worker.
  if (transientWorkRunning_ || !cnnTransients.CanProcess()) return;
  // Set and cleared on the calling thread only, so the flag needs no lock.
  transientWorkRunning_ = true;
  // A provider's onsets are asked for between transients: those wait for the end.
  const bool streamHMM = additionalOnsetProvider == nullptr;
  transientWork_.async(transientQueue_, [this, streamHMM] {
    try {
      do {
        cnnTransients.Process();
        // Settled transients go over as they come, so that the HMM keeps up.
        if (streamHMM) {
          // Held for the handover and not for the chain's own processing, so the calling thread is
          // not kept waiting by the network.
          const std::lock_guard lock(settledLock_);
          transientsSettled_ = cnnTransients.SettledTransients(transientsSettled_, settled_);
        }
      } while (cnnTransients.CanProcess());
    } catch (...) {
      // An exception cannot cross to the calling thread by itself; it is kept for
      // WaitForTransientWork to rethrow there.
      transientError_ = std::current_exception();
    }
  });
}

void CMetroHMMBeatDetector::WaitForTransientWork() {
  if (!transientWorkRunning_) return;
  transientWork_.wait();
  // Cleared before the rethrow, and the stored error is emptied with it, so a later call neither
  // waits nor throws for the same run again.
  transientWorkRunning_ = false;
  if (transientError_) std::rethrow_exception(std::exchange(transientError_, nullptr));
}

void CMetroHMMBeatDetector::StepOnSettledTransients() {
  {
    const std::lock_guard lock(settledLock_);
    if (settled_.empty()) return;
    // The swap takes the whole batch at once and leaves the worker an empty list, so the HMM can
    // step without the lock.
    stepping_.swap(settled_);
  }
  MergeTransients(stepping_, internalSampleRate > 0 ? internalSampleRate : 44100.0);
  // PostProcess skips this many transients of the chain's full list: with 40 stepped out of 43,
  // only the last 3 go to Finish.
  transientsStepped_ += stepping_.size();
  stepping_.clear();
}

void CMetroHMMBeatDetector::NewResultsAvailable(CMetroRBOutputModule<float>* module, void* /*context*/) {
  if (module == &musicDetector) {
    if (eventDelegate == nullptr) return;
    // The delegate gets one integer whose meaning depends on the code beside it: a frame position
    // for 1, 2 and 4, and the start confidence cast to an integer for 3.
    switch (musicDetector.eventType) {
      case CMetroModuleMusicDetector::kEventMusicStarted:
        eventDelegate->AnalysisEvent(musicDetector.musicStart, 1);
        break;
      case CMetroModuleMusicDetector::kEventMusicEnded:
        eventDelegate->AnalysisEvent(musicDetector.cutPosition, 2);
        break;
      case CMetroModuleMusicDetector::kEventStartConfidence:
        eventDelegate->AnalysisEvent(static_cast<std::int64_t>(musicDetector.startConfidence), 3);
        break;
      case CMetroModuleMusicDetector::kEventTuningGesture:
        eventDelegate->AnalysisEvent(musicDetector.cutPosition, 4);
        break;
      default:
        break;
    }
  } else if (module == &transientModule) {
    AppendTransients(transientModule.Result(), transientModule.sampleRate);
  }
}

void CMetroHMMBeatDetector::FeedFilteredOnsets() {
  const std::vector<MetroBeat>& filtered = onsetFilter.filteredOnsets;
  // Also covers an empty list, on which back() below would be undefined. With 10 handed over and
  // 12 filtered, the onsets at index 10 and 11 go out.
  if (onsetsHandedOver_ >= filtered.size()) return;
  beatHMM.AppendEvents(filtered.data() + onsetsHandedOver_, filtered.data() + filtered.size(), filtered.back().time);
  onsetsHandedOver_ = filtered.size();
}

void CMetroHMMBeatDetector::AppendTransients(std::span<const CTransient> transients, double sampleRate) {
  const std::int64_t stepsBefore = beatHMM.Observation().stepCount;
  MergeTransients(transients, sampleRate);
  // Publishes only when the HMM moved on and had at least two steps before: going from 1 to 3
  // stays silent, from 2 to 3 reports. PublishPreliminaryResult relies on the delegate having been
  // checked here.
  if (eventDelegate != nullptr && preliminaryBeats && stepsBefore >= 2 &&
      beatHMM.Observation().stepCount > stepsBefore)
    PublishPreliminaryResult();
}

void CMetroHMMBeatDetector::MergeTransients(std::span<const CTransient> transients, double sampleRate) {
  std::vector<MetroBeat>& input = onsetFilter.inputOnsets;
  // The time up to which onsets have been taken. The start value just below 0 lets a transient at
  // sample 0 count as new.
  double b = input.empty() ? -1e-6 : input.back().time;
  auto timeOf = [sampleRate](const CTransient& t) { return static_cast<double>(t.start) / sampleRate; };
  // Same time as the newest onset: the larger weight; earlier: dropped.
  auto merge = [this, &input](const MetroBeat& onset) {
    if (input.empty() || onset.time > input.back().time) {
      input.push_back(onset);
    } else if (onset.time == input.back().time) {
      input.back().onsetWeight = std::max(input.back().onsetWeight, onset.onsetWeight);
    }
    // The filter is run only to rightDistance behind the newest onset, since later onsets may
    // still fall within that distance. With a distance of 0.4 and the newest onset at 2.0, it runs
    // to 1.6.
    onsetFilter.DoFilter(input.back().time - onsetFilter.rightDistance);
  };
  if (!transients.empty() && timeOf(transients.back()) > b) {
    std::vector<MetroBeat> provided;
    if (additionalOnsetProvider != nullptr)
      additionalOnsetProvider->OnsetsBetween(provided, b + 1e-6, timeOf(transients.back()));
    std::size_t p = 0;
    // Rounded down: truncating -1e-6 s towards 0 would drop a transient at sample 0.
    const auto threshold = static_cast<std::int64_t>(std::floor(b * sampleRate));
    // Skips what earlier calls have merged: with b at 1.0 s and a rate of 44100, a transient at
    // sample 44100 is passed over and one at 44101 is taken.
    auto it = std::find_if(transients.begin(), transients.end(),
                           [threshold](const CTransient& t) { return t.start > threshold; });
    for (; it != transients.end(); ++it) {
      const double e = timeOf(*it);
      // Provider onsets up to the transient's time go in before it, which keeps the input
      // ascending: one at 1.2 lands between transients at 1.0 and 1.5. At equal times merge keeps
      // one onset with the larger weight.
      for (; p < provided.size() && provided[p].time <= e; ++p)
        if (provided[p].time >= b) merge(provided[p]);
      merge(MetroBeat(e, -1.0, it->weight));
      b = e;
    }
  }
  FeedFilteredOnsets();
  beatHMM.Step();
}

void CMetroHMMBeatDetector::PublishPreliminaryResult() {
  const double windowStart = beatHMM.Observation().windowStart;
  beatHMM.ComputeBeats(result.beatList, result.swingList, windowStart);
  if (result.beatList.empty()) return;
  // Grows to cover the last beat and never shrinks, so successive reports do not step back in
  // length.
  result.duration = std::max(result.duration, result.beatList.back().time + 0.01);
  result.signTimeList.clear();
  if (hints.timeSignatureHints.empty()) {
    result.signTimeList.emplace_back(0.0, -1.0, eMetroSign4_4);
  } else {
    for (const auto& h : hints.timeSignatureHints)
      if (h.time < windowStart) result.signTimeList.emplace_back(h.time, -1.0, h.signature);
  }
  // An explicit downbeat hint wins, then the first beat hint at bar position 0, then the first
  // beat.
  double downbeat = result.beatList.front().time;
  if (hints.downbeatHint != CMetroAnalyzerHints::kNoDownbeat) {
    downbeat = hints.downbeatHint;
  } else {
    for (const auto& h : hints.beatHints) {
      if (h.beatPosition == 0.0) {
        downbeat = h.time;
        break;
      }
    }
  }
  result.downbeatPosition = downbeat;
  // Clamps by range alone, without weighing the onsets as the final analysis does. It may change
  // the beats, so the downbeat, signature times and tempo are brought into line after it.
  if (clampTempo) ClampTempo(result, kMinTempo, kMaxTempo);
  MoveDownbeatToNearestBeat(result);
  result.SnapSignTimes();
  RebuildTempo(result);
  eventDelegate->NewResultAvailable();
}

void CMetroHMMBeatDetector::EstimateMetre() {
  estimator.SetBeats(result.beatList);
  estimator.SetOnsets(onsetFilter.filteredOnsets);
  estimator.AnalyzeAndUpdateResult(result);
}

void CMetroHMMBeatDetector::PostProcess() {
  // Has to come first: it may rethrow an error from the chain, and only after it is settled_
  // complete and the chain's result free to read.
  WaitForTransientWork();
  StepOnSettledTransients();
  const double rate = internalSampleRate > 0 ? internalSampleRate : 1.0;
  const double duration = ring_ != nullptr ? static_cast<double>(ring_->WritePosition()) / rate : 0.0;
  if (duration >= kMinDuration) {
    result.flags |= CMetroResult::kMusicDetectionWasPerformed;
    if (musicDetector.musicStart >= 0) {
      result.relevantStartTime = static_cast<double>(musicDetector.musicStart) / rate;
      result.musicEndTime = static_cast<double>(musicDetector.firstMusicEnd) / rate;
    }
    result.flags |= CMetroResult::kMusicWasDetected;
  }
  const CTransients transients = cnnTransients.Result();
  // The minimum keeps the offset within the list, as subspan past the end is undefined. The span
  // points into the local list, which lives until Finish has returned.
  Finish(std::span(transients).subspan(std::min(transientsStepped_, transients.size())), duration,
         transientsStepped_ > 0);
}

void CMetroHMMBeatDetector::PostProcessTransients(const CTransients& transients, double duration) {
  Finish(transients, duration, false);
}

void CMetroHMMBeatDetector::Finish(std::span<const CTransient> rest, double duration, bool streamed) {
  if (duration < kMinDuration) {
    ResetResult(result, duration);
    return;
  }
  result.duration = duration;

  // Every onset through the filter and the beat HMM. The HMM that stepped
  // while the audio came publishes no preliminary result now, as if it had
  // had every transient here.
  const double rate = internalSampleRate > 0 ? internalSampleRate : 44100.0;
  if (streamed) {
    MergeTransients(rest, rate);
  } else {
    AppendTransients(rest, rate);
  }
  // Runs the filter well past the last onset, so the tail held back by rightDistance gets through
  // as well.
  if (!onsetFilter.inputOnsets.empty()) onsetFilter.DoFilter(onsetFilter.inputOnsets.back().time + 10.0);
  FeedFilteredOnsets();
  // Comes before the last step, so that hint markers up to the duration can still take part in
  // decoding.
  beatHMM.FlushHintMarkers(duration);
  beatHMM.Step();
  beatHMM.ComputeBeats(result.beatList, result.swingList, duration);

  SnapBeatsToReferences(result.beatList, onsetFilter.inputOnsets, snapTolerance);
  result.onsetList = onsetFilter.inputOnsets;
  double largest = 0.0;
  for (const MetroBeat& o : result.onsetList) largest = std::max(largest, o.onsetWeight);
  // Scales the largest weight to 1: weights of 2, 5 and 10 become 0.2, 0.5 and 1. All-zero weights
  // are left alone to avoid dividing by zero. The filter's own onsets keep their scale, as this
  // list is a copy.
  if (largest > 0.0)
    for (MetroBeat& o : result.onsetList) o.onsetWeight /= largest;

  if (result.beatList.empty()) {
    ResetResult(result, duration);
    return;
  }

  postProcessing.result = result;
  // Reset before the correction, so that a flag from earlier cannot cause the copy to be taken
  // back without a change.
  postProcessing.corrected = false;
  if (offbeatCorrection) {
    postProcessing.CorrectOffbeat();
    if (postProcessing.corrected) result = postProcessing.result;
  }
  ComputeOnsetWeightsForBeats(result.onsetList, result.beatList, kOnsetWeightWindow);
  EstimateMetre();

  if (clampTempo && SettleTempoOctave(result)) {
    // Another octave means another set of beats, so snapping, metre and weights are all done again
    // on the new grid.
    SnapBeatsToReferences(result.beatList, onsetFilter.inputOnsets, snapTolerance);
    EstimateMetre();
    ComputeOnsetWeightsForBeats(result.onsetList, result.beatList, kOnsetWeightWindow);
  }

  InsertEarlyBeatHint(result, hints);
  ApplyStrongTempoHint(result, hints);

  if (!hints.beatHints.empty()) {
    const int beatsPerBar = BeatsPerBarForHints(hints, result);
    const double downbeat = hints.FindDownbeatPositionWithBeats(result.beatList, beatsPerBar);
    // Without a match 0 is stored, which the later move to the nearest beat turns into a real beat
    // time.
    result.downbeatPosition = downbeat == CMetroAnalyzerHints::kNoDownbeat ? 0.0 : downbeat;
    if (!result.beatList.empty() &&
        ShiftBeatsToMatchHints(result.beatList, hints.beatHints, result.duration, 0.02)) {
      // The whole grid may have moved, so all that depends on beat times is redone, the snapping
      // first because it moves beats again.
      SnapBeatsToReferences(result.beatList, result.onsetList, snapTolerance);
      MoveDownbeatToNearestBeat(result);
      result.SnapSignTimes();
      RebuildTempo(result);
      ComputeOnsetWeightsForBeats(result.onsetList, result.beatList, kOnsetWeightWindow);
    }
    if (!result.beatList.empty() && hints.snapToHints) {
      std::vector<MetroBeat> references;
      for (const auto& h : hints.beatHints) {
        // Stopping at the first hint past the end relies on the hints being in time order.
        if (h.time > result.duration) break;
        references.emplace_back(h.time, -1.0, 1000.0);
      }
      // A quarter of the mean gap between the hints, not between the beats: hints at 1.0, 1.5 and
      // 2.0 allow 0.125 s. A single hint has no gap and gives a tolerance of 0.
      SnapBeatsToReferences(result.beatList, references, 0.25 * MeanBeatInterval(references));
    }
  }

  if (!result.beatList.empty()) MoveDownbeatToNearestBeat(result);

  if (!hints.timeSignatureHints.empty()) {
    // Hinted signatures replace the estimated ones entirely; the two are not mixed.
    result.signTimeList.clear();
    for (const auto& h : hints.timeSignatureHints) result.signTimeList.emplace_back(h.time, -1.0, h.signature);
    result.SnapSignTimes();
  }

  FitShortLoop(result);

  // Allows 15% of the beat interval, at most 0.05 s: at 120 BPM 0.075 is cut to 0.05, at 240 BPM
  // 0.0375 stands.
  SnapBeatsInResult(result, 0.0, result.duration, std::min(0.15 * MeanBeatInterval(result.beatList), 0.05));
  result.snapToTransients = 1;
  // The last beat edit is done, so the tempo list now matches the beats that are handed out.
  RebuildTempo(result);

  const double now = static_cast<double>(std::time(nullptr));
  result.creationTime = now;
  result.modificationTime = now;
  if (additionalOnsetProvider != nullptr) additionalOnsetProvider->AnalysisFinished();
}

// ---- the analyser ----------------------------------------------------------------

CMetroAnalyzerSingleModuleWithHintsAndPostProc::CMetroAnalyzerSingleModuleWithHintsAndPostProc() = default;

CMetroAnalyzerSingleModuleWithHintsAndPostProc::~CMetroAnalyzerSingleModuleWithHintsAndPostProc() {
  // Queued jobs touch the detector, which dies before the base.
  WaitForJobs();
}

void CMetroAnalyzerSingleModuleWithHintsAndPostProc::Setup(Ring& ring) {
  detector.Setup(ring, AnalysisRate());
  detector.eventDelegate = this;
}

void CMetroAnalyzerSingleModuleWithHintsAndPostProc::AnalysisEvent(std::int64_t value, std::int64_t type) {
  Delegate* delegate = GetDelegate();
  // Unlike new results, events are not held to the progress interval, so none is dropped for
  // coming too soon.
  if (delegate != nullptr && !IsCancelled()) delegate->AnalysisEvent(this, value, type);
}

void CMetroAnalyzerSingleModuleWithHintsAndPostProc::NewResultAvailable() {
  Delegate* delegate = GetDelegate();
  if (delegate == nullptr || IsCancelled()) return;
  const double now = Now();
  // The first report passes because lastReport_ starts far in the past. With an interval of 0.5,
  // reports at 10.0, 10.3 and 10.6 deliver the first and the third; the second is dropped, not
  // delayed.
  if (now - lastReport_ < ProgressInterval()) return;
  lastReport_ = now;
  delegate->NewResultAvailable(this);
}
