/*
 * Checks the collection helpers on small literal inputs and the softmax choice both by sampling
 * and by exact draws. The helper tests compare results with tables of expected values, in which
 * std::nullopt stands for "no answer". The sampling tests run through share_of_b, which repeats a
 * seeded draw and returns how often the second element came up, to be compared with the share
 * worked out from the weights. The last test calls detail::softmaxIndex with a chosen draw instead
 * of a generator, so rounding at the edges can be tested exactly.
 */
#include "kit/utilities/collections.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace kit::utilities;

using Ints = std::vector<int>;

TEST(Collections, OnlyHasPrefixAndChecked) {
  EXPECT_EQ(only(Ints{7}), 7);
  EXPECT_EQ(only(Ints{}), std::nullopt);
  // Two elements give nothing, just as an empty list does: the result is a value when the list
  // holds a single element.
  EXPECT_EQ(only(Ints{7, 8}), std::nullopt);

  struct PrefixCase {
    Ints prefix;
    bool expected;
  };
  // An empty prefix and one equal to the whole list both count; one longer than the list, or one
  // that matches further in, does not.
  for (const PrefixCase& c : {PrefixCase{{1, 2}, true}, PrefixCase{{}, true}, PrefixCase{{1, 2, 3}, true},
                              PrefixCase{{1, 2, 3, 4}, false}, PrefixCase{{2}, false}}) {
    EXPECT_EQ(hasPrefix(Ints{1, 2, 3}, c.prefix), c.expected) << ::testing::PrintToString(c.prefix);
  }

  EXPECT_EQ(checked(Ints{5, 6}, -1), std::nullopt);
  // Index 2 equals the size and is the first one out of range above; -1 is the first below.
  EXPECT_EQ(checked(Ints{5, 6}, 2), std::nullopt);
  EXPECT_EQ(checked(Ints{5, 6}, 1), 6);
}

TEST(Collections, NeighboursWithAndWithoutCycling) {
  struct Case {
    Ints items;
    int element;
    bool after;
    bool cycle;
    std::optional<int> expected;
  };
  // Cycling joins the two ends, so 3 is followed by 1 and a lone 4 is its own neighbour both ways.
  // An element that is not in the list has no neighbour, even when cycling.
  const Case cases[] = {
      {{1, 2, 3}, 1, true, false, 2},        {{1, 2, 3}, 3, true, false, std::nullopt},
      {{1, 2, 3}, 3, true, true, 1},         {{1, 2, 3}, 1, false, false, std::nullopt},
      {{1, 2, 3}, 1, false, true, 3},        {{1, 2, 3}, 2, false, false, 1},
      {{1, 2, 3}, 9, true, true, std::nullopt}, {{1, 2, 3}, 9, false, true, std::nullopt},
      {{4}, 4, true, true, 4},               {{4}, 4, false, true, 4},
      {{1, 2, 1, 3}, 1, true, false, 2},     // the first occurrence counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.items) + " element " + std::to_string(c.element) +
                 (c.after ? " after" : " before") + (c.cycle ? " cycling" : ""));
    const auto got = c.after ? itemAfter(c.items, c.element, c.cycle) : itemBefore(c.items, c.element, c.cycle);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(Collections, DictionaryEntriesWithADefault) {
  std::map<std::string, int> counts{{"a", 1}};
  EXPECT_EQ(withDefault(counts, "b", 5).get(), 5);
  EXPECT_EQ(counts.count("b"), 0u) << "reading never adds the key";
  withDefault(counts, "b", 5).modify([](int&) {});
  EXPECT_EQ(counts.at("b"), 5) << "an in-place change stores even an unchanged value";
  withDefault(counts, "a", 5).modify([](int& v) { v += 10; });
  // The stored 1 is what gets changed, giving 1 + 10 = 11; the default of 5 plays no part once the
  // key exists.
  EXPECT_EQ(counts.at("a"), 11);
  // Setting a value equal to the default still creates the key.
  withDefault(counts, "c", 0).set(0);
  EXPECT_EQ(counts.at("c"), 0);
}

TEST(Collections, EntryBindingReadsAndWritesTheSourceDictionary) {
  using Map = std::map<std::string, int>;
  Map storage{{"x", 3}};
  // The getter returns a copy of the map and the setter replaces the whole map, so writing one
  // entry has to carry the others along; the check on "x" below covers that.
  const Binding<Map> source([&] { return storage; }, [&](Map m) { storage = std::move(m); });
  const Binding<int> y = entryBinding(source, "y", 9);
  EXPECT_EQ(y.get(), 9);
  EXPECT_EQ(storage.count("y"), 0u);
  y.set(4);
  EXPECT_EQ(storage.at("y"), 4);
  EXPECT_EQ(storage.at("x"), 3);
  EXPECT_EQ(entryBinding(source, "x", 0).get(), 3);

  using Path = DefaultEntryPath<Map>;
  EXPECT_EQ((Path{"k", 1}), (Path{"k", 1}));
  // The default is part of a path's identity: the same key with another default is a different
  // path, in comparison and in hash.
  EXPECT_NE((Path{"k", 1}), (Path{"k", 2}));
  EXPECT_EQ(hashValue(Path{"k", 1}), hashValue(Path{"k", 1}));
  EXPECT_NE(hashValue(Path{"k", 1}), hashValue(Path{"k", 2}));
}

TEST(Collections, TextRangesAsClosedRanges) {
  // The upper bound is start plus length, 2 + 3 = 5, not the last position covered.
  EXPECT_EQ(closedRange({2, 3}), (ClosedRange{2, 5}));
  EXPECT_EQ(closedRange({0, 0}), (ClosedRange{0, 0}));
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The end lands exactly on the largest signed value, the last one that still fits; one more in
  // either field gives nothing.
  EXPECT_EQ(closedRange({kMax - 1, 1}), (ClosedRange{std::numeric_limits<std::int64_t>::max() - 1,
                                                     std::numeric_limits<std::int64_t>::max()}));
  EXPECT_EQ(closedRange({kMax, 1}), std::nullopt);
  EXPECT_EQ(closedRange({kMax + 1, 0}), std::nullopt);
  // 1 plus the largest unsigned value wraps round to 0, so looking at the sum alone would miss
  // this overflow.
  EXPECT_EQ(closedRange({1, std::numeric_limits<std::uint64_t>::max()}), std::nullopt);
}

double share_of_b(std::span<const double> scores, double temperature, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  const std::vector<std::string> names = {"a", "b"};
  int b = 0;
  constexpr int kDraws = 10000;
  for (int i = 0; i < kDraws; ++i) {
    const auto chosen = softmaxElement(names, scores, temperature, generator);
    // ADD_FAILURE records the failure and carries on, hence the second test of `chosen` before it
    // is dereferenced.
    if (!chosen) ADD_FAILURE() << "no element chosen";
    if (chosen && chosen->element == "b") {
      EXPECT_EQ(chosen->index, 1u);
      ++b;
    }
  }
  return static_cast<double>(b) / kDraws;
}

TEST(Softmax, ChoosesByScoreScaledByTheMaximum) {
  // The expected share is about 0.62. Over 10000 draws its standard deviation is about 0.005, so a
  // tolerance of 0.03 leaves some six of them.
  const double one_two[] = {1, 2};
  // Weights e^0.5 and e^1.
  EXPECT_NEAR(share_of_b(one_two, 1.0, 7), std::exp(1.0) / (std::exp(0.5) + std::exp(1.0)), 0.03);
  // The exponents become 50 and 100, so "a" has a share of about e^-50, too small to turn up in
  // 10000 draws.
  EXPECT_EQ(share_of_b(one_two, 0.01, 7), 1.0);
  // A negative maximum reverses the order: the lower score weighs more
  // (weights e^2 and e^1).
  const double negative[] = {-2, -1};
  EXPECT_NEAR(share_of_b(negative, 1.0, 11), std::exp(1.0) / (std::exp(2.0) + std::exp(1.0)), 0.03);
  // Unseeded, from the system's random source.
  EXPECT_TRUE(softmaxElement(std::vector<int>{1, 2}, one_two, 1.0));
}

TEST(Softmax, NothingWhenTheWeightsAreNotNumbers) {
  const std::vector<int> two = {10, 20};
  const double zero_max[] = {-1, 0};
  const double one_two[] = {1, 2};
  // At temperature 0.001 the larger score scales to 1000 / 1000 / 0.001 = 1000, and e^1000 is
  // beyond the range of a double.
  const double overflow[] = {1, 1000};
  // Comparisons with NaN are false, so a running maximum that starts from it would stay NaN; that
  // is why it comes first.
  const double nan_first[] = {std::nan(""), 1};
  struct Case {
    const char* name;
    std::vector<int> elements;
    std::span<const double> scores;
    double temperature;
  };
  const Case cases[] = {
      {"empty scores", {}, {}, 1.0},
      {"length differs", {1}, one_two, 1.0},
      {"largest score 0", two, zero_max, 1.0},
      {"temperature 0", two, one_two, 0.0},
      {"negative temperature", two, one_two, -1.0},
      {"weights overflow", two, overflow, 0.001},
      {"a score is not a number", two, nan_first, 1.0},
  };
  std::mt19937_64 generator(1);
  for (const Case& c : cases) {
    EXPECT_FALSE(softmaxElement(c.elements, c.scores, c.temperature, generator)) << c.name;
  }
}

TEST(Softmax, ADrawPastTheRoundedTotalTakesTheLastIndexThatCanBeChosen) {
  // Ten probabilities of 0.1 add up to 1 - 2^-53, and the eleventh weight
  // underflows to 0: the largest draw lies past every running total.
  std::vector<double> scores(10, 1.0);
  scores.push_back(-1e6);
  EXPECT_EQ(detail::softmaxIndex(scores, 1.0, 1.0 - 0x1.0p-53), 9u);
  EXPECT_EQ(detail::softmaxIndex(scores, 1.0, 0.0), 0u);
  // The running totals are about 0.1, 0.2, 0.3 and 0.4; 0.35 is first passed at index 3.
  EXPECT_EQ(detail::softmaxIndex(scores, 1.0, 0.35), 3u);
}

}  // namespace
