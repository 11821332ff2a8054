// General services of the core stand-in.
#include "kit/core/core_services.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Lower-case hexadecimal text with the high half of each byte first, so 0xBA gives "ba".
std::string hex(const std::uint8_t* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

TEST(CoreServices, NumbersDigestsMachineAndApplication) {
  EXPECT_EQ(CFNumberWithLong(-5).as_int(), -5);
  EXPECT_EQ(CFNumberWithBool(true).as_bool(), true);

  const kit::Data digest = SHA256(kit::Data{{'a', 'b', 'c'}});
  ASSERT_EQ(digest.bytes.size(), 32u);
  EXPECT_EQ(hex(digest.bytes.data(), 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A null pointer with size 0 must count as the empty message; the expected text is the
  // well-known digest of no bytes.
  const auto empty = SHA256(nullptr, 0);
  EXPECT_EQ(hex(empty.data(), 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  EXPECT_FALSE(CWHardwareInfo::sharedInstance().deviceModel().empty());
  EXPECT_EQ(&CWHardwareInfo::sharedInstance(), &CWHardwareInfo::sharedInstance());
  // Holds when no Info.plist names the application: the name is then the executable's own, so this
  // text must follow the name of the test binary.
  EXPECT_EQ(CWApplicationInfo::sharedInstance().appName(), "kit_core_services_test");

  kit::Dict inner;
  inner.set("x", kit::Value(1));
  kit::Dict outer;
  outer.set("inner", kit::Value(inner));
  kit::Dict copy = copyDeepMutableCW(outer);
  // The change goes into the nested dictionary, because a shallow copy would still pass if only
  // the outer one were changed.
  copy.find("inner")->as_dict()->set("x", kit::Value(2));
  EXPECT_EQ(outer.find("inner")->as_dict()->find("x")->as_int(), 1) << "the copy shares nothing";
}

// The flags belong to the whole process, so this test needs them untouched at its start and sets
// them all back to false at its end.
TEST(CoreServices, ProcessFlagsStartFalseAndTestsSetThem) {
  EXPECT_FALSE(GlobalIsKadroMac());
  EXPECT_FALSE(GlobalIsBrimfolderMac());
  EXPECT_FALSE(GlobalIsBrimfolderiOS());
  EXPECT_FALSE(GlobalIsTestApp());
  // Flags not named here take their default, false.
  CWSetGlobalFlagsForTesting({.brimfolderMac = true, .testApp = true});
  EXPECT_TRUE(GlobalIsBrimfolderMac());
  EXPECT_TRUE(GlobalIsTestApp());
  EXPECT_FALSE(GlobalIsKadroMac());
  CWSetGlobalFlagsForTesting({});
  EXPECT_FALSE(GlobalIsTestApp());
}

class FakeModel : public CWUniversalLibraryLocationModel {
 public:
  std::optional<std::string> universalContentLibraryBundleURL() const override { return "/lib/U.bundle"; }
};

// Knows one folder, for type 0, and answers other types with an error. It leaves subFolderForType
// alone so that the test can see the base class's answer.
class FakeFactory : public CWFolderPathFactory {
 public:
  std::vector<std::string> folderForType(int type, int, CWFolderError* error) const override {
    if (type == 0) return {"/a"};
    // The caller may pass null when it does not want the reason.
    if (error) *error = {"OSStatus", -50};
    return {};
  }
  // The pointer leads into this factory, so it is good only while the factory lives.
  const CWUniversalLibraryLocationModel* universalLibraryLocationModel() const override { return &model_; }

 private:
  FakeModel model_;
};

TEST(CoreServices, FolderPathFactoryRegistry) {
  // Needs a process in which no factory has been installed yet; the test leaves the registry empty
  // again.
  EXPECT_EQ(GetCWFolderPathFactory(), nullptr);
  SetCWFolderPathFactory(std::make_shared<FakeFactory>());
  const auto factory = GetCWFolderPathFactory();
  ASSERT_NE(factory, nullptr);
  CWFolderError error;
  EXPECT_TRUE(factory->folderForType(3, 0, &error).empty());
  EXPECT_EQ(error.code, -50);
  EXPECT_FALSE(factory->subFolderForType(0, 0)) << "the base answers nothing";
  EXPECT_EQ(factory->universalLibraryLocationModel()->universalContentLibraryBundleURL(), "/lib/U.bundle");
  SetCWFolderPathFactory(nullptr);
  EXPECT_EQ(GetCWFolderPathFactory(), nullptr);
  EXPECT_NE(factory->folderForType(0, 0, nullptr).size(), 0u) << "a holder keeps the replaced factory alive";
}

TEST(CoreServices, Utf8NextStepsOverValidCharactersOnly) {
  struct Case {
    const char* what;
    const char* bytes;
    int step;  // -1: invalid
  };
  // The valid rows cover the four encoded lengths, and the invalid ones each break a rule. In
  // "\xE2\x82" the literal's own zero stands where the third byte should be and fails the
  // continuation check; ED A0 80 decodes to 0xD800, the first surrogate.
  const Case cases[] = {
      {"ASCII", "a", 1},
      {"terminator", "", 1},
      {"two bytes", "\xC3\xA9", 2},
      {"three bytes", "\xE2\x82\xAC", 3},
      {"four bytes", "\xF0\x9F\x8E\xB5", 4},
      {"continuation first", "\x80", -1},
      {"cut by the terminator", "\xE2\x82", -1},
      {"overlong slash", "\xC0\xAF", -1},
      {"surrogate", "\xED\xA0\x80", -1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", -1},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const char* next = utf8_next(c.bytes);
    if (c.step < 0) {
      EXPECT_EQ(next, nullptr);
    } else {
      EXPECT_EQ(next, c.bytes + c.step);
    }
  }
  EXPECT_EQ(utf8_next(nullptr), nullptr);
  EXPECT_TRUE(containsSubstring("/a/Library.bundle/x", "/Library.bundle/"));
  // The search is case-sensitive: only the "l" differs from the line above.
  EXPECT_FALSE(containsSubstring("/a/library.bundle/x", "/Library.bundle/"));
  EXPECT_TRUE(containsSubstring("x", ""));
  EXPECT_NE(std::strchr(CWUniversalContentLibraryBundleName, '.'), nullptr);
}

TEST(CoreServices, RegionIdentifiers) {
  EXPECT_TRUE(CUUIDBase().IsNull());
  // Small bytes check the zero padding (1 must print as "01"), and the larger ones check the
  // upper-case letters.
  const CUUIDBase a({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0, 1, 2, 3, 4, 5, 6, 0xFF});
  EXPECT_FALSE(a.IsNull());
  EXPECT_EQ(a.CreateStringConst(), "01234567-89AB-CDEF-0001-0203040506FF");
  EXPECT_EQ(CUUIDBase(a.bytes()).CreateStringConst(), a.CreateStringConst());
}

}  // namespace
