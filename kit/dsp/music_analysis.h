#pragma once
// CWDSPMusicAnalysis: tells where music starts and ends in a stream of
// samples, with a level gate and hysteresis over 20 ms windows.
//
// - Start (state 1): the level stays at or above -45 dBFS for 100 ms; the
//   change position is the first of those windows less a 50 ms pre-roll (so it
//   can be negative near the stream's start).
// - Start confidence (state 3): one second after a start (or later, once a
//   quiet stretch is over), the share of the windows since the start above
//   -45 dBFS, as a percentage (MusicStartConfidence).
// - End (state 2): after music, the level stays below -55 dBFS for 500 ms;
//   the change position is the first quiet window.
// - End into a quiet tail (state 5): the level stays above that gate but more
//   than 40 dB below the loudest window since the start for 2 s (room noise,
//   hiss); the change position is the first such window.
// - Tuning gesture (state 6): with SetTuningGesture(true), a sound that ends
//   less than 1.5 s after its start is taken for tuning, not music, and is
//   reported as state 6 instead of an end.
// SafetyDelayAfterEndForCutting is 250 ms of frames. Long-term RMS and peak
// run over every sample since their last reset.
//
// Process reports at most one change per call (a second one waits for the
// next call). Not thread-safe: one thread at a time. Nothing throws but
// allocation.
#include <cstdint>
#include <deque>

#include "kit/export.h"

class CW_EXPORT CWDSPMusicAnalysis {
 public:
  enum State : int {
    kNoMusic = 0,
    kMusicStarted = 1,
    kMusicEnded = 2,
    kStartConfidence = 3,
    kMusicFaded = 5,
    kTuningGesture = 6,
  };

  // Rate in Hz (values <= 0 count as 44,100); forgets everything.
  void Initialize(float sampleRate);
  void SetTuningGesture(bool enabled) { tuningGesture_ = enabled; }
  // Nonzero when this call reports a change (read State and StateChangePos).
  int Process(const float* samples, std::int64_t count);

  int State() const { return state_; }
  // Frame of the reported change, counted from Initialize.
  std::int64_t StateChangePos() const { return changePos_; }
  std::int64_t SafetyDelayAfterEndForCutting() const;
  float MusicStartConfidence() const { return confidence_; }

  void ResetLongTermPeak() { peak_ = 0; }
  void ResetLongTermRMS() {
    squareSum_ = 0;
    squareCount_ = 0;
  }
  // dB of full scale; -200 before any sample.
  float LongTermRMSDb() const;
  float LongTermPeakDb() const;

 private:
  struct Event {
    int state;
    std::int64_t position;
    float confidence;
  };
  void EndWindow();

  double rate_ = 44100;
  std::int64_t window_ = 882;
  bool tuningGesture_ = false;

  // The window being filled.
  std::int64_t windowStart_ = 0;
  std::int64_t windowFill_ = 0;
  double windowSum_ = 0;
  std::int64_t position_ = 0;

  bool music_ = false;
  std::int64_t loudRun_ = 0;        // windows in a row at or above the start level
  std::int64_t loudRunStart_ = 0;
  std::int64_t quietRun_ = 0;       // windows in a row below the end level
  std::int64_t quietRunStart_ = 0;
  std::int64_t tailRun_ = 0;        // windows in a row far below the loudest one
  std::int64_t tailRunStart_ = 0;
  double loudestDb_ = -200;         // loudest window since the start
  std::int64_t musicStart_ = 0;     // first loud window of the current music
  std::int64_t windowsSinceStart_ = 0;
  std::int64_t loudSinceStart_ = 0;
  bool confidenceReported_ = false;

  std::deque<Event> pending_;
  bool reported_ = false;  // the front event went out with the last call
  int state_ = kNoMusic;
  std::int64_t changePos_ = 0;
  float confidence_ = 0;

  double peak_ = 0;
  double squareSum_ = 0;
  std::int64_t squareCount_ = 0;
};
