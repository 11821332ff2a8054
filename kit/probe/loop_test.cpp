// kit_probe loop: dump, copy, strip and convert on files made at test time.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/file_access/testing/audio.h"
#include "kit/file_access/testing/files.h"
#include "kit/probe/testing/probe.h"
#include "tb/files.h"

namespace {

namespace fs = std::filesystem;

using kit_probe::testing::probe;

// Runs loop dump on a file and parses what it prints as JSON. The exit status is checked with
// EXPECT because ASSERT needs a void function; after a failed run the parse still goes ahead, and
// throws if the output is not JSON.
nlohmann::json dump(const fs::path& file) {
  const auto r = probe({"loop", "dump", file.string()});
  EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
  return nlohmann::json::parse(r.stdout_text);
}

TEST(KitProbeLoop, DumpCopyConvertAndStrip) {
  kit::file_testing::Scratch s;
  const fs::path aif = s.path() / "groove.aif";
  kit::file_testing::write_sndfile(aif, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 44100, 22050);
  // A basic tagging payload: 8 beats, root E (52), minor, 4/4, file type 1.
  std::string basc("\0\0\0\1\0\0\0\x08\0\x34\0\1\0\4\0\4\0\1", 18);
  // The explicit length of 18 keeps the zero bytes inside the literal, where a plain C string
  // would end at the first one. The resize then pads the payload with zeros to 82 bytes.
  basc.resize(82, '\0');
  tb::files::write_file_atomically(s.path() / "basc.bin", basc);
  ASSERT_EQ(probe({"chunk", "add", aif.string(), "basc", (s.path() / "basc.bin").string()}).exit_status, 0);

  const auto before = dump(aif);
  EXPECT_EQ(before["type"], "AIFF");
  // The size is asserted before indexing because before is const, and reading past the end of a
  // const JSON array is undefined.
  ASSERT_EQ(before["chunks"].size(), 14u);
  EXPECT_EQ(before["chunks"][1]["kind"], "tags");
  EXPECT_EQ(before["chunks"][1]["tags"]["VorelLoopCombinedTagsChunkDataBeatCount"], 8);
  EXPECT_EQ(before["chunks"][1]["tags"]["VorelLoopCombinedTagsChunkDataMidiRootNote"], 52);

  const fs::path out = s.path() / "out";
  fs::create_directory(out);
  const auto converted = probe({"loop", "convert", aif.string(), out.string()});
  EXPECT_EQ(converted.exit_status, 0) << converted.stderr_text;
  EXPECT_EQ(converted.stdout_text, "{\"converted\": true}\n");
  // Conversion is given the folder, while copy names the file in it. The dump after both steps has
  // to show a caff file that still carries the beat count 8 of the source.
  const fs::path caf = out / "groove.caf";
  const auto copied = probe({"loop", "copy", aif.string(), caf.string()});
  EXPECT_EQ(copied.stdout_text, "{\"copied\": 1}\n");
  const auto after = dump(caf);
  EXPECT_EQ(after["type"], "caff");
  EXPECT_EQ(after["chunks"][1]["tags"]["VorelLoopCombinedTagsChunkDataBeatCount"], 8);
  EXPECT_EQ(after["chunks"][1]["tags"]["VorelLoopCombinedTagsChunkDataKeyType"], 1);

  // Strip works in place, so the same path is dumped again. The chunk entries are still listed
  // afterwards, each one flagged as empty.
  EXPECT_EQ(probe({"loop", "strip", caf.string()}).exit_status, 0);
  const auto stripped = dump(caf);
  for (const auto& c : stripped["chunks"]) EXPECT_TRUE(c["empty"].get<bool>()) << c["kind"];

  // Three outcomes are kept apart: a missing file gives status 1, a file that is not audio is
  // reported as false on standard output, and an unknown operation gives status 2.
  EXPECT_EQ(probe({"loop", "dump", (s.path() / "missing.aif").string()}).exit_status, 1);
  EXPECT_EQ(probe({"loop", "convert", (s.path() / "basc.bin").string(), out.string()}).stdout_text,
            "{\"converted\": false}\n");
  EXPECT_EQ(probe({"loop", "twist", aif.string()}).exit_status, 2);
}

}  // namespace
