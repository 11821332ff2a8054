// The metrics against cases worked out by hand from their definitions.
#include "tb/accuracy_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tb::accuracy {
namespace {

// Multiplies instead of adding up the step, so rounding errors do not build up along the grid. The
// count includes the first time.
std::vector<double> grid(double from, double step, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) times.push_back(from + step * i);
  return times;
}

TEST(BeatFMeasure, HandCountedMatches) {
  struct Case {
    const char* name;
    std::vector<double> reference, estimated;
    std::size_t matched, reference_count, estimated_count;
    double f;
  };
  // The numbers after the two lists are matches, then reference and estimated events left after
  // the skip, then F. In "window" 6.06 and 8.0 match, so P and R are both 2/4 and F is 0.5. In
  // "one to one" F is 2 * (2/3) * 1 / (5/3) = 0.8.
  const Case cases[] = {
      {"identical", grid(5.0, 0.5, 10), grid(5.0, 0.5, 10), 10, 10, 10, 1.0},
      // only the events from 5 s on count, on both sides
      {"first five seconds", {1, 2, 3, 6, 7, 8}, {1.5, 2.5, 6, 7, 8}, 3, 3, 3, 1.0},
      // 60 ms is inside the window, 80 ms and 500 ms are not
      {"window", {6, 7, 8, 9}, {6.06, 7.08, 8.0, 9.5}, 2, 4, 4, 0.5},
      {"inside the window backwards", {6, 7}, {5.931, 6.931}, 2, 2, 2, 1.0},
      // one reference takes one estimate: P 2/3, R 1
      {"one to one", {6.0, 7.0}, {6.01, 6.02, 7.0}, 2, 2, 3, 0.8},
      // closest pair first: (6.0, 6.04), then 6.1 takes 6.16
      {"closest first", {6.0, 6.1}, {6.04, 6.16}, 2, 2, 2, 1.0},
      // double tempo: P 1/2, R 1
      {"double tempo", grid(5.0, 0.5, 10), grid(5.0, 0.25, 20), 10, 10, 20, 2.0 / 3.0},
      {"off beat", grid(6.0, 0.5, 8), grid(6.25, 0.5, 8), 0, 8, 8, 0.0},
      {"no estimate", grid(6.0, 0.5, 8), {}, 0, 8, 0, 0.0},
      {"no reference after the skip", {1, 2, 3}, {6, 7}, 0, 0, 2, 0.0},
      {"unsorted input", {8, 6, 7}, {7.01, 8.02, 6.0}, 3, 3, 3, 1.0},
  };
  for (const Case& c : cases) {
    const BeatScore s = beat_f_measure(c.reference, c.estimated);
    EXPECT_EQ(s.matched, c.matched) << c.name;
    EXPECT_EQ(s.reference, c.reference_count) << c.name;
    EXPECT_EQ(s.estimated, c.estimated_count) << c.name;
    EXPECT_NEAR(s.f_measure, c.f, 1e-12) << c.name;
  }
  // F is symmetric in precision and recall, so the table could not notice the two being swapped;
  // this case, where they differ, can.
  const BeatScore one_to_one = beat_f_measure(std::vector<double>{6.0, 7.0}, std::vector<double>{6.01, 6.02, 7.0});
  EXPECT_NEAR(one_to_one.precision, 2.0 / 3.0, 1e-12);
  EXPECT_NEAR(one_to_one.recall, 1.0, 1e-12);
}

TEST(BeatFMeasure, ParametersAndBadTimes) {
  const std::vector<double> ref = {1.0, 2.0}, est = {1.1, 2.0};
  BeatParams wide;
  wide.window_s = 0.15;
  // The events at 1 and 2 s would be dropped by the default skip of 5 s. The wider window is
  // needed for the pair 1.0 and 1.1, which is 100 ms apart.
  wide.skip_s = 0.0;
  EXPECT_EQ(beat_f_measure(ref, est, wide).matched, 2u);
  // Covers a window of zero, a negative window, a negative skip and a NaN, which must not slip
  // through the range check.
  for (const BeatParams bad : {BeatParams{0.0, 5.0}, BeatParams{-0.07, 5.0}, BeatParams{0.07, -1.0},
                               BeatParams{std::nan(""), 5.0}}) {
    EXPECT_THROW(beat_f_measure(ref, est, bad), ValueError);
  }
  const std::vector<double> broken = {6.0, std::numeric_limits<double>::infinity()};
  // The estimates all lie before the skip, yet the call must throw: times are checked before an
  // empty side ends the scoring.
  EXPECT_THROW(beat_f_measure(broken, est), ValueError);
}

TEST(TempoAccuracy, FourPercentAndOctaves) {
  struct Case {
    double estimate;
    bool accuracy1, accuracy2;
  };
  // reference 120 BPM: 4 % is 4.8 BPM; at 240 it is 9.6, at 60 it is 2.4
  const Case cases[] = {{120, true, true},   {124.7, true, true}, {115.3, true, true},  {125.0, false, false},
                        {240, false, true},  {249.5, false, true}, {250.0, false, false}, {60, false, true},
                        {57.7, false, true}, {62.5, false, false}, {360, false, false}, {40, false, false},
                        {0, false, false},   {-120, false, false}, {std::nan(""), false, false}};
  // The estimates sit on both sides of the limits: 124.7 is off by 4.7 and passes, 125.0 is off by
  // 5 and fails; 57.7 is 2.3 from 60 and passes, 62.5 is 2.5 away and fails. 360 and 40 pin down
  // that three times and a third of the tempo do not count.
  for (const Case& c : cases) {
    const TempoScore s = tempo_accuracy(120.0, c.estimate);
    EXPECT_EQ(s.accuracy1, c.accuracy1) << c.estimate;
    EXPECT_EQ(s.accuracy2, c.accuracy2) << c.estimate;
  }
  // With a tolerance of 0.1 the limit is 12 BPM, so an error of 10 passes where the default would
  // refuse it.
  EXPECT_TRUE(tempo_accuracy(120.0, 130.0, 0.1).accuracy1);
  EXPECT_THROW(tempo_accuracy(0.0, 120.0), ValueError);
  // Both ends of the tolerance range are excluded, so 0 and 1 each throw.
  EXPECT_THROW(tempo_accuracy(120.0, 120.0, 0.0), ValueError);
  EXPECT_THROW(tempo_accuracy(120.0, 120.0, 1.0), ValueError);
}

TEST(Metre, ParsesSignatures) {
  EXPECT_EQ(parse_metre("4/4"), (Metre{4, 4}));
  EXPECT_EQ(parse_metre("6/8"), (Metre{6, 8}));
  EXPECT_EQ(parse_metre("12/8"), (Metre{12, 8}));
  // Each text breaks one rule: a missing part, a missing slash, a value outside 1 to 64, or a
  // character that is not a digit. "4/4 " shows that blanks are not trimmed, unlike in key names.
  for (const char* bad : {"", "4", "4/", "/4", "0/4", "4/0", "x/4", "4/4 ", "65/4", "4/4/4", "-3/4"})
    EXPECT_EQ(parse_metre(bad), std::nullopt) << bad;
}

TEST(Keys, NamesOfRoadsAndPeers) {
  struct Case {
    const char* name;
    std::optional<Key> key;
  };
  // Key{} has tonic -1 and is the answer for "No Key", which is different from nullopt, the answer
  // for text that is no key name. Spellings of one pitch, such as "Bbm" and "A#m", must give equal
  // keys, and surrounding blanks and the Unicode flat sign are accepted.
  const Case cases[] = {{"No Key", Key{}},           {"C", Key{0, false}},       {"Am", Key{9, true}},
                        {"Bbm", Key{10, true}},      {"A#m", Key{10, true}},     {"Eb", Key{3, false}},
                        {"Gb", Key{6, false}},       {"F#", Key{6, false}},      {"A minor", Key{9, true}},
                        {"C# major", Key{1, false}}, {" Dm ", Key{2, true}},     {"E\u266dm", Key{3, true}},
                        {"H", std::nullopt},         {"Cx", std::nullopt},       {"", std::nullopt},
                        {"C dorian", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parse_key(c.name), c.key) << c.name;

  EXPECT_EQ(key_name_of_class(0), "No Key");
  // These fixed points tie the numbering to names; the loop below checks that names can be read,
  // not that they are in the right place.
  EXPECT_EQ(key_name_of_class(16), "Bb");
  EXPECT_EQ(key_name_of_class(31), "Am");
  EXPECT_THROW(key_name_of_class(35), ValueError);
  EXPECT_THROW(key_name_of_class(-1), ValueError);
  // every key class reads back as the key it names, enharmonic pairs alike
  for (int k = 1; k < KEY_CLASSES; ++k) ASSERT_TRUE(parse_key(key_name_of_class(k))) << k;
  // Two classes can name one key in different spellings, so class numbers must not be compared to
  // decide whether keys are equal.
  EXPECT_EQ(parse_key(key_name_of_class(2)), parse_key(key_name_of_class(3)));  // C# and Db
}

using Triad = Chord::Triad;

TEST(Chords, ClassesOfTheVocabulary) {
  struct Case {
    int class_id, root, bass, family;
    Triad triad;
    bool bass_in_chord;
  };
  // A class id is 1 + 12 * family + root: Am is 1 + 12 * 9 + 9 = 118, and the last one is 1 + 12 *
  // 33 + 11 = 408. Cm/Bb and Cm7/Bb have the same root, bass and triad, but Bb is a note of the
  // second chord only, so bass_in_chord tells them apart.
  const Case cases[] = {
      {1, 0, 0, 0, Triad::Major, true},      // C
      {118, 9, 9, 9, Triad::Minor, true},    // Am
      {37, 0, 0, 3, Triad::Major, true},     // C7
      {49, 0, 2, 4, Triad::Major, false},    // C/D
      {61, 0, 4, 5, Triad::Major, true},     // C/E
      {169, 0, 5, 14, Triad::Minor, false},  // Cm7/F
      {205, 0, 10, 17, Triad::Minor, false}, // Cm/Bb
      {217, 0, 10, 18, Triad::Minor, true},  // Cm7/Bb
      {229, 0, 0, 19, Triad::Other, true},   // Caug
      {408, 11, 11, 33, Triad::Other, true}, // B(b5)7
  };
  for (const Case& c : cases) {
    const Chord chord = chord_of_class(c.class_id);
    EXPECT_EQ(chord.class_id, c.class_id);
    EXPECT_EQ(chord.root, c.root) << c.class_id;
    EXPECT_EQ(chord.bass, c.bass) << c.class_id;
    EXPECT_EQ(chord.family, c.family) << c.class_id;
    EXPECT_EQ(chord.triad, c.triad) << c.class_id;
    EXPECT_EQ(chord.bass_in_chord, c.bass_in_chord) << c.class_id;
  }
  // A default Chord must equal class 0, because the span code uses default chords to stand for "No
  // Chord".
  EXPECT_EQ(chord_of_class(0), Chord{});
  EXPECT_EQ(chord_of_class(0).root, NO_ROOT);
  // 409 is the number of classes and so the first id past the end.
  EXPECT_THROW(chord_of_class(409), ValueError);
  EXPECT_THROW(chord_of_class(-1), ValueError);
}

TEST(Chords, LabelsAsTheRoadsSpellThem) {
  // C#m, Dbm and the form with the Unicode sharp must all reach 1 + 12 * 9 + 1 = 110. The
  // parentheses matter as well: a seventh is spelled "(7)" here.
  const std::pair<const char*, int> cases[] = {
      {"C", 1},          {"Am", 118},       {"C/D", 49},      {"Cm(7)/F", 169}, {"B(b5)(7)", 408},
      {"C#m", 110},      {"Dbm", 110},      {"C\u266fm", 110}, {"G/B", 68},      {"F(maj7)", 30},
      {"Bbm7b5", 275},   {"Edim(7)", 281},  {"Gsus4", 332},   {"A5", 358},      {"Cm(7)/Bb", 217},
      {"No Chord", 0},   {"N", 0},          {"N.C.", 0},      {"NC", 0},        {" Am ", 118},
  };
  for (const auto& [label, class_id] : cases) {
    EXPECT_EQ(chord_of_label(label).class_id, class_id) << label;
    // Equality of the whole chord also checks root, bass, family and triad, which a correct class
    // id alone would not prove.
    EXPECT_EQ(chord_of_label(label), chord_of_class(class_id)) << label;
  }
  // every class spelled as the roads spell it reads back as itself
  const char* const notes[12] = {"C", "Db", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"};
  // Starts at 1 because class 0 has the root -1, which would index before the start of the note
  // table.
  for (int id = 1; id < CHORD_CLASSES; ++id) {
    const Chord chord = chord_of_class(id);
    std::string label = notes[chord.root];
    // the spelled suffix is what chord_of_label matched for class 1 + 12 f
    static const char* const suffixes[34] = {
        "",        "(6)",  "(maj7)", "(7)",      "",     "",      "(7)",     "",     "(7)",  "m",    "m(6)",    "m(maj7)",
        "m(7)",    "m",    "m(7)",   "m",        "m(7)", "m",     "m(7)",    "aug",  "aug(7)", "dim", "m7b5",    "dim(7)",
        "sus2",    "sus2(maj7)", "sus2(7)", "sus4", "sus4(7)", "5", "5(maj7)", "5(7)", "(b5)", "(b5)(7)"};
    // Several families share a suffix: 0, 4, 5 and 7 all have an empty one. The bass added next is
    // what makes such labels distinct, so C, C/D and C/E come back as 1, 49 and 61.
    label += suffixes[chord.family];
    if (chord.bass != chord.root) label += std::string("/") + notes[chord.bass];
    ASSERT_EQ(chord_of_label(label).class_id, id) << label;
  }
}

TEST(Chords, LabelsOutsideTheVocabulary) {
  // The root is still usable, so such an estimate can be right at the root level, while the triad
  // Other keeps it from matching a major reference.
  const Chord seventh = chord_of_label("C7");  // spelled without the parentheses
  EXPECT_EQ(seventh.class_id, -1);
  EXPECT_EQ(seventh.root, 0);
  EXPECT_EQ(seventh.triad, Triad::Other);

  // Here the quality is known, so the triad stays Major although no class fits. D is not among the
  // notes of C(7), hence bass_in_chord is false.
  const Chord inverted = chord_of_label("C(7)/D");  // a known quality over a bass the vocabulary lacks
  EXPECT_EQ(inverted.class_id, -1);
  EXPECT_EQ(inverted.root, 0);
  EXPECT_EQ(inverted.bass, 2);
  EXPECT_EQ(inverted.triad, Triad::Major);
  EXPECT_FALSE(inverted.bass_in_chord);

  // An empty text, unknown letters and a lower-case note have no readable root. They must not turn
  // into "No Chord", whose class is 0 and whose root is NO_ROOT.
  for (const char* label : {"", "Xyz", "H7", "c"}) {
    const Chord unreadable = chord_of_label(label);
    EXPECT_EQ(unreadable.class_id, -1) << label;
    EXPECT_EQ(unreadable.root, UNREADABLE) << label;
  }
}

TEST(Chords, CorrectAtEachLevel) {
  // The ids follow 1 + 12 * family with root C, for example 325 = 1 + 12 * 27 for the suspended
  // fourth.
  const Chord C = chord_of_class(1), C7 = chord_of_class(37), Cm = chord_of_class(109), CE = chord_of_class(61),
              CD = chord_of_class(49), Caug = chord_of_class(229), Csus4 = chord_of_class(325), N = chord_of_class(0),
              unknown = chord_of_label("C7"), unreadable = chord_of_label("??");
  // All three are optionals, so the table can tell a wrong answer (F) from a reference that is
  // left out (X).
  const std::optional<bool> T = true, F = false, X = std::nullopt;  // X: the reference does not count
  struct Case {
    const char* name;
    Chord reference, estimated;
    std::optional<bool> root, majmin, bass, full;
  };
  // Exclusion depends on the reference alone. C/D against itself is left out where the bass is
  // compared but counts elsewhere, and an augmented reference is left out at both triad levels
  // whatever the estimate. In the reverse case, C against an unknown quality, the reference counts
  // and the answer is wrong.
  const Case cases[] = {
      {"same", C, C, T, T, T, T},
      {"seventh reduces to major", C, C7, T, T, T, F},
      {"minor for major", C, Cm, T, F, F, F},
      {"inversion for root position", C, CE, T, T, F, F},
      {"root position for inversion", CE, C, T, T, F, F},
      {"bass outside the chord", CD, CD, T, T, X, T},
      {"augmented reference", Caug, C, T, X, X, F},
      {"suspended reference", Csus4, Csus4, T, X, X, T},
      {"no chord both", N, N, T, T, T, T},
      {"chord for no chord", N, C, F, F, F, F},
      {"no chord for chord", C, N, F, F, F, F},
      {"unknown quality", C, unknown, T, F, F, F},
      {"unreadable", C, unreadable, F, F, F, F},
      {"unreadable for no chord", N, unreadable, F, F, F, F},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chord_correct(ChordLevel::Root, c.reference, c.estimated), c.root) << c.name;
    EXPECT_EQ(chord_correct(ChordLevel::MajMin, c.reference, c.estimated), c.majmin) << c.name;
    EXPECT_EQ(chord_correct(ChordLevel::MajMinBass, c.reference, c.estimated), c.bass) << c.name;
    EXPECT_EQ(chord_correct(ChordLevel::Full, c.reference, c.estimated), c.full) << c.name;
  }
}

TEST(Chords, DurationWeightedOverlap) {
  const Chord N, C = chord_of_class(1), Am = chord_of_class(118), G = chord_of_class(8), GB = chord_of_class(68),
                 Caug = chord_of_class(229);
  const std::vector<ChordSpan> reference = {{0, 2, N}, {2, 4, C}, {4, 6, Am}, {6, 8, GB}, {8, 10, Caug}};
  // The rows begin after 0 and the timeline ends at 8, before the reference does, so the case
  // covers both a leading "No Chord" span and time without an estimate. The spans are N to 1, C to
  // 5, Am to 6 and G to 8.
  const std::vector<TimedChord> rows = {{1.0, C}, {5.0, Am}, {6.0, G}};
  const std::vector<ChordSpan> estimated = timeline_spans(rows, 8.0);
  ASSERT_EQ(estimated.size(), 4u);
  EXPECT_EQ(estimated[0].chord, N);
  EXPECT_EQ(estimated[0].end_s, 1.0);
  EXPECT_EQ(estimated[3].end_s, 8.0);

  // [0,1) N/N right; [1,2) N/C wrong; [2,4) C/C right; [4,5) Am/C wrong; [5,6) Am/Am
  // right; [6,8) G/B against G: root and triad right, bass wrong; [8,10) Caug against
  // nothing (read as no chord): wrong where it counts, left out of majmin and bass.
  const ChordScore s = chord_overlap(reference, estimated);
  // In the order of CHORD_LEVELS. The 2 seconds of Caug take the middle two counts from 10 to 8.
  // Root and triad are right for 1 + 2 + 1 + 2 = 6 seconds; the bass and full levels lose the 2
  // seconds of G/B and reach 4.
  const double counted[4] = {10, 8, 8, 10}, correct[4] = {6, 6, 4, 4};
  for (int level = 0; level < 4; ++level) {
    EXPECT_DOUBLE_EQ(s.counted_s[level], counted[level]) << level;
    EXPECT_DOUBLE_EQ(s.correct_s[level], correct[level]) << level;
  }
  // Adding a score to itself must double it, as when songs are summed.
  ChordScore total = s;
  total += s;
  EXPECT_DOUBLE_EQ(total.counted_s[0], 20.0);

  // an estimate that is longer than the reference is cut at its end
  const std::vector<ChordSpan> long_estimate = timeline_spans(std::vector<TimedChord>{{0.0, N}, {2.0, C}}, 60.0);
  // The estimate's C runs to 60 s, but seconds are counted over the reference, so the total is 4
  // and not 60.
  const ChordScore cut = chord_overlap(std::vector<ChordSpan>{{0, 2, N}, {2, 4, C}}, long_estimate);
  EXPECT_DOUBLE_EQ(cut.counted_s[3], 4.0);
  EXPECT_DOUBLE_EQ(cut.correct_s[3], 4.0);
}

TEST(Chords, AgreementOfTwoTimelines) {
  // Builds spans from labels, so these cases pass through label reading and timeline building as
  // well as the comparison.
  const auto spans = [](const std::vector<std::pair<double, const char*>>& rows, double end_s) {
    std::vector<TimedChord> timed;
    for (const auto& [t, label] : rows) timed.push_back({t, chord_of_label(label)});
    return timeline_spans(timed, end_s);
  };
  // The same chords, inversions and an inversion outside the vocabulary included: all of it agrees.
  const std::vector<std::pair<double, const char*>> rows = {
      {0.0, "No Chord"}, {1.0, "C"}, {3.0, "C/E"}, {5.0, "F/C"}, {7.0, "C/D"}, {8.5, "Am(7)/G"}};
  const ChordAgreement same = chord_agreement(spans(rows, 10.0), spans(rows, 10.0));
  EXPECT_DOUBLE_EQ(same.counted_s, 10.0);
  EXPECT_DOUBLE_EQ(same.same_s, 10.0);

  // The inversion to E half a second late and F without its bass: 2.5 of 10 seconds differ.
  const std::vector<std::pair<double, const char*>> other = {
      {0.0, "No Chord"}, {1.0, "C"}, {3.5, "C/E"}, {5.0, "F"}, {7.0, "C/D"}, {8.5, "Am(7)/G"}};
  // From 3.0 to 3.5 C/E meets C, and from 5 to 7 F/C meets F: 0.5 + 2 seconds differ, leaving 7.5.
  // At the root level both stretches would be right.
  const ChordAgreement differ = chord_agreement(spans(rows, 10.0), spans(other, 10.0));
  EXPECT_DOUBLE_EQ(differ.counted_s, 10.0);
  EXPECT_DOUBLE_EQ(differ.same_s, 7.5);
  // a shorter estimate is "No Chord" past its end; sums add up over songs
  ChordAgreement total = chord_agreement(spans(rows, 10.0), spans(other, 9.0));
  // The second from 9 to 10 has Am(7)/G against "No Chord", so 7.5 falls to 6.5, while counted_s
  // stays at 10 because the reference sets the extent.
  EXPECT_DOUBLE_EQ(total.same_s, 6.5);
  total += same;
  EXPECT_DOUBLE_EQ(total.same_s, 16.5);
  EXPECT_DOUBLE_EQ(total.counted_s, 20.0);
  // The first span ends at 2 and the next starts at 1. The chords are equal, but an overlap is
  // refused whatever the chords are.
  EXPECT_THROW(chord_agreement(std::vector<ChordSpan>{{0, 2, Chord{}}, {1, 3, Chord{}}}, {}), ValueError);
}

TEST(Chords, TimelineSpansAndBadSpans) {
  const Chord C = chord_of_class(1), G = chord_of_class(8);
  // equal times: the later row wins; rows at or after the end are dropped
  const auto spans = timeline_spans(std::vector<TimedChord>{{0.0, C}, {0.0, G}, {3.0, C}, {9.0, G}}, 5.0);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].chord, G);
  EXPECT_EQ(spans[1].start_s, 3.0);
  EXPECT_EQ(spans[1].end_s, 5.0);
  // Without rows the timeline is not empty: one "No Chord" span fills it, so the time still
  // counts.
  const auto empty = timeline_spans({}, 4.0);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].chord, Chord{});
  EXPECT_THROW(timeline_spans(std::vector<TimedChord>{{2.0, C}, {1.0, G}}, 5.0), ValueError);

  // The three calls cover an overlap in the reference, a span that runs backwards, and an overlap
  // in the estimate. The last has an empty reference, so the estimate must be checked even when
  // there is nothing to score.
  EXPECT_THROW(chord_overlap(std::vector<ChordSpan>{{0, 2, C}, {1, 3, G}}, {}), ValueError);
  EXPECT_THROW(chord_overlap(std::vector<ChordSpan>{{2, 1, C}}, {}), ValueError);
  EXPECT_THROW(chord_overlap({}, std::vector<ChordSpan>{{0, 2, C}, {1, 3, G}}), ValueError);
}

TEST(StemSdr, GlobalRatio) {
  const std::vector<float> s = {1.0f, 0.0f, -1.0f, 0.0f};
  const std::vector<float> half = {0.5f, 0.0f, -0.5f, 0.0f};
  const std::vector<float> zeros(4, 0.0f), silent(4, 0.0f);
  // The signal sum is 2 and the distortion 0, so the ratio is (2 + 1e-7) / 1e-7, about 2e7 or 73
  // dB: a finite value instead of infinity.
  EXPECT_NEAR(global_sdr(s, s), 10.0 * std::log10(2e7), 1e-6);  // only the guard in the denominator
  EXPECT_NEAR(global_sdr(s, zeros), 0.0, 1e-6);                 // no estimate: signal / signal
  // Half the amplitude leaves errors of 0.5 and -0.5, whose squares sum to 0.5.
  EXPECT_NEAR(global_sdr(s, half), 10.0 * std::log10(2.0 / 0.5), 1e-6);
  // Both sums are 0, so the guard cancels itself and gives 0 dB where a plain ratio would be 0 /
  // 0.
  EXPECT_NEAR(global_sdr(silent, silent), 0.0, 1e-12);
  EXPECT_THROW(global_sdr(s, std::vector<float>(3)), ValueError);
}

TEST(Summaries, MeanAndMedian) {
  EXPECT_EQ(mean(std::vector<double>{}), std::nullopt);
  EXPECT_EQ(median({}), std::nullopt);
  EXPECT_DOUBLE_EQ(*mean(std::vector<double>{1, 2, 3, 4}), 2.5);
  // The inputs are unsorted, so taking the middle element without sorting would give 1 here. The
  // next line has an even count and averages the two middle values, 2 and 3.
  EXPECT_DOUBLE_EQ(*median({3, 1, 2}), 2.0);
  EXPECT_DOUBLE_EQ(*median({4, 1, 3, 2}), 2.5);
}

}  // namespace
}  // namespace tb::accuracy
