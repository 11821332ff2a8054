/*
 * Builds in-memory audio around either the caller's own buffer or a private copy; in both cases
 * samples_ is the one pointer readers use, while owned_ or copy_ only settles who frees the
 * memory.
 */
#include "kit/core/audio_representation.h"

#include <new>

AudioRepresentation::~AudioRepresentation() = default;

std::shared_ptr<AudioRepresentation> AudioRepresentation::initWithSamplesNoCopy(float* samples, long length,
                                                                                bool freeWhenDone) {
  if (!samples || length < 0) return nullptr;
  std::shared_ptr<AudioRepresentation> r(new (std::nothrow) AudioRepresentation);
  if (!r) return nullptr;
  r->samples_ = samples;
  r->length_ = length;
  // Ownership moves only after the failure returns above, so a null result leaves the buffer with
  // the caller.
  if (freeWhenDone) r->owned_.reset(samples);
  return r;
}

std::shared_ptr<AudioRepresentation> AudioRepresentation::initWithSamples(const float* samples, long length,
                                                                          int channels) {
  if ((!samples && length > 0) || length < 0 || channels < 1) return nullptr;
  std::shared_ptr<AudioRepresentation> r(new (std::nothrow) AudioRepresentation);
  if (!r) return nullptr;
  try {
    r->copy_.assign(samples, samples + length);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  r->samples_ = r->copy_.data();
  r->length_ = length;
  r->channels_ = channels;
  return r;
}
