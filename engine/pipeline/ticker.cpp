// Progress tickers: a straight line of progress while an outside program runs.
#include <sndfile.h>

#include <algorithm>
#include <iostream>

#include "detail/step_helpers.h"
#include "tb/pipeline.h"

namespace tb::pipeline {

// Climbs evenly until the estimate is used up, then stands still. With base 0.2, span 0.4 and 30
// of 60 seconds gone it gives 0.2 + 0.4 * 0.5 = 0.4, if TICKER_CAP allows.
double ticker_progress(const TickerCurve& curve, double elapsed_s, double estimated_s) {
  const double fraction = curve.base + curve.span * std::min(1.0, elapsed_s / estimated_s);
  return std::min(fraction, TICKER_CAP);
}

std::optional<double> audio_duration(const fs::path& audio) {
  SF_INFO info{};
  SNDFILE* file = sf_open(audio.c_str(), SFM_READ, &info);
  if (!file) return std::nullopt;
  sf_close(file);
  if (info.samplerate <= 0 || info.frames < 0) return std::nullopt;
  return static_cast<double>(info.frames) / static_cast<double>(info.samplerate);
}

double estimate_seconds(const TickerCurve& curve, const fs::path& audio) {
  const auto duration = audio_duration(audio);
  if (!duration) return curve.fallback_s;
  // A 180 s song with divisor 6 is estimated at 30 s, or at floor_s if that is longer.
  return std::max(curve.floor_s, *duration / curve.divisor);
}

ProgressTicker::ProgressTicker(const TickerCurve& curve, double estimated_s, engine::ProgressCallback publish,
                               std::chrono::milliseconds interval)
    : thread_(&ProgressTicker::loop, this, curve, estimated_s, std::move(publish), interval) {}

ProgressTicker::~ProgressTicker() { stop(); }

// May run twice, as it does when the destructor follows an explicit call: a joined thread is no
// longer joinable. The lock is released before the join, because the loop needs it to see done_.
void ProgressTicker::stop() {
  {
    std::lock_guard guard(lock_);
    done_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ProgressTicker::loop(TickerCurve curve, double estimated_s, engine::ProgressCallback publish,
                          std::chrono::milliseconds interval) {
  const auto start = std::chrono::steady_clock::now();
  try {
    for (;;) {
      {
        std::unique_lock guard(lock_);
        // The predicate ends the wait early on stop() and ignores spurious wakeups; only a full
        // interval leads to a tick. The lock is gone before publish runs, so a slow callback does
        // not hold it.
        if (wake_.wait_for(guard, interval, [this] { return done_; })) return;
      }
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      publish(curve.text, ticker_progress(curve, elapsed.count(), estimated_s), TICKER_STEP);
    }
  } catch (const std::exception& e) {
    // The step goes on without further ticks; only the log hears of it.
    std::cerr << "Progress ticker stopped: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "Progress ticker stopped" << std::endl;
  }
}

}  // namespace tb::pipeline
