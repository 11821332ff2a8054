/*
 * Decodes beat tempo, phase and pattern from onsets with a streaming Viterbi search. Initialize
 * validates the settings, flattens the sparse tempo-phase transitions and sizes the score and
 * back-pointer storage; it must run before any step. Appended onsets let Step consume each window
 * the observation model has ready: scores are updated, the best path is corrected backwards and
 * old back-pointer blocks are recycled. Finish flushes what remains, and ComputeBeats turns the
 * best path into onset phases, beats and a swing estimate. A state number is pattern * TQ + phase
 * * T + tempo, a layout shared by the score, weight and back-pointer code.
 */
#include "kit/beat_tracking/classic/beat_hmm_stream.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "kit/beat_tracking/classic/beat_hmm_params.h"
#include "kit/beat_tracking/classic/detail/beat_hmm_kernels.h"
#include "kit/platform/log.h"
#include "tb/large_pages.h"

namespace {

const kit::log::Logger& Log() {
  static const kit::log::Logger log("CWMusicAnalysis", "BeatHMM(Stream)");
  return log;
}

// Initialize admits at most 65535 states, numbered 0 to 65534, so this value can never be a real
// state.
constexpr unsigned short kNoState = 0xFFFF;
constexpr std::size_t kLargePage = std::size_t{1} << 21;

bool StartsWith(const char* key, const char* prefix) { return std::strncmp(key, prefix, std::strlen(prefix)) == 0; }

}  // namespace

// The instance is allocated once and never destroyed, so it can still be used while other static
// objects are being torn down.
CMetroHMMTransitionMatrixFactory& CMetroHMMTransitionMatrixFactory::Instance() {
  static CMetroHMMTransitionMatrixFactory* const instance = new CMetroHMMTransitionMatrixFactory();
  return *instance;
}

std::size_t CMetroHMMTransitionMatrixFactory::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return matrices_.size();
}

CMetroBeatHMM_Stream::CMetroBeatHMM_Stream() : CMetroBase("BeatPosHMM(Stream)") {
  SparseTransitionTableInit(transitionMatrix_, 1, 1, 100);
  // Both models keep a pointer to this object's mapping_, so they see changes made to it through
  // SetValueForKey.
  observation_.SetStateMapping(&mapping_);
  prior_.SetStateMapping(&mapping_);
}

// Own names are matched exactly, while the Prior and Observation prefixes hand the key on and
// return the submodel's answer. The value is read only in a matching branch, as an int for the
// three counts and as a double for the rest. Changed sizes, tempo limits and transition settings
// need an Initialize before stepping continues.
int CMetroBeatHMM_Stream::SetValueForKey(const char* key, const void* value) {
  const auto number = [value] { return *static_cast<const double*>(value); };
  const auto count = [value] { return static_cast<State>(*static_cast<const int*>(value)); };
  if (std::strcmp(key, sBeatHMMParamTransitionTempoStDev) == 0) {
    tempoStdDev_ = number();
  } else if (std::strcmp(key, sBeatHMMParamTransitionMinProb) == 0) {
    minTransitionWeight_ = number();
  } else if (StartsWith(key, sBeatHMMParamPriorPrefix)) {
    return prior_.SetValueForKey(key, value);
  } else if (StartsWith(key, sBeatHMMParamObservationPrefix)) {
    return observation_.SetValueForKey(key, value);
  } else if (std::strcmp(key, sBeatHMMParamStateMappingNumPattern) == 0) {
    mapping_.numPatterns = count();
  } else if (std::strcmp(key, sBeatHMMParamStateMappingNumTempo) == 0) {
    mapping_.numTempi = count();
  } else if (std::strcmp(key, sBeatHMMParamStateMappingNumPos) == 0) {
    mapping_.numPositions = count();
  } else if (std::strcmp(key, sBeatHMMParamStateMappingMinTempo) == 0) {
    mapping_.minTempo = number();
  } else if (std::strcmp(key, sBeatHMMParamStateMappingMaxTempo) == 0) {
    mapping_.maxTempo = number();
  } else {
    return kKeyUnknown;
  }
  return kKeyTaken;
}

void CMetroBeatHMM_Stream::SetParams(std::string_view preset) { BeatHMMSetParams(preset, *this); }

// Identifies a matrix in the shared cache, so it has to name each setting BuildMatrix reads; one
// left out would let streams with different settings share a matrix. The number of patterns is
// absent because the matrix covers tempo and phase only.
std::string CMetroBeatHMM_Stream::MatrixKey() const {
  char key[256];
  std::snprintf(key, sizeof key, "%d_%d_%f_%f_%f_%f_%f", int(mapping_.numTempi), int(mapping_.numPositions),
                mapping_.minTempo, mapping_.maxTempo, tempoStdDev_, minTransitionWeight_, observation_.stepSize);
  return key;
}

// For each source state, finds the phase reached after one step and spreads its probability over
// the target tempi with a Gaussian on the tempo difference. Storage is by target, since LaterStep
// asks which sources lead to a target.
SparseTransitionTable CMetroBeatHMM_Stream::BuildMatrix() const {
  const int T = mapping_.numTempi;
  const int Q = mapping_.numPositions;
  const double step = observation_.stepSize;
  const double sigma = tempoStdDev_;
  // Rows are target tempo-phase states; the entries' `target` fields hold sources.
  SparseTransitionTable m;
  SparseTransitionTableInit(m, T * Q, unsigned(T * Q), 10);
  std::vector<int> reached;
  reached.reserve(std::size_t(T));
  for (int z = 0; z < Q; ++z) {
    for (int i = 0; i < T; ++i) {
      const double tempo = mapping_.Tempo(i);
      // For the phase below: with a step of 0.02 s, 120 BPM and Q = 100, one step advances 4
      // cells, so z = 98 reaches 102 and wraps to 2.
      const auto source = static_cast<State>(z * T + i);
      // The phase advances over one step at the source tempo.
      const int z2 = static_cast<int>((std::lround(z + step * tempo / 60 * Q) % Q + Q) % Q);
      double sum = 0;
      reached.clear();
      for (int j = 0; j < T; ++j) {
        const double d = mapping_.Tempo(j) - tempo;
        const double v = std::exp(-0.5 * d * d / (sigma * sigma));
        // Weights at or below the threshold are dropped to keep rows short. Under the current
        // tempo index the loop goes on, as weights still rise towards it; above it the first small
        // weight ends the loop, which needs Tempo to be monotonic in its index.
        if (v > minTransitionWeight_) {
          auto& row = m.rows[std::size_t(z2 * T + j)];
          const auto at = std::lower_bound(row.begin(), row.end(), source,
                                           [](const SparseTransitionEntry& e, State s) { return e.target < s; });
          if (at != row.end() && at->target == source) {
            at->probability = v;
          } else {
            // Inserting at the lower bound keeps each row sorted by source, which the binary
            // search in the normalisation below depends on.
            row.insert(at, {source, v});
          }
          sum += v;
          reached.push_back(z2 * T + j);
        } else if (j > i) {
          break;
        }
      }
      // The probabilities leaving one source must add up to 1, but they lie in different rows, so
      // the touched rows are remembered and divided afterwards. With a nonzero deviation the sum
      // cannot be 0: the source's own tempo has weight 1, which passes a threshold below 1.
      for (int target : reached) {
        auto& row = m.rows[std::size_t(target)];
        const auto at = std::lower_bound(row.begin(), row.end(), source,
                                         [](const SparseTransitionEntry& e, State s) { return e.target < s; });
        at->probability /= sum;
      }
    }
  }
  return m;
}

// Prepares a new run and discards the scores and path of the previous one. Invalid settings do not
// fail: they are logged and replaced by the last accepted ones. The checks come first because the
// sizes below are derived from the corrected values.
void CMetroBeatHMM_Stream::Initialize() {
  // The product is formed in 64 bits so that it cannot overflow before the check. For example, 5
  // patterns x 60 tempi x 300 positions make 90000 states, too many for a 16-bit state number.
  const long long states = static_cast<long long>(mapping_.numPatterns) * mapping_.numTempi * mapping_.numPositions;
  if (states == 0 || states > 65535) {
    Log().errorf("a state mapping of %d patterns x %d tempi x %d positions (%lld states) is refused: 1 to 65535 "
                 "states; %d x %d x %d stays",
                 int(mapping_.numPatterns), int(mapping_.numTempi), int(mapping_.numPositions), states,
                 int(validMapping_.patterns), int(validMapping_.tempi), int(validMapping_.positions));
    mapping_.numPatterns = validMapping_.patterns;
    mapping_.numTempi = validMapping_.tempi;
    mapping_.numPositions = validMapping_.positions;
  } else {
    validMapping_ = {mapping_.numPatterns, mapping_.numTempi, mapping_.numPositions};
  }
  // Written as a negation so that NaN is refused as well. At 1 or above, even staying at the same
  // tempo, weight 1, would be dropped and sources would have no target.
  if (!(minTransitionWeight_ < 1)) {
    Log().errorf("a minimum transition weight of %g is refused (it must stay below 1); %g stays",
                 minTransitionWeight_, validMinTransitionWeight_);
    minTransitionWeight_ = validMinTransitionWeight_;
  } else {
    validMinTransitionWeight_ = minTransitionWeight_;
  }

  const SparseTransitionTable& cached =
      CMetroHMMTransitionMatrixFactory::Instance().Matrix(MatrixKey(), [this] { return BuildMatrix(); });
  // Entries never change once cached, so the copy needs no lock.
  transitionMatrix_ = cached;
  matrixInUse_ = &transitionMatrix_;
  const std::size_t TQ = matrixInUse_->rows.size();
  // The rows are turned into slot arrays as wide as the longest row: the k-th source of target j
  // lies at k * TQ + j, so one slot of neighbouring targets is contiguous for the block kernel.
  slots_ = 0;
  for (const auto& row : matrixInUse_->rows) slots_ = std::max(slots_, row.size());
  slotSource_.assign(slots_ * TQ, 0);
  // Slots past the end of a shorter row keep NaN, for which each ordered comparison is false. The
  // source 0 stored there could not mark them, as 0 is a valid state.
  slotProbability_.assign(slots_ * TQ, std::numeric_limits<double>::quiet_NaN());
  for (std::size_t j = 0; j < TQ; ++j) {
    const auto& row = matrixInUse_->rows[j];
    for (std::size_t k = 0; k < row.size(); ++k) {
      slotSource_[k * TQ + j] = row[k].target;
      slotProbability_[k * TQ + j] = row[k].probability;
    }
  }

  // Patterns never change during a run.
  const std::size_t P = mapping_.numPatterns;
  // The pattern matrix is the identity, so a path keeps the pattern it started with. It is rebuilt
  // only when the number of patterns changes.
  if (P != patternCount_) {
    patternTransitions_.assign(P * P, 0.0);
    for (std::size_t p = 0; p < P; ++p) patternTransitions_[p * P + p] = 1.0;
    patternCount_ = P;
  }
  // Per target pattern, the source patterns that can lead to it, ascending.
  sourcePatterns_.assign(P, {});
  for (std::size_t b = 0; b < P; ++b) {
    for (std::size_t t = 0; t < P; ++t) {
      if (patternTransitions_[b * P + t] != 0) sourcePatterns_[t].push_back(b);
    }
  }

  // The models are initialised after the size check, because the prior sizes its tables from the
  // mapping and FirstStep and LaterStep index them with the same sizes.
  observation_.SetStateMapping(&mapping_);
  observation_.Initialize();
  prior_.SetStateMapping(&mapping_);
  prior_.Initialize();

  const std::size_t N = mapping_.NumStates();
  // Scores hold two halves of N, the previous and the new step; current_ is the offset of the
  // valid half, 0 or N.
  scores_.assign(2 * N, 0.0);
  observations_.assign(N, 0.0);
  current_ = 0;
  // Blocks are laid out for one row width, so a new state count discards them all; otherwise they
  // are reused across runs. With 5000 states a row takes 10000 bytes and a block holds 209 steps.
  if (rowWidth_ != N) {
    blocks_.clear();
    spareBlocks_.clear();
    rowWidth_ = N;
    const std::size_t rowBytes = N * sizeof(State);
    stepsPerBlock_ = std::max<std::int64_t>(10, std::int64_t(kLargePage / rowBytes));
  }
  firstStepHeld_ = 0;
  while (blocks_.size() < 3) blocks_.push_back(NewBlock());
  // -1 means that no step has been taken, which Step and UpdateBestPath test for.
  lastStep_ = -1;
  bestPath_.clear();
}

CMetroBeatHMM_Stream::Block CMetroBeatHMM_Stream::NewBlock() const {
  // Back-pointer rows are written whole by their step before anything reads them.
  const std::size_t bytes = std::size_t(stepsPerBlock_) * rowWidth_ * sizeof(State);
  // aligned_alloc wants a size that is a multiple of the alignment, so the bytes are rounded up to
  // whole 2 MiB pages: 2090000 becomes 2097152.
  const std::size_t rounded = (bytes + kLargePage - 1) / kLargePage * kLargePage;
  Block block(static_cast<State*>(std::aligned_alloc(kLargePage, rounded)));
  if (!block) throw std::bad_alloc();
  tb::advise_large_pages(block.get(), rounded);
  return block;
}

// Steps are counted from firstStepHeld_, the first step of the front block. The step must not be
// older than that, and its block must already exist.
CMetroBeatHMM_Stream::State* CMetroBeatHMM_Stream::BackPointerRow(std::int64_t step) {
  const std::int64_t rel = step - firstStepHeld_;
  return blocks_[std::size_t(rel / stepsPerBlock_)].get() + std::size_t(rel % stepsPerBlock_) * rowWidth_;
}

const CMetroBeatHMM_Stream::State* CMetroBeatHMM_Stream::BackPointerRow(std::int64_t step) const {
  const std::int64_t rel = step - firstStepHeld_;
  return blocks_[std::size_t(rel / stepsPerBlock_)].get() + std::size_t(rel % stepsPerBlock_) * rowWidth_;
}

// Starts the search: each state's score is its observation times the pattern, tempo, initial-phase
// and current prior weights, scaled to a sum of 1. No back-pointers are written for step 0, and
// none may be read.
void CMetroBeatHMM_Stream::FirstStep() {
  const int T = mapping_.numTempi;
  const int Q = mapping_.numPositions;
  const std::size_t TQ = mapping_.StatesPerPattern();
  const std::size_t N = mapping_.NumStates();
  // The prior takes over the observation model's time grid before its window is selected, so that
  // hints are matched to the same step times.
  prior_.SetStartTime(observation_.firstStepTime);
  prior_.SetStepSize(observation_.stepSize);
  prior_.SetTimeIdx(0);
  double* now = scores_.data() + current_;
  double sum = 0;
  for (std::size_t s = 0; s < N; ++s) {
    const std::size_t p = s / TQ;
    const int q = int((s % TQ) / T);
    const int k = int((s % TQ) % T);
    const double v = observation_.Observation(State(s)) * prior_.patternWeights[p] * prior_.tempoWeights[k] *
                     prior_.InitialPhaseWeight(double(q) / Q) * prior_.currentWeights[k + std::size_t(T) * q];
    now[s] = v;
    sum += v;
  }
  if (sum > 0) {
    for (std::size_t s = 0; s < N; ++s) now[s] /= sum;
  }
  lastStep_ = 0;
}

// Performs one Viterbi step: for each target it finds the best source score times transition
// probability, applies observation and prior weight, and records the chosen source in the row of
// step n.
void CMetroBeatHMM_Stream::LaterStep(std::int64_t n) {
  const std::size_t TQ = mapping_.StatesPerPattern();
  const std::size_t P = patternCount_;
  const std::size_t N = mapping_.NumStates();
  // The row for step n must have storage before it is addressed. Released blocks are used first,
  // so once enough are in circulation a long run needs no new allocation.
  while (n - firstStepHeld_ >= std::int64_t(blocks_.size()) * stepsPerBlock_) {
    if (!spareBlocks_.empty()) {
      blocks_.push_back(std::move(spareBlocks_.back()));
      spareBlocks_.pop_back();
    } else {
      blocks_.push_back(NewBlock());
    }
  }
  State* back = BackPointerRow(n);
  // The current half holds the previous step's scores; the other half takes this step's.
  const std::size_t other = N - current_;
  const double* prev = scores_.data() + current_;
  double* now = scores_.data() + other;
  observation_.Observations(observations_.data());
  const double* weights = prior_.currentWeights;
  // Targets in blocks that keep their running best in the first-level cache;
  // the sum runs over the states in order, as the normalisation's rounding
  // depends on it, and a block's sum overlaps the next block's choices.
  constexpr std::size_t kBlock = 128;
  blockBest_.resize(kBlock);
  blockBestSource_.resize(kBlock);
  double sum = 0;
  for (std::size_t pt = 0; pt < P; ++pt) {
    for (std::size_t j0 = 0; j0 < TQ; j0 += kBlock) {
      const std::size_t count = std::min(kBlock, TQ - j0);
      const std::size_t i0 = pt * TQ + j0;
      // No candidate leaves the target its own source and a score of 0.
      std::fill_n(blockBest_.begin(), count, -1.0);
      for (std::size_t k = 0; k < count; ++k) blockBestSource_[k] = std::int32_t(i0 + k);
      for (const std::size_t b : sourcePatterns_[pt]) {
        // Sources are restricted to one pattern b at a time; the offset b * TQ turns the
        // tempo-phase numbers in the slots into full state numbers.
        beat_hmm_detail::MaxPlusBlock(slotSource_.data() + j0, slotProbability_.data() + j0, slots_, TQ, count,
                                      prev + b * TQ, patternTransitions_[b * P + pt], std::int32_t(b * TQ),
                                      std::int32_t(i0), blockBest_.data(), blockBestSource_.data());
      }
      // Observations and scores are indexed by full state, i0, but the weights by j0, because the
      // prior's weights are per tempo-phase cell and shared by all patterns.
      beat_hmm_detail::ScoreBlock(observations_.data() + i0, blockBest_.data(), blockBestSource_.data(),
                                  weights + j0, count, now + i0, back + i0);
      for (std::size_t k = 0; k < count; ++k) sum += now[i0 + k];
    }
  }
  // Rescaling to a sum of 1 keeps the products from shrinking to 0 over many steps. If the sum is
  // 0 the scores are left as they are, avoiding a division by zero.
  if (sum > 0) beat_hmm_detail::DivideAll(now, N, sum);
  current_ = other;
  lastStep_ = n;
}

// Runs as many steps as the observation model has data for; with too little data it does nothing.
void CMetroBeatHMM_Stream::Step() {
  bool stepped = false;
  while (observation_.CanStep()) {
    if (lastStep_ == -1 && observation_.stepCount == 0) {
      FirstStep();
    } else {
      LaterStep(observation_.stepCount);
    }
    stepped = true;
    // The listener is called while Scores() and the back-pointer row still belong to this step,
    // and gets null back-pointers for step 0.
    if (listener_ != nullptr) {
      listener_->StepFinished(int(lastStep_), Scores(), lastStep_ == 0 ? nullptr : BackPointerRow(lastStep_));
    }
    observation_.AdvanceWindow();
    // Selects the prior's weights for the coming step, since LaterStep uses currentWeights without
    // choosing them itself. The step count is therefore read after the window has moved on.
    prior_.SetTimeIdx(static_cast<unsigned long>(observation_.stepCount));
    UpdateBestPath();
  }
  if (stepped) ReleaseOldBlocks();
}

// Releases whole blocks that lie beyond the lookback. With 209 steps per block, a lookback of 500
// and last step 1000, 500 / 209 gives 2 blocks, and step 418 becomes the first one held. The
// blocks go to the spare list for LaterStep.
void CMetroBeatHMM_Stream::ReleaseOldBlocks() {
  const std::int64_t g = (lastStep_ - std::int64_t(lookback_) - firstStepHeld_) / stepsPerBlock_;
  if (g <= 0) return;
  for (std::int64_t b = 0; b < g && !blocks_.empty(); ++b) {
    spareBlocks_.push_back(std::move(blocks_.front()));
    blocks_.erase(blocks_.begin());
  }
  firstStepHeld_ += stepsPerBlock_ * g;
}

// Extends the path to the latest step and corrects its earlier part by following back-pointers. A
// repeated call without a new step returns at once.
void CMetroBeatHMM_Stream::UpdateBestPath() {
  const std::int64_t n = lastStep_;
  if (n < 0 || std::int64_t(bestPath_.size()) >= n + 1) return;
  bestPath_.resize(std::size_t(n + 1), kNoState);
  const double* now = Scores();
  const std::size_t N = mapping_.NumStates();
  bestPath_[std::size_t(n)] = State(beat_hmm_detail::FirstMaximum(now, N));
  // Entries before this step are final. For n = 1000 and a lookback of 500 the oldest changeable
  // entry is 501, so the trace stays within rows that ReleaseOldBlocks keeps.
  const std::int64_t oldest = std::max<std::int64_t>(0, n - std::int64_t(lookback_) + 1);
  for (std::int64_t i = n; i - 1 >= oldest; --i) {
    const State prev = BackPointerRow(i)[bestPath_[std::size_t(i)]];
    // Once the trace meets the stored path, both continue through the same back-pointers, so the
    // earlier entries already agree. This makes the usual update short.
    if (prev == bestPath_[std::size_t(i - 1)]) break;
    bestPath_[std::size_t(i - 1)] = prev;
  }
}

void CMetroBeatHMM_Stream::AppendOnsets(const MetroBeat* first, const MetroBeat* last, double available) {
  if (first == last) return;
  // An `available` of 0 or less means that the data is known only up to the last event. Otherwise
  // it can also report silence after that event.
  AppendEvents(first, last, available > 0 ? available : (last - 1)->time);
  Step();
}

// Queues a complete onset list without stepping; the search runs at Finish. The end time is raised
// to the last onset if it lies before it.
void CMetroBeatHMM_Stream::SetAllOnsets(const std::vector<MetroBeat>& onsets, double endTime) {
  if (!onsets.empty()) {
    AppendEvents(onsets.data(), onsets.data() + onsets.size(), std::max(endTime, onsets.back().time));
  }
  FlushHintMarkers(-1);
}

// The remaining hint markers must be flushed before stepping, so that the final steps can still
// take them in.
void CMetroBeatHMM_Stream::Finish() {
  FlushHintMarkers(-1);
  Step();
}

void CMetroBeatHMM_Stream::SetHints(const CMetroAnalyzerHints& hints) {
  prior_.SetHints(hints);
  observation_.SetPendingBeatHints(hints.beatHints);
}

void CMetroBeatHMM_Stream::ClearHints() {
  prior_.ClearHints();
  observation_.ClearPendingBeatHints();
}

// Gives each onset a beat phase and period read from the state path, and adds step positions in
// long gaps. The path holds one state per step, starting at firstStepTime; an empty one gives no
// records.
std::vector<SalienceBeatPosInfo> CMetroBeatHMM_Stream::Records(const std::vector<State>& path) const {
  std::vector<SalienceBeatPosInfo> records;
  const std::size_t n = path.size();
  if (n == 0) return records;
  const double t0 = observation_.firstStepTime;
  const double h = observation_.stepSize;
  const auto period = [&](State s) { return 60 / mapping_.TempoOf(s); };
  const auto frac = [](double v) {
    const float f = static_cast<float>(v);
    return static_cast<double>(f - std::floor(f));
  };
  records.reserve(observation_.onsets.size() + n);
  for (const MetroBeat& e : observation_.onsets) {
    const double x = (e.time - t0) / h;
    SalienceBeatPosInfo r{e.time, 0, 0, true};
    // Onsets before the first step are extrapolated backwards from its state; the negative offset
    // is wrapped by frac, which turns -0.25 into 0.75.
    if (x < 0) {
      r.beatPeriod = period(path[0]);
      r.beatPhase = frac(mapping_.PhaseOf(path[0]) + (e.time - t0) / r.beatPeriod);
    } else if (std::ceil(x) >= double(n)) {
      r.beatPeriod = period(path[n - 1]);
      r.beatPhase = frac(mapping_.PhaseOf(path[n - 1]) + (e.time - t0 - double(n - 1) * h) / r.beatPeriod);
    } else if (x == std::floor(x)) {
      const State s = path[std::size_t(x)];
      r.beatPeriod = period(s);
      r.beatPhase = mapping_.PhaseOf(s);
    } else {
      const std::size_t k = std::size_t(std::floor(x));
      const double d = e.time - (t0 + double(k) * h);
      const double own = period(path[k]);
      const double next = period(path[k + 1]);
      r.beatPeriod = next + (own - next) * d / h;
      r.beatPhase = frac(mapping_.PhaseOf(path[k]) + d / r.beatPeriod);
    }
    records.push_back(r);
  }
  // Gaps of a second or more between events get positions from the steps.
  std::size_t at = 0;
  // A step is added if the next record is at least 1 s ahead and the previous one, added ones
  // included, more than 1 s behind. With onsets at 0 and 4 s and steps of 0.5 s this adds 1.5 and
  // 3.0 s.
  for (std::size_t k = 0; k < n; ++k) {
    const double t = t0 + double(k) * h;
    while (at < records.size() && records[at].time < t) ++at;
    // Nothing is added after the last onset.
    if (at == records.size()) break;
    const bool farNext = records[at].time - t >= 1.0;
    const bool farPrevious = at == 0 || t - records[at - 1].time > 1.0;
    if (farNext && farPrevious) {
      records.insert(records.begin() + std::ptrdiff_t(at), {t, mapping_.PhaseOf(path[k]), period(path[k]), false});
    }
  }
  return records;
}

void CMetroBeatHMM_Stream::ComputeBeatsFromStateSequence(const std::vector<State>& path, std::vector<MetroBeat>& beats,
                                                         std::vector<SalienceBeatPosInfo>& records,
                                                         double endTime) const {
  records = Records(path);
  CreateBeatListFromSalienceBeatPositions(records, beatPhaseTolerance_, 0.0, endTime, beats);
}

void CMetroBeatHMM_Stream::ComputeBeats(std::vector<MetroBeat>& beats, double endTime) {
  std::vector<MetroSwingNode> unused;
  ComputeBeats(beats, unused, endTime);
}

void CMetroBeatHMM_Stream::ComputeBeats(std::vector<MetroBeat>& beats, std::vector<MetroSwingNode>& swing,
                                        double endTime) {
  // Covers a call made before any step: the path is then still empty and both outputs are cleared.
  UpdateBestPath();
  if (bestPath_.empty()) {
    beats.clear();
    swing.clear();
    return;
  }
  std::vector<SalienceBeatPosInfo> records;
  ComputeBeatsFromStateSequence(bestPath_, beats, records, endTime);
  swing.clear();
  // One entry suffices, because the transitions never change the pattern along a path.
  const int p = mapping_.PatternOf(bestPath_[0]);
  const int f = observation_.firstSwingPattern;
  const int P = mapping_.numPatterns;
  if (p < f || beats.empty()) return;
  // The swing patterns divide the range from 0.5 to maxSwingPos evenly. With 5 patterns, the first
  // swing pattern 2 and a maximum of 0.66, pattern 2 expects 0.553 and pattern 4 expects 0.66. The
  // divisor is at least 1, as p is at least f here.
  const double g = 0.5 + (observation_.maxSwingPos - 0.5) * (p - f + 1) / (P - f);
  double total = 0;
  int count = 0;
  for (const SalienceBeatPosInfo& r : records) {
    // The pattern gives only a coarse position, so the estimate is the mean phase of the records
    // within 0.1 of it. If there are none, the swing list stays empty.
    if (std::abs(r.beatPhase - g) < 0.1) {
      total += r.beatPhase;
      ++count;
    }
  }
  if (count > 0) swing.emplace_back(beats.front().time, -1.0, total / count);
}
