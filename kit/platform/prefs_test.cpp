// kit::prefs: where a value comes from, how typed getters read it, observers.
#include "kit/platform/prefs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kit/platform/log.h"
#include "tb/files.h"

namespace {

namespace fs = std::filesystem;
namespace prefs = kit::prefs;

// Fixture that gives each test its own preferences file in a fresh temporary folder. The store is
// shared by the whole process, so overrides and cached sources are cleaned both before and after
// each test; otherwise one test's values would show up in the next.
class Prefs : public ::testing::Test {
 protected:
  Prefs() : dir_(fs::temp_directory_path(), "cw-prefs-") {
    file_ = dir_.path() / "kit-preferences.json";
    // The path has to be in the environment before reload(), which is what makes the store look at
    // it.
    setenv("TB_KIT_PREFS", file_.c_str(), 1);
    prefs::clear_overrides();
    prefs::reload();
  }
  // The variables go first and the reload last, so the store ends up without this test's settings
  // even when the test stopped halfway.
  ~Prefs() override {
    unsetenv("TB_KIT_PREFS");
    unsetenv("TB_KIT_PREF_BeatTrackerComputeParallel");
    prefs::clear_overrides();
    prefs::reload();
  }
  // Writing alone changes nothing the getters see; the reload makes the new text count.
  void write(const std::string& json) {
    tb::files::write_file_atomically(file_, json);
    prefs::reload();
  }

  tb::files::TemporaryFolder dir_;
  fs::path file_;
};

TEST_F(Prefs, OverrideBeatsEnvironmentBeatsFile) {
  const std::string key(prefs::kBeatTrackerComputeParallel);
  write(R"({"BeatTrackerComputeParallel": true})");
  EXPECT_EQ(prefs::get_bool(key), true);
  setenv("TB_KIT_PREF_BeatTrackerComputeParallel", "no", 1);
  EXPECT_EQ(prefs::get_bool(key), true) << "the environment is read once, until reload";
  prefs::reload();
  EXPECT_EQ(prefs::get_bool(key), false);
  prefs::set_override(key, true);
  EXPECT_EQ(prefs::get_bool(key), true);
  // An override holding none differs from no override: it answers "absent" although the
  // environment says "no" and the file says true.
  prefs::set_override(key, kit::Value());
  EXPECT_EQ(prefs::get_bool(key), std::nullopt) << "a none override hides the other sources";
  prefs::clear_override(key);
  // With the override gone the environment's "no" is visible again, hence false while the file
  // still says true.
  EXPECT_EQ(prefs::get_bool(key), false);
  unsetenv("TB_KIT_PREF_BeatTrackerComputeParallel");
  prefs::reload();
  EXPECT_EQ(prefs::get_bool(key), true);
  write("{}");
  EXPECT_EQ(prefs::value(key), std::nullopt);
  EXPECT_EQ(prefs::preferences_file(), file_);
}

TEST_F(Prefs, TypedGettersAnswerOnlyForValuesThatReadAsTheirType) {
  struct Case {
    const char* json_value;
    std::optional<bool> as_bool;
    std::optional<std::int64_t> as_int;
    std::optional<double> as_double;
    std::optional<std::string> as_string;
  };
  const Case cases[] = {
      {"true", true, 1, 1.0, std::nullopt},
      {"0", false, 0, 0.0, std::nullopt},
      {"2.5", true, std::nullopt, 2.5, std::nullopt},
      {"3.0", true, 3, 3.0, std::nullopt},
      {"\"YES\"", true, std::nullopt, std::nullopt, "YES"},
      {"\"false\"", false, std::nullopt, std::nullopt, "false"},
      {"\"42\"", std::nullopt, 42, 42.0, "42"},
      {"\" 42\"", std::nullopt, std::nullopt, std::nullopt, " 42"},
      {"\"4x\"", std::nullopt, std::nullopt, std::nullopt, "4x"},
      {"\"inf\"", std::nullopt, std::nullopt, std::nullopt, "inf"},
      {"[1]", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json_value);
    // The case text is pasted in unquoted, so 42 in escaped quotes tests a JSON text and a bare
    // 2.5 tests a real.
    write(std::string(R"({"BeatTrackerComputeUnit": )") + c.json_value + "}");
    const std::string key(prefs::kBeatTrackerComputeUnit);
    EXPECT_EQ(prefs::get_bool(key), c.as_bool);
    EXPECT_EQ(prefs::get_int(key), c.as_int);
    EXPECT_EQ(prefs::get_double(key), c.as_double);
    EXPECT_EQ(prefs::get_string(key), c.as_string);
  }
}

TEST_F(Prefs, FileThatIsNoObjectCountsAsEmptyAndIsReported) {
  std::vector<std::string> lines;
  kit::log::set_threshold(kit::log::Level::error);
  kit::log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  write("[true]");
  // The sink refers to the local `lines`, so it is removed before that goes away. It also means
  // that the one expected line must come from the reload inside write(), not from the later
  // value() call.
  kit::log::set_sink({});
  EXPECT_EQ(prefs::value(prefs::kEnableOVWCache), std::nullopt);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(file_.string()), std::string::npos);
}

TEST_F(Prefs, ObserversHearOfChangesToTheirKeyOnly) {
  std::vector<std::string> heard;
  const auto token = prefs::observe(std::string(prefs::kEnableOVWCache),
                                    [&](std::string_view key) { heard.emplace_back(key); });
  prefs::set_override(std::string(prefs::kEnableOVWCache), true);
  prefs::set_override(std::string(prefs::kCbPrefsIsUsingDebugSettings), true);
  // Counts as the second call: the override's true gives way to absent. The reload below, from
  // absent to false, is the third.
  prefs::clear_override(prefs::kEnableOVWCache);
  write(R"({"EnableOVWCache": false})");  // changed by the reload
  write(R"({"EnableOVWCache": false, "Other": 1})");  // unchanged
  // The observer refers to `heard`, which is gone by the time the fixture's destructor reloads the
  // store. The override set next must not add a fourth entry.
  prefs::unobserve(token);
  prefs::set_override(std::string(prefs::kEnableOVWCache), false);
  EXPECT_EQ(heard, std::vector<std::string>(3, "EnableOVWCache"));
}

}  // namespace
