/*
 * Converts interleaved float audio between sample rates through soxr, either as a stream or as one
 * whole signal. Both ways check rates and channels first and share the same mapping from quality
 * to filter, and soxr's error texts come out as ResampleError. The stream owns one soxr handle for
 * its lifetime and moves through three states: taking input, draining once `ended_` is set, and
 * done once `finished_` is set. Only reset() leads back to the first state.
 */
#include "kit/platform/resampler.h"

#include <soxr.h>

#include <cmath>
#include <string>

namespace kit::resample {
namespace {

// Tested from the top down, so a value between two steps gets the lower one: 100 gives SOXR_HQ,
// and 0 to 63 give SOXR_LQ. No value is rejected.
unsigned long recipe(std::uint32_t quality) {
  if (quality >= kQualityMax) return SOXR_VHQ;
  if (quality >= kQualityHigh) return SOXR_HQ;
  if (quality >= kQualityMedium) return SOXR_MQ;
  return SOXR_LQ;
}

// The finite test is needed besides the sign test because NaN <= 0 is false and would pass.
void check_rate(const char* field, double rate) {
  if (!std::isfinite(rate) || rate <= 0.0) {
    throw ResampleError(std::string("resampler: ") + field + " must be a finite rate above 0, got " +
                        std::to_string(rate));
  }
}

// Must run before the count is cast to unsigned, where -1 would turn into a huge number.
void check_channels(int channels) {
  if (channels < 1 || channels > 256) {
    throw ResampleError("resampler: channels must be in 1..256, got " + std::to_string(channels));
  }
}

soxr_t create(double source, double target, int channels, std::uint32_t quality) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(recipe(quality), 0);
  soxr_error_t error = nullptr;
  soxr_t s = soxr_create(source, target, static_cast<unsigned>(channels), &error, &io, &q, nullptr);
  // A handle that comes with an error is deleted here, since after the throw nobody would hold it.
  if (!s || error) {
    if (s) soxr_delete(s);
    throw ResampleError(std::string("resampler: cannot make a converter: ") + (error ? error : "unknown error"));
  }
  return s;
}

}  // namespace

void Params::validate() const {
  check_rate("source_rate_hz", source_rate_hz);
  check_rate("target_rate_hz", target_rate_hz);
  check_channels(channels);
}

// If either step throws, the destructor does not run; `soxr_` is assigned only on success, so
// there is nothing left to free.
StreamResampler::StreamResampler(const Params& params) : params_(params) {
  params_.validate();
  soxr_ = create(params_.source_rate_hz, params_.target_rate_hz, params_.channels, params_.quality);
}

StreamResampler::~StreamResampler() { soxr_delete(static_cast<soxr_t>(soxr_)); }

void StreamResampler::reset() {
  soxr_clear(static_cast<soxr_t>(soxr_));
  // Without clearing both flags a reset stream would go on draining, or return at once, instead of
  // asking for input.
  ended_ = false;
  finished_ = false;
}

// Each pass either feeds soxr or drains it. `block` and `left` live only for this call, so frames
// not taken are forgotten on return and have to be handed in again.
StreamResampler::Fill StreamResampler::fill(float* out, std::size_t capacity, const InputFn& input) {
  auto* s = static_cast<soxr_t>(soxr_);
  const std::size_t channels = static_cast<std::size_t>(params_.channels);
  Fill result;
  const float* block = nullptr;
  std::size_t left = 0;     // frames of `block` not yet taken
  bool last_block = false;  // `block` is the end of the input
  while (result.produced < capacity && !finished_) {
    float* destination = out + result.produced * channels;
    const std::size_t room = capacity - result.produced;
    std::size_t taken = 0, made = 0;
    if (left == 0 && !ended_) {
      const std::size_t wanted =
          static_cast<std::size_t>(std::ceil(room * params_.source_rate_hz / params_.target_rate_hz)) + 1;
      const InputBlock next = input(wanted);
      block = next.frames;
      left = next.frames ? next.count : 0;
      last_block = next.end;
      if (left == 0) {
        // `ended_` stays false, so the next call asks for input again.
        if (!last_block) break;  // nothing for now
        ended_ = true;
      }
    }
    if (left > 0) {
      if (soxr_error_t e = soxr_process(s, block, left, &taken, destination, room, &made)) {
        throw ResampleError(std::string("resampler: ") + e);
      }
      // soxr counts frames per channel while the pointer moves over single samples, hence the
      // factor.
      block += taken * channels;
      left -= taken;
      result.consumed += taken;
      // The end counts once the last block is taken whole; a part left over is
      // handed again by the caller on the next call.
      if (left == 0 && last_block) ended_ = true;
      if (taken == 0 && made == 0) break;  // the converter wants output room first
    } else {
      // Input ended: drain the filter.
      if (soxr_error_t e = soxr_process(s, nullptr, 0, nullptr, destination, room, &made)) {
        throw ResampleError(std::string("resampler: ") + e);
      }
      // The end shows only when a drain with room left makes nothing. If the last frames fill the
      // buffer exactly, `finished` comes with the next call, which produces 0 frames.
      if (made == 0) finished_ = true;
    }
    result.produced += made;
  }
  result.finished = finished_;
  return result;
}

std::vector<float> resample(const float* interleaved, std::size_t frames, int channels, double source_rate_hz,
                            double target_rate_hz, std::uint32_t quality) {
  check_rate("source_rate_hz", source_rate_hz);
  check_rate("target_rate_hz", target_rate_hz);
  check_channels(channels);
  // 48001 frames from 48000 to 44100 come to 44100.9 and give 44100. The checks above keep the
  // division and the cast to an unsigned size valid.
  const auto out_frames =
      static_cast<std::size_t>(std::trunc(static_cast<double>(frames) / source_rate_hz * target_rate_hz));
  std::vector<float> out(out_frames * static_cast<std::size_t>(channels), 0.0f);
  // A single frame from 48000 to 44100 truncates to no output, so soxr is not called.
  if (frames == 0 || out_frames == 0) return out;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(recipe(quality), 0);
  std::size_t made = 0;
  if (soxr_error_t e = soxr_oneshot(source_rate_hz, target_rate_hz, static_cast<unsigned>(channels), interleaved,
                                    frames, nullptr, out.data(), out_frames, &made, &io, &q, nullptr)) {
    throw ResampleError(std::string("resampler: ") + e);
  }
  return out;
}

}  // namespace kit::resample
