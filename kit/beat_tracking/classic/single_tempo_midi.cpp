/*
 * Turns a note list into a pulse curve and runs the constant-tempo analyser over it. The
 * constructor builds the triangular kernel once, and Read paints it into the requested frame
 * range, so the full curve is never stored. The notes go in a second time, as weighted onsets,
 * after the analysis has run.
 */
#include "kit/beat_tracking/classic/single_tempo_midi.h"

#include <algorithm>
#include <cmath>

#include "kit/beat_tracking/classic/const_tempo_analyzer.h"
#include "kit/result_model/downbeat_iterator.h"

MetroAnalysisSpikeDataSource<MetroNote>::MetroAnalysisSpikeDataSource(std::vector<MetroNote> notes_, double length)
    : notes(std::move(notes_)), numFrames(static_cast<std::int64_t>(length * kFrameRate)) {
  for (long j = 0; j < kKernelLength; ++j) {
    // Gives 0 at j = 0, 1 at j = 6 and 1/6 at j = 11.
    const long rise = j <= 6 ? j : kKernelLength - j;
    kernel[j] = static_cast<float>(rise) / 6.0f;
  }
}

std::int64_t MetroAnalysisSpikeDataSource<MetroNote>::Read(float* destination, std::int64_t first,
                                                           std::int64_t count) {
  if (count <= 0) return 0;
  std::fill_n(destination, count, 0.0f);
  const std::int64_t last = std::min(numFrames, first + count);
  const double from = static_cast<double>(first) / frameRate;
  auto note = LowerBoundOfTime(notes.begin(), notes.end(), from);
  for (; note != notes.end(); ++note) {
    // A note at 1.0 s starts at 122 and peaks at 128; one at 0 s starts at -6, so it shows from
    // its peak on.
    const auto start = static_cast<std::int64_t>(note->time * kFrameRate - 6);
    if (start >= last) break;
    for (long j = 0; j < kKernelLength; ++j) {
      const std::int64_t frame = start + j;
      if (frame < first || frame >= last) continue;
      float& value = destination[frame - first];
      value = std::max(value, kernel[j]);
    }
  }
  return std::max<std::int64_t>(last - first, 0);
}

CMetroResult SingleTempoAnalysisMIDI(const std::vector<MetroNote>& notes, double length) {
  // Written as !(length > 0) so that a NaN length is refused too.
  if (notes.empty() || !(length > 0)) return CMetroResult::EMPTY;
  MetroAnalysisSpikeDataSource<MetroNote> spikes(notes, length);
  CMetroConstTempoAnalyzer analyzer;
  analyzer.result = CMetroResult(0, false);
  analyzer.relevantSource.SetOriginalDataSource(&spikes);
  analyzer.PrepareForSpikeDataSource();
  analyzer.Analyze();
  std::vector<MetroBeat> onsets;
  onsets.reserve(notes.size());
  for (const MetroNote& n : notes) onsets.emplace_back(n.time, -1, n.weight);
  analyzer.CreateFinalResultWithOnsets(onsets);
  return analyzer.result;
}
