#pragma once
// Where a packaged network model came from, read from a JSON document.
#include <stdexcept>
#include <string>
#include <string_view>

#include "kit/export.h"

namespace CWMachineLearning {

class CW_EXPORT ResourceMetadataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decode-only value. Copied freely; no identity or equality of its own.
struct CW_EXPORT CLAPResourceMetadata {
  std::string modelVersion;
  std::string repositoryUrl;
  std::string commitHash;
  std::string exportScript;

  // From a JSON object holding the four keys (exact case) with string values,
  // read in field order; other members are ignored. Throws
  // ResourceMetadataError naming the first field that is missing or not a
  // string (null included), or saying that the text is not a JSON object.
  static CLAPResourceMetadata decode(std::string_view json_text);
};

}  // namespace CWMachineLearning
