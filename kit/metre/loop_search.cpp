/*
 * Turns a beat analysis, a band spectrogram and a level track into a short list of loop points.
 * Run keeps the beats inside the active range, cuts the spectrogram into one segment per beat
 * interval and fills a symmetric matrix of distances between segments. Pairs of beats a permitted
 * loop length apart are then tested against that matrix and the levels, and those that pass become
 * candidates through addLoopToLoopPoints. Finally the candidates are ranked by length or by
 * distance and thinned out. The candidate, score and length lists share their indices, so they
 * have to grow together.
 */
#include "kit/metre/loop_search.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

namespace {

using Beats = std::vector<MetroBeat>;

// Position of `x` in beats from the first beat (0-based, continued linearly
// before the first and after the last beat).
double BeatPosition(const Beats& b, double x) {
  // Needs at least two beats, because both extrapolations divide by a neighbouring interval. With
  // beats at 0, 0.5 and 1.0, a time of 0.75 gives 1.5, 1.25 gives 2.5 and -0.25 gives -0.5.
  const std::size_t n = b.size();
  const std::size_t k = UpperBoundIndex(b, x);
  if (k == 0) return (x - b[0].time) / (b[1].time - b[0].time);
  if (k < n) return static_cast<double>(k - 1) + (x - b[k - 1].time) / (b[k].time - b[k - 1].time);
  return static_cast<double>(n - 1) + (x - b[n - 1].time) / (b[n - 1].time - b[n - 2].time);
}

bool WholeBarMode(LoopExtractorMode mode) { return mode == 1 || mode == 5; }

}  // namespace

std::optional<double> BarStartAtOrAfter(const CMetroResult& result, double time) {
  CMetroDownbeatIterator bar(&result, time);
  if (bar.IsEnd()) {
    // The lookup by time found no bar, so the iterator built with `true` offers a second one,
    // which counts only if it does not lie before `time`.
    bar = CMetroDownbeatIterator(&result, true);
    if (bar.IsEnd() || result.beatList[bar.BeatIdx()].time < time) return std::nullopt;
  } else if (result.beatList[bar.BeatIdx()].time < time) {
    // The bar found began before `time`, so the next bar start is the answer.
    ++bar;
    if (bar.IsEnd()) return std::nullopt;
  }
  return result.beatList[bar.BeatIdx()].time;
}

CLoopPointSearch::CLoopPointSearch(const LoopSearchParams& params)
    : params_(params), features_(params.numBands) {
  // Only modes 1 to 5 define a loop length.
  if (params_.mode < 1 || params_.mode > 5) params_.mode = 2;
}

void CLoopPointSearch::addLoopToLoopPoints(const CMetroResult& beats, float start, float end, float score,
                                           unsigned beatIndex) {
  std::int64_t offset = 0;
  // The start was narrowed from double to float and may land just after its own bar start; 1 ms of
  // slack still finds that bar instead of the following one.
  const std::optional<double> bar = BarStartAtOrAfter(beats, start - 0.001f);
  if (bar) {
    const Beats& b = beats.beatList;
    // With fewer than two beats both positions are -1, which makes the distance 0.
    const double from = b.size() >= 2 ? BeatPosition(b, start) : -1;
    const double to = b.size() >= 2 ? BeatPosition(b, *bar) : -1;
    // Rounding gives whole beats even when the start lies slightly off a beat. In 4/4 with beats
    // 0.5 s apart, a start at 1.0 s and a bar at 2.0 s have positions 2 and 4, hence 2 beats.
    const float distance = std::round(static_cast<float>(to - from));
    // Ticks of one beat: eighths 480, halves 1920, quarters (and no signature) 960.
    float ticks = 960.0f * 4294967296.0f;
    if (!beats.signTimeList.empty()) {
      // Only the first signature node sets the tick length, whatever signature is in force at the
      // loop start.
      const int value = beats.signTimeList.front().signature;
      if (value >= 14 && value <= 25) ticks = 480.0f * 4294967296.0f;
      if (value >= 2 && value <= 5) ticks = 1920.0f * 4294967296.0f;
      if (value == 1) ticks = 0;
    }
    offset = static_cast<std::int64_t>(distance * ticks);
  }
  candidates_.push_back({static_cast<double>(start), static_cast<double>(end), offset, score, beatIndex});
}

std::vector<MetroLoopPoint> CLoopPointSearch::Run(const CMetroResult& beats, std::vector<float> spectrum,
                                                  const std::vector<float>& levels) {
  // A second run starts afresh instead of adding to the last one.
  candidates_.clear();
  candidateScores_.clear();
  candidateLengths_.clear();
  kept_.clear();
  downbeatFlags_.clear();
  std::vector<MetroLoopPoint> selected;

  // Works on the by-value copy, so the caller's spectrum stays as it was. Zero stays 0 and 9
  // becomes 1.
  for (float& x : spectrum) x = std::log10(1.0f + x);
  const int bpb = beats.signTimeList.empty() ? 4 : MetroSignatureBeatsPerBar(beats.signTimeList.front().signature);

  // Active range.
  std::size_t first = 0, last = levels.empty() ? 0 : levels.size() - 1;
  // If no level passes a threshold, that end keeps its default and the range reaches to the start
  // or end of the level track.
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] > -50) {
      first = i;
      break;
    }
  }
  // The decrement inside the condition lets the unsigned index count down to 0 without wrapping.
  for (std::size_t i = levels.size(); i-- > 0;) {
    if (levels[i] > -40) {
      last = i;
      break;
    }
  }
  const float rangeStart = params_.rmsHop * static_cast<float>(first);
  const float rangeEnd = params_.rmsHop * static_cast<float>(last);

  for (const MetroBeat& b : beats.beatList) {
    // Both bounds are inclusive. An empty level track makes the range 0 to 0, which leaves too few
    // beats for a search.
    if (b.time < rangeStart || b.time > rangeEnd) continue;
    kept_.push_back(b.time);
    // Looking from 10 ms before the beat also finds a bar start slightly ahead of it. One flag is
    // stored per kept beat, so both lists share their index.
    const std::optional<double> bar = BarStartAtOrAfter(beats, b.time - 0.01);
    downbeatFlags_.push_back(bar && std::fabs(*bar - b.time) < 0.01f);
  }
  // One segment needs two beats, and the minimum and maximum below may not be taken over an empty
  // list.
  if (kept_.size() < 2) return selected;

  // Segments, cut at the end of the spectrum.
  const std::size_t segmentCount = kept_.size() - 1;
  const std::size_t bands = static_cast<std::size_t>(params_.numBands);
  // An incomplete last frame is ignored.
  const std::size_t frames = bands == 0 ? 0 : spectrum.size() / bands;
  const double framesPerSecond = params_.sampleRate / params_.hopSize;
  std::vector<std::vector<float>> segments(segmentCount);
  std::vector<int> lengths(segmentCount);
  for (std::size_t k = 0; k < segmentCount; ++k) {
    // Rounds to the nearest frame and clamps to the spectrum. At 43.07 frames per second, beats at
    // 0, 0.5 and 1.0 s fall on frames 0, 22 and 43, so equal beats yield 22 and 21 frames.
    const auto frameAt = [&](double t) {
      return std::min(static_cast<std::size_t>(std::max(0.0, std::round(framesPerSecond * t))), frames);
    };
    const std::size_t a = frameAt(kept_[k]);
    const std::size_t b = std::max(a, frameAt(kept_[k + 1]));
    segments[k].assign(spectrum.begin() + static_cast<std::ptrdiff_t>(a * bands),
                       spectrum.begin() + static_cast<std::ptrdiff_t>(b * bands));
    lengths[k] = static_cast<int>(b - a);
  }
  spectrum = {};
  const int shortest = *std::min_element(lengths.begin(), lengths.end());
  const int longest = *std::max_element(lengths.begin(), lengths.end());
  // A spread of exactly 10 frames still uses the pairwise comparison; 11 switches to one common
  // column count.
  if (longest - shortest > 10) variableSegmentLengths_ = true;

  // Distances between all segments.
  CFloatMatrix d(segmentCount, segmentCount, true);
  auto transform = [this](const std::vector<float>& segment, int columns) {
    CFloatMatrix m = features_.calculate2DDCT(segment, columns);
    // The DC term carries the overall sum of a segment and would otherwise dominate the cosine
    // distance. An empty matrix has no such element.
    if (m.NumRows() > 0 && m.NumCols() > 0) m(0, 0) = 0;
    return m;
  };
  // A basis holds (numBands x c)^2 floats (70 MB at 97 bands and 43 frames);
  // each count is done with at once, so its basis goes before the next one.
  if (variableSegmentLengths_) {
    std::vector<CFloatMatrix> dct;
    dct.reserve(segmentCount);
    for (const auto& segment : segments) dct.push_back(transform(segment, longest));
    features_.releaseDCTBasis(longest);
    for (std::size_t k = 0; k < segmentCount; ++k) {
      for (std::size_t l = k + 1; l < segmentCount; ++l) d(k, l) = d(l, k) = dct[k].cosineDistance(dct[l]);
    }
  } else {
    // Each pair over the frame count of its shorter segment, one count at a time.
    for (int c = shortest; c <= longest; ++c) {
      std::vector<std::optional<CFloatMatrix>> dct(segmentCount);
      for (std::size_t k = 0; k < segmentCount; ++k) {
        if (lengths[k] >= c) dct[k] = transform(segments[k], c);
      }
      features_.releaseDCTBasis(c);
      for (std::size_t k = 0; k < segmentCount; ++k) {
        for (std::size_t l = k + 1; l < segmentCount; ++l) {
          // A minimum equal to c means both segments have at least c frames, so both optionals
          // were set above.
          if (std::min(lengths[k], lengths[l]) == c) d(k, l) = d(l, k) = dct[k]->cosineDistance(*dct[l]);
        }
      }
    }
  }

  const float firstPair = params_.mode == 1 ? 0.13f : 0.11f;
  const float secondPair = params_.mode == 1 ? 0.26f : 0.121f;
  auto level = [&](double t) -> std::optional<float> {
    const double index = std::round(t / params_.rmsHop);
    // The negated comparison also turns away NaN before the cast to an index.
    if (!(index >= 0) || index >= static_cast<double>(levels.size())) return std::nullopt;
    return levels[static_cast<std::size_t>(index)];
  };
  auto accepted = [&](std::size_t j, std::size_t p) {
    // The caller must keep p + 1 below segmentCount, as the second lookup reads that row and
    // column. A NaN distance fails the negated tests and is rejected.
    if (!(d(j, p) < firstPair) || !(d(j + 1, p + 1) < secondPair)) return false;
    if (params_.onlyAtDownbeat && !downbeatFlags_[j]) return false;
    if (!params_.considerRMS) return false;
    const auto a = level(kept_[j]);
    const auto b = level(kept_[p]);
    if (!a || !b) return false;
    // A quotient of dB values, not of amplitudes: -8 against -10 gives 0.8, which the strict bound
    // rejects. The bounds are reciprocal, so swapping the two ends does not change the verdict.
    const float r = *a / *b;
    return r > 0.8f && r < 1.25f;
  };
  if (segmentCount >= 3) {
    const std::size_t s = segmentCount;
    for (std::size_t j = 0; j + 3 <= s; ++j) {
      if (WholeBarMode(params_.mode)) {
        if (!(j + 1 < s - 2)) continue;
        // Written as a sum to avoid unsigned subtraction; it keeps p + 1 at most s - 2, inside the
        // matrix.
        for (std::size_t length = 1; length + j + 3 <= s; ++length) {
          const std::size_t p = j + length;
          // Keeps whole bars only, two at least: 8, 12, 16 and so on with four beats to the bar.
          if (length % static_cast<std::size_t>(bpb) != 0 || length < 2 * static_cast<std::size_t>(bpb)) continue;
          if (!accepted(j, p)) continue;
          addLoopToLoopPoints(beats, static_cast<float>(kept_[j]), static_cast<float>(kept_[p]),
                              static_cast<float>(d(j, p)), static_cast<unsigned>(j));
          // Pushed in step with the candidate, because the sorts below look up scores and lengths
          // by candidate index.
          candidateScores_.push_back(static_cast<float>(d(j, p)));
          candidateLengths_.push_back(static_cast<float>(kept_[p] - kept_[j]));
        }
      } else {
        const std::size_t bars = params_.mode == 2 ? 2 : params_.mode == 3 ? 4 : 8;
        const std::size_t p = j + bars * static_cast<std::size_t>(bpb);
        // The range test must come first, since accepted reads segment p + 1.
        if (p >= s - 1 || !accepted(j, p)) continue;
        addLoopToLoopPoints(beats, static_cast<float>(kept_[j]), static_cast<float>(kept_[p]),
                            static_cast<float>(d(j, p)), static_cast<unsigned>(j));
        candidateScores_.push_back(static_cast<float>(d(j, p)));
      }
    }
  }

  // Sorting indices leaves the candidates and their parallel lists in place.
  std::vector<std::size_t> order(candidates_.size());
  std::iota(order.begin(), order.end(), 0);
  if (params_.mode == 1) {
    // Longest first; the later of two equal lengths wins.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
      return candidateLengths_[x] > candidateLengths_[y] || (candidateLengths_[x] == candidateLengths_[y] && x > y);
    });
    if (!order.empty()) selected.push_back(candidates_[order.front()]);
    return selected;
  }
  // Smallest distance first; the stable sort leaves equal scores in order of discovery, with the
  // earlier start ahead.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return candidateScores_[x] < candidateScores_[y]; });
  for (std::size_t i : order) {
    if (selected.size() >= 10) break;
    const MetroLoopPoint& c = candidates_[i];
    // Mode 5 compares starts with starts and ends with ends. The other modes test for overlap with
    // strict comparisons, so 0 to 4 s and 4 to 8 s may both stay.
    const bool conflict = std::any_of(selected.begin(), selected.end(), [&](const MetroLoopPoint& a) {
      if (params_.mode == 5) return std::fabs(c.start - a.start) < 2.0 || std::fabs(c.end - a.end) < 2.0;
      return (a.start < c.start && c.start < a.end) || (a.start < c.end && c.end < a.end) ||
             (c.start < a.start && c.end > a.end);
    });
    if (params_.overlappingSegments || !conflict) selected.push_back(c);
  }
  return selected;
}
