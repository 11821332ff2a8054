// CMetroResult: construction, the initial result and recording context,
// derived lists and default results, tempo statistics.
#include "kit/result_model/metro_result.h"

#include <algorithm>
#include <cmath>

namespace {

// Hands each tempo of the step curve to `weigh` with the time it holds in
// [from, to], starting at p, the first node at or after from.
template <class Weigh>
void WeighTempoCurve(const std::vector<MetroTempoNode>& tempo, std::size_t p, double from, double to, Weigh weigh) {
  // The stretch before p runs at the tempo in force there.
  const MetroTempoNode& before = p == 0 ? tempo[0] : tempo[p - 1];
  // Needs a non-empty list and p inside it; the callers check both. If from lies before the first
  // node, that node's tempo is extended backwards. The min stops the stretch at to when the next
  // node lies beyond the range.
  weigh(before.tempo, std::min(tempo[p].time, to) - from);
  std::size_t q = p;
  // A node exactly at to still ends the stretch before it, and the closing line then adds nothing
  // for that node.
  while (q + 1 < tempo.size() && !(tempo[q + 1].time > to)) {
    weigh(tempo[q].tempo, tempo[q + 1].time - tempo[q].time);
    ++q;
  }
  if (tempo[q].time < to) weigh(tempo[q].tempo, to - tempo[q].time);
}

}  // namespace

const CMetroResult CMetroResult::EMPTY(0, false);

CMetroResult::CMetroResult(double length, bool withDefaults) : duration(length) {
  if (!withDefaults) return;
  tempoList.emplace_back(0, -1, 120);
  signTimeList.emplace_back(0, -1, eMetroSign4_4);
  chordList.emplace_back(0, -1, CHarmAnlsChordForMetro(CHarmAnlsChord_Undef));
  chordsFromSaliencesList.emplace_back(0, -1, CHarmAnlsChordForMetro(CHarmAnlsChord_Undef));
  chordCandidatesList.emplace_back(0, -1, std::vector<CMetroChordCandidate>{});
  tuningList.emplace_back(0, -1, 0);
  scaleList.emplace_back(0, -1, CScaleHeavy());
  signKeyList.emplace_back(0, -1, CSignKeyHeavy(CScaleHeavy()));
  swingList.emplace_back(0, -1, 0.5);
}

// Delegates with defaults on, because the body overwrites front() of four lists and each needs its
// seeded node first.
CMetroResult::CMetroResult(double tempo, MetroSignature signature, const CHarmAnlsChordForMetro& chord,
                           double tuning, double length)
    : CMetroResult(length, true) {
  tempoList.front().tempo = tempo;
  signTimeList.front().signature = signature;
  chordList.front().chord = chord;
  tuningList.front().tuning = tuning;
}

CMetroResult CMetroResult::CreateDefaultResultWithLength(double length) {
  CMetroResult result(length, false);
  result.tempoList.emplace_back(0, -1, 120);
  result.signTimeList.emplace_back(0, -1, eMetroSign4_4);
  result.downbeatPosition = 0;
  // The tempo list must be filled before this call, which lays the beats along it. The arguments
  // match those of CreateBeatsFromTempoCurveAndDownbeat, so rebuilding an unedited default result
  // gives the same beats.
  result.beatList = CreateBeatsFromTempoCurveAndBeatAnchor(result.tempoList, 0, length, 5e-5, 960);
  return result;
}

void CMetroResult::MakeInitialResult() {
  // A later call keeps the first snapshot, so edits made in between cannot replace it.
  if (initial_) return;
  // The copy shares this result's recording context and has no initial result.
  initial_ = std::make_shared<CMetroResult>(*this);
}

// Replaces whatever is held and shares the given object instead of copying it. Null clears it,
// after which MakeInitialResult takes a new snapshot.
void CMetroResult::SetIntitalResult(const std::shared_ptr<CMetroResult>& initial) {
  initial_ = initial;
}

void CMetroResult::SetRecordingContext(const CMetroResult* context) {
  recording_context_.reset();
  if (context == nullptr) return;
  // The copy is independent of the caller's object, so later edits to that object's lists do not
  // show here. Copying also brings along its two shared pointers; clearing them affects the copy
  // alone.
  auto copy = std::make_shared<CMetroResult>(*context);
  // A recording context never nests further.
  copy->initial_.reset();
  copy->recording_context_.reset();
  recording_context_ = std::move(copy);
}

void CMetroResult::CreateTempoNodesFromBeats() {
  tempoList = RawTempoListFromBeats(beatList, true, 0, duration);
}

void CMetroResult::CreateBeatsFromTempoCurveAndDownbeat() {
  // Written as a negated comparison so that NaN is caught as well as the default of -1. The
  // corrected value stays stored in the result.
  if (!(downbeatPosition >= 0)) downbeatPosition = 0;
  beatList = CreateBeatsFromTempoCurveAndBeatAnchor(tempoList, downbeatPosition, duration, 5e-5, 960);
}

// The tempo list is left as it is; clearing the signatures first means the insert finds no earlier
// node to merge with.
void CMetroResult::SetupDummyResult() {
  beatList.clear();
  signTimeList.clear();
  downbeatPosition = 0;
  InsertSignTimeNode(signTimeList, eMetroSign4_4, 0, -1);
}

void CreateSingleTempoMetroResult(CMetroResult& result, double tempo) {
  result.signTimeList.clear();
  InsertSignTimeNode(result.signTimeList, eMetroSign4_4, 0, -1);
  result.downbeatPosition = 0;
  result.beatList.clear();
  // Repeated addition, as the grid has always been laid; a tempo that cannot
  // step forward counts as one beat per second.
  const double d = BeatPeriodOfTempo(tempo);
  // The end is inclusive: a duration of 2 at 120 BPM steps by 0.5 and gives five beats, at 0, 0.5,
  // 1, 1.5 and 2. A negative duration gives none.
  for (double t = 0; t <= result.duration && result.beatList.size() < kMaxBeatsPerWalk; t += d) {
    result.beatList.emplace_back(t, -1, 1.0);
  }
  result.tempoList.clear();
  // Stores the tempo as passed, even where the beats above used the fallback period.
  InsertTempoNode(result.tempoList, 0, tempo, -1);
}

std::vector<MetroTempoNode> TempoListFromTempoGridList(const std::vector<MetroTempoGridNode>& grid) {
  std::vector<MetroTempoNode> tempo;
  tempo.reserve(grid.size());
  for (const MetroTempoGridNode& node : grid) tempo.emplace_back(node.time, -1, node.tempo);
  return tempo;
}

void OnsetListFillFromTransients(MetroBeatList& onsets, const CTransients& transients, double timeScale,
                                 bool normalize, double minTime) {
  onsets.reserve(onsets.size() + transients.size());
  for (const CTransient& transient : transients) {
    const double time = static_cast<double>(transient.start) * timeScale;
    if (time >= minTime) onsets.emplace_back(time, -1, transient.weight);
  }
  if (!normalize) return;
  double largest = 0;
  // Covers onsets that were in the list before the call too: an old weight of 2 and a new one of 4
  // become 0.5 and 1.
  for (const MetroBeat& onset : onsets) largest = std::max(largest, onset.onsetWeight);
  // Nothing to scale by: the weights stay as they are.
  if (!(largest > 0)) return;
  for (MetroBeat& onset : onsets) onset.onsetWeight /= largest;
}

double ComputeMeanTempo(const std::vector<MetroTempoNode>& tempo, double from, double to) {
  if (tempo.empty()) return 0;
  if (tempo.size() == 1) return tempo[0].tempo;
  // Also true when a bound is NaN. Without the extra 0.1 the last node would hold for no time: 120
  // at 0 and 60 at 10 give (1200 + 6) / 10.1, about 119.4.
  if (!(from < to)) {
    from = tempo.front().time;
    to = tempo.back().time + 0.1;
  }
  const std::size_t p = LowerBoundIndex(tempo, from);
  if (p == tempo.size()) return 0;
  double sum = 0;
  // With 120 at 0 and 60 at 10, the range 5 to 20 weighs 120 for 5 seconds and 60 for 10, so the
  // mean is 1200 / 15 = 80.
  WeighTempoCurve(tempo, p, from, to, [&](double bpm, double span) { sum += bpm * span; });
  return sum / (to - from);
}

double ComputeTempoVariance(const std::vector<MetroTempoNode>& tempo, double from, double to, double mean) {
  if (mean < 0) mean = ComputeMeanTempo(tempo, from, to);
  // An empty range yields 0 here, whereas ComputeMeanTempo replaces it by the span of the nodes.
  if (!(from < to) || tempo.size() < 2) return 0;
  const std::size_t p = LowerBoundIndex(tempo, from);
  if (p == tempo.size()) return 0;
  double sum = 0;
  // For the same curve and range around 80: (1600 * 5 + 400 * 10) / 15 = 800.
  WeighTempoCurve(tempo, p, from, to, [&](double bpm, double span) { sum += (bpm - mean) * (bpm - mean) * span; });
  return sum / (to - from);
}

double ComputeMaxTempo(const std::vector<MetroTempoNode>& tempo, double from, double to) {
  double largest = 0;
  bool any = false;
  for (const MetroTempoNode& node : tempo) {
    if (node.time >= from && node.time <= to) {
      // The first hit is taken as it is, so the starting 0 cannot hide a negative tempo. Only
      // nodes inside the range count: with 120 at 0 and 60 at 10, the range 5 to 20 gives 60,
      // although 120 is in force at 5.
      largest = any ? std::max(largest, node.tempo) : node.tempo;
      any = true;
    }
  }
  return any ? largest : 0;
}

double ComputeMinTempo(const std::vector<MetroTempoNode>& tempo, double from, double to) {
  double smallest = 1e8;
  bool any = false;
  for (const MetroTempoNode& node : tempo) {
    if (node.time >= from && node.time <= to) {
      smallest = any ? std::min(smallest, node.tempo) : node.tempo;
      any = true;
    }
  }
  return any ? smallest : 1e8;
}

MetroMusicalContent ComputeDominatingMusicalContent(const std::vector<MetroMusicalContentNode>& content,
                                                    double from, double to) {
  if (!(from < to) || content.empty()) return eMusicalContentUndef;
  // A single node decides by itself, whatever its time or class.
  if (content.size() == 1) return content[0].musicalContent;
  double totals[3] = {0, 0, 0};
  // Time between from and the first node found is not counted, unlike in WeighTempoCurve.
  const std::size_t first = LowerBoundIndex(content, from);
  for (std::size_t i = first; i < content.size() && !(content[i].time > to); ++i) {
    const bool last_in_range = i + 1 == content.size() || content[i + 1].time > to;
    // The last node in the range holds until to: class 1 at 0 and class 2 at 4 over 0 to 10 total
    // 4 and 6, so class 2 wins.
    const double span = last_in_range ? to - content[i].time : content[i + 1].time - content[i].time;
    const int cls = content[i].musicalContent;
    // Keeps the undefined class, -1, from indexing outside the array; its time counts for no
    // class.
    if (cls >= 0 && cls <= 2) totals[cls] += span;
  }
  // Ties go to the lower class: 5 seconds each for 2 and 1 fall through to 1, and all zeros end at
  // class 0.
  if (totals[2] > totals[0] && totals[2] > totals[1]) return eMusicalContentClass2;
  if (totals[1] > totals[0]) return eMusicalContentClass1;
  return eMusicalContentClass0;
}

void ScaleTempo(std::vector<MetroTempoNode>& tempo, double factor) {
  for (MetroTempoNode& node : tempo) node.tempo *= factor;
}

CMetroResult ResultWithScaledTempoCurve(const CMetroResult& result, double factor, bool removeBeats) {
  // The copy shares the initial result and recording context with the source, so those keep their
  // unscaled tempi. Beats that are kept stay at their old times.
  CMetroResult scaled = result;
  ScaleTempo(scaled.tempoList, factor);
  if (removeBeats) scaled.beatList.clear();
  return scaled;
}
