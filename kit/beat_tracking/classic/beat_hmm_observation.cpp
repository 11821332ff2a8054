/*
 * Turns onset times into likelihoods for the states of the beat HMM. The stream base merges events
 * and hint markers into one ascending list and slides a time window over it by indices. On top of
 * it, two models build one onset template per beat pattern and read it at the phases that a
 * state's tempo gives the window's onsets: the first multiplies in the chance of the silences
 * between them, the second only adds up matches. Set the mapping and parameters before Initialize,
 * which builds the templates and empties the stream, then append events, read the likelihoods and
 * advance the window.
 */
#include "kit/beat_tracking/classic/beat_hmm_observation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "kit/beat_tracking/classic/beat_hmm_params.h"
#include "kit/beat_tracking/classic/detail/beat_hmm_kernels.h"
#include "kit/beat_tracking/classic/detail/keyed_fields.h"
#include "kit/platform/log.h"

using beat_hmm_detail::KeyedField;
using beat_hmm_detail::SetKeyedField;

namespace {

const kit::log::Logger& Log() {
  static const kit::log::Logger log("CWMusicAnalysis", "BeatHMM");
  return log;
}

constexpr double kMarkerGap = 0.002;  // onsets closer than this to the last event are one event

}  // namespace

template <typename State, typename Event, typename Value>
int CMetroModuleSalienceHMMStreamObs<State, Event, Value>::SetValueForKey(const char* key, const void* value) {
  using Base = CMetroModuleSalienceHMMStreamObs<State, Event, Value>;
  static const KeyedField<Base, double> doubles[] = {
      {sBeatHMMParamObservationStepSize, &Base::stepSize},
      {sBeatHMMParamObservationWindowSize, &Base::windowSize},
  };
  return SetKeyedField(*this, doubles, key, value) ? kKeyTaken : kKeyUnknown;
}

// Empties the event list and resets the window. Pending hints and the completion time are left
// alone, so hints handed over beforehand are still merged with the first events.
template <typename State, typename Event, typename Value>
void CMetroModuleSalienceHMMStreamObs<State, Event, Value>::Initialize() {
  firstStepTime = 0;
  windowStart = 0;
  windowEnd = 0;
  stepCount = 0;
  onsets.clear();
  windowBegin = 0;
  windowStop = 0;
}

template <typename State, typename Event, typename Value>
void CMetroModuleSalienceHMMStreamObs<State, Event, Value>::SetPendingBeatHints(
    const std::vector<CMetroAnalyzerHints::BeatHint>& hints) {
  // The hints come in ascending time and are stored reversed, so the earliest is at the back and
  // can be taken off with pop_back.
  pendingHints.assign(hints.rbegin(), hints.rend());
}

template <typename State, typename Event, typename Value>
void CMetroModuleSalienceHMMStreamObs<State, Event, Value>::AppendMarker(const CMetroAnalyzerHints::BeatHint& hint) {
  // The weight is 3 for a marker on beat position 0 with the flag set, else 2. Only the additive
  // model reads weights; the other one uses the time alone.
  const bool downbeat = hint.beatPosition == 0 && hint.callerFlag;
  onsets.push_back(Event(hint.time, 1.0, downbeat ? 3.0 : 2.0));
}

template <typename State, typename Event, typename Value>
void CMetroModuleSalienceHMMStreamObs<State, Event, Value>::StartWindow() {
  // The first event sets the time origin, so the list must not be empty; both callers check that
  // first.
  firstStepTime = onsets.front().time;
  windowStart = firstStepTime;
  windowEnd = firstStepTime + windowSize;
  windowBegin = 0;
  windowStop = 0;
  stepCount = 0;
  AdvanceWindowStop();
}

// The window is half-open: an event exactly at windowEnd waits for a later window. The index only
// moves forward, which relies on events being in ascending order.
template <typename State, typename Event, typename Value>
void CMetroModuleSalienceHMMStreamObs<State, Event, Value>::AdvanceWindowStop() {
  while (windowStop < onsets.size() && onsets[windowStop].time < windowEnd) ++windowStop;
}

// Merges new events with the pending hints in time order. The window is set up once, by the call
// that brings the first event; later calls only extend its end, since AdvanceWindow alone moves
// its start.
template <typename State, typename Event, typename Value>
void CMetroModuleSalienceHMMStreamObs<State, Event, Value>::AppendEvents(const Event* first, const Event* last,
                                                                       double completion) {
  const bool wasEmpty = onsets.empty();
  for (const Event* e = first; e != last; ++e) {
    const double b = e->time;
    // Hints up to 2 ms after the event go in first, so the marker wins over an onset at the same
    // place. With a hint at 1.001 and an event at 1.000, the marker is stored and the event is
    // then too close to it to be added.
    while (!pendingHints.empty() && pendingHints.back().time < b + kMarkerGap) {
      AppendMarker(pendingHints.back());
      pendingHints.pop_back();
    }
    if (onsets.empty() || onsets.back().time < b - kMarkerGap) onsets.push_back(Event(b, -1.0, e->onsetWeight));
  }
  if (onsets.empty()) return;
  if (wasEmpty) {
    StartWindow();
  } else {
    AdvanceWindowStop();
  }
  completionTime = completion;
}

template <typename State, typename Event, typename Value>
void CMetroModuleSalienceHMMStreamObs<State, Event, Value>::FlushHintMarkers(double time) {
  const bool wasEmpty = onsets.empty();
  // A time of 0 or less flushes all hints that are left.
  while (!pendingHints.empty() && (time <= 0 || pendingHints.back().time < time)) {
    AppendMarker(pendingHints.back());
    pendingHints.pop_back();
  }
  if (onsets.empty()) return;
  // Markers alone still need a time origin and a first window.
  if (wasEmpty) StartWindow();
  const double span = onsets.back().time - windowStart;
  const double r = std::fmod(span, stepSize);
  // Rounds the end up to a whole number of steps from the window's start: with a start of 2, a
  // step of 1 and a last event at 4.3, the span is 2.3, the remainder 0.3 and the result 5.
  if (r > 0) completionTime = windowStart + span - r + stepSize;
  completionTime += 0.001;
  // New markers may lie inside the current window, so its end index has to catch up.
  AdvanceWindowStop();
}

// Moves the window on by one step. Events stay in the list and only the indices move; those
// between the old and the new start are skipped. As windowEnd stays ahead of windowStart,
// windowStop ends up at or after windowBegin.
template <typename State, typename Event, typename Value>
void CMetroModuleSalienceHMMStreamObs<State, Event, Value>::AdvanceWindow() {
  windowStart += stepSize;
  windowEnd += stepSize;
  ++stepCount;
  while (windowBegin < onsets.size() && onsets[windowBegin].time < windowStart) ++windowBegin;
  AdvanceWindowStop();
}

// The member functions are defined here and not in the header, so another combination of types
// would need its own instantiation.
template class CMetroModuleSalienceHMMStreamObs<unsigned short, MetroBeat, double>;

using beat_hmm_detail::ClampBin;
using beat_hmm_detail::SilentStretch;

namespace {

// Not normalised: the peak is 1, so the weights in the templates read directly as bump heights.
double Gauss(double x, double c, double s) { return std::exp(-(x - c) * (x - c) / (2 * s * s)); }

// Phase of bin i in beats: the fractional part of i x cycle / bins, in single precision.
double BinPhase(int i, double cycle, int bins) {
  // Rounding to float first puts a product that lies a hair below a whole beat onto it, giving
  // phase 0 instead of almost 1. With 4 beats over 2000 bins, bin 750 is 1.5 beats, phase 0.5.
  const float v = static_cast<float>(i * cycle / bins);
  return static_cast<double>(v - std::trunc(v));
}

// Divides the bins by their sum; leaves them when the sum is 0.
void DivideBySum(Histogramm& h) {
  const double sum = h.SumAllBins();
  if (sum == 0) return;
  for (double& b : h.bins) b /= sum;
}

// Samples `shape` over the whole cycle by phase within the beat, so the same beat repeats through
// the cycle. The density is scaled to sum to 1, and its running sum then gives the share of onsets
// expected up to a phase.
ObservationPattern MakePattern(int bins, double cycle, const std::function<double(double)>& shape) {
  ObservationPattern pattern;
  pattern.cycleLength = cycle;
  pattern.onsetDensity.Setup(0, cycle, bins);
  for (int i = 0; i < bins; ++i) pattern.onsetDensity.bins[std::size_t(i)] = shape(BinPhase(i, cycle, bins));
  DivideBySum(pattern.onsetDensity);
  pattern.cumulativeDensity = pattern.onsetDensity;
  // The copy already sums to about 1; dividing again takes out the rounding left over, so the
  // running sum ends at 1.
  DivideBySum(pattern.cumulativeDensity);
  pattern.cumulativeDensity.Cummulate();
  return pattern;
}

// Density bin of phase v (index by multiplying with the inverse width).
double DensityAt(const Histogramm& h, double v) {
  // Multiplying by the inverse and dividing can round to different bins. The batch path has to
  // agree with these lookups to the bit, so the two forms must not be exchanged on one side only.
  return h.bins[std::size_t(ClampBin((v - h.min) * (1 / h.binWidth), h.numBins))];
}

// Running-sum bin of phase v (index by dividing by the width).
double CumulativeAt(const Histogramm& h, double v) {
  return h.bins[std::size_t(ClampBin((v - h.min) / h.binWidth, h.numBins))];
}

double SwingPosition(int k, int swings, double maxSwingPos) { return 0.5 + (maxSwingPos - 0.5) * (k + 1) / swings; }

// Refuses a width that is not above 0; true when `key` named one of `widths`.
bool RefusedWidth(const char* key, const void* value, std::initializer_list<const char*> widths) {
  for (const char* name : widths) {
    if (std::strcmp(key, name) != 0) continue;
    // The value is read as a double only once the name has matched, because other keys may point
    // to a different type.
    const double v = *static_cast<const double*>(value);
    // Written so that NaN, which fails the comparison, is refused as well. A good width returns
    // false and the caller goes on to store it.
    if (v > 0) return false;
    Log().errorf("%s must be above 0, got %g; the old value stays", key, v);
    return true;
  }
  return false;
}

}  // namespace

CMetroBeatHMMObservationMultiplePatterns::CMetroBeatHMMObservationMultiplePatterns()
    : BeatHMMStreamObs("Observation(Swing,Stream)") {}

int CMetroBeatHMMObservationMultiplePatterns::SetValueForKey(const char* key, const void* value) {
  using M = CMetroBeatHMMObservationMultiplePatterns;
  static const KeyedField<M, double> doubles[] = {
      {sBeatHMMParamObservationMatchMinProb, &M::minProb},
      {sBeatHMMParamObservationMatchSigBeat, &M::sigBeat},
      {sBeatHMMParamObservationMatchSigmaBeatPenalty, &M::sigmaBeatPenalty},
      {sBeatHMMParamObservationMatchWeightBeatPenalty, &M::weightBeatPenalty},
      {sBeatHMMParamObservationMatchSigSubbeat, &M::sigSubbeat},
      {sBeatHMMParamObservationMatchWeightSubbeat, &M::weightSubbeat},
      {sBeatHMMParamObservationMatchSigmaSubbeatPenalty, &M::sigmaSubbeatPenalty},
      {sBeatHMMParamObservationMatchWeightSubbeatPenalty, &M::weightSubbeatPenalty},
      {sBeatHMMParamObservationMatchWeightSwingSubbeat, &M::weightSwingSubbeat},
      {sBeatHMMParamObservationMatchSigmaSwingNormalPosPenalty, &M::sigmaSwingNormalPosPenalty},
      {sBeatHMMParamObservationMatchWeightSwingNormalPosPenalty, &M::weightSwingNormalPosPenalty},
      {sBeatHMMParamObservationMatchWeightTriplet, &M::weightTriplet},
      {sBeatHMMParamObservationMatchMaxSwingPos, &M::maxSwingPos},
  };
  static const KeyedField<M, bool> flags[] = {
      {sBeatHMMParamObservationMatchUseQuarter, &M::useQuarter},
      {sBeatHMMParamObservationMatchUseTriplet, &M::useTriplet},
  };
  // Has to run before the tables store anything: the widths are divisors in Gauss, and a width of
  // 0 would give NaN at the centre of a bump.
  if (RefusedWidth(key, value,
                   {sBeatHMMParamObservationMatchSigBeat, sBeatHMMParamObservationMatchSigmaBeatPenalty,
                    sBeatHMMParamObservationMatchSigSubbeat, sBeatHMMParamObservationMatchSigmaSubbeatPenalty,
                    sBeatHMMParamObservationMatchSigmaSwingNormalPosPenalty})) {
    return kKeyUnknown;
  }
  return SetKeyedField(*this, doubles, key, value) || SetKeyedField(*this, flags, key, value) ? kKeyTaken : kKeyUnknown;
}

// Builds the templates in the order of the mapping's pattern indices: quarter if enabled, eighth,
// triplet if enabled, then swing patterns for the indices left over. Changed parameters take
// effect only here.
void CMetroBeatHMMObservationMultiplePatterns::Initialize() {
  BeatHMMStreamObs::Initialize();
  patterns.clear();
  sideBySideCount_ = 0;
  if (stateMapping == nullptr || stateMapping->numPatterns == 1) return;
  // A penalty no larger than the floor can at most cancel it at its centre, which keeps the
  // density from going negative there. The members themselves are lowered, so raising minProb
  // later does not bring a larger penalty back.
  weightBeatPenalty = std::min(weightBeatPenalty, minProb);
  weightSubbeatPenalty = std::min(weightSubbeatPenalty, minProb);
  weightSwingNormalPosPenalty = std::min(weightSwingNormalPosPenalty, minProb);

  const auto beat = [this](double x) {
    // The second bump, at 1, covers phases just before the next beat: 0.98 is as close to a beat
    // as 0.02.
    double v = Gauss(x, 0, sigBeat) + minProb + Gauss(x, 1, sigBeat);
    if (weightBeatPenalty > 0) v -= weightBeatPenalty * (Gauss(x, 0, sigmaBeatPenalty) + Gauss(x, 1, sigmaBeatPenalty));
    return v;
  };
  const auto add = [this](const std::function<double(double)>& shape) {
    patterns.push_back(MakePattern(tableBins, cycleLength, shape));
  };
  if (useQuarter) add(beat);
  add([&](double x) {
    return beat(x) + weightSubbeat * Gauss(x, 0.5, sigSubbeat) - weightSubbeatPenalty * Gauss(x, 0.5, sigmaSubbeatPenalty);
  });
  if (useTriplet) {
    add([&](double x) {
      return beat(x) + weightTriplet * Gauss(x, 0.33, sigSubbeat) -
             weightSubbeatPenalty * Gauss(x, 0.33, sigmaSubbeatPenalty) + weightSwingSubbeat * Gauss(x, 0.66, sigSubbeat) -
             weightSubbeatPenalty * Gauss(x, 0.66, sigmaSubbeatPenalty) -
             weightSwingNormalPosPenalty * Gauss(x, 0.5, sigmaSwingNormalPosPenalty);
    });
  }
  // With five patterns and no triplet this is 2, which leaves three swing patterns. If the fixed
  // templates already cover the pattern count, the loop below does not run.
  firstSwingPattern = static_cast<std::int32_t>(patterns.size());
  const int swings = stateMapping->numPatterns - firstSwingPattern;
  for (int k = 0; k < swings; ++k) {
    const double p = SwingPosition(k, swings, maxSwingPos);
    // Capturing `p` by reference is fine because MakePattern calls the shape at once and does not
    // keep it.
    add([&](double x) {
      return beat(x) + weightSwingSubbeat * Gauss(x, p, sigSubbeat) -
             weightSwingNormalPosPenalty * Gauss(x, 0.5, sigmaSwingNormalPosPenalty);
    });
  }
  LaySideBySide();
}

// Copies the templates into interleaved tables in which the same bin of W templates lies together,
// so that one step of the walk can read a whole group. Has to run again whenever the templates
// change.
void CMetroBeatHMMObservationMultiplePatterns::LaySideBySide() {
  if (patterns.empty()) return;
  // Every template comes from one MakePattern call shape, so all share a grid.
  const Histogramm& D = patterns.front().onsetDensity;
  const Histogramm& C = patterns.front().cumulativeDensity;
  grid_ = {D.numBins, D.min, D.binWidth, C.numBins, C.min, C.binWidth, patterns.front().cycleLength};
  constexpr std::size_t W = beat_hmm_detail::kTemplateLanes;
  // Rounds up to whole groups; the lanes left over in the last one keep the fill value 1.0. If W
  // were 4, five templates would need two groups.
  const std::size_t groups = (patterns.size() + W - 1) / W;
  densitySideBySide_.assign(groups * W * std::size_t(D.numBins), 1.0);
  cumulativeSideBySide_.assign(groups * W * std::size_t(C.numBins), 1.0);
  for (std::size_t t = 0; t < patterns.size(); ++t) {
    const std::size_t group = t / W, lane = t % W;
    for (int b = 0; b < D.numBins; ++b) {
      // If W were 4 with 2000 bins, bin 10 of template 5 (group 1, lane 1) would go to (2000 + 10)
      // x 4 + 1 = 8041.
      densitySideBySide_[(group * std::size_t(D.numBins) + std::size_t(b)) * W + lane] = patterns[t].onsetDensity.bins[std::size_t(b)];
    }
    for (int b = 0; b < C.numBins; ++b) {
      cumulativeSideBySide_[(group * std::size_t(C.numBins) + std::size_t(b)) * W + lane] =
          patterns[t].cumulativeDensity.bins[std::size_t(b)];
    }
  }
  sideBySideCount_ = patterns.size();
}

// Follows one state through the window: its phase advances by tempo / 60 beats a second, and the
// result is the product of a factor for each silent stretch and the template's density at each
// onset. Without onsets the whole window is one stretch; at 120 BPM one second covers two beats of
// a four-beat cycle, which gives about 0.5.
double CMetroBeatHMMObservationMultiplePatterns::Observation(unsigned short s) const {
  const std::size_t pattern = std::size_t(stateMapping->PatternOf(s));
  // A single-pattern mapping has no templates: its windows carry no information.
  if (pattern >= patterns.size()) return 1.0;
  const ObservationPattern& R = patterns[pattern];
  const double r = stateMapping->TempoOf(s) / 60;
  const double L = R.cycleLength;
  double value = 1;
  double m = stateMapping->PhaseOf(s);
  // The running sum at the stretch's start is the one read at the previous onset.
  double cumulativeM = CumulativeAt(R.cumulativeDensity, m);
  double o = 0;
  for (std::size_t i = windowBegin; i < windowStop; ++i) {
    const double g = onsets[i].time - windowStart;
    const double y = m + r * (g - o);
    // Wraps the phase into the cycle, not into one beat, as the tables span the full cycle length.
    const double p = y - std::floor(y * (1 / L)) * L;
    const double cumulativeP = CumulativeAt(R.cumulativeDensity, p);
    // The small constant keeps one onset at a spot of zero density from wiping out the whole
    // product.
    value *= SilentStretch(m, p, cumulativeM, cumulativeP) * (DensityAt(R.onsetDensity, p) + 1e-12);
    m = p;
    cumulativeM = cumulativeP;
    o = g;
  }
  const double y = m + r * (windowSize - o);
  // The rest of the window after the last onset is silent too, so it adds a stretch but no
  // density.
  const double q = y - std::floor(y / L) * L;
  return value * SilentStretch(m, q, cumulativeM, CumulativeAt(R.cumulativeDensity, q));
}

// Fills `out`, which needs room for NumStates() values, with what Observation gives for each
// state. It walks a group of patterns and all tempi at once, one start phase at a time. Though
// const, it writes to scratch members, so two threads must not call it on the same object.
void CMetroBeatHMMObservationMultiplePatterns::Observations(double* out) const {
  const BeatHMMStateMapping& mapping = *stateMapping;
  const std::size_t T = mapping.numTempi;
  const std::size_t Q = mapping.numPositions;
  const std::size_t TQ = mapping.StatesPerPattern();
  const std::size_t P = mapping.numPatterns;
  // The window's events as gaps: to the first from the window's start, then
  // from each to the next, and last from the last one to the window's end.
  gaps_.clear();
  double o = 0;
  for (std::size_t i = windowBegin; i < windowStop; ++i) {
    const double g = onsets[i].time - windowStart;
    gaps_.push_back(g - o);
    o = g;
  }
  const double tail = windowSize - o;
  speed_.resize(T);
  for (std::size_t k = 0; k < T; ++k) speed_[k] = mapping.Tempo(int(k)) / 60;
  // Patterns past the templates carry no information.
  const std::size_t walked = std::min(P, sideBySideCount_);
  for (std::size_t pattern = walked; pattern < P; ++pattern) std::fill(out + pattern * TQ, out + (pattern + 1) * TQ, 1.0);
  constexpr std::size_t W = beat_hmm_detail::kTemplateLanes;
  lanes_.resize((2 * W + 2) * T);
  bins_.resize(2 * T);
  double cumulativeStart[W];
  for (std::size_t first = 0; first < walked; first += W) {
    const std::size_t count = std::min(W, walked - first);
    // `first` is a multiple of W, so first x bins equals group x bins x W, the start of the
    // group's block.
    const double* density = densitySideBySide_.data() + first * std::size_t(grid_.densityBins);
    const double* cumulative = cumulativeSideBySide_.data() + first * std::size_t(grid_.cumulativeBins);
    for (std::size_t q = 0; q < Q; ++q) {
      const double start = mapping.Phase(int(q));
      for (std::size_t t = 0; t < W; ++t) {
        // The start phase does not depend on the tempo, so this lookup is done once for all tempi.
        // Lanes without a template get 1.0.
        cumulativeStart[t] = t < count ? CumulativeAt(patterns[first + t].cumulativeDensity, start) : 1.0;
      }
      // Tempo varies fastest in a state index, so the results of one phase are T neighbouring
      // values; TQ is the distance to the same states of the next pattern.
      beat_hmm_detail::WalkTempi(grid_, density, cumulative, count, speed_.data(), T, gaps_.data(), gaps_.size(),
                                 tail, start, cumulativeStart, lanes_.data(), bins_.data(), out + first * TQ + q * T,
                                 TQ);
    }
  }
}

// Needs a finished Initialize, which sets firstSwingPattern. The patterns before it, the triplet
// one included, report 0.5; the others use the same formula as their templates.
double CMetroBeatHMMObservationMultiplePatterns::SubbeatPositionForPatternIdx(int pattern) const {
  if (pattern < firstSwingPattern) return 0.5;
  const int swings = stateMapping->numPatterns - firstSwingPattern;
  return SwingPosition(pattern - firstSwingPattern, swings, maxSwingPos);
}

CMetroBeatHMMObservationMultiplePatternsAdditive::CMetroBeatHMMObservationMultiplePatternsAdditive()
    : BeatHMMStreamObs("Observation Additive") {}

int CMetroBeatHMMObservationMultiplePatternsAdditive::SetValueForKey(const char* key, const void* value) {
  using M = CMetroBeatHMMObservationMultiplePatternsAdditive;
  static const KeyedField<M, double> doubles[] = {
      {sBeatHMMParamObservationMatchMinProb, &M::minProb},
      {sBeatHMMParamObservationMatchSigBeat, &M::sigBeat},
      {sBeatHMMParamObservationMatchWeightSubbeat, &M::weightSubbeat},
      {sBeatHMMParamObservationMatchWeight16Subbeat, &M::weight16Subbeat},
      {sBeatHMMParamObservationMatchMaxSwingPos, &M::maxSwingPos},
  };
  static const KeyedField<M, bool> flags[] = {
      {sBeatHMMParamObservationMatchUseQuarter, &M::useQuarter},
      {sBeatHMMParamObservationMatchUse8th, &M::use8th},
      {sBeatHMMParamObservationMatchUse16th, &M::use16th},
      {sBeatHMMParamObservationMatchUseTriplet, &M::useTriplet},
  };
  // One width serves the bumps on and between the beats, so a single key has to be checked.
  if (RefusedWidth(key, value, {sBeatHMMParamObservationMatchSigBeat})) return kKeyUnknown;
  return SetKeyedField(*this, doubles, key, value) || SetKeyedField(*this, flags, key, value) ? kKeyTaken : kKeyUnknown;
}

// Uses the same pattern order as the other model, with sixteenths between eighths and triplets,
// but subtracts no penalties. A mapping with one pattern gets no templates here either.
void CMetroBeatHMMObservationMultiplePatternsAdditive::Initialize() {
  BeatHMMStreamObs::Initialize();
  patterns.clear();
  if (stateMapping == nullptr || stateMapping->numPatterns == 1) return;
  const auto beat = [this](double x) { return Gauss(x, 0, sigBeat) + minProb + Gauss(x, 1, sigBeat); };
  const auto add = [this](const std::function<double(double)>& shape) {
    patterns.push_back(MakePattern(tableBins, cycleLength, shape));
  };
  if (useQuarter) add(beat);
  if (use8th) add([&](double x) { return beat(x) + weightSubbeat * Gauss(x, 0.5, sigBeat); });
  if (use16th) {
    add([&](double x) {
      return beat(x) + weight16Subbeat * Gauss(x, 0.25, sigBeat) + weightSubbeat * Gauss(x, 0.5, sigBeat) +
             weight16Subbeat * Gauss(x, 0.75, sigBeat);
    });
  }
  if (useTriplet) {
    add([&](double x) { return beat(x) + weightSubbeat * Gauss(x, 0.33, sigBeat) + weightSubbeat * Gauss(x, 0.66, sigBeat); });
  }
  firstSwingPattern = static_cast<std::int32_t>(patterns.size());
  const int swings = stateMapping->numPatterns - firstSwingPattern;
  for (int k = 0; k < swings; ++k) {
    // Default settings with four patterns leave one swing pattern, which therefore sits at
    // maxSwingPos itself.
    const double p = SwingPosition(k, swings, maxSwingPos);
    add([&](double x) { return beat(x) + weightSubbeat * Gauss(x, p, sigBeat); });
  }
}

// Sums density times onset weight over the window, so silence costs nothing and an onset off the
// template adds little instead of ruling the state out. The starting value of 1e-8 keeps the
// result above 0 in an empty window and is also the answer for patterns without a template.
double CMetroBeatHMMObservationMultiplePatternsAdditive::Observation(unsigned short s) const {
  const std::size_t pattern = std::size_t(stateMapping->PatternOf(s));
  if (pattern >= patterns.size()) return 1e-8;
  const ObservationPattern& R = patterns[pattern];
  const double r = stateMapping->TempoOf(s) / 60;
  double value = 1e-8;
  double m = stateMapping->PhaseOf(s);
  double o = 0;
  for (std::size_t i = windowBegin; i < windowStop; ++i) {
    const double g = onsets[i].time - windowStart;
    m = std::fmod(m + r * (g - o), R.cycleLength);
    // A hint marker of weight 2 or 3 counts as much as two or three onsets of weight 1 at the same
    // phase.
    value += DensityAt(R.onsetDensity, m) * onsets[i].onsetWeight;
    o = g;
  }
  return value;
}
