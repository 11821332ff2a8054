#pragma once
// CWDSPPlugInPublic (TBDSPPluginPublic): three plug-in user-data records, each
// kept as one dictionary of the core framework's dictionary record. Every
// field is one member under "<class name>:<field>"; integers are stored as
// 64-bit numbers, flags as booleans, the stomp box's name as its text.
//
// Getters give a fixed value when the member is absent (or holds something
// that is not a number): see each one. The time bounds are stored at 64 bits
// but read back as 32-bit values, sign-extended (4294967297 reads as 1), as
// records stored elsewhere expect. Copying and assignment are the bases'. No
// locks: one thread at a time per record.
#include <cstdint>

#include "kit/export.h"
#include "kit/core/plugin_user_data.h"

// Stomp box types; the values belong to the host.
enum ESBBaseStompBoxType : std::int32_t {};

struct tDS1DragDataVoice {
  std::int64_t plugIn;
  std::int64_t sourceVoice;
  std::int64_t setting;
};

class CW_EXPORT CFootrackUserData_StompBoxInfo : public CWPlugInUserDataCpp_Dictionary {
 public:
  CFootrackUserData_StompBoxInfo(ESBBaseStompBoxType type, std::string_view name, bool visible);
  using CWPlugInUserDataCpp_Dictionary::operator=;

  void SetType(ESBBaseStompBoxType type);
  void SetName(std::string_view name);
  void SetVisible(bool visible);
  // -2 when absent.
  ESBBaseStompBoxType GetType() const;
  // The stored object; null when absent.
  const kit::Value* GetName() const;
  bool IsVisible() const;

  // The three keys are present, whatever their values; the base's own test is
  // not consulted.
  bool IsValid() const override;
  ~CFootrackUserData_StompBoxInfo() override;
};

class CW_EXPORT CVantorinUserData_OrigTimeStruct : public CWPlugInUserDataCpp_Dictionary {
 public:
  CVantorinUserData_OrigTimeStruct(std::int64_t min, std::int64_t max, bool enabled);
  using CWPlugInUserDataCpp_Dictionary::operator=;

  void SetMin(std::int64_t min);
  void SetMax(std::int64_t max);
  void SetEnabled(bool enabled);
  // The stored value as 32 bits, sign-extended; the largest 64-bit value when absent.
  std::int64_t GetMin() const;
  // The stored value as 32 bits, sign-extended; the smallest 64-bit value when absent.
  std::int64_t GetMax() const;
  bool IsEnabled() const;

  // The base's test, then minimum not above maximum (so a record missing
  // either bound is invalid).
  bool IsValid() const override;
  ~CVantorinUserData_OrigTimeStruct() override;
};

class CW_EXPORT CTambrelUserData_VoiceDragData : public CWPlugInUserDataCpp_Dictionary {
 public:
  CTambrelUserData_VoiceDragData(std::int64_t plugIn, std::int64_t sourceVoice, std::int64_t setting, bool copy,
                                 bool copySequences);
  CTambrelUserData_VoiceDragData(const tDS1DragDataVoice& voice, bool copy, bool copySequences);
  using CWPlugInUserDataCpp_Dictionary::operator=;

  void SetPlugIn(std::int64_t plugIn);
  void SetSetting(std::int64_t setting);
  void SetSourceVoice(std::int64_t sourceVoice);
  void SetCopy(bool copy);
  void SetCopySequences(bool copySequences);
  // Full 64 bits; 0 when absent.
  std::int64_t GetPlugIn() const;
  std::int64_t GetSetting() const;
  std::int64_t GetSourceVoice() const;
  bool ShouldCopy() const;
  bool ShouldCopySequences() const;

  // The base's test, then no voice, plug-in or setting present with a
  // negative value (absent members pass).
  bool IsValid() const override;
  ~CTambrelUserData_VoiceDragData() override;
  // Plug-in, source voice and setting through the getters (absent: 0).
  virtual operator tDS1DragDataVoice() const;
};
