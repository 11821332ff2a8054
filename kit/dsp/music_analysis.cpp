/*
 * Sums squared samples into short windows and lets a small state machine judge each full window by
 * its level. Process feeds the sums and calls EndWindow, which updates the run counters and queues
 * events in pending_. Process then hands out the front event and removes it on the following call.
 * Initialize has to come first when the rate is not 44,100 Hz, since all durations are derived
 * from it.
 */
#include "kit/dsp/music_analysis.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kWindowSeconds = 0.02;
constexpr double kStartDb = -45.0;
constexpr double kEndDb = -55.0;
constexpr double kStartHoldSeconds = 0.1;
constexpr double kPreRollSeconds = 0.05;
constexpr double kEndHoldSeconds = 0.5;
constexpr double kTailDb = 40.0;
constexpr double kTailHoldSeconds = 2.0;
constexpr double kConfidenceSeconds = 1.0;
constexpr double kTuningSeconds = 1.5;
constexpr double kSafetyDelaySeconds = 0.25;

// Rounds a duration to whole windows, at least one. At 44,100 Hz with windows of 882 frames, 0.1 s
// is 5 windows and 0.5 s is 25.
std::int64_t Windows(double seconds, std::int64_t window, double rate) {
  return std::max<std::int64_t>(1, std::llround(seconds * rate / double(window)));
}

// Takes a mean square, hence the factor 10; zero power gets -200 instead of minus infinity.
float Db(double power) { return power > 0 ? static_cast<float>(10.0 * std::log10(power)) : -200.0f; }

}  // namespace

void CWDSPMusicAnalysis::Initialize(float sampleRate) {
  // The assignment below resets every field, so the setting is carried across it and may be made
  // before Initialize.
  const bool tuning = tuningGesture_;
  *this = CWDSPMusicAnalysis();
  tuningGesture_ = tuning;
  rate_ = sampleRate > 0 ? double(sampleRate) : 44100.0;
  window_ = std::max<std::int64_t>(1, std::llround(kWindowSeconds * rate_));
}

int CWDSPMusicAnalysis::Process(const float* samples, std::int64_t count) {
  if (reported_) {
    pending_.pop_front();
    reported_ = false;
  }
  // A null pointer adds no frames and does not move the position, so such a call only fetches a
  // waiting change.
  if (samples != nullptr) {
    for (std::int64_t i = 0; i < count; ++i) {
      const double x = samples[i];
      windowSum_ += x * x;
      squareSum_ += x * x;
      peak_ = std::max(peak_, std::abs(x));
      // Must advance before EndWindow, which takes position_ as the start of the next window.
      ++position_;
      if (++windowFill_ == window_) EndWindow();
    }
    squareCount_ += std::max<std::int64_t>(count, 0);
  }
  if (pending_.empty()) return 0;
  const Event& e = pending_.front();
  state_ = e.state;
  changePos_ = e.position;
  if (e.state == kStartConfidence) confidence_ = e.confidence;
  reported_ = true;
  return 1;
}

void CWDSPMusicAnalysis::EndWindow() {
  const double level = Db(windowSum_ / double(window_));
  const std::int64_t start = windowStart_;
  windowStart_ = position_;
  windowFill_ = 0;
  windowSum_ = 0;

  if (!music_) {
    if (level >= kStartDb) {
      if (loudRun_++ == 0) loudRunStart_ = start;
    } else {
      loudRun_ = 0;
    }
    if (loudRun_ >= Windows(kStartHoldSeconds, window_, rate_)) {
      music_ = true;
      musicStart_ = loudRunStart_;
      // The windows that proved the start count too: with 5 of them, 45 more make up the second
      // before the confidence.
      windowsSinceStart_ = loudRun_;
      loudSinceStart_ = loudRun_;
      confidenceReported_ = false;
      quietRun_ = tailRun_ = 0;
      loudestDb_ = level;
      pending_.push_back({kMusicStarted, loudRunStart_ - std::llround(kPreRollSeconds * rate_), 0});
    }
    return;
  }

  ++windowsSinceStart_;
  if (level >= kStartDb) ++loudSinceStart_;
  // A level between the two gates breaks a quiet run without counting as loud, so a brief dip does
  // not end the music.
  if (level < kEndDb) {
    if (quietRun_++ == 0) quietRunStart_ = start;
  } else {
    quietRun_ = 0;
  }
  // Quiet and tail runs exclude each other, as a window below the end gate resets the tail run.
  // With the loudest window at -9 dB, the tail lies between -55 and -49 dB.
  if (level >= kEndDb && level < loudestDb_ - kTailDb) {
    if (tailRun_++ == 0) tailRunStart_ = start;
  } else {
    tailRun_ = 0;
  }
  loudestDb_ = std::max(loudestDb_, level);
  // The confidence is told once, a second after the start, while the sound lasts.
  if (!confidenceReported_ && quietRun_ == 0 && windowsSinceStart_ >= Windows(kConfidenceSeconds, window_, rate_)) {
    confidenceReported_ = true;
    const float confidence = static_cast<float>(100.0 * double(loudSinceStart_) / double(windowsSinceStart_));
    pending_.push_back({kStartConfidence, start, confidence});
  }
  const bool ended = quietRun_ >= Windows(kEndHoldSeconds, window_, rate_);
  const bool faded = tailRun_ >= Windows(kTailHoldSeconds, window_, rate_);
  if (!ended && !faded) return;

  music_ = false;
  loudRun_ = 0;
  const std::int64_t end = ended ? quietRunStart_ : tailRunStart_;
  // Measured from the first loud window, without the pre-roll.
  const bool tuning = tuningGesture_ && end - musicStart_ < std::llround(kTuningSeconds * rate_);
  pending_.push_back({tuning ? kTuningGesture : ended ? kMusicEnded : kMusicFaded, end, 0});
}

std::int64_t CWDSPMusicAnalysis::SafetyDelayAfterEndForCutting() const {
  return std::llround(kSafetyDelaySeconds * rate_);
}

float CWDSPMusicAnalysis::LongTermRMSDb() const {
  return squareCount_ > 0 ? Db(squareSum_ / double(squareCount_)) : -200.0f;
}

float CWDSPMusicAnalysis::LongTermPeakDb() const {
  return peak_ > 0 ? static_cast<float>(20.0 * std::log10(peak_)) : -200.0f;
}
