/*
 * Labels a fixed list of beats with downbeats and time signatures by finding the best path through
 * a chain of bar positions. The signature list is first expanded into states and transitions,
 * which the configuration flattens into small tables for decoding. Viterbi supplies the scoring of
 * one beat step to DecodeBeatSteps, and the post-processing turns the resulting state numbers back
 * into flags and signatures. Init has to come first, since without tables there is no path.
 * Viterbi also shortens the caller's beat list, and only that shortened list lines up with the
 * path.
 */
#include "kit/rhythm/downbeat_hmm.h"

#include <algorithm>
#include <cmath>
#include <ostream>

#include "kit/rhythm/detail/beat_step_viterbi.h"

using kit_metre_detail::DecodeBeatSteps;
using kit_metre_detail::ScoreBuffer;

// The observation column follows from isFirstBeat alone. The transitions start empty and are
// filled by CreateStates.
CMetroDownbeatHMMState::CMetroDownbeatHMMState(int id_, TimeSigPair timeSignature_, int timeSignatureIndex_,
                                               bool isFirstBeat_, bool isLastBeat_)
    : id(id_),
      isFirstBeat(isFirstBeat_),
      isLastBeat(isLastBeat_),
      observationType(isFirstBeat_ ? 1 : 0),
      timeSignatureIndex(timeSignatureIndex_),
      timeSignature(timeSignature_) {}

std::ostream& operator<<(std::ostream& os, const CMetroDownbeatHMMState& s) {
  os << s.id << " " << s.isFirstBeat << " " << s.isLastBeat << " " << s.observationType << " "
     << s.timeSignatureIndex << ", Transitions: ";
  for (const auto& t : s.transitions) os << s.id << "->" << t.target << ":" << t.logProbability << " ";
  return os;
}

CMetroDownbeatHMMConstructor::CMetroDownbeatHMMConstructor(const std::vector<TimeSigPair>& signatures)
    : timeSignatures(signatures) {
  // Both maps must be complete before CreateStates, whose states take their index from
  // timeSignatureToIndex. With 4/4 listed twice that map ends at 1, so both bars get index 1.
  for (std::size_t i = 0; i < timeSignatures.size(); ++i) {
    timeSignatureToIndex[timeSignatures[i]] = static_cast<int>(i);
    indexToTimeSignature[static_cast<int>(i)] = timeSignatures[i];
  }
  CreateStates();
}

// Lays the bars end to end, so that a state's id is also its position in the vector: 3/4 and 4/4
// give ids 0 to 2 and 3 to 6.
void CMetroDownbeatHMMConstructor::CreateStates() {
  states.clear();
  std::vector<int> firstBeats, lastBeats;
  for (const TimeSigPair& signature : timeSignatures) {
    const int n = signature.first;
    for (int i = 0; i < n; ++i) {
      const int id = static_cast<int>(states.size());
      // The reference is used only within this pass, because the next emplace_back may move the
      // states.
      CMetroDownbeatHMMState& state =
          states.emplace_back(id, signature, timeSignatureToIndex[signature], i == 0, i == n - 1);
      if (i == 0) firstBeats.push_back(id);
      if (i == n - 1) {
        lastBeats.push_back(id);
      } else {
        state.transitions.push_back({id + 1, 0.0});
      }
    }
  }
  // For two signatures a bar end stays with ln(0.99999) and changes with ln(0.00001). The first
  // logarithm needs K - 1 below 1 / changeProbability. An empty list has no bar ends, so neither
  // value is used.
  const auto k = static_cast<double>(timeSignatures.size());
  const double same = std::log(1.0 - changeProbability * (k - 1.0));
  const double other = std::log(changeProbability);
  // Bar ends are joined in a second pass because they also lead to bars laid out after them. A
  // one-beat bar is in both lists and so gets a transition to itself.
  for (int last : lastBeats) {
    CMetroDownbeatHMMState& from = states[static_cast<std::size_t>(last)];
    for (int first : firstBeats) {
      const bool sameSignature = states[static_cast<std::size_t>(first)].timeSignatureIndex == from.timeSignatureIndex;
      from.transitions.push_back({first, sameSignature ? same : other});
    }
  }
}

// The list must be stored before InitDynamically reads it, and the counts are taken once the
// tables are full.
void CMetroDownbeatHMMConfiguration::Init(const std::vector<TimeSigPair>& signatures, bool flag_) {
  timeSignatures = signatures;
  flag = flag_;
  InitDynamically();
  numStates = static_cast<int>(states.size());
  numTransitions = static_cast<int>(transitions.size());
}

void CMetroDownbeatHMMConfiguration::InitDynamically() {
  // Built afresh: a second initialisation must not append to the tables.
  states.clear();
  transitions.clear();
  const CMetroDownbeatHMMConstructor space(timeSignatures);
  timeSignatureToIndex = space.timeSignatureToIndex;
  indexToTimeSignature = space.indexToTimeSignature;
  // The order of the states is kept, so the ids in the transitions index this table directly.
  for (const auto& s : space.states)
    states.push_back({s.observationType, static_cast<std::uint8_t>(s.isFirstBeat ? 1 : 0),
                      static_cast<std::int16_t>(s.timeSignatureIndex)});
  for (const auto& s : space.states)
    for (const auto& t : s.transitions) transitions.push_back({s.id, t.target, static_cast<float>(t.logProbability)});
}

// Resets the penalty as well, so a caller's own hintPenalty has to be set after this call.
void CMetroDownBeatTimeSigHMM::Init(const std::vector<TimeSigPair>& signatures, bool flag) {
  hintPenalty = 100000;
  configuration.Init(signatures, flag);
}

DownbeatObservations CMetroDownBeatTimeSigHMM::LogObservationDensities(const std::vector<float>& nonDownbeat,
                                                                       const std::vector<float>& downbeat,
                                                                       unsigned first, unsigned end) {
  // Keeps the logarithm finite: an activation of 0 gives about -13.8 instead of minus infinity.
  const auto clip = [](float v) {
    if (!(v >= 0.000001f)) return 0.000001f;  // NaN included
    return v > 0.999999f ? 0.999999f : v;
  };
  // Row 0 belongs to frame `first`, not to frame 0. When `first` is at or past the stop, the
  // result is empty.
  const std::size_t stop = std::min<std::size_t>({end, nonDownbeat.size(), downbeat.size()});
  DownbeatObservations rows;
  for (std::size_t i = first; i < stop; ++i) rows.push_back({std::log(clip(nonDownbeat[i])), std::log(clip(downbeat[i]))});
  return rows;
}

std::vector<unsigned> CMetroDownBeatTimeSigHMM::Viterbi(const DownbeatObservations& observations,
                                                        std::vector<Beat>& beats, const BeatTrackerHints& hints,
                                                        unsigned fps) {
  CMetroDownbeatHMMConfiguration& c = configuration;
  const auto n = static_cast<std::size_t>(c.numStates);
  // A downbeat state's observation counts once per other beat of its bar, so a
  // one-beat bar ignores it.
  std::vector<float> downbeatFactor(n, 1.0f);
  // A 3/4 downbeat gets the factor 2 and a 4/4 downbeat 3, as many as the bar has other beats.
  for (std::size_t s = 0; s < n; ++s)
    if (c.states[s].downbeat) downbeatFactor[s] = static_cast<float>(c.indexToTimeSignature[c.states[s].timeSignatureIndex].first - 1);

  // A space without states has no path (the tracker always passes a signature).
  return DecodeBeatSteps(observations, beats, fps, n, [&](int frame, const auto& row, const ScoreBuffer& previous,
                                                          ScoreBuffer& current, std::int32_t* back) {
    const bool forced = hints.DownbeatHint(frame);
    const int numerator = hints.TimeSigHintNumerator(frame);
    // A numerator of 0 means no hint. The lookup inserts a signature it does not find with index
    // 0, so a 5/4 hint over 3/4 and 4/4 favours 3/4.
    const int hinted = numerator == 0 ? -1 : c.timeSignatureToIndex[{numerator, hints.TimeSigHintDenominator(frame)}];
    for (const DownbeatConfigTransition& tr : c.transitions) {
      const auto from = static_cast<std::size_t>(tr.fromState);
      const auto to = static_cast<std::size_t>(tr.toState);
      const DownbeatConfigState& target = c.states[to];
      float o = row[static_cast<std::size_t>(target.observationType)];
      if (target.downbeat) o = o * downbeatFactor[to];
      // Under a hint only the target counts, so moving into the hinted signature costs no penalty.
      // Without one, a change pays hintPenalty on top of its small probability.
      const bool offSignature = hinted == -1 ? c.states[from].timeSignatureIndex != target.timeSignatureIndex
                                             : hinted != target.timeSignatureIndex;
      if (offSignature) o = static_cast<float>(static_cast<double>(o) - hintPenalty);
      // The penalties add up: a non-downbeat of the wrong signature at a downbeat hint loses
      // 200000.
      if (forced && !target.downbeat) o = static_cast<float>(static_cast<double>(o) - hintPenalty);
      const float score = (previous[from] + tr.logProbability) + o;
      // The strict comparison keeps the earlier transition on a tie, which is the one from the
      // lowest source state.
      if (score > current[to]) {
        current[to] = score;
        back[to] = tr.fromState;
      }
    }
  });
}

// Beats and states are paired by position, so `beats` must be the list that Viterbi has already
// shortened.
std::vector<Beat> CMetroDownBeatTimeSigHMM::PostProcessHMMResult(const std::vector<Beat>& beats,
                                                                 const std::vector<unsigned>& path) {
  std::vector<Beat> labelled;
  labelled.reserve(beats.size());
  for (std::size_t i = 0; i < beats.size(); ++i) {
    const DownbeatConfigState& state = configuration.states.at(path.at(i));
    const auto [numerator, denominator] = configuration.indexToTimeSignature[state.timeSignatureIndex];
    labelled.push_back({beats[i].time, state.downbeat != 0, numerator, denominator});
  }
  return labelled;
}

std::vector<Beat> CMetroDownBeatTimeSigHMM::Process(const DownbeatObservations& observations,
                                                    std::vector<Beat>& beats, const BeatTrackerHints& hints,
                                                    unsigned fps) {
  const std::vector<unsigned> path = Viterbi(observations, beats, hints, fps);
  // Beats can remain here when the space has no states, and labelling them with an empty path
  // would throw.
  if (path.empty()) return {};
  return PostProcessHMMResult(beats, path);
}
