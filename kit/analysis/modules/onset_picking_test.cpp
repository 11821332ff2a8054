/*
 * Checks the modules that turn audio or network activations into onset times: zero padding,
 * activation picking, spectral flux, peak selection, onset masking and the chain from audio to
 * flux. Most tests run a table of small signals whose results can be worked out by hand. Streaming
 * modules get their input in pieces of several sizes, because the result must not depend on where
 * the stream is cut. A module gets its buffers first, then Initialize, then data, and the end mark
 * follows the last sample so that it can flush what it still holds.
 */
#include "kit/analysis/modules/onset_picking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kit/analysis/modules/testing/support.h"
#include "kit/platform/log.h"

namespace {

// Builds the expected stream directly: {1, 2} with pad 3 becomes 0 0 0 1 2 0 0 0. An empty signal
// leaves just the two runs of zeros.
std::vector<float> Centred(const std::vector<float>& x, int pad) {
  std::vector<float> y(static_cast<std::size_t>(pad), 0.0f);
  y.insert(y.end(), x.begin(), x.end());
  y.insert(y.end(), static_cast<std::size_t>(pad), 0.0f);
  return y;
}

TEST(FrameCentring, ZerosTheSignalZerosWhateverTheRoomAndPieces) {
  struct Case {
    std::vector<float> signal;
    int pad;
  };
  // The values 1 to 10000 are distinct, nonzero and exact in float, so a lost, repeated or
  // misplaced sample shows up in the comparison.
  const std::vector<float> ramp = [] {
    std::vector<float> r(10000);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = float(i + 1);
    return r;
  }();
  const Case cases[] = {{{1, 2}, 3}, {{1, 2}, 0}, {{}, 3}, {{5}, 1}, {ramp, 7}};
  for (const Case& c : cases) {
    // The steps range from one sample to more than the longest padded signal of 10014 samples. For
    // the ramp only rooms 4 and 16384 remain, both with the largest piece.
    for (std::int64_t room : {1, 2, 4, 1 << 14}) {
      for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
        if (c.signal.size() > 100 && (room < 4 || piece < 4)) continue;  // the long signal only in larger steps
        SCOPED_TRACE(testing::Message() << c.signal.size() << " samples, pad " << c.pad << ", room " << room
                                        << ", pieces of " << piece);
        CMetroModuleCenter centre;
        centre.padCount = c.pad;
        const auto out = module_test::RunModule(centre, c.signal, 1, 1, true, room, piece);
        EXPECT_EQ(out[0], Centred(c.signal, c.pad));
        // The counter includes the zeros on both sides: {1, 2} with pad 3 must give 8.
        EXPECT_EQ(centre.frameCounter, c.signal.size() + 2 * std::size_t(c.pad));
        EXPECT_TRUE(centre.inputDone);
      }
    }
  }
}

// The zeros at the back depend on the end of the input. While the input stays open, the module may
// write its front zeros and the signal but none of the back padding.
TEST(FrameCentring, WithoutTheEndOnlyTheFrontAndTheSignal) {
  CMetroModuleCenter centre;
  centre.padCount = 3;
  const auto out = module_test::RunModule(centre, {1, 2}, 1, 1, false);
  EXPECT_EQ(out[0], (std::vector<float>{0, 0, 0, 1, 2}));
  EXPECT_FALSE(centre.frontPending);
  EXPECT_EQ(centre.backPadded, 0u);
}

// Runs two signals through the same module and rings. Nothing but Initialize is called to reset
// them in between, so it has to restore the padding state and the counter: the first pass counts 3
// + 4 = 7 frames, the second 1 + 4 = 5.
TEST(FrameCentring, InitializeStartsOver) {
  module_test::Ring in, out;
  in.Configure(64, 1, 0);
  out.Configure(64, 1, 0);
  CMetroModuleCenter centre;
  centre.padCount = 2;
  centre.SetInputBuffer(&in);
  centre.SetOutputBuffer(&out);
  module_test::Collector collector(out);
  for (const std::vector<float>& signal : {std::vector<float>{1, 2, 3}, std::vector<float>{4}}) {
    centre.Initialize();
    // The collector lives across both signals, so its row is emptied by hand before the next
    // comparison.
    collector.rows[0].clear();
    std::size_t from = 0;
    module_test::Write(in, signal, from);
    in.SetEnd();
    centre.Process();
    collector.Drain();
    EXPECT_TRUE(out.End());
    EXPECT_EQ(collector.rows[0], Centred(signal, 2));
    EXPECT_EQ(centre.frameCounter, signal.size() + 4);
  }
}

}  // namespace

namespace {

using module_test::Ring;

// The picker is built for 100 activations per second and a window of 5 frames, so a peak needs two
// frames on each side. In the worked example 0.5 at frame 1 gives 0.01 s and 0.9 at frame 6 gives
// 0.06 s.
TEST(ActivationPicking, OnsetsAtStrictLocalMaximaAboveTheThreshold) {
  struct Case {
    const char* name;
    std::vector<float> activations;
    std::vector<double> times;
  };
  // The edge cases fix the comparison rules: 0.4 itself is not enough, and of two equal neighbours
  // at frames 4 and 5 only frame 4 counts. A peak at frame 6 of 7 would need frames 7 and 8 and is
  // lost, yet streams shorter than the window still yield their peak.
  const Case cases[] = {
      {"the worked example", {0.1f, 0.5f, 0.2f, 0.1f, 0.1f, 0.1f, 0.9f, 0.3f, 0.1f, 0.1f}, {0.01, 0.06}},
      {"exactly the threshold", {0.1f, 0.1f, 0.1f, 0.4f, 0.1f, 0.1f, 0.1f}, {}},
      {"frame 0 at least as large as the next two", {0.5f, 0.5f, 0.1f, 0.1f, 0.1f}, {0.0}},
      {"equal maxima: the earlier frame", {0.1f, 0.1f, 0.1f, 0.1f, 0.8f, 0.8f, 0.1f, 0.1f, 0.1f}, {0.04}},
      {"a peak in the last two frames is never centred", {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f}, {}},
      {"a stream of one activation", {0.9f}, {0.0}},
      {"a stream of three, the peak second", {0.1f, 0.9f, 0.2f}, {0.01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : {std::size_t{1}, std::size_t{1} << 20}) {
      // The picker fills this outside list through its constructor argument, so each piece size
      // starts with a fresh one.
      std::vector<double> times;
      CMetroModuleOnsetActivationToTimestamps picker(times, 100.0, 5);
      const auto out = module_test::RunModule(picker, c.activations, 1, 1, true, 1 << 16, piece);
      EXPECT_EQ(times, c.times);
      // The output stream carries the times as float, so the expected doubles are narrowed first;
      // otherwise 0.01 would not compare equal.
      std::vector<float> written(c.times.begin(), c.times.end());
      EXPECT_EQ(out[0], written);
      EXPECT_EQ(picker.onsetCount, c.times.size());
    }
  }
}

// Two frames of four bins go in, and the first output value is the flux between them. In the last
// row the factor stays 4 although only three bins are chosen.
TEST(SpectralFlux, TypesZeroToThree) {
  struct Case {
    std::int32_t type;
    std::int32_t first, count;
    float expected;
  };
  // X0 = (1, 2, 3, 0), X1 = (2, 1, 5, 4): rises 1, 0, 2, 4; changes 1, 1, 2, 4.
  const Case cases[] = {
      {0, 0, 3, 3.0f},   // the worked example: bins 0 to 2
      {0, 0, 0, 7.0f},   // 0: up to the last bin
      {0, 1, 9, 6.0f},   // past the end: from bin 1 to the last
      {1, 0, 0, 0.0f},   // lower half, signed: 1 - 1
      {2, 0, 0, 8.0f},   // 4 x the rise at sorted position 2 (0, 1, 2, 4)
      {3, 0, 0, 8.0f},   // 4 x the change at sorted position 2 (1, 1, 2, 4)
      {2, 0, 3, 4.0f},   // 4 x the rise at sorted position 1 of (1, 0, 2)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << ", bins " << c.first << " + " << c.count);
    CMetroModuleOnsets_Flux flux;
    flux.binsN = 4;
    flux.fluxType = c.type;
    flux.firstBin = c.first;
    flux.binCount = c.count;
    const auto out = module_test::RunModule(flux, {1, 2, 3, 0, 2, 1, 5, 4}, 1, 1, false);
    // Stops the test here when nothing was written, since the next line reads the first element.
    ASSERT_FALSE(out[0].empty());
    EXPECT_FLOAT_EQ(out[0][0], c.expected);
  }
}

TEST(SpectralFlux, PhaseTypeAndTiming) {
  // One bin; each row holds the magnitude of frame t and the phase of t + 1.
  CMetroModuleOnsets_Flux flux;
  flux.binsN = 1;
  flux.fluxType = CMetroModuleOnsets_Flux::kFluxPhase;
  // ProcessBlock is called directly below, without Initialize, so the test prepares the module's
  // state itself.
  flux.Prepare();
  // The module keeps phase values between calls, so the order of the steps matters: the same
  // arguments give 2.5, 2.5 and then 2.0. Moving or removing a step changes the expected values
  // after it.
  const auto step = [&](float m0, float m1, double p0, double p1) {
    const float rows[4] = {m0, float(p0), m1, float(p1)};  // row stride 2
    // Starts at -1, which no expectation below accepts, so a block that writes nothing is noticed.
    float out = -1;
    flux.ProcessBlock(rows, 2, 2, &out, 1, false);
    return out;
  };
  // Magnitude change 2, phase difference pi / 2: 2 + |0 - 0.5|.
  EXPECT_NEAR(step(1, 3, 0, 0.5 * M_PI), 2.5f, 1e-6);
  // The same again: no deviation from the state, but the last phase term changed.
  EXPECT_NEAR(step(1, 3, 0, 0.5 * M_PI), 2.5f, 1e-6);
  EXPECT_NEAR(step(1, 3, 0, 0.5 * M_PI), 2.0f, 1e-6);
  // 1.5 pi wraps to -0.5: the phase term moves by 1.
  EXPECT_NEAR(step(1, 3, 0, 1.5 * M_PI), 3.0f, 1e-6);
  // A falling magnitude is not counted.
  EXPECT_NEAR(step(3, 1, 0, 0), 1.0f, 1e-6);

  // A flux value belongs to the later of the two frames it compares, so the output starts one
  // period after the input: 0.5 + 0.01 = 0.51. The period itself stays the same.
  flux.SetInputTimingInfo(0.5, 0.01);
  EXPECT_DOUBLE_EQ(flux.outputTimeOffset, 0.51);
  EXPECT_DOUBLE_EQ(flux.outputFramePeriod, 0.01);
  Ring in, out;
  in.Configure(64, 1, 0);
  out.Configure(64, 1, 0);
  flux.SetInputBuffer(&in);
  flux.SetOutputBuffer(&out);
  flux.Initialize();
  // Zero frames put in front move the start of the output back by one period each: 0.51 - 3 x 0.01
  // = 0.48. Padding by 0 must change neither the position nor the offset.
  flux.PadZeros(3);
  flux.PadZeros(0);
  EXPECT_EQ(out.WritePosition(), 3);
  EXPECT_DOUBLE_EQ(flux.outputTimeOffset, 0.48);
}

// Feeds `values` to an output module in pieces, ending the input after them.
template <class Module>
void Feed(Module& module, const std::vector<float>& values, std::size_t piece) {
  Ring in;
  in.Configure(256, 1, 0);
  module.SetInputBuffer(&in);
  module.Initialize();
  // Goes on after the last value until the module reports that it is done, because it may hold
  // back frames until it sees the end. Those extra passes write an empty piece and only call
  // Process.
  for (std::size_t from = 0; from < values.size() || !module.Done();) {
    const std::vector<float> next(values.begin() + std::ptrdiff_t(from),
                                  values.begin() + std::ptrdiff_t(std::min(values.size(), from + piece)));
    // The ring may take less than it is offered, so the position advances by what was really taken
    // and the rest is offered again.
    std::size_t taken = 0;
    module_test::Write(in, next, taken);
    from += taken;
    if (from == values.size()) in.SetEnd();
    module.Process();
  }
}

// Counts the notifications of new results. The test compares only whether there were any, not how
// many.
struct CountingDelegate : CMetroRBOutputModule<float>::Delegate {
  int calls = 0;
  void NewResultsAvailable(CMetroRBOutputModule<float>*, void*) override { ++calls; }
};

TEST(PeakSelector, PeaksOfAnOnsetFunction) {
  struct Case {
    const char* name;
    std::vector<float> values;
    std::vector<double> times;
  };
  // Spikes at frames 40 and 70 lie at 0.5 + 0.40 = 0.9 s and 0.5 + 0.70 = 1.2 s. The second has
  // half the height and must still be found, while level inputs, loud or silent, give no peak.
  std::vector<float> spike(100, 0.0f);
  spike[40] = 1.0f;
  std::vector<float> two = spike;
  two[70] = 0.5f;
  const Case cases[] = {
      {"a constant input", std::vector<float>(100, 0.5f), {}},
      // Frame 40 at 0.01 s per frame from 0.5 s.
      {"one spike", spike, {0.9}},
      {"a second, weaker spike beyond the window", two, {0.9, 1.2}},
      {"silence", std::vector<float>(100, 0.0f), {}},
  };
  for (const Case& c : cases) {
    // Pieces of 7 cut the 100 values into 15 writes, whereas 256 takes them all at once; both must
    // find the same peaks.
    for (const std::size_t piece : {std::size_t{7}, std::size_t{256}}) {
      SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << piece);
      CMetroModulePeakSelector selector;
      CountingDelegate delegate;
      selector.delegate = &delegate;
      selector.timeOffset = 0.5;
      selector.framePeriod = 0.01;
      Feed(selector, c.values, piece);
      std::vector<double> times;
      for (const MetroBeat& p : selector.peaks) {
        times.push_back(p.time);
        EXPECT_EQ(p.confidence, -1.0);
      }
      // The sizes must match before the loop indexes both lists.
      ASSERT_EQ(times.size(), c.times.size());
      for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], c.times[i], 1e-12);
      EXPECT_EQ(delegate.calls > 0, !c.times.empty());
      EXPECT_TRUE(selector.last);
    }
  }
}

TEST(PeakSelector, KeysAndUnknownKeys) {
  CMetroModulePeakSelector selector;
  // Values are passed by untyped pointer, so the variable must have the type the key reads: 32-bit
  // integers for M and W, doubles for Delta and Alpha. The two doubles are then compared in float
  // precision.
  const std::int32_t three = 3, five = 5;
  const double delta = 0.25, alpha = 0.75;
  EXPECT_EQ(selector.SetValueForKey("OnsetsFluxPeaksM", &three), CMetroBase::kKeyTaken);
  EXPECT_EQ(selector.SetValueForKey("OnsetsFluxPeaksW", &five), CMetroBase::kKeyTaken);
  EXPECT_EQ(selector.SetValueForKey("OnsetsFluxPeaksDelta", &delta), CMetroBase::kKeyTaken);
  EXPECT_EQ(selector.SetValueForKey("OnsetsFluxPeaksAlpha", &alpha), CMetroBase::kKeyTaken);
  EXPECT_EQ(selector.MinReadChunkSize(), 21);
  std::vector<std::string> lines;
  // The sink holds a reference to the local list of lines, so it must be removed again before the
  // test returns.
  kit::log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(selector.SetValueForKey("OnsetsFluxPeaksN", &three), CMetroBase::kKeyUnknown);
  kit::log::set_sink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("PeakSelector: Unknown parameter: OnsetsFluxPeaksN"), std::string::npos);
  EXPECT_EQ(selector.m, 3);
  EXPECT_EQ(selector.w, 5);
  EXPECT_FLOAT_EQ(selector.delta, 0.25f);
  EXPECT_FLOAT_EQ(selector.alpha, 0.75f);
}

// Reduces the beats to time and weight, which can be compared with the tables by ==; the
// confidence is left out.
std::vector<std::pair<double, double>> Onsets(const std::vector<MetroBeat>& list) {
  std::vector<std::pair<double, double>> out;
  for (const MetroBeat& o : list) out.emplace_back(o.time, o.onsetWeight);
  return out;
}

// The filter is built with 0.4 s to the left, 0.45 s to the right and a minimum time of 0.03 s. A
// mask of height 1.0 falling to 0 over 0.4 s is at 0.5 after 0.2 s, so a weight of 0.4 is masked
// there and 0.6 survives.
TEST(OnsetFilter, StrongerNeighboursMaskWeakerOnes) {
  using Onset = std::pair<double, double>;
  struct Case {
    const char* name;
    std::vector<Onset> in;
    std::vector<Onset> out;
  };
  const Case cases[] = {
      {"masked by an earlier one", {{1.0, 1.0}, {1.2, 0.4}}, {{1.0, 1.0}}},
      {"above the triangle", {{1.0, 1.0}, {1.2, 0.6}}, {{1.0, 1.0}, {1.2, 0.6}}},
      {"masked by a later one", {{1.0, 0.4}, {1.2, 1.0}}, {{1.2, 1.0}}},
      {"exactly at the distance masks nothing", {{1.0, 1.0}, {1.4, 0.01}}, {{1.0, 1.0}, {1.4, 0.01}}},
      {"before the minimum time", {{0.02, 1.0}, {1.0, 0.5}}, {{1.0, 0.5}}},
      {"the same time twice keeps the larger", {{1.0, 0.3}, {1.0, 0.7}, {1.0, 0.5}}, {{1.0, 0.7}}},
      {"an earlier one arriving late is dropped", {{1.0, 0.5}, {0.5, 0.9}}, {{1.0, 0.5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CMetroModuleOnsetFilter filter(0.4, 0.45, 0.03);
    for (const auto& [t, v] : c.in) filter.AppendOnset(MetroBeat(t, -1, v));
    filter.Finish();
    EXPECT_EQ(Onsets(filter.filteredOnsets), c.out);

    // A second filter gets the whole list in one call and must agree with the one fed onset by
    // onset.
    CMetroModuleOnsetFilter batch(0.4, 0.45, 0.03);
    std::vector<MetroBeat> list;
    for (const auto& [t, v] : c.in) list.emplace_back(t, -1, v);
    // Lists appended whole are tested only with strictly ascending times. is_sorted lets equal
    // times pass, so adjacent_find has to rule them out; the last two cases are skipped.
    if (std::is_sorted(list.begin(), list.end(), [](auto& a, auto& b) { return a.time < b.time; }) &&
        std::adjacent_find(list.begin(), list.end(), [](auto& a, auto& b) { return a.time == b.time; }) == list.end()) {
      batch.AppendOnsets(list);
      batch.Finish();
      EXPECT_EQ(Onsets(batch.filteredOnsets), c.out);
    }
  }
}

TEST(OnsetFilter, DecidesOnlyWithTheWholeRightNeighbourhoodAndTakesItsKeys) {
  CMetroModuleOnsetFilter filter(0.4, 0.45, 0.03);
  filter.AppendOnset(MetroBeat(1.0, -1, 0.5));
  // Only 0.3 s after the first onset, so a later one within 0.45 s could still mask it. The onset
  // at 1.5 is 0.5 s away and settles 1.0, while 1.3 stays open until Finish.
  filter.AppendOnset(MetroBeat(1.3, -1, 0.5));
  EXPECT_TRUE(filter.filteredOnsets.empty()) << "1.0 is not 0.45 s before the newest yet";
  filter.AppendOnset(MetroBeat(1.5, -1, 0.5));
  EXPECT_EQ(Onsets(filter.filteredOnsets), (std::vector<std::pair<double, double>>{{1.0, 0.5}}));
  filter.Finish();
  EXPECT_EQ(filter.filteredOnsets.size(), 3u);
  filter.Reset();
  EXPECT_TRUE(filter.inputOnsets.empty());
  EXPECT_TRUE(filter.filteredOnsets.empty());

  const double left = 0.3, right = 0.2;
  EXPECT_EQ(filter.SetValueForKey("OnsetFilterDistLeft", &left), CMetroBase::kKeyTaken);
  EXPECT_EQ(filter.SetValueForKey("OnsetFilterDistRight", &right), CMetroBase::kKeyTaken);
  // This key is refused, so the minimum time must still be 0.03 and not the 0.3 passed here.
  EXPECT_NE(filter.SetValueForKey("OnsetFilterMinTime", &left), CMetroBase::kKeyTaken);
  EXPECT_EQ(filter.leftDistance, 0.3);
  EXPECT_EQ(filter.rightDistance, 0.2);
  EXPECT_EQ(filter.minimumTime, 0.03);
}

TEST(OnsetContextFft, TheFluxOfAudioPeaksAtAnOnset) {
  Ring audio, flux;
  audio.Configure(1 << 16, 1, 0);
  flux.Configure(1 << 12, 1, 0);
  CMetroModuleOnsetContext_FFT odf;
  odf.Setup(audio, flux, 44100);
  // One hop of 441 samples comes on top of the 512, because the flux is dated by the later of two
  // frames: 953 / 44100 is about 0.0216 s.
  EXPECT_DOUBLE_EQ(odf.flux.outputTimeOffset, (512.0 + 441.0) / 44100);
  EXPECT_DOUBLE_EQ(odf.flux.outputFramePeriod, 441.0 / 44100);
  module_test::Collector out(flux);
  odf.Setup(audio, flux, 44100);  // again, now with the reader in place

  // Half a second of silence, then a sine starting abruptly at sample 22050, which is 0.5 s.
  std::vector<float> x(44100, 0.0f);
  for (std::size_t i = 22050; i < x.size(); ++i) x[i] = 0.5f * float(std::sin(0.3 * double(i)));
  std::size_t from = 0;
  while (from < x.size()) {
    module_test::Write(audio, x, from);
    while (odf.CanProcess()) odf.Process();
    out.Drain();
  }
  audio.SetEnd();
  while (odf.CanProcess()) odf.Process();
  out.Drain();
  EXPECT_TRUE(flux.End());
  const std::vector<float>& values = out.rows[0];
  // One second at 100 frames per second gives about 100 values; the check also covers the index 10
  // read below.
  ASSERT_GT(values.size(), 90u);
  const auto peak = std::max_element(values.begin(), values.end()) - values.begin();
  // Turns the index of the largest value into seconds: frame 48 would be 0.0216 + 0.48, about 0.50
  // s. The tolerance of 0.03 s is three frames.
  const double time = odf.flux.outputTimeOffset + odf.flux.outputFramePeriod * double(peak);
  EXPECT_NEAR(time, 0.5, 0.03);
  EXPECT_EQ(values[10], 0.0f) << "silence has no flux";
}

}  // namespace
