#pragma once
// Triangular filter banks over spectrum frames.
//
// CMetroModuleSpectrumFilter (frame/hop module, name "SpecFilter") reduces
// each frame of inputBinCount bins to bandCount band values, one dot product
// per band over the bins under its triangle, optionally compressed to
// ln(1 + lambda x). Prepare turns the frequency list into triangles by one of
// three conventions:
//   0 neighbour-edge: each centre's edges lie towards its neighbours (scaled
//     by overlapFactor); weights fall from 1 at the centre to 0.05 at the edges;
//   1 edge-list: band i takes entries i, i + 1, i + 2 as left edge, centre and
//     right edge (bandCount + 2 entries); weights 0 at the edges;
//   2 bin-index: the frequencies become bins, duplicates dropped, and band j
//     spans distinct bins j .. j + 2 (bandCount = distinct bins - 2).
// Normalisation per triangle: none, bandwidth (x 2 / (right - left), in Hz)
// or weight sum (1 / count each when the sum is 0).
//
// A bank that cannot be built from its settings (fewer than two centres in
// convention 0, fewer than bandCount + 2 entries in convention 1, fewer than
// two distinct bins in convention 2, no input bins) is refused: Prepare keeps
// the previous bank and writes one log line. The setters and initialisers
// refuse such values as they are given. bandCount always equals the number of
// triangles after Prepare.
// Threads: the analyser's thread only (see rb_modules.h).
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "kit/analysis/framework/metro_base.h"
#include "kit/analysis/framework/rb_modules.h"
#include "kit/export.h"

namespace kit {
class Dict;
}

class CW_EXPORT CMetroModuleSpectrumFilter : public CMetroRBToRBHoppingModule<float, float>, public CMetroBase {
 public:
  enum NormalizationMode : std::int32_t {
    kNormalizationNone = 0,
    normalizeAccordingToBandwith = 1,
    normalizeAccordingToWeightSum = 2,
  };

  // One band: weight i applies to input bin firstBin + i.
  struct CW_EXPORT Triangle {
    float centerFrequency = 0;
    std::size_t firstBin = 0;
    std::vector<float> weights;

    // Edges and centre in Hz over bins of (maximum - minimum) / binCount Hz
    // from `minimum`; bins outside the input range are left out.
    // Weights 1 at the centre, 0.05 at the edges.
    void Setup(float left, float centre, float right, float minimum, float maximum, std::int64_t binCount,
               NormalizationMode mode);
    // Weights 1 at the centre, 0 at the edges.
    void SetupLibR(float left, float centre, float right, float minimum, float maximum, std::int64_t binCount,
                   NormalizationMode mode);
    // Bins a <= b <= c: rising from 0 at a, 1 at b, falling to 1 / (c - b) at
    // c - 1; bin c gets none. Only the weight-sum mode applies.
    void SetupMM(std::int64_t a, std::int64_t b, std::int64_t c, NormalizationMode mode);
    // "Triangle:", the bin range and centre, the weights in parentheses, an
    // empty line.
    void Trace(std::ostream& out) const;
  };

  CMetroModuleSpectrumFilter();
  ~CMetroModuleSpectrumFilter() override;

  std::int64_t FrameSize() const override;
  std::int64_t HopSize() const override;
  std::int64_t OutputFrameSize() const override { return bandCount; }
  // Builds the triangles from the list (see above).
  void Prepare() override;
  // One frame of input row 0 into bandCount values of output row 0.
  void ProcessBlock(const float* input, int dimensions, std::int64_t inputStride, float* output,
                    std::int64_t outputStride, bool last) override;

  // Refused (previous kept, one log line) for no bins or an empty range.
  bool SetInputParams(float minimumFrequency, float maximumFrequency, std::int64_t binCount);
  // Copies and sorts the list; bandCount = count. Refused for fewer than one frequency.
  bool SetCenterFrequencies(const float* frequencies, int count, float overlap);
  // Convention and normalisation stay; overlapFactor 1. Refused for count < 2.
  bool InitializeMel(float minimum, float maximum, int count);
  // Convention 1, bandwidth normalisation, count + 2 mel edges. Refused for count < 1.
  bool InitializeMelLibR(float minimum, float maximum, int count);
  // Convention 2, weight-sum normalisation. Refused for bands per octave < 1
  // or a minimum or reference not above 0.
  bool InitializeMelMM(float minimum, float maximum, float reference, int bandsPerOctave);
  // steps x (high - low + 1) note frequencies; convention and normalisation
  // stay. Refused for steps < 1 or high < low.
  bool InitializeMidi(int lowNote, int highNote, int stepsPerSemitone);
  // Convention 1, bandwidth normalisation, bands centred on the notes (their
  // edges on the neighbouring steps). Refused as InitializeMidi.
  bool InitializeMidiLibR(int lowNote, int highNote, int stepsPerSemitone);

  // "logTransform" and "lambda", in the layout of detail/params_text.h.
  std::string ParamsJSON(int indent) const;
  // "logTransform" and "lambda"; a missing key reads as false or 0.
  void InitWithJSONDictionary(const kit::Dict& dictionary);

  const std::vector<Triangle>& Triangles() const { return triangles_; }

  float inputMinFrequency = 0;  // Hz of input bin 0
  float inputMaxFrequency = 0;  // Hz at the end of the input bin range
  std::int64_t inputBinCount = 0;
  std::vector<float> centerFrequencies;  // Hz; the 88 piano keys at first
  float overlapFactor = 1.0f;            // edge scale of convention 0
  std::int64_t bandCount = 88;
  double inputTimeOffset = 0;  // seconds to the centre of the first input frame (carried for the owner)
  double inputFramePeriod = 0;  // seconds between input frames (carried for the owner)
  bool logTransform = false;
  float lambda = 1.0f;
  std::int32_t filterbankType = 0;
  NormalizationMode normalizationMode = kNormalizationNone;

 private:
  // Empty when the settings make a bank, else why not.
  std::string BankProblem(std::vector<std::int64_t>& distinctBins) const;

  // The triangles' weights one after another, for the per-frame dot products.
  struct PackedBand {
    std::size_t firstBin, offset, count;
  };
  void Pack();

  std::vector<Triangle> triangles_;
  std::vector<PackedBand> packedBands_;
  std::vector<float> packedWeights_;
};

// Frequency lists. Each returns `output`, or when it is null a new[] array
// owned by the caller.

// n frequencies evenly spaced on 1125 ln(1 + f / 700) from minimum to maximum
// inclusive (n >= 2; n = 1 gives the minimum).
CW_EXPORT float* CreateMelCenterFreqs(float minimum, float maximum, int n, float* output);
// n + 2 edge frequencies evenly spaced on the mel scale (linear below 1 kHz) from minimum to
// maximum inclusive, in single precision: entry i is band i's left edge,
// i + 1 its centre, i + 2 its right edge.
CW_EXPORT float* CreateMelCenterFreqsLibR(float minimum, float maximum, int n, float* output);
// reference x 2^(i / bandsPerOctave) strictly between minimum and maximum, ascending.
CW_EXPORT std::vector<float> CreateMelCenterFreqsMM(float minimum, float maximum, float reference,
                                                    int bandsPerOctave);
// steps x (high - low + 1) frequencies 440 x 2^((low + k / steps - 69) / 12).
CW_EXPORT float* CreateMidiCenterFreqs(int lowNote, int highNote, int stepsPerSemitone, float* output);
