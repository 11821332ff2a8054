#include "kit/beat_tracking/network/beat_pulse_train.h"

#include <algorithm>
#include <cmath>
#include <iostream>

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

}  // namespace

void CMetroBeatPulseTrain::UpdateSpikes() { AddSpikes(false); }

void CMetroBeatPulseTrain::AddSpikes(bool write) {
  // Without a positive, finite period there are no beat positions to generate.
  if (!(tempo > 0) || !std::isfinite(framesPerBeat) || !(framesPerBeat > 0)) {
    numBeatSpikes = 0;
    return;
  }
  // Positions advance by the exact period; only the stored frame is rounded.
  // Written at once, the pulses land in the order CreateTrain writes them.
  const auto add = [&](double start, float value) {
    for (long k = 0;; ++k) {
      const double frame = RoundFrame(start + static_cast<double>(k) * framesPerBeat);
      if (!(frame < length)) break;
      if (frame >= 0) {
        spikes.push_back({static_cast<int>(frame), value});
        if (write) train[static_cast<std::size_t>(frame)] = value;
      }
    }
  };
  add(lag, 1.0f);
  numBeatSpikes = static_cast<unsigned int>(spikes.size());
  add(lag + 0.5 * framesPerBeat, offbeatValue);
}

void CMetroBeatPulseTrain::CreateTrain() {
  for (const Spike& s : spikes)
    if (s.frame >= 0 && s.frame < length) train[static_cast<std::size_t>(s.frame)] = s.value;
}

void CMetroBeatPulseTrain::Reset() {
  for (const Spike& s : spikes)
    if (s.frame >= 0 && s.frame < length) train[static_cast<std::size_t>(s.frame)] = baseValue;
  spikes.clear();
  numBeatSpikes = 0;
}

void CMetroBeatPulseTrain::SetLag(double value) {
  Reset();
  lag = value;
  AddSpikes(true);
}

void CMetroBeatPulseTrain::SetTempo(double value) {
  Reset();
  tempo = value;
  framesPerBeat = static_cast<double>(framesPerSecond) * 60.0 / value;
  AddSpikes(true);
}

float CMetroBeatPulseTrain::Correlate(const float* x) const {
  float dot = 0.0f;
  for (std::size_t i = 0; i < train.size(); ++i) dot += train[i] * x[i];
  return static_cast<float>(framesPerBeat * static_cast<double>(dot) / static_cast<double>(length));
}

std::vector<CMetroBeatPulseTrain::Spike> CMetroBeatPulseTrain::GetPositiveSpikes() const {
  std::vector<Spike> out;
  std::copy_if(spikes.begin(), spikes.end(), std::back_inserter(out), [](const Spike& s) { return s.value > 0; });
  return out;
}

void CMetroBeatPulseTrain::Print() const { Print(std::cout); }

void CMetroBeatPulseTrain::Print(std::ostream& os) const {
  os << "Spikes: " << std::endl;
  for (const Spike& s : spikes) os << s.frame << ": " << s.value << std::endl;
}
