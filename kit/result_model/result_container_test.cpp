/*
 * Exercises the container from insertion to equality: ordering, removal by range, both range
 * lookups, the JSON round trip, tolerant reading and comparison. Small helpers build a result from
 * a range, join the identifiers so that an order compares as one string, and write the document to
 * text. The cases share no state, so they can run in any order.
 */
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/result_model/result_container.h"

namespace {

CMetroResult Ranged(double offset, double duration) {
  CMetroResult r(duration, false);
  r.offset = offset;
  return r;
}

// Joined without a separator, so the expected order reads off as one word; cases need identifiers
// that stay distinguishable when run together.
std::string Ids(const CMetroResultContainer& c) {
  std::string ids;
  for (const std::string& id : c.identifiers) ids += id;
  return ids;
}

std::string Write(const CMetroResultContainer& c) {
  std::ostringstream os;
  c.AppendJsonString(os);
  return os.str();
}

TEST(ResultContainer, AddsInOffsetOrderNewestFirstAndRemovesByRange) {
  CMetroResultContainer c;
  c.AddResult(Ranged(10, 5), "a");
  c.AddResult(Ranged(0, 5), "b");
  c.AddResult(Ranged(10, 6), "c");
  // "b" at 0 goes to the front; "c" shares offset 10 with "a" and, being newer, lands before it.
  EXPECT_EQ(Ids(c), "bca");

  CMetroResultContainer r;
  // Offset 0.05 and end 29.97 are both less than 0.1 away from 0 and 30, so this one is removed.
  r.AddResult(Ranged(0.05, 29.92), "gone");
  // The end is 30.0, but the offset is exactly 0.1 away from the start, which pins the comparison
  // as strict.
  r.AddResult(Ranged(0.1, 29.9), "kept");
  r.AddResult(Ranged(40, 5), "other");
  r.RemoveResultForRange(0, 30);
  EXPECT_EQ(Ids(r), "keptother");
  EXPECT_EQ(r.ResultWithIdentifier("gone"), nullptr);
  ASSERT_NE(r.ResultWithIdentifier("other"), nullptr);
  EXPECT_EQ(r.ResultWithIdentifier("other")->offset, 40);
  EXPECT_EQ(r.ResultWithIdentifier("kept")->offset, 0.1);
}

TEST(ResultContainer, RangeLookupsOfBothForms) {
  CMetroResultContainer c;
  c.AddResult(Ranged(0, 20), "A");
  c.AddResult(Ranged(5, 10), "B");
  const CMetroResultContainer& readOnly = c;
  // Both results cover 6 to 9 and earn credit 3. The changeable form breaks the tie towards the
  // shorter "B"; the read-only form stops at "A", the first that covers the range.
  EXPECT_EQ(c.ResultForRange(6, 9), c.ResultWithIdentifier("B"));
  EXPECT_EQ(readOnly.ResultForRange(6, 9), readOnly.ResultWithIdentifier("A"));

  // A result that starts inside the range is credited up to the range's end.
  CMetroResultContainer d;
  d.AddResult(Ranged(0, 6.5), "early");  // credit 0.5
  d.AddResult(Ranged(7, 1), "late");     // credit 9 - 7 = 2
  EXPECT_EQ(d.ResultForRange(6, 9), d.ResultWithIdentifier("late"));
  EXPECT_EQ(std::as_const(d).ResultForRange(6, 9), std::as_const(d).ResultWithIdentifier("late"));
  // Both results end long before 100, so neither earns credit and the lookups answer null.
  EXPECT_EQ(d.ResultForRange(100, 110), nullptr);
  EXPECT_EQ(std::as_const(d).ResultForRange(100, 110), nullptr);
}

TEST(ResultContainer, DocumentRoundTrip) {
  CMetroResultContainer c;
  EXPECT_EQ(Write(c), R"({"resultList":[]})");
  CMetroResult first = Ranged(1.0 / 3, 0.2);  // beats that read back as they are
  first.beatList.emplace_back(0, -1, 1);
  first.beatList.emplace_back(0.1, -1, 1);
  first.downbeatPosition = 0;
  c.AddResult(first, "");
  c.AddResult(Ranged(2, 4), "quote \" and \\ and \n");
  const std::string text = Write(c);
  // 1/3 is cut to 14 significant digits here, so the value read back differs slightly from the one
  // in memory.
  EXPECT_NE(text.find(R"("resultListResult":{"version":2,"offset":0.33333333333333,"duration":0.2,)"),
            std::string::npos);
  const nlohmann::json document = nlohmann::json::parse(text);  // escaped identifiers keep it valid
  const CMetroResultContainer back = CreateMetroResultContainerWithJSONDictionary(document);
  ASSERT_EQ(back.results.size(), 2u);
  EXPECT_EQ(back.identifiers[1], "quote \" and \\ and \n");
  // Compares texts, not results: the shortened numbers no longer equal the originals, yet must
  // write the same digits again.
  EXPECT_EQ(Write(back), text);
}

TEST(ResultContainer, ReaderDropsWhatIsNoResult) {
  const struct {
    const char* what;
    const char* json;
    std::size_t count;
  } cases[] = {
      {"no list", R"({})", 0},
      {"list not an array", R"({"resultList":{}})", 0},
      {"entry without duration", R"({"resultList":[{"resultListIdentifier":"x","resultListResult":{"offset":1}}]})", 0},
      {"entry not an object", R"({"resultList":[1,"x",null]})", 0},
      {"identifier of another kind", R"({"resultList":[{"resultListIdentifier":5,"resultListResult":{"duration":2}}]})", 1},
      {"offset order", R"({"resultList":[{"resultListResult":{"duration":2,"offset":9}},{"resultListResult":{"duration":2}}]})", 2},
  };
  for (const auto& c : cases) {
    const CMetroResultContainer read = CreateMetroResultContainerWithJSONDictionary(nlohmann::json::parse(c.json));
    EXPECT_EQ(read.results.size(), c.count) << c.what;
    EXPECT_EQ(read.identifiers.size(), c.count) << c.what;
    // A missing identifier and one that is a number both come out as the empty string, without
    // costing the entry.
    for (const std::string& id : read.identifiers) EXPECT_EQ(id, "") << c.what;
    // The two-entry case lists offset 9 before the entry without an offset, so this holds only if
    // the reader sorts.
    if (read.results.size() == 2) { EXPECT_LT(read.results[0].offset, read.results[1].offset) << c.what; }
  }
}

TEST(ResultContainer, EqualityComparesIdentifiersAndResultsIndexByIndex) {
  const auto with_beat = [](double time) {
    CMetroResult r = Ranged(0, 4);
    r.beatList.emplace_back(time, -1, 1);
    return r;
  };
  CMetroResultContainer a;
  a.AddResult(with_beat(1.0), "one");
  a.AddResult(Ranged(5, 2), "two");
  CMetroResultContainer same = a;
  EXPECT_TRUE(a == same);
  EXPECT_TRUE(a.EqualWithTolerance(same, 0));

  CMetroResultContainer renamed = a;
  renamed.identifiers[1] = "other";
  EXPECT_FALSE(a == renamed);
  // Even a tolerance of 1 does not loosen the comparison of identifiers.
  EXPECT_FALSE(a.EqualWithTolerance(renamed, 1));

  // Holds a matching first entry but lacks the second; a common beginning must not count as
  // equality.
  CMetroResultContainer shorter;
  shorter.AddResult(with_beat(1.0), "one");
  EXPECT_FALSE(a == shorter);
  EXPECT_FALSE(a.EqualWithTolerance(shorter, 1));

  CMetroResultContainer moved;
  // The beat moves by 0.0001, which lies within 1e-3 and outside 1e-5.
  moved.AddResult(with_beat(1.0001), "one");
  moved.AddResult(Ranged(5, 2), "two");
  EXPECT_FALSE(a == moved);
  EXPECT_TRUE(a.EqualWithTolerance(moved, 1e-3));
  EXPECT_FALSE(a.EqualWithTolerance(moved, 1e-5));
}

}  // namespace
