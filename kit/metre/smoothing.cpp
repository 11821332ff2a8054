/*
 * Evens out the beat times of a result in two independent ways. The post-processor copies a source
 * result into a beat table, lets one algorithm move the current times while the source times stay
 * fixed, then derives tempos, shift figures and the smoothed result from that table;
 * SetSourceResult therefore has to come before PerformSmoothing. CreateSmoothResult keeps no
 * state: it finds runs of steady tempo, cuts them where the bar length changes and respaces the
 * beats inside each run.
 */
#include "kit/metre/smoothing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

using Beats = std::vector<MetroBeat>;

// Tempo of an interval to four decimals; nothing for an interval not above 0.
bool RoundedTempo(double interval, double& tempo) {
  // Written as a negation so that a NaN interval is refused too; tempo is then left as it was.
  if (!(interval > 0)) return false;
  // Scaling by 10000 before rounding keeps four decimals: 0.7 s gives 857142.86, rounded to
  // 857143, so 85.7143 BPM.
  tempo = std::round(600000.0 / interval) * 0.0001;
  return true;
}

// A negative or NaN amount would give the block collapse no positive block size.
double ClampAmount(double amount) { return std::isnan(amount) ? 0.0 : std::clamp(amount, 0.0, 1.0); }

std::string Format(const char* format, double value) {
  char text[256];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

constexpr long long kAllBeats = 99999999;

// Bar-start beat indices of a result, in order; empty without bars.
std::vector<std::size_t> BarStarts(const CMetroResult& result) {
  std::vector<std::size_t> starts;
  CMetroDownbeatIterator bar(&result, true);
  while (!bar.IsEnd()) {
    // An iterator that stops advancing would loop for ever here. The check also keeps the indices
    // strictly rising, which the single pass in CreateInternalStructures relies on.
    if (!starts.empty() && bar.BeatIdx() <= starts.back()) break;
    starts.push_back(bar.BeatIdx());
    ++bar;
  }
  return starts;
}

}  // namespace

void CMetroResultPostProcessor::SetSourceResult(const CMetroResult& source) {
  description_.clear();
  minAbsShift_ = maxAbsShift_ = minShift_ = maxShift_ = rmsShift_ = 0;
  source_ = source;
  // Until PerformSmoothing has run, and when it declines to, the smoothed result is simply the
  // source.
  smoothed_ = source;
  CreateInternalStructures();
}

void CMetroResultPostProcessor::CreateInternalStructures() {
  beats_.clear();
  const Beats& list = source_.beatList;
  const std::vector<std::size_t> starts = BarStarts(source_);
  // Without bars this is past the last beat, so the test below marks every beat as a downbeat.
  const std::size_t firstBar = starts.empty() ? list.size() : starts.front();
  std::size_t next = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    BeatEntry e;
    e.currentTime = e.sourceTime = list[i].time;
    // Beats before the first bar have no bar of their own and count as its start.
    while (next < starts.size() && starts[next] < i) ++next;
    e.downbeat = i < firstBar || (next < starts.size() && starts[next] == i);
    beats_.push_back(e);
  }
  UpdateTemposInFastBeatEnvelope(&firstBeatTime_, &lastBeatTime_, &minTempo_, &maxTempo_);
}

void CMetroResultPostProcessor::UpdateTemposInFastBeatEnvelope(double* firstBeatTime, double* lastBeatTime,
                                                               double* minTempo, double* maxTempo) {
  if (beats_.empty()) {
    for (double* out : {firstBeatTime, lastBeatTime, minTempo, maxTempo}) {
      if (out) *out = 0;
    }
    return;
  }
  if (firstBeatTime) *firstBeatTime = beats_.front().sourceTime;
  if (lastBeatTime) *lastBeatTime = beats_.back().sourceTime;
  double lo = 9999999, hi = -9999999;
  auto note = [&](double tempo) {
    lo = std::min(lo, tempo);
    hi = std::max(hi, tempo);
  };
  for (std::size_t i = 0; i + 1 < beats_.size(); ++i) {
    BeatEntry& a = beats_[i];
    BeatEntry& b = beats_[i + 1];
    double tempo = 0;
    if (RoundedTempo(b.sourceTime - a.sourceTime, tempo)) {
      // Both beats get the tempo, and the next pass overwrites b with that of its own interval, so
      // the last beat ends up with the last interval's. An interval not above 0 writes nothing.
      a.sourceTempo = b.sourceTempo = tempo;
      note(tempo);
    }
    if (RoundedTempo(b.currentTime - a.currentTime, tempo)) {
      a.currentTempo = b.currentTempo = tempo;
      note(tempo);
    }
  }
  if (minTempo) *minTempo = lo;
  if (maxTempo) *maxTempo = hi;
}

void CMetroResultPostProcessor::ComputeSmoothingStats() {
  if (beats_.empty()) return;
  minAbsShift_ = 999999;
  // Starting the signed limits at 0 keeps 0 inside their range: if every beat moves by +0.1 s, the
  // minimum is 0 and the maximum 0.1.
  maxAbsShift_ = minShift_ = maxShift_ = 0;
  double squares = 0;
  for (const BeatEntry& e : beats_) {
    const double shift = e.currentTime - e.sourceTime;
    minAbsShift_ = std::min(minAbsShift_, std::fabs(shift));
    maxAbsShift_ = std::max(maxAbsShift_, std::fabs(shift));
    minShift_ = std::min(minShift_, shift);
    maxShift_ = std::max(maxShift_, shift);
    squares += shift * shift;
  }
  rmsShift_ = std::sqrt(squares / static_cast<double>(beats_.size()));
}

// Algorithms 2 and 3 blend into the current times in place, so they call this first to drop the
// effect of an earlier run.
void CMetroResultPostProcessor::ResetCurrentTimes() {
  for (BeatEntry& e : beats_) e.currentTime = e.sourceTime;
}

void CMetroResultPostProcessor::SmoothALG1_CollapseBeats(int blockSize) { CollapseBlocks(blockSize); }

void CMetroResultPostProcessor::CollapseBlocks(long long blockSize) {
  if (blockSize == kAllBeats) {
    description_ = "Integrating all beats";
    // Larger than the beat count, so the loop below makes one block from the first beat to the
    // last.
    blockSize = 999999999;
  } else {
    char text[64];
    std::snprintf(text, sizeof text, "Integrating every %lld beats", blockSize);
    description_ = text;
  }
  // A step of 0 or less would keep the loop from ever reaching the end.
  if (blockSize < 1) return;
  const long long count = static_cast<long long>(beats_.size());
  // Neighbouring blocks share a beat, which keeps its source time: eight beats in blocks of 3 give
  // 0-3, 3-6 and a short 6-7. The signed count makes the loop skip tables of no beat or one.
  for (long long a = 0; a < count - 1; a += blockSize) {
    const long long e = std::min(a + blockSize, count - 1);
    const double start = beats_[static_cast<std::size_t>(a)].sourceTime;
    const double end = beats_[static_cast<std::size_t>(e)].sourceTime;
    for (long long i = 0; i < e - a; ++i) {
      beats_[static_cast<std::size_t>(a + i)].currentTime =
          start + static_cast<double>(i) * (end - start) / static_cast<double>(e - a);
    }
  }
}

void CMetroResultPostProcessor::SmoothALG2_CollapseLargestJitters(double x) {
  ResetCurrentTimes();
  const std::size_t count = beats_.size();
  // The jitter measure needs four tempos in a row. Returning here leaves the times reset and the
  // description unchanged.
  if (count < 4) return;
  double jMin = 9999999, jMax = 0, last = 0;
  for (std::size_t k = 0; k + 3 < count; ++k) {
    // Zero at constant tempo and large for a swing in the middle: tempos 120, 130, 120, 120 give 2
    // * 10 + 0 = 20.
    const double j = std::fabs(2 * (beats_[k + 1].sourceTempo - beats_[k + 2].sourceTempo) +
                               (beats_[k + 3].sourceTempo - beats_[k].sourceTempo));
    beats_[k].jitter = last = j;
    jMin = std::min(jMin, j);
    jMax = std::max(jMax, j);
  }
  // The last three beats have no full group of four after them and take over the last value found.
  for (std::size_t k = count - 3; k < count; ++k) beats_[k].jitter = last;
  const double jLow = 0.95 * jMin;
  // Slides from just above the largest jitter at x = 0 to just below the smallest at x = 1. With
  // jitters from 2 to 20 and x = 0.5 it is 1.9 + 0.5 * 19.1 = 11.45.
  const double threshold = jLow + (1 - x) * (1.05 * jMax - jLow);
  description_ = Format("Integrating swings above a threshold of %2.1f bpm", threshold);
  for (std::size_t i = 0; i < count; ++i) {
    const double j = beats_[i].jitter;
    if (!(j >= threshold)) continue;
    // The pull grows with the excess over the threshold: jitter 20 in that example gets 8.55 /
    // 18.1, about 0.47. The equality case avoids 0 / 0 when all jitters are 0.
    const double w = j == jLow ? 1.0 : std::clamp((j - threshold) / (j - jLow), 0.0, 1.0);
    const std::size_t lo = i >= 8 ? i - 8 : 0;
    const std::size_t hi = std::min(i + 8, count - 1);
    if (hi <= lo) continue;
    const double mu = (beats_[hi].sourceTime - beats_[lo].sourceTime) / static_cast<double>(hi - lo);
    for (std::size_t k = 1; k <= 3 && i + k < count; ++k) {
      double& t = beats_[i + k].currentTime;
      // Pulls the next three beats towards an even grid from beat i at the mean interval mu. Beat
      // i may itself have been moved by earlier passes, so the left-to-right order shapes the
      // result.
      t += w * (beats_[i].currentTime + static_cast<double>(k) * mu - t);
    }
  }
}

void CMetroResultPostProcessor::SmoothALG3_LocalWindowTempo(double x) {
  description_ = Format("Unfinished %3.0f%%", x * 100);
  ResetCurrentTimes();
  x = ClampAmount(x);
  // (1 - cos(40 degrees x k)) / 2 for k = 1..4.
  static constexpr double kWeight[] = {0.11697777818412491, 0.4131759103809224, 0.7499999989637158,
                                       0.9698463098472735};
  // Signed, because c - 8 and the neighbour index may go below 0 before they are checked.
  const long count = static_cast<long>(beats_.size());
  for (long c = 0; c < count; ++c) {
    const long lo = std::max(c - 8, 0L);
    const long hi = std::min(c + 8, count - 1);
    if (hi <= lo) continue;
    const double mu = (beats_[static_cast<std::size_t>(hi)].sourceTime - beats_[static_cast<std::size_t>(lo)].sourceTime) /
                      static_cast<double>(hi - lo);
    const double centre = beats_[static_cast<std::size_t>(c)].sourceTime;
    for (long k = 1; k <= 4; ++k) {
      for (long side : {-1L, 1L}) {
        const long i = c + side * k;
        if (i < 0 || i >= count) continue;
        BeatEntry& e = beats_[static_cast<std::size_t>(i)];
        // Predicts a neighbour from the source time of the centre, so targets do not depend on
        // beats already moved.
        const double target = centre + static_cast<double>(side * k) * mu;
        const double blended = e.sourceTime + x * (target - e.sourceTime);
        const double w = kWeight[k - 1];
        // Each prediction is mixed into the outcome of the ones before it, so the order of the
        // centres counts. At x = 0 the blend equals the source time and nothing moves.
        e.currentTime = w * blended + (1 - w) * e.currentTime;
      }
    }
  }
}

void CMetroResultPostProcessor::SmoothALG4_TempoAverage(double x) {
  description_ = Format("%3.0f%%", x * 100);
  const std::size_t count = beats_.size();
  if (count < 2) return;
  // The grid steps by the span over the beat count from the first beat.
  const double step = (lastBeatTime_ - firstBeatTime_) / static_cast<double>(count);
  for (std::size_t k = 0; k < count; ++k) {
    BeatEntry& e = beats_[k];
    // Interpolates from the source time, not the current one, so repeated calls do not add up.
    e.currentTime = e.sourceTime + x * (firstBeatTime_ + static_cast<double>(k) * step - e.sourceTime);
  }
}

void CMetroResultPostProcessor::PerformSmoothing() {
  if (!(source_.duration > 0)) return;
  const double a = ClampAmount(amount);
  // The size is cut to a whole number, and only an amount of exactly 1 takes all beats at once.
  // For algorithm 1 an amount of 0.5 gives 9.5, so blocks of 9.
  auto blocks = [this, a](double size) { CollapseBlocks(a == 1 ? kAllBeats : static_cast<long long>(size)); };
  switch (algorithm) {
    case 1: blocks(a * 17 + 1); break;
    case 2: SmoothALG2_CollapseLargestJitters(a); break;
    case 3: SmoothALG3_LocalWindowTempo(a); break;
    case 4: SmoothALG4_TempoAverage(a); break;
    default:
      // Lower amounts soften swings, reaching full strength at about 0.45. Above 0.5 blocks take
      // over, starting at 2 beats; 0.6 gives 3.5, so blocks of 3.
      if (a <= 0.5) {
        SmoothALG2_CollapseLargestJitters(std::min(2.2 * a, 1.0));
      } else {
        blocks(a * 15 - 5.5);
      }
  }
  // Refreshes the current tempos after the move. The null outputs leave the stored beat span and
  // tempo range as SetSourceResult computed them.
  UpdateTemposInFastBeatEnvelope(nullptr, nullptr, nullptr, nullptr);
  ComputeSmoothingStats();
  Beats smoothed;
  smoothed.reserve(beats_.size());
  for (const BeatEntry& e : beats_) smoothed.emplace_back(e.currentTime, -1.0, 1.0);
  smoothed_.beatList = std::move(smoothed);
  smoothed_.tempoList = RawTempoListFromBeats(smoothed_.beatList, true, 0, smoothed_.duration);
}

namespace {

// A stretch of `intervals` gaps from beat `first`, spaced `interval` seconds. Its end beat is also
// the first beat of the next run.
struct Run {
  std::size_t first = 0;
  std::size_t intervals = 0;
  double interval = 0;
};

}  // namespace

CMetroResult CreateSmoothResult(const CMetroResult& result, bool alignToBars, double maxDeviation) {
  const Beats& beats = result.beatList;
  const std::size_t count = beats.size();
  std::vector<Run> runs;
  std::size_t s = 0;
  // The count is checked first because count - 1 would wrap for an empty list. A run has at least
  // one interval, so s always moves forward.
  while (count >= 2 && s < count - 1) {
    Run run{s, 1, beats[s + 1].time - beats[s].time};
    int failures = 0;
    for (std::size_t tested = 2; s + tested <= count - 1; ++tested) {
      const double g = (beats[s + tested].time - beats[s].time) / static_cast<double>(tested);
      bool pass = true;
      for (std::size_t k = 1; k <= tested && pass; ++k) {
        // The grid runs from the run's first beat to the tested end, so a longer run changes the
        // spacing and every beat inside must be checked again.
        pass = std::fabs(beats[s + k].time - (beats[s].time + static_cast<double>(k) * g)) < maxDeviation;
      }
      if (pass) {
        run.intervals = tested;
        // One failing length is tolerated, since a single stray beat can spoil it while the next
        // one fits; two in a row end the search.
        run.interval = g;
        failures = 0;
      } else if (++failures >= 2) {
        break;
      }
    }
    if (alignToBars) {
      const CMetroDownbeatIterator bar(&result, beats[s + run.intervals].time);
      // The bar start has to lie after s, or the run would have no interval and the outer loop
      // would stall. Otherwise the run keeps the length found above.
      if (!bar.IsEnd() && bar.BeatIdx() > s) {
        const std::size_t f = bar.BeatIdx() - s;
        run.intervals = f;
        run.interval = (beats[bar.BeatIdx()].time - beats[s].time) / static_cast<double>(f);
      }
    }
    runs.push_back(run);
    s += run.intervals;
  }

  // Split runs where the bar length changes.
  const CMetroDownbeatIterator rewound(&result, true);
  const auto& signs = result.signTimeList;
  if (!rewound.IsEnd()) {
    const std::size_t firstNode = rewound.SignTimeIdx();
    for (std::size_t j = firstNode; j < signs.size(); ++j) {
      const std::ptrdiff_t at =
          j == firstNode ? static_cast<std::ptrdiff_t>(rewound.BeatIdx()) : NearestBeatIndex(beats, signs[j].time);
      if (at < 0) continue;
      const std::size_t beat = static_cast<std::size_t>(at);
      const int own = MetroSignatureBeatsPerBar(signs[j].signature);
      const bool atNode = std::fabs(beats[beat].time - signs[j].time) <= 0.01;
      // A sign change counts only within 10 ms of a beat; elsewhere both lengths are taken as
      // equal and no run is cut.
      const int before = j > 0 && atNode ? MetroSignatureBeatsPerBar(signs[j - 1].signature) : own;
      if (before == own) continue;
      for (std::size_t r = 0; r < runs.size(); ++r) {
        // Copied because the insert below can move the vector's storage.
        const Run run = runs[r];
        if (beat > run.first && beat < run.first + run.intervals) {
          runs[r].intervals = beat - run.first;
          // Cutting {0, 10, 0.5} at beat 4 gives {0, 4, 0.5} and {4, 6, 0.5}. A beat on the border
          // of two runs needs no cut.
          runs.insert(runs.begin() + static_cast<std::ptrdiff_t>(r) + 1,
                      Run{beat, run.first + run.intervals - beat, run.interval});
          break;
        }
      }
    }
  }

  CMetroResult smooth = result;
  for (const Run& run : runs) {
    for (std::size_t j = 1; j < run.intervals; ++j) {
      // Counts from source times and skips both ends of the run, so errors do not build up from
      // run to run.
      smooth.beatList[run.first + j].time = beats[run.first].time + static_cast<double>(j) * run.interval;
    }
  }
  smooth.tempoList = RawTempoListFromBeats(smooth.beatList, true, 0, smooth.duration);
  // Needs the final beat times, so it follows the respacing; a negative index means no beat was
  // found.
  const std::ptrdiff_t d = NearestBeatIndex(smooth.beatList, smooth.downbeatPosition);
  if (d >= 0) smooth.downbeatPosition = smooth.beatList[static_cast<std::size_t>(d)].time;
  smooth.SnapSignTimes();
  return smooth;
}
