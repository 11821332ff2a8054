/*
 * Exercises the shared Windows helpers directly, with no fakes. Guid::parse must yield the sixteen
 * bytes in the platform's memory order and throw ValueError for malformed text, and opening an
 * absent library must throw LibraryError. The platform name and module folder are compared only in
 * Linux builds.
 */
#include "tb/win_binding.h"

#include <gtest/gtest.h>

#include <vector>

namespace tb::win {
namespace {

TEST(Guid, FirstThreeGroupsAreLittleEndianInMemory) {
  // In the first case 73647561 is stored as 61 75 64 73, while 8000 and 00aa00389b71 keep their
  // written order.
  struct Case {
    const char* text;
    std::array<std::uint8_t, 16> bytes;
  };
  const std::vector<Case> cases = {
      // MFMediaType_Audio
      {"73647561-0000-0010-8000-00aa00389b71",
       {0x61, 0x75, 0x64, 0x73, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}},
      // IDXGIFactory1, upper-case digits read the same
      {"770AAE78-F26F-4DBA-A829-253C83D1B387",
       {0x78, 0xae, 0x0a, 0x77, 0x6f, 0xf2, 0xba, 0x4d, 0xa8, 0x29, 0x25, 0x3c, 0x83, 0xd1, 0xb3, 0x87}},
      {"00000000-0000-0000-0000-000000000000", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Guid::parse(c.text).data, c.bytes) << c.text;
}

TEST(Guid, RefusesOtherForms) {
  // The last five texts are 36 characters long, as a valid one is, so a length check alone would
  // not refuse them.
  for (const char* text : {"", "73647561-0000-0010-8000-00aa00389b7", "73647561-0000-0010-8000-00aa00389b711",
                           "73647561000000010800000aa00389b71xxx", "73647561-0000-0010-8000_00aa00389b71",
                           "7364756g-0000-0010-8000-00aa00389b71", "{3647561-0000-0010-8000-00aa00389b7}",
                           "73647561-0000-0010-800-000aa00389b71"})
    EXPECT_THROW(Guid::parse(text), ValueError) << text;
}

TEST(SharedLibrary, AMissingFileIsALibraryError) {
  EXPECT_THROW(SharedLibrary::open_file("/nonexistent/tbdecode.dll"), LibraryError);
}

TEST(Platform, NamesThisBuildsPlatformAndFindsTheModuleFolder) {
#if defined(__linux__)
  EXPECT_EQ(current_platform(), PLATFORM_LINUX);
  // This test program is statically linked: the module is the program itself.
  static int marker;
  EXPECT_EQ(module_folder(&marker), std::filesystem::read_symlink("/proc/self/exe").parent_path());
#endif
}

}  // namespace
}  // namespace tb::win
