// Plug-in user-data bases: the dictionary record and its copies.
#include "kit/core/plugin_user_data.h"

#include <gtest/gtest.h>

namespace {

// Adds nothing to the base, so the cast to a dictionary record fails and assignment takes its
// other branch.
class OtherRecord : public CWPlugInUserDataCpp {};

TEST(PlugInUserData, DictionaryRecordStoresReplacesAndLists) {
  CWPlugInUserDataCpp_Dictionary r;
  EXPECT_FALSE(r.GetKeys()) << "no dictionary before the first value";
  EXPECT_FALSE(r.IsValid());
  EXPECT_EQ(static_cast<const kit::Dict*>(r), nullptr);
  EXPECT_EQ(r.GetValueForKey("a"), nullptr);

  r.SetValueForKey(kit::Value(1), "a");
  r.SetValueForKey(kit::Value("x"), "b");
  // Storing under "a" again must replace the 1, so the checks below expect two entries and not
  // three.
  r.SetValueForKey(kit::Value(2), "a");
  EXPECT_TRUE(r.IsValid());
  EXPECT_EQ(r.GetKeys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.GetValueForKey("a")->as_int(), 2);
  EXPECT_EQ(static_cast<const kit::Dict*>(r)->size(), 2u);
  EXPECT_EQ(static_cast<const void*>(r), static_cast<const void*>(&r));
  EXPECT_NE(r.Description().find("a = 2"), std::string::npos) << r.Description();
  EXPECT_TRUE(CWPlugInUserDataCpp_Dictionary(kit::Dict{}).IsValid()) << "an empty dictionary is well-formed";
}

TEST(PlugInUserData, CopiesThroughTheBaseTakeTheDictionary) {
  CWPlugInUserDataCpp_Dictionary a;
  a.SetValueForKey(kit::Value(true), "on");
  CWPlugInUserDataCpp_Dictionary b;
  b.SetValueForKey(kit::Value(5), "n");
  CWPlugInUserDataCpp& base = b;
  // Assigning through the base reference reaches the virtual override. The key "n" must disappear,
  // since the dictionary is replaced and not merged.
  base = static_cast<const CWPlugInUserDataCpp&>(a);
  EXPECT_EQ(b.GetKeys(), (std::vector<std::string>{"on"}));
  EXPECT_EQ(a.Hash(), b.Hash());
  // The hash covers keys only, so this comparison is the one that checks the copied value.
  EXPECT_EQ(a.Description(), b.Description());

  base = OtherRecord();
  EXPECT_FALSE(b.GetKeys()) << "another kind of record leaves no dictionary";
  // This picks the overload for two dictionary records and must restore a dictionary after the
  // reset above.
  b = a;
  EXPECT_EQ(*b.GetValueForKey("on"), kit::Value(true));
}

}  // namespace
