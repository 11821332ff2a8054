/*
 * Checks the folder searches, the standard folders and the metadata searches against small trees
 * built in a scratch folder, comparing the status, the count and the exact paths. The metadata
 * tests mostly swap in a table-driven index, so they can dictate results that a disk walk would
 * not give, such as one without a path, and can inspect the queries sent. The folder path factory,
 * the host folders and the index are state of the whole process. A test that installs a factory or
 * an index therefore puts null back before the next test runs.
 */
#include "kit/file_services/host-utilities/folder_search.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kit/core/core_services.h"
#include "kit/file_access/testing/chunks.h"
#include "kit/file_services/testing/host.h"

namespace {

namespace fs = std::filesystem;
using kit::file_testing::fmt_payload;
using kit::file_testing::le;
using kit::file_testing::wave_file;
using kit::host_testing::file;
using kit::host_testing::folder;
using kit::host_testing::put;
using kit::host_testing::Scratch;
using kit::host_testing::ScopedHostFolders;

// Plain WAVE, a tagged WAVE loop (beat count with its transients), an AIFF one-shot.
std::string plain_wave() {
  // One 16-bit channel makes 2000 data bytes 1000 frames. With frames present and no loop chunk,
  // this is the file the folder check has to report.
  return wave_file(le().chunk("fmt ", fmt_payload(1, 1, 44100, 16)).chunk("data", le().zeros(2000)));
}
std::string one_shot_aiff() {
  using kit::file_testing::be;
  // The rate is an 80-bit float: exponent 0x400E less the bias 0x3FFF is 15, and mantissa 0xAC44
  // over 0x8000 is about 1.346, so 1.346 * 2^15 = 44100. The 1000 frames of 16 bits match the 2000
  // zero bytes in SSND.
  const auto comm = be().u16(1).u32(1000).u16(16).raw(kit::file_testing::aiff_rate(0x400E, 0xAC44).str());
  const auto basc = be().u32(1).u32(8).u16(0).u16(0).u16(4).u16(4).u16(0).zeros(64);
  return kit::file_testing::aiff_file(
      be().chunk("COMM", comm).chunk("basc", basc).chunk("SSND", be().u32(0).u32(0).zeros(2000)));
}
std::string loop_wave() {
  kit::file_testing::Bytes strc = le();
  strc.zeros(28);
  // The records are 8 + 4 + 20 = 32 bytes long and follow a 28-byte head, with the positions 0,
  // 1000 and 2000 at byte 8 of their record.
  for (std::uint32_t k = 0; k < 3; ++k) strc.zeros(8).u32(1000 * k).zeros(20);
  // The beat count 8 lies at byte 12, after the 4-byte flags, the note byte and 7 bytes of
  // padding. A nonzero count here is what makes the file a loop.
  const auto acid = le().u32(2).u8(57).zeros(7).u32(8).zeros(8);
  return wave_file(le().chunk("fmt ", fmt_payload(1, 1, 44100, 16)).chunk("acid", acid).chunk("strc", strc).chunk(
      "data", le().zeros(2000)));
}

TEST(FolderSearch, PlainAudioFilesThatAreNotLoops) {
  Scratch s;
  fs::create_directories(s / "lib/sub");
  put(s, "lib/loop.wav", loop_wave());
  put(s, "lib/hit.aif", one_shot_aiff());
  EXPECT_FALSE(FolderContainsNonVorelLoopAudioFiles((s / "lib").string())) << "loops and one-shots only";
  // The content would count as plain audio, so the extension alone must rule this file out.
  put(s, "lib/plain.aifc", plain_wave());
  fs::create_directories(s / "lib/.hidden");
  put(s, "lib/.hidden/plain.wav", plain_wave());
  fs::create_directories(s / "lib/Plug.bundle");
  put(s, "lib/Plug.bundle/plain.wav", plain_wave());
  // A valid header with an empty data chunk gives zero frames, which separates "readable" from
  // "has audio".
  put(s, "lib/sub/empty.wav", wave_file(le().chunk("fmt ", fmt_payload(1, 1, 44100, 16)).chunk("data", le())));
  put(s, "lib/sub/broken.wav", "not audio");
  EXPECT_FALSE(FolderContainsNonVorelLoopAudioFiles((s / "lib").string()))
      << "aifc, hidden, package, frameless and unreadable files do not count";
  // The first file that counts. It also shows that the extension is compared without regard to
  // case and that subfolders are entered.
  put(s, "lib/sub/plain.WAVE", plain_wave());
  EXPECT_TRUE(FolderContainsNonVorelLoopAudioFiles((s / "lib").string()));
  EXPECT_FALSE(FolderContainsNonVorelLoopAudioFiles((s / "none").string()));
}

TEST(FolderSearch, SubfolderSearchesThroughTheEngine) {
  Scratch s;
  fs::create_directories(s / "root/a");
  fs::create_directories(s / "root/b/c");
  put(s, "root/a/Kick.wav", "1");
  CFileRef result;
  EXPECT_TRUE(SearchSubfoldersOfFS("Kick.wav", folder(s / "root"), &result, 5, 0, false));
  EXPECT_STREQ(result.GetPath(), (s / "root/a/Kick.wav").c_str());

  // Differs from Kick.wav in case only, yet counts as a second match, so the name stops being
  // unique.
  put(s, "root/b/c/kick.wav", "2");
  CFileRef first, last;
  EXPECT_TRUE(SearchSubfoldersOfFS("Kick.wav", folder(s / "root"), &first, 5, 0, true));
  EXPECT_FALSE(SearchSubfoldersOfFS("Kick.wav", folder(s / "root"), &last, 5, 0, false)) << "not unique";
  // The order in which the two folders are visited is not fixed. The test therefore asks that the
  // two results differ and that both are among the expected paths, not which comes first.
  EXPECT_NE(first, last) << "the result holds the second one found";
  for (const CFileRef* r : {&first, &last}) {
    const std::string p = r->GetPath();
    EXPECT_TRUE(p == (s / "root/a/Kick.wav").string() || p == (s / "root/b/c/kick.wav").string()) << p;
  }
  EXPECT_FALSE(SearchSubfoldersOfFS("Snare.wav", folder(s / "root"), &result, 5, 0, false));
  // The same object held the Kick.wav path from the search above, so a failed search must clear
  // the result and not leave the old path in it.
  EXPECT_FALSE(result.IsValid());
  // The starting point has to be a folder: given a file, the search fails even though that file
  // has the name looked for.
  EXPECT_FALSE(SearchSubfoldersOfFS("Kick.wav", file(s / "root/a/Kick.wav"), &result, 5, 0, false));
  EXPECT_FALSE(SearchSubfoldersOfFS("Kick.wav", folder(s / "root"), nullptr, 5, 0, false));

  // The simple search looks into subfolders only, leaving out the one to skip.
  put(s, "root/Top.wav", "x");
  put(s, "root/b/c/Deep.wav", "x");
  fs::create_directories(s / "root/.h");
  put(s, "root/.h/Hidden.wav", "x");
  // A folder with a matching name must not be taken for a file; the check for Folder.wav below
  // depends on it.
  fs::create_directories(s / "root/a/Folder.wav");
  EXPECT_FALSE(SimpleSearchSubfoldersOfFS("Top.wav", folder(s / "root"), &result));
  EXPECT_TRUE(SimpleSearchSubfoldersOfFS("Deep.wav", folder(s / "root"), &result));
  EXPECT_STREQ(result.GetPath(), (s / "root/b/c/Deep.wav").c_str());
  // Deep.wav is in root/b/c, so skipping root/b must also shut out what lies further down, not
  // just the files directly in b.
  const CFileRef skip = folder(s / "root/b");
  EXPECT_FALSE(SimpleSearchSubfoldersOfFS("Deep.wav", folder(s / "root"), &result, &skip));
  EXPECT_FALSE(SimpleSearchSubfoldersOfFS("Hidden.wav", folder(s / "root"), &result));
  EXPECT_FALSE(SimpleSearchSubfoldersOfFS("Folder.wav", folder(s / "root"), &result));
  EXPECT_FALSE(SimpleSearchSubfoldersOfFS("", folder(s / "root"), &result));
}

std::vector<std::string> paths(const std::vector<CFileRef>& refs) {
  std::vector<std::string> out;
  for (const CFileRef& r : refs) out.emplace_back(r.GetPath());
  return out;
}

TEST(StandardFolders, TheFallbackCandidates) {
  Scratch s;
  ScopedHostFolders folders([&](CFileUtilHostFolders& f) {
    // The order is application support, library, music. Separate folders for the three let a path
    // show which one a type was resolved against.
    f.user = {(s / "support").string(), (s / "lib").string(), (s / "music").string()};
    f.local = {(s / "local").string(), (s / "local").string(), ""};
  });
  // With a factory installed the host folders would not be consulted, so the fallback has to be
  // selected explicitly.
  SetCWFolderPathFactory(nullptr);
  std::vector<CFileRef> found;
  EXPECT_EQ(StandardFolders(0, 0, "Foo", &found), -43);
  // The prefix list ends with an empty one, so the last candidate is support/Foo without a vendor.
  // It is appended although the status is -43, so a caller must look at the status before using
  // the folder.
  EXPECT_EQ(paths(found), std::vector<std::string>{(s / "support/Foo").string()}) << "the last candidate, missing";

  fs::create_directories(s / "support/Kadro/Foo");
  fs::create_directories(s / "support/Tovrik/Foo");
  found.clear();
  EXPECT_EQ(StandardFolders(0, 0, "Foo", &found), 0);
  // Kadro comes before Tovrik in the prefix order and the search stops at the first folder that
  // exists, so Tovrik/Foo is not added.
  EXPECT_EQ(paths(found), std::vector<std::string>{(s / "support/Kadro/Foo").string()});

  fs::create_directories(s / "lib/Audio/Bar");
  fs::create_directories(s / "music/Audio Cadowares/Vorel");
  // local/Baz does not exist, so the case for domain 1, type 3 has to come to the Vorel prefix to
  // succeed.
  fs::create_directories(s / "local/Vorel/Baz");
  const struct {
    int domain, type;
    const char* sub;
    OSErr status;
    const char* path;  // null: nothing appended
  } cases[] = {
      {0, 1, "Bar", 0, "lib/Audio/Bar"},
      {0, 3, "", 0, "music/Audio Cadowares"},
      {1, 3, "Baz", 0, "local/Vorel/Baz"},
      {1, 2, "", -43, nullptr},  // the local domain has no music folder here
      {2, 0, "", -43, nullptr},
      {5, 0, "", -50, nullptr},
      {0, 4, "", -50, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.domain) + "/" + std::to_string(c.type));
    // StandardFolders appends and does not clear, so without this the paths of the previous case
    // would still be in the list.
    found.clear();
    EXPECT_EQ(StandardFolders(c.domain, c.type, c.sub, &found), c.status);
    if (c.path) {
      EXPECT_EQ(paths(found), std::vector<std::string>{(s / c.path).string()});
    } else {
      // An unknown domain or type, or a domain without a base folder, has no candidate at all,
      // unlike the missing support/Foo above, which was appended.
      EXPECT_TRUE(found.empty());
    }
  }
  CFileRef one;
  EXPECT_EQ(StandardFolder(0, 1, "Bar", &one), 0);
  EXPECT_STREQ(one.GetPath(), (s / "lib/Audio/Bar").c_str());
  EXPECT_EQ(StandardFolder(2, 0, "", &one), -43);
  EXPECT_EQ(StandardFolders(0, 0, "", nullptr), -50);
}

// Gives the same bases, subfolders and error whatever domain and type are asked for, so a test
// sets the fields and sees how StandardFolders combines them.
class TestFactory : public CWFolderPathFactory {
 public:
  std::vector<std::string> bases;
  std::optional<std::vector<std::string>> subfolders;
  CWFolderError error;
  std::vector<std::string> folderForType(int, int, CWFolderError* e) const override {
    // The error is reported along with the bases, not in place of them, which lets a test have
    // both a failure status and usable folders.
    if (e) *e = error;
    return bases;
  }
  std::optional<std::vector<std::string>> subFolderForType(int, int) const override { return subfolders; }
};

TEST(StandardFolders, ThroughTheFolderPathFactory) {
  Scratch s;
  for (const char* dir : {"f1/Sounds", "f1/Vendor/Sounds", "f2/Vendor/Sounds", "f2/Other"}) fs::create_directories(s / dir);
  auto factory = std::make_shared<TestFactory>();
  factory->bases = {(s / "f1").string(), (s / "f2").string()};
  factory->subfolders = std::vector<std::string>{"", "Vendor"};
  SetCWFolderPathFactory(factory);
  std::vector<CFileRef> found;
  EXPECT_EQ(StandardFolders(0, 0, "Sounds", &found), 0);
  // Subfolders vary fastest: f1 with "" and Vendor, then f2 with the same two. The missing
  // f2/Sounds is left out, so three of the four combinations remain.
  EXPECT_EQ(paths(found), (std::vector<std::string>{(s / "f1/Sounds").string(), (s / "f1/Vendor/Sounds").string(),
                                                    (s / "f2/Vendor/Sounds").string()}));
  // No subfolder list means the bases are used directly. f2/Other is still appended while the
  // factory's -36 comes back as the status, so a nonzero status does not imply an empty list.
  factory->subfolders.reset();
  factory->error = {"OSStatus", -36};
  found.clear();
  EXPECT_EQ(StandardFolders(0, 0, "Other", &found), -36);
  EXPECT_EQ(paths(found), std::vector<std::string>{(s / "f2/Other").string()});
  // The factory outlives this test, and the fallback would stay out of use for whatever runs next.
  SetCWFolderPathFactory(nullptr);
}

TEST(MetadataSearch, QueryTexts) {
  // The last pair fixes the order of the two steps. Doubling backslashes first turns \' into \\'
  // and then into \\\'. Escaping the quote first would double the added backslash too and leave
  // the apostrophe bare.
  const struct {
    const char* name;
    const char* escaped;
  } escapes[] = {{"plain", "plain"}, {"Rock'n Roll", "Rock\\'n Roll"}, {"a\\b", "a\\\\b"},
                 {"say \"hi\"", "say \\\"hi\\\""}, {"\\'", "\\\\\\'"}};
  for (const auto& e : escapes) EXPECT_EQ(CWMetadataEscape(e.name), e.escaped) << e.name;

  // The whole text is compared, uneven spacing included, because an installed index receives
  // exactly this string. Leaving folders out adds the final content type clause.
  EXPECT_EQ(CWMetadataNameQuery("Rock'n Roll.wav", false),
            "(((kMDItemDisplayName=='Rock\\'n Roll.wav'c) || (kMDItemAlternateNames =='Rock\\'n Roll.wav'c) || "
            "(kMDItemFSName =='Rock\\'n Roll.wav'c))&& (kMDItemContentType != 'public.folder'))");
  EXPECT_EQ(CWMetadataNameQuery("Kit", true),
            "(((kMDItemDisplayName=='Kit'c) || (kMDItemAlternateNames =='Kit'c) || (kMDItemFSName =='Kit'c)))");
  EXPECT_EQ(CWMetadataRelocationQuery("Kick.wav", "wav"), "kMDItemDisplayName  == 'Kick.wav'");
  EXPECT_EQ(CWMetadataRelocationQuery("It's.klim", "klim"),
            "kMDItemDisplayName  == 'It\\'s.klim' && (kMDItemKind == 'Impulse Response' || kMDItemKind=='KLIM')");
}

// Answers by name from a table and keeps the queries it was given.
class FakeIndex : public CWMetadataIndex {
 public:
  std::map<std::string, std::vector<std::optional<std::string>>> answers;
  // run is const in the interface, so recording the query needs a mutable member.
  mutable std::vector<CWMetadataQuery> queries;
  std::vector<std::optional<std::string>> run(const CWMetadataQuery& q) const override {
    queries.push_back(q);
    // The lookup is by exact name and ignores the scopes and the folder flag. Whatever filtering
    // the tests see is therefore done by the search functions, not by the index.
    const auto it = answers.find(q.name);
    return it == answers.end() ? std::vector<std::optional<std::string>>{} : it->second;
  }
};

class MetadataSearchWithIndex : public ::testing::Test {
 protected:
  // The fixture is built anew for each test, so answers and recorded queries do not carry over.
  // TearDown restores the directory walk, which the default index test relies on.
  void SetUp() override { CWSetMetadataIndex(index); }
  void TearDown() override { CWSetMetadataIndex(nullptr); }
  std::shared_ptr<FakeIndex> index = std::make_shared<FakeIndex>();
  Scratch s;
};

TEST_F(MetadataSearchWithIndex, ResultsAreCheckedAndCountedUpToTheMaximum) {
  fs::create_directories(s / "dir/Kick.wav");
  put(s, "a/Kick.wav", "x");
  put(s, "b/Kick.wav", "x");
  // In order: a file, a result without a path, a missing file, a folder and a file. A files-only
  // search keeps the first and the last.
  index->answers["Kick.wav"] = {(s / "a/Kick.wav").string(), std::nullopt, (s / "gone/Kick.wav").string(),
                                (s / "dir/Kick.wav").string(), (s / "b/Kick.wav").string()};
  CFileRef results[5];
  const std::vector<std::string> scopes = {s.path().string()};
  // The explicit std::string matters: a bare literal would pick the const char* overload, which
  // drops the folder flag.
  EXPECT_EQ(CFileUtilSpotlightSearch(std::string("Kick.wav"), results, 5, &scopes, false), 2);
  EXPECT_STREQ(results[1].GetPath(), (s / "b/Kick.wav").c_str());
  EXPECT_EQ(index->queries.back().scopes, scopes);
  EXPECT_EQ(index->queries.back().text, CWMetadataNameQuery("Kick.wav", false));
  EXPECT_EQ(CFileUtilSpotlightSearch(std::string("Kick.wav"), results, 5, nullptr, true), 3);
  EXPECT_STREQ(results[1].GetPath(), (s / "dir/Kick.wav").c_str());
  // The maximum cuts the index's list before the checks: the first two entries are a/Kick.wav and
  // the one without a path, so one is left although b/Kick.wav would qualify.
  EXPECT_EQ(CFileUtilSpotlightSearch(std::string("Kick.wav"), results, 2, nullptr, false), 1)
      << "skipped results are not replaced by later ones";

  const std::size_t asked = index->queries.size();
  CFileRef untouched[1];
  EXPECT_EQ(CFileUtilSpotlightSearch(std::string("Kick.wav"), untouched, 0, nullptr, false), 0);
  EXPECT_FALSE(untouched[0].IsValid());
  EXPECT_EQ(index->queries.size(), asked);
  EXPECT_EQ(CFileUtilSpotlightSearch(std::string(""), results, 5, nullptr, false), 0);

  // The wrappers search files only, whatever their flag.
  EXPECT_EQ(CFileUtilSpotlightSearch("Kick.wav", results, 5, nullptr, true), 2);
  EXPECT_FALSE(index->queries.back().includeFolders);
  // Two results come back although b/Kick.wav is outside the folder: the folder is handed to the
  // index as a scope and the results are not checked against it again.
  EXPECT_EQ(CFileUtilSpotlightSearch(std::string("Kick.wav"), results, 5, folder(s / "a"), true), 2);
  EXPECT_EQ(index->queries.back().scopes, std::vector<std::string>{(s / "a").string()});
  EXPECT_EQ(CFileUtilSpotlightSearch(std::string("Kick.wav"), results, 5, folder(s / "none"), false), 0);
  EXPECT_EQ(CFileUtilSpotlightSearch(static_cast<const char*>(nullptr), results, 5, nullptr, false), 0);
}

TEST_F(MetadataSearchWithIndex, RelocationPicksTheClosestFolder) {
  put(s, "b/Bass/Kick.wav", "x");
  put(s, "a/Old Drums/Kick.wav", "x");
  put(s, "t/.Trash/Drums/Kick.wav", "x");
  // The trashed copy matches the missing folder name Drums exactly and comes first, so it would
  // win if trash were not passed over. Of the rest, "Old Drums" contains "Drums" and "Bass" does
  // not.
  index->answers["Kick.wav"] = {(s / "t/.Trash/Drums/Kick.wav").string(), (s / "b/Bass/Kick.wav").string(),
                                (s / "a/Old Drums/Kick.wav").string()};
  CFileRef missing = file("/Volumes/Gone/Drums/Kick.wav");
  ASSERT_TRUE(TrySpotlight(missing));
  EXPECT_STREQ(missing.GetPath(), (s / "a/Old Drums/Kick.wav").c_str());
  EXPECT_EQ(index->queries.back().text, "kMDItemDisplayName  == 'Kick.wav'");

  // A lone result is taken without comparing folders, and even its file name may differ from the
  // missing one.
  index->answers["One.wav"] = {(s / "b/Bass/Kick.wav").string()};
  CFileRef one = file("/x/One.wav");
  ASSERT_TRUE(TrySpotlight(one));
  EXPECT_STREQ(one.GetPath(), (s / "b/Bass/Kick.wav").c_str());
  // When no folder name fits, candidates are dropped until one is left.
  index->answers["Two.wav"] = {(s / "b/Bass/Kick.wav").string(), (s / "a/Old Drums/Kick.wav").string()};
  CFileRef two = file("/x/q/Two.wav");
  ASSERT_TRUE(TrySpotlight(two));
  EXPECT_STREQ(two.GetPath(), (s / "a/Old Drums/Kick.wav").c_str());
  // A result without a path ends the list.
  index->answers["Cut.wav"] = {std::nullopt, (s / "b/Bass/Kick.wav").string()};
  CFileRef cut = file("/x/Cut.wav");
  EXPECT_FALSE(TrySpotlight(cut));
  EXPECT_STREQ(cut.GetPath(), "/x/Cut.wav");
  CFileRef none;
  EXPECT_FALSE(TrySpotlight(none));
}

TEST_F(MetadataSearchWithIndex, NamesOfUnknownEncoding) {
  put(s, "mac/Café.wav", "x");
  put(s, "utf/été.wav", "x");
  put(s, "win/Ã©tÃ©.wav", "x");
  index->answers["Café.wav"] = {(s / "mac/Café.wav").string()};
  CFileRef results[3];
  // Byte 0x8E is é in Mac Roman, so the first reading already gives the name in the table.
  EXPECT_EQ(CFileUtilSpotlightSearchForHFSFileName("Caf\x8E.wav", results, 3, nullptr, true), 1);
  EXPECT_STREQ(results[0].GetPath(), (s / "mac/Café.wav").c_str());

  // UTF-8 bytes read as Mac Roman find nothing; the other readings are tried in turn.
  index->answers["été.wav"] = {(s / "utf/été.wav").string()};
  index->answers["Ã©tÃ©.wav"] = {(s / "win/Ã©tÃ©.wav").string(), (s / "utf/été.wav").string()};
  index->queries.clear();
  // The Latin reading returns both files and the UTF-8 reading returns utf/été.wav again. The
  // maximum of 3 leaves room for a repeat, so a count of 2 shows that duplicates are dropped.
  EXPECT_EQ(CFileUtilSpotlightSearchForHFSFileName("\xC3\xA9t\xC3\xA9.wav", results, 3, nullptr, false), 2);
  EXPECT_STREQ(results[0].GetPath(), (s / "win/Ã©tÃ©.wav").c_str());
  EXPECT_STREQ(results[1].GetPath(), (s / "utf/été.wav").c_str()) << "each file once";
  EXPECT_EQ(index->queries.front().name, "\u221A\u00A9t\u221A\u00A9.wav") << "Mac Roman first";
  for (const auto& q : index->queries) EXPECT_FALSE(q.includeFolders);

  index->queries.clear();
  EXPECT_EQ(CFileUtilSpotlightSearchForHFSFileName("\xC3\xA9t\xC3\xA9.wav", results, 1, nullptr, false), 1);
  const std::size_t asked = index->queries.size();
  EXPECT_EQ(CFileUtilSpotlightSearchForHFSFileName("\xC3\xA9t\xC3\xA9.wav", results, 0, nullptr, false), 0);
  EXPECT_EQ(index->queries.size(), asked) << "maximum 0 asks nothing";
}

TEST(MetadataSearch, TheDefaultIndexWalksItsScopes) {
  Scratch s;
  put(s, "x/KICK.wav", "x");
  put(s, "x/.hidden/Kick.wav", "x");
  fs::create_directories(s / "x/y/kick.wav");
  CFileRef results[4];
  const std::vector<std::string> scopes = {s.path().string()};
  // The capitals in KICK.wav do not matter, the copy in .hidden is not seen, and the folder named
  // kick.wav counts only once folders are included, which makes 2 below.
  EXPECT_EQ(CFileUtilSpotlightSearch(std::string("Kick.wav"), results, 4, &scopes, false), 1);
  EXPECT_STREQ(results[0].GetPath(), (s / "x/KICK.wav").c_str());
  EXPECT_EQ(CFileUtilSpotlightSearch(std::string("Kick.wav"), results, 4, &scopes, true), 2);
  // With null scopes the walk starts from these folders, so only the folder inside x/y is in reach
  // and the count falls from 2 to 1.
  ScopedHostFolders folders([&](CFileUtilHostFolders& f) { f.metadataScopes = {(s / "x/y").string()}; });
  EXPECT_EQ(CFileUtilSpotlightSearch(std::string("Kick.wav"), results, 4, nullptr, true), 1);
}

}  // namespace
