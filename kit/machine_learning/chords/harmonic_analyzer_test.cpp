// The driver, the audio provider and the analyzer interface.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "kit/machine_learning/chords/audio_provider.h"
#include "kit/machine_learning/chords/harmonic_analyzer.h"
#include "kit/machine_learning/chords/model_loader.h"
#include "kit/machine_learning/ml_model.h"
#include "tb/files.h"

namespace CWMachineLearning {
namespace {

namespace fs = std::filesystem;
using kit::ml::MultiArray;

// Writes `frames` frames of constant channel levels as a float WAV.
void WriteWav(const fs::path& path, int rate, const std::vector<float>& levels, long frames) {
  // The format is 32-bit float, so a level such as 0.1f is stored without integer rounding. `info`
  // must be filled before sf_open, which reads it when opening for writing.
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = static_cast<int>(levels.size());
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  // A failed assertion returns from this helper only; the calling test goes on and meets the
  // missing file later.
  ASSERT_NE(f, nullptr);
  std::vector<float> block;
  // libsndfile takes interleaved samples, so one value per channel is added for each frame.
  // sf_writef_float counts frames and not floats: 441000 stereo frames are 882000 values in
  // `block`.
  for (long i = 0; i < frames; ++i) block.insert(block.end(), levels.begin(), levels.end());
  sf_writef_float(f, block.data(), frames);
  sf_close(f);
}

// Standard error of a call.
template <class F>
std::string Stderr(F&& f) {
  // The capture lasts until GetCapturedStderr, so `f` has to return normally and must not start a
  // capture of its own.
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

TEST(ChordDriverHelpers, PositionTables) {
  // 1.05 is compared with the last kept value 1.0 and dropped, 1.2 is kept, 1.25 is too near to
  // 1.2, and 1.4 is kept.
  EXPECT_EQ(deduplicatePositions({1.0, 1.05, 1.2, 1.25, 1.4}), (std::vector<double>{1.0, 1.2, 1.4}));
  // An unsorted value is dropped as well: 1.0 lies below the kept 2.0. 2.05 is too near, while 2.1
  // is just far enough.
  EXPECT_EQ(deduplicatePositions({2.0, 1.0, 2.05, 2.1}), (std::vector<double>{2.0, 2.1}));
  EXPECT_TRUE(deduplicatePositions({}).empty());
  // The gap from 0.0 is halved until it no longer exceeds 2.0: 5.0, 2.5, 1.25, hence four parts.
  // In the next case 3.0 needs one halving and the gap of 0.5 stays whole.
  EXPECT_EQ(subdividePositions({5.0}), (std::vector<double>{1.25, 2.5, 3.75, 5.0}));
  EXPECT_EQ(subdividePositions({3.0, 3.5}), (std::vector<double>{1.5, 3.0, 3.5}));
  // The gap of 8.5 s gives 2.125 in four parts, still above 2.0, so it takes eight parts of 1.0625
  // and seven inner points. These values are exact in binary, which lets the vectors be compared
  // with ==.
  std::vector<double> long_gap = {0.5};
  for (int k = 0; k < 7; ++k) long_gap.push_back(0.5 + 1.0625 * (k + 1));
  long_gap.push_back(9.0);
  EXPECT_EQ(subdividePositions({0.5, 9.0}), long_gap);
  // Unlike subdividing, interpolation adds nothing before the first value, so a single position
  // comes back unchanged two checks below.
  EXPECT_EQ(interpolatePositions(1, {1.5, 3.0, 3.5}), (std::vector<double>{1.5, 2.25, 3.0, 3.25, 3.5}));
  EXPECT_EQ(interpolatePositions(0, {1.5, 3.0}), (std::vector<double>{1.5, 3.0}));
  EXPECT_EQ(interpolatePositions(1, {1.5}), (std::vector<double>{1.5}));
  // One output frame is 512 samples at 22050 Hz, about 23.2 ms. 1.5 s is 64.6 frames and rounds to
  // 65; 3.0 s is 129.2 and rounds to 129.
  const double hop = 512.0 / 22050.0;
  EXPECT_EQ(framesOfPositions(subdividePositions({3.0, 3.5}), hop), (std::vector<std::int64_t>{65, 129, 151}));
  EXPECT_EQ(framesOfPositions(interpolatePositions(1, {0.0, 1.5, 3.0, 3.5}), hop),
            (std::vector<std::int64_t>{0, 32, 65, 97, 129, 140, 151}));
  // Both ends are inclusive: 2200 becomes 0 and 4784 becomes 2584, while 10 and 4785 fall outside.
  EXPECT_EQ(framesInWindow({10, 2200, 3000, 4784, 4785}, 2200, 4784), (std::vector<std::int64_t>{0, 800, 2584}));
  // the end frame lies outside a 2584-long mask; two lists stack as [1, 2, n]
  const auto mask = makeFrameMask({0, 3, 4, -1}, nullptr, 4);
  EXPECT_EQ(mask, (std::vector<float>{1, 0, 0, 1}));
  const std::vector<std::int64_t> downbeats = {1};
  // The result is flat with the rows one after the other: 1,0,1 for the beats, then 0,1,0 for the
  // downbeats.
  EXPECT_EQ(makeFrameMask({0, 2}, &downbeats, 3), (std::vector<float>{1, 0, 1, 0, 1, 0}));
}

// A window is 1323000 samples, 60 s at 22050 Hz, without padding. The hop of 1126400 samples is
// 2200 frames of 512, so neighbouring windows share 196600 samples, about 8.9 s.
AudioProviderConfiguration Chords() { return AudioProviderConfiguration(22050.0, 1323000, 0, 1126400); }

TEST(AudioProvider, WindowCounts) {
  // The cases sit on the edges of the count. Two windows reach 1323000 + 1126400 = 2449400
  // samples, so one sample more needs a third. For 3969000 samples, 2646000 remain after the first
  // window, which is 2.35 hops and rounds up to three further windows.
  const std::pair<std::size_t, std::int64_t> cases[] = {{1, 1}, {1323000, 1}, {1323001, 2}, {2449400, 2},
                                                        {2449401, 3}, {3969000, 4}};
  for (const auto& [samples, windows] : cases) {
    AudioProvider provider(std::vector<float>(samples, 0.25f), Chords());
    EXPECT_EQ(provider.numberOfWindowsLeft(), windows) << samples;
    for (std::int64_t w = 0; w < windows; ++w) {
      const auto window = provider.nextWindow();
      ASSERT_EQ(window.size(), 1323000u);
      // window w starts at sample w x hop; zeros past the audio
      const std::size_t audio_left = samples - std::min<std::size_t>(samples, static_cast<std::size_t>(w) * 1126400);
      // The last audio sample of the window must be there and the one after it must be zero. The
      // index cannot fall below 0, because in these cases a counted window starts before the audio
      // ends.
      EXPECT_EQ(window[std::min<std::size_t>(audio_left, 1323000) - 1], 0.25f);
      if (audio_left < 1323000) { EXPECT_EQ(window[audio_left], 0.0f); }
    }
    EXPECT_EQ(provider.numberOfWindowsLeft(), 0) << samples;
    EXPECT_TRUE(provider.isDone());
  }
  EXPECT_EQ(AudioProvider(Chords()).numberOfWindowsLeft(), 0);
  // A window of 4, padding of 2 on both sides and a hop of 2, small enough to check by hand.
  AudioProviderConfiguration padded(22050.0, 4, 2, 2);
  // The padding alone would fill a window, 2 + 2 = 4 zeros, yet without audio no window may be
  // counted.
  AudioProvider only_padding(std::vector<float>{}, padded);
  EXPECT_EQ(only_padding.numberOfWindowsLeft(), 0);
  AudioProvider three({1.0f, 2.0f, 3.0f}, padded);
  EXPECT_EQ(three.storedSamples(), (std::vector<float>{0, 0, 1, 2, 3, 0, 0}));
  EXPECT_EQ(AudioProvider::zeroPadded({1.0f}, 1), (std::vector<float>{0, 1, 0}));
}

TEST(AudioProvider, StereoFileBecomesTheChannelMeanAtTheNetworkRate) {
  const tb::files::TemporaryFolder temp(fs::temp_directory_path(), "provider-");
  const fs::path wav = temp.path() / "stereo.wav";
  // 441000 frames at 44100 Hz last 10 s, which makes 220500 samples at the network's rate. The
  // channel mean is (0.5 + 0.1) / 2 = 0.3.
  WriteWav(wav, 44100, {0.5f, 0.1f}, 441000);
  AudioProvider provider(Chords());
  provider.readAudioFile(wav);
  EXPECT_TRUE(provider.finishedReading);
  EXPECT_EQ(provider.storedCount(), 220500);
  EXPECT_DOUBLE_EQ(provider.lengthInSeconds, 10.0);
  ASSERT_EQ(provider.numberOfWindowsLeft(), 1);
  const auto window = provider.nextWindow();
  // The sample is taken near the middle of the audio, away from its ends, with a tolerance for the
  // rate conversion.
  EXPECT_NEAR(window[110000], 0.3f, 1e-4);
  EXPECT_TRUE(std::all_of(window.begin() + 220500, window.end(), [](float v) { return v == 0.0f; }));

  AudioProvider missing(Chords());
  const std::string err = Stderr([&] { missing.readAudioFile(temp.path() / "none.wav"); });
  // rfind with position 0 matches at the start only, so this is a prefix test. The next check
  // wants exactly one line of output.
  EXPECT_EQ(err.rfind("Audio File Error: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_FALSE(missing.finishedReading);
  EXPECT_EQ(missing.numberOfWindowsLeft(), 0);
}

// A chord network registered in a temporary model bundle, made the shared loader's.
class ChordNetworkFixture : public ::testing::Test {
 protected:
  // `saved_` takes the shared loader's bundle in the initializer list, before the body replaces
  // it. The loader is process-wide, so other tests would otherwise see this temporary bundle.
  ChordNetworkFixture() : temp_(fs::temp_directory_path(), "driver-"), saved_(MLModelLoader::shared().bundle()) {
    bundle_ = temp_.path() / "CWMachineLearningResources.bundle";
    // An empty folder is enough for the lookup to find a model; the answers come from the
    // registration made for the same path in Network().
    fs::create_directories(bundle_ / "Resources" / "ChordModel.mlmodelc");
    MLModelLoader::shared().setBundle(kit::Bundle::at(bundle_));
  }
  // The destructor body runs before the members are destroyed, so the shared loader stops pointing
  // at the folder before `temp_` goes.
  ~ChordNetworkFixture() override { MLModelLoader::shared().setBundle(saved_); }

  // Each segment row names key "C" and, per window, chord class 1 + 7 x window (C, G, D...).
  kit::ml::ModelRegistration Network(std::function<void()> during = {}) {
    // The lambda captures `this` for the window counter and holds its own copy of `during`, so the
    // fixture must outlive any prediction.
    return kit::ml::ModelRegistration(
        bundle_ / "Resources" / "ChordModel.mlmodelc",
        {{"input", "beats", "segmentation"}, {"mask", "key", "chord_type"}, [this, during](const auto& inputs) {
           // This runs before the counter moves, so a `during` that throws leaves `windows_`
           // unchanged.
           if (during) during();
           const MultiArray& seg = *inputs.at("segmentation");
           float marks = 0.0f;
           for (const float v : seg.values()) marks += v;
           std::map<std::string, MultiArray> out;
           MultiArray mask({1, 1});
           // The value follows the input: it is one less than the sum of the marks in
           // "segmentation", so 8 marks give 7.
           mask.data()[0] = marks - 1.0f;
           MultiArray key({1, 2584, 35}), chord({1, 2584, 409});
           // The post-increment both counts the predictions and picks the chord: class 1 in the
           // first window, 8 in the second, 15 in the third.
           const int cls = 1 + 7 * windows_++;
           for (int r = 0; r < 2584; ++r) {
             // The arrays are written row by row, so column c of row r is at r * 35 + c for the
             // key and r * 409 + c for the chord.
             key.data()[r * 35 + 1] = 1.0f;
             chord.data()[r * 409 + cls] = 5.0f;
           }
           out.emplace("mask", std::move(mask));
           out.emplace("key", std::move(key));
           out.emplace("chord_type", std::move(chord));
           return out;
         }});
  }

  fs::path Audio(double seconds) {
    const fs::path wav = temp_.path() / "song.wav";
    // Written in mono at the network's own rate, so 70 s are exactly 1543500 samples with no rate
    // conversion to move the window limits.
    WriteWav(wav, 22050, {0.1f}, std::lround(seconds * 22050));
    return wav;
  }

  tb::files::TemporaryFolder temp_;
  fs::path bundle_;
  std::optional<kit::Bundle> saved_;
  int windows_ = 0;
};

std::vector<double> Beats(double first, double last, double step) {
  std::vector<double> beats;
  // The small slack keeps the last beat when repeated adding of `step` ends slightly above `last`.
  for (double t = first; t <= last + 1e-9; t += step) beats.push_back(t);
  return beats;
}

TEST_F(ChordNetworkFixture, WindowsStitchedDecodedAndSpelled) {
  const auto network = Network();
  std::vector<double> progress;
  const auto results = HarmonicAnalyzer::runAnalysis(Audio(70.0), Beats(0.5, 69.5, 0.5), {0.5, 2.5},
                                                     [&](double p) { progress.push_back(p); });
  // two windows: the second from frame 2200 (51.08 s); the stitch at the middle common segment
  ASSERT_EQ(windows_, 2);
  // The many equal rows of a window must merge into one change, leaving the key, C and G.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], HarmonicResult(HarmonicResultType::key, "C", 0.0));
  EXPECT_EQ(results[1], HarmonicResult(HarmonicResultType::chord, "C", 0.0));
  EXPECT_EQ(results[2].resultString(), "G");
  // G can only begin where both windows have audio, between the second window's start at 51.08 s
  // and the first one's end at 60 s.
  EXPECT_GT(results[2].positionInSeconds(), 51.0);
  EXPECT_LT(results[2].positionInSeconds(), 60.0);
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.back(), 1.0);
  EXPECT_NEAR(progress[progress.size() - 2], 0.9, 1e-12);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST_F(ChordNetworkFixture, BeatsEndingEarlyStopAtTheFirstWindowWithoutSegments) {
  const auto network = Network();
  std::vector<double> progress;
  // three windows of audio; beats up to 40 s (frame 1723), before the second window's start
  const auto results = HarmonicAnalyzer::runAnalysis(Audio(130.0), Beats(1.0, 40.0, 1.0), {},
                                                     [&](double p) { progress.push_back(p); });
  // The last beat at frame 1723 lies before frame 2200, so the second window has nothing to mark
  // and the network is asked only once.
  EXPECT_EQ(windows_, 1);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].resultString(), "C");
  ASSERT_GE(progress.size(), 3u);
  // The windows share the range up to 0.9, so one of three brings 0.9 / 3 = 0.3. Stopping early
  // then jumps to 0.9 and on to 1.0.
  EXPECT_NEAR(progress[progress.size() - 3], 0.3, 1e-12);  // one window of three
  EXPECT_EQ(progress[progress.size() - 2], 0.9);
  EXPECT_EQ(progress.back(), 1.0);
}

TEST_F(ChordNetworkFixture, FailuresAndEmptyInputs) {
  const auto network = Network();
  std::vector<double> progress;
  const auto report = [&](double p) { progress.push_back(p); };
  // unreadable file: no results, no error, one report of 1.0
  std::vector<HarmonicResult> results;
  const std::string err = Stderr([&] { results = HarmonicAnalyzer::runAnalysis(temp_.path() / "none.wav", {1.0}, {}, report); });
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(progress, (std::vector<double>{1.0}));
  EXPECT_NE(err.find("Audio File Error: "), std::string::npos);
  // empty beats: nothing at all
  progress.clear();
  // The file does not exist either, but with no beats the call ends before that matters, without
  // even the report of 1.0.
  EXPECT_TRUE(HarmonicAnalyzer::runAnalysis(temp_.path() / "none.wav", {}, {}, report).empty());
  EXPECT_TRUE(progress.empty());
  // positions that are not finite are refused before any work
  for (const double bad : {std::nan(""), double(INFINITY), 1e300})
    EXPECT_THROW(HarmonicAnalyzer::runAnalysis(temp_.path() / "none.wav", {1.0, bad}, {}, report), std::invalid_argument);
  // Downbeats go through the same check as beats. 1e300 above is finite, but far too large for a
  // frame index.
  EXPECT_THROW(HarmonicAnalyzer::runAnalysis(temp_.path() / "none.wav", {1.0}, {-INFINITY}, report),
               std::invalid_argument);
  EXPECT_TRUE(progress.empty());
  // no model in the bundle: a clear error naming it, before the file is read
  fs::remove_all(bundle_ / "Resources" / "ChordModel.mlmodelc");
  // A plain try block is used since the message is checked too, not only the type. FAIL is reached
  // only when nothing was thrown.
  try {
    HarmonicAnalyzer::runAnalysis(temp_.path() / "none.wav", {1.0}, {}, report);
    FAIL() << "ran without a model";
  } catch (const kit::ml::ModelError& e) {
    EXPECT_NE(std::string(e.what()).find("ChordModel.mlmodelc"), std::string::npos);
  }
}

// What one asynchronous call delivered.
struct Outcome {
  // Guards the fields up to `error`, as the handlers run on other threads than the test.
  std::mutex mutex;
  std::vector<double> progress;
  bool completed = false, progress_after_completion = false;
  std::thread::id completion_thread;
  std::optional<std::vector<HarmonicResult>> results;
  std::optional<std::string> error;
  std::promise<void> done;

  ProgressHandler progress_handler() {
    // Both handlers capture `this`, so the Outcome must stay alive until the last call has been
    // made.
    return [this](double p) {
      std::lock_guard lock(mutex);
      if (completed) progress_after_completion = true;
      progress.push_back(p);
    };
  }
  CompletionHandler completion_handler() {
    return [this](std::optional<std::vector<HarmonicResult>> r, std::optional<std::string> e) {
      {
        std::lock_guard lock(mutex);
        completed = true;
        completion_thread = std::this_thread::get_id();
        results = std::move(r);
        error = std::move(e);
      }
      // Signalled after the fields are written and the lock is released, so a woken test finds
      // them complete. A second completion would make set_value throw.
      done.set_value();
    };
  }
  void wait() {
    // A promise hands out its future once, so wait() can be called only once per Outcome.
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // room for a late progress report
  }
};

TEST_F(ChordNetworkFixture, PredictionErrorReachesTheCompletionAndTheTickerIsStoppedFirst) {
  // a slow failing window: the ticker reports while it runs, and nothing after the completion
  const auto network = Network([] {
    // The pause is long enough for the ticker to report at least once before the failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    throw std::runtime_error("network broke");
  });
  Outcome outcome;
  // The analyzer is a temporary that is destroyed when this statement ends, while the network may
  // still be running, so the task must not depend on it.
  HarmonicAnalyzer().analyzeWithFile(Audio(5.0), {1.0, 2.0}, {}, outcome.progress_handler(),
                                     outcome.completion_handler());
  outcome.wait();
  std::lock_guard lock(outcome.mutex);
  EXPECT_FALSE(outcome.results);
  ASSERT_TRUE(outcome.error);
  // Only a part of the text is compared, which leaves room for words added around the network's
  // own message.
  EXPECT_NE(outcome.error->find("network broke"), std::string::npos) << *outcome.error;
  EXPECT_FALSE(outcome.progress.empty());  // ticker values of the one window
  EXPECT_FALSE(outcome.progress_after_completion);
  // 1.0 marks a finished analysis, so a failed one has to stay at or below 0.9.
  for (const double p : outcome.progress) EXPECT_LE(p, 0.9);
}

TEST(HarmonicAnalyzerInterface, DummyAndFactory) {
  // writing before any read keeps the written analyzer; the default comes back when set again
  const auto dummy = std::make_shared<HarmonicAnalyzerDummy>();
  HarmonicAnalyzerFactory::setShared(dummy);
  EXPECT_EQ(HarmonicAnalyzerFactory::shared(), dummy);
  Outcome outcome;
  HarmonicAnalyzerFactory::shared()->analyzeWithFile("/nowhere.wav", {}, {}, outcome.progress_handler(),
                                                     outcome.completion_handler());
  outcome.wait();
  std::lock_guard lock(outcome.mutex);
  // on a pool thread, never inside the call
  EXPECT_NE(outcome.completion_thread, std::this_thread::get_id());
  EXPECT_EQ(outcome.progress, (std::vector<double>{1.0}));
  ASSERT_TRUE(outcome.results);
  // The chord comes before the key here, the reverse of the real analyzer's order.
  EXPECT_EQ(*outcome.results, (std::vector<HarmonicResult>{HarmonicResult(HarmonicResultType::chord, "C", 0.0),
                                                           HarmonicResult(HarmonicResultType::key, "C", 0.0)}));
  // The factory's analyzer is shared by the whole process, so a real one is put back for later
  // tests.
  HarmonicAnalyzerFactory::setShared(std::make_shared<HarmonicAnalyzer>());
}

TEST(HarmonicAnalyzerInterface, EmptyBeatsCompleteEmptyWithoutProgress) {
  Outcome outcome;
  HarmonicAnalyzer().analyzeWithFile("/nowhere.wav", {}, {1.0}, outcome.progress_handler(),
                                     outcome.completion_handler());
  outcome.wait();
  std::lock_guard lock(outcome.mutex);
  // Results that are present but empty mean success; a failure would leave them unset and set
  // `error` instead. The downbeat alone does not start an analysis.
  ASSERT_TRUE(outcome.results);
  EXPECT_TRUE(outcome.results->empty());
  EXPECT_FALSE(outcome.error);
  EXPECT_TRUE(outcome.progress.empty());
}

// The shipped chord network (the project's models/ bundle) on the fixture song: one bar
// each of Am Am C/E C/E F F E E Am Dm C/E E Am at 96 BPM after one second of silence.
TEST(ShippedChordNetwork, NamesTheChordsAndKeyOfTheFixtureSong) {
  const tb::files::TemporaryFolder temp(fs::temp_directory_path(), "shipped-");
  const std::optional<kit::Bundle> saved = MLModelLoader::shared().bundle();
  const fs::path bundle = temp.path() / "CWMachineLearningResources.bundle";
  fs::create_directories(bundle / "Resources");
  // The link gives the network the name that the analysis looks up, without copying it.
  fs::create_symlink(fs::path(CW_SHIPPED_MODEL_BUNDLE) / "Contents" / "Resources" / "TBChordClassifier.mlmodelc",
                     bundle / "Resources" / "ChordModel.mlmodelc");
  MLModelLoader::shared().setBundle(kit::Bundle::at(bundle));
  const std::vector<std::string> bars = {"Am", "Am", "C/E", "C/E", "F", "F", "E", "E", "Am", "Dm", "C/E", "E", "Am"};
  // At 96 BPM a beat lasts 60 / 96 = 0.625 s and a bar of four 2.5 s, so the 13 bars run from 1.0
  // s to 33.5 s.
  const double beat = 0.625, lead = 1.0;
  std::vector<double> beats, downbeats;
  for (std::size_t b = 0; b < bars.size() * 4; ++b) beats.push_back(lead + static_cast<double>(b) * beat);
  for (std::size_t b = 0; b < bars.size(); ++b) downbeats.push_back(lead + static_cast<double>(b) * 4 * beat);
  const auto results = HarmonicAnalyzer::runAnalysis(CW_CHORD_FIXTURE, beats, downbeats, {});
  // Restored before the first ASSERT, which would leave the test early.
  MLModelLoader::shared().setBundle(saved);
  ASSERT_GE(results.size(), 2u);
  EXPECT_EQ(results[0], HarmonicResult(HarmonicResultType::key, "Am", 0.0));
  // Seconds of the bars whose chord the results name.
  const double end = lead + static_cast<double>(bars.size()) * 4 * beat;
  double right = 0.0, total = 0.0;
  for (std::size_t i = 1; i < results.size(); ++i) {
    const std::string& label = results[i].resultString();
    // A chord may start during the silence; clamping to `lead` leaves that time out and keeps the
    // bar index from going negative. The upper clamp to `end` keeps it below 13.
    const double from = std::max(results[i].positionInSeconds(), lead);
    const double to = std::min(i + 1 < results.size() ? results[i + 1].positionInSeconds() : end, end);
    for (double t = from; t < to; t += 0.05) {
      total += 0.05;
      // At t = 6.2 the index is 5.2 / 2.5 = 2.08, so bar 2, "C/E". Labels must match exactly: a
      // plain "C" there counts as wrong.
      right += bars[static_cast<std::size_t>((t - lead) / (4 * beat))] == label ? 0.05 : 0.0;
    }
  }
  // A floor under the recall the network is trained for, far above what a broken graph,
  // table or collector gives.
  EXPECT_GT(right / total, 0.6) << right << " of " << total << " s";
}

}  // namespace
}  // namespace CWMachineLearning
