/*
 * Defines the renderer core functions with bodies that throw RuntimeError("not implemented") and
 * do nothing else. Code that calls them can be compiled and linked, and the first call made ends
 * in that exception whatever its arguments. No function here calls another or keeps state. Some of
 * the same functions are defined in time_axis.cpp, so a program can link one of the two but not
 * both.
 */
#include "tb/renderer_core.h"
#include "tb/error.h"

namespace tb::renderer {

// Throws for a valid bar length as well, so this check cannot be used to tell good values from
// bad. A body that ends in `throw` needs no return statement, which is why the functions with
// results compile too.
void check_beats_per_bar(int beats_per_bar) { throw RuntimeError("not implemented"); }
double seconds(std::string_view stamp) { throw RuntimeError("not implemented"); }
std::vector<TimedChord> parse_chords_text(std::string_view text) { throw RuntimeError("not implemented"); }
// The path is not opened, so an existing and an absent file give the same error.
std::vector<TimedChord> parse_chords(const std::filesystem::path& path) { throw RuntimeError("not implemented"); }
double raw_beat_coord(double t, std::span<const double> beats) { throw RuntimeError("not implemented"); }
// Does not pass through `raw_beat_coord`; each function throws on its own.
double beat_coord(double t, std::span<const double> beats, double anchor) { throw RuntimeError("not implemented"); }
// Signatures have to match the header's declarations exactly. A free function with a different
// parameter list would compile as a new overload, and the declared one would be reported as
// undefined only at link time.
std::vector<GridEvent> quantized_events(const std::vector<TimedChord>& chords,
                                        std::span<const double> beats, double grid, double anchor) { throw RuntimeError("not implemented"); }
std::vector<GridEvent> add_periodic_bar_events(const std::vector<GridEvent>& events, double end_beat,
                                               int beats_per_bar) { throw RuntimeError("not implemented"); }
std::vector<Segment> split_segments(const std::vector<GridEvent>& events, double end_beat,
                                    int beats_per_bar) { throw RuntimeError("not implemented"); }
std::vector<double> duration_parts(double beats, double offset) { throw RuntimeError("not implemented"); }
std::vector<NoteItem> expand_notes(const std::vector<Segment>& segments, int beats_per_bar) { throw RuntimeError("not implemented"); }
// An optional result is not returned as nullopt here. Callers that take nullopt to mean an
// unreadable name get the exception instead, and the same holds for `key_fifths` and
// `pitch_class`.
std::optional<int> root_tpc(std::string_view name) { throw RuntimeError("not implemented"); }
int PITCH_CLASS(char letter) { throw RuntimeError("not implemented"); }
std::optional<int> key_fifths(std::string_view key) { throw RuntimeError("not implemented"); }
int melody_tpc(int midi, std::optional<int> key_fifths) { throw RuntimeError("not implemented"); }
// Default arguments, where the header gives them, must not be repeated in a definition, because
// C++ rejects a second default for the same parameter.
SlashNote slash_spelling(std::optional<int> key_fifths, std::string_view clef) { throw RuntimeError("not implemented"); }
std::optional<int> pitch_class(std::string_view note) { throw RuntimeError("not implemented"); }
std::string nashville_name(std::string_view chord, std::string_view key) { throw RuntimeError("not implemented"); }
std::string escape_text(std::string_view text) { throw RuntimeError("not implemented"); }
// Differs from the empty string that means "no symbol" for a label such as "NC".
std::string harmony_xml(std::string_view chord) { throw RuntimeError("not implemented"); }
std::string staff_text_xml(std::string_view chord) { throw RuntimeError("not implemented"); }
NoteValue duration_xml(double beats) { throw RuntimeError("not implemented"); }
NoteValue notation_duration(double beats) { throw RuntimeError("not implemented"); }
std::vector<double> melody_parts(double duration, double offset_in_bar, int beats_per_bar) { throw RuntimeError("not implemented"); }
std::vector<MergedRow> melody_rows(const std::vector<MelodyPart>& mel_notes, int beats_per_bar) { throw RuntimeError("not implemented"); }
std::vector<std::optional<std::string>> assign_lyrics(const std::vector<MergedRow>& rows,
                                                      const std::vector<LyricEvent>& lyrics) { throw RuntimeError("not implemented"); }
std::string fraction_text(const tb::Fraction& fraction) { throw RuntimeError("not implemented"); }
std::string location_xml(const TieLocation& location) { throw RuntimeError("not implemented"); }
std::string tie_spanners(const std::optional<TieLocation>& prev_location,
                         const std::optional<TieLocation>& next_location,
                         std::optional<std::string_view> slur_id) { throw RuntimeError("not implemented"); }
std::string lyrics_xml(std::optional<std::string_view> lyric) { throw RuntimeError("not implemented"); }
std::string rest_xml(double duration_beats, std::optional<std::string_view> show_harmony, bool text_chords,
                     std::optional<std::string_view> lyric) { throw RuntimeError("not implemented"); }
std::string measure_xml(const std::vector<MeasureItem>& items, bool first, bool title_break, bool text_chords,
                        int numerator, int denominator, std::optional<int> key_fifths,
                        std::string_view clef) { throw RuntimeError("not implemented"); }
// Parameter names may be left out in a definition that does not use them; the types alone decide
// which declaration it matches.
std::vector<MelodyPart> expand_melody(const std::vector<MelodyNote>&, int, std::span<const double>) { throw RuntimeError("not implemented"); }
std::string chord_xml(double, std::optional<std::string_view>, bool, const std::optional<TieLocation>&,
                      const std::optional<TieLocation>&, std::optional<std::string_view>,
                      std::optional<std::string_view>, std::optional<int>, std::optional<int>, SlashNote) { throw RuntimeError("not implemented"); }
// The one member function here. Its class must already declare it, `const` included, so a mismatch
// fails at compile time rather than at link time.
std::optional<ChordParts> ChordPartsPattern::match(std::string_view) const { throw RuntimeError("not implemented"); }
}  // namespace tb::renderer
