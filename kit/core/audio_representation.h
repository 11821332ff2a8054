#pragma once
// The core framework's in-memory audio: float samples with the file they came
// from and their rate, and the opaque progress bar handed through to progress
// callbacks.
#include <memory>
#include <string>
#include <vector>

#include "kit/export.h"

// A caller's progress display; the kit only passes it on.
class CProgressBar;

class CW_EXPORT AudioRepresentation {
 public:
  // Takes over `length` mono samples allocated with new[] (released when the
  // representation goes if `freeWhenDone`, else left to the caller). Null for
  // null samples or a negative length.
  static std::shared_ptr<AudioRepresentation> initWithSamplesNoCopy(float* samples, long length, bool freeWhenDone);
  // Copies `length` interleaved samples of `channels` channels.
  static std::shared_ptr<AudioRepresentation> initWithSamples(const float* samples, long length, int channels);
  ~AudioRepresentation();
  AudioRepresentation(const AudioRepresentation&) = delete;
  AudioRepresentation& operator=(const AudioRepresentation&) = delete;

  const float* samples() const { return samples_; }
  long length() const { return length_; }  // samples, all channels
  int numChannels() const { return channels_; }

  std::string fileURL;      // URL text of the file the samples came from
  double sampleRate = 0.0;  // Hz

 private:
  AudioRepresentation() = default;
  float* samples_ = nullptr;         // the caller's, owned_'s or copy_'s
  long length_ = 0;
  int channels_ = 1;
  std::unique_ptr<float[]> owned_;   // the caller's new[] samples, taken over
  std::vector<float> copy_;          // or copied here
};
