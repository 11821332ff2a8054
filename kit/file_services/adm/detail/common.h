#pragma once
// Helpers the ADM element files share (not exported).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/file_services/adm/adm.h"

namespace kit::adm::detail {

// printf into a string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

[[noreturn]] void fail(std::string_view name, std::string reason, UserInfo userInfo = {});

inline const char* yes_no(bool value) { return value ? "YES" : "NO"; }
// A time as descriptions show it: "invalid" for kADMTimeInvalid.
std::string time_text(std::int64_t microseconds);
// "(a, b, c)".
std::string list_text(const std::vector<std::string>& items);
// "(null)" for none, as descriptions show absent texts.
inline std::string text_or_null(const std::optional<std::string>& text) { return text ? *text : "(null)"; }
template <class T>
std::string description_or_null(const std::shared_ptr<T>& element) {
  return element ? element->description() : "(null)";
}

// The identifier attribute `attribute`, split for its prefix and number; throws
// WrongIDPrefix "prefix '<p>' is not a valid prefix for <kind>" when the prefix
// is not `prefix`.
std::string checked_identifier(const AttributeMap& attributes, std::string_view attribute, std::string_view prefix,
                               std::string_view kind, std::uint64_t* numberOut);

// A label child: the text under its non-empty "language"; others are dropped.
void add_label(std::map<std::string, std::string>& labels, const std::string& value, const AttributeMap& attributes);
// 0 linear, 1 when the "gainUnit" attribute is exactly "dB".
std::int64_t gain_unit(const AttributeMap& attributes);

// Looks `id` up with `prefix` and keeps a weak reference to the element.
template <class T>
std::weak_ptr<T> resolve_one(ADMElementResolver& resolver, const std::optional<std::string>& id,
                             std::string_view prefix) {
  std::shared_ptr<ADMElement> found =
      resolver.findADMElementRef(id ? std::optional<std::string_view>(*id) : std::nullopt, prefix);
  if (!found) return {};
  auto typed = std::dynamic_pointer_cast<T>(found);
  // A resolver answering with another kind of element has not found this one.
  if (!typed) fail(kADMExceptionMissingDefinition, "'" + *id + "' referenced, but not defined");
  return typed;
}

template <class T>
void resolve_list(ADMElementResolver& resolver, const std::vector<std::string>& ids, std::string_view prefix,
                  std::vector<std::weak_ptr<T>>& out) {
  for (const std::string& id : ids) {
    std::weak_ptr<T> ref = resolve_one<T>(resolver, id, prefix);
    // Only found elements are appended (the document never answers none for an identifier).
    if (!ref.expired()) out.push_back(std::move(ref));
  }
}

template <class T>
ADMRefList<T> lock_all(const std::vector<std::weak_ptr<T>>& refs) {
  ADMRefList<T> out;
  out.reserve(refs.size());
  for (const auto& ref : refs) out.push_back(ref.lock());
  return out;
}

}  // namespace kit::adm::detail
