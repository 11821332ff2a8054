/*
 * Checks the network beat tracker against a scripted network, so that each stored prediction can
 * be traced back to the frame and the run that gave it. Some tests fill the tracker's buffers by
 * hand and call single steps such as PreprocessFeatures, PredictWithNN or RollRawFeatures. Others
 * feed a tone through WriteInput and RunJob, then close the signal with EndInput and a last
 * RunJob. The results are read from the tracker's own fields, and the scripted network's counters
 * tell when it was set up, run and destroyed.
 */
#include "kit/beat_tracking/network/beat_tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Values per frame of network input: 128 scaled features, then three hint columns at 128, 129 and
// 130.
constexpr int kColumns = 131;

// A stand-in network. Each run fills `window` frames of the five outputs with
// `script(call, record.inputFeatures, outputs)`; a script that returns false
// makes the prediction missing.
class ScriptedNetwork : public IBeatNetwork {
 public:
  struct Outputs {
    // The first three hold one value per frame. The last two hold a row of class values per frame,
    // so class c of frame f is at f * classes + c.
    std::vector<float> beats, noDownbeats, downbeats, tempo, bpb;
  };
  using Script = std::function<bool(int call, const float* input, Outputs& out)>;

  explicit ScriptedNetwork(Script script) : script_(std::move(script)) {}

  // Sizes the outputs from the record, so the tracker must have set its frame and class counts
  // before this call. A script relies on these sizes to know how many frames to fill.
  void Init(TDownbeatTrackerCondModelMPS& record, bool shared) override {
    ++inits;
    sharedFlag = shared;
    frames_ = record.numFrames;
    out_.beats.assign(frames_, 0);
    out_.noDownbeats.assign(frames_, 0);
    out_.downbeats.assign(frames_, 0);
    out_.tempo.assign(std::size_t(frames_) * record.numTempoClasses, 0);
    out_.bpb.assign(std::size_t(frames_) * record.numBpbClasses, 0);
  }
  // The record receives pointers into out_, which the next run overwrites, so results must be
  // copied out before then. Nothing clears out_ between runs: a script that leaves a value alone
  // hands out the one from the run before.
  void Run(TDownbeatTrackerCondModelMPS& record) override {
    // A null input counts as a missing prediction without calling the script. The script sees the
    // count before it is raised, so its first call is number 0.
    const bool answered = record.inputFeatures && script_(runs, record.inputFeatures, out_);
    ++runs;
    record.beats = answered ? out_.beats.data() : nullptr;
    record.beatsNoDownbeats = answered ? out_.noDownbeats.data() : nullptr;
    record.downbeats = answered ? out_.downbeats.data() : nullptr;
    record.tempo = answered ? out_.tempo.data() : nullptr;
    record.bpb = answered ? out_.bpb.data() : nullptr;
  }
  // Clears only the record's pointers; the buffers stay with this object and the counters remain
  // readable afterwards.
  void Destroy(TDownbeatTrackerCondModelMPS& record) override {
    ++destroys;
    record.beats = record.beatsNoDownbeats = record.downbeats = record.tempo = record.bpb = nullptr;
  }

  int inits = 0, runs = 0, destroys = 0;
  bool sharedFlag = false;

 private:
  Script script_;
  Outputs out_;
  std::uint32_t frames_ = 0;
};

// Outputs that tell the absolute frame, for windows that start 3584 frames
// apart, and (in the downbeats) which window gave it.
bool AbsoluteFrames(int call, const float*, ScriptedNetwork::Outputs& out) {
  for (std::size_t f = 0; f < out.beats.size(); ++f) {
    // Frame 256 of call 1 gives 3584 + 256 = 3840, the same value as frame 3840 of call 0, so
    // overlapping windows agree on beats and only the downbeats tell them apart. Whole numbers and
    // quarters of this size are exact in a float, which allows comparison by equality.
    const float frame = float(3584 * call) + float(f);
    out.beats[f] = frame;
    out.noDownbeats[f] = frame + 0.25f;
    out.downbeats[f] = float(call);
  }
  return true;
}

// Owns a tracker and keeps a view of the network inside it, so that a test can read the counters.
struct Tracker {
  explicit Tracker(ScriptedNetwork::Script script = AbsoluteFrames) {
    auto owned = std::make_unique<ScriptedNetwork>(std::move(script));
    // Taken before the move, which leaves `owned` empty. The pointer does not own the network and
    // is good only while the tracker keeps it.
    network = owned.get();
    tracker = std::make_unique<CMetroStrategyBeatTracker>(std::move(owned));
  }
  CMetroStrategyBeatTracker& operator*() { return *tracker; }
  CMetroStrategyBeatTracker* operator->() { return tracker.get(); }

  std::unique_ptr<CMetroStrategyBeatTracker> tracker;
  ScriptedNetwork* network = nullptr;
};

// Feeds `samples` of a 1 kHz tone through the analyser on this thread.
void Feed(CMetroStrategyBeatTracker& tracker, std::size_t samples, double rate, std::size_t& fed) {
  // `fed` counts the samples over all calls, so the tone goes on without a jump in phase when a
  // test feeds in several parts.
  std::vector<float> block(8192);
  while (samples > 0) {
    const std::size_t n = std::min(samples, block.size());
    for (std::size_t i = 0; i < n; ++i) block[i] = 0.3f * float(std::sin(2 * M_PI * 1000 * double(fed + i) / rate));
    std::size_t done = 0;
    while (done < n) {
      // WriteInput may take less than it is offered. Running the job after each write makes room
      // for the rest of the block.
      done += std::size_t(tracker.WriteInput(block.data() + done, std::int64_t(n - done)));
      tracker.RunJob(false);
    }
    fed += n;
    samples -= n;
  }
  tracker.RunJob(false);
}

void Finish(CMetroStrategyBeatTracker& tracker) {
  // The input must be closed before the last job. A failed ASSERT leaves only this helper, and the
  // calling test carries on.
  ASSERT_TRUE(tracker.EndInput(true));
  tracker.RunJob(true);
}

std::size_t CollectorFrames(const CMetroStrategyBeatTracker& tracker) {
  // The division drops a part frame: 4095 * 128 + 5 samples count as 4095 frames.
  return tracker.featureCollector.samples.size() / 128;
}

void ExpectFramesInOrder(const NetworkPredictions& p, std::size_t count) {
  // All five sizes are checked first, since the loop below indexes by `count` and would read past
  // the end of a shorter vector.
  ASSERT_EQ(p.beatActivations.size(), count);
  ASSERT_EQ(p.beatNoDownbeatActivations.size(), count);
  ASSERT_EQ(p.downbeatActivations.size(), count);
  ASSERT_EQ(p.tempoClasses.size(), count);
  ASSERT_EQ(p.beatsPerBarClasses.size(), count);
  for (std::size_t f = 0; f < count; ++f) {
    ASSERT_EQ(p.beatActivations[f], float(f)) << "frame " << f;
    ASSERT_EQ(p.beatNoDownbeatActivations[f], float(f) + 0.25f) << "frame " << f;
  }
}

// The window each stored frame came from: frames before each stitch from the earlier one.
void ExpectStitchesAt(const NetworkPredictions& p, std::vector<std::size_t> stitches) {
  // Stitches must be in ascending order, as only the next one is compared. With {3840}, frame 3839
  // is expected from window 0 and frame 3840 from window 1.
  std::size_t window = 0;
  for (std::size_t f = 0; f < p.downbeatActivations.size(); ++f) {
    if (window < stitches.size() && f == stitches[window]) ++window;
    ASSERT_EQ(p.downbeatActivations[f], float(window)) << "frame " << f;
  }
}

TEST(NetworkBeatTracker, Defaults) {
  // Built without a network, unlike the other tests, so this covers the default constructor.
  auto analyzer = std::make_unique<CMetroStrategyBeatTracker>();
  CMetroStrategyBeatTracker* tracker = analyzer.get();
  EXPECT_EQ(tracker->name, "DownBeatTrackerTCNHMM");
  EXPECT_EQ(tracker->centering.name, "FrameCenteringModule");
  EXPECT_EQ(tracker->RingLog2Size(), 20);
  EXPECT_EQ(tracker->InputBlockFrames(), 1);
  EXPECT_EQ(tracker->model.numFrames, 4096u);
  EXPECT_EQ(tracker->model.numMelBins, 131u);
  EXPECT_EQ(tracker->model.numTempoClasses, 251u);
  EXPECT_EQ(tracker->model.numBpbClasses, 13u);
}

TEST(NetworkBeatTracker, KeysSetTheFlags) {
  const bool on = true;
  const double time = 12.5;
  CMetroResult earlier;
  struct Step {
    const char* key;
    const void* value;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool forceDbn, forceConstant, allowChanges, useHints;
  };
  // The last force key with a non-null value wins and clears the other, while a null force_dbn
  // changes nothing. For allow_time_signature_changes the pointer itself is the answer: null turns
  // it off. Keys must match exactly, including case and trailing spaces.
  const Case cases[] = {
      {"none", {}, false, false, true, false},
      {"dbn", {{"force_dbn", &on}}, true, false, true, false},
      {"dbn then constant", {{"force_dbn", &on}, {"force_constant", &on}}, false, true, true, false},
      {"constant then null dbn", {{"force_constant", &on}, {"force_dbn", nullptr}}, false, true, true, false},
      {"constant then dbn", {{"force_constant", &on}, {"force_dbn", &on}}, true, false, true, false},
      {"no signature changes", {{"allow_time_signature_changes", nullptr}}, false, false, false, false},
      {"hints", {{"use_hints", &on}}, false, false, true, true},
      {"case matters", {{"Force_DBN", &on}, {"use_hints ", &on}}, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker t;
    for (const Step& s : c.steps) t->SetValueForKey(s.key, s.value);
    EXPECT_EQ(t->forceDbn, c.forceDbn);
    EXPECT_EQ(t->forceConstant, c.forceConstant);
    EXPECT_EQ(t->allowTimeSignatureChanges, c.allowChanges);
    EXPECT_EQ(t->useHints, c.useHints);
  }
  Tracker t;
  EXPECT_EQ(t->SetValueForKey("startTime", &time), CMetroBase::kKeyTaken);
  EXPECT_EQ(t->SetValueForKey("endTime", &time), CMetroBase::kKeyTaken);
  EXPECT_EQ(t->SetValueForKey("currentResult", &earlier), CMetroBase::kKeyTaken);
  EXPECT_EQ(t->SetValueForKey("CWMetroAnalysisWaitForMusicStart", &on), CMetroBase::kKeyUnknown);
  // Times are read through the pointer as doubles, but the result is kept as the pointer itself,
  // so `earlier` has to outlive its use by the tracker.
  EXPECT_EQ(t->startTime, 12.5);
  EXPECT_EQ(t->endTime, 12.5);
  EXPECT_EQ(t->currentResult, &earlier);
  // Through the second base too.
  static_cast<CMetroBase&>(*t).SetValueForKey("force_dbn", &on);
  EXPECT_TRUE(t->forceDbn);
}

TEST(NetworkBeatTracker, PartitionsOfTheWholeBufferVariant) {
  using P = PredictionPartition;
  struct Case {
    int total, window;
    std::vector<P> partitions;
  };
  // Each row is the window's first and last frame, then the first and last frame kept from it, all
  // inclusive. A cut falls in the middle of the overlap, rounded down: windows 0 to 4095 and 1967
  // to 6062 share 1967 to 4095, and (1967 + 4095) / 2 = 3031 is the last frame kept from the
  // first. The kept ranges thus join without gap or repeat.
  const Case cases[] = {
      {10000, 4096, {{0, 4095, 0, 3031}, {1967, 6062, 3032, 4998}, {3934, 8029, 4999, 6966}, {5904, 9999, 6967, 9999}}},
      {6000, 4096, {{0, 4095, 0, 2999}, {1904, 5999, 3000, 5999}}},
      {100, 4096, {{0, 99, 0, 99}}},
      {0, 4096, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CMetroStrategyBeatTracker::GetPartitions(c.total, c.window), c.partitions) << c.total;
  }
}

TEST(NetworkBeatTracker, WholeBufferVariantKeepsEveryFrameFromItsPartition) {
  // Beats echo the first feature of each frame: frame j carries j.
  Tracker t([](int, const float* input, ScriptedNetwork::Outputs& out) {
    // Reads a row for every frame of the window, even when fewer frames are left, so the input
    // passed to a run must always span a full window.
    for (std::size_t f = 0; f < out.beats.size(); ++f) out.beats[f] = input[f * kColumns];
    return true;
  });
  // 10000 frames take four windows and 3000 fit in one. Using the same tracker twice also shows
  // that a second call replaces the stored predictions instead of adding to them.
  for (const int total : {10000, 3000}) {
    SCOPED_TRACE(total);
    t->networkInput.assign(std::size_t(total) * kColumns, 0.0f);
    for (int j = 0; j < total; ++j) t->networkInput[std::size_t(j) * kColumns] = float(j);
    t->ComputePredictions();
    ASSERT_EQ(t->predictions.beatActivations.size(), std::size_t(total));
    for (int j = 0; j < total; ++j) ASSERT_EQ(t->predictions.beatActivations[j], float(j)) << j;
    EXPECT_TRUE(t->networkInput.empty());
  }
  EXPECT_EQ(t.network->runs, 4 + 1);
  EXPECT_EQ(t.network->destroys, 2);
}

TEST(NetworkBeatTracker, ClassesAreTheFirstLargestValueAboveZeroElseThePreviousFrames) {
  // Frame rows (tempo class values; bar classes take the same pattern).
  Tracker t([](int, const float*, ScriptedNetwork::Outputs& out) {
    // Class counts come from the buffer sizes, as each output holds one row per frame.
    const std::size_t T = out.tempo.size() / out.beats.size(), B = out.bpb.size() / out.beats.size();
    std::fill(out.tempo.begin(), out.tempo.end(), 0.0f);
    std::fill(out.bpb.begin(), out.bpb.end(), 0.0f);
    // frame 0: all zero; 1: peak at 120 and 7; 2: all zero; 3: negative only; 4: tie at 30 and 90 / 3 and 9.
    out.tempo[1 * T + 120] = 0.9f;
    out.bpb[1 * B + 7] = 0.9f;
    // The largest value in this row is -1, which is not above zero, so frame 3 keeps class 120
    // from frame 2, which had it from frame 1.
    for (std::size_t c = 0; c < T; ++c) out.tempo[3 * T + c] = -1.0f;
    for (std::size_t c = 0; c < B; ++c) out.bpb[3 * B + c] = -1.0f;
    out.tempo[4 * T + 30] = out.tempo[4 * T + 90] = 0.5f;
    out.bpb[4 * B + 3] = out.bpb[4 * B + 9] = 0.5f;
    return true;
  });
  t->Initialize();
  std::vector<float> input(std::size_t(4096) * kColumns, 0.0f);
  // The network fills a whole window of 4096 frames, but only the first 5 are asked for and
  // returned.
  const NetworkPredictions p = t->PredictWithNN(input.data(), 5);
  // Frame 0 has no earlier frame to copy and gets class 0. In frame 4 the tie goes to the lower
  // class, 30.
  EXPECT_EQ(p.tempoClasses, (std::vector<float>{0, 120, 120, 120, 30}));
  EXPECT_EQ(p.beatsPerBarClasses, (std::vector<std::int32_t>{0, 7, 7, 7, 3}));
  EXPECT_EQ(p.beatActivations.size(), 5u);
  EXPECT_EQ(t.network->inits, 1);
  EXPECT_TRUE(t.network->sharedFlag);  // one network for the process unless told otherwise
}

TEST(NetworkBeatTracker, FeaturesAreScaledByTheRunningExtremes) {
  Tracker t;
  // Turns each value into one frame of 128 equal samples, replacing what was collected, while the
  // extremes inside the tracker live on between calls.
  auto window = [&](std::initializer_list<float> frame_values) {
    t->featureCollector.samples.clear();
    for (float v : frame_values) t->featureCollector.samples.insert(t->featureCollector.samples.end(), 128, v);
    t->PreprocessFeatures();
  };
  window({1.0f, 3.0f});
  // The offset is the minimum plus a small margin, and the scale maps the maximum to 1. Equality
  // holds only if the tracker does the same arithmetic in double and rounds to float last.
  const double m1 = 1.0 + 1e-6, s1 = 1.0 / (3.0 - m1);
  ASSERT_EQ(t->networkInput.size(), 2u * kColumns);
  EXPECT_EQ(t->networkInput[0], float((1.0 - m1) * s1));
  EXPECT_EQ(t->networkInput[kColumns + 127], float((3.0 - m1) * s1));

  window({2.0f, 5.0f});  // a louder window rescales what follows
  // The minimum is still 1 from the first window, so 2 now maps to about (2 - 1) / (5 - 1) = 0.25.
  const double s2 = 1.0 / (5.0 - m1);
  EXPECT_EQ(t->featureMaximum, 5.0);
  EXPECT_EQ(t->networkInput[0], float((2.0 - m1) * s2));

  window({2.0f, 2.5f});  // a quieter one keeps the extremes seen so far
  EXPECT_EQ(t->featureMaximum, 5.0);
  EXPECT_EQ(t->featureMinimum, 1.0);
  EXPECT_EQ(t->networkInput[kColumns], float((2.5 - m1) * s2));

  // 100 samples are less than the 128 of a frame. Their value of 9 would raise the maximum if they
  // were counted.
  t->featureCollector.samples.assign(100, 9.0f);  // no complete frame
  t->PreprocessFeatures();
  EXPECT_TRUE(t->networkInput.empty());
  EXPECT_EQ(t->featureMaximum, 5.0);
}

TEST(NetworkBeatTracker, HintValuesComeOnlyWithTheCurrentResultAndUseHints) {
  CMetroResult earlier;
  earlier.hints.AddBeatHint(0.5, 0, false);  // downbeat, frame 50
  earlier.hints.AddBeatHint(1.0, 1, false);  // beat, frame 100
  const bool on = true;
  struct Case {
    const char* name;
    bool current, use;
    bool hinted;
  };
  for (const Case& c : {Case{"result and use_hints", true, true, true}, Case{"result only", true, false, false},
                        Case{"session hints only", false, false, false}}) {
    SCOPED_TRACE(c.name);
    Tracker t;
    // Set in every case, so the last one proves that these hints alone reach neither the input
    // columns nor the result.
    t->SetHints(earlier.hints);  // ignored
    if (c.current) t->SetValueForKey("currentResult", &earlier);
    if (c.use) t->SetValueForKey("use_hints", &on);
    t->Initialize();
    t->featureCollector.samples.assign(std::size_t(200) * 128, 1.0f);
    t->PreprocessFeatures();
    // Of the three hint columns, the first marks any hinted beat, the second a downbeat and the
    // third a beat that is not a downbeat. At 100 frames per second the hint at 0.5 s lands on
    // frame 50.
    const auto hint = [&](int frame, int k) { return t->networkInput[std::size_t(frame) * kColumns + 128 + k]; };
    EXPECT_EQ(hint(50, 0), c.hinted ? 1.0f : 0.0f);
    EXPECT_EQ(hint(50, 1), c.hinted ? 1.0f : 0.0f);
    EXPECT_EQ(hint(50, 2), 0.0f);
    EXPECT_EQ(hint(100, 0), c.hinted ? 1.0f : 0.0f);
    EXPECT_EQ(hint(100, 1), 0.0f);
    EXPECT_EQ(hint(100, 2), c.hinted ? 1.0f : 0.0f);
    EXPECT_EQ(hint(75, 0), 0.0f);
    EXPECT_EQ(t->result.hints.beatHints.size(), c.current ? 2u : 0u);  // the hint set goes into the result
  }
}

TEST(NetworkBeatTracker, RollKeepsTheOverlapAndAnyPartFrame) {
  Tracker t;
  auto& samples = t->featureCollector.samples;
  // One full window and 5 samples of the next frame. Each sample holds its own index, so the
  // values left show exactly which ones were dropped: the first 3584 * 128.
  samples.resize(std::size_t(4096) * 128 + 5);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(i);
  t->RollRawFeatures();
  ASSERT_EQ(samples.size(), std::size_t(512) * 128 + 5);
  for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], float(3584 * 128 + i)) << i;
  EXPECT_EQ(t->featureFrameOffset, 3584);
}

TEST(NetworkBeatTracker, WindowsRunEvery3584FramesAndStitchInTheOverlap) {
  Tracker t;
  t->SetInputChannels(1);
  t->SetInputSampleRate(44100);
  t->Init();
  std::size_t fed = 0;
  // Streaming frame t needs the samples up to 441 t + 1024: 4096 frames take 441 × 4095 + 1024.
  const std::size_t first_window = 441 * 4095 + 1024;
  // One sample short of the window, so frame 4095 cannot be completed and the network must not run
  // yet.
  Feed(*t, first_window - 1, 44100, fed);
  EXPECT_EQ(CollectorFrames(*t), 4095u);
  EXPECT_EQ(t.network->runs, 0);
  EXPECT_EQ(t->featureFrameOffset, 0);

  Feed(*t, 1, 44100, fed);
  EXPECT_EQ(t.network->runs, 1);
  EXPECT_EQ(t->featureFrameOffset, 3584);
  EXPECT_EQ(CollectorFrames(*t), 512u);
  ExpectFramesInOrder(t->predictions, 4096);

  // After the roll 512 frames remain, so 3584 more, at 441 samples each, fill the second window
  // exactly.
  Feed(*t, 441 * 3584, 44100, fed);
  EXPECT_EQ(t.network->runs, 2);
  EXPECT_EQ(t->featureFrameOffset, 7168);
  // Cut at 3584 + 256 = 3840, continued from the second window's frame 256.
  ExpectFramesInOrder(t->predictions, 7680);
  ExpectStitchesAt(t->predictions, {3840});

  Finish(*t);  // the last window: the frames left, up to the end of the signal
  EXPECT_EQ(t.network->runs, 3);
  EXPECT_EQ(t.network->destroys, 1);
  // Every frame that starts a full window into the padded signal, and one more
  // zero-padded at its end.
  ExpectFramesInOrder(t->predictions, fed / 441 + 2);
  // The second cut lies 256 frames into the last window: 7168 + 256 = 7424.
  ExpectStitchesAt(t->predictions, {3840, 7424});
}

TEST(NetworkBeatTracker, TenSecondsAt48kHzGiveOnePaddedWindow) {
  Tracker t;
  t->SetInputChannels(1);
  t->SetInputSampleRate(48000);
  t->Init();
  EXPECT_TRUE(t->InputModule().ConversionActive());
  EXPECT_EQ(t->InternalProcessingRate(), 44100);
  std::size_t fed = 0;
  Feed(*t, 480000, 48000, fed);
  // Ten seconds make about 1000 frames, far below a window of 4096, so nothing runs until the
  // input is closed.
  EXPECT_EQ(t.network->runs, 0);
  Finish(*t);
  EXPECT_EQ(t.network->inits, 1);
  EXPECT_EQ(t.network->runs, 1);
  EXPECT_EQ(t.network->destroys, 1);
  const std::size_t frames = t->predictions.beatActivations.size();
  // A range rather than one number, because the frame count depends on how many samples the rate
  // conversion yields. Exactly 441000 would give 441000 / 441 + 2 = 1002.
  EXPECT_GE(frames, 999u);
  EXPECT_LE(frames, 1002u);
  ExpectFramesInOrder(t->predictions, frames);
}

TEST(NetworkBeatTracker, MissingPredictionsAddNoFrames) {
  Tracker t([](int call, const float*, ScriptedNetwork::Outputs& out) {
    // Only the second call answers. It passes 0 on as the call number, so its frames count from 0
    // although a run came before it.
    return call == 1 && AbsoluteFrames(0, nullptr, out);
  });
  t->Initialize();
  // The steps are called directly here and not through RunJob, so the test sets this flag itself.
  t->initialized = true;
  t->featureCollector.samples.assign(std::size_t(300) * 128, 1.0f);
  t->PreprocessFeatures();
  t->ComputePredictionsWindowed();  // missing
  EXPECT_TRUE(t->predictions.beatActivations.empty());
  t->PreprocessFeatures();
  t->ComputePredictionsWindowed();  // answered
  EXPECT_EQ(t->predictions.beatActivations.size(), 300u);
  t->PostProcess();  // missing again: what is stored stays
  EXPECT_EQ(t->predictions.beatActivations.size(), 300u);
  EXPECT_EQ(t.network->destroys, 1);
}

}  // namespace
