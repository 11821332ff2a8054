/*
 * Estimates one tempo for a recording and lays a constant beat grid over it. Data moves through
 * members: a Prepare method fills onsetCurve and result.duration, Analyze turns the curve into
 * bpmScores and a tempo node at time 0, and a CreateFinalResult method reads that node and the
 * duration to build the beats and the downbeat. The questions about constancy and loops only read
 * this state, so their answers depend on the steps run before them. ChooseWindow serves both
 * Prepare methods that read the source, and BeatGrid serves both ways of finishing.
 */
#include "kit/beat_tracking/classic/const_tempo_analyzer.h"

#include <algorithm>
#include <cmath>

#include "kit/beat_tracking/classic/batch_flux.h"
#include "kit/beat_tracking/classic/const_tempo_beats.h"
#include "kit/beat_tracking/classic/transient_analysis.h"
#include "kit/dsp/clibfft.h"
#include "kit/result_model/downbeat_iterator.h"

using Beats = std::vector<MetroBeat>;

namespace {

// Misfit of a length against whole beats (fraction of a beat, 0..0.5) and the
// nearest beat count, rounded half away from zero.
struct BeatFit {
  double misfit;
  long long beats;
};
// Divides by bpm, so callers first check that it is above 0. Taking the smaller of r and 1 - r
// treats a length just short of a beat like one just past it: at 120 BPM, 12.025 s and 11.975 s
// both give a misfit of 0.05 and 24 beats.
BeatFit FitBeats(double bpm, double length) {
  const double period = 60.0 / bpm;
  const double r = std::fmod(length, period) / period;
  return {std::min(r, 1.0 - r), std::llround(length / period)};
}

// 1 when the tempi agree up to a factor of 2, 0.75 at 3:2, 0.5 at 4:3, else -1.
double TempoRelation(double l, double r) {
  // The tolerance is in BPM and applies after the scaling, so candidates one grid step (0.5 BPM)
  // apart do not count as equal.
  const auto near = [](double a, double b) { return std::fabs(a - b) < 0.1; };
  if (near(l, r) || near(l, 2 * r) || near(r, 2 * l)) return 1;
  if (near(3 * l, 2 * r) || near(2 * l, 3 * r)) return 0.75;
  if (near(3 * l, 4 * r) || near(4 * l, 3 * r)) return 0.5;
  return -1;
}

}  // namespace

CMetroConstTempoAnalyzer::CMetroConstTempoAnalyzer() = default;

void CMetroConstTempoAnalyzer::Reset() {
  onsetCurve.samples.clear();
  bpmScores.clear();
  result = CMetroResult(0, false);
}

double CMetroConstTempoAnalyzer::MaterialLength() const {
  const MetroAnalysisDataSource* source = relevantSource.OriginalDataSource();
  if (source == nullptr || !(source->FrameRate() > 0)) return 0;
  return static_cast<double>(source->NumFrames()) / source->FrameRate();
}

// Relies on the list being in ascending time order: the node in force is the one just before the
// first node later than 0. If every node lies after 0, the earliest one stands in.
MetroTempoNode CMetroConstTempoAnalyzer::TempoAtZero() const {
  const auto& list = result.tempoList;
  if (list.empty()) return MetroTempoNode::Undef;
  const auto after = std::find_if(list.begin(), list.end(), [](const MetroTempoNode& n) { return n.time > 0; });
  return after == list.begin() ? list.front() : *std::prev(after);
}

// Picks the stretch to analyse. A section of 120 s or more gives a 120 s window, starting 30 s in
// when the material has at least 180 s and centred otherwise, so 150 s gives 15 to 135 s. A
// shorter section is used whole if the material lasts at least 20 s. Anything below that is
// repeated: 10 s needs ceil(120 / 10) = 12 passes. Callers rule out an empty section first.
CMetroConstTempoAnalyzer::Window CMetroConstTempoAnalyzer::ChooseWindow() const {
  const double rate = relevantSource.FrameRate();
  const double section = static_cast<double>(relevantSource.NumFrames()) / rate;
  const double length = MaterialLength();
  double start = 0;
  double end = 0;
  int passes = 1;
  if (section >= windowLength) {
    start = length >= 2 * windowOffset + windowLength ? windowOffset : (length - windowLength) / 2;
    end = start + windowLength;
  } else if (length >= minRepeatLength) {
    end = section;
  } else {
    end = length;
    passes = static_cast<int>(std::ceil(windowLength / length));
  }
  return {static_cast<std::int64_t>(start * rate), static_cast<std::int64_t>(end * rate), passes, start};
}

void CMetroConstTempoAnalyzer::NormaliseCurve() {
  auto& v = onsetCurve.samples;
  if (v.empty()) return;
  const float peak = *std::max_element(v.begin(), v.end());
  // A silent curve keeps its zeros, as dividing by a peak of 0 would fill it with NaN.
  if (peak > 0)
    for (float& x : v) x /= peak;
}

void CMetroConstTempoAnalyzer::Prepare() {
  if (relevantSource.NumFrames() < 1) return;
  const Window w = ChooseWindow();
  CMetroBatchFluxAnalyzer flux(2048, fluxHopsPerSecond);
  // Repeated passes read the wrapped source, because in that case ChooseWindow measures the window
  // on the whole material and not on the section.
  const CMonoAudioBuffer& curve =
      w.passes == 1 ? flux.Analyze(&relevantSource, w.startFrame, w.endFrame, 1)
                    : flux.Analyze(relevantSource.OriginalDataSource(), 0, w.endFrame, w.passes);
  onsetCurve.samples = curve.samples;
  onsetCurve.startTime = curve.startTime;
  onsetCurve.rate = curve.rate;
  onsetCurve.period = curve.period;
  // A curve that comes without metadata must clear the old one, or the metadata of an earlier run
  // would stay attached to the new samples.
  if (curve.MetaData() != nullptr) {
    onsetCurve.SetMetaData(*curve.MetaData());
  } else {
    onsetCurve.ClearMetaData();
  }
  NormaliseCurve();
  // This is the length of the whole material, not of the window: the beat grid built later has to
  // span all of it.
  result.duration = MaterialLength();
}

void CMetroConstTempoAnalyzer::PrepareForSpikeDataSource() {
  if (relevantSource.NumFrames() < 1 || relevantSource.FrameRate() != fluxHopsPerSecond) return;
  const Window w = ChooseWindow();
  // Clamped at 0 because a negative span would turn into a huge size in the cast below.
  const std::int64_t perPass = std::max<std::int64_t>(w.endFrame - w.startFrame, 0);
  onsetCurve.startTime = w.startSeconds;
  onsetCurve.rate = fluxHopsPerSecond;
  onsetCurve.period = 1.0 / fluxHopsPerSecond;
  // Filled with zeros first, so a value that Read does not write counts as silence.
  onsetCurve.samples.assign(static_cast<std::size_t>(perPass * w.passes), 0.0f);
  for (int k = 0; k < w.passes && perPass > 0; ++k)
    relevantSource.Read(onsetCurve.samples.data() + k * perPass, w.startFrame, perPass);
  NormaliseCurve();
  result.duration = MaterialLength();
}

// The curve is taken as it is, without scaling to a peak of 1. The tempo choice does not suffer,
// since MatchSpectrum divides by the sum of the scores and a common factor cancels out.
void CMetroConstTempoAnalyzer::PreparePseudoFlux(std::vector<float> curve) {
  if (relevantSource.NumFrames() <= 0) return;
  result.duration = MaterialLength();
  onsetCurve.samples = std::move(curve);
  onsetCurve.rate = 100;
  onsetCurve.period = 0.01;
}

// A tempo of bpm beats per minute is bpm / 60 Hz, and bins lie 1 / windowSeconds Hz apart, so its
// bin is windowSeconds * bpm / 60. With a window of 327.68 s, 120 BPM falls at 655.36 and its
// fifth multiple at 3276.8.
std::vector<CMetroConstTempoAnalyzer::BPMScore> CMetroConstTempoAnalyzer::MatchSpectrum(const float* magnitudes,
                                                                                         int bins,
                                                                                         double windowSeconds) const {
  // Interpolates linearly between the two bins around a fractional position: 655.36 takes 0.64 of
  // bin 655 and 0.36 of bin 656.
  const auto at = [&](double x) -> double {
    const auto lo = static_cast<long long>(std::floor(x));
    const auto hi = static_cast<long long>(std::ceil(x));
    // Past the spectrum there is nothing to add.
    if (lo < 0 || hi >= bins) return 0;
    if (lo == hi) return magnitudes[lo];
    const double f = x - static_cast<double>(lo);
    return magnitudes[lo] * (1 - f) + magnitudes[hi] * f;
  };
  std::vector<BPMScore> scores;
  scores.reserve(static_cast<std::size_t>(numCandidates));
  double sum = 0;
  for (int i = 0; i < numCandidates; ++i) {
    // The upper limit itself is not a candidate: the last one, i = 399, is 249.5 BPM.
    const double bpm = minBPM + (maxBPM - minBPM) * i / numCandidates;
    const double b = windowSeconds * bpm / 60;
    const double score = (at(b) + at(2 * b) + at(3 * b) + at(4 * b) + at(5 * b)) / 5;
    scores.push_back({bpm, score});
    sum += score;
  }
  // A spectrum without energy leaves all scores at 0 instead of dividing by 0.
  if (sum != 0)
    for (BPMScore& s : scores) s.score /= sum;
  return scores;
}

double CMetroConstTempoAnalyzer::LoopScoreForTempoAndLength(double bpm, double length) const {
  if (!(bpm > 0)) return 0;
  const BeatFit fit = FitBeats(bpm, length);
  return fit.misfit <= loopTolerance && fit.beats % 4 == 0 ? 1 - fit.misfit / loopTolerance : 0;
}

void CMetroConstTempoAnalyzer::AddBPMScorePriorsForLength(double length, std::vector<BPMScore>& scores) const {
  if (length > maxLoopLength) return;
  // The scores already sum to 1 here, so an average candidate holds 1 / 400 = 0.0025 and a full
  // bonus of 0.01 weighs four times that. After this the sum may exceed 1.
  for (BPMScore& s : scores) s.score += 0.01 * LoopScoreForTempoAndLength(s.bpm, length);
}

void CMetroConstTempoAnalyzer::Analyze() {
  const std::size_t n = onsetCurve.samples.size();
  if (n == 0) return;
  // At least 32768 points, with zeros after a shorter curve, which places the bins closer together
  // than the curve alone would. The exponent is rounded down, so a longer curve loses its tail:
  // 40000 values also give 32768 points, and the last 7232 are not used.
  const unsigned order = std::max(15u, n < 2 ? 0u : static_cast<unsigned>(std::floor(std::log2(double(n)))));
  const std::size_t size = std::size_t{1} << order;
  std::vector<float> samples(size, 0.0f);
  std::copy_n(onsetCurve.samples.begin(), std::min(size, n), samples.begin());
  std::vector<float> re(size / 2), im(size / 2), magnitudes(size / 2);
  // The split holds bare pointers into re and im, and the transform works in place, so both
  // vectors must live until the magnitudes are taken.
  DSPSplitComplex split{re.data(), im.data()};
  CopySamplesToData(samples.data(), &split, static_cast<long>(size));
  CLibFFT fft(order);
  fft.FwdFFT_R_IP(&split, order);
  Magnitude(&split, magnitudes.data(), static_cast<int>(size / 2), 1);

  // The window is the padded transform length, not the length of the curve, because the transform
  // size sets the bin spacing: 32768 values at 0.01 s make 327.68 s.
  bpmScores = MatchSpectrum(magnitudes.data(), static_cast<int>(size / 2), static_cast<double>(size) * onsetCurve.period);
  if (result.duration <= maxLoopLength) AddBPMScorePriorsForLength(result.duration, bpmScores);

  // Ranks a copy, so bpmScores stays in ascending tempo order. The stable sort puts the slower
  // tempo first among equal scores.
  std::vector<BPMScore> ranked = bpmScores;
  std::stable_sort(ranked.begin(), ranked.end(), [](const BPMScore& a, const BPMScore& b) { return a.score > b.score; });
  const double best = ranked.front().bpm;
  // Brings the winner into 75 to 150 BPM: 60 becomes 120, 160 becomes 80, and 150 itself stays.
  double tempo = best;
  if (best < foldMinBPM) {
    tempo = 2 * best;
  } else if (best > foldMaxBPM) {
    // Halving a half-step tempo would leave the candidate grid: take the best
    // candidate already in the preferred octave instead.
    if (best - std::floor(best) == 0.5) {
      // The search starts at the second rank because the winner is above the range. For 160.5 the
      // half would be 80.25, which is not a multiple of 0.5.
      const auto inOctave = std::find_if(ranked.begin() + 1, ranked.end(), [this](const BPMScore& s) {
        return s.bpm >= foldMinBPM && s.bpm < foldMaxBPM;
      });
      if (inOctave != ranked.end()) tempo = inOctave->bpm;
    } else {
      tempo = best / 2;
    }
  }
  InsertTempoNode(result.tempoList, 0, tempo, -1);
}

double CMetroConstTempoAnalyzer::SimpleConstScore() const {
  if (bpmScores.empty()) return 0;
  const double t = TempoAtZero().tempo;
  std::vector<BPMScore> ranked = bpmScores;
  std::stable_sort(ranked.begin(), ranked.end(), [](const BPMScore& a, const BPMScore& b) { return a.score > b.score; });
  double sum = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(6, ranked.size()); ++i) {
    const double l = ranked[i].bpm;
    // Comparing with half and double the tempo as well keeps octave differences from costing
    // anything. With t = 120, a candidate of 160 is 4:3 of 120 (0.5) but 2:3 of 240 (0.75), so
    // 0.75 counts. Unrelated tempi subtract their score.
    sum += ranked[i].score * std::max({TempoRelation(l, t), TempoRelation(l, t / 2), TempoRelation(l, 2 * t)});
  }
  return sum;
}

double CMetroConstTempoAnalyzer::LoopScore() const {
  const double length = MaterialLength();
  if (relevantSource.OriginalDataSource() == nullptr || length > maxLoopLength) return 0;
  return LoopScoreForTempoAndLength(TempoAtZero().tempo, length);
}

bool CMetroConstTempoAnalyzer::IsConstTempo() const {
  const double d = result.duration;
  // Both branches meet at 16 s, where 0.00375 * 16 = 0.06. Short material needs less agreement: 8
  // s gives 0.03.
  const double threshold = d > 16 ? 0.06 : 0.00375 * d;
  const double s = SimpleConstScore();
  if (s > threshold) return true;
  if (s <= 0.9 * threshold) return false;
  const double length = MaterialLength();
  const double tempo = TempoAtZero().tempo;
  if (relevantSource.OriginalDataSource() == nullptr || length > maxLoopLength || !(tempo > 0)) return false;
  const BeatFit fit = FitBeats(tempo, length);
  // Decides only the band between 90 and 100 percent of the threshold. The last condition is the
  // strict one: the misfit must be below 0.01 beats, which is 5 ms at 120 BPM.
  return fit.misfit <= loopTolerance && fit.beats % 4 == 0 && 1 - fit.misfit / 0.1 > 0.9;
}

bool CMetroConstTempoAnalyzer::IsLoop() const {
  if (relevantSource.OriginalDataSource() == nullptr || MaterialLength() > maxLoopLength) return false;
  const double g = LoopScore();
  if (g == 0) return false;
  // A score above 0.99 means a misfit under 0.001 beats and is enough alone; below 0.5 the misfit
  // exceeds 0.05 beats and is too large. Between them the candidates must also agree on the tempo.
  if (g > 0.99) return true;
  if (g < 0.5) return false;
  return SimpleConstScore() > 0.03;
}

// Material of 40 s or more gets a grid fitted to the onsets. Shorter material within 0.03 beats of
// whole bars gets an even grid that ignores the onsets; the rest gets the fitted grid, which may
// still be stretched into a loop.
Beats CMetroConstTempoAnalyzer::BeatGrid(double tempo, const Beats& onsets, double duration) const {
  const auto weightedGrid = [&] {
    Beats beats = CreateConstTempoBeatsWithOnsetWeightAndBarsize(tempo, onsets, 4, 0, duration);
    if (fixFrontBeat) CheckBeatAtFront(beats, onsets, 0.0075);
    return beats;
  };
  if (duration >= 40) return weightedGrid();
  const double nb = tempo / 60 * duration;
  // Beats left over after whole bars, so values near 0 and near 4 both mean whole bars. At 120
  // BPM, 8 s is 16 beats with r = 0; at 100 BPM it is 13.33 beats with r = 1.33.
  const double r = nb - 4 * std::trunc(nb / 4);
  if (r >= 0.03 && r <= 3.97) {
    Beats beats = weightedGrid();
    if (fixFrontBeat && beats.size() >= 2) {
      const std::size_t n = beats.size();
      double f = beats[0].time;
      // Extends the grid by one interval at either end where a beat may be missing, then tests
      // whether it reaches both ends of the material. For 8.05 s with beats from 0.52 to 8.02
      // every 0.5 s, f = 0.02 and e = 8.02, so the grid is stretched to fit.
      if (f > 0.2) f = 2 * f - beats[1].time;
      double e = beats[n - 1].time;
      if (e < duration - 0.2) e += beats[n - 1].time - beats[n - 2].time;
      if (std::fabs(f) < 0.05 && std::fabs(e - duration) < 0.05) EnforceConstTempoLoop(beats, duration);
    }
    return beats;
  }
  // Within 0.03 beats of whole bars: a loop. No beats to count (or no length)
  // leaves the single beat at 0.
  const double count = std::round(nb);
  if (!(count > 0) || !(duration > 0)) return {MetroBeat(0, -1, 1.0)};
  // The tempo gives way to the length, so that the count fits exactly: 12.01 s at 120 BPM gives 24
  // beats of about 0.5004 s.
  const double period = duration / count;
  Beats beats;
  for (long long k = 0; static_cast<double>(k) * period <= duration; ++k)
    beats.emplace_back(static_cast<double>(k) * period, -1, 1.0);
  return beats;
}

void CMetroConstTempoAnalyzer::FinishWithTransients(Beats onsets) {
  result.signTimeList.clear();
  InsertSignTimeNode(result.signTimeList, eMetroSign4_4, 0, -1);
  double peak = 0;
  // Scaling to a peak of 1 matters because the grid code compares weights with a fixed 0.5.
  for (const MetroBeat& o : onsets) peak = std::max(peak, o.onsetWeight);
  // All-zero weights stay as they are.
  if (peak > 0)
    for (MetroBeat& o : onsets) o.onsetWeight /= peak;
  result.onsetList = onsets;
  result.beatList = BeatGrid(TempoAtZero().tempo, onsets, result.duration);
  result.downbeatPosition = SimpleDownbeatAnalysis(result.beatList, onsets, result.duration);
}

void CMetroConstTempoAnalyzer::CreateFinalResult() {
  FinishWithTransients(AnalyzeTransients(relevantSource.OriginalDataSource()));
}

void CMetroConstTempoAnalyzer::CreateFinalResult(const std::function<void(float)>& progress) {
  const MetroTempoNode node = TempoAtZero();
  const MetroTempoNode& undef = MetroTempoNode::Undef;
  // A node counts as defined once its time or its tempo differs from Undef. Otherwise the method
  // returns before the transient analysis, so progress is not called.
  const bool defined = std::fabs(node.time - undef.time) > 1e-6 || std::fabs(node.tempo - undef.tempo) > 1e-6;
  if (!defined || !(node.tempo > 0)) {
    result = CMetroResult::CreateDefaultResultWithLength(MaterialLength());
    return;
  }
  FinishWithTransients(AnalyzeTransientsWithProgress(relevantSource.OriginalDataSource(), progress));
}

void CMetroConstTempoAnalyzer::CreateFinalResultWithOnsets(const Beats& onsets) {
  result.signTimeList.clear();
  InsertSignTimeNode(result.signTimeList, eMetroSign4_4, 0, -1);
  result.beatList = BeatGrid(TempoAtZero().tempo, onsets, result.duration);
  result.onsetList = onsets;
  const Beats& beats = result.beatList;
  if (beats.empty()) {
    result.downbeatPosition = onsets.empty() ? 0 : onsets[0].time;
    return;
  }
  // The grid need not hold a beat at the first onset, so the nearest one is taken: an onset at 0.6
  // s on a grid of 0.5 s gives 0.5. The empty grid was handled above, which makes the dereference
  // below valid.
  const double target = onsets.empty() ? 0 : onsets[0].time;
  result.downbeatPosition = NearestBeat(beats.begin(), beats.end(), target)->time;
}
