/*
 * Runs the folder lookups against small project trees on disk and compares the resulting paths as
 * text. make_location builds the tree that a location name stands for, and count_entries shows
 * whether a call added anything to it. The content test goes through its table twice, first only
 * looking and then creating. The bundle URL test needs no files, as it works on the path text
 * alone. The test that changes the global flags puts them back itself.
 */
#include "kit/file_services/projects/project_folders.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kit/core/core_services.h"
#include "kit/file_services/testing/projects.h"

namespace fs = std::filesystem;
using namespace kit;
using namespace kit::project_testing;

namespace {

// Project locations the tables below name, made in a scratch folder.
void make_location(const fs::path& root, const std::string& name) {
  // The active variant is 2, so the index -1 passed further down leads to "Alternatives/002". No
  // Alternatives folder is made, so variant kinds resolve only when creating. HasProjectFolder is
  // all that separates the two bundles.
  if (name == "Song.kadrox" || name == "Folder.kadrox") {
    write_plist(root / name / "Resources/ProjectInformation.plist",
                dict({{"ActiveVariant", 2}, {"HasProjectFolder", name == "Folder.kadrox"}}));
  } else if (name == "Song.brim" || name == "Plain" || name == "Set.mwand") {
    // With no Alternatives folder inside, "Song.brim" is type 2; "Variants.brim" below gets one
    // and is type 3.
    fs::create_directories(root / name);
  } else if (name == "Variants.brim") {
    fs::create_directories(root / name / "Alternatives");
  } else if (name == "Live.gala") {
    fs::create_directories(root / name / "Sampler Instruments");
  } else if (name == "Empty.gala") {
    fs::create_directories(root / name);
  } else if (name == "Set.gala") {
    // The marker item turns the package into type 6. "Live.gala" has the same instruments folder
    // without it and stays type 7.
    write_at(root / name / "isProject", "");
    fs::create_directories(root / name / "Sampler Instruments");
  } else if (name == "Old.kadro") {
    // This location is a file, not a folder, so its audio files are expected next to it.
    write_at(root / name, "old project file");
  }
}

// Counts at every depth, so that a folder made deep inside a bundle shows up too.
std::size_t count_entries(const fs::path& root) {
  return static_cast<std::size_t>(std::distance(fs::recursive_directory_iterator(root), {}));
}

TEST(ProjectFolders, LocationTypes) {
  Scratch s;
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"Song.kadrox", 0}, {"Plain", 1},       {"Old.kadro", 1},     {"Song.brim", 2},  {"Variants.brim", 3},
      {"Missing.brim", 3}, {"Set.mwand", 4}, {"Beat.GRID", 5},     {"Set.gala", 6},   {"Live.gala", 7},
      {"UPPER.KADROX", 0},
  };
  // "Missing.brim", "Beat.GRID" and "UPPER.KADROX" match no branch of make_location and leave
  // nothing on disk, so their type has to come from the name alone.
  for (const auto& [name, type] : cases) {
    make_location(s.path(), name);
    EXPECT_EQ(GetProjectDirectoryType(CFileRef((s / name).c_str(), true)), type) << name;
  }
  EXPECT_EQ(GetProjectDirectoryType(CFileRef()), 1u);
}

TEST(ProjectFolders, ContentFolderByLayoutAndKind) {
  struct Case {
    const char* location;
    int kind;
    const char* expected;  // below the scratch folder; null: invalid
    // The default leaves the choice to the bundle's plist. One row overrides it: "Song.kadrox"
    // says it has no project folder, yet kind 6 must give "Samples" beside the bundle.
    kadroXProjectType_t projectKind = kKadroXProjectUndetermined;
  };
  // Kind 27 lies outside the enum; a "kadrox" bundle is expected to answer it with the bundle
  // itself.
  const Case cases[] = {
      // Media inside the bundle (the bundle's information says so).
      {"Song.kadrox", 0, "Song.kadrox"},
      {"Song.kadrox", 1, "Song.kadrox/Alternatives/002"},
      {"Song.kadrox", 7, "Song.kadrox/Media/Audio Files"},
      {"Song.kadrox", 12, "Song.kadrox/Media/Fade Files.nosync"},
      {"Song.kadrox", 13, "Song.kadrox/Media/Freeze Files"},
      {"Song.kadrox", 10, "Song.kadrox/Alternatives/002/Undo Data.nosync"},
      {"Song.kadrox", 14, "Song.kadrox/Media"},
      {"Song.kadrox", 16, "Song.kadrox/Alternatives/002/3rd Party Files"},
      {"Song.kadrox", 18, nullptr},
      {"Song.kadrox", 20, "Song.kadrox/Media/Samples/Snap Sampler"},
      {"Song.kadrox", 27, "Song.kadrox"},
      // Media in the project folder around the bundle.
      {"Folder.kadrox", 0, ""},
      {"Folder.kadrox", 7, "Audio Files"},
      {"Folder.kadrox", 12, "Fade Files"},
      {"Folder.kadrox", 14, ""},
      {"Folder.kadrox", 16, "Folder.kadrox/Alternatives/002/3rd Party Files"},
      {"Song.kadrox", 6, "Samples", kKadroXProjectInProjectFolder},  // as the caller says
      // Other bundle layouts.
      {"Variants.brim", 5, "Variants.brim/Media/Sampler Instruments"},
      {"Live.gala", 18, "Live.gala/Sampler Instruments"},
      {"Empty.gala", 18, nullptr},
      // Folder layouts.
      {"Song.brim", 7, "Song.brim/Media"},
      {"Song.brim", 5, "Song.brim/Media/Sampler/Sampler Instruments"},
      {"Song.brim", 3, "Song.brim/Media/Tambrel Samples"},
      {"Song.brim", 14, "Song.brim/Media"},
      {"Song.brim", 16, nullptr},
      {"Set.mwand", 7, "Set.mwand/Media"},
      {"Set.mwand", 14, nullptr},
      {"Plain", 7, "Plain/Audio Files"},
      {"Plain", 12, "Plain/Fade Files"},
      {"Plain", 15, "Plain/ARA Plug-In Files"},
      {"Plain", 1, "Plain"},
      {"Plain", 20, nullptr},
      {"Old.kadro", 7, "Audio Files"},
      {"Set.gala", 7, "Audio Files"},
      {"Set.gala", 18, "Set.gala/Sampler Instruments"},
  };
  for (const bool create : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.location) + " kind " + std::to_string(c.kind) + (create ? " create" : ""));
      // Each row gets its own scratch folder, so folders created for one row cannot affect the
      // result or the count of another.
      Scratch s;
      make_location(s.path(), c.location);
      const std::size_t entries_before = count_entries(s.path());
      const CFileRef got =
          GetProjectDirectoryRefForBase(CFileRef((s / c.location).c_str(), true), c.kind, create, c.projectKind, -1);
      // These rows must fail in both passes: asking for creation does not give a layout a folder
      // it lacks.
      if (!c.expected) {
        EXPECT_FALSE(got.IsValid());
        EXPECT_EQ(count_entries(s.path()), entries_before) << "no folder is made for a kind without one";
        continue;
      }
      // Without creating, a variant folder that is not there yet gives none.
      const bool needsVariant = std::string(c.expected).find("Alternatives/002") != std::string::npos;
      if (!create && needsVariant) {
        EXPECT_FALSE(got.IsValid());
        continue;
      }
      ASSERT_TRUE(got.IsValid());
      // An empty expectation means the scratch folder itself. It is compared directly, because
      // joining an empty name to a std::filesystem path adds a trailing separator.
      EXPECT_EQ(std::string(got.GetPath()), *c.expected ? (s / c.expected).string() : s.path().string());
      if (create) {
        EXPECT_TRUE(fs::is_directory(got.GetPath()));
      } else {
        // A valid result does not mean that the folder exists: "Song.kadrox/Media/Audio Files" is
        // returned here although only the plist was written.
        EXPECT_EQ(count_entries(s.path()), entries_before) << "nothing is created";
      }
    }
  }
}

TEST(ProjectFolders, FreezeFilesOfTheMobileBeginnerApplication) {
  Scratch s;
  make_location(s.path(), "Song.kadrox");
  CWGlobalFlags flags;
  flags.brimfolderiOS = true;
  CWSetGlobalFlagsForTesting(flags);
  const CFileRef got = GetProjectDirectoryRefForBase(CFileRef((s / "Song.kadrox").c_str(), true), 13, true,
                                                     kKadroXProjectBundle, 0);
  // The flags are global to the process, so they are reset right after the call and before later
  // tests run.
  CWSetGlobalFlagsForTesting({});
  EXPECT_EQ(std::string(got.GetPath()), (s / "Song.kadrox/Media/Freeze Files.nosync").string());
}

TEST(ProjectFolders, EnclosingProjectBundle) {
  // Word order beats position in the path: "/home/brimley/Song.kadrox/Media" has "brim" earlier,
  // but "kadrox" is tried first and decides the cut.
  const std::pair<const char*, const char*> cases[] = {
      {"/Music/Song.kadrox/Alternatives/000/ProjectData", "/Music/Song.kadrox"},
      {"/Music/Songs/x.wav", nullptr},
      {"/Music/My kadrox songs/Song.kadrox/x", "/Music/My kadrox"},  // the first occurrence, in any name
      {"/home/brimley/Song.brim/Media", "/home/brim"},
      {"/home/brimley/Song.kadrox/Media", "/home/brimley/Song.kadrox"},  // "kadrox" is looked for first
      {"/Sets/Live.GALA/Sampler", "/Sets/Live.GALA"},
      {"/a/b.mwand", "/a/b.mwand"},
  };
  for (const auto& [path, expected] : cases) {
    const UrlRef got = GetProjectBundleURL(Url::from_path(path, false));
    if (!expected) {
      EXPECT_EQ(got, nullptr) << path;
    } else {
      EXPECT_EQ(path_of(got), expected) << path;
    }
  }
  EXPECT_EQ(GetProjectBundleURL(nullptr), nullptr);
}

}  // namespace
