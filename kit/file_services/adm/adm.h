#pragma once
// Reader of ADM documents (Audio Definition Model, ITU-R BS.2076): the XML that
// describes object-based and channel-based audio. ADMDocument reads a document
// in one streaming pass into element objects, one map per kind keyed by
// identifier, and turns the identifier references between them into
// references to the elements.
//
// Ownership: the document's maps own the elements and a channel format owns its
// block formats. References between elements never own: once the referenced
// element is gone (with its document) a reference reads as none.
//
// Failures are ADMException throws (name, reason, user information); XML the
// parser rejects makes ADMDocument::parse() return false instead.
//
// Threads: the functions of this header are pure and may be called from any
// thread. A document and its elements are used by one thread at a time; once
// parsed they are only read, so const reads from several threads are fine.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/export.h"
#include "kit/file_services/xml_error.h"
#include "tb/error.h"

namespace kit::adm {

// ---------------------------------------------------------------------------
// Identifiers, type and format codes, times

inline constexpr std::string_view kADMAudioProgrammePrefix = "APR";
inline constexpr std::string_view kADMAudioContentPrefix = "ACO";
inline constexpr std::string_view kADMAudioObjectPrefix = "AO";
inline constexpr std::string_view kADMAudioPackFormatPrefix = "AP";
inline constexpr std::string_view kADMAudioChannelFormatPrefix = "AC";
inline constexpr std::string_view kADMAudioStreamFormatPrefix = "AS";
inline constexpr std::string_view kADMAudioTrackFormatPrefix = "AT";
inline constexpr std::string_view kADMAudioTrackUIDPrefix = "ATU";
inline constexpr std::string_view kADMAudioBlockPrefix = "AB";

// 0 none, 1 DirectSpeakers, 2 Matrix, 3 Objects, 4 HOA, 5 Binaural,
// 0x1000..0xFFFF custom types.
using ADMType_t = std::int32_t;

// Times are signed microseconds; this marks an absent or unreadable time.
inline constexpr std::int64_t kADMTimeInvalid = -9223372036854775807LL;

// ---------------------------------------------------------------------------
// Failures

inline constexpr std::string_view kADMExceptionMalformedIDString = "MalformedIDString";
inline constexpr std::string_view kADMExceptionMalformedDefinition = "MalformedDefinition";
inline constexpr std::string_view kADMExceptionMissingDefinition = "MissingDefinition";
inline constexpr std::string_view kADMExceptionParameterError = "ParameterError";
inline constexpr std::string_view kADMExceptionUnsupportedDefinition = "UnsupportedDefinition";
inline constexpr std::string_view kADMExceptionWrongIDPrefix = "WrongIDPrefix";

using UserInfo = std::map<std::string, std::string>;

// Every failure of the reader. what() reads "<name>: <reason>".
class CW_EXPORT ADMException : public tb::ValueError {
 public:
  ADMException(std::string_view name, std::string reason, UserInfo userInfo = {});

  const std::string& name() const noexcept { return name_; }
  const std::string& reason() const noexcept { return reason_; }
  const UserInfo& userInfo() const noexcept { return userInfo_; }

 private:
  std::string name_;
  std::string reason_;
  UserInfo userInfo_;
};

// ---------------------------------------------------------------------------
// Attributes and element trees

// The attributes of one XML element, name to text, in document order.
class CW_EXPORT AttributeMap {
 public:
  AttributeMap() = default;
  AttributeMap(std::initializer_list<std::pair<std::string, std::string>> entries);

  // The text of `name`, or null when the attribute is absent.
  const std::string* find(std::string_view name) const;
  // Sets `name`, replacing an earlier value.
  void set(std::string_view name, std::string_view value);
  void clear() { size_ = 0; }
  std::size_t size() const { return size_; }

 private:
  // Entries past size_ are kept for their buffers: the reader reuses maps.
  std::vector<std::pair<std::string, std::string>> entries_;
  std::size_t size_ = 0;
};

// A minimal XML element tree node for the tree-form functions below.
struct ADMXMLNode {
  std::string name;
  AttributeMap attributes;
  std::vector<ADMXMLNode> children;
  std::string text;
};

// Splits an identifier: prefixOut gets the upper-cased text before the first
// "_" (always written); typeOut, numberOut and subNumberOut are optional, and a
// missing one skips the digits only it would need:
//   AP_ttttnnnn, AC_…, AS_…        type and number (the 8 digits are always read)
//   AT_ttttnnnn_ss                 plus a 2-digit sub-number
//   AB_ttttnnnn_ssssssss           plus an 8-digit sub-number (the "_" is required)
//   ATU_nnnnnnnn                   8-digit number
//   APR_nnnn, ACO_nnnn, AO_nnnn    4-digit number
//   AVS_nnnn_ssss                  number and sub-number
// Digits are hexadecimal. Throws MalformedIDString: "unsupported prefix in ID
// <id>", "malformed identifier  <id>" (no digits) or "malformed identifier <id>"
// (wrong number of digits). Text after the last field read is not examined.
CW_EXPORT void ADMParseIdentifier(std::string_view id, std::string& prefixOut, std::uint64_t* typeOut = nullptr,
                                  std::uint64_t* numberOut = nullptr, std::uint64_t* subNumberOut = nullptr);

// Hexadecimal type label ("0003"); 0 for none or no number.
CW_EXPORT std::uint32_t ADMGetTypeFromTypeLabel(std::optional<std::string_view> label);
// 0 for none or empty, the code of a known name, 0xFFFF for any other name.
CW_EXPORT std::uint32_t ADMGetTypeFromName(std::optional<std::string_view> name);
// "DirectSpeakers" … "Binaural", "Custom_%04X" for 0x1000..0xFFFF, else "Unknown".
CW_EXPORT std::string ADMGetNameForType(ADMType_t type);
// "typeLabel", else "typeDefinition"; throws MalformedDefinition "unsupported
// type for node <nodeName>" when both give 0.
CW_EXPORT ADMType_t ADMGetTypeFromRequiredTypeLabelOrName(const AttributeMap& attributes, std::string_view nodeName);
CW_EXPORT ADMType_t ADMGetTypeFromRequiredTypeLabelOrName(const ADMXMLNode& node, std::string_view nodeName);

// The same for formats (1 = "PCM"), with "formatLabel" and "formatDefinition";
// the error reads "unsupported format for node <nodeName>".
CW_EXPORT std::uint32_t ADMGetFormatFromFormatLabel(std::optional<std::string_view> label);
CW_EXPORT std::uint32_t ADMGetFormatFromName(std::optional<std::string_view> name);
CW_EXPORT std::int32_t ADMGetFormatFromRequiredFormatLabelOrName(const AttributeMap& attributes,
                                                                 std::string_view nodeName);
CW_EXPORT std::int32_t ADMGetFormatFromRequiredFormatLabelOrName(const ADMXMLNode& node, std::string_view nodeName);

// The attribute's text when it is non-empty, else `fallback`.
CW_EXPORT std::optional<std::string> ADMGetAttribute(const AttributeMap& attributes, std::string_view name,
                                                     std::optional<std::string_view> fallback);
CW_EXPORT std::optional<std::string> ADMGetAttribute(const ADMXMLNode& node, std::string_view name,
                                                     std::optional<std::string_view> fallback);
// The non-empty text; throws MalformedDefinition "Required attribute '<name>' not found".
CW_EXPORT std::string ADMGetRequiredAttribute(const AttributeMap& attributes, std::string_view name);
CW_EXPORT std::string ADMGetRequiredAttribute(const ADMXMLNode& node, std::string_view name);

// Language to text over the children named `childName`; children without a
// language are left out, a later one in the same language wins.
CW_EXPORT std::map<std::string, std::string> ADMGetLabelsDictionary(const ADMXMLNode& node,
                                                                    std::string_view childName);
// The first child's text (none when there is none); countOut gets the number
// of such children.
CW_EXPORT std::optional<std::string> ADMGetSubElementValue(const ADMXMLNode& node, std::string_view childName,
                                                           std::size_t* countOut = nullptr);
// The child's text, or `fallback` when there is none. Throws MalformedDefinition
// "Subelement '<name>' defined multiple times, but must be unique".
CW_EXPORT std::optional<std::string> ADMGetUniqueSubElementValue(const ADMXMLNode& node, std::string_view childName,
                                                                 std::optional<std::string_view> fallback);
// The text of exactly one child. Throws MalformedDefinition "Required subelement
// '<name>' missing", or the "defined multiple times" reason above.
CW_EXPORT std::string ADMGetRequiredUniqueSubElementValue(const ADMXMLNode& node, std::string_view childName);

// "hh:mm:ss.fffff" (f counts 10-microsecond units) or "hh:mm:ss.nSd" (n/d of a
// second) to microseconds; kADMTimeInvalid for none, empty or unreadable text
// and for times outside the 64-bit range. White space is skipped before each
// number; text after the last number is ignored.
CW_EXPORT std::int64_t ADMTimestampStringToMicroSeconds(std::optional<std::string_view> text);
// "hh:mm:ss.fffff", rounded to the nearest 10 microseconds (halves up, carrying
// into the seconds); negative times get a leading "-".
CW_EXPORT std::string ADMTimeMicrosecToTimestampString(std::int64_t microseconds);

// ---------------------------------------------------------------------------
// Element contract

class ADMElement;

// Finds elements by identifier; the document implements it.
class CW_EXPORT ADMElementResolver {
 public:
  virtual ~ADMElementResolver() = default;
  // None for no identifier. No prefix: the identifier's own. Throws
  // ParameterError for an empty prefix and MissingDefinition when nothing of
  // that kind has the identifier.
  virtual std::shared_ptr<ADMElement> findADMElementRef(std::optional<std::string_view> identifier,
                                                        std::optional<std::string_view> prefix) = 0;
};

// What an element does while the reader fills it.
class CW_EXPORT ADMElementDeserialize {
 public:
  virtual ~ADMElementDeserialize() = default;
  // One completed child element: its name, its text as written and its
  // attributes. Names the element does not handle are ignored.
  virtual void setSubElement(const std::string& name, const std::string& value, const AttributeMap& attributes) = 0;
  // Run when the element closes; throws when it is incomplete.
  virtual void validate() {}
};

class CW_EXPORT ADMElement : public ADMElementDeserialize {
 public:
  // Turns the collected identifier texts into references. Appends, so it runs
  // once per element (the document does it at the end of the document).
  virtual void resolveIDRefsWithResolver(ADMElementResolver& resolver);
  // A diagnostic text; times print as "invalid" when absent, %p as the address.
  virtual std::string description() const = 0;
};

// A list-valued reference resolves to these, in the order of its identifiers;
// an entry is null once its element is gone.
template <class T>
using ADMRefList = std::vector<std::shared_ptr<T>>;

struct Cartesian {
  float x = 0.0f, y = 0.0f, z = 0.0f;
};
struct Polar {
  float azimuth = 0.0f, elevation = 0.0f, distance = 1.0f;
};
struct Position {
  bool isCartesian = false;  // which of the two sets counts
  Cartesian cartesian;
  Polar polar;
};

// ---------------------------------------------------------------------------
// Block formats: one time slice of a channel format

class CW_EXPORT ADMAudioBlockFormat : public ADMElement {
 public:
  // The DirectSpeakers variant for type 1, the Objects variant for type 3.
  // Throws: Required attribute 'audioBlockFormatID', MalformedIDString,
  // WrongIDPrefix "prefix '<p>' is not a valid prefix for audioBlockFormat",
  // UnsupportedDefinition "type '<t>' not supported for audioBlockFormat".
  static std::shared_ptr<ADMAudioBlockFormat> audioBlockFormatWithAttributes(const AttributeMap& attributes);

  void setSubElement(const std::string& name, const std::string& value, const AttributeMap& attributes) override;
  std::string commonDescription() const;
  std::string description() const override;

  bool hasGain() const { return hasGain_; }
  const std::string& audioBlockFormatID() const { return audioBlockFormatID_; }
  ADMType_t type() const { return type_; }
  std::uint64_t index() const { return index_; }
  std::uint64_t blockIndex() const { return blockIndex_; }
  std::int64_t rtime() const { return rtime_; }
  std::int64_t duration() const { return duration_; }
  float gain() const { return gain_; }
  std::int64_t gainUnit() const { return gainUnit_; }  // 0 linear, 1 dB
  float importance() const { return importance_; }
  bool headLocked() const { return headLocked_; }
  bool headphoneVirtualize() const { return headphoneVirtualize_; }

 protected:
  // initWithAttributes: reads the whole identifier (the 8-digit block counter
  // is required) and the rtime and duration attributes.
  explicit ADMAudioBlockFormat(const AttributeMap& attributes);

 private:
  bool hasGain_ = false;
  std::string audioBlockFormatID_;
  ADMType_t type_ = 0;
  std::uint64_t index_ = 0;
  std::uint64_t blockIndex_ = 0;
  std::int64_t rtime_ = 0;
  std::int64_t duration_ = kADMTimeInvalid;
  float gain_ = 1.0f;
  std::int64_t gainUnit_ = 0;
  float importance_ = 1.0f;
  bool headLocked_ = false;
  bool headphoneVirtualize_ = false;
};

class CW_EXPORT ADMAudioBlockFormat_DirectSpeaker final : public ADMAudioBlockFormat {
 public:
  explicit ADMAudioBlockFormat_DirectSpeaker(const AttributeMap& attributes) : ADMAudioBlockFormat(attributes) {}

  void setSubElement(const std::string& name, const std::string& value, const AttributeMap& attributes) override;
  std::string description() const override;

  // Never filled from the document: position children are ignored.
  const Position& position() const { return position_; }
  const std::optional<std::string>& speakerLabel() const { return speakerLabel_; }

 private:
  Position position_;
  std::optional<std::string> speakerLabel_;
};

class CW_EXPORT ADMAudioBlockFormat_Object final : public ADMAudioBlockFormat {
 public:
  explicit ADMAudioBlockFormat_Object(const AttributeMap& attributes) : ADMAudioBlockFormat(attributes) {}

  void setSubElement(const std::string& name, const std::string& value, const AttributeMap& attributes) override;
  // A position child: "coordinate" is required; one with a "bound" is ignored.
  void addSubElement_position(const std::string& value, const AttributeMap& attributes);
  // X and Y (cartesian) or azimuth and elevation (polar) must have been given.
  void validate() override;
  std::string description() const override;

  const Position& position() const { return position_; }
  bool hasWidth() const { return hasWidth_; }
  bool hasDepth() const { return hasDepth_; }
  bool hasHeight() const { return hasHeight_; }
  bool hasCartesianX() const { return hasCartesianX_; }
  bool hasCartesianY() const { return hasCartesianY_; }
  bool hasCartesianZ() const { return hasCartesianZ_; }
  bool hasPolarAzimuth() const { return hasPolarAzimuth_; }
  bool hasPolarElevation() const { return hasPolarElevation_; }
  bool hasPolarDistance() const { return hasPolarDistance_; }
  float width() const { return width_; }
  float depth() const { return depth_; }
  float height() const { return height_; }
  float diffuse() const { return diffuse_; }
  float interpolationLength() const { return interpolationLength_; }  // -1.0 when jumpPosition has none
  bool jumpPosition() const { return jumpPosition_; }
  bool screenRef() const { return screenRef_; }

 private:
  Position position_;
  bool hasWidth_ = false, hasDepth_ = false, hasHeight_ = false;
  bool hasCartesianX_ = false, hasCartesianY_ = false, hasCartesianZ_ = false;
  bool hasPolarAzimuth_ = false, hasPolarElevation_ = false, hasPolarDistance_ = false;
  float width_ = 0.0f, depth_ = 0.0f, height_ = 0.0f, diffuse_ = 0.0f, interpolationLength_ = 0.0f;
  bool jumpPosition_ = false, screenRef_ = false;
};

// ---------------------------------------------------------------------------
// Format elements

class ADMAudioStreamFormat;

class CW_EXPORT ADMAudioChannelFormat final : public ADMElement {
 public:
  static std::shared_ptr<ADMAudioChannelFormat> audioChannelFormatWithAttributes(const AttributeMap& attributes);
  explicit ADMAudioChannelFormat(const AttributeMap& attributes);

  void setSubElement(const std::string&, const std::string&, const AttributeMap&) override {}
  // Appends a block format; none is ignored.
  void addAudioBlockFormat(std::shared_ptr<ADMAudioBlockFormat> blockFormat);
  std::string description() const override;

  const std::string& audioChannelFormatID() const { return audioChannelFormatID_; }
  const std::string& audioChannelFormatName() const { return audioChannelFormatName_; }
  ADMType_t type() const { return type_; }
  // In document order.
  const std::vector<std::shared_ptr<ADMAudioBlockFormat>>& audioBlockFormat() const { return audioBlockFormat_; }

 private:
  std::string audioChannelFormatID_;
  std::string audioChannelFormatName_;
  ADMType_t type_ = 0;
  std::vector<std::shared_ptr<ADMAudioBlockFormat>> audioBlockFormat_;
};

class CW_EXPORT ADMAudioPackFormat final : public ADMElement {
 public:
  static std::shared_ptr<ADMAudioPackFormat> audioPackFormatWithAttributes(const AttributeMap& attributes);
  explicit ADMAudioPackFormat(const AttributeMap& attributes);

  void setSubElement(const std::string& name, const std::string& value, const AttributeMap& attributes) override;
  void addSubElement_audioChannelFormatIDRef(const std::string& value, const AttributeMap& attributes);
  void addSubElement_audioPackFormatIDRef(const std::string& value, const AttributeMap& attributes);
  void addSubElement_absoluteDistance(const std::optional<std::string>& value, const AttributeMap& attributes);
  void resolveIDRefsWithResolver(ADMElementResolver& resolver) override;
  std::string description() const override;

  const std::string& audioPackFormatID() const { return audioPackFormatID_; }
  const std::string& audioPackFormatName() const { return audioPackFormatName_; }
  ADMType_t type() const { return type_; }
  std::uint64_t importance() const { return importance_; }
  float absoluteDistance() const { return absoluteDistance_; }
  const std::vector<std::string>& audioChannelFormatIDRefs() const { return audioChannelFormatIDRefs_; }
  ADMRefList<ADMAudioChannelFormat> audioChannelFormats() const;
  const std::vector<std::string>& audioPackFormatIDRefs() const { return audioPackFormatIDRefs_; }
  ADMRefList<ADMAudioPackFormat> audioPackFormats() const;

 private:
  std::string audioPackFormatID_;
  std::string audioPackFormatName_;
  ADMType_t type_ = 0;
  std::uint64_t importance_ = 10;
  float absoluteDistance_ = 0.0f;
  std::vector<std::string> audioChannelFormatIDRefs_;
  std::vector<std::weak_ptr<ADMAudioChannelFormat>> audioChannelFormats_;
  std::vector<std::string> audioPackFormatIDRefs_;
  std::vector<std::weak_ptr<ADMAudioPackFormat>> audioPackFormats_;
};

class CW_EXPORT ADMAudioTrackFormat final : public ADMElement {
 public:
  static std::shared_ptr<ADMAudioTrackFormat> audioTrackFormatWithAttributes(const AttributeMap& attributes);
  explicit ADMAudioTrackFormat(const AttributeMap& attributes);

  // "audioStreamFormatIDRef": a second, different reference throws
  // MalformedDefinition "only one audioStreamFormatIDRef expected" with
  // {"audioTrackFormat": identifier}; repeating the same one is accepted.
  void setSubElement(const std::string& name, const std::string& value, const AttributeMap& attributes) override;
  void resolveIDRefsWithResolver(ADMElementResolver& resolver) override;
  std::string description() const override;

  const std::string& audioTrackFormatID() const { return audioTrackFormatID_; }
  const std::string& audioTrackFormatName() const { return audioTrackFormatName_; }
  const std::optional<std::string>& formatLabel() const { return formatLabel_; }
  const std::optional<std::string>& formatDefinition() const { return formatDefinition_; }
  const std::optional<std::string>& audioStreamFormatRefID() const { return audioStreamFormatRefID_; }
  std::shared_ptr<ADMAudioStreamFormat> audioStreamFormat() const { return audioStreamFormat_.lock(); }

 private:
  std::string audioTrackFormatID_;
  std::string audioTrackFormatName_;
  std::optional<std::string> formatLabel_;
  std::optional<std::string> formatDefinition_;
  std::optional<std::string> audioStreamFormatRefID_;
  std::weak_ptr<ADMAudioStreamFormat> audioStreamFormat_;
};

class CW_EXPORT ADMAudioStreamFormat final : public ADMElement {
 public:
  static std::shared_ptr<ADMAudioStreamFormat> audioStreamFormatWithAttributes(const AttributeMap& attributes);
  // Only PCM: any other format throws UnsupportedDefinition "unsupported data
  // format %04X found in <identifier>".
  explicit ADMAudioStreamFormat(const AttributeMap& attributes);

  void setSubElement(const std::string& name, const std::string& value, const AttributeMap& attributes) override;
  void resolveIDRefsWithResolver(ADMElementResolver& resolver) override;
  std::string description() const override;

  const std::string& audioStreamFormatID() const { return audioStreamFormatID_; }
  const std::string& audioStreamFormatName() const { return audioStreamFormatName_; }
  std::int32_t format() const { return format_; }
  const std::optional<std::string>& audioChannelFormatIDRef() const { return audioChannelFormatIDRef_; }
  std::shared_ptr<ADMAudioChannelFormat> audioChannelFormat() const { return audioChannelFormat_.lock(); }
  const std::optional<std::string>& audioPackFormatIDRef() const { return audioPackFormatIDRef_; }
  std::shared_ptr<ADMAudioPackFormat> audioPackFormat() const { return audioPackFormat_.lock(); }
  const std::vector<std::string>& audioTrackFormatIDRefs() const { return audioTrackFormatIDRefs_; }
  ADMRefList<ADMAudioTrackFormat> audioTrackFormats() const;

 private:
  std::string audioStreamFormatID_;
  std::string audioStreamFormatName_;
  std::int32_t format_ = 0;
  std::optional<std::string> audioChannelFormatIDRef_;
  std::weak_ptr<ADMAudioChannelFormat> audioChannelFormat_;
  std::optional<std::string> audioPackFormatIDRef_;
  std::weak_ptr<ADMAudioPackFormat> audioPackFormat_;
  std::vector<std::string> audioTrackFormatIDRefs_;
  std::vector<std::weak_ptr<ADMAudioTrackFormat>> audioTrackFormats_;
};

// ---------------------------------------------------------------------------
// Content elements

class ADMAudioContent;
class ADMAudioObject;
class ADMAudioTrackUID;

class CW_EXPORT ADMAudioProgramme final : public ADMElement {
 public:
  static std::shared_ptr<ADMAudioProgramme> audioProgrammeWithAttributes(const AttributeMap& attributes);
  explicit ADMAudioProgramme(const AttributeMap& attributes);

  void setSubElement(const std::string& name, const std::string& value, const AttributeMap& attributes) override;
  void addSubElement_audioContentIDRef(const std::string& value, const AttributeMap& attributes);
  void addSubElement_audioProgrammeLabel(const std::string& value, const AttributeMap& attributes);
  void resolveIDRefsWithResolver(ADMElementResolver& resolver) override;
  std::string description() const override;

  const std::string& audioProgrammeID() const { return audioProgrammeID_; }
  std::uint64_t index() const { return index_; }
  const std::string& audioProgrammeName() const { return audioProgrammeName_; }
  const std::optional<std::string>& audioProgrammeLanguage() const { return audioProgrammeLanguage_; }
  std::int64_t start() const { return start_; }
  std::int64_t end() const { return end_; }
  std::int32_t maxDuckingDepth() const { return maxDuckingDepth_; }
  const std::vector<std::string>& audioContentIDs() const { return audioContentIDs_; }
  ADMRefList<ADMAudioContent> audioContents() const;
  const std::map<std::string, std::string>& audioProgrammeLabels() const { return audioProgrammeLabels_; }

 private:
  std::string audioProgrammeID_;
  std::uint64_t index_ = 0;
  std::string audioProgrammeName_;
  std::optional<std::string> audioProgrammeLanguage_;
  std::int64_t start_ = 0;
  std::int64_t end_ = kADMTimeInvalid;
  std::int32_t maxDuckingDepth_ = 0;
  std::vector<std::string> audioContentIDs_;
  std::vector<std::weak_ptr<ADMAudioContent>> audioContents_;
  std::map<std::string, std::string> audioProgrammeLabels_;
};

class CW_EXPORT ADMAudioContent final : public ADMElement {
 public:
  static std::shared_ptr<ADMAudioContent> audioContentWithAttributes(const AttributeMap& attributes);
  explicit ADMAudioContent(const AttributeMap& attributes);

  void setSubElement(const std::string& name, const std::string& value, const AttributeMap& attributes) override;
  void addSubElement_audioObjectIDRef(const std::string& value, const AttributeMap& attributes);
  void addSubElement_audioContentLabel(const std::string& value, const AttributeMap& attributes);
  void addSubElement_dialogue(const std::string& value, const AttributeMap& attributes);
  void resolveIDRefsWithResolver(ADMElementResolver& resolver) override;
  std::string description() const override;

  const std::string& audioContentID() const { return audioContentID_; }
  std::uint64_t index() const { return index_; }
  const std::string& audioContentName() const { return audioContentName_; }
  const std::optional<std::string>& audioContentLanguage() const { return audioContentLanguage_; }
  const std::vector<std::string>& audioObjectIDRefs() const { return audioObjectIDRefs_; }
  ADMRefList<ADMAudioObject> audioObjects() const;
  const std::map<std::string, std::string>& audioContentLabels() const { return audioContentLabels_; }
  std::int64_t dialogueMode() const { return dialogueMode_; }
  std::int64_t nonDialogueContentKind() const { return nonDialogueContentKind_; }
  std::int64_t dialogueContentKind() const { return dialogueContentKind_; }
  std::int64_t mixedContentKind() const { return mixedContentKind_; }

 private:
  std::string audioContentID_;
  std::uint64_t index_ = 0;
  std::string audioContentName_;
  std::optional<std::string> audioContentLanguage_;
  std::vector<std::string> audioObjectIDRefs_;
  std::vector<std::weak_ptr<ADMAudioObject>> audioObjects_;
  std::map<std::string, std::string> audioContentLabels_;
  std::int64_t dialogueMode_ = 2;
  std::int64_t nonDialogueContentKind_ = 0;
  std::int64_t dialogueContentKind_ = 0;
  std::int64_t mixedContentKind_ = 0;
};

class CW_EXPORT ADMAudioObject final : public ADMElement {
 public:
  static std::shared_ptr<ADMAudioObject> audioObjectWithAttributes(const AttributeMap& attributes);
  // The identifier is kept as written (its prefix is not checked).
  explicit ADMAudioObject(const AttributeMap& attributes);

  void setSubElement(const std::string& name, const std::string& value, const AttributeMap& attributes) override;
  void addSubElement_audioPackFormatIDRef(const std::string& value, const AttributeMap& attributes);
  void addSubElement_audioObjectIDRef(const std::string& value, const AttributeMap& attributes);
  void addSubElement_audioTrackUIDRef(const std::string& value, const AttributeMap& attributes);
  void addSubElement_audioObjectLabel(const std::string& value, const AttributeMap& attributes);
  void addSubElement_gain(const std::string& value, const AttributeMap& attributes);
  void addSubElement_headLocked(const std::string& value, const AttributeMap& attributes);
  void addSubElement_mute(const std::string& value, const AttributeMap& attributes);
  void addSubElement_positionOffset(const std::string& value, const AttributeMap& attributes);
  void resolveIDRefsWithResolver(ADMElementResolver& resolver) override;
  std::string description() const override;

  const Cartesian& cartesianOffset() const { return cartesianOffset_; }  // (0, 1.0, 0) by default
  const Polar& polarOffset() const { return polarOffset_; }
  const std::string& audioObjectID() const { return audioObjectID_; }
  const std::string& audioObjectName() const { return audioObjectName_; }
  std::int64_t start() const { return start_; }
  std::int64_t duration() const { return duration_; }
  std::int64_t dialogueMode() const { return dialogueMode_; }
  std::uint64_t importance() const { return importance_; }
  bool interact() const { return interact_; }
  bool disallowDucking() const { return disallowDucking_; }
  const std::vector<std::string>& audioPackFormatIDRefs() const { return audioPackFormatIDRefs_; }
  ADMRefList<ADMAudioPackFormat> audioPackFormats() const;
  const std::vector<std::string>& audioObjectIDRefs() const { return audioObjectIDRefs_; }
  ADMRefList<ADMAudioObject> audioObjects() const;
  const std::vector<std::string>& audioTrackUIDRefs() const { return audioTrackUIDRefs_; }
  ADMRefList<ADMAudioTrackUID> audioTrackUIDs() const;
  const std::map<std::string, std::string>& audioObjectLabels() const { return audioObjectLabels_; }
  std::int64_t gainUnit() const { return gainUnit_; }  // 0 linear, 1 dB
  float gain() const { return gain_; }
  bool headLocked() const { return headLocked_; }
  bool mute() const { return mute_; }

 private:
  Cartesian cartesianOffset_{0.0f, 1.0f, 0.0f};
  Polar polarOffset_;
  std::string audioObjectID_;
  std::string audioObjectName_;
  std::int64_t start_ = 0;
  std::int64_t duration_ = kADMTimeInvalid;
  std::int64_t dialogueMode_ = 2;
  std::uint64_t importance_ = 10;
  bool interact_ = false;
  bool disallowDucking_ = false;
  std::vector<std::string> audioPackFormatIDRefs_;
  std::vector<std::weak_ptr<ADMAudioPackFormat>> audioPackFormats_;
  std::vector<std::string> audioObjectIDRefs_;
  std::vector<std::weak_ptr<ADMAudioObject>> audioObjects_;
  std::vector<std::string> audioTrackUIDRefs_;
  std::vector<std::weak_ptr<ADMAudioTrackUID>> audioTrackUIDs_;
  std::map<std::string, std::string> audioObjectLabels_;
  std::int64_t gainUnit_ = 0;
  float gain_ = 1.0f;
  bool headLocked_ = false;
  bool mute_ = false;
};

class CW_EXPORT ADMAudioTrackUID final : public ADMElement {
 public:
  static std::shared_ptr<ADMAudioTrackUID> audioTrackUIDWithAttributes(const AttributeMap& attributes);
  explicit ADMAudioTrackUID(const AttributeMap& attributes);

  void setSubElement(const std::string& name, const std::string& value, const AttributeMap& attributes) override;
  void addSubElement_audioTrackFormatIDRef(const std::string& value, const AttributeMap& attributes);
  void addSubElement_audioChannelFormatIDRef(const std::string& value, const AttributeMap& attributes);
  void addSubElement_audioPackFormatIDRef(const std::string& value, const AttributeMap& attributes);
  void resolveIDRefsWithResolver(ADMElementResolver& resolver) override;
  std::string description() const override;

  const std::string& audioTrackUIDID() const { return audioTrackUIDID_; }
  std::int64_t index() const { return index_; }
  std::int64_t sampleRate() const { return sampleRate_; }
  std::int64_t bitDepth() const { return bitDepth_; }
  const std::optional<std::string>& audioTrackFormatIDRef() const { return audioTrackFormatIDRef_; }
  std::shared_ptr<ADMAudioTrackFormat> audioTrackFormat() const { return audioTrackFormat_.lock(); }
  const std::optional<std::string>& audioChannelFormatIDRef() const { return audioChannelFormatIDRef_; }
  std::shared_ptr<ADMAudioChannelFormat> audioChannelFormat() const { return audioChannelFormat_.lock(); }
  const std::optional<std::string>& audioPackFormatIDRef() const { return audioPackFormatIDRef_; }
  std::shared_ptr<ADMAudioPackFormat> audioPackFormat() const { return audioPackFormat_.lock(); }

 private:
  std::string audioTrackUIDID_;
  std::int64_t index_ = 0;
  std::int64_t sampleRate_ = 0;
  std::int64_t bitDepth_ = 0;
  std::optional<std::string> audioTrackFormatIDRef_;
  std::weak_ptr<ADMAudioTrackFormat> audioTrackFormat_;
  std::optional<std::string> audioChannelFormatIDRef_;
  std::weak_ptr<ADMAudioChannelFormat> audioChannelFormat_;
  std::optional<std::string> audioPackFormatIDRef_;
  std::weak_ptr<ADMAudioPackFormat> audioPackFormat_;
};

// ---------------------------------------------------------------------------
// The document

// An unrecognised element inside a recognised one, collected until it closes.
struct CW_EXPORT ADMGenericElement {
  std::string name;
  std::string value;  // its text pieces, joined, never trimmed
  AttributeMap attributes;

  static ADMGenericElement elementWithName(std::string_view name, const AttributeMap& attributes);
  void appendValue(std::string_view text) { value.append(text); }
};

template <class T>
using ADMElementMap = std::map<std::string, std::shared_ptr<T>, std::less<>>;

class CW_EXPORT ADMDocument final : public ADMElementResolver {
 public:
  // A document over a copy of `size` bytes. Null bytes log "ImportADM: nil data
  // pointer passed to ADMDocument" and give no document.
  static std::unique_ptr<ADMDocument> initWithADMData(const void* bytes, std::size_t size);
  // A document over `stream`; nothing is read until parse().
  explicit ADMDocument(std::unique_ptr<std::istream> stream);
  ~ADMDocument() override;

  // Reads the stored stream once (a document is parsed once: resolution
  // appends). True when the XML was read to its end and every reference
  // resolved; false when the parser rejected the XML (parseError() says why;
  // elements completed before the error stay, nothing is resolved). ADM errors
  // throw ADMException; elements stored before the failure stay.
  bool parse();
  bool parseStream(std::istream& stream);

  std::shared_ptr<ADMElement> findADMElementRef(std::optional<std::string_view> identifier,
                                                std::optional<std::string_view> prefix) override;
  // Resolves programmes, contents, objects, track UIDs, pack, stream and track
  // formats, in that order. Run by parse() at the end of the document.
  void resolveIDRefs();

  // Store an element under its identifier; a later one replaces an earlier one.
  void addAudioProgramme(std::shared_ptr<ADMAudioProgramme> element);
  void addAudioContent(std::shared_ptr<ADMAudioContent> element);
  void addAudioObject(std::shared_ptr<ADMAudioObject> element);
  void addAudioChannelFormat(std::shared_ptr<ADMAudioChannelFormat> element);
  void addAudioTrackFormat(std::shared_ptr<ADMAudioTrackFormat> element);
  void addAudioPackFormat(std::shared_ptr<ADMAudioPackFormat> element);
  void addAudioStreamFormat(std::shared_ptr<ADMAudioStreamFormat> element);
  void addAudioTrackUID(std::shared_ptr<ADMAudioTrackUID> element);

  // The element below the top of the open-element stack; none with fewer than two.
  std::shared_ptr<ADMElement> parentElement() const;
  // Removes and returns the top of the open-element stack; none when it is empty.
  std::shared_ptr<ADMElement> popLastElement();
  // Loads nothing: common definitions must be defined in the document itself.
  bool parseCommonDefinitions() { return true; }

  const ADMElementMap<ADMAudioProgramme>& audioProgrammes() const { return audioProgrammes_; }
  const ADMElementMap<ADMAudioContent>& audioContents() const { return audioContents_; }
  const ADMElementMap<ADMAudioObject>& audioObjects() const { return audioObjects_; }
  const ADMElementMap<ADMAudioTrackFormat>& audioTrackFormats() const { return audioTrackFormats_; }
  const ADMElementMap<ADMAudioChannelFormat>& audioChannelFormats() const { return audioChannelFormats_; }
  const ADMElementMap<ADMAudioPackFormat>& audioPackFormats() const { return audioPackFormats_; }
  const ADMElementMap<ADMAudioStreamFormat>& audioStreamFormats() const { return audioStreamFormats_; }
  const ADMElementMap<ADMAudioTrackUID>& audioTrackUIDs() const { return audioTrackUIDs_; }
  // The parser's error after parse() returned false.
  const std::optional<XmlParseError>& parseError() const { return parseError_; }

 private:
  class Events;

  ADMElementMap<ADMAudioProgramme> audioProgrammes_;
  ADMElementMap<ADMAudioContent> audioContents_;
  ADMElementMap<ADMAudioObject> audioObjects_;
  ADMElementMap<ADMAudioTrackFormat> audioTrackFormats_;
  ADMElementMap<ADMAudioChannelFormat> audioChannelFormats_;
  ADMElementMap<ADMAudioPackFormat> audioPackFormats_;
  ADMElementMap<ADMAudioStreamFormat> audioStreamFormats_;
  ADMElementMap<ADMAudioTrackUID> audioTrackUIDs_;
  std::unique_ptr<std::istream> inputStream_;
  std::vector<std::shared_ptr<ADMElement>> currentElements_;
  // Slots past genericDepth_ are kept for their buffers.
  std::vector<ADMGenericElement> currentGenericElements_;
  std::size_t genericDepth_ = 0;
  std::optional<XmlParseError> parseError_;
};

}  // namespace kit::adm
