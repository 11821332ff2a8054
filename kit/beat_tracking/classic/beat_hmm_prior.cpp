/*
 * Supplies the prior weights of the beat HMM and tracks bar positions along its state paths, both
 * steered by caller hints. The prior model builds tempo, pattern and tempo-phase tables in
 * Initialize, and SetTimeIdx then points currentWeights at either the static table or one shaped
 * by the hints of that step. The phase observer carries a beat position for each state from step
 * to step by following the back-pointers, and scores transitions by how well they meet a hinted
 * position. Both store hints in reverse and pop them as time advances, so steps must be visited in
 * ascending order.
 */
#include <algorithm>
#include <cmath>

#include "kit/beat_tracking/classic/beat_hmm_models.h"
#include "kit/beat_tracking/classic/beat_hmm_params.h"
#include "kit/beat_tracking/classic/detail/keyed_fields.h"
#include "kit/rhythm/gaussian.h"

CBeatHMMPriorMultiPatterns::CBeatHMMPriorMultiPatterns() : CMetroBase("RangeModelPrior(Multi)") {}

int CBeatHMMPriorMultiPatterns::SetValueForKey(const char* key, const void* value) {
  using P = CBeatHMMPriorMultiPatterns;
  // Each key maps to a double member, so the caller's pointer must refer to a double. The new
  // value reaches the tempo tables only when Initialize rebuilds them.
  static const beat_hmm_detail::KeyedField<P, double> keys[] = {
      {sBeatHMMParamPriorTempoMean, &P::tempoMean},
      {sBeatHMMParamPriorTempoStDev, &P::tempoStdDev},
      {sBeatHMMParamPriorBeatWindow, &P::beatWindow},
      {sBeatHMMParamPriorInitialOnBeat, &P::initialOnBeat},
      {sBeatHMMParamPriorInitialOffBeat, &P::initialOffBeat},
      {sBeatHMMParamPriorInitialPriorOther, &P::initialOther},
  };
  return beat_hmm_detail::SetKeyedField(*this, keys, key, value) ? kKeyTaken : kKeyUnknown;
}

// The peak is only stored here; it enters tempoWeights at the next Initialize.
void CBeatHMMPriorMultiPatterns::AddAdditionalTempoPeak(double weight, double tempo, double deviation) {
  extraTempoPeaks.push_back({weight, tempo, deviation});
}

// Stores the hints reversed, so that with input in ascending time the earliest one is at back()
// and can be popped cheaply. Beat and tempo hints replace the earlier ones, whereas global tempo
// peaks are added to those already present until ClearHints.
void CBeatHMMPriorMultiPatterns::SetHints(const CMetroAnalyzerHints& hints) {
  beatHints.assign(hints.beatHints.rbegin(), hints.beatHints.rend());
  const double lo = stateMapping != nullptr ? stateMapping->minTempo : 40.0;
  const double hi = stateMapping != nullptr ? stateMapping->maxTempo : 240.0;
  tempoHints.clear();
  for (auto it = hints.tempoHints.rbegin(); it != hints.tempoHints.rend(); ++it) {
    double tempo = it->tempo;
    // A tempo outside the range is moved by one octave at most: with limits 40 and 240, 30 becomes
    // 60 and 300 becomes 150, but 15 becomes 30 and stays below the range.
    if (tempo < lo) {
      tempo *= 2;
    } else if (tempo > hi) {
      tempo /= 2;
    }
    tempoHints.push_back({it->time, tempo, it->isStrong});
  }
  for (const GlobalTempoHint& peak : hints.globalTempoHints) extraTempoPeaks.push_back(peak);
}

void CBeatHMMPriorMultiPatterns::ClearHints() {
  beatHints.clear();
  tempoHints.clear();
  extraTempoPeaks.clear();
}

// Lays five tables out in one buffer: T tempo weights, T*P static weights, T*P hint weights, N
// pattern weights and T per-step tempo weights. The state mapping must be set first. The pointers
// are derived anew on each call because growing the buffer may move it.
void CBeatHMMPriorMultiPatterns::Initialize() {
  const int T = stateMapping->numTempi;
  const int P = stateMapping->numPositions;
  const int N = stateMapping->numPatterns;
  const std::size_t needed = std::size_t(2) * T + std::size_t(2) * T * P + N;
  if (buffer_.size() < needed) buffer_.assign(needed, 0.0);
  double* base = buffer_.data();
  tempoWeights = base;
  staticWeights = tempoWeights + T;
  hintWeights = staticWeights + std::size_t(T) * P;
  patternWeights = hintWeights + std::size_t(T) * P;
  stepTempoWeights = patternWeights + N;

  for (int k = 0; k < T; ++k) {
    const double tempo = stateMapping->Tempo(k);
    // A mean of 0 or less switches the tempo preference off: each tempo starts with weight 1, to
    // which the extra peaks are added.
    tempoWeights[k] = tempoMean > 0 ? GaussianTable(tempo, 1.0 / tempoStdDev, tempoMean) : 1.0;
    for (const GlobalTempoHint& peak : extraTempoPeaks) {
      tempoWeights[k] += peak.weight * GaussianTable(tempo, 1.0 / peak.deviation, peak.tempo);
    }
  }
  // Tempo is the fast index, i = k + T * p, so i % T recovers the tempo and each phase gets the
  // same tempo weights.
  for (std::size_t i = 0; i < std::size_t(T) * P; ++i) staticWeights[i] = tempoWeights[i % T];
  // Quarter, eighth and the most swung pattern are the plausible ones; the
  // patterns between them start ten times less likely.
  for (int p = 0; p < N; ++p) patternWeights[p] = (p == 0 || p == 1 || p == N - 1) ? 1.0 : 0.1;
  currentWeights = staticWeights;
}

// Selects the weights for one step, whose window reaches half a step to either side of its centre.
// Hints before the window's end are popped for good, so a step cannot be evaluated twice with the
// same result.
void CBeatHMMPriorMultiPatterns::SetTimeIdx(unsigned long step) {
  const int T = stateMapping->numTempi;
  const int P = stateMapping->numPositions;
  const double c = startTime + stepSize * static_cast<double>(step);
  const double windowStart = c - stepSize / 2;
  const double windowEnd = c + stepSize / 2;

  // Tempo hints of this window replace the tempo weights for this step.
  bool tempoHintsInWindow = false;
  if (!tempoHints.empty() && tempoHints.back().time < windowEnd) {
    std::fill(stepTempoWeights, stepTempoWeights + T, 0.0);
    while (!tempoHints.empty() && tempoHints.back().time < windowEnd) {
      const TempoHintEntry hint = tempoHints.back();
      tempoHints.pop_back();
      if (hint.time < windowStart) continue;
      tempoHintsInWindow = true;
      for (int k = 0; k < T; ++k) {
        stepTempoWeights[k] += GaussianTable(stateMapping->Tempo(k), 1.0 / tempoHintSigma, hint.tempo);
      }
    }
  }
  // Hints that all lay before the window would leave every tempo weight 0
  // (and with them every state): such a step keeps the plain tempo weights.
  const double* w = tempoHintsInWindow ? stepTempoWeights : tempoWeights;

  if (!beatHints.empty() && beatHints.back().time < windowEnd) {
    std::fill(hintWeights, hintWeights + std::size_t(T) * P, hintFloor);
    while (!beatHints.empty() && beatHints.back().time < windowEnd) {
      const CMetroAnalyzerHints::BeatHint hint = beatHints.back();
      beatHints.pop_back();
      if (hint.time < windowStart) continue;
      // A position of -1 is treated as falling on a beat. Otherwise only the fraction counts: 2.25
      // gives 0.25.
      const double f = hint.beatPosition == -1 ? 0.0 : hint.beatPosition - std::trunc(hint.beatPosition);
      for (int k = 0; k < T; ++k) {
        // x counts the beats from c to the hint, less the hinted phase. For a hint 0.1 s after c
        // at 120 BPM with f = 0, x is 0.2, so the phase at c must be 0.8 for the beat to land on
        // the hint.
        double x = (hint.time - c) / 60 * stateMapping->Tempo(k) - f;
        x -= std::trunc(x);
        // The beat phase at time c on this tempo.
        const double phi = x > 0 ? 1 - x : -x;
        const int q = static_cast<int>(phi * P);
        for (int j = -phaseHalfWidth; j <= phaseHalfWidth; ++j) {
          // The second modulo brings negative sums back into range: with P = 100, q + j = -2
          // becomes 98. It also wraps q = P, which occurs when 1 - x rounds to 1.
          const int p = ((q + j) % P + P) % P;
          const double a = static_cast<double>(p) / P;
          // Phase is circular, so the nearest of three copies counts: for phi = 0.98, cell 0 is
          // 0.02 away from phi - 1 and not 0.98 from phi.
          const double g = std::max({GaussianTable(a, 1.0 / phaseSigma, phi - 1), GaussianTable(a, 1.0 / phaseSigma, phi),
                                     GaussianTable(a, 1.0 / phaseSigma, phi + 1)});
          hintWeights[k + std::size_t(T) * p] += g * w[k];
        }
      }
    }
    currentWeights = hintWeights;
  } else if (tempoHintsInWindow) {
    // Without beat hints the hint table serves as space to spread the step's tempo weights over
    // all phases.
    for (std::size_t i = 0; i < std::size_t(T) * P; ++i) hintWeights[i] = stepTempoWeights[i % T];
    currentWeights = hintWeights;
  } else {
    currentWeights = staticWeights;
  }
}

// With beatWindow = 0.1, phases below 0.05 or above 0.95 count as on the beat, and those strictly
// between 0.4 and 0.6 as off the beat.
double CBeatHMMPriorMultiPatterns::InitialPhaseWeight(double phase) const {
  if (phase < beatWindow / 2 || phase > 1 - beatWindow / 2) return initialOnBeat;
  if (std::abs(phase - 0.5) < beatWindow) return initialOffBeat;
  return initialOther;
}

CMetroBeatHMMPhaseObserver::CMetroBeatHMMPhaseObserver() : CMetroBase("PhaseObserver") {}

void CMetroBeatHMMPhaseObserver::Initialize() {
  firstHintStep = -1;
  currentHintStep = -1;
  // One allocation holds two position arrays that StepFinished swaps. Without a mapping both are
  // empty.
  const std::size_t states = stateMapping != nullptr ? stateMapping->NumStates() : 0;
  positions_.assign(2 * states, 0.0f);
  currentPositions = positions_.data();
  nextPositions = positions_.data() + states;
}

void CMetroBeatHMMPhaseObserver::SetHints(const CMetroAnalyzerHints& hints) {
  beatHints.assign(hints.beatHints.rbegin(), hints.beatHints.rend());
}

void CMetroBeatHMMPhaseObserver::SetTimeIdx(int step) {
  const double end = startTime + stepSize * (step + 1);
  if (beatHints.empty() || !(beatHints.back().time < end)) {
    currentHintStep = -1;
    return;
  }
  // The first step with a hint only sets the reference for the positions. From the second on,
  // currentHintStep is set and TransitionProb starts to weigh transitions.
  if (firstHintStep < 0) {
    firstHintStep = step;
  } else {
    currentHintStep = step;
  }
  while (!beatHints.empty() && beatHints.back().time < end) {
    const CMetroAnalyzerHints::BeatHint hint = beatHints.back();
    beatHints.pop_back();
    if (hint.beatPosition == -1) continue;
    hintTime = hint.time;
    hintBarPosition = hint.beatPosition;
    hintFlags = static_cast<std::uint16_t>(hint.isGridHint | (hint.callerFlag << 8));
  }
}

// Leaves in currentPositions, for each state of this step, the beat position expected one step
// later. Until the first hint there is no reference and nothing is tracked.
void CMetroBeatHMMPhaseObserver::StepFinished(int step, const double*, const unsigned short* backPointers) {
  if (firstHintStep < 0 || stateMapping == nullptr) return;
  const std::size_t states = stateMapping->NumStates();
  const double t = startTime + stepSize * step;
  const auto beat = [&](std::size_t i) {
    return static_cast<float>(60 / stateMapping->TempoOf(static_cast<unsigned short>(i)));
  };
  // Step 0 has no predecessors, so the back-pointers, which may be null here, are not read. With
  // start 0, step 0.1 s, a hint at 0.05 s on beat 1 and 120 BPM, the result is 0.05 / 0.5 + 1 =
  // 1.1.
  if (step == 0) {
    for (std::size_t i = 0; i < states; ++i) {
      nextPositions[i] = static_cast<float>((startTime - hintTime + stepSize) / beat(i) + hintBarPosition);
    }
  } else if (step == firstHintStep && hintTime >= t) {
    for (std::size_t i = 0; i < states; ++i) {
      nextPositions[i] = static_cast<float>((t + stepSize - hintTime) / beat(i) + hintBarPosition);
    }
  } else {
    // A first hint that lies before t seeds the positions at t, which are then advanced along the
    // back-pointers like those of later steps.
    if (step == firstHintStep) {
      for (std::size_t i = 0; i < states; ++i) {
        currentPositions[i] = static_cast<float>((t - hintTime) / beat(i) + hintBarPosition);
      }
    }
    for (std::size_t i = 0; i < states; ++i) {
      nextPositions[i] = static_cast<float>(stepSize / beat(i) + currentPositions[backPointers[i]]);
    }
  }
  std::swap(currentPositions, nextPositions);
}

// Moves the source's position from the start of the hint step to the hint's time at the target's
// tempo, then compares it with the hinted position within the bar, with a spread of 0.3 beats.
// Without a hint in the current step the factor is a neutral 1.
double CMetroBeatHMMPhaseObserver::TransitionProb(unsigned short from, unsigned short to) const {
  if (currentHintStep < 0) return 1.0;
  const double since = startTime + stepSize * currentHintStep;
  const double x = currentPositions[from] + (hintTime - since) * stateMapping->TempoOf(to) / 60;
  const double g = std::fmod(x, beatsPerBar) - std::fmod(hintBarPosition, beatsPerBar);
  return GaussianTable(g, 1 / 0.3, 0);
}
