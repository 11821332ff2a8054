/*
 * Exercises the model input builders at their boundaries: which frames get marked, how audio is
 * padded and framed, how features are scaled, and which inputs are refused with which message.
 * Many tests loop over a local table of named cases, and the name is attached to a failure so the
 * broken row can be found. Expected values are worked out by hand, except for the block test,
 * which recomputes the rhythm features frame by frame with plain loops. That recomputation reads
 * the same mel tables as the tested code, so errors in the tables themselves are left to the mel
 * scale and tone tests.
 */
#include "tb/feature_inputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <set>
#include <vector>

#include "fixtures.h"
#include "detail/mel.h"
#include "tb/fft.h"

namespace fi = tb::feature_inputs;
using tb::backends_testing::error_of;
using tb::DType;
using tb::Tensor;

namespace {

Tensor doubles(const std::vector<double>& v) { return Tensor::from<double>({static_cast<std::int64_t>(v.size())}, v); }
Tensor floats(const std::vector<float>& v) { return Tensor::from<float>({static_cast<std::int64_t>(v.size())}, v); }

// Indices of the 1.0 entries of a 0/1 row.
std::set<std::int64_t> marked(std::span<const float> row) {
  // Returning a set makes two times that land on one frame count once. An entry that is neither 0
  // nor 1 is reported here and the scan goes on.
  std::set<std::int64_t> out;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row[i] == 1.0f) out.insert(static_cast<std::int64_t>(i));
    else EXPECT_EQ(row[i], 0.0f) << "entry " << i;
  }
  return out;
}

}  // namespace

TEST(ChordInputs, MarksBeatsDownbeatsAndSegmentsOnTheNearestFrame) {
  const struct {
    const char* name;
    std::vector<double> beats, downbeats;
    // Segment frames hold frame 0, the beats and the midpoints between neighbouring beats. For
    // beats 1, 1 and 2 s the midpoints are 1 s, already on frame 43, and 1.5 s, which is 64.6 and
    // so frame 65. Downbeats add nothing here.
    std::set<std::int64_t> beat_frames, downbeat_frames, segment_frames;
  } cases[] = {
      {"no beats", {}, {}, {}, {}, {0}},
      {"one beat at 10 s", {10.0}, {}, {431}, {}, {0, 431}},
      {"midpoint of a beat before the window", {-1.0, 1.0}, {}, {43}, {}, {0, 43}},
      {"equal neighbours", {1.0, 1.0, 2.0}, {}, {43, 86}, {}, {0, 43, 65, 86}},
      {"window edges", {-0.012, -0.01, 59.98, 59.99}, {}, {0, 2583}, {}, {0, 1291, 2583}},
      {"far outside", {-1e300, 1e300}, {}, {}, {}, {0}},
      {"downbeats touch only their row", {}, {2.0, 1e300}, {}, {86}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const tb::TensorMap in = fi::chord_inputs(floats({0.25f}), doubles(c.beats), doubles(c.downbeats));
    ASSERT_EQ(in.size(), 3u);
    const Tensor& grid = in.at("beats");
    const Tensor& segments = in.at("segmentation");
    ASSERT_EQ(grid.shape(), (tb::Shape{1, 2, fi::FRAMES}));
    ASSERT_EQ(segments.shape(), (tb::Shape{1, fi::FRAMES}));
    // The grid is one flat span: the first FRAMES values are the beat row, the rest the downbeat
    // row.
    EXPECT_EQ(marked(grid.values<float>().first(fi::FRAMES)), c.beat_frames);
    EXPECT_EQ(marked(grid.values<float>().subspan(fi::FRAMES)), c.downbeat_frames);
    EXPECT_EQ(marked(segments.values<float>()), c.segment_frames);
  }
}

TEST(ChordInputs, CopiesTheWindowAndPadsWithZeros) {
  // Float64 and integer samples are taken as float32.
  const tb::TensorMap empty = fi::chord_inputs(floats({}), doubles({1.0}), doubles({}));
  const Tensor& silent = empty.at("input");
  ASSERT_EQ(silent.shape(), (tb::Shape{1, fi::WINDOW_SAMPLES}));
  for (const float v : silent.values<float>()) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(marked(empty.at("beats").values<float>().first(fi::FRAMES)), (std::set<std::int64_t>{43}));

  // Exactly WINDOW_SAMPLES values is the longest window accepted; the refusal test below covers
  // one more.
  std::vector<double> full(fi::WINDOW_SAMPLES, 0.5);
  full.back() = 0.1;  // rounds to the float nearest 0.1
  // The tensor is held by value because the map it is taken from is a temporary that ends with
  // this statement.
  const Tensor audio = fi::chord_inputs(doubles(full), doubles({}), doubles({})).at("input");
  EXPECT_EQ(audio.dtype(), DType::f32);
  EXPECT_EQ(audio.values<float>()[0], 0.5f);
  EXPECT_EQ(audio.values<float>().back(), 0.1f);
  const Tensor ints = Tensor::from<std::int16_t>({2}, std::vector<std::int16_t>{3, -2});
  const Tensor short_window = fi::chord_inputs(ints, doubles({}), doubles({})).at("input");
  EXPECT_EQ(short_window.values<float>()[1], -2.0f);
  EXPECT_EQ(short_window.values<float>()[2], 0.0f);
}

// A case with two faults fixes the order of the checks: stereo samples with unsorted beats must
// give the window message, since chord_inputs checks the samples before the times. The value 1e39
// is a finite double but exceeds the float maximum of about 3.4e38, so it narrows to infinity and
// is refused as non-finite.
TEST(ChordInputs, RefusesBadWindowsAndTimesWithTheirMessages) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const Tensor ok = floats({0.0f});
  const Tensor none = doubles({});
  const Tensor too_long(DType::f32, {fi::WINDOW_SAMPLES + 1});
  const Tensor stereo(DType::f32, {2, 100});
  const Tensor two_d_times(DType::f64, {1, 2});
  const struct {
    const char* name;
    Tensor samples, beats, downbeats;
    const char* message;
  } cases[] = {
      {"one sample too many", too_long, none, none, fi::WINDOW_MESSAGE},
      {"two channels", stereo, none, none, fi::WINDOW_MESSAGE},
      {"a NaN sample", doubles({0.0, nan}), none, none, fi::WINDOW_MESSAGE},
      {"a sample beyond float", doubles({1e39}), none, none, fi::WINDOW_MESSAGE},
      {"samples before times", stereo, doubles({2.0, 1.0}), none, fi::WINDOW_MESSAGE},
      {"beats out of order", ok, doubles({2.0, 1.0}), none, fi::BEATS_MESSAGE},
      {"a NaN beat", ok, doubles({nan}), none, fi::BEATS_MESSAGE},
      {"an infinite downbeat", ok, none, doubles({inf}), fi::BEATS_MESSAGE},
      {"two-dimensional times", ok, two_d_times, none, fi::BEATS_MESSAGE},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { fi::chord_inputs(c.samples, c.beats, c.downbeats); }), c.message) << c.name;
}

TEST(MelScale, BreaksAtOneKilohertzAndInverts) {
  using fi::detail::hz_to_mel, fi::detail::mel_to_hz;
  EXPECT_DOUBLE_EQ(hz_to_mel(1000.0), 15.0);
  EXPECT_NEAR(hz_to_mel(27.5), 0.4125, 1e-12);
  EXPECT_NEAR(hz_to_mel(16000.0), 55.3275, 1e-4);
  // The tolerance scales with the frequency, so the round trip is held to the same relative
  // accuracy at 27.5 Hz and at 16000 Hz.
  for (const double hz : {27.5, 440.0, 999.0, 1000.0, 5000.0, 16000.0}) EXPECT_NEAR(mel_to_hz(hz_to_mel(hz)), hz, 1e-9 * hz);
  // Wide bands hold unit area over the bins (44100 / 2048 Hz apart); the low ones fall between bins.
  const auto& t = fi::detail::mel_tables();
  // In the linear part the band edges lie about 28.4 Hz apart and the bins 21.5 Hz, so a low band
  // covers only two or three bins and its sum is a poor estimate of the area. From band 60 on, the
  // bands are wide enough for a 2% tolerance.
  for (std::size_t m = 60; m < fi::detail::BANDS; ++m) {
    double area = 0;
    for (std::size_t k = 0; k < fi::detail::BINS; ++k) area += t.weights[m * fi::detail::BINS + k] * (44100.0 / 2048.0);
    EXPECT_NEAR(area, 1.0, 0.02) << "band " << m;
  }
}

// The frame count is samples / 441 + 1 in integer division: 440 samples give 1 frame, 441 give 2
// and 44100 give 101. Silence gives exact zeros because log1p(0) is 0.
TEST(RhythmFeatures, OneFramePer441SamplesAndSilenceGivesZeros) {
  const struct {
    std::size_t samples;
    std::int64_t frames;
  } cases[] = {{1, 1}, {440, 1}, {441, 2}, {44100, 101}};
  for (const auto& c : cases) {
    const Tensor f = fi::rhythm_features(std::vector<float>(c.samples, 0.0f));
    EXPECT_EQ(f.shape(), (tb::Shape{c.frames, 128})) << c.samples;
    for (const float v : f.values<float>()) ASSERT_EQ(v, 0.0f);
  }
}

TEST(RhythmFeatures, RefusesEmptyNonFiniteOrMultichannelAudio) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<float> song(20000, 0.1f);
  // The three positions reach different paths: the first and last samples fall in frames that are
  // copied with zero padding, while sample 9000 also falls in frames read straight from the song,
  // such as frame 20, which covers samples 7796 to 9843.
  for (const std::size_t at : {std::size_t{0}, std::size_t{9000}, song.size() - 1})
    for (const float bad : {nan, inf, -inf}) {
      std::vector<float> broken = song;
      broken[at] = bad;
      EXPECT_EQ(error_of([&] { fi::rhythm_features(broken); }), fi::AUDIO_MESSAGE) << at << " " << bad;
    }
  EXPECT_EQ(error_of([] { fi::rhythm_features(std::vector<float>{}); }), fi::AUDIO_MESSAGE);
  EXPECT_EQ(error_of([] { fi::rhythm_features(Tensor(DType::f32, {441, 2})); }), fi::AUDIO_MESSAGE);
  // Finite but enormous audio overflows the spectrum: infinite features, not an error.
  const Tensor loud = fi::rhythm_features(std::vector<float>(4410, 1e30f));
  // Frame 5 covers samples 1181 to 3228, so no padding is involved. Magnitudes above about 1.8e19
  // overflow a float when squared; the features turn infinite, but the samples themselves are
  // finite, so nothing is thrown.
  EXPECT_TRUE(std::isinf(loud.values<float>()[5 * 128 + 100]));
}

TEST(RhythmFeatures, PutsAToneInTheBandCentredNearIt) {
  std::vector<float> tone(44100);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 44100.0));
  const Tensor f = fi::rhythm_features(tone);
  // Band m peaks at edge m + 1 of the 130 edges evenly spaced in mel.
  using fi::detail::hz_to_mel, fi::detail::mel_to_hz;
  // 130 edges leave 129 equal steps, each about 0.4257 mel. Edge 34 then lies at 14.886 mel, or
  // 992.4 Hz, and edge 35 near 1022 Hz, so the search below settles on band 33.
  const double lo = hz_to_mel(27.5), step = (hz_to_mel(16000.0) - lo) / 129.0;
  std::size_t nearest = 0;
  for (std::size_t m = 0; m < 128; ++m)
    if (std::abs(mel_to_hz(lo + step * static_cast<double>(m + 1)) - 1000.0) <
        std::abs(mel_to_hz(lo + step * static_cast<double>(nearest + 1)) - 1000.0))
      nearest = m;
  // Frame 50 is centred on sample 22050, the middle of the tone, so its whole window is filled
  // with signal.
  const auto row = f.values<float>().subspan(50 * 128, 128);
  EXPECT_EQ(static_cast<std::size_t>(std::max_element(row.begin(), row.end()) - row.begin()), nearest);
  EXPECT_GT(row[nearest], 1.0f);
  EXPECT_LT(row[0], 1e-3f);
}

// Every frame as its own straightforward computation: windowed frame, transform,
// squared magnitudes and the full matrix row of every band in order of the bins.
TEST(RhythmFeatures, BlocksGiveTheRowsOfFramesComputedOneByOne) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  // 264617 / 441 + 1 is 601 frames, which is 37 blocks of 16 and a last block of 9.
  std::vector<float> song(600 * 441 + 17);  // 601 frames: many blocks, a partial last one
  for (auto& x : song) x = noise(rng);
  const Tensor features = fi::rhythm_features(song);
  ASSERT_EQ(features.dim(0), 601);

  const auto& t = fi::detail::mel_tables();
  tb::fft::RealFft<float> fft(2048);
  std::vector<float> frame(2048), power(1024);
  std::vector<std::complex<float>> spectrum(1025);
  for (std::size_t i = 0; i < 601; ++i) {
    for (std::size_t j = 0; j < 2048; ++j) {
      // The index must be signed: the first frames start before the song, at -1024 for frame 0,
      // and an unsigned value would wrap round.
      const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(441 * i + j) - 1024;
      const float x = at >= 0 && at < static_cast<std::ptrdiff_t>(song.size()) ? song[static_cast<std::size_t>(at)] : 0.0f;
      frame[j] = x * t.window[j];
    }
    fft.forward(frame.data(), spectrum.data());
    for (std::size_t k = 0; k < 1024; ++k) {
      // Taking the root and squaring it again looks redundant, but it repeats the rounding of
      // power_spectrum; using the norm directly could differ in the last bits.
      const float magnitude = std::sqrt(std::norm(spectrum[k]));
      power[k] = magnitude * magnitude;
    }
    for (std::size_t m = 0; m < 128; ++m) {
      float energy = 0.0f;
      // The sum stays in single precision and runs in ascending bin order, because another order
      // or a double accumulator would round differently from project_block.
      for (std::size_t k = 0; k < 1024; ++k) energy += power[k] * t.weights[m * 1024 + k];
      const float expected = std::log1p(energy);
      // Only the logarithm's last bit may differ.
      ASSERT_NEAR(features.values<float>()[i * 128 + m], expected, 2.5e-7f * expected) << "frame " << i << " band " << m;
    }
  }
}

TEST(RhythmInputs, ScalesARunIntoTheFixedInput) {
  const auto input_of = [](const std::vector<float>& row_values, std::int64_t frames, std::optional<double> minimum,
                           std::optional<double> maximum) {
    std::vector<float> v;
    for (std::int64_t i = 0; i < frames; ++i) v.insert(v.end(), row_values.begin(), row_values.end());
    return fi::rhythm_inputs(Tensor::from<float>({frames, 128}, v), minimum, maximum).at("input_melspec");
  };
  // Columns 0, 1 and 2 hold 0, 2 and 1, and the rest are 0, so the run's own extremes are 0 and 2.
  // The lower bound becomes 1e-6 and the span 2 - 1e-6, which sends 2 to exactly 1 and 0 to about
  // -5e-7.
  std::vector<float> ramp(128, 0.0f);
  ramp[1] = 2.0f;
  ramp[2] = 1.0f;
  const struct {
    const char* name;
    std::vector<float> row;
    std::optional<double> minimum, maximum;
    float zero, two, one;  // expected scaled values of 0, 2 and 1 (columns 0, 1, 2)
  } cases[] = {
      {"own extremes", ramp, {}, {}, static_cast<float>(-1e-6 / (2 - 1e-6)), 1.0f, static_cast<float>((1 - 1e-6) / (2 - 1e-6))},
      {"narrower extremes change nothing", ramp, 0.5, 1.5, static_cast<float>(-1e-6 / (2 - 1e-6)), 1.0f,
       static_cast<float>((1 - 1e-6) / (2 - 1e-6))},
      {"a smaller minimum widens", ramp, -2.0, {}, static_cast<float>((2 - 1e-6) / (4 - 1e-6)), 1.0f,
       static_cast<float>((3 - 1e-6) / (4 - 1e-6))},
      {"a larger maximum widens", ramp, {}, 4.0, static_cast<float>(-1e-6 / (4 - 1e-6)), static_cast<float>((2 - 1e-6) / (4 - 1e-6)),
       static_cast<float>((1 - 1e-6) / (4 - 1e-6))},
      {"all equal", std::vector<float>(128, 3.0f), {}, {}, 1.0f, 1.0f, 1.0f},
      // high - (low + 1e-6) is exactly 0: 1.0 as for equal values, not infinities.
      {"no span left", std::vector<float>(128, 0.0f), {}, 1e-6, 1.0f, 1.0f, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor in = input_of(c.row, 3, c.minimum, c.maximum);
    ASSERT_EQ(in.shape(), (tb::Shape{1, 4096, 131}));
    const auto v = in.values<float>();
    for (std::int64_t i = 0; i < 3; ++i) {
      EXPECT_EQ(v[i * 131 + 0], c.zero);
      EXPECT_EQ(v[i * 131 + 1], c.two);
      EXPECT_EQ(v[i * 131 + 2], c.one);
      // The input has 131 columns but only 128 bands; the last three stay zero.
      for (int m = 128; m < 131; ++m) EXPECT_EQ(v[i * 131 + m], 0.0f);
    }
    // Rows after the run's three frames must stay zero up to the fixed 4096.
    for (std::size_t k = 3 * 131; k < v.size(); ++k) ASSERT_EQ(v[k], 0.0f) << k;
  }
}

TEST(RhythmInputs, RefusesRunsOutsideTheNetworksInput) {
  std::vector<float> nan_row(128, 0.0f);
  nan_row[7] = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    Tensor features;
  } cases[] = {
      {"no frames", Tensor(DType::f32, {0, 128})},
      {"4097 frames", Tensor(DType::f32, {4097, 128})},
      {"127 columns", Tensor(DType::f32, {10, 127})},
      {"three axes", Tensor(DType::f32, {1, 10, 128})},
      {"a NaN", Tensor::from<float>({1, 128}, nan_row)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { fi::rhythm_inputs(c.features); }), fi::FEATURES_MESSAGE) << c.name;
  EXPECT_NO_THROW(fi::rhythm_inputs(Tensor(DType::f32, {4096, 128})));
  const Tensor one(DType::f32, {1, 128});
  EXPECT_THROW(fi::rhythm_inputs(one, -std::numeric_limits<double>::infinity()), tb::ValueError);
  // A NaN bound needs its own check: comparisons with NaN are false, so it would otherwise be
  // ignored silently instead of refused.
  EXPECT_THROW(fi::rhythm_inputs(one, {}, std::numeric_limits<double>::quiet_NaN()), tb::ValueError);
}
