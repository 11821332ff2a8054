// Built-in self-check: the renderer's operations on small fixed cases, each
// compared with the value it must give, stopping at the first difference.
#include <cmath>
#include <memory>
#include <sstream>

#include "tb/renderer.h"
#include "tb/text.h"

namespace tb::renderer {

namespace {

using Outcome = std::optional<std::string>;

// An empty Outcome means the check held. A failure without detail carries an empty string, which
// run_self_checks later prints as a bare "failed" with no colon after it.
Outcome holds(bool ok) { return ok ? Outcome{} : Outcome{""}; }
// The detail text is built before the call even when the check holds, so the expression passed as
// seen must be valid for short or empty results too. That is why checks 18 and 20 test the size
// before they read an item.
Outcome holds(bool ok, const std::string& seen) { return ok ? Outcome{} : Outcome{seen}; }

// Relative tolerance only: an expected 0.0 demands exactly 0.0.
bool close(double got, double expected) {
  // The margin grows with the larger of the two magnitudes: for an expected 1.5 it is about
  // 1.5e-9. A NaN fails, because a comparison with NaN is false.
  return std::fabs(got - expected) <= 1e-9 * std::max(std::fabs(got), std::fabs(expected));
}

// Counts matches that do not overlap, since the search resumes behind the last one: "aa" occurs
// twice in "aaaa". The needle must not be empty, or the search would find the same position again
// without end.
std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// Failure detail for the melody checks, one bracketed triple of onset, duration and midi for each
// note. A size above 1 means something already follows the opening bracket, so a comma is due.
std::string notes_text(const std::vector<MelodyNote>& notes) {
  std::string s = "[";
  for (const MelodyNote& n : notes) {
    if (s.size() > 1) s += ", ";
    s += "(" + float_repr(n.onset) + ", " + float_repr(n.duration) + ", " + std::to_string(n.midi) + ")";
  }
  return s + "]";
}

// Shows a missing tie as None, so a failure tells an absent tie apart from one with a wrong
// distance.
std::string location_text(const std::optional<TieLocation>& l) {
  return l ? "(" + std::to_string(l->measures) + ", " + l->fraction.text() + ")" : "None";
}

std::string parts_text(const std::vector<MelodyPart>& parts) {
  std::string s = "[";
  for (const MelodyPart& p : parts) {
    if (s.size() > 1) s += ", ";
    s += "(" + float_repr(p.start) + ", " + float_repr(p.duration) + ", prev " + location_text(p.tie_prev) +
         ", next " + location_text(p.tie_next) + ", " + std::to_string(p.pitch) + ")";
  }
  return s + "]";
}

std::vector<int> pitches(const std::vector<MelodyNote>& notes) {
  std::vector<int> out;
  for (const MelodyNote& n : notes) out.push_back(n.midi);
  return out;
}

// The index is tested first, so a result with too few notes fails the check instead of being read
// past its end. Exact comparison suits the values passed in, which are sums of halves and hold no
// rounding error in binary.
bool onset_length(const std::vector<MelodyNote>& notes, std::size_t i, double onset, double duration) {
  return i < notes.size() && notes[i].onset == onset && notes[i].duration == duration;
}

// Gives a braced list of notes a definite vector type for the assignments to p.melody.
std::vector<MelodyNote> melody(std::initializer_list<MelodyNote> notes) { return notes; }

// A fixture: computed by the first check that needs it, then shared.
template <typename T>
class Fixture {
 public:
  // Only stores the recipe; nothing is computed until a check first calls the fixture.
  explicit Fixture(std::function<T()> make) : make_(std::move(make)) {}
  const T& operator()() {
    // If make_ throws, value_ stays empty: the error ends the check that asked, and a later call
    // computes again. No lock guards the value, so checks that share a fixture must run one after
    // another.
    if (!value_) value_ = make_();
    return *value_;
  }

 private:
  std::function<T()> make_;
  std::optional<T> value_;
};

// Inputs and results shared by the checks. The object must stay where it was built, because the
// anchor fixture keeps a pointer to it; self_checks therefore creates it in place behind a
// shared_ptr.
struct Fixtures {
  const std::vector<double> beats = {0.5, 1.0, 1.5};
  Fixture<double> anchor{[this] { return raw_beat_coord(0.5, beats); }};
  // The two segments hold one E across the bar line at beat 4. The nullopt marks the second as a
  // continuation, the same form split_segments gives to later pieces of a chord in check 12.
  Fixture<std::vector<NoteItem>> tied_notes{
      [] { return expand_notes({{3.5, 0.5, "E", "E"}, {4.0, 4.0, "E", std::nullopt}}); }};
  // Differs from tied_notes only in the last field, which names the chord again. Check 21 expects
  // the second item to carry no chord even so.
  Fixture<std::vector<NoteItem>> suppressed{[] { return expand_notes({{3.5, 0.5, "E", "E"}, {4.0, 4.0, "E", "E"}}); }};
  // The bar length goes in twice, to the splitter and to the renderer, and the two must agree for
  // the three beats to fill one bar.
  Fixture<std::string> three_four{[] {
    RenderParams p;
    p.beats_per_bar = 3;
    return render("Test", split_segments({{0.0, "C"}}, 3.0, 3), true, p);
  }};
  Fixture<std::string> lead{[] { return render("Test", split_segments({{0.0, "C"}}, 4.0), false); }};
  // Twelve beats make three bars of four, one more than max_measures lets through, so check 26
  // sees the limit at work.
  Fixture<std::string> limited{[] {
    RenderParams p;
    p.max_measures = 2;
    return render("Test", split_segments({{0.0, "C"}}, 12.0), false, p);
  }};
  // Four words fall on two beats. The one at 1.2 joins the one at 1.0, and the one at -0.4 goes to
  // beat 0 ahead of "Ho" although it is listed last. The angle brackets test the XML escaping.
  Fixture<std::string> sung{[] {
    RenderParams p;
    p.lyrics = std::vector<LyricEvent>{{0.0, "Ho"}, {1.0, "la"}, {1.2, "<mun>"}, {-0.4, "pick"}};
    return render("Test", split_segments({{0.0, "C"}}, 4.0), false, p);
  }};
  // The note runs from 3.5 to 4.5, so the bar line at 4.0 cuts it into two tied halves of 0.5
  // each.
  Fixture<std::vector<MelodyPart>> crossing{[] { return expand_melody({{3.5, 1.0, 70}}); }};
  // The melody begins in the second bar. The first bar is left to four slashes, and in the second
  // the notes take 1.5 beats and leave 2.5 for the three rests that check 36 counts.
  Fixture<std::string> mel{[] {
    RenderParams p;
    p.melody = melody({{4.0, 1.0, 72}, {5.0, 0.5, 70}});
    p.key_fifths = -1;
    p.lyrics = std::vector<LyricEvent>{{4.0, "la"}, {5.0, "si"}};
    return render("Test", split_segments({{0.0, "C"}}, 8.0), false, p);
  }};
  // The two notes on 55 join into one from 0.0 to 0.75, which is then stretched to the next onset
  // at 1.0. The full beat of silence between 1.5 and 2.5 stays, and the pitches rise by an octave,
  // 55 to 67.
  Fixture<std::vector<MelodyNote>> polished{
      [] { return polish_melody({{0.0, 0.25, 55}, {0.5, 0.25, 55}, {1.0, 0.5, 57}, {2.5, 1.0, 59}}); }};
  // The notes lie nine beats apart, and only the first moves: 53 becomes 65 while 70 stays. A
  // single shift for the whole melody would have moved both.
  Fixture<std::vector<MelodyNote>> phrased{[] { return polish_melody({{0.0, 1.0, 53}, {10.0, 1.0, 70}}); }};
  // With normalize off the low pitches must come back unchanged, where the default settings would
  // be free to move them by octaves.
  Fixture<std::vector<MelodyNote>> raw{[] {
    PolishParams p;
    p.normalize = false;
    return polish_melody({{0.0, 1.0, 38}, {2.0, 1.0, 43}}, p);
  }};
  Fixture<std::string> bass{[] {
    RenderParams p;
    p.melody = melody({{4.0, 1.0, 48}});
    p.key_fifths = -1;
    p.clef = "bass";
    return render("Test", split_segments({{0.0, "C"}}, 8.0), false, p);
  }};
  // The silence from 0.5 to 1.4 lasts 0.9, within extend_gap, so the first note grows to 1.4. The
  // pitches differ, so there is nothing to merge.
  Fixture<std::vector<MelodyNote>> smoothed{[] {
    PolishParams p;
    p.normalize = false;
    p.merge_gap = 0.5;
    p.extend_gap = 1.0;
    return polish_melody({{0.0, 0.5, 40}, {1.4, 0.5, 43}}, p);
  }};
  // The chord change at beat 2 falls inside a note of four beats and must cut it there, although
  // no bar line is crossed.
  Fixture<std::vector<MelodyPart>> held{[] {
    const double chord_beats[] = {2.0};
    return expand_melody({{0.0, 4.0, 40}}, 4, chord_beats);
  }};
  // The note fills both bars, so no slash is left to carry the chords; the change to F at beat 2
  // has to find its place under the held note.
  Fixture<std::string> kept{[] {
    RenderParams p;
    p.melody = melody({{0.0, 8.0, 48}});
    p.key_fifths = 0;
    p.clef = "bass";
    return render("Test", split_segments({{0.0, "C"}, {2.0, "F"}}, 8.0), false, p);
  }};
  Fixture<std::string> bass_lyrics{[] {
    RenderParams p;
    p.melody = melody({{4.0, 1.0, 48}});
    p.key_fifths = -1;
    p.clef = "bass";
    p.lyrics = std::vector<LyricEvent>{{4.0, "la"}};
    return render("Test", split_segments({{0.0, "C"}}, 8.0), false, p);
  }};
};

}  // namespace

// Builds the list without running a check. Every entry shares ownership of the fixtures, so they
// outlive this function for as long as an entry or a copy of it exists, and a second call starts
// with fresh ones.
std::vector<SelfCheck> self_checks() {
  auto f = std::make_shared<Fixtures>();
  std::vector<SelfCheck> c;
  // The reference to c serves only while the list is built. The stored function must not hold it,
  // since c is gone or moved by the time the check runs; it keeps f by value instead.
  const auto add = [&c, f](int number, std::function<Outcome(Fixtures&)> run) {
    c.push_back({number, [f, run = std::move(run)] { return run(*f); }});
  };
  // Checks capture this helper by copy, because they run after self_checks has returned and its
  // locals are gone.
  const auto doc_count = [](const std::string& doc, std::string_view needle, std::size_t expected) {
    const std::size_t n = count(doc, needle);
    return holds(n == expected, "counted " + std::to_string(n));
  };

  // Beat coordinates.
  add(1, [](Fixtures& x) { return holds(close(beat_coord(0.5, x.beats, x.anchor()), 0.0)); });
  add(2, [](Fixtures& x) { return holds(close(beat_coord(1.0, x.beats, x.anchor()), 1.0)); });
  // The beats at 0.5, 1.0 and 1.5 are coordinates 0, 1 and 2, so a time halfway between the last
  // two gives 1.5.
  add(3, [](Fixtures& x) { return holds(close(beat_coord(1.25, x.beats, x.anchor()), 1.5)); });

  // Grid snapping.
  add(4, [](Fixtures& x) {
    // The time 0.6 is a fifth of a beat after the first beat and rounds to 0, where C already
    // stands. Of two chords on one grid position the later wins.
    return holds(quantized_events({{0.5, "C"}, {0.6, "F"}}, x.beats, 1.0, 0.0) == std::vector<GridEvent>{{0.0, "F"}});
  });
  add(5, [](Fixtures& x) {
    // On the half-beat grid F lasts from 1.0 to 1.5 and C returns after it. So short an excursion
    // is removed, and the second C then only repeats the first.
    return holds(quantized_events({{0.5, "C"}, {1.0, "F"}, {1.25, "C"}}, x.beats, 0.5, 0.0) ==
                 std::vector<GridEvent>{{0.0, "C"}});
  });
  add(6, [](Fixtures& x) {
    // The same times as in check 5, but G follows instead of C. F is now a step between two
    // different chords and must stay, short as it is.
    return holds(quantized_events({{0.5, "C"}, {1.0, "F"}, {1.25, "G"}}, x.beats, 0.5, 0.0) ==
                 std::vector<GridEvent>{{0.0, "C"}, {1.0, "F"}, {1.5, "G"}});
  });

  // Chord symbol fallback.
  add(7, [](Fixtures&) { return holds(contains(harmony_xml("Cb"), "<StaffText>")); });
  add(8, [](Fixtures&) { return holds(contains(harmony_xml("F#m7"), "<Harmony>")); });

  // Periodic chord repeats and segments.
  add(9, [](Fixtures&) {
    // A chord that goes on is restated every eight beats, two bars, as long as the position lies
    // before the end at 20.
    return holds(add_periodic_bar_events({{0.0, "E"}}, 20.0) ==
                 std::vector<GridEvent>{{0.0, "E"}, {8.0, "E"}, {16.0, "E"}});
  });
  add(10, [](Fixtures&) {
    // The change at 4 comes before E is due again at 8, and the count starts anew from it: C#m
    // returns at 12, and 20 would lie past the end.
    return holds(add_periodic_bar_events({{0.0, "E"}, {4.0, "C#m"}}, 16.0) ==
                 std::vector<GridEvent>{{0.0, "E"}, {4.0, "C#m"}, {12.0, "C#m"}});
  });
  add(11, [](Fixtures&) {
    // C#m enters at 6, inside the bar that begins at 4. E is restated on that bar line, and the
    // next C#m comes at 12, eight beats after the bar line and not after the chord itself.
    return holds(add_periodic_bar_events({{0.0, "E"}, {6.0, "C#m"}}, 16.0) ==
                 std::vector<GridEvent>{{0.0, "E"}, {4.0, "E"}, {6.0, "C#m"}, {12.0, "C#m"}});
  });
  add(12, [](Fixtures&) {
    // The first E is cut at the bar line and its second piece has no name to show. The explicit E
    // at 8 shows its name again, although the chord is the same.
    return holds(split_segments({{0.0, "E"}, {8.0, "E"}}, 12.0) ==
                 std::vector<Segment>{{0.0, 4.0, "E", "E"}, {4.0, 4.0, "E", std::nullopt}, {8.0, 4.0, "E", "E"}});
  });
  add(13, [](Fixtures&) {
    return holds(split_segments({{0.0, "E"}}, 6.0, 3) ==
                 std::vector<Segment>{{0.0, 3.0, "E", "E"}, {3.0, 3.0, "E", std::nullopt}});
  });

  // Slash lengths and note values.
  add(14, [](Fixtures&) { return holds(duration_parts(4.0, 0.0) == std::vector<double>{1.0, 1.0, 1.0, 1.0}); });
  add(15, [](Fixtures&) { return holds(duration_parts(1.75, 0.0) == std::vector<double>{1.0, 0.75}); });
  // Starting half a beat in, the short part comes first so that the full slash lands on a beat;
  // check 15 starts on the beat and has its short part last.
  add(16, [](Fixtures&) { return holds(duration_parts(1.5, 0.5) == std::vector<double>{0.5, 1.0}); });
  // Three quarters of a beat is an eighth, 0.5, plus one dot, 0.25.
  add(17, [](Fixtures&) { return holds(duration_xml(0.75) == NoteValue{"eighth", 1}); });

  // Slash ties.
  add(18, [](Fixtures& x) {
    const auto& n = x.tied_notes();
    // A tie location is the distance to the other note: from 7/8 of one bar to the start of the
    // next is one measure forward and 7/8 back.
    return holds(!n.empty() && n[0].tie_next == TieLocation{1, Fraction(-7, 8)},
                 n.empty() ? "no items" : location_text(n[0].tie_next));
  });
  add(19, [](Fixtures& x) {
    const auto& n = x.tied_notes();
    return holds(!n.empty() && n[0].slur_id && !n[0].slur_id->empty());
  });
  add(20, [](Fixtures& x) {
    const auto& n = x.tied_notes();
    // The same distance seen from the second note, so both signs are reversed. The two ends have
    // to match for the tie to join them.
    return holds(n.size() > 1 && n[1].tie_prev == TieLocation{-1, Fraction(7, 8)},
                 n.size() > 1 ? location_text(n[1].tie_prev) : "fewer than 2 items");
  });
  add(21, [](Fixtures& x) {
    const auto& n = x.suppressed();
    return holds(n.size() > 1 && !n[1].chord);
  });

  // Score documents.
  add(22, [](Fixtures& x) { return holds(contains(x.three_four(), "<sigN>3</sigN>")); });
  add(23, [doc_count](Fixtures& x) { return doc_count(x.three_four(), "<durationType>quarter</durationType>", 3); });
  add(24, [doc_count](Fixtures& x) { return doc_count(x.lead(), "<head>slash</head>", 4); });
  add(25, [](Fixtures& x) { return holds(contains(x.lead(), "<Harmony>") && !contains(x.lead(), "<StaffText>")); });
  add(26, [doc_count](Fixtures& x) { return doc_count(x.limited(), "<Measure>", 2); });
  add(27, [doc_count](Fixtures& x) { return doc_count(x.sung(), "<Lyrics>", 2); });
  add(28, [](Fixtures& x) {
    return holds(contains(x.sung(), "<text>pick Ho</text>") && contains(x.sung(), "<text>la &lt;mun&gt;</text>"));
  });

  // Melody splitting.
  add(29, [](Fixtures&) {
    // A sung note of three beats stays a single value, unlike slashes, which are cut into beats.
    // One that starts off the beat is still split where it reaches the beat.
    return holds(melody_parts(3.0, 0.0) == std::vector<double>{3.0} &&
                 melody_parts(1.5, 0.5) == std::vector<double>{0.5, 1.0});
  });
  // Two beats from position 3 cross the bar line at 4, which leaves one beat on each side.
  add(30, [](Fixtures&) { return holds(melody_parts(2.0, 3.0) == std::vector<double>{1.0, 1.0}); });
  add(31, [](Fixtures& x) {
    const auto& p = x.crossing();
    return holds(p.size() == 2 && p[0].start == 3.5 && p[0].duration == 0.5 && p[1].start == 4.0 &&
                     p[1].duration == 0.5 && p[0].tie_next.has_value(),
                 parts_text(p));
  });

  // Score document with a sung melody.
  add(32, [](Fixtures& x) { return holds(contains(x.mel(), "<concertKey>-1</concertKey>")); });
  add(33, [doc_count](Fixtures& x) { return doc_count(x.mel(), "<head>slash</head>", 4); });
  add(34, [](Fixtures& x) { return holds(contains(x.mel(), "<pitch>72</pitch>") && contains(x.mel(), "<pitch>70</pitch>")); });
  // With one flat in the key, midi 70 has to be spelled as B flat and not as A sharp. Check 39
  // relies on it: that flat is in the signature, so no accidental is written.
  add(35, [](Fixtures& x) { return holds(contains(x.mel(), "<tpc>12</tpc>")); });
  add(36, [doc_count](Fixtures& x) { return doc_count(x.mel(), "<Rest>", 3); });
  add(37, [](Fixtures& x) { return holds(contains(x.mel(), "<text>la</text>") && contains(x.mel(), "<text>si</text>")); });
  add(38, [](Fixtures& x) { return holds(contains(x.mel(), "<Harmony>")); });
  add(39, [](Fixtures& x) { return holds(!contains(x.mel(), "<accidental")); });

  // Melody clean-up.
  add(40, [](Fixtures& x) { return holds(onset_length(x.polished(), 0, 0.0, 1.0), notes_text(x.polished())); });
  add(41, [](Fixtures& x) { return holds(onset_length(x.polished(), 1, 1.0, 0.5), notes_text(x.polished())); });
  add(42, [](Fixtures& x) { return holds(onset_length(x.polished(), 2, 2.5, 1.0), notes_text(x.polished())); });
  add(43, [](Fixtures& x) {
    return holds(pitches(x.polished()) == std::vector<int>{67, 69, 71}, notes_text(x.polished()));
  });
  add(44, [](Fixtures&) { return holds(polish_melody({}).empty()); });
  add(45, [](Fixtures& x) { return holds(pitches(x.phrased()) == std::vector<int>{65, 70}, notes_text(x.phrased())); });
  add(46, [](Fixtures& x) { return holds(pitches(x.raw()) == std::vector<int>{38, 43}, notes_text(x.raw())); });

  // Bass-clef score document.
  add(47, [](Fixtures& x) { return holds(contains(x.bass(), "<defaultClef>F</defaultClef>")); });
  add(48, [](Fixtures& x) { return holds(contains(x.bass(), "<pitch>48</pitch>")); });
  add(49, [](Fixtures& x) { return holds(contains(x.bass(), "<pitch>50</pitch>")); });
  add(50, [](Fixtures& x) { return holds(!contains(x.bass(), "<accidental")); });

  // Slash pitches, key signatures and Nashville numbers.
  add(51, [](Fixtures&) {
    // The slash sits on the middle line of the bass staff, a D, and follows the key: four flats
    // make it D flat, 49, and four sharps D sharp, 51. With a single flat it stays at 50, as check
    // 49 expects.
    return holds(slash_spelling(-4, "bass") == SlashNote{49, 9} && slash_spelling(4, "bass") == SlashNote{51, 23});
  });
  add(52, [](Fixtures&) { return holds(key_fifths("A") == 3 && key_fifths("C") == 0 && key_fifths("F") == -1); });
  // A minor key has the signature of its relative major: Am that of C, Ebm that of G flat with six
  // flats.
  add(53, [](Fixtures&) { return holds(key_fifths("Am") == 0 && key_fifths("Ebm") == -6 && key_fifths("C#") == 7); });
  // Keys beyond seven sharps or flats are respelled by twelve fifths. G# would need 8 sharps and
  // becomes -4, Gbm would need 9 flats and becomes 3.
  add(54, [](Fixtures&) { return holds(key_fifths("Gbm") == 3 && key_fifths("Dbm") == 4 && key_fifths("G#") == -4); });
  add(55, [](Fixtures&) { return holds(!key_fifths("") && !key_fifths("H")); });

  // Clean-up options.
  add(56, [](Fixtures& x) {
    return holds(x.smoothed() == std::vector<MelodyNote>{{0.0, 1.4, 40}, {1.4, 0.5, 43}}, notes_text(x.smoothed()));
  });

  // Nashville numbers.
  add(57, [](Fixtures&) { return holds(nashville_name("C", "C") == "1" && nashville_name("Am", "C") == "6m"); });
  // In a minor key the numbers count from its own tonic against the major scale, so G, ten
  // semitones above A, is a flat seventh.
  add(58, [](Fixtures&) { return holds(nashville_name("Am", "Am") == "1m" && nashville_name("G", "Am") == "b7"); });
  add(59, [](Fixtures&) { return holds(nashville_name("Bb", "C") == "b7" && nashville_name("F#", "C") == "#4"); });
  add(60, [](Fixtures&) {
    return holds(nashville_name("G(maj7)", "C") == "5(maj7)" && nashville_name("Dm7", "C") == "2m7");
  });
  // The bass note behind the slash is converted on its own, also relative to the key.
  add(61, [](Fixtures&) { return holds(nashville_name("C/E", "C") == "1/3"); });
  add(62, [](Fixtures&) { return holds(nashville_name("No Chord", "C") == "N.C."); });
  add(63, [](Fixtures&) { return holds(nashville_name("C", "") == "C"); });

  // Melody pieces at chord changes.
  add(64, [](Fixtures& x) {
    std::vector<double> onsets;
    // Starts are rounded to two decimals so that a tiny rounding error in a cut position does not
    // fail the check.
    for (const MelodyPart& p : x.held()) onsets.push_back(round_half_even(p.start, 2));
    return holds(onsets == std::vector<double>{0.0, 2.0}, parts_text(x.held()));
  });
  add(65, [](Fixtures& x) {
    const auto& p = x.held();
    // Both sides of the cut need their tie, or the held note would be struck twice.
    return holds(p.size() > 1 && p[0].tie_next && p[1].tie_prev, parts_text(p));
  });
  add(66, [](Fixtures&) {
    // A change at 8 lies beyond the note's end at 4, so the result must equal the one without
    // changes.
    const double beyond[] = {8.0};
    return holds(expand_melody({{0.0, 4.0, 40}}, 4) == expand_melody({{0.0, 4.0, 40}}, 4, beyond));
  });

  // Chord symbols under a held note, and lyrics on a bass chart.
  add(67, [](Fixtures& x) {
    const std::size_t n = count(x.kept(), "<Harmony>");
    // Only a lower bound: C and F must both appear, and further repeats of a chord symbol are
    // allowed.
    return holds(n >= 2, "counted " + std::to_string(n) + " <Harmony>");
  });
  add(68, [](Fixtures& x) { return holds(contains(x.bass_lyrics(), "<text>la</text>")); });
  add(69, [](Fixtures& x) { return holds(contains(x.bass_lyrics(), "<longName>Bajo</longName>")); });
  return c;
}

// Runs the checks in list order and returns normally only if all of them hold. Later checks are
// not started after a failure.
void run_self_checks(const std::vector<SelfCheck>& checks) {
  for (const SelfCheck& check : checks) {
    Outcome outcome;
    try {
      outcome = check.run();
    } catch (const std::exception& e) {
      // An error inside an operation is reported with the check's number, like a wrong value.
      // Exceptions not derived from std::exception pass through unchanged.
      throw SelfCheckFailure("check " + std::to_string(check.number) + " failed: " + e.what());
    }
    if (outcome) {
      throw SelfCheckFailure("check " + std::to_string(check.number) + " failed" +
                             (outcome->empty() ? "" : ": " + *outcome));
    }
  }
}

void self_check() { run_self_checks(self_checks()); }

}  // namespace tb::renderer
