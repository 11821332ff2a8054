#pragma once
// CWMetroInfo: one typed entry of an analysis result at one time (a tempo, a
// time signature, a chord, a key, a melody note, a level, ...), as the info
// queries of CWMetroResult answer it and as callers build it.
//
// A plain value: copies carry their own copies of the optional note, chord,
// scale and key. Build it on one thread and hand it over; const use from
// several threads is fine. Nothing here throws but allocation.
#include <cstdint>
#include <limits>
#include <optional>

#include "kit/export.h"
#include "kit/harmony/harmony.h"
#include "kit/result_model/metro_nodes.h"

// Kinds of entry, one bit each; a mask of them selects several.
enum CWMetroInfoType : std::uint64_t {
  CWMetroInfoTypeTempo = 1,
  CWMetroInfoTypeChord = 2,
  CWMetroInfoTypeSignTime = 4,
  CWMetroInfoTypeTuning = 8,
  CWMetroInfoTypeScale = 16,
  CWMetroInfoTypeSignKey = 32,
  CWMetroInfoTypeOnset = 64,
  CWMetroInfoTypeBeat = 128,
  CWMetroInfoTypeSwing = 256,
  CWMetroInfoTypeMusicalContent = 512,
  CWMetroInfoTypeMelody = 1024,
  CWMetroInfoTypeAudioRMS = 2048,
  CWMetroInfoTypeAudioPeak = 4096,
  CWMetroInfoTypeRhythmicContent = 8192,
};

class CW_EXPORT CWMetroInfo {
 public:
  // What time position and tempo read before they are set.
  static constexpr double kUnset = std::numeric_limits<double>::lowest();

  // Type 0, time and tempo kUnset, contents -1, everything else 0 or none.
  CWMetroInfo() = default;

  // A fresh entry (the class factory `metroInfo`).
  static CWMetroInfo metroInfo() { return {}; }
  // A fresh entry with its time and kind bits set.
  static CWMetroInfo metroInfoWithTime(double time, std::uint64_t type);
  // The entry above, then tempo, tuning, signature, musical content and copies
  // of the note, chord, scale and key of `info` (those present). Confidence,
  // swing, rhythmic content, onset intensity and levels are not taken over. A
  // null `info` gives the entry above.
  static CWMetroInfo metroInfoWithTime(double time, std::uint64_t type, const CWMetroInfo* info);
  // A fresh entry with these values; the scale only when it is defined, the key
  // only when it is not the undefined key; null pointers leave a value unset.
  // The kind bits are set to `type` too.
  static CWMetroInfo metroInfoWithTime(double time, double tempo, MetroSignature signTime, double tuning,
                                       int musicalContent, const CNoteWithLength* melodyNote,
                                       const CHarmAnlsChordForMetro* chord, const CScaleHeavy* scale,
                                       const CSignKeyHeavy* signKey, std::uint64_t type);

  // True when any bit of `mask` is among the kind bits.
  bool hasInfo(std::uint64_t mask) const { return (mask & type_) != 0; }
  std::uint64_t type() const { return type_; }

  double confidence() const { return confidence_; }
  void setConfidence(double value) { confidence_ = value; }
  double timePosition() const { return timePosition_; }  // seconds
  void setTimePosition(double seconds) { timePosition_ = seconds; }
  double tempo() const { return tempo_; }  // BPM
  void setTempo(double bpm) { tempo_ = bpm; }
  MetroSignature signTime() const { return signTime_; }
  void setSignTime(MetroSignature signature) { signTime_ = signature; }
  double tuning() const { return tuning_; }
  void setTuning(double value) { tuning_ = value; }
  double swing() const { return swing_; }
  void setSwing(double value) { swing_ = value; }
  int musicalContent() const { return musicalContent_; }
  void setMusicalContent(int code) { musicalContent_ = code; }
  int rhythmicContent() const { return rhythmicContent_; }
  void setRhythmicContent(int code) { rhythmicContent_ = code; }
  double onsetIntensity() const { return onsetIntensity_; }  // the onset weight
  void setOnsetIntensity(double weight) { onsetIntensity_ = weight; }
  double audioRMSDb() const { return audioRMS_; }
  void setAudioRMSDb(double db) { audioRMS_ = db; }
  double audioPeakDb() const { return audioPeak_; }
  void setAudioPeakDb(double db) { audioPeak_ = db; }

  // The held copies; null when unset. A setter replaces the copy with one of
  // the pointed value (null clears it).
  const CNoteWithLength* melodyNote() const { return melodyNote_ ? &*melodyNote_ : nullptr; }
  void setMelodyNote(const CNoteWithLength* note);
  const CHarmAnlsChordForMetro* chord() const { return chord_ ? &*chord_ : nullptr; }
  void setChord(const CHarmAnlsChordForMetro* chord);
  const CScaleHeavy* scale() const { return scale_ ? &*scale_ : nullptr; }
  void setScale(const CScaleHeavy* scale);
  const CSignKeyHeavy* signKey() const { return signKey_ ? &*signKey_ : nullptr; }
  void setSignKey(const CSignKeyHeavy* key);

 private:
  double confidence_ = 0;
  double timePosition_ = kUnset;
  double tempo_ = kUnset;
  MetroSignature signTime_ = eMetroSignUndef;
  double tuning_ = 0;
  double swing_ = 0;
  int musicalContent_ = -1;
  int rhythmicContent_ = -1;
  std::optional<CNoteWithLength> melodyNote_;
  std::optional<CHarmAnlsChordForMetro> chord_;
  std::optional<CScaleHeavy> scale_;
  std::optional<CSignKeyHeavy> signKey_;
  double onsetIntensity_ = 0;
  std::uint64_t type_ = 0;
  double audioRMS_ = 0;
  double audioPeak_ = 0;
};
