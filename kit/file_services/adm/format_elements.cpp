// Format elements: pack, channel, stream and track formats.
#include "kit/file_services/adm/adm.h"
#include "kit/file_services/adm/detail/common.h"
#include "kit/file_services/adm/detail/scanner.h"

namespace kit::adm {

using detail::fail;

// ---------------------------------------------------------------------------
// Pack format

std::shared_ptr<ADMAudioPackFormat> ADMAudioPackFormat::audioPackFormatWithAttributes(const AttributeMap& attributes) {
  // Exceptions from the constructor pass straight through, so a caller gets either a complete
  // element or none.
  return std::make_shared<ADMAudioPackFormat>(attributes);
}

// Throws if the identifier, the name or the type is missing. type_ is initialised with
// audioPackFormatID_ for its error message, so the class must declare the identifier before it:
// members are initialised in declaration order, not in the order of this list. A missing or empty
// importance is read as "10", and because of that fallback the dereference has a value to read.
ADMAudioPackFormat::ADMAudioPackFormat(const AttributeMap& attributes)
    : audioPackFormatID_(ADMGetRequiredAttribute(attributes, "audioPackFormatID")),
      audioPackFormatName_(ADMGetRequiredAttribute(attributes, "audioPackFormatName")),
      type_(ADMGetTypeFromRequiredTypeLabelOrName(attributes, audioPackFormatID_)),
      importance_(static_cast<std::uint64_t>(
          detail::integer_value(*ADMGetAttribute(attributes, "importance", "10")))) {}

// Dispatches on the child's name to one method per kind of child. Names not listed here are
// ignored without an error, so a new kind of child has no effect until it gets a branch.
void ADMAudioPackFormat::setSubElement(const std::string& name, const std::string& value,
                                       const AttributeMap& attributes) {
  const std::string_view n(name);
  if (n == "audioChannelFormatIDRef") {
    addSubElement_audioChannelFormatIDRef(value, attributes);
  } else if (n == "audioPackFormatIDRef") {
    addSubElement_audioPackFormatIDRef(value, attributes);
  } else if (n == "absoluteDistance") {
    addSubElement_absoluteDistance(value, attributes);
  }
}

// Appends the identifier as text. Duplicates are kept and nothing is looked up until
// resolveIDRefsWithResolver runs.
void ADMAudioPackFormat::addSubElement_audioChannelFormatIDRef(const std::string& value, const AttributeMap&) {
  audioChannelFormatIDRefs_.push_back(value);
}

void ADMAudioPackFormat::addSubElement_audioPackFormatIDRef(const std::string& value, const AttributeMap&) {
  audioPackFormatIDRefs_.push_back(value);
}

// Keeps one value, the last one given. A missing value is stored as -1; setSubElement passes a
// string each time, so that case needs a direct call.
void ADMAudioPackFormat::addSubElement_absoluteDistance(const std::optional<std::string>& value,
                                                        const AttributeMap&) {
  absoluteDistance_ = value ? detail::float_value(*value) : -1.0f;
}

// Looks up the identifiers collected so far, so it belongs after the last setSubElement call;
// identifiers added later are not covered by this run. The prefix passed along differs by list,
// because channel and pack references name different kinds of element.
void ADMAudioPackFormat::resolveIDRefsWithResolver(ADMElementResolver& resolver) {
  detail::resolve_list(resolver, audioChannelFormatIDRefs_, kADMAudioChannelFormatPrefix, audioChannelFormats_);
  detail::resolve_list(resolver, audioPackFormatIDRefs_, kADMAudioPackFormatPrefix, audioPackFormats_);
}

// Built from the resolved references and not from the identifier strings, so a pack can hold
// identifiers while this list has no elements for them yet.
ADMRefList<ADMAudioChannelFormat> ADMAudioPackFormat::audioChannelFormats() const {
  return detail::lock_all(audioChannelFormats_);
}

ADMRefList<ADMAudioPackFormat> ADMAudioPackFormat::audioPackFormats() const {
  return detail::lock_all(audioPackFormats_);
}

// Prints the references as identifiers, which makes it usable before resolving. The casts match
// the printf conversions: %p needs a void pointer and %lu an unsigned long, which std::uint64_t is
// not on every platform. The temporary strings behind c_str() live until the whole call has
// finished.
std::string ADMAudioPackFormat::description() const {
  return detail::format("<AudioPackFormat: %p, ID: %s, Name: %s, Type: %s, importance = %lu, absoluteDistance = %f\n"
                "audioChannelFormats=%s, audioPackFormats=%s>",
                static_cast<const void*>(this), audioPackFormatID_.c_str(), audioPackFormatName_.c_str(),
                ADMGetNameForType(type_).c_str(), static_cast<unsigned long>(importance_), absoluteDistance_,
                detail::list_text(audioChannelFormatIDRefs_).c_str(), detail::list_text(audioPackFormatIDRefs_).c_str());
}

// ---------------------------------------------------------------------------
// Channel format

std::shared_ptr<ADMAudioChannelFormat> ADMAudioChannelFormat::audioChannelFormatWithAttributes(
    const AttributeMap& attributes) {
  return std::make_shared<ADMAudioChannelFormat>(attributes);
}

// As for packs, the identifier must be declared before type_, which uses it in its error message.
ADMAudioChannelFormat::ADMAudioChannelFormat(const AttributeMap& attributes)
    : audioChannelFormatID_(ADMGetRequiredAttribute(attributes, "audioChannelFormatID")),
      audioChannelFormatName_(ADMGetRequiredAttribute(attributes, "audioChannelFormatName")),
      type_(ADMGetTypeFromRequiredTypeLabelOrName(attributes, audioChannelFormatID_)) {}

// Null is dropped here, so code that walks the list can dereference each block. The pointer is
// moved in, and the blocks stay in the order in which they were added.
void ADMAudioChannelFormat::addAudioBlockFormat(std::shared_ptr<ADMAudioBlockFormat> blockFormat) {
  if (blockFormat) audioBlockFormat_.push_back(std::move(blockFormat));
}

std::string ADMAudioChannelFormat::description() const {
  return detail::format("<ADMAudioChannelFormat: %p, Name: %s, Type: %s, has audioBlockFormats: %s>",
                static_cast<const void*>(this), audioChannelFormatName_.c_str(), ADMGetNameForType(type_).c_str(),
                detail::yes_no(!audioBlockFormat_.empty()));
}

// ---------------------------------------------------------------------------
// Stream format

std::shared_ptr<ADMAudioStreamFormat> ADMAudioStreamFormat::audioStreamFormatWithAttributes(
    const AttributeMap& attributes) {
  return std::make_shared<ADMAudioStreamFormat>(attributes);
}

// format_ depends on the identifier being initialised first, for the error text. Throwing here
// means that no stream format with a code other than 1 gets built.
ADMAudioStreamFormat::ADMAudioStreamFormat(const AttributeMap& attributes)
    : audioStreamFormatID_(ADMGetRequiredAttribute(attributes, "audioStreamFormatID")),
      audioStreamFormatName_(ADMGetRequiredAttribute(attributes, "audioStreamFormatName")),
      format_(ADMGetFormatFromRequiredFormatLabelOrName(attributes, audioStreamFormatID_)) {
  // A code of 0 has already thrown inside the lookup. What is left to refuse are readable but
  // unsupported codes, such as 2 from the label "0002", and the 0xFFFF returned for an unknown
  // name.
  if (format_ != 1) {
    fail(kADMExceptionUnsupportedDefinition, detail::format("unsupported data format %04X found in %s",
                                                    static_cast<unsigned>(format_), audioStreamFormatID_.c_str()));
  }
}

// A stream holds one channel and one pack reference, so a later one overwrites the earlier. Track
// references are a list and are appended.
void ADMAudioStreamFormat::setSubElement(const std::string& name, const std::string& value, const AttributeMap&) {
  const std::string_view n(name);
  if (n == "audioChannelFormatIDRef") {
    audioChannelFormatIDRef_ = value;
  } else if (n == "audioPackFormatIDRef") {
    audioPackFormatIDRef_ = value;
  } else if (n == "audioTrackFormatIDRef") {
    audioTrackFormatIDRefs_.push_back(value);
  }
}

// Resolves two single references and one list. The single ones are optional and are handed on even
// when unset, so resolve_one has to accept a reference that was never given.
void ADMAudioStreamFormat::resolveIDRefsWithResolver(ADMElementResolver& resolver) {
  audioChannelFormat_ =
      detail::resolve_one<ADMAudioChannelFormat>(resolver, audioChannelFormatIDRef_, kADMAudioChannelFormatPrefix);
  audioPackFormat_ = detail::resolve_one<ADMAudioPackFormat>(resolver, audioPackFormatIDRef_, kADMAudioPackFormatPrefix);
  detail::resolve_list(resolver, audioTrackFormatIDRefs_, kADMAudioTrackFormatPrefix, audioTrackFormats_);
}

ADMRefList<ADMAudioTrackFormat> ADMAudioStreamFormat::audioTrackFormats() const {
  return detail::lock_all(audioTrackFormats_);
}

std::string ADMAudioStreamFormat::description() const {
  const std::string format_text = format_ == 1 ? "PCM" : std::to_string(format_);
  return detail::format("<AudioStreamFormat: %p, ID: %s, Name: %s, Format: %s\n"
                "audioChannelFormat=%s, audioPackFormat=%s, audioTrackFormats=%s>",
                static_cast<const void*>(this), audioStreamFormatID_.c_str(), audioStreamFormatName_.c_str(),
                format_text.c_str(), detail::text_or_null(audioChannelFormatIDRef_).c_str(),
                detail::text_or_null(audioPackFormatIDRef_).c_str(), detail::list_text(audioTrackFormatIDRefs_).c_str());
}

// ---------------------------------------------------------------------------
// Track format

std::shared_ptr<ADMAudioTrackFormat> ADMAudioTrackFormat::audioTrackFormatWithAttributes(
    const AttributeMap& attributes) {
  return std::make_shared<ADMAudioTrackFormat>(attributes);
}

// Just the identifier and the name are required. Unlike a stream format, a track format with no
// format label or with an unknown one is still created.
ADMAudioTrackFormat::ADMAudioTrackFormat(const AttributeMap& attributes)
    : audioTrackFormatID_(ADMGetRequiredAttribute(attributes, "audioTrackFormatID")),
      audioTrackFormatName_(ADMGetRequiredAttribute(attributes, "audioTrackFormatName")) {
  // Copied as written, not checked.
  if (const std::string* label = attributes.find("formatLabel")) formatLabel_ = *label;
  // Uses find() and not ADMGetAttribute, so an attribute that is present but empty is stored as an
  // empty string instead of being treated as missing.
  if (const std::string* definition = attributes.find("formatDefinition")) formatDefinition_ = *definition;
}

void ADMAudioTrackFormat::setSubElement(const std::string& name, const std::string& value, const AttributeMap&) {
  const std::string_view n(name);
  if (n != "audioStreamFormatIDRef") return;
  // Repeating the same reference is accepted, and an empty one may still be replaced. After
  // AS_00011001, a further AS_00011002 throws, and the stored value remains AS_00011001 because
  // the assignment comes after the check.
  if (audioStreamFormatRefID_ && !audioStreamFormatRefID_->empty() && *audioStreamFormatRefID_ != value) {
    fail(kADMExceptionMalformedDefinition, "only one audioStreamFormatIDRef expected",
         {{"audioTrackFormat", audioTrackFormatID_}});
  }
  audioStreamFormatRefID_ = value;
}

// Follows the single stream reference. Run it once the children have been read, since it works on
// the text stored at that moment.
void ADMAudioTrackFormat::resolveIDRefsWithResolver(ADMElementResolver& resolver) {
  audioStreamFormat_ =
      detail::resolve_one<ADMAudioStreamFormat>(resolver, audioStreamFormatRefID_, kADMAudioStreamFormatPrefix);
}

std::string ADMAudioTrackFormat::description() const {
  return detail::format("<ADMAudioTrackFormat: %p, ID: %s, Name: %s, audioStreamFormat=%s>", static_cast<const void*>(this),
                audioTrackFormatID_.c_str(), audioTrackFormatName_.c_str(),
                detail::text_or_null(audioStreamFormatRefID_).c_str());
}

}  // namespace kit::adm
