// Weak references, weak arrays and tables, and the observer registries.
#include "kit/utilities/weak.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "kit/utilities/observers.h"
#include "kit/utilities/test_hook.h"

namespace {

using namespace kit::utilities;
using kit::utilities::testing::FailureRecorder;

// Equal by value, so that identity and equality can be told apart.
struct Thing {
  // The constructor is explicit, so a bare int never turns into a Thing unnoticed. The note is
  // empty unless given.
  explicit Thing(int v = 0, std::optional<std::string> n = std::nullopt) : value(v), note(std::move(n)) {}
  int value;
  std::optional<std::string> note;
  // Only value counts; two Things with different notes still compare equal.
  friend bool operator==(const Thing& a, const Thing& b) { return a.value == b.value; }
};

TEST(Ref, IdentityNotEquality) {
  // Both objects hold 1 and so compare equal as Things. Any lookup that went by value would merge
  // them.
  const auto a = std::make_shared<Thing>(Thing{1});
  const auto twin = std::make_shared<Thing>(Thing{1});
  EXPECT_EQ(Ref<Thing>(a), Ref<Thing>(a));
  EXPECT_EQ(hashValue(Ref<Thing>(a)), hashValue(Ref<Thing>(a)));
  EXPECT_NE(Ref<Thing>(a), Ref<Thing>(twin));

  RefSet<Thing> set;
  EXPECT_TRUE(insertObject(set, a));
  EXPECT_FALSE(insertObject(set, a));
  EXPECT_TRUE(insertObject(set, twin));
  EXPECT_TRUE(containsObject(set, twin));
  // The removed pointer is handed back, and a second removal finds nothing and gives null.
  EXPECT_EQ(removeObject(set, a), a);
  EXPECT_EQ(removeObject(set, a), nullptr);
  EXPECT_FALSE(containsObject(set, a));

  // Three entries but two distinct objects, since a is listed twice.
  const RefSet<Thing> collapsed = refSet<Thing>(std::vector<std::shared_ptr<Thing>>{a, twin, a});
  EXPECT_EQ(collapsed.size(), 2u);
  int seen = 0;
  forEachObject(collapsed, [&](const std::shared_ptr<Thing>& t) { seen += t->value; });
  // Each object adds 1. A sum of 3 would mean a was visited twice, and 1 that the equal twins were
  // merged.
  EXPECT_EQ(seen, 2);
}

TEST(Weak, DeadReferentsReadEmptyAndEqualEachOther) {
  auto alive = std::make_shared<Thing>(Thing{1});
  auto doomed = std::make_shared<Thing>(Thing{1});
  auto doomed_too = std::make_shared<Thing>(Thing{2});
  const Weak<Thing> live(alive);
  const Weak<Thing> dead(doomed);
  const Weak<Thing> dead_too(doomed_too);
  // This has to run before the resets: while both objects live and hold 1, only identity can tell
  // them apart.
  EXPECT_NE(live, dead) << "distinct objects, however equal";
  // These are the sole owners, so each reset destroys its object while the weak references remain.
  doomed.reset();
  doomed_too.reset();
  EXPECT_EQ(dead.wrapped(), nullptr);
  // The lost objects held 1 and 2, so this equality can come only from both references being
  // empty.
  EXPECT_EQ(dead, dead_too);
  EXPECT_NE(dead, live);
  EXPECT_EQ(live, Weak<Thing>(alive));
  // Hashes must agree with equality: a dead reference hashes like a null pointer, a live one like
  // its object's address.
  EXPECT_EQ(hashValue(dead), hashValue(static_cast<const void*>(nullptr)));
  EXPECT_EQ(hashValue(live), hashValue(static_cast<const void*>(alive.get())));
  // Filled only after the objects died. A reference's hash changes when its referent goes, and an
  // unordered_set needs the hash of a stored key to stay fixed.
  const std::unordered_set<Weak<Thing>, HashValue> set = {live, dead, dead_too};
  EXPECT_EQ(set.size(), 2u) << "the two dead references are one member";
}

TEST(Weak, MemberAccessThroughMemberPointers) {
  FailureRecorder recorder;
  auto thing = std::make_shared<Thing>(Thing{3, "n"});
  const Weak<Thing> weak(thing);
  EXPECT_EQ(weak.get(&Thing::value), 3);
  EXPECT_EQ(weak.get(&Thing::note), std::optional<std::string>("n"));

  // A plain int has no empty state, so this write is refused and reported to the recorder; the
  // value stays 3.
  weak.set(&Thing::value, std::nullopt);
  EXPECT_EQ(thing->value, 3) << "an empty value is not written to a plain member";
  weak.set(&Thing::value, 4);
  EXPECT_EQ(thing->value, 4);
  weak.set(&Thing::note, std::nullopt);
  EXPECT_EQ(thing->note, std::nullopt) << "an optional member takes the empty value";
  // The callback edits an optional holding the current value, and the result is written back: 4
  // becomes 5.
  weak.modify(&Thing::value, [](std::optional<int>& v) { *v += 1; });
  EXPECT_EQ(thing->value, 5);

  // Of all the accesses above, only the empty write to the int may report a failure, hence exactly
  // one site.
  const auto sites = recorder.sites();
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(callsiteDescription(sites[0].file, sites[0].line, sites[0].column, sites[0].function),
            "subscript(dynamicMember:) (Weak:102:47)");
  EXPECT_EQ(recorder.messages(), std::vector<std::string>{"The predicate IsSome<int> is unexpectedly not satisfied by nil."});

  thing.reset();
  // The value was 5 a moment ago, so an empty answer here can come only from the dead referent.
  EXPECT_EQ(weak.get(&Thing::value), std::nullopt);
  EXPECT_EQ(weak.get(&Thing::note), std::nullopt);
  weak.set(&Thing::value, 9);  // dropped: the referent is gone
}

// Makes n objects with values 0 to n-1, so things(3) holds 0, 1 and 2. The returned vector is
// their only owner: resetting or clearing an element destroys its object.
std::vector<std::shared_ptr<Thing>> things(int n) {
  std::vector<std::shared_ptr<Thing>> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_shared<Thing>(Thing{i}));
  return out;
}

TEST(WeakArray, DeadSlotsKeepTheirPlace) {
  auto objects = things(2);
  const WeakArray<Thing> array = weakObjects(objects);
  const WeakArray<Thing> shared = array;  // copies share the slots
  objects[0].reset();
  EXPECT_EQ(array.count(), 2u);
  EXPECT_EQ(array[0], nullptr);
  EXPECT_EQ(array[1], objects[1]);
  // Unlike indexing and iteration, allObjects skips the dead slot.
  EXPECT_EQ(array.allObjects(), std::vector<std::shared_ptr<Thing>>{objects[1]});
  EXPECT_TRUE(array.contains(objects[1]));
  // The new Thing equals objects[1] by value, yet it is not found, because membership goes by
  // identity.
  EXPECT_FALSE(array.contains(std::make_shared<Thing>(Thing{1})));
  EXPECT_EQ(std::vector<std::shared_ptr<Thing>>(array.begin(), array.end()),
            (std::vector<std::shared_ptr<Thing>>{nullptr, objects[1]}));

  // objects[1] is still alive, so the slot empties because of this call, made through the copy and
  // seen through array.
  shared.set(1, nullptr);
  EXPECT_EQ(array.count(), 2u) << "a cleared slot stays";
  // Passing true also drops the empty slots for good: index 0, readable before, throws right
  // after. The order of these checks therefore matters.
  EXPECT_EQ(array.count(true), 0u);
  EXPECT_THROW(array[0], std::out_of_range);
  EXPECT_THROW(array.set(0, objects[1]), std::out_of_range);

  objects = things(2);
  const WeakArray<Thing> doomed = weakObjects(objects);
  objects.clear();
  EXPECT_EQ(doomed.count(), 2u);
  EXPECT_TRUE(doomed.allObjects().empty());
}

TEST(WeakArray, RemovalsAreClampedAndChecked) {
  FailureRecorder recorder;
  struct Case {
    const char* name;
    // Taking a const reference works because removals act on the shared slots, not on the handle.
    std::function<void(const WeakArray<Thing>&)> remove;
    // Values of the surviving objects, in slot order.
    std::vector<int> left;
    std::vector<std::string> failures;  // call sites handed to the hook
  };
  const std::string negative = "removeLast(_:) (Weak:135:20)";
  const std::string too_many = "removeLast(_:) (Weak:136:20)";
  // Each case starts from values 0, 1, 2. removeLast reports a count that is negative or too
  // large: 5 still empties the array, while -1 removes nothing. removeSubrange clamps silently and
  // excludes its end: (-2, 1) acts as (0, 1) and drops only 0, (2, 10) acts as (2, 3) and drops
  // only 2, and the reversed (2, 1) drops nothing.
  const Case cases[] = {
      {"removeLast(5)", [](const auto& a) { a.removeLast(5); }, {}, {too_many}},
      {"removeLast(0)", [](const auto& a) { a.removeLast(0); }, {0, 1, 2}, {}},
      {"removeLast(1)", [](const auto& a) { a.removeLast(1); }, {0, 1}, {}},
      {"removeLast(-1)", [](const auto& a) { a.removeLast(-1); }, {0, 1, 2}, {negative}},
      {"removeSubrange(-2, 1)", [](const auto& a) { a.removeSubrange(-2, 1); }, {1, 2}, {}},
      {"removeSubrange(2, 10)", [](const auto& a) { a.removeSubrange(2, 10); }, {0, 1}, {}},
      {"removeSubrange(2, 1)", [](const auto& a) { a.removeSubrange(2, 1); }, {0, 1, 2}, {}},
      {"removeAll", [](const auto& a) { a.removeAll(); }, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder serves all cases, so failures of the previous one must be cleared first.
    recorder.clear();
    // Owners are held for the whole case, so a value missing from the result was removed and did
    // not simply die.
    const auto objects = things(3);
    const WeakArray<Thing> array = weakObjects(objects);
    c.remove(array);
    std::vector<int> left;
    for (const auto& t : array.allObjects()) left.push_back(t->value);
    EXPECT_EQ(left, c.left);
    std::vector<std::string> failures;
    for (const CallSite& s : recorder.sites()) failures.push_back(callsiteDescription(s.file, s.line, s.column, s.function));
    EXPECT_EQ(failures, c.failures);
  }
}

TEST(WeakHashTable, MembersDropOutWhenTheirObjectsDie) {
  auto objects = things(2);
  WeakHashTable<Thing> table = weakHashTable(objects);
  // Already a member, so the count stays at 2.
  table.add(objects[0]);
  EXPECT_EQ(table.count(), 2u);
  objects[1].reset();
  EXPECT_EQ(table.allObjects(), std::vector<std::shared_ptr<Thing>>{objects[0]});
}

struct Listener {
  explicit Listener(std::string n) : name(std::move(n)) {}
  std::string name;
};

// Runs one pass and returns the names in the order called. It works for both registry types, as
// each offers enumerate with a Listener reference.
std::vector<std::string> pass(auto& registry) {
  std::vector<std::string> called;
  registry.enumerate([&](Listener& l) { called.push_back(l.name); });
  return called;
}

TEST(WeakObserverRegistry, HoldsObserversWeaklyAndOnce) {
  WeakObserverRegistry<Listener> registry;
  auto a = std::make_shared<Listener>("a");
  auto b = std::make_shared<Listener>("b");
  registry.add(a);
  registry.add(a);
  registry.add(b);
  // Removing an object that was never registered must leave a and b in place.
  registry.remove(std::make_shared<Listener>("never added"));
  auto called = pass(registry);
  // Sorted because the test does not rely on a call order.
  std::sort(called.begin(), called.end());
  EXPECT_EQ(called, (std::vector<std::string>{"a", "b"}));
  // The last owner goes without a call to remove, and the next pass must skip b.
  b.reset();
  EXPECT_EQ(pass(registry), std::vector<std::string>{"a"});
  registry.remove(a);
  EXPECT_TRUE(pass(registry).empty());
}

TEST(WeakObserverRegistry, APassWorksOnASnapshot) {
  WeakObserverRegistry<Listener> registry;
  auto a = std::make_shared<Listener>("a");
  auto late = std::make_shared<Listener>("late");
  registry.add(a);
  std::vector<std::string> called;
  // The callback changes the registry during the pass. Neither change touches the running pass:
  // late is first called in the next one, where a is gone.
  registry.enumerate([&](Listener& l) {
    called.push_back(l.name);
    registry.add(late);
    registry.remove(a);
  });
  EXPECT_EQ(called, std::vector<std::string>{"a"});
  EXPECT_EQ(pass(registry), std::vector<std::string>{"late"});
}

TEST(PrioritizedWeakObserverRegistry, StandardBeforeLowAndOneGroupEach) {
  using Registry = PrioritizedWeakObserverRegistry<Listener>;
  // Both groups must exist before anything is added.
  Registry fresh;
  EXPECT_TRUE(pass(fresh).empty());
  EXPECT_TRUE(fresh.hasGroup(Registry::Priority::standard));
  EXPECT_TRUE(fresh.hasGroup(Registry::Priority::low));

  Registry registry;
  auto low1 = std::make_shared<Listener>("low1");
  auto low2 = std::make_shared<Listener>("low2");
  auto std1 = std::make_shared<Listener>("std1");
  auto moved = std::make_shared<Listener>("moved");
  // low1 goes in before std1, so a pass in plain insertion order would fail the check on the first
  // two names.
  registry.add(low1, Registry::Priority::low);
  registry.add(std1, Registry::Priority::standard);
  registry.add(low2, Registry::Priority::low);
  registry.add(moved, Registry::Priority::low);
  // Adding again under another priority moves the observer, which gives four calls and not five.
  registry.add(moved, Registry::Priority::standard);
  const auto called = pass(registry);
  // A fatal check, since the next line steps two elements past begin() and needs them to exist.
  ASSERT_EQ(called.size(), 4u) << "moved is in one group only";
  // Compared as a set, because the order within a group is left open.
  const std::set<std::string> first_two(called.begin(), called.begin() + 2);
  EXPECT_EQ(first_two, (std::set<std::string>{"std1", "moved"}));
  registry.remove(moved);
  EXPECT_EQ(pass(registry).size(), 3u);
}

}  // namespace
