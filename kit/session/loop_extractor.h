#pragma once
// Loop extraction from an audio file: the loop extraction strategy
// (loop_extraction.h) run over a time range of the file in a synchronous
// analysis session, with the loop points handed back in file time, snapped
// to the beats of the given analysis.
//
// The file is read in blocks of 131072 frames mixed to mono, on the caller's
// thread, which also runs the analysis. The progress callback runs on a
// notifier thread of its own, in order: 0.8 x the session's fraction while
// the analysis runs, then 1.0 once it has finished; setting *keepGoing to
// false stops the reading before its next block and the call then answers no
// loop points. Every callback has returned when the call returns.
//
// No error is reported: no beat analysis, a file without frames, too little
// memory for the analysis, a cancellation or no loop found all give an
// empty list.
#include <cstdint>
#include <functional>
#include <vector>

#include "kit/export.h"
#include "kit/file_access/file_ref.h"
#include "kit/file_access/url.h"
#include "kit/metre/loop_search.h"
#include "kit/result_model/metro_result.h"
#include "kit/session/result_object.h"

// Seconds in a file.
struct MetroTimeRange {
  double start = 0;
  double end = 0;
};

// (fraction done 0 .. 1, keepGoing: true on entry; false asks to stop).
using LoopExtractorProgress = std::function<void(float fraction, bool* keepGoing)>;

class CW_EXPORT LoopExtractor {
 public:
  enum Type : std::int32_t { kTypeDefault = 0 };

  virtual ~LoopExtractor();
  // Loop points of `range` of the file at `url`, given the beat analysis of
  // the whole file; empty without `beats` (the file is then not read).
  virtual std::vector<MetroLoopPoint> AnalyzeAudioFile(const kit::UrlRef& url, MetroTimeRange range,
                                                       const CWMetroResult* beats, LoopExtractorMode mode,
                                                       const LoopExtractorProgress& progress) = 0;

  // A new MetroLoopExtractor, owned by the caller, whatever the type.
  static LoopExtractor* CreateLoopExtractor(Type type);
};

class CW_EXPORT MetroLoopExtractor : public LoopExtractor {
 public:
  // The hop the range is quantised to: 1024 frames.
  static constexpr std::int64_t kHopFrames = 1024;
  // Frames read per block.
  static constexpr std::int64_t kBlockFrames = 131072;

  std::vector<MetroLoopPoint> AnalyzeAudioFile(const kit::UrlRef& url, MetroTimeRange range, const CWMetroResult* beats,
                                               LoopExtractorMode mode, const LoopExtractorProgress& progress) override;

  // The work of AnalyzeAudioFile; `beats` is read, not changed. Considers
  // loudness (the level ratio test) and never accepts overlapping loops.
  std::vector<MetroLoopPoint> extractLoopPoints(const CFileRef& file, MetroTimeRange range, const CMetroResult& beats,
                                                LoopExtractorMode mode, const LoopExtractorProgress& progress);

  // Both ends moved down to a whole number of hops of 1024 / sampleRate
  // seconds (in single precision).
  static MetroTimeRange QuantizedRange(MetroTimeRange range, std::int64_t sampleRate);
  // A copy of `beats` whose beat list keeps the beats within `range` (both
  // ends included), moved by -range.start; its downbeat and signatures move
  // along, so that its bars start on the same beats.
  static CMetroResult BeatsWithinRange(const CMetroResult& beats, MetroTimeRange range);
};
