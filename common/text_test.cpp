/*
 * Pins the exact text and rounding produced by the number and JSON helpers, mostly through tables
 * of inputs and expected results. The JSON tests cover layout, escaping, error wording and the
 * nesting limit, the last of these for reading and writing alike. Two small helpers serve them:
 * one builds nested arrays, the other turns a parse failure into its message so that it can be
 * compared as a string.
 */
#include "tb/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tb/error.h"

namespace {

TEST(FloatRepr, MatchesRuntimeRepr) {
  // The table straddles both switches of notation: 0.0001 against 1e-06, and 9990000000000000.0
  // against 1e+16. It also holds the smallest and largest positive doubles, 5e-324 and
  // 1.7976931348623157e+308.
  const struct { double value; const char* text; } cases[] = {
      {2.0, "2.0"},
      {0.0001, "0.0001"},
      {1e-06, "1e-06"},
      {1e16, "1e+16"},
      {9990000000000000.0, "9990000000000000.0"},
      {123456789012345.0, "123456789012345.0"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {-2.5, "-2.5"},
      {1e22, "1e+22"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.00012345, "0.00012345"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(tb::float_repr(c.value), c.text) << c.text;
}

TEST(Rounding, HalfEvenOnExactBinaryValue) {
  // Negative ndigits take the digit-string path. There 1250 and 1350 are ties that go to the even
  // hundred, 1250.0001 is just past one, and 49 has exactly as many digits as are dropped.
  const struct { double value; int ndigits; double expected; } cases[] = {
      {2.675, 2, 2.67},     // binary value lies below the tie
      {0.125, 2, 0.12},     // exact tie goes to even
      {0.375, 2, 0.38},
      {2.5, 0, 2.0},
      {3.5, 0, 4.0},
      {1234.5, -1, 1230.0},
      {1250.0, -2, 1200.0},
      {1350.0, -2, 1400.0},
      {1250.0001, -2, 1300.0},
      {-1250.0, -2, -1200.0},
      {49.0, -2, 0.0},
      {1.23456789, 6, 1.234568},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tb::round_half_even(c.value, c.ndigits), c.expected) << c.value << " @" << c.ndigits;
  // EXPECT_EQ cannot tell -0.0 from 0.0, so the sign is checked separately.
  EXPECT_TRUE(std::signbit(tb::round_half_even(-0.4, 0)));
  EXPECT_EQ(tb::round_half_even_int(2.5), 2);
  EXPECT_EQ(tb::round_half_even_int(-3.5), -4);
  EXPECT_EQ(tb::round_half_even_int(7.49), 7);
  EXPECT_THROW(tb::round_half_even_int(std::nan("")), tb::ValueError);
}

TEST(FloorMod, SignFollowsDivisor) {
  // -7 is 3 * -3 + 2, so the remainder is 2 and the matching floor_div below is -3.
  EXPECT_EQ(tb::floor_mod(std::int64_t{-7}, 3), 2);
  EXPECT_EQ(tb::floor_mod(std::int64_t{7}, -3), -2);
  EXPECT_EQ(tb::floor_mod(std::int64_t{-1}, 12), 11);
  EXPECT_EQ(tb::floor_div(std::int64_t{-7}, 3), -3);
  EXPECT_EQ(tb::floor_div(std::int64_t{7}, 3), 2);
  EXPECT_EQ(tb::floor_mod(-7.5, 2.0), 0.5);
  EXPECT_EQ(tb::floor_mod(7.5, -2.0), -0.5);
  // Zero remainders take the divisor's sign, even against the sign of the dividend.
  EXPECT_TRUE(std::signbit(tb::floor_mod(0.0, -5.0)));
  EXPECT_FALSE(std::signbit(tb::floor_mod(-0.0, 5.0)));
  EXPECT_THROW(tb::floor_mod(std::int64_t{1}, 0), tb::ValueError);
  EXPECT_THROW(tb::floor_mod(1.0, 0.0), tb::ValueError);
}

TEST(JsonText, OneLineFormKeepsOrderAndEscapes) {
  tb::Json doc = tb::Json::object();
  // Covers a two-byte character, one that needs a surrogate pair, a short escape, a plain control
  // character and DEL. The integer 1 and the float 2.0 must also stay distinguishable in the
  // output.
  doc["b"] = tb::Json::array({1, 2.0, "\xc3\xb1\xf0\x9f\x98\x80\n\x01\x7f"});
  doc["a"] = nullptr;
  doc["c"] = tb::Json::object();
  doc["d"] = tb::Json::array();
  EXPECT_EQ(tb::json_text(doc),
            R"({"b": [1, 2.0, "\u00f1\ud83d\ude00\n\u0001\u007f"], "a": null, "c": {}, "d": []})");
}

TEST(JsonText, IndentedForm) {
  tb::Json doc = tb::Json::object();
  doc["b"] = tb::Json::array({1, tb::Json{{"x", true}}});
  doc["e"] = tb::Json::array();
  EXPECT_EQ(tb::json_text(doc, {.indent = 2}),
            "{\n  \"b\": [\n    1,\n    {\n      \"x\": true\n    }\n  ],\n  \"e\": []\n}");
}

TEST(JsonText, BlankFreeSeparators) {
  tb::Json doc = tb::Json::object();
  doc["a"] = tb::Json::array({1, 0.5, tb::Json{{"k", "v w"}}});
  doc["b"] = tb::Json::object();
  EXPECT_EQ(tb::json_text(doc, {.no_blanks = true}), R"({"a":[1,0.5,{"k":"v w"}],"b":{}})");
  // Dropping blanks affects the separators only; line breaks and indentation remain, and the colon
  // loses its space.
  EXPECT_EQ(tb::json_text(doc, {.indent = 1, .no_blanks = true}),
            "{\n \"a\":[\n  1,\n  0.5,\n  {\n   \"k\":\"v w\"\n  }\n ],\n \"b\":{}\n}");
}

TEST(JsonText, NonAsciiKeptWhenAsked) {
  // DEL and the two-byte character pass through unescaped, but the quote is still escaped.
  EXPECT_EQ(tb::json_quote("a\xc3\xb1\x7f\"", false), "\"a\xc3\xb1\x7f\\\"\"");
  // Invalid UTF-8 becomes U+FFFD rather than being copied through.
  EXPECT_EQ(tb::json_quote("\xff"), "\"\\ufffd\"");
}

// Gives depth opening brackets and as many closing ones, so 2 yields "[[]]". The innermost array
// is empty, which makes the compact output equal to the input.
std::string nested_arrays(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

std::string error_of(std::string_view text) {
  try {
    tb::parse_json(text);
  } catch (const tb::ValueError& e) {
    return e.what();
  }
  // A marker instead of a failure here, so that an unexpected success shows up in the caller's
  // comparison.
  return "(accepted)";
}

TEST(ParseJson, ReadsDocumentsInOrder) {
  // The keys are not in alphabetical order, so sorting would show. The last number is 2^64 - 1,
  // which fits only the unsigned integer type.
  const tb::Json doc = tb::parse_json(R"({"b": [1, 2.5, "x"], "a": {"c": null}, "b2": 18446744073709551615})");
  EXPECT_EQ(tb::json_text(doc), R"({"b": [1, 2.5, "x"], "a": {"c": null}, "b2": 18446744073709551615})");
}

TEST(ParseJson, NestingIsBoundedAtTheStatedDepth) {
  // The limit itself is accepted in both directions; one more level is refused below.
  EXPECT_EQ(tb::json_text(tb::parse_json(nested_arrays(tb::JSON_MAX_DEPTH))), nested_arrays(tb::JSON_MAX_DEPTH));
  const std::string refused = "JSON nested deeper than " + std::to_string(tb::JSON_MAX_DEPTH) + " levels";
  EXPECT_EQ(error_of(nested_arrays(tb::JSON_MAX_DEPTH + 1)), refused);
  // Far deeper than any stack could hold when walked recursively.
  EXPECT_EQ(error_of(nested_arrays(200000)), refused);
  std::string objects;
  // Objects reach the depth count through a different event than arrays, so they are tried as
  // well.
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  EXPECT_EQ(error_of(objects + "1" + std::string(100000, '}')), refused);
  EXPECT_EQ(error_of(std::string(100000, '[')), refused) << "refused before the missing ends are noticed";
}

TEST(ParseJson, EveryLibraryErrorIsAValueErrorInOurWords) {
  // Byte positions count from 1: in the first document 1e400 begins at byte 18. The minus sign
  // belongs to the number, so -1e999 is reported at byte 2.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"beats": [{"t": 1e400}]})", "JSON number 1e400 at byte 18 is out of range"},
      {"[-1e999]", "JSON number -1e999 at byte 2 is out of range"},
      {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected "
           "'[', '{', or a literal"},
      {"[1,]", "parse error at line 1, column 4: syntax error while parsing value - unexpected ']'; expected '[', "
               "'{', or a literal"},
      {"{} x", "parse error at line 1, column 4: syntax error while parsing value - invalid literal; last read: '{} x'; "
               "expected end of input"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
  // The prefix "JSON number " takes 12 characters and the shortened number 40, which makes the 52
  // compared here.
  EXPECT_EQ(error_of("[1" + std::string(400, '0') + "]").substr(0, 52),
            "JSON number 1000000000000000000000000000000000000000") << "a long number is shown cut short";
}

TEST(IntLiteral, ReadsWhatTheRuntimesIntReads) {
  const std::pair<const char*, std::int64_t> accepted[] = {
      {"12", 12}, {" -2\n", -2}, {"+007", 7}, {"1_000", 1000}, {"\xc2\xa0" "5\xe3\x80\x80", 5},  // NBSP, ideographic space
      {"\xd9\xa1\xd9\xa2", 12},                                                        // Arabic-Indic digits
      {"\xf0\x9e\x93\xb3", 3},                                                         // a Unicode 15 digit
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}};
  for (const auto& [text, value] : accepted) EXPECT_EQ(tb::int_literal(text), value) << text;
  // The superscript two is not a decimal digit, and \xff is not valid UTF-8. That literal is split
  // in two so that the 1 is not read as part of the hex escape.
  for (const char* text : {"", " ", "-", "1.5", "1e3", "_1", "1_", "1__0", "0x10", "\u00b2", "1 2", "\xff" "1"}) {
    try {
      tb::int_literal(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const tb::ValueError& e) {
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(std::string(e.what()).rfind("invalid literal for int() with base 10: '", 0), 0u) << e.what();
    }
  }
  // Each value is one past an end of the int64 range.
  EXPECT_THROW(tb::int_literal("9223372036854775808"), tb::ValueError);
  EXPECT_THROW(tb::int_literal("-9223372036854775809"), tb::ValueError);
}

TEST(JsonText, WritingStopsAtTheNestingBound) {
  tb::Json deep = tb::Json::array();
  // Counting starts at 1 because the innermost array is already one level, so deep ends with
  // exactly JSON_MAX_DEPTH.
  for (int i = 1; i < tb::JSON_MAX_DEPTH; ++i) deep = tb::Json::array({std::move(deep)});
  EXPECT_EQ(tb::json_text(deep), nested_arrays(tb::JSON_MAX_DEPTH));
  tb::Json deeper = tb::Json::object();
  // The object adds one level around the deepest array allowed, and the mix shows that both
  // container kinds share the count.
  deeper["x"] = std::move(deep);
  EXPECT_THROW(tb::json_text(deeper), tb::ValueError);
  // A value built far deeper is refused, never a stack overflow.
  tb::Json very_deep = tb::Json::array();
  for (int i = 0; i < 100000; ++i) very_deep = tb::Json::array({std::move(very_deep)});
  EXPECT_THROW(tb::json_text(very_deep), tb::ValueError);
}

}  // namespace
