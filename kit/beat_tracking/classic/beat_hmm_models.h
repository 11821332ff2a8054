#pragma once
// The hidden state of the multi-pattern beat HMM and the models around it that
// do not look at onsets: the state mapping (pattern, tempo, beat phase in one
// 16-bit index), the prior that weights states per step (tempo and pattern
// preferences, first-step phase weights, user hints) and a Viterbi observer
// that follows the bar position along the decoded path.
//
// All of them belong to one stream and are used from one thread. Times are
// seconds, tempi BPM, phases fractions of a beat.
#include <cstdint>
#include <vector>

#include "kit/analysis/framework/metro_base.h"
#include "kit/export.h"
#include "kit/result_model/analyzer_hints.h"

inline constexpr char ModIDCHMMStateMapping16[] = "StateMapping16";

// s = pattern x (tempi x positions) + position x tempi + tempo index. Counts
// are kept in the state type; their product must fit in it (the stream checks
// that before it builds a model). Tempo index k stands for
// minTempo + (maxTempo - minTempo) x k / tempi, so maxTempo itself is never a
// state; position p for the phase p / positions.
template <typename State, const char* Name>
class CHMM2StateMappingMultiplePatterns : public CMetroBase {
 public:
  CHMM2StateMappingMultiplePatterns() : CMetroBase(Name) {}

  State numPatterns = 4;
  State numTempi = 100;
  State numPositions = 100;
  double minTempo = 40;
  double maxTempo = 240;

  State StatesPerPattern() const { return static_cast<State>(numTempi * numPositions); }
  State NumStates() const { return static_cast<State>(numPatterns * StatesPerPattern()); }
  double Tempo(int tempoIndex) const { return minTempo + (maxTempo - minTempo) * tempoIndex / numTempi; }
  double Phase(int position) const { return static_cast<double>(position) / numPositions; }
  int PatternOf(State s) const { return s / StatesPerPattern(); }
  int PositionOf(State s) const { return (s % StatesPerPattern()) / numTempi; }
  int TempoIndexOf(State s) const { return (s % StatesPerPattern()) % numTempi; }
  double TempoOf(State s) const { return Tempo(TempoIndexOf(s)); }
  double PhaseOf(State s) const { return Phase(PositionOf(s)); }
};

using BeatHMMStateMapping = CHMM2StateMappingMultiplePatterns<unsigned short, ModIDCHMMStateMapping16>;

// Told by the stream after every step.
template <typename State>
class CMetroHMMObserver {
 public:
  virtual ~CMetroHMMObserver() = default;
  // `probabilities`: the step's normalised scores, one per state;
  // `backPointers`: the best source of every state (null for step 0).
  virtual void StepFinished(int step, const double* probabilities, const State* backPointers) = 0;
};

// Weights of the multi-pattern beat HMM's states. Set the state mapping, then
// Initialize (after parameters and global tempo peaks are set), then
// SetTimeIdx for every step in ascending order (hints are consumed as the
// steps pass them).
class CW_EXPORT CBeatHMMPriorMultiPatterns : public CMetroBase {
 public:
  struct TempoHintEntry {
    double time = 0;
    double tempo = 0;  // folded into the mapping's tempo range
    bool isStrong = false;
  };

  CBeatHMMPriorMultiPatterns();
  CBeatHMMPriorMultiPatterns(const CBeatHMMPriorMultiPatterns&) = delete;
  CBeatHMMPriorMultiPatterns& operator=(const CBeatHMMPriorMultiPatterns&) = delete;

  // "PriorTempoMean", "PriorTempoStDev", "PriorBeatWindow", "PriorInitialOnBeat",
  // "PriorInitialOffBeat" and "InitialPriorOther" (each a double).
  int SetValueForKey(const char* key, const void* value) override;

  void SetStateMapping(const BeatHMMStateMapping* mapping) { stateMapping = mapping; }
  void SetStartTime(double t) { startTime = t; }
  void SetStepSize(double s) { stepSize = s; }
  void AddAdditionalTempoPeak(double weight, double tempo, double deviation);
  void ClearAdditionalTempoPeaks() { extraTempoPeaks.clear(); }
  // Takes the beat hints, the tempo hints (a tempo below the mapping's range
  // doubled, else one above it halved, once) and appends the global tempo
  // hints to the tempo peaks, which are not emptied first: calling it twice
  // doubles their weight.
  void SetHints(const CMetroAnalyzerHints& hints);
  void ClearHints();
  // Sizes and fills the weight arrays from the mapping (which must be set).
  void Initialize();
  // Selects the (tempo, phase) weights of step `step`, consuming the hints
  // whose time lies before the end of its window [c - stepSize/2, c + stepSize/2)
  // with c = startTime + stepSize x step.
  void SetTimeIdx(unsigned long step);

  // First-step phase weight of a phase in [0, 1).
  double InitialPhaseWeight(double phase) const;

  const BeatHMMStateMapping* stateMapping = nullptr;
  std::vector<CMetroAnalyzerHints::BeatHint> beatHints;  // latest first
  std::vector<TempoHintEntry> tempoHints;                // latest first
  double tempoMean = 140;      // <= 0: flat tempo weights
  double tempoStdDev = 140;
  std::vector<GlobalTempoHint> extraTempoPeaks;
  double hintFloor = 1e-30;    // weight of the states a beat hint excludes
  double phaseSigma = 0.01;    // beats
  std::int32_t phaseHalfWidth = 10;  // positions on each side of a hinted phase
  double tempoHintSigma = 5.0;
  double beatWindow = 0.1;     // beats
  double initialOnBeat = 1.0;
  double initialOffBeat = 0.8;
  double initialOther = 0.7;

  // Views into one buffer (reallocated only when it must grow); the
  // (tempo, phase) arrays are indexed tempo + tempi x position.
  double* tempoWeights = nullptr;      // [tempi]
  double* staticWeights = nullptr;     // [tempi x positions]
  double* hintWeights = nullptr;       // [tempi x positions]
  const double* currentWeights = nullptr;
  double* patternWeights = nullptr;    // [patterns]
  double* stepTempoWeights = nullptr;  // [tempi]

  double startTime = 0;
  double stepSize = 0;

 private:
  std::vector<double> buffer_;
};

// Follows, per state, the bar position (in beats) reached along the best path
// into it, once a beat hint with a bar position has been seen, and weights
// transitions by how well they meet that hint. Its owner sets stateMapping,
// startTime and stepSize, calls Initialize, then SetTimeIdx before and
// StepFinished after every step.
class CW_EXPORT CMetroBeatHMMPhaseObserver : public CMetroBase, public CMetroHMMObserver<unsigned short> {
 public:
  CMetroBeatHMMPhaseObserver();

  void Initialize();
  void SetHints(const CMetroAnalyzerHints& hints);
  void SetTimeIdx(int step);
  void StepFinished(int step, const double* probabilities, const unsigned short* backPointers) override;
  // 1 without a current hint; else a Gaussian (0.3 beat wide) of the distance
  // between the bar position `to` would reach at the hint's time and the
  // hinted one. The implied position counts from the start of the hinted step.
  double TransitionProb(unsigned short from, unsigned short to) const;

  float* currentPositions = nullptr;
  float* nextPositions = nullptr;
  const BeatHMMStateMapping* stateMapping = nullptr;
  double startTime = -1;
  double stepSize = 0;
  double beatsPerBar = 4.0;
  std::int32_t firstHintStep = -1;
  double currentHintStep = -1;
  double hintTime = -1;
  double hintBarPosition = -1;
  std::uint16_t hintFlags = 0;
  std::vector<CMetroAnalyzerHints::BeatHint> beatHints;  // latest first

 private:
  std::vector<float> positions_;
};

// The transition model's time setters; the stream's cached matrices carry the
// transitions, so these have nothing to do.
class CW_EXPORT CMetroBeatHMMTransitionModelMultiplePatterns {
 public:
  void SetStartTime(double) {}
  void SetStepSize(double) {}
  void SetTimeIdx(int) {}
};
