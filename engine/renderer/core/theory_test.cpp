/*
 * Pins the exact results of the music theory functions: key signatures, note spelling, pitch
 * classes, chord label splitting, Nashville numbers, text escaping and chord XML. Nearly every
 * test walks a table of inputs and expected values, and `std::nullopt` stands for input that
 * cannot be read. The tests share no state and may run in any order. XML blocks are compared byte
 * for byte with text built by `lines`, so indentation, element order and line feeds are part of
 * what is fixed here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tb/renderer_core.h"

namespace {

using namespace tb::renderer;
using std::nullopt;

// Sharps count up and flats count down. The expected minor keys lie three below the major key on
// the same root, and a count outside -7..7 moves by 12: G# would be 8 and becomes -4, Gbm would be
// -6 - 3 = -9 and becomes 3. Input must match exactly, so blanks, lower case and words such as
// "maj" give nullopt.
TEST(RendererKeyFifths, NamesToSignatures) {
  struct Case {
    const char* key;
    std::optional<int> fifths;
  };
  const Case cases[] = {
      {"A", 3},    {"C", 0},    {"F", -1},   {"Am", 0},   {"Ebm", -6}, {"C#", 7},     {"Gbm", 3},
      {"Dbm", 4},  {"G#", -4},  {"Fb", 4},   {"Cb", -7},  {"Abm", -7}, {"A#m", 7},    {"C#m", 4},
      {"", nullopt}, {"m", nullopt}, {"H", nullopt}, {"Cmaj", nullopt}, {"A minor", nullopt},
      {" C ", nullopt}, {"c", nullopt},
  };
  // The quotes make an empty or blank-padded key visible in a failure message.
  for (const Case& c : cases) EXPECT_EQ(key_fifths(c.key), c.fifths) << '"' << c.key << '"';
}

TEST(RendererSpelling, SlashNotesAndSungPitches) {
  struct SlashCase {
    std::optional<int> fifths;
    const char* clef;
    SlashNote note;
  };
  // Each note is a MIDI pitch and a place on the line of fifths, where C is 14 and a sharp or flat
  // adds or takes 7. Bass slashes sit on D (50, 16): four flats include Db, giving 49 and 16 - 7 =
  // 9, and four sharps include D#, giving 51 and 23. Three of either leave D natural. The alto row
  // expects the same B flat that a treble staff would get.
  const SlashCase slashes[] = {
      {-4, "bass", {49, 9}}, {4, "bass", {51, 23}}, {-3, "bass", {50, 16}}, {3, "bass", {50, 16}},
      {nullopt, "treble", {71, 19}}, {0, "treble", {71, 19}}, {-1, "treble", {70, 12}},
      {6, "treble", {71, 19}}, {7, "treble", {72, 26}}, {-7, "alto", {70, 12}},
  };
  for (const SlashCase& c : slashes) EXPECT_EQ(slash_spelling(c.fifths, c.clef), c.note) << c.clef;
  EXPECT_EQ(slash_spelling(nullopt), (SlashNote{71, 19}));

  // Pitch 61 has two spellings twelve fifths apart, Db (9) and C# (21). Two flats select the
  // first; no key at all is spelled like the key with no accidentals.
  EXPECT_EQ(melody_tpc(61, -2), 9);
  EXPECT_EQ(melody_tpc(61, nullopt), 21);
  EXPECT_EQ(melody_tpc(61, 0), 21);
  EXPECT_EQ(melody_tpc(60, -5), 14);
  EXPECT_EQ(melody_tpc(70, -1), 12);
  // In C++ `-1 % 12` is -1, so the remainder has to be wrapped to 11 before it can select a
  // spelling.
  EXPECT_EQ(melody_tpc(-1, 2), 19);  // a negative pitch still maps to B
}

// Accidentals add up one by one after the letter, modulo 12: Ebb is 4 - 2 = 2, Cb wraps from -1 to
// 11, and Gb#b is 7 - 1 + 1 - 1 = 6. Text after them is ignored, as "Am" shows, but the first
// character must be an upper case note letter.
TEST(RendererPitchClass, CountsEveryAccidental) {
  struct Case {
    const char* note;
    std::optional<int> pc;
  };
  const Case cases[] = {{"C", 0},  {"Bb", 10}, {"Cb", 11}, {"B#", 0},       {"Ebb", 2},        {"Am", 9},
                        {"F#", 6}, {"Gb#b", 6}, {"", nullopt}, {"c", nullopt}, {"H", nullopt}, {" C", nullopt}};
  for (const Case& c : cases) EXPECT_EQ(pitch_class(c.note), c.pc) << c.note;
}

// A bass is split off at the last slash, and then only if a plain note follows it. In "C6/9" and
// "D/F#m" that fails, so the slash stays in the quality. The root takes at most one accidental,
// which leaves the second "b" of "Bbb" to the quality.
TEST(RendererChordPartsPattern, SplitsRootQualityAndBass) {
  struct Case {
    const char* label;
    std::optional<ChordParts> parts;
  };
  const Case cases[] = {
      {"C", ChordParts{"C", "", nullopt}},
      {"F#m7", ChordParts{"F#", "m7", nullopt}},
      {"C/E", ChordParts{"C", "", "E"}},
      {"Dm7/C", ChordParts{"D", "m7", "C"}},
      {"C6/9", ChordParts{"C", "6/9", nullopt}},
      {"C/E/G", ChordParts{"C", "/E", "G"}},
      {"Dsus47/F#", ChordParts{"D", "sus47", "F#"}},
      {"D/F#m", ChordParts{"D", "/F#m", nullopt}},
      {"Bbb", ChordParts{"Bb", "b", nullopt}},
      {"E\u266dm/B\u266d", ChordParts{"Eb", "m", "Bb"}},  // flat signs count as "b"
      {"F\u266f", ChordParts{"F#", "", nullopt}},
      {"Am\n", ChordParts{"A", "m", nullopt}},  // "$" matches before a final line feed
      {"A\nm", nullopt},
      {"N.C.", nullopt},
      {"cm", nullopt},
      {"", nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CHORD_PARTS.match(c.label), c.parts) << c.label;
}

// The number comes from the semitones above the tonic, measured against the major scale even in
// minor keys: G in Am is 7 - 9 = -2, so 10, which is "b7". Eb in Bbm is 3 - 10 = -7, so 5, a plain
// "4" despite the flat in its name. With an empty or unreadable key the chord comes back as it
// was, except that "No Chord" still becomes "N.C.". Blanks around the key are accepted here,
// unlike in `key_fifths`.
TEST(RendererNashville, NumbersRelativeToTheTonic) {
  struct Case {
    const char* chord;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"C", "C", "1"},       {"Am", "C", "6m"},          {"Bb", "C", "b7"},         {"F#", "C", "#4"},
      {"G(maj7)", "C", "5(maj7)"}, {"Dm7", "C", "2m7"}, {"C/E", "C", "1/3"},       {"No Chord", "C", "N.C."},
      {"Am", "Am", "1m"},    {"G", "Am", "b7"},         {"C", "", "C"},            {"No Chord", "", "N.C."},
      {"C", " C ", "1"},     {"N.C.", "C", "N.C."},     {"NC", "G", "NC"},         {"D/F#m", "D", "1/F#m"},
      {"Eb", "Bbm", "4"},    {"E\u266dm", "C", "b3m"},  {"Csus47", "H", "Csus47"},
  };
  for (const Case& c : cases) EXPECT_EQ(nashville_name(c.chord, c.key), c.expected) << c.chord << " in " << c.key;
}

TEST(RendererEscapeText, FiveReferencesAndNoForbiddenCharacters) {
  EXPECT_EQ(escape_text("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#x27;f");
  EXPECT_EQ(escape_text("  plain title  "), "  plain title  ");
  EXPECT_EQ(escape_text("Caf\u00e9 \u266d"), "Caf\u00e9 \u266d");
  // The length 13 is needed because the text holds a NUL, at which a plain C string would end. The
  // literal is cut after each hex escape because "b" and "c" are hex digits and would be read as
  // part of it. Tab, line feed and carriage return stay.
  EXPECT_EQ(escape_text(std::string("a\x01" "b\x1f" "c\td\ne\rf\0g", 13)), "abc\td\ne\rfg");
  // These two are valid UTF-8 but not allowed in XML 1.0, so they are dropped rather than
  // replaced.
  EXPECT_EQ(escape_text("x\uFFFEy\uFFFF"), "xy");
  // ED A0 would begin a surrogate, which UTF-8 forbids, so ED is no valid start and each of the
  // three bytes gets its own replacement.
  EXPECT_EQ(escape_text("bad\xC3(byte\xED\xA0\x80"), "bad\uFFFD(byte\uFFFD\uFFFD\uFFFD");
}

TEST(RendererEscapeText, BrokenSequencesGiveOneReplacementEach) {
  // The valid start of a cut sequence is one U+FFFD; the byte that cut it is read afresh.
  EXPECT_EQ(escape_text("a\xE2\x82"), "a\uFFFD");
  // The byte that ends the cut sequence may itself need escaping.
  EXPECT_EQ(escape_text("\xF0\x9F\x98<b"), "\uFFFD&lt;b");
  // Here that byte starts a new, complete character, which must survive.
  EXPECT_EQ(escape_text("\xE2\x82\xC3\xA9"), "\uFFFD\u00e9");
}

// Builds expected XML from pairs of indent and text. Every line ends in a line feed, the last
// included, so results can be joined piece by piece. The indent must not be negative, as it is
// cast to an unsigned size.
std::string lines(std::initializer_list<std::pair<int, std::string>> list) {
  std::string out;
  for (const auto& [indent, text] : list) out += std::string(static_cast<std::size_t>(indent), ' ') + text + "\n";
  return out;
}

// There are three outcomes: a Harmony block, a StaffText block when the root or bass has no symbol
// spelling, or an empty string when the label is no chord. Gb (8) and A# (24) are the outermost
// roots expected as symbols; Fb, Cb, E# and B# would be 6, 7, 25 and 26 and go to staff text.
TEST(RendererHarmonyXml, SymbolsAndFallbacks) {
  EXPECT_EQ(harmony_xml("F#m7"), lines({{10, "<Harmony>"}, {12, "<root>20</root>"}, {12, "<name>m7</name>"},
                                        {12, "</Harmony>"}}));
  EXPECT_EQ(harmony_xml("C"), lines({{10, "<Harmony>"}, {12, "<root>14</root>"}, {12, "</Harmony>"}}));
  EXPECT_EQ(harmony_xml("C/E"),
            lines({{10, "<Harmony>"}, {12, "<root>14</root>"}, {12, "<base>18</base>"}, {12, "</Harmony>"}}));
  EXPECT_EQ(harmony_xml("No Chord"), lines({{10, "<Harmony>"}, {12, "<name>N.C.</name>"}, {12, "</Harmony>"}}));
  EXPECT_EQ(harmony_xml("Cb"), lines({{10, "<StaffText>"}, {12, "<style>staff</style>"}, {12, "<text>Cb</text>"},
                                      {12, "</StaffText>"}}));
  // "No Chord" prints as N.C., but a label already written "N.C." or "NC" yields nothing.
  for (const char* none : {"N.C.", "NC", "", "cmaj7"}) EXPECT_EQ(harmony_xml(none), "") << none;

  struct Case {
    const char* label;
    const char* root;
    const char* base;  // empty: no base line
    const char* name;  // empty: no name line
  };
  // Names are rewritten on the way: parentheses around "maj7" or a leading "(6)" go, those in
  // "7(9)" stay, and "sus47" becomes "7sus4".
  const Case cases[] = {
      {"Am", "17", "", "m"},           {"Dm7/C", "16", "14", "m7"},     {"G(maj7)", "15", "", "maj7"},
      {"Cm(maj7)", "14", "", "mmaj7"}, {"C(6)", "14", "", "6"},         {"C7(9)", "14", "", "7(9)"},
      {"Csus47", "14", "", "7sus4"},   {"Dsus47/F#", "16", "20", "7sus4"}, {"Csus4", "14", "", "sus4"},
      {"Bm7b5", "19", "", "m7b5"},     {"C6/9", "14", "", "6/9"},       {"C<&>", "14", "", "&lt;&amp;&gt;"},
      {"Gb", "8", "", ""},             {"A#", "24", "", ""},            {"E\u266dm", "11", "", "m"},
  };
  for (const Case& c : cases) {
    // The order root, base, name is fixed, and an absent part leaves out its whole line.
    std::string expected = lines({{10, "<Harmony>"}, {12, std::string("<root>") + c.root + "</root>"}});
    if (*c.base) expected += lines({{12, std::string("<base>") + c.base + "</base>"}});
    if (*c.name) expected += lines({{12, std::string("<name>") + c.name + "</name>"}});
    expected += lines({{12, "</Harmony>"}});
    EXPECT_EQ(harmony_xml(c.label), expected) << c.label;
  }
  // One unusable half, root or bass, sends the whole label to staff text.
  for (const char* staff : {"C/E#", "E#m", "Fb7", "B#/C"})
    EXPECT_EQ(harmony_xml(staff), staff_text_xml(staff)) << staff;
}

// "No Chord" is the one label here that is reworded. Parentheses stay, and "NC" is printed
// although `harmony_xml` gives nothing for it; special characters are still escaped.
TEST(RendererStaffTextXml, PrintsTheLabelUnchanged) {
  EXPECT_EQ(staff_text_xml("No Chord"), lines({{10, "<StaffText>"}, {12, "<style>staff</style>"},
                                               {12, "<text>N.C.</text>"}, {12, "</StaffText>"}}));
  EXPECT_NE(staff_text_xml("G(maj7)").find("<text>G(maj7)</text>"), std::string::npos);
  EXPECT_NE(staff_text_xml("NC").find("<text>NC</text>"), std::string::npos);
  EXPECT_NE(staff_text_xml("b7/3 & 'x'").find("<text>b7/3 &amp; &#x27;x&#x27;</text>"), std::string::npos);
}

}  // namespace
