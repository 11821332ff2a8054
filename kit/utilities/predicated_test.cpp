/*
 * Checks that the head kept beside a sequence still equals the first element after it is built,
 * derived from or changed in place. Tests build a wrapper from a literal, run one operation, then
 * compare both the whole sequence and first(), because the two are stored apart and could drift.
 * Vectors serve most cases, while a hash set, a list and a forward list reach the code chosen by
 * the kind of collection. The last test ends its process on purpose and runs as a death test.
 */
#include "kit/utilities/predicated.h"

#include <gtest/gtest.h>

#include <forward_list>
#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using kit::utilities::checkedWrap;
using kit::utilities::hashValue;
using kit::utilities::HasHead;
using kit::utilities::Inhabited;
using kit::utilities::Predicated;

using Ints = Inhabited<std::vector<int>>;

// Copies through begin() and end(), so vector-backed and lazily reversed wrappers can be compared
// with the same kind of literal.
std::vector<int> elements(const auto& wrapper) { return std::vector<int>(wrapper.begin(), wrapper.end()); }

// The proof is the tested number itself, which makes it easy to see where value and proof come
// from.
struct IsPositive {
  using Value = int;
  using Proof = int;
  static std::optional<int> isSatisfied(const int& v) { return v > 0 ? std::optional<int>(v) : std::nullopt; }
};

TEST(Predicated, CheckedConstructionAsksThePredicate) {
  EXPECT_FALSE(Predicated<IsPositive>::checked(-1));
  const auto p = Predicated<IsPositive>::checked(3);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->value(), 3);
  EXPECT_EQ(p->proof(), 3);
  // unverified trusts its caller.
  EXPECT_EQ(Predicated<IsPositive>::unverified(-4, 9).proof(), 9);
}

TEST(Inhabited, CheckedConstructionKeepsTheHead) {
  EXPECT_FALSE(Ints::make({}));
  EXPECT_FALSE(checkedWrap<Ints>({}));
  const auto w = Ints::make({3, 1, 2});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->first(), 3);
  EXPECT_EQ(w->last(), 2);
  EXPECT_EQ((*w)[1], 1);
  // Three elements give valid positions 0 to 2, so 3 is the first one out of range.
  EXPECT_EQ(w->checked(3), std::nullopt);
  EXPECT_EQ(w->checked(2), 2);
  const auto sorted = w->sorted(std::less<int>());
  EXPECT_EQ(sorted.first(), 1);
  EXPECT_EQ(elements(sorted), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(elements(*w), (std::vector<int>{3, 1, 2})) << "deriving leaves the wrapper as it was";
}

TEST(Inhabited, MapTransformsTheHeadFirst) {
  const Ints w = *Ints::make({1, 2, 3});
  std::vector<int> calls;
  const auto doubled = w.map([&](int v) {
    calls.push_back(v);
    return v * 2;
  });
  EXPECT_EQ(elements(doubled), (std::vector<int>{2, 4, 6}));
  EXPECT_EQ(doubled.first(), 2);
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));

  calls.clear();
  // The explicit int return type is needed: a body that only throws would deduce void, and map()
  // could not form its result vector.
  EXPECT_THROW(w.map([&](int v) -> int {
    calls.push_back(v);
    throw std::runtime_error("no");
  }),
               std::runtime_error);
  EXPECT_EQ(calls, (std::vector<int>{1})) << "a failing head transform stops before any other element";
}

TEST(Inhabited, ChangesInPlaceKeepTheHeadRight) {
  struct Case {
    const char* name;
    // A std::function is used since some rows capture `more`, which a plain function pointer could
    // not hold.
    std::function<void(Ints&)> change;
    std::vector<int> expected;
    int head;
  };
  const std::vector<int> more = {7, 8};
  const Case cases[] = {
      {"insert at the start", [](Ints& w) { w.insert(0, 0); }, {0, 1, 2}, 0},
      {"insert inside", [](Ints& w) { w.insert(0, 1); }, {1, 0, 2}, 1},
      {"insert contents at the start", [&](Ints& w) { w.insertContentsOf(more, 0); }, {7, 8, 1, 2}, 7},
      {"append", [](Ints& w) { w.append(0); }, {1, 2, 0}, 1},
      {"append contents", [&](Ints& w) { w.appendContentsOf(more); }, {1, 2, 7, 8}, 1},
      {"write the second", [](Ints& w) { w.set(1, 9); }, {1, 9}, 1},
      {"write the first", [](Ints& w) { w.set(0, 9); }, {9, 2}, 9},
      {"swap", [](Ints& w) { w.swapAt(0, 1); }, {2, 1}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts again from {1, 2}. For the swap, set(0, 2) moves the head to 2 before the
    // saved 1 is written to position 1.
    Ints w = *Ints::make({1, 2});
    c.change(w);
    EXPECT_EQ(elements(w), c.expected);
    EXPECT_EQ(w.first(), c.head);
  }
  const Ints original = *Ints::make({1, 2});
  EXPECT_EQ(original.inserting(0, 0).first(), 0);
  EXPECT_EQ(original.appending(5).first(), 1);
  EXPECT_EQ(elements(original), (std::vector<int>{1, 2})) << "the -ing forms change a copy";
}

TEST(Inhabited, OverAHashSetTheHeadIsTheSetsFirstElement) {
  using Set = Inhabited<std::unordered_set<int>>;
  Set s = Set::of(5, 1, 2);
  EXPECT_EQ(s.value().size(), 3u);
  // The iteration order of an unordered set is unspecified, so the head is compared with *begin()
  // and not with 5, the first argument.
  EXPECT_EQ(s.first(), *s.value().begin());
  const auto mapped = s.map([](int v) { return v * 10; });
  EXPECT_EQ(std::unordered_set<int>(mapped.begin(), mapped.end()), (std::unordered_set<int>{50, 10, 20}));
  // The mapped result is a vector, so its size shows that no element was produced twice, which the
  // set comparison above would hide.
  EXPECT_EQ(mapped.value().size(), 3u);

  s.insert(5);
  EXPECT_EQ(s.value().size(), 3u);
  // Four new elements may rehash the set and change which one comes first, so the head has to be
  // read again after the union.
  s.formUnion(std::vector<int>{40, 41, 42, 43});
  EXPECT_EQ(s.value().size(), 7u);
  EXPECT_EQ(s.first(), *s.value().begin());
}

TEST(Inhabited, ReversedIsLazyOverBidirectionalCollections) {
  const Inhabited<std::list<int>> list = *Inhabited<std::list<int>>::make({1, 2, 3});
  const auto lazy = list.reversed();
  EXPECT_EQ(lazy.first(), 3);
  EXPECT_EQ(elements(lazy), (std::vector<int>{3, 2, 1}));
  // The reversed view holds its own copy of the list in the original order; only its iterators run
  // backwards.
  EXPECT_EQ(lazy.value().base(), list.value());

  // A forward list cannot be walked backwards, so the elements are copied into a vector and
  // reversed there.
  const auto forward = Inhabited<std::forward_list<int>>::make({1, 2, 3})->reversed();
  static_assert(std::is_same_v<std::remove_cvref_t<decltype(forward.value())>, std::vector<int>>);
  EXPECT_EQ(forward.first(), 3);
  EXPECT_EQ(elements(forward), (std::vector<int>{3, 2, 1}));
}

TEST(Inhabited, EnumeratedPairsOffsetsWithElements) {
  const auto e = Inhabited<std::vector<std::string>>::make({"a", "b"})->enumerated();
  EXPECT_EQ(e.first().offset, 0u);
  EXPECT_EQ(e.first().element, "a");
  EXPECT_EQ(e.last().offset, 1u);
  EXPECT_EQ(e.last().element, "b");
}

TEST(Inhabited, EqualityAndHashIgnoreTheHead) {
  using P = Predicated<HasHead<std::vector<int>>>;
  const Ints a(P::unverified({1, 2}, 1));
  // The head 7 deliberately disagrees with the sequence, which unverified() permits; a and b can
  // then match only if the head is left out.
  const Ints b(P::unverified({1, 2}, 7));
  const Ints c(P::unverified({2, 1}, 2));
  EXPECT_EQ(a, b);
  EXPECT_EQ(hashValue(a), hashValue(b));
  EXPECT_EQ(hashValue(a, 99), hashValue(b, 99));
  EXPECT_NE(hashValue(a), hashValue(a, 99));
  EXPECT_NE(a, c);
  EXPECT_NE(hashValue(a), hashValue(c));
}

// Yields its elements on the first pass only: outside the multi-pass limit,
// the one way to reach the reversal's fatal error.
struct OnePass {
  // begin() is const, so the count sits behind a pointer that it can still change. The first pass
  // is spent by make() reading the head 1; reversed() then gets an empty range.
  std::shared_ptr<int> passes = std::make_shared<int>(0);
  std::forward_list<int> items;
  auto begin() const { return (*passes)++ == 0 ? items.begin() : items.end(); }
  auto end() const { return items.end(); }
};

TEST(InhabitedDeathTest, ReversingToNothingIsFatal) {
  // This style runs the test binary again for the child process instead of continuing from a bare
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        const auto w = Inhabited<OnePass>::make(OnePass{std::make_shared<int>(0), {1, 2}});
        (void)w->reversed();
      },
      "Inhabited: Fatal error: Calling reversed on a non-empty sequence with 0 elements resulted in an empty array\\.");
}

}  // namespace
