/*
 * Checks UserDefault wrappers against the real preference store: when the default is used, how
 * caches follow changes, what is logged and how each type converts. Tests change the store through
 * a wrapper or UserDefaults and look at wrappedValue straight afterwards, which works because
 * callbacks run on the changing thread. The fixture clears the overrides after each test, and a
 * log catcher must be created before the change whose lines it should see.
 */
#include "kit/utilities/user_default.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kit/platform/log.h"
#include "kit/platform/prefs.h"

namespace {

using kit::utilities::UserDefault;
using kit::utilities::UserDefaults;

// Catches the kit's log lines while it lives.
class LogLines {
 public:
  LogLines() {
    // The sink captures this, so the destructor has to take it out before the members go. The
    // mutex covers lines that arrive from other threads.
    kit::log::set_sink([this](std::string_view line) {
      std::lock_guard<std::mutex> hold(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { kit::log::set_sink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Each test uses keys of its own and leaves the store as it found it.
class UserDefaultTest : public ::testing::Test {
 protected:
  // Runs after the test body, when the wrappers local to it are already destroyed and no longer
  // observe their keys.
  ~UserDefaultTest() override { kit::prefs::clear_overrides(); }
  static std::string key(const char* name) { return std::string("TbUserDefaultTest.") + name; }
};

TEST_F(UserDefaultTest, AnAbsentKeyReadsTheDefaultWithoutWritingIt) {
  int evaluated = 0;
  // Counts its calls, to show that the default is computed once at construction and not again by
  // wrappedValue.
  const UserDefault<std::int64_t> level(key("absent"), [&] {
    ++evaluated;
    return std::int64_t{5};
  });
  EXPECT_EQ(level.wrappedValue(), 5);
  EXPECT_EQ(evaluated, 1);
  EXPECT_FALSE(UserDefaults::objectExists(key("absent")));

  UserDefaults::setInteger(key("present"), 3);
  int unused = 0;
  const UserDefault<std::int64_t> present(key("present"), [&] {
    ++unused;
    return std::int64_t{5};
  });
  EXPECT_EQ(present.wrappedValue(), 3);
  EXPECT_EQ(unused, 0) << "the default is evaluated only when needed";
}

TEST_F(UserDefaultTest, WritesReachEveryWrapperOnTheKey) {
  UserDefault<std::int64_t> first(key("shared"), [] { return std::int64_t{5}; });
  const UserDefault<std::int64_t> second(key("shared"), [] { return std::int64_t{1}; });
  // The write does not touch the cache of first directly; both wrappers get 7 through their own
  // observers.
  first.setWrappedValue(7);
  EXPECT_EQ(UserDefaults::integerForKey(key("shared")), 7);
  EXPECT_EQ(first.wrappedValue(), 7);
  EXPECT_EQ(second.wrappedValue(), 7);
  // Works on a copy of the cached 7 and stores 14, so second changes although only first was
  // modified.
  first.modifyWrappedValue([](std::int64_t& v) { v *= 2; });
  EXPECT_EQ(second.wrappedValue(), 14);
  UserDefaults::setInteger(key("shared"), 8);  // a direct write to the store
  EXPECT_EQ(first.wrappedValue(), 8);
}

TEST_F(UserDefaultTest, RemovingTheKeyKeepsTheLastValueAndLogs) {
  LogLines log;
  const UserDefault<std::int64_t> level(key("removed"), [] { return std::int64_t{5}; });
  UserDefaults::setInteger(key("removed"), 7);
  UserDefaults::removeObject(key("removed"));
  EXPECT_EQ(level.wrappedValue(), 7) << "never back to the default";
  // Comparing the whole list also shows that the earlier write of 7 logged nothing. The type name
  // is long because std::int64_t is that type on this platform.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"CWUtilities[UserDefaults] error: User default "
                                                  "TbUserDefaultTest.removed updated to value not convertible to long"});
}

TEST_F(UserDefaultTest, AnOptionalWrapperReadsEmptyAndNeverLogs) {
  LogLines log;
  UserDefault<std::optional<double>> gain(key("optional"), [] { return std::optional<double>(1.5); });
  // For an optional type an absent key is a successful read of an empty value, so the constructor
  // never calls the default and 1.5 does not appear.
  EXPECT_EQ(gain.wrappedValue(), std::nullopt) << "the default is never used";
  gain.setWrappedValue(0.25);
  EXPECT_EQ(gain.wrappedValue(), 0.25);
  // The same removal that logs for a plain integer is readable here as empty, so the cache follows
  // it and no line is written.
  UserDefaults::removeObject(key("optional"));
  EXPECT_EQ(gain.wrappedValue(), std::nullopt);
  gain.setWrappedValue(2.0);
  const std::optional<double> none;
  gain.setWrappedValue(none);
  EXPECT_FALSE(UserDefaults::objectExists(key("optional"))) << "writing empty removes the key";
  EXPECT_EQ(gain.wrappedValue(), std::nullopt);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(UserDefaultTest, EachTypeReadsTheStoreItsOwnWay) {
  // Set through prefs directly, since UserDefaults has no setter for lists. stringForKey returns
  // nothing for this kind, which is what makes the wrapper use its default.
  kit::prefs::set_override(key("list"), kit::Value(kit::Value::Array{kit::Value(1)}));
  const UserDefault<std::string> list_text(key("list"), [] { return std::string("fallback"); });
  EXPECT_EQ(list_text.wrappedValue(), "fallback") << "a list does not read as text";

  UserDefaults::setInteger(key("number"), 42);
  // Each temporary wrapper lives until the end of its statement, so the reference from
  // wrappedValue is still valid during the comparison.
  EXPECT_EQ(UserDefault<std::string>(key("number"), [] { return std::string(); }).wrappedValue(), "42");
  EXPECT_EQ(UserDefault<double>(key("number"), [] { return 0.0; }).wrappedValue(), 42.0);
  EXPECT_EQ(UserDefault<bool>(key("number"), [] { return false; }).wrappedValue(), true);
  EXPECT_EQ(UserDefault<float>(key("number"), [] { return 0.0f; }).wrappedValue(), 42.0f);

  UserDefaults::setString(key("text"), "not a number");
  // The default 9 is for keys that read nothing; a present text that is no number reads as 0.
  EXPECT_EQ(UserDefault<std::int64_t>(key("text"), [] { return std::int64_t{9}; }).wrappedValue(), 0)
      << "present, so read the platform's way: 0";
  UserDefaults::setDouble(key("real"), 2.75);
  // The real 2.75 is cut to 2, not rounded to 3, while the text read below keeps all its digits.
  EXPECT_EQ(UserDefault<std::int64_t>(key("real"), [] { return std::int64_t{0}; }).wrappedValue(), 2);
  EXPECT_EQ(UserDefault<std::string>(key("real"), [] { return std::string(); }).wrappedValue(), "2.75");

  UserDefault<bool> flag(key("flag"), [] { return false; });
  flag.setWrappedValue(true);
  EXPECT_TRUE(flag.wrappedValue());
  EXPECT_TRUE(UserDefaults::boolForKey(key("flag")));
}

TEST_F(UserDefaultTest, ADestroyedWrapperStopsFollowingTheKey) {
  std::uint64_t calls = 0;
  // A plain observer beside the wrapper proves that the store did report the change after the
  // wrapper was gone. Building the wrapper writes nothing, so the count is 1 after the first write
  // and stays 1 once the token is removed.
  const std::uint64_t token = UserDefaults::addObserver(key("gone"), [&] { ++calls; });
  {
    const UserDefault<double> temporary(key("gone"), [] { return 1.0; });
  }
  UserDefaults::setDouble(key("gone"), 3.0);  // must not reach the destroyed wrapper
  EXPECT_EQ(calls, 1u);
  UserDefaults::removeObserver(token);
  UserDefaults::setDouble(key("gone"), 4.0);
  EXPECT_EQ(calls, 1u);
}

}  // namespace
