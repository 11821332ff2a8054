// kit::Value: accessors, dictionaries and the binding form.
#include "kit/platform/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Each row states what kind(), as_int() and as_double() must return for one value, so an accessor
// that widens too much fails under the row's own name.
TEST(Value, AccessorsAnswerOnlyForTheirKindAndTheStatedWidenings) {
  struct Case {
    const char* what;
    kit::Value value;
    kit::Kind kind;
    std::optional<std::int64_t> as_int;
    std::optional<double> as_double;
  };
  // NaN stays out of the table because the comparison of optionals compares the doubles they hold,
  // and NaN never equals itself.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 9.3e18 is a whole number but exceeds the largest 64-bit integer, about 9.22e18, so as_int()
  // must be empty. The lowest one, -2^63, is exact as a double and must still convert.
  const Case cases[] = {
      {"none", kit::Value(), kit::Kind::none, std::nullopt, std::nullopt},
      {"integer", kit::Value(7), kit::Kind::integer, 7, 7.0},
      {"integral real", kit::Value(2.0), kit::Kind::real, 2, 2.0},
      {"fractional real", kit::Value(2.5), kit::Kind::real, std::nullopt, 2.5},
      {"real beyond 64 bits", kit::Value(9.3e18), kit::Kind::real, std::nullopt, 9.3e18},
      {"lowest 64-bit value as real", kit::Value(-9223372036854775808.0), kit::Kind::real, INT64_MIN,
       -9223372036854775808.0},
      {"bool", kit::Value(true), kit::Kind::boolean, std::nullopt, std::nullopt},
      {"text", kit::Value("12"), kit::Kind::string, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.value.kind(), c.kind);
    EXPECT_EQ(c.value.as_int(), c.as_int);
    EXPECT_EQ(c.value.as_double(), c.as_double);
  }
  EXPECT_FALSE(kit::Value(nan).as_int());
  EXPECT_EQ(kit::Value(true).as_bool(), true);
  EXPECT_FALSE(kit::Value(1).as_bool());
  // The const char* constructor makes this text. Without it, the pointer would convert to bool and
  // the value would be a boolean.
  EXPECT_EQ(*kit::Value("x").as_string(), "x");
  EXPECT_EQ(kit::Value(kit::Date{86400.0}).as_date()->unix_seconds, 86400.0);
  EXPECT_EQ(kit::Value(cwrt::Object()).kind(), kit::Kind::none) << "a null handle is no object";
}

TEST(Value, SetsHoldDistinctMembersAndCompareWithoutOrder) {
  kit::Set s;
  EXPECT_TRUE(s.insert("a"));
  EXPECT_TRUE(s.insert(1));
  EXPECT_FALSE(s.insert("a")) << "an equal member is there already";
  // Two numbers that compare equal in C++ remain two members, since equality of values includes
  // the kind. The set now holds "a", 1 and 1.0.
  EXPECT_TRUE(s.insert(1.0)) << "an integer and a real are different values";
  EXPECT_EQ(s.size(), 3u);
  kit::Set other;
  // The same members go in backwards, so a comparison by position would fail here.
  other.insert(1.0);
  other.insert(1);
  other.insert("a");
  EXPECT_EQ(s, other);
  other.insert("b");
  EXPECT_FALSE(s == other);
  const kit::Value v(s);
  EXPECT_EQ(v.kind(), kit::Kind::set);
  EXPECT_EQ(*v.as_set(), s);
  EXPECT_EQ(kit::to_cwrt(v).kind(), CWRT_NONE) << "sets have no binding form";
}

TEST(Value, DictionariesKeepInsertionOrderAndOneEntryPerKey) {
  kit::Dict d;
  d.set("b", 1);
  d.set("a", 2);
  // Setting "b" again must overwrite its entry where it stands: the size stays 2 and "b" stays
  // ahead of "a".
  d.set("b", 3);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d.begin()->first, "b");
  EXPECT_EQ(d.find("b")->as_int(), 3);
  EXPECT_EQ(d.find("zz"), nullptr);
  kit::Dict reversed;
  reversed.set("a", 2);
  reversed.set("b", 3);
  EXPECT_EQ(d, reversed) << "order does not count for equality";
  reversed.set("a", 2.0);
  EXPECT_FALSE(d == reversed) << "an integer and a real are different values";
  EXPECT_TRUE(d.erase("a"));
  EXPECT_FALSE(d.erase("a"));
  EXPECT_EQ(d.size(), 1u);
}

TEST(Value, BindingFormRoundTripsWhatItCanCarry) {
  kit::Dict options;
  options.set("CWMetroAnalysisWaitForMusicStart", false);
  options.set("CWMetroIgnoreOnsetsBeforeTime", -0.1);
  options.set("count", 3);
  options.set("name", "song");
  // The array and the nested dictionary make both conversions recurse; a level that was dropped or
  // flattened would break the equality below.
  options.set("beats", kit::Value::Array{0.5, 1.0});
  kit::Dict nested;
  nested.set("deep", true);
  options.set("nested", nested);
  const kit::Value original(options);
  // The temporary from to_cwrt lives until the end of the full expression, so raw() can be read
  // throughout the conversion back.
  EXPECT_EQ(kit::from_cwrt(kit::to_cwrt(original).raw()), original);

  EXPECT_TRUE(kit::to_cwrt(kit::Value(kit::Data{{1, 2}})).is_none());
  EXPECT_TRUE(kit::to_cwrt(kit::Value(kit::Date{1.0})).is_none());
  // This direction loses the kind: the path comes back as plain text, so a URL does not survive a
  // round trip.
  EXPECT_EQ(kit::from_cwrt(cwrt::Value::url("/music/a.wav").raw()), kit::Value("/music/a.wav"));
  EXPECT_TRUE(kit::from_cwrt(cwrt::Value::error("bad").raw()).is_none());
}

}  // namespace
