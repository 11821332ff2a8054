/*
 * Keeps a record's contents in an optional dictionary, behind a base record that has no contents
 * of its own. A missing dictionary and an empty one are different states: validity, key listing,
 * description and the pointer conversion all tell them apart. The first stored value creates the
 * dictionary, and assignment from another kind of record removes it. Descriptions are built by a
 * recursive printer over the value kinds.
 */
#include "kit/core/plugin_user_data.h"

#include <functional>
#include <sstream>

namespace {

// Arrays and dictionaries recurse, while data and sets print only their size. The kind is tested
// first, so the matching accessor can be dereferenced without a check. A dictionary holding 2
// under "a" prints as {a = 2; }, and strings are quoted but not escaped.
void describe(std::ostringstream& out, const kit::Value& v) {
  switch (v.kind()) {
    case kit::Kind::none:
      out << "(null)";
      break;
    case kit::Kind::boolean:
      out << (*v.as_bool() ? "true" : "false");
      break;
    case kit::Kind::integer:
      out << *v.as_int();
      break;
    case kit::Kind::real:
      out << *v.as_double();
      break;
    case kit::Kind::string:
      out << '"' << *v.as_string() << '"';
      break;
    case kit::Kind::data:
      out << "<" << v.as_data()->bytes.size() << " bytes>";
      break;
    case kit::Kind::date:
      out << "date " << v.as_date()->unix_seconds;
      break;
    case kit::Kind::array:
      out << "(";
      for (std::size_t i = 0; i < v.as_array()->size(); ++i) {
        if (i) out << ", ";
        describe(out, (*v.as_array())[i]);
      }
      out << ")";
      break;
    case kit::Kind::set:
      out << "{(" << v.as_set()->size() << " members)}";
      break;
    case kit::Kind::dict:
      out << "{";
      for (const auto& [key, item] : *v.as_dict()) {
        out << key << " = ";
        describe(out, item);
        out << "; ";
      }
      out << "}";
      break;
    case kit::Kind::object:
      out << "<object>";
      break;
  }
}

}  // namespace

CWPlugInUserDataCpp::operator const void*() const { return this; }
std::string CWPlugInUserDataCpp::Description() const { return "{}"; }
std::size_t CWPlugInUserDataCpp::Hash() const { return 0; }
bool CWPlugInUserDataCpp::IsValid() const { return true; }
CWPlugInUserDataCpp::~CWPlugInUserDataCpp() = default;
CWPlugInUserDataCpp& CWPlugInUserDataCpp::operator=(const CWPlugInUserDataCpp&) { return *this; }

CWPlugInUserDataCpp_Dictionary& CWPlugInUserDataCpp_Dictionary::operator=(const CWPlugInUserDataCpp_Dictionary& other) {
  dict_ = other.dict_;
  return *this;
}

CWPlugInUserDataCpp& CWPlugInUserDataCpp_Dictionary::operator=(const CWPlugInUserDataCpp& other) {
  if (&other == this) return *this;
  // The cast looks at the runtime type, so a dictionary record passed as a base reference still
  // hands over its contents.
  const auto* d = dynamic_cast<const CWPlugInUserDataCpp_Dictionary*>(&other);
  if (d) {
    dict_ = d->dict_;
  } else {
    dict_.reset();
  }
  return *this;
}

void CWPlugInUserDataCpp_Dictionary::SetValueForKey(kit::Value value, std::string_view key) {
  if (!dict_) dict_.emplace();
  dict_->set(std::string(key), std::move(value));
}

const kit::Value* CWPlugInUserDataCpp_Dictionary::GetValueForKey(std::string_view key) const {
  return dict_ ? dict_->find(key) : nullptr;
}

std::optional<std::vector<std::string>> CWPlugInUserDataCpp_Dictionary::GetKeys() const {
  if (!dict_) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& entry : *dict_) keys.push_back(entry.first);
  return keys;
}

std::string CWPlugInUserDataCpp_Dictionary::Description() const {
  if (!dict_) return "(null)";
  std::ostringstream out;
  describe(out, kit::Value(*dict_));
  return out.str();
}

// Values are left out, so records that differ only in a value hash alike, and equal hashes do not
// prove equal contents. An empty dictionary gives 0, the same as none.
std::size_t CWPlugInUserDataCpp_Dictionary::Hash() const {
  if (!dict_) return 0;
  // Keys and entry count only: equal dictionaries in any order give equal hashes.
  std::size_t h = dict_->size();
  for (const auto& entry : *dict_) h ^= std::hash<std::string>()(entry.first);
  return h;
}

bool CWPlugInUserDataCpp_Dictionary::IsValid() const { return dict_.has_value(); }

CWPlugInUserDataCpp_Dictionary::~CWPlugInUserDataCpp_Dictionary() = default;

// The pointer leads into this record, so it must not be used after the dictionary is reset or the
// record destroyed.
CWPlugInUserDataCpp_Dictionary::operator const kit::Dict*() const { return dict_ ? &*dict_ : nullptr; }
