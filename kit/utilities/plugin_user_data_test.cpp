/*
 * Checks the three records from both sides: built through their constructors, and after assignment
 * of a hand-made dictionary or of a record that has none. The second way reaches states the
 * constructors cannot produce, such as missing keys and values of the wrong kind. Raw members are
 * read with GetValueForKey where the stored form differs from what a getter returns.
 */
#include "kit/utilities/plugin_user_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// A dictionary record holding exactly `entries`, to assign into a record.
CWPlugInUserDataCpp_Dictionary dictionary_of(std::vector<std::pair<std::string, kit::Value>> entries) {
  // The entries are taken by value so that each held value can be moved into the dictionary.
  kit::Dict d;
  for (auto& [key, value] : entries) d.set(key, std::move(value));
  return CWPlugInUserDataCpp_Dictionary(std::move(d));
}

// A record that is not a dictionary. Assigning it through a reference to the common base leaves
// the target with no dictionary, a different state from an empty one.
class OtherRecord : public CWPlugInUserDataCpp {};

TEST(StompBoxInfo, FieldsKeysAndValidity) {
  CFootrackUserData_StompBoxInfo box(ESBBaseStompBoxType(3), "Fuzz", true);
  // The expected order is that of the setter calls in the constructor.
  EXPECT_EQ(box.GetKeys(), (std::vector<std::string>{"CFootrackUserData_StompBoxInfo:type",
                                                      "CFootrackUserData_StompBoxInfo:name",
                                                      "CFootrackUserData_StompBoxInfo:visible"}));
  EXPECT_EQ(box.GetValueForKey("CFootrackUserData_StompBoxInfo:type")->kind(), kit::Kind::integer);
  EXPECT_EQ(box.GetValueForKey("CFootrackUserData_StompBoxInfo:visible")->kind(), kit::Kind::boolean);
  EXPECT_EQ(box.GetType(), 3);
  ASSERT_NE(box.GetName(), nullptr);
  EXPECT_EQ(*box.GetName()->as_string(), "Fuzz");
  EXPECT_TRUE(box.IsVisible());
  // A negative type shows that the sign survives widening to 64 bits.
  box.SetType(ESBBaseStompBoxType(-7));
  EXPECT_EQ(box.GetValueForKey("CFootrackUserData_StompBoxInfo:type")->as_int(), -7) << "sign-extended";

  struct Case {
    const char* name;
    // Each case changes the record through a callable because the assignments use different
    // right-hand types, which one data field could not hold.
    std::function<void(CFootrackUserData_StompBoxInfo&)> prepare;
    bool valid;
  };
  const Case cases[] = {
      {"three keys, any values", [](auto& r) { r = CFootrackUserData_StompBoxInfo(ESBBaseStompBoxType(0), "", false); },
       true},
      {"empty dictionary", [](auto& r) { r = dictionary_of({}); }, false},
      {"no dictionary", [](auto& r) { r = static_cast<const CWPlugInUserDataCpp&>(OtherRecord()); }, false},
      {"name missing",
       [](auto& r) {
         r = dictionary_of({{"CFootrackUserData_StompBoxInfo:type", kit::Value(1)},
                            {"CFootrackUserData_StompBoxInfo:visible", kit::Value(true)}});
       },
       false},
      {"three keys of any kind",
       [](auto& r) {
         // The keys come in another order, and each value has the wrong kind or is null; the
         // record is still valid because only presence counts.
         r = dictionary_of({{"CFootrackUserData_StompBoxInfo:visible", kit::Value("x")},
                            {"CFootrackUserData_StompBoxInfo:name", kit::Value(2)},
                            {"CFootrackUserData_StompBoxInfo:type", kit::Value()}});
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts out valid, so an invalid result can come only from what the case did.
    CFootrackUserData_StompBoxInfo r(ESBBaseStompBoxType(1), "n", true);
    c.prepare(r);
    EXPECT_EQ(r.IsValid(), c.valid);
  }

  CFootrackUserData_StompBoxInfo empty(ESBBaseStompBoxType(1), "n", true);
  // Assignment replaces the whole dictionary; none of the constructor's members remain and each
  // getter shows its fallback.
  empty = dictionary_of({});
  EXPECT_EQ(empty.GetType(), -2);
  EXPECT_EQ(empty.GetName(), nullptr);
  EXPECT_FALSE(empty.IsVisible());
}

TEST(OrigTimeStruct, BoundsReadBackAt32Bits) {
  // Equal bounds are the edge of the accepted range; 6 and 5 below are just past it.
  CVantorinUserData_OrigTimeStruct equal(5, 5, true);
  EXPECT_TRUE(equal.IsValid());
  EXPECT_TRUE(equal.IsEnabled());
  EXPECT_FALSE(CVantorinUserData_OrigTimeStruct(6, 5, true).IsValid());

  // 4294967297 is 2^32 + 1, whose low 32 bits are 1. 4294967295 is 2^32 - 1, whose low 32 bits are
  // all ones and read as -1.
  CVantorinUserData_OrigTimeStruct wide(4294967297, 4294967295, false);
  EXPECT_EQ(wide.GetValueForKey("CVantorinUserData_OrigTimeStruct:min")->as_int(), 4294967297) << "stored whole";
  EXPECT_EQ(wide.GetMin(), 1);
  EXPECT_EQ(wide.GetMax(), -1);
  EXPECT_FALSE(wide.IsValid()) << "1 > -1 once read back";
  EXPECT_FALSE(wide.IsEnabled());

  CVantorinUserData_OrigTimeStruct partial(0, 0, true);
  // With only a maximum of 10 stored, the minimum falls back to the largest 64-bit value, and the
  // order test fails.
  partial = dictionary_of({{"CVantorinUserData_OrigTimeStruct:max", kit::Value(10)}});
  EXPECT_EQ(partial.GetMin(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(partial.GetMax(), 10);
  EXPECT_FALSE(partial.IsValid()) << "a missing bound is invalid";
  partial = dictionary_of({});
  EXPECT_EQ(partial.GetMax(), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(partial.IsValid());
}

TEST(VoiceDragData, NegativeMembersAreInvalidAndAbsentOnesReadZero) {
  struct Case {
    std::int64_t plugIn, sourceVoice, setting;
    bool valid;
  };
  // One member at a time is negative, so each of the three checks has to fail by itself; the zeros
  // show that 0 is still accepted.
  for (const Case& c : {Case{1, 2, 3, true}, Case{1, -2, 3, false}, Case{-1, 2, 3, false}, Case{1, 2, -3, false},
                        Case{0, 0, 0, true}}) {
    SCOPED_TRACE(::testing::Message() << c.plugIn << ", " << c.sourceVoice << ", " << c.setting);
    EXPECT_EQ(CTambrelUserData_VoiceDragData(c.plugIn, c.sourceVoice, c.setting, false, false).IsValid(), c.valid);
  }

  // The first number would read as 1 if it were cut to 32 bits, so it proves the full width is
  // kept through both conversions.
  const CTambrelUserData_VoiceDragData drag(tDS1DragDataVoice{4294967297, 2, 3}, true, false);
  // Setting stands before source voice here, unlike in the struct and the constructor's
  // parameters.
  EXPECT_EQ(drag.GetKeys(), (std::vector<std::string>{
                                "CTambrelUserData_VoiceDragData:plugIn", "CTambrelUserData_VoiceDragData:setting",
                                "CTambrelUserData_VoiceDragData:sourceVoice", "CTambrelUserData_VoiceDragData:copy",
                                "CTambrelUserData_VoiceDragData:copySequences"}));
  const tDS1DragDataVoice voice = drag;
  EXPECT_EQ(voice.plugIn, 4294967297) << "read at full width";
  EXPECT_EQ(voice.sourceVoice, 2);
  EXPECT_EQ(voice.setting, 3);
  EXPECT_TRUE(drag.ShouldCopy());
  EXPECT_FALSE(drag.ShouldCopySequences());

  // Both flags start as true, so the false read after the assignment cannot be a leftover.
  CTambrelUserData_VoiceDragData empty(1, 2, 3, true, true);
  empty = dictionary_of({});
  EXPECT_TRUE(empty.IsValid()) << "no keys: valid as far as the base allows";
  const tDS1DragDataVoice zero = empty;
  EXPECT_EQ(zero.plugIn, 0);
  EXPECT_EQ(zero.sourceVoice, 0);
  EXPECT_EQ(zero.setting, 0);
  EXPECT_FALSE(empty.ShouldCopy());

  // Here the base's own test fails, before any member is looked at; the empty dictionary above
  // passed it.
  empty = static_cast<const CWPlugInUserDataCpp&>(OtherRecord());
  EXPECT_FALSE(empty.IsValid()) << "no dictionary at all";
}

}  // namespace
