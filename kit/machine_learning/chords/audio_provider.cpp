/*
 * Holds mono audio and hands it out as overlapping windows of fixed size. Samples come from a
 * decoded file, from a ready vector, or through appendSamples followed by finishReading, with zero
 * padding put before the first sample and after the last. nextWindow moves a read position forward
 * by one hop per call, and numberOfWindowsLeft works out how many windows the unpadded length
 * still gives.
 */
#include "kit/machine_learning/chords/audio_provider.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "kit/platform/audio_decode.h"
#include "kit/platform/resampler.h"

namespace CWMachineLearning {

AudioProvider::AudioProvider(const std::filesystem::path& fileURL, AudioProviderConfiguration configuration)
    : configuration(std::move(configuration)) {
  readAudioFile(fileURL);
}

AudioProvider::AudioProvider(const std::vector<float>& samples, AudioProviderConfiguration configuration)
    : configuration(std::move(configuration)) {
  // `this->` is needed: the parameter hides the member of the same name and has already been moved
  // from.
  audioStorage = zeroPadded(samples, this->configuration.zeroPadding);
  finishedReading = true;
}

// Pads both ends and treats a negative count as 0: 3 samples with a count of 2 give 7 values.
std::vector<float> AudioProvider::zeroPadded(const std::vector<float>& samples, std::int64_t count) {
  const auto pad = static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
  std::vector<float> out(pad, 0.0f);
  out.insert(out.end(), samples.begin(), samples.end());
  out.resize(out.size() + pad, 0.0f);
  return out;
}

void AudioProvider::readAudioFile(const std::filesystem::path& url) {
  std::vector<float> mono;
  try {
    const auto decoder = kit::audio::Decoder::open(url);
    const kit::audio::Format format = decoder->format();
    const auto channels = static_cast<std::size_t>(format.channels);
    std::vector<float> interleaved;
    std::vector<float> block(65536 * channels);
    // read counts in frames, not single values, hence the factor `channels` in the buffer size and
    // in the copy.
    for (std::size_t n; (n = decoder->read(block.data(), 65536)) > 0;)
      interleaved.insert(interleaved.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n * channels));
    const std::size_t frames = interleaved.size() / channels;
    mono.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
      // Averaging keeps the mix within the range of its channels: 0.5 and 0.1 give 0.3.
      mono[f] = sum / static_cast<float>(channels);
    }
    // Resampling after the mix means one channel to convert, whatever the file has.
    mono = kit::resample::resample(mono.data(), frames, 1, format.sample_rate_hz, configuration.sampleRate,
                                   static_cast<std::uint32_t>(configuration.converterQuality));
  } catch (const std::exception& e) {
    // stderr: the chord tool's standard output is the timeline.
    std::fprintf(stderr, "Audio File Error: %s\n", e.what());
    // Nothing has been stored by now, so a file that fails halfway adds no samples and
    // finishedReading is not set here.
    return;
  }
  appendSamples(mono);
  finishReading();
}

double AudioProvider::appendSamples(const std::vector<float>& samples) {
  // With nothing stored, the buffer starts afresh, leading padding included.
  if (storedCount() == 0) {
    audioStorage.clear();
    dropped_ = 0;
    audioStorage.resize(static_cast<std::size_t>(std::max<std::int64_t>(configuration.zeroPadding, 0)), 0.0f);
  }
  audioStorage.insert(audioStorage.end(), samples.begin(), samples.end());
  // Counts real samples only, not padding: 22050 samples at 44100 Hz add 0.5 s.
  lengthInSeconds += static_cast<double>(samples.size()) / configuration.sampleRate;
  return lengthInSeconds;
}

// Each call adds trailing padding again, so it belongs once after the last append.
void AudioProvider::finishReading() {
  audioStorage.resize(audioStorage.size() + static_cast<std::size_t>(std::max<std::int64_t>(configuration.zeroPadding, 0)),
                      0.0f);
  finishedReading = true;
}

std::int64_t AudioProvider::numberOfWindowsLeft() const {
  const std::int64_t buffer = configuration.bufferSize, hop = configuration.hopSize;
  if (buffer < 1 || hop < 1) return 0;
  const std::int64_t e = storedCount() - 2 * configuration.zeroPadding;
  if (e < 1) return 0;
  const std::int64_t overlap = buffer - hop;
  // A first stretch no longer than the overlap still gets one window, which the formula below
  // would not count.
  if (offset == 0 && e <= overlap) return 1;
  // Rounds up, so a partly filled last window counts. With a buffer of 10, a hop of 4 and 15
  // samples the overlap is 6, and (15 - 6 + 3) / 4 gives 3 windows, starting at 0, 4 and 8.
  return (e - overlap + hop - 1) / hop;
}

std::vector<float> AudioProvider::nextWindow() {
  const std::int64_t stored = storedCount();
  if (configuration.bufferSize < 1 || stored == 0) return {};
  const std::int64_t take = std::min(stored, configuration.bufferSize);
  const auto begin = audioStorage.begin() + static_cast<std::ptrdiff_t>(dropped_);
  std::vector<float> window(begin, begin + take);
  // Fills a short window with zeros: 7 samples left and a buffer of 10 give 3 zeros at the end.
  window.resize(static_cast<std::size_t>(configuration.bufferSize), 0.0f);
  // Moves the start index instead of erasing, which spares shifting the remaining samples on every
  // window. The bound keeps the index from passing the end.
  dropped_ += static_cast<std::size_t>(std::min(stored, std::max<std::int64_t>(configuration.hopSize, 0)));
  offset += std::min(storedCount(), configuration.hopSize);
  return window;
}

std::vector<float> AudioProvider::storedSamples() const {
  return {audioStorage.begin() + static_cast<std::ptrdiff_t>(dropped_), audioStorage.end()};
}

}  // namespace CWMachineLearning
