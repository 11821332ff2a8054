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

void CMetroBeatPulseTrain::UpdateSpikes() {
  // Without a positive, finite period there are no beat positions to generate.
  if (!(tempo > 0) || !std::isfinite(framesPerBeat) || !(framesPerBeat > 0)) {
    numBeatSpikes = 0;
    return;
  }
  // Positions advance by the exact period; only the stored frame is rounded.
  const auto add = [&](double start, float value) {
    for (long k = 0;; ++k) {
      const double frame = std::round(start + static_cast<double>(k) * framesPerBeat);
      if (!(frame < length)) break;
      if (frame >= 0) spikes.push_back({static_cast<int>(frame), value});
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
