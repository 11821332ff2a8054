/*
 * Turns onset times and user hints into beat markers with times and bar positions. DetectBeats
 * drives the chain: FilterOnsets weaves held onsets and hints into one thinned list,
 * EnhanceHintsForOnsets derives more hints on a copy, and RunHMM decodes beats from both. The beat
 * list is then edited in place by the tempo and offbeat corrections before CreateMarkersFromBeats
 * numbers the markers. Configuration, onsets and total length live in the mapping object, while
 * intermediate lists travel as arguments. The steps rely on lists sorted by time.
 * DetectBeatsFromTransientsOLD runs its own ordering of the same steps and sets legacy_ to switch
 * branches inside them.
 */
#include "kit/beat_tracking/classic/beat_mapping.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "kit/analysis/modules/onset_picking.h"
#include "kit/beat_tracking/classic/beat_hmm_stream.h"
#include "kit/beat_tracking/classic/hmm_beat_detector.h"
#include "kit/result_model/beat_list.h"
#include "kit/result_model/detail/beat_list.h"
#include "kit/result_model/downbeat_iterator.h"

using Beats = std::vector<MetroBeat>;
using BeatHint = CMetroAnalyzerHints::BeatHint;

// Defined out of line, so that on ABIs with a key function the class's vtable is emitted with this
// source file.
MetroAnalysisProgressCB::~MetroAnalysisProgressCB() = default;

const double CMetroBeatMapping::sMaxFileLengthHintLength = 18.0;

namespace {

void SnapToStrongestOnsets(Beats& beats, const Beats& onsets, double window) {
  beat_list_detail::SnapWalk(beats.begin(), beats.end(), beat_list_detail::kNoLimit, onsets.begin(), onsets.end(),
                             window, beat_list_detail::Heavier{}, beat_list_detail::Passing::kAllowed);
}

// Both lists must already be sorted by time, and they must be two different vectors, because the
// insert reads from one while growing the other. The merge is stable, so held entries stay ahead
// of added ones with the same time.
void MergeOnsets(Beats& held, const Beats& added) {
  // Kept as an offset rather than an iterator, because the insert may reallocate and invalidate
  // iterators into held.
  const auto middle = static_cast<std::ptrdiff_t>(held.size());
  held.insert(held.end(), added.begin(), added.end());
  std::inplace_merge(held.begin(), held.begin() + middle, held.end(),
                     [](const MetroBeat& a, const MetroBeat& b) { return a.time < b.time; });
}

// The beat interval at beat index s: to the next beat for the first, from the
// previous otherwise.
double IntervalAt(const Beats& beats, std::size_t s) {
  // Needs at least two beats: index 0 reads beats[1]. Callers check the size first.
  return s == 0 ? beats[1].time - beats[0].time : beats[s].time - beats[s - 1].time;
}

// Remainder with the sign of the dividend, as C's % does.
long long Rem(long long a, long long b) { return b == 0 ? 0 : a % b; }

}  // namespace

CMetroBeatMapping::CMetroBeatMapping() = default;

void CMetroBeatMapping::AddOnsets(const Beats& list) {
  MergeOnsets(onsets, list);
  // The length only ever grows here, so a length set earlier survives when it lies beyond the last
  // added onset.
  if (!onsets.empty() && !list.empty()) totalLength = std::max(totalLength, list.back().time);
}

void CMetroBeatMapping::AddTransients(const CTransients& transients, double sampleRate, double timeOffset,
                                      long long firstSample, long long lastSample) {
  // The binary search and the early stop of the loop below both need transients sorted by start.
  // Both ends of the sample range are included.
  const auto first = std::partition_point(transients.begin(), transients.end(),
                                          [firstSample](const CTransient& t) { return t.start < firstSample; });
  const double reciprocal = 1.0 / sampleRate;
  Beats added;
  // A start of 22050 at a sample rate of 44100 with an offset of 2 becomes an onset at 2.5 s. The
  // -1 stands for no beat position.
  for (auto t = first; t != transients.end() && t->start <= lastSample; ++t)
    added.emplace_back(std::fma(static_cast<double>(t->start), reciprocal, timeOffset), -1, double(t->weight));
  MergeOnsets(onsets, added);
  // Looks at all held onsets after the merge, not just the added ones, so the length also catches
  // up with earlier onsets when no transient fell in the range.
  if (!onsets.empty()) totalLength = std::max(totalLength, onsets.back().time);
}

Beats CMetroBeatMapping::FilterOnsets() const {
  CMetroModuleOnsetFilter filter(0.4, 0.45, 0.03);
  filter.Reserve(1000);
  // Onsets right at the start count here.
  filter.minimumTime = 0;
  filter.Reserve(onsets.size());
  std::size_t hint = 0;
  // Feeds the hints in step with the onsets so the filter receives one sequence in time order. A
  // hint at exactly an onset's time goes in before it. The cursor never moves back, so hints must
  // be sorted: an early hint stored behind a later one would be fed late.
  const auto appendHintsUpTo = [&](double time) {
    for (; hint < hints.beatHints.size() && hints.beatHints[hint].time <= time; ++hint) {
      const BeatHint& h = hints.beatHints[hint];
      filter.AppendOnset(MetroBeat(h.time, -1, h.isGridHint ? 0.2 : 2.0));
    }
  };
  for (const MetroBeat& onset : onsets) {
    appendHintsUpTo(onset.time);
    filter.AppendOnset(onset);
  }
  // Flushes the hints after the last onset. With no onsets at all this feeds every hint, so hints
  // alone can still produce beats.
  appendHintsUpTo(INFINITY);
  if (!filter.inputOnsets.empty()) filter.Finish();
  return filter.filteredOnsets;
}

CMetroAnalyzerHints CMetroBeatMapping::EnhanceHintsForOnsets(const Beats& filtered) const {
  // Works on a copy so that derived hints don't pile up in the stored ones when detection runs
  // again.
  CMetroAnalyzerHints enhanced = hints;
  enhanced.CreateTempoHintsFromBeatHints(signTimeNumerator * 2.5);
  enhanced.CompileGridHints(signTimeNumerator * 2.5, filtered, 0.125);
  // Added after the tempo and grid hints are derived, so it doesn't influence them. Its position
  // of -1 means it fixes where a beat lies but says nothing about the bar, and FirstFullBeatHint
  // passes over it.
  if (totalLength < sMaxFileLengthHintLength && enhanced.beatHints.empty() && !filtered.empty())
    enhanced.AddBeatHint(filtered.front().time, -1, false);
  return enhanced;
}

Beats CMetroBeatMapping::RunHMM(const Beats& filtered, const CMetroAnalyzerHints& enhanced) const {
  CMetroBeatHMM_Stream stream;
  const auto setDouble = [&stream](const char* key, double value) { stream.SetValueForKey(key, &value); };
  setDouble("ObservationMatchSigBeat", 0.02);
  setDouble("ObservationMatchSigSubbeat", 0.02);
  setDouble("ObservationMatchWeightSubbeat", 0.5);
  setDouble("ObservationMatchWeightSwingSubbeat", 0.2);
  setDouble("ObservationMatchMinProb", 0.001);
  setDouble("TransitionTempoStd", 2.5);
  setDouble("ObservationMatchMaxSwingPos", 0.66);
  const int patterns = 4;
  stream.SetValueForKey("BeatHMMParamStateMappingNumPattern", &patterns);
  if (!enhanced.tempoHints.empty()) {
    // The spread is the mean of squares minus the squared mean, with no square root taken. Tempos
    // 120 and 130 give a mean of 125 and 15650 - 15625 = 25. A single hint, or several equal ones,
    // gives 0 and is raised to 20, which keeps the prior from collapsing onto one tempo.
    double sum = 0, squares = 0;
    for (const auto& t : enhanced.tempoHints) {
      sum += t.tempo;
      squares += t.tempo * t.tempo;
    }
    const double n = static_cast<double>(enhanced.tempoHints.size());
    const double mean = sum / n;
    // A variance-like spread, kept as the prior expects it.
    setDouble("PriorTempoMean", mean);
    setDouble("PriorTempoStDev", std::max(squares / n - mean * mean, 20.0));
  }
  // The prior's SetHints adds these peaks again, so here they count twice.
  if (!legacy_)
    for (const GlobalTempoHint& peak : enhanced.globalTempoHints)
      stream.Prior().AddAdditionalTempoPeak(peak.weight, peak.tempo, peak.deviation);
  stream.SetLookback(1200);
  stream.SetHints(enhanced);
  stream.Initialize();
  // Replaces the limit of 1200 that was in force during Initialize, so the two calls are not
  // interchangeable.
  if (legacy_) stream.SetLookback(INT_MAX);

  // Without a callback there is nobody to inform or ask, so all onsets go in at once. With one,
  // they go in by fours, with a progress report and a cancellation check around each group.
  if (progressCallback == nullptr) {
    stream.SetAllOnsets(filtered, totalLength);
    stream.Step();
  } else {
    const std::size_t n = filtered.size();
    for (std::size_t first = 0; first < n; first += 4) {
      if (progressCallback->IsCancelled()) break;
      const std::size_t end = std::min(first + 4, n);
      double available = filtered[end - 1].time;
      // A short last group, such as the final 2 of 10 onsets, may reach up to one second past its
      // last onset, but not past the total length. If that leaves nothing positive, as with a
      // total length of 0, the last onset's own time is used. A full group ends at its last onset.
      if (end - first < 4) {
        available = std::min(filtered.back().time + 1.0, totalLength);
        if (!(available > 0)) available = filtered.back().time;
      }
      stream.AppendOnsets(filtered.data() + first, filtered.data() + end, available);
      progressCallback->ReportProgress(static_cast<float>(end) / static_cast<float>(n));
      // Asked again because the callback may cancel during the report. The legacy form leaves at
      // once and records why, since an empty list alone could also mean no beats. Otherwise the
      // beats so far are still decoded, and DetectBeats discards the markers when it asks
      // IsCancelled at the end, so a callback should keep answering true once cancelled.
      if (progressCallback->IsCancelled()) {
        if (legacy_) {
          legacyCancelled_ = true;
          return {};
        }
        break;
      }
    }
    stream.Finish();
  }
  Beats beats;
  stream.ComputeBeats(beats, totalLength);
  return beats;
}

// Makes at most one doubling or halving, so the result may still miss the preferred range: with a
// minimum of 75, beats at 30 become 60 and stay there. The preferred range is ignored as soon as
// there is a tempo hint.
void CMetroBeatMapping::CorrectTempo(Beats& beats, const Beats& filtered, const CMetroAnalyzerHints& enhanced) const {
  if (beats.size() < 2) return;
  const auto twice = [&] { beats = DoubleTempoBeatsSnappedToOnsets(beats, filtered, totalLength, snapWindow); };
  if (enhanced.tempoHints.empty()) {
    // The mean interval over the whole list, so local tempo changes average out.
    const double interval = (beats.back().time - beats.front().time) / static_cast<double>(beats.size() - 1);
    if (!(interval > 0)) return;
    // Tempo in quarter notes per minute: 240 seconds' worth of quarters divided by the beat's
    // length in the given note value. An interval of 0.5 s gives 120 with a denominator of 4 and
    // 60 with a denominator of 8.
    const double tempo = 240 / (interval * signTimeDenominator);
    if (tempo < preferredMinTempo) {
      twice();
    } else if (tempo > preferredMaxTempo) {
      beats = HalfTempoBeatsWithHints(beats, hints);
    }
    return;
  }
  const auto& hint = enhanced.tempoHints.front();
  // Picks the beat pair around the hint's time. The index is first pulled back inside the list,
  // for a hint after the last beat, then moved one beat earlier so that i and i + 1 form an
  // interval.
  std::size_t i = LowerBoundIndex(beats, hint.time);
  if (i == beats.size()) i = beats.size() - 1;
  if (i > 0) --i;
  if (i + 1 >= beats.size()) return;
  const double local = 60 / (beats[i + 1].time - beats[i].time);
  const double miss = std::fabs(local - hint.tempo);
  // The octave nearest the hint wins, and ties leave the beats alone. With a local tempo of 100, a
  // hint above 150 doubles and one below 75 halves. A hint of 120 misses by 20 as things stand,
  // against 80 doubled and 70 halved, so nothing changes.
  if (std::fabs(hint.tempo - 2 * local) < miss) {
    twice();
  } else if (std::fabs(hint.tempo - local / 2) < miss) {
    beats = HalfTempoBeatsWithHints(beats, legacy_ ? hints : enhanced);
  }
}

BeatHint CMetroBeatMapping::FirstFullBeatHint(const Beats& beats, const CMetroAnalyzerHints& enhanced) const {
  BeatHint none;
  none.time = -1;
  none.beatPosition = -1;
  // A position of -1 means none was given, so it doesn't count as a whole position. Comparing as
  // float lets a position within float rounding of a whole number count as whole.
  for (const BeatHint& h : enhanced.beatHints) {
    const float p = static_cast<float>(h.beatPosition);
    if (h.beatPosition != -1 && p == std::trunc(p)) return h;
  }
  if (enhanced.beatHints.empty() || beats.size() < 2) return none;
  const BeatHint& first = enhanced.beatHints.front();
  // Only the first hint serves as a fallback. If it has no position, the result is none even when
  // a later hint has a fractional one.
  if (first.beatPosition == -1) return none;
  const std::size_t s = static_cast<std::size_t>(NearestBeatIndex(beats, first.time));
  const double d = IntervalAt(beats, s);
  const double p = first.beatPosition;
  const double f = p - std::floor(p);
  BeatHint derived;
  if (first.time >= beats[s].time) {
    derived.time = beats[s].time + d * f;
    derived.beatPosition = std::ceil(p);
  } else {
    derived.time = beats[s].time + d * (f - 1);
    derived.beatPosition = std::floor(p);
  }
  return derived;
}

void CMetroBeatMapping::CorrectOffbeat(Beats& beats, const Beats& filtered, const BeatHint& full) const {
  // A single beat has no interval to judge an offbeat by: it stays.
  if (full.time == -1 || beats.size() < 2) return;
  const std::size_t s = static_cast<std::size_t>(NearestBeatIndex(beats, full.time));
  // With beats 0.5 s apart the limit is 0.165 s. A hint 0.2 s from its nearest beat is closer to
  // the midpoint between beats, so the beats are taken to sit on the offbeats. The shifted beats
  // land on computed midpoints, hence the second snap to real onsets.
  if (std::fabs(beats[s].time - full.time) > 0.33 * IntervalAt(beats, s)) {
    beats = BeatsShiftedByHalfBeatInterval(beats, totalLength);
    SnapBeatsToReferences(beats, filtered, snapWindow);
  }
}

std::vector<MetroBeatMarker> CMetroBeatMapping::CreateMarkersFromBeats(const Beats& beats, const Beats& filtered,
                                                                       const CMetroAnalyzerHints& enhanced,
                                                                       const BeatHint& full) const {
  const int y = signTimeNumerator;
  std::vector<MetroBeatMarker> markers;
  const auto mark = [&markers](double time) {
    MetroBeatMarker m;
    m.time = time;
    markers.push_back(m);
  };
  // Equal numbers, 1:1 as well as 2:2, mean one marker per beat, so no bar phase is needed.
  if (resolutionMarkers == resolutionBeats) {
    for (const MetroBeat& b : beats) mark(b.time);
  } else {
    // The index of a beat that starts a bar. Reduced modulo the beats per bar, it becomes the
    // phase at which the marker grid begins.
    long long count = 0;
    if (full.time == -1) {
      if (!legacy_ && y >= 1 && beats.size() >= 4 * static_cast<std::size_t>(y)) {
        // Counts the beats from a bar start to the first beat, extrapolating the first interval
        // back to time 0. With 4 beats a bar, time0BarPos 0.25, a first beat at 1.0 s and an
        // interval of 0.5 s, that is 1 + 2 = 3, so the next beat, index 1, starts a bar. A count
        // of 4 wraps to phase 0 below. Fewer than four bars of beats leave the phase at 0.
        const auto e = std::llround(time0BarPos * y + beats[0].time / (beats[1].time - beats[0].time));
        count = y - Rem(e, y);
      }
    } else if (!beats.empty()) {
      count = NearestBeatIndex(beats, full.time);
      // Moves on from the hinted beat to the next bar start. If beat 5 has position 6 in a bar of
      // 4, the remainder is 2 and the count becomes 7, giving phase 3: beats 3 and 7 hold
      // positions 4 and 8.
      const long long k = Rem(static_cast<long long>(full.beatPosition), y);
      if (k >= 1) count += y - k;
    }
    // The legacy form passes the count on without the modulo.
    const auto phase = static_cast<std::int32_t>(legacy_ ? count : Rem(count, y));
    Beats grid = ScaledTempoBeats(beats, resolutionMarkers, resolutionBeats, phase, totalLength, 0.0, 0.01);
    SnapBeatsToReferences(grid, filtered, snapWindow);
    ComputeOnsetWeightsForBeats(filtered, grid, 0.25);
    // A bar's lead-in before the first grid point, when the input has beats enough for the formula.
    if (!legacy_ && phase >= 1 && !filtered.empty() && !grid.empty() && filtered.front().time < grid.front().time &&
        static_cast<std::size_t>(phase) < grid.size() && static_cast<std::size_t>(phase) < beats.size()) {
      // Steps back from the first beat by the rest of the bar, using the mean interval of the
      // first `phase` beats; the phase >= 1 test also keeps the divisor from being 0. With 4 beats
      // a bar, phase 1 and beats at 3.0 and 3.5 s, the marker lands at 3.0 - 0.5 * 3 = 1.5 s, one
      // bar before the beat at 3.5 s.
      mark(beats[0].time + (beats[0].time - beats[static_cast<std::size_t>(phase)].time) * (y - phase) / phase);
    }
    for (const MetroBeat& g : grid) mark(g.time);
  }

  // Positions from an anchor: the full-beat hint, else the first user beat
  // hint with a position.
  const double step = static_cast<double>(resolutionBeats) / resolutionMarkers;
  double anchorTime = -1, anchorPosition = 0;
  bool anchored = false;
  if (full.time != -1) {
    anchorTime = full.time;
    anchorPosition = full.beatPosition;
    anchored = true;
  } else if (!beats.empty()) {
    // Reached when no whole position was found, so the position here may be fractional. It is
    // carried to a neighbouring beat: a hint of 3.4 makes the next beat 4, or, with no beat after
    // it, the last beat 3.
    const auto h = std::find_if(enhanced.beatHints.begin(), enhanced.beatHints.end(),
                                [](const BeatHint& b) { return b.beatPosition != -1; });
    if (h != enhanced.beatHints.end()) {
      const std::size_t later = UpperBoundIndex(beats, h->time);
      if (later < beats.size()) {
        anchorTime = beats[later].time;
        anchorPosition = std::ceil(h->beatPosition);
      } else {
        anchorTime = beats.back().time;
        anchorPosition = std::floor(h->beatPosition);
      }
      anchored = true;
    }
  }
  if (anchored && !beats.empty()) {
    // Markers can be sparser than beats, so the anchor's beat may have no marker. The search takes
    // the first marker at or after that beat, then the loop below walks the beats up to it, adding
    // 1 for each. An anchor at position 2 whose next marker lies two beats on gives that marker
    // position 4. With no such marker, all positions stay kNoPosition.
    std::size_t q = static_cast<std::size_t>(NearestBeatIndex(beats, anchorTime));
    const auto r = std::find_if(markers.begin(), markers.end(),
                                [&](const MetroBeatMarker& m) { return m.time >= beats[q].time; });
    if (r != markers.end()) {
      double e = anchorPosition;
      while (beats[q].time < r->time && q + 1 < beats.size()) {
        ++q;
        e += 1;
      }
      const auto ri = static_cast<std::size_t>(r - markers.begin());
      // Numbers evenly in both directions from the anchored marker, by beats per marker: 0.5 at a
      // resolution of 2:1, 4 at 1:4. Markers before the anchor can get negative positions.
      for (std::size_t i = 0; i < markers.size(); ++i)
        markers[i].position = e + (static_cast<double>(i) - static_cast<double>(ri)) * step;
    }
  }

  // Flags: markers a user beat hint lies at.
  const double g = markers.size() >= 2 ? (markers[1].time - markers[0].time) * 0.5 / step : 0.2;
  // Walks hints and markers together, so both must be in time order. The tolerance is half a beat,
  // taken from the first marker gap: markers 2 s apart with 4 beats each give 0.25 s. A match uses
  // up both sides, so one hint confirms at most one marker.
  std::size_t hi = 0, mi = 0;
  while (hi < enhanced.beatHints.size() && mi < markers.size()) {
    const double h = enhanced.beatHints[hi].time;
    if (h < markers[mi].time - g) {
      ++hi;
    } else if (h > markers[mi].time + g) {
      ++mi;
    } else {
      markers[mi].confirmedByHint = true;
      ++hi;
      ++mi;
    }
  }
  return markers;
}

const std::vector<MetroBeatMarker>& CMetroBeatMapping::DetectBeats() {
  result.clear();
  const Beats filtered = FilterOnsets();
  if (filtered.empty()) return result;
  const CMetroAnalyzerHints enhanced = EnhanceHintsForOnsets(filtered);
  Beats beats = RunHMM(filtered, enhanced);
  // Uses a fixed 0.05 s, whereas the later corrections snap with the adjustable snapWindow.
  SnapToStrongestOnsets(beats, filtered, 0.05);
  // The tempo octave is settled first, because the full-beat hint and the offbeat test both
  // measure against the beat interval, which doubling or halving changes.
  CorrectTempo(beats, filtered, enhanced);
  const BeatHint full = FirstFullBeatHint(beats, enhanced);
  CorrectOffbeat(beats, filtered, full);
  // Makes sure the beats span at least one group of resolutionBeats. With resolutionBeats 4 and
  // beats at 1.0, 1.5 and 2.0 s, beats at 2.5 and 3.0 s are added. Each is computed from the
  // original last beat, so rounding doesn't accumulate. A single beat has no interval to continue.
  if (beats.size() >= 2 && beats.size() < static_cast<std::size_t>(resolutionBeats) + 1) {
    const double d = beats.back().time - beats[beats.size() - 2].time;
    if (d > 0) {
      const double last = beats.back().time;
      for (int k = 1; beats.size() < static_cast<std::size_t>(resolutionBeats) + 1; ++k)
        beats.emplace_back(last + k * d, -1, 1.0);
    }
  }
  result = CreateMarkersFromBeats(beats, filtered, enhanced, full);
  if (progressCallback != nullptr && progressCallback->IsCancelled()) result.clear();
  const int y = signTimeNumerator;
  if (normalizeNegativePositions && !result.empty() && y > 0) {
    const double p = result.front().position;
    // kNoPosition is itself a negative number, so it has to be ruled out before the sign means
    // anything.
    if (p != MetroBeatMarker::kNoPosition && !(p >= 0)) {
      // A whole number of bars, so each marker keeps its place in the bar, and large enough to put
      // the first marker at or beyond one full bar. With 4 beats a bar, -5 gets 2 * 4 + 4 = 12 and
      // becomes 7, and -4 gets 8 and becomes 4.
      const double offset = std::ceil(-p / y) * y + y;
      for (MetroBeatMarker& m : result)
        if (m.position != MetroBeatMarker::kNoPosition) m.position += offset;
      for (BeatHint& h : hints.beatHints) h.beatPosition += offset;
    }
  }
  return result;
}

void CMetroBeatMapping::Reset() {
  onsets.clear();
  hints.beatHints.clear();
  hints.groupStarts.clear();
  hints.tempoHints.clear();
  hints.timeSignatureHints.clear();
  hints.lockRangeHints.clear();
  hints.downbeatHint = CMetroAnalyzerHints::kNoDownbeat;
  totalLength = 0;
  // These values repeat the member initializers in the class, so a changed default has to be
  // changed in both places.
  resolutionMarkers = resolutionBeats = 1;
  signTimeNumerator = signTimeDenominator = 4;
  preferredMinTempo = 75;
  preferredMaxTempo = 150;
  snapWindow = 0.05;
  result.clear();
  // The callback isn't owned, so letting go of it is enough. It must be set again before a run
  // that should report progress.
  progressCallback = nullptr;
}

std::vector<MetroBeatMarker> DetectBeatsFromTransients(MetroAnalysisProgressCB* progress,
                                                       const CTransients& transients, const CMetroAnalyzerHints& hints,
                                                       long long totalSamples, double sampleRate,
                                                       int resolutionMarkers, int resolutionBeats,
                                                       int signTimeNumerator, int signTimeDenominator,
                                                       double time0BarPos, double preferredMinTempo,
                                                       double preferredMaxTempo) {
  CMetroBeatMapping mapping;
  mapping.SetProgressCallback(progress);
  // Set before the transients are added: AddTransients can then raise the length to the last
  // onset, while the reverse order would overwrite that.
  mapping.SetTotalLength(static_cast<double>(totalSamples) / sampleRate);
  // The range starts at sample 0, so transients with a negative start are left out.
  mapping.AddTransients(transients, sampleRate, 0, 0, LLONG_MAX);
  mapping.SetHints(hints);
  mapping.SetResolution(resolutionMarkers, resolutionBeats);
  mapping.SetSignTime(signTimeNumerator, signTimeDenominator);
  mapping.SetPreferedTempoRange(preferredMinTempo, preferredMaxTempo);
  mapping.SetTime0BarPos(time0BarPos);
  // The returned reference points into the local mapping. Returning by value copies the markers
  // before the mapping is destroyed.
  return mapping.DetectBeats();
}

std::vector<MetroBeatMarker> DetectBeatsFromTransientsOLD(MetroAnalysisProgressCB* progress,
                                                          const CTransients& transients,
                                                          const CMetroAnalyzerHints& hints, long long totalSamples,
                                                          double sampleRate, int resolutionMarkers,
                                                          int resolutionBeats, int signTimeNumerator,
                                                          int signTimeDenominator, double preferredMinTempo,
                                                          double preferredMaxTempo) {
  if (transients.empty()) return {};
  CMetroBeatMapping m;
  m.legacy_ = true;
  m.SetProgressCallback(progress);
  // Transients never pass through AddTransients here, so this length isn't raised by a transient
  // lying beyond it.
  m.SetTotalLength(static_cast<double>(totalSamples) * (1 / sampleRate));
  m.SetHints(hints);
  m.SetResolution(resolutionMarkers, resolutionBeats);
  m.SetSignTime(signTimeNumerator, signTimeDenominator);
  m.SetPreferedTempoRange(preferredMinTempo, preferredMaxTempo);

  // Transients and hint onsets straight into the filter, whose 0.03 s floor stays.
  CMetroModuleOnsetFilter filter(0.4, 0.45, 0.03);
  filter.Reserve(1000);
  std::size_t next = 0;
  const auto appendHintsUpTo = [&](double time) {
    for (; next < hints.beatHints.size() && hints.beatHints[next].time <= time; ++next) {
      const BeatHint& h = hints.beatHints[next];
      filter.AppendOnset(MetroBeat(h.time, -1, h.isGridHint ? 0.2 : 2.0));
    }
  };
  const double reciprocal = 1 / sampleRate;
  // Takes the transients in their stored order without sorting or merging, so they must already be
  // sorted by start for hints and onsets to interleave correctly.
  for (const CTransient& t : transients) {
    const double time = static_cast<double>(t.start) * reciprocal;
    appendHintsUpTo(time);
    filter.AppendOnset(MetroBeat(time, -1, double(t.weight)));
  }
  appendHintsUpTo(INFINITY);
  // Needs no emptiness check, because the early return above guarantees that at least one
  // transient was fed.
  filter.Finish();
  const Beats& filtered = filter.filteredOnsets;
  if (filtered.empty()) return {};

  CMetroAnalyzerHints enhanced = hints;
  enhanced.CreateTempoHintsFromBeatHints(signTimeNumerator * 2.5);
  enhanced.CompileGridHints(signTimeNumerator * 2.5, filter.inputOnsets, 0.125);

  Beats beats = m.RunHMM(filtered, enhanced);
  if (m.legacyCancelled_) return {};
  SnapToStrongestOnsets(beats, filtered, 0.05);
  m.CorrectTempo(beats, filtered, enhanced);
  const BeatHint full = m.FirstFullBeatHint(beats, hints);
  m.CorrectOffbeat(beats, filtered, full);
  std::vector<MetroBeatMarker> markers = m.CreateMarkersFromBeats(beats, filtered, hints, full);
  // Catches a cancellation that came after the HMM had been fed, which legacyCancelled_ doesn't
  // record.
  if (progress != nullptr && progress->IsCancelled()) markers.clear();
  return markers;
}
