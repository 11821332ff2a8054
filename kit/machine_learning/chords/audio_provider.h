#pragma once
// AudioProvider: one audio file as a single mono store at the chord network's
// rate, handed out as fixed-length overlapping windows. The file is decoded,
// mixed to mono by the channel mean and resampled (best quality) to exactly
// trunc(frames / rate x sampleRate) samples. Failures are reported as one line on
// standard error and leave the provider without windows; nothing throws.
// Used by one analysis at a time; not locked.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/export.h"

namespace CWMachineLearning {

struct CW_EXPORT AudioProviderConfiguration {
  AudioProviderConfiguration(double sampleRate, std::int64_t bufferSize, std::int64_t zeroPadding,
                             std::int64_t hopSize)
      : sampleRate(sampleRate), bufferSize(bufferSize), zeroPadding(zeroPadding), hopSize(hopSize) {}

  double sampleRate;         // Hz of the stored samples
  std::int64_t bufferSize;   // samples per window
  std::int64_t zeroPadding;  // zeros before and after the audio
  std::int64_t hopSize;      // samples between window starts
  std::int64_t converterQuality = 127;
  std::string converterAlgorithm = "AVSampleRateConverterAlgorithm_Mastering";
};

class CW_EXPORT AudioProvider {
 public:
  explicit AudioProvider(AudioProviderConfiguration configuration) : configuration(std::move(configuration)) {}
  AudioProvider(const std::filesystem::path& fileURL, AudioProviderConfiguration configuration);
  // Samples already mono at sampleRate, padded; lengthInSeconds stays 0.
  AudioProvider(const std::vector<float>& samples, AudioProviderConfiguration configuration);

  static std::vector<float> zeroPadded(const std::vector<float>& samples, std::int64_t count);

  // Reads and stores the whole file. A file that cannot be opened or decoded
  // prints "Audio File Error: <reason>" and stores nothing.
  void readAudioFile(const std::filesystem::path& url);
  // Appends mono samples at sampleRate (padding first when nothing is stored);
  // returns the new lengthInSeconds.
  double appendSamples(const std::vector<float>& samples);
  void finishReading();
  bool isDone() const { return finishedReading && numberOfWindowsLeft() == 0; }

  std::int64_t numberOfWindowsLeft() const;
  // The next window of exactly bufferSize samples (zeros past the audio); empty
  // when nothing is stored.
  std::vector<float> nextWindow();

  // Samples stored and not yet dropped (padding included).
  std::int64_t storedCount() const { return static_cast<std::int64_t>(audioStorage.size() - dropped_); }
  // The stored samples not yet dropped.
  std::vector<float> storedSamples() const;

  AudioProviderConfiguration configuration;
  std::int64_t offset = 0;
  double lengthInSeconds = 0.0;
  bool finishedReading = false;

 private:
  std::vector<float> audioStorage;
  std::size_t dropped_ = 0;  // samples dropped from the front, by moving this index
};

}  // namespace CWMachineLearning
