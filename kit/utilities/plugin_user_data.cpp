/*
 * Keeps the fields of three record types as members of the dictionary each one inherits. A setter
 * wraps its argument and writes it under a fixed key; the getter looks the same key up, converts
 * what it finds through the helpers below and puts a fallback in place of a missing number.
 * Assignment can replace the whole dictionary after construction, so getters and IsValid judge
 * what is stored now, not what the constructor was given.
 */
#include "kit/utilities/plugin_user_data.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "kit/core/core_services.h"

namespace {

// A member read as a number: integers, integral or truncated reals, booleans as
// 1 and 0. None when absent or not a number.
std::optional<std::int64_t> number_at(const CWPlugInUserDataCpp_Dictionary& record, std::string_view key) {
  // Integers are tried first, so a large one keeps all its 64 bits instead of passing through a
  // double.
  const kit::Value* v = record.GetValueForKey(key);
  if (v == nullptr) return std::nullopt;
  if (const auto i = v->as_int()) return i;
  if (const auto b = v->as_bool()) return *b ? 1 : 0;
  // Casting a double outside the 64-bit range is undefined behaviour, so NaN, infinities and
  // magnitudes from 2^63 up are refused here and read as not a number. The cast drops the
  // fraction: -2.9 gives -2.
  if (const auto d = v->as_double(); d && std::isfinite(*d) && std::fabs(*d) < 0x1p63) {
    return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

// An absent or non-numeric member reads as false and a nonzero number as true. The test follows
// truncation, so 5 is true but 0.5 is false.
bool flag_at(const CWPlugInUserDataCpp_Dictionary& record, std::string_view key) {
  return number_at(record, key).value_or(0) != 0;
}

// The low 32 bits as a signed value, widened again.
std::int64_t as_32_bits(std::int64_t v) { return static_cast<std::int32_t>(v); }

bool has_key(const std::vector<std::string>& keys, std::string_view key) {
  for (const std::string& k : keys) {
    if (k == key) return true;
  }
  return false;
}

// These strings are the stored member names, shared by setters, getters and validity tests.
// Changing one makes a value stored under the old name read as absent.
constexpr std::string_view kStompType = "CFootrackUserData_StompBoxInfo:type";
constexpr std::string_view kStompName = "CFootrackUserData_StompBoxInfo:name";
constexpr std::string_view kStompVisible = "CFootrackUserData_StompBoxInfo:visible";
constexpr std::string_view kTimeMin = "CVantorinUserData_OrigTimeStruct:min";
constexpr std::string_view kTimeMax = "CVantorinUserData_OrigTimeStruct:max";
constexpr std::string_view kTimeEnabled = "CVantorinUserData_OrigTimeStruct:enabled";
constexpr std::string_view kDragPlugIn = "CTambrelUserData_VoiceDragData:plugIn";
constexpr std::string_view kDragSetting = "CTambrelUserData_VoiceDragData:setting";
constexpr std::string_view kDragSourceVoice = "CTambrelUserData_VoiceDragData:sourceVoice";
constexpr std::string_view kDragCopy = "CTambrelUserData_VoiceDragData:copy";
constexpr std::string_view kDragCopySequences = "CTambrelUserData_VoiceDragData:copySequences";

}  // namespace

// --- Stomp box ---

CFootrackUserData_StompBoxInfo::CFootrackUserData_StompBoxInfo(ESBBaseStompBoxType type, std::string_view name,
                                                               bool visible) {
  // The order of these calls is the order in which GetKeys lists the members, and the tests
  // compare it.
  SetType(type);
  SetName(name);
  SetVisible(visible);
}

// Widening the 32-bit enumeration keeps its sign: -7 is stored as -7, not 4294967289.
void CFootrackUserData_StompBoxInfo::SetType(ESBBaseStompBoxType type) {
  SetValueForKey(CFNumberWithLong(static_cast<std::int64_t>(type)), kStompType);
}
void CFootrackUserData_StompBoxInfo::SetName(std::string_view name) {
  // The text is copied into a string of its own, so the caller's characters need to last only for
  // this call.
  SetValueForKey(kit::Value(std::string(name)), kStompName);
}
void CFootrackUserData_StompBoxInfo::SetVisible(bool visible) {
  SetValueForKey(CFNumberWithBool(visible), kStompVisible);
}

// Narrowing comes before the cast to the enumeration, so a stored 4294967299 reads as type 3. A
// stored -2 looks the same as a missing type; IsValid tells them apart by the key.
ESBBaseStompBoxType CFootrackUserData_StompBoxInfo::GetType() const {
  return static_cast<ESBBaseStompBoxType>(as_32_bits(number_at(*this, kStompType).value_or(-2)));
}
// The kind is not checked: a number stored under this key is returned too, so callers must test
// for text before using it as such.
const kit::Value* CFootrackUserData_StompBoxInfo::GetName() const { return GetValueForKey(kStompName); }
bool CFootrackUserData_StompBoxInfo::IsVisible() const { return flag_at(*this, kStompVisible); }

bool CFootrackUserData_StompBoxInfo::IsValid() const {
  // A record without a dictionary yields no key list, so the list is tested before it is
  // dereferenced. Values are not looked at, and a null one still counts as present.
  const auto keys = GetKeys();
  return keys && !keys->empty() && has_key(*keys, kStompVisible) && has_key(*keys, kStompType) &&
         has_key(*keys, kStompName);
}

CFootrackUserData_StompBoxInfo::~CFootrackUserData_StompBoxInfo() = default;

// --- Time bounds ---

CVantorinUserData_OrigTimeStruct::CVantorinUserData_OrigTimeStruct(std::int64_t min, std::int64_t max, bool enabled) {
  // Bounds are stored without comparing them; a minimum above the maximum is reported only by
  // IsValid.
  SetMin(min);
  SetMax(max);
  SetEnabled(enabled);
}

void CVantorinUserData_OrigTimeStruct::SetMin(std::int64_t min) { SetValueForKey(CFNumberWithLong(min), kTimeMin); }
void CVantorinUserData_OrigTimeStruct::SetMax(std::int64_t max) { SetValueForKey(CFNumberWithLong(max), kTimeMax); }
void CVantorinUserData_OrigTimeStruct::SetEnabled(bool enabled) {
  SetValueForKey(CFNumberWithBool(enabled), kTimeEnabled);
}

std::int64_t CVantorinUserData_OrigTimeStruct::GetMin() const {
  const auto v = number_at(*this, kTimeMin);
  // Only a present value is narrowed. Narrowing the fallback as well would turn it into -1, and a
  // record without a minimum could then pass IsValid.
  return v ? as_32_bits(*v) : std::numeric_limits<std::int64_t>::max();
}
std::int64_t CVantorinUserData_OrigTimeStruct::GetMax() const {
  const auto v = number_at(*this, kTimeMax);
  // The fallback lies below every 32-bit value, so a missing maximum fails against any minimum
  // that is present, and also against the missing-minimum fallback.
  return v ? as_32_bits(*v) : std::numeric_limits<std::int64_t>::min();
}
bool CVantorinUserData_OrigTimeStruct::IsEnabled() const { return flag_at(*this, kTimeEnabled); }

bool CVantorinUserData_OrigTimeStruct::IsValid() const {
  // The comparison uses the bounds as read back, not as stored: 4294967297 and 5 pass as 1 <= 5,
  // while 4294967297 and 4294967295 fail as 1 > -1. Equal bounds pass.
  return CWPlugInUserDataCpp_Dictionary::IsValid() && GetMin() <= GetMax();
}

CVantorinUserData_OrigTimeStruct::~CVantorinUserData_OrigTimeStruct() = default;

// --- Dragged voice ---

CTambrelUserData_VoiceDragData::CTambrelUserData_VoiceDragData(std::int64_t plugIn, std::int64_t sourceVoice,
                                                               std::int64_t setting, bool copy, bool copySequences) {
  // Setting is written before source voice, although the parameters come the other way round; the
  // key order follows these calls.
  SetPlugIn(plugIn);
  SetSetting(setting);
  SetSourceVoice(sourceVoice);
  SetCopy(copy);
  SetCopySequences(copySequences);
}

// Unpacks the struct in the parameter order of the constructor above. All three are plain 64-bit
// integers, so the compiler would not catch a swap.
CTambrelUserData_VoiceDragData::CTambrelUserData_VoiceDragData(const tDS1DragDataVoice& voice, bool copy,
                                                               bool copySequences)
    : CTambrelUserData_VoiceDragData(voice.plugIn, voice.sourceVoice, voice.setting, copy, copySequences) {}

void CTambrelUserData_VoiceDragData::SetPlugIn(std::int64_t plugIn) {
  SetValueForKey(CFNumberWithLong(plugIn), kDragPlugIn);
}
void CTambrelUserData_VoiceDragData::SetSetting(std::int64_t setting) {
  SetValueForKey(CFNumberWithLong(setting), kDragSetting);
}
void CTambrelUserData_VoiceDragData::SetSourceVoice(std::int64_t sourceVoice) {
  SetValueForKey(CFNumberWithLong(sourceVoice), kDragSourceVoice);
}
void CTambrelUserData_VoiceDragData::SetCopy(bool copy) { SetValueForKey(CFNumberWithBool(copy), kDragCopy); }
void CTambrelUserData_VoiceDragData::SetCopySequences(bool copySequences) {
  SetValueForKey(CFNumberWithBool(copySequences), kDragCopySequences);
}

// These three getters do not narrow, unlike the time bounds: 4294967297 comes back whole. An
// absent member and a stored 0 read alike.
std::int64_t CTambrelUserData_VoiceDragData::GetPlugIn() const { return number_at(*this, kDragPlugIn).value_or(0); }
std::int64_t CTambrelUserData_VoiceDragData::GetSetting() const { return number_at(*this, kDragSetting).value_or(0); }
std::int64_t CTambrelUserData_VoiceDragData::GetSourceVoice() const {
  return number_at(*this, kDragSourceVoice).value_or(0);
}
bool CTambrelUserData_VoiceDragData::ShouldCopy() const { return flag_at(*this, kDragCopy); }
bool CTambrelUserData_VoiceDragData::ShouldCopySequences() const { return flag_at(*this, kDragCopySequences); }

bool CTambrelUserData_VoiceDragData::IsValid() const {
  if (!CWPlugInUserDataCpp_Dictionary::IsValid()) return false;
  for (const std::string_view key : {kDragSourceVoice, kDragPlugIn, kDragSetting}) {
    // A present member that is not a number counts as 0 and passes, as does -0.5, which truncates
    // to 0. The two copy flags are not examined.
    if (GetValueForKey(key) != nullptr && number_at(*this, key).value_or(0) < 0) return false;
  }
  return true;
}

CTambrelUserData_VoiceDragData::~CTambrelUserData_VoiceDragData() = default;

CTambrelUserData_VoiceDragData::operator tDS1DragDataVoice() const {
  // Filled by position, so the order must match the struct's fields. The copy flags are left out
  // and validity is not checked, so negative values pass through.
  return tDS1DragDataVoice{GetPlugIn(), GetSourceVoice(), GetSetting()};
}
