// CFileRef: path rules, names and extensions, editing, comparison, the
// existence rule and the property-list forms.
#include "kit/file_access/file_ref.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "kit/file_access/testing/files.h"
#include "kit/platform/plist.h"

namespace {

namespace fs = std::filesystem;
using kit::file_testing::Scratch;

// Reads the user database, the source the class uses for "~", so a changed HOME variable can't
// make the expected paths differ.
std::string home() { return getpwuid(getuid())->pw_dir; }

// Turns a null path into printable text, because building a std::string from null is undefined.
std::string path_of(const CFileRef& r) { return r.GetPath() ? r.GetPath() : "(null)"; }

// Each row pairs a reference with its expected path and directory flag. The two are checked apart
// because GetPath drops a trailing slash, so the path "/tmp/x" alone can't show whether the URL
// names a folder.
TEST(FileRefPaths, TildeRelativeTrailingSlashAndStyles) {
  // Taken before the table is built, since "rel/b.wav" is joined to the working folder at the
  // moment its reference is made.
  const std::string cwd = fs::current_path().string();
  struct Case {
    CFileRef ref;
    std::string path;
    bool directory_url;
  };
  // A trailing slash makes a folder URL even when the flag says false, as the second "/tmp/x/" row
  // shows, and so does an empty name. The "%z" row holds that a path is taken literally and never
  // percent-decoded.
  const Case cases[] = {
      {CFileRef("~/Music/a.wav", false), home() + "/Music/a.wav", false},
      {CFileRef("~", false), home(), true},  // the home folder alone is a folder
      {CFileRef("/tmp/x/", true), "/tmp/x", true},
      {CFileRef("/tmp/x/", false), "/tmp/x", true},
      {CFileRef("/", true), "/", true},
      {CFileRef("rel/b.wav", false), cwd + "/rel/b.wav", false},
      {CFileRef(std::string("C:\\a\\b.wav"), kCFileRefWindowsPathStyle, false), "/C:/a/b.wav", false},
      {CFileRef(std::string("/x y/%z.wav"), kCFileRefPOSIXPathStyle, false), "/x y/%z.wav", false},
      {CFileRef(std::string("/music"), std::string("a.wav")), "/music/a.wav", false},
      {CFileRef(std::string("/music"), std::string()), "/music", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_TRUE(c.ref.IsValid());
    EXPECT_EQ(path_of(c.ref), c.path);
    EXPECT_EQ(c.ref.GetURL()->has_directory_path(), c.directory_url);
  }
  // Five separate routes to an invalid reference: an unknown user, a null pointer, an unsupported
  // style, an empty string and a null URL. Each must give a null path rather than an empty one.
  const CFileRef invalid[] = {
      CFileRef("~no-such-user-here/a.wav", false),
      CFileRef(static_cast<const char*>(nullptr), false),
      CFileRef(std::string("Disk:a"), kCFileRefHFSPathStyle, false),
      CFileRef(std::string(), kCFileRefPOSIXPathStyle, false),
      CFileRef(CFURLRef()),
  };
  for (const CFileRef& r : invalid) {
    EXPECT_FALSE(r.IsValid());
    EXPECT_EQ(r.GetPath(), nullptr);
  }
  // URL text round trip, percent-encoding and non-file URLs.
  CFileRef spaced("/a b/c#d.wav", false);
  // A bare "#" would start a fragment when the text is parsed again and cut the path at "/a b/c",
  // so it has to become %23.
  EXPECT_EQ(spaced.GetURL()->text(), "file:///a%20b/c%23d.wav");
  CFileRef parsed;
  EXPECT_TRUE(parsed.SetFromURLString(spaced.GetURL()->text()));
  EXPECT_EQ(path_of(parsed), "/a b/c#d.wav");
  // Valid doesn't imply a path: a web URL is accepted, yet GetPath gives null, so callers need to
  // test the pointer even after IsValid.
  EXPECT_TRUE(parsed.SetFromURLString("https://example.org/a.wav"));
  EXPECT_EQ(parsed.GetPath(), nullptr);
  EXPECT_FALSE(parsed.SetFromURLString("no scheme"));
}

// Covers the copying form of GetPath, then the lifetime of the cached path across Set calls and
// copies.
TEST(FileRefPaths, PathBufferCopyAndCacheKeptForTheSameURL) {
  CFileRef r("/tmp/abc.wav", false);
  // Eight bytes hold seven characters and the NUL, so the 12-character path is cut to "/tmp/ab".
  // The call reports false but still leaves that terminated prefix in the buffer.
  char small[8], big[64];
  EXPECT_FALSE(r.GetPath(small, sizeof small));
  EXPECT_EQ(std::string(small), "/tmp/ab");
  EXPECT_TRUE(r.GetPath(big, sizeof big));
  EXPECT_EQ(std::string(big), "/tmp/abc.wav");

  // Kept as a raw pointer so that the next check compares addresses: equal text in a newly made
  // buffer would not pass.
  const char* cached = r.GetPath();
  EXPECT_TRUE(r.Set(CFURLRef(r.GetURL())));
  EXPECT_EQ(r.GetPath(), cached);  // the very URL: caches kept
  // An equal URL in a different object does replace the held one, so the old pointer may no longer
  // be valid and only the text is compared from here on.
  EXPECT_TRUE(r.Set(kit::Url::parse("file:///tmp/abc.wav")));
  EXPECT_EQ(path_of(r), "/tmp/abc.wav");

  // Copies rebuild their own cache.
  CFileRef copy(r);
  // Both operands are char pointers, so this compares addresses, not text: the two references must
  // not share one buffer.
  EXPECT_NE(copy.GetPath(), r.GetPath());
  EXPECT_EQ(copy.GetURL(), r.GetURL());
}

// Extension matching comes first, then replacement, then the split of a name into stem and
// extension, including buffers that are too small.
TEST(FileRefNames, ExtensionsStemsAndReplacement) {
  struct Case {
    const char* path;
    const char* ext_arg;
    bool has;
  };
  // The whole extension has to match, not just its end: "av" fails against "wav". Case and a
  // leading dot in the argument make no difference.
  const Case has_cases[] = {
      {"/m/take.wav", ".WAV", true}, {"/m/take.wav", "wav", true}, {"/m/take.wav", "", false},
      {"/m/take.", "wav", false},    {"/m/take", "wav", false},    {"/m/take.wav", "av", false},
  };
  for (const Case& c : has_cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.ext_arg);
    EXPECT_EQ(CFileRef(c.path, false).HasExtension(c.ext_arg), c.has);
  }

  struct Replace {
    const char* before;
    const char* ext;
    const char* after;
  };
  // Only the text after the last dot is replaced, so "a.b.wav" with ".aif" becomes "a.b.aif".
  // Removing the extension from "take." takes the dot away too, and an argument without a dot gets
  // one.
  const Replace replaces[] = {
      {"/m/a.b.wav", "", "/m/a.b"},      {"/m/a", ".aif", "/m/a.aif"}, {"/m/a.b.wav", ".aif", "/m/a.b.aif"},
      {"/m/a", "", "/m/a"},              {"/m/take.", "", "/m/take"},  {"/m/a.wav", "mamd", "/m/a.mamd"},
  };
  for (const Replace& c : replaces) {
    CFileRef r(c.before, false);
    r.ReplaceExtensionBy(c.ext);
    EXPECT_EQ(path_of(r), c.after) << c.before << " + " << c.ext;
  }

  CFileRef r("/m/a.b.wav", false);
  EXPECT_EQ(r.GetFileName(), "a.b.wav");
  EXPECT_EQ(r.GetFileStem(), "a.b");
  EXPECT_EQ(r.GetExtension(), "wav");
  EXPECT_EQ(r.CopyFileExtension(), "wav");
  // A leading dot alone doesn't start an extension as far as the stem goes; otherwise the stem
  // here would be empty.
  EXPECT_EQ(CFileRef("/m/.profile", false).GetFileStem(), ".profile");
  // "a.b.wav" needs eight bytes with its NUL. Unlike the path form, which leaves a cut prefix,
  // this one leaves the buffer empty on failure.
  char tiny[4];
  EXPECT_FALSE(r.GetFileName(tiny, sizeof tiny));
  EXPECT_EQ(tiny[0], '\0');
  EXPECT_FALSE(r.GetFileName(nullptr, 10));
  CFileRefUnicodeName name{};
  EXPECT_TRUE(CFileRef("/m/é.wav", false).UnicodeFileName(&name));
  // The length counts UTF-16 units: "é" is two bytes in UTF-8 but one unit here, which makes five
  // and not six.
  EXPECT_EQ(name.length, 5);
  EXPECT_EQ(name.unicode[0], u'é');
  EXPECT_FALSE(CFileRef(("/m/" + std::string(300, 'a')).c_str(), false).UnicodeFileName(&name));
}

// The steps run on one reference and each starts from the path the previous one left, so inserting
// or reordering a step changes the later expectations.
TEST(FileRefEditing, ReplaceNameAddToPathAndParent) {
  CFileRef r("/music/a.wav", false);
  EXPECT_TRUE(r.ReplaceName("b.aif", false));
  EXPECT_EQ(path_of(r), "/music/b.aif");
  // Only the last component and the folder flag come from the other reference; its parent "/other"
  // is ignored.
  EXPECT_TRUE(r.ReplaceName(CFileRef("/other/sub/", true)));
  EXPECT_EQ(path_of(r), "/music/sub");
  EXPECT_TRUE(r.GetURL()->has_directory_path());
  EXPECT_TRUE(r.AddToPath("x.wav", false));
  EXPECT_EQ(path_of(r), "/music/sub/x.wav");
  EXPECT_TRUE(r.AddToPath("", false));  // an empty component leaves the path as it was
  EXPECT_EQ(path_of(r), "/music/sub/x.wav");
  // The parents run from "/music/sub/x.wav" to "/music/sub", then "/music", then "/".
  r.SetToParent();
  EXPECT_EQ(path_of(r), "/music/sub");
  r.SetToParent();
  r.SetToParent();
  EXPECT_EQ(path_of(r), "/");
  // Joining to the root must not double the slash and give "//etc".
  EXPECT_TRUE(r.AddToPath("etc", true));
  EXPECT_EQ(path_of(r), "/etc");

  CFileRef invalid;
  // Without a parent folder a plain name has nowhere to go and fails, while an absolute path is
  // enough by itself and makes the reference valid.
  EXPECT_FALSE(invalid.ReplaceName("a", true));
  EXPECT_FALSE(invalid.IsValid());
  EXPECT_TRUE(invalid.ReplaceName("/abs/a.wav", false));
  EXPECT_EQ(path_of(invalid), "/abs/a.wav");
  CFileRef empty;
  EXPECT_FALSE(empty.AddToPath(static_cast<const char*>(nullptr), false));
  EXPECT_TRUE(empty.AddToPath("~/x", false));
  EXPECT_EQ(path_of(empty), home() + "/x");
  EXPECT_FALSE(CFileRef().AddToPath(CFileRef("/a", false)));
  // The argument is the object being edited. Since editing clears before it rebuilds, the name "b"
  // has to be read from the argument before the clear.
  CFileRef self("/a/b", false);
  EXPECT_TRUE(self.AddToPath(self));
  EXPECT_EQ(path_of(self), "/a/b/b");
}

// Every row passes false as the directory flag, so the right answer for "folder" must come from
// the file system and not from the URL.
TEST(FileRefExistence, DanglingLinksFilesAndFolders) {
  Scratch s;
  s.write("file.wav", "x");
  fs::create_directory(s / "folder");
  fs::create_symlink(s / "missing", s / "dangling");
  fs::create_symlink(s / "file.wav", s / "good-link");
  struct Case {
    std::string name;
    bool exists, is_file, is_folder, is_link;
  };
  // The dangling link is the telling row: it is a symbolic link and yet doesn't exist, because its
  // target can't be reached. The good link counts both as a link and as the file it leads to.
  const Case cases[] = {
      {"file.wav", true, true, false, false}, {"folder", true, false, true, false},
      {"dangling", false, false, false, true}, {"good-link", true, true, false, true},
      {"absent", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CFileRef r((s / c.name).c_str(), false);
    EXPECT_EQ(r.Exists(), c.exists);
    EXPECT_EQ(CFileRefPathExists(r.GetPath()), c.exists);
    EXPECT_EQ(r.IsFile(), c.is_file);
    EXPECT_EQ(r.IsFolder(), c.is_folder);
    EXPECT_EQ(r.IsSymlink(), c.is_link);
  }
  EXPECT_FALSE(CFileRef().Exists());
  EXPECT_TRUE(CFileRef((s / "folder").c_str(), true).IsWritable());
  EXPECT_TRUE(CFileRef((s / "file.wav").c_str(), false).GetVolumeID().has_value());
  // An empty folder is enough: the extension decides, not the contents.
  fs::create_directory(s / "Tool.app");
  EXPECT_TRUE(CFileRef((s / "Tool.app").c_str(), true).IsExistingPackage());
  EXPECT_FALSE(CFileRef((s / "folder").c_str(), true).IsExistingPackage());
}

// Equality, order and hash must agree on the resolved path, or hashed and ordered containers would
// treat one file as two keys.
TEST(FileRefCompare, SymlinkedFoldersInvalidOrderAndMapKeys) {
  Scratch s;
  fs::create_directory(s / "real");
  s.write("real/a.wav", "x");
  fs::create_directory_symlink(s / "real", s / "linked");
  const CFileRef direct((s / "real/a.wav").c_str(), false);
  const CFileRef via_link((s / "linked/a.wav").c_str(), false);
  EXPECT_EQ(direct, via_link);
  EXPECT_EQ(direct.hash(), via_link.hash());
  EXPECT_FALSE(direct < via_link || via_link < direct);
  EXPECT_NE(direct, CFileRef((s / "real/b.wav").c_str(), false));
  EXPECT_EQ(CFileRef(), CFileRef());
  EXPECT_NE(CFileRef(), direct);
  // Invalid references sort last and are equivalent to each other, which keeps the strict ordering
  // that std::map requires.
  EXPECT_TRUE(direct < CFileRef());
  EXPECT_FALSE(CFileRef() < direct);
  EXPECT_FALSE(CFileRef() < CFileRef());
  EXPECT_EQ(CFileRef().hash(), 0u);
  // Non-file URLs compare by their text, never equal to each other by accident.
  CFileRef web1, web2;
  web1.SetFromURLString("https://a.example/x");
  web2.SetFromURLString("https://b.example/x");
  EXPECT_NE(web1, web2);
  std::map<CFileRef, int> m{{direct, 1}};
  // The entry was stored under the direct path and is found through the linked folder.
  EXPECT_EQ(m.count(via_link), 1u);
  m[web1] = 2;
  m[web2] = 3;
  // Three keys remain only if the two web URLs, which have no path, are told apart; if they were
  // equivalent, the second would overwrite the first.
  EXPECT_EQ(m.size(), 3u);
}

TEST(FileRefCompare, PathContainsRootAndMountPoint) {
  struct Case {
    const char* folder;
    const char* other;
    bool contains;
  };
  // Containment goes by whole components, so "/Users/xy" is not inside "/Users/x". The path with
  // ".." comes to "/Users/x/z" and stays inside.
  const Case cases[] = {
      {"/Users/x", "/users/x/y", true}, {"/Users/x", "/Users/x", true},   {"/Users/x", "/Users/xy", false},
      {"/Users/x/", "/Users/x/y/../z", true}, {"/Users/x/y", "/Users/x", false},
      {"/", "/Volumes/Disk/a", false},  {"/", "/Users/x", true},        {"/", "/", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CFileRef(c.folder, true).PathContains(CFileRef(c.other, false)), c.contains)
        << c.folder << " / " << c.other;
  }
  EXPECT_TRUE(CFileRef("/", true).IsRoot());
  Scratch s;
  // Made before the file is written and then reused, so the second GetMountPoint shows that the
  // first failure was not remembered.
  const CFileRef inside((s / "x").c_str(), false);
  EXPECT_FALSE(inside.GetMountPoint().IsValid());  // missing: no mount point
  s.write("x", "1");
  const CFileRef mount = inside.GetMountPoint();
  ASSERT_TRUE(mount.IsValid());
  EXPECT_TRUE(mount.IsRoot());
  EXPECT_TRUE(mount.PathContains(inside));
}

// The result tells whether the reference changed, not whether the entry exists: a second call on
// the resolved link gives false.
TEST(FileRefResolve, SymbolicLinksResolveAndPlainPathsStay) {
  Scratch s;
  s.write("target.wav", "x");
  fs::create_symlink(s / "target.wav", s / "link.wav");
  CFileRef link((s / "link.wav").c_str(), false);
  EXPECT_TRUE(link.ResolveAlias());
  // The expected path is canonical too, because the scratch folder may itself lie below a symbolic
  // link.
  EXPECT_EQ(path_of(link), fs::canonical(s / "target.wav").string());
  EXPECT_FALSE(link.ResolveAlias());
  CFileRef missing((s / "none.wav").c_str(), false);
  EXPECT_FALSE(missing.ResolveAlias());
  EXPECT_FALSE(CFileRef().ResolveAlias());
}

// The steps share one file and one dictionary: "mixed" is built while a.wav exists and read again
// after the rename.
TEST(FileRefPList, UrlOnlyBookmarkFirstAndFileReferenceRefused) {
  Scratch s;
  s.write("a.wav", "x");
  const CFileRef r((s / "a.wav").c_str(), false);

  const auto url_only = r.CreatePList(kCFileRefPListURL);
  ASSERT_TRUE(url_only);
  EXPECT_EQ(url_only->size(), 1u);
  EXPECT_TRUE(url_only->find(kCFileRefPListURLKey));

  const auto both = r.CreatePList(kCFileRefPListBookmarkAndURL);
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->find(kCFileRefPListBookmarkKey));
  EXPECT_TRUE(both->find(kCFileRefPListURLKey));
  EXPECT_EQ(r.CreatePList(kCFileRefPListBookmark)->size(), 1u);
  // No bookmark of a missing file: the URL stands in.
  const auto of_missing = CFileRef((s / "gone.wav").c_str(), false).CreatePList(kCFileRefPListBookmarkAndURL);
  ASSERT_TRUE(of_missing);
  EXPECT_FALSE(of_missing->find(kCFileRefPListBookmarkKey));
  EXPECT_FALSE(CFileRef().CreatePList(kCFileRefPListURL));

  // The bookmark wins over a URL that says something else.
  kit::Dict mixed = *both;
  mixed.set(kCFileRefPListURLKey, kit::Value("file:///elsewhere.wav"));
  CFileRef back;
  EXPECT_TRUE(back.SetFromPList(kit::Value(mixed), false));
  EXPECT_EQ(back, r);
  // A bookmark whose file has gone rebuilds from the stored path.
  fs::rename(s / "a.wav", s / "moved.wav");
  // Even with its file gone the bookmark outranks the URL, so the result is the stored path and
  // not "/elsewhere.wav".
  EXPECT_TRUE(back.SetFromPList(kit::Value(mixed), false));
  EXPECT_EQ(path_of(back), (s / "a.wav").string());

  // Binary form through the plist layer.
  const auto bytes = r.CreateBinaryPList(kCFileRefPListURL);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(back.SetFromBinaryPList(&*bytes, false));
  EXPECT_EQ(path_of(back), (s / "a.wav").string());
  // Null data fails and also clears what the reference held from the call before.
  EXPECT_FALSE(back.SetFromBinaryPList(nullptr, false));
  EXPECT_FALSE(back.IsValid());

  kit::Dict reference;
  // A file-reference URL names an entry by number instead of by path, and this form is refused.
  reference.set(kCFileRefPListURLKey, kit::Value("file:///.file/id=6571367.2773272"));
  EXPECT_FALSE(back.SetFromPListURL(reference));
  EXPECT_FALSE(back.SetFromPList(kit::Value("not a dictionary"), false));
  kit::Dict forged;
  // Three arbitrary bytes are not a bookmark record, so decoding must fail instead of yielding a
  // path.
  forged.set(kCFileRefPListBookmarkKey, kit::Value(kit::Data{{1, 2, 3}}));
  EXPECT_FALSE(back.SetFromPListBookmark(forged, false));
}

// Trace writes no line end, so the three outputs run together and are compared as one string.
TEST(FileRefTrace, PrintsPathAndState) {
  Scratch s;
  s.write("a.wav", "x");
  testing::internal::CaptureStdout();
  CFileRef((s / "a.wav").c_str(), false).Trace();
  CFileRef((s / "b.wav").c_str(), false).Trace();
  CFileRef().Trace();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, (s / "a.wav").string() + " (state: existing)" + (s / "b.wav").string() +
                     " (state: not existing)(invalid)");
}

}  // namespace
