// Identifiers, type and format codes, attributes, sub-element values and times.
#include <cstdarg>
#include <cstdio>
#include <limits>

#include "kit/file_services/adm/adm.h"
#include "kit/file_services/adm/detail/common.h"
#include "kit/file_services/adm/detail/scanner.h"

namespace kit::adm {
namespace {

using detail::fail;

// Used in both directions, from name to code and from code to name, so names and codes must each
// stay unique. The comparison is case-sensitive.
constexpr std::pair<std::string_view, std::uint32_t> kTypeNames[] = {
    {"DirectSpeakers", 1}, {"Matrix", 2}, {"Objects", 3}, {"HOA", 4}, {"Binaural", 5}};
// Stands for a name that is written but not known. It must differ from 0, which means that nothing
// usable was given and makes the required lookups throw.
constexpr std::uint32_t kUnknownName = 0xFFFF;

// Converts ASCII letters only, independent of the locale; other bytes pass through unchanged.
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

// The base class is initialised first and copies reason into its combined text; only after that is
// reason moved into the member. what() therefore carries the name and the reason together, while
// the accessors give them separately.
ADMException::ADMException(std::string_view name, std::string reason, UserInfo userInfo)
    : tb::ValueError(std::string(name) + ": " + reason),
      name_(name),
      reason_(std::move(reason)),
      userInfo_(std::move(userInfo)) {}

// Channel formats have nothing to resolve.
void ADMElement::resolveIDRefsWithResolver(ADMElementResolver&) {}

// Goes through set(), so a name listed twice keeps its last value and occupies one entry.
AttributeMap::AttributeMap(std::initializer_list<std::pair<std::string, std::string>> entries) {
  for (const auto& [name, value] : entries) set(name, value);
}

// Searches the first size_ entries only, because entries_ can be longer than the part in use. The
// result points into the map, so do not keep it across a call to set(), which may overwrite the
// value or grow the storage.
const std::string* AttributeMap::find(std::string_view name) const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (entries_[i].first == name) return &entries_[i].second;
  }
  return nullptr;
}

void AttributeMap::set(std::string_view name, std::string_view value) {
  for (std::size_t i = 0; i < size_; ++i) {
    if (entries_[i].first == name) {
      entries_[i].second.assign(value);
      return;
    }
  }
  // Slots beyond size_ are reused, together with the memory their strings already own; a new one
  // is added only when all are in use.
  if (size_ == entries_.size()) entries_.emplace_back();
  entries_[size_].first.assign(name);
  entries_[size_].second.assign(value);
  // Counted last, so an entry whose strings could not be assigned never becomes visible to find().
  ++size_;
}

// Splits an identifier into prefix, type, number and sub-number: AT_00011001_01 gives AT, 1,
// 0x1001 and 1. The numeric outputs may be null. Outputs the prefix has no field for are left
// untouched, so callers should initialise them. prefixOut is written before the digits are checked
// and can therefore be set even when the call throws.
void ADMParseIdentifier(std::string_view id, std::string& prefixOut, std::uint64_t* typeOut,
                        std::uint64_t* numberOut, std::uint64_t* subNumberOut) {
  const auto unsupported = [&]() -> ADMException {
    return ADMException(kADMExceptionMalformedIDString, "unsupported prefix in ID " + std::string(id));
  };
  detail::Scanner scanner(id);
  std::optional<std::string> collected = scanner.scan_up_to("_");
  if (!collected || !scanner.scan_literal("_")) throw unsupported();
  // Lower-case prefixes are accepted this way: "ab_" is handled as AB.
  prefixOut = ascii_upper(std::move(*collected));

  // A fixed-width hexadecimal field; the width counts skipped white space too.
  const auto field = [&](std::size_t width) -> std::uint64_t {
    // The width is measured by how far the scanner moved, since the value alone does not show
    // leading zeros. In AB_00031001_0001 the last field moves it by 4 where 8 are required, so it
    // is refused.
    const std::size_t before = scanner.location();
    const std::optional<std::uint32_t> value = scanner.scan_hex();
    if (!value) fail(kADMExceptionMalformedIDString, "malformed identifier  " + std::string(id));
    if (scanner.location() - before != width) {
      fail(kADMExceptionMalformedIDString, "malformed identifier " + std::string(id));
    }
    return *value;
  };

  // A second name for prefixOut, so the comparisons below see the upper-case form.
  const std::string& prefix = prefixOut;
  if (prefix == "AP" || prefix == "AC" || prefix == "AS" || prefix == "AT" || prefix == "AB") {
    // One eight-digit field holds two values: from 0x00031001 the upper half gives type 3 and the
    // lower 16 bits give number 0x1001.
    const std::uint64_t value = field(8);
    if (typeOut) *typeOut = value >> 16;
    if (numberOut) *numberOut = value & 0xFFFF;
    if (prefix == "AT" || prefix == "AB") {
      // The second "_" is required even when no sub-number is asked for.
      if (!scanner.scan_literal("_")) throw unsupported();
      // The width depends on the prefix, two digits for AT and eight for AB. If the caller passes
      // no output, the field is not read and its digits are not checked.
      if (subNumberOut) *subNumberOut = field(prefix == "AT" ? 2 : 8);
    }
  } else if (prefix == "ATU") {
    if (numberOut) *numberOut = field(8);
  } else if (prefix == "ACO" || prefix == "AO" || prefix == "APR") {
    if (numberOut) *numberOut = field(4);
  } else if (prefix == "AVS") {
    // Read even if the caller does not want it, because the scanner has to get past this number to
    // reach the second underscore.
    const std::uint64_t number = field(4);
    if (numberOut) *numberOut = number;
    if (!scanner.scan_literal("_")) throw unsupported();
    if (subNumberOut) *subNumberOut = field(4);
  } else {
    throw unsupported();
  }
}

// Reads the label as hexadecimal, so "0010" is 16. The result 0 covers a missing label, an
// unreadable one and a label of zero, and callers take it as "try the name instead".
std::uint32_t ADMGetTypeFromTypeLabel(std::optional<std::string_view> label) {
  if (!label) return 0;
  return detail::Scanner(*label).scan_hex().value_or(0);
}

// Has three outcomes: 0 for a missing or empty name, the code from the table, or kUnknownName for
// any other text.
std::uint32_t ADMGetTypeFromName(std::optional<std::string_view> name) {
  if (!name || name->empty()) return 0;
  for (const auto& [known, code] : kTypeNames) {
    if (*name == known) return code;
  }
  return kUnknownName;
}

std::string ADMGetNameForType(ADMType_t type) {
  // The codes in the table are below this range, so the order of the two tests does not matter.
  // 0x1001 prints as Custom_1001, and the code for an unknown name, 0xFFFF, falls into this range
  // as well.
  if (type >= 0x1000 && type <= 0xFFFF) return detail::format("Custom_%04X", static_cast<unsigned>(type));
  for (const auto& [name, code] : kTypeNames) {
    if (static_cast<std::uint32_t>(type) == code) return std::string(name);
  }
  return "Unknown";
}

// The label wins, and the name is consulted only when the label gives 0. With typeLabel "0003" and
// typeDefinition "HOA" the result is 3, and the disagreement is not reported. An unknown name
// passes as 0xFFFF, since only 0 throws.
ADMType_t ADMGetTypeFromRequiredTypeLabelOrName(const AttributeMap& attributes, std::string_view nodeName) {
  std::uint32_t type = ADMGetTypeFromTypeLabel(ADMGetAttribute(attributes, "typeLabel", std::nullopt));
  if (type == 0) type = ADMGetTypeFromName(ADMGetAttribute(attributes, "typeDefinition", std::nullopt));
  if (type == 0) fail(kADMExceptionMalformedDefinition, "unsupported type for node " + std::string(nodeName));
  return static_cast<ADMType_t>(type);
}

ADMType_t ADMGetTypeFromRequiredTypeLabelOrName(const ADMXMLNode& node, std::string_view nodeName) {
  return ADMGetTypeFromRequiredTypeLabelOrName(node.attributes, nodeName);
}

std::uint32_t ADMGetFormatFromFormatLabel(std::optional<std::string_view> label) {
  return ADMGetTypeFromTypeLabel(label);
}

std::uint32_t ADMGetFormatFromName(std::optional<std::string_view> name) {
  if (!name || name->empty()) return 0;
  return *name == "PCM" ? 1 : kUnknownName;
}

// Follows the same order as the type lookup, label first and then name. It returns 0xFFFF for an
// unknown name, so a caller that supports particular formats has to check the result, as the
// stream format constructor does.
std::int32_t ADMGetFormatFromRequiredFormatLabelOrName(const AttributeMap& attributes, std::string_view nodeName) {
  std::uint32_t format = ADMGetFormatFromFormatLabel(ADMGetAttribute(attributes, "formatLabel", std::nullopt));
  if (format == 0) format = ADMGetFormatFromName(ADMGetAttribute(attributes, "formatDefinition", std::nullopt));
  if (format == 0) fail(kADMExceptionMalformedDefinition, "unsupported format for node " + std::string(nodeName));
  return static_cast<std::int32_t>(format);
}

std::int32_t ADMGetFormatFromRequiredFormatLabelOrName(const ADMXMLNode& node, std::string_view nodeName) {
  return ADMGetFormatFromRequiredFormatLabelOrName(node.attributes, nodeName);
}

// An attribute that is present but empty counts as missing, so the fallback replaces it too. If a
// fallback is passed, the result holds a value and may be dereferenced without a check.
std::optional<std::string> ADMGetAttribute(const AttributeMap& attributes, std::string_view name,
                                           std::optional<std::string_view> fallback) {
  if (const std::string* value = attributes.find(name); value && !value->empty()) return *value;
  if (fallback) return std::string(*fallback);
  return std::nullopt;
}

std::optional<std::string> ADMGetAttribute(const ADMXMLNode& node, std::string_view name,
                                           std::optional<std::string_view> fallback) {
  return ADMGetAttribute(node.attributes, name, fallback);
}

// An empty attribute fails in the same way as an absent one, with the same message.
std::string ADMGetRequiredAttribute(const AttributeMap& attributes, std::string_view name) {
  std::optional<std::string> value = ADMGetAttribute(attributes, name, std::nullopt);
  if (!value) fail(kADMExceptionMalformedDefinition, "Required attribute '" + std::string(name) + "' not found");
  return std::move(*value);
}

std::string ADMGetRequiredAttribute(const ADMXMLNode& node, std::string_view name) {
  return ADMGetRequiredAttribute(node.attributes, name);
}

// Children without a language are left out, and of several with the same language the last one
// stays.
std::map<std::string, std::string> ADMGetLabelsDictionary(const ADMXMLNode& node, std::string_view childName) {
  std::map<std::string, std::string> labels;
  for (const ADMXMLNode& child : node.children) {
    if (child.name == childName) detail::add_label(labels, child.text, child.attributes);
  }
  return labels;
}

// Returns the text of the first match but goes on counting, so the callers below can detect
// duplicates. A child with empty text still counts and gives an empty string, which is different
// from no value.
std::optional<std::string> ADMGetSubElementValue(const ADMXMLNode& node, std::string_view childName,
                                                 std::size_t* countOut) {
  std::optional<std::string> first;
  std::size_t count = 0;
  for (const ADMXMLNode& child : node.children) {
    if (child.name != childName) continue;
    if (count++ == 0) first = child.text;
  }
  if (countOut) *countOut = count;
  return first;
}

// Throws on duplicates. The fallback applies only when there is no such child; one that is present
// but empty returns its empty text, unlike ADMGetAttribute.
std::optional<std::string> ADMGetUniqueSubElementValue(const ADMXMLNode& node, std::string_view childName,
                                                       std::optional<std::string_view> fallback) {
  std::size_t count = 0;
  std::optional<std::string> value = ADMGetSubElementValue(node, childName, &count);
  if (count > 1) {
    fail(kADMExceptionMalformedDefinition,
         "Subelement '" + std::string(childName) + "' defined multiple times, but must be unique");
  }
  if (count == 1) return value;
  if (fallback) return std::string(*fallback);
  return std::nullopt;
}

std::string ADMGetRequiredUniqueSubElementValue(const ADMXMLNode& node, std::string_view childName) {
  std::size_t count = 0;
  std::optional<std::string> value = ADMGetSubElementValue(node, childName, &count);
  if (count == 0) fail(kADMExceptionMalformedDefinition, "Required subelement '" + std::string(childName) + "' missing");
  if (count > 1) {
    fail(kADMExceptionMalformedDefinition,
         "Subelement '" + std::string(childName) + "' defined multiple times, but must be unique");
  }
  // Exactly one child was found at this point, so the optional holds its text.
  return std::move(*value);
}

// Reads hours:minutes:seconds.fraction, optionally followed by S and a denominator. Whatever
// cannot be read gives kADMTimeInvalid and no exception. "00:00:01.12000S48000" is one second plus
// 12000/48000 of a second, which makes 1250000.
std::int64_t ADMTimestampStringToMicroSeconds(std::optional<std::string_view> text) {
  if (!text || text->empty()) return kADMTimeInvalid;
  detail::Scanner scanner(*text);
  const auto h = scanner.scan_int64();
  if (!h || !scanner.scan_literal(":")) return kADMTimeInvalid;
  const auto m = scanner.scan_int64();
  if (!m || !scanner.scan_literal(":")) return kADMTimeInvalid;
  const auto s = scanner.scan_int64();
  if (!s || !scanner.scan_literal(".")) return kADMTimeInvalid;
  const auto f = scanner.scan_int64();
  if (!f) return kADMTimeInvalid;
  // Without an S the fraction counts hundred-thousandths of a second, whatever its number of
  // digits. Half a second must be written as .50000; a plain .5 would be 50 microseconds.
  std::int64_t denominator = 100000;
  if (scanner.scan_literal("S")) {
    const auto d = scanner.scan_int64();
    if (!d) return kADMTimeInvalid;
    denominator = *d;
  }
  // Wide arithmetic: saturated fields must not overflow on the way; a time
  // beyond the 64-bit range is as unreadable as a malformed one.
  __extension__ using Wide = __int128;
  // A zero denominator contributes no fraction, which avoids dividing by zero. The division drops
  // the remainder, so 1/48000 of a second becomes 20 microseconds.
  const Wide fraction = denominator == 0 ? 0 : Wide{*f} * 1000000 / denominator;
  const Wide total = Wide{*h} * 3600000000LL + Wide{*m} * 60000000LL + Wide{*s} * 1000000LL + fraction;
  // The lower bound includes kADMTimeInvalid itself, so a computed time cannot be mistaken for the
  // marker.
  if (total <= kADMTimeInvalid || total > std::numeric_limits<std::int64_t>::max()) return kADMTimeInvalid;
  return static_cast<std::int64_t>(total);
}

// Inverse of the parser for times without a denominator, at a resolution of 10 microseconds.
// 1234567 becomes 123457 units after rounding, which is 1 second and 23457, so the text is
// "00:00:01.23457".
std::string ADMTimeMicrosecToTimestampString(std::int64_t microseconds) {
  bool negative = microseconds < 0;
  // The negation is done in unsigned arithmetic because the smallest 64-bit value has no positive
  // counterpart in the signed type.
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(microseconds) : static_cast<std::uint64_t>(microseconds);
  // Whole 10-microsecond units, halves up; a fraction that rounds to a whole
  // second carries into the seconds.
  const std::uint64_t units = magnitude / 10 + (magnitude % 10 >= 5 ? 1 : 0);
  // A small negative time such as -4 rounds to zero units and would otherwise print as a negative
  // zero.
  if (units == 0) negative = false;
  const std::uint64_t seconds = units / 100000;
  // Hours are not wrapped at 24, and from 100 hours on the field simply becomes wider than two
  // digits.
  return detail::format("%s%02llu:%02llu:%02llu.%05llu", negative ? "-" : "",
                        static_cast<unsigned long long>(seconds / 3600),
                        static_cast<unsigned long long>(seconds / 60 % 60),
                        static_cast<unsigned long long>(seconds % 60),
                        static_cast<unsigned long long>(units % 100000));
}

namespace detail {

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  // The first vsnprintf only measures the length and uses up its argument list, so it works on a
  // copy and the original is left for the second call.
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  // The size includes the terminating zero, which lands on the terminator the string already has.
  // If measuring failed, n is negative and the result stays empty.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  va_end(args);
  return out;
}

// Does not return. Callers rely on that: ADMGetRequiredAttribute, for one, dereferences its value
// right after this check.
void fail(std::string_view name, std::string reason, UserInfo userInfo) {
  throw ADMException(name, std::move(reason), std::move(userInfo));
}

// The marker is tested first because it is an ordinary number to the formatter and would be
// printed as a time.
std::string time_text(std::int64_t microseconds) {
  return microseconds == kADMTimeInvalid ? "invalid" : ADMTimeMicrosecToTimestampString(microseconds);
}

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "(";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + ")";
}

// Parses first and compares the prefix afterwards, so a malformed identifier is reported as such
// even if its prefix is also wrong. The identifier is returned as written, not in upper case. No
// sub-number is requested, so for AT and AB the digits after the second underscore are not checked
// here.
std::string checked_identifier(const AttributeMap& attributes, std::string_view attribute, std::string_view prefix,
                               std::string_view kind, std::uint64_t* numberOut) {
  std::string id = ADMGetRequiredAttribute(attributes, attribute);
  std::string found;
  ADMParseIdentifier(id, found, nullptr, numberOut);
  if (found != prefix) {
    fail(kADMExceptionWrongIDPrefix, "prefix '" + found + "' is not a valid prefix for " + std::string(kind));
  }
  return id;
}

void add_label(std::map<std::string, std::string>& labels, const std::string& value,
               const AttributeMap& attributes) {
  // The empty fallback gives the optional a value in every case, so a missing and an empty
  // language are handled by the one test that follows.
  const std::optional<std::string> language = ADMGetAttribute(attributes, "language", "");
  if (!language->empty()) labels[*language] = value;
}

// Returns 1 for dB and 0 for linear. The comparison is exact, so a missing unit and any other
// spelling both count as linear.
std::int64_t gain_unit(const AttributeMap& attributes) {
  return ADMGetAttribute(attributes, "gainUnit", "linear") == "dB" ? 1 : 0;
}

}  // namespace detail
}  // namespace kit::adm
