#pragma once
// Two modules for owners that need them: a chroma vector per frame folded from
// a note-spaced spectrum, and a writer of every frame it reads as one line of
// a comma-separated text file (for inspecting features). Threads: the
// analyser's thread only (see rb_modules.h).
#include <cstdint>
#include <fstream>
#include <string>

#include "kit/analysis/framework/metro_base.h"
#include "kit/analysis/framework/rb_modules.h"
#include "kit/analysis/modules/detail/aligned_floats.h"
#include "kit/export.h"

// Frames of `notes` x `binsPerNote` values (bin b of note k, MIDI note
// lowestNote + k, at k x binsPerNote + b) in, 12 pitch-class values out (0 = C).
class CW_EXPORT CMetroModuleChroma : public CMetroRBToRBHoppingModule<float, float>, public CMetroBase {
 public:
  CMetroModuleChroma();
  ~CMetroModuleChroma() override;

  std::int64_t FrameSize() const override { return std::int64_t{notes} * binsPerNote; }
  std::int64_t HopSize() const override { return std::int64_t{notes} * binsPerNote; }
  std::int64_t OutputFrameSize() const override { return 12; }
  // The note weights: a Gaussian over the MIDI scale centred on note 60 (15 semitones wide).
  void Prepare() override;
  // Square, compress (ln(1 + v x logFactor / peak)), weight, fold, normalise
  // to sum 1, quantise, as the flags say; a silent frame gives 12 zeros.
  void ProcessBlock(const float* input, int dimensions, std::int64_t inputStride, float* output,
                    std::int64_t outputStride, bool last) override;

  // The input's notes lowest..highest; the folded range is kept inside it (the
  // whole input when none was set).
  void SetInputMidiRange(std::uint32_t lowest, std::uint32_t highest, std::uint32_t bins);
  // The notes low..high of the input that are folded (the range must overlap the input).
  void SetMidiRangeForChromaCalculation(std::uint32_t low, std::uint32_t high);

  bool squareInput = false;
  bool normalize = true;
  bool logCompression = false;
  float logFactor = 10.0f;
  bool applyWeights = false;
  bool quantize = false;
  std::uint32_t lowestNote = 0;
  std::uint32_t notes = 0;
  std::uint32_t binsPerNote = 1;
  std::uint32_t chromaLow = 0;
  std::uint32_t chromaCount = 0;
  const float* NoteWeights() const { return weights_.data(); }

 private:
  metro_modules::AlignedFloats weights_;
  metro_modules::AlignedFloats scratch_;
};

class CW_EXPORT CMetroModuleExportSpectrum : public CMetroRBOutputModule<float>, public CMetroBase {
 public:
  // The owner's extra columns.
  class CW_EXPORT RowFormatter {
   public:
    virtual ~RowFormatter();
    virtual void WriteHeader(std::ostream& out) = 0;
    virtual void WriteRow(std::ostream& out, double time, double timeOffset, double framePeriod) = 0;
  };

  CMetroModuleExportSpectrum();
  ~CMetroModuleExportSpectrum() override;

  std::int64_t MinReadChunkSize() const override { return valuesPerRow > 0 ? valuesPerRow : 1; }
  // Creates the file's folder (failures ignored), opens the file and writes the header.
  void Prepare() override;
  // Whole rows only; closes the file after the last block once all was taken.
  std::int64_t ProcessBlock(const float* input, std::int64_t frames, int dimensions, std::int64_t stride,
                            bool last) override;

  // Truncates the file and writes "Spec0,Spec1,...," and the formatter's header.
  void OpenFileStream();
  // The values with 12 significant digits, each followed by ",", then the formatter's columns.
  void AppendDataRow(const float* row);
  void CloseFileStream();

  std::int64_t valuesPerRow = 0;
  double timeOffset = 0;   // seconds of row 0
  double framePeriod = 0;  // seconds between rows
  std::int64_t rowCounter = 0;
  // Set by owner code only, never from outside input: Prepare creates its folder.
  std::string filePath;
  RowFormatter* rowFormatter = nullptr;  // not owned; none: no extra columns
  std::ofstream stream;
};
