/*
 * Chains a streaming transform to a filter bank through an inner ring, and holds a separate
 * routine that normalises a matrix column by its sliding peak. Settings go to the two stages
 * first; Setup then sizes the inner ring from the spectrum length, joins the rings and initialises
 * the transform before the filter. After that, Process moves audio to spectra and spectra to
 * bands, while the skip functions move both read positions without losing frame alignment.
 */
#include "kit/analysis/modules/filtered_spectrum.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

#include "kit/analysis/modules/detail/stage_can_step.h"
#include "kit/platform/value.h"

using metro_modules::StageCanStep;

CMetroModuleFilteredSpectrum::CMetroModuleFilteredSpectrum()
    : CMetroBase("Filtered Spectrum"), transform(44100.0, 2048, 2, false, false, false, false) {
  transform.SetSpectrumLength(8192);
  transform.SetHopLength(882);
  transform.logMagnitude = true;
  transform.lambda = 1.0f;
  transform.magnitudeOutput = true;
  transform.phaseOutput = false;
}

CMetroModuleFilteredSpectrum::~CMetroModuleFilteredSpectrum() = default;

int CMetroModuleFilteredSpectrum::SetValueForKey(const char* /*key*/, const void* /*value*/) { return kKeyUnknown; }

void CMetroModuleFilteredSpectrum::UseBeatTrackerSettings() {
  // 1024 bins without zero padding mean a frame of 2048 samples, and a hop of 441 at 44.1 kHz
  // gives 100 frames per second.
  transform.SetSpectrumLength(1024);
  transform.SetHopLength(441);
  transform.zeroPaddingFraction = 0.0f;
  transform.windowType = CMetroModuleStreamingSTFFT::kWindowGeneralisedCosine;
  transform.windowParam = 0.5f;
  transform.windowEnabled = true;
  // Half the Hann window cancels the FFT's factor of 2.
  transform.scaleWindow = true;
  transform.windowScale = 0.5f;
  // The bank sums power, so the transform delivers squared magnitudes and takes no logarithm; the
  // filter takes it once, after the summing.
  transform.freqPowerSpec = true;
  transform.logMagnitude = false;
  transform.timeEnergy = false;
  transform.aWeighting = false;
  transform.magnitudeOutput = true;
  transform.phaseOutput = false;
  filter.InitializeMelLibR(27.5f, 16000.0f, 128);
  filter.overlapFactor = 1.0f;
  filter.logTransform = true;
  filter.lambda = 1.0f;
}

void CMetroModuleFilteredSpectrum::Setup(CMultiDimRingBuffer<float>& input, CMultiDimRingBuffer<float>& output,
                                         double sampleRate) {
  sampleRate_ = sampleRate;
  const std::int32_t bins = transform.SpectrumLength();
  // This is the floor of log2: 1024 gives 10, which is raised to 13, so the ring holds 4 x 8192 =
  // 32768 values, or 32 spectra. At 16384 bins it gives 14 and 65536 values, exactly four spectra.
  const int log2Bins = std::bit_width(static_cast<std::uint32_t>(bins)) - 1;
  // The transform's Initialize would grow the tail to a frame less one anyway.
  internalRing_.Configure(std::int64_t{4} << std::max(13, log2Bins), 1, bins - 1);

  transform.sampleRate = sampleRate;
  transform.SetInputBuffer(&input);
  transform.SetOutputBuffer(&internalRing_);
  transform.Initialize();

  const double padding = 1.0 - static_cast<double>(transform.zeroPaddingFraction);
  // The centre of the first window, in whole samples before the division. Padding shortens the
  // part of the frame that holds audio, so a fraction of 0.5 halves the offset; with none, a 2048
  // frame gives 1024 / rate.
  filter.inputTimeOffset = std::trunc(static_cast<double>(transform.FftSize() / 2) * padding) / sampleRate;
  filter.inputFramePeriod = transform.HopLength() / sampleRate;
  filter.SetInputParams(0.0f, static_cast<float>(sampleRate / 2), bins);
  filter.SetInputBuffer(&internalRing_);
  filter.SetOutputBuffer(&output);
  filter.Initialize();
}

void CMetroModuleFilteredSpectrum::Process() {
  // The transform runs first so that the filter can use its new spectra in the same call. A full
  // inner ring or output can still leave work behind, hence the loop over CanProcess.
  transform.Process();
  filter.Process();
}

// Either stage is enough: spectra may still wait in the inner ring when the audio has run out, and
// the filter can free room for a blocked transform.
bool CMetroModuleFilteredSpectrum::CanProcess() const { return StageCanStep(transform) || StageCanStep(filter); }

void CMetroModuleFilteredSpectrum::Skip(std::int64_t n) {
  // The transform moves by the exact count, the filter by the quotient: with hop 441 and 1024
  // bins, 982 samples move it 2 x 1024 values. The remainder is not carried to the next call.
  transform.Skip(n);
  // Whole frames, so the filter stays aligned on frame starts.
  filter.Skip(n / transform.HopLength() * transform.SpectrumLength());
}

void CMetroModuleFilteredSpectrum::SkipAll() {
  // The ring pointer is the one Setup stored, so Setup has to come first.
  const CMultiDimRingBuffer<float>* input = transform.InputBuffer();
  Skip(input->MinWritePosition() - transform.ReadPosition());
}

bool CMetroModuleFilteredSpectrum::InitializeMidiLibR(int lowNote, int highNote, int stepsPerSemitone) {
  return filter.InitializeMidiLibR(lowNote, highNote, stepsPerSemitone);
}
bool CMetroModuleFilteredSpectrum::InitializeMidi(int lowNote, int highNote, int stepsPerSemitone) {
  return filter.InitializeMidi(lowNote, highNote, stepsPerSemitone);
}
bool CMetroModuleFilteredSpectrum::InitializeMel(float minimum, float maximum, int count) {
  return filter.InitializeMel(minimum, maximum, count);
}
bool CMetroModuleFilteredSpectrum::InitializeMelLibR(float minimum, float maximum, int count) {
  return filter.InitializeMelLibR(minimum, maximum, count);
}
bool CMetroModuleFilteredSpectrum::InitializeMelMM(float minimum, float maximum, float reference,
                                                   int bandsPerOctave) {
  return filter.InitializeMelMM(minimum, maximum, reference, bandsPerOctave);
}

std::string CMetroModuleFilteredSpectrum::ParamsJSON(int indent) const {
  const std::string pad(static_cast<std::size_t>(std::max(indent, 0)), ' ');
  // Keys are padded twice and braces once, so at indent 2 they stand at 4 and 2 spaces, and the
  // inner texts are asked for indent 6.
  return pad + "{\n" + pad + pad + "\"FFT\" : \n" + transform.ParamsJSON(indent + 4) + ",\n" + pad + pad +
         "\"Filter\" : \n" + filter.ParamsJSON(indent + 4) + "\n" + pad + "}";
}

void CMetroModuleFilteredSpectrum::InitWithJSONDictionary(const kit::Dict& dictionary) {
  // A missing part reads as an empty dictionary: its keys as 0 or false.
  static const kit::Dict kEmpty;
  auto part = [&dictionary](std::string_view key) -> const kit::Dict& {
    const kit::Value* value = dictionary.find(key);
    const kit::Dict* sub = value != nullptr ? value->as_dict() : nullptr;
    return sub != nullptr ? *sub : kEmpty;
  };
  transform.InitWithJSONDictionary(part("FFT"));
  filter.InitWithJSONDictionary(part("Filter"));
}

// ---- column normalisation ----------------------------------------------------------

void SlidingWindowNormalizeColumn(CTimedMatrix<float>& matrix, std::size_t column, std::size_t before,
                                  std::size_t after, float* work) {
  const std::size_t n = matrix.ColumnLength();
  const std::size_t w = before + after + 1;
  // Past this check n >= w >= 1, so the ring has a slot and at least one full window exists to
  // supply the factors at both ends.
  if (column >= matrix.Columns() || n < w) return;
  float* x = matrix.Column(column);
  std::vector<float> own;
  if (work == nullptr) {
    own.resize(n);
    work = own.data();
  }
  // Indices whose magnitudes fall from front to back, in a ring of w slots.
  std::vector<std::size_t> queue(w);
  std::size_t head = 0, count = 0;
  auto at = [&](std::size_t k) -> std::size_t& { return queue[(head + k) % w]; };
  for (std::size_t i = 0; i < n; ++i) {
    // The front leaves once it lies w or more behind the newest, before the
    // newest takes a slot.
    while (count > 0 && at(0) + w <= i) {
      head = (head + 1) % w;
      --count;
    }
    // Smaller or equal magnitudes at the back can no longer be a maximum, since the new value
    // outlasts them. Each index enters and leaves once, which keeps the pass linear.
    const float magnitude = std::fabs(x[i]);
    while (count > 0 && std::fabs(x[at(count - 1)]) <= magnitude) --count;
    at(count++) = i;
    if (i + 1 >= w) {
      const float m = std::fabs(x[at(0)]);
      // The window ending at i belongs to position i - after, so the loop fills positions before
      // to n - 1 - after. A zero peak gives factor 0 instead of a division by 0.
      work[i - after] = m == 0.0f ? 0.0f : 1.0f / m;
    }
  }
  std::fill(work, work + before, work[before]);
  std::fill(work + (n - after), work + n, work[n - 1 - after]);
  // Scaling waits until here because the pass compares unscaled magnitudes. For 1, -4, 2, 0, 3
  // with one neighbour each side, the factors are 1/4, 1/4, 1/4, 1/3, 1/3 and the result 0.25, -1,
  // 0.5, 0, 1.
  for (std::size_t j = 0; j < n; ++j) x[j] *= work[j];
}
