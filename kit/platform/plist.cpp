/*
 * Converts Values to libplist node trees and back, and keeps from the library input it would abort
 * on. Writing builds a tree with to_node, serializes it and copies the result out of the library's
 * buffer. Reading runs zero_in_xml and refused_binary before the parser, then from_node copies the
 * parsed tree into a Value. One part that cannot be converted makes the whole conversion give
 * nothing.
 */
#include "kit/platform/plist.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace kit::plist {
namespace {

// Dates count from 2001-01-01 00:00 UTC in property lists.
constexpr double kUnixTo2001 = 978307200.0;

// XML text cannot hold U+0000, and libplist asserts (ending the process) on a
// string that does: text input with a zero byte is refused. libplist reads
// XML in UTF-8 only, so no readable list is lost.
bool zero_in_xml(const std::uint8_t* bytes, std::size_t size) {
  // Binary lists normally contain zero bytes, so they skip this test and refused_binary checks
  // their text instead. Null passes here and is turned away later in read.
  if (!bytes || (size >= 8 && std::memcmp(bytes, "bplist00", 8) == 0)) return false;
  return std::memchr(bytes, 0, size) != nullptr;
}

struct NodeFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeFree>;

// Texts, bytes and iterators libplist hands over for the caller to free.
struct MemFree {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, MemFree>;

// Sets uid only when it returns true. With a second key, or a value of -1, the dictionary is
// written as an ordinary one.
bool is_uid(const Dict& d, std::uint64_t& uid) {
  if (d.size() != 1 || d.begin()->first != "CF$UID") return false;
  const auto n = d.begin()->second.as_int();
  if (!n || *n < 0) return false;
  uid = static_cast<std::uint64_t>(*n);
  return true;
}

// Builds the node recursively; the caller owns the result. Null means that the value, or something
// nested in it, has no property list form.
plist_t to_node(const Value& v) {
  switch (v.kind()) {
    case Kind::boolean:
      return plist_new_bool(*v.as_bool() ? 1 : 0);
    case Kind::integer:
      // The cast wraps negatives: -5 goes out as 18446744073709551611, and the cast in from_node
      // gives -5 again.
      return plist_new_uint(static_cast<std::uint64_t>(*v.as_int()));
    case Kind::real:
      return plist_new_real(*v.as_double());
    case Kind::string:
      return plist_new_string(v.as_string()->c_str());
    case Kind::data: {
      const auto& bytes = v.as_data()->bytes;
      return plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    case Kind::date: {
      const double t = v.as_date()->unix_seconds - kUnixTo2001;
      // Must precede the casts, since converting a double outside the int32 range is undefined.
      if (!std::isfinite(t) || std::fabs(t) > std::numeric_limits<std::int32_t>::max()) return nullptr;
      // Rounding down keeps the microseconds from going negative: t = -0.25 gives whole = -1 and
      // 750000 microseconds, which add up to -0.25 again.
      const double whole = std::floor(t);
      return plist_new_date(static_cast<std::int32_t>(whole), static_cast<std::int32_t>((t - whole) * 1e6));
    }
    case Kind::array: {
      // Owns the partly built array, so a failing child frees those already added. Appending hands
      // each child over to the array.
      Node array(plist_new_array());
      for (const Value& item : *v.as_array()) {
        plist_t child = to_node(item);
        if (!child) return nullptr;
        plist_array_append_item(array.get(), child);
      }
      return array.release();
    }
    case Kind::dict: {
      std::uint64_t uid = 0;
      if (is_uid(*v.as_dict(), uid)) return plist_new_uid(uid);
      Node dict(plist_new_dict());
      for (const auto& [key, item] : *v.as_dict()) {
        plist_t child = to_node(item);
        if (!child) return nullptr;
        plist_dict_set_item(dict.get(), key.c_str(), child);
      }
      return dict.release();
    }
    default:
      return nullptr;
  }
}

// Copies the node into a Value; the tree stays with the caller. The root has depth 0, so a node at
// depth 512 is still read and one at 513 fails the whole read.
std::optional<Value> from_node(plist_t node, int depth) {
  // Nesting is bounded so that hostile input cannot exhaust the stack.
  if (!node || depth > 512) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      std::uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return Value(static_cast<std::int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_STRING: {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      const Owned<char> owned(s);
      return Value(std::string(s ? s : ""));
    }
    case PLIST_DATA: {
      char* p = nullptr;
      std::uint64_t n = 0;
      plist_get_data_val(node, &p, &n);
      const Owned<char> owned(p);
      Data data;
      if (p) data.bytes.assign(reinterpret_cast<std::uint8_t*>(p), reinterpret_cast<std::uint8_t*>(p) + n);
      return Value(std::move(data));
    }
    case PLIST_DATE: {
      std::int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return Value(Date{sec + usec / 1e6 + kUnixTo2001});
    }
    case PLIST_UID: {
      std::uint64_t uid = 0;
      plist_get_uid_val(node, &uid);
      Dict d;
      d.set("CF$UID", Value(static_cast<std::int64_t>(uid)));
      return Value(std::move(d));
    }
    case PLIST_ARRAY: {
      Value::Array items;
      const std::uint32_t n = plist_array_get_size(node);
      for (std::uint32_t i = 0; i < n; ++i) {
        auto item = from_node(plist_array_get_item(node, i), depth + 1);
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
      }
      return Value(std::move(items));
    }
    case PLIST_DICT: {
      Dict d;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      const Owned<void> owned_it(it);
      bool ok = true;
      for (;;) {
        char* key = nullptr;
        plist_t child = nullptr;
        plist_dict_next_item(node, it, &key, &child);
        const Owned<char> owned_key(key);
        if (!child) break;
        auto item = from_node(child, depth + 1);
        if (!item || !key) ok = false;
        if (ok) d.set(key, std::move(*item));
        if (!ok) break;
      }
      if (!ok) return std::nullopt;
      return Value(std::move(d));
    }
    default:
      return std::nullopt;
  }
}

// Most significant byte first: 01 02 gives 258. Callers pass a width of at most 8, so no byte is
// shifted out.
std::uint64_t be_number(const std::uint8_t* p, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = v << 8 | p[i];
  return v;
}

// libplist asserts, ending the process, when a dictionary key holds a zero
// character, which hostile binary lists can carry: a list with any text that
// holds one, or whose object table does not fit the bytes, is refused before
// it reaches the library. Other inputs are left to the parser.
bool refused_binary(const std::uint8_t* b, std::size_t n) {
  if (n < 8 || std::memcmp(b, "bplist00", 8) != 0) return false;
  // Without room for the header and the 32-byte trailer, the trailer pointer below would reach
  // back into the header or before the buffer.
  if (n < 8 + 32) return true;
  const std::uint8_t* trailer = b + n - 32;
  const std::size_t offset_size = trailer[6];
  const std::uint64_t objects = be_number(trailer + 8, 8);
  const std::uint64_t table = be_number(trailer + 24, 8);
  // Order matters: a zero width is caught before the division, and table >= n before the
  // subtraction. Dividing avoids the overflow that multiplying a huge object count could cause.
  if (offset_size < 1 || offset_size > 8 || table >= n || objects > (n - table) / offset_size) return true;
  for (std::uint64_t i = 0; i < objects; ++i) {
    const std::uint64_t at = be_number(b + table + i * offset_size, offset_size);
    if (at >= n) return true;
    const std::uint8_t kind = b[at] >> 4;
    if (kind != 5 && kind != 6) continue;  // ASCII and UTF-16 text
    std::uint64_t count = b[at] & 0x0F;
    std::uint64_t pos = at + 1;
    // A low nibble of 15 means the length follows as an integer whose low nibble gives its width
    // as a power of two. For 5F 10 14 the width is 1, count is 20 and the text starts at at + 3.
    if (count == 0x0F) {
      if (pos >= n || (b[pos] >> 4) != 1 || (b[pos] & 0x0F) > 3) return true;
      const std::size_t width = std::size_t{1} << (b[pos] & 0x0F);
      if (n - pos - 1 < width) return true;
      count = be_number(b + pos + 1, width);
      pos += 1 + width;
    }
    const std::uint64_t unit = kind == 6 ? 2 : 1;
    // pos is at most n here, so the subtraction cannot wrap.
    if (count > (n - pos) / unit) return true;
    for (std::uint64_t k = 0; k < count; ++k) {
      // A UTF-16 unit is zero only when both bytes are: 00 41 is the letter A and passes.
      if (b[pos + k * unit] == 0 && (unit == 1 || b[pos + k * unit + 1] == 0)) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<Data> write_binary(const Value& value) {
  Node root(to_node(value));
  if (!root) return std::nullopt;
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root.get(), &bytes, &length);
  if (!bytes) return std::nullopt;
  const std::unique_ptr<char, decltype(&plist_to_bin_free)> owned(bytes, &plist_to_bin_free);
  Data data;
  data.bytes.assign(reinterpret_cast<std::uint8_t*>(bytes), reinterpret_cast<std::uint8_t*>(bytes) + length);
  return data;
}

std::optional<std::string> write_xml(const Value& value) {
  Node root(to_node(value));
  if (!root) return std::nullopt;
  char* text = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(root.get(), &text, &length);
  if (!text) return std::nullopt;
  const std::unique_ptr<char, decltype(&plist_to_xml_free)> owned(text, &plist_to_xml_free);
  return std::string(text, length);
}

std::optional<Value> read(const std::uint8_t* bytes, std::size_t size) {
  if (zero_in_xml(bytes, size)) return std::nullopt;
  // The library takes a 32-bit length, so the cast below would cut a longer input short.
  if (!bytes || size == 0 || size > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  if (refused_binary(bytes, size)) return std::nullopt;
  plist_t raw = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(bytes), static_cast<std::uint32_t>(size), &raw);
  // If the parser leaves raw null, from_node returns nothing.
  Node root(raw);
  return from_node(root.get(), 0);
}

}  // namespace kit::plist
