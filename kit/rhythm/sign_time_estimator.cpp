/*
 * Folds beats, onsets, chords and audio novelty by beat index modulo a bar length, then picks the
 * length and the phase that stand out most. Audio passes through the novelty chain into a
 * collector during Process; the setters turn onset and chord times into beat positions. The
 * analysis first fixes beatsPerBar, then builds histograms with that many bins, then chooses the
 * downbeat phase from them, so the three steps must run in that order. Beats must be set before
 * onsets and chords, because both mappings read them. The histograms share one phase count, which
 * starts at the first beat of the list.
 */
#include "kit/rhythm/sign_time_estimator.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include "kit/result_model/beat_list.h"
#include "kit/result_model/result_tempo.h"
#include "kit/rhythm/detail/correlation.h"
#include "tb/error.h"

// One forward merge over both sorted lists, in three stretches: onsets before the first beat,
// between beats, and after the last. The iterator carries on from one stretch to the next, so each
// onset is placed once and the output keeps the input order. SetChords relies on that one-to-one
// order.
std::vector<MetroBeat> BeatPositionsOfOnsets(const std::vector<MetroBeat>& beats,
                                             MetroBeatList::const_iterator first,
                                             MetroBeatList::const_iterator last) {
  std::vector<MetroBeat> positions;
  const std::size_t n = beats.size();
  if (n < 2 || first == last) return positions;
  positions.reserve(static_cast<std::size_t>(std::distance(first, last)));
  auto place = [&positions](const MetroBeat& onset, double position) {
    MetroBeat node = onset;
    node.time = position;
    positions.push_back(node);
  };
  auto it = first;
  const double b0 = beats[0].time, b1 = beats[1].time;
  // Extends the first interval backwards: with beats at 1.0 and 1.5, an onset at 0.9 gets 1 +
  // (-0.1 / 0.5) = 0.8.
  for (; it != last && it->time < b0; ++it) place(*it, 1.0 + (it->time - b0) / (b1 - b0));
  std::size_t k = 1;
  while (k < n && it != last) {
    // The comparison includes equality, so an onset exactly on beats[k] moves on to the interval
    // that starts there. With beats every 0.5 s from 1.0, an onset at 2.0 passes k = 1 and k = 2
    // and is placed at 3 + 0 = 3.0. It also keeps the divisor below positive, since the onset then
    // lies at or after beats[k - 1] and strictly before beats[k].
    if (it->time >= beats[k].time) {
      ++k;
    } else {
      place(*it, static_cast<double>(k) + (it->time - beats[k - 1].time) / (beats[k].time - beats[k - 1].time));
      ++it;
    }
  }
  const double bl = beats[n - 1].time, bp = beats[n - 2].time;
  // What remains lies at or after the last beat: with five beats ending at 2.5 and 3.0, an onset
  // at 3.25 gets 5 + 0.25 / 0.5 = 5.5.
  for (; it != last; ++it) place(*it, static_cast<double>(n) + (it->time - bl) / (bl - bp));
  return positions;
}

// Lengths without a case, such as 1 and 8, end in the default.
MetroSignature SignatureForBeatsPerBar(int beatsPerBar) {
  switch (beatsPerBar) {
    case 2: return eMetroSign2_4;
    case 3: return eMetroSign3_4;
    case 4: return eMetroSign4_4;
    case 5: return eMetroSign5_4;
    case 6: return eMetroSign6_8;
    case 7: return eMetroSign7_8;
    case 9: return eMetroSign9_8;
    case 10: return eMetroSign10_8;
    case 11: return eMetroSign11_8;
    case 12: return eMetroSign12_8;
    default: return eMetroSign1_4;
  }
}

namespace {

constexpr int kMaxPasses = 26;
constexpr int kSamplesPerBeat = 50;
// Caps the correlated stretch. At 50 samples per beat the signal has at most 12800 samples and
// 6400 lags, about 41 million products, however long the song is.
constexpr double kMaxSignalBeats = 256.0;

// The % operator keeps the sign of its left operand, so a plain remainder could index below 0. For
// -1 and n = 4 it gives -1, then 3, then 3.
int PositiveModulo(long long value, int n) { return static_cast<int>(((value % n) + n) % n); }

// Adds `weight` to the bar phase of a beat position: near the beat to its own
// phase, near the next beat to the next phase; the middle of a beat adds nothing.
void AddToPhaseBin(Histogramm& histogram, double position, double weight, int n) {
  double whole = 0.0;
  const double frac = std::modf(position, &whole);
  // Positions count from 1 and phases from 0, hence the - 1. With n = 4, position 4.7 has k = 3
  // and fraction 0.7, so its weight goes to the next phase, (3 + 1) % 4 = 0.
  const int k = PositiveModulo(static_cast<long long>(whole) - 1, n);
  if (frac < 0.33) {
    histogram.bins[static_cast<std::size_t>(k)] += weight;
  } else if (frac > 0.66) {
    histogram.bins[static_cast<std::size_t>((k + 1) % n)] += weight;
  }
}

// The strict comparison keeps the first of equal values, so ties go to the shorter bar or the
// earlier phase. An empty vector gives 0.
std::size_t ArgMax(const std::vector<double>& values) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < values.size(); ++i)
    if (values[i] > values[best]) best = i;
  return best;
}

// The beats' onset weights (from `startTime` on) gathered by bar phase for
// bars of `n` beats, summing to 1 (all 0 without weight). Only what sounds on
// the beats counts: onsets between them (a chord's ringing, fills) tell
// nothing of which beat is stressed.
Histogramm BeatAccents(const std::vector<MetroBeat>& beats, double startTime, int n) {
  // The phase is the index in the whole beat list, not counted from startTime, so these bins line
  // up with the other histograms and with firstStrongPhase.
  Histogramm histogram(0.0, n, n);
  for (std::size_t i = 0; i < beats.size(); ++i)
    if (beats[i].time >= startTime) histogram.bins[i % static_cast<std::size_t>(n)] += beats[i].onsetWeight;
  histogram.NormalizeSum(1.0);
  return histogram;
}

// How far the strongest bar phase stands above the next strongest, in units
// of an even share (1 / n): 0 when the beats sound alike or when two phases
// tie, as backbeats on 2 and 4 do. A louder first beat of every bar stands
// out at its own bar length only: folded at another length its weight spreads
// over several phases, and at twice the length two phases tie.
double AccentClarity(const Histogramm& phases) {
  const std::vector<double>& b = phases.bins;
  if (b.size() < 2) return 0.0;
  const std::size_t top = ArgMax(b);
  double second = -1.0;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (i != top) second = std::max(second, b[i]);
  return static_cast<double>(b.size()) * (b[top] - second);
}

}  // namespace

namespace metre_detail {

// Zero mean and population standard deviation; a constant signal stays at 0
// rather than becoming NaN.
void NormalizeZeroMeanUnitDeviation(std::vector<float>& signal) {
  if (signal.empty()) return;
  double mean = 0.0;
  for (float v : signal) mean += v;
  mean /= static_cast<double>(signal.size());
  double variance = 0.0;
  for (float v : signal) variance += (v - mean) * (v - mean);
  const double deviation = std::sqrt(variance / static_cast<double>(signal.size()));
  for (float& v : signal) v = deviation > 0.0 ? static_cast<float>((v - mean) / deviation) : 0.0f;
}

// c[j] = sum over i < length of x[i + j] x[i], for j < length (a correlation,
// not a convolution: the filter runs forwards).
std::vector<float> Autocorrelation(const std::vector<float>& x, std::size_t length) {
  std::vector<float> c(length, 0.0f);
  for (std::size_t j = 0; j < length; ++j) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < length; ++i) sum += x[i + j] * x[i];
    c[j] = sum;
  }
  return c;
}

}  // namespace metre_detail

using metre_detail::Autocorrelation;
using metre_detail::NormalizeZeroMeanUnitDeviation;

CMetroSignTimeEstimator::CMetroSignTimeEstimator(int minimumBeatsPerBar, int maximumBeatsPerBar)
    : CMetroBase("SignTimes(Simple)"),
      minBeatsPerBar(minimumBeatsPerBar),
      maxBeatsPerBar(maximumBeatsPerBar),
      chain(40, 1.1f) {
  // The score slots and the minimum beat counts in AnalyzeSignature build on this range, so it is
  // checked before anything else runs.
  if (minimumBeatsPerBar != 3 || maximumBeatsPerBar != 6)
    throw tb::ValueError("SignTimes(Simple): the bar-length range must be 3 to 6, got " +
                         std::to_string(minimumBeatsPerBar) + " to " + std::to_string(maximumBeatsPerBar));
  Initialize();
}

CMetroSignTimeEstimator::~CMetroSignTimeEstimator() = default;

// Puts startTime back to 0, so another start time has to be set after this call and before
// SetOnsets and SetChords, which filter by it.
void CMetroSignTimeEstimator::Initialize() {
  startTime = 0.0;
  beatsPerBar = 4;
  for (Histogramm* h : {&onsetHistogram, &noveltyHistogram, &chordHistogram, &combinedHistogram})
    h->Setup(0.0, beatsPerBar, beatsPerBar);
  firstStrongPhase = lastStrongPhase = downbeatPhase = 0;
  beats.clear();
  onsetPositions.clear();
  chordPositions.clear();
  noveltyPerBeat.clear();
}

// The chain is set up first because ConnectCollector copies the novelty's time offset and frame
// period from it.
void CMetroSignTimeEstimator::SetupRBModules(CMultiDimRingBuffer<float>& input, double sampleRate) {
  chain.Setup(input, sampleRate);
  ConnectCollector();
}

void CMetroSignTimeEstimator::SetupRBModules(metre_detail::SpectrumNoveltyChain& spectrumSource) {
  chain.SetupOnSpectrumOf(spectrumSource);
  ConnectCollector();
}

void CMetroSignTimeEstimator::ConnectCollector() {
  collector.SetInputBuffer(&chain.noveltyRing);
  noveltyStart_ = chain.novelty.outputTimeOffset;
  // NoveltyMaxInWindow turns seconds into sample indices with this rate and noveltyStart_, so both
  // must describe the ring the collector reads.
  collector.samplePeriod = chain.novelty.outputFramePeriod;
  collector.sampleRate = 1.0 / collector.samplePeriod;
  collector.Initialize();
}

bool CMetroSignTimeEstimator::CanProcess() const { return chain.CanProcess() || collector.CanProcess(); }

// Each pass steps the chain and then drains its novelty into the collector. The pass limit bounds
// the work of one call; a true result means the caller should call again, also after the input has
// ended.
bool CMetroSignTimeEstimator::Process() {
  bool more = CanProcess();
  for (int pass = 0; pass < kMaxPasses && more; ++pass) {
    chain.Step();
    collector.Process();
    more = CanProcess();
  }
  return more;
}

void CMetroSignTimeEstimator::SetBeats(const std::vector<MetroBeat>& newBeats) {
  beats = newBeats;
  meanIbi = beats.size() < 2 ? 0.0 : MeanIbi(beats.cbegin(), beats.cend());
}

// The copy is taken before the check for beats, so the onsets can be mapped again when the beats
// change, as the switch to double tempo does.
void CMetroSignTimeEstimator::SetOnsets(const std::vector<MetroBeat>& newOnsets) {
  onsets = newOnsets;
  if (beats.empty()) return;
  auto from = std::find_if(onsets.cbegin(), onsets.cend(), [this](const MetroBeat& o) { return o.time >= startTime; });
  onsetPositions = BeatPositionsOfOnsets(beats, from, onsets.cend());
}

void CMetroSignTimeEstimator::SetChords(const std::vector<MetroChordNode>& chords) {
  if (beats.empty() || chords.empty() || (chords.size() == 1 && chords[0].chord.IsUndef())) return;
  // The chords' times go through the onset mapping on stand-in nodes.
  std::vector<MetroBeat> times;
  // chords.size() stands for "none found yet".
  std::size_t firstChord = chords.size();
  for (std::size_t i = 0; i < chords.size(); ++i) {
    if (chords[i].time < startTime) continue;
    if (firstChord == chords.size()) firstChord = i;
    times.emplace_back(chords[i].time, -1.0, 1.0);
  }
  const std::vector<MetroBeat> positions = BeatPositionsOfOnsets(beats, times.cbegin(), times.cend());
  chordPositions.clear();
  for (std::size_t i = 0; i < positions.size(); ++i) {
    // Chords before startTime are all at the front of the sorted list, so position i belongs to
    // chord firstChord + i.
    MetroChordNode node = chords[firstChord + i];
    node.time = positions[i].time;
    chordPositions.push_back(node);
  }
}

double CMetroSignTimeEstimator::NoveltyMaxInWindow(double from, double length) const {
  const std::vector<float>& values = collector.samples;
  const double rate = collector.sampleRate;
  // The conversion truncates towards zero, so a start less than one period before the first value
  // still reads from index 0; an earlier one gives a negative index and the result 0.
  const long long index = static_cast<long long>(rate * (from - noveltyStart_));
  if (index < 0) return 0.0;
  const long long left = std::max(static_cast<long long>(values.size()) - index, 0LL);
  // The window length is truncated too: at 44.1 kHz with one value per 2048 samples, 0.3 s is 6.46
  // periods and covers 6 values. A window shorter than one period covers none.
  const long long count = std::min(left, static_cast<long long>(rate * length));
  if (count <= 0) return 0.0;
  auto begin = values.begin() + index;
  return *std::max_element(begin, begin + count);
}

// Scores the candidate bar lengths and keeps the best. Without onset positions, or with fewer than
// 12 beats, four stays. From 12 to 23 beats fixed scores are used; from 24 on, onset
// self-similarity, novelty recurrence and accents are added up.
void CMetroSignTimeEstimator::AnalyzeSignature() {
  beatsPerBar = 4;
  const std::size_t n = beats.size();
  if (onsetPositions.empty() || n < static_cast<std::size_t>(2 * maxBeatsPerBar)) return;

  // Local novelty peak around each beat covered by the onsets.
  noveltyPerBeat.clear();
  noveltyPerBeat.reserve(n);
  const double noveltyEnd = noveltyStart_ + collector.samplePeriod * static_cast<double>(collector.samples.size());
  // Position p lies in the interval of beat floor(p) - 1, so a first onset at 3.4 starts the loop
  // at index 2. The end index is exclusive: a last onset at 10.2 makes index 9 the last one
  // visited.
  const long long firstIndex = std::max(static_cast<long long>(std::floor(onsetPositions.front().time)), 1LL) - 1;
  const long long endIndex = std::min(static_cast<long long>(n) - 1,
                                      static_cast<long long>(std::floor(onsetPositions.back().time)));
  double largest = 0.0;
  double h = 0.0;
  for (long long i = std::max(firstIndex, 0LL); i < endIndex; ++i) {
    const double t = beats[static_cast<std::size_t>(i)].time;
    if (static_cast<std::size_t>(i) + 1 < n) h = beats[static_cast<std::size_t>(i) + 1].time - t;
    // The window reaches 0.4 of the interval to either side, so with even beats neighbouring
    // windows do not overlap and a peak counts for one beat.
    const double from = std::max(t - 0.4 * h, noveltyStart_);
    const double to = std::min(noveltyEnd, t + 0.4 * h);
    const double weight = to - from > collector.samplePeriod ? NoveltyMaxInWindow(from, to - from) : 0.0;
    largest = std::max(largest, weight);
    // Beats without novelty are dropped at the front, but kept once the list has begun: strideMean
    // steps by index, so a gap inside would shift all later phases.
    if (!noveltyPerBeat.empty() || weight > 0.0) noveltyPerBeat.emplace_back(t, -1.0, weight);
  }
  while (!noveltyPerBeat.empty() && !(noveltyPerBeat.back().onsetWeight > 0.0)) noveltyPerBeat.pop_back();
  if (largest > 0.0)
    for (MetroBeat& node : noveltyPerBeat) node.onsetWeight /= largest;

  // Scores of the candidates 3, 4, 5 and 6.
  std::vector<double> scores(4, 0.0);
  // These refer to slots in `scores`, at bar length minus 3. Five has no name here because its
  // score is cleared before the choice.
  double& s3 = scores[0];
  double& s4 = scores[1];
  double& s6 = scores[3];
  const double tempo = 60.0 / meanIbi;
  if (n < static_cast<std::size_t>(4 * maxBeatsPerBar)) {
    // With the default priors four wins at any tempo: 1.2 x 1.18 = 1.416 against 0.7 x 1.06 =
    // 0.742 and at most 0.8 x 1.03 = 0.824.
    s3 = 0.7;
    s4 = 1.2;
    s6 = 0.8 * QuaverTempoFactor(tempo);
  } else {
    const double p0 = onsetPositions.front().time;
    std::size_t taken = 0;
    while (taken < onsetPositions.size() && onsetPositions[taken].time <= p0 + kMaxSignalBeats) ++taken;
    // The first onset always passes the limit, so `taken` is at least 1. A lone onset gives span 0
    // and no signal, which leads to the fallback that favours four.
    const double span = onsetPositions[taken - 1].time - p0;
    const long long length = static_cast<long long>(std::ceil(kSamplesPerBeat * span));
    std::vector<double> peaks;
    if (length >= 2) {
      std::vector<float> signal(static_cast<std::size_t>(length), 0.0f);
      for (std::size_t j = 0; j < taken; ++j) {
        const double w = onsetPositions[j].onsetWeight;
        // Each onset becomes a small triangle, full weight at its centre and falling by 0.2 per
        // sample to 0 at 5 samples (0.1 beat), so onsets slightly off the grid still overlap when
        // shifted by whole beats.
        const long long c = static_cast<long long>(kSamplesPerBeat * (onsetPositions[j].time - p0));
        for (long long i = std::max(c - 5, 0LL); i <= std::min(c + 5, length - 1); ++i)
          signal[static_cast<std::size_t>(i)] += static_cast<float>(w * (1.0 - 0.2 * std::abs(double(i - c))));
      }
      NormalizeZeroMeanUnitDeviation(signal);
      // Half the signal is the longest lag range for which x[i + j] stays inside it.
      const long long half = length / 2;
      const std::vector<float> correlation = Autocorrelation(signal, static_cast<std::size_t>(half));
      for (long long i = 0; static_cast<double>(i) < span / 2.0; ++i) {
        // Takes the best correlation within about 0.2 beat of a whole-beat lag, which tolerates
        // slight tempo drift: for 3 beats, lags 140 to 159.
        const long long lo = std::max(kSamplesPerBeat * i - 10, 0LL);
        const long long hi = std::min(half, kSamplesPerBeat * i + 10);
        double peak = -DBL_MAX;
        for (long long j = lo; j < hi; ++j) peak = std::max(peak, double(correlation[static_cast<std::size_t>(j)]));
        peaks.push_back(peak);
      }
    }
    if (peaks.empty()) {
      scores = {0.0, 1.0, 0.0, 0.0};
    } else {
      const double top = peaks[ArgMax(peaks)];
      if (top > 0.0)
        for (double& p : peaks) p /= top;
      for (int m = minBeatsPerBar; m <= maxBeatsPerBar; ++m) {
        double sum = 0.0, weights = 0.0;
        // Looks at up to nine multiples of the bar length, with even multiples weighted 2 and
        // every fourth 3, as phrases tend to group bars so. Dividing by the weights used keeps
        // long bars comparable: with 20 peaks, m = 6 reaches only lags 6, 12 and 18, and its sum
        // is divided by 1 + 2 + 1 = 4.
        for (std::size_t k = 1; k <= 9 && k * static_cast<std::size_t>(m) < peaks.size(); ++k) {
          const double w = k % 4 == 0 ? 3.0 : (k % 2 == 0 ? 2.0 : 1.0);
          sum += w * peaks[k * static_cast<std::size_t>(m)];
          weights += w;
        }
        scores[static_cast<std::size_t>(m - minBeatsPerBar)] = weights > 0.0 ? sum / weights : 0.0;
      }
      // How regularly the novelty peaks recur every 3, 4 and 6 beats.
      auto strideMean = [this](std::size_t stride) {
        double best = 0.0;
        for (std::size_t phase = 0; phase < stride; ++phase) {
          double sum = 0.0;
          std::size_t count = 0;
          for (std::size_t i = phase; i < noveltyPerBeat.size(); i += stride, ++count) sum += noveltyPerBeat[i].onsetWeight;
          const double mean = count > 0 ? sum / static_cast<double>(count) : 0.0;
          if (phase == 0 || mean > best) best = mean;
        }
        return best;
      };
      s3 += strideMean(3);
      s4 += strideMean(4);
      s6 += strideMean(6);
      // The accents: a beat that is louder once per bar tells its bar length
      // more plainly than the correlation, where every beat's onset answers
      // every lag.
      for (int m : {3, 4, 6})
        scores[static_cast<std::size_t>(m - minBeatsPerBar)] += AccentClarity(BeatAccents(beats, startTime, m));
      if (s3 < s6 && s6 < s4) s6 *= QuaverTempoFactor(tempo);
    }
  }
  // The priors scale the scores: with the defaults, three must exceed a positive four by a factor
  // of 1.18 / 1.06, about 1.11, to win.
  s3 *= 1.0 + prior3;
  s4 *= 1.0 + prior4;
  // Any positive score among the others beats this, whatever the correlation gave for five.
  scores[2] = 0.0;
  s6 *= 1.0 + prior6;
  beatsPerBar = minBeatsPerBar + static_cast<int>(ArgMax(scores));
}

double CMetroSignTimeEstimator::QuaverTempoFactor(double tempo) {
  // x runs from 0 at 70 BPM to 1 at 140; 105 BPM gives 0.5 and the factor 0.9.
  const double x = tempo / 70.0 - 1.0;
  if (x < 0.0) return 0.8;
  if (x >= 1.0) return 1.0;
  return 0.8 + (1.0 - 0.8) * x;
}

// Uses beatsPerBar as it stands, so it must run again whenever that or the beats change.
void CMetroSignTimeEstimator::ExtractDownBeatInfo() {
  const int n = beatsPerBar;
  for (Histogramm* h : {&onsetHistogram, &noveltyHistogram, &chordHistogram, &combinedHistogram}) h->Setup(0.0, n, n);
  firstStrongPhase = lastStrongPhase = 0;

  for (std::size_t i = 0; i < beats.size(); ++i) {
    if (beats[i].time >= startTime && beats[i].onsetWeight > 0.0) {
      firstStrongPhase = static_cast<int>(i % static_cast<std::size_t>(n));
      break;
    }
  }
  for (std::size_t i = beats.size(); i-- > 0;) {
    if (beats[i].onsetWeight > 0.0) {
      lastStrongPhase = static_cast<int>(i % static_cast<std::size_t>(n));
      break;
    }
  }

  for (const MetroBeat& p : onsetPositions) AddToPhaseBin(onsetHistogram, p.time, p.onsetWeight, n);
  onsetHistogram.NormalizeSum(1.0);

  for (std::size_t i = 0; i < chordPositions.size(); ++i) {
    if (chordPositions[i].chord.IsUndef()) continue;
    // A chord weighs as many beats as it lasts, so one from position 1.0 to 5.0 adds 4 to phase 0.
    // An undefined chord adds nothing itself but still ends the one before it; the last chord
    // counts as one beat.
    const double length = i + 1 < chordPositions.size() ? chordPositions[i + 1].time - chordPositions[i].time : 1.0;
    AddToPhaseBin(chordHistogram, chordPositions[i].time, length, n);
  }
  chordHistogram.NormalizeSum(1.0);

  for (std::size_t i = 0; i < beats.size(); ++i) {
    const double t = beats[i].time;
    if (t < startTime) continue;
    const double from = t - noveltyHalfWindow;
    // A window that begins before the first novelty value counts as 0 rather than being cut short.
    const double value = noveltyStart_ > from ? 0.0 : NoveltyMaxInWindow(from, 2.0 * noveltyHalfWindow);
    noveltyHistogram.bins[i % static_cast<std::size_t>(n)] += value;
  }
  noveltyHistogram.NormalizeSum(1.0);
}

void CMetroSignTimeEstimator::AnalyzeDownBeat() {
  const int n = beatsPerBar;
  // This choice stands when the onsets span less than two bars, too little to compare phases.
  downbeatPhase = firstStrongPhase;
  if (onsetPositions.empty() || onsetPositions.back().time - onsetPositions.front().time < 2.0 * n) return;
  combinedHistogram.Setup(0.0, n, n);
  for (int k = 0; k < n; ++k) {
    const std::size_t i = static_cast<std::size_t>(k);
    // With the default weights the novelty decides nearly alone, chords add a little and the onset
    // histogram nothing.
    combinedHistogram.bins[i] = onsetHistogramWeight * onsetHistogram.bins[i] +
                                noveltyHistogramWeight * noveltyHistogram.bins[i] +
                                chordHistogramWeight * chordHistogram.bins[i];
  }
  // Brings the sum back to 1 before the bonuses, so they weigh the same whether or not chords were
  // given; without chords the default weights sum to 0.94.
  combinedHistogram.NormalizeSum(1.0);
  // A bar phase whose beats stand out (the accent) is the plainest downbeat
  // evidence there is; it outweighs the first sounding beat when a song
  // starts with a pickup. Two tied phases add nothing.
  const Histogramm accents = BeatAccents(beats, startTime, n);
  combinedHistogram.bins[ArgMax(accents.bins)] += AccentClarity(accents);
  combinedHistogram.bins[static_cast<std::size_t>(firstStrongPhase)] += firstStrongBeatBonus;
  combinedHistogram.bins[static_cast<std::size_t>(lastStrongPhase)] += lastStrongBeatBonus;
  combinedHistogram.NormalizeSum(1.0);
  downbeatPhase = n < 2 ? 0 : static_cast<int>(ArgMax(combinedHistogram.bins));
}

void CMetroSignTimeEstimator::AnalyzeAndUpdateResult(CMetroResult& result) {
  if (beats.size() >= 4) {
    AnalyzeSignature();
    ExtractDownBeatInfo();
    AnalyzeDownBeat();
    // 3/7 s per beat is 140 BPM, so the switch applies to slower beats only: 0.5 s qualifies, 0.4
    // s does not.
    if (beatsPerBar == 3 && meanIbi > 3.0 / 7.0 && !onsetPositions.empty()) {
      // Onsets halfway through a slow three-beat bar: it is 6/8 at double tempo.
      std::size_t halfway = 0;
      for (const MetroBeat& p : onsetPositions)
        if (std::abs(std::fmod(p.time - (downbeatPhase + 1), 3.0) - 1.5) < 0.15) ++halfway;
      // Counts three-beat bars, rounded up; at least half as many halfway onsets as bars are
      // needed to switch.
      const double bars = std::ceil((onsetPositions.back().time - onsetPositions.front().time) / 3.0);
      // A single onset position spans no bar: no evidence either way.
      if (bars > 0.0 && static_cast<double>(halfway) / bars >= 0.5) {
        ConvertResultToDoubleTempo(result, true);
        beatsPerBar = 6;
        // The estimator works on copies, so they are reloaded from the converted result, beats
        // first because the other two are mapped onto them. Position 2.5, halfway through a bar
        // that starts at 1, becomes 4.0 once the interval is halved.
        SetBeats(result.beatList);
        SetOnsets(onsets);
        SetChords(result.chordList);
        // AnalyzeSignature is not repeated, as it would overwrite the six just set.
        ExtractDownBeatInfo();
        AnalyzeDownBeat();
      }
    }
  }
  // Cleared first so that repeated analyses leave a single signature node.
  result.signTimeList.clear();
  if (result.beatList.empty()) {
    result.downbeatPosition = -1.0;
  } else {
    const std::size_t phase = static_cast<std::size_t>(downbeatPhase);
    // The phase comes from the beats given to SetBeats, while the time is read from the result's
    // own list; if that list is too short, its first beat is used.
    result.downbeatPosition = phase < result.beatList.size() ? result.beatList[phase].time : result.beatList[0].time;
  }
  InsertSignTimeNode(result.signTimeList, SignatureForBeatsPerBar(beatsPerBar), 0.0, -1.0);
}
