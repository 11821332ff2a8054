/*
 * Checks the naming functions mostly through tables of cases, each giving an input, the options
 * and the expected text and answer. Buffer functions run on a Guarded block, so one case checks
 * both the result and that nothing behind the buffer was written. The tests for unique and
 * temporary names work on real files in a temporary folder, where each touch changes what the next
 * call finds, so the order of their lines matters.
 */
#include "kit/file_services/host-utilities/file_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/file_access/fourcc.h"
#include "tb/files.h"

namespace {

namespace fs = std::filesystem;

// A heap buffer of exactly `size` bytes holding `text`, followed by guard bytes
// that no call may touch (AddressSanitizer sees the block's real end too).
class Guarded {
 public:
  // Uses the parameter, not size_, because bytes_ is declared first and so is initialised before
  // size_.
  Guarded(const std::string& text, std::size_t size) : bytes_(size + kGuard, kFill), size_(size) {
    // Copies the NUL too when it fits. With a smaller size the text stays unterminated and text()
    // would read into the guard bytes, so callers pass at least the length plus 1.
    std::memcpy(bytes_.data(), text.c_str(), std::min(text.size() + 1, size));
  }
  char* data() { return bytes_.data(); }
  long size() const { return static_cast<long>(size_); }
  std::string text() const { return std::string(bytes_.data()); }
  bool guards_intact() const {
    for (std::size_t i = size_; i < bytes_.size(); ++i) {
      if (bytes_[i] != kFill) return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t kGuard = 16;
  // Not zero, so a NUL written one byte too far shows up as well.
  static constexpr char kFill = '\x5A';
  std::vector<char> bytes_;
  std::size_t size_;
};

// The temporary stream closes at the end of the statement, so the file exists when the next line
// runs. The folder must exist already.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(FileNames, TableRowsAndLookups) {
  EXPECT_EQ(CFileUtilAudioFileType(-1), nullptr);
  // Index 11 is the zero row: hidden from this function, but returned by the lookup below when no
  // type matches.
  EXPECT_EQ(CFileUtilAudioFileType(11), nullptr);
  EXPECT_STREQ(CFileUtilAudioFileType(1)->leftSuffix, ".ail");
  EXPECT_EQ(CFileUtilAudioFileType(2)->stereoSuffixLength, 5);
  EXPECT_STREQ(CFileUtilAudioFileType(10)->description, "AAC File");
  // Two rows share this type; the first one must win.
  EXPECT_EQ(CFileUtilGetPointAudioFileType(FourCC("WAVE")), CFileUtilAudioFileType(3));
  EXPECT_EQ(CFileUtilGetPointAudioFileType(FourCC("M4A ")), CFileUtilAudioFileType(10));
  const AudioFileTypeEntry* none = CFileUtilGetPointAudioFileType(FourCC("XXXX"));
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->fileType, 0u);
  EXPECT_STREQ(none->extension, "");
}

TEST(FileNames, CuttingKnownAudioExtensions) {
  struct Case {
    const char* name;
    const char* after;
    bool cut;
  };
  const Case cases[] = {
      {"Take.L.aif", "Take", true},     {"Loop.aif.wav", "Loop", true},  {"Mix.ail", "Mix", true},
      {"Song.AIFF", "Song", true},      {".wav", ".wav", false},         {"a.L.wav.zip", "a.L.wav.zip", false},
      {"a.m4a.mp3", "a", true},         {"Gtr.R.m4a", "Gtr", true},      {"Notes.txt", "Notes.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Just the text and its NUL, so a call that lengthened the name would hit the guard bytes.
    Guarded name(c.name, std::strlen(c.name) + 1);
    EXPECT_EQ(CFileUtilCutKnownAudioFileExtension(name.data()), c.cut);
    EXPECT_EQ(name.text(), c.after);
    EXPECT_TRUE(name.guards_intact());
  }
  CFileRef ref("/music/Take.L.aif", false);
  EXPECT_TRUE(CFileUtilHasKnownAudioFileExtension(ref));
  EXPECT_TRUE(CFileUtilCutKnownAudioFileExtension(ref));
  EXPECT_STREQ(ref.GetPath(), "/music/Take");
  // The second look must find nothing, which shows that the whole ".L.aif" went and not only
  // ".aif".
  EXPECT_FALSE(CFileUtilHasKnownAudioFileExtension(ref));
  CFileRef invalid;
  EXPECT_FALSE(CFileUtilCutKnownAudioFileExtension(invalid));
}

TEST(FileNames, StereoSuffixesCodesOffsetsAndPartners) {
  struct Case {
    const char* name;
    int options;
    int result;
    const char* after;
  };
  // Codes follow from the table: ".R.m4a" is row 10, right side, so 10 × 2 + 1 = 21. Options 3
  // joins cutting with the offset, so "Gtr.R.caf" answers 3 and not its code 15, and still loses
  // its suffix.
  const Case cases[] = {
      {"x.L.AIF", 0, 0, "x.L.AIF"},   {"x.R.m4a", 0, 21, "x.R.m4a"},
      {"x.war", 0, 9, "x.war"},       {"x.aiff", 0, -1, "x.aiff"},
      {"x.aiff", 4, -2, "x"},         {"Gtr.L.aif", 2, 3, "Gtr.L.aif"},
      {"Gtr.L.aif", 1, 0, "Gtr"},     {"Gtr.R.caf", 3, 3, "Gtr"},
      {"ab", 0, -1, "ab"},            {"x.mp4", 4, -2, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " options " + std::to_string(c.options));
    Guarded name(c.name, std::strlen(c.name) + 1);
    EXPECT_EQ(CFileUtilHasStereoExtension(name.data(), c.options), c.result);
    EXPECT_EQ(name.text(), c.after);
    EXPECT_TRUE(name.guards_intact());
  }
  EXPECT_EQ(CFileUtilHasStereoExtension("x.R.m4a"), 21);
  EXPECT_EQ(CFileUtilGetPointExt("Gtr.L.aif"), 3);
  EXPECT_EQ(CFileUtilGetPointExt("Gtr.aif"), -1);
  // The bounded copy: a suffix beyond byte 255 is not seen.
  EXPECT_EQ(CFileUtilHasStereoExtension((std::string(300, 'a') + ".L.aif").c_str()), -1);

  // Seven bytes hold the longest suffix, 6 characters, and its NUL. The old text shows below that
  // a bad code empties the buffer.
  Guarded buffer("stale", 7);
  // Code 3 is row 1, right side.
  EXPECT_STREQ(CFileUtilGetStereoExtension(buffer.data(), 3), ".air");
  EXPECT_EQ(CFileUtilGetStereoExtension(buffer.data(), -1), nullptr);
  EXPECT_EQ(buffer.text(), "");
  EXPECT_TRUE(buffer.guards_intact());
  EXPECT_STREQ(CFileUtilGetStereoExtension(nullptr, 0), ".L.aif");
  // 22 is the first code past the 11 rows of two sides.
  EXPECT_EQ(CFileUtilGetStereoExtension(nullptr, 22), nullptr);

  // Goes from left to right and from right to left, with both the long and the short kind of
  // suffix.
  const std::pair<const char*, const char*> partners[] = {{"/m/Gtr.L.aif", "/m/Gtr.R.aif"},
                                                         {"/m/Gtr.war", "/m/Gtr.wal"},
                                                         {"/m/Gtr.R.m4a", "/m/Gtr.L.m4a"}};
  for (const auto& [path, partner] : partners) {
    CFileRef other;
    EXPECT_TRUE(CFileUtilGetStereoPartner(CFileRef(path, false), &other)) << path;
    EXPECT_STREQ(other.GetPath(), partner);
  }
  // A null partner is allowed when only the answer matters; here the plain extension gives false.
  EXPECT_FALSE(CFileUtilGetStereoPartner(CFileRef("/m/Gtr.aif", false), nullptr));
  EXPECT_FALSE(CFileUtilGetStereoPartner(CFileRef(), nullptr));
}

TEST(FileNames, AppendingAnExtensionStaysInsideTheBuffer) {
  struct Case {
    std::string name;
    const char* extension;
    std::size_t size;
    std::string after;
  };
  // With size 16 and "wav" the limit is 12: a name of 11 bytes is appended to as it is, one of 15
  // is cut to 11, and both end up the same.
  const Case cases[] = {
      {"Mix", "wav", 16, "Mix.wav"},
      {"Mix", ".wav", 16, "Mix.wav"},
      {std::string(15, 'n'), "wav", 16, std::string(11, 'n') + ".wav"},  // fills the buffer exactly
      {std::string(11, 'n'), "wav", 16, std::string(11, 'n') + ".wav"},
      {"Mix", "wav", 5, ".wav"},
      {"Mix", "wav", 4, "Mix"},  // the extension alone cannot fit: unchanged
      {"Mix", "wav", 1, ""},     // (the name did not fit either; nothing is written)
      {"Mix", "", 16, "Mix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in " + std::to_string(c.size));
    // The block holds the whole name even if the case claims a smaller size, so the input is
    // always terminated. The function is told only the claimed size.
    Guarded name(c.name, std::max(c.size, c.name.size() + 1));
    CFileUtilSetNewExtension(name.data(), c.extension, static_cast<long>(c.size));
    // With size 1 the name has to survive unchanged, so the case's own name is expected instead of
    // its last field.
    EXPECT_EQ(name.text(), c.size == 1 ? c.name : c.after);
    EXPECT_LE(name.text().size() + 1, std::max(c.size, c.name.size() + 1));
    EXPECT_TRUE(name.guards_intact());
  }
}

TEST(FileNames, EnsuringSettingAndCuttingExtensions) {
  struct Case {
    const char* operation;
    const char* name;
    const char* extension;
    int result;
    const char* after;
  };
  // The "ensure" and "set" rows differ on purpose: "Mix.WAV" satisfies the first but is rewritten
  // by the second, which compares case. "Mixwav" counts as done for "set" because no dot is
  // required.
  const Case cases[] = {
      {"ensure", "Mix.WAV", "wav", 0, "Mix.WAV"},
      {"ensure", "Mix.aif", "wav", 1, "Mix.wav"},
      {"ensure", "Notes", ".txt", 1, "Notes.txt"},
      {"ensure", "Take.L.aif", "caf", 1, "Take.caf"},
      {"set", "Mix.WAV", ".wav", 1, "Mix.wav"},
      {"set", "Mix.wav", ".wav", 0, "Mix.wav"},
      {"set", "Mixwav", "wav", 0, "Mixwav"},
      {"set", "Mix.wav", "", 0, "Mix.wav"},  // every name ends in the empty text
      {"set", "Mix.wav", nullptr, 1, "Mix"},
      {"set", "Notes", nullptr, 0, "Notes"},
      {"cut", "Take 1.2", nullptr, 0, "Take 1.2"},
      {"cut", "Notes.", nullptr, 0, "Notes."},
      {"cut", "Bass.wav", nullptr, 1, "Bass"},
      {"cut", "Lead.backup", nullptr, 0, "Lead.backup"},
      {"cut", "Pad.aupreset", nullptr, 1, "Pad"},
      {"cut", "Pad.AUPRESET", nullptr, 1, "Pad"},
      {"cut", "NoDot", nullptr, 0, "NoDot"},
      {"cut", "Bass.wav", ".WAV", 1, "Bass"},
      {"cut", ".wav", ".wav", 0, ".wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.name);
    // Room enough for every case, so nothing here is shortened to fit.
    Guarded name(c.name, 32);
    int result = 0;
    if (std::string(c.operation) == "ensure") result = CFileUtilEnsureExtension(name.data(), c.extension, 32) ? 1 : 0;
    // Reduced to 0 or 1, since the function promises no more than a non-zero value.
    if (std::string(c.operation) == "set") result = CFileUtilSetExtension(name.data(), c.extension, 32) != 0 ? 1 : 0;
    if (std::string(c.operation) == "cut") result = CFileUtilCutExtension(name.data(), c.extension) ? 1 : 0;
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(name.text(), c.after);
    EXPECT_TRUE(name.guards_intact());
  }
  CFileRef ref("/m/Mix.aif", false);
  EXPECT_TRUE(CFileUtilEnsureExtension(ref, "wav"));
  EXPECT_STREQ(ref.GetPath(), "/m/Mix.wav");
  // Depends on the line before: the name is "Mix.wav" by now, and the other case must count as
  // equal.
  EXPECT_FALSE(CFileUtilEnsureExtension(ref, "WAV"));
  CFileUtilSetExtension(ref, ".caf");
  EXPECT_STREQ(ref.GetPath(), "/m/Mix.caf");
}

TEST(FileNames, NextNumberedNames) {
  struct Case {
    const char* name;
    const char* separator;
    const char* suffix;
    int limit;
    const char* next;
  };
  // A limit of 255 never bites here; the small ones do. "LongName.aif" with 10 leaves 10 - 2 - 3 =
  // 5, less one for the dot, so four letters stay. "Take -2" reads the sign as part of the number
  // and goes up to -1, while "2x" is no number and gets a new one.
  const Case cases[] = {
      {"Verse 3.aif", " ", "", 255, "Verse 4.aif"},
      {"Take 007.wav", " ", "", 255, "Take 008.wav"},
      {"Intro.aif", " ", "", 255, "Intro 1.aif"},
      {"Take 2", " ", "", 255, "Take 3"},
      {"Take -2.wav", " ", "", 255, "Take -1.wav"},
      {"Take 2x.wav", " ", "", 255, "Take 2x 1.wav"},
      {"Take copy.aif", " ", " copy", 255, "Take copy 1.aif"},
      {"Song.kadrox.zip", " ", "", 255, "Song 1.kadrox.zip"},
      {"Loop_12.L.aif", "_", "", 255, "Loop_13.L.aif"},
      {"LongName.aif", " ", "", 10, "Long 1.aif"},
      {"Überlänge 9.wav", " ", "", 10, "Übe 10.wav"},  // the limit counts characters, not bytes
      {"Name.aif", " ", "", 2, " 1.aif"},             // nothing left for the base
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CFileUtilCreateNextUniqueFileName(c.name, c.separator, c.suffix, c.limit), c.next);
  }
}

TEST(FileNames, UniqueNamesInAFolder) {
  tb::files::TemporaryFolder dir(fs::temp_directory_path(), "names-");
  const fs::path d = dir.path();
  // Returns only the file name, so the expected texts do not depend on where the temporary folder
  // lies.
  const auto unique = [&](const char* name, int limit, const char* suffix = "", const CFileRef& ignore = CFileRef()) {
    const CFileRef out = CFileUtilCreateUniqueFileName(CFileRef((d / name).c_str(), false), " ", suffix, limit, ignore);
    return fs::path(out.GetPath()).filename().string();
  };
  // Nothing exists there, so the name comes back without any numbering.
  EXPECT_EQ(unique("Missing.aif", 255), "Missing.aif");
  touch(d / "LongName.aif");
  // The limit applies to the first try without a number too: 10 - 3 leaves 7, less one for the
  // dot, so 6 letters stay.
  EXPECT_EQ(unique("LongName.aif", 10), "LongNa.aif");
  touch(d / "LongNa.aif");
  // The shortened name is taken now, and the number costs two more letters.
  EXPECT_EQ(unique("LongName.aif", 10), "Long 1.aif");
  touch(d / "Take.aif");
  EXPECT_EQ(unique("Take.aif", 255), "Take 1.aif");
  // The suffix alone is tried before any number.
  EXPECT_EQ(unique("Take.aif", 255, " copy"), "Take copy.aif");
  touch(d / "Take 1.aif");
  EXPECT_EQ(unique("Take.aif", 255), "Take 2.aif");
  touch(d / "Take 5.aif");
  // Counting starts at the name's own 5, so the free numbers 2 to 4 are not used.
  EXPECT_EQ(unique("Take 5.aif", 255), "Take 6.aif");
  // A name whose stereo partner is taken is passed over, unless that partner is the one to ignore.
  touch(d / "Gtr.L.aif");
  touch(d / "Gtr 1.R.aif");
  // "Gtr 1.L.aif" itself is free, but its right half is on disk, so number 1 is skipped.
  EXPECT_EQ(unique("Gtr.L.aif", 255), "Gtr 2.L.aif");
  EXPECT_EQ(unique("Gtr.L.aif", 255, "", CFileRef((d / "Gtr 1.R.aif").c_str(), false)), "Gtr 1.L.aif");
  // A dangling link counts as nothing, one with the sticky bit as something.
  fs::create_symlink(d / "nowhere", d / "Link.wav");
  EXPECT_EQ(unique("Link.wav", 255), "Link.wav");

  EXPECT_EQ(CFileUtilCreateUniqueFileName((d / "Take.aif").string(), "_"), (d / "Take_1.aif").string());
  touch(d / "notes");
  touch(d / "notes-1");
  touch(d / "notes-2");
  // Three names are taken, so the count reaches 3; without an extension no dot is added.
  EXPECT_EQ(CFileUtilCreateUniqueFileName((d / "notes").string(), "-"), (d / "notes-3").string());
  EXPECT_EQ(CFileUtilCreateUniqueFileName((d / "free").string(), "-"), (d / "free").string());
}

TEST(FileNames, TemporaryNames) {
  tb::files::TemporaryFolder dir(fs::temp_directory_path(), "temp-names-");
  touch(dir.path() / "song.wav");
  CFileRef ref((dir.path() / "song.wav").c_str(), false);
  CFileUtilBuildTempFileRef(&ref, "pre", ".tmp");
  const fs::path made = ref.GetPath();
  // The reference named a file, so the new name must lie beside it and not below it.
  EXPECT_EQ(made.parent_path(), dir.path());
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // time part open.
  EXPECT_EQ(made.filename().string().rfind("pre-Temp-", 0), 0u);
  EXPECT_EQ(made.extension(), ".tmp");
  EXPECT_FALSE(fs::exists(made));
  // The same name once more (same second) is taken now: the next is numbered.
  touch(made);
  CFileRef again((dir.path() / "song.wav").c_str(), false);
  CFileUtilBuildTempFileRef(&again, "pre", ".tmp");
  // Holds even if the clock moves on between the calls: the time part then differs, otherwise the
  // number does.
  EXPECT_NE(std::string(again.GetPath()), made.string());
  EXPECT_FALSE(fs::exists(again.GetPath()));
  CFileUtilBuildTempFileRef(nullptr, "pre", ".tmp");
}

TEST(FileNames, SanitisingNames) {
  struct Case {
    const char* name;
    // An int, so that the trace prints a number and not a character; it is narrowed at the call.
    int option;
    int result;
    const char* after;
  };
  // "a::b" with 255 checks that the colon moving into the gap is examined too. "a/b" with 254
  // shows that a slash is converted even when only checking, while "x " is rejected but not
  // trimmed.
  const Case cases[] = {
      {"Verse: Take 2", 0, 1, "Verse_ Take 2"},
      {"AC/DC", 0, 1, "AC:DC"},
      {" .Intro. ", 0, 1, "Intro"},
      {"...", 0, 0, ""},
      {"a::b", 255, 1, "ab"},
      {"a/b", 254, 1, "a:b"},
      {".x", 254, 0, ".x"},
      {"x ", 254, 0, "x "},
      {"a:b", 254, 0, "a:b"},
      {"a:b", '-', 1, "a-b"},
      {"Café/Bar", 0, 1, "Café:Bar"},
      {"", 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " option " + std::to_string(c.option));
    Guarded name(c.name, std::strlen(c.name) + 1);
    EXPECT_EQ(SanitizeFileName(name.data(), static_cast<std::uint8_t>(c.option)), c.result);
    EXPECT_EQ(name.text(), c.after);
    EXPECT_TRUE(name.guards_intact());
  }
  Guarded broken("ok\xFF/x", 6);
  // Only the answer is checked, because a rejected name may be partly rewritten.
  EXPECT_EQ(SanitizeFileName(broken.data(), 0), 0);

  EXPECT_EQ(SanitizeFileNameNSString("x/y", 0), "x:y");
  EXPECT_EQ(SanitizeFileNameNSString("", 0), std::nullopt);
  EXPECT_EQ(SanitizeFileNameNSString("...", 0), std::nullopt);
  // 1023 bytes and the NUL fill the 1024-byte buffer; the rest is dropped without an error.
  EXPECT_EQ(SanitizeFileNameNSString(std::string(2000, 'a'), 0), std::string(1023, 'a'));
}

}  // namespace
