/*
 * Feeds blocks to the music analysis and turns its state changes into recorded positions and
 * delegate calls. Prepare has to run before the first block, since it starts the analysis and
 * clears what an earlier stream left. ProcessBlock sets the fields first and then calls Notify,
 * which passes no context, so the delegate reads the event from the module. With detection off the
 * analysis is bypassed.
 */
#include "kit/analysis/modules/music_detector.h"

#include <algorithm>

CMetroModuleMusicDetector::CMetroModuleMusicDetector() : CMetroBase("MusicDetector") {}

CMetroModuleMusicDetector::~CMetroModuleMusicDetector() = default;

void CMetroModuleMusicDetector::Prepare() {
  analysis.Initialize(static_cast<float>(sampleRate));
  analysis.SetTuningGesture(tuningGestureEnabled);
  musicStart = musicEnd = cutPosition = firstMusicEnd = -1;
  eventType = kEventNone;
  startConfidence = 0.0f;
}

void CMetroModuleMusicDetector::Notify() {
  if (delegate != nullptr) delegate->NewResultsAvailable(this, nullptr);
}

std::int64_t CMetroModuleMusicDetector::ProcessBlock(const float* samples, std::int64_t frames, int /*dimensions*/,
                                                     std::int64_t /*stride*/, bool last) {
  if (!detectionEnabled) {
    if (musicStart == -1) {
      eventType = kEventMusicStarted;
      musicStart = 0;
      Notify();
    }
    // A last block of 1808 frames read at 8192 puts the end at 10000. A stream of one block
    // reports start and end in the same call.
    if (last && musicEnd == -1) {
      eventType = kEventMusicEnded;
      musicEnd = cutPosition = ReadPosition() + frames;
      if (firstMusicEnd == -1) firstMusicEnd = musicEnd;
      Notify();
    }
    return frames;
  }

  // Zero means the state did not change, so there is nothing to tell.
  if (analysis.Process(samples, frames) == 0) return frames;
  const std::int64_t position = analysis.StateChangePos();
  switch (analysis.State()) {
    case CWDSPMusicAnalysis::kMusicStarted:
      eventType = kEventStartConfidence;
      startConfidence = 100.0f;
      Notify();
      // The pre-roll can reach before the stream.
      musicStart = std::max<std::int64_t>(position, 0);
      analysis.ResetLongTermPeak();
      analysis.ResetLongTermRMS();
      eventType = kEventMusicStarted;
      break;
    case CWDSPMusicAnalysis::kMusicEnded:
    case CWDSPMusicAnalysis::kMusicFaded:
      musicEnd = position;
      cutPosition = position + analysis.SafetyDelayAfterEndForCutting();
      if (firstMusicEnd == -1) firstMusicEnd = musicEnd;
      eventType = kEventMusicEnded;
      break;
    case CWDSPMusicAnalysis::kStartConfidence:
      startConfidence = analysis.MusicStartConfidence();
      eventType = kEventStartConfidence;
      break;
    case CWDSPMusicAnalysis::kTuningGesture:
      // Clearing firstMusicEnd too lets the next end count as the first again.
      musicStart = musicEnd = cutPosition = firstMusicEnd = -1;
      eventType = kEventTuningGesture;
      startConfidence = 0.0f;
      break;
    default:
      return frames;
  }
  Notify();
  return frames;
}
