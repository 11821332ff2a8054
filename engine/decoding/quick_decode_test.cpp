/*
 * Checks the binding to the native decoder library from the inside out. First come the flat arrays
 * that prepare builds from observations, states and groups, and the inputs it declines. Then whole
 * decodings through test libraries are compared with the own decoder, and finally DecoderSlot is
 * tested, which loads a library at most once and keeps the outcome. The failure styles differ on
 * purpose: prepare and rhythm answer with an empty optional, the NativeDecoder constructor throws,
 * and the slot turns that exception into a null pointer.
 */
#include "tb/quick_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "testing/decoder_comparison.h"
#include "tb/files.h"

namespace tb::quick_decode {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using joint::StateTable;
using joint::TransitionGroup;

// Six states, two groups: sources {4, 5} -> destinations {0, 1, 2}, source {3} ->
// destinations {3, 4}; state 5 is entered from state 4 only.
struct Fixture {
  // Two frames of three finite values, small enough to list each flattened array in full.
  Tensor observations = Tensor::from<float>({2, 3}, std::vector<float>{-1, -2, -3, -4, -5, -6});
  StateTable states{{2, 9, 0, 1, 9, 0, 1, 9, 0, 0, 9, 0, 0, 9, 0, 0, 9, 0}};
  // Source-major input: the first group holds all three weights of source 4 before those of source
  // 5.
  std::vector<TransitionGroup> groups = {
      {{4, 5}, {0, 1, 2}, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}},  // source-major
      {{3}, {3, 4}, {0.7f, 0.8f}},
  };
};

TEST(Prepare, FlattensGroupsIntoOffsetsAndDestinationMajorWeights) {
  const Fixture f;
  // The result points into the observations, so the fixture has to outlive it.
  const auto call = prepare(f.observations, f.states, f.groups);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->frames, 2);
  EXPECT_EQ(call->count, 6);
  // Counted over both groups, 3 + 2. State 5 is not among them.
  EXPECT_EQ(call->destinations, 5);
  EXPECT_EQ(call->group_count, 2);
  EXPECT_EQ(call->observations, f.observations.values<float>().data()) << "observations are passed, not copied";
  EXPECT_EQ(call->labels, (Array<std::int32_t>{2, 1, 1, 0, 0, 0}));
  EXPECT_EQ(call->source, (std::vector<std::int32_t>{4, 5, 3}));
  EXPECT_EQ(call->dest, (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
  // Running totals with a closing entry: two sources, then one more, give 0, 2, 3. The
  // destinations below work the same way.
  EXPECT_EQ(call->so, (std::vector<std::int32_t>{0, 2, 3}));
  EXPECT_EQ(call->do_, (std::vector<std::int32_t>{0, 3, 5}));
  // Two sources by three destinations take 6 weights and one by two takes 2 more, giving 0, 6, 8.
  EXPECT_EQ(call->wo, (std::vector<std::int64_t>{0, 6, 8}));
  // (s0 -> d0), (s1 -> d0), (s0 -> d1), ...
  EXPECT_EQ(call->weights, (Array<float>{0.1f, 0.4f, 0.2f, 0.5f, 0.3f, 0.6f, 0.7f, 0.8f}));
  // Indexed by state, it gives the position in the destination list, or -1 for a state such as 5
  // that no group enters.
  EXPECT_EQ(call->lookup, (std::vector<std::int32_t>{0, 1, 2, 3, 4, -1}));
  // Every state is equally likely at the start: log(1/6), about -1.79.
  EXPECT_EQ(call->previous, std::vector<float>(6, static_cast<float>(-std::log(6.0))));
  // One entry per frame, preset to -1, which is no valid state index.
  EXPECT_EQ(call->path, std::vector<std::int32_t>(2, -1));
}

TEST(Prepare, WeightBlocksOfEverySizeAreDestinationMajor) {
  // Whole 4 x 4 tiles and ragged edges take different paths through the copy.
  const std::vector<std::pair<std::int32_t, std::int32_t>> shapes = {{1, 1}, {4, 4}, {5, 6}, {9, 4}, {3, 13}, {8, 8}};
  std::vector<TransitionGroup> groups;
  std::int32_t next = 0;
  for (const auto& [ns, nd] : shapes) {
    TransitionGroup g;
    // Sources may repeat, so state 0 serves for all of them. Destinations must be unique across
    // groups, hence the running `next`.
    for (std::int32_t i = 0; i < ns; ++i) g.sources.push_back(0);
    for (std::int32_t j = 0; j < nd; ++j) g.targets.push_back(next++);
    // 100 * i + j names the source and the destination of each weight; with at most 13
    // destinations no two pairs in a block share a value.
    for (std::int32_t i = 0; i < ns; ++i)
      for (std::int32_t j = 0; j < nd; ++j) g.weights.push_back(static_cast<float>(100 * i + j));
    groups.push_back(g);
  }
  StateTable states;
  // Three cells per state for all 36 destinations. Label 0 is valid, so only the weight layout is
  // under test.
  states.cells.assign(3 * static_cast<std::size_t>(next), 0);
  const auto call = prepare(Fixture{}.observations, states, groups);
  ASSERT_TRUE(call);
  for (std::size_t g = 0; g < shapes.size(); ++g) {
    const auto [ns, nd] = shapes[g];
    // In the 5 x 6 block, source 2 and destination 3 arrive at index 2 * 6 + 3 = 15 and must leave
    // at 3 * 5 + 2 = 17, holding 203.
    for (std::int32_t i = 0; i < ns; ++i)
      for (std::int32_t j = 0; j < nd; ++j)
        ASSERT_EQ(call->weights[static_cast<std::size_t>(call->wo[g] + j * ns + i)], static_cast<float>(100 * i + j))
            << ns << " x " << nd << " block, source " << i << ", destination " << j;
  }
}

TEST(Prepare, AnswersNoneForInputOutsideTheLibrarysContract) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::function<void(Fixture&)> spoil;
  };
  // Each entry breaks one condition of a valid fixture. The last two concern the graph as a whole:
  // a destination belongs to one group only, and state 0 must be a destination because it has no
  // preceding state to be entered from.
  const std::vector<Case> cases = {
      {"no frames", [](Fixture& f) { f.observations = Tensor(DType::f32, {0, 3}); }},
      {"no states", [](Fixture& f) { f.states.cells.clear(); }},
      {"float64 observations",
       [](Fixture& f) { f.observations = Tensor::from<double>({2, 3}, std::vector<double>(6, -1.0)); }},
      {"two columns", [](Fixture& f) { f.observations = Tensor(DType::f32, {3, 2}); }},
      {"three dimensions", [](Fixture& f) { f.observations.reshape({1, 2, 3}); }},
      {"a NaN observation", [](Fixture& f) { f.observations.values<float>()[4] = nan; }},
      {"an infinite observation", [](Fixture& f) { f.observations.values<float>()[0] = -inf; }},
      {"an infinite observation past the first sixteen values",
       [](Fixture& f) {
         std::vector<float> values(60, -1.0f);
         // Index 37 is frame 12, column 1, well inside the array, so a check that looks only at
         // the start would miss it.
         values[37] = inf;
         f.observations = Tensor::from<float>({20, 3}, values);
       }},
      {"label 3", [](Fixture& f) { f.states.cells[3 * 5] = 3; }},
      {"label -1", [](Fixture& f) { f.states.cells[3 * 4] = -1; }},
      {"a table of 3.x rows", [](Fixture& f) { f.states.cells.push_back(0); }},
      {"a group without sources", [](Fixture& f) { f.groups[1] = {{}, {3, 4}, {}}; }},
      {"a group without destinations", [](Fixture& f) { f.groups[1] = {{3}, {}, {}}; }},
      {"weights not sources x destinations", [](Fixture& f) { f.groups[0].weights.pop_back(); }},
      {"a weight of minus infinity", [](Fixture& f) { f.groups[1].weights[1] = -inf; }},
      {"a NaN weight", [](Fixture& f) { f.groups[0].weights[2] = nan; }},
      {"a source equal to the state count", [](Fixture& f) { f.groups[1].sources[0] = 6; }},
      {"a negative source", [](Fixture& f) { f.groups[0].sources[1] = -1; }},
      {"a destination equal to the state count", [](Fixture& f) { f.groups[1].targets[1] = 6; }},
      {"no groups", [](Fixture& f) { f.groups.clear(); }},
      {"a destination in two groups", [](Fixture& f) { f.groups[1].targets[1] = 2; }},
      {"state 0 no destination", [](Fixture& f) { f.groups[0].targets[0] = 5; }},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so earlier damage cannot be the reason for a later refusal.
    Fixture f;
    c.spoil(f);
    EXPECT_FALSE(prepare(f.observations, f.states, f.groups)) << c.what;
  }
}

// ---------------------------------------------------------------------------------
// Through the test library.

TEST(NativeDecoder, LibraryPathEqualsTheOwnDecoderOnRandomSmallSpaces) {
  // The fixed seed repeats the same sequence on each run, so a reported trial number can be
  // reproduced.
  std::mt19937 rng(17);
  for (int trial = 0; trial < 60; ++trial) {
    std::vector<decoding::Pattern> patterns;
    const int n_patterns = 1 + static_cast<int>(rng() % 3);
    for (int p = 0; p < n_patterns; ++p)
      patterns.push_back({1 + static_cast<int>(rng() % 4), rng() % 4 == 0 ? 8 : 4});
    const int min = 8 + static_cast<int>(rng() % 6);
    // The shortest interval is 8 to 13 frames and the longest up to 4 more, so some spaces have a
    // single tempo.
    auto space = decoding::joint_graph(min, min + static_cast<int>(rng() % 5), patterns);
    // Values from a few levels, so equal scores (ties) are common.
    const bool coarse = trial % 2 == 0;
    // Even trials draw observations from 0, -1 and -2, odd ones from a continuous range where ties
    // are rare.
    std::uniform_real_distribution<float> level(-4.0f, -0.01f);
    auto value = [&] { return coarse ? -static_cast<float>(rng() % 3) : level(rng); };
    // Coarse trials also replace the weights with 0 or -1. The others keep the weights of the
    // graph.
    for (auto& g : space.groups)
      for (float& w : g.weights) w = coarse ? -static_cast<float>(rng() % 2) : w;
    const auto frames = static_cast<std::int64_t>(1 + rng() % 150);
    std::vector<float> obs(static_cast<std::size_t>(frames) * 3);
    for (float& v : obs) v = value();
    const Tensor observations = Tensor::from<float>({frames, 3}, obs);
    // Compares whole paths, not scores, so on ties both decoders have to pick the same source and
    // the same end state.
    ASSERT_EQ(through_library(observations, space), own(observations, space)) << "trial " << trial;
  }
}

TEST(NativeDecoder, DecodesTheBenchmarkSongLikeTheOwnDecoder) {
  // Its first 20 seconds; quick_decode_song_test decodes the whole song.
  expect_song_decoded_alike(2000);
}

TEST(NativeDecoder, RefusesLibrariesOfAnotherVersionOrWithoutTheDecoder) {
  try {
    NativeDecoder d(TBDECODE_TEST_V2);
    FAIL() << "version 2 was accepted";
  } catch (const win::LibraryError& e) {
    // The text is compared too, because a library that fails to load for another reason throws the
    // same type.
    EXPECT_STREQ(e.what(), UNSUPPORTED_ABI_MESSAGE);
  }
  // A library that loads but lacks a needed function is told apart from one that cannot be opened.
  EXPECT_THROW(NativeDecoder d(TBDECODE_TEST_NOPATH), win::MissingSymbolError);
  EXPECT_THROW(NativeDecoder d("/nonexistent/tbdecode.dll"), win::LibraryError);
}

TEST(NativeDecoder, APathOutsideTheStateTableIsNotTrusted) {
  const NativeDecoder stray(TBDECODE_TEST_STRAY);
  const Fixture f;
  // A returned state index outside the table discards the whole answer. The empty optional is what
  // makes joint_viterbi decode by itself.
  EXPECT_FALSE(stray.rhythm(f.observations, f.states, f.groups));
  // The same input through the regular test library succeeds, so the refusal above is due to the
  // returned path.
  const auto path = test_library().rhythm(f.observations, f.states, f.groups);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->size(), 2u);
}

// ---------------------------------------------------------------------------------
// The process-wide slot.

struct Folder {
  files::TemporaryFolder dir{fs::temp_directory_path(), "tb-quick-decode-"};
  // The copy gets the file name the slot looks for, whatever the test library itself is called.
  void put(const char* library) const { fs::copy_file(library, dir.path() / LIBRARY_FILE); }
};

TEST(DecoderSlot, OffWindowsNoLibraryIsTried) {
  // The process-wide decoder of this Linux build.
  EXPECT_EQ(decoder(), nullptr);
  // Asked twice because the first call settles the answer and the second reads it back.
  EXPECT_EQ(decoder(), nullptr);
  EXPECT_EQ(decoding::platform_native_decoder(), nullptr);
  // A usable library beside the module changes nothing off Windows.
  const Folder folder;
  folder.put(TBDECODE_TEST);
  // The platform name is passed in, so either branch can be tested on any build.
  DecoderSlot slot({"linux", folder.dir.path()});
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_EQ(slot.get(), nullptr);
}

TEST(DecoderSlot, OnWindowsLoadsTheLibraryBesideTheModuleOnce) {
  const Folder folder;
  folder.put(TBDECODE_TEST);
  DecoderSlot slot({"win32", folder.dir.path()});
  NativeDecoder* d = slot.get();
  ASSERT_NE(d, nullptr);
  // The same pointer shows that the second call did not load again.
  EXPECT_EQ(slot.get(), d);
  const Fixture f;
  // The decoder must be usable, not merely non-null.
  EXPECT_TRUE(d->rhythm(f.observations, f.states, f.groups));
}

TEST(DecoderSlot, SwallowsUnusableLibrariesAndNeverRetries) {
  // One library has the wrong version and the other lacks a function; both make the constructor
  // throw, and get() must not let that out.
  for (const char* library : {TBDECODE_TEST_V2, TBDECODE_TEST_NOPATH}) {
    const Folder folder;
    folder.put(library);
    DecoderSlot slot({"win32", folder.dir.path()});
    EXPECT_EQ(slot.get(), nullptr) << library;
  }
  // No library at first: putting one in place later is not noticed.
  const Folder folder;
  DecoderSlot slot({"win32", folder.dir.path()});
  EXPECT_EQ(slot.get(), nullptr);
  folder.put(TBDECODE_TEST);
  // The failed first attempt is final for this slot; only a new slot would find the file.
  EXPECT_EQ(slot.get(), nullptr);
}

}  // namespace
}  // namespace tb::quick_decode
