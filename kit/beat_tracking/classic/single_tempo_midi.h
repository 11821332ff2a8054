#pragma once
// One constant tempo and beat grid for a list of MIDI notes: each note
// becomes a small triangular pulse on a 128-frames-per-second onset curve,
// which the constant-tempo analyser reads as its spike source.
#include <cstdint>
#include <vector>

#include "kit/analysis/framework/data_sources.h"
#include "kit/analysis/framework/ring_buffer.h"
#include "kit/export.h"
#include "kit/result_model/metro_result.h"

template <class Note>
class MetroAnalysisSpikeDataSource;

// The pulse curve of a note list, drawn on demand. One channel at 128 frames
// per second; every note draws the same 12-frame triangle with its peak six
// frames after the pulse's start, overlapping pulses combining by maximum.
template <>
class CW_EXPORT MetroAnalysisSpikeDataSource<MetroNote> : public MetroAnalysisDataSource {
 public:
  static constexpr double kFrameRate = 128.0;
  static constexpr long kKernelLength = 12;

  // `notes` in time order; the source lasts trunc(length x 128) frames.
  MetroAnalysisSpikeDataSource(std::vector<MetroNote> notes, double length);

  double FrameRate() const override { return frameRate; }
  std::int64_t NumFrames() const override { return numFrames; }
  int NumChannels() const override { return 1; }
  // Frames [first, first + count) of the curve (count values set, the part
  // past the end 0); returns the frames inside the source. Notes earlier
  // than the first frame's time are not drawn.
  std::int64_t Read(float* destination, std::int64_t first, std::int64_t count) override;

  std::vector<MetroNote> notes;
  std::int64_t numFrames;
  float frameRate = static_cast<float>(kFrameRate);
  float kernel[kKernelLength];
};

// The constant-tempo result of the notes over `length` seconds: tempo, beat
// grid, 4/4, the notes as onsets (weight = note weight) and the first
// downbeat. The empty result for no notes or a length not above 0.
CW_EXPORT CMetroResult SingleTempoAnalysisMIDI(const std::vector<MetroNote>& notes, double length);
