/*
 * Labels downbeats on a fixed beat list with a state space loaded from a parameter file. Loading
 * reads parallel vectors and filters them by bar length, so the options have to be set before it.
 * AdaptData renumbers what is kept, and Viterbi then scores each kept transition once per beat
 * step through DecodeBeatSteps. Process joins decoding and labelling, which share the beat list
 * that Viterbi has shortened.
 */
#include "kit/rhythm/downbeat_tracker_hmm.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "kit/rhythm/detail/beat_step_viterbi.h"
#include "kit/rhythm/detail/resources.h"
#include "kit/rhythm/feature_readers.h"

using kit_metre_detail::DecodeBeatSteps;
using kit_metre_detail::ScoreBuffer;

// The member defaults apply to this load, so only transitions between bars of equal length are
// kept. With hintPenalty at 0, hints change no score in Viterbi.
CMetroDownBeatTrackerHMM::CMetroDownBeatTrackerHMM(const std::string& path) { InitFromMLBF(path); }

// The options are stored before the load because AdaptData reads them while it filters. Setting
// them afterwards does not change the tables.
void CMetroDownBeatTrackerHMM::Init(const std::vector<int>& allowed, bool allowChanges, bool penalizeChanges) {
  allowedBeatsPerBar = allowed;
  allowBarLengthChanges = allowChanges;
  penalizeBarLengthChanges = penalizeChanges;
  hintPenalty = 100000;
  InitFromMLBF(kit_metre_detail::FrameworkResourcePath("/DownBeatHMM/downbeathmm.mlbf"));
}

// Reads all eight vectors before handing them on together, since entry i of each state vector
// describes the same state and entry k of each transition vector the same transition.
void CMetroDownBeatTrackerHMM::InitFromMLBF(const std::string& path) {
  const auto downbeat = read_int_vec_from_mlbf(path, "state_downbeat");
  const auto type = read_int_vec_from_mlbf(path, "state_type");
  const auto beatInBar = read_int_vec_from_mlbf(path, "state_beat_in_bar");
  const auto numBeats = read_int_vec_from_mlbf(path, "state_num_beats_in_ba");
  const auto signature = read_int_vec_from_mlbf(path, "state_timesignature_id");
  const auto from = read_int_vec_from_mlbf(path, "transition_from_state");
  const auto to = read_int_vec_from_mlbf(path, "transition_to_state");
  const auto densities = read_float_vec_from_mlbf(path, "transition_densitie");
  AdaptData(downbeat, type, beatInBar, numBeats, signature, from, to, densities);
}

void CMetroDownBeatTrackerHMM::AdaptData(const std::vector<int>& downbeat, const std::vector<int>& type,
                                         const std::vector<int>& beatInBar, const std::vector<int>& numBeatsInBar,
                                         const std::vector<int>& timeSignatureId, const std::vector<int>& from,
                                         const std::vector<int>& to, const std::vector<float>& densities) {
  // Lengths 0..12 are dropped unless allowed; a listed value outside that range changes nothing.
  std::array<bool, 13> disallowed;
  // The array has no initial values, so it is filled before the allowed lengths are cleared. With
  // 3 and 4 allowed, a state of a 5-beat bar is dropped, while one of a 13-beat bar stays.
  disallowed.fill(true);
  for (int n : allowedBeatsPerBar)
    if (n >= 0 && n <= 12) disallowed[static_cast<std::size_t>(n)] = false;
  const auto isDisallowed = [&](int n) { return n >= 0 && n <= 12 && disallowed[static_cast<std::size_t>(n)]; };

  const std::size_t fileStates = std::min({downbeat.size(), type.size(), beatInBar.size(), numBeatsInBar.size(),
                                           timeSignatureId.size()});
  // Holds for each file state how many were dropped up to and including it, so a kept state s
  // becomes s - dropped[s]. If states 0 to 2 are kept and 3 to 7 dropped, state 8 has the count 5
  // and becomes 3.
  std::vector<int> dropped(fileStates, 0);
  int count = 0;
  for (std::size_t i = 0; i < fileStates; ++i) {
    if (isDisallowed(numBeatsInBar[i])) {
      ++count;
    } else {
      // The five vectors grow together, so one index reads the same state in each of them.
      stateDownbeat.push_back(downbeat[i]);
      stateType.push_back(type[i]);
      stateBeatInBar.push_back(beatInBar[i]);
      stateNumBeatsInBar.push_back(numBeatsInBar[i]);
      stateTimeSignatureId.push_back(timeSignatureId[i]);
    }
    dropped[i] = count;
  }
  // Checks the range before indexing. The lines below rely on it when they look up bar lengths and
  // drop counts for a and b.
  const auto kept = [&](int s) {
    return s >= 0 && static_cast<std::size_t>(s) < fileStates && !isDisallowed(numBeatsInBar[static_cast<std::size_t>(s)]);
  };
  for (std::size_t k = 0; k < densities.size() && k < from.size() && k < to.size(); ++k) {
    const int a = from[k];
    const int b = to[k];
    if (!kept(a) || !kept(b)) continue;
    // Compares lengths by the file's numbering, as numBeatsInBar still includes the dropped
    // states.
    if (!allowBarLengthChanges &&
        numBeatsInBar[static_cast<std::size_t>(a)] != numBeatsInBar[static_cast<std::size_t>(b)])
      continue;
    transitionFromState.push_back(static_cast<unsigned>(a - dropped[static_cast<std::size_t>(a)]));
    transitionToState.push_back(static_cast<unsigned>(b - dropped[static_cast<std::size_t>(b)]));
    transitionDensities.push_back(densities[k]);
  }
  // Counted from the filtered tables, not from the file, because these counts bound the loops in
  // Viterbi.
  numStates = static_cast<int>(stateType.size());
  numTransitions = static_cast<int>(transitionFromState.size());
}

// The step goes through the transitions in stored order and keeps for each target the best score
// and the state it came from. A time-signature hint is matched by its numerator alone, since a
// state's bar is compared by its number of beats.
std::vector<unsigned> CMetroDownBeatTrackerHMM::Viterbi(const DownbeatObservations& observations,
                                                        std::vector<Beat>& beats, const BeatTrackerHints& hints,
                                                        unsigned fps) {
  return DecodeBeatSteps(observations, beats, fps, static_cast<std::size_t>(numStates),
                         [&](int frame, const auto& row, const ScoreBuffer& previous, ScoreBuffer& current,
                             std::int32_t* back) {
    const bool forced = hints.DownbeatHint(frame);
    const int hinted = hints.TimeSigHintNumerator(frame);
    for (std::size_t k = 0; k < static_cast<std::size_t>(numTransitions); ++k) {
      const std::size_t from = transitionFromState[k];
      const std::size_t to = transitionToState[k];
      const int column = stateType[to];
      // A state reading a column the observations lack is never entered.
      if (column < 0 || column > 1) continue;
      float o = row[static_cast<std::size_t>(column)];
      // The downbeat observation counts once per other beat of the bar: three times in a 4-beat
      // bar, not at all in a 1-beat bar.
      if (stateDownbeat[to] == 1) o = o * static_cast<float>(stateNumBeatsInBar[to] - 1);
      // A hint looks only at the target's bar length, so entering the hinted length is free of the
      // penalty even when changes are penalised. Without a hint, a change costs extra only if
      // penalizeBarLengthChanges is set.
      const bool offBar = hinted != 0 ? hinted != stateNumBeatsInBar[to]
                                      : penalizeBarLengthChanges && stateNumBeatsInBar[from] != stateNumBeatsInBar[to];
      if (offBar) o = static_cast<float>(static_cast<double>(o) - hintPenalty);
      // Adds to the bar-length penalty, so a state that violates both hints loses hintPenalty
      // twice.
      if (forced && stateDownbeat[to] != 1) o = static_cast<float>(static_cast<double>(o) - hintPenalty);
      const float score = (previous[from] + transitionDensities[k]) + o;
      // On equal scores the transition stored first is kept.
      if (score > current[to]) {
        current[to] = score;
        back[to] = static_cast<std::int32_t>(from);
      }
    }
  });
}

// Pairs beats and states by position, so it needs the list as Viterbi left it. The zeros stand for
// an unknown time signature.
std::vector<Beat> CMetroDownBeatTrackerHMM::PostProcessHMMResult(const std::vector<Beat>& beats,
                                                                 const std::vector<unsigned>& path) {
  std::vector<Beat> labelled;
  labelled.reserve(beats.size());
  for (std::size_t i = 0; i < beats.size(); ++i)
    labelled.push_back({beats[i].time, stateDownbeat.at(path.at(i)) != 0, 0, 0});
  return labelled;
}

std::vector<Beat> CMetroDownBeatTrackerHMM::Process(const DownbeatObservations& observations,
                                                    std::vector<Beat>& beats, const BeatTrackerHints& hints,
                                                    unsigned fps) {
  const std::vector<unsigned> path = Viterbi(observations, beats, hints, fps);
  // If filtering left no states, the path is empty while beats may remain, and labelling them
  // would throw.
  if (path.empty()) return {};
  return PostProcessHMMResult(beats, path);
}
