#pragma once
// CMetroModuleFilteredSpectrum ("Filtered Spectrum"): the spectral front end.
// A streaming STFT reads the owner's audio ring and writes spectra into a ring
// of its own, from which a filter bank writes band frames into the owner's
// output ring (one row, bandCount values per frame).
//
// Life: construct; configure `transform` and `filter` (or use the filter
// initialisers here); Setup once the rings exist (again after any change);
// then alternate writing audio with Process, or poll CanProcess. The end of
// the owner's input propagates: the transform zero-pads its last frame, ends
// the inner ring, and the filter drains it and ends the output.
//
// The network beat tracker's settings (UseBeatTrackerSettings) turn 44.1 kHz
// audio into 100 frames per second of 128 values ln(1 + sum of weight x
// |X(k)|^2) over a mel bank (linear below 1 kHz) from 27.5 Hz to 16 kHz, where X is the DFT
// of 2048 samples under a periodic Hann window; frame t starts at sample 441 t.
//
// Threads: the analyser's thread only; nothing allocates while processing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kit/analysis/framework/metro_base.h"
#include "kit/analysis/framework/ring_buffer.h"
#include "kit/analysis/modules/spectrum_filter.h"
#include "kit/analysis/modules/streaming_stft.h"
#include "kit/export.h"

namespace kit {
class Dict;
}

class CW_EXPORT CMetroModuleFilteredSpectrum : public CMetroBase {
 public:
  // A transform of spectrum length 8192, hop 882, log magnitudes, and the
  // filter's own defaults: every real owner sets its own.
  CMetroModuleFilteredSpectrum();
  ~CMetroModuleFilteredSpectrum() override;
  CMetroModuleFilteredSpectrum(const CMetroModuleFilteredSpectrum&) = delete;
  CMetroModuleFilteredSpectrum& operator=(const CMetroModuleFilteredSpectrum&) = delete;

  // Takes no key.
  int SetValueForKey(const char* key, const void* value) override;

  // The network beat tracker's front end (see above); Setup then at 44.1 kHz.
  void UseBeatTrackerSettings();

  // Sizes the inner ring (4 x 2^max(13, log2 spectrum length) values, so four
  // frames fit), gives the filter its input (bins, 0 .. rate / 2, the first
  // window's centre and the hop in seconds) and initialises both stages, which
  // resets all three rings.
  void Setup(CMultiDimRingBuffer<float>& input, CMultiDimRingBuffer<float>& output, double sampleRate);
  // The transform's frames as far as the inner ring has room, then the
  // filter's; repeat while CanProcess.
  void Process();
  // True when either stage could take a step now.
  bool CanProcess() const;
  // Moves the transform on by n input samples (never past the input's writers)
  // and the filter on by the whole frames of n / hop.
  void Skip(std::int64_t n);
  // Skip by everything the transform could read now.
  void SkipAll();

  // The filter's initialisers.
  bool InitializeMidiLibR(int lowNote, int highNote, int stepsPerSemitone);
  bool InitializeMidi(int lowNote, int highNote, int stepsPerSemitone);
  bool InitializeMel(float minimum, float maximum, int count);
  bool InitializeMelLibR(float minimum, float maximum, int count);
  bool InitializeMelMM(float minimum, float maximum, float reference, int bandsPerOctave);

  // {"FFT" : transform text, "Filter" : filter text}, the inner texts at indent + 4.
  std::string ParamsJSON(int indent) const;
  // The sub-dictionaries under "FFT" and "Filter" to the two stages.
  void InitWithJSONDictionary(const kit::Dict& dictionary);

  const CMultiDimRingBuffer<float>& InternalRing() const { return internalRing_; }
  double SampleRate() const { return sampleRate_; }

  CMetroModuleStreamingSTFFT transform;
  CMetroModuleSpectrumFilter filter;

 private:
  CMultiDimRingBuffer<float> internalRing_;
  double sampleRate_ = 0;
};

// A matrix of columns of equal length, each stored contiguously; the timing
// the wider kit keeps beside it is not needed here.
template <class T>
class CTimedMatrix {
 public:
  CTimedMatrix() = default;
  CTimedMatrix(std::size_t columnLength, std::size_t columns)
      : columnLength_(columnLength), columns_(columns), data_(columnLength * columns) {}

  std::size_t ColumnLength() const { return columnLength_; }
  std::size_t Columns() const { return columns_; }
  T* Column(std::size_t c) { return data_.data() + c * columnLength_; }
  const T* Column(std::size_t c) const { return data_.data() + c * columnLength_; }
  T* Data() { return data_.data(); }

 private:
  std::size_t columnLength_ = 0;
  std::size_t columns_ = 0;
  std::vector<T> data_;
};

// Divides each value of the column by the largest magnitude within `before`
// values before it and `after` after it (0 where that is 0); the first and
// last positions take the factor of the nearest full window. One linear pass.
// `work` holds the column length in floats, or null to allocate. A column
// shorter than the window, or a column beyond the matrix, stays as it is.
CW_EXPORT void SlidingWindowNormalizeColumn(CTimedMatrix<float>& matrix, std::size_t column, std::size_t before,
                                            std::size_t after, float* work);
