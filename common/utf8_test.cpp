/*
 * Checks the UTF-8 functions against tables of literal bytes. One table drives three readings of
 * each input, the replacing one, the strict one and a decode followed by an encode, so a
 * disagreement about where a fault begins or ends shows up as a failure. A second table takes code
 * points at the edges of each encoded length there and back, and the last test covers Latin-1
 * conversion and the fault texts.
 */
#include "tb/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tb::Utf8Fault;

// Each case: the bytes, their "replace" reading, and where and why a strict reading stops.
struct Case {
  const char* name;
  std::string bytes;
  std::string replaced;
  std::size_t bad_at;  // npos when valid
  Utf8Fault fault;
};

// No byte can sit at npos, so it marks a valid case without a separate flag.
constexpr std::size_t kValid = std::string::npos;

TEST(Utf8, StrictAndReplacingReadingsAgree) {
  // Some literals are split before a letter such as b, which the hex escape would otherwise take
  // as one more digit.
  const std::vector<Case> cases = {
      {"ascii", "plain", "plain", kValid, Utf8Fault::none},
      {"empty", "", "", kValid, Utf8Fault::none},
      {"two, three and four bytes", "\xC3\xB1\xE2\x99\xAD\xF0\x9F\x98\x80", "\xC3\xB1\xE2\x99\xAD\xF0\x9F\x98\x80",
       kValid, Utf8Fault::none},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", kValid, Utf8Fault::none},
      {"lone continuation", "a\x80" "b", "a\uFFFD" "b", 1, Utf8Fault::invalid_start_byte},
      {"byte never used", "\xFF", "\uFFFD", 0, Utf8Fault::invalid_start_byte},
      {"overlong two bytes", "\xC0\xAF", "\uFFFD\uFFFD", 0, Utf8Fault::invalid_start_byte},
      {"overlong three bytes", "\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD", 0, Utf8Fault::invalid_continuation_byte},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", "\uFFFD\uFFFD\uFFFD\uFFFD", 0,
       Utf8Fault::invalid_continuation_byte},
      {"surrogate", "x\xED\xA0\x80", "x\uFFFD\uFFFD\uFFFD", 1, Utf8Fault::invalid_continuation_byte},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", 0, Utf8Fault::invalid_continuation_byte},
      {"truncated three bytes", "ok\xE2\x82", "ok\uFFFD", 2, Utf8Fault::unexpected_end_of_data},
      {"truncated four bytes", "\xF0\x9F\x98", "\uFFFD", 0, Utf8Fault::unexpected_end_of_data},
      // The valid prefix of a broken sequence is one unit; the breaking byte starts afresh.
      {"broken after two of three", "\xE2\x82" "A", "\uFFFD" "A", 0, Utf8Fault::invalid_continuation_byte},
      {"broken after three of four", "\xF0\x9F\x98\xC3\xB1", "\uFFFD\xC3\xB1", 0,
       Utf8Fault::invalid_continuation_byte},
      {"lead then lead", "\xC3\xC3\xB1", "\uFFFD\xC3\xB1", 0, Utf8Fault::invalid_continuation_byte},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tb::utf8_replace(c.bytes), c.replaced);
    const auto bad = tb::find_invalid_utf8(c.bytes);
    if (c.bad_at == kValid) {
      EXPECT_FALSE(bad.has_value());
    } else {
      // ASSERT leaves the test at once, because the next two lines dereference bad.
      ASSERT_TRUE(bad.has_value());
      EXPECT_EQ(bad->position, c.bad_at);
      EXPECT_EQ(bad->fault, c.fault);
    }
    // Decoding then encoding gives the replaced text.
    std::string again;
    for (char32_t cp : tb::decode_utf8(c.bytes)) tb::append_utf8(again, cp);
    EXPECT_EQ(again, c.replaced);
  }
}

// The values come in pairs around each change of length: 0x7F is the last one-byte code point and
// 0x80 the first of two bytes, then 0x7FF and 0x800, 0xFFFF and 0x10000.
TEST(Utf8, EncodesEachLengthAtItsBounds) {
  const struct { char32_t cp; std::string bytes; } cases[] = {
      {0x00, std::string(1, '\0')}, {0x7F, "\x7F"},        {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},          {0x800, "\xE0\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out;
    tb::append_utf8(out, c.cp);
    EXPECT_EQ(out, c.bytes) << std::hex << static_cast<unsigned>(c.cp);
    // The braces make a vector holding this one value; parentheses would make one of that many
    // zeros.
    EXPECT_EQ(tb::decode_utf8(out), std::vector<char32_t>{c.cp});
  }
}

TEST(Utf8, Latin1AndReasons) {
  // E9 splits into 3 and 0x29, giving C3 A9; FF splits into 3 and 0x3F, giving C3 BF.
  EXPECT_EQ(tb::latin1_to_utf8("a\xE9\xFF"), "a\xC3\xA9\xC3\xBF");
  EXPECT_EQ(tb::utf8_fault_reason(Utf8Fault::invalid_start_byte), "invalid start byte");
  EXPECT_EQ(tb::utf8_fault_reason(Utf8Fault::invalid_continuation_byte), "invalid continuation byte");
  EXPECT_EQ(tb::utf8_fault_reason(Utf8Fault::unexpected_end_of_data), "unexpected end of data");
}

}  // namespace
