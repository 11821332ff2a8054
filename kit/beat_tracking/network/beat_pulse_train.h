#pragma once
// A template signal for tempo and phase matching: +1 on every beat frame of a
// tempo and lag, -0.05 halfway between beats, -0.01 elsewhere. A re-positioning
// rewrites only the frames the old and new pulses touch. The constant-tempo
// detector uses the pulse frames alone (PulseFrames) for its many candidates.
// One thread at a time.
#include <iosfwd>
#include <vector>

#include "kit/export.h"

class CW_EXPORT CMetroBeatPulseTrain {
 public:
  struct Spike {
    int frame = 0;
    float value = 0;  // 1 for a beat, offbeatValue halfway between beats
  };

  int framesPerSecond = 100;
  int length = 0;  // frames
  float baseValue = -0.01f;
  float offbeatValue = -0.05f;
  double tempo = 0;          // BPM
  double framesPerBeat = 0;  // framesPerSecond x 60 / tempo, not rounded
  double lag = 0;            // frame of the first beat; may be negative or fractional
  std::vector<float> train;  // `length` values; a frame with several pulses keeps the last

  // A tempo at or below 0 (or not finite) has no beat period: the train then
  // holds no pulses.
  CMetroBeatPulseTrain(int length, double tempo, double lag, int framesPerSecond);

  // Places the pulses of the current tempo and lag (positions rounded to the
  // nearest frame, halves away from zero; only frames in [0, length)), in
  // place of the ones held: Reset first when the train shows pulses.
  void UpdateSpikes();
  // Writes the pulses into the train: the beats, then the off-beats.
  void CreateTrain();
  // Puts the base value back on every pulse frame and forgets the pulses.
  void Reset();
  void SetLag(double lag);
  void SetTempo(double tempo);
  // framesPerBeat x (the train . x) / length, for at least `length` values of x:
  // comparable across tempi.
  float Correlate(const float* x) const;
  unsigned int NumBeatSpikes() const;
  // The beat pulses ascending, then the off-beat pulses ascending.
  std::vector<Spike> Spikes() const;
  std::vector<Spike> GetPositiveSpikes() const;
  // "Spikes: " and one "frame: value" line per pulse, on standard output.
  void Print() const;
  void Print(std::ostream& os) const;

  // The frames of one pulse series: start + k x framesPerBeat for k = 0, 1, ...
  // rounded (halves away from zero), those in [0, length), ascending.
  static void PulseFrames(double start, double framesPerBeat, int length, std::vector<int>& frames);

 private:
  std::vector<int> beatFrames_, offbeatFrames_;
};
