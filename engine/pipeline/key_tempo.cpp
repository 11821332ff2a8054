// Key inference from a chord timeline and tempo inference from a beat grid.
#include <algorithm>
#include <cmath>

#include "detail/step_helpers.h"
#include "detail/text_io.h"
#include "tb/bass_aware_chords.h"
#include "tb/files.h"
#include "tb/pipeline.h"

namespace tb::pipeline {
namespace {

// A row lasts until the next event, and the last row has none after it, so it is given this fixed
// length. In a timeline of C at 0 s and G at 8 s, C weighs 8 s and G 4 s.
constexpr double LAST_ROW_SECONDS = 4.0;

// Compensated summation as the scripting runtime's built-in sum does it, so that
// near-equal key scores tie and break the same way.
class Sum {
 public:
  // Collects in compensation_ the low-order part lost by each addition, taken from whichever
  // operand is larger. Adding 1e16, 1 and -1e16 leaves total_ at 0 and compensation_ at 1, so
  // value() gives 1 where a plain loop gives 0.
  void add(double x) {
    const double t = total_ + x;
    if (std::fabs(total_) >= std::fabs(x)) {
      compensation_ += (total_ - t) + x;
    } else {
      compensation_ += (x - t) + total_;
    }
    total_ = t;
  }
  double value() const {
    // Once total_ has overflowed, the correction is no longer finite; it is then left out so that
    // an infinite total does not turn into NaN.
    if (compensation_ != 0.0 && std::isfinite(compensation_)) return total_ + compensation_;
    return total_;
  }

 private:
  double total_ = 0.0;
  double compensation_ = 0.0;
};

// Goes by the prefix alone, so "m7b5" counts as "m", not "dim". "maj" has to be excluded before
// the "m" test accepts it; "M7" matches no branch and falls through.
std::string quality_of(std::string_view suffix) {
  if (suffix.starts_with("m") && !suffix.starts_with("maj")) return "m";
  if (suffix.starts_with("dim") || suffix.starts_with("o")) return "dim";
  return "";
}

// The interval is in semitones above the tonic and must be 0 to 11, as it indexes the table
// unchecked.
bool fits(const Degrees& degrees, int interval, const std::string& quality) {
  const auto& allowed = degrees[static_cast<std::size_t>(interval)];
  if (allowed.empty()) return true;  // no entry: a chord off the scale is no clash
  return std::find(allowed.begin(), allowed.end(), quality) != allowed.end();
}

}  // namespace

// Indexed by semitones above the tonic. {} means no entry, which fits() accepts with any quality,
// while a listed degree accepts just its own qualities: in C major, a D major chord at index 2
// clashes because "m" alone is listed there.
const Degrees MAJOR_DEGREES = {{{""}, {}, {"m"}, {}, {"m"}, {""}, {}, {""}, {}, {"m"}, {}, {"dim", "m"}}};
// Index 7 takes two qualities, so both Em and E fit A minor.
const Degrees MINOR_DEGREES = {
    {{"m"}, {}, {"dim", "m"}, {""}, {}, {"m"}, {}, {"m", ""}, {""}, {}, {""}, {"dim"}}};

ChordRows chord_rows_text(std::string_view timeline) {
  namespace bac = tb::bass_aware_chords;
  // Filtered in place and sized once: a long hostile timeline must not cost
  // several copies of itself.
  std::vector<bac::Event> events = bac::_events(timeline);
  // Has to come before the durations are taken: with the no-chord events gone, the chord before
  // one lasts until the next event that remains.
  std::erase_if(events, [](const bac::Event& event) { return bac::is_no_chord(event.chord()); });

  ChordRows out;
  out.rows.reserve(events.size());
  for (std::size_t idx = 0; idx < events.size(); ++idx) {
    const std::string& label = events[idx].chord();
    const auto parsed = bac::_root(label);
    // A label without a root gives no row, but its event stays in the list and still ends the row
    // before it. Its own time is counted nowhere.
    if (!parsed) continue;
    // The root as written in the label: a flat or sharp sign is one character.
    const std::string_view written = *bac::ROOT.match(label);
    std::string_view suffix = std::string_view(label).substr(written.size());
    // The bass note is cut off so that it cannot affect the quality: "Cm/Eb" leaves "m". Without a
    // slash, find() gives npos and the suffix stays whole.
    suffix = suffix.substr(0, suffix.find('/'));
    const double duration =
        idx + 1 < events.size() ? events[idx + 1].at() - events[idx].at() : LAST_ROW_SECONDS;
    auto& name = out.names[static_cast<std::size_t>(parsed->pitch_class)];
    // The first spelling of a pitch class wins; infer_key_text() names the key with it.
    if (!name) name = parsed->name;
    out.rows.push_back({parsed->pitch_class, quality_of(suffix), duration});
  }
  return out;
}

ChordRows _chord_rows(const fs::path& chords) {
  const std::string bytes = tb::files::read_file(chords, tb::files::MAX_DOCUMENT_BYTES);
  detail::check_utf8(bytes);
  return chord_rows_text(bytes);
}

// Pearson correlation of the durations with a key profile, after turning them so that index 0 is
// the tonic. With tonic 9, index 3 reads profile[0]. The tonic must not be negative.
double _correlation(const std::array<double, 12>& profile, const std::array<double, 12>& kk, int tonic) {
  std::array<double, 12> rotated{};
  for (int i = 0; i < 12; ++i) rotated[static_cast<std::size_t>(i)] = profile[static_cast<std::size_t>((tonic + i) % 12)];
  Sum sum_p, sum_k;
  for (int i = 0; i < 12; ++i) {
    sum_p.add(rotated[static_cast<std::size_t>(i)]);
    sum_k.add(kk[static_cast<std::size_t>(i)]);
  }
  const double mean_p = sum_p.value() / 12;
  const double mean_k = sum_k.value() / 12;
  Sum num, left_sq, right_sq;
  for (std::size_t i = 0; i < 12; ++i) {
    const double left = rotated[i] - mean_p;
    const double right = kk[i] - mean_k;
    num.add(left * right);
    left_sq.add(left * left);
    right_sq.add(right * right);
  }
  const double spread = std::sqrt(left_sq.value() * right_sq.value());
  // A flat profile has no spread, and dividing by it would give NaN.
  if (spread == 0.0) return 0.0;
  return num.value() / spread;
}

std::string infer_key_text(std::string_view timeline) {
  const ChordRows parsed = chord_rows_text(timeline);
  const auto& rows = parsed.rows;
  if (rows.empty()) return "C";

  std::array<double, 12> profile{};
  for (const auto& row : rows) profile[static_cast<std::size_t>(row.pitch_class)] += row.duration;
  Sum profile_sum;
  for (const double v : profile) profile_sum.add(v);
  // When the durations add up to 0, the divisor becomes 1 so that the clash share stays defined.
  const double total = profile_sum.value() == 0.0 ? 1.0 : profile_sum.value();

  // The correlation less a penalty for the share of time spent on chords whose quality clashes
  // with the key.
  auto score = [&](int tonic, const std::array<double, 12>& kk, const Degrees& degrees) {
    Sum clash;
    for (const auto& row : rows) {
      // The remainder can be negative in C++, hence the added 12: pitch class 0 against tonic 9
      // gives -9, then 3.
      const int interval = ((row.pitch_class - tonic) % 12 + 12) % 12;
      if (!fits(degrees, interval, row.quality)) clash.add(row.duration);
    }
    return _correlation(profile, kk, tonic) - (CLASH_WEIGHT * clash.value()) / total;
  };

  // Greatest (score, tonic, mode) with "m" above "": in enumeration order the
  // last candidate that reaches the highest score.
  double best_score = 0.0;
  int tonic = -1;
  std::string mode;
  for (int t = 0; t < 12; ++t) {
    for (const bool minor : {false, true}) {
      const double s = minor ? score(t, KK_MINOR, MINOR_DEGREES) : score(t, KK_MAJOR, MAJOR_DEGREES);
      // The test for a negative tonic admits the first candidate whatever its score; >= then hands
      // ties to the later one, so B minor wins when all scores are equal.
      if (tonic < 0 || s >= best_score) {
        best_score = s;
        tonic = t;
        mode = minor ? "m" : "";
      }
    }
  }

  const bool minor = mode == "m";
  // The relative major lies 3 semitones above a minor tonic, the relative minor 9 above a major
  // one: A (9) gives C (0), and C gives A.
  const int relative = minor ? (tonic + 3) % 12 : (tonic + 9) % 12;
  const std::string relative_mode = minor ? "" : "m";
  auto time_on = [&](int pc, const std::string& quality) {
    Sum sum;
    for (const auto& row : rows)
      if (row.pitch_class == pc && row.quality == quality) sum.add(row.duration);
    return sum.value();
  };
  const auto& opening = rows.front();
  const bool opens_on_relative = opening.pitch_class == relative && opening.quality == relative_mode;
  const bool opens_on_key = opening.pitch_class == tonic && opening.quality == mode;
  // Relative keys share most of their notes, so the opening chord decides first. Time is compared
  // when the song opens on neither chord, and equal time keeps the scored key.
  if (opens_on_relative || (!opens_on_key && time_on(relative, relative_mode) > time_on(tonic, mode))) {
    tonic = relative;
    mode = relative_mode;
  }
  const auto& name = parsed.names[static_cast<std::size_t>(tonic)];
  return (name ? *name : std::string(DEFAULT_NAMES[static_cast<std::size_t>(tonic)])) + mode;
}

std::string infer_key(const fs::path& chords) {
  const std::string bytes = tb::files::read_file(chords, tb::files::MAX_DOCUMENT_BYTES);
  detail::check_utf8(bytes);
  return infer_key_text(bytes);
}

std::string infer_bpm_json(const Json& document) {
  if (!document.is_object()) throw tb::ValueError("beat grid: the document is not a JSON object");
  std::vector<double> beats;
  if (const auto it = document.find("beats"); it != document.end()) {
    if (!it->is_array()) throw tb::ValueError("beat grid: \"beats\" is not a list");
    for (const auto& entry : *it) {
      if (!entry.is_object()) throw tb::ValueError("beat grid: an entry of \"beats\" is not an object");
      const auto t = entry.find("t");
      // An entry without "t" is skipped, so the gap spans it: beats at 0 and 1 with such an entry
      // between them give one gap of 1 s.
      if (t == entry.end()) continue;
      if (!t->is_number()) throw tb::ValueError("beat grid: a beat time \"t\" is not a number");
      beats.push_back(t->get<double>());
    }
  }
  if (beats.size() < 2) return "";
  std::vector<double> gaps;
  for (std::size_t i = 0; i + 1 < beats.size(); ++i) gaps.push_back(beats[i + 1] - beats[i]);
  std::sort(gaps.begin(), gaps.end());
  // With an even number of gaps this is the upper middle one, not an average: 0.5, 0.5, 1, 1 gives
  // 1.
  const double median = gaps[gaps.size() / 2];
  if (median == 0.0) return "";
  const double tempo = 60.0 / median;
  // A tiny median can still overflow the division: 60 / 1e-307 is beyond the range of a double.
  if (!std::isfinite(tempo)) throw tb::ValueError("beat grid: the tempo " + tb::float_repr(tempo) + " is not finite");
  // Written from the rounded double itself, so tempos beyond 64-bit integers keep every digit.
  return tb::format_fixed(tb::round_half_even(tempo, 0) + 0.0, 0);
}

std::string infer_bpm(const fs::path& metro) {
  // The size limit applies while reading, and the UTF-8 check runs before the parser sees the
  // bytes.
  const std::string bytes = tb::files::read_file(metro, tb::files::MAX_DOCUMENT_BYTES);
  detail::check_utf8(bytes);
  return infer_bpm_json(tb::parse_json(bytes));
}

}  // namespace tb::pipeline
