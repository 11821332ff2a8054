/*
 * Turns audio from a ring buffer into transients and weighted onsets, and holds the chain in which
 * a network's onset times guide the transient search. In that chain audio passes through centring,
 * spectra, network and time stamping, linked by rings, while the transient stage reads the
 * original audio and is held back until its hints are known. The transient stages wrap a
 * CWDSPTransientService made in Prepare, so settings come before Initialize and results are empty
 * until then. The last block sets finished, after which further input is passed over.
 */
#include "kit/analysis/modules/streaming_transients.h"

#include <algorithm>
#include <string_view>

#include "kit/analysis/modules/detail/stage_can_step.h"
#include "tb/large_pages.h"

CMetroRBToMonoBufferModule::CMetroRBToMonoBufferModule() { samples.reserve(44100); }

CMetroRBToMonoBufferModule::~CMetroRBToMonoBufferModule() = default;

void CMetroRBToMonoBufferModule::Prepare() { samples.clear(); }

// Appends the samples at input and answers how many it took. When they do not fit, room is made
// for the block or for growthStep samples, whichever is more, so a run of small blocks does not
// move the buffer each time.
std::int64_t CMetroRBToMonoBufferModule::ProcessBlock(const float* input, std::int64_t frames, int /*dimensions*/,
                                                      std::int64_t /*stride*/, bool /*last*/) {
  if (frames <= 0) return 0;
  const auto size = static_cast<std::int64_t>(samples.size());
  if (size + frames > static_cast<std::int64_t>(samples.capacity())) {
    Reserve(static_cast<std::size_t>(size + std::max(frames, growthStep)));
  }
  samples.insert(samples.end(), input, input + frames);
  return frames;
}

// Grows only. The advice to use large pages follows the reservation because the data may have
// moved, and it covers the whole capacity, as the samples to fill it come later.
void CMetroRBToMonoBufferModule::Reserve(std::size_t n) {
  if (n <= samples.capacity()) return;
  samples.reserve(n);
  tb::advise_large_pages(samples.data(), samples.capacity() * sizeof(float));
}

// Turns the buffer left by n without losing a sample: 1 2 3 4 rolled by 1 becomes 2 3 4 1. A count
// outside 1 to size - 1 changes nothing.
std::int64_t CMetroRBToMonoBufferModule::Roll(std::int64_t n) {
  if (n <= 0 || n >= static_cast<std::int64_t>(samples.size())) return 0;
  std::rotate(samples.begin(), samples.begin() + n, samples.end());
  return n;
}

// Keeps the first n samples. n = 0 empties a filled buffer and answers 0, the same answer as for a
// count out of range.
std::int64_t CMetroRBToMonoBufferModule::RemoveElementsFrom(std::int64_t n) {
  if (n < 0 || n >= static_cast<std::int64_t>(samples.size())) return 0;
  samples.resize(static_cast<std::size_t>(n));
  return n;
}

// ---- transient modules --------------------------------------------------------

std::vector<MetroBeat> LengthWeightedOnsetsOf(const CTransients& transients, double sampleRate) {
  // The third value, the weight, is the transient's length in seconds: 4410 samples at 44100 Hz
  // weigh 0.1. The order is kept, and the rate must not be 0.
  std::vector<MetroBeat> onsets;
  onsets.reserve(transients.size());
  for (const CTransient& t : transients) {
    onsets.emplace_back(double(t.start) / sampleRate, -1.0, double(t.length) / sampleRate);
  }
  return onsets;
}

const char* const CMetroModuleStreamingTransients::sKeyLowBands = "CWMetroTransientAnalysisOnLowBands";
const char* const CMetroModuleStreamingTransients::sKeyFactor = "TransientModuleFactor";

CMetroModuleStreamingTransients::CMetroModuleStreamingTransients(std::int64_t minimumChunk_)
    : CMetroBase("Transients"), minimumChunk(minimumChunk_) {}

CMetroModuleStreamingTransients::~CMetroModuleStreamingTransients() = default;

// A new rate, band limit or service count waits for the next Prepare. The scaling buffer exists
// only if the factor is not 1 here, so a factor set later on a module prepared with 1 has no
// effect until then.
void CMetroModuleStreamingTransients::Prepare() {
  scaled_.Free();
  if (inputFactor != 1.0f) scaled_.Resize(kMaxChunk);
  finished = false;
  service = std::make_unique<CWDSPTransientService>(static_cast<float>(sampleRate), serviceCount, 1.0f,
                                                    static_cast<float>(bandLimit), false, false);
}

std::int64_t CMetroModuleStreamingTransients::ProcessBlock(const float* input, std::int64_t frames,
                                                           int /*dimensions*/, std::int64_t /*stride*/, bool last) {
  if (finished || !service) return frames;
  const std::size_t before = service->Count();
  const float* samples = input;
  if (inputFactor != 1.0f && !scaled_.empty()) {
    const std::int64_t n = std::min<std::int64_t>(frames, scaled_.size());
    for (std::int64_t i = 0; i < n; ++i) scaled_[i] = input[i] * inputFactor;
    samples = scaled_.data();
  }
  service->Process(samples, static_cast<long>(frames));
  if (last) {
    service->FinalProcess();
    finished = true;
  }
  // The count was taken before the block, so one call tells the delegate of everything new,
  // including what FinalProcess added.
  if (service->Count() > before && delegate != nullptr) delegate->NewResultsAvailable(this, nullptr);
  return frames;
}

void CMetroModuleStreamingTransients::Skip(std::int64_t n) {
  if (n >= 1) CMetroRBOutputModule<float>::Skip(n);
  if (service) service->Process(nullptr, static_cast<long>(n));
}

// The low-band key ignores its value, even a null one, and no key here undoes it. The factor is
// read as a double, and a null value there answers kKeyUnknown.
int CMetroModuleStreamingTransients::SetValueForKey(const char* key, const void* value) {
  const std::string_view k = key ? key : "";
  if (k == sKeyLowBands) {
    bandLimit = 250.0;
    return kKeyTaken;
  }
  if (k == sKeyFactor && value != nullptr) {
    inputFactor = static_cast<float>(*static_cast<const double*>(value));
    return kKeyTaken;
  }
  return kKeyUnknown;
}

float CMetroModuleStreamingTransients::AverageEnergy() const { return service ? service->AverageEnergy() : 0.0f; }

CTransients CMetroModuleStreamingTransients::Result() const { return service ? service->GetList() : CTransients{}; }

std::vector<MetroBeat> CMetroModuleStreamingTransients::LengthWeightedOnsets() const {
  return LengthWeightedOnsetsOf(Result(), sampleRate);
}

CMetroModuleStreamingTransientsFromTimeHints::CMetroModuleStreamingTransientsFromTimeHints(
    const std::vector<double>& timeHints_, std::int64_t minimumChunk_)
    : CMetroBase("TransientsFromHints"), timeHints(timeHints_), minimumChunk(minimumChunk_) {}

CMetroModuleStreamingTransientsFromTimeHints::~CMetroModuleStreamingTransientsFromTimeHints() = default;

void CMetroModuleStreamingTransientsFromTimeHints::Prepare() {
  finished = false;
  service = std::make_unique<CWDSPTransientService>(static_cast<float>(sampleRate), 16, 2.0f, 5000.0f, true, false);
}

std::int64_t CMetroModuleStreamingTransientsFromTimeHints::ProcessBlock(const float* input, std::int64_t frames,
                                                                        int /*dimensions*/, std::int64_t /*stride*/,
                                                                        bool last) {
  if (finished || !service) return frames;
  const long consumed = service->ProcessWithTimeHints(input, static_cast<long>(frames), timeHints, last);
  if (last) {
    // Scaling comes once, after the last block. Until then the list holds unscaled positions,
    // which is why SettledTransients scales its own copies.
    service->TimeScaleList();
    finished = true;
  }
  return consumed;
}

CTransients CMetroModuleStreamingTransientsFromTimeHints::Result() const {
  return service ? service->GetList() : CTransients{};
}

std::vector<MetroBeat> CMetroModuleStreamingTransientsFromTimeHints::LengthWeightedOnsets() const {
  return LengthWeightedOnsetsOf(Result(), sampleRate);
}

// ---- transients to onsets -------------------------------------------------------

CMetroModulePreprocessorStreamingTransientOnsets::CMetroModulePreprocessorStreamingTransientOnsets()
    : CMetroBase("Transients2Onsets") {
  transients.serviceCount = 4;
}

CMetroModulePreprocessorStreamingTransientOnsets::~CMetroModulePreprocessorStreamingTransientOnsets() = default;

void CMetroModulePreprocessorStreamingTransientOnsets::Setup(CMultiDimRingBuffer<float>& ring, double sampleRate) {
  transients.sampleRate = sampleRate;
  transients.SetInputBuffer(&ring);
  transients.Initialize();
}

// Steps the transient stage and answers whether another call could do more. The onsets are made
// only once the stage has finished; calling again rebuilds them from the transients, so the
// weights are not scaled twice.
bool CMetroModulePreprocessorStreamingTransientOnsets::Process() {
  transients.Process();
  if (transients.finished) {
    const CTransients list = transients.Result();
    onsets.clear();
    onsets.reserve(list.size());
    const auto r = static_cast<float>(1.0 / transients.sampleRate);
    for (const CTransient& t : list) {
      const float time = static_cast<float>(t.start) * r;
      onsets.emplace_back(double(time), -1.0, double(useSecondWeight ? t.secondWeight : t.weight));
    }
    if (normaliseWeights) {
      float largest = 0.0f;
      for (const MetroBeat& o : onsets) largest = std::max(largest, static_cast<float>(o.onsetWeight));
      // With nothing above 0 there is no scale to take; the values stay.
      if (largest > 0.0f) {
        // Weights 2, 4 and 1 get the scale 0.25 and become 0.5, 1 and 0.25.
        const float scale = 1.0f / largest;
        for (MetroBeat& o : onsets) o.onsetWeight = double(static_cast<float>(o.onsetWeight) * scale);
      }
    }
    return false;
  }
  if (transients.Done()) return false;
  return transients.CanProcess();
}

// ---- the network-guided chain -------------------------------------------------

namespace {

constexpr std::int32_t kSpectrumLengths[3] = {512, 1024, 2048};
constexpr double kTransientLagSeconds = 0.2;

}  // namespace

// Has to run before the spectrum's Setup. The window scale of 0.5 cancels the factor 2 of the FFT,
// so the filter gets the magnitudes of the plain DFT.
void ConfigureOnsetSpectrum(CMetroModuleFilteredSpectrum& spectrum, std::int32_t spectrumLength, std::int32_t hop,
                            std::int32_t bands) {
  CMetroModuleStreamingSTFFT& t = spectrum.transform;
  t.SetSpectrumLength(spectrumLength);
  t.SetHopLength(hop);
  t.zeroPaddingFraction = 0.0f;
  t.windowType = CMetroModuleStreamingSTFFT::kWindowHann;
  t.windowEnabled = true;
  t.scaleWindow = true;
  t.windowScale = 0.5f;
  t.logMagnitude = false;
  t.freqPowerSpec = false;
  t.timeEnergy = false;
  t.aWeighting = false;
  t.magnitudeOutput = true;
  t.phaseOutput = false;
  CMetroModuleSpectrumFilter& f = spectrum.filter;
  f.InitializeMelLibR(27.5f, 16000.0f, bands);
  f.overlapFactor = 1.0f;
  f.normalizationMode = CMetroModuleSpectrumFilter::normalizeAccordingToWeightSum;
  f.logTransform = false;
}

// onsetTimes_ goes to both the timestamp and the transient stage: the times the first one finds
// are the hints of the second.
CMetroModuleStreamingTransientsCNN::CMetroModuleStreamingTransientsCNN(std::vector<double>& onsetTimes_,
                                                                       std::vector<float>& activations_)
    : CMetroBase("TransientsCNN"),
      onsetTimes(onsetTimes_),
      activations(activations_),
      onsets(activations_),
      timestamps(onsetTimes_, 100.0, 5),
      transientStage(onsetTimes_, 4096) {
  onsets.name = "OnsetsCNN";
  timestamps.threshold = 0.4f;
}

CMetroModuleStreamingTransientsCNN::~CMetroModuleStreamingTransientsCNN() = default;

void CMetroModuleStreamingTransientsCNN::Setup(CMultiDimRingBuffer<float>& ring, double inputSampleRate) {
  input_ = &ring;
  constexpr std::int64_t kTails[6] = {8191, 8191, 8191, 12287, 0, 7};
  for (std::size_t i = 0; i < rings_.size(); ++i) rings_[i].Configure(std::int64_t{1} << 18, 1, kTails[i]);
  CMultiDimRingBuffer<float>& frames = rings_[3];

  const double rate = internalSampleRate;
  // With 7 frames of context and a hop of 441 the pads are 3087 + 512 = 3599, then 4111 and 5135.
  // The second term is half of each FFT, so frame j has the same centre in all three spectra.
  for (std::size_t k = 0; k < 3; ++k) {
    // Frames of every spectrum are centred on 441 j less 7 frames of context.
    centring[k].padCount = (contextFrames - 1) / 2 * hop + kSpectrumLengths[k];
    centring[k].SetInputBuffer(&ring);
    centring[k].SetOutputBuffer(&rings_[k]);
    centring[k].Initialize();

    ConfigureOnsetSpectrum(spectra[k], kSpectrumLengths[k], hop, bandCounts[k]);
    // One frame per Process: the three spectra take turns in ring D.
    spectra[k].filter.SetOneHop(true);
    spectra[k].Setup(rings_[k], frames, rate);
  }

  onsets.SetInputBuffer(&frames);
  onsets.SetOutputBuffer(&rings_[4]);
  // A strip of 256 windows per call: neighbouring windows share most of the
  // network's work, and the calls are few. Set before Initialize sizes the
  // module's chunks and loads its network.
  onsets.model.windowCount = static_cast<std::int32_t>(OnsetDetectionCNNStrip::kWindows);
  onsets.Initialize();
  // The predictions run on this thread: the network runs on this process's
  // CPU, where a hand-off to the queue costs more than it saves.
  onsets.model.predictOnCallingThread = true;
  timestamps.SetInputBuffer(&rings_[4]);
  timestamps.SetOutputBuffer(&rings_[5]);
  timestamps.Initialize();
  monoBuffer.SetInputBuffer(&rings_[5]);
  monoBuffer.Initialize();
  monoBuffer.samples.reserve(5000);

  // Times left from an earlier run would otherwise be taken as hints for this audio.
  onsetTimes.clear();

  transientStage.sampleRate = rate;
  transientStage.SetInputBuffer(&ring);
  transientStage.Initialize();
  // The search runs at the internal rate, and this factor takes its results to the rate of the
  // input: 48000 over 44100 gives about 1.0884. It is set after Initialize because that makes the
  // service holding it.
  if (static_cast<float>(inputSampleRate) != internalSampleRate) {
    transientStage.service->timeScaleFactor = double(static_cast<float>(inputSampleRate / rate));
  }
}

void CMetroModuleStreamingTransientsCNN::Process() {
  for (CMetroModuleCenter& c : centring) c.Process();
  // All three or none: they append to the same ring in turn, and a step by one alone would shift
  // the bands of the frames that follow.
  if (std::all_of(spectra.begin(), spectra.end(), [](const CMetroModuleFilteredSpectrum& s) { return s.CanProcess(); })) {
    for (CMetroModuleFilteredSpectrum& s : spectra) s.Process();
  }
  onsets.Process();
  timestamps.Process();
  monoBuffer.Process();

  // The hints of the audio the transient stage reads are all known by then.
  std::int64_t end = timestamps.ReadPosition() * hop;
  // The position counts activations, one per hop. After 300 of them at 441 samples it stands at
  // 132300, and at 44100 Hz the lag of 0.2 s leaves 123480; the maximum with 0 covers the first
  // 20.
  if (!input_->End()) {
    end = std::max<std::int64_t>(end - static_cast<std::int64_t>(internalSampleRate * kTransientLagSeconds), 0);
  } else if (rings_[5].End()) {
    // Every activation has been examined: the stage may read to the end even
    // where the activations cover a little less than the audio.
    end = input_->WritePosition(0);
  }
  end = std::min(end, input_->WritePosition(0));
  transientStage.SetProcessEnd(end);
  transientStage.Process();
}

// Asks about the same stages that Process steps. The spectra need all_of here too: with any_of, a
// caller looping on this answer could spin while Process runs none of them.
bool CMetroModuleStreamingTransientsCNN::CanProcess() const {
  using metro_modules::ContinuousCanStep;
  if (input_ == nullptr) return false;
  return std::any_of(centring.begin(), centring.end(),
                     [](const CMetroModuleCenter& c) { return ContinuousCanStep(c); }) ||
         std::all_of(spectra.begin(), spectra.end(),
                     [](const CMetroModuleFilteredSpectrum& s) { return s.CanProcess(); }) ||
         ContinuousCanStep(onsets) || ContinuousCanStep(timestamps) || monoBuffer.CanProcess() ||
         transientStage.CanProcess();
}

// Does nothing, because Process works out the end for the transient stage itself.
void CMetroModuleStreamingTransientsCNN::SetProcessEnd(std::int64_t /*position*/) {}

CTransients CMetroModuleStreamingTransientsCNN::Result() const { return transientStage.Result(); }

// Appends the scaled transients from index from up to the newest but one, and answers the index to
// pass next time: with a list of 5 and from = 2 it adds numbers 2 and 3 and returns 4. Once the
// stage has finished it adds nothing, as the list is then scaled in place; Result gives it whole.
std::size_t CMetroModuleStreamingTransientsCNN::SettledTransients(std::size_t from, CTransients& out) const {
  const CWDSPTransientService* service = transientStage.service.get();
  if (service == nullptr || transientStage.finished) return from;
  // The newest may still take a stronger weight from an attack moved onto the same hint.
  const CTransients& list = service->List();
  const std::size_t settled = list.empty() ? 0 : list.size() - 1;
  for (std::size_t i = from; i < settled; ++i)
    out.push_back(CWDSPTransientService::Scaled(list[i], service->timeScaleFactor));
  return std::max(from, settled);
}
