/*
 * Checks the JSON text that CMetroResult writes: exact bytes for the empty result, the order of
 * members, and values after parsing the text back with nlohmann::json. Document and BeatsDocument
 * run the two writers on a stream set to the serialization precision, and the tests examine the
 * text they return. The last test fills results with seeded random values, some of them not
 * finite, and uses ExpectNumber and ExpectNodes to compare what was written with the source values
 * rounded to 14 digits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "kit/result_model/metro_result.h"

namespace {

using nlohmann::json;

// metaData goes into the document as JSON text, not as a string to be quoted: a caller that wants
// a string passes the quotes along, and an object works as well. An empty text leaves the MetaData
// member out.
std::string Document(const CMetroResult& result, const std::string& metaData = "", bool omitBookkeeping = false) {
  std::ostringstream os;
  os.precision(CMetroResult::SerializationPrecision);
  result.AppendJsonString(os, metaData, omitBookkeeping);
  return os.str();
}

// With flags on, each beat carries is_downbeat and db_time is left out; with flags off it is the
// other way round. Here an empty metaData still writes its member.
std::string BeatsDocument(const CMetroResult& result, const std::string& metaData, bool flags, bool onsets) {
  std::ostringstream os;
  os.precision(CMetroResult::SerializationPrecision);
  result.AppendBeatsJsonString(os, metaData, flags, onsets);
  return os.str();
}

// Parses with ordered_json because plain nlohmann::json sorts its keys, which would hide the order
// the writer used.
std::vector<std::string> Keys(const std::string& document) {
  std::vector<std::string> keys;
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(document);
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  return keys;
}

TEST(ResultJson, EmptyResultByteForByte) {
  // Empty lists, nested results and MusicWasDetected leave no member at all. The end of 1e12 has
  // 13 digits and appears in plain form only because the precision is high enough; the stream
  // default of six digits would print it as 1e+12.
  EXPECT_EQ(Document(CMetroResult::EMPTY),
            R"({"version":2,"offset":0,"duration":0,"db_time":-1,"relevant_start_time":0,)"
            R"("relevant_end_time":1000000000000,"mtr_end":0,"creationTime":0,"modificationTime":0,"savedTime":0,)"
            R"("MusicDetectionWasPerformed":0,"ArrangeTapsWereUsedInAnalysis":0,)"
            R"("ResultWasCreatedFromKadroTempoMap":0,"ResultWasCreatedFromKadroArrange":0,"UserEdited":0,)"
            R"("IsDirty":0,"snapToTransients":0})");
  // Leaving out the bookkeeping removes the three times and the flag members, but snapToTransients
  // stays.
  EXPECT_EQ(Document(CMetroResult::EMPTY, "", true),
            R"({"version":2,"offset":0,"duration":0,"db_time":-1,"relevant_start_time":0,)"
            R"("relevant_end_time":1000000000000,"mtr_end":0,"snapToTransients":0})");
}

TEST(ResultJson, FlagMembers) {
  CMetroResult result(1, false);
  result.flags = CMetroResult::kMusicWasDetected | CMetroResult::kIsDirty | CMetroResult::kCreatedFromTempoMap;
  json doc = json::parse(Document(result));
  EXPECT_FALSE(doc.contains("MusicWasDetected"));  // only with detection performed
  EXPECT_EQ(doc["IsDirty"], 1);
  EXPECT_EQ(doc["ResultWasCreatedFromKadroTempoMap"], 1);
  EXPECT_EQ(doc["UserEdited"], 0);

  // The detected bit was set before; adding the performed bit is what makes its member appear,
  // directly after MusicDetectionWasPerformed.
  result.flags |= CMetroResult::kMusicDetectionWasPerformed;
  result.snapToTransients = 1;
  const std::vector<std::string> keys = Keys(Document(result));
  const auto at = std::find(keys.begin(), keys.end(), "MusicDetectionWasPerformed");
  ASSERT_NE(at, keys.end());
  EXPECT_EQ(*std::next(at), "MusicWasDetected");
  EXPECT_EQ(json::parse(Document(result))["MusicWasDetected"], 1);
  EXPECT_EQ(json::parse(Document(result))["snapToTransients"], 1);
}

TEST(ResultJson, MembersInOrderAndDerivedLists) {
  // Members such as SignKeys, Scale and Swing are expected although no line here fills them: they
  // come with a result built with true. The calls below add the rest, so that the key list covers
  // the whole document from version to MetaData.
  CMetroResult full(8, true);
  full.flags = CMetroResult::kMusicDetectionWasPerformed;
  full.downbeatPosition = 0;
  full.CreateBeatsFromTempoCurve(false);
  full.onsetList.emplace_back(0.1, -1, 0.9);
  full.AddMusicalContent(0, eMusicalContentClass1, -1);
  full.AddMelodyNote(1, {CNote(60, eEnhNatural), 0.5}, -1);
  full.AddPitchEditNote(1, {CNote(62, eEnhNatural), 0.5}, -1);
  full.AddBassNote(1, CNote(36, eEnhNatural), -1);
  full.hints.AddBeatHint(1, 0, false);
  full.beatCorrectionList.emplace_back(2, -1, 1);
  full.AddAudioRMS(0, -20, -1);
  full.AddAudioPeak(0, -3, -1);
  full.AddRhythmicContent(0, eRhythmic, -1);
  full.SetRecordingContext(&CMetroResult::EMPTY);
  full.MakeInitialResult();
  EXPECT_EQ(Keys(Document(full, R"("bWV0YQ==")")),
            (std::vector<std::string>{
                "version", "initial", "rec_ctx", "offset", "duration", "db_time", "relevant_start_time",
                "relevant_end_time", "mtr_end", "creationTime", "modificationTime", "savedTime",
                "MusicDetectionWasPerformed", "MusicWasDetected", "ArrangeTapsWereUsedInAnalysis",
                "ResultWasCreatedFromKadroTempoMap", "ResultWasCreatedFromKadroArrange", "UserEdited", "IsDirty",
                "snapToTransients", "beats", "Onsets", "Tempo", "time_signatures", "SignKeys", "ChordsV1",
                "ChordsFromSaliencesV1", "ChordCandidatesV1", "MusicalContent", "Melody", "PitchEditNotes",
                "BassLine", "Scale", "Tuning", "Swing", "hints", "BeatCorrections", "AudioRMSList",
                "AudioPeakList", "RhythmicContentList", "MetaData"}));

  // Tempo without beats writes beats from it (anchor 0 for a downbeat of -1),
  // beats without tempo a tempo node per beat.
  CMetroResult tempo_only(2.0, false);
  // At 120 the beats fall at 0, 0.5, 1.0 and 1.5. The next would be at 2.0, the duration itself,
  // and is not written.
  tempo_only.tempoList = {{0, -1, 120}};
  json doc = json::parse(Document(tempo_only));
  ASSERT_EQ(doc["beats"].size(), 4u);
  EXPECT_EQ(doc["beats"][3]["t"], 1.5);
  EXPECT_TRUE(tempo_only.beatList.empty());  // the result itself is not changed
  CMetroResult beats_only(3.0, false);
  // The three beats give nodes at 0, 0.5 and 1.0, and the last gap of 0.5 s is repeated to 1.5,
  // 2.0 and 2.5, which makes six. Equal tempos are not merged here, unlike when a document is
  // read.
  beats_only.beatList = {MetroBeat(0, -1, 1), MetroBeat(0.5, -1, 1), MetroBeat(1.0, -1, 1)};
  doc = json::parse(Document(beats_only));
  ASSERT_EQ(doc["Tempo"].size(), 6u);  // on each beat, then carried to 3.0
  EXPECT_EQ(doc["Tempo"][5]["t"], 2.5);
  EXPECT_EQ(doc["Tempo"][5]["tempo"], 120);
  // A derived list with nothing in it is still written.
  CMetroResult no_room(-1, false);
  // A duration of -1 leaves no place for a beat. The derived list is then an empty array, whereas
  // a stored list that is empty, with nothing to derive it from, has no member.
  no_room.tempoList = {{0, -1, 120}};
  no_room.downbeatPosition = 0;
  const json empty_derived = json::parse(Document(no_room));
  ASSERT_TRUE(empty_derived.contains("beats"));
  EXPECT_EQ(empty_derived.at("beats"), json::array());
}

TEST(ResultJson, HintsMemberOnlyWithHintsItCanHold) {
  // Global tempo hints or group starts alone do not bring the member into the document. For group
  // starts this agrees with the reader, which takes them only together with beat hints. The
  // lambdas capture nothing, as they must to convert to the plain function pointer fill, and each
  // case starts from a fresh result so that hints do not add up.
  const struct {
    const char* what;
    void (*fill)(CMetroAnalyzerHints&);
    bool written;
  } cases[] = {
      {"none", [](CMetroAnalyzerHints&) {}, false},
      {"global tempo hints only", [](CMetroAnalyzerHints& h) { h.CreateGlobalTempoHintsFromFileLength(8, 4); }, false},
      {"group starts only", [](CMetroAnalyzerHints& h) { h.groupStarts = {0}; }, false},
      {"a tempo hint", [](CMetroAnalyzerHints& h) { h.AddTempoHint(1, 100); }, true},
      {"a downbeat hint", [](CMetroAnalyzerHints& h) { h.downbeatHint = 2; }, true},
      {"a lock range", [](CMetroAnalyzerHints& h) { h.AddLockRangeHint(1, 2); }, true},
      {"a signature hint", [](CMetroAnalyzerHints& h) { h.SetSingleSignatureHint(eMetroSign3_4); }, true},
  };
  for (const auto& c : cases) {
    CMetroResult result(1, false);
    c.fill(result.hints);
    EXPECT_EQ(json::parse(Document(result)).contains("hints"), c.written) << c.what;
  }
}

TEST(ResultJson, NestedDocumentsKeepTheirBookkeepingAndNoMetaData) {
  CMetroResult result(4, false);
  // The time has to be set before MakeInitialResult, because the nested document is expected to
  // carry it. It needs 11 significant digits, so it also shows that the precision reaches the
  // nested writer.
  result.creationTime = 1700000000.5;
  result.MakeInitialResult();
  CMetroResult context(9, false);
  result.SetRecordingContext(&context);
  // Both the metadata and the request to omit bookkeeping apply to the outermost document only.
  const json doc = json::parse(Document(result, R"({"k":[1,2]})", true));
  EXPECT_FALSE(doc.contains("creationTime"));
  EXPECT_EQ(doc["MetaData"], json::parse(R"({"k":[1,2]})"));
  for (const char* nested : {"initial", "rec_ctx"}) {
    ASSERT_TRUE(doc.contains(nested)) << nested;
    EXPECT_TRUE(doc[nested].contains("creationTime")) << nested;
    EXPECT_TRUE(doc[nested].contains("IsDirty")) << nested;
    EXPECT_FALSE(doc[nested].contains("MetaData")) << nested;
  }
  EXPECT_EQ(doc["initial"]["creationTime"], 1700000000.5);
  EXPECT_EQ(doc["rec_ctx"]["duration"], 9);
}

TEST(ResultJson, BeatsOnlyDocument) {
  // Beats every 0.5 s, downbeat 1.0, 4/4 then 3/4 from 5.0.
  CMetroResult result(10, false);
  // Beats run from 0 to 7.5. Counting from the downbeat at 1.0, a 4/4 bar lasts 2 s and gives 1.0
  // and 3.0; at 5.0 the 3/4 node starts a new bar, and bars of 1.5 s give 5.0 and 6.5. The next
  // would be 8.0, past the last beat. The beats at 0 and 0.5 come before the downbeat and stay
  // unflagged.
  for (int i = 0; i < 16; ++i) result.beatList.emplace_back(0.5 * i, 0.25, 1);
  result.downbeatPosition = 1.0;
  result.signTimeList = {{0, -1, eMetroSign4_4}, {5.0, -1, eMetroSign3_4}};
  result.onsetList.emplace_back(0.2, -1, 0.5);

  const json flagged = json::parse(BeatsDocument(result, R"("m")", true, true));
  std::vector<double> downbeats;
  for (const json& beat : flagged["beats"]) {
    // The four members are t, conf, onset and is_downbeat.
    ASSERT_EQ(beat.size(), 4u);
    if (beat["is_downbeat"].get<bool>()) downbeats.push_back(beat["t"]);
  }
  EXPECT_EQ(downbeats, (std::vector<double>{1.0, 3.0, 5.0, 6.5}));
  EXPECT_FALSE(flagged.contains("db_time"));
  EXPECT_EQ(flagged["metadata"], "m");
  EXPECT_EQ(flagged["Onsets"].size(), 1u);
  EXPECT_EQ(Keys(BeatsDocument(result, R"("m")", true, true)),
            (std::vector<std::string>{"offset", "duration", "metadata", "relevant_start_time", "relevant_end_time",
                                      "beats", "time_signatures", "Onsets"}));

  // Without flags: plain beat nodes and the downbeat time; an empty metadata
  // text is written as "" so the document stays valid.
  const std::string plain = BeatsDocument(result, "", false, false);
  // Searches the raw text, since parsing would lose the order of the members and the exact form of
  // the empty metadata.
  EXPECT_NE(plain.find(R"("db_time":1,"metadata":"","relevant_start_time":0)"), std::string::npos) << plain;
  const json doc = json::parse(plain);
  EXPECT_FALSE(doc["beats"][0].contains("is_downbeat"));
  EXPECT_FALSE(doc.contains("Onsets"));

  // No signature node: no bar, no downbeat.
  result.signTimeList.clear();
  // downbeatPosition is still 1.0 here, yet without a signature there is no bar length to count
  // with, so even the beat at 1.0 is not flagged.
  const json unbarred = json::parse(BeatsDocument(result, "", true, false));
  for (const json& beat : unbarred["beats"]) {
    EXPECT_FALSE(beat["is_downbeat"].get<bool>());
  }
}

// Every number of a written document reads as printf's %.14g of its value;
// values that are not finite read as null.
void ExpectNumber(const json& written, double value, const std::string& where) {
  // JSON has no notation for NaN or infinity, which is why null stands in for them.
  if (!std::isfinite(value)) {
    EXPECT_TRUE(written.is_null()) << where;
    return;
  }
  // Fourteen digits do not restore every double, so comparing with value itself would fail:
  // 123456789.123456789 is written as 123456789.12346. Formatting and reading back the expected
  // value applies the same rounding to both sides.
  char text[64];
  std::snprintf(text, sizeof text, "%.14g", value);
  ASSERT_TRUE(written.is_number()) << where;
  EXPECT_EQ(written.get<double>(), std::strtod(text, nullptr)) << where << " " << text;
}

template <class List, class Payload>
void ExpectNodes(const json& doc, const char* key, const List& list, Payload payload) {
  // An empty list has no member to compare. For the others, the size check comes before the loop
  // so that the indexing stays in range. payload receives the JSON node, its source node and a
  // path for messages, and checks what goes beyond t and conf.
  if (list.empty()) return;
  ASSERT_TRUE(doc.contains(key)) << key;
  ASSERT_EQ(doc[key].size(), list.size()) << key;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string where = std::string(key) + "[" + std::to_string(i) + "]";
    ExpectNumber(doc[key][i]["t"], list[i].time, where + ".t");
    ExpectNumber(doc[key][i]["conf"], list[i].confidence, where + ".conf");
    payload(doc[key][i], list[i], where);
  }
}

TEST(ResultJson, RandomResultsWriteValidDocuments) {
  // The fixed seed makes a failing round repeat from run to run with the same build. An added or
  // removed draw shifts all the values after it.
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> unit(0, 1);
  const double inf = std::numeric_limits<double>::infinity();
  const double specials[] = {0.0, -0.0, 1e14, 1e-300, 123456789.123456789, std::nan(""), inf, -inf, -1, 1e12};
  // About one draw in ten is a special value. Four in ten have a magnitude anywhere from about
  // 2^-100 to 2^98, which forces exponents into the text, and the remaining half lie between 0 and
  // 1000 with at most three decimals.
  auto number = [&]() -> double {
    const double pick = unit(rng);
    if (pick < 0.1) return specials[rng() % std::size(specials)];
    if (pick < 0.5) return std::ldexp(unit(rng) - 0.5, static_cast<int>(rng() % 200) - 100);
    return std::round(unit(rng) * 1e6) / 1e3;
  };
  auto count = [&] { return static_cast<int>(rng() % 6); };

  for (int round = 0; round < 200; ++round) {
    // Beats and tempo both present: derived lists have their own tests, and a
    // random tempo could make them walk to their bound.
    CMetroResult r(number(), unit(rng) < 0.5);
    r.offset = number();
    r.downbeatPosition = number();
    r.relevantStartTime = number();
    r.relevantEndTime = number();
    r.mtrEndAtRecordingTime = number();
    r.creationTime = number();
    r.flags = static_cast<std::uint32_t>(rng());
    r.snapToTransients = static_cast<std::uint8_t>(rng());
    // The + 1 here and for the tempo list keeps both from being empty, which is what stops the
    // writer from deriving one from the other.
    for (int i = count() + 1; i > 0; --i) r.beatList.emplace_back(number(), number(), number());
    for (int i = count(); i > 0; --i) r.onsetList.emplace_back(number(), number(), number());
    for (int i = count() + 1; i > 0; --i) r.tempoList.emplace_back(number(), number(), number());
    for (int i = count(); i > 0; --i) {
      // Codes run from 0 to 39, so some have no signature text of their own. The chords,
      // candidates and notes below go past their usual ranges in the same way.
      r.signTimeList.emplace_back(number(), number(), static_cast<MetroSignature>(rng() % 40));
    }
    for (int i = count(); i > 0; --i) {
      CHarmAnlsChordForMetro chord;
      chord.root = static_cast<int>(rng() % 14) - 2;
      chord.bass = static_cast<int>(rng() % 16);
      chord.intervals = CSemitones(static_cast<std::uint32_t>(rng()));
      r.chordList.emplace_back(number(), number(), chord);
    }
    for (int i = count(); i > 0; --i) {
      std::vector<CMetroChordCandidate> candidates;
      for (int k = count(); k > 0; --k) {
        candidates.emplace_back(static_cast<int>(rng() % 30) - 5, static_cast<int>(rng() % 30) - 12,
                                static_cast<int>(rng() % 30) - 5, number());
      }
      r.chordCandidatesList.emplace_back(number(), number(), candidates);
    }
    for (int i = count(); i > 0; --i) {
      r.melodyList.emplace_back(number(), number(),
                                CNoteWithLength{CNote(static_cast<long>(rng() % 140) - 10, static_cast<TEnh>(rng() % 9)),
                                                number()});
    }
    for (int i = count(); i > 0; --i) r.tuningList.emplace_back(number(), number(), number());
    for (int i = count(); i > 0; --i) r.audioPeakList.emplace_back(number(), number(), number());
    for (int i = count(); i > 0; --i) r.hints.AddBeatHint(number(), number(), false);
    for (int i = count(); i > 0; --i) r.hints.AddLockRangeHint(number(), number());

    const std::string text = Document(r, "", unit(rng) < 0.3);
    json doc;
    // A bare nan or inf in the text would make the parser throw, so this step alone already covers
    // the values that are not finite; the text is printed to show where.
    ASSERT_NO_THROW(doc = json::parse(text)) << text;
    ExpectNumber(doc["offset"], r.offset, "offset");
    ExpectNumber(doc["duration"], r.duration, "duration");
    ExpectNumber(doc["db_time"], r.downbeatPosition, "db_time");
    ExpectNumber(doc["relevant_end_time"], r.relevantEndTime, "relevant_end_time");
    // This member is a byte: streamed as it is, it would come out as a character, so the
    // comparison also shows that it was written as a number.
    EXPECT_EQ(doc["snapToTransients"], r.snapToTransients);
    const auto none = [](const json&, const auto&, const std::string&) {};
    ExpectNodes(doc, "beats", r.beatList, [](const json& j, const MetroBeat& n, const std::string& w) {
      ExpectNumber(j["onset"], n.onsetWeight, w + ".onset");
    });
    ExpectNodes(doc, "Onsets", r.onsetList, none);
    ExpectNodes(doc, "Tempo", r.tempoList, [](const json& j, const MetroTempoNode& n, const std::string& w) {
      ExpectNumber(j["tempo"], n.tempo, w + ".tempo");
    });
    ExpectNodes(doc, "time_signatures", r.signTimeList,
                [](const json& j, const MetroSignTimeNode& n, const std::string& w) {
                  // The document holds the signature as text, so it is turned back into a code
                  // first. Codes 2 to 25 must survive the trip; others, such as 0 or 30, come back
                  // as 4/4.
                  EXPECT_EQ(SignTimeFromString(j["signature"].get<std::string>().c_str()),
                            n.signature >= 2 && n.signature <= 25 ? n.signature : eMetroSign4_4)
                      << w;
                });
    ExpectNodes(doc, "ChordsV1", r.chordList, none);
    ExpectNodes(doc, "ChordCandidatesV1", r.chordCandidatesList,
                [](const json& j, const MetroChordCandidatesNode& n, const std::string& w) {
                  // The sizes must agree even when candidates have roots or types out of range:
                  // they are written, not filtered.
                  ASSERT_EQ(j["chordCandidates"].size(), n.candidates.size()) << w;
                  for (std::size_t k = 0; k < n.candidates.size(); ++k) {
                    ExpectNumber(j["chordCandidates"][k]["dConfidence"], n.candidates[k].confidence, w);
                  }
                });
    ExpectNodes(doc, "Melody", r.melodyList, [](const json& j, const MetroMelodyNode& n, const std::string& w) {
      ExpectNumber(j["melody"]["length"], n.note.length, w + ".length");
      EXPECT_EQ(j["melody"]["note"]["nr"], n.note.note.Number()) << w;
    });
    ExpectNodes(doc, "Tuning", r.tuningList, [](const json& j, const MetroTuningNode& n, const std::string& w) {
      ExpectNumber(j["tuning"], n.tuning, w + ".tuning");
    });
    ExpectNodes(doc, "AudioPeakList", r.audioPeakList,
                [](const json& j, const MetroAudioPeakNode& n, const std::string& w) {
                  ExpectNumber(j["audioPeak"], n.level, w + ".audioPeak");
                });
    // The comparison uses the hints the result actually holds, not the number of AddBeatHint
    // calls, so it does not depend on how that method orders or keeps them.
    if (!r.hints.beatHints.empty()) {
      ASSERT_EQ(doc["hints"]["TimedHintList"].size(), r.hints.beatHints.size());
      for (std::size_t i = 0; i < r.hints.beatHints.size(); ++i) {
        ExpectNumber(doc["hints"]["TimedHintList"][i]["t"], r.hints.beatHints[i].time, "hint");
      }
    }
  }
}

}  // namespace
