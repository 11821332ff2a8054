/*
 * Pins down the exact text written for metro nodes, numbers and strings, and the values behind the
 * sentinels, signatures and chord candidates. The node cases run through one helper that writes
 * into a string stream at 14 digits; the result is compared character by character and then handed
 * to nlohmann::json as an independent reader. Numbers are held against snprintf instead, and
 * escaped strings against what a parse gives back. The tests share no state, so their order does
 * not matter.
 */
#include "kit/result_model/metro_nodes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "kit/result_model/metro_json.h"

namespace {

std::string NodeJson(const MetroInfo& node) {
  std::ostringstream os;
  // A fresh stream prints six digits; the time of an undefined node would then come out as
  // -1.79769e+308 instead of the expected -1.7976931348623e+308.
  os.precision(14);
  AppendNodeJsonString(node, os);
  return os.str();
}

TEST(MetroNodes, NodeJsonOfEveryKind) {
  // The bass is left unset on purpose: the expected text shows that an untouched bass is written
  // as nr 15 with an undefined enharmonic.
  CHarmAnlsChordForMetro c_major;
  c_major.root = 0;
  c_major.rootEnh = eEnhNatural;
  c_major.intervals = {0, 4, 7};
  const std::string c_major_json =
      R"({"root":{"nr":0,"enh":"natural"},"bass":{"nr":15,"enh":"undefined"},"intervals":[0,4,7]})";
  const std::string undef_chord_json =
      R"({"root":{"nr":-1,"enh":"undefined"},"bass":{"nr":15,"enh":"undefined"},"intervals":[]})";

  // The arguments run time, confidence, level, name, id, while the JSON puts id before level, so
  // the 0 and the 3 here must come out as "id":3,"level":0.
  auto parent = std::make_shared<MetroSegmentNode>(0, -1, 0, "Verse \"A\"", 3);
  parent->children.push_back(std::make_shared<MetroSegmentNode>(1.5, 0.5, 1, "sub", 4));

  const struct {
    const char* what;
    std::string json;
    std::string expected;
  } cases[] = {
      {"beat", NodeJson(MetroBeat(1.5, -1, 0.25)), R"({"t":1.5,"conf":-1,"onset":0.25})"},
      {"tempo", NodeJson(MetroTempoNode(0, 0.8, 120)), R"({"t":0,"conf":0.8,"tempo":120})"},
      {"signature", NodeJson(MetroSignTimeNode(2, -1, eMetroSign6_8)), R"({"t":2,"conf":-1,"signature":"6/8"})"},
      {"signature 0", NodeJson(MetroSignTimeNode(2, -1, eMetroSignUndef)),
       R"({"t":2,"conf":-1,"signature":"Undefined"})"},
      {"signature 1", NodeJson(MetroSignTimeNode(2, -1, eMetroSign1_1)),
       R"({"t":2,"conf":-1,"signature":"Undefined"})"},
      {"key", NodeJson(MetroSignKeyNode(0, -1, CSignKeyHeavy(CScaleHeavy(CNote(9, eEnhNatural), eScaleMinor)))),
       R"({"t":0,"conf":-1,"signKey":{"root":{"nr":9,"enh":"natural"},"type":"minor"}})"},
      {"chord", NodeJson(MetroChordNode(4, 0.5, c_major)), R"({"t":4,"conf":0.5,"chord":)" + c_major_json + "}"},
      {"no candidates", NodeJson(MetroChordCandidatesNode(1, -1, {})), R"({"t":1,"conf":-1,"chordCandidates":[]})"},
      // Root -1 writes the undefined chord; code 1 on root 2 with bass 6 is D minor over F#.
      {"candidates", NodeJson(MetroChordCandidatesNode(1, -1, {{-1, 0, -1, 0.5}, {2, 1, 6, 0.25}})),
       R"({"t":1,"conf":-1,"chordCandidates":[{"chord":)" + undef_chord_json +
           R"(,"dConfidence":0.5},{"chord":{"root":{"nr":2,"enh":"natural"},"bass":{"nr":6,"enh":"sharp"},)"
           R"("intervals":[0,3,7]},"dConfidence":0.25}]})"},
      {"musical content", NodeJson(MetroMusicalContentNode(0, -1, eMusicalContentClass2)),
       R"({"t":0,"conf":-1,"musicalContent":2})"},
      {"rhythmic content", NodeJson(MetroRhythmicContentNode(0, -1, eNotRhythmic)),
       R"({"t":0,"conf":-1,"rhythmicContent":1})"},
      // The one blank of the format: after the comma before "length".
      {"melody", NodeJson(MetroMelodyNode(3, -1, CNoteWithLength{CNote(61, eEnhFlat), 0.5})),
       R"({"t":3,"conf":-1,"melody":{"note":{"name":"Db4","nr":61,"enh":"flat"}, "length":0.5}})"},
      {"bass line", NodeJson(MetroBassLineNode(3, -1, CNote(40, eEnhNatural))),
       R"({"t":3,"conf":-1,"bassline":{"name":"E2","nr":40,"enh":"natural"}})"},
      {"scale", NodeJson(MetroScaleNode(0, -1, CScaleHeavy())),
       R"({"t":0,"conf":-1,"scale":{"root":{"nr":0,"enh":"natural"},"type":"major"}})"},
      {"tuning", NodeJson(MetroTuningNode::Default), R"({"t":0,"conf":-1,"tuning":440})"},
      {"swing", NodeJson(MetroSwingNode(1, -1, 0.66)), R"({"t":1,"conf":-1,"swing":0.66})"},
      {"rms", NodeJson(MetroAudioRMSNode(1, -1, -12.5)), R"({"t":1,"conf":-1,"audioRMS":-12.5})"},
      {"peak", NodeJson(MetroAudioPeakNode(1, -1, -0.1)), R"({"t":1,"conf":-1,"audioPeak":-0.1})"},
      // Names are escaped; children are whole nodes.
      {"segment", NodeJson(*parent),
       R"({"t":0,"conf":-1,"segment":{"id":3,"level":0,"name":"Verse \"A\"","children":[)"
       R"({"t":1.5,"conf":0.5,"segment":{"id":4,"level":1,"name":"sub","children":[]}}]}})"},
      {"undefined segment", NodeJson(MetroSegmentNode::Undef),
       R"({"t":-1.7976931348623e+308,"conf":-1,"segment":{"id":-1,"level":-1,"name":"none","children":[]}})"},
      {"undefined melody", NodeJson(MetroMelodyNode::Undef),
       R"({"t":-1.7976931348623e+308,"conf":-1,"melody":{"note":{"name":"","nr":-1,"enh":"undefined"}, "length":0}})"},
  };
  for (const auto& c : cases) {
    // Comparing text rather than parsed values also fixes key order and blanks, which a JSON
    // parser would ignore.
    EXPECT_EQ(c.json, c.expected) << c.what;
    // Guards the expected strings themselves: a typing slip copied into both sides would pass the
    // comparison but not the parser.
    EXPECT_TRUE(nlohmann::json::accept(c.json)) << c.what;
  }
}

TEST(MetroNodes, SignatureTexts) {
  // Casting each value from 0 to 255 also covers numbers that name no signature, so the fallback
  // text is tested along with the real ones.
  for (int value = 0; value < 256; ++value) {
    const auto signature = static_cast<MetroSignature>(value);
    const std::string text = MetroSignatureString(signature);
    if (value >= 2 && value <= 25) {
      // For 2 to 25, text and value must convert both ways without loss, and the text must agree
      // with the separate beats and denominator functions.
      EXPECT_EQ(SignTimeFromString(text.c_str()), signature) << text;
      EXPECT_EQ(text, std::to_string(MetroSignatureBeatsPerBar(signature)) + "/" +
                          std::to_string(MetroSignatureDenominator(signature)));
    } else {
      // 0, 1 and the rest print "Undefined", which reads back as 4/4.
      EXPECT_EQ(text, "Undefined") << value;
      // The round trip therefore loses information here: eMetroSign1_1 is written as "Undefined"
      // and comes back as 4/4.
      EXPECT_EQ(SignTimeFromString(text.c_str()), eMetroSign4_4);
    }
  }
  // The whole string has to match: "6/8x" gives 4/4, not 6/8. Empty and null input take the same
  // fallback.
  for (const char* other : {"", "4/4 ", "6/8x", "three-four", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(SignTimeFromString(other), eMetroSign4_4);
  }
  EXPECT_EQ(SignTimeFromString("12/8"), eMetroSign12_8);
  // Although 1/1 has no text of its own, its beat count and denominator are still 1 and 1; the
  // undefined signature counts four beats.
  EXPECT_EQ(MetroSignatureBeatsPerBar(eMetroSign1_1), 1);
  EXPECT_EQ(MetroSignatureDenominator(eMetroSign1_1), 1);
  EXPECT_EQ(MetroSignatureBeatsPerBar(eMetroSignUndef), 4);

  std::ostringstream content;
  content << eRhythmic << ' ' << eNotRhythmic << ' ' << eRhythmicContentUndef << ' '
          << static_cast<MetroRhythmicContent>(7);
  // The value 7 lies outside the named constants and must print like the undefined one.
  EXPECT_EQ(content.str(), "Rhythmic NotRhythmic Undefined Undefined");
}

TEST(MetroNodes, CandidateCopiesHoldPitchClasses) {
  // Construction stores the numbers untouched; reduction to pitch classes happens on copying, so
  // the original and its copy can differ.
  const CMetroChordCandidate raw(13, 7, -5, 0.5);
  EXPECT_EQ(raw.root, 13);  // as given
  const CMetroChordCandidate copy = raw;
  // 13 wraps to 13 - 12 = 1, whereas a negative number is not wrapped but becomes -1, the mark for
  // none. The chord type passes through unchanged.
  EXPECT_EQ(copy.root, 1);
  EXPECT_EQ(copy.bass, -1);
  EXPECT_EQ(copy.chordType, 7);
  CMetroChordCandidate assigned;
  // Assignment follows the same rule as copy construction: -2 becomes -1, and 26 becomes 26 - 24 =
  // 2.
  assigned = CMetroChordCandidate(-2, 0, 26, 0.1);
  EXPECT_EQ(assigned.root, -1);
  EXPECT_EQ(assigned.bass, 2);
  const MetroChordCandidatesNode node(0, -1, {raw});
  // Putting the candidate into the node's list copies it, so the node holds 1 although raw still
  // holds 13.
  EXPECT_EQ(node.candidates[0].root, 1);

  EXPECT_EQ(ChordCandidateIntervals(-10), CSemitones({0}));
  EXPECT_EQ(ChordCandidateIntervals(6), ChordCandidateIntervals(8));
  EXPECT_EQ(ChordCandidateIntervals(11), CSemitones({0, 3, 7, 11}));
  // The codes next to valid ones are probed here: -9 and -11 surround -10, which does have an
  // interval, and 12 follows 11, the last four-note case above.
  for (int code : {-9, -1, 12, -11}) EXPECT_TRUE(ChordCandidateIntervals(code).IsEmpty()) << code;
}

TEST(MetroNodes, SentinelsAndDefaults) {
  // The lowest finite double is -max(); min() would be the smallest positive normal number. No
  // finite time sorts before this sentinel.
  const double most_negative = -std::numeric_limits<double>::max();
  EXPECT_EQ(MetroBeat::Undef.time, most_negative);
  EXPECT_EQ(MetroBeat::Undef.onsetWeight, 1.0);
  EXPECT_EQ(MetroTempoNode::Undef.tempo, 0);
  EXPECT_EQ(MetroSignTimeNode::Default44.time, 0);
  EXPECT_EQ(MetroSignTimeNode::Default44.signature, eMetroSign4_4);
  EXPECT_TRUE(MetroSignKeyNode::Undef.signKey.IsUndef());
  EXPECT_TRUE(MetroChordNode::Undef.chord.IsUndef());
  // The undefined notes differ: the bass line uses number -1 with a natural sign, the melody note
  // an undefined enharmonic.
  EXPECT_EQ(MetroBassLineNode::Undef.note, CNote(-1, eEnhNatural));
  EXPECT_EQ(MetroMelodyNode::Undef.note.note.Enh(), eEnhUndef);
  // An undefined node does not always carry a zero payload: swing is 0.5 here and the onset weight
  // above is 1, while tempo and tuning are 0.
  EXPECT_EQ(MetroSwingNode::Undef.swing, 0.5);
  EXPECT_EQ(MetroTuningNode::Undef.tuning, 0);
  EXPECT_EQ(MetroSegmentNode::Undef.name, "none");
  EXPECT_STREQ(MetroSegmentNode::_defaultSegmentName[2], "subsection");
}

TEST(MetroJson, NumbersReadAsPrintfWrites) {
  // The fixed seed repeats the same generator sequence on each run, so a failing value can be
  // reproduced.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mantissa(-10, 10);
  // The exponents reach past both ends of the double range: 10 to the -320 is subnormal, and 5
  // times 10 to the 308 overflows to infinity.
  std::uniform_int_distribution<int> exponent(-320, 308);
  // Picked for the corners of %.14g: 0.1 + 0.2 shortens to 0.3, 1e14 is the first power of ten to
  // switch to 1e+14, 99999999999999.5 rounds up into that form, and 1e-5 becomes 1e-05. Negative
  // zero must keep its sign.
  std::vector<double> values = {0.0, -0.0, 120, 0.5, -1, 1e12, 0.1 + 0.2, 1e14, 99999999999999.5, 1e-5,
                                std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()};
  for (int i = 0; i < 2000; ++i) values.push_back(mantissa(rng) * std::pow(10.0, exponent(rng)));
  for (double value : values) {
    if (!std::isfinite(value)) continue;  // past the largest double; null, below
    std::ostringstream os;
    os.precision(14);
    AppendJsonNumber(os, value);
    // The longest text at this precision, such as -1.7976931348623e+308, has 21 characters, so 64
    // leaves ample room.
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.14g", value);
    EXPECT_EQ(os.str(), expected) << value;
  }
  // JSON has no literal for NaN or infinity, so null keeps the document parseable.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::ostringstream os;
    AppendJsonNumber(os, bad);
    EXPECT_EQ(os.str(), "null");
  }
  // The stream's precision rules.
  std::ostringstream six;
  // No precision is set on this stream, so its default of six digits must apply: the writer takes
  // the digits from the stream rather than fixing 14 itself.
  AppendJsonNumber(six, 1.0 / 3);
  EXPECT_EQ(six.str(), "0.333333");
}

TEST(MetroJson, TextsAreEscapedOnlyWhereJsonNeedsIt) {
  const struct {
    // A std::string with an explicit length can hold the embedded zero of the "nul" case; a plain
    // C string would end there.
    std::string text;
    const char* expected;
  } cases[] = {
      {"Chorus 2", R"("Chorus 2")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\ttab\r\b\f", R"("line\nbreak\ttab\r\b\f")"},
      {std::string("nul\0x\x1f", 6), R"("nul\u0000x\u001f")"},
      {"Ünïcødé ♯", "\"Ünïcødé ♯\""},
  };
  for (const auto& c : cases) {
    std::ostringstream os;
    AppendJsonText(os, c.text);
    EXPECT_EQ(os.str(), c.expected);
    EXPECT_EQ(nlohmann::json::parse(os.str()).get<std::string>(), c.text);
  }
}

}  // namespace
