#pragma once
// The one result of the chord and key recogniser: a chord change or the song's
// key, with its text and its start in seconds. Immutable; a value, copied freely.
// The binding by name exports it as "CWMachineLearning.HarmonicResult" with the
// read-only properties `type`, `resultString` and `positionInSeconds`.
#include <cstdint>
#include <optional>
#include <string>

#include "kit/export.h"

namespace CWMachineLearning {

enum class HarmonicResultType : std::int64_t { chord = 0, key = 1 };

// The type of a raw value: 0 and 1 only, nothing for any other value.
CW_EXPORT std::optional<HarmonicResultType> HarmonicResultTypeFromRaw(std::int64_t raw);

class CW_EXPORT HarmonicResult {
 public:
  HarmonicResult(HarmonicResultType type, std::string resultString, double positionInSeconds)
      : type_(type), resultString_(std::move(resultString)), positionInSeconds_(positionInSeconds) {}

  HarmonicResultType type() const { return type_; }
  // The chord label or the key name.
  const std::string& resultString() const { return resultString_; }
  // Start of the chord in seconds from the start of the file; 0.0 for the key.
  double positionInSeconds() const { return positionInSeconds_; }

  bool operator==(const HarmonicResult&) const = default;

 private:
  HarmonicResultType type_;
  std::string resultString_;
  double positionInSeconds_;
};

}  // namespace CWMachineLearning
