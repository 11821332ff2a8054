// Content elements: programmes, contents, objects and track UIDs.
#include <algorithm>
#include <limits>

#include "kit/file_services/adm/adm.h"
#include "kit/file_services/adm/detail/common.h"
#include "kit/file_services/adm/detail/scanner.h"

namespace kit::adm {

using detail::bool_value;
using detail::float_value;
using detail::integer_value;

namespace {

// A start attribute is converted only when present; absent means 0.
std::int64_t start_time(const AttributeMap& attributes) {
  const auto start = ADMGetAttribute(attributes, "start", std::nullopt);
  return start ? ADMTimestampStringToMicroSeconds(*start) : 0;
}

// Sends a missing attribute through the same conversion as a written one, by using the fallback
// text. The dereference relies on that fallback filling the optional.
std::int64_t integer_attribute(const AttributeMap& attributes, std::string_view name, std::string_view fallback) {
  return integer_value(*ADMGetAttribute(attributes, name, fallback));
}

}  // namespace

// ---------------------------------------------------------------------------
// Programme

std::shared_ptr<ADMAudioProgramme> ADMAudioProgramme::audioProgrammeWithAttributes(const AttributeMap& attributes) {
  // The constructor does the reading and checking, so if it throws, the caller gets no half-built
  // programme.
  return std::make_shared<ADMAudioProgramme>(attributes);
}

ADMAudioProgramme::ADMAudioProgramme(const AttributeMap& attributes) {
  // In this order, so the first failure is the one reported.
  audioProgrammeID_ =
      detail::checked_identifier(attributes, "audioProgrammeID", kADMAudioProgrammePrefix, "audioProgramme", &index_);
  audioProgrammeName_ = ADMGetRequiredAttribute(attributes, "audioProgrammeName");
  // A missing language stays an empty optional and is no error, unlike a missing name.
  audioProgrammeLanguage_ = ADMGetAttribute(attributes, "audioProgrammeLanguage", std::nullopt);
  start_ = start_time(attributes);
  // A missing end is passed to the converter as an empty optional, whereas a missing start becomes
  // 0 without being converted.
  end_ = ADMTimestampStringToMicroSeconds(ADMGetAttribute(attributes, "end", std::nullopt));
  // The value is clamped while still 64 bits wide, so the narrowing cast cannot wrap: 3000000000
  // becomes 2147483647, and -3000000000 becomes -2147483648.
  maxDuckingDepth_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(
      integer_attribute(attributes, "maxDuckingDepth", "0"), std::numeric_limits<std::int32_t>::min(),
      std::numeric_limits<std::int32_t>::max()));
}

// Passes each known child to its own method and ignores other names. References are stored as text
// here and turned into element links later by resolveIDRefsWithResolver.
void ADMAudioProgramme::setSubElement(const std::string& name, const std::string& value,
                                      const AttributeMap& attributes) {
  const std::string_view n(name);
  if (n == "audioContentIDRef") {
    addSubElement_audioContentIDRef(value, attributes);
  } else if (n == "audioProgrammeLabel") {
    addSubElement_audioProgrammeLabel(value, attributes);
  }
}

void ADMAudioProgramme::addSubElement_audioContentIDRef(const std::string& value, const AttributeMap&) {
  // References are kept in the order they arrive, duplicates included, and that order carries over
  // to the resolved list.
  audioContentIDs_.push_back(value);
}

void ADMAudioProgramme::addSubElement_audioProgrammeLabel(const std::string& value, const AttributeMap& attributes) {
  detail::add_label(audioProgrammeLabels_, value, attributes);
}

// Call this once, after the referenced elements can be found by the resolver. Found elements are
// appended to audioContents_ without clearing it, so a second call would list them twice. The
// links are weak, so the programme does not keep its contents alive; something else has to own
// them.
void ADMAudioProgramme::resolveIDRefsWithResolver(ADMElementResolver& resolver) {
  detail::resolve_list(resolver, audioContentIDs_, kADMAudioContentPrefix, audioContents_);
}

// Has one entry for each resolved link, and is empty before resolution. An element destroyed since
// then leaves a null pointer in its place, so callers must test the entries.
ADMRefList<ADMAudioContent> ADMAudioProgramme::audioContents() const { return detail::lock_all(audioContents_); }

std::string ADMAudioProgramme::description() const {
  // Lists the stored identifier texts and not the resolved elements, so the output is complete
  // even before references are resolved.
  return detail::format("<ADMAudioProgramme: %p, ID: %s, Name: %s, start: %s, end: %s\naudioContents=%s>",
                        static_cast<const void*>(this), audioProgrammeID_.c_str(), audioProgrammeName_.c_str(),
                        detail::time_text(start_).c_str(), detail::time_text(end_).c_str(),
                        detail::list_text(audioContentIDs_).c_str());
}

// ---------------------------------------------------------------------------
// Content

std::shared_ptr<ADMAudioContent> ADMAudioContent::audioContentWithAttributes(const AttributeMap& attributes) {
  return std::make_shared<ADMAudioContent>(attributes);
}

// The identifier is checked before the name is read, so a wrong prefix is reported ahead of a
// missing name.
ADMAudioContent::ADMAudioContent(const AttributeMap& attributes) {
  audioContentID_ =
      detail::checked_identifier(attributes, "audioContentID", kADMAudioContentPrefix, "audioContent", &index_);
  audioContentName_ = ADMGetRequiredAttribute(attributes, "audioContentName");
  audioContentLanguage_ = ADMGetAttribute(attributes, "audioContentLanguage", std::nullopt);
}

// Labels and references add up over repeated children, while a later dialogue child replaces the
// values of an earlier one.
void ADMAudioContent::setSubElement(const std::string& name, const std::string& value,
                                    const AttributeMap& attributes) {
  const std::string_view n(name);
  if (n == "audioObjectIDRef") {
    addSubElement_audioObjectIDRef(value, attributes);
  } else if (n == "audioContentLabel") {
    addSubElement_audioContentLabel(value, attributes);
  } else if (n == "dialogue") {
    addSubElement_dialogue(value, attributes);
  }
}

void ADMAudioContent::addSubElement_audioObjectIDRef(const std::string& value, const AttributeMap&) {
  audioObjectIDRefs_.push_back(value);
}

void ADMAudioContent::addSubElement_audioContentLabel(const std::string& value, const AttributeMap& attributes) {
  detail::add_label(audioContentLabels_, value, attributes);
}

// Reads the mode from the element's text and the three content kinds from its attributes. All
// three are read whatever the mode is, and a missing one becomes 0, so a repeated dialogue child
// leaves no kind from the one before.
void ADMAudioContent::addSubElement_dialogue(const std::string& value, const AttributeMap& attributes) {
  // An element without text gives mode 2 and is not passed to the integer conversion. An object
  // without a dialogue attribute gets the same value.
  dialogueMode_ = value.empty() ? 2 : integer_value(value);
  nonDialogueContentKind_ = integer_attribute(attributes, "nonDialogueContentKind", "0");
  dialogueContentKind_ = integer_attribute(attributes, "dialogueContentKind", "0");
  mixedContentKind_ = integer_attribute(attributes, "mixedContentKind", "0");
}

// Appends to audioObjects_, so it follows the same rule of one call after loading as the
// programme's resolver method.
void ADMAudioContent::resolveIDRefsWithResolver(ADMElementResolver& resolver) {
  detail::resolve_list(resolver, audioObjectIDRefs_, kADMAudioObjectPrefix, audioObjects_);
}

// Entries can be null when an object has been destroyed since resolution.
ADMRefList<ADMAudioObject> ADMAudioContent::audioObjects() const { return detail::lock_all(audioObjects_); }

std::string ADMAudioContent::description() const {
  return detail::format("<ADMAudioContent: %p, ID: %s, Name: %s, dialogue: %lld\naudioObjects=%s>",
                        static_cast<const void*>(this), audioContentID_.c_str(), audioContentName_.c_str(),
                        static_cast<long long>(dialogueMode_), detail::list_text(audioObjectIDRefs_).c_str());
}

// ---------------------------------------------------------------------------
// Object

std::shared_ptr<ADMAudioObject> ADMAudioObject::audioObjectWithAttributes(const AttributeMap& attributes) {
  return std::make_shared<ADMAudioObject>(attributes);
}

// C++ runs these initializers in the order in which the class declares the members, not in the
// order written here. When several attributes are bad, the declaration order therefore decides
// which failure is reported. Missing optional numbers and flags are converted from their fallback
// texts, so an object without them gets dialogue 2, importance 10 and both flags from "0".
ADMAudioObject::ADMAudioObject(const AttributeMap& attributes)
    : audioObjectID_(ADMGetRequiredAttribute(attributes, "audioObjectID")),
      audioObjectName_(ADMGetRequiredAttribute(attributes, "audioObjectName")),
      start_(start_time(attributes)),
      duration_(ADMTimestampStringToMicroSeconds(ADMGetAttribute(attributes, "duration", std::nullopt))),
      dialogueMode_(integer_attribute(attributes, "dialogue", "2")),
      importance_(static_cast<std::uint64_t>(integer_attribute(attributes, "importance", "10"))),
      interact_(bool_value(*ADMGetAttribute(attributes, "interact", "0"))),
      disallowDucking_(bool_value(*ADMGetAttribute(attributes, "disableDucking", "0"))) {}

// Packs, nested objects, track UIDs and labels collect over repeated children. Gain, headLocked
// and mute keep the last value, and positionOffset needs one child per coordinate.
void ADMAudioObject::setSubElement(const std::string& name, const std::string& value,
                                   const AttributeMap& attributes) {
  const std::string_view n(name);
  if (n == "audioPackFormatIDRef") {
    addSubElement_audioPackFormatIDRef(value, attributes);
  } else if (n == "audioObjectIDRef") {
    addSubElement_audioObjectIDRef(value, attributes);
  } else if (n == "audioTrackUIDRef") {
    addSubElement_audioTrackUIDRef(value, attributes);
  } else if (n == "audioObjectLabel") {
    addSubElement_audioObjectLabel(value, attributes);
  } else if (n == "gain") {
    addSubElement_gain(value, attributes);
  } else if (n == "headLocked") {
    addSubElement_headLocked(value, attributes);
  } else if (n == "mute") {
    addSubElement_mute(value, attributes);
  } else if (n == "positionOffset") {
    addSubElement_positionOffset(value, attributes);
  }
}

void ADMAudioObject::addSubElement_audioPackFormatIDRef(const std::string& value, const AttributeMap&) {
  audioPackFormatIDRefs_.push_back(value);
}

void ADMAudioObject::addSubElement_audioObjectIDRef(const std::string& value, const AttributeMap&) {
  // Objects can refer to other objects, so these identifiers may name one that has not been read
  // yet; keeping the text postpones the lookup until resolution.
  audioObjectIDRefs_.push_back(value);
}

void ADMAudioObject::addSubElement_audioTrackUIDRef(const std::string& value, const AttributeMap&) {
  audioTrackUIDRefs_.push_back(value);
}

void ADMAudioObject::addSubElement_audioObjectLabel(const std::string& value, const AttributeMap& attributes) {
  detail::add_label(audioObjectLabels_, value, attributes);
}

void ADMAudioObject::addSubElement_gain(const std::string& value, const AttributeMap& attributes) {
  // The unit is stored beside the number and no conversion takes place: a gain of -6 with gainUnit
  // "dB" is kept as -6 with unit 1. Code that uses gain_ has to look at gainUnit_ first.
  gainUnit_ = detail::gain_unit(attributes);
  gain_ = float_value(value);
}

void ADMAudioObject::addSubElement_headLocked(const std::string& value, const AttributeMap&) {
  headLocked_ = bool_value(value);
}

void ADMAudioObject::addSubElement_mute(const std::string& value, const AttributeMap&) { mute_ = bool_value(value); }

// Sets one coordinate per call and leaves the others as they were. Polar and cartesian offsets
// have separate storage, so a child of one system does not disturb the other, and no flag records
// which of them was given.
void ADMAudioObject::addSubElement_positionOffset(const std::string& value, const AttributeMap& attributes) {
  const std::string coordinate = *ADMGetAttribute(attributes, "coordinate", "");
  // The text is converted before the coordinate name is looked at, so it goes through the
  // conversion even when the name matches no branch and the result is dropped.
  const float v = float_value(value);
  if (coordinate == "azimuth") {
    polarOffset_.azimuth = v;
  } else if (coordinate == "elevation") {
    polarOffset_.elevation = v;
  } else if (coordinate == "distance") {
    polarOffset_.distance = v;
  } else if (coordinate == "X") {
    cartesianOffset_.x = v;
  } else if (coordinate == "Y") {
    cartesianOffset_.y = v;
  } else if (coordinate == "Z") {
    cartesianOffset_.z = v;
  }
}

// Resolves packs, then nested objects, then track UIDs. An exception from one list stops the
// method, leaving the later lists unresolved and the earlier ones filled. Calling it again would
// append to those filled lists. Weak links matter here because objects that refer to each other
// through owning pointers would never be freed.
void ADMAudioObject::resolveIDRefsWithResolver(ADMElementResolver& resolver) {
  detail::resolve_list(resolver, audioPackFormatIDRefs_, kADMAudioPackFormatPrefix, audioPackFormats_);
  detail::resolve_list(resolver, audioObjectIDRefs_, kADMAudioObjectPrefix, audioObjects_);
  detail::resolve_list(resolver, audioTrackUIDRefs_, kADMAudioTrackUIDPrefix, audioTrackUIDs_);
}

// This and the two accessors below build a new list of owning pointers on each call. Holding the
// result keeps the elements alive, and an entry is null if its element was already gone.
ADMRefList<ADMAudioPackFormat> ADMAudioObject::audioPackFormats() const { return detail::lock_all(audioPackFormats_); }
ADMRefList<ADMAudioObject> ADMAudioObject::audioObjects() const { return detail::lock_all(audioObjects_); }
ADMRefList<ADMAudioTrackUID> ADMAudioObject::audioTrackUIDs() const { return detail::lock_all(audioTrackUIDs_); }

std::string ADMAudioObject::description() const {
  // Unit 1 is what gain_unit returns for "dB", so -6 in that unit prints as "-6.000000 dB"; a
  // linear gain prints as a bare number.
  const std::string gain = detail::format("%f%s", gain_, gainUnit_ == 1 ? " dB" : "");
  return detail::format("<AudioObject: %p, ID: %s, Name: %s, start: %s, duration: %s, gain = %s, headLocked = %s, "
                        "mute = %s\naudioPackFormats=%s, audioObjects=%s, audioTrackUIDs=%s>",
                        static_cast<const void*>(this), audioObjectID_.c_str(), audioObjectName_.c_str(),
                        detail::time_text(start_).c_str(), detail::time_text(duration_).c_str(), gain.c_str(),
                        detail::yes_no(headLocked_), detail::yes_no(mute_),
                        detail::list_text(audioPackFormatIDRefs_).c_str(), detail::list_text(audioObjectIDRefs_).c_str(),
                        detail::list_text(audioTrackUIDRefs_).c_str());
}

// ---------------------------------------------------------------------------
// Track UID

std::shared_ptr<ADMAudioTrackUID> ADMAudioTrackUID::audioTrackUIDWithAttributes(const AttributeMap& attributes) {
  return std::make_shared<ADMAudioTrackUID>(attributes);
}

ADMAudioTrackUID::ADMAudioTrackUID(const AttributeMap& attributes) {
  // The identifier helper writes through a pointer to an unsigned 64-bit number, while index_ is
  // assigned as a signed one, so a local receives the value before the cast.
  std::uint64_t number = 0;
  audioTrackUIDID_ = detail::checked_identifier(attributes, "UID", kADMAudioTrackUIDPrefix, "audioTrackUID", &number);
  index_ = static_cast<std::int64_t>(number);
  // A missing sampleRate or bitDepth is stored as 0, which cannot be told from a written 0.
  sampleRate_ = integer_attribute(attributes, "sampleRate", "0");
  bitDepth_ = integer_attribute(attributes, "bitDepth", "0");
}

// Unlike an object's references, each kind here has room for a single identifier, so a repeated
// child replaces the earlier one.
void ADMAudioTrackUID::setSubElement(const std::string& name, const std::string& value,
                                     const AttributeMap& attributes) {
  const std::string_view n(name);
  if (n == "audioTrackFormatIDRef") {
    addSubElement_audioTrackFormatIDRef(value, attributes);
  } else if (n == "audioChannelFormatIDRef") {
    addSubElement_audioChannelFormatIDRef(value, attributes);
  } else if (n == "audioPackFormatIDRef") {
    addSubElement_audioPackFormatIDRef(value, attributes);
  }
}

void ADMAudioTrackUID::addSubElement_audioTrackFormatIDRef(const std::string& value, const AttributeMap&) {
  audioTrackFormatIDRef_ = value;
}

void ADMAudioTrackUID::addSubElement_audioChannelFormatIDRef(const std::string& value, const AttributeMap&) {
  audioChannelFormatIDRef_ = value;
}

void ADMAudioTrackUID::addSubElement_audioPackFormatIDRef(const std::string& value, const AttributeMap&) {
  audioPackFormatIDRef_ = value;
}

// A reference that was not given is passed to the resolver as an empty optional, and a null answer
// leaves the link empty. An element of the wrong kind is reported as a missing definition. Because
// links are assigned and not appended, a repeated call replaces them.
void ADMAudioTrackUID::resolveIDRefsWithResolver(ADMElementResolver& resolver) {
  audioTrackFormat_ =
      detail::resolve_one<ADMAudioTrackFormat>(resolver, audioTrackFormatIDRef_, kADMAudioTrackFormatPrefix);
  audioChannelFormat_ =
      detail::resolve_one<ADMAudioChannelFormat>(resolver, audioChannelFormatIDRef_, kADMAudioChannelFormatPrefix);
  audioPackFormat_ = detail::resolve_one<ADMAudioPackFormat>(resolver, audioPackFormatIDRef_, kADMAudioPackFormatPrefix);
}

std::string ADMAudioTrackUID::description() const {
  // Prints the full descriptions of the linked elements, where programme, content and object print
  // stored identifiers. Resolve the references first to see them; a link that yields no element
  // shows as "(null)".
  return detail::format("<ADMAudioTrackUID: %p, ID: %s, sampleRate: %ld, bitDepth: %ld,\n audioTrackFormat: %s,\n "
                        "audioChannelFormat: %s,\n  audioPackFormat: %s>",
                        static_cast<const void*>(this), audioTrackUIDID_.c_str(), static_cast<long>(sampleRate_),
                        static_cast<long>(bitDepth_), detail::description_or_null(audioTrackFormat()).c_str(),
                        detail::description_or_null(audioChannelFormat()).c_str(),
                        detail::description_or_null(audioPackFormat()).c_str());
}

}  // namespace kit::adm
