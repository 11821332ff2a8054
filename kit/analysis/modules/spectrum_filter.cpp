/*
 * Turns a list of frequencies into a bank of weighted bands and applies it to spectrum frames. The
 * setters and initialisers only store settings, so Prepare has to run after them and before
 * ProcessBlock: it has BankProblem check the settings, fills triangles_ and lets Pack copy the
 * weights into one flat array. ProcessBlock reads that packed copy and the log settings, not the
 * triangles. bandCount ties the steps together: the setters write it, Prepare may change it and
 * OutputFrameSize reports it. The free functions at the end generate the frequency lists.
 */
#include "kit/analysis/modules/spectrum_filter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>

#include "kit/analysis/modules/detail/params_text.h"
#include "kit/dsp/vdsp.h"
#include "kit/platform/log.h"

namespace {

const kit::log::Logger& Log() {
  static const kit::log::Logger logger("CWMusicAnalysis", "SpecFilter");
  return logger;
}

// The frequency of a (fractional) MIDI note: 440 x 2^((note - 69) / 12).
double NoteFrequency(double note) { return 13.75 * std::exp2(note / 12.0 - 0.75); }

// A fresh array passes to the caller, who must release it with delete[].
float* OutputFor(float* output, int n) { return output != nullptr ? output : new float[static_cast<std::size_t>(n)]; }

// A float bin index held to [0, limit] before it becomes an integer.
std::int64_t BinIndex(float value, std::int64_t limit) {
  // The negated test also sends NaN to 0; converting NaN or an out-of-range float to an integer
  // would be undefined.
  if (!(value > 0.0f)) return 0;
  if (value >= static_cast<float>(limit)) return limit;
  return static_cast<std::int64_t>(value);
}

// Rescales one band's weights in place; left and right, in Hz, matter only to the bandwidth mode.
void Normalise(std::vector<float>& weights, float left, float right,
               CMetroModuleSpectrumFilter::NormalizationMode mode) {
  if (mode == CMetroModuleSpectrumFilter::normalizeAccordingToBandwith) {
    // A triangle of height 1 covers (right - left) / 2, so this factor brings its area to 1: edges
    // 200 Hz apart give 0.01.
    const float factor = 2.0f / (right - left);
    for (float& w : weights) w *= factor;
  } else if (mode == CMetroModuleSpectrumFilter::normalizeAccordingToWeightSum) {
    float sum = 0.0f;
    for (float w : weights) sum += w;
    // Happens when a triangle with zero edges fits between two bins. With bins at 0 and 100 Hz and
    // edges at 20 and 80, both bins clamp to an edge and weigh 0, so each gets 1/2 instead of a
    // division by 0.
    if (sum == 0.0f) {
      std::fill(weights.begin(), weights.end(), 1.0f / static_cast<float>(weights.size()));
    } else {
      for (float& w : weights) w /= sum;
    }
  }
}

// The bins under [left, right] and each one's frequency, clamped to the edges.
template <class Weight>
void Span(CMetroModuleSpectrumFilter::Triangle& t, float left, float centre, float right, float minimum,
          float maximum, std::int64_t binCount, Weight weight) {
  const float bw = (maximum - minimum) / static_cast<float>(binCount);
  // Rounding outwards takes in the bin on or just outside each edge. With 10 bins over 0 to 1000
  // Hz, edges 150 and 420 give bins 1 to 5; bin 1 is then weighed at 150 Hz and bin 5 at 420 Hz.
  const std::int64_t first = BinIndex(std::floor((left - minimum) / bw), binCount);
  // The last index stops at binCount - 1, so no weight reaches past the frame. A triangle wholly
  // above the input gets first = binCount and therefore no weights.
  const std::int64_t last = std::min(binCount - 1, BinIndex(std::ceil((right - minimum) / bw), binCount));
  t.centerFrequency = centre;
  t.firstBin = static_cast<std::size_t>(first);
  t.weights.clear();
  for (std::int64_t k = first; k <= last; ++k) {
    const float f = std::min(std::max(minimum + static_cast<float>(k) * bw, left), right);
    t.weights.push_back(weight(f));
  }
}

}  // namespace

// ---- triangles ---------------------------------------------------------------------

void CMetroModuleSpectrumFilter::Triangle::Setup(float left, float centre, float right, float minimum,
                                                 float maximum, std::int64_t binCount, NormalizationMode mode) {
  Span(*this, left, centre, right, minimum, maximum, binCount, [=](float f) {
    // Each side is scaled by its own width, so uneven edges still both end at 0.05. With 100, 200
    // and 400 Hz, 300 Hz weighs 1 - 0.95 x 100 / 200 = 0.525.
    const float side = f < centre ? centre - left : right - centre;
    return 1.0f - 0.95f * std::fabs(f - centre) / side;
  });
  Normalise(weights, left, right, mode);
}

void CMetroModuleSpectrumFilter::Triangle::SetupLibR(float left, float centre, float right, float minimum,
                                                     float maximum, std::int64_t binCount, NormalizationMode mode) {
  Span(*this, left, centre, right, minimum, maximum, binCount, [=](float f) {
    // A bin exactly on the centre takes the falling branch and gets (right - centre) / (right -
    // centre) = 1.
    return f < centre ? (f - left) / (centre - left) : (right - f) / (right - centre);
  });
  Normalise(weights, left, right, mode);
}

void CMetroModuleSpectrumFilter::Triangle::SetupMM(std::int64_t a, std::int64_t b, std::int64_t c,
                                                   NormalizationMode mode) {
  firstBin = static_cast<std::size_t>(a);
  weights.clear();
  // For bins 2, 5 and 7 the rising side gives 0, 1/3, 2/3 and the falling side 1, 1/2: c - a = 5
  // weights for bins 2 to 6.
  for (std::int64_t i = 0; i < b - a; ++i) weights.push_back(static_cast<float>(i) / static_cast<float>(b - a));
  for (std::int64_t d = c - b; d >= 1; --d) weights.push_back(static_cast<float>(d) / static_cast<float>(c - b));
  // The zero edges are placeholders: the weight-sum mode does not read them, and the bandwidth
  // mode, which would divide by their difference, is kept out here.
  if (mode == normalizeAccordingToWeightSum && !weights.empty()) Normalise(weights, 0.0f, 0.0f, mode);
}

void CMetroModuleSpectrumFilter::Triangle::Trace(std::ostream& out) const {
  out << "Triangle:\n[" << firstBin << ", " << firstBin + weights.size() << ") centre " << centerFrequency
      << " Hz\n(";
  for (std::size_t i = 0; i < weights.size(); ++i) out << (i > 0 ? ", " : "") << weights[i];
  out << ")\n\n";
}

// ---- module ------------------------------------------------------------------------

CMetroModuleSpectrumFilter::CMetroModuleSpectrumFilter() : CMetroBase("SpecFilter") {
  // The list must have its full size first, because the generator writes straight into its
  // storage. Notes 21 to 108 make 88 entries, matching the initial bandCount.
  centerFrequencies.resize(88);
  CreateMidiCenterFreqs(21, 108, 1, centerFrequencies.data());
}

CMetroModuleSpectrumFilter::~CMetroModuleSpectrumFilter() = default;

// At least one value per frame, so an unconfigured filter cannot spin in place.
std::int64_t CMetroModuleSpectrumFilter::FrameSize() const { return std::max<std::int64_t>(inputBinCount, 1); }
// The hop equals the frame size, so successive frames neither overlap nor leave a gap.
std::int64_t CMetroModuleSpectrumFilter::HopSize() const { return std::max<std::int64_t>(inputBinCount, 1); }

// Returns the reason as text, or an empty string when the bank can be built. Only convention 2
// fills distinctBins, which Prepare then reuses as its band corners.
std::string CMetroModuleSpectrumFilter::BankProblem(std::vector<std::int64_t>& distinctBins) const {
  char text[160];
  if (inputBinCount < 1) return "no input bins";
  if (!(inputMaxFrequency > inputMinFrequency)) return "an empty input frequency range";
  const auto listed = static_cast<std::int64_t>(centerFrequencies.size());
  switch (filterbankType) {
    case 0:
      // An outer band takes its missing edge from its one neighbour, so a single centre would
      // leave Prepare nothing to measure.
      if (bandCount < 2 || listed < bandCount) {
        std::snprintf(text, sizeof text, "%lld bands from %lld centres (convention 0 needs two or more)",
                      static_cast<long long>(bandCount), static_cast<long long>(listed));
        return text;
      }
      return {};
    case 1:
      if (bandCount < 0 || listed < bandCount + 2) {
        std::snprintf(text, sizeof text, "%lld bands from %lld edges (convention 1 needs bands + 2)",
                      static_cast<long long>(bandCount), static_cast<long long>(listed));
        return text;
      }
      return {};
    case 2: {
      // Bins beyond the input would be read past the frame: held to its end.
      const float scale = static_cast<float>(inputBinCount) / inputMaxFrequency;
      for (float f : centerFrequencies) distinctBins.push_back(BinIndex(std::round(f * scale), inputBinCount));
      // std::unique drops only adjacent repeats, so the bins must be sorted first. With 100 bins
      // up to 1000 Hz, the frequencies 100, 103, 200 and 300 become bins 10, 10, 20, 30 and leave
      // three distinct ones.
      std::sort(distinctBins.begin(), distinctBins.end());
      distinctBins.erase(std::unique(distinctBins.begin(), distinctBins.end()), distinctBins.end());
      if (distinctBins.size() < 2) {
        std::snprintf(text, sizeof text, "%zu distinct bins (convention 2 needs two or more)", distinctBins.size());
        return text;
      }
      return {};
    }
    default:
      std::snprintf(text, sizeof text, "unknown convention %d", filterbankType);
      return text;
  }
}

void CMetroModuleSpectrumFilter::Prepare() {
  std::vector<std::int64_t> bins;
  const std::string problem = BankProblem(bins);
  triangles_.clear();
  if (!problem.empty()) {
    Log().errorf("SpecFilter: no bank from %s; the filter writes no bands", problem.c_str());
    // Keeps OutputFrameSize in step with the now empty bank; Pack then clears the packed copy, so
    // ProcessBlock writes nothing.
    bandCount = 0;
    Pack();
    return;
  }
  const float lo = inputMinFrequency, hi = inputMaxFrequency;
  const std::int64_t n = inputBinCount;
  const std::vector<float>& c = centerFrequencies;
  // Each band needs three neighbouring bins, so three distinct bins make one band and two make
  // none. This replaces the provisional count the initialiser stored.
  if (filterbankType == 2) bandCount = static_cast<std::int64_t>(bins.size()) - 2;
  triangles_.resize(static_cast<std::size_t>(bandCount));
  for (std::int64_t i = 0; i < bandCount; ++i) {
    Triangle& t = triangles_[static_cast<std::size_t>(i)];
    if (filterbankType == 1) {
      t.SetupLibR(c[i], c[i + 1], c[i + 2], lo, hi, n, normalizationMode);
    } else if (filterbankType == 2) {
      t.SetupMM(bins[i], bins[i + 1], bins[i + 2], normalizationMode);
    } else {
      // Outer bands mirror their one neighbour's spacing.
      const float g = overlapFactor;
      // below is negative and above positive for ascending centres. With centres 100, 200, 400 and
      // overlap 1, the bands span 0 to 200, 100 to 400 and 200 to 600 Hz.
      const float below = i > 0 ? c[i - 1] - c[i] : c[i] - c[i + 1];
      const float above = i + 1 < bandCount ? c[i + 1] - c[i] : c[i] - c[i - 1];
      t.Setup(c[i] + below * g, c[i], c[i] + above * g, lo, hi, n, normalizationMode);
    }
  }
  Pack();
}

// Must follow every change to triangles_, because ProcessBlock sees only the packed copy.
void CMetroModuleSpectrumFilter::Pack() {
  packedBands_.clear();
  packedWeights_.clear();
  const auto bins = static_cast<std::size_t>(std::max<std::int64_t>(inputBinCount, 0));
  for (const Triangle& t : triangles_) {
    // Padded with zeros to a multiple of eight when the input has bins there, the
    // dot product needs no tail loop; 0 x a finite bin leaves each sum as it was.
    const std::size_t count = t.weights.size();
    const std::size_t padded = (count + 7) / 8 * 8;
    // The offset is taken before the weights are appended, so it marks where this band starts in
    // the flat array.
    packedBands_.push_back({t.firstBin, packedWeights_.size(), count});
    packedWeights_.insert(packedWeights_.end(), t.weights.begin(), t.weights.end());
    // Five weights pad to eight. From bin 2 the band then reads bins 2 to 9, which needs at least
    // 10 input bins; with fewer it keeps its count of 5 so that no read passes the frame.
    if (t.firstBin + padded <= bins) {
      packedWeights_.resize(packedWeights_.size() + padded - count, 0.0f);
      packedBands_.back().count = padded;
    }
  }
}

void CMetroModuleSpectrumFilter::ProcessBlock(const float* input, int /*dimensions*/, std::int64_t /*inputStride*/,
                                              float* output, std::int64_t /*outputStride*/, bool /*last*/) {
  const std::size_t bands = packedBands_.size();
  const float* weights = packedWeights_.data();
  for (std::size_t i = 0; i < bands; ++i) {
    const PackedBand& b = packedBands_[i];
    output[i] = vdsp::Dot(weights + b.offset, input + b.firstBin, static_cast<vdsp::Length>(b.count));
  }
  // Compresses the band values in place, after all sums are done.
  if (logTransform) vdsp::LogCompress(output, lambda, static_cast<vdsp::Length>(bands));
}

bool CMetroModuleSpectrumFilter::SetInputParams(float minimumFrequency, float maximumFrequency,
                                                std::int64_t binCount) {
  // The check comes before any assignment, so a refused call changes nothing. The negated
  // comparison also refuses NaN limits.
  if (binCount < 1 || !(maximumFrequency > minimumFrequency)) {
    Log().errorf("SpecFilter: input of %lld bins from %g to %g Hz refused; keeping %lld bins from %g to %g Hz",
                 static_cast<long long>(binCount), minimumFrequency, maximumFrequency,
                 static_cast<long long>(inputBinCount), inputMinFrequency, inputMaxFrequency);
    return false;
  }
  inputMinFrequency = minimumFrequency;
  inputMaxFrequency = maximumFrequency;
  inputBinCount = binCount;
  return true;
}

bool CMetroModuleSpectrumFilter::SetCenterFrequencies(const float* frequencies, int count, float overlap) {
  if (frequencies == nullptr || count < 1) {
    Log().errorf("SpecFilter: a list of %d frequencies refused; keeping %zu", count, centerFrequencies.size());
    return false;
  }
  centerFrequencies.assign(frequencies, frequencies + count);
  // Prepare relies on ascending order: it takes neighbouring entries as lower and upper edges.
  std::sort(centerFrequencies.begin(), centerFrequencies.end());
  bandCount = count;
  overlapFactor = overlap;
  return true;
}

// Leaves filterbankType alone. The list has exactly count entries, which suits convention 0;
// convention 1 asks for two more entries than bands.
bool CMetroModuleSpectrumFilter::InitializeMel(float minimum, float maximum, int count) {
  if (count < 2) {
    Log().errorf("SpecFilter: %d mel bands refused (two or more)", count);
    return false;
  }
  centerFrequencies.resize(static_cast<std::size_t>(count));
  CreateMelCenterFreqs(minimum, maximum, count, centerFrequencies.data());
  bandCount = count;
  overlapFactor = 1.0f;
  return true;
}

bool CMetroModuleSpectrumFilter::InitializeMelLibR(float minimum, float maximum, int count) {
  if (count < 1) {
    Log().errorf("SpecFilter: %d mel bands refused (one or more)", count);
    return false;
  }
  filterbankType = 1;
  // Neighbouring bands share edges, so count bands need only count + 2 entries: one band uses
  // three, two bands use four.
  centerFrequencies.resize(static_cast<std::size_t>(count) + 2);
  CreateMelCenterFreqsLibR(minimum, maximum, count, centerFrequencies.data());
  bandCount = count;
  overlapFactor = 1.0f;
  normalizationMode = normalizeAccordingToBandwith;
  return true;
}

bool CMetroModuleSpectrumFilter::InitializeMelMM(float minimum, float maximum, float reference,
                                                 int bandsPerOctave) {
  if (bandsPerOctave < 1 || !(minimum > 0.0f) || !(reference > 0.0f)) {
    Log().errorf("SpecFilter: log bands from %g Hz, reference %g Hz, %d per octave refused", minimum, reference,
                 bandsPerOctave);
    return false;
  }
  filterbankType = 2;
  centerFrequencies = CreateMelCenterFreqsMM(minimum, maximum, reference, bandsPerOctave);
  // Provisional: Prepare recomputes the count once frequencies that fall into the same bin are
  // merged.
  bandCount = static_cast<std::int64_t>(centerFrequencies.size());
  normalizationMode = normalizeAccordingToWeightSum;
  return true;
}

bool CMetroModuleSpectrumFilter::InitializeMidi(int lowNote, int highNote, int stepsPerSemitone) {
  if (stepsPerSemitone < 1 || highNote < lowNote) {
    Log().errorf("SpecFilter: notes %d to %d in %d steps refused", lowNote, highNote, stepsPerSemitone);
    return false;
  }
  // Both end notes count, and the last one gets its fractional steps too: notes 60 to 61 in 2
  // steps give 60, 60.5, 61 and 61.5.
  bandCount = std::int64_t{stepsPerSemitone} * (highNote - lowNote + 1);
  centerFrequencies.resize(static_cast<std::size_t>(bandCount));
  CreateMidiCenterFreqs(lowNote, highNote, stepsPerSemitone, centerFrequencies.data());
  overlapFactor = 1.0f;
  return true;
}

bool CMetroModuleSpectrumFilter::InitializeMidiLibR(int lowNote, int highNote, int stepsPerSemitone) {
  if (stepsPerSemitone < 1 || highNote < lowNote) {
    Log().errorf("SpecFilter: notes %d to %d in %d steps refused", lowNote, highNote, stepsPerSemitone);
    return false;
  }
  filterbankType = 1;
  bandCount = std::int64_t{stepsPerSemitone} * (highNote - lowNote + 1);
  centerFrequencies.resize(static_cast<std::size_t>(bandCount) + 2);
  for (std::int64_t k = 0; k < bandCount + 2; ++k) {
    // Starts one semitone below lowNote to supply the first left edge. With one step per semitone,
    // notes 60 to 62 produce entries for 59 to 63 and three bands centred on 60, 61 and 62.
    const double note = lowNote - 1 + static_cast<double>(k) / stepsPerSemitone;
    centerFrequencies[static_cast<std::size_t>(k)] = static_cast<float>(NoteFrequency(note));
  }
  overlapFactor = 1.0f;
  normalizationMode = normalizeAccordingToBandwith;
  return true;
}

std::string CMetroModuleSpectrumFilter::ParamsJSON(int indent) const {
  return metro_modules::ParamsText(indent).Add("logTransform", logTransform).Add("lambda", lambda).Finish();
}

// Touches only what ProcessBlock reads on each call, so the change takes effect without another
// Prepare.
void CMetroModuleSpectrumFilter::InitWithJSONDictionary(const kit::Dict& dictionary) {
  logTransform = metro_modules::DictBool(dictionary, "logTransform");
  lambda = static_cast<float>(metro_modules::DictNumber(dictionary, "lambda"));
}

// ---- frequency lists ---------------------------------------------------------------

float* CreateMelCenterFreqs(float minimum, float maximum, int n, float* output) {
  if (n < 1) return output;
  float* out = OutputFor(output, n);
  // A single entry has no spacing; the step below would divide by n - 1 = 0.
  if (n == 1) {
    out[0] = minimum;
    return out;
  }
  const float m0 = 1125.0f * std::log(1.0f + minimum / 700.0f);
  const float m1 = 1125.0f * std::log(1.0f + maximum / 700.0f);
  const float step = (m1 - m0) / static_cast<float>(n - 1);
  for (int i = 0; i < n; ++i) {
    // Even steps in mel widen in Hz. From 0 to 700 Hz with n = 3, the middle entry is 700 x
    // (sqrt(2) - 1), about 290 Hz, rather than 350.
    const float mel = m0 + static_cast<float>(i) * step;
    out[i] = static_cast<float>(700.0 * std::exp(static_cast<double>(mel / 1125.0f)) - 700.0);
  }
  return out;
}

float* CreateMelCenterFreqsLibR(float minimum, float maximum, int n, float* output) {
  if (n < 0) return output;
  float* out = OutputFor(output, n + 2);
  // Mel linear below 1 kHz, logarithmic above, in single precision.
  auto toMel = [](float f) { return f < 1000.0f ? 0.015f * f : 15.000001f + 14.545079f * std::log(0.001f * f); };
  // Inverts toMel piece by piece, switching at the mel value of 1 kHz so the two branches meet
  // there. From 0 to 1000 Hz with n = 3, the five edges are about 0, 250, 500, 750 and 1000 Hz.
  auto toHz = [](float m) { return m < 15.000001f ? 66.666664f * m : 1000.0f * std::exp(0.068751775f * m - 1.0312767f); };
  const float m0 = toMel(minimum);
  const float step = (toMel(maximum) - m0) / static_cast<float>(n + 1);
  for (int i = 0; i < n + 2; ++i) out[i] = toHz(m0 + static_cast<float>(i) * step);
  return out;
}

std::vector<float> CreateMelCenterFreqsMM(float minimum, float maximum, float reference, int bandsPerOctave) {
  std::vector<float> list;
  if (bandsPerOctave < 1 || !(minimum > 0.0f) || !(maximum > minimum) || !(reference > 0.0f)) return list;
  const double b = bandsPerOctave;
  const double from = std::floor(b * std::log2(double(minimum) / reference));
  const double to = std::ceil(b * std::log2(double(maximum) / reference));
  for (double i = from; i < to; ++i) {
    const auto f = static_cast<float>(reference * std::exp2(i / b));
    // The rounded exponent range can include a value at or below the minimum, which this drops.
    // For 200 to 900 Hz, reference 440 and one band per octave, i runs from -2 to 1: 110 is
    // dropped, and 220, 440 and 880 stay.
    if (minimum < f && f < maximum) list.push_back(f);
  }
  return list;
}

float* CreateMidiCenterFreqs(int lowNote, int highNote, int stepsPerSemitone, float* output) {
  if (stepsPerSemitone < 1 || highNote < lowNote) return output;
  const int n = stepsPerSemitone * (highNote - lowNote + 1);
  float* out = OutputFor(output, n);
  for (int k = 0; k < n; ++k) {
    // The division is done in double; integer division would lose the fractional notes between
    // semitones.
    out[k] = static_cast<float>(NoteFrequency(lowNote + static_cast<double>(k) / stepsPerSemitone));
  }
  return out;
}
