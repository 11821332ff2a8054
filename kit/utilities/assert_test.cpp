/*
 * Exercises the Assert checks from both sides: the value each call returns, and the message and
 * call site it passes to the failure hook. Most tests create a FailureRecorder first, run checks,
 * then compare what it recorded, in order, with exact texts; the first creates none, to show that
 * a failure then costs no message. Expected strings repeat the wording in assert.h, so changing a
 * message or the way describe prints a value means changing them here as well.
 */
#include "kit/utilities/assert.h"

#include <gtest/gtest.h>

#include <any>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kit/platform/dispatch.h"
#include "kit/utilities/test_hook.h"

namespace {

using kit::utilities::Assert;
using kit::utilities::callsiteDescription;
using kit::utilities::CallSite;
using kit::utilities::testing::FailureRecorder;

// Not derived from std::exception, so its failure message can only speak of an unknown type; the
// id shows that the thrown value arrives intact.
struct Failure {
  int id;
};

// Every check here fails, so a counter still at 0 proves that the callable was wrapped but not
// run. A hook left installed by another test could call it and break this.
TEST(Assert, WithoutAHookMessagesAreNeverBuilt) {
  int built = 0;
  const auto message = [&] {
    ++built;
    return std::string("never");
  };
  EXPECT_FALSE(Assert::isTrue(false, message));
  EXPECT_FALSE(Assert::nil(std::optional<int>(5), message));
  EXPECT_FALSE(Assert::empty(std::vector<int>{1}, message));
  EXPECT_FALSE(Assert::notEmpty(std::vector<int>{}, message));
  Assert::unreachable(message);
  EXPECT_EQ(built, 0);
}

TEST(Assert, ChecksReturnTheirOutcomeAndHandTheirMessage) {
  FailureRecorder recorder;
  struct Case {
    const char* name;
    bool result;
    std::string message;  // "" when the check passes
  };
  // Braced initialisers run from left to right, so the failures are recorded in table order and
  // can be compared with the non-empty messages below. A row with an empty message must pass, and
  // any other row must fail.
  const Case cases[] = {
      {"true(true)", Assert::isTrue(true), ""},
      {"true(false)", Assert::isTrue(false), "The predicate was unexpectedly false."},
      {"true with message", Assert::isTrue(false, [] { return std::string("mine"); }), "mine"},
      {"nil(empty)", Assert::nil(std::optional<int>()), ""},
      {"nil(5)", Assert::nil(std::optional<int>(5)), "Expected value to be nil, but it is Optional(5)"},
      {"empty([])", Assert::empty(std::vector<int>{}), ""},
      {"empty([7])", Assert::empty(std::vector<int>{7}), "Expected sequence to be empty but it has at least one element"},
      {"notEmpty([7])", Assert::notEmpty(std::vector<int>{7}), ""},
      {"notEmpty([])", Assert::notEmpty(std::vector<int>{}),
       "Expected sequence to have at least one element, but it is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, c.message.empty());
  }
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    if (!c.message.empty()) expected.push_back(c.message);
  }
  EXPECT_EQ(recorder.messages(), expected);

  // Drops the table's failures so that the next comparison sees just the one from unreachable,
  // which returns nothing to check.
  recorder.clear();
  Assert::unreachable();
  EXPECT_EQ(recorder.messages(), std::vector<std::string>{"Unexpectedly reached the branch."});
}

TEST(Assert, PredicateChecksYieldTheirProof) {
  FailureRecorder recorder;
  EXPECT_EQ(Assert::cast<int>(std::any(3)), 3);
  EXPECT_EQ(Assert::cast<std::string>(std::any(3)), std::nullopt);
  EXPECT_EQ(Assert::unwrap(std::optional<int>(5)), 5);
  EXPECT_EQ(Assert::unwrap(std::optional<int>()), std::nullopt);
  const auto inhabited = Assert::inhabited(std::vector<int>{1, 2});
  ASSERT_TRUE(inhabited);
  EXPECT_EQ(inhabited->first(), 1);
  EXPECT_FALSE(Assert::inhabited(std::vector<int>{}));
  // The three failed checks report and the three successful ones stay silent. The last message
  // names HasHead rather than Inhabited because the wrapper form delegates to the check of its
  // underlying predicate.
  EXPECT_EQ(recorder.messages(),
            (std::vector<std::string>{
                "The predicate IsCastableTo<string> is unexpectedly not satisfied by any(int).",
                "The predicate IsSome<int> is unexpectedly not satisfied by nil.",
                "The predicate HasHead<vector<int, allocator<int>>> is unexpectedly not satisfied by [].",
            }));
}

TEST(Assert, NoThrowSwallowsOrRethrowsTheSameError) {
  FailureRecorder recorder;
  EXPECT_EQ(Assert::noThrow([] { return 4; }), 4);
  EXPECT_EQ(Assert::noThrow([]() -> int { throw std::runtime_error("boom"); }), std::nullopt);
  EXPECT_EQ(Assert::noThrowRethrowing([] { return 4; }), 4);
  // The rethrowing form reports first and then throws again, so the handler must receive the same
  // Failure with id 17 and the recorder must still hold a message for it.
  try {
    Assert::noThrowRethrowing([]() -> int { throw Failure{17}; });
    FAIL() << "the error must pass through";
  } catch (const Failure& f) {
    EXPECT_EQ(f.id, 17);
  }
  EXPECT_EQ(recorder.messages(), (std::vector<std::string>{"Did not expect to throw, but threw boom",
                                                           "Did not expect to throw, but threw an exception of unknown type"}));
}

TEST(Assert, TheCallSiteIsTheCallersUnlessGiven) {
  FailureRecorder recorder;
  // The failing call must stay on the line directly after this one, since the expected number is
  // computed as __LINE__ + 1.
  const std::size_t line = __LINE__ + 1;
  Assert::isTrue(false);
  // A CallSite is not callable, so this picks the overload with the default message and replaces
  // the caller's location.
  Assert::isTrue(false, CallSite{"Widget", 4, 2, "f()"});
  const auto sites = recorder.sites();
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_EQ(std::string(sites[0].file), __FILE__);
  EXPECT_EQ(sites[0].line, line);
  EXPECT_EQ(callsiteDescription(sites[1].file, sites[1].line, sites[1].column, sites[1].function), "f() (Widget:4:2)");
}

TEST(Assert, CallsiteDescription) {
  EXPECT_EQ(callsiteDescription("/work/a/Widget.txt", 7, 3, "run()"), "run() (Widget.txt:7:3)");
  // A path without a slash is kept whole, and a column of 0 is still printed.
  EXPECT_EQ(callsiteDescription("Widget.txt", 1, 0, "f"), "f (Widget.txt:1:0)");
}

TEST(Assert, MainThreadAndQueueNames) {
  FailureRecorder recorder;
  Assert::mainThread();
  EXPECT_TRUE(recorder.messages().empty()) << "the test runs on the process's initial thread";
  EXPECT_STREQ(CWDebug_NameOfCurrentQueue(), "main");

  std::string off_queue;
  // The name is copied into a std::string on the thread that asked for it, because the returned
  // text belongs to that thread. Joining before the read makes the copy visible here.
  std::thread([&] {
    off_queue = CWDebug_NameOfCurrentQueue();
    Assert::mainThread();
  }).join();
  EXPECT_EQ(off_queue, "");

  const auto queue = kit::dispatch::Queue::serial("tb.test.assert-queue");
  std::string on_queue;
  queue.sync([&] {
    on_queue = CWDebug_NameOfCurrentQueue();
    Assert::mainThread();
  });
  EXPECT_EQ(on_queue, "tb.test.assert-queue");

  const auto messages = recorder.messages();
  // One failure comes from the plain thread and one from the serial queue; the first call, on the
  // initial thread, adds none. Only the fixed start and the queue suffix are compared, as the
  // thread's description varies.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].starts_with("Expected to be on main thread, but was on thread ")) << messages[0];
  EXPECT_TRUE(messages[0].ends_with(" (queue: '')")) << messages[0];
  EXPECT_TRUE(messages[1].ends_with(" (queue: 'tb.test.assert-queue')")) << messages[1];
}

namespace inner {
template <class T>
struct Box {};
}  // namespace inner

TEST(Assert, TypeNamesWithoutNamespaces) {
  using kit::utilities::unqualifiedTypeName;
  EXPECT_EQ(unqualifiedTypeName<int>(), "int");
  EXPECT_EQ(unqualifiedTypeName<std::string>(), "string");
  EXPECT_EQ(unqualifiedTypeName<inner::Box<std::string>>(), "Box<string>");
  // The enclosing Assert is dropped like a namespace, and the template argument is shortened in
  // the same way.
  EXPECT_EQ(unqualifiedTypeName<Assert::IsCastableTo<inner::Box<int>>>(), "IsCastableTo<Box<int>>");
  EXPECT_EQ(unqualifiedTypeName<Failure>(), "Failure") << "anonymous namespaces go too";
}

}  // namespace
