// Path utilities: the classification table, components, extensions, bundles
// on a path and the component iterator.
#include "kit/core/path_utils.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each row is one path with its expected outputs, so a new rule for classifying paths needs its
// own row here. SCOPED_TRACE names the failing path, because one loop runs the whole table.
TEST(PathUtils, ClassifyPathFollowsItsTable) {
  struct Case {
    const char* path;
    PathClass cls;
    const char* rest;       // the path from the returned position
    // The name is text rather than a position, so a row stays readable. The loop turns the
    // returned position back into a name before comparing.
    const char* container;  // "" for none
    bool mobile;
    bool shared;
  };
  // Several rows are near misses or settle precedence. "/Users" has no user name after it and
  // "/users/ann/Music" differs only in case, so both stay in class 0 with nothing consumed.
  // "X.app/Other" has no "Contents" to skip, so the rest starts right after the bundle name.
  // "App.app" under Mobile Documents must come out as a cloud container, which shows that this
  // check goes before the one for application bundles.
  const Case cases[] = {
      {"/Library/Audio/x.wav", kPathClassOther, "/Library/Audio/x.wav", "", false, false},
      {"relative/Users/a", kPathClassOther, "relative/Users/a", "", false, false},
      {"", kPathClassOther, "", "", false, false},
      {"/Users/ann/Music/a.aif", kPathClassHome, "/Music/a.aif", "", false, false},
      {"/home/ann", kPathClassHome, "", "", false, false},
      {"/Users", kPathClassOther, "/Users", "", false, false},
      {"/users/ann/Music", kPathClassOther, "/users/ann/Music", "", false, false},
      {"/var/mobile/Documents/x", kPathClassHome, "/Documents/x", "", true, false},
      {"/Users/ann/Library/Containers/com.vorel.brimfolder10/Data/Library/x", kPathClassAppContainer, "/Library/x",
       "com.vorel.brimfolder10", false, false},
      {"/Users/ann/Library/Containers/com.x.y", kPathClassAppContainer, "", "com.x.y", false, false},
      {"/private/var/mobile/Containers/Data/Application/1234-AB/Documents", kPathClassAppContainer, "/Documents",
       "1234-AB", true, false},
      {"/var/mobile/Containers/Shared/AppGroup/55-CD/Library", kPathClassGroupContainer, "/Library", "55-CD", true,
       true},
      {"/Users/ann/Library/Group Containers/group.com.x/Library", kPathClassGroupContainer, "/Library",
       "group.com.x", false, true},
      {"/Applications/Kadro Pro.app/Contents/Resources/Patches", kPathClassAppBundle, "/Resources/Patches",
       "Kadro Pro.app", false, false},
      {"/Applications/Tune Jotter.app", kPathClassAppBundle, "", "Tune Jotter.app", false, false},
      {"/Users/ann/Applications/X.app/Other", kPathClassAppBundle, "/Other", "X.app", false, false},
      {"/var/containers/Bundle/Application/77-EF/MobileBrimfolder.app/Library.bundle", kPathClassAppBundle,
       "/Library.bundle", "MobileBrimfolder.app", true, false},
      {"/Users/ann/Library/Mobile Documents/com~vorel~CloudDocs/Songs", kPathClassCloudContainer, "/Songs",
       "com~vorel~CloudDocs", false, false},
      {"/Users/ann/Library/Mobile Documents/Q8MRT2XK5D~com~vorel~kadro10", kPathClassCloudContainer, "",
       "Q8MRT2XK5D~com~vorel~kadro10", false, false},
      {"/Users/ann/Library/Mobile Documents/App.app/x", kPathClassCloudContainer, "/x", "App.app", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string path = c.path;
    // The outputs start with values that most rows do not expect, so a classifier that returns
    // early without writing them is caught. Class 0 has to set all four as well: class 0,
    // container -1 and both flags false.
    PathClass cls = kPathClassCloudContainer;
    long container = 99;
    bool mobile = true, shared = true;
    const long start = CWPathUtils::classifyPath(path, cls, container, mobile, shared);
    EXPECT_EQ(cls, c.cls);
    // A negative start would turn into a huge unsigned offset and make substr throw, so the row
    // stops here first.
    ASSERT_GE(start, 0);
    EXPECT_EQ(path.substr(static_cast<std::size_t>(start)), c.rest);
    if (*c.container) {
      long length = 0;
      // The container position must already point at the first character of the name.
      // currPathComponent skips separators, so a position on a "/" would come back larger and fail
      // the comparison. The call also supplies the length needed to cut out the name.
      ASSERT_EQ(CWPathUtils::currPathComponent(path, container, length), container);
      EXPECT_EQ(path.substr(static_cast<std::size_t>(container), static_cast<std::size_t>(length)), c.container);
    } else {
      EXPECT_EQ(container, -1);
    }
    EXPECT_EQ(mobile, c.mobile);
    EXPECT_EQ(shared, c.shared);
  }
}

TEST(PathUtils, ComponentsExtensionsAndJoins) {
  long length = -1;
  // Offset 2 is the first of two separators in "/a//bc/d". Both are skipped, so the name "bc"
  // starts at 4 and has length 2.
  EXPECT_EQ(CWPathUtils::currPathComponent("/a//bc/d", 2, length), 4);
  EXPECT_EQ(length, 2);
  // Only the closing separator is left at offset 2, so no name follows and the length drops from 2
  // to 0.
  EXPECT_EQ(CWPathUtils::currPathComponent("/a/", 2, length), -1);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(CWPathUtils::currPathComponent("/a", -1, length), -1);
  EXPECT_EQ(CWPathUtils::currPathComponent("/a", 7, length), -1);

  struct Ext {
    const char* path;
    const char* extension;
    const char* without;
  };
  // The dot in "/a.d/b" belongs to a folder and the one in ".hidden" opens the name, so neither
  // starts an extension. "/x/name." has an empty extension yet still loses its dot, so an empty
  // extension does not mean that the path comes back unchanged.
  const Ext exts[] = {
      {"Kadro Pro.app", "app", "Kadro Pro"}, {"/a/b.tar.gz", "gz", "/a/b.tar"}, {"/a.d/b", "", "/a.d/b"},
      {".hidden", "", ".hidden"},           {"/x/name.", "", "/x/name"},      {"", "", ""},
  };
  for (const Ext& e : exts) {
    SCOPED_TRACE(e.path);
    EXPECT_EQ(CWPathUtils::filenameExtension(e.path), e.extension);
    EXPECT_EQ(CWPathUtils::deleteFilenameExtension(e.path), e.without);
  }

  struct Join {
    const char* base;
    const char* component;
    const char* joined;
  };
  // "/a/" and "//b" bring three separators to the seam and keep one. A component of separators
  // alone adds nothing, so "/a" and "/" give "/a". With an empty base the component is kept as it
  // is, closing separator included.
  const Join joins[] = {
      {"KADRO_CONTENT", "/Sub/x", "KADRO_CONTENT/Sub/x"}, {"/a/", "//b", "/a/b"}, {"/", "b", "/b"},
      {"", "b/", "b/"},                                  {"/a", "", "/a"},       {"/a", "/", "/a"},
  };
  for (const Join& j : joins) {
    SCOPED_TRACE(std::string(j.base) + " + " + j.component);
    EXPECT_EQ(CWPathUtils::addPathComponent(j.base, j.component), j.joined);
  }
}

TEST(PathUtils, BundlesAndComponentsWithAnExtension) {
  const std::string path = "/Lib/Sounds.bundle/Contents/X.framework/Versions/A/Resources/y";
  long length = 0;
  // "/Lib" takes bytes 0 to 3, so the bundle component starts at 4. The length counts from the
  // start of the path, not from that position: 4 + 14 = 18.
  EXPECT_EQ(CWPathUtils::isPathWithinBundle(path, "bundle", length), 4);
  EXPECT_EQ(path.substr(0, static_cast<std::size_t>(length)), "/Lib/Sounds.bundle");
  // The framework starts at 27 and its name ends at 39. "/Versions/A" adds 11 bytes, so the length
  // is 50.
  EXPECT_EQ(CWPathUtils::isPathWithinFrameworkBundle(path, length), 27);
  EXPECT_EQ(path.substr(static_cast<std::size_t>(length)), "/Resources/y") << "the version folders are skipped";
  EXPECT_EQ(CWPathUtils::isPathWithinFrameworkBundle("/a/X.framework/Resources", length), 2);
  EXPECT_EQ(length, 14);
  // The length still holds 14 from the call before, so the next check shows that a failed search
  // clears it.
  EXPECT_EQ(CWPathUtils::isPathWithinBundle("/a/b", "bundle", length), -1);
  EXPECT_EQ(length, 0);

  const std::string songs = "/Music/Song.KADROX/Media/Two.kadrox";
  // The exact comparison passes over "Song.KADROX" and finds the second file at 24. Here the
  // length is that of the component alone, unlike in the bundle searches above.
  EXPECT_EQ(CWPathUtils::findPathComponentWithFilenameExtension(songs, "kadrox", length, false), 24);
  EXPECT_EQ(songs.substr(24, static_cast<std::size_t>(length)), "/Two.kadrox");
  EXPECT_EQ(CWPathUtils::findPathComponentWithFilenameExtension(songs, "kadrox", length, true), 6);
  EXPECT_EQ(length, 12);
  EXPECT_EQ(CWPathUtils::findPathComponentWithFilenameExtension(songs, "brim", length, true), -1);
}

TEST(PathUtils, IteratorStepsByComponentsBothWays) {
  const std::string path = "/Users//ann/Music/";
  CWPathIterator it(path, 0);
  std::vector<std::string> forward;
  // The body runs before the first test because the iterator already stands on a component. The
  // closing "/" has no name after it, so atEnd stops the loop before an empty component is added.
  do {
    forward.emplace_back(it.component());
  } while (it.next() && !it.atEnd());
  EXPECT_EQ(forward, (std::vector<std::string>{"/Users", "//ann", "/Music"}));
  EXPECT_TRUE(it.atEnd());
  EXPECT_FALSE(it.next());
  std::vector<std::string> backward;
  while (it.prev()) backward.emplace_back(it.name());
  EXPECT_EQ(backward, (std::vector<std::string>{"Music", "ann", "Users"}));
  EXPECT_EQ(it.pos(), 0);

  it.setPos(9);  // inside "ann": the component runs from there
  EXPECT_EQ(it.component(), "nn");
  // The position goes back to 6, the first of the two separators before "ann", and not to the
  // start of the name at 8.
  EXPECT_TRUE(it.prev());
  EXPECT_EQ(it.component(), "//ann") << "back to the start of the component it was in";
  it.setPos(1000);
  EXPECT_EQ(it.pos(), static_cast<long>(path.size()));
  // Equality compares the address of the text and the position, so both iterators must be built
  // over the same string. A copy with equal characters would compare unequal.
  EXPECT_TRUE(it == CWPathIterator(path, static_cast<long>(path.size())));
}

}  // namespace
