#pragma once
// Chord timelines and the bass-aware chord combiner (module TBBassAwareChords).
//
// A chord timeline is UTF-8 text with one row per chord change:
//   "MM:SS.ss  Label\n"
// Readers here take only rows whose stamp has exactly two minute digits, ":",
// exactly two second digits and optional decimals, followed by white space and
// the label; every other line is skipped (by `_events`) or kept verbatim (by the
// combiner). All functions are pure and safe to call from any thread.
// `_seconds`, `_events` and `_root` are the readers' own operations, shared under
// these names with the engine's steps, the renderer and the accuracy tools.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tb::bass_aware_chords {

// Labels that mean "no chord sounds"; compared exactly, case included.
inline constexpr std::array<std::string_view, 3> NO_CHORD = {"No Chord", "N.C.", "NC"};
bool is_no_chord(std::string_view label);

// Pitch class (C = 0) of a natural letter A..G, or -1 for any other character.
int PITCH_CLASS(char letter);

// Root pattern: ^[A-G](b|#|♭|♯)? at the start of a label; the match is the root text.
struct RootPattern {
  std::optional<std::string_view> match(std::string_view label) const;
};
inline constexpr RootPattern ROOT{};

// One timeline row: time in seconds and the label as read.
class Event {
 public:
  Event(double at, std::string chord) : at_(at), chord_(std::move(chord)) {}
  double at() const { return at_; }
  const std::string& chord() const { return chord_; }
  friend bool operator==(const Event&, const Event&) = default;

 private:
  double at_;
  std::string chord_;
};

// Seconds of a stamp "MM:SS[.ss]": minutes * 60 + seconds (seconds may exceed 59).
// Throws tb::ValueError for text without ":" or with parts that are not numbers.
double _seconds(std::string_view stamp);

// The rows of a timeline as events, stably sorted by time. Nothing is filtered by label.
std::vector<Event> _events(std::string_view timeline);

struct Root {
  std::string name;  // normalised root: letter plus "b" or "#"
  int pitch_class;   // 0..11
  friend bool operator==(const Root&, const Root&) = default;
};
// Root of a label (♭/♯ normalised to b/#), or nothing when the label has no root.
std::optional<Root> _root(std::string_view chord);

// Rewrites each rooted main chord as "label/bass" when one bass root covers at least
// half of its span and lies neither on the chord's root nor a semitone above it.
// Every other line is kept character for character; never fails on content.
std::string combine_chord_timelines(std::string_view main_timeline, std::string_view bass_timeline);

// One self-check case: the combined result must contain every expected text.
struct SelfCheckCase {
  std::string main_timeline;
  std::string bass_timeline;
  std::vector<std::string> expected;
};
const std::vector<SelfCheckCase>& self_check_cases();
// Runs the cases in order and stops at the first expectation that fails, throwing
// tb::Error that names the case and the missing text.
void run_self_check(const std::vector<SelfCheckCase>& cases = self_check_cases());

inline constexpr std::string_view SELF_CHECK_PASSED = "TBBassAwareChords self-check passed";

}  // namespace tb::bass_aware_chords

template <>
struct std::hash<tb::bass_aware_chords::Event> {
  std::size_t operator()(const tb::bass_aware_chords::Event& e) const noexcept {
    return std::hash<double>{}(e.at()) * 31u ^ std::hash<std::string>{}(e.chord());
  }
};
