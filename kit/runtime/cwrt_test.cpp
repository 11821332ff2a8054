// The binding by name: lookups, the absence rules, signature checks, instance
// variables, blocks and value ownership, against classes defined here.
#include "kit/runtime/cwrt.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Has to be back at 0 after each test, since the ownership test starts by asserting that; a handle
// leaked by an earlier test would fail there.
int live_counters = 0;  // Counter objects alive

// Payload of both test classes. The copy constructor counts too, so that every construction is
// matched by the destructor's decrement.
struct Counter {
  Counter() { ++live_counters; }
  Counter(const Counter&) { ++live_counters; }
  ~Counter() { --live_counters; }
  double value = 0.0;
  std::string label;
};

}  // namespace

extern "C" {
// A namespace-scope const has internal linkage in C++ unless it is first declared extern. These
// declarations give the descriptors symbols that dlsym can look up, and let the factories below
// take their addresses before the definitions.
CWRT_EXPORT extern const cwrt_class cwrt_class_TestCounter;
CWRT_EXPORT extern const cwrt_class cwrt_class_TestModule_SubCounter;
CWRT_EXPORT extern const cwrt_class cwrt_class_TestFutureAbi;
CWRT_EXPORT extern const cwrt_class cwrt_class_TestMisnamed;
}

namespace {

// args[0] is read unchecked because cwrt_invoke_checked has already matched "@d", and a d argument
// may not be none. make_object returns one reference and cwrt_object_adopt hands it on;
// cwrt_object_value would retain once more and leak the object.
cwrt_value make_counter(void*, const cwrt_value* args, size_t) {
  return cwrt::guard([&] {
    cwrt_object* o = cwrt::make_object<Counter>(&cwrt_class_TestCounter);
    cwrt::unbox<Counter>(o).value = args[0].as.number;
    return cwrt::Value(cwrt_object_adopt(o));
  });
}

// Boxes the same Counter type as the superclass, which is what lets the inherited operations unbox
// the receiver.
cwrt_value make_sub_counter(void*, const cwrt_value*, size_t) {
  return cwrt::guard(
      [] { return cwrt::Value(cwrt_object_adopt(cwrt::make_object<Counter>(&cwrt_class_TestModule_SubCounter))); });
}

// unbox is an unchecked cast, so this may be listed only in classes whose instances are
// Boxed<Counter>.
cwrt_value value_of(void* self, const cwrt_value*, size_t) {
  return cwrt_double(cwrt::unbox<Counter>(self).value);
}

cwrt_value add(void* self, const cwrt_value* args, size_t) {
  cwrt::unbox<Counter>(self).value += args[0].as.number;
  return cwrt_none();
}

// The return type is spelled out because a body that only throws would deduce void, and guard
// calls release() on the result.
cwrt_value throws(void*, const cwrt_value*, size_t) {
  return cwrt::guard([]() -> cwrt::Value { throw std::runtime_error("inside the kit"); });
}

// Declares "d" but answers a string: the caller must not see it.
cwrt_value lies(void*, const cwrt_value*, size_t) { return cwrt_string("not a number"); }

// Answers a bool even for a none argument, so a caller can tell a call that ran (false) from a
// refused one (none).
cwrt_value take_object(void*, const cwrt_value* args, size_t) {
  return cwrt_bool(args[0].kind == CWRT_OBJECT);
}

// The double owns no memory and needs no clearing. The result of cwrt_block_call is ignored: a
// none block or one with another signature is simply not called.
cwrt_value notify(void* self, const cwrt_value* args, size_t) {
  const cwrt_value v = cwrt_double(cwrt::unbox<Counter>(self).value);
  cwrt_block_call(&args[0], "vd", &v, 1);
  return cwrt_none();
}

// cwrt_string copies the text, so the caller frees its own copy and not the label's buffer.
cwrt_value get_label(cwrt_object* o) { return cwrt_string(cwrt::unbox<Counter>(o).label.c_str()); }
// Type "s" also admits none, which empties the label here.
int set_label(cwrt_object* o, const cwrt_value* v) {
  cwrt::unbox<Counter>(o).label = v->kind == CWRT_STRING ? v->as.text : "";
  return 1;
}

// The descriptors below repeat the lengths of these tables as plain numbers, so adding or removing
// a row means changing the count there too.
const cwrt_method counter_class_methods[] = {{"counterWithValue:", "@d", make_counter},
                                             {"broken", "v", throws},
                                             {"lies", "d", lies},
                                             {"takesObject:", "B@", take_object}};
const cwrt_method counter_methods[] = {
    {"value", "d", value_of}, {"add:", "vd", add}, {"notify:", "vb", notify}};
const cwrt_ivar counter_ivars[] = {{"label", "s", get_label, set_label}};
const cwrt_method sub_class_methods[] = {{"make", "@", make_sub_counter}};

}  // namespace

extern "C" {
const cwrt_class cwrt_class_TestCounter = {CWRT_ABI_VERSION,
                                           "TestCounter",
                                           nullptr,
                                           counter_class_methods,
                                           4,
                                           counter_methods,
                                           3,
                                           counter_ivars,
                                           1,
                                           cwrt::boxed_retain<Counter>,
                                           cwrt::boxed_release<Counter>};
// The empty instance tables send lookups on to TestCounter. Retain and release must be repeated,
// because cwrt_retain and cwrt_release read only the object's own class and do not walk the
// superclasses.
const cwrt_class cwrt_class_TestModule_SubCounter = {CWRT_ABI_VERSION, "TestModule.SubCounter", &cwrt_class_TestCounter,
                                                     sub_class_methods, 1, nullptr, 0, nullptr, 0,
                                                     cwrt::boxed_retain<Counter>, cwrt::boxed_release<Counter>};
// Name and methods are valid, so the version number alone makes the lookup fail.
const cwrt_class cwrt_class_TestFutureAbi = {CWRT_ABI_VERSION + 1, "TestFutureAbi", nullptr, counter_class_methods, 4,
                                             nullptr, 0, nullptr, 0, nullptr, nullptr};
const cwrt_class cwrt_class_TestMisnamed = {CWRT_ABI_VERSION, "SomethingElse", nullptr, nullptr, 0, nullptr, 0,
                                            nullptr, 0, nullptr, nullptr};
}

namespace {

TEST(Cwrt, ClassesAreFoundByRuntimeNameOnly) {
  EXPECT_TRUE(cwrt::Class::named("TestCounter"));
  EXPECT_TRUE(cwrt::Class::named("TestModule.SubCounter")) << "'.' maps to '_' in the symbol";
  // This name maps to the same symbol as the dotted one, so dlsym succeeds and only the name
  // comparison refuses it.
  EXPECT_FALSE(cwrt::Class::named("TestModule_SubCounter")) << "the descriptor's own name must match";
  EXPECT_FALSE(cwrt::Class::named("NoSuchClass"));
  EXPECT_FALSE(cwrt::Class::named("TestFutureAbi")) << "another binding version counts as absent";
  EXPECT_FALSE(cwrt::Class::named("TestMisnamed"));
  EXPECT_FALSE(cwrt::Class::named(""));
}

TEST(Cwrt, CallsHappenOnlyWithTheExactSignatureAndFittingArguments) {
  const cwrt::Class counter = cwrt::Class::named("TestCounter");
  // The returned Value holds one reference and as_object() retains another; the temporary then
  // drops its own, leaving c as sole owner.
  const cwrt::Object c = counter.send("counterWithValue:", "@d", cwrt::Value::number(2.5)).as_object();
  ASSERT_TRUE(c);
  EXPECT_EQ(c.send("value", "d").as_double(), 2.5);

  struct Case {
    const char* what;
    cwrt::Value result;
  };
  // All the calls run while this array is built, before the loop checks them. The count cases fail
  // on signature length: "vd" needs one argument, as its length 2 must equal count + 1.
  const Case absent[] = {
      {"missing selector", c.send("nothing", "d")},
      {"other signature", c.send("value", "q")},
      {"argument of another kind", c.send("add:", "vd", cwrt::Value::integer(1))},
      {"argument missing", c.send("add:", "vd")},
      {"argument too many", c.send("value", "d", cwrt::Value::number(1))},
      {"none receiver", cwrt::Object().send("value", "d")},
      {"absent class", cwrt::Class::named("NoSuchClass").send("counterWithValue:", "@d", cwrt::Value::number(1))},
      {"instance operation asked of the class", counter.send("value", "d")},
      {"exception inside", counter.send("broken", "v")},
      {"result of another kind than declared", counter.send("lies", "d")},
  };
  for (const Case& a : absent) {
    SCOPED_TRACE(a.what);
    EXPECT_TRUE(a.result.is_none());
    EXPECT_EQ(a.result.as_double(), 0.0);
    EXPECT_TRUE(a.result.as_numbers().empty());
  }
  EXPECT_EQ(c.send("value", "d").as_double(), 2.5) << "refused calls changed nothing";

  c.send("add:", "vd", cwrt::Value::number(1.0));
  EXPECT_EQ(c.send("value", "d").as_double(), 3.5);
  EXPECT_TRUE(counter.send("takesObject:", "B@", cwrt::Value::object(c)).as_bool());
  EXPECT_FALSE(counter.send("takesObject:", "B@", cwrt::Value::none()).as_bool()) << "none fits an object argument";
  // as_bool() is false for a none value too, so the kind is what proves that the operation ran.
  EXPECT_TRUE(counter.send("takesObject:", "B@", cwrt::Value::none()).kind() == CWRT_BOOL);
}

TEST(Cwrt, SubclassesInheritOperationsAndInstanceVariables) {
  const cwrt::Class sub = cwrt::Class::named("TestModule.SubCounter");
  const cwrt::Object s = sub.send("make", "@").as_object();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s.responds_to("add:"));
  EXPECT_TRUE(sub.instances_respond_to("value"));
  // Class and instance operations sit in separate tables, and value is only in the latter.
  EXPECT_FALSE(sub.responds_to("value"));
  EXPECT_TRUE(sub.has_ivar("label"));
  s.send("add:", "vd", cwrt::Value::number(4.0));
  EXPECT_EQ(s.send("value", "d").as_double(), 4.0);

  EXPECT_TRUE(s.set_ivar("label", "s", cwrt::Value::string("bass")));
  EXPECT_EQ(s.get_ivar("label", "s").as_string(), "bass");
  // The type text is compared with the variable's "s" before the value's kind is looked at.
  EXPECT_FALSE(s.set_ivar("label", "u", cwrt::Value::url("/x"))) << "type text differs";
  EXPECT_FALSE(s.set_ivar("label", "s", cwrt::Value::number(1))) << "value of another kind";
  EXPECT_FALSE(s.set_ivar("missing", "s", cwrt::Value::string("x")));
  EXPECT_EQ(s.get_ivar("label", "s").as_string(), "bass");
}

TEST(Cwrt, BlocksAreCalledOnlyWithTheirSignature) {
  const cwrt::Object c =
      cwrt::Class::named("TestCounter").send("counterWithValue:", "@d", cwrt::Value::number(7)).as_object();
  std::vector<double> seen;
  // A lambda without captures converts to the plain function pointer a block needs; its state
  // travels through context.
  const auto record = [](void* context, const cwrt_value* args, size_t) {
    static_cast<std::vector<double>*>(context)->push_back(args[0].as.number);
  };
  // With null retain and release the block only borrows seen, which must outlive it. Of the three
  // calls only this one records a 7: notify: asks for "vd", so "vq" is refused, and none fits the
  // b argument but is no block to call.
  c.send("notify:", "vb", cwrt::Value(cwrt_block_value(record, &seen, nullptr, nullptr, "vd")));
  c.send("notify:", "vb", cwrt::Value(cwrt_block_value(record, &seen, nullptr, nullptr, "vq")));
  c.send("notify:", "vb", cwrt::Value::none());
  EXPECT_EQ(seen, std::vector<double>{7.0});
}

TEST(Cwrt, ValuesOwnWhatTheyHold) {
  ASSERT_EQ(live_counters, 0);
  {
    const cwrt::Class counter = cwrt::Class::named("TestCounter");
    const cwrt::Object c = counter.send("counterWithValue:", "@d", cwrt::Value::number(1)).as_object();
    std::vector<std::pair<std::string, cwrt::Value>> entries;
    entries.emplace_back("beats", cwrt::Value::numbers({0.5, 1.0}));
    // Retains c's object, so the entry holds its own reference.
    entries.emplace_back("hints", cwrt::Value::object(c));
    std::vector<cwrt::Value> items;
    items.push_back(cwrt::Value::dict(std::move(entries)));
    items.push_back(cwrt::Value::string("text"));
    const cwrt::Value tree = cwrt::Value::array(std::move(items));
    const cwrt::Value copy = tree.copy();
    EXPECT_EQ(copy.size(), 2u);
    // Borrowed from copy, so it is valid only as long as copy is alive.
    const cwrt_value& first = copy.raw().as.array.items[0];
    ASSERT_NE(cwrt_dict_find(&first, "hints"), nullptr);
    EXPECT_EQ(cwrt_dict_find(&first, "hints")->as.object, c.get()) << "objects are shared, not copied";
    // The found value still belongs to the dictionary. Wrapping it directly in a Value would free
    // it twice, hence the copy.
    EXPECT_EQ(cwrt::Value(cwrt_value_copy(cwrt_dict_find(&first, "beats"))).as_numbers(),
              (std::vector<double>{0.5, 1.0}));
    EXPECT_TRUE(tree.as_numbers().empty()) << "an array of non-numbers is no list of numbers";
    // c, tree and copy each hold a reference, yet there is one Counter. Leaving the scope drops
    // all three, and the last release deletes it.
    EXPECT_EQ(live_counters, 1);
  }
  EXPECT_EQ(live_counters, 0) << "every reference released";
}

}  // namespace
