#pragma once
// CMetroBeatHMM_Stream: beats (and swing) from a stream of onsets with a
// hidden Markov model whose state is a rhythm pattern, a tempo and a beat
// phase. Onsets arrive in pieces; the HMM advances in steps of one second as
// soon as a step's whole window of onsets is known, keeps the Viterbi scores
// of all states and revises its best path online. Its beats can be read at any
// time, and at the end.
//
// Calling order: construct, set parameters (SetParams / SetValueForKey),
// Initialize, optionally SetHints, then AppendOnsets (or AppendEvents and
// Step) as onsets arrive, then Finish (or FlushHintMarkers and Step, or
// SetAllOnsets and Step), then ComputeBeats. ComputeBeats may also be called
// between steps for preliminary beats. Initialize starts a new run.
//
// One stream belongs to one thread at a time. Streams share the process-wide
// cache of transition matrices (CMetroHMMTransitionMatrixFactory), which is
// safe to use from any thread.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/analysis/framework/metro_base.h"
#include "kit/analysis/modules/sparse_transition_table.h"
#include "kit/beat_tracking/classic/beat_hmm_models.h"
#include "kit/beat_tracking/classic/beat_hmm_observation.h"
#include "kit/beat_tracking/classic/salience_beat_list.h"
#include "kit/export.h"
#include "kit/result_model/analyzer_hints.h"
#include "kit/result_model/metro_nodes.h"

// The transition matrices of one pattern's tempo-phase states, built once per
// process and key ("T_Q_min_max_sigma_minProb_step", floats with six
// decimals) and never removed. Rows are target states; each entry's `target`
// field holds a source state, sources ascending.
class CW_EXPORT CMetroHMMTransitionMatrixFactory {
 public:
  static CMetroHMMTransitionMatrixFactory& Instance();

  // The entry for `key`, built by `build` under the cache's lock when absent.
  // The reference stays valid and unchanged for the life of the process.
  template <typename Build>
  const SparseTransitionTable& Matrix(const std::string& key, Build&& build) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = matrices_.find(key);
    if (it == matrices_.end()) it = matrices_.emplace(key, build()).first;
    return it->second;
  }
  std::size_t Size() const;

 private:
  CMetroHMMTransitionMatrixFactory() = default;
  mutable std::mutex mutex_;
  std::map<std::string, SparseTransitionTable> matrices_;
};

class CW_EXPORT CMetroBeatHMM_Stream : public CMetroBase {
 public:
  using State = unsigned short;

  CMetroBeatHMM_Stream();
  CMetroBeatHMM_Stream(const CMetroBeatHMM_Stream&) = delete;
  CMetroBeatHMM_Stream& operator=(const CMetroBeatHMM_Stream&) = delete;

  // "TransitionTempoStd" and "TransitionMinProb" (doubles), names beginning
  // with "Prior" (the prior's) and "Observation" (the observation model's),
  // then the five state-mapping names: the three counts as ints (low 16 bits
  // kept), the tempo bounds as doubles.
  int SetValueForKey(const char* key, const void* value) override;
  // Applies a preset text (see beat_hmm_params.h) through SetValueForKey.
  void SetParams(std::string_view preset);

  // Builds the model for the current parameters and empties events and path.
  // A mapping with no states or more than 65,535, and a minimum transition
  // weight of 1 or more, are refused: the last valid values are used and the
  // refusal is logged.
  void Initialize();

  // Adds onsets (ascending) and the hint markers due before them; `available`
  // is the time up to which all onsets are known.
  void AppendEvents(const MetroBeat* first, const MetroBeat* last, double available) {
    observation_.AppendEvents(first, last, available);
  }
  void FlushHintMarkers(double time) { observation_.FlushHintMarkers(time); }
  // Performs every step whose window the available time covers.
  void Step();
  // AppendEvents (available time: `available` when above 0, else the last
  // onset's time) and Step; nothing for an empty range.
  void AppendOnsets(const MetroBeat* first, const MetroBeat* last, double available);
  void AppendOnsets(const std::vector<MetroBeat>& onsets, double available) {
    AppendOnsets(onsets.data(), onsets.data() + onsets.size(), available);
  }
  // The whole onset list at once, up to the larger of endTime and the last
  // onset, and every hint marker. Does not step.
  void SetAllOnsets(const std::vector<MetroBeat>& onsets, double endTime);
  // FlushHintMarkers(-1), then Step.
  void Finish();

  void SetHints(const CMetroAnalyzerHints& hints);
  void ClearHints();

  // The beat list of the best path so far over [0, endTime); empty before the first step.
  void ComputeBeats(std::vector<MetroBeat>& beats, double endTime);
  // The same, and at most one swing node (when the path starts on a swing pattern).
  void ComputeBeats(std::vector<MetroBeat>& beats, std::vector<MetroSwingNode>& swing, double endTime);
  // The beat list of a given path; `records` receives the positions handed to
  // the beat-list builder.
  void ComputeBeatsFromStateSequence(const std::vector<State>& path, std::vector<MetroBeat>& beats,
                                     std::vector<SalienceBeatPosInfo>& records, double endTime) const;

  void SetStepListener(CMetroHMMObserver<State>* listener) { listener_ = listener; }
  // The best path may still change up to lookback - 1 steps back; the int
  // maximum keeps every step.
  void SetLookback(int steps) { lookback_ = steps; }
  int Lookback() const { return lookback_; }
  void SetBeatPhaseTolerance(double tolerance) { beatPhaseTolerance_ = tolerance; }

  const std::vector<State>& BestPath() const { return bestPath_; }
  std::int64_t LastStep() const { return lastStep_; }
  // Key of the transition matrix in use, as the cache files it.
  std::string MatrixKey() const;
  const SparseTransitionTable* TransitionMatrix() const { return matrixInUse_; }
  // Scores of the last step, one per state.
  const double* Scores() const { return scores_.data() + current_; }

  BeatHMMStateMapping& Mapping() { return mapping_; }
  const BeatHMMStateMapping& Mapping() const { return mapping_; }
  CMetroBeatHMMObservationMultiplePatterns& Observation() { return observation_; }
  const CMetroBeatHMMObservationMultiplePatterns& Observation() const { return observation_; }
  CBeatHMMPriorMultiPatterns& Prior() { return prior_; }
  double TempoStdDev() const { return tempoStdDev_; }
  double MinTransitionWeight() const { return minTransitionWeight_; }

 private:
  struct ValidMapping {
    State patterns = 4, tempi = 100, positions = 100;
  };

  SparseTransitionTable BuildMatrix() const;
  void FirstStep();
  void LaterStep(std::int64_t n);
  void UpdateBestPath();
  void ReleaseOldBlocks();
  State* BackPointerRow(std::int64_t step);
  const State* BackPointerRow(std::int64_t step) const;
  std::vector<SalienceBeatPosInfo> Records(const std::vector<State>& path) const;

  double tempoStdDev_ = 1.4;
  double minTransitionWeight_ = 0.0001;
  double beatPhaseTolerance_ = 0.02;
  int lookback_ = 250;
  SparseTransitionTable transitionMatrix_;
  const SparseTransitionTable* matrixInUse_ = nullptr;
  // matrixInUse_'s rows as the steps read them: slot k of target j at
  // k x (states per pattern) + j, a row's entries in its order, short rows
  // padded with NaN probabilities (which never win).
  std::size_t slots_ = 0;
  std::vector<std::int32_t> slotSource_;
  std::vector<double> slotProbability_;
  std::vector<double> blockBest_;              // LaterStep: the best candidate of each target of a block
  std::vector<std::int32_t> blockBestSource_;  // and its source
  std::vector<double> patternTransitions_{1.0};  // patterns x patterns
  std::size_t patternCount_ = 1;
  std::vector<std::vector<std::size_t>> sourcePatterns_;  // per target pattern
  BeatHMMStateMapping mapping_;
  CMetroBeatHMMObservationMultiplePatterns observation_;
  CBeatHMMPriorMultiPatterns prior_;
  ValidMapping validMapping_;
  double validMinTransitionWeight_ = 0.0001;
  CMetroHMMObserver<State>* listener_ = nullptr;
  std::vector<State> bestPath_;
  std::int64_t lastStep_ = -1;
  // Back-pointers in blocks of stepsPerBlock_ rows, the first block holding
  // step firstStepHeld_; spare blocks are reused. A block is a whole number
  // of 2 MiB pages (at least 10 rows): each row is written once, and fresh
  // memory taken a small page at a time cost a fifth of the steps.
  struct FreeBlock {
    void operator()(State* p) const { std::free(p); }
  };
  using Block = std::unique_ptr<State[], FreeBlock>;
  Block NewBlock() const;
  std::int64_t stepsPerBlock_ = 10;
  std::size_t rowWidth_ = 0;
  std::vector<Block> blocks_;
  std::vector<Block> spareBlocks_;
  std::int64_t firstStepHeld_ = 0;
  std::vector<double> scores_;  // two halves: previous and current step
  std::size_t current_ = 0;     // offset of the current half
  std::vector<double> observations_;  // per state, the step's likelihoods
};
