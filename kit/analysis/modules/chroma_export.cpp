/*
 * Folds a note-spaced spectrum into twelve pitch-class sums, and writes spectrum rows as
 * comma-separated text. The chroma setters fix the frame layout from which Prepare sizes its
 * buffers and by which ProcessBlock indexes, so a change of layout needs Prepare again before the
 * next frame. The exporter's Prepare opens the stream and restarts the row count, and ProcessBlock
 * then appends whole rows.
 */
#include "kit/analysis/modules/chroma_export.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

// ---- Chroma ----

CMetroModuleChroma::CMetroModuleChroma() : CMetroBase("Chroma Streaming") {}
CMetroModuleChroma::~CMetroModuleChroma() = default;

void CMetroModuleChroma::SetInputMidiRange(std::uint32_t lowest, std::uint32_t highest, std::uint32_t bins) {
  lowestNote = lowest;
  notes = highest - lowest + 1;
  binsPerNote = bins;
  // A count of 0 means that no folded range was set yet, so the whole input is taken.
  if (chromaCount == 0) {
    chromaLow = lowest;
    chromaCount = notes;
  } else if (chromaLow < lowest) {
    // The last folded note stays where it was: 48..83 with an input now starting at 50 keeps 48 +
    // 36 - 50 = 34 notes.
    chromaCount = chromaLow + chromaCount - lowest;
    chromaLow = lowest;
  }
  if (chromaLow + chromaCount - 1 > highest) chromaCount = highest - chromaLow + 1;
}

void CMetroModuleChroma::SetMidiRangeForChromaCalculation(std::uint32_t low, std::uint32_t high) {
  chromaLow = std::max(lowestNote, low);
  // Uses the chromaLow just set, so the two lines cannot be swapped.
  chromaCount = std::min(lowestNote + notes - 1, high) - chromaLow + 1;
}

void CMetroModuleChroma::Prepare() {
  const std::int64_t n = FrameSize();
  scratch_.Resize(n);
  weights_.Resize(n);
  for (std::int64_t i = 0; i < n; ++i) {
    // The integer division gives all bins of one note the same weight.
    const float m = static_cast<float>(lowestNote + static_cast<std::uint32_t>(i / binsPerNote));
    weights_[i] = std::exp((m - 60.0f) * (m - 60.0f) * -0.0022222223f);
  }
}

void CMetroModuleChroma::ProcessBlock(const float* input, int, std::int64_t, float* output, std::int64_t, bool) {
  std::fill_n(output, 12, 0.0f);
  const std::int64_t n = FrameSize();
  float peak = 0;
  for (std::int64_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(input[i]));
  // The output is already zero here, and going on would divide by the peak in the log step.
  if (peak == 0) return;
  for (std::int64_t i = 0; i < n; ++i) {
    float v = input[i];
    if (squareInput) v *= v;
    // The peak is that of the raw input, even when v has been squared.
    if (logCompression) v = static_cast<float>(std::log(double(v) * logFactor / peak + 1));
    if (applyWeights) v *= weights_[i];
    scratch_[i] = v;
  }
  std::uint32_t pitch = chromaLow % 12;
  for (std::uint32_t k = 0; k < chromaCount; ++k) {
    // Skips the input notes below the folded range: with lowestNote 36, chromaLow 64 and 2 bins
    // per note, folding starts at bin 56.
    const std::int64_t first = std::int64_t{chromaLow - lowestNote + k} * binsPerNote;
    for (std::uint32_t b = 0; b < binsPerNote; ++b) output[pitch] += scratch_[first + b];
    pitch = (pitch + 1) % 12;
  }
  float sum = 0;
  for (int p = 0; p < 12; ++p) sum += output[p];
  if (normalize && sum != 0)
    for (int p = 0; p < 12; ++p) output[p] *= 1 / sum;
  if (quantize) {
    for (int p = 0; p < 12; ++p) {
      const float v = output[p];
      output[p] = v >= 0.4f ? 1.0f : v >= 0.2f ? 0.75f : v >= 0.1f ? 0.5f : v >= 0.05f ? 0.25f : 0.0f;
    }
  }
}

// ---- Spectrum export ----

CMetroModuleExportSpectrum::RowFormatter::~RowFormatter() = default;

CMetroModuleExportSpectrum::CMetroModuleExportSpectrum() : CMetroBase("SpectrumExport") {}
CMetroModuleExportSpectrum::~CMetroModuleExportSpectrum() = default;

void CMetroModuleExportSpectrum::Prepare() {
  const std::filesystem::path folder = std::filesystem::path(filePath).parent_path();
  std::error_code ignored;
  if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
  OpenFileStream();
  rowCounter = 0;
}

void CMetroModuleExportSpectrum::OpenFileStream() {
  if (stream.is_open()) stream.close();
  stream.clear();
  stream.open(filePath, std::ios::out | std::ios::trunc);
  stream.precision(12);
  // Each name brings its own comma, as each value does in AppendDataRow, so header and rows keep
  // the same number of columns with or without a formatter.
  for (std::int64_t i = 0; i < valuesPerRow; ++i) stream << "Spec" << i << ",";
  if (rowFormatter != nullptr) rowFormatter->WriteHeader(stream);
  stream << "\n";
}

void CMetroModuleExportSpectrum::AppendDataRow(const float* row) {
  for (std::int64_t i = 0; i < valuesPerRow; ++i) stream << row[i] << ",";
  if (rowFormatter != nullptr)
    rowFormatter->WriteRow(stream, timeOffset + framePeriod * static_cast<double>(rowCounter), timeOffset,
                           framePeriod);
  stream << "\n";
  ++rowCounter;
}

void CMetroModuleExportSpectrum::CloseFileStream() {
  if (stream.is_open()) stream.close();
}

std::int64_t CMetroModuleExportSpectrum::ProcessBlock(const float* input, std::int64_t frames, int, std::int64_t,
                                                      bool last) {
  // An incomplete row is left unconsumed: 5 values at 2 per row write 2 rows and return 4.
  const std::int64_t rows = valuesPerRow > 0 ? frames / valuesPerRow : 0;
  for (std::int64_t r = 0; r < rows; ++r) AppendDataRow(input + r * valuesPerRow);
  const std::int64_t consumed = rows * valuesPerRow;
  if (last && consumed == frames) CloseFileStream();
  return consumed;
}
