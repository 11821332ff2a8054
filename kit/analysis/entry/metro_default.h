#pragma once
// Ready-made analysis calls of the framework (MetroDefault). This build holds
// the single-tempo results and the memory estimates a caller checks before an
// onset analysis or a loop extraction; the beat-tracking, hybrid, MIDI and
// onset entry points are not built yet.
#include <cstdint>
#include <memory>

#include "kit/analysis/session/result_object.h"
#include "kit/export.h"

namespace MetroDefault {

// A constant-tempo result of `duration` seconds: beats from 0 at `tempo` BPM,
// snapped to the nearest half BPM when within `tolerance` BPM of it.
CW_EXPORT std::shared_ptr<CWMetroResult> SingleTempoResult(double duration, double tempo, double tolerance);
// SingleTempoResult at beatCount x 60 / duration BPM.
CW_EXPORT std::shared_ptr<CWMetroResult> SingleTempoResultForBeatCount(double duration, std::int32_t beatCount,
                                                                       double tolerance);

// Bytes the onset analysis of `duration` seconds needs on this machine's
// active processors.
CW_EXPORT std::uint64_t OnsetsAnalysisMemoryNeeded(float duration);
// The same for `processors` active processors.
CW_EXPORT std::uint64_t OnsetsAnalysisMemoryNeeded(float duration, unsigned processors);
// Bytes a loop extraction of `duration` seconds needs.
CW_EXPORT std::uint64_t LoopExtractionMemoryNeeded(float duration);

}  // namespace MetroDefault
