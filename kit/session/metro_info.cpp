/*
 * Builds entries in layers: the two-argument factory puts the time and kind bits on a default
 * entry, and the two longer factories start from that and fill in more values. Notes, chords,
 * scales and keys are stored by value, so the caller's objects need not outlive the call.
 */
#include "kit/session/metro_info.h"

namespace {

template <class T>
void Replace(std::optional<T>& held, const T* value) {
  if (value) {
    held = *value;
  } else {
    held.reset();
  }
}

}  // namespace

CWMetroInfo CWMetroInfo::metroInfoWithTime(double time, std::uint64_t type) {
  CWMetroInfo info;
  info.timePosition_ = time;
  info.type_ = type;
  return info;
}

CWMetroInfo CWMetroInfo::metroInfoWithTime(double time, std::uint64_t type, const CWMetroInfo* source) {
  CWMetroInfo info = metroInfoWithTime(time, type);
  if (source == nullptr) return info;
  // Kind bits come from `type` alone: a chord taken from the source does not set the chord bit. An
  // optional that is empty in the source stays empty here.
  info.tempo_ = source->tempo_;
  info.tuning_ = source->tuning_;
  info.signTime_ = source->signTime_;
  info.musicalContent_ = source->musicalContent_;
  info.melodyNote_ = source->melodyNote_;
  info.chord_ = source->chord_;
  info.scale_ = source->scale_;
  info.signKey_ = source->signKey_;
  return info;
}

CWMetroInfo CWMetroInfo::metroInfoWithTime(double time, double tempo, MetroSignature signTime, double tuning,
                                           int musicalContent, const CNoteWithLength* melodyNote,
                                           const CHarmAnlsChordForMetro* chord, const CScaleHeavy* scale,
                                           const CSignKeyHeavy* signKey, std::uint64_t type) {
  CWMetroInfo info = metroInfoWithTime(time, type);
  info.tempo_ = tempo;
  info.signTime_ = signTime;
  info.tuning_ = tuning;
  info.musicalContent_ = musicalContent;
  info.setMelodyNote(melodyNote);
  info.setChord(chord);
  // A scale without a root note is the undefined scale.
  if (scale != nullptr && !scale->Root().IsUndef()) info.scale_ = *scale;
  // The null test has to come first, since `&&` then skips the call through the pointer. An
  // undefined key leaves signKey() null, as if none had been given.
  if (signKey != nullptr && !signKey->IsUndef()) info.signKey_ = *signKey;
  return info;
}

void CWMetroInfo::setMelodyNote(const CNoteWithLength* note) { Replace(melodyNote_, note); }
void CWMetroInfo::setChord(const CHarmAnlsChordForMetro* chord) { Replace(chord_, chord); }
void CWMetroInfo::setScale(const CScaleHeavy* scale) { Replace(scale_, scale); }
void CWMetroInfo::setSignKey(const CSignKeyHeavy* key) { Replace(signKey_, key); }
