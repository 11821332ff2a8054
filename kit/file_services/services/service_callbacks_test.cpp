/*
 * Checks the service wrappers against fake host functions, then the unique-name creators against a
 * listed and a real file system. The fakes write what they receive into one global record, which
 * the fixture renews before each of its tests; afterwards the fixture passes a null table.
 * Completions end in an Answer, whose counter shows whether and how often they ran. An import is
 * answered in two steps: the fake only keeps the completion, and the test calls it later.
 */
#include "kit/file_services/services/service_callbacks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/file_services/testing/host.h"

namespace {

namespace fs = std::filesystem;
using kit::host_testing::Scratch;

// What the fake host functions saw.
struct HostCalls {
  int panels = 0;
  std::vector<std::string> imported;
  std::uint64_t options = 0;
  CWFilesServiceCompletion pending;  // the import's completion, answered later by the test
  void* token_args[2] = {};
  kit::Value token_asked;
};
HostCalls g_host;

// Answers inside the call, so a test can read its Answer as soon as the wrapper returns.
void panel(const CWFilesServiceCompletion& done) {
  ++g_host.panels;
  done(kit::Value("chosen"), 0);
}
void import_files(const kit::UrlRef&, const std::vector<kit::UrlRef>& files, std::uint64_t options,
                  const CWFilesServiceCompletion& done) {
  // Appends, so paths of several imports in one test add up until the record is renewed.
  for (const auto& f : files) g_host.imported.push_back(f->file_system_path());
  g_host.options = options;
  // Keeps a copy, since the reference may not outlive the call. The next import overwrites it, so
  // each import has to be answered before another one starts.
  g_host.pending = done;
}
std::int32_t get_token(void* a, void* b) {
  g_host.token_args[0] = a;
  g_host.token_args[1] = b;
  // Differs from the -4 expected without a host, so 12 proves that this function was reached.
  return 12;
}
bool token_valid(const kit::Value& token) {
  g_host.token_asked = token;
  return true;
}

// Catches what a completion delivers. The status starts at 1, which no test expects, so a
// completion that never ran cannot pass for success (0).
struct Answer {
  int calls = 0;
  kit::Value result;
  std::int32_t status = 1;
  CWFilesServiceCompletion completion() {
    // Captures this object by pointer: the Answer must stay in place and outlive each call of the
    // completion.
    return [this](const kit::Value& r, std::int32_t s) {
      ++calls;
      result = r;
      status = s;
    };
  }
};

class ServiceTable : public ::testing::Test {
 protected:
  void SetUp() override { g_host = HostCalls{}; }
  // GoogleTest runs this even after a failed ASSERT has ended the test body, so the next test does
  // not inherit the table.
  void TearDown() override { CWFilesProvideService(nullptr); }
};

void expect_not_installed(const char* what) {
  // The helper runs more than once in a test; the trace tells which call failed.
  SCOPED_TRACE(what);
  Answer a, b;
  // A missing host is reported through the completion, exactly once, with -4 and an empty result.
  // A wrapper that stayed silent would leave its caller waiting.
  CWFilesService_DisplayFilePanel(a.completion());
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(a.status, -4);
  EXPECT_TRUE(a.result.is_none());
  CWFilesService_ImportExternalFileToProject(nullptr, kit::Url::from_path("/x.wav", false), 0, b.completion());
  EXPECT_EQ(b.calls, 1);
  EXPECT_EQ(b.status, -4);
  EXPECT_EQ(CWFilesService_GetTokenForCurrentEnvironment(nullptr, nullptr), -4);
  // A bool has no room for -4, so without a host the token simply counts as not valid.
  EXPECT_FALSE(CWFilesService_TokenIsStillValid(kit::Value("t")));
}

TEST_F(ServiceTable, InstallRulesAndAnswersWithoutAHost) {
  expect_not_installed("nothing installed");

  // The panel may be missing; the other three must be there.
  const CWFilesServiceTable no_panel{nullptr, import_files, get_token, token_valid};
  CWFilesProvideService(&no_panel);
  Answer a;
  CWFilesService_DisplayFilePanel(a.completion());
  EXPECT_EQ(a.status, -4);
  EXPECT_EQ(CWFilesService_GetTokenForCurrentEnvironment(nullptr, nullptr), 12);

  // The table before this one answered tokens with 12. The -4 expected below therefore shows that
  // a refused table also displaces its predecessor.
  const CWFilesServiceTable no_validity{panel, import_files, get_token, nullptr};
  CWFilesProvideService(&no_validity);
  expect_not_installed("fourth entry missing");
  EXPECT_EQ(g_host.panels, 0);
}

TEST_F(ServiceTable, WrappersPassEverythingThrough) {
  const CWFilesServiceTable full{panel, import_files, get_token, token_valid};
  CWFilesProvideService(&full);

  Answer a;
  CWFilesService_DisplayFilePanel(a.completion());
  EXPECT_EQ(g_host.panels, 1);
  EXPECT_EQ(a.result, kit::Value("chosen"));
  EXPECT_EQ(a.status, 0);

  // Only the two addresses matter: being different, they would reveal swapped arguments.
  int first = 0, second = 0;
  EXPECT_EQ(CWFilesService_GetTokenForCurrentEnvironment(&first, &second), 12);
  EXPECT_EQ(g_host.token_args[0], &first);
  EXPECT_EQ(g_host.token_args[1], &second);
  kit::Dict token;
  token.set("secret", "s3cr3t");
  EXPECT_TRUE(CWFilesService_TokenIsStillValid(kit::Value(token)));
  EXPECT_EQ(g_host.token_asked, kit::Value(token));

  // The one-file import: a list of one, answered later by the host.
  Answer b;
  const auto project = kit::Url::from_path("/p/Song.kadrox", true);
  CWFilesService_ImportExternalFileToProject(project, kit::Url::from_path("/in/Kick.wav", false), 5, b.completion());
  EXPECT_EQ(g_host.imported, std::vector<std::string>{"/in/Kick.wav"});
  EXPECT_EQ(g_host.options, 5u);
  EXPECT_EQ(b.calls, 0);
  ASSERT_TRUE(g_host.pending);
  // 7 and -36 match neither the Answer's starting values nor the wrappers' own -4, so they can
  // only have come from the host.
  g_host.pending(kit::Value(7), -36);
  EXPECT_EQ(b.calls, 1);
  EXPECT_EQ(b.result, kit::Value(7));
  EXPECT_EQ(b.status, -36);

  Answer c;
  CWFilesService_ImportExternalFilesToProject(
      project, {kit::Url::from_path("/a.wav", false), kit::Url::from_path("/b.wav", false)}, 9, c.completion());
  // The first path is left from the one-file import above; this call added the other two in order.
  EXPECT_EQ(g_host.imported, (std::vector<std::string>{"/in/Kick.wav", "/a.wav", "/b.wav"}));
  // The second import replaced the pending completion, so this call reaches c and leaves b at one
  // call.
  g_host.pending(kit::Value(), 0);
  EXPECT_EQ(c.calls, 1);
}

// A file system of listed paths, for the creators.
class ListedFilesystem : public CWFiles::Filesystem {
 public:
  explicit ListedFilesystem(std::vector<std::string> present) : present_(std::move(present)) {}
  bool Exists(const CFileRef& ref) const override {
    // Compares the exact text of the path; nothing is normalized and the disk is not consulted.
    return std::find(present_.begin(), present_.end(), std::string(ref.GetPath())) != present_.end();
  }
  OSErr Remove(const CFileRef&) override { return 0; }

 private:
  std::vector<std::string> present_;
};

TEST(UniqueFileCreators, OptionalExtensionNumbering) {
  // A number is taken if its name exists with or without the extension. In the third case Song.aif
  // blocks the plain name, "Song 1.aif" blocks 1 and the bare "Song 2" blocks 2, which leaves 3.
  // Only the last extension is split off, so a.b.wav is numbered after a.b.
  const struct {
    const char* path;
    std::vector<std::string> present;
    const char* answer;
  } cases[] = {
      {"/m/Song.aif", {}, "/m/Song.aif"},
      {"/m/Song.aif", {"/m/Song"}, "/m/Song 1.aif"},  // a folder Song takes Song.aif
      {"/m/Song.aif", {"/m/Song.aif", "/m/Song 1.aif", "/m/Song 2"}, "/m/Song 3.aif"},
      {"/m/Name", {"/m/Name"}, "/m/Name 1"},
      {"/m/Name", {"/m/Name", "/m/Name 1"}, "/m/Name 2"},
      {"/m/a.b.wav", {"/m/a.b"}, "/m/a.b 1.wav"},
  };
  for (const auto& c : cases) {
    const CWFiles::OptionalExtensionUniqueFileCreator creator(std::make_unique<ListedFilesystem>(c.present));
    EXPECT_STREQ(creator.CreateUniqueFile(CFileRef(c.path, false)).GetPath(), c.answer) << c.path;
  }
}

TEST(UniqueFileCreators, OnTheRealFileSystem) {
  Scratch s;
  kit::host_testing::put(s, "Take.aif", "x");
  kit::host_testing::put(s, "Take.mamd", "m");
  fs::create_directories(s / "Song");
  // The link's target does not exist, so Exists answers false and the creator below hands the name
  // back unchanged.
  fs::create_symlink(s / "nowhere", s / "Dangling.aif");

  const CWFiles::DefaultFilesystem files;
  EXPECT_TRUE(files.Exists(kit::host_testing::file(s / "Take.aif")));
  EXPECT_FALSE(files.Exists(kit::host_testing::file(s / "Dangling.aif")));
  EXPECT_FALSE(files.Exists(CFileRef()));

  const CWFiles::DefaultUniqueFileCreator by_underscore;
  EXPECT_EQ(fs::path(by_underscore.CreateUniqueFile(kit::host_testing::file(s / "Take.aif")).GetPath()),
            s / "Take_1.aif");
  const CWFiles::OptionalExtensionUniqueFileCreator by_space(std::make_unique<CWFiles::DefaultFilesystem>());
  EXPECT_EQ(fs::path(by_space.CreateUniqueFile(kit::host_testing::file(s / "Song.aif")).GetPath()), s / "Song 1.aif");
  EXPECT_EQ(fs::path(by_space.CreateUniqueFile(kit::host_testing::file(s / "Dangling.aif")).GetPath()),
            s / "Dangling.aif");

  CWFiles::DefaultFilesystem remover;
  // Comes last because the checks above need Take.aif in place.
  EXPECT_EQ(remover.Remove(kit::host_testing::file(s / "Take.aif")), 0);
  EXPECT_FALSE(fs::exists(s / "Take.aif"));
  EXPECT_FALSE(fs::exists(s / "Take.mamd")) << "companions go with it";
}

}  // namespace
