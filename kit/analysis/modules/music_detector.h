#pragma once
// CMetroModuleMusicDetector ("MusicDetector", output module): gives the
// analysed audio to CWDSP's music analysis and records where music starts and
// ends, how sure the start is and whether a tuning gesture was seen, telling
// its delegate after each change (eventType says which). Positions are input
// frames since the last Prepare; -1 is unknown.
//
// A start is told twice in a row: first as a confidence of 100 (eventType 3),
// then as the start itself (eventType 1). With detection off the whole signal
// counts as music: a start at 0 on the first block, an end at the end of the
// input on the last.
//
// Reads blocks of exactly 4096 frames (a shorter last one). Threads: the
// analyser's thread only; the delegate is called on it, synchronously.
#include <cstdint>

#include "kit/analysis/framework/metro_base.h"
#include "kit/analysis/framework/rb_modules.h"
#include "kit/export.h"
#include "kit/dsp/music_analysis.h"

class CW_EXPORT CMetroModuleMusicDetector : public CMetroRBOutputModule<float>, public CMetroBase {
 public:
  enum EventType : std::int32_t {
    kEventNone = 0,
    kEventMusicStarted = 1,
    kEventMusicEnded = 2,
    kEventStartConfidence = 3,
    kEventTuningGesture = 4,
  };

  CMetroModuleMusicDetector();
  ~CMetroModuleMusicDetector() override;

  // Initialises the analysis with sampleRate and the tuning-gesture switch;
  // forgets every position.
  void Prepare() override;
  std::int64_t MinReadChunkSize() const override { return kBlock; }
  std::int64_t MaxReadChunkSize() const override { return kBlock; }
  // Consumes all `frames`; updates the state and tells the delegate.
  std::int64_t ProcessBlock(const float* samples, std::int64_t frames, int dimensions, std::int64_t stride,
                            bool last) override;

  float LongTermRMSDb() const { return analysis.LongTermRMSDb(); }
  float LongTermPeakDb() const { return analysis.LongTermPeakDb(); }

  static constexpr std::int64_t kBlock = 4096;

  Delegate* delegate = nullptr;  // the owner; not owned, none until it sets itself
  CWDSPMusicAnalysis analysis;
  bool detectionEnabled = true;
  bool tuningGestureEnabled = true;
  double sampleRate = 44100.0;  // set by the owner before Initialize
  std::int32_t eventType = kEventNone;
  float startConfidence = 0.0f;
  std::int64_t musicStart = -1;
  std::int64_t musicEnd = -1;
  std::int64_t cutPosition = -1;    // musicEnd plus the analysis's safety delay
  std::int64_t firstMusicEnd = -1;  // the first musicEnd since Prepare

 private:
  void Notify();
};
