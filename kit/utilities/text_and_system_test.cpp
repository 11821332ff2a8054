// Identifier case conversions and the machine and file queries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "kit/utilities/case_conversion.h"
#include "kit/utilities/system.h"
#include "tb/files.h"

namespace fs = std::filesystem;

namespace {

using namespace kit::utilities;

// Pins the word boundaries the conversions must keep. Splitting happens where a lowercase letter
// meets an uppercase one, so "myURL" becomes "my URL", while "ABc" and "a1B" stay whole. The
// joining forms lowercase the rest of each word, which turns "myURLString" into "MyUrlstring".
TEST(CaseConversion, Table) {
  struct Case {
    std::string input;
    // A plain function pointer lets one table cover all three conversions, since they share a
    // signature.
    std::string (*convert)(std::string_view);
    std::string expected;
  };
  const Case cases[] = {
      {"breakIntoWords", camelCaseToWords, "break Into Words"},
      {"myURL", camelCaseToWords, "my URL"},
      {"aBC", camelCaseToWords, "a BC"},
      {"XMLParser", camelCaseToWords, "XMLParser"},
      {"ABc", camelCaseToWords, "ABc"},
      {"Hello", camelCaseToWords, "Hello"},
      {"a1B", camelCaseToWords, "a1B"},
      {"snake_case", camelCaseToWords, "snake_case"},
      {"", camelCaseToWords, ""},
      {"cafe\xCC\x81" "Bar", camelCaseToWords, "cafe\xCC\x81 Bar"},  // the mark belongs to its letter
      {"\xC3\xA9t\xC3\xA9\xC3\x89t\xC3\xA9", camelCaseToWords, "\xC3\xA9t\xC3\xA9 \xC3\x89t\xC3\xA9"},
      {"hello world", upperCamelCase, "HelloWorld"},
      {"snake_case_name", upperCamelCase, "SnakeCaseName"},
      {"myURLString", upperCamelCase, "MyUrlstring"},
      {"__", upperCamelCase, ""},
      {"", upperCamelCase, ""},
      {"version 2beta", upperCamelCase, "Version2beta"},
      {"Hello World", lowerCamelCase, "helloWorld"},
      {"my_url", lowerCamelCase, "myUrl"},
      {"__", lowerCamelCase, ""},
      {"\xC3\x89t\xC3\xA9 ici", lowerCamelCase, "\xC3\xA9t\xC3\xA9Ici"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.convert(c.input), c.expected) << "'" << c.input << "'";
  }
}

// Expected values come from uname on the running machine, so the test holds on any architecture.
TEST(System, MachineQueriesAgreeWithUname) {
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  const std::string machine = name.machine;
  EXPECT_EQ(getSystemName(), machine);
  EXPECT_EQ(isIntelMac(), machine == "x86_64" || machine == "i386");
}

TEST(System, CreationDateOfFileUrlsOnly) {
  const tb::files::TemporaryFolder folder(fs::temp_directory_path(), "tb-created-");
  const fs::path file = folder.path() / "a b.txt";
  // The two-second margins allow for file timestamps that are coarser than, or lag slightly
  // behind, the system clock.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
  // The temporary stream closes at the end of this statement, so the file exists before `after` is
  // taken.
  std::ofstream(file) << "x";
  const auto after = std::chrono::system_clock::now() + std::chrono::seconds(2);

  struct statx info {};
  ASSERT_EQ(statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &info), 0);
  // Whether a birth time is available depends on the file system, so the mask decides which of the
  // two outcomes below is expected.
  const bool has_birth_time = (info.stx_mask & STATX_BTIME) != 0;

  // The file name contains a space, so a result here also shows that %20 was decoded before the
  // lookup.
  const auto created = creationDate("file://" + folder.path().string() + "/a%20b.txt");
  if (has_birth_time) {
    ASSERT_TRUE(created);
    EXPECT_GE(*created, before);
    EXPECT_LE(*created, after);
    EXPECT_EQ(creationDate("file://localhost" + folder.path().string() + "/a%20b.txt"), created);
  } else {
    EXPECT_EQ(created, std::nullopt) << "this file system keeps no birth time";
  }
  EXPECT_EQ(creationDate("https://example.org" + file.string()), std::nullopt);
  // This URL is well formed and yields a path; the empty result comes from the failed file query,
  // unlike the cases around it, which are rejected while the URL is parsed.
  EXPECT_EQ(creationDate("file://" + (folder.path() / "missing").string()), std::nullopt);
  EXPECT_EQ(creationDate(file.string()), std::nullopt) << "a bare path is not a URL";
}

}  // namespace
