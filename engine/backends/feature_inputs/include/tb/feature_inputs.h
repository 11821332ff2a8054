#pragma once
// feature_inputs: audio turned into the exact input tensors of the portable route's
// two networks.
// - chord_inputs: one 60-second window of 22050 Hz mono audio with its beat and
//   downbeat times, as the chord network's "input", "beats" and "segmentation".
// - rhythm_features: the rhythm network's log-mel front end of a whole song of
//   44100 Hz mono audio, 100 frames per second, 128 mel bands.
// - rhythm_inputs: a run of at most 4096 of those frames scaled into the rhythm
//   network's fixed "input_melspec".
//
// The functions are pure: no state between calls, safe on any thread at once. Inputs
// of any numeric element type are taken as float32 (samples, features) or float64
// (times). Every rejected input throws tb::ValueError with one of the fixed messages
// below; nothing partial is returned.
#include <cstdint>
#include <optional>
#include <span>

#include "tb/tensor.h"

namespace tb::feature_inputs {

// The chord network's frame grid: frame f is the time f * HOP / SAMPLE_RATE s,
// window-relative.
inline constexpr std::int64_t SAMPLE_RATE = 22050;      // samples per second
inline constexpr std::int64_t WINDOW_SAMPLES = 1323000; // one chord window: 60 s
inline constexpr std::int64_t HOP = 512;                // samples per frame
inline constexpr std::int64_t FRAMES = 2584;            // frames per window, 1323000 / 512 rounded up

// The rhythm network's front end.
inline constexpr std::int64_t RHYTHM_SAMPLE_RATE = 44100;
inline constexpr std::int64_t RHYTHM_FRAME_STEP = 441;  // samples: 100 frames per second
inline constexpr std::int64_t MEL_BANDS = 128;
inline constexpr std::int64_t RHYTHM_FRAMES = 4096;     // frames of one rhythm network input
inline constexpr std::int64_t RHYTHM_COLUMNS = 131;     // the mel bands and three zero columns

inline constexpr const char* WINDOW_MESSAGE = "Expected one finite mono window at 22050 Hz, no longer than 60 seconds";
inline constexpr const char* BEATS_MESSAGE = "Beat timestamps must be finite, ordered, window-relative seconds";
inline constexpr const char* AUDIO_MESSAGE = "Expected finite mono audio at 44100 Hz";
inline constexpr const char* FEATURES_MESSAGE = "Expected 1 ... 4096 frames with 128 finite mel features";

// The chord frame of window-relative time `t` in seconds: the nearest frame, halves up,
// as a double so that no time overflows an index. Only frames 0 .. FRAMES - 1 exist.
double chord_frame(double t);

// The chord network's inputs for one window:
// - "input" (1, WINDOW_SAMPLES): `samples` from index 0, zeros after the last;
// - "beats" (1, 2, FRAMES): row 0 is 1.0 at every beat frame, row 1 at every downbeat frame;
// - "segmentation" (1, FRAMES): 1.0 at frame 0, at every beat frame and at the frame of
//   the midpoint of every two consecutive beats (downbeats add nothing).
// All float32. A time goes to its nearest frame (halves up); times outside the window
// (before -0.0116 s or from 59.9888 s on), however far, are left out.
// `samples`: one-dimensional, at most WINDOW_SAMPLES finite values, may be empty
// (WINDOW_MESSAGE otherwise). `beats`, `downbeats`: one-dimensional, finite,
// non-decreasing seconds relative to the window's first sample, may be empty
// (BEATS_MESSAGE otherwise). Samples are checked first, then beats, then downbeats.
TensorMap chord_inputs(const Tensor& samples, const Tensor& beats, const Tensor& downbeats);

// Rhythm features of a whole song: float32 (count, MEL_BANDS) with count =
// floor(n / 441) + 1. Row i is the 2048-sample Hann-windowed frame centred on sample
// 441 i (the song padded with zeros), column m is log(1 + energy of mel band m), bands
// on the mel scale (linear below 1 kHz) from 27.5 Hz to 16 kHz, each of unit area. The sample rate is
// not checked; the caller resamples to 44100 Hz. Work and scratch memory per 512
// frames; the result is allocated once. Throws ValueError(AUDIO_MESSAGE) for an empty
// signal or a non-finite sample (and, for the tensor form, one that is not one-dimensional).
Tensor rhythm_features(std::span<const float> samples);
Tensor rhythm_features(const Tensor& samples);

// The rhythm network's input for one run of feature frames: "input_melspec", float32
// (1, RHYTHM_FRAMES, RHYTHM_COLUMNS), zeros but for frame i, band m of the run, which
// holds (x - L) / (high - L) with L = low + 1e-6. low and high are the run's smallest and
// largest values, widened (never narrowed) by `minimum` and `maximum`, the extremes the
// caller saw over earlier runs of the song. A run with high - L == 0 (all values equal,
// or high = low + 1e-6) scales to 1.0 everywhere, so no infinity or NaN reaches the network.
// Throws ValueError(FEATURES_MESSAGE) unless `features` is (1..4096, 128) of finite
// values, and ValueError for a non-finite `minimum` or `maximum`.
TensorMap rhythm_inputs(const Tensor& features, std::optional<double> minimum = std::nullopt,
                        std::optional<double> maximum = std::nullopt);

}  // namespace tb::feature_inputs
