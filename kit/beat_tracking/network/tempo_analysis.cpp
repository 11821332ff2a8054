// Tempo and metre estimates of the network tracker, its two decoders whole and
// per segment, and the choice between their beat lists.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "kit/beat_tracking/network/bar_cursor.h"
#include "kit/beat_tracking/network/beat_tracker.h"
#include "kit/result_model/downbeat_iterator.h"
#include "kit/rhythm/tracker_utils.h"

namespace {

constexpr float kBarClassThreshold = 0.1f;
constexpr double kTempoStep = 0.1;
// Tempo ceiling of the second decoding when the first ignored a beat hint.
constexpr int kHintedMaximumTempo = 750;

// Bin of a class value in a B-bin class histogram: trunc(v B / (B - 1)), held to [0, B - 1].
int class_bin(double value, int bins) {
  // With 251 bins, 120 gives 120.48 and lands in bin 120, and 250 gives 251 and is held to 250, so
  // whole classes keep their own bin.
  const double x = value * bins / (bins - 1);
  // The negated test also sends NaN to bin 0. Together with the upper check, which catches the
  // infinity from two beats at one time, it keeps the cast within int's range.
  if (!(x > 0)) return 0;
  if (x >= bins - 1) return bins - 1;
  return static_cast<int>(x);
}

template <class T>
std::vector<int> class_histogram(const std::vector<T>& values, int bins) {
  std::vector<int> counts(static_cast<std::size_t>(bins), 0);
  for (const T v : values) ++counts[static_cast<std::size_t>(class_bin(static_cast<double>(v), bins))];
  return counts;
}

// The three classes 1..B-1 with the largest (count, class), largest first.
std::vector<int> top_three_classes(const std::vector<int>& counts) {
  std::vector<int> classes;
  for (int k = 1; k < static_cast<int>(counts.size()); ++k) classes.push_back(k);
  std::partial_sort(classes.begin(), classes.begin() + std::min<std::ptrdiff_t>(3, std::ssize(classes)),
                    classes.end(), [&](int a, int b) {
                      const auto ca = counts[static_cast<std::size_t>(a)], cb = counts[static_cast<std::size_t>(b)];
                      // On equal counts the higher class wins. Classes with count 0 can fill the
                      // three places, so an empty histogram of 251 bins yields 250, 249, 248.
                      return ca != cb ? ca > cb : a > b;
                    });
  classes.resize(std::min<std::size_t>(3, classes.size()));
  return classes;
}

struct TempoInterval {
  int low = 0;
  int high = 0;
};

// An interval inside an earlier one is dropped; one reaching over an earlier
// one's lower (else upper) end stretches that one; otherwise it is added.
void merge_interval(std::vector<TempoInterval>& merged, TempoInterval added) {
  bool changed = false;
  // The loop goes on after a stretch, so one interval can widen several entries, which are not
  // joined to each other. Adding [118, 124] to [117, 123] leaves one entry, [117, 124].
  for (TempoInterval& earlier : merged) {
    if (earlier.low <= added.low && added.high <= earlier.high) return;
    if (added.low <= earlier.low && earlier.low <= added.high) {
      earlier.low = added.low;
      changed = true;
    } else if (added.low <= earlier.high && earlier.high <= added.high) {
      earlier.high = added.high;
      changed = true;
    }
  }
  if (!changed) merged.push_back(added);
}

// Cuts the five streams alike so that one index keeps meaning the same frame in them; a stream
// shorter than `count` becomes empty.
void remove_front(NetworkPredictions& p, std::size_t count) {
  const auto cut = [count](auto& stream) {
    stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(std::min(count, stream.size())));
  };
  cut(p.beatActivations);
  cut(p.beatNoDownbeatActivations);
  cut(p.downbeatActivations);
  cut(p.tempoClasses);
  cut(p.beatsPerBarClasses);
}

}  // namespace

// Picks the tempo class with the best weighted count of frames around it and returns two thirds to
// one and a half times that class, held to 40..250. Nearer classes weigh more, by 1 / (distance +
// 1), and dividing by the sum of weights makes windows of different width comparable. 500 frames
// of class 120 give {80, 180}.
std::pair<int, int> CMetroStrategyBeatTracker::GetTempoRange(const std::vector<float>& tempoClasses) {
  constexpr int kBins = 251;
  if (tempoClasses.empty()) return {40, 250};
  const std::vector<int> h = class_histogram(tempoClasses, kBins);
  int peak = 0;
  double best = 0;
  for (int i = 0; i < kBins; ++i) {
    const int upper = std::min(static_cast<int>(std::round(1.5 * i)), 250);
    const int lower = std::max(static_cast<int>(std::round(2.0 * i / 3.0)), 1);
    if (upper < lower) continue;
    double norm = 0;
    for (int k = lower; k <= upper; ++k) norm += 1.0 / (std::abs(i - k) + 1);
    double score = 0;
    for (int k = lower; k <= upper; ++k) score += h[static_cast<std::size_t>(k)] / (norm * (std::abs(i - k) + 1));
    // The bar to beat is the integer part of the best score so far.
    if (score > best) {
      peak = i;
      // With 20 frames at 100 and 14 at 101, the score 3.54 is stored as 3, so the 3.12 of 101
      // still wins and the range becomes {67, 152}.
      best = std::trunc(score);
    }
  }
  // A peak at or below 40, or at 250, gives the full range. So do frames that are all class 0,
  // since no window contains that class.
  if (!(peak > 40 && peak < 250)) return {40, 250};
  int minimum = static_cast<int>(std::round(2.0 * peak / 3.0));
  if (minimum <= 40) minimum = 40;
  const int maximum = std::min(250, static_cast<int>(std::round(1.5 * peak)));
  return {minimum, maximum};
}

Histogramm CMetroStrategyBeatTracker::GetTempoHistogram(const std::vector<float>& tempoClasses) {
  Histogramm histogram(0.0, 250.0, 251);
  for (const float v : tempoClasses) histogram.AddValue(v);  // bin trunc(v x 251 / 250), as the class histograms
  return histogram;
}

// Candidates come in ascending order, with 4 as the fallback when no class passes; 3 is then added
// at the end if absent, so input of class 4 alone gives {4, 3}.
std::vector<int> CMetroStrategyBeatTracker::GetBeatsPerBar(const std::vector<std::int32_t>& barClasses,
                                                           float threshold) {
  const std::vector<int> h = class_histogram(barClasses, 13);
  const auto limit = std::trunc(static_cast<float>(barClasses.size()) * threshold);
  std::vector<int> bars;
  for (int i = 2; i <= 12; ++i)
    if (static_cast<float>(h[static_cast<std::size_t>(i)]) > limit) bars.push_back(i);
  if (bars.empty()) bars.push_back(4);
  if (std::find(bars.begin(), bars.end(), 3) == bars.end()) bars.push_back(3);
  return bars;
}

std::vector<double> CMetroStrategyBeatTracker::GetTempiForConstantTempoAnalysis(const std::vector<float>& tempoClasses,
                                                                                const std::vector<Beat>& beats,
                                                                                const BeatTrackerHints& hints,
                                                                                double step) {
  // A lone hint replaces the search, even one with tempo 0 that closes a section; the constant
  // decoder then has no tempo it can score.
  if (hints.tempoHints.size() == 1) return {hints.tempoHints.front().tempo};
  std::vector<TempoInterval> intervals;
  for (const int k : top_three_classes(class_histogram(tempoClasses, 251))) intervals.push_back({k - 3, k + 3});
  if (!beats.empty()) {
    std::vector<float> beatTempi;
    for (std::size_t i = 0; i + 1 < beats.size(); ++i)
      beatTempi.push_back(static_cast<float>(60.0 / (beats[i + 1].time - beats[i].time)));
    for (const int k : top_three_classes(class_histogram(beatTempi, 251))) intervals.push_back({k - 3, k + 3});
    // Beats that zig-zag around a steady pulse put their single intervals on
    // both sides of it, and neither side is its tempo: the span of the whole
    // list keeps the pulse among the candidates.
    const double span = beats.back().time - beats.front().time;
    if (beats.size() >= 2 && span > 0) {
      const int k = class_bin(60.0 * static_cast<double>(beats.size() - 1) / span, 251);
      intervals.push_back({k - 3, k + 3});
    }
  }
  std::vector<TempoInterval> merged;
  for (const TempoInterval& interval : intervals) merge_interval(merged, interval);
  std::vector<double> tempi;
  // A step of 0 or less would never reach the upper end of an interval.
  if (!(step > 0)) return tempi;
  // Repeated addition gathers rounding errors, so the last candidate can lie nearly a step below
  // `high`.
  for (const TempoInterval& interval : merged)
    for (double v = interval.low; v <= interval.high; v += step) tempi.push_back(v);
  return tempi;
}

// Averages the activations at the beats' frames and halves the mean for each ignored beat hint:
// 0.5 with two ignored hints becomes 0.125. Beat times, hints and streams must count from the same
// frame, which is why the segment analyses call this before they shift their beats back.
double CMetroStrategyBeatTracker::ComputeConfidence(const std::vector<Beat>& beats,
                                                    const std::vector<float>& beatActivations,
                                                    const std::vector<float>& downbeatActivations,
                                                    BeatTrackerHints& beatHints) const {
  if (beats.empty()) return 0;
  double sum = 0;
  std::size_t counted = 0;
  for (const Beat& beat : beats) {
    const std::vector<float>& stream = beat.downbeat ? downbeatActivations : beatActivations;
    const int frame = beat_time_to_frame(beat.time, framesPerSecond);
    // A grid beat may lie before the first or past the last frame: it has no activation.
    if (frame < 0 || static_cast<std::size_t>(frame) >= stream.size()) continue;
    sum += stream[static_cast<std::size_t>(frame)];
    ++counted;
  }
  double confidence = counted == 0 ? 0.0 : sum / static_cast<double>(counted);
  for (std::size_t i = beatHints.GetIgnoredBeatHints(beats).size(); i > 0; --i) confidence *= 0.5;
  return confidence;
}

// The variable beats have to lead by more than a tenth of their own score: 0.5 against 0.5 keeps
// the constant grid, 0.6 against 0.5 does not. With -1 on both sides, -0.9 is the larger and the
// variable beats win.
bool CMetroStrategyBeatTracker::PrefersVariableBeats(double variableConfidence, double constantConfidence) {
  return 0.9 * variableConfidence > constantConfidence;
}

void CMetroStrategyBeatTracker::RemoveBeatsOutsideTimeRange(std::vector<Beat>& beats, double start, double end) {
  std::erase_if(beats, [&](const Beat& b) { return !(b.time >= start && b.time <= end); });
}

void CMetroStrategyBeatTracker::ResetBeatsToClosestHints(std::vector<Beat>& beats, const BeatTrackerHints& h) {
  h.ResetToClosestHints(beats);
}

// Without an input ring the length comes from the frames, counting those already dropped as well
// as those stored; with one it is the write position over the analysis rate.
double CMetroStrategyBeatTracker::SignalDuration() const {
  if (!inputRing_)
    return static_cast<double>(predictionFrameOffset + static_cast<std::int64_t>(predictions.beatActivations.size())) /
           framesPerSecond;
  const double rate = AnalysisRate();
  if (!(rate > 0)) return 0;
  return static_cast<double>(inputRing_->WritePosition()) / rate;
}

void CMetroStrategyBeatTracker::RunVariableTempoAnalysis() {
  const std::pair<int, int> range = GetTempoRange(predictions.tempoClasses);
  const std::vector<int> bars = GetBeatsPerBar(predictions.beatsPerBarClasses, kBarClassThreshold);
  const auto decode = [&](std::pair<int, int> r) {
    variableBeats = variableDetector.ComputeBeatsAndDownbeats(
        predictions.beatActivations, predictions.beatNoDownbeatActivations, predictions.downbeatActivations, r, bars,
        allowTimeSignatureChanges, hints);
    // Snapping comes before the check for ignored hints, so that check sees the beats as they will
    // be used.
    hints.ResetToClosestHints(variableBeats);
  };
  decode(range);
  if (!hints.GetIgnoredBeatHints(variableBeats).empty()) decode({range.first, kHintedMaximumTempo});
}

// Takes tempo candidates from variableBeats too, so the variable analysis has to run first if its
// beats are to count.
void CMetroStrategyBeatTracker::RunConstantTempoAnalysis() {
  const std::vector<int> bars = GetBeatsPerBar(predictions.beatsPerBarClasses, kBarClassThreshold);
  const std::vector<double> tempi =
      GetTempiForConstantTempoAnalysis(predictions.tempoClasses, variableBeats, hints, kTempoStep);
  constantBeats = constantDetector.ComputeBeats(predictions.beatActivations, predictions.beatNoDownbeatActivations,
                                                predictions.downbeatActivations, SignalDuration(), tempi, bars, hints);
}

// Decodes one segment in its own time, where 0 is the first stored frame, while variableBeats
// stays in signal time; `shift` converts between them. With 6000-frame segments overlapping by
// 600, the second starts at frame 5400, so `shift` is 54 s and earlier beats from frame 5700 on
// are replaced.
void CMetroStrategyBeatTracker::RunVariableTempoAnalysisWindowed() {
  const int first = predictionFrameOffset;
  const double shift = static_cast<double>(first) / framesPerSecond;
  const double frames = static_cast<double>(predictions.beatActivations.size());
  std::pair<int, int> range = GetTempoRange(predictions.tempoClasses);
  const std::vector<int> bars = GetBeatsPerBar(predictions.beatsPerBarClasses, kBarClassThreshold);

  BeatTrackerHints segmentHints = hints.GetShiftedVersion(-shift);
  // Hints past this segment's end wait for a later one; the open end of a locked range stays.
  segmentHints.RemoveAllHintsInTimeRange(frames / 100.0 + shift, DBL_MAX, 0);

  if (segmentCount > 0) {
    // The previous segment's beats in the first half of the overlap lead this
    // segment in; the rest of the overlap is decoded again.
    const int linked = first + segmentOverlap / 2;
    double previous = 0;
    double slowest = std::numeric_limits<double>::infinity();
    double fastest = -std::numeric_limits<double>::infinity();
    std::vector<Beat> kept;
    for (const Beat& beat : variableBeats) {
      const int frame = beat_time_to_frame(beat.time, 100);
      if (frame >= linked) {
        previous = beat.time;
        continue;
      }
      kept.push_back(beat);
      if (frame >= first) {
        // Kept beats inside the segment become hints, so the new decoding can continue their phase
        // and bars.
        segmentHints.AddBeatHint(beat.time - shift, beat.downbeat, 1.0);
        if (beat.downbeat) segmentHints.AddTimeSigHint(beat.time - shift, beat.numerator, beat.denominator, 1.0);
        const double tempo = 60.0 / (beat.time - previous);
        slowest = std::min(slowest, tempo);
        fastest = std::max(fastest, tempo);
      }
      previous = beat.time;
    }
    variableBeats = std::move(kept);
    // The range has to admit the tempi of the lead-in beats: a slowest tempo of 75 under a minimum
    // of 80 lowers it to 67. With no beat in the lead-in, the infinities make both tests false and
    // the range stays.
    if (slowest < range.first) range.first = saturating_trunc(0.9 * slowest);
    if (fastest > range.second) range.second = saturating_trunc(1.1 * fastest);
  }

  const auto decode = [&](std::pair<int, int> r) {
    std::vector<Beat> decoded = variableDetector.ComputeBeatsAndDownbeats(
        predictions.beatActivations, predictions.beatNoDownbeatActivations, predictions.downbeatActivations, r, bars,
        allowTimeSignatureChanges, segmentHints);
    segmentHints.ResetToClosestHints(decoded);
    return decoded;
  };
  std::vector<Beat> decoded = decode(range);
  if (!segmentHints.GetIgnoredBeatHints(decoded).empty()) decoded = decode({range.first, kHintedMaximumTempo});

  variableConfidenceSum +=
      ComputeConfidence(decoded, predictions.beatActivations, predictions.downbeatActivations, segmentHints);
  // -1 lets a beat at 0 into an empty list. Otherwise a decoded beat must lie after the last kept
  // one, which keeps the list in order and the lead-in from being added twice.
  const double last = variableBeats.empty() ? -1.0 : variableBeats.back().time;
  for (const Beat& beat : decoded) {
    if (beat.time + shift > last) variableBeats.push_back({beat.time + shift, beat.downbeat, beat.numerator, beat.denominator});
  }
}

// The first segment decodes a grid with the help of variableBeats, so that segment's variable
// analysis has to come first. Later segments extend the grid by its period, so its tempo does not
// change.
void CMetroStrategyBeatTracker::RunConstantTempoAnalysisWindowed() {
  const int first = predictionFrameOffset;
  const double shift = static_cast<double>(first) / framesPerSecond;
  const double length = static_cast<double>(predictions.beatActivations.size() / 100);
  BeatTrackerHints segmentHints = hints.GetShiftedVersion(-shift);

  std::vector<Beat> added;
  if (segmentCount == 0) {
    const std::vector<int> bars = GetBeatsPerBar(predictions.beatsPerBarClasses, kBarClassThreshold);
    const std::vector<double> tempi =
        GetTempiForConstantTempoAnalysis(predictions.tempoClasses, variableBeats, segmentHints, kTempoStep);
    added = constantDetector.ComputeBeats(predictions.beatActivations, predictions.beatNoDownbeatActivations,
                                          predictions.downbeatActivations, length, tempi, bars, segmentHints);
  } else {
    // Later segments continue the first segment's grid and bars.
    std::erase_if(constantBeats, [&](const Beat& b) { return beat_time_to_frame(b.time, 100) >= first; });
    if (constantBeats.size() < 2) return;
    const double period = constantBeats[1].time - constantBeats[0].time;
    // Place of the next beat in its bar, counted from the last downbeat. A downbeat with two beats
    // after it gives 3; in 4/4 the next beat has 3 % 4 and is plain, the one after has 4 % 4 = 0
    // and is a downbeat.
    long counter = 1;
    for (auto it = constantBeats.rbegin(); it != constantBeats.rend() && !it->downbeat; ++it) ++counter;
    // The reference stays valid because the loop below appends to `added`, not to constantBeats.
    const Beat& last = constantBeats.back();
    // A period of 0 would keep the loop from ending.
    if (!(period > 0)) return;
    for (double t = last.time - shift + period; t < length; t += period) {
      // A bar needs a length; beats without one are never downbeats.
      const bool downbeat = last.numerator > 0 && counter % last.numerator == 0;
      added.push_back({t, downbeat, last.numerator, last.denominator});
      ++counter;
    }
  }
  if (added.empty()) return;
  constantConfidenceSum +=
      ComputeConfidence(added, predictions.beatActivations, predictions.downbeatActivations, segmentHints);
  for (const Beat& beat : added)
    constantBeats.push_back({beat.time + shift, beat.downbeat, beat.numerator, beat.denominator});
}

// Waits until a whole segment is stored, decodes it both ways and keeps the overlap for the next
// one: of 6000 frames with an overlap of 600, 5400 go.
void CMetroStrategyBeatTracker::DecodeCompleteSegment() {
  const auto stored = static_cast<std::int64_t>(predictions.beatActivations.size());
  if (stored < segmentFrames) return;
  RunVariableTempoAnalysisWindowed();
  RunConstantTempoAnalysisWindowed();
  std::int64_t dropped = std::int64_t{segmentFrames} - segmentOverlap;
  if (dropped >= stored || segmentFrames == segmentOverlap) dropped = 0;
  // Frames and offset move together, since index plus offset is the absolute frame. segmentCount
  // rises last because both analyses read it to tell the first segment from later ones.
  remove_front(predictions, static_cast<std::size_t>(dropped));
  predictionFrameOffset += static_cast<std::int32_t>(dropped);
  ++segmentCount;
}

void CMetroStrategyBeatTracker::SelectionPreprocessing(NetworkPredictions& selected) {
  if (currentResult && currentResult->beatList.size() > 1) {
    const CMetroResult& r = *currentResult;
    // The result beat and the bar start nearest to a time (the earlier bar start on a tie).
    const auto nearest = [&](double time) {
      const double beat = r.beatList[static_cast<std::size_t>(NearestBeatIndex(r.beatList, time))].time;
      // Before the first bar there is no bar start to hint.
      const double bar = CMetroDownbeatIterator(&r, time).IsEnd() ? std::numeric_limits<double>::quiet_NaN()
                                                                  : r.beatList[NearestBar(r, time).BeatIdx()].time;
      return std::pair{beat, bar};
    };
    const auto [a, c] = nearest(startTime);
    const auto [b, e] = nearest(endTime);
    if (std::fabs(a - startTime) < 0.001) {
      // NaN equals nothing, so a time without a bar start gives a plain beat hint.
      hints.AddBeatHint(a, a == c, 10);
      startTime = a;
    }
    if (std::fabs(b - endTime) < 0.001) {
      hints.AddBeatHint(b, b == e, 5);
      endTime = b;
    }
  }
  selectionStartFrame = beat_time_to_frame(startTime, 100);
  selectionEndFrame = beat_time_to_frame(endTime, 100);
  // Taken from the frame, not from startTime, so that times and the cut streams share one origin;
  // SelectionPostprocessing adds the same value back.
  selectionStartTime = selectionStartFrame / 100.0;
  // Masking works on signal times, so it has to happen before the shift below.
  hints.MaskInPlace(startTime, endTime);
  const auto cut = [&](auto& stream) {
    const auto size = static_cast<std::int64_t>(stream.size());
    const std::int64_t from = std::clamp<std::int64_t>(selectionStartFrame, 0, size);
    // The end frame is included: frames 400 to 850 leave 451.
    const std::int64_t to = std::clamp<std::int64_t>(std::int64_t{selectionEndFrame} + 1, from, size);
    // The tail goes first, as erasing the front would move `to`.
    stream.erase(stream.begin() + to, stream.end());
    stream.erase(stream.begin(), stream.begin() + from);
  };
  cut(selected.beatActivations);
  cut(selected.beatNoDownbeatActivations);
  cut(selected.downbeatActivations);
  cut(selected.tempoClasses);
  cut(selected.beatsPerBarClasses);
  hints.ShiftInPlace(-selectionStartTime);
  variableDetector.SetThreshold(0);
}

void CMetroStrategyBeatTracker::SelectionPostprocessing() {
  // The new beats return to signal time before the earlier ones, which are in it already, join
  // them.
  for (Beat& beat : beats) beat.time += selectionStartTime;
  if (currentResult) {
    const CMetroResult& r = *currentResult;
    const CMetroDownbeatIterator firstBar(&r, true);
    beat_tracker_detail::BarCursor bar(r, firstBar.BeatIdx(), firstBar.SignTimeIdx());
    for (std::size_t i = 0; i < r.beatList.size(); ++i) {
      const bool barStart = i == bar.beat;
      if (barStart) bar.Advance();
      const double t = r.beatList[i].time;
      // Beats exactly at startTime or endTime are left to the new decoding. The earlier beats
      // carry 0/0 as their signature.
      if (t < startTime || t > endTime) beats.push_back({t, barStart, 0, 0});
    }
  }
  // Earlier beats from before the selection were appended behind the new ones, so the list needs
  // sorting.
  std::stable_sort(beats.begin(), beats.end(), [](const Beat& x, const Beat& y) { return x.time < y.time; });
}
