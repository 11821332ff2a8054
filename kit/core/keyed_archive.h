#pragma once
// Keyed archives: a tree of values stored as a binary property list in the
// keyed-archive layout ("$archiver", "$version", "$objects", "$top" with
// "root"; objects refer to each other by UID, index 0 being "$null").
//
// Strings, numbers (integers, reals, booleans) and data sit in "$objects" as
// they are; dictionaries ("NS.keys", "NS.objects"), arrays and sets
// ("NS.objects") and dates ("NS.time", seconds since 2001) are objects with a
// "$class" naming their class.
//
// Decoding takes the classes the caller allows and refuses anything else,
// anywhere in the tree. It never throws: malformed bytes, a class outside the
// set, a reference that loops or points nowhere, a dictionary key that is not
// text, text that is not UTF-8, nesting deeper than 256, or more decoded values than the larger of
// 100,000 and four per archived object (shared references expand) all give
// none. Thread-safe.
#include <cstdint>
#include <optional>
#include <string>

#include "kit/export.h"
#include "kit/platform/value.h"

// Classes a decoding may meet, as bits.
using CWArchiveClasses = std::uint32_t;
inline constexpr CWArchiveClasses kCWArchiveDictionary = 1u << 0;
inline constexpr CWArchiveClasses kCWArchiveString = 1u << 1;
inline constexpr CWArchiveClasses kCWArchiveNumber = 1u << 2;  // integers, reals and booleans
inline constexpr CWArchiveClasses kCWArchiveSet = 1u << 3;
inline constexpr CWArchiveClasses kCWArchiveData = 1u << 4;
inline constexpr CWArchiveClasses kCWArchiveDate = 1u << 5;
inline constexpr CWArchiveClasses kCWArchiveArray = 1u << 6;

struct CW_EXPORT CWNSKeyedUnarchiver {
  // Dictionaries, strings, numbers, sets and data.
  static CWArchiveClasses defaultPlistClasses();

  // The root object of `data`, decoded with only `classes` allowed. None on
  // any failure (see above), with the reason in `error` when given; a "$null"
  // root gives none too.
  static std::optional<kit::Value> unarchivedObjectOfClasses_cw(CWArchiveClasses classes, const kit::Data& data,
                                                                std::string* error = nullptr);
};

struct CW_EXPORT CWNSKeyedArchiver {
  // The archive of `root`. Every kind here supports secure coding, so the
  // flag changes nothing. None (with the reason in `error`) when the tree
  // holds an object handle, or a none value inside a collection.
  static std::optional<kit::Data> archivedDataWithRootObject_cw(const kit::Value& root, bool requiringSecureCoding,
                                                                std::string* error = nullptr);
};
