/*
 * Stitches the chord network's window outputs into one run of rows for the song. For each window,
 * collect checks the mask's length against the number of segments, copies the chord and key rows
 * out of the output, and then cuts the last stored window and the new one at a common segment so
 * that they meet without overlap. The three collected lists grow together: entry i of each belongs
 * to the same window, with as many rows as segment starts. The output is checked before the lists
 * are touched. Windows must come in song order, because just the last stored one is trimmed.
 */
#include "kit/machine_learning/chords/output_collector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>

namespace CWMachineLearning {
namespace {

// Batch 0 of a [1, rows, columns] output as a block of its first `rows` rows.
ShapedArray FirstRows(const std::shared_ptr<kit::ml::MultiArray>& array, std::int64_t rows, const char* name) {
  // More rows than asked for are accepted and the surplus is ignored. Fewer would make the copy
  // below read past the batch.
  if (!array || array->shape().size() != 3 || array->shape()[0] < 1 || array->shape()[1] < rows)
    throw kit::ml::ModelError(std::string("chord network output \"") + name + "\" is not [1, rows, classes] with " +
                              std::to_string(rows) + " rows");
  const std::int64_t columns = array->shape()[2];
  ShapedArray block;
  block.shape = {rows, columns};
  // Batch 0 lies first in row-major order, so its leading rows are one contiguous stretch: 3 rows
  // of 4 columns are the first 12 floats.
  block.scalars.assign(array->data(), array->data() + rows * columns);
  return block;
}

// The mask's sum as 32-bit floats in index order, truncated.
std::int64_t MaskLength(const std::shared_ptr<kit::ml::MultiArray>& mask) {
  if (!mask || mask->shape().empty() || mask->shape()[0] < 1)
    throw kit::ml::ModelError("chord network output \"mask\" is missing or empty");
  // Elements of one batch: a [2, 100] mask holds 200 values, of which the first 100 are summed.
  const std::size_t batch = mask->count() / static_cast<std::size_t>(mask->shape()[0]);
  float sum = 0.0f;
  for (std::size_t i = 0; i < batch; ++i) sum += mask->data()[i];
  // A sum that is not a count cannot match any segment count.
  if (!std::isfinite(sum) || std::fabs(sum) >= 9.2e18f) return std::numeric_limits<std::int64_t>::min();
  // The bound above keeps this cast within the 64-bit range. A sum of 11.9 gives 11.
  return static_cast<std::int64_t>(sum);
}

}  // namespace

ShapedArray ShapedArray::rowRange(std::int64_t first, std::int64_t last) const {
  ShapedArray out;
  out.shape = {last - first, columns()};
  // Row r starts at scalar r * columns, so rows [2, 5) of a block 4 wide are scalars 8 to 19. The
  // caller must keep 0 <= first <= last <= rows(), as nothing is checked here.
  out.scalars.assign(scalars.begin() + first * columns(), scalars.begin() + last * columns());
  return out;
}

ChordAnalysisError::ChordAnalysisError(std::int64_t maskLength, std::int64_t segmentationLength)
    : std::runtime_error("Mask length (" + std::to_string(maskLength) + ") does not match segmentation indices count (" +
                         std::to_string(segmentationLength) + ")"),
      maskLength_(maskLength),
      segmentationLength_(segmentationLength) {}

ModelOutputCollector::ModelOutputCollector(std::int64_t, std::int64_t overlapPostprocessing,
                                           std::int64_t windowSizePostprocessing)
    : overlapPostprocessing(overlapPostprocessing), windowSizePostprocessing(windowSizePostprocessing) {}

void ModelOutputCollector::collect(const ChordModelOutput& output, const std::vector<std::int64_t>& segmentationIndices) {
  std::vector<std::int64_t> segments = segmentationIndices;
  // The last boundary ends the final segment and starts none: boundaries 0, 10, 20 describe the
  // segments starting at 0 and 10.
  if (!segments.empty()) segments.pop_back();
  const auto count = static_cast<std::int64_t>(segments.size());
  const std::int64_t maskLength = MaskLength(output.mask());
  if (maskLength != count) {
    // stderr: the chord tool's standard output is the timeline.
    std::fprintf(stderr,
                 "❌ CRITICAL ERROR: Mask length mismatch!\n   Expected maskLength (%lld) to equal segmentationIndices "
                 "count (%lld)\n   This indicates a serious issue with model output or segmentation processing.\n",
                 static_cast<long long>(maskLength), static_cast<long long>(count));
    throw ChordAnalysisError(maskLength, count);
  }
  ShapedArray chords = FirstRows(output.chord_type(), count, "chord_type");
  ShapedArray keys = FirstRows(output.key(), count, "key");

  // The first window is stored whole. It is stored even with zero segments, so isEmpty() turns
  // false after any successful call.
  if (collectedRawChordData.empty()) {
    collectedRawChordData.push_back(std::move(chords));
    collectedRawKeyData.push_back(std::move(keys));
    collectedSegmentationIndices.push_back(std::move(segments));
    return;
  }

  const std::vector<std::int64_t>& previous = collectedSegmentationIndices.back();
  std::vector<std::int64_t> common;
  // set_intersection relies on both lists being in ascending order.
  std::set_intersection(previous.begin(), previous.end(), segments.begin(), segments.end(), std::back_inserter(common));
  std::int64_t c = 0, d = 0;
  if (common.empty()) {
    // No shared segment: keep the earlier window whole and add only what lies after it.
    c = static_cast<std::int64_t>(previous.size());
    const std::int64_t last = previous.empty() ? std::numeric_limits<std::int64_t>::min() : previous.back();
    // Segments starting at or before the last kept one are skipped: after 10, 20 a window of 15,
    // 25 adds just 25. An empty earlier window skips nothing that starts above the smallest
    // integer.
    d = std::upper_bound(segments.begin(), segments.end(), last) - segments.begin();
  } else {
    // Cutting in the middle of the overlap keeps rows from both windows away from their edges.
    // With previous 10, 20, 30, 40, 50 and segments 30, 40, 50, 60 the common starts are 30, 40,
    // 50, so s is 40, c is 3 and d is 1: the earlier window keeps 10 to 30 and the new one adds 40
    // to 60.
    const std::int64_t s = common[common.size() / 2];
    c = std::find(previous.begin(), previous.end(), s) - previous.begin();
    d = std::find(segments.begin(), segments.end(), s) - segments.begin();
  }
  // The same c and d cut the chords, keys and segment starts, which keeps row i of each on the
  // same segment. previous points into collectedSegmentationIndices and must not be used after the
  // emplace_back below, which may reallocate.
  collectedRawChordData.back() = collectedRawChordData.back().rowRange(0, c);
  collectedRawChordData.push_back(chords.rowRange(d, chords.rows()));
  collectedRawKeyData.back() = collectedRawKeyData.back().rowRange(0, c);
  collectedRawKeyData.push_back(keys.rowRange(d, keys.rows()));
  collectedSegmentationIndices.back().resize(static_cast<std::size_t>(c));
  collectedSegmentationIndices.emplace_back(segments.begin() + d, segments.end());
}

}  // namespace CWMachineLearning
