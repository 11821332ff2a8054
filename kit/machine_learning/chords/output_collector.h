#pragma once
// ModelOutputCollector: gathers the chord network's rows window by window and
// stitches overlapping windows into one sequence with one row per segment of
// the song. Used by one analysis at a time; not locked.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/export.h"
#include "kit/machine_learning/chords/chord_model.h"

namespace CWMachineLearning {

// A block of rows of 32-bit floats, shape {rows, columns}, row-major.
struct CW_EXPORT ShapedArray {
  std::vector<std::int64_t> shape{0, 0};
  std::vector<float> scalars;

  std::int64_t rows() const { return shape[0]; }
  std::int64_t columns() const { return shape[1]; }
  // Rows [first, last) as a new block.
  ShapedArray rowRange(std::int64_t first, std::int64_t last) const;
};

// The one error of the chord pipeline: the network announced a different number
// of rows (mask length) than the window has segments.
class CW_EXPORT ChordAnalysisError : public std::runtime_error {
 public:
  ChordAnalysisError(std::int64_t maskLength, std::int64_t segmentationLength);
  std::int64_t maskLength() const { return maskLength_; }
  std::int64_t segmentationLength() const { return segmentationLength_; }

 private:
  std::int64_t maskLength_, segmentationLength_;
};

class CW_EXPORT ModelOutputCollector {
 public:
  // `overlap` is not kept; the other two are stored and not read.
  ModelOutputCollector(std::int64_t overlap, std::int64_t overlapPostprocessing, std::int64_t windowSizePostprocessing);

  // One window's output and its ascending absolute segment boundaries (the
  // window start first). Keeps one key row and one chord row per segment; from
  // the second window on, the earlier window keeps the segments before the
  // middle common index and this one the rest. Throws ChordAnalysisError (after
  // the failure lines on standard error) when the mask's sum, truncated, is not
  // the number of segments, and kit::ml::ModelError when a feature is missing
  // or shaped wrongly; a failed call changes nothing.
  void collect(const ChordModelOutput& output, const std::vector<std::int64_t>& segmentationIndices);

  bool isEmpty() const { return collectedRawChordData.empty(); }

  const std::int64_t overlapPostprocessing;
  const std::int64_t windowSizePostprocessing;
  std::vector<ShapedArray> collectedRawKeyData;
  std::vector<ShapedArray> collectedRawChordData;
  std::vector<std::vector<std::int64_t>> collectedSegmentationIndices;
};

}  // namespace CWMachineLearning
