#pragma once
// The chord and key recogniser's public face: the analyzer protocol with its one
// asynchronous method, the real analyzer (one network window of 60 s after
// another, stitched, decoded and spelled), a fixed-answer analyzer, and the
// factory that holds the process-wide analyzer. The binding by name exports the
// factory as "CWMachineLearning.HarmonicAnalyzerFactory" (`shared`, `setShared:`)
// and its analyzers with
// `analyzeWithFile:beatPositions:downBeatPositions:progressHandler:completionHandler:`.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/export.h"
#include "kit/machine_learning/chords/harmonic_result.h"

namespace CWMachineLearning {

// A fraction of the work done, 0.0 to 1.0. May be called from any thread.
using ProgressHandler = std::function<void(double fraction)>;
// Exactly once per call, on a pool thread: the results and no error, or no
// results and the error's description.
using CompletionHandler =
    std::function<void(std::optional<std::vector<HarmonicResult>> results, std::optional<std::string> error)>;

class CW_EXPORT HarmonicAnalyzerProtocol {
 public:
  virtual ~HarmonicAnalyzerProtocol();
  // Returns at once; the work runs as a task on the dispatch layer's global
  // queue. `progressHandler` may be empty.
  virtual void analyzeWithFile(const std::filesystem::path& file, std::vector<double> beatPositions,
                               std::vector<double> downBeatPositions, ProgressHandler progressHandler,
                               CompletionHandler completionHandler) = 0;
};

// The real analyzer. Results: at most one key result first (at 0.0), then the
// chord changes in time order. Empty beats complete at once with no results.
class CW_EXPORT HarmonicAnalyzer : public HarmonicAnalyzerProtocol {
 public:
  void analyzeWithFile(const std::filesystem::path& file, std::vector<double> beatPositions,
                       std::vector<double> downBeatPositions, ProgressHandler progressHandler,
                       CompletionHandler completionHandler) override;

  // The whole analysis on the calling thread. Throws kit::ml::ModelError (network
  // missing, failing to load or to predict), ChordAnalysisError (a window's row
  // count) and std::invalid_argument for positions that are not finite or too
  // large for a frame index. An unreadable file gives no results.
  static std::vector<HarmonicResult> runAnalysis(const std::filesystem::path& file, std::vector<double> beats,
                                                 std::vector<double> downbeats, const ProgressHandler& progress);
};

// Ignores its arguments: reports 1.0, then completes with (chord "C" 0.0), (key "C" 0.0).
class CW_EXPORT HarmonicAnalyzerDummy : public HarmonicAnalyzerProtocol {
 public:
  void analyzeWithFile(const std::filesystem::path& file, std::vector<double> beatPositions,
                       std::vector<double> downBeatPositions, ProgressHandler progressHandler,
                       CompletionHandler completionHandler) override;
};

class CW_EXPORT HarmonicAnalyzerFactory {
 public:
  // The installed analyzer; a HarmonicAnalyzer until something else is set. The
  // default is made once, at the first read or write. Thread-safe.
  static std::shared_ptr<HarmonicAnalyzerProtocol> shared();
  static void setShared(std::shared_ptr<HarmonicAnalyzerProtocol> analyzer);
};

// ---- the driver's helpers ----

// Keeps the first value and each later one at least 0.1 s above the last kept.
CW_EXPORT std::vector<double> deduplicatePositions(const std::vector<double>& positions);
// Splits every gap longer than `maxGap` (the one from 0.0 to the first value
// too) into 2^k equal parts; 0.0 itself is never added.
CW_EXPORT std::vector<double> subdividePositions(const std::vector<double>& positions, double maxGap = 2.0);
// Inserts `count` evenly spaced points between neighbouring values.
CW_EXPORT std::vector<double> interpolatePositions(std::int64_t count, const std::vector<double>& positions);
// The frames f with start <= f <= end, each minus start.
CW_EXPORT std::vector<std::int64_t> framesInWindow(const std::vector<std::int64_t>& frames, std::int64_t start,
                                                   std::int64_t end);
// Rows of `length` floats, 1.0 at the listed indices: [1, length] for one list,
// [1, 2, length] for two (the first in row 0). Out-of-range entries mark nothing.
CW_EXPORT std::vector<float> makeFrameMask(const std::vector<std::int64_t>& first,
                                           const std::vector<std::int64_t>* second, std::int64_t length);
// The nearest output frame of each time (halves away from zero).
CW_EXPORT std::vector<std::int64_t> framesOfPositions(const std::vector<double>& positions, double hopSeconds);

}  // namespace CWMachineLearning
