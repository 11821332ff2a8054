/*
 * Feeds literal JSON texts through ParseResultJson and the result readers and checks the
 * CMetroResult members that come out. Read chains the parse and the main reader; SecondLayout
 * calls the foreign-layout reader directly instead. Write turns a result back into text, so the
 * round-trip test can compare two documents rather than two object trees. Since neither reader
 * reports errors, the tests with bad input look for defaults, converted values or skipped
 * elements, and only a refused parse shows as an empty optional.
 */
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/result_model/metro_result.h"
#include "kit/result_model/result_json_reader.h"
#include "kit/result_model/testing/scripted_results.h"

namespace {

// ASSERT_TRUE cannot be used in a function that returns a value, so a failed parse is recorded
// with its text and a default result goes back. The caller's checks still run and the empty
// optional is not dereferenced.
CMetroResult Read(const std::string& text) {
  const auto document = ParseResultJson(text);
  EXPECT_TRUE(document.has_value()) << text;
  return document ? CreateMetroResultWithJSONDictionary(*document) : CMetroResult();
}

std::string Write(const CMetroResult& r) {
  std::ostringstream os;
  os.precision(CMetroResult::SerializationPrecision);
  r.AppendJsonString(os, std::string(), false);
  return os.str();
}

// A count of 21 ends at 10.0, the full length of the 10 s documents; 20 ends at 9.5. Multiples of
// 0.5 are exact in binary, so tests may compare these times for equality.
std::string EveryHalfSecond(int count) {
  std::string beats = "[";
  for (int i = 0; i < count; ++i) beats += (i ? "," : "") + std::string("{\"t\":") + std::to_string(0.5 * i) + "}";
  return beats + "]";
}

std::vector<double> Times(const MetroBeatList& beats) {
  std::vector<double> times;
  for (const MetroBeat& b : beats) times.push_back(b.time);
  return times;
}

TEST(ResultJsonReader, ScalarsRangesAndOldSpellings) {
  struct Case {
    const char* what;
    std::string json;
    double duration, relevantStart, relevantEnd, downbeat;
    unsigned version;
  };
  // A range is kept only when it spans more than 1 s: 2 to 2.5 falls back to 0 to 10, while 2 to
  // 3.5 stays. A missing or refused duration gives the empty result with its end of 1e12, even
  // where db_time is present. An array is different: it converts to 0, a valid duration, so the
  // range becomes 0 to 0. The refused 172801 is one second above 48 * 3600.
  const Case cases[] = {
      {"length only", R"({"length":12})", 12, 0, 12, -1, 2},
      {"span not above 1 s", R"({"duration":10,"relevant_start_time":2,"relevant_end_time":2.5})", 10, 0, 10, -1, 2},
      {"span kept", R"({"duration":10,"relevant_start_time":2,"relevant_end_time":3.5,"version":7})", 10, 2, 3.5, -1, 7},
      {"old range keys", R"({"length":10,"relevantStartTime":1,"relevantEndTime":9})", 10, 1, 9, -1, 2},
      {"new key first", R"({"duration":5,"length":9})", 5, 0, 5, -1, 2},
      {"no duration at all", R"({"beats":[{"t":1},{"t":2}],"db_time":1})", 0, 0, 1e12, -1, 2},
      {"numeric text converts", R"({"duration":"12.5s","version":"3"})", 12.5, 0, 12.5, -1, 3},
      {"array where a number belongs", R"({"duration":[1],"version":{}})", 0, 0, 0, -1, 0},
      {"duration not a number", R"({"duration":"nan"})", 0, 0, 1e12, -1, 2},
      {"infinite duration", R"({"duration":"inf"})", 0, 0, 1e12, -1, 2},
      {"negative duration", R"({"duration":-5})", 0, 0, 1e12, -1, 2},
      {"beyond 48 hours", R"({"duration":172801})", 0, 0, 1e12, -1, 2},
      {"old downbeat key", R"({"length":10,"dbtime":1.0,"Beats":)" + EveryHalfSecond(20) + "}", 10, 0, 10, 1.0, 2},
  };
  for (const Case& c : cases) {
    const CMetroResult r = Read(c.json);
    EXPECT_EQ(r.duration, c.duration) << c.what;
    EXPECT_EQ(r.relevantStartTime, c.relevantStart) << c.what;
    EXPECT_EQ(r.relevantEndTime, c.relevantEnd) << c.what;
    EXPECT_EQ(r.downbeatPosition, c.downbeat) << c.what;
    EXPECT_EQ(r.version, c.version) << c.what;
  }
}

TEST(ResultJsonReader, FlagsAreRebuiltFromTheirMembers) {
  const CMetroResult r = Read(
      R"({"duration":1,"MusicDetectionWasPerformed":1,"UserEdited":"2","IsDirty":true,"MusicWasDetected":0,"snapToTransients":1})");
  // The whole word is compared, so a stray extra bit fails too. MusicWasDetected is present but 0,
  // which leaves its bit clear.
  EXPECT_EQ(r.flags, CMetroResult::kMusicDetectionWasPerformed | CMetroResult::kUserEdited | CMetroResult::kIsDirty);
  EXPECT_EQ(r.snapToTransients, 1);
}

TEST(ResultJsonReader, BeatsAreRepairedAndFittedToTheFile) {
  // Sorted, the beats are 0.5, 0.52, 1.0 and 1.5. The one at 0.52 follows its neighbour by only
  // 0.02 s and is dropped. How many beats the fitting to 3 s yields is left open; only order and
  // bounds are fixed.
  const CMetroResult r = Read(R"({"duration":3,"beats":[{"t":1.0},{"t":0.5},{"t":0.52},{"t":1.5}]})");
  const std::vector<double> times = Times(r.beatList);
  ASSERT_FALSE(times.empty());
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  EXPECT_EQ(std::count(times.begin(), times.end(), 0.52), 0);
  for (double t : {0.5, 1.0, 1.5}) EXPECT_EQ(std::count(times.begin(), times.end(), t), 1) << t;
  EXPECT_GE(times.front(), 0);
  EXPECT_LE(times.back(), 3);

  EXPECT_TRUE(Read(R"({"duration":3,"beats":[{"t":1.0}]})").beatList.empty());
  // Elements that are not objects, and a list that is not an array, are skipped.
  EXPECT_EQ(Read(R"({"duration":3,"beats":[1,{"t":1},"x",{"t":2},null]})").beatList.front().time, 1);
  EXPECT_TRUE(Read(R"({"duration":3,"beats":{"t":1}})").beatList.empty());
}

TEST(ResultJsonReader, DownbeatPlacement) {
  struct Case {
    const char* what;
    std::string members;
    double downbeat;
  };
  const std::string beats = R"("beats":)" + EveryHalfSecond(21);
  // The beat with index 1 lies at 0.5, before the relevant start of 1.2; the expected 2.5 is four
  // beats later. A db_time moves to the nearest beat: 1.23 is 0.23 from 1.0 and 0.27 from 1.5, so
  // it goes down, while 1.25 is 0.25 from both and goes up. The last case has neither beats nor
  // tempo, so there is nothing to snap to.
  const Case cases[] = {
      {"first bar index", R"("firstBarIdx":1,"relevant_start_time":1.2,"relevant_end_time":10,)" + beats, 2.5},
      {"first bar index negative", R"("firstBarIdx":-3,)" + beats, 0},
      {"first bar index past the beats", R"("firstBarIdx":99,)" + beats, 0},  // -1, then onto the first beat
      {"snapped down", R"("db_time":1.23,)" + beats, 1.0},
      {"equal distance goes later", R"("db_time":1.25,)" + beats, 1.5},
      {"not finite", R"("db_time":"-inf",)" + beats, 0},
      {"text", R"("db_time":"2.6",)" + beats, 2.5},
      {"no beats keeps it", R"("db_time":1.23)", 1.23},
  };
  for (const Case& c : cases) {
    const CMetroResult r = Read(R"({"duration":10,)" + c.members + "}");
    EXPECT_DOUBLE_EQ(r.downbeatPosition, c.downbeat) << c.what;
  }
}

TEST(ResultJsonReader, TimeSignaturesAreCleanedAndSkippedWithoutText) {
  const std::string beats = R"("beats":)" + EveryHalfSecond(21);
  // The 4/4 stretch holds only the beats at 0 and 0.5, half a bar. Its node disappears, the 3/4
  // node is pulled back from 1.0 to 0, and the downbeat moves to 1.0, where the 3/4 began.
  CMetroResult r = Read(R"({"duration":10,"db_time":0,)" + beats +
                        R"(,"time_signatures":[{"t":0,"signature":"4/4"},{"t":1.0,"signature":"3/4"}]})");
  ASSERT_EQ(r.signTimeList.size(), 1u);
  EXPECT_EQ(r.signTimeList[0].signature, eMetroSign3_4);
  EXPECT_EQ(r.signTimeList[0].time, 0);
  EXPECT_EQ(r.downbeatPosition, 1.0);

  r = Read(R"({"duration":10,"db_time":0,)" + beats +
           R"(,"Signature":[{"t":0,"sign":"6/8"},{"t":3,"conf":1},{"t":4,"signature":7},{"t":5,"signature":"x"}]})");
  ASSERT_EQ(r.signTimeList.size(), 2u);  // the elements without a text are skipped
  EXPECT_EQ(r.signTimeList[0].signature, eMetroSign6_8);
  EXPECT_EQ(r.signTimeList[1].signature, eMetroSign4_4);  // unknown text
}

TEST(ResultJsonReader, DerivedTempoAndBeats) {
  // Beats without tempo: one merged node.
  CMetroResult r = Read(R"({"duration":10.25,"beats":)" + EveryHalfSecond(21) + "}");
  // A gap of 0.5 s is 60 / 0.5 = 120 beats per minute, and equal neighbours collapse into one
  // node.
  ASSERT_EQ(r.tempoList.size(), 1u);
  EXPECT_DOUBLE_EQ(r.tempoList[0].tempo, 120);

  // Tempo without beats (a single beat counts as none): beats laid from the
  // downbeat, 0 when negative.
  r = Read(R"({"duration":4,"db_time":-1,"beats":[{"t":1}],"Tempo":[{"t":0,"tempo":120,"conf":-1}]})");
  ASSERT_GE(r.beatList.size(), 8u);
  EXPECT_DOUBLE_EQ(r.beatList[0].time, 0);
  EXPECT_DOUBLE_EQ(r.beatList[1].time, 0.5);
  EXPECT_EQ(r.downbeatPosition, 0);

  r = Read(R"({"duration":4,"db_time":0.6,"Tempo":[{"t":0,"tempo":60}]})");
  ASSERT_FALSE(r.beatList.empty());
  // At tempo 60 an earlier beat would fall at 0.6 - 1 = -0.4, outside the file, so the downbeat is
  // itself the first beat.
  EXPECT_DOUBLE_EQ(r.beatList[0].time, 0.6);
  EXPECT_DOUBLE_EQ(r.downbeatPosition, 0.6);

  // A tempo near infinity stops at 20 beats per second of the duration.
  r = Read(R"({"duration":10,"Tempo":[{"t":0,"tempo":1e9}]})");
  // The limit is 20 * 10 = 200 beats, and the check leaves room for two more. Unlimited, this
  // tempo would give about 167 million beats.
  EXPECT_LE(r.beatList.size(), 202u);
}

TEST(ResultJsonReader, ChordForms) {
  // v1 lists its intervals directly, while v0 gives a code under basic plus added notes. The
  // numbers in v0 are not reduced: 62 is pitch class 2 and 72 is pitch class 0, which lies 10
  // semitones above 2 after wrapping.
  const std::string v1 =
      R"({"t":1,"conf":0.5,"chord":{"root":{"nr":2,"enh":"natural"},"bass":{"nr":6,"enh":"sharp"},"intervals":[0,4,7]}})";
  const std::string v0 =
      R"({"t":1,"conf":0.5,"chord":{"root":{"nr":62,"enh":"natural"},"basic":1,"notes":[{"nr":72,"enh":"natural"}]}})";
  CMetroResult r = Read(R"({"duration":4,"ChordsV1":[)" + v1 + "],\"ChordsFromSaliences\":[" + v0 + "]}");
  ASSERT_EQ(r.chordList.size(), 1u);
  EXPECT_EQ(r.chordList[0].chord.root, 2);
  EXPECT_EQ(r.chordList[0].chord.bass, 6);
  EXPECT_EQ(r.chordList[0].chord.intervals, (CSemitones{0, 4, 7}));
  EXPECT_EQ(r.chordList[0].confidence, 0.5);
  ASSERT_EQ(r.chordsFromSaliencesList.size(), 1u);
  // Older form: D minor plus C (10 semitones above D).
  EXPECT_EQ(r.chordsFromSaliencesList[0].chord.root, 2);
  EXPECT_EQ(r.chordsFromSaliencesList[0].chord.intervals, (CSemitones{0, 3, 7, 10}));
  EXPECT_EQ(r.chordsFromSaliencesList[0].chord.bass, CChordLite::kNoBass);
  EXPECT_EQ(r.chordsFromSaliencesList[0].chord.segmentIndex, -1);

  // The same element read the other way round; elements missing a spelling text are skipped.
  r = Read(R"({"duration":4,"Chords":[)" + v0 + R"(,{"t":2,"chord":{"root":{"nr":1}}}],"ChordsV1x":[]})");
  EXPECT_EQ(r.chordList.size(), 1u);
  r = Read(R"({"duration":4,"SignKeys":[{"t":0,"signKey":{"root":{"nr":9,"enh":"natural"},"type":"minor"}},)"
           R"({"t":1,"signKey":{"root":{"nr":9,"enh":"natural"}}},{"t":2,"signKey":[]}]})");
  ASSERT_EQ(r.signKeyList.size(), 1u);
  EXPECT_EQ(r.signKeyList[0].signKey.SignKeyType(), 1);
}

TEST(ResultJsonReader, CandidateReduction) {
  struct Case {
    CSemitones intervals;
    int code;
  };
  // An exact match comes first, which is how {0, 3, 7, 11} gets 11, a code absent from the
  // fallback order. {0, 4, 7, 9} has no exact match and first contains the set of code 0. {0, 2,
  // 5, 7} contains both {0, 5, 7} and {0, 2, 7}; code 5 stands before 4 in the order, so 5 wins.
  // An empty set gives -1, but a lone root gives -10.
  const Case cases[] = {
      {{}, -1},           {{0}, -10},         {{0, 4, 7}, 0},     {{0, 3, 7}, 1},         {{0, 3, 6}, 2},
      {{0, 4, 8}, 3},     {{0, 2, 7}, 4},     {{0, 5, 7}, 5},     {{0, 7}, 6},            {{0, 4, 7, 10}, 7},
      {{0, 4, 7, 11}, 9}, {{0, 3, 7, 10}, 10}, {{0, 3, 7, 11}, 11}, {{0, 4, 7, 10, 14}, 7}, {{0, 1}, -10},
      {{0, 4, 7, 9}, 0},  {{0, 2, 5, 7}, 5},
  };
  for (const Case& c : cases) {
    CChordLite chord;
    // Both numbers are folded into one octave: 14 - 12 = 2 and 19 - 12 = 7. A bass of 15 would not
    // do here, since it stands for no bass.
    chord.root = 14;
    chord.bass = 19;
    chord.intervals = c.intervals;
    const CMetroChordCandidate candidate = ReduceChordToCandidate(chord, 0.25);
    EXPECT_EQ(candidate.chordType, c.code) << c.intervals.Mask();
    EXPECT_EQ(candidate.root, 2);
    EXPECT_EQ(candidate.bass, 7);
    EXPECT_EQ(candidate.confidence, 0.25);
  }
  const CMetroChordCandidate undefined = ReduceChordToCandidate(CChordLite(), 1);
  EXPECT_EQ(undefined.root, -1);
  EXPECT_EQ(undefined.chordType, -1);
  EXPECT_EQ(undefined.bass, -1);

  // The second candidate has an empty chord and is dropped. The kept one takes its own dConfidence
  // of 0.75, not the node's conf of 0.5.
  const CMetroResult r = Read(
      R"({"duration":4,"ChordCandidatesV1":[{"t":1,"conf":0.5,"chordCandidates":[{"chord":{"root":{"nr":0,"enh":"natural"},"intervals":[0,3,7,11]},"dConfidence":0.75},{"chord":{}}]}]})");
  ASSERT_EQ(r.chordCandidatesList.size(), 1u);
  ASSERT_EQ(r.chordCandidatesList[0].candidates.size(), 1u);
  EXPECT_EQ(r.chordCandidatesList[0].candidates[0].chordType, 11);
  EXPECT_EQ(r.chordCandidatesList[0].candidates[0].confidence, 0.75);
}

TEST(ResultJsonReader, InitialResultAndRecordingContext) {
  // The durations tell the levels apart: 8 for the document, 4 for its initial result, 2 for the
  // one inside that. The version check shows that the nested 3 does not overwrite the document's
  // 5.
  const CMetroResult r = Read(
      R"({"duration":8,"version":5,"initial":{"duration":4,"version":3,"initial":{"duration":2},)"
      R"("RhythmicContentList":[{"t":0,"rhythmicContent":1}]},"rec_ctx":{"duration":6},)"
      R"("RhythmicContentList":[{"t":1,"rhythmicContent":0}]})");
  EXPECT_EQ(r.duration, 8);
  EXPECT_EQ(r.version, 5u);
  ASSERT_NE(r.InitialResult().get(), nullptr);
  EXPECT_EQ(r.InitialResult()->duration, 2);  // the innermost one stays
  ASSERT_NE(r.RecordingContext(), nullptr);
  EXPECT_EQ(r.RecordingContext()->duration, 6);
  // The initial document's rhythmic content stays, this one's follows.
  ASSERT_EQ(r.rhythmicContentList.size(), 2u);
  // The stored number 1 reads as not rhythmic and 0 as rhythmic.
  EXPECT_EQ(r.rhythmicContentList[0].rhythmicContent, eNotRhythmic);
  EXPECT_EQ(r.rhythmicContentList[1].rhythmicContent, eRhythmic);
  EXPECT_EQ(Read(R"({"duration":8,"initial":{"duration":4}})").version, 2u);
}

TEST(ResultJsonReader, SecondLayout) {
  const auto read = [](int beatsPerBar, const char* beats) {
    return CMetroResult::CreateMetroResultWithJSONDictionaryInternal(nlohmann::json::parse(
        R"({"track":{"duration":10,"time_signTimes":)" + std::to_string(beatsPerBar) +
        R"(,"offset_seconds":0.25},"beats":)" + beats + "}"));
  };
  const char* beats = R"([{"start":0},{"start":0.5},{"start":1}])";
  for (const auto& [n, code] : std::vector<std::pair<int, MetroSignature>>{
           {2, eMetroSign2_4}, {6, eMetroSign6_8}, {8, eMetroSign1_4}, {12, eMetroSign12_8}, {13, eMetroSign1_4}}) {
    const CMetroResult r = read(n, beats);
    ASSERT_FALSE(r.signTimeList.empty()) << n;
    EXPECT_EQ(r.signTimeList.back().signature, code) << n;
  }
  const CMetroResult r = read(4, beats);
  EXPECT_EQ(r.duration, 10);
  // offset_seconds is added to each start, so 0.5 becomes 0.75; the gaps, and with them the tempo,
  // stay the same.
  EXPECT_EQ(Times(r.beatList), (std::vector<double>{0.25, 0.75, 1.25}));
  ASSERT_EQ(r.tempoList.size(), 1u);
  EXPECT_DOUBLE_EQ(r.tempoList[0].tempo, 120);
  EXPECT_EQ(read(4, R"([{"start":0}])").duration, 0);
}

TEST(ResultJsonReader, WrittenResultsReadBackToTheSameDocument) {
  for (const char* name : {"rich", "eight-beats", "no-beats"}) {
    CMetroResult r = *ScriptedResult(name);
    // Rhythmic content of an initial result is kept and the document's own is
    // appended after it, so a result whose initial result holds some reads
    // back with both (InitialResultAndRecordingContext).
    if (r.InitialResult()) r.InitialResult()->rhythmicContentList.clear();
    // Text is compared with text because writing can derive lists that the result itself does not
    // hold. Reading stores them, so the two objects could differ although both give the same
    // document.
    const std::string first = Write(r);
    const std::string second = Write(Read(first));
    EXPECT_EQ(second, first) << name;
  }
}

TEST(ResultJsonReader, HostileTextGivesNothingOrDefaults) {
  EXPECT_FALSE(ParseResultJson(std::string(300, '[') + std::string(300, ']')).has_value());
  EXPECT_TRUE(ParseResultJson(std::string(200, '[') + std::string(200, ']')).has_value());
  EXPECT_FALSE(ParseResultJson("{\"duration\":").has_value());
  EXPECT_FALSE(ParseResultJson("").has_value());
  // Brackets inside strings do not count as nesting.
  EXPECT_TRUE(ParseResultJson("{\"x\":\"" + std::string(1000, '[') + "\\\"\"}").has_value());
  // Deep "initial" chains read, up to a bound, without running out of stack.
  std::string chain;
  // Each round opens one object, and the {} in the middle makes 121 levels. That stays below
  // kMaxJsonNesting, so the text parses and the reader has to cope with the depth itself.
  for (int i = 0; i < 120; ++i) chain += R"({"duration":1,"initial":)";
  chain += "{}" + std::string(120, '}');
  EXPECT_EQ(Read(chain).duration, 1);
  // Wrong kinds everywhere.
  const CMetroResult r = Read(
      R"({"duration":4,"Onsets":"x","Tempo":[{"t":[],"tempo":{}}],"hints":[1],"Melody":[{"melody":3}],)"
      R"("Scale":[{"scale":{"root":"C","type":"major"}}],"BassLine":[{"bassline":{"nr":"7","enh":"flat"}}]})");
  // An element that is an object can survive with values of the wrong kind: the tempo node stays,
  // its {} read as 0. The melody is a number and the scale root a text where objects belong, so
  // those are skipped. The bass number given as text converts to 7.
  EXPECT_TRUE(r.onsetList.empty());
  ASSERT_EQ(r.tempoList.size(), 1u);
  EXPECT_EQ(r.tempoList[0].tempo, 0);
  EXPECT_TRUE(r.melodyList.empty());
  EXPECT_TRUE(r.scaleList.empty());
  ASSERT_EQ(r.bassLineList.size(), 1u);
  EXPECT_EQ(r.bassLineList[0].note, CNote(7, eEnhFlat));
}

TEST(ResultJsonReader, HintsReadBack) {
  // Elements without t, signature or duration are dropped, and beat hints and lock ranges come out
  // sorted by time. An is_downbeat of 1 becomes beat position 0, and 0 becomes -1.
  const CMetroResult r = Read(
      R"({"duration":4,"hints":{"TimedHintList":[{"t":2,"is_downbeat":1},{"t":1,"is_downbeat":0},{"is_downbeat":1}],)"
      R"("THGList":[0,1],"time_signatures":[{"t":0,"signature":"3/4"},{"t":1}],)"
      R"("LockRangeHintList":[{"t":3,"duration":1},{"t":1,"duration":0.5},{"t":2}]}})");
  ASSERT_EQ(r.hints.beatHints.size(), 2u);
  EXPECT_EQ(r.hints.beatHints[0].time, 1);
  EXPECT_EQ(r.hints.beatHints[0].beatPosition, -1);
  EXPECT_EQ(r.hints.beatHints[1].beatPosition, 0);
  EXPECT_EQ(r.hints.groupStarts, (std::vector<std::int32_t>{0, 1}));
  ASSERT_EQ(r.hints.timeSignatureHints.size(), 1u);
  EXPECT_EQ(r.hints.timeSignatureHints[0].signature, eMetroSign3_4);
  ASSERT_EQ(r.hints.lockRangeHints.size(), 2u);
  EXPECT_EQ(r.hints.lockRangeHints[0].start, 1);
  // Groups are read only with beat hints.
  EXPECT_TRUE(Read(R"({"duration":4,"hints":{"THGList":[0]}})").hints.groupStarts.empty());
}

}  // namespace
