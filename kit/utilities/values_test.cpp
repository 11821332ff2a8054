// The small value types: identifiable enumeration, geometry, commands, Either,
// Stack, distinct counts and UUID bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/utilities/commands.h"
#include "kit/utilities/either.h"
#include "kit/utilities/geometry.h"
#include "kit/utilities/identifiable_enumeration.h"
#include "kit/utilities/system.h"

namespace {

using namespace kit::utilities;

// The identity is id; payload is left at 0 and does not appear in the elements compared below.
struct Record {
  std::string id;
  int payload = 0;
};

TEST(IdentifiableEnumeration, PairsIdentitiesWithPositions) {
  using View = IdentifiableEnumeration<std::vector<Record>>;
  EXPECT_TRUE(View({}).empty());
  EXPECT_EQ(View({}).begin(), View({}).end());

  // The repeated identity "a" is kept and gets its own position, 3: the view numbers the records
  // and does not merge them.
  const View view({{"a"}, {"b"}, {"c"}, {"a"}});
  const std::vector<View::Element> expected = {{"a", 0}, {"b", 1}, {"c", 2}, {"a", 3}};
  EXPECT_EQ(std::vector<View::Element>(view.begin(), view.end()), expected);
  EXPECT_EQ(view[2], (View::Element{"c", 2}));
  EXPECT_EQ(view.end() - view.begin(), 4);
  EXPECT_EQ(*(view.begin() + 3), (View::Element{"a", 3}));
  static_assert(std::random_access_iterator<View::Iterator>);
}

TEST(Geometry, NamedPointsOnTheStandardisedRectangle) {
  const Rect r{{10, 20}, {30, 40}};
  // Halves of the size added to the origin: 10 + 30/2 = 25 and 20 + 40/2 = 40. The radius is half
  // the shorter side, 30/2 = 15.
  EXPECT_EQ(center(r), (Point{25, 40}));
  EXPECT_EQ(top(r), (Point{25, 20}));
  EXPECT_EQ(bottom(r), (Point{25, 60}));
  EXPECT_EQ(inscribedCircleRadius(r), 15);
  EXPECT_EQ(rectWithCenter({25, 40}, {30, 40}), r);

  // A width of -30 from x = 10 covers -20 to 10, so the centre lies at -5 and the radius uses the
  // width as 30.
  const Rect flipped{{10, 20}, {-30, 40}};
  EXPECT_EQ(center(flipped), (Point{-5, 40}));
  EXPECT_EQ(inscribedCircleRadius(flipped), 15);
  // The origin is the centre minus half the signed size: 0 - (-4)/2 = 2 and 0 - 2/2 = -1.
  EXPECT_EQ(rectWithCenter({0, 0}, {-4, 2}), (Rect{{2, -1}, {-4, 2}})) << "the size is kept as given";

  EXPECT_EQ((Point{1, 2} + Point{3, 5}), (Point{4, 7}));
  EXPECT_EQ((Point{1, 2} - Point{3, 5}), (Point{-2, -3}));
}

// Records each question as "can" plus the name and each run as the name alone, so one list shows
// the order of both. The list is held by reference and must outlive the command.
class Logged : public ConditionalCommand {
 public:
  Logged(std::string name, bool can, std::vector<std::string>& log) : name_(std::move(name)), can_(can), log_(log) {}
  bool canExecute() override {
    log_.push_back("can" + name_);
    return can_;
  }
  void execute() override { log_.push_back(name_); }

 private:
  std::string name_;
  bool can_;
  std::vector<std::string>& log_;
};

TEST(Commands, CompositeAsksEveryCommandThenRunsThemAll) {
  std::vector<std::string> log;
  const auto cmd = [&](const char* name, bool can) { return std::make_shared<Logged>(name, can, log); };
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<ConditionalCommand>> commands;
    bool can;
    std::vector<std::string> log;
  };
  // Asking stops at the first refusal, so canC is missing in the second row, and nothing runs
  // unless every command agrees. An empty composite has nobody to refuse and can execute.
  const Case cases[] = {
      {"empty", {}, true, {}},
      {"B refuses", {cmd("A", true), cmd("B", false), cmd("C", true)}, false, {"canA", "canB"}},
      {"both can", {cmd("A", true), cmd("B", true)}, true, {"canA", "canB", "A", "B"}},
      {"a null command refuses", {cmd("A", true), std::make_shared<NullConditionalCommand>()}, false, {"canA"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompositeCommand composite(c.commands);
    log.clear();
    EXPECT_EQ(composite.canExecute(), c.can);
    // Drops what the direct canExecute call recorded; the "can" entries expected below come from
    // execute asking again by itself.
    log.clear();
    composite();  // calling it is execute()
    EXPECT_EQ(log, c.log);
  }
}

TEST(Commands, ARedefinedConditionGovernsTheComposite) {
  std::vector<std::string> log;
  // The command inside would agree, yet the log stays empty, without even "canA": execute goes
  // through the virtual canExecute and stops at its false.
  struct Never : CompositeCommand {
    using CompositeCommand::CompositeCommand;
    bool canExecute() override { return false; }
  };
  Never never({std::make_shared<Logged>("A", true, log)});
  never.execute();
  EXPECT_TRUE(log.empty());
  NullCommand null;
  null();  // does nothing, and is callable
}

// Equality covers both fields while the identity is id alone, which lets the Either test tell the
// two apart.
struct Named {
  int id;
  std::string name;
  friend bool operator==(const Named&, const Named&) = default;
};

TEST(Either, CasesStayApartEvenOverOneType) {
  using E = Either<int, int>;
  const E left = E::fromLeft(1);
  const E right = E::fromRight(1);
  EXPECT_EQ(left.left(), 1);
  EXPECT_EQ(left.right(), std::nullopt);
  EXPECT_EQ(right.right(), 1);
  EXPECT_EQ(right.left(), std::nullopt);
  // Both hold the int 1, so only the case can make them differ, in equality as well as in the
  // hash.
  EXPECT_NE(left, right);
  EXPECT_NE(hashValue(left), hashValue(right));
  EXPECT_EQ(left, E::fromLeft(1));
  EXPECT_EQ(hashValue(left), hashValue(E::fromLeft(1)));
  EXPECT_NE(hashValue(left), hashValue(left, 5));
}

TEST(Either, MapCallsOnlyTheHeldCase) {
  int left_calls = 0;
  int right_calls = 0;
  // The two functions may return different types: the left side becomes a double, 4 * 2.5 = 10.0,
  // and the right side a size.
  const auto mapped = Either<int, std::string>::fromLeft(4).map(
      [&](int v) {
        ++left_calls;
        return v * 2.5;
      },
      [&](const std::string& s) {
        ++right_calls;
        return s.size();
      });
  EXPECT_EQ(mapped.left(), 10.0);
  EXPECT_EQ(left_calls, 1);
  EXPECT_EQ(right_calls, 0);

  using E = Either<Named, Named>;
  // The names differ but the ids are both 3, so the identities match; the next check shows that
  // the case is part of the identity too.
  EXPECT_EQ(E::fromLeft({3, "a"}).id(), E::fromLeft({3, "b"}).id());
  EXPECT_NE(E::fromLeft({3, "a"}).id(), E::fromRight({3, "a"}).id());
}

TEST(Stack, LastInFirstOut) {
  Stack<int> stack;
  EXPECT_TRUE(stack.isEmpty());
  // Popping an empty stack is allowed and gives an empty optional.
  EXPECT_EQ(stack.pop(), std::nullopt);
  stack.push(1);
  stack.push(2);
  EXPECT_EQ(stack.peek(), 2);
  // Asked twice to show that peek does not remove the element.
  EXPECT_EQ(stack.peek(), 2);
  EXPECT_EQ(stack.pop(), 2);
  EXPECT_EQ(stack.pop(), 1);
  EXPECT_EQ(stack.pop(), std::nullopt);
  EXPECT_TRUE(stack.isEmpty());
}

TEST(Sequences, UniqueCountAndUuidBytes) {
  EXPECT_EQ(uniqueCount(std::vector<int>{1, 1, 2}), 2u);
  EXPECT_EQ(uniqueCount(std::vector<std::string>{}), 0u);

  const Uuid uuid = {0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xff};
  const UuidBytes bytes = cfUuidBytes(uuid);
  // Three bytes are checked by name because the round trip alone would also pass if both
  // conversions reversed the order.
  EXPECT_EQ(bytes.byte0, 0x10);
  EXPECT_EQ(bytes.byte7, 7);
  EXPECT_EQ(bytes.byte15, 0xff);
  EXPECT_EQ(uuidFromCfUuidBytes(bytes), uuid);
}

}  // namespace
