// kit_probe project and paths: a bundle's information, its next backup
// folder, a content folder; a path's classification and stored form.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kit/file_access/testing/files.h"
#include "kit/probe/testing/probe.h"

namespace {

namespace fs = std::filesystem;
using kit::file_testing::Scratch;
using kit_probe::testing::probe;

// Puts the keys and values of body into the single top-level dictionary of an XML property list.
// The body goes in as it is, so it has to be valid XML already.
std::string xml_plist(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>)" + body + "</dict></plist>\n";
}

TEST(KitProbeProjects, BundlesAndPaths) {
  Scratch s;
  // The smallest bundle that can be read: shared information in Resources and one folder for
  // variant 2. Variant 0 gets a name below but no folder.
  fs::create_directories(s / "Song.kadrox/Resources");
  fs::create_directories(s / "Song.kadrox/Alternatives/002");
  // {PROJECT_NAME} has to come out as the bundle's name without its extension, so variant 2 is
  // listed as "Song live".
  s.write("Song.kadrox/Resources/ProjectInformation.plist",
          xml_plist("<key>BundleVersion</key><real>2</real><key>ActiveVariant</key><integer>2</integer>"
                    "<key>VariantNamesV2</key><dict><key>0</key><string>{PROJECT_NAME}</string>"
                    "<key>2</key><string>{PROJECT_NAME} live</string></dict>"));
  s.write("Song.kadrox/Alternatives/002/MetaData.plist",
          xml_plist("<key>SampleRate</key><integer>48000</integer><key>BeatsPerMinute</key><real>120</real>"
                    "<key>AudioFiles</key><array><string>Audio Files/a.wav</string></array>"));
  const std::string bundle = (s / "Song.kadrox").string();

  auto out = probe({"project", "info", bundle});
  EXPECT_EQ(out.exit_status, 0) << out.stderr_text;
  // Variant 0 has no metadata and prints zeros. The audio file is stored as "Audio Files/a.wav"
  // but listed under the bundle's Media folder, and it is listed although it was never written.
  EXPECT_EQ(out.stdout_text, "name: Song\nactive variant: 2\nproject folder: no\nvariant 0: Song (0 Hz, 0.00 bpm)\n"
                             "variant 2: Song live (48000 Hz, 120.00 bpm)\naudio file: " +
                                 bundle + "/Media/Audio Files/a.wav\n");

  // With no backups yet there are no "backup:" lines and the first slot is 00; --create must also
  // make the folders above it.
  out = probe({"project", "backup-slot", bundle, "2", "--max", "3", "--create"});
  EXPECT_EQ(out.exit_status, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "next: " + bundle + "/Alternatives/002/Project File Backups/00\n");
  EXPECT_TRUE(fs::is_directory(s / "Song.kadrox/Alternatives/002/Project File Backups/00"));
  // Slot 00 now exists, but a maximum of 0 leaves no place for a backup, which ends with 1.
  out = probe({"project", "backup-slot", bundle, "2", "--max", "0"});
  EXPECT_EQ(out.exit_status, 1);
  EXPECT_EQ(out.stdout_text, "next: none\n");

  // The bundle has no Media folder at this point, so both levels must be created.
  out = probe({"project", "folder", bundle, "7", "--create"});
  EXPECT_EQ(out.exit_status, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "location type: 0\nfolder: " + bundle + "/Media/Audio Files\n");
  EXPECT_TRUE(fs::is_directory(s / "Song.kadrox/Media/Audio Files"));
  // "Plain" does not exist and is no bundle: its location type is still printed, with no folder
  // for this kind.
  EXPECT_EQ(probe({"project", "folder", (s / "Plain").string(), "16"}).stdout_text,
            "location type: 1\nfolder: none\n");

  out = probe({"paths", "classify", "/Library/Application Support/Kadro/Patches/Lead"});
  EXPECT_EQ(out.exit_status, 0);
  EXPECT_EQ(out.stdout_text,
            "location: 4\nlayout: 4\ndomain: 2\napplication: 1\nbundle: \nrest: /Patches/Lead\ncontent kind: 8\n");
  // The long content folder is stored as the short prefix KADRO_CONTENT, and the slash that marks
  // a folder is kept at the end.
  out = probe({"paths", "store", "/Library/Application Support/com.vorel.cadowares.content/Samples/Drums/"});
  EXPECT_EQ(out.exit_status, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "CFilePathStorage_RelativePath: KADRO_CONTENT/Samples/Drums/\n");
  // "Other.wav" is not the tail of "/Music/Song.wav", so the pair is refused and nothing is
  // stored.
  out = probe({"paths", "store", "/Music/Song.wav", "Other.wav"});
  EXPECT_EQ(out.exit_status, 1);
  EXPECT_NE(out.stderr_text.find("CFilePathStorage set up with inconsistent data"), std::string::npos);

  EXPECT_EQ(probe({"project", "shuffle"}).exit_status, 2);
  EXPECT_EQ(probe({"paths"}).exit_status, 2);
}

}  // namespace
