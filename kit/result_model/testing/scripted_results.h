#pragma once
// The results the scripted analysis session of the test kit hands out, by
// name, so that tests can build the very result a tool run got.
//
//   "eight-beats"  4.0 s, 4/4 from 0, downbeat 0, beats 0, 0.5, ... 3.5, no tempo list
//   "no-beats"     4.0 s, 4/4 from 0, no beats
//   "rich"         every kind of list, hints, flags, an initial result and
//                  numbers that need all 14 significant digits
// Any other name: no result.
#include <optional>
#include <string_view>

#include "kit/result_model/metro_result.h"

inline std::optional<CMetroResult> ScriptedResult(std::string_view name) {
  CMetroResult r(4.0, false);
  InsertSignTimeNode(r.signTimeList, eMetroSign4_4, 0, -1);
  r.downbeatPosition = 0;
  if (name == "no-beats") return r;
  if (name == "eight-beats") {
    for (int i = 0; i < 8; ++i) r.beatList.emplace_back(0.5 * i, -1, 1);
    return r;
  }
  if (name != "rich") return std::nullopt;

  r.duration = 10.0 / 3;
  r.offset = 1.0 / 7;
  r.relevantStartTime = 0.1;
  r.relevantEndTime = 3.2;
  r.creationTime = 1700000000;
  r.flags = CMetroResult::kMusicDetectionWasPerformed | CMetroResult::kMusicWasDetected;
  for (int i = 0; i < 10; ++i) r.beatList.emplace_back(i / 3.0, 0.25 + i / 99.0, 1 - i / 11.0);
  r.onsetList.emplace_back(0.01, -1, 0.123456789012345);
  r.AddTempo(0, 180, 0.9);
  r.AddTempo(2.0 / 3, 179.999999999, 0.8);
  r.AddSignTime(1 + 1.0 / 3, eMetroSign3_4, -1);
  r.AddSignKey(0, CSignKeyHeavy(CScaleHeavy(CNote(9, eEnhNatural), eScaleMinor)), 0.7);
  CHarmAnlsChordForMetro chord;
  chord.root = 9;
  chord.rootEnh = eEnhNatural;
  chord.intervals = CSemitones{0, 3, 7};
  r.AddChord(0.5, chord, 0.6);
  r.AddScale(0, CScaleHeavy(CNote(0, eEnhNatural), eScaleMajor), -1);
  r.AddTuning(0, 441.5, -1);
  r.AddSwing(0, 0.55, -1);
  r.AddMusicalContent(0, eMusicalContentClass2, -1);
  r.AddRhythmicContent(0, eRhythmic, -1);
  r.AddMelodyNote(1, {CNote(64, eEnhNatural), 0.25}, -1);
  r.AddBassNote(1, CNote(45, eEnhNatural), -1);
  r.AddAudioRMS(0, -18.25, -1);
  r.AddAudioPeak(0, -1.5, -1);
  r.hints.AddBeatHint(1.0 / 3, 0, false);
  r.hints.AddLockRangeHint(0.5, 1.25);
  r.MakeInitialResult();
  return r;
}
