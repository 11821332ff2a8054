// kit_probe fileutil: names, a move with companions, a copy with progress, a search.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kit/file_access/testing/files.h"
#include "kit/probe/testing/probe.h"

namespace {

namespace fs = std::filesystem;
using kit::file_testing::Scratch;
using kit_probe::testing::probe;

// Walks the probe's fileutil actions through one scratch folder and checks output, exit status and
// resulting files. The steps build on each other: the move creates other/b.aif, the first copy
// makes c.aif from it, and the second copy and the search need both.
TEST(KitProbeFileUtil, NamesMovesCopiesAndSearches) {
  auto out = probe({"fileutil", "unique", "Take 007.wav"});
  EXPECT_EQ(out.exit_status, 0);
  EXPECT_EQ(out.stdout_text, "Take 008.wav\n");
  out = probe({"fileutil", "sanitize", "0", "Verse: Take 2"});
  EXPECT_EQ(out.stdout_text, "Verse_ Take 2\n");
  EXPECT_EQ(probe({"fileutil", "sanitize", "0", "..."}).exit_status, 1);

  Scratch s;
  s.write("a.aif", "audio");
  s.write("a.mamd", "metadata");
  fs::create_directory(s / "other");
  out = probe({"fileutil", "move", (s / "a.aif").string(), (s / "other/b.aif").string()});
  EXPECT_EQ(out.exit_status, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, (s / "other/b.aif").string() + "\n");
  // The companion moves along but keeps its own name: a.mamd, not b.mamd, although the audio file
  // was renamed.
  EXPECT_TRUE(fs::exists(s / "other/a.mamd"));

  out = probe({"fileutil", "copy", (s / "other/b.aif").string(), (s / "c.aif").string(), "--progress"});
  EXPECT_EQ(out.exit_status, 0) << out.stderr_text;
  // Only the tail is compared, since the earlier percentages may vary. The 6 is the five
  // characters of "100%\n" plus the newline after the path.
  EXPECT_EQ(out.stdout_text.substr(out.stdout_text.size() - (s / "c.aif").string().size() - 6),
            "100%\n" + (s / "c.aif").string() + "\n");
  // c.aif exists from the copy above, so this one must fail with -48, the duplicate file name
  // error.
  out = probe({"fileutil", "copy", (s / "other/b.aif").string(), (s / "c.aif").string()});
  EXPECT_EQ(out.exit_status, 1);
  EXPECT_NE(out.stderr_text.find("copy failed: -48"), std::string::npos) << out.stderr_text;

  out = probe({"fileutil", "find", "B.AIF", s.path().string(), "5"});
  EXPECT_EQ(out.exit_status, 0);
  // The match ignores case, and the 5 bytes are the text "audio" written above.
  EXPECT_EQ(out.stdout_text, (s / "other/b.aif").string() + "\t5 bytes\ttype none\n");
  EXPECT_EQ(probe({"fileutil", "find", "none.aif", s.path().string()}).exit_status, 1);
  EXPECT_EQ(probe({"fileutil", "shuffle"}).exit_status, 2);
}

}  // namespace
