// kit::plist: values through the binary form and back; the XML form read.
#include "kit/platform/plist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using kit::Data;
using kit::Date;
using kit::Dict;
using kit::Value;

// Writes all kinds in one dictionary and compares it as a whole after reading, including a
// negative integer, one wider than 32 bits, non-ASCII text and an empty nested array.
TEST(Plist, EveryKindSurvivesTheBinaryForm) {
  Dict inner;
  inner.set("CF$UID", Value(std::int64_t{7}));  // a keyed archive's reference
  Dict d;
  d.set("flag", Value(true));
  d.set("count", Value(std::int64_t{-5}));
  d.set("big", Value(std::int64_t{1} << 40));
  d.set("ratio", Value(0.25));
  d.set("name", Value("café"));
  d.set("bytes", Value(Data{{0, 1, 2, 255}}));
  // Stored as 721692800 seconds from 2001 plus 500000 microseconds. A half is exact in binary, so
  // the date can be compared for equality.
  d.set("when", Value(Date{1700000000.5}));
  d.set("list", Value(Value::Array{Value(1), Value("two"), Value(Value::Array{})}));
  d.set("uid", Value(inner));
  const Value original(d);

  const auto bytes = kit::plist::write_binary(original);
  ASSERT_TRUE(bytes);
  ASSERT_GE(bytes->bytes.size(), 8u);
  EXPECT_EQ(std::string(bytes->bytes.begin(), bytes->bytes.begin() + 8), "bplist00");
  const auto back = kit::plist::read(bytes->bytes.data(), bytes->bytes.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, original);
}

TEST(Plist, ValuesAPropertyListCannotHoldAndBadBytesGiveNothing) {
  // One none value inside an array is enough to fail the whole write.
  Value::Array with_none{Value(1), Value()};
  EXPECT_FALSE(kit::plist::write_binary(Value(with_none)));
  EXPECT_FALSE(kit::plist::write_binary(Value()));

  // These 26 bytes start with the binary header but are too few to hold a trailer as well, so
  // refused_binary turns them away before the parser.
  const std::string junk = "bplist00 but nothing after";
  EXPECT_FALSE(kit::plist::read(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()));
  EXPECT_FALSE(kit::plist::read(nullptr, 0));
}

TEST(Plist, BinaryListsWithAZeroInTextAreRefused) {
  // A binary list holding the one string "a", 0, "b" (made by another writer).
  const std::uint8_t bytes[] = {0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0x53, 0x61, 0x00, 0x62, 0x08,
                                0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,
                                0, 0, 0, 0, 0, 0, 0, 0x0c};
  EXPECT_FALSE(kit::plist::read(bytes, sizeof bytes));
  // As a dictionary key it would end the process inside the library.
  const std::uint8_t keyed[] = {0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x53, 0x61,
                                0x00, 0x62, 0x10, 0x01, 0x08, 0x0b, 0x0f, 0,    0,    0,    0,    0,    0,
                                0x01, 0x01, 0,    0,    0,    0,    0,    0,    0,    0x03, 0,    0,    0,
                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x11};
  EXPECT_FALSE(kit::plist::read(keyed, sizeof keyed));
  std::uint8_t fine[sizeof bytes];
  std::memcpy(fine, bytes, sizeof bytes);
  // Replaces only the zero; that the list now reads shows the zero alone caused the refusal.
  fine[10] = 'x';
  const auto v = kit::plist::read(fine, sizeof fine);
  ASSERT_TRUE(v && v->as_string());
  EXPECT_EQ(*v->as_string(), "axb");
}

TEST(Plist, XmlFormReads) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>a</key><integer>3</integer><key>b</key><array><string>x</string><true/></array>"
      "</dict></plist>\n";
  // With no binary header and no zero byte, the text passes both guards and reaches the parser.
  const auto v = kit::plist::read(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size());
  ASSERT_TRUE(v && v->as_dict());
  EXPECT_EQ(v->as_dict()->find("a")->as_int(), 3);
  EXPECT_EQ(*v->as_dict()->find("b"), Value(Value::Array{Value("x"), Value(true)}));
}

// The explicit length of 60 keeps the text after the zero, where construction from the bare
// literal would stop.
TEST(Plist, XmlListsWithAZeroByteAreRefused) {
  // XML cannot carry U+0000; the library would end the process on such a string.
  const std::string xml("<plist><dict><key>a</key><string>x\0y</string></dict></plist>", 60);
  EXPECT_FALSE(kit::plist::read(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()));
  std::string fine = xml;
  // Offset 34 is the zero: 33 characters of markup and key come first, then the x.
  fine[34] = 'z';
  const auto v = kit::plist::read(reinterpret_cast<const std::uint8_t*>(fine.data()), fine.size());
  ASSERT_TRUE(v && v->as_dict());
  EXPECT_EQ(*v->as_dict()->find("a")->as_string(), "xzy");
}

}  // namespace
