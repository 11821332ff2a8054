#include "kit/beat_tracking/classic/salience_beat_list.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {

using Positions = std::vector<SalienceBeatPosInfo>;

double Closeness(const SalienceBeatPosInfo& p) { return std::min(p.beatPhase, 1 - p.beatPhase); }
double PreviousBeat(const SalienceBeatPosInfo& p) { return p.time - p.beatPhase * p.beatPeriod; }
double NextBeat(const SalienceBeatPosInfo& p) { return p.time + (1 - p.beatPhase) * p.beatPeriod; }

// A fill walk needs a step that moves it forward; a period that is not a
// positive number (a tempo range set to 0 or below) would never end it.
bool Steps(double period) { return period > 0 && std::isfinite(period); }

std::vector<std::size_t> Anchors(const Positions& pos, double tol) {
  std::vector<std::size_t> anchors;
  anchors.reserve(pos.size() / 2);
  for (std::size_t k = 0; k < pos.size(); ++k) {
    const SalienceBeatPosInfo& p = pos[k];
    if (!p.isOnset || !(p.beatPhase < tol || p.beatPhase > 1 - tol)) continue;
    if (k + 1 < pos.size() && pos[k + 1].time - p.time <= 0.1 && Closeness(pos[k + 1]) <= Closeness(p)) continue;
    if (!anchors.empty() && p.time - pos[anchors.back()].time <= 0.5 * p.beatPeriod) continue;
    anchors.push_back(k);
  }
  if (anchors.empty()) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < pos.size(); ++k) {
      if (Closeness(pos[k]) < Closeness(pos[best])) best = k;
    }
    anchors.push_back(best);
  }
  return anchors;
}

// Brings the prediction `next` (the beat expected after the last one laid)
// past position s: joins it with s's previous beat, fills missing beats, or
// moves on to s's next beat. `lastPeriod` is the period in force before s.
void WalkForward(std::vector<double>& F, double& next, double& lastPeriod, const SalienceBeatPosInfo& s) {
  const double u = s.beatPeriod;
  const double K = PreviousBeat(s);
  const double t = NextBeat(s);
  if (next == K) {
    // The prediction is s's previous beat already.
  } else if (std::abs(next - K) < 0.3 * u) {
    AppendBeatIfSpaced(F, (next + K) / 2, u);
    next = t;
  } else if (K - next > 0.7 * u) {
    const double S = (u + lastPeriod) / 2;
    if (Steps(S)) {
      for (; next < K - 0.7 * u; next += S) AppendBeatIfSpaced(F, next, S);
    }
    AppendBeatIfSpaced(F, K, S);
    next = t;
  } else if (K - next >= 0.3 * u) {
    AppendBeatIfSpaced(F, next, u);
    AppendBeatIfSpaced(F, K, u);
    next = t;
  } else {
    // The prediction lies past s's previous beat: s's next beat is the one to meet.
    next = t;
  }
  lastPeriod = u;
}

// Lays the beats between the prediction I and anchor r.
void CloseGap(std::vector<double>& F, double I, double G, const SalienceBeatPosInfo& r) {
  const double K = r.beatPeriod;
  if (!(std::abs(I - r.time) > 0.3 * K)) return;
  const double M = r.beatPhase >= 0.5 ? r.time - K * r.beatPhase : r.time - K * (r.beatPhase + 1);
  if (std::abs(I - M) < 0.3 * K) {
    AppendBeatIfSpaced(F, (I + M) / 2, K);
  } else if (M - I > 0.7 * K) {
    const double K2 = (K + G) / 2;
    if (Steps(K2)) {
      for (; I < M - 0.7 * K; I += K2) AppendBeatIfSpaced(F, I, K2);
    }
    AppendBeatIfSpaced(F, M, K2);
  } else if (I > M + 0.3 * K) {
    AppendBeatIfSpaced(F, M, K);
  }
}

void AppendAlways(std::vector<double>& F, const SalienceBeatPosInfo& p) {
  if (!AppendBeatIfSpaced(F, p.time, p.beatPeriod)) F.push_back(p.time);
}

}  // namespace

bool AppendBeatIfSpaced(std::vector<double>& times, double t, double period) {
  if (!times.empty()) {
    const double d = t - times.back();
    if (!(0.7 * period <= d && d <= 1.5 * period)) return false;
  }
  times.push_back(t);
  return true;
}

bool AppendEarlierBeatIfSpaced(std::vector<double>& times, double t, double period) {
  if (!times.empty()) {
    const double d = times.back() - t;
    if (!(0.7 * period <= d && d <= 1.5 * period)) return false;
  }
  times.push_back(t);
  return true;
}

void CreateBeatListFromSalienceBeatPositions(const std::vector<SalienceBeatPosInfo>& pos, double phaseTolerance,
                                             double startTime, double endTime, std::vector<MetroBeat>& beats) {
  if (pos.size() < 2) return;
  const std::vector<std::size_t> anchors = Anchors(pos, phaseTolerance);
  std::vector<double> F;
  F.reserve(pos.size() / 2);

  // Between anchors.
  for (std::size_t a = 0; a + 1 < anchors.size(); ++a) {
    const SalienceBeatPosInfo& p = pos[anchors[a]];
    const SalienceBeatPosInfo& r = pos[anchors[a + 1]];
    AppendAlways(F, p);
    const double f = p.beatPhase > 0.5 ? 2 : 1;
    double I = p.time + (f - p.beatPhase) * p.beatPeriod;
    double G = p.beatPeriod;
    if (std::abs(I - r.time) < 0.3 * p.beatPeriod) continue;
    for (std::size_t k = anchors[a] + 1; k < anchors[a + 1]; ++k) WalkForward(F, I, G, pos[k]);
    CloseGap(F, I, G, r);
  }
  const SalienceBeatPosInfo& last = pos[anchors.back()];
  AppendAlways(F, last);

  // After the last anchor.
  double J = last.time + last.beatPeriod;
  double I = last.beatPeriod;
  for (std::size_t k = anchors.back() + 1; k < pos.size(); ++k) WalkForward(F, J, I, pos[k]);

  // Before the first anchor, backwards.
  const SalienceBeatPosInfo& first = pos[anchors.front()];
  std::vector<double> B;
  B.reserve(first.beatPeriod > 0 ? std::size_t(std::max(0.0, std::ceil(pos.front().time / pos.front().beatPeriod))) : 0);
  double K = first.time - first.beatPeriod;
  double Jb = first.beatPeriod;
  for (std::size_t k = anchors.front(); k-- > 0;) {
    const SalienceBeatPosInfo& s = pos[k];
    const double L = s.beatPeriod;
    const double M = NextBeat(s);
    const double S = PreviousBeat(s);
    bool stays = false;
    if (K == M) {
      stays = true;
    } else if (std::abs(K - M) < 0.3 * L) {
      AppendEarlierBeatIfSpaced(B, (K + M) / 2, L);
    } else if (K - M > 0.7 * L) {
      const double N = (L + Jb) / 2;
      if (Steps(N)) {
        for (; K > M + 0.7 * L; K -= N) AppendEarlierBeatIfSpaced(B, K, N);
      }
      AppendEarlierBeatIfSpaced(B, M, N);
    } else if (K - M >= 0.3 * L) {
      AppendEarlierBeatIfSpaced(B, K, L);
      AppendEarlierBeatIfSpaced(B, M, L);
    }
    if (!stays) K = S;
    Jb = L;
  }

  // Back to the start; a beat less than 10 ms before it moves onto it.
  if (!F.empty()) {
    const double P0 = pos.front().beatPeriod;
    const double E = B.empty() ? F.front() : B.back();
    if (Steps(P0)) {
      for (long n = 1;; ++n) {
        const double m = E - n * P0;
        if (!(m > startTime - 0.01)) break;
        AppendEarlierBeatIfSpaced(B, std::max(m, startTime), P0);
      }
    }
  }
  // On to the end.
  const double P1 = pos.back().beatPeriod;
  if (Steps(P1) && !F.empty()) {
    const double from = F.back();
    for (long n = 1;; ++n) {
      const double x = from + n * P1;
      if (!(x < endTime)) break;
      AppendBeatIfSpaced(F, x, P1);
    }
  }

  beats.clear();
  beats.reserve(B.size() + F.size());
  for (auto it = B.rbegin(); it != B.rend(); ++it) beats.emplace_back(*it, -1.0, 1.0);
  for (double t : F) beats.emplace_back(t, -1.0, 1.0);
}
