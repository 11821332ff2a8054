// The frameworks as built: names, links, run paths, what they export, and how
// the dynamic loader finds a framework's dependencies from a kit folder.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tb/engine.h"
#include "tb/files.h"
#include "tb/process.h"

namespace fs = std::filesystem;

namespace {

const fs::path kBuild = CW_BUILD_DIR;
const fs::path kTestKit = kBuild / "testkit";

// The install name is that of the binary and its soname, the shipped name that of the folder it is
// built into: CWCore is built as TBCore.framework/Versions/A/CWCore.
struct Framework {
  std::string install;
  std::string shipped;
  std::vector<std::string> links;  // kit frameworks it names as dependencies
};

// The kit's link table: what each framework must find of the others.
const std::vector<Framework> kFrameworks = {
    {"CWCore", "TBCore", {}},
    {"CWDSP", "TBDSP", {"CWFiles", "CWCore"}},
    {"CWHarmony", "TBHarmonyAnalysis", {"CWCore"}},
    {"CWFiles", "TBFileServices", {"CWCore"}},
    {"CWMachineLearning", "TBModelRuntime", {"CWCore"}},
    {"CWMusicAnalysis", "TBAudioAnalysis", {"CWFiles", "CWMachineLearning", "CWDSP", "CWCore", "CWHarmony"}},
    {"CWUtilities", "TBFoundation", {}},
    {"CWDSPPlugInPublic", "TBDSPPluginPublic", {"CWCore"}},
};

// The name must be in the table, as the iterator is dereferenced without a test for the end.
const Framework& framework(const std::string& install) {
  return *std::find_if(kFrameworks.begin(), kFrameworks.end(), [&](const Framework& f) { return f.install == install; });
}

fs::path built(const Framework& f) {
  return kBuild / "frameworks" / (f.shipped + ".framework") / "Versions" / "A" / f.install;
}

// Inside a kit folder the framework's folder goes by the install name too, unlike in built().
fs::path in_kit(const fs::path& kit, const std::string& install) {
  return kit / "Frameworks" / (install + ".framework") / "Versions" / "A" / install;
}

// -W keeps readelf from breaking long entries over several lines, which the line-by-line parsers
// below rely on.
std::string run_readelf(const std::vector<std::string>& args) {
  tb::process::Params p;
  p.argv = {"readelf", "-W"};
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  p.stdout_mode = tb::process::Stdio::Capture;
  p.stderr_mode = tb::process::Stdio::Capture;
  return tb::process::check_run(p).stdout_text;
}

struct Dynamic {
  std::string soname;
  std::vector<std::string> needed;
  std::vector<std::string> runpath;
  bool has_rpath = false;
};

// Takes the text between the first "[" and the last "]": "Shared library: [CWCore]" gives
// "CWCore". A line that lacks either bracket gives an empty string.
std::string bracketed(const std::string& line) {
  const auto open = line.find('[');
  const auto close = line.rfind(']');
  return open == std::string::npos || close == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
}

// readelf prints one NEEDED line per dependency but a single RUNPATH line for the whole search
// list, hence the second split at ":". The order of both lists is kept.
Dynamic dynamic_section(const fs::path& object) {
  Dynamic d;
  std::istringstream lines(run_readelf({"-d", object.string()}));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(SONAME)") != std::string::npos) d.soname = bracketed(line);
    if (line.find("(NEEDED)") != std::string::npos) d.needed.push_back(bracketed(line));
    if (line.find("(RPATH)") != std::string::npos) d.has_rpath = true;
    if (line.find("(RUNPATH)") != std::string::npos) {
      std::istringstream entries(bracketed(line));
      for (std::string entry; std::getline(entries, entry, ':');) d.runpath.push_back(entry);
    }
  }
  return d;
}

// Defined symbols in the dynamic symbol table.
std::vector<std::string> exported_symbols(const fs::path& object) {
  std::vector<std::string> out;
  std::istringstream lines(run_readelf({"--dyn-syms", object.string()}));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    // A row like "12: 0000000000001139 11 FUNC GLOBAL DEFAULT 14 name" splits into eight words:
    // f[4] is the binding, f[6] the section index and f[7] the name. UND as the index marks a
    // symbol the object imports.
    for (std::string w; fields >> w;) f.push_back(w);
    // Num: Value Size Type Bind Vis Ndx Name
    if (f.size() >= 8 && f[6] != "UND" && f[4] != "LOCAL") out.push_back(f[7]);
  }
  return out;
}

// Loads in a child process because objects opened with RTLD_GLOBAL would stay visible to later
// tests, and because the loader reads its LD_ variables only when a process starts. The caller has
// to check the exit status.
tb::process::Result run_probe(const std::vector<fs::path>& objects, const tb::process::Environment& env) {
  tb::process::Params p;
  p.argv = {CW_DLOPEN_PROBE};
  for (const fs::path& o : objects) p.argv.push_back(o.string());
  p.env = env;
  p.stdout_mode = tb::process::Stdio::Capture;
  p.stderr_mode = tb::process::Stdio::Capture;
  p.timeout = std::chrono::seconds(60);
  return tb::process::run(p);
}

TEST(KitFrameworks, EachHasItsInstallNameKitLinksAndBothRunPathEntriesPerLink) {
  for (const Framework& f : kFrameworks) {
    SCOPED_TRACE(f.install);
    ASSERT_TRUE(fs::is_regular_file(built(f))) << built(f);
    const Dynamic d = dynamic_section(built(f));
    EXPECT_EQ(d.soname, f.install);
    std::set<std::string> kit_needed;
    for (const std::string& n : d.needed) {
      // Keeps only names from the kit's table; system libraries such as libc may come and go
      // without failing the test.
      if (std::any_of(kFrameworks.begin(), kFrameworks.end(), [&](const Framework& k) { return k.install == n; })) {
        kit_needed.insert(n);
      }
    }
    EXPECT_EQ(kit_needed, std::set<std::string>(f.links.begin(), f.links.end()));
    std::set<std::string> expected_runpath;
    for (const std::string& link : f.links) {
      // $ORIGIN is the folder of the binary, X.framework/Versions/A, so three steps up lead to the
      // folder that holds all frameworks. Each link needs two entries: CWDSP, with two links, must
      // have four, and CWCore, with none, must have no run path.
      expected_runpath.insert("$ORIGIN/../../../" + link + ".framework/Versions/A");
      expected_runpath.insert("$ORIGIN/../../../" + framework(link).shipped + ".framework/Versions/A");
    }
    // Compared as sets, so order and duplicates go unnoticed here; the order is checked for
    // CWHarmony by the loader test further down.
    EXPECT_EQ(std::set<std::string>(d.runpath.begin(), d.runpath.end()), expected_runpath);
    EXPECT_FALSE(d.has_rpath) << "only RUNPATH, which LD_LIBRARY_PATH can still override";
  }
}

TEST(KitFrameworks, CoreExportsThePlatformLayersAndUtilitiesKeepsItsCopyPrivate) {
  // Looks for the mangled start of kit::prefs::get_bool. Matching only the start leaves its
  // parameter types free to change.
  const auto has_kit_prefs = [](const std::vector<std::string>& symbols) {
    return std::any_of(symbols.begin(), symbols.end(),
                       [](const std::string& s) { return s.find("_ZN3kit5prefs8get_bool") == 0; });
  };
  const std::vector<std::string> core = exported_symbols(built(framework("CWCore")));
  EXPECT_TRUE(has_kit_prefs(core));
  const std::vector<std::string> utilities = exported_symbols(built(framework("CWUtilities")));
  // Its own interface (namespace kit::utilities) is exported; its copy of the layers is not.
  EXPECT_FALSE(std::any_of(utilities.begin(), utilities.end(), [](const std::string& s) {
    // Mangled names carry the length before each part, so "_ZN3kit" opens a name in namespace kit
    // and "_ZN3kit9utilities" one in kit::utilities. Something like "_ZN3kit5prefs..." therefore
    // counts as leaked.
    return s.find("_ZN3kit") == 0 && s.find("_ZN3kit9utilities") != 0;
  }));
  // Guards the check above, which an empty export list would also pass.
  for (const char* symbol : {"CWUtilitiesVersionNumber", "CWDebug_NameOfCurrentQueue",
                             "_ZN3kit9utilities16camelCaseToWordsB5cxx11ESt17basic_string_viewIcSt11char_traitsIcEE"}) {
    EXPECT_TRUE(std::find(utilities.begin(), utilities.end(), symbol) != utilities.end()) << symbol;
  }
}

TEST(KitFrameworks, ShellsExportTheirVersionSymbols) {
  struct Case {
    const char* install;
    const char* number;
    const char* text_symbol;
    const char* text;
  };
  const Case cases[] = {
      {"CWUtilities", "CWUtilitiesVersionNumber", "CWUtilitiesVersionString",
       "@(#)PROGRAM:CWUtilities  PROJECT:CWUtilities-6590\n"},
      {"CWDSPPlugInPublic", "CWDSPPlugInPublicVersionNumber", "CWDSPPlugInPublicVersionString",
       "@(#)PROGRAM:CWDSPPlugInPublic  PROJECT:CWDSP-6590\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.install);
    // RTLD_LOCAL keeps the symbols out of the global scope, and dlsym gets the handle, so a symbol
    // of the same name elsewhere in the test process isn't picked up.
    void* handle = dlopen(in_kit(kTestKit, c.install).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const auto* number = static_cast<const double*>(dlsym(handle, c.number));
    // dlsym returns the address of the symbol. The text is read as a character array, so that
    // address is already its first character; the number needs one dereference.
    const auto* text = static_cast<const char*>(dlsym(handle, c.text_symbol));
    ASSERT_NE(number, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(*number, 6590.0);
    EXPECT_STREQ(text, c.text);
  }
  // The loop above never closed its handle, so this returns the library already loaded.
  void* utilities = dlopen(in_kit(kTestKit, "CWUtilities").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(utilities, nullptr) << dlerror();
  using QueueName = const char* (*)();
  const auto queue_name = reinterpret_cast<QueueName>(dlsym(utilities, "CWDebug_NameOfCurrentQueue"));
  ASSERT_NE(queue_name, nullptr);
  EXPECT_STREQ(queue_name(), "main") << "the test runs on the process's initial thread";
}

TEST(KitFrameworks, BothToolsLoadOrdersOpenFromTheTestKit) {
  const std::vector<std::vector<std::string>> orders = {
      {"CWUtilities", "CWCore", "CWHarmony", "CWMachineLearning", "CWDSPPlugInPublic", "CWFiles", "CWDSP",
       "CWMusicAnalysis"},
      // The chord tool's three depend on CWCore, CWFiles and CWDSP, which it does
      // not load itself: their run paths must find them.
      {"CWHarmony", "CWMachineLearning", "CWMusicAnalysis"},
  };
  // Each order gets a process of its own. Otherwise the second could find CWCore already loaded by
  // the first and pass without using its run paths.
  for (const auto& order : orders) {
    std::vector<fs::path> objects;
    for (const std::string& name : order) objects.push_back(in_kit(kTestKit, name));
    const auto r = run_probe(objects, tb::process::current_environment());
    EXPECT_EQ(r.exit_status, 0) << r.stdout_text << r.stderr_text;
  }
}

// A framework opened before its dependencies (the chord tool's first one) finds
// them through RUNPATH. The loader keeps the path as opened in $ORIGIN, but the
// kernel resolves each ".." after following the kit folder's link, so the
// install-name entry only resolves inside a kit folder's own tree; the
// shipped-name entry serves both ways. The log of the dynamic loader shows
// which entry it took.
TEST(KitFrameworks, OriginFindsDependenciesThroughTheKitLinkAndDirectly) {
  struct Case {
    const char* how;
    fs::path object;
  };
  const Case cases[] = {
      {"through the kit folder's link", in_kit(kTestKit, "CWHarmony")},
      {"straight from frameworks/", built(framework("CWHarmony"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // A new folder for each case keeps the logs apart. The loader appends the process id to the
    // name in LD_DEBUG_OUTPUT, so the log is found by listing the folder instead of by name.
    tb::files::TemporaryFolder scratch(fs::temp_directory_path(), "cw-origin-");
    tb::process::Environment env = tb::process::current_environment();
    env["LD_DEBUG"] = "libs";
    env["LD_DEBUG_OUTPUT"] = (scratch.path() / "ld").string();
    const auto r = run_probe({c.object}, env);
    ASSERT_EQ(r.exit_status, 0) << r.stdout_text << r.stderr_text;

    std::vector<std::string> tried;
    std::string loaded;
    for (const auto& entry : fs::directory_iterator(scratch.path())) {
      std::istringstream lines(tb::files::read_file(entry.path()));
      for (std::string line; std::getline(lines, line);) {
        // "trying file=" is logged for candidates that fail as well, so these lines give the
        // search order, not the outcome. The offset 12 is the length of that text, and 7 that of
        // "/CWCore"; the size test keeps size() - 7 from wrapping on short lines.
        const auto tried_at = line.find("trying file=");
        if (tried_at != std::string::npos && line.size() > 7 && line.compare(line.size() - 7, 7, "/CWCore") == 0) {
          tried.push_back(line.substr(tried_at + 12));
        }
        // Only an object that was really loaded gets its initialisers called, so this line names
        // the entry that resolved.
        const auto init_at = line.find("calling init: ");
        if (init_at != std::string::npos && line.size() > 7 && line.compare(line.size() - 7, 7, "/CWCore") == 0) {
          loaded = line.substr(init_at + 14);
        }
      }
    }
    const std::string origin = c.object.parent_path().string();
    // The ".." parts must stay as they are: the log shows the entry with only $ORIGIN replaced,
    // and the paths are compared as text.
    const std::string by_install_name = origin + "/../../../CWCore.framework/Versions/A/CWCore";
    const std::string by_shipped_name = origin + "/../../../TBCore.framework/Versions/A/CWCore";
    const auto at = [&](const std::string& path) { return std::find(tried.begin(), tried.end(), path); };
    // Both must have been tried before their positions mean anything: a missing one would sit at
    // end() and could still satisfy the comparison below.
    ASSERT_NE(at(by_install_name), tried.end());
    ASSERT_NE(at(by_shipped_name), tried.end());
    EXPECT_LT(at(by_install_name), at(by_shipped_name)) << "entries are tried in RUNPATH order";
    EXPECT_EQ(loaded, by_shipped_name) << "the shipped-name entry is the one that resolves";
    std::cout << "[ origin   ] " << c.how << ": CWCore loaded from " << loaded << "\n";
  }
}

}  // namespace
