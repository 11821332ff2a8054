// libFuzzer target: arbitrary bytes through the keyed-archive decoder, with
// every class allowed and with the default classes. Whatever decodes must
// archive again and decode again; the trees must be equal unless they hold
// what does not survive a round trip bit for bit (NaN, dates, which move by
// the 2001 epoch in floating point, and text with zero bytes, which property
// list strings end at).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kit/core/keyed_archive.h"

namespace {

bool has_zero(const std::string& s) { return s.find('\0') != std::string::npos; }

bool inexact(const kit::Value& v) {
  if (v.kind() == kit::Kind::real && *v.as_double() != *v.as_double()) return true;
  if (v.kind() == kit::Kind::date) return true;
  if (const auto* s = v.as_string(); s && has_zero(*s)) return true;
  if (const auto* a = v.as_array()) {
    for (const auto& x : *a) if (inexact(x)) return true;
  }
  if (const auto* s = v.as_set()) {
    for (const auto& x : *s) if (inexact(x)) return true;
  }
  if (const auto* d = v.as_dict()) {
    for (const auto& [k, x] : *d) if (has_zero(k) || inexact(x)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kit::Data bytes{{data, data + size}};
  const CWArchiveClasses all = CWNSKeyedUnarchiver::defaultPlistClasses() | kCWArchiveArray | kCWArchiveDate;
  CWNSKeyedUnarchiver::unarchivedObjectOfClasses_cw(CWNSKeyedUnarchiver::defaultPlistClasses(), bytes);
  const auto value = CWNSKeyedUnarchiver::unarchivedObjectOfClasses_cw(all, bytes);
  if (!value) return 0;
  const auto again = CWNSKeyedArchiver::archivedDataWithRootObject_cw(*value, true);
  if (!again) std::abort();
  const auto back = CWNSKeyedUnarchiver::unarchivedObjectOfClasses_cw(all, *again);
  if (!back || (!inexact(*value) && !(*back == *value))) std::abort();
  return 0;
}
