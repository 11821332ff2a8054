#include "kit/rhythm/joint_decoder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kit/rhythm/backtracker.h"
#include "kit/rhythm/detail/score_buffer.h"
#include "kit/rhythm/tracker_utils.h"

using kit_metre_detail::kUnreached;
using kit_metre_detail::ScoreBuffer;

namespace {

enum HintKind : std::uint8_t { kNoHint = 0, kBeatHint = 1, kDownbeatHint = 2 };

float Clip(float v) {
  if (!(v >= 1e-6f)) return 1e-6f;  // NaN included
  return v > 0.999999f ? 0.999999f : v;
}

// The configuration's active part, laid out for the per-frame work. Results are
// those of walking the index lists in order:
//   - a run of single-predecessor steps s - 1 -> s with log probability 0 into
//     states of one observation type and signature is one shifted add of a
//     constant (v + (P[s - 1] + 0) == v + P[s - 1]);
//   - the multi-predecessor transitions keep their list order (by source, then
//     target), stored per source as (target slot, log probability) pairs, so
//     the first best candidate still wins a tie; their targets' scores and
//     back-pointers are gathered into slots for the sweep and written back;
//   - the states that neither enters start each frame unreached.
struct Plan {
  struct Run {
    std::int32_t first;   // first target
    std::int32_t length;
    std::int16_t type;
    std::int16_t signature;
  };
  struct Source {
    std::int32_t state;
    std::int32_t end;        // one past its last entry
    std::int32_t firstSlot;  // when its targets hold consecutive slots, the first; else -1
    std::int16_t type;       // observation type of its targets when they share one, else -1
  };
  // Targets are numbered by slot (first appearance), so the scores a sweep
  // compares live in a few kilobytes instead of across the whole score array.
  struct Sweep {
    std::vector<Source> sources;        // ascending state
    std::vector<std::int32_t> targets;  // slots
    std::vector<float> logProbabilities;
    std::vector<std::int32_t> slotState;  // state of each slot
    // Ranges (first state, count) that neither a single-predecessor step nor the sweep enters.
    std::vector<std::pair<std::int32_t, std::int32_t>> unreached;
  };
  std::vector<Run> runs;
  std::vector<std::int32_t> singles;  // single-predecessor transitions outside the runs
  Sweep pruned;                        // ordinary frames
  Sweep all;                           // hinted frames

  explicit Plan(const CMetroJointHMMConfiguration& c) {
    const auto& states = c.states;
    std::vector<bool> single(states.size(), false);
    for (std::int32_t k : c.singlePredecessorTransitions) {
      const JointHMMTransition& t = c.transitions[static_cast<std::size_t>(k)];
      single[static_cast<std::size_t>(t.toState)] = true;
      const JointConfigState& to = states[static_cast<std::size_t>(t.toState)];
      const bool step = t.fromState == t.toState - 1 && t.logProbability == 0.0f &&
                        states[static_cast<std::size_t>(t.fromState)].timeSignatureIndex == to.timeSignatureIndex;
      if (!step) {
        singles.push_back(k);
        continue;
      }
      if (!runs.empty() && runs.back().first + runs.back().length == t.toState &&
          runs.back().type == to.observationType && runs.back().signature == to.timeSignatureIndex) {
        ++runs.back().length;
      } else {
        runs.push_back({t.toState, 1, to.observationType, to.timeSignatureIndex});
      }
    }
    std::vector<std::int32_t> firstPredecessor(states.size(), std::numeric_limits<std::int32_t>::max());
    for (const JointHMMTransition& t : c.transitions) {
      std::int32_t& first = firstPredecessor[static_cast<std::size_t>(t.toState)];
      first = std::min(first, t.fromState);
    }
    Lay(c, c.prunedMultiPredecessorTransitions, firstPredecessor, single, pruned);
    Lay(c, c.multiPredecessorTransitions, firstPredecessor, single, all);
  }

  // Slots follow the targets grouped by their smallest predecessor, then by id:
  // in the joint space a group is the starts of one beat of one signature (or
  // all bar starts) by ascending interval, so the targets one source reaches,
  // a band of intervals, hold consecutive slots.
  static void Lay(const CMetroJointHMMConfiguration& c, const std::vector<std::int32_t>& list,
                  const std::vector<std::int32_t>& firstPredecessor, std::vector<bool> written, Sweep& out) {
    out.targets.reserve(list.size());
    out.logProbabilities.reserve(list.size());
    std::vector<std::int32_t> slot(c.states.size(), -1);
    for (std::int32_t k : list) {
      const std::int32_t to = c.transitions[static_cast<std::size_t>(k)].toState;
      if (slot[static_cast<std::size_t>(to)] < 0) {
        slot[static_cast<std::size_t>(to)] = 0;
        out.slotState.push_back(to);
      }
    }
    std::sort(out.slotState.begin(), out.slotState.end(), [&](std::int32_t a, std::int32_t b) {
      const std::int32_t ka = firstPredecessor[static_cast<std::size_t>(a)];
      const std::int32_t kb = firstPredecessor[static_cast<std::size_t>(b)];
      return ka != kb ? ka < kb : a < b;
    });
    for (std::size_t j = 0; j < out.slotState.size(); ++j) {
      slot[static_cast<std::size_t>(out.slotState[j])] = static_cast<std::int32_t>(j);
      written[static_cast<std::size_t>(out.slotState[j])] = true;
    }
    for (std::size_t s = 0; s < written.size(); ++s) {
      if (written[s]) continue;
      const auto id = static_cast<std::int32_t>(s);
      if (!out.unreached.empty() && out.unreached.back().first + out.unreached.back().second == id) {
        ++out.unreached.back().second;
      } else {
        out.unreached.emplace_back(id, 1);
      }
    }
    for (std::int32_t k : list) {
      const JointHMMTransition& t = c.transitions[static_cast<std::size_t>(k)];
      const std::int16_t type = c.states[static_cast<std::size_t>(t.toState)].observationType;
      const std::int32_t at = slot[static_cast<std::size_t>(t.toState)];
      if (out.sources.empty() || out.sources.back().state != t.fromState) {
        out.sources.push_back({t.fromState, 0, at, type});
      } else {
        Source& source = out.sources.back();
        if (source.type != type) source.type = -1;
        if (source.firstSlot >= 0 && at != out.targets.back() + 1) source.firstSlot = -1;
      }
      out.targets.push_back(at);
      out.logProbabilities.push_back(t.logProbability);
      out.sources.back().end = static_cast<std::int32_t>(out.targets.size());
    }
  }
};

// For each j: the candidate v + (x + lp[j]) replaces scores[j] and `from`
// replaces pointers[j] when it is greater. Masks instead of branches, so the
// loop runs on whole vectors.
void KeepBetter(float v, float x, std::int32_t from, const float* __restrict lp, float* __restrict scores,
                std::int32_t* __restrict pointers, std::size_t count) {
  for (std::size_t j = 0; j < count; ++j) {
    const float candidate = v + (x + lp[j]);
    const float current = scores[j];
    const std::int32_t take = -static_cast<std::int32_t>(candidate > current);
    scores[j] = candidate > current ? candidate : current;
    pointers[j] = (pointers[j] & ~take) | (from & take);
  }
}

}  // namespace

void CMetroJointTimeSigBeatHMM::Init(int minimum, int maximum, const std::vector<TimeSigPair>& signatures,
                                     bool allowChanges, bool loadFromFile) {
  hintPenalty = 100000.0;
  minInterval = minimum;
  maxInterval = maximum;
  configuration.Init(minimum, maximum, signatures, allowChanges, loadFromFile);
}

JointObservations CMetroJointTimeSigBeatHMM::LogObservationDensities(const std::vector<float>& beat,
                                                                     const std::vector<float>& beatNoDownbeat,
                                                                     const std::vector<float>& downbeat,
                                                                     double lambda, unsigned first, unsigned end) {
  const std::size_t stop =
      std::min<std::size_t>({end, beat.size(), beatNoDownbeat.size(), downbeat.size()});
  JointObservations rows;
  if (first < stop) rows.reserve(stop - first);
  const double e = 1.0 / (lambda - 1.0);
  for (std::size_t i = first; i < stop; ++i) {
    const double p = Clip(beat[i]);
    rows.push_back({static_cast<float>(std::log(std::fma(-p, e, e))), std::log(Clip(beatNoDownbeat[i])),
                    std::log(Clip(downbeat[i]))});
  }
  return rows;
}

std::vector<std::int32_t> CMetroJointTimeSigBeatHMM::OptimizedViterbi(const JointObservations& observations,
                                                                      const BeatTrackerHints& hints) {
  CMetroJointHMMConfiguration& c = configuration;
  const std::size_t n = static_cast<std::size_t>(c.numStates);
  const std::size_t frames = observations.size();
  // A space without states has no path (the callers always pass a signature and a range).
  if (n == 0 || frames == 0) return {};

  ScoreBuffer previous(n), current(n);
  std::fill_n(previous.data(), n, static_cast<float>(std::log(static_cast<double>(1.0f / static_cast<float>(n)))));
  std::vector<std::int32_t> backPointers(n, 0);
  CMetroBeatTrackerHMMBacktrackerOptimized store(c.transitions, static_cast<int>(n), static_cast<int>(frames));

  std::vector<std::uint8_t> kind(frames, kNoHint);
  for (const auto& h : hints.beatHints) {
    if (h.frame < 0 || static_cast<std::size_t>(h.frame) >= frames) continue;
    std::uint8_t& k = kind[static_cast<std::size_t>(h.frame)];
    k = std::max(k, h.downbeat ? std::uint8_t{kDownbeatHint} : std::uint8_t{kBeatHint});
  }
  const double rate = hints.framesPerSecond;

  double tempo = 0.0;
  std::int32_t signature = -1;
  int lo = minInterval;
  int hi = maxInterval;
  Plan plan(c);
  std::vector<float> slotScore(n);
  std::vector<std::int32_t> slotPointer(n);

  for (std::size_t i = 0; i < frames; ++i) {
    const int frame = static_cast<int>(i);
    int numerator = hints.TimeSigHintNumerator(frame);
    int denominator = 0;
    std::int32_t target = -1;  // hinted signature index, -1 for none
    bool changed = false;
    if (numerator != 0) {
      denominator = hints.TimeSigHintDenominator(frame);
      target = c.timeSignatureToIndex[{numerator, denominator}];
      changed = target != signature;
      signature = target;
    }
    const auto [hintTempo, factor] = hints.TempoHintWithDeviation(frame);
    bool updated = false;
    if (hintTempo != tempo || changed) {
      if (hintTempo != tempo && hintTempo != 0) {
        lo = saturating_trunc(rate * 60.0 / (hintTempo * factor));
        hi = saturating_trunc(factor * 60.0 * rate / hintTempo);
      } else if (hintTempo != tempo) {
        lo = minInterval;
        hi = maxInterval;
      }
      tempo = hintTempo;
      c.UpdateActiveTransitions(numerator, denominator, lo, hi);
      plan = Plan(c);
      updated = true;
    }

    const std::array<float, 3>& o = observations[i];
    float* C = current.data();
    const float* P = previous.data();
    const HintKind hint = static_cast<HintKind>(kind[i]);
    const double penalty = hintPenalty;
    // The observation of a step into `to`, less the penalties of a hinted frame.
    const auto observe = [&](std::int16_t type, std::int16_t toSignature, std::int16_t fromSignature) {
      float v = o[static_cast<std::size_t>(type)];
      if (hint == kNoHint) return v;
      if (target != -1 ? toSignature != target : toSignature != fromSignature)
        v = static_cast<float>(static_cast<double>(v) - penalty);
      if ((hint == kDownbeatHint && type != 2) || (hint == kBeatHint && type != 1))
        v = static_cast<float>(static_cast<double>(v) - penalty);
      return v;
    };

    const Plan::Sweep& sweep = hint == kNoHint ? plan.pruned : plan.all;
    for (const auto& [first, count] : sweep.unreached) std::fill_n(C + first, count, kUnreached);
    for (const Plan::Run& run : plan.runs) {
      const float v = observe(run.type, run.signature, run.signature);
      float* out = C + run.first;
      const float* in = P + run.first - 1;
      for (std::int32_t k = 0; k < run.length; ++k) out[k] = v + in[k];
    }
    for (std::int32_t k : plan.singles) {
      const JointHMMTransition& t = c.transitions[static_cast<std::size_t>(k)];
      const JointConfigState& to = c.states[static_cast<std::size_t>(t.toState)];
      const float v = observe(to.observationType, to.timeSignatureIndex,
                              c.states[static_cast<std::size_t>(t.fromState)].timeSignatureIndex);
      C[t.toState] = v + (P[t.fromState] + t.logProbability);
    }
    // Every slot's state starts the sweep unreached, keeping its back-pointer.
    const std::size_t slots = sweep.slotState.size();
    std::fill_n(slotScore.begin(), slots, kUnreached);
    for (std::size_t j = 0; j < slots; ++j) slotPointer[j] = backPointers[static_cast<std::size_t>(sweep.slotState[j])];
    float* const scores = slotScore.data();
    std::int32_t* const pointers = slotPointer.data();
    std::size_t k = 0;
    for (const Plan::Source& source : sweep.sources) {
      const std::int32_t from = source.state;
      const float x = P[from];
      const auto end = static_cast<std::size_t>(source.end);
      if (hint == kNoHint && source.type >= 0 && source.firstSlot >= 0) {
        // Consecutive slots: one contiguous compare-and-keep that vectorises.
        const float v = o[static_cast<std::size_t>(source.type)];
        KeepBetter(v, x, from, sweep.logProbabilities.data() + k, scores + source.firstSlot,
                   pointers + source.firstSlot, end - k);
        k = end;
      } else {
        const std::int16_t fromSignature = c.states[static_cast<std::size_t>(from)].timeSignatureIndex;
        for (; k < end; ++k) {
          const std::int32_t to = sweep.targets[k];
          const JointConfigState& state = c.states[static_cast<std::size_t>(sweep.slotState[static_cast<std::size_t>(to)])];
          const float candidate =
              observe(state.observationType, state.timeSignatureIndex, fromSignature) + (x + sweep.logProbabilities[k]);
          if (candidate > scores[to]) {
            scores[to] = candidate;
            pointers[to] = from;
          }
        }
      }
    }
    for (std::size_t j = 0; j < slots; ++j) {
      const auto state = static_cast<std::size_t>(sweep.slotState[j]);
      C[state] = slotScore[j];
      backPointers[state] = slotPointer[j];
    }
    if (updated) {
      for (std::int32_t s : c.inactiveMultiPredecessorStates)
        backPointers[static_cast<std::size_t>(s)] = c.naturalPredecessor[static_cast<std::size_t>(s)];
    }
    store.Update(frame, backPointers);
    std::swap(previous, current);
  }
  return store.GetPath(static_cast<int>(previous.argmax()));
}

float CMetroJointTimeSigBeatHMM::ComputePlacement(const JointObservations& observations, const std::vector<int>& frames,
                                                  int type, int frameRate) {
  if (frames.empty()) return 0.0f;
  const auto t = static_cast<std::size_t>(type);
  int b = frames.front();
  float largest = -9999999.0f;
  for (int f : frames) {
    const float v = observations[static_cast<std::size_t>(f)][t];
    if (v > largest) {
      largest = v;
      b = f;
    }
  }
  const auto rate = static_cast<float>(frameRate);
  if (b > 0 && static_cast<std::size_t>(b) + 1 < observations.size()) {
    const float l = observations[static_cast<std::size_t>(b) - 1][t];
    const float m = observations[static_cast<std::size_t>(b)][t];
    const float r = observations[static_cast<std::size_t>(b) + 1][t];
    const auto fb = static_cast<float>(b);
    const float numerator = std::fma(r, fb + 1.0f, std::fma(m, fb, l * (fb - 1.0f)));
    return numerator / (((m + l) + r) * rate);
  }
  return static_cast<float>(b) / rate;
}

std::vector<Beat> CMetroJointTimeSigBeatHMM::PostProcessHMMResult(const JointObservations& observations,
                                                                  const std::vector<std::int32_t>& path,
                                                                  int frameRate) {
  const CMetroJointHMMConfiguration& c = configuration;
  const std::size_t length = std::min(path.size(), observations.size());
  const auto isBeatFrame = [&](std::size_t i) {
    const std::int32_t s = path[i];
    return s >= 0 && s < c.numStates && c.states[static_cast<std::size_t>(s)].observationType != 0;
  };
  std::vector<Beat> beats;
  std::vector<int> run;
  for (std::size_t i = 0; i < length; ++i) {
    if (!isBeatFrame(i)) continue;
    run.clear();
    for (; i < length && isBeatFrame(i); ++i) run.push_back(static_cast<int>(i));
    const JointConfigState& last = c.states[static_cast<std::size_t>(path[static_cast<std::size_t>(run.back())])];
    const auto [numerator, denominator] = configuration.indexToTimeSignature[last.timeSignatureIndex];
    beats.push_back({static_cast<double>(ComputePlacement(observations, run, last.observationType, frameRate)),
                     last.observationType == 2, numerator, denominator});
  }
  return beats;
}

std::vector<Beat> CMetroJointTimeSigBeatHMM::Process(const JointObservations& observations,
                                                     const BeatTrackerHints& hints, int frameRate) {
  return PostProcessHMMResult(observations, OptimizedViterbi(observations, hints), frameRate);
}
