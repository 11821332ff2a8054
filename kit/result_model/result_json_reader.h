#pragma once
// Reading result JSON documents: the parse every stored-result reader shares,
// and the limits that keep a hostile document small. The readers themselves
// are CreateMetroResultWithJSONDictionary (metro_result.h, the result
// document and its older spellings) and
// CMetroResult::CreateMetroResultWithJSONDictionaryInternal (the second,
// foreign layout). Neither reports errors: what is missing takes its
// default, what holds another kind converts (kit/platform/json_convert.h).
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kit/export.h"
#include "kit/harmony/harmony.h"
#include "kit/result_model/metro_nodes.h"

// A duration that is not finite, negative or longer than this (48 h) reads
// as the empty result.
inline constexpr double kMaxResultDurationSeconds = 48.0 * 3600.0;
// Beats derived from a tempo curve, or fitted to the duration, stop at this
// many per second of the duration.
inline constexpr double kMaxBeatsPerSecondOfDuration = 20;
// JSON text nested deeper than this is refused before parsing.
inline constexpr int kMaxJsonNesting = 256;

// Parses JSON text (any value); none for text that is not JSON or nests
// deeper than kMaxJsonNesting. Thread-safe.
CW_EXPORT std::optional<nlohmann::json> ParseResultJson(std::string_view text);

// A chord as a ranked candidate: root and bass as pitch classes (-1 for none;
// bass 15 is none) and the chord-type code of its interval set: an exact
// match of the code table first, else the first of the sets 7, 9, 10, 0, 1, 2,
// 3, 5, 4, 6 that it contains, else -10. The undefined chord gives -1, -1, -1.
CW_EXPORT CMetroChordCandidate ReduceChordToCandidate(const CChordLite& chord, double confidence);
