// Block formats: the DirectSpeakers and Objects time slices of a channel format.
#include "kit/file_services/adm/adm.h"
#include "kit/file_services/adm/detail/common.h"
#include "kit/file_services/adm/detail/scanner.h"

namespace kit::adm {

using detail::bool_value;
using detail::fail;
using detail::float_value;
using detail::format;

namespace {

// Turns the attributes and child elements of an audioBlockFormat into a typed block. The factory
// reads the type digits of the identifier and builds a DirectSpeakers or an Objects variant, whose
// base constructor parses the same identifier again and reads the times. Children then arrive one
// at a time through setSubElement: a variant takes the names it knows and hands the rest to the
// base, which ignores names it does not know. An Objects block has to be validated after its last
// child, because its position is spread over several children that may come in any order.
constexpr std::string_view kBlockIDAttribute = "audioBlockFormatID";

void check_block_prefix(const std::string& prefix) {
  if (prefix != kADMAudioBlockPrefix) {
    fail(kADMExceptionWrongIDPrefix, "prefix '" + prefix + "' is not a valid prefix for audioBlockFormat");
  }
}

// Shows just the coordinate system that isCartesian selects; values stored for the other system do
// not appear in the text.
std::string position_text(const Position& p) {
  return p.isCartesian ? format("(x=%f, y=%f, z=%f)", p.cartesian.x, p.cartesian.y, p.cartesian.z)
                       : format("(azimuth=%f, elevation=%f, distance=%f)", p.polar.azimuth, p.polar.elevation,
                                p.polar.distance);
}

}  // namespace

std::shared_ptr<ADMAudioBlockFormat> ADMAudioBlockFormat::audioBlockFormatWithAttributes(
    const AttributeMap& attributes) {
  const std::string id = ADMGetRequiredAttribute(attributes, kBlockIDAttribute);
  std::string prefix;
  std::uint64_t type = 0;
  // For AB_00031001_00000001 the type digits are 0003, so type becomes 3 and the Objects variant
  // is built. The index parts are left for the constructor to read.
  ADMParseIdentifier(id, prefix, &type);
  check_block_prefix(prefix);
  // The identifier's type digits alone choose the variant.
  if (type == 1) return std::make_shared<ADMAudioBlockFormat_DirectSpeaker>(attributes);
  if (type == 3) return std::make_shared<ADMAudioBlockFormat_Object>(attributes);
  fail(kADMExceptionUnsupportedDefinition,
       format("type '%lu' not supported for audioBlockFormat", static_cast<unsigned long>(type)));
}

// Parses the identifier and checks its prefix again, so a variant constructed without the factory
// gets the same check. The type is stored as found and not compared with the variant being built;
// matching the two is the factory's work.
ADMAudioBlockFormat::ADMAudioBlockFormat(const AttributeMap& attributes)
    : audioBlockFormatID_(ADMGetRequiredAttribute(attributes, kBlockIDAttribute)) {
  std::string prefix;
  std::uint64_t type = 0;
  ADMParseIdentifier(audioBlockFormatID_, prefix, &type, &index_, &blockIndex_);
  check_block_prefix(prefix);
  type_ = static_cast<ADMType_t>(type);
  // Without rtime the member keeps its initial value. A missing duration is treated differently:
  // the converter receives the empty optional and decides the result.
  if (const auto rtime = ADMGetAttribute(attributes, "rtime", std::nullopt)) {
    rtime_ = ADMTimestampStringToMicroSeconds(*rtime);
  }
  duration_ = ADMTimestampStringToMicroSeconds(ADMGetAttribute(attributes, "duration", std::nullopt));
}

// Handles the children that both variants share. A repeated child overwrites the earlier value.
void ADMAudioBlockFormat::setSubElement(const std::string& name, const std::string& value,
                                        const AttributeMap& attributes) {
  const std::string_view n(name);
  if (n == "gain") {
    // Kept as written, in its unit.
    gainUnit_ = detail::gain_unit(attributes);
    gain_ = float_value(value);
    // Tells a gain that was written from the initial value, which the number alone cannot do.
    hasGain_ = true;
  } else if (n == "importance") {
    importance_ = float_value(value);
  } else if (n == "headLocked") {
    headLocked_ = bool_value(value);
  } else if (n == "headphoneVirtualize") {
    headphoneVirtualize_ = bool_value(value);
  }
}

// Returns the shared fields without brackets so that each description can wrap them and add its
// own. The temporary strings behind the c_str() calls live until the format call has finished.
std::string ADMAudioBlockFormat::commonDescription() const {
  return format("ID = %s, rtime = %s, duration = %s, gain = %f, importance = %f, headlocked = %s, "
                "headphoneVirtualize = %s",
                audioBlockFormatID_.c_str(), detail::time_text(rtime_).c_str(), detail::time_text(duration_).c_str(),
                gain_, importance_, detail::yes_no(headLocked_), detail::yes_no(headphoneVirtualize_));
}

std::string ADMAudioBlockFormat::description() const {
  return "<ADMAudioBlockFormat: " + commonDescription() + ">";
}

void ADMAudioBlockFormat_DirectSpeaker::setSubElement(const std::string& name, const std::string& value,
                                                      const AttributeMap& attributes) {
  const std::string_view n(name);
  if (n == "speakerLabel") {
    speakerLabel_ = value;
  } else {
    // The qualified name is needed to reach the base version; a plain setSubElement call would
    // enter this method again without end.
    ADMAudioBlockFormat::setSubElement(name, value, attributes);
  }
}

std::string ADMAudioBlockFormat_DirectSpeaker::description() const {
  return "<ADMAudioBlockFormat_DirectSpeaker: " + commonDescription() +
         ", label = " + detail::text_or_null(speakerLabel_) + ", position = " + position_text(position_) + ">";
}

void ADMAudioBlockFormat_Object::setSubElement(const std::string& name, const std::string& value,
                                               const AttributeMap& attributes) {
  const std::string_view n(name);
  if (n == "height") {
    // The has flags for height, width and depth keep a written 0 distinct from a child that was
    // not there.
    hasHeight_ = true;
    height_ = float_value(value);
  } else if (n == "width") {
    hasWidth_ = true;
    width_ = float_value(value);
  } else if (n == "depth") {
    hasDepth_ = true;
    depth_ = float_value(value);
  } else if (n == "jumpPosition") {
    jumpPosition_ = bool_value(value);
    const auto length = ADMGetAttribute(attributes, "interpolationLength", std::nullopt);
    // -1 stands for a jumpPosition without an interpolationLength, so it stays distinct from a
    // written length of 0.
    interpolationLength_ = length ? float_value(*length) : -1.0f;
  } else if (n == "diffuse") {
    diffuse_ = float_value(value);
  } else if (n == "screenRef") {
    screenRef_ = bool_value(value);
  } else if (n == "cartesian") {
    position_.isCartesian = bool_value(value);
  } else if (n == "position") {
    addSubElement_position(value, attributes);
  } else {
    ADMAudioBlockFormat::setSubElement(name, value, attributes);
  }
}

// Stores one coordinate per call, so a full position takes several children. Each stored value
// also sets its has flag, which validate() later reads; an unknown coordinate name stores nothing.
void ADMAudioBlockFormat_Object::addSubElement_position(const std::string& value, const AttributeMap& attributes) {
  const std::string* coordinate = attributes.find("coordinate");
  if (coordinate == nullptr) {
    fail(kADMExceptionMalformedDefinition, "cartesian audioBlockFormat position is missing coordinate attribute");
  }
  // Range bounds are not kept.
  if (attributes.find("bound") != nullptr) return;
  // A child with a bound has already returned, so its text is not converted and it does not count
  // as a given coordinate.
  const float v = float_value(value);
  // Both systems are kept: the cartesian child may come before or after.
  if (*coordinate == "X") {
    position_.cartesian.x = v;
    hasCartesianX_ = true;
  } else if (*coordinate == "Y") {
    position_.cartesian.y = v;
    hasCartesianY_ = true;
  } else if (*coordinate == "Z") {
    position_.cartesian.z = v;
    hasCartesianZ_ = true;
  } else if (*coordinate == "azimuth") {
    position_.polar.azimuth = v;
    hasPolarAzimuth_ = true;
  } else if (*coordinate == "elevation") {
    position_.polar.elevation = v;
    hasPolarElevation_ = true;
  } else if (*coordinate == "distance") {
    position_.polar.distance = v;
    hasPolarDistance_ = true;
  }
}

// Call this after the last child, when isCartesian is final. Z and distance may be missing. With
// cartesian true, X and Y are enough; azimuth and elevation alone would fail, because the flags of
// the unselected system are not consulted.
void ADMAudioBlockFormat_Object::validate() {
  if (position_.isCartesian) {
    if (!hasCartesianX_ || !hasCartesianY_) {
      fail(kADMExceptionMalformedDefinition,
           "audioBlockFormat '" + audioBlockFormatID() + "' is missing X and/or Y cartesian coordinate");
    }
  } else if (!hasPolarAzimuth_ || !hasPolarElevation_) {
    fail(kADMExceptionMalformedDefinition,
         "audioBlockFormat '" + audioBlockFormatID() + "' is missing azimuth and/or elevation polar coordinate");
  }
}

std::string ADMAudioBlockFormat_Object::description() const {
  return format("<ADMAudioBlockFormat_Object: %s, position = %s, size=(width=%f, depth=%f, height=%f), diffuse = %f, "
                "jumpPosition = %s, interpolationLength = %f >",
                commonDescription().c_str(), position_text(position_).c_str(), width_, depth_, height_, diffuse_,
                detail::yes_no(jumpPosition_), interpolationLength_);
}

}  // namespace kit::adm
