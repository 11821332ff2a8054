/*
 * Exercises start-up configuration with an injected environment, platform and temporary folders,
 * so that the real process environment plays no part. Most tests build a Host, take a StartupInput
 * from it and pass that to load_config, which writes its exports back into the input; checks
 * therefore look at the returned Config, at the input's environment, or at both. Token, model and
 * port checks belong to a second stage, serve_settings, run on a Config that has already loaded.
 * The compatibility folder tests start through MacHost and compare the tree on disk by way of
 * scan. The link and module search tests call their functions directly.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "tb/engine.h"
#include "temp_files.h"

namespace tb::engine {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// dir has to stay the first member, because the initialisers of app and cwd read it and members
// are initialised in declaration order. Keeping app and cwd apart lets a test tell which of them a
// path was resolved against.
struct Host {
  TempDir dir;
  fs::path app = dir.path() / "app";
  fs::path cwd = dir.path() / "cwd";
  Host() {
    fs::create_directories(app);
    fs::create_directories(cwd);
  }
  // Returns a new input on each call, so exports of one start do not leak into the next. Callers
  // keep it in a named variable, since load_config takes a non-const reference and changes it.
  StartupInput input(Environment env, std::string_view platform) const {
    return StartupInput{std::move(env), std::string(platform), app, cwd};
  }
};

// An unset value takes the platform's default, native on darwin and portable elsewhere. A set
// value must match exactly: "Native", " portable" and even "" fail the start-up and do not fall
// back to the default.
TEST(StartupTest, RuntimeRouteByPlatformAndValue) {
  struct Case {
    std::string_view platform;
    std::optional<std::string> value;
    std::optional<std::string> runtime;  // nothing: the start-up fails
  };
  const Case cases[] = {
      {"linux", std::nullopt, "portable"}, {"darwin", std::nullopt, "native"},
      {"win32", std::nullopt, "portable"}, {"darwin", "portable", "portable"},
      {"linux", "portable", "portable"},   {"linux", "native", std::nullopt},
      {"win32", "native", std::nullopt},   {"darwin", "Native", std::nullopt},
      {"linux", " portable", std::nullopt}, {"linux", "portable ", std::nullopt},
      {"darwin", "", std::nullopt},        {"linux", "remote", std::nullopt},
  };
  for (const Case& c : cases) {
    Host host;
    // The darwin cases that end up native build links below the work folder, so it is placed
    // inside the temporary folder.
    Environment env = {{"TABULETTE_WORK_DIR", host.dir.path() / "work"}};
    // An unset variable is an absent key; storing "" for it would test a different case, one that
    // fails.
    if (c.value) env["TABULETTE_RUNTIME"] = *c.value;
    StartupInput in = host.input(env, c.platform);
    SCOPED_TRACE(std::string(c.platform) + " " + c.value.value_or("<unset>"));
    if (c.runtime) {
      const Config config = load_config(in);
      EXPECT_EQ(config.runtime, *c.runtime);
      EXPECT_EQ(config.portable, *c.runtime == "portable");
      EXPECT_EQ(config.env.at("TABULETTE_RUNTIME"), *c.runtime);
      // The chosen route is written back even when it came from the default: linux with nothing
      // set ends with "portable" in the environment.
      EXPECT_EQ(in.env.at("TABULETTE_RUNTIME"), *c.runtime);
    } else {
      try {
        load_config(in);
        // ADD_FAILURE records the failure and goes on, so the environment comparison below still
        // runs.
        ADD_FAILURE() << "start-up accepted the runtime";
      } catch (const RuntimeError& e) {
        // The message is spelled out here, so an edit to RUNTIME_ERROR shows up as a failure.
        EXPECT_STREQ(e.what(), "TABULETTE_RUNTIME must be portable, or native on macOS");
      }
      EXPECT_EQ(in.env, env) << "a failed runtime check exports nothing outside the release layout";
    }
  }
}

TEST(StartupTest, ReleaseLayoutOnlyForExactlyOne) {
  for (const auto& [value, release] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {" 1", false}, {"1 ", false}, {"true", false}, {"0", false}, {"", false}}) {
    Host host;
    StartupInput in = host.input({{"TB_RELEASE_ENGINE", value}}, "linux");
    const Config config = load_config(in);
    EXPECT_EQ(config.release, release) << '"' << value << '"';
    EXPECT_EQ(in.env.count("PYTHONSAFEPATH"), release ? 1u : 0u) << '"' << value << '"';
  }
}

// Pins the order of the start-up steps: the safe path export comes before the runtime check, and
// the other exports come after it. Moving another export ahead of the check would add a key and
// break the whole-map comparison.
TEST(StartupTest, FailedRuntimeCheckInReleaseLeavesOnlyTheSafePathExport) {
  Host host;
  const Environment env = {{"TB_RELEASE_ENGINE", "1"}, {"TABULETTE_RUNTIME", "native"}};
  StartupInput in = host.input(env, "linux");
  EXPECT_THROW(load_config(in), RuntimeError);
  Environment expected = env;
  expected["PYTHONSAFEPATH"] = "1";
  EXPECT_EQ(in.env, expected);
}

TEST(StartupTest, PortableExportsOverwriteBackendsButKeepDevice) {
  Host host;
  StartupInput in = host.input({{"TABULETTE_DEVICE", "cuda"},
                                {"TABULETTE_RHYTHM_BACKEND", "other"},
                                {"TABULETTE_WHISPER_BACKEND", "other"},
                                {"TB_AUTH_TOKEN", "secret"}},
                               "linux");
  const Config config = load_config(in);
  EXPECT_EQ(in.env.at("TABULETTE_DEVICE"), "cuda");
  EXPECT_EQ(in.env.at("TABULETTE_RHYTHM_BACKEND"), "beat_this");
  EXPECT_EQ(in.env.at("TABULETTE_WHISPER_BACKEND"), "faster");
  EXPECT_EQ(in.env.at("HF_HUB_OFFLINE"), "1");
  EXPECT_EQ(in.env.at("TRANSFORMERS_OFFLINE"), "1");
  EXPECT_EQ(config.env, in.env);
  EXPECT_EQ(config.auth_token, "secret");
  // The token is still in config.env, which equals in.env above; child_env is what leaves it out.
  EXPECT_EQ(config.child_env().count("TB_AUTH_TOKEN"), 0u);
  EXPECT_EQ(config.child_env().at("TABULETTE_RUNTIME"), "portable");

  // With no device given, the portable route fills in "cpu"; the "cuda" above was kept because it
  // was already set.
  StartupInput fresh = host.input({}, "linux");
  EXPECT_EQ(load_config(fresh).env.at("TABULETTE_DEVICE"), "cpu");

  // The native route must leave all five of these variables unset, so the backends, device and
  // offline switches are exports of the portable route.
  Host mac;
  StartupInput native = mac.input({{"TABULETTE_WORK_DIR", mac.dir.path() / "work"}}, "darwin");
  load_config(native);
  for (const char* name : {"TABULETTE_RHYTHM_BACKEND", "TABULETTE_WHISPER_BACKEND", "TABULETTE_DEVICE",
                           "HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE"}) {
    EXPECT_EQ(native.env.count(name), 0u) << name;
  }
}

// Unset and empty differ here: unset gives the engine folder, while "" is a relative path that
// resolves to the working folder itself. Relative values are taken from cwd, links are followed,
// and the folder need not exist.
TEST(StartupTest, WorkFolder) {
  Host host;
  fs::create_directories(host.dir.path() / "real");
  // The link sits in cwd so that the relative value "linked" passes through it. The expected path
  // is built from the temporary folder's path as given, so the case needs that path to be free of
  // links itself.
  fs::create_directory_symlink(host.dir.path() / "real", host.cwd / "linked");
  const std::vector<std::pair<std::optional<std::string>, fs::path>> cases = {
      {std::nullopt, host.app},
      {"", host.cwd},
      {"sub/dir", host.cwd / "sub" / "dir"},
      {"linked", host.dir.path() / "real"},
      {(host.dir.path() / "abs").string(), host.dir.path() / "abs"},
      {"~/x", host.cwd / "~" / "x"},  // no home expansion for the work folder
  };
  for (const auto& [value, expected] : cases) {
    Environment env;
    if (value) env["TABULETTE_WORK_DIR"] = *value;
    StartupInput in = host.input(env, "linux");
    EXPECT_EQ(load_config(in).work, expected) << value.value_or("<unset>");
  }
}

// Unlike the work folder, an empty value counts as unset. The exported text is the resolved path:
// "/nowhere/m/../n" is exported as "/nowhere/n", though neither folder has to exist.
TEST(StartupTest, ModelsFolderIsAlwaysExported) {
  Host host;
  fs::create_directories(host.dir.path() / "home");
  const std::vector<std::pair<std::optional<std::string>, fs::path>> cases = {
      {std::nullopt, host.app / "models"},
      {"", host.app / "models"},
      {"~/m", host.dir.path() / "home" / "m"},
      {"rel/m", host.cwd / "rel" / "m"},
      {"/nowhere/m/../n", "/nowhere/n"},
  };
  for (const auto& [value, expected] : cases) {
    // HOME points into the temporary folder, so "~/m" becomes home/m there.
    Environment env = {{"HOME", (host.dir.path() / "home").string()}};
    if (value) env["TABULETTE_MODELS_DIR"] = *value;
    StartupInput in = host.input(env, "linux");
    const Config config = load_config(in);
    EXPECT_EQ(config.models, expected) << value.value_or("<unset>");
    EXPECT_EQ(in.env.at("TABULETTE_MODELS_DIR"), expected.string());
  }
}

TEST(StartupTest, ServeSettings) {
  Host host;
  const fs::path work = host.dir.path() / "work";
  fs::create_directories(host.dir.path() / "models-with");
  // An empty bundle folder is enough for the "native with bundle" case to pass.
  fs::create_directories(host.dir.path() / "models-with" / MODEL_BUNDLE);
  struct Case {
    std::string name;
    std::string platform;
    Environment env;
    std::string error;  // "" when serving may start
    // Cases that leave the port out expect the default of ServeSettings, so the two values must
    // change together.
    int port = 8765;
  };
  const std::string token = "t";
  // The message names the resolved folder and not the "../models-none" that the cases set.
  const std::string missing_models = "The models are not available at " + (host.dir.path() / "models-none").string();
  // The bypass and chord server variables count when they are non-empty, so "0" bypasses the model
  // check and "" does not. A port may have white space around it and one leading sign: " +9001\n"
  // gives 9001, while "+-1" is refused. 65536 is the first value past the range.
  const std::vector<Case> cases = {
      {"no token", "linux", {}, "TB_AUTH_TOKEN is not set; the engine only accepts connections from the Tabulette app"},
      {"empty token", "linux", {{"TB_AUTH_TOKEN", ""}}, "TB_AUTH_TOKEN is not set; the engine only accepts connections from the Tabulette app"},
      {"portable needs no models", "linux", {{"TB_AUTH_TOKEN", token}, {"TABULETTE_MODELS_DIR", "../models-none"}}, ""},
      {"native without bundle", "darwin", {{"TB_AUTH_TOKEN", token}, {"TABULETTE_MODELS_DIR", "../models-none"}}, missing_models},
      {"native with bundle", "darwin", {{"TB_AUTH_TOKEN", token}, {"TABULETTE_MODELS_DIR", "../models-with"}}, ""},
      {"bypass even with 0", "darwin", {{"TB_AUTH_TOKEN", token}, {"TABULETTE_MODELS_DIR", "../models-none"}, {"TABULETTE_ALLOW_NO_MODELS", "0"}}, ""},
      {"empty bypass counts as unset", "darwin", {{"TB_AUTH_TOKEN", token}, {"TABULETTE_MODELS_DIR", "../models-none"}, {"TABULETTE_ALLOW_NO_MODELS", ""}}, missing_models},
      {"chord server skips the check", "darwin", {{"TB_AUTH_TOKEN", token}, {"TABULETTE_MODELS_DIR", "../models-none"}, {"TABULETTE_CHORD_SERVER", "http://x"}}, ""},
      {"empty chord server", "darwin", {{"TB_AUTH_TOKEN", token}, {"TABULETTE_MODELS_DIR", "../models-none"}, {"TABULETTE_CHORD_SERVER", ""}}, missing_models},
      {"port", "linux", {{"TB_AUTH_TOKEN", token}, {"TABULETTE_ENGINE_PORT", "9000"}}, "", 9000},
      {"port zero", "linux", {{"TB_AUTH_TOKEN", token}, {"TABULETTE_ENGINE_PORT", "0"}}, "", 0},
      {"port with sign and blanks", "linux", {{"TB_AUTH_TOKEN", token}, {"TABULETTE_ENGINE_PORT", " +9001\n"}}, "", 9001},
      {"port with two signs", "linux", {{"TB_AUTH_TOKEN", token}, {"TABULETTE_ENGINE_PORT", "+-1"}}, "TABULETTE_ENGINE_PORT must be a port number from 0 to 65535, got \"+-1\""},
      {"blank port", "linux", {{"TB_AUTH_TOKEN", token}, {"TABULETTE_ENGINE_PORT", " "}}, "TABULETTE_ENGINE_PORT must be a port number from 0 to 65535, got \" \""},
      {"empty port", "linux", {{"TB_AUTH_TOKEN", token}, {"TABULETTE_ENGINE_PORT", ""}}, "TABULETTE_ENGINE_PORT must be a port number from 0 to 65535, got \"\""},
      {"word port", "linux", {{"TB_AUTH_TOKEN", token}, {"TABULETTE_ENGINE_PORT", "abc"}}, "TABULETTE_ENGINE_PORT must be a port number from 0 to 65535, got \"abc\""},
      {"negative port", "linux", {{"TB_AUTH_TOKEN", token}, {"TABULETTE_ENGINE_PORT", "-1"}}, "TABULETTE_ENGINE_PORT must be a port number from 0 to 65535, got \"-1\""},
      {"port too large", "linux", {{"TB_AUTH_TOKEN", token}, {"TABULETTE_ENGINE_PORT", "65536"}}, "TABULETTE_ENGINE_PORT must be a port number from 0 to 65535, got \"65536\""},
      {"port with trailing text", "linux", {{"TB_AUTH_TOKEN", token}, {"TABULETTE_ENGINE_PORT", "80x"}}, "TABULETTE_ENGINE_PORT must be a port number from 0 to 65535, got \"80x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env = c.env;
    env["TABULETTE_WORK_DIR"] = work.string();
    // The working folder is a direct child of the temporary folder, so "../models-with" resolves
    // to the bundle's parent made above.
    StartupInput in{env, c.platform, host.app, host.dir.path() / "sub"};
    fs::create_directories(in.cwd);
    const Config config = load_config(in);  // loading never checks token, models or port
    if (c.error.empty()) {
      const ServeSettings s = serve_settings(config);
      EXPECT_EQ(s.host, "127.0.0.1");
      EXPECT_EQ(s.port, c.port);
    } else {
      try {
        serve_settings(config);
        ADD_FAILURE() << "accepted";
      } catch (const Error& e) {
        EXPECT_EQ(e.what(), c.error);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Compatibility folder

struct Links {
  std::map<fs::path, fs::path> targets;  // relative entry -> link target text
  // Inode of the link itself. Two scans with equal targets but different inodes mean that the link
  // was made again.
  std::map<fs::path, ino_t> inodes;
  std::set<fs::path> folders;
};

// Records links and real folders below root; regular files are left out. The iterator does not
// enter folders reached through links by default, so the contents of link targets do not appear.
Links scan(const fs::path& root) {
  Links out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Works on the path text alone. fs::relative would resolve the links first and give the
    // target's place instead of the entry's.
    const fs::path rel = it->path().lexically_relative(root);
    // Must come before the folder test, because is_directory follows links and would report a link
    // to an existing folder as a folder.
    if (it->is_symlink()) {
      out.targets[rel] = fs::read_symlink(it->path());
      // lstat describes the link and also works when it dangles; stat would follow it.
      struct stat st {};
      ::lstat(it->path().c_str(), &st);
      out.inodes[rel] = st.st_ino;
    } else if (it->is_directory()) {
      out.folders.insert(rel);
    }
  }
  return out;
}

struct MacHost : Host {
  fs::path work = dir.path() / "work";
  fs::path models = dir.path() / "models";
  // Each call plays one more start over the same folders. The exports are dropped with the local
  // input, so a test sees just the returned Config and the disk.
  Config load(Environment extra = {}) {
    Environment env = {{"TABULETTE_WORK_DIR", work.string()}, {"TABULETTE_MODELS_DIR", models.string()}};
    // merge keeps keys that are already present, so extra can add variables but cannot replace the
    // work or models folder.
    env.merge(extra);
    StartupInput in = input(env, "darwin");
    return load_config(in);
  }
};

// Links are made even when their targets do not exist, as no framework or model is written here.
// version.plist is the exception: it is linked when the bundle ships one.
TEST(CompatFolderTest, FreshFolderHasEveryKitName) {
  for (const bool shipped_version : {false, true}) {
    MacHost host;
    const fs::path bundle = host.models / MODEL_BUNDLE / "Contents";
    if (shipped_version) write_file(bundle / "version.plist", "v");
    const Config config = host.load();
    EXPECT_EQ(config.runtime_root, host.work / ".TBRuntimeCompatibility");
    const Links links = scan(config.runtime_root);
    std::map<fs::path, fs::path> expected = {
        {"Models/CWMachineLearningResources.bundle/Contents/Info.plist", bundle / "Info.plist"},
        {"Models/CWMachineLearningResources.bundle/Contents/Resources/ChordModel.mlmodelc",
         bundle / "Resources/TBChordClassifier.mlmodelc"},
        {"Models/CWMachineLearningResources.bundle/Contents/Resources/ke77nsfms3_8024.mlmodelc",
         bundle / "Resources/TBBeatTracker.mlmodelc"},
    };
    if (shipped_version) {
      expected["Models/CWMachineLearningResources.bundle/Contents/version.plist"] = bundle / "version.plist";
    }
    for (const auto& [legacy, current] : FRAMEWORK_COMPAT) {
      expected[fs::path("Frameworks") / legacy] = host.app / "frameworks" / current;
    }
    EXPECT_EQ(links.targets, expected);
    // Eight frameworks, two models and Info.plist make 11, and version.plist makes 12. The
    // expected map follows FRAMEWORK_COMPAT, so this literal count is what notices an entry lost
    // from that table.
    EXPECT_EQ(links.targets.size(), shipped_version ? 12u : 11u);
    const std::set<fs::path> folders = {"Models", "Models/CWMachineLearningResources.bundle",
                                        "Models/CWMachineLearningResources.bundle/Contents",
                                        "Models/CWMachineLearningResources.bundle/Contents/Resources", "Frameworks"};
    EXPECT_EQ(links.folders, folders);
  }
}

// Equal targets alone would also hold if each link were deleted and made again; the inodes show
// that they were left in place.
TEST(CompatFolderTest, SecondStartLeavesCorrectLinksUntouched) {
  MacHost host;
  const Config first = host.load();
  const Links before = scan(first.runtime_root);
  const Config second = host.load();
  const Links after = scan(second.runtime_root);
  EXPECT_EQ(after.targets, before.targets);
  EXPECT_EQ(after.inodes, before.inodes);
}

TEST(CompatFolderTest, WrongEntriesAreReplaced) {
  MacHost host;
  const Config config = host.load();
  const fs::path frameworks = config.runtime_root / "Frameworks";
  const fs::path resources = config.runtime_root / "Models/CWMachineLearningResources.bundle/Contents/Resources";
  // A wrong link, a regular file and a real folder with contents at kit names.
  fs::remove(frameworks / "CWCore.framework");
  fs::create_directory_symlink(host.dir.path(), frameworks / "CWCore.framework");
  // The link is removed first, since opening it for writing would follow it to its target.
  fs::remove(frameworks / "CWDSP.framework");
  write_file(frameworks / "CWDSP.framework", "file");
  fs::remove(resources / "ChordModel.mlmodelc");
  // A folder with contents cannot be replaced by a plain rename, so this entry forces the whole
  // tree to be removed first.
  write_file(resources / "ChordModel.mlmodelc" / "inner" / "x", "x");
  // Something the tables do not name stays.
  write_file(frameworks / "Old.framework", "old");
  host.load();
  const Links links = scan(config.runtime_root);
  EXPECT_EQ(links.targets.at("Frameworks/CWCore.framework"), host.app / "frameworks/TBCore.framework");
  EXPECT_EQ(links.targets.at("Frameworks/CWDSP.framework"), host.app / "frameworks/TBDSP.framework");
  EXPECT_EQ(links.targets.at("Models/CWMachineLearningResources.bundle/Contents/Resources/ChordModel.mlmodelc"),
            host.models / MODEL_BUNDLE / "Contents/Resources/TBChordClassifier.mlmodelc");
  // The wrong link points at the folder that holds the whole test, so a removal that followed the
  // link would delete everything.
  EXPECT_TRUE(fs::exists(host.dir.path())) << "the wrong link's target folder is kept";
  EXPECT_TRUE(fs::is_regular_file(frameworks / "Old.framework"));
  EXPECT_EQ(links.targets.size(), 11u);
}

// link_alias compares the link's resolved path with the source as written. Here the first runs
// through real-app and the second through app-link, so they differ at each start and a correct
// link is still replaced.
TEST(CompatFolderTest, TargetsNamedThroughALinkAreMadeAgainEachStart) {
  MacHost host;
  fs::create_directories(host.dir.path() / "real-app" / "frameworks" / "TBCore.framework");
  fs::create_directory_symlink(host.dir.path() / "real-app", host.dir.path() / "app-link");
  host.app = host.dir.path() / "app-link";
  const Config first = host.load();
  const fs::path entry = first.runtime_root / "Frameworks" / "CWCore.framework";
  struct stat before {}, after {};
  ::lstat(entry.c_str(), &before);
  host.load();
  ::lstat(entry.c_str(), &after);
  EXPECT_EQ(fs::read_symlink(entry), host.app / "frameworks" / "TBCore.framework");
  // The new link is made under a temporary name while the old one still exists, so the two cannot
  // share an inode number. Removing first and then creating could reuse the number.
  EXPECT_NE(before.st_ino, after.st_ino);
}

// The path is still computed, but not even the work folder is made.
TEST(CompatFolderTest, PortableRouteCreatesNothing) {
  MacHost host;
  const Config config = host.load({{"TABULETTE_RUNTIME", "portable"}});
  EXPECT_EQ(config.runtime_root, host.work / ".TBRuntimeCompatibility");
  EXPECT_FALSE(fs::exists(host.work));
}

// Four starts race to build the same folder from nothing. Since the outcome depends on timing, the
// race is repeated over 20 rounds with a new host each time.
TEST(CompatFolderTest, ConcurrentStartsAllSucceed) {
  for (int round = 0; round < 20; ++round) {
    MacHost host;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i) {
      // An exception leaving a thread would end the process, so it is counted instead. Each load
      // builds its own input; the threads share the unchanged host paths and the folders on disk.
      threads.emplace_back([&] {
        try {
          host.load();
        } catch (const std::exception&) {
          ++failures;
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(failures, 0) << "round " << round;
    // scan counts each link, so exactly 11 also shows that no temporary link was left behind.
    EXPECT_EQ(scan(host.work / ".TBRuntimeCompatibility").targets.size(), 11u);
  }
}

TEST(CompatFolderTest, LinkAliasKeepsCorrectAndReplacesWrongLinks) {
  TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b", dst = dir.path() / "sub" / "link";
  link_alias(a, dst);  // dangling is fine, parents are made
  EXPECT_EQ(fs::read_symlink(dst), a);
  link_alias(b, dst);
  EXPECT_EQ(fs::read_symlink(dst), b);
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(dst.parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<fs::path>{"link"}) << "no temporary entry is left behind";
}

}  // namespace
}  // namespace tb::engine

namespace tb::engine {
namespace {

TEST(ModuleSearchListTest, TheEngineFolderIsTheFirstListedFolderHoldingTheEngine) {
  TempDir dir;
  const fs::path bare = dir.path() / "bare", suffixed = dir.path() / "suffixed", none = dir.path() / "none",
                 lookalike = dir.path() / "lookalike";
  write_file(bare / "TBServer", "");
  fs::create_directories(suffixed / "TBServer.app");  // a folder entry counts too
  // One level too deep: the search looks at a folder's own entries, so this folder does not count.
  write_file(none / "bin/TBServer", "");
  // Near misses: "TBServerX" has no dot after the name, and "tbserver.so" differs in case.
  write_file(lookalike / "TBServerX", "");
  write_file(lookalike / "tbserver.so", "");

  ModuleSearchList list;
  EXPECT_EQ(list.engine_folder(), std::nullopt);
  // Each push goes in front, so the last folder pushed is listed first. The search then passes
  // over missing, lookalike and none, and stops at suffixed before it reaches bare.
  list.push_front(bare);
  list.push_front(suffixed);
  list.push_front(none);
  list.push_front(lookalike);
  list.push_front(dir.path() / "missing");
  EXPECT_EQ(list.folders(), (std::vector<fs::path>{dir.path() / "missing", lookalike, none, suffixed, bare}));
  EXPECT_EQ(list.engine_folder(), suffixed);

  EXPECT_TRUE(holds_engine_module_file(suffixed));
  EXPECT_FALSE(holds_engine_module_file(bare)) << "configuration candidates need a TBServer.* entry";
  EXPECT_FALSE(holds_engine_module_file(dir.path() / "missing"));
}

}  // namespace
}  // namespace tb::engine
