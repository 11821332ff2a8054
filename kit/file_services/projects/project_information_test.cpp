/*
 * Exercises the project bundle on disk: where its variant, media and document folders lie, how
 * ProjectInformation.plist is read, upgraded and rewritten, and what each variant's MetaData.plist
 * yields. Apart from the name conversions, which need only path strings, the tests build bundles
 * below a Scratch folder and write the property lists by hand. They then go through the static
 * helpers or an object from initWithProjectURL, and compare both the answers and what is left on
 * disk. Several checks depend on order, because an object keeps metadata it has read and a later
 * step relies on files an earlier step made or removed.
 */
#include "kit/file_services/projects/project_information.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "kit/file_services/testing/projects.h"
#include "tb/files.h"
#include "tb/process.h"

namespace fs = std::filesystem;
using namespace kit;
using namespace kit::project_testing;
using kit::projects::ProjectInformation;
using kit::projects::URLSet;

namespace {

// Keeps the set's own iteration order, so the expected lists in the tests must be written in that
// order too. Entries the set has merged appear once. Each entry is dereferenced, so the set must
// hold no null.
std::vector<std::string> paths(const URLSet& set) {
  std::vector<std::string> out;
  for (const UrlRef& u : set) out.push_back(u->file_system_path());
  return out;
}

// A variant can live below Alternatives, Variations or Variants. The bundle starts without an
// Alternatives folder, so a result that names it can only be the default place for a variant that
// was not found.
TEST(ProjectLayout, VariantFoldersAndTheirFallbacks) {
  Scratch s;
  const fs::path song = s / "Song.kadrox";
  fs::create_directories(song / "Variants/002");
  fs::create_directories(song / "Variations/005");
  fs::create_directories(song / "Variants/005");
  struct Case {
    std::uint32_t index;
    bool acceptMissing;
    const char* expected;  // below the bundle; null for none
  };
  // Indexes are padded to three digits but not cut, so 7 gives 007 and 1234 stays 1234. Variant 2
  // is found in Variants whether or not a missing one is accepted. Variant 5 exists in both
  // Variations and Variants, and Variations wins. Variant 3 exists nowhere, so it gives no path,
  // or the Alternatives path when missing folders are accepted.
  const Case cases[] = {
      {7, true, "Alternatives/007"},   {1234, true, "Alternatives/1234"}, {0, true, "Alternatives/000"},
      {2, false, "Variants/002"},      {2, true, "Variants/002"},         {5, false, "Variations/005"},
      {3, false, nullptr},             {3, true, "Alternatives/003"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + (c.acceptMissing ? " accept" : ""));
    const auto path = ProjectInformation::pathForVariant(c.index, url(song), c.acceptMissing);
    if (!c.expected) {
      EXPECT_FALSE(path.has_value());
      // Asking for the base URL without creating must agree with the path lookup: no folder found
      // means a null URL.
      EXPECT_EQ(ProjectInformation::variantBaseURLForBundleURL(url(song), c.index, false), nullptr);
      continue;
    }
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, (song / c.expected).string());
  }
  EXPECT_FALSE(fs::exists(song / "Alternatives")) << "looking creates nothing";

  // Creating makes the variant folder and nothing inside it.
  const UrlRef backups = ProjectInformation::backupsBaseURLForBundleURL(url(song), 9, true);
  EXPECT_EQ(path_of(backups), (song / "Alternatives/009/Project File Backups").string());
  EXPECT_TRUE(fs::is_directory(song / "Alternatives/009"));
  EXPECT_FALSE(fs::exists(song / "Alternatives/009/Project File Backups"));
  // Alternatives exists by now, because variant 9 was just created in it, yet variant 2 still
  // resolves to Variants. The folder is chosen for each variant and not once for the whole bundle.
  EXPECT_EQ(path_of(ProjectInformation::metaDataURLForBundleURL(url(song), 2, false)),
            (song / "Variants/002/MetaData.plist").string());

  // A missing bundle has no document, even when creating is asked.
  const fs::path missing = s / "Missing.kadrox";
  EXPECT_EQ(ProjectInformation::projectInformationURLForBundleURL(url(missing), true), nullptr);
  EXPECT_EQ(ProjectInformation::mediaURLForBundleURL(url(missing), true), nullptr);
  EXPECT_FALSE(fs::exists(missing));
  // A null bundle URL gives null even though creating is asked and index 0 is otherwise valid.
  EXPECT_EQ(ProjectInformation::variantBaseURLForBundleURL(nullptr, 0, true), nullptr);
  // The same call that failed for the missing bundle makes the Resources folder here, because this
  // bundle exists. The setup above made only variant folders, so Resources can come from nowhere
  // else.
  EXPECT_EQ(path_of(ProjectInformation::projectInformationURLForBundleURL(url(song), true)),
            (song / "Resources/ProjectInformation.plist").string());
  EXPECT_TRUE(fs::is_directory(song / "Resources"));
}

TEST(ProjectInformationDocument, DisplayNamesAndTokens) {
  struct Case {
    const char* bundle;
    const char* display;
  };
  // The two project extensions are dropped whatever their case, and other extensions stay. Only
  // the last extension counts, so Take.brim.zip keeps its whole name. A bundle called just .kadrox
  // has an empty display name, a case used again below.
  const Case cases[] = {{"Song.kadrox", "Song"}, {"Demo.BRIM", "Demo"},    {"Demo.other", "Demo.other"},
                        {"My.KadroX", "My"},     {"Take.brim.zip", "Take.brim.zip"}, {".kadrox", ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(ProjectInformation::projectDisplayNameWithoutExtension(Url::from_path("/p/" + std::string(c.bundle), true)),
              c.display)
        << c.bundle;
  }
  // Entry 1 holds the project name twice, to show that each occurrence is replaced and not just
  // the first. Entry 3 is a number and must pass through both conversions unchanged.
  const Dict names = dict({{"0", "Song"}, {"1", "Song 2 (Song)"}, {"2", "Other"}, {"3", 7}});
  const Dict tokens = ProjectInformation::convertNamesToTokenBased(&names, url("/p/Song.kadrox"));
  EXPECT_EQ(tokens, dict({{"0", "{PROJECT_NAME}"}, {"1", "{PROJECT_NAME} 2 ({PROJECT_NAME})"}, {"2", "Other"}, {"3", 7}}));
  // Tokens are filled from the bundle passed in, not from the one they were made with:
  // "{PROJECT_NAME} 2 ({PROJECT_NAME})" read for Tune.kadrox becomes "Tune 2 (Tune)".
  EXPECT_EQ(ProjectInformation::convertNamesFromTokenBased(&tokens, url("/p/Tune.kadrox")),
            dict({{"0", "Tune"}, {"1", "Tune 2 (Tune)"}, {"2", "Other"}, {"3", 7}}));
  // An empty display name replaces nothing (and does not loop).
  EXPECT_EQ(ProjectInformation::convertNamesToTokenBased(&names, url("/p/.kadrox")), names);
  // A null dictionary counts as having no names and gives an empty result.
  EXPECT_TRUE(ProjectInformation::convertNamesToTokenBased(nullptr, url("/p/Song.kadrox")).empty());
}

TEST(ProjectInformationDocument, ReadsEachVersion) {
  Scratch s;
  struct Case {
    const char* label;
    Dict stored;
    Dict expectedNames;
    std::optional<Dict> expectedTokens;  // none: the key stays absent
    std::optional<double> expectedVersion;
  };
  // Without a BundleVersion the names are passed on as stored, with no token names added. Version
  // 1 gains them, "Song 2" becoming "{PROJECT_NAME} 2", and reports version 2. In version 2 the
  // token names are the source and VariantNames is rebuilt from them, so the stored "Old 2" is
  // ignored. When version 2 lacks token names, the result is an empty dictionary rather than "Old
  // 2".
  const Case cases[] = {
      {"version 0", dict({{"VariantNames", dict({{"0", "Song 2"}})}}), dict({{"0", "Song 2"}}), std::nullopt,
       std::nullopt},
      {"version 1", dict({{"BundleVersion", 1}, {"VariantNames", dict({{"0", "Song 2"}})}}), dict({{"0", "Song 2"}}),
       dict({{"0", "{PROJECT_NAME} 2"}}), 2.0},
      {"version 2", dict({{"BundleVersion", 2.0}, {"VariantNames", dict({{"0", "Old 2"}})},
                          {"VariantNamesV2", dict({{"0", "{PROJECT_NAME} 2"}})}}),
       dict({{"0", "Song 2"}}), dict({{"0", "{PROJECT_NAME} 2"}}), 2.0},
      {"version 2 without token names", dict({{"BundleVersion", 2}, {"VariantNames", dict({{"0", "Old 2"}})}}), Dict{},
       std::nullopt, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The label gives each case a folder of its own, while the bundle is called Song every time so
    // that the token resolves to the same name.
    const fs::path song = s / c.label / "Song.kadrox";
    const fs::path document = song / "Resources/ProjectInformation.plist";
    write_plist(document, c.stored);
    const std::string before = read_bytes(document);
    const auto info = ProjectInformation::infoDictionaryFromProjectBundleURL(url(song));
    ASSERT_TRUE(info.has_value());
    ASSERT_NE(info->find("VariantNames"), nullptr);
    EXPECT_EQ(*info->find("VariantNames")->as_dict(), c.expectedNames);
    const Value* tokens = info->find("VariantNamesV2");
    if (c.expectedTokens) {
      ASSERT_NE(tokens, nullptr);
      EXPECT_EQ(*tokens->as_dict(), *c.expectedTokens);
    } else {
      EXPECT_EQ(tokens, nullptr);
    }
    const Value* version = info->find("BundleVersion");
    if (c.expectedVersion) {
      ASSERT_NE(version, nullptr);
      EXPECT_EQ(version->as_double(), c.expectedVersion);
    }
    EXPECT_EQ(read_bytes(document), before) << "reading writes nothing";
  }
  EXPECT_FALSE(ProjectInformation::infoDictionaryFromProjectBundleURL(url(s / "None.kadrox")).has_value());
  write_at(s / "Bad.kadrox/Resources/ProjectInformation.plist", "not a property list");
  EXPECT_FALSE(ProjectInformation::initWithProjectURL(url(s / "Bad.kadrox")).has_value());
  // This file parses, but its root is an array and not a dictionary. It must be refused just like
  // the unparsable file before it.
  write_plist(s / "List.kadrox/Resources/ProjectInformation.plist", Value(Value::Array{1, 2}));
  EXPECT_FALSE(ProjectInformation::initWithProjectURL(url(s / "List.kadrox")).has_value());
}

TEST(ProjectInformationDocument, VariantNamesFollowARenamedBundle) {
  Scratch s;
  fs::create_directories(s / "Song.kadrox");
  // These names are written while the bundle is still called Song, so "Song 2" is stored in token
  // form as "{PROJECT_NAME} 2". After the folder is renamed, the same entry reads as "Tune 2".
  const Dict info = dict({{"VariantNames", dict({{"0", "Song"}, {"1", "Song 2"}})}, {"ActiveVariant", 1}});
  ASSERT_TRUE(ProjectInformation::writeInfoDictionaryToProjectBundleURL(info, url(s / "Song.kadrox"), nullptr));
  fs::rename(s / "Song.kadrox", s / "Tune.kadrox");
  auto project = ProjectInformation::initWithProjectURL(url(s / "Tune.kadrox"));
  ASSERT_TRUE(project.has_value());
  EXPECT_EQ(project->variationNameForIndex(1), "Tune 2");
  EXPECT_EQ(project->variationNameForIndex(0), "Tune");
  EXPECT_EQ(project->lastActiveVariation(), 1);

  // A rename through the object is written and read back.
  ASSERT_TRUE(project->setVariationName("Tune live", 1));
  ASSERT_TRUE(project->writeToProjectURL(url(s / "Tune.kadrox")));
  EXPECT_EQ(ProjectInformation::initWithProjectURL(url(s / "Tune.kadrox"))->variationNameForIndex(1), "Tune live");
  // Nothing is written where there is no bundle.
  EXPECT_FALSE(project->writeToProjectURL(url(s / "Gone.kadrox")));
  EXPECT_FALSE(fs::exists(s / "Gone.kadrox"));
}

TEST(ProjectInformationDocument, WrittenDocumentIsABinaryListOthersCanRead) {
  Scratch s;
  const fs::path song = s / "Song.kadrox";
  const fs::path document = song / "Resources/ProjectInformation.plist";
  // The old document carries a key the new dictionary lacks. The script's last line prints False
  // for it, which shows that writing replaces the document and does not merge into it.
  write_plist(document, dict({{"Old", true}}));
  const auto before = tb::files::file_stamp(document);
  const Dict info = dict({{"VariantNames", dict({{"0", "Song 2"}})},
                          {"ExternalRecordPath", "/rec"},
                          {"Custom", dict({{"depth", Value::Array{1, 2.5}}})}});
  ASSERT_TRUE(ProjectInformation::writeInfoDictionaryToProjectBundleURL(info, url(song), nullptr));
  EXPECT_EQ(read_bytes(document).substr(0, 8), "bplist00");
  EXPECT_NE(before->inode, tb::files::file_stamp(document)->inode) << "replaced through a rename";
  // A write that goes through a second file must not leave that file behind, so the folder may
  // hold just the document.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(song / "Resources")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"ProjectInformation.plist"});

  // Python's plistlib serves as an independent reader. The type of BundleVersion is printed
  // because it must be stored as a real number: an integer would print "int 2". LastSavedFrom is
  // only tested for being filled and containing a space, since its text is not fixed here.
  const std::string script = R"(
import plistlib, sys
with open(sys.argv[1], 'rb') as f:
    raw = f.read()
d = plistlib.loads(raw)
assert raw.startswith(b'bplist00')
v = d['BundleVersion']
print(type(v).__name__, v)
print(d['LastSavedFrom'] != '' and ' ' in d['LastSavedFrom'])
print(d['VariantNames'], d['VariantNamesV2'])
print(d['ExternalRecordPath'], d['Custom'])
print('Old' in d)
)";
  tb::process::Params p;
  p.argv = {"/usr/bin/python3", "-c", script, document.string()};
  p.stdout_mode = tb::process::Stdio::Capture;
  const auto result = tb::process::run(p);
  // A list that does not parse, a missing key or a failed assert in the script ends Python with a
  // non-zero status, so the output is compared only after a clean exit.
  ASSERT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.stdout_text,
            "float 2.0\nTrue\n{'0': 'Song 2'} {'0': '{PROJECT_NAME} 2'}\n/rec {'depth': [1, 2.5]}\nFalse\n");

  // A dictionary that cannot be serialised leaves the document as it was and says why.
  const std::string written = read_bytes(document);
  CWError error;
  // An empty Value has no property list form, so serialising fails before the document is touched.
  EXPECT_FALSE(ProjectInformation::writeInfoDictionaryToProjectBundleURL(dict({{"bad", Value()}}), url(song), &error));
  EXPECT_EQ(error.domain, kCWCocoaErrorDomain);
  EXPECT_EQ(error.code, projects::kCWCocoaPropertyListWriteInvalidError);
  EXPECT_EQ(read_bytes(document), written);
}

TEST(ProjectVariants, NamesIndexesAndRenames) {
  Scratch s;
  const fs::path song = s / "Song.kadrox";
  // The keys are out of order and include 10 so that numeric sorting shows: sorted as text, "10"
  // would come before "2".
  write_plist(song / "Resources/ProjectInformation.plist",
              dict({{"BundleVersion", 2.0},
                    {"VariantNamesV2", dict({{"2", "B"}, {"10", "C"}, {"1", "A"}})},
                    {"HasProjectFolder", true}}));
  auto project = ProjectInformation::initWithProjectURL(url(song));
  ASSERT_TRUE(project.has_value());
  EXPECT_EQ(project->variationIndexesSorted(), (std::vector<std::string>{"1", "2", "10"}));
  EXPECT_EQ(project->variationIndexes(), (std::set<long>{1, 2, 10}));
  EXPECT_TRUE(project->hasProjectFolder());
  // The document has no ActiveVariant, and the answer is then 0, even though no variant 0 is named
  // here.
  EXPECT_EQ(project->lastActiveVariation(), 0);

  const Dict before = *project->alternativeNames();
  EXPECT_FALSE(project->setVariationName("New", 4)) << "an unnamed index is not added";
  EXPECT_EQ(*project->alternativeNames(), before);
  // Setting no name is accepted for a known index, and the variant then goes by the project's
  // display name, "Song".
  EXPECT_TRUE(project->setVariationName(std::nullopt, 2));
  EXPECT_EQ(project->variationNameForIndex(2), "Song");
  EXPECT_TRUE(project->removeInformationForVariationIndex(10));
  // The entry is gone after the first removal, so a second one reports false.
  EXPECT_FALSE(project->removeInformationForVariationIndex(10));
  EXPECT_EQ(project->variationNameForIndex(10), std::nullopt);
  EXPECT_EQ(project->variationIndexesSorted(), (std::vector<std::string>{"1", "2"}));
}

TEST(ProjectMetadata, SongFactsWithFallbackActiveVariantAndCache) {
  Scratch s;
  const fs::path song = s / "Song.kadrox";
  // Variant 3 is stored as active, so the index -1 used below must lead to it.
  write_plist(song / "Resources/ProjectInformation.plist",
              dict({{"VariantNames", dict({{"0", "a"}, {"3", "b"}})}, {"ActiveVariant", 3}}));
  write_plist(song / "Alternatives/000/MetaData.plist",
              dict({{"SampleRate", 44100}, {"BeatsPerMinute", 91.5}, {"SongKey", "A"}, {"HasGrid", true},
                    {"SongSignatureNumerator", 7}, {"Version", 12}}));
  // Only the parked copy an interrupted exchange left.
  write_plist(song / "Alternatives/003/MetaData.bak", dict({{"SampleRate", 48000}, {"Version", 4}}));
  fs::create_directories(song / "Alternatives/004");
  write_at(song / "Alternatives/004/MetaData.plist", "garbage");

  auto project = ProjectInformation::initWithProjectURL(url(song));
  ASSERT_TRUE(project.has_value());
  EXPECT_EQ(project->sampleRate(0), 44100u);
  EXPECT_EQ(project->sampleRate(-1), 48000u) << "the active variant, read from MetaData.bak";
  EXPECT_EQ(project->sampleRate(3), 48000u);
  EXPECT_FLOAT_EQ(project->beatsPerMinute(0), 91.5f);
  EXPECT_EQ(project->songKeyAsNonLocalizedString(0), "A");
  // Variant 3's metadata has no song key, which reads as no value. A missing flag reads as false
  // instead, as isTimeCodeBased does below for variant 0.
  EXPECT_EQ(project->songKeyAsNonLocalizedString(3), std::nullopt);
  EXPECT_TRUE(project->hasGrid(0));
  EXPECT_FALSE(project->isTimeCodeBased(0));
  EXPECT_EQ(project->timeSignatureNumerator(0), 7);
  EXPECT_EQ(project->sampleRate(4), 0u) << "unparsable";
  EXPECT_EQ(project->sampleRate(9), 0u) << "missing";
  // Variant 0 stores version 12 and variant 3 stores 4, and the highest wins.
  EXPECT_EQ(project->maxMetaDataVersionOfAnyVariant(), 12);
  // The two entries are variants 0 and 3. The request for -1 shares the entry of variant 3, and
  // the unparsable 4 and the missing 9 add none.
  EXPECT_EQ(project->metaDataPerVariant().size(), 2u) << "failed reads are not cached";

  // Once read, a variant's metadata stays as first read.
  fs::remove(song / "Alternatives/000/MetaData.plist");
  // The file is gone, so 44100 can only come from the copy kept by the object.
  EXPECT_EQ(project->sampleRate(0), 44100u);
}

TEST(ProjectUsedFiles, StoredPathsLandInTheOwnBundleOrProjectFolder) {
  Scratch s;
  const fs::path folder = s / "Projects";
  const fs::path song = folder / "Song.kadrox";
  // Four stored audio paths give three files. The path inside another bundle is cut after its
  // Media folder and moved to this one, whatever the case of that bundle's extension. The two
  // spellings of y.wav, with and without Media, name one file. The path outside a bundle stays
  // absolute.
  const Dict metadata0 = dict({{"AudioFiles", Value::Array{"/Old/Place/Other.KADROX/Media/Audio Files/x.wav",
                                                            "Audio Files/y.wav", "Media/Audio Files/y.wav",
                                                            "/Elsewhere/z.wav"}},
                                {"PlaybackFiles", Value::Array{"Playback/p.wav"}},
                                {"VideoFiles", Value::Array{"Movie Files/v0.mov"}}});
  write_plist(song / "Alternatives/000/MetaData.plist", metadata0);
  write_plist(song / "Alternatives/002/MetaData.plist",
              dict({{"VideoFiles", Value::Array{"Movie Files/v2.mov"}}, {"ImpulsResponsesFiles", Value::Array{"r.wav"}}}));
  // Both passes use the same metadata and differ only in HasProjectFolder, so the flag alone must
  // move the expected paths.
  for (bool projectFolder : {false, true}) {
    SCOPED_TRACE(projectFolder ? "project folder" : "media in the bundle");
    write_plist(song / "Resources/ProjectInformation.plist",
                dict({{"VariantNames", dict({{"0", "a"}, {"2", "b"}})}, {"HasProjectFolder", projectFolder}}));
    // A new object is needed for each pass, because the document has just been rewritten and an
    // object holds what it loaded.
    auto project = ProjectInformation::initWithProjectURL(url(song));
    ASSERT_TRUE(project.has_value());
    // With a project folder the media lie beside the bundle, as in Projects/Audio Files/x.wav.
    // Without one they lie inside it, as in Song.kadrox/Media/Audio Files/x.wav. None of these
    // media files is created, so the lists come from the stored paths alone.
    const fs::path media = projectFolder ? folder : song / "Media";
    EXPECT_EQ(paths(project->audioFilesUsedByVariantIndex(0)),
              (std::vector<std::string>{"/Elsewhere/z.wav", (media / "Audio Files/x.wav").string(),
                                        (media / "Audio Files/y.wav").string()}));
    EXPECT_EQ(paths(project->videoFilesUsedByAnyVariant()),
              (std::vector<std::string>{(media / "Movie Files/v0.mov").string(), (media / "Movie Files/v2.mov").string()}));
    // Playback paths are returned as stored, relative, and are not resolved against either media
    // place.
    EXPECT_EQ(project->relativePlaybackFilepathsUsedByVariantIndex(0), std::set<std::string>{"Playback/p.wav"});
    const auto all = paths(project->allUsedFilesByAnyVariant());
    EXPECT_EQ(all.size(), 6u) << "three audio files, two videos, one impulse response; playback is left out";
    EXPECT_EQ(std::count(all.begin(), all.end(), (media / "Playback/p.wav").string()), 0);
  }
}

}  // namespace
