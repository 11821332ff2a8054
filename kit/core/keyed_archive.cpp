/*
 * Turns values into binary property lists laid out as keyed archives, and back. Encoding flattens
 * the value tree into one list, $objects, where containers name their members by index (the UID),
 * and finish wraps that list together with the root's UID. Decoding checks the wrapper, then
 * follows the UIDs from the root and rebuilds the tree, refusing classes outside the caller's set,
 * loops, deep nesting and too many values. Both sides answer none on failure and keep the first
 * reason in their error field, which the public functions copy out. An Encoder or Decoder serves a
 * single call.
 */
#include "kit/core/keyed_archive.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <vector>

#include "kit/core/core_services.h"
#include "kit/platform/plist.h"

namespace {

using kit::Data;
using kit::Dict;
using kit::Kind;
using kit::Value;

// Dates count from 2001-01-01 00:00 UTC in archives.
constexpr double kUnixTo2001 = 978307200.0;
// Bounds the recursion of decode, which goes one level deeper for each container. The root has
// depth 0, so a member at depth 256 still passes and one at 257 fails.
constexpr int kMaxDepth = 256;
// Shared references expand on decoding; this bounds what a small archive can grow to.
constexpr std::size_t kMinValueBudget = 100000;
constexpr std::size_t kValuesPerObject = 4;

void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// The form of every reference in the archive: a dictionary with the single key CF$UID. as_uid
// reads the same form back.
Value uid_value(std::size_t uid) {
  Dict d;
  d.set("CF$UID", Value(static_cast<std::int64_t>(uid)));
  return Value(std::move(d));
}

// ---- Encoding ---------------------------------------------------------------------------

class Encoder {
 public:
  // Index 0 is reserved for "$null", so real objects start at 1. strings_ does not know this
  // entry, so a real text "$null" gets an object of its own instead of turning into a none value.
  Encoder() { objects_.push_back(Value("$null")); }

  // The UID of `v`, or nothing when it cannot be archived.
  std::optional<std::size_t> encode(const Value& v, bool inCollection) {
    switch (v.kind()) {
      case Kind::none:
        // Only the root may be none; it becomes UID 0. The decoder refuses a none member as well.
        if (inCollection) return fail("a collection holds a none value");
        return 0;
      case Kind::string: {
        // Equal strings share one object, as the platform's archiver does.
        const std::string& s = *v.as_string();
        if (auto it = strings_.find(s); it != strings_.end()) return it->second;
        // s refers to the text inside v, not to the copy in objects_, so it stays valid when the
        // list grows and moves.
        objects_.push_back(v);
        return strings_[s] = objects_.size() - 1;
      }
      // These are not shared: each occurrence gets its own object, even when the values are equal.
      case Kind::boolean:
      case Kind::integer:
      case Kind::real:
      case Kind::data:
        objects_.push_back(v);
        return objects_.size() - 1;
      case Kind::date: {
        Dict d;
        // Unix time 978307260 is stored as 60; the decoder adds the same offset back.
        d.set("NS.time", Value(v.as_date()->unix_seconds - kUnixTo2001));
        d.set("$class", uid_value(class_uid("NSDate")));
        objects_.push_back(Value(std::move(d)));
        // The index is taken after the push, because class_uid may just have added the class
        // object in front of the date.
        return objects_.size() - 1;
      }
      case Kind::array:
        return collection("NSArray", nullptr, v.as_array()->data(), v.as_array()->data() + v.as_array()->size());
      case Kind::set:
        return collection("NSSet", nullptr, v.as_set()->begin(), v.as_set()->end());
      case Kind::dict: {
        // One walk fills both lists, so the key and the value at the same position belong
        // together; the decoder pairs them up again by position.
        std::vector<Value> values;
        std::vector<Value> keys;
        for (const auto& [key, value] : *v.as_dict()) {
          keys.emplace_back(key);
          values.push_back(value);
        }
        return collection("NSDictionary", &keys, values.data(), values.data() + values.size());
      }
      case Kind::object:
        return fail("an object handle cannot be archived");
    }
    return fail("unknown kind");
  }

  std::optional<Data> finish(std::size_t root) {
    Dict top;
    top.set("root", uid_value(root));
    Dict archive;
    archive.set("$version", Value(std::int64_t{100000}));
    archive.set("$archiver", Value("NSKeyedArchiver"));
    archive.set("$top", Value(std::move(top)));
    // This moves the object list out, so finish can be called only once for an encoder.
    archive.set("$objects", Value(std::move(objects_)));
    auto bytes = kit::plist::write_binary(Value(std::move(archive)));
    if (!bytes) error = "the property list writer failed";
    return bytes;
  }

  std::string error;

 private:
  std::nullopt_t fail(const char* why) {
    // The innermost failure reports first and the calls above it only pass none on, so the first
    // reason is the precise one.
    if (error.empty()) error = why;
    return std::nullopt;
  }

  // Adds the class object on first use and returns the same UID from then on, so two arrays share
  // one NSArray entry.
  std::size_t class_uid(const std::string& name) {
    if (auto it = classes_.find(name); it != classes_.end()) return it->second;
    Dict cls;
    cls.set("$classname", Value(name));
    cls.set("$classes", Value(Value::Array{Value(name), Value("NSObject")}));
    objects_.push_back(Value(std::move(cls)));
    return classes_[name] = objects_.size() - 1;
  }

  // A container takes its place before its members, as in the platform's archives.
  std::optional<std::size_t> collection(const char* name, const std::vector<Value>* keys, const Value* first,
                                        const Value* last) {
    // An index and not a reference, because encoding the members grows objects_ and may move it.
    // The array {"a", "a"} as root gives 0 "$null", 1 the array, 2 "a" and 3 the class, with
    // NS.objects naming 2 twice; slot 1 stays a none value until the members are done.
    const std::size_t self = objects_.size();
    objects_.push_back(Value());
    Value::Array key_uids;
    if (keys) {
      // The keys are strings, and encoding a string cannot fail, so the result is used unchecked.
      for (const Value& k : *keys) key_uids.push_back(uid_value(*encode(k, true)));
    }
    Value::Array member_uids;
    for (const Value* it = first; it != last; ++it) {
      auto uid = encode(*it, true);
      if (!uid) return std::nullopt;
      member_uids.push_back(uid_value(*uid));
    }
    Dict d;
    if (keys) d.set("NS.keys", Value(std::move(key_uids)));
    d.set("NS.objects", Value(std::move(member_uids)));
    d.set("$class", uid_value(class_uid(name)));
    objects_[self] = Value(std::move(d));
    return self;
  }

  Value::Array objects_;
  std::map<std::string, std::size_t> strings_;
  std::map<std::string, std::size_t> classes_;
};

// ---- Decoding ---------------------------------------------------------------------------

bool is_utf8(const std::string& s) {
  // The string's own terminator ends a cut-off sequence at the end.
  const char* p = s.c_str();
  while (p && p < s.c_str() + s.size()) p = utf8_next(p);
  return p != nullptr;
}

// Accepts only the exact form uid_value makes, with a number that is not negative. The upper bound
// is not checked here: decode and class_name compare the UID with the object list.
std::optional<std::size_t> as_uid(const Value& v) {
  const Dict* d = v.as_dict();
  if (!d || d->size() != 1) return std::nullopt;
  const Value* n = d->find("CF$UID");
  if (!n) return std::nullopt;
  const auto i = n->as_int();
  if (!i || *i < 0) return std::nullopt;
  return static_cast<std::size_t>(*i);
}

class Decoder {
 public:
  Decoder(const Value::Array& objects, CWArchiveClasses allowed) : objects_(objects), allowed_(allowed) {
    in_progress_.assign(objects.size(), false);
    // Up to 25000 objects the floor of 100000 applies; 50000 objects allow 200000 values.
    budget_ = std::max(kMinValueBudget, kValuesPerObject * objects.size());
  }

  std::optional<Value> decode(std::size_t uid, int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    // Counts visits, not objects, since a shared object is decoded again for each reference to it.
    // A chain of 30 arrays, each naming the next one twice and the last naming a text twice, would
    // otherwise grow to 2^30 texts.
    if (++decoded_ > budget_) return fail("too many values");
    // Decided by the index alone, without looking at the entry. members and the public function
    // turn this none value into a failure.
    if (uid == 0) return Value();  // "$null"
    if (uid >= objects_.size()) return fail("a reference points past the objects");
    if (in_progress_[uid]) return fail("a reference loops");
    const Value& obj = objects_[uid];
    switch (obj.kind()) {
      case Kind::string:
        if (!allows(kCWArchiveString)) return fail("string not allowed");
        if (!is_utf8(*obj.as_string())) return fail("text that is not UTF-8");
        return obj;
      case Kind::boolean:
      case Kind::integer:
      case Kind::real:
        if (!allows(kCWArchiveNumber)) return fail("number not allowed");
        return obj;
      case Kind::data:
        if (!allows(kCWArchiveData)) return fail("data not allowed");
        return obj;
      case Kind::dict:
        break;
      // A bare array, set or date in the list ends here, because an archive holds those as
      // dictionaries with a class.
      default:
        return fail("an object of no archived kind");
    }
    // Marks only the objects on the path from the root to here. Clearing the mark afterwards lets
    // two siblings name the same object, which is sharing and not a loop.
    in_progress_[uid] = true;
    auto result = decode_object(*obj.as_dict(), depth);
    in_progress_[uid] = false;
    return result;
  }

  std::string error;

 private:
  bool allows(CWArchiveClasses c) const { return (allowed_ & c) != 0; }

  std::nullopt_t fail(const char* why) {
    if (error.empty()) error = why;
    return std::nullopt;
  }

  // Follows the $class reference and reads $classname from the object it names. The $classes list
  // is not consulted, so a subclass under its own name is not taken for its parent.
  std::optional<std::string> class_name(const Dict& obj) {
    const Value* cls = obj.find("$class");
    const auto uid = cls ? as_uid(*cls) : std::nullopt;
    if (!uid || *uid == 0 || *uid >= objects_.size()) return std::nullopt;
    const Dict* d = objects_[*uid].as_dict();
    const Value* name = d ? d->find("$classname") : nullptr;
    if (!name || !name->as_string()) return std::nullopt;
    return *name->as_string();
  }

  // The members named by a list of references; none members are refused.
  std::optional<Value::Array> members(const Value* list, int depth) {
    const Value::Array* uids = list ? list->as_array() : nullptr;
    if (!uids) return fail("a collection without its member list");
    Value::Array out;
    out.reserve(uids->size());
    for (const Value& u : *uids) {
      const auto uid = as_uid(u);
      if (!uid) return fail("a member that is no reference");
      // The depth grows only here, so each container counts as one level whatever its kind.
      auto v = decode(*uid, depth + 1);
      if (!v) return std::nullopt;
      if (v->is_none()) return fail("a collection holds \"$null\"");
      out.push_back(std::move(*v));
    }
    return out;
  }

  // Rebuilds a value from an object's class name. The mutable classes give the same kinds as the
  // plain ones, and the allowed set is checked before any member is decoded.
  std::optional<Value> decode_object(const Dict& obj, int depth) {
    const auto name = class_name(obj);
    if (!name) return fail("an object without its class");
    const std::string_view n = *name;
    if (n == "NSDictionary" || n == "NSMutableDictionary") {
      if (!allows(kCWArchiveDictionary)) return fail("dictionary not allowed");
      // Keys are decoded like other members, so a dictionary that has keys also needs
      // kCWArchiveString in the allowed set.
      auto keys = members(obj.find("NS.keys"), depth);
      if (!keys) return std::nullopt;
      auto values = members(obj.find("NS.objects"), depth);
      if (!values) return std::nullopt;
      // The loop below reads both lists with one index, so they must be equally long.
      if (keys->size() != values->size()) return fail("a dictionary with unequal key and value lists");
      Dict d;
      for (std::size_t i = 0; i < keys->size(); ++i) {
        const std::string* key = (*keys)[i].as_string();
        if (!key) return fail("a dictionary key that is not text");
        d.set(*key, std::move((*values)[i]));
      }
      return Value(std::move(d));
    }
    if (n == "NSArray" || n == "NSMutableArray") {
      if (!allows(kCWArchiveArray)) return fail("array not allowed");
      auto items = members(obj.find("NS.objects"), depth);
      if (!items) return std::nullopt;
      return Value(std::move(*items));
    }
    if (n == "NSSet" || n == "NSMutableSet") {
      if (!allows(kCWArchiveSet)) return fail("set not allowed");
      auto items = members(obj.find("NS.objects"), depth);
      if (!items) return std::nullopt;
      kit::Set s;
      for (Value& v : *items) s.insert(std::move(v));
      return Value(std::move(s));
    }
    if (n == "NSDate") {
      if (!allows(kCWArchiveDate)) return fail("date not allowed");
      const Value* t = obj.find("NS.time");
      const auto seconds = t ? t->as_double() : std::nullopt;
      if (!seconds) return fail("a date without its time");
      return Value(kit::Date{*seconds + kUnixTo2001});
    }
    // Mutable strings and data are objects wrapping their contents.
    if (n == "NSMutableString" || n == "NSString") {
      if (!allows(kCWArchiveString)) return fail("string not allowed");
      const Value* s = obj.find("NS.string");
      if (!s || !s->as_string()) return fail("a string object without its text");
      if (!is_utf8(*s->as_string())) return fail("text that is not UTF-8");
      // The text sits in the object itself and not behind a reference, so no further decode call
      // is needed.
      return *s;
    }
    if (n == "NSMutableData" || n == "NSData") {
      if (!allows(kCWArchiveData)) return fail("data not allowed");
      const Value* d = obj.find("NS.data");
      if (!d || !d->as_data()) return fail("a data object without its bytes");
      return *d;
    }
    return fail("a class outside the allowed set");
  }

  // Not owned: the parsed archive must outlive the decoder.
  const Value::Array& objects_;
  CWArchiveClasses allowed_;
  std::vector<bool> in_progress_;
  std::size_t decoded_ = 0;
  std::size_t budget_ = 0;
};

}  // namespace

// Arrays and dates are left out, so a caller that expects them must add kCWArchiveArray or
// kCWArchiveDate.
CWArchiveClasses CWNSKeyedUnarchiver::defaultPlistClasses() {
  return kCWArchiveDictionary | kCWArchiveString | kCWArchiveNumber | kCWArchiveSet | kCWArchiveData;
}

std::optional<Value> CWNSKeyedUnarchiver::unarchivedObjectOfClasses_cw(CWArchiveClasses classes, const Data& data,
                                                                        std::string* error) {
  // This holds the parsed list; the pointers below and the decoder all refer into it, so it must
  // live until decoding is done.
  const auto top = kit::plist::read(data.bytes.data(), data.bytes.size());
  const Dict* archive = top ? top->as_dict() : nullptr;
  if (!archive) {
    set_error(error, "not a property list of a keyed archive");
    return std::nullopt;
  }
  const Value* archiver = archive->find("$archiver");
  const Value* objects = archive->find("$objects");
  const Value* root_ref = archive->find("$top");
  const Value* root = root_ref && root_ref->as_dict() ? root_ref->as_dict()->find("root") : nullptr;
  const auto root_uid = root ? as_uid(*root) : std::nullopt;
  // The archiver's name, the object list and a well-formed root reference are required; $version
  // is not looked at.
  if (!archiver || !archiver->as_string() || *archiver->as_string() != "NSKeyedArchiver" || !objects ||
      !objects->as_array() || !root_uid) {
    set_error(error, "not a keyed archive");
    return std::nullopt;
  }
  Decoder decoder(*objects->as_array(), classes);
  auto value = decoder.decode(*root_uid, 0);
  if (!value) {
    set_error(error, decoder.error);
    return std::nullopt;
  }
  // A none root can be archived, as UID 0, but reading such an archive back ends here with an
  // error.
  if (value->is_none()) {
    set_error(error, "the root is \"$null\"");
    return std::nullopt;
  }
  return value;
}

std::optional<Data> CWNSKeyedArchiver::archivedDataWithRootObject_cw(const Value& root, bool /*requiringSecureCoding*/,
                                                                     std::string* error) {
  Encoder encoder;
  const auto uid = encoder.encode(root, false);
  std::optional<Data> bytes = uid ? encoder.finish(*uid) : std::nullopt;
  // The encoder's reason covers both steps, since finish sets it too when the property list cannot
  // be written.
  if (!bytes) set_error(error, encoder.error);
  return bytes;
}
