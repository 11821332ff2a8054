/*
 * Streams audio into two measurements, band spectra and levels, then searches them for loop points
 * with the help of a beat result supplied beforehand. Two branches read the same input ring:
 * centring, spectrum and a collector on one side, the level module and its collector on the other.
 * Setup wires the branches, ProcessOneIteration moves data along them, and PostProcess hands the
 * collected vectors to a new search. hopSize, numBands and rmsHop are read in Setup and again in
 * PostProcess, so they must not change in between.
 */
#include "kit/metre/loop_extraction.h"

#include <cmath>
#include <cstring>

#include "kit/analysis/modules/streaming_transients.h"
#include "kit/platform/prefs.h"
#include "kit/platform/resampler.h"

namespace {

constexpr std::int64_t kRingFrames = std::int64_t{1} << 18;
constexpr std::int32_t kSpectrumLength = 4096;  // 8192-point transforms
// Bands peak on MIDI notes 24 .. 120; their edges lie one semitone out.
constexpr int kLowestNote = 24;
// The collectors grow by a minute of values at a time.
constexpr double kGrowthSeconds = 60.0;

}  // namespace

CMetroStrategyLoopExtraction::CMetroStrategyLoopExtraction() : CMetroBase("LoopExtraction") {
  InputModule().converter.complexity = kit::resample::kComplexityNormal;
  InputModule().converter.quality = kit::resample::kQualityMedium;
}

// The wait has to happen in this body: the rings, modules and collectors that a job works on are
// destroyed right after it, before any base class destructor runs.
CMetroStrategyLoopExtraction::~CMetroStrategyLoopExtraction() { WaitForJobs(); }

int CMetroStrategyLoopExtraction::SetValueForKey(const char* key, const void* value) {
  if (key == nullptr) return kKeyUnknown;
  // A null value leaves the field as it was but still answers kKeyTaken, so the answer tells only
  // whether the key is known.
  const auto flag = [value](bool& field) {
    if (value != nullptr) field = *static_cast<const bool*>(value);
    return kKeyTaken;
  };
  if (std::strcmp(key, kKeyBeatResults) == 0) {
    if (value != nullptr) beatResults = *static_cast<const CMetroResult*>(value);
    return kKeyTaken;
  }
  if (std::strcmp(key, kKeyLoopExtractorMode) == 0) {
    if (value != nullptr) loopExtractorMode = *static_cast<const std::int32_t*>(value);
    return kKeyTaken;
  }
  if (std::strcmp(key, kKeyConsiderRMS) == 0) return flag(considerRMS);
  if (std::strcmp(key, kKeyOverlappingSegments) == 0) return flag(overlappingSegments);
  if (std::strcmp(key, kKeyOnlyConsiderLoopPointsAtDownbeat) == 0) return flag(onlyConsiderLoopPointsAtDownbeat);
  return kKeyUnknown;
}

void CMetroStrategyLoopExtraction::Setup(Ring& ring) {
  SetInternalProcessingRate(kAnalysisRate);
  InputModule().converter.complexity = kit::resample::kComplexityMastering;
  InputModule().converter.quality = kit::resample::kQualityLow;
  InputModule().Setup();
  const double rate = AnalysisRate();

  centeredAudio_.Configure(kRingFrames, 1, 2 * std::int64_t{hopSize} - 1);
  spectrumRing_.Configure(kRingFrames, 1, std::int64_t{hopSize} - 1);
  rmsRing_.Configure(kRingFrames, 1, std::int64_t{hopSize} - 1);

  centerModule_.padCount = hopSize;
  centerModule_.SetInputBuffer(&ring);
  centerModule_.SetOutputBuffer(&centeredAudio_);
  centerModule_.Initialize();

  // Magnitudes (no logarithm) under a Hann window over the whole transform,
  // into triangles over consecutive semitones, each weighted to sum 1.
  ConfigureOnsetSpectrum(spectrumModule_, kSpectrumLength, hopSize, numBands);
  // With 97 bands the top note is 24 + 97 - 1 = 120. Another numBands moves the upper end and
  // leaves the lowest note where it is.
  spectrumModule_.filter.InitializeMidiLibR(kLowestNote, kLowestNote + numBands - 1, 1);
  spectrumModule_.filter.normalizationMode = CMetroModuleSpectrumFilter::normalizeAccordingToWeightSum;
  spectrumModule_.filter.logTransform = false;
  spectrumModule_.Setup(centeredAudio_, spectrumRing_, rate);

  rmsModule_.sampleRate = rate;
  rmsModule_.hopSeconds = rmsHop;
  // Levels are measured on the input ring, not on the centred copy, so the zeros put before the
  // audio do not delay them.
  rmsModule_.SetInputBuffer(&ring);
  rmsModule_.SetOutputBuffer(&rmsRing_);
  rmsModule_.Initialize();

  // With the default hops a minute is 60 / 0.25 = 240 levels, and 44100 x 60 / 1024 = 2583.98,
  // rounded up to 2584 frames. At 97 bands the spectrum collector then grows by 250648 values at a
  // time.
  const auto levelsPerGrowth = static_cast<std::int64_t>(std::ceil(kGrowthSeconds / rmsHop));
  const auto framesPerGrowth = static_cast<std::int64_t>(std::ceil(rate * kGrowthSeconds / hopSize));
  rmsCollector_.SetInputBuffer(&rmsRing_);
  rmsCollector_.Initialize();
  rmsCollector_.growthStep = levelsPerGrowth;
  rmsCollector_.samples.reserve(static_cast<std::size_t>(levelsPerGrowth));
  spectrumCollector_.SetInputBuffer(&spectrumRing_);
  spectrumCollector_.Initialize();
  spectrumCollector_.growthStep = framesPerGrowth * numBands;
  spectrumCollector_.samples.reserve(static_cast<std::size_t>(spectrumCollector_.growthStep));
}

// Each branch runs from source to collector, so values produced in this round can be collected in
// the same round. The call stands to the left of || on purpose: with `more` first, a true value
// would skip the remaining modules.
bool CMetroStrategyLoopExtraction::ProcessOneIteration() {
  bool more = centerModule_.Process();
  spectrumModule_.Process();
  more = spectrumModule_.CanProcess() || more;
  more = rmsModule_.Process() || more;
  more = spectrumCollector_.Process() || more;
  more = rmsCollector_.Process() || more;
  return more;
}

void CMetroStrategyLoopExtraction::PostProcess() {
  // The preference decides, whatever the option said.
  onlyConsiderLoopPointsAtDownbeat =
      kit::prefs::get_bool(kit::prefs::kLoopExtractorLimitLoopPointsToDownbeats).value_or(false);
  // Only the first signature counts, even when others follow; a beat result without one gives 4
  // beats per bar.
  beatsPerBar = static_cast<std::uint8_t>(
      beatResults.signTimeList.empty() ? 4 : MetroSignatureBeatsPerBar(beatResults.signTimeList.front().signature));

  LoopSearchParams params;
  params.mode = loopExtractorMode;
  params.considerRMS = considerRMS;
  params.overlappingSegments = overlappingSegments;
  params.onlyAtDownbeat = onlyConsiderLoopPointsAtDownbeat;
  params.numBands = numBands;
  params.hopSize = hopSize;
  params.sampleRate = AnalysisRate();
  params.rmsHop = rmsHop;
  // Destroys the search of an earlier run, so references taken from Search() before this point no
  // longer hold.
  search_.emplace(params);
  // The spectrum goes to the search and is released there.
  std::vector<float> spectrum = std::move(spectrumCollector_.samples);
  // CollectedSpectrum() reads as empty from here on. The levels are not moved out and can still be
  // read after the search.
  spectrumCollector_.samples = {};
  result.loopPoints = search_->Run(beatResults, std::move(spectrum), rmsCollector_.samples);
  // A flag that is already true stays true, whatever this run's search reports.
  variableSegmentLengths = variableSegmentLengths || search_->VariableSegmentLengths();
}
