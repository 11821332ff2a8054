/*
 * Checks the path classifier, the content identifier and the desktop folder factory, chiefly with
 * tables of inputs and expected answers. A path is classified first, and the identifier then goes
 * on from the classifier's own iterator, so the expected remainder of the path shows how far each
 * stage moved. The folder test works on process-wide state instead: it replaces the host folders
 * through a scoped object and sets the global flags by hand, which it has to undo before other
 * tests run.
 */
#include "kit/file_services/projects/content_paths.h"

#include <gtest/gtest.h>

#include "kit/file_services/testing/host.h"

namespace {

TEST(PathClassifier, WhereAPathLies) {
  // The expected location, layout and domain are written as the plain numbers of the header's
  // enumerators. For example, 6, 8, 0 stands for kCWLocationDocuments, kCWLayoutProject and
  // kCWDomainNone, so renumbering an enumerator means changing these rows too.
  struct Case {
    const char* path;
    std::uint32_t location;
    std::int32_t layout, domain;
    CadowareID app;
    const char* bundle;
    const char* rest;  // the path after the classifier's offset
    bool foundBySearch = false;
  };
  // Several rows differ in one detail to pin down one rule. The two kadro10 containers differ in
  // the "Q8MRT2XK5D~" prefix, without which no application is recognised and the layout stays 0.
  // An unrecognised path such as "/library/Audio/x" keeps offset 0, so its whole text is the rest.
  const Case cases[] = {
      {"/Applications/Kadro Pro.app/Contents/Resources/Patches/x", 1, 1, 1, kCadowareKadro, "", "/Patches/x"},
      {"/Applications/Tune Jotter.app/Contents/Resources", 1, 1, 1, kCadowareTuneJotter, "", ""},
      {"/Applications/Other.app/Contents/Resources/a", 1, 1, 1, kCadowareNone, "", "/a"},
      {"/Users/ann/Library/Mobile Documents/Q8MRT2XK5D~com~vorel~kadro10/Documents/Song.kadrox/Media", 6, 8, 0,
       kCadowareKadro, "Song.kadrox", "/Media"},
      {"/Users/ann/Library/Mobile Documents/com~vorel~kadro10/Documents/x", 6, 0, 0, kCadowareNone, "", "/x"},
      {"/Users/ann/Library/Mobile Documents/com~vorel~CloudDocs/Songs/x.wav", 8, 0, 0, kCadowareNone, "",
       "/Songs/x.wav"},
      // A "brim" project is the mobile application's in a mobile layout.
      {"/var/mobile/Containers/Data/Application/ABC/Documents/Song.brim/Media", 6, 8, 0, kCadowareMobileBrimfolder,
       "Song.brim", "/Media"},
      {"/Users/ann/Music/Song.brim/Media", 7, 8, 3, kCadowareBrimfolder, "Song.brim", "/Media"},
      {"/Users/ann/Music/Audio Cadowares/Patches", 7, 4, 3, kCadowareNone, "", "/Patches"},
      // The walk past the first component finds the Library on another disk.
      {"/Volumes/Disk/Library/Audio/Loops/x", 5, 3, 2, kCadowareNone, "", "/Loops/x", true},
      {"/Library/Audio/Impulse Responses", 5, 3, 2, kCadowareNone, "", "/Impulse Responses"},
      {"/library/Audio/x", 0, 0, 0, kCadowareNone, "", "/library/Audio/x"},  // names are case-sensitive
      {"/Library/Application Support/com.vorel.cadowares.content/Samples/Kit", 4, 6, 2, kCadowareNone, "",
       "/Samples/Kit"},
      {"/Library/Application Support/Kadro/Patches/x", 4, 4, 2, kCadowareKadro, "", "/Patches/x"},
      {"/Users/ann/Library/Application Support/Brimfolder/Instrument Library/Sampler", 4, 5, 3,
       kCadowareBrimfolder, "", "/Sampler"},
      {"/Library/Kadro Sound Library.bundle/Samples/x", 3, 6, 2, kCadowareNone, "", "/Samples/x", true},
      {"/Library/Application Support/Zendel Audio/Quintor/Presets/User/x", 4, 7, 3, kCadowareNone, "",
       "/Quintor/Presets/User/x"},
      {"/Users/ann/Projects/Tool.framework/Versions/A/Resources/x", 2, 1, 0, kCadowareNone, "Tool.framework", "/x"},
      {"/Users/ann/Kadro Sharing/Documents/x", 9, 0, 0, kCadowareMobileKadro, "", "/Documents/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CWPathClassifier classifier;
    const long offset = classifier.classify(c.path);
    EXPECT_EQ(classifier.location, c.location);
    EXPECT_EQ(classifier.contentLayout, c.layout);
    EXPECT_EQ(classifier.domain, c.domain);
    EXPECT_EQ(classifier.appID, c.app);
    EXPECT_EQ(classifier.bundleName, c.bundle);
    // An offset equal to the path's length gives an empty rest, as for "Tune
    // Jotter.app/Contents/Resources", while a larger one would make substr throw. The rest begins
    // with its "/" because the offset stops before the separator; nextComponentPos is the call
    // that skips it.
    EXPECT_EQ(std::string(c.path).substr(static_cast<std::size_t>(offset)), c.rest);
    EXPECT_EQ(classifier.foundBySearch, c.foundBySearch);
    // A copy carries on from the same place in its own path.
    const CWPathClassifier copy = classifier;
    EXPECT_EQ(copy.position(), offset);
    EXPECT_EQ(copy.nextComponentPos(), classifier.nextComponentPos());
  }
}

TEST(PathClassifier, NamesAndPrefixes) {
  // The prefix must stand at the very start: the next two lines drop it and then put an "x" before
  // it, and both must give no application.
  EXPECT_EQ(CWPathClassifier::identifyCadowareCloudContainer("Q8MRT2XK5D~com~vorel~liveplate3"), kCadowareLiveplate);
  EXPECT_EQ(CWPathClassifier::identifyCadowareCloudContainer("com~vorel~liveplate3"), kCadowareNone);
  EXPECT_EQ(CWPathClassifier::identifyCadowareCloudContainer("xQ8MRT2XK5D~com~vorel~liveplate3"), kCadowareNone);
  EXPECT_EQ(CWPathClassifier::identifyCadoware("Liveplate 3.app"), kCadowareLiveplate);
  // The table's name alone is not enough; the ".app" extension is part of the match.
  EXPECT_EQ(CWPathClassifier::identifyCadoware("Liveplate 3"), kCadowareNone);
  EXPECT_EQ(CWPathClassifier::identifyCadowareBundleID("com.vorel.tunejotter"), kCadowareTuneJotter);
  EXPECT_EQ(CWPathClassifier::identifyCadowareBundleID(""), kCadowareNone);

  // Starts as an application that neither call below should answer, so a call that leaves its
  // output untouched is noticed.
  CadowareID app = kCadowareKadro;
  // Offset 11 is the "/" in front of "b.brim": "/a" takes 0 to 1 and "/Set.gala" takes 2 to 10.
  // The later component wins because the extension order counts before the position in the path.
  EXPECT_EQ(CWPathClassifier::isInCadowareProjectBundle("/a/Set.gala/b.brim/c", app), 11);
  EXPECT_EQ(app, kCadowareBrimfolder) << "brim is looked for before gala";
  EXPECT_EQ(CWPathClassifier::isInCadowareProjectBundle("", app), -1);
  EXPECT_EQ(app, kCadowareNone);

  // Offsets count the separators after the prefix: "KADRO_CONTENT" has 13 characters and two
  // slashes follow, giving 15. "Quintor2/Samples" ends right after its prefix, so 16 is the length
  // of the text. A prefix has to be a whole component, hence the miss for "KADRO_CONTENTS", and
  // "Quintor" counts only with one of its three known subfolders.
  const std::tuple<const char*, long, CWSearchPrefix> prefixes[] = {
      {"KADRO_CONTENT//Sub/x", 15, kCWSearchPrefixContentRoot},
      {"#Root/a", 6, kCWSearchPrefixRoot},
      {"Quintor/Presets/x", 16, kCWSearchPrefixSynthPresets},
      {"Quintor2/Samples", 16, kCWSearchPrefixSynthSamples},
      {"Quintor/Libraries/", 18, kCWSearchPrefixSynthLibraries},
      {"Quintor/Other/x", 0, kCWSearchPrefixNone},
      {"KADRO_CONTENTS/x", 0, kCWSearchPrefixNone},
      {"", 0, kCWSearchPrefixNone},
  };
  for (const auto& [path, offset, prefix] : prefixes) {
    // Preset to a real prefix so that the rows without a match prove the output is reset to none.
    CWSearchPrefix got = kCWSearchPrefixRoot;
    EXPECT_EQ(CWPathClassifier::hasCadowareSearchPrefix(path, got), offset) << path;
    EXPECT_EQ(got, prefix) << path;
  }
}

TEST(ContentIdentifier, KindsByLayout) {
  // The third value shows whether a match consumed its folder. "Patches" is passed over and leaves
  // "/x", but "Tambrel Samples" and "Lessons" are recognised and stay in the rest. In
  // "Media/Other" the first step fits and the second fails, so the iterator has to be back before
  // "/Media".
  const std::tuple<const char*, CWContentDirType, const char*> cases[] = {
      {"/Library/Application Support/Kadro/Patches/x", kCWContentPatches, "/x"},
      {"/Library/Application Support/Kadro/Tambrel Samples/x", kCWContentSamples, "/Tambrel Samples/x"},
      {"/Library/Application Support/Kadro", kCWContentNone, ""},  // nothing left to look at
      {"/Library/Application Support/Brimfolder/Instrument Library/Sampler/Other", kCWContentNone, "/Sampler/Other"},
      {"/Library/Application Support/Brimfolder/Instrument Library/Sampler/Sampler Instruments/x",
       kCWContentSamplerInstruments, "/x"},
      {"/Library/Application Support/Brimfolder/Lessons/x", kCWContentLearning, "/Lessons/x"},
      {"/Users/ann/Music/Song.kadrox/Media/Audio Files/x.wav", kCWContentSamples, "/Audio Files/x.wav"},
      {"/Users/ann/Music/Song.kadrox/Media/Other/x.wav", kCWContentNone, "/Media/Other/x.wav"},
      {"/Library/Application Support/com.vorel.cadowares.content/Vorel Loops/x", kCWContentLoops, "/x"},
      {"/Library/Audio/Impulse Responses/x", kCWContentImpulseResponses, "/x"},
      {"/Applications/Kadro Pro.app/Contents/Resources/Patches/x", kCWContentPatches, "/x"},
      {"/Library/Application Support/Zendel Audio/Quintor/Presets/User/x", kCWContentPlugInSettings, "/x"},
      {"/Library/Application Support/Zendel Audio/Quintor/Other", kCWContentNone, "/Quintor/Other"},
  };
  for (const auto& [path, kind, rest] : cases) {
    SCOPED_TRACE(path);
    CWPathClassifier classifier;
    // This must come first, since the identifier picks its tests by the classifier's content
    // layout and starts at its iterator.
    classifier.classify(path);
    CWContentIdentifier identifier;
    EXPECT_EQ(identifier.identifyContentDir(classifier), kind);
    // Read from the classifier, not the identifier, because the two share one iterator and the
    // identifier moves it.
    EXPECT_EQ(std::string(path).substr(static_cast<std::size_t>(classifier.position())), rest);
  }
}

TEST(FolderPathFactory, FoldersByTypeAndDomain) {
  using kit::host_testing::ScopedHostFolders;
  // Fixed folders make the expected paths independent of the machine. They hold while this object
  // lives, so it is declared before the factory is asked anything.
  ScopedHostFolders folders([](CFileUtilHostFolders& f) {
    f.user = {"/h/.local/share", "/h/.local/share", "/h/Music"};
    f.local = {"/usr/local/share", "/usr/local/share", ""};
  });
  const CWFolderPathFactoryMacOS factory;
  struct Case {
    int type, domain;
    std::vector<std::string> folders;
    std::string errorDomain;
    std::int64_t errorCode;
  };
  // Type 1 appends "Audio" to the data folder and type 3 for the user appends "Audio Cadowares" to
  // the music folder. The empty machine-wide music folder set above gives POSIX error 2, no such
  // file or directory, whereas an unknown type or domain gives OSStatus -50.
  const Case cases[] = {
      {0, 0, {"/h/.local/share"}, "", 0},
      {1, 0, {"/h/.local/share/Audio"}, "", 0},
      {2, 0, {"/h/Music"}, "", 0},
      {3, 0, {"/h/Music/Audio Cadowares"}, "", 0},
      {4, 0, {}, "OSStatus", -50},
      {0, 1, {"/usr/local/share"}, "", 0},
      {1, 1, {"/usr/local/share/Audio"}, "", 0},
      {2, 1, {}, "POSIX", 2},  // no machine-wide music folder here
      {3, 1, {"/usr/local/share"}, "", 0},
      {0, 2, {}, "OSStatus", -50},
      {0, 3, {}, "OSStatus", -50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " in " + std::to_string(c.domain));
    // Filled with old values so that the successful rows also prove the error is cleared, not
    // merely left alone.
    CWFolderError error{"stale", 1};
    EXPECT_EQ(factory.folderForType(c.type, c.domain, &error), c.folders);
    EXPECT_EQ(error.domain, c.errorDomain);
    EXPECT_EQ(error.code, c.errorCode);
  }
  // The test program's folder holds no resource folder.
  CWFolderError error;
  // Type 3 is accepted for the application bundle, so the failure is -43 for a folder that isn't
  // there, not the -50 that type 0 gets in that domain.
  EXPECT_TRUE(factory.appBundleFolderForType(3, &error).empty());
  EXPECT_EQ(error.code, -43);

  EXPECT_EQ(factory.subFolderForType(0, 0), factory.subFolderForType(0, 1));
  EXPECT_EQ(factory.subFolderForType(0, 0), (std::vector<std::string>{"Vorel", "Kadro", "Tovrik", ""}));
  CWGlobalFlags flags;
  flags.brimfolderMac = true;
  // The flags are global to the process and change which list is answered. EXPECT_EQ carries on
  // after a failure, so the reset below is reached even when the comparison fails.
  CWSetGlobalFlagsForTesting(flags);
  EXPECT_EQ(factory.subFolderForType(2, 1), (std::vector<std::string>{"", "Vorel", "Kadro", "Brimfolder"}));
  CWSetGlobalFlagsForTesting({});
  EXPECT_EQ(factory.universalLibraryLocationModel(), nullptr);

  // Loading the file framework installed it as the process's factory.
  EXPECT_NE(dynamic_cast<const CWFolderPathFactoryMacOS*>(GetCWFolderPathFactory().get()), nullptr);
}

}  // namespace
