/*
 * Scores analysis results against reference labels by reducing each comparison to counts, flags,
 * seconds or a ratio. Beat times are filtered and sorted, then paired one to one. Chord rows
 * become spans, and both chord comparisons cut two span lists into pieces through one shared walk,
 * which checks the order of the spans before it uses it. Chord scores add up seconds, so results
 * of several songs can be summed before a ratio is taken. Nothing here keeps state between calls,
 * and arguments that break a stated condition throw ValueError.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "tb/accuracy_metrics.h"
#include "tb/text.h"

namespace tb::accuracy {

void BeatParams::validate() const {
  // The comparison is negated so that NaN, which compares false with everything, is refused too;
  // isfinite then catches infinity.
  if (!(window_s > 0.0) || !std::isfinite(window_s))
    throw ValueError("beat F-measure: window_s must be a positive number of seconds, got " + float_repr(window_s));
  if (!(skip_s >= 0.0) || !std::isfinite(skip_s))
    throw ValueError("beat F-measure: skip_s must be 0 or more seconds, got " + float_repr(skip_s));
}

namespace {

// Returns the events from skip_s on in ascending order, which the binary search in beat_f_measure
// needs. An event exactly at skip_s is kept.
std::vector<double> scored_events(std::span<const double> times, double skip_s) {
  std::vector<double> kept;
  for (double t : times) {
    // Tested before the skip, so a bad time throws even where it would have been dropped. A NaN
    // would also break the ordering that std::sort relies on.
    if (!std::isfinite(t)) throw ValueError("beat F-measure: an event time is not a finite number");
    if (t >= skip_s) kept.push_back(t);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

}  // namespace

BeatScore beat_f_measure(std::span<const double> reference, std::span<const double> estimated,
                         const BeatParams& params) {
  params.validate();
  const std::vector<double> ref = scored_events(reference, params.skip_s);
  const std::vector<double> est = scored_events(estimated, params.skip_s);
  BeatScore score;
  score.reference = ref.size();
  score.estimated = est.size();
  // The counts are already set here; leaving now keeps the precision and recall divisions below
  // from dividing by zero.
  if (ref.empty() || est.empty()) return score;

  // Every pair within the window, closest first; ties by reference then estimate
  // index so that the result never depends on the sort's stability.
  struct Pair {
    double distance;
    std::size_t r, e;
  };
  std::vector<Pair> pairs;
  for (std::size_t r = 0; r < ref.size(); ++r) {
    // Starts at the first estimate that can lie in the window, so each reference visits its near
    // neighbours instead of the whole list.
    auto it = std::lower_bound(est.begin(), est.end(), ref[r] - params.window_s);
    for (; it != est.end() && *it <= ref[r] + params.window_s; ++it) {
      const double distance = std::abs(*it - ref[r]);
      // The bounds above are rounded sums, so the distance itself has the last word on whether a
      // pair is in the window.
      if (distance <= params.window_s) pairs.push_back({distance, r, static_cast<std::size_t>(it - est.begin())});
    }
  }
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    return std::tie(a.distance, a.r, a.e) < std::tie(b.distance, b.r, b.e);
  });
  std::vector<bool> ref_used(ref.size()), est_used(est.size());
  for (const Pair& p : pairs) {
    // A pair is taken when both of its events are still free. With references 6.0 and 6.1 and
    // estimates 6.04 and 6.16, the pair at distance 0.04 goes first, 6.1 to 6.04 is then blocked,
    // and 6.1 takes 6.16.
    if (ref_used[p.r] || est_used[p.e]) continue;
    ref_used[p.r] = est_used[p.e] = true;
    ++score.matched;
  }
  score.precision = static_cast<double>(score.matched) / static_cast<double>(est.size());
  score.recall = static_cast<double>(score.matched) / static_cast<double>(ref.size());
  // Without a match precision and recall are both 0 and the formula would be 0 / 0; the default of
  // 0 stands.
  if (score.matched > 0) score.f_measure = 2.0 * score.precision * score.recall / (score.precision + score.recall);
  return score;
}

TempoScore tempo_accuracy(double reference_bpm, double estimated_bpm, double tolerance) {
  if (!(reference_bpm > 0.0) || !std::isfinite(reference_bpm))
    throw ValueError("tempo accuracy: the reference tempo must be a positive number, got " + float_repr(reference_bpm));
  if (!(tolerance > 0.0 && tolerance < 1.0))
    throw ValueError("tempo accuracy: tolerance must lie in (0, 1), got " + float_repr(tolerance));
  TempoScore score;
  // An unusable estimate is a wrong answer and scores false, whereas an unusable reference is a
  // caller's error and throws above.
  if (!(estimated_bpm > 0.0) || !std::isfinite(estimated_bpm)) return score;
  const auto within = [&](double factor) {
    const double target = factor * reference_bpm;
    // The tolerance scales with the target, not with the reference: at 120 BPM and 0.04 it allows
    // 4.8 BPM around 120, 9.6 around 240 and 2.4 around 60.
    return std::abs(estimated_bpm - target) <= tolerance * target;
  };
  score.accuracy1 = within(1.0);
  score.accuracy2 = score.accuracy1 || within(2.0) || within(0.5);
  return score;
}

std::optional<Metre> parse_metre(std::string_view text) {
  const auto number = [](std::string_view digits) -> std::optional<int> {
    // Two digits at most keep the value below 100, so it cannot overflow. Leading zeros pass, so
    // "04" reads as 4.
    if (digits.empty() || digits.size() > 2) return std::nullopt;
    int value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 64) return std::nullopt;
    return value;
  };
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto beats = number(text.substr(0, slash));
  // The split is at the first slash, so a second one ends up in the unit and is refused there:
  // "4/4/4" leaves "4/4".
  const auto unit = number(text.substr(slash + 1));
  if (!beats || !unit) return std::nullopt;
  return Metre{*beats, *unit};
}

ChordScore& ChordScore::operator+=(const ChordScore& other) {
  for (std::size_t i = 0; i < correct_s.size(); ++i) {
    correct_s[i] += other.correct_s[i];
    counted_s[i] += other.counted_s[i];
  }
  return *this;
}

std::vector<ChordSpan> timeline_spans(std::span<const TimedChord> rows, double end_s) {
  std::vector<ChordSpan> spans;
  // Starting from 0 makes a negative first time fail as out of order. This pass covers the rows
  // beyond end_s too, which the second loop never reaches.
  double previous = 0.0;
  for (const TimedChord& row : rows) {
    if (!std::isfinite(row.t)) throw ValueError("chord timeline: a row time is not a finite number");
    if (row.t < previous) throw ValueError("chord timeline: rows are not in time order at " + float_repr(row.t) + " s");
    previous = row.t;
  }
  double start = 0.0;
  Chord current;  // "No Chord" until the first row
  for (const TimedChord& row : rows) {
    if (row.t >= end_s) break;
    const double t = std::max(row.t, 0.0);
    // A span is written when the next row closes it. Rows at the same time give no length, so
    // nothing is written and the later chord simply replaces the earlier one.
    if (t > start) spans.push_back({start, t, current});
    start = t;
    current = row.chord;
  }
  // Closes the last chord. With no rows this yields a single "No Chord" span from 0, and an end_s
  // of 0 or less yields no spans.
  if (end_s > start) spans.push_back({start, end_s, current});
  return spans;
}

namespace {

// Spans may touch, leave gaps or have zero length; they may not run backwards or overlap, since
// overlapping estimates would count the same seconds twice.
void check_spans(std::span<const ChordSpan> spans, const char* which) {
  double previous_end = -std::numeric_limits<double>::infinity();
  for (const ChordSpan& s : spans) {
    if (!std::isfinite(s.start_s) || !std::isfinite(s.end_s) || s.end_s < s.start_s)
      throw ValueError(std::string("chord scoring: a span of the ") + which + " ends before it starts or is not finite");
    if (s.start_s < previous_end)
      throw ValueError(std::string("chord scoring: the ") + which + " spans overlap or are out of order at " +
                       float_repr(s.start_s) + " s");
    previous_end = s.end_s;
  }
}

// Calls piece(seconds, reference chord, estimated chord) for each stretch of the
// reference's spans, the estimate read as "No Chord" wherever it has no span.
template <class Piece>
void for_each_piece(std::span<const ChordSpan> reference, std::span<const ChordSpan> estimated, Piece piece) {
  check_spans(reference, "reference");
  check_spans(estimated, "estimate");
  const Chord no_chord;
  // Moves forward only: an estimated span that ended before this reference span cannot meet a
  // later one. A long estimate is not skipped, so it can serve several reference spans.
  std::size_t first = 0;
  for (const ChordSpan& ref : reference) {
    while (first < estimated.size() && estimated[first].end_s <= ref.start_s) ++first;
    double covered = 0.0;
    for (std::size_t k = first; k < estimated.size() && estimated[k].start_s < ref.end_s; ++k) {
      const double seconds = std::min(ref.end_s, estimated[k].end_s) - std::max(ref.start_s, estimated[k].start_s);
      if (seconds <= 0.0) continue;
      covered += seconds;
      piece(seconds, ref.chord, estimated[k].chord);
    }
    // The uncovered time is handed over as one piece, wherever the gaps lie. A reference from 8 to
    // 10 with an estimate that stops at 8 gives 2 seconds against "No Chord".
    if (const double rest = (ref.end_s - ref.start_s) - covered; rest > 0.0) piece(rest, ref.chord, no_chord);
  }
}

void add_piece(ChordScore& score, double seconds, const Chord& reference, const Chord& estimated) {
  if (seconds <= 0.0) return;
  for (std::size_t i = 0; i < CHORD_LEVELS.size(); ++i) {
    const std::optional<bool> right = chord_correct(CHORD_LEVELS[i], reference, estimated);
    // No value means that the reference is left out at this level, so its time enters neither sum;
    // a wrong answer still adds to counted_s.
    if (!right) continue;
    score.counted_s[i] += seconds;
    if (*right) score.correct_s[i] += seconds;
  }
}

}  // namespace

std::optional<bool> chord_correct(ChordLevel level, const Chord& reference, const Chord& estimated) {
  using Triad = Chord::Triad;
  // Triad::None belongs here because "No Chord" references count at the reduced levels.
  const bool majmin_reference =
      reference.triad == Triad::Major || reference.triad == Triad::Minor || reference.triad == Triad::None;
  switch (level) {
    case ChordLevel::Root:
      return reference.root == estimated.root;
    case ChordLevel::MajMin:
      if (!majmin_reference) return std::nullopt;
      return reference.root == estimated.root && reference.triad == estimated.triad;
    case ChordLevel::MajMinBass:
      if (!majmin_reference || !reference.bass_in_chord) return std::nullopt;
      return reference.root == estimated.root && reference.triad == estimated.triad &&
             reference.bass == estimated.bass;
    case ChordLevel::Full:
      // Labels outside the vocabulary share the class -1, so without the first test two unrelated
      // ones would pass as equal.
      return estimated.class_id >= 0 && reference.class_id == estimated.class_id;
  }
  return std::nullopt;
}

ChordScore chord_overlap(std::span<const ChordSpan> reference, std::span<const ChordSpan> estimated) {
  ChordScore score;
  for_each_piece(reference, estimated, [&](double seconds, const Chord& ref, const Chord& est) {
    add_piece(score, seconds, ref, est);
  });
  return score;
}

ChordAgreement& ChordAgreement::operator+=(const ChordAgreement& other) {
  same_s += other.same_s;
  counted_s += other.counted_s;
  return *this;
}

ChordAgreement chord_agreement(std::span<const ChordSpan> reference, std::span<const ChordSpan> estimated) {
  ChordAgreement agreement;
  for_each_piece(reference, estimated, [&](double seconds, const Chord& ref, const Chord& est) {
    agreement.counted_s += seconds;
    // Compares whole chords, so a different bass alone is enough to disagree. There are no
    // exclusions: each piece counts, whatever its reference.
    if (ref == est) agreement.same_s += seconds;
  });
  return agreement;
}

double global_sdr(std::span<const float> reference, std::span<const float> estimate) {
  if (reference.size() != estimate.size())
    throw ValueError("SDR: the reference has " + std::to_string(reference.size()) + " samples and the estimate " +
                     std::to_string(estimate.size()));
  // The challenges' guard against silent references and perfect estimates.
  constexpr double DELTA = 1e-7;
  // Summed in double, because a float total would lose small squares over a long recording.
  double signal = 0.0, distortion = 0.0;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const double s = reference[i];
    const double d = s - static_cast<double>(estimate[i]);
    signal += s * s;
    distortion += d * d;
  }
  // For a signal sum of 2 and a distortion sum of 0.5 this gives about 6.02 dB. If both sums are 0
  // the ratio is 1 and the result 0 dB.
  return 10.0 * std::log10((signal + DELTA) / (distortion + DELTA));
}

std::optional<double> mean(std::span<const double> values) {
  if (values.empty()) return std::nullopt;
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  // The vector came by value, so the caller's order is not disturbed.
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

}  // namespace tb::accuracy
