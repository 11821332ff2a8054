/*
 * Builds the state space in which tempo, time signature and position in the bar are tracked
 * together, and keeps the transition lists that decoding loops over. The constructor class lays
 * out blocks of states by signature and interval; the configuration flattens them into compact
 * tables, or filters a ready table from the framework's resources. Init must come first, because
 * sorting transitions into lists needs its counts and its marks for states with a single entering
 * transition. UpdateActiveTransitions later rebuilds the lists from the unchanged tables, so
 * narrowing for one hint does not limit what the next can reach.
 */
#include "kit/rhythm/joint_hmm.h"

#include <algorithm>
#include <limits>
#include <ostream>
#include <set>
#include <stdexcept>

#include "kit/platform/bundle.h"
#include "kit/rhythm/detail/resources.h"
#include "kit/rhythm/feature_readers.h"
#include "tb/error.h"
#include "tb/joint_space.h"

namespace kit_metre_detail {
std::string FrameworkResourcePath(const std::string& relative) {
  // This function's own address finds the framework's bundle.
  const auto bundle = kit::Bundle::containing(reinterpret_cast<const void*>(&FrameworkResourcePath));
  // The parts are joined as text, so the relative part has to begin with a slash. Without a bundle
  // it is returned unchanged and then names a path from the root.
  return (bundle ? (bundle->path() / "Resources").string() : std::string()) + relative;
}
}  // namespace kit_metre_detail

// The narrowing to 16 bits is unchecked here; CreateStates rejects an interval above 32767 before
// it constructs a state.
CMetroJointHMMState::CMetroJointHMMState(int id_, int interval_, TimeSigPair timeSignature_, int timeSignatureIndex_,
                                         bool isBeatStart_, bool isDownbeat_, int observationType_)
    : id(id_),
      interval(static_cast<std::int16_t>(interval_)),
      isBeatStart(isBeatStart_),
      isDownbeat(isDownbeat_),
      observationType(static_cast<std::int16_t>(observationType_)),
      timeSignatureIndex(timeSignatureIndex_),
      timeSignature(timeSignature_) {}

// State 0 of a 4/4 space at interval 8 prints as "0 4/4 0 1 1 2 8, Transitions: 0->1:0 ", with no
// line end.
std::ostream& operator<<(std::ostream& os, const CMetroJointHMMState& s) {
  os << s.id << " " << s.timeSignature.first << "/" << s.timeSignature.second << " " << s.timeSignatureIndex << " "
     << s.isBeatStart << " " << s.isDownbeat << " " << s.observationType << " " << s.interval << ", Transitions: ";
  for (const auto& t : s.transitions) os << s.id << "->" << t.target << ":" << t.logProbability << " ";
  return os;
}

CMetroJointHMMConstructor::CMetroJointHMMConstructor(const std::vector<TimeSigPair>& signatures, int minimum,
                                                     int maximum)
    : timeSignatures(signatures), minInterval(minimum), maxInterval(maximum) {
  // Filled before CreateStates, which looks the index up by signature. For a signature listed
  // twice the later index wins there, while the reverse map keeps both entries.
  for (std::size_t k = 0; k < timeSignatures.size(); ++k) {
    timeSignatureToIndex[timeSignatures[k]] = static_cast<std::int32_t>(k);
    indexToTimeSignature[static_cast<std::int32_t>(k)] = timeSignatures[k];
  }
  CreateStates();
}

double CMetroJointHMMConstructor::ComputeProbability(double a, double b) const {
  return tb::joint::tempo_change_weight(a, b);
}

// Appends the block of one signature at one interval: numerator x interval states, beat after
// beat, numbered on from the current end. With first = 0 and interval 8, frame 0 of beat 1 gets id
// 8. The id has to equal the position in states, because transitions are attached by using it as
// an index.
void CMetroJointHMMConstructor::CreateStates(TimeSigPair signature, int interval) {
  const std::int32_t index = timeSignatureToIndex[signature];
  const int n = signature.first;
  if (n < 1 || interval < 1) return;
  if (interval > std::numeric_limits<std::int16_t>::max())
    throw tb::ValueError("joint state space: interval " + std::to_string(interval) + " does not fit in 16 bits");
  // Only grown here, so the starts and ends collected from earlier blocks of the same signature
  // are kept.
  if (beatStartStates.size() < static_cast<std::size_t>(n) + 1) beatStartStates.resize(static_cast<std::size_t>(n) + 1);
  if (beatEndStates.size() < static_cast<std::size_t>(n) + 1) beatEndStates.resize(static_cast<std::size_t>(n) + 1);
  const auto first = static_cast<std::int32_t>(states.size());
  for (int b = 0; b < n; ++b) {
    for (int f = 0; f < interval; ++f) {
      const std::int32_t id = first + b * interval + f;
      CMetroJointHMMState& state = states.emplace_back(id, interval, signature, index, f == 0, f == 0 && b == 0,
                                                       tb::joint::observation_class(b, f, interval));
      // Inside a beat the next frame follows with probability 1, log 0. The last frame of a beat
      // gets no transition here; its jumps come from the groups copied in CreateStates().
      if (f + 1 < interval) state.transitions.push_back({id + 1, 0.0});
      // Bar starts and bar ends go to lists of their own, so slot 0 of beatStartStates and slot n
      // - 1 of beatEndStates receive nothing.
      if (f == 0) (b == 0 ? barStartStates : beatStartStates[static_cast<std::size_t>(b)]).push_back(id);
      if (f + 1 == interval) (b + 1 == n ? barEndStates : beatEndStates[static_cast<std::size_t>(b)]).push_back(id);
    }
  }
}

void CMetroJointHMMConstructor::CreateStates() {
  // The shared builder numbers the space and weighs the jumps; the states are
  // laid out here block by block in the same order, and the jumps copied.
  std::vector<tb::joint::Metre> metres;
  metres.reserve(timeSignatures.size());
  for (const auto& [n, d] : timeSignatures) metres.push_back({d == 0 ? 0 : n, d});
  const tb::joint::JointSpace space = tb::joint::build_joint_space(metres, minInterval, maxInterval);

  states.clear();
  states.reserve(static_cast<std::size_t>(space.state_count));
  barEndStates.clear();
  barStartStates.clear();
  // The iterator is shared by the signatures and only moves forward, so it relies on blocks sorted
  // by metre in list order.
  auto block = space.blocks.begin();
  for (std::size_t k = 0; k < timeSignatures.size(); ++k) {
    const int n = timeSignatures[k].first;
    // The max keeps a negative numerator from turning into a huge unsigned size. These two lists
    // restart with each signature, whereas the bar lists collect over the whole space.
    beatEndStates.assign(static_cast<std::size_t>(std::max(n + 1, 0)), {});
    beatStartStates.assign(static_cast<std::size_t>(std::max(n + 1, 0)), {});
    for (; block != space.blocks.end() && block->metre == static_cast<std::int32_t>(k); ++block)
      CreateStates(timeSignatures[k], block->interval);
  }
  // A group is a full table from its sources to its targets, with the weights stored row by row:
  // with 3 targets, source 1 to target 2 is entry 1 x 3 + 2 = 5. Source ids index states directly,
  // which works only while builder and layout number the space alike.
  for (const tb::joint::Group& g : space.groups) {
    const std::size_t width = g.targets.size();
    for (std::size_t i = 0; i < g.sources.size(); ++i) {
      auto& out = states[static_cast<std::size_t>(g.sources[i])].transitions;
      out.reserve(width);
      for (std::size_t j = 0; j < width; ++j) out.push_back({g.targets[j], g.log_weights[i * width + j]});
    }
  }
}

// Fills the tables from one of two sources, then derives what both need: counts, natural
// predecessors and single-predecessor marks. The signatures argument must not be this object's own
// timeSignatures, which the reset overwrites before it is copied.
void CMetroJointHMMConfiguration::Init(int minimum, int maximum, const std::vector<TimeSigPair>& signatures,
                                       bool allowChanges, bool loadFromFile) {
  // A second Init starts over rather than appending to the tables.
  *this = CMetroJointHMMConfiguration();
  minInterval = minimum;
  maxInterval = maximum;
  timeSignatures = signatures;
  allowTimeSignatureChanges = allowChanges;
  if (loadFromFile) {
    InitFromMLBF(kit_metre_detail::FrameworkResourcePath("/DownBeatHMM/jointtimesighmm.mlbf"));
  } else {
    InitDynamically();
  }
  // Counted after loading, since filtering can leave fewer entries than the file holds;
  // SetAllActive loops up to numTransitions.
  numStates = static_cast<std::int32_t>(states.size());
  numTransitions = static_cast<std::int32_t>(transitions.size());

  naturalPredecessor.assign(states.size(), 0);
  std::vector<std::int32_t> entering(states.size(), 0);
  for (const JointHMMTransition& t : transitions) {
    const JointConfigState& from = states[static_cast<std::size_t>(t.fromState)];
    const JointConfigState& to = states[static_cast<std::size_t>(t.toState)];
    ++entering[static_cast<std::size_t>(t.toState)];
    // Same signature and interval means the path simply runs on at its tempo: in a 1/4 block of
    // interval 8, state 5 is preceded by 4 and state 0 by 7. A state without such a transition
    // keeps 0.
    if (from.timeSignatureIndex == to.timeSignatureIndex && from.interval == to.interval)
      naturalPredecessor[static_cast<std::size_t>(t.toState)] = t.fromState;
  }
  hasSinglePredecessor.assign(states.size(), false);
  // Counted over the whole table, not the active part, so the mark stays fixed while hints narrow
  // the lists. A state that nothing enters counts as not single.
  for (std::size_t s = 0; s < states.size(); ++s) hasSinglePredecessor[s] = entering[s] == 1;
  activeStates.assign(states.size(), true);
  SetAllActive();
}

void CMetroJointHMMConfiguration::InitDynamically() {
  const CMetroJointHMMConstructor space(timeSignatures, minInterval, maxInterval);
  timeSignatureToIndex = space.timeSignatureToIndex;
  indexToTimeSignature = space.indexToTimeSignature;
  const auto narrow = [](std::int32_t v, const char* what) {
    // The table stores signature indices in 16 bits; a value above 32767 throws instead of
    // wrapping around.
    if (v < std::numeric_limits<std::int16_t>::min() || v > std::numeric_limits<std::int16_t>::max())
      throw tb::ValueError(std::string("joint state table: ") + what + " " + std::to_string(v) +
                           " does not fit in 16 bits");
    return static_cast<std::int16_t>(v);
  };
  states.reserve(space.states.size());
  std::size_t count = 0;
  for (const CMetroJointHMMState& s : space.states) {
    states.push_back({s.observationType, s.interval, narrow(s.timeSignatureIndex, "time-signature index")});
    count += s.transitions.size();
  }
  transitions.reserve(count);
  for (const CMetroJointHMMState& s : space.states) {
    // Transitions end up ordered by source state. The lists keep this order, which settles ties
    // when a decoder takes the first of equal scores.
    for (const auto& t : s.transitions) transitions.push_back({s.id, t.target, static_cast<float>(t.logProbability)});
  }
}

void CMetroJointHMMConfiguration::InitFromMLBF(const std::string& path) {
  const std::vector<std::int16_t> type = read_int16_vec_from_mlbf(path, "state_type");
  const std::vector<std::int16_t> interval = read_int16_vec_from_mlbf(path, "state_interval");
  const std::vector<std::int16_t> signature = read_int16_vec_from_mlbf(path, "state_encoded_timesig");
  const std::vector<std::int16_t> numerator = read_int16_vec_from_mlbf(path, "timesig_numerator");
  const std::vector<std::int16_t> denominator = read_int16_vec_from_mlbf(path, "timesig_denominator");
  const std::vector<std::int32_t> from = read_int_vec_from_mlbf(path, "transition_from_state");
  const std::vector<std::int32_t> to = read_int_vec_from_mlbf(path, "transition_to_state");
  const std::vector<float> density = read_float_vec_from_mlbf(path, "transition_densitie");

  // States keep the file's own signature numbers, so on this route an index is a position in the
  // file's list, not in timeSignatures.
  for (std::size_t k = 0; k < std::min(numerator.size(), denominator.size()); ++k) {
    timeSignatureToIndex[{numerator[k], denominator[k]}] = static_cast<std::int32_t>(k);
    indexToTimeSignature[static_cast<std::int32_t>(k)] = {numerator[k], denominator[k]};
  }
  std::set<std::int32_t> wanted;
  for (const TimeSigPair& pair : timeSignatures) wanted.insert(timeSignatureToIndex[pair]);

  // A file with vectors of unequal length is read as far as all of them go,
  // and a transition naming a state the file lacks is left out.
  const std::size_t fileStates = std::min({type.size(), interval.size(), signature.size()});
  // For a kept state, the number of states dropped before it; -1 for a dropped one. If states 1
  // and 2 of five go, this holds 0, -1, -1, 2, 2, and a transition from 3 to 4 becomes 1 to 2.
  std::vector<std::int32_t> removed(fileStates, 0);
  std::int32_t dropped = 0;
  for (std::size_t i = 0; i < fileStates; ++i) {
    if (!wanted.contains(signature[i]) || interval[i] < minInterval || interval[i] > maxInterval) {
      ++dropped;
      removed[i] = -1;
      continue;
    }
    states.push_back({type[i], interval[i], signature[i]});
    removed[i] = dropped;
  }
  for (std::size_t k = 0; k < std::min({from.size(), to.size(), density.size()}); ++k) {
    if (from[k] < 0 || to[k] < 0 || static_cast<std::size_t>(from[k]) >= fileStates ||
        static_cast<std::size_t>(to[k]) >= fileStates)
      continue;
    const auto a = static_cast<std::size_t>(from[k]);
    const auto b = static_cast<std::size_t>(to[k]);
    if (removed[a] < 0 || removed[b] < 0) continue;
    // Transitions are left out without rescaling the others, so the probabilities leaving a state
    // may sum to less than in the file.
    if (!allowTimeSignatureChanges && signature[a] != signature[b]) continue;
    transitions.push_back({from[k] - removed[a], to[k] - removed[b], density[k]});
  }
}

// Leaves inactiveMultiPredecessorStates alone; UpdateActiveTransitions empties that itself.
void CMetroJointHMMConfiguration::ClearActive() {
  singlePredecessorTransitions.clear();
  prunedMultiPredecessorTransitions.clear();
  multiPredecessorTransitions.clear();
}

// Sorts one transition by how its target is reached. A target with a single entry needs no
// comparison, and its transition is never pruned, since that would cut the state off. Other
// transitions go to the full list and, if they qualify, to the pruned one as well.
void CMetroJointHMMConfiguration::FileTransition(std::int32_t index) {
  const JointHMMTransition& t = transitions[static_cast<std::size_t>(index)];
  if (hasSinglePredecessor[static_cast<std::size_t>(t.toState)]) {
    singlePredecessorTransitions.push_back(index);
    return;
  }
  multiPredecessorTransitions.push_back(index);
  // Drops jumps with a probability of about 2e-9 (e to the -20) or less and those that change the
  // signature, so a frame decoded with the pruned list cannot switch signature.
  if (t.logProbability > -20.0f && states[static_cast<std::size_t>(t.toState)].timeSignatureIndex ==
                                       states[static_cast<std::size_t>(t.fromState)].timeSignatureIndex)
    prunedMultiPredecessorTransitions.push_back(index);
}

void CMetroJointHMMConfiguration::SetAllActive() {
  ClearActive();
  for (std::int32_t k = 0; k < numTransitions; ++k) FileTransition(k);
  // This also marks states that no transition enters, which ActivateTargets cannot reach.
  activeStates.assign(states.size(), true);
}

// Files the transitions whose target passes the test. The source is not tested, so a path can
// still step from an interval just switched off into one that stays active. Flags are set here but
// not cleared, so callers must start from empty lists and false flags.
template <class Test>
void CMetroJointHMMConfiguration::ActivateTargets(Test test) {
  for (std::int32_t k = 0; k < numTransitions; ++k) {
    const std::int32_t target = transitions[static_cast<std::size_t>(k)].toState;
    if (!test(states[static_cast<std::size_t>(target)])) continue;
    activeStates[static_cast<std::size_t>(target)] = true;
    FileTransition(k);
  }
}

// Both ends belong to the range: 33 to 75 includes intervals 33 and 75.
void CMetroJointHMMConfiguration::UpdateActiveTransitionsWithTempoRange(int lo, int hi) {
  ActivateTargets([&](const JointConfigState& s) { return lo <= s.interval && s.interval <= hi; });
}

void CMetroJointHMMConfiguration::UpdateActiveTransitionsWithSingleTimeSigAndTempoRange(int numerator,
                                                                                       int denominator, int lo,
                                                                                       int hi) {
  const std::int32_t index = timeSignatureToIndex[{numerator, denominator}];
  ActivateTargets([&](const JointConfigState& s) {
    // Both ends are excluded here: 33 to 75 activates 34 to 74, and neighbouring bounds such as 8
    // and 9 activate nothing.
    return s.timeSignatureIndex == index && lo < s.interval && s.interval < hi;
  });
}

void CMetroJointHMMConfiguration::UpdateActiveTransitionsWithSingleTimeSig(int numerator, int denominator) {
  const std::int32_t index = timeSignatureToIndex[{numerator, denominator}];
  ActivateTargets([&](const JointConfigState& s) { return s.timeSignatureIndex == index; });
}

// A numerator or denominator below 1 means no signature limit, a bound below 1 no tempo limit.
// With 3, 4, 33, 75 both apply; with 0, 0, 33, 75 just the tempo; with 3, 4, 0, 0 just the
// signature; four zeros activate the whole space.
void CMetroJointHMMConfiguration::UpdateActiveTransitions(int numerator, int denominator, int lo, int hi) {
  ClearActive();
  inactiveMultiPredecessorStates.clear();
  activeStates.assign(states.size(), false);
  const bool anyRange = lo < 1 || hi < 1;
  if (numerator < 1 || denominator < 1) {
    if (anyRange) {
      SetAllActive();
    } else {
      UpdateActiveTransitionsWithTempoRange(lo, hi);
    }
  } else if (anyRange) {
    UpdateActiveTransitionsWithSingleTimeSig(numerator, denominator);
  } else {
    UpdateActiveTransitionsWithSingleTimeSigAndTempoRange(numerator, denominator, lo, hi);
  }
  // Has to follow the filing above, which sets the flags read here. The listed states have no
  // transition in the lists, so a decoder can fall back on their natural predecessor.
  // Single-predecessor states are left out, having just one state to point back to.
  for (std::int32_t s = 0; s < numStates; ++s) {
    if (!activeStates[static_cast<std::size_t>(s)] && !hasSinglePredecessor[static_cast<std::size_t>(s)])
      inactiveMultiPredecessorStates.push_back(s);
  }
}
