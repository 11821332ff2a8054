/*
 * Checks the streaming modules by feeding them synthetic audio through a ring and comparing what
 * comes out with known beats, counts and hand-worked numbers. The mono buffer is tested for growth
 * and trimming; the transient modules and the network-guided chain run over click tracks, whose
 * beat positions serve as the expected answer. Stream does the feeding for these runs: it writes a
 * block, steps the module until it can take no more, and marks the ring's end only after the last
 * sample. Results that depend on the last block, such as the finished flag or the rescaled list,
 * are therefore read after Stream returns.
 */
#include "kit/analysis/modules/streaming_transients.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <tuple>
#include <vector>

#include "kit/analysis/modules/testing/onset_network.h"
#include "kit/analysis/modules/testing/support.h"
#include "kit/dsp/testing/click_track.h"
#include "kit/dsp/testing/transient_block.h"
#include "kit/file_access/file_ref.h"
#include "kit/file_access/testing/audio.h"
#include "kit/file_access/testing/files.h"

namespace {

// Gives samples whose value is their own index, so a rotated or shortened buffer shows directly
// which elements moved or went.
std::vector<float> Iota(int n) {
  std::vector<float> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

// The ring is configured for 1024 samples and the signal has 5000, so the module has to empty it
// several times. Write advances from by what it could place, and the next pass goes on from there.
// The limit of 100 passes turns a stalled module into a failed check instead of an endless loop.
TEST(MonoBuffer, CollectsTheRingToItsEnd) {
  module_test::Ring ring;
  ring.Configure(1024, 1, 0);
  CMetroRBToMonoBufferModule buffer;
  buffer.SetInputBuffer(&ring);
  buffer.Initialize();
  const std::vector<float> x = module_test::Noise(5000, 4);
  std::size_t from = 0;
  for (int pass = 0; pass < 100 && !buffer.Done(); ++pass) {
    module_test::Write(ring, x, from);
    // The end is marked only when the last sample is in the ring; marking it earlier would let the
    // module finish on a shortened signal.
    if (from == x.size()) ring.SetEnd();
    buffer.Process();
  }
  EXPECT_TRUE(buffer.Done());
  EXPECT_EQ(buffer.samples, x);

  // Preparing again drops the samples but keeps the memory, so a second run of the same length
  // need not allocate.
  buffer.Prepare();
  EXPECT_TRUE(buffer.samples.empty());
  EXPECT_GE(buffer.samples.capacity(), 5000u);
}

// Follows the capacity through three appends. The first 44100 samples fill the initial room
// exactly, so nothing grows. Ten more do not fit and max(10, 1024) is added to the size: 44100 +
// 1024 = 45124. The size is then 44110, and 2000 more would need 46110, so the growth is now the
// block itself: 44110 + 2000.
TEST(MonoBuffer, GrowsByAtLeastTheGrowthStep) {
  CMetroRBToMonoBufferModule buffer;
  EXPECT_EQ(buffer.samples.capacity(), 44100u);
  const std::vector<float> block(44100, 1.0f);
  EXPECT_EQ(buffer.ProcessBlock(block.data(), 44100, 1, 0, false), 44100);
  EXPECT_EQ(buffer.samples.capacity(), 44100u);
  EXPECT_EQ(buffer.ProcessBlock(block.data(), 10, 1, 0, false), 10);
  EXPECT_EQ(buffer.samples.capacity(), 44100u + 1024);
  EXPECT_EQ(buffer.ProcessBlock(block.data(), 2000, 1, 0, false), 2000);
  EXPECT_EQ(buffer.samples.capacity(), 44110u + 2000);
  // An empty block is legal and leaves the size at 44100 + 10 + 2000.
  EXPECT_EQ(buffer.ProcessBlock(block.data(), 0, 1, 0, false), 0);
  EXPECT_EQ(buffer.samples.size(), 46110u);
}

// An answer of 0 is ambiguous: keeping none empties the buffer and returns 0, while keeping all
// ten also returns 0 because the call is refused. The table therefore states the samples expected
// afterwards as well as the answer.
TEST(MonoBuffer, RollAndRemove) {
  struct Case {
    const char* what;
    std::int64_t (CMetroRBToMonoBufferModule::*op)(std::int64_t);
    std::int64_t n;
    std::int64_t answer;
    std::vector<float> after;
  };
  const Case cases[] = {
      {"roll 3", &CMetroRBToMonoBufferModule::Roll, 3, 3, {3, 4, 5, 6, 7, 8, 9, 0, 1, 2}},
      {"roll 0", &CMetroRBToMonoBufferModule::Roll, 0, 0, Iota(10)},
      {"roll all", &CMetroRBToMonoBufferModule::Roll, 10, 0, Iota(10)},
      {"roll back", &CMetroRBToMonoBufferModule::Roll, -2, 0, Iota(10)},
      {"keep 4", &CMetroRBToMonoBufferModule::RemoveElementsFrom, 4, 4, Iota(4)},
      {"keep none", &CMetroRBToMonoBufferModule::RemoveElementsFrom, 0, 0, {}},
      {"keep all", &CMetroRBToMonoBufferModule::RemoveElementsFrom, 10, 0, Iota(10)},
      {"keep fewer than none", &CMetroRBToMonoBufferModule::RemoveElementsFrom, -1, 0, Iota(10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CMetroRBToMonoBufferModule buffer;
    buffer.samples = Iota(10);
    EXPECT_EQ((buffer.*c.op)(c.n), c.answer);
    EXPECT_EQ(buffer.samples, c.after);
  }
}

}  // namespace

namespace {

using module_test::Ring;

// Writes `signal` into `ring` in blocks, running `step` after each and then
// until it answers false once the ring has ended.
template <class Step>
void Stream(Ring& ring, const std::vector<float>& signal, std::size_t block, Step step) {
  // Counts the samples the ring has accepted, which can be fewer than were offered. What did not
  // fit is offered again in the next round, since next is cut from this position. The step has to
  // free room in the ring, as this loop has no pass limit.
  std::size_t from = 0;
  while (from < signal.size()) {
    const std::vector<float> next(signal.begin() + std::ptrdiff_t(from),
                                  signal.begin() + std::ptrdiff_t(std::min(signal.size(), from + block)));
    std::size_t taken = 0;
    module_test::Write(ring, next, taken);
    from += taken;
    // Drains the module before more is written; the step must answer false once it lacks input, or
    // the loop would not end.
    while (step()) {
    }
  }
  ring.SetEnd();
  // With the end marked, the remaining input can be shorter than the usual minimum chunk and is
  // still taken. The cap keeps a step that always answers true from hanging the test.
  for (int pass = 0; pass < 100000 && step(); ++pass) {
  }
}

// Only the number of notifications matters here, so both arguments are ignored.
struct CountingDelegate : CMetroRBOutputModule<float>::Delegate {
  int calls = 0;
  void NewResultsAvailable(CMetroRBOutputModule<float>*, void*) override { ++calls; }
};

using module_test::Beats;
using module_test::Near;
using module_test::Times;

// At 120 beats a minute, 6 seconds hold 12 beats, and the module must place an onset within 10 ms
// of all twelve.
TEST(TransientsModule, FindsClicksTellsItsDelegateAndIgnoresWhatFollowsTheEnd) {
  Ring ring;
  ring.Configure(1 << 16, 1, 0);
  CMetroModuleStreamingTransients module(4096);
  CountingDelegate delegate;
  module.delegate = &delegate;
  module.SetInputBuffer(&ring);
  module.Initialize();
  const std::vector<float> clicks = dsp_testing::click_track(120, 4, 6);
  Stream(ring, clicks, 10000, [&] { return module.Process(); });
  EXPECT_TRUE(module.finished);
  EXPECT_TRUE(module.Done());
  EXPECT_EQ(Near(Times(module.LengthWeightedOnsets()), Beats(120, 6), 0.01), 12);
  EXPECT_GT(delegate.calls, 0);
  // Position and count are noted before the extra block, which goes straight to ProcessBlock and
  // so bypasses the ring and the reader.
  const std::int64_t position = module.service->Position();
  const std::size_t count = module.service->Count();
  // Fed after its last block: takes everything and leaves the service alone.
  EXPECT_EQ(module.ProcessBlock(clicks.data(), 44100, 1, 0, true), 44100);
  EXPECT_EQ(module.service->Position(), position);
  EXPECT_EQ(module.service->Count(), count);
}

TEST(TransientsModule, FactorSkipAndKeys) {
  const std::vector<float> noise = module_test::Noise(50000, 9);
  float energy[2] = {0, 0};
  // The factor is set before Initialize because Prepare is where the scaled buffer is made. Energy
  // grows with the square of the amplitude, so doubling the samples must give a ratio of 2 * 2 =
  // 4.
  for (const double factor : {1.0, 2.0}) {
    Ring ring;
    ring.Configure(1 << 16, 1, 0);
    CMetroModuleStreamingTransients module(4096);
    EXPECT_EQ(module.SetValueForKey("TransientModuleFactor", &factor), CMetroBase::kKeyTaken);
    module.SetInputBuffer(&ring);
    module.Initialize();
    Stream(ring, noise, 1 << 16, [&] { return module.Process(); });
    // The comparison serves as the index: factor 1.0 fills slot 0 and factor 2.0 slot 1.
    energy[factor == 2.0] = module.AverageEnergy();
    EXPECT_EQ(ring.At(0, 0)[7], noise[7]) << "the ring itself is never scaled";
  }
  EXPECT_NEAR(energy[1] / energy[0], 4.0f, 1e-4) << "the service sees every sample doubled";

  Ring ring;
  ring.Configure(1 << 16, 1, 0);
  CMetroModuleStreamingTransients module(4096);
  module.SetInputBuffer(&ring);
  // A null value is accepted because this key's value is not read. The field drops from 5000 to
  // 250 at once, but a service picks it up only when Prepare builds it, hence Initialize comes
  // afterwards.
  EXPECT_EQ(module.SetValueForKey("CWMetroTransientAnalysisOnLowBands", nullptr), CMetroBase::kKeyTaken);
  EXPECT_EQ(module.bandLimit, 250.0);
  EXPECT_EQ(module.SetValueForKey("TransientModuleGain", nullptr), CMetroBase::kKeyUnknown);
  module.Initialize();
  std::size_t from = 0;
  module_test::Write(ring, noise, from);
  // Transient times are counted from the service's position, so a skip that moved only the reader
  // would make later onsets 1000 samples early.
  module.Skip(1000);
  EXPECT_EQ(module.ReadPosition(), 1000);
  EXPECT_EQ(module.service->Position(), 1000) << "the service's clock moved with the reader";
  module.Skip(0);
  EXPECT_EQ(module.service->Position(), 1000);
}

TEST(TransientsModule, LengthWeightedOnsets) {
  const CTransients list = {{44100, 0.5f, 4410, 0.25f}, {88200, 0.75f, 0, 0.0f}};
  const std::vector<MetroBeat> onsets = LengthWeightedOnsetsOf(list, 44100);
  ASSERT_EQ(onsets.size(), 2u);
  EXPECT_EQ(onsets[0].time, 1.0);
  EXPECT_EQ(onsets[0].onsetWeight, 0.1);
  EXPECT_EQ(onsets[0].confidence, -1.0);
  EXPECT_EQ(onsets[1].time, 2.0);
  EXPECT_EQ(onsets[1].onsetWeight, 0.0);
}

// Runs the four combinations of normalising and weight choice over a track of 4 seconds, which at
// 120 beats a minute has 8 beats.
TEST(TransientOnsets, OnsetsOfTheFinishedListNormalisedOrNot) {
  const std::vector<float> clicks = dsp_testing::click_track(120, 4, 4);
  for (const bool normalise : {false, true}) {
    for (const bool second : {false, true}) {
      SCOPED_TRACE(testing::Message() << "normalise " << normalise << ", second weight " << second);
      Ring ring;
      ring.Configure(1 << 16, 1, 0);
      CMetroModulePreprocessorStreamingTransientOnsets pre;
      pre.normaliseWeights = normalise;
      pre.useSecondWeight = second;
      pre.Setup(ring, 44100);
      EXPECT_EQ(pre.transients.serviceCount, 4);
      EXPECT_EQ(pre.transients.minimumChunk, 4096);
      Stream(ring, clicks, 8192, [&] { return pre.Process(); });
      // Since the onsets are rebuilt and not appended to, this further call must leave their
      // number equal to that of the transients.
      EXPECT_FALSE(pre.Process()) << "after the end it rebuilds and stops";
      const CTransients list = pre.transients.Result();
      ASSERT_EQ(pre.onsets.size(), list.size());
      EXPECT_EQ(Near(Times(pre.onsets), Beats(120, 4), 0.01), 8);
      float largest = 0;
      for (std::size_t i = 0; i < list.size(); ++i) {
        // The expected time repeats the module's arithmetic, a float start times a float
        // reciprocal, widened to double only at the end. Dividing in double could differ in the
        // last digits and break the exact comparison.
        const float r = static_cast<float>(1.0 / 44100.0);
        EXPECT_EQ(pre.onsets[i].time, double(static_cast<float>(list[i].start) * r)) << "single precision";
        EXPECT_EQ(pre.onsets[i].confidence, -1.0);
        largest = std::max(largest, float(pre.onsets[i].onsetWeight));
        if (!normalise) {
          EXPECT_EQ(pre.onsets[i].onsetWeight, double(second ? list[i].secondWeight : list[i].weight));
        }
      }
      // The largest value divided by itself is exactly 1, so no tolerance is needed.
      if (normalise) {
        EXPECT_EQ(largest, 1.0f);
      }
    }
  }
}

// Normalising would divide 0 by 0 here and yield NaN, so the values have to be left alone. The
// stream is run to its end first; only then does Process rebuild the onsets from whatever list the
// service holds, which is how the stored transients get in.
TEST(TransientOnsets, WeightsOfZeroStayWhenNormalised) {
  kit::file_testing::Scratch s;
  const auto wav = s / "silent.wav";
  kit::file_testing::write_sndfile(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, 100);
  dsp_testing::WriteTransientBlock(s / "silent.mlb", {{441, 0.0f}, {882, 0.0f}});
  Ring ring;
  ring.Configure(1 << 12, 1, 0);
  CMetroModulePreprocessorStreamingTransientOnsets pre;
  pre.normaliseWeights = true;
  pre.Setup(ring, 44100);
  Stream(ring, std::vector<float>(1000, 0.0f), 1000, [&] { return pre.Process(); });
  // Stored transients with no strength take the place of the list found.
  ASSERT_TRUE(pre.transients.service->ReadChunk(CFileRef(wav.c_str(), false), 7));
  EXPECT_FALSE(pre.Process());
  ASSERT_EQ(pre.onsets.size(), 2u);
  for (const MetroBeat& o : pre.onsets) EXPECT_EQ(o.onsetWeight, 0.0) << "no scale from a largest value of 0";
}

// Runs the chain on `ring` over `signal` (at `rate`) and checks, after every
// pass, that the transient stage stays 0.2 s behind the activations examined.
void RunChain(CMetroModuleStreamingTransientsCNN& chain, Ring& ring, const std::vector<float>& signal, double rate) {
  // The ring holds 1048576 samples, more than the longest signal used here (8 seconds, 352800
  // samples at 44.1 kHz). It is configured before Setup, which builds the chain on it.
  ring.Configure(1 << 20, 1, 0);
  chain.Setup(ring, rate);
  Stream(ring, signal, 4096, [&] {
    if (!chain.CanProcess()) return false;
    chain.Process();
    // An activation covers 441 samples and the delay is 8820 samples, or 20 activations. After 100
    // activations the stage may read up to 100 * 441 - 8820 = 35280; up to 20 activations it may
    // read nothing. The limit also never passes what has been written. Once the ring has ended the
    // delay no longer applies, so the check stops.
    if (!ring.End()) {
      const std::int64_t examined = chain.timestamps.ReadPosition();
      const std::int64_t end = chain.transientStage.ProcessEnd();
      EXPECT_EQ(end, std::min<std::int64_t>(std::max<std::int64_t>(examined * 441 - 8820, 0), ring.WritePosition()));
      EXPECT_LE(chain.transientStage.ReadPosition(), std::max<std::int64_t>(end, 0));
    }
    return true;
  });
  EXPECT_TRUE(chain.transientStage.finished);
  EXPECT_TRUE(chain.transientStage.Done());
}

// The framework's network of a test build: the hand-set stand-in (TB_STANDIN_MODELS),
// whose activations peak on the clicks' frames, so every count below is known.
TEST(TransientsCnn, ClickTrackWithTheStandInNetwork) {
  // The chain keeps references to both vectors, so they are declared first and destroyed after it.
  std::vector<double> onsetTimes;
  std::vector<float> activations;
  CMetroModuleStreamingTransientsCNN chain(onsetTimes, activations);
  const std::vector<float> clicks = dsp_testing::click_track(120, 4, 8);
  Ring ring;
  RunChain(chain, ring, clicks, 44100);
  EXPECT_NEAR(double(activations.size()), 800.0, 2.0) << "one activation per 441 samples";
  const std::vector<double> beats = Beats(120, 8);
  // The network places onsets on a grid of 10 ms, so the tolerance is just over one frame.
  // Together with the size check below it shows that no beat is missed and no onset is added.
  EXPECT_EQ(Near(onsetTimes, beats, 0.0101), 16) << "the network's onsets on the clicks' frames";
  EXPECT_EQ(onsetTimes.size(), 16u);
  EXPECT_EQ(chain.monoBuffer.samples.size(), onsetTimes.size()) << "the picked times also pass ring F";
  std::vector<double> transients;
  for (const CTransient& t : chain.Result()) transients.push_back(double(t.start) / 44100);
  // At least, not exactly, 16: the service can also report transients that no hint asked for.
  EXPECT_GE(Near(transients, beats, 0.010), 16);
}

// A held chord under the clicks: its tones share bands of the shortest
// spectrum and beat there, which is no onset.
TEST(TransientsCnn, AHeldChordUnderTheClicksGivesNoOnsets) {
  std::vector<double> onsetTimes;
  std::vector<float> activations;
  CMetroModuleStreamingTransientsCNN chain(onsetTimes, activations);
  std::vector<float> song = dsp_testing::click_track(120, 4, 8);
  // Three tones of amplitude 0.1 add at most 0.3 to the clicks.
  for (std::size_t i = 0; i < song.size(); ++i)
    for (const double hz : {261.6, 329.6, 392.0})
      song[i] += static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * hz * double(i) / 44100));
  Ring ring;
  RunChain(chain, ring, song, 44100);
  EXPECT_EQ(Near(onsetTimes, Beats(120, 8), 0.0101), 16);
  EXPECT_EQ(onsetTimes.size(), 16u);
}

// The chain treats the samples as 44.1 kHz audio. The beat at 0.5 s lies at sample 24000, which
// would read as about 0.544 s; dividing by the factor 48000 / 44100 gives 22050, which is 0.5 s
// again.
TEST(TransientsCnn, AtFortyEightKilohertzTheServiceRescalesItsList) {
  std::vector<double> onsetTimes;
  std::vector<float> activations;
  CMetroModuleStreamingTransientsCNN chain(onsetTimes, activations);
  const std::vector<float> clicks = dsp_testing::click_track(120, 4, 4, 48000);
  Ring ring;
  RunChain(chain, ring, clicks, 48000);
  // The factor passes through single precision before it is widened, so the expected value must be
  // rounded the same way to compare equal.
  EXPECT_EQ(chain.transientStage.service->timeScaleFactor, double(static_cast<float>(48000.0 / 44100.0)));
  for (const CMetroModuleFilteredSpectrum& s : chain.spectra) EXPECT_EQ(s.SampleRate(), 44100.0);
  EXPECT_EQ(chain.transientStage.sampleRate, 44100.0);
  // Starts in 44.1 kHz samples: seconds come out right.
  std::vector<double> transients;
  for (const MetroBeat& o : chain.transientStage.LengthWeightedOnsets()) transients.push_back(o.time);
  EXPECT_GE(Near(transients, Beats(120, 4), 0.010), 8);
}

// The chain rates its windows on its own thread; through the queue, as the
// module does by default, every activation, onset and transient is the same.
TEST(TransientsCnn, PredictionsOnTheCallingThreadGiveWhatTheQueueGives) {
  std::vector<float> song = dsp_testing::click_track(100, 4, 6);
  for (std::size_t i = 0; i < song.size(); ++i)
    song[i] += static_cast<float>(0.05 * std::sin(2 * std::numbers::pi * 196.0 * double(i) / 44100));
  // Transients are stored as tuples so that whole runs can be compared with one exact equality.
  struct Run {
    std::vector<double> onsetTimes;
    std::vector<float> activations;
    std::vector<std::tuple<std::int64_t, std::int32_t, float, float>> transients;
  };
  Run runs[2];
  for (const bool queued : {false, true}) {
    Run& run = runs[queued];
    CMetroModuleStreamingTransientsCNN chain(run.onsetTimes, run.activations);
    Ring ring;
    ring.Configure(1 << 20, 1, 0);
    chain.Setup(ring, 44100);
    EXPECT_TRUE(chain.onsets.model.predictOnCallingThread);
    // Changed after Setup, which leaves the flag on, and before the first block, so a run uses one
    // route throughout.
    chain.onsets.model.predictOnCallingThread = !queued;
    Stream(ring, song, 4096, [&] {
      if (!chain.CanProcess()) return false;
      chain.Process();
      return true;
    });
    EXPECT_EQ(chain.onsets.model.predictionCount, static_cast<std::int64_t>(run.activations.size()));
    for (const CTransient& t : chain.Result()) run.transients.emplace_back(t.start, t.length, t.weight, t.secondWeight);
  }
  // Two empty runs would also be equal. These bounds show that the 6 seconds, about 600
  // activations, were processed and that the network did respond.
  ASSERT_GT(runs[0].activations.size(), 500u);
  EXPECT_GT(*std::max_element(runs[0].activations.begin(), runs[0].activations.end()), 0.4f);
  EXPECT_EQ(runs[0].activations, runs[1].activations);
  EXPECT_EQ(runs[0].onsetTimes, runs[1].onsetTimes);
  EXPECT_EQ(runs[0].transients, runs[1].transients);
  EXPECT_GE(runs[0].onsetTimes.size(), 8u);
  EXPECT_GE(runs[0].transients.size(), 8u);
}

// The network is replaced by one that answers 0 for as long as the scope object lives, so it is
// declared before the chain. The onset times start with two stale entries to show that Setup
// removes them.
TEST(TransientsCnn, SetupAgainStartsOverWithoutTheActivations) {
  onset_testing::OnsetNetworkScope zero([](const kit::ml::MultiArray&) { return 0.0f; });
  std::vector<double> onsetTimes{1.0, 2.0};
  std::vector<float> activations;
  CMetroModuleStreamingTransientsCNN chain(onsetTimes, activations);
  const std::vector<float> clicks = dsp_testing::click_track(120, 4, 2);
  Ring ring;
  RunChain(chain, ring, clicks, 44100);
  EXPECT_TRUE(onsetTimes.empty()) << "Setup empties the onset times; a zero network adds none";
  const std::size_t first = activations.size();
  EXPECT_GT(first, 190u);
  // The second run uses the same chain and vectors. An exact doubling of the activations also
  // shows that nothing left in the inner rings by the first run leaks into the second.
  RunChain(chain, ring, clicks, 44100);
  EXPECT_EQ(activations.size(), 2 * first) << "the activations are the owner's to empty";
  EXPECT_GE(Near(Times(chain.transientStage.LengthWeightedOnsets()), Beats(120, 2), 0.01), 4)
      << "strong clicks count without hints";
}

}  // namespace
