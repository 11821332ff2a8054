/*
 * Checks that a file reference and its relative path are accepted only when they agree, survive
 * writing and reading as a dictionary or binary property list, and are rewritten when the file
 * lies in the content library. A content-library path is resolved through a folder path factory
 * shared by the whole process, so the tests that need another factory install it through a scope
 * guard, and what a read gives depends on which scope is open. The last test hands the bytes to
 * Python, so the binary form is checked by a second parser and not only by the kit's own reader.
 */
#include "kit/file_services/projects/file_path_storage.h"

#include <gtest/gtest.h>

#include <memory>

#include "kit/file_services/projects/content_paths.h"
#include "kit/file_services/testing/projects.h"
#include "tb/error.h"
#include "tb/process.h"

using namespace kit;
using namespace kit::project_testing;

namespace {

constexpr const char* kInconsistent = "CFilePathStorage set up with inconsistent data";

// A factory that knows where the universal content library lies.
class LibraryFactory : public CWFolderPathFactoryMacOS, public CWUniversalLibraryLocationModel {
 public:
  explicit LibraryFactory(std::string library) : library_(std::move(library)) {}
  // The factory is its own location model, so the returned pointer lives exactly as long as the
  // factory.
  const CWUniversalLibraryLocationModel* universalLibraryLocationModel() const override { return this; }
  std::optional<std::string> universalContentLibraryBundleURL() const override { return library_; }

 private:
  std::string library_;
};

// Puts the file framework's own factory back when the test ends.
struct ScopedFactory {
  explicit ScopedFactory(std::shared_ptr<const CWFolderPathFactory> f) { SetCWFolderPathFactory(std::move(f)); }
  // A fresh desktop factory goes in, not whatever was installed before, so scopes of this guard
  // must not be nested.
  ~ScopedFactory() { SetCWFolderPathFactory(std::make_shared<CWFolderPathFactoryMacOS>()); }
};

// A missing key and a value that is not a string both give "(none)".
std::string relative_of(const Dict& plist) {
  const Value* v = plist.find(kCFilePathStorageRelativePathKey);
  return v && v->as_string() ? *v->as_string() : "(none)";
}

TEST(FilePathStorage, ConsistentDataOnly) {
  const CFileRef song("/Music/Song.wav", false);
  EXPECT_NO_THROW(CFilePathStorage(song, "Song.wav"));
  EXPECT_NO_THROW(CFilePathStorage(song, nullptr));
  // EXPECT_THROW checks only the type, so a written-out try block is needed to compare the
  // message.
  try {
    CFilePathStorage(song, "Other.wav");
    FAIL() << "no error";
  } catch (const tb::RuntimeError& e) {
    EXPECT_STREQ(e.what(), kInconsistent);
  }
  CFilePathStorage storage(song, "Song.wav");
  EXPECT_THROW(storage.Init(song, "song.wav"), tb::RuntimeError) << "compared as bytes";
  EXPECT_THROW(CWFilePathStorage::pathStorageWithCFileRef(song, std::string("x.wav")), tb::RuntimeError);

  // An invalid reference takes any relative path and writes only that.
  const CFilePathStorage loose(CFileRef(), "Folder/Take.wav");
  EXPECT_EQ(loose.CreatePList(kCFileRefPListURL), dict({{kCFilePathStorageRelativePathKey, "Folder/Take.wav"}}));

  char name[16] = "untouched";
  // A zero size must leave the buffer alone, without even a terminator written.
  EXPECT_FALSE(loose.GetFileName(name, 0));
  EXPECT_STREQ(name, "untouched");
  EXPECT_TRUE(loose.GetFileName(name, sizeof name));
  EXPECT_STREQ(name, "Take.wav");
  // Five bytes hold four characters and the terminator, so "Take.wav" becomes "Take" and the call
  // still succeeds.
  EXPECT_TRUE(loose.GetFileName(name, 5));
  EXPECT_STREQ(name, "Take");
  EXPECT_TRUE(storage.GetFileName(name, sizeof name));
  EXPECT_STREQ(name, "Song.wav");
  EXPECT_FALSE(CFilePathStorage().GetFileName(name, sizeof name));
}

TEST(FilePathStorage, RoundTripsAndEquality) {
  const CFilePathStorage storage(CFileRef("/Music/Takes/Song.wav", false), "Takes/Song.wav");
  const Dict plist = storage.CreatePList(kCFileRefPListURL);
  EXPECT_EQ(relative_of(plist), "Takes/Song.wav");
  CFilePathStorage back;
  EXPECT_TRUE(back.SetFromPList(plist, false));
  EXPECT_EQ(back, storage);
  // "Song.wav" and "Takes/Song.wav" are both valid endings of the same path, yet the two values
  // differ because the relative path counts in equality.
  const CFilePathStorage other_case(CFileRef("/Music/Takes/Song.wav", false), "Song.wav");
  EXPECT_NE(back, other_case);

  const auto binary = storage.CreateBinaryPList(kCFileRefPListURL);
  ASSERT_TRUE(binary.has_value());
  CFilePathStorage from_binary;
  EXPECT_TRUE(from_binary.SetFromBinaryPList(&*binary, false));
  EXPECT_EQ(from_binary, storage);
  // A null pointer fails and also clears the value, which held the stored location until now.
  EXPECT_FALSE(from_binary.SetFromBinaryPList(nullptr, false));
  EXPECT_EQ(from_binary, CFilePathStorage());
  // The eight signature bytes are right, but the two after them cannot hold the 32-byte trailer of
  // a binary property list, so reading has to fail on the structure.
  const Data junk{{'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2}};
  EXPECT_FALSE(from_binary.SetFromBinaryPList(&junk, false));
  EXPECT_FALSE(from_binary.SetFromPList(dict({{"unrelated", 1}}), false));

  // A map entry for the reference's URL replaces it; other references pass unchanged.
  const CFileRef moved("/Music/Old.wav", false);
  const std::map<std::string, std::shared_ptr<CWFilePathStorage>> map = {
      {moved.GetURL()->text(), CWFilePathStorage::pathStorageWithCFilePathStorage(storage)}};
  EXPECT_EQ(CFilePathStorage::TranslateAccordingToMap(moved, &map), storage);
  EXPECT_EQ(CFilePathStorage::TranslateAccordingToMap(CFileRef("/x.wav", false), &map),
            CFilePathStorage(CFileRef("/x.wav", false), nullptr));
  // A null map is allowed and acts like a map without a matching entry.
  EXPECT_EQ(CFilePathStorage::TranslateAccordingToMap(moved, nullptr), CFilePathStorage(moved, nullptr));

  auto object = CWFilePathStorage::pathStorageWithCFileRef(moved);
  EXPECT_EQ(object->storage(), CFilePathStorage(moved, nullptr));
  object->setStorage(storage);
  EXPECT_EQ(object->storage(), storage);
}

TEST(FilePathStorage, ContentLibraryFoldersAreStoredRelativeToTheLibrary) {
  // A folder in the machine-wide universal content library.
  const CFilePathStorage kit_folder(
      CFileRef("/Library/Application Support/com.vorel.cadowares.content/Samples/Drums", true), nullptr);
  // "Samples/Drums" is what remains below the library folder. "KADRO_CONTENT/" goes in front, and
  // the closing slash records that the reference is a folder.
  const Dict plist = kit_folder.CreatePList(kCFileRefPListURL);
  EXPECT_EQ(plist, dict({{kCFilePathStorageRelativePathKey, "KADRO_CONTENT/Samples/Drums/"}})) << "no reference";

  {
    // A factory that knows the library resolves it below the library's location.
    ScopedFactory factory(std::make_shared<LibraryFactory>("/opt/content/Universal Content Library.bundle"));
    CFilePathStorage read(plist);
    ASSERT_TRUE(read.reference().IsValid());
    // The library's location takes the place of "KADRO_CONTENT". The closing slash does not show
    // in the path, but it comes back as the URL's directory flag.
    EXPECT_STREQ(read.reference().GetPath(), "/opt/content/Universal Content Library.bundle/Samples/Drums");
    EXPECT_TRUE(read.reference().GetURL()->has_directory_path());
    // The resolved reference now carries the whole location, so no relative path is kept beside
    // it.
    EXPECT_EQ(read.relativePath(), "");
  }
  // The desktop factory knows no library location: the path stays relative.
  CFilePathStorage read(plist);
  // The inner scope has ended and its guard has put the desktop factory back, so the same
  // dictionary now reads differently.
  EXPECT_FALSE(read.reference().IsValid());
  EXPECT_EQ(read.relativePath(), "KADRO_CONTENT/Samples/Drums/");

  // "#Root" paths stay relative whatever the factory knows.
  ScopedFactory factory(std::make_shared<LibraryFactory>("/opt/content"));
  CFilePathStorage root(dict({{kCFilePathStorageRelativePathKey, "#Root/Songs/a.wav"}}));
  EXPECT_FALSE(root.reference().IsValid());
  EXPECT_EQ(root.relativePath(), "#Root/Songs/a.wav");

  // A user's own content keeps its reference.
  const CFilePathStorage own(CFileRef("/Users/ann/Music/Song.wav", false), "Song.wav");
  EXPECT_TRUE(own.CreatePList(kCFileRefPListURL).find(kCFileRefPListURLKey) != nullptr);
}

TEST(FilePathStorage, BinaryFormIsAPropertyListOthersCanRead) {
  const CFilePathStorage storage(CFileRef("/Music/Takes/Song.wav", false), "Takes/Song.wav");
  const auto binary = storage.CreateBinaryPList(kCFileRefPListURL);
  ASSERT_TRUE(binary.has_value());
  Scratch s;
  // The length is passed explicitly because binary data may hold zero bytes, which would end a C
  // string early.
  write_at(s / "storage.plist",
           std::string_view(reinterpret_cast<const char*>(binary->bytes.data()), binary->bytes.size()));
  tb::process::Params p;
  // With -c, Python sees the first argument after the script as sys.argv[1], here the file's path.
  p.argv = {"/usr/bin/python3", "-c",
            "import plistlib,sys\n"
            "raw=open(sys.argv[1],'rb').read()\n"
            "assert raw.startswith(b'bplist00')\n"
            "d=plistlib.loads(raw)\n"
            "print(d['CFilePathStorage_RelativePath'], d['CFileRef_URL'])\n",
            (s / "storage.plist").string()};
  p.stdout_mode = tb::process::Stdio::Capture;
  const auto result = tb::process::run(p);
  // A failed Python assertion, a parse error or a missing key gives a non-zero exit status and
  // stops the test before the output is compared.
  ASSERT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.stdout_text, "Takes/Song.wav file:///Music/Takes/Song.wav\n");
}

}  // namespace
