// Keyed archives: round trips, the archive layout, and refusal of what the
// caller does not allow or the bytes do not hold.
#include "kit/core/keyed_archive.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kit/platform/plist.h"

namespace {

using kit::Dict;
using kit::Value;

// A reference to object `n`, as a dictionary with the single key "CF$UID". The property list
// reader hands references back in the same shape, so the layout test can compare the root with
// uid(1).
Value uid(std::int64_t n) {
  Dict d;
  d.set("CF$UID", Value(n));
  return Value(std::move(d));
}

// The object that a "$class" reference points at. "$classes" lists just the name itself and
// NSObject, so a mutable class has to be recognised by its own name, not through a parent.
Value class_object(const char* name) {
  Dict d;
  d.set("$classname", Value(name));
  d.set("$classes", Value(Value::Array{Value(name), Value("NSObject")}));
  return Value(std::move(d));
}

// An archive made by hand from its objects, rooted at `root`.
kit::Data archive_of(Value::Array objects, std::int64_t root, const char* archiver = "NSKeyedArchiver") {
  // References count from the front of `objects`, so a caller must put "$null" at index 0 and keep
  // its numbers in step with the order of the list.
  Dict top;
  top.set("root", uid(root));
  Dict a;
  a.set("$archiver", Value(archiver));
  a.set("$version", Value(std::int64_t{100000}));
  a.set("$top", Value(std::move(top)));
  a.set("$objects", Value(std::move(objects)));
  return *kit::plist::write_binary(Value(std::move(a)));
}

// Holds a value of each default class. The layout test counts the nine keys at the top, so adding
// a key here means changing that number too.
Value sample_tree() {
  kit::Set descriptors;
  descriptors.insert(Value("Clean"));
  descriptors.insert(Value("Dry"));
  Dict d;
  d.set("name", Value("Loop"));
  d.set("count", Value(std::int64_t{-12}));
  // A whole-numbered real, since such a value would turn into an integer if its kind were lost on
  // the way.
  d.set("ratio", Value(2.0));
  d.set("on", Value(true));
  d.set("bytes", Value(kit::Data{{0, 1, 2, 255}}));
  d.set("empty", Value(kit::Data{}));
  d.set("tags", Value(descriptors));
  d.set("again", Value("Loop"));  // shares the string object
  Dict inner;
  inner.set("x", Value(std::int64_t{1}));
  d.set("inner", Value(std::move(inner)));
  return Value(std::move(d));
}

TEST(KeyedArchive, RoundTripsTheDefaultClassesAndKeepsKindsApart) {
  const Value tree = sample_tree();
  std::string error;
  const auto bytes = CWNSKeyedArchiver::archivedDataWithRootObject_cw(tree, true, &error);
  ASSERT_TRUE(bytes) << error;
  const auto back =
      CWNSKeyedUnarchiver::unarchivedObjectOfClasses_cw(CWNSKeyedUnarchiver::defaultPlistClasses(), *bytes, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(*back, tree);
  // Integers, reals and booleans share one class bit, so the allowed classes cannot keep them
  // apart; the kind has to come from the stored value.
  EXPECT_EQ(back->as_dict()->find("ratio")->kind(), kit::Kind::real) << "a real 2.0 stays a real";
  EXPECT_EQ(back->as_dict()->find("on")->kind(), kit::Kind::boolean);

  // Dates and arrays come back when allowed.
  Value::Array list{Value(kit::Date{1700000000.5}), Value("a")};
  const auto with_date = CWNSKeyedArchiver::archivedDataWithRootObject_cw(Value(list), false);
  ASSERT_TRUE(with_date);
  const auto date_back =
      CWNSKeyedUnarchiver::unarchivedObjectOfClasses_cw(kCWArchiveArray | kCWArchiveDate | kCWArchiveString, *with_date);
  ASSERT_TRUE(date_back);
  EXPECT_EQ(*date_back, Value(list));
}

TEST(KeyedArchive, WritesThePlatformLayout) {
  const auto bytes = CWNSKeyedArchiver::archivedDataWithRootObject_cw(sample_tree(), true);
  ASSERT_TRUE(bytes);
  ASSERT_GE(bytes->bytes.size(), 8u);
  EXPECT_EQ(std::string(bytes->bytes.begin(), bytes->bytes.begin() + 8), "bplist00");
  const auto top = kit::plist::read(bytes->bytes.data(), bytes->bytes.size());
  ASSERT_TRUE(top && top->as_dict());
  const Dict& a = *top->as_dict();
  EXPECT_EQ(*a.find("$archiver")->as_string(), "NSKeyedArchiver");
  EXPECT_EQ(a.find("$version")->as_int(), 100000);
  const Value::Array& objects = *a.find("$objects")->as_array();
  EXPECT_EQ(*objects[0].as_string(), "$null");
  EXPECT_EQ(*a.find("$top")->as_dict()->find("root"), uid(1)) << "the root comes first";
  const Dict& root = *objects[1].as_dict();
  EXPECT_EQ(root.find("NS.keys")->as_array()->size(), 9u);
  int loops = 0;
  // The tree holds "Loop" under both "name" and "again"; a count of two would mean that each use
  // wrote its own object.
  for (const Value& o : objects) loops += o.as_string() && *o.as_string() == "Loop";
  EXPECT_EQ(loops, 1) << "equal strings share one object";
}

// The objects are addressed by position: 1 and 3 are the wrappers, 2 and 4 their classes, 5 the
// root, 6 and 7 its keys, 8 its class. Keys pair with members by position, so "s" (6) goes with
// the string (1) and "d" (7) with the data (3).
TEST(KeyedArchive, DecodesMutableWrappersOfStringsAndData) {
  Dict s;
  s.set("NS.string", Value("text"));
  s.set("$class", uid(2));
  Dict d;
  d.set("NS.data", Value(kit::Data{{9, 8}}));
  d.set("$class", uid(4));
  Dict root;
  root.set("NS.keys", Value(Value::Array{uid(6), uid(7)}));
  root.set("NS.objects", Value(Value::Array{uid(1), uid(3)}));
  root.set("$class", uid(8));
  const auto bytes = archive_of({Value("$null"), Value(s), class_object("NSMutableString"), Value(d),
                                 class_object("NSMutableData"), Value(root), Value("s"), Value("d"),
                                 class_object("NSMutableDictionary")},
                                5);
  const auto back =
      CWNSKeyedUnarchiver::unarchivedObjectOfClasses_cw(CWNSKeyedUnarchiver::defaultPlistClasses(), bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->as_dict()->find("s"), Value("text"));
  EXPECT_EQ(*back->as_dict()->find("d"), Value(kit::Data{{9, 8}}));
}

TEST(KeyedArchive, RefusesWhatIsNotAllowedOrNotThere) {
  const auto tree = CWNSKeyedArchiver::archivedDataWithRootObject_cw(sample_tree(), true);
  ASSERT_TRUE(tree);
  const auto dates = CWNSKeyedArchiver::archivedDataWithRootObject_cw(Value(kit::Date{0}), true);
  const auto array = CWNSKeyedArchiver::archivedDataWithRootObject_cw(Value(Value::Array{Value(1)}), true);
  const auto null_root = CWNSKeyedArchiver::archivedDataWithRootObject_cw(Value(), true);
  // The refusals below mean something only if these archives exist. A none root can be archived,
  // unlike a none member, and is refused only when decoded.
  ASSERT_TRUE(dates && array && null_root);

  Dict looping;  // an array that holds itself
  looping.set("NS.objects", Value(Value::Array{uid(1)}));
  looping.set("$class", uid(2));
  Dict far;  // a member past the objects
  far.set("NS.objects", Value(Value::Array{uid(40)}));
  far.set("$class", uid(2));
  Dict number_key;  // a dictionary keyed by a number
  // Index 3 is the number 7, used as both key and member. Numbers are allowed in this case, so
  // only its use as a key can cause the refusal.
  number_key.set("NS.keys", Value(Value::Array{uid(3)}));
  number_key.set("NS.objects", Value(Value::Array{uid(3)}));
  number_key.set("$class", uid(2));
  Dict url;
  url.set("NS.relative", Value("file:///x"));
  url.set("$class", uid(2));
  Dict holds_null;
  holds_null.set("NS.objects", Value(Value::Array{uid(0)}));
  holds_null.set("$class", uid(2));
  // Each level holds the next one twice: 2^40 values once expanded.
  Value::Array doubling{Value("$null")};
  for (int level = 0; level < 40; ++level) {
    Dict a;
    // Once the class object is in at index 1, level n sits at index n + 2, so n + 3 is the next
    // level. The last level, 39, sits at 41 and points at 42, the integer appended after the loop.
    a.set("NS.objects", Value(Value::Array{uid(level + 3), uid(level + 3)}));
    a.set("$class", uid(1));
    doubling.push_back(Value(std::move(a)));
    // Goes in after the first array is already in the list, which moves that array from index 1 to
    // 2, the root used for this case.
    if (level == 0) doubling.insert(doubling.begin() + 1, class_object("NSArray"));
  }
  // With this leaf the list has 43 objects. Four per object is just 172, so the limit of 100,000
  // applies, and the seventeenth doubling alone, 131,072 values, exceeds it.
  doubling.push_back(Value(std::int64_t{1}));

  // A one-byte-per-character string whose byte 0x84 is no UTF-8.
  kit::Data not_utf8 = archive_of({Value("$null"), Value("GXoove")}, 1);
  const std::string groove = "GXoove";
  const auto at = std::search(not_utf8.bytes.begin(), not_utf8.bytes.end(), groove.begin(), groove.end());
  ASSERT_NE(at, not_utf8.bytes.end());
  // The length stays the same, so the offsets in the file still hold and only the text is wrong:
  // 0x84 is a continuation byte with no lead byte before it.
  at[1] = 0x84;

  // The header is right, but eleven bytes leave no room for the 32-byte trailer that ends a binary
  // property list.
  const std::uint8_t junk[] = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xFF, 0x13, 0x00};
  const auto all = CWNSKeyedUnarchiver::defaultPlistClasses() | kCWArchiveArray | kCWArchiveDate;
  struct Case {
    const char* what;
    kit::Data bytes;
    CWArchiveClasses classes;
  };
  // The first two cases take the archive that decodes under the default classes and remove one
  // class bit, so the missing bit alone causes the refusal.
  const Case cases[] = {
      {"a set where sets are not allowed", *tree, kCWArchiveDictionary | kCWArchiveString | kCWArchiveNumber |
                                                      kCWArchiveData},
      {"data where data is not allowed", *tree, kCWArchiveDictionary | kCWArchiveString | kCWArchiveNumber |
                                                    kCWArchiveSet},
      {"a date among the default classes", *dates, CWNSKeyedUnarchiver::defaultPlistClasses()},
      {"an array among the default classes", *array, CWNSKeyedUnarchiver::defaultPlistClasses()},
      {"a \"$null\" root", *null_root, all},
      {"a reference loop", archive_of({Value("$null"), Value(looping), class_object("NSArray")}, 1), all},
      {"a reference past the objects", archive_of({Value("$null"), Value(far), class_object("NSArray")}, 1), all},
      {"a number as a key",
       archive_of({Value("$null"), Value(number_key), class_object("NSDictionary"), Value(7)}, 1), all},
      {"a class outside the set", archive_of({Value("$null"), Value(url), class_object("NSURL")}, 1), all},
      {"\"$null\" inside an array", archive_of({Value("$null"), Value(holds_null), class_object("NSArray")}, 1), all},
      {"a root past the objects", archive_of({Value("$null"), Value("x")}, 9), all},
      {"another archiver", archive_of({Value("$null"), Value("x")}, 1, "NSArchiver"), all},
      {"shared references that expand without bound", archive_of(doubling, 2), all},
      {"no bytes", kit::Data{}, all},
      {"a broken binary property list", kit::Data{{std::begin(junk), std::end(junk)}}, all},
      {"a cut archive", kit::Data{{tree->bytes.begin(), tree->bytes.begin() + tree->bytes.size() / 2}}, all},
      {"text", kit::Data{{'h', 'e', 'l', 'l', 'o'}}, all},
      {"a string that is not UTF-8", not_utf8, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(CWNSKeyedUnarchiver::unarchivedObjectOfClasses_cw(c.classes, c.bytes, &error));
    EXPECT_FALSE(error.empty());
  }
}

// Covers a none value in an array and in a dictionary. The second call also passes no error
// string, which a refusal must not need.
TEST(KeyedArchive, ArchivingRefusesObjectsAndNoneMembers) {
  std::string error;
  EXPECT_FALSE(CWNSKeyedArchiver::archivedDataWithRootObject_cw(Value(Value::Array{Value()}), true, &error));
  EXPECT_NE(error.find("none"), std::string::npos) << error;
  Dict d;
  d.set("k", Value());
  EXPECT_FALSE(CWNSKeyedArchiver::archivedDataWithRootObject_cw(Value(d), true));
}

}  // namespace
