#include "kit/beat_tracking/network/beat_pulse_train.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

CMetroBeatPulseTrain::CMetroBeatPulseTrain(int length_, double tempo_, double lag_, int fps)
    : framesPerSecond(fps),
      length(length_),
      tempo(tempo_),
      framesPerBeat(static_cast<double>(fps) * 60.0 / tempo_),
      lag(lag_),
      train(static_cast<std::size_t>(std::max(length_, 0)), -0.01f) {
  UpdateSpikes();
  CreateTrain();
}

namespace {

// std::round (halves away from zero) without the library call, for the frame
// numbers of pulses; only the sign of a zero may differ, which no frame keeps.
inline double RoundFrame(double x) {
  if (!(std::fabs(x) < 0x1p52)) return std::round(x);  // integral already, or not a number
  const double whole = static_cast<double>(static_cast<long long>(x));  // toward zero
  const double rest = x - whole;                                        // exact
  return rest >= 0.5 ? whole + 1 : rest <= -0.5 ? whole - 1 : whole;
}

// out[i] = RoundFrame(start + (k0 + i) x period) for positions inside int range,
// four at a time where the machine has SSE2: the search places pulses
// thousands of times.
void RoundPositions(double start, double period, int k0, int n, int* out) {
  int i = 0;
#if defined(__SSE2__)
  // Adding 1.5 x 2^52 rounds to the nearest integer (halves to even) and leaves
  // it in the low bits; a half rounded toward zero is then the rare exception.
  const __m128d vStart = _mm_set1_pd(start), vPeriod = _mm_set1_pd(period);
  const __m128d magic = _mm_set1_pd(0x1.8p52), half = _mm_set1_pd(0.5), sign = _mm_set1_pd(-0.0);
  __m128d k = _mm_setr_pd(k0, k0 + 1);
  const __m128d two = _mm_set1_pd(2.0);
  for (; i + 4 <= n; i += 4) {
    const __m128d xa = _mm_add_pd(vStart, _mm_mul_pd(k, vPeriod));
    k = _mm_add_pd(k, two);
    const __m128d xb = _mm_add_pd(vStart, _mm_mul_pd(k, vPeriod));
    k = _mm_add_pd(k, two);
    const __m128d ya = _mm_add_pd(xa, magic), yb = _mm_add_pd(xb, magic);
    const __m128d da = _mm_sub_pd(xa, _mm_sub_pd(ya, magic)), db = _mm_sub_pd(xb, _mm_sub_pd(yb, magic));
    const __m128d ties = _mm_or_pd(_mm_cmpeq_pd(_mm_andnot_pd(sign, da), half),
                                   _mm_cmpeq_pd(_mm_andnot_pd(sign, db), half));
    const __m128i frames = _mm_unpacklo_epi64(_mm_shuffle_epi32(_mm_castpd_si128(ya), _MM_SHUFFLE(3, 3, 2, 0)),
                                              _mm_shuffle_epi32(_mm_castpd_si128(yb), _MM_SHUFFLE(3, 3, 2, 0)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), frames);
    if (_mm_movemask_pd(ties) != 0) {
      for (int j = i; j < i + 4; ++j) out[j] = static_cast<int>(RoundFrame(start + static_cast<double>(k0 + j) * period));
    }
  }
#endif
  for (; i < n; ++i) out[i] = static_cast<int>(RoundFrame(start + static_cast<double>(k0 + i) * period));
}

}  // namespace

void CMetroBeatPulseTrain::PulseFrames(double start, double framesPerBeat, int length, std::vector<int>& frames) {
  frames.clear();
  if (!(framesPerBeat > 0) || !std::isfinite(framesPerBeat)) return;
  long k = 0;
  constexpr double kIntRange = 0x1p30;
  if (framesPerBeat >= 1 && start > -kIntRange && static_cast<double>(length) + 2 * framesPerBeat < kIntRange) {
    // Pulses before k0 lie more than a period below frame 0; the one at kEnd
    // lies past the end.
    const int k0 = start < 0 ? std::max(0, static_cast<int>(-start / framesPerBeat) - 1) : 0;
    const int kEnd = static_cast<int>((static_cast<double>(length) - start) / framesPerBeat) + 2;
    const int n = std::max(kEnd - k0, 0);
    frames.resize(static_cast<std::size_t>(n));
    RoundPositions(start, framesPerBeat, k0, n, frames.data());
    // Ascending: the frames below 0 lead, the ones past the end close.
    std::size_t last = frames.size();
    while (last > 0 && frames[last - 1] >= length) --last;
    std::size_t first = 0;
    while (first < last && frames[first] < 0) ++first;
    const bool closed = last < frames.size();
    frames.resize(last);
    frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(first));
    if (closed) return;
    k = k0 + n;
  }
  for (;; ++k) {
    const double frame = RoundFrame(start + static_cast<double>(k) * framesPerBeat);
    if (!(frame < length)) break;
    if (frame >= 0) frames.push_back(static_cast<int>(frame));
  }
}

void CMetroBeatPulseTrain::UpdateSpikes() {
  // Without a positive, finite period there are no beat positions to generate.
  if (!(tempo > 0) || !std::isfinite(framesPerBeat) || !(framesPerBeat > 0)) {
    beatFrames_.clear();
    offbeatFrames_.clear();
    return;
  }
  // Positions advance by the exact period; only the stored frame is rounded.
  PulseFrames(lag, framesPerBeat, length, beatFrames_);
  PulseFrames(lag + 0.5 * framesPerBeat, framesPerBeat, length, offbeatFrames_);
}

void CMetroBeatPulseTrain::CreateTrain() {
  float* values = train.data();
  for (const int f : beatFrames_) values[f] = 1.0f;
  for (const int f : offbeatFrames_) values[f] = offbeatValue;
}

void CMetroBeatPulseTrain::Reset() {
  float* values = train.data();
  for (const int f : beatFrames_) values[f] = baseValue;
  for (const int f : offbeatFrames_) values[f] = baseValue;
  beatFrames_.clear();
  offbeatFrames_.clear();
}

void CMetroBeatPulseTrain::SetLag(double value) {
  Reset();
  lag = value;
  UpdateSpikes();
  CreateTrain();
}

void CMetroBeatPulseTrain::SetTempo(double value) {
  Reset();
  tempo = value;
  framesPerBeat = static_cast<double>(framesPerSecond) * 60.0 / value;
  UpdateSpikes();
  CreateTrain();
}

float CMetroBeatPulseTrain::Correlate(const float* x) const {
  float dot = 0.0f;
  for (std::size_t i = 0; i < train.size(); ++i) dot += train[i] * x[i];
  return static_cast<float>(framesPerBeat * static_cast<double>(dot) / static_cast<double>(length));
}

unsigned int CMetroBeatPulseTrain::NumBeatSpikes() const { return static_cast<unsigned int>(beatFrames_.size()); }

std::vector<CMetroBeatPulseTrain::Spike> CMetroBeatPulseTrain::Spikes() const {
  std::vector<Spike> out;
  out.reserve(beatFrames_.size() + offbeatFrames_.size());
  for (const int f : beatFrames_) out.push_back({f, 1.0f});
  for (const int f : offbeatFrames_) out.push_back({f, offbeatValue});
  return out;
}

std::vector<CMetroBeatPulseTrain::Spike> CMetroBeatPulseTrain::GetPositiveSpikes() const {
  std::vector<Spike> out;
  for (const int f : beatFrames_) out.push_back({f, 1.0f});
  return out;
}

void CMetroBeatPulseTrain::Print() const { Print(std::cout); }

void CMetroBeatPulseTrain::Print(std::ostream& os) const {
  os << "Spikes: " << std::endl;
  for (const Spike& s : Spikes()) os << s.frame << ": " << s.value << std::endl;
}
