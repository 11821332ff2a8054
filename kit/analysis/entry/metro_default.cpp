/*
 * Turns a tempo or a beat count into a constant-tempo result, and estimates the bytes an onset
 * analysis or a loop extraction needs by arithmetic on duration and processor count; no state is
 * kept between calls.
 */
#include "kit/analysis/entry/metro_default.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "kit/result_model/metro_result.h"

namespace MetroDefault {

std::shared_ptr<CWMetroResult> SingleTempoResult(double duration, double tempo, double tolerance) {
  const double doubled = std::round(2 * tempo);
  // Both sides are in doubled BPM, hence twice the tolerance: 120.03 doubles to 240.06, which is
  // 0.06 from 240 and under 0.1, so the tempo becomes 120.
  if (std::abs(doubled - 2 * tempo) < 2 * tolerance) tempo = doubled / 2;
  CMetroResult result(duration, false);
  CreateSingleTempoMetroResult(result, tempo);
  return CWMetroResult::resultWithCMetroResult(result);
}

std::shared_ptr<CWMetroResult> SingleTempoResultForBeatCount(double duration, std::int32_t beatCount,
                                                             double tolerance) {
  return SingleTempoResult(duration, beatCount * 60.0 / duration, tolerance);
}

std::uint64_t OnsetsAnalysisMemoryNeeded(float duration) {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return OnsetsAnalysisMemoryNeeded(duration, online > 0 ? unsigned(online) : 1u);
}

std::uint64_t OnsetsAnalysisMemoryNeeded(float duration, unsigned processors) {
  // Spectra and activations grow with the duration (past five minutes at a
  // higher rate); each processor holds a prediction's buffers.
  const float d = duration;
  // The floor holds this term at 120,000 up to 600 s; 3000 s gives 2700 x 400 = 1,080,000.
  const auto spectra = static_cast<std::uint64_t>(std::max(d - 300.0f, 300.0f) * 400.0f);
  const auto activations = static_cast<std::uint64_t>(d * 288.0f);
  const auto perProcessor = static_cast<std::uint64_t>(float(processors) * 28800.0f);
  const auto networks = static_cast<std::uint64_t>(2.0 * processors * 1258291.2);
  return spectra + activations + perProcessor + networks + 11534336u;
}

std::uint64_t LoopExtractionMemoryNeeded(float duration) {
  // Whole minutes begun, counted with the single-precision 1/60.
  const float perSecond = 1.0f / 60.0f;
  const auto minutes = static_cast<std::uint64_t>(std::ceil(duration * perSecond));
  // The flat value equals 165150720 + 60 x 16700, so the estimate does not jump at the sixtieth
  // minute.
  if (minutes < 60) return 166152720u;
  return 165150720u + minutes * 16700u;
}

}  // namespace MetroDefault
