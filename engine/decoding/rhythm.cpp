// The rhythm decoding driver: tempo window and metre patterns from the activations,
// the variable-tempo grid of the joint decoding, the constant-tempo alternative, the
// choice between the two, and the beat grid result.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "detail/arrays.h"
#include "detail/rhythm_window.h"
#include "tb/decoding.h"
#include "tb/pairwise_sum.h"

namespace tb::decoding {

namespace {

// The three beat heads and the two classifier outputs. decode_rhythm reads all of them by frame
// index, so they must cover the same frames.
constexpr const char* kActivationNames[] = {"output_beats", "output_beats_no_downbeats", "output_downbeats",
                                            "output_tempo", "output_bpb"};

// Every activation (1, frames, channels) with one frame count; the three beat heads
// have one channel. Returns the frame count.
std::size_t check_activation_shapes(const TensorMap& result) {
  // -1 stands for no count yet; the first activation sets it and the others must match.
  std::int64_t frames = -1;
  for (const char* name : kActivationNames) {
    const Tensor& t = detail::activation(result, name);
    // The prefix test covers both output_beats and output_beats_no_downbeats.
    const bool one_channel = std::string_view(name).starts_with("output_beats") || std::string_view(name) == "output_downbeats";
    if (t.rank() != 3 || t.dim(0) != 1 || t.dim(2) < 1 || (one_channel && t.dim(2) != 1) ||
        (frames >= 0 && t.dim(1) != frames))
      throw ValueError("rhythm activation \"" + std::string(name) + "\" must be shaped (1, frames, " +
                       (one_channel ? "1" : "classes") + ") like the others, got " + shape_text(t.shape()));
    frames = t.dim(1);
  }
  return static_cast<std::size_t>(frames);
}

// Median distance between consecutive beats; the grid has at least two.
double median_step(const BeatGrid& grid) {
  // The median keeps one missed beat from changing the tempo: steps of 0.5, 0.5, 1.0 and 0.5 s
  // still give 0.5. Callers must rule out grids of fewer than two beats, which have no steps.
  std::vector<double> steps;
  for (std::size_t k = 0; k + 1 < grid.size(); ++k) steps.push_back(grid[k + 1].time_s - grid[k].time_s);
  return detail::median(std::move(steps));
}

// The pattern index most beats carry, the lowest on ties.
std::size_t voted_pattern(const BeatGrid& grid, std::size_t pattern_count) {
  // The range check comes before the count because the pattern index addresses this vector
  // directly.
  std::vector<std::size_t> votes(pattern_count);
  for (const PlacedBeat& b : grid) {
    if (b.pattern < 0 || static_cast<std::size_t>(b.pattern) >= pattern_count)
      throw ValueError("a placed beat names metre pattern " + std::to_string(b.pattern) + " of " +
                       std::to_string(pattern_count));
    ++votes[static_cast<std::size_t>(b.pattern)];
  }
  return detail::argmax_first(votes.data(), votes.size());
}

Json time_entry(double t) { return Json{{"t", t}}; }

}  // namespace

// Builds a histogram of the tempo class of each frame, then scores every candidate tempo by a
// weighted mean of the counts around it and returns the best, in beats per minute.
int detail::densest_tempo(const std::vector<int>& tempo_classes) {
  std::array<double, 251> hist{};
  for (int c : tempo_classes) {
    // Spreads 0 to 250 over 251 bins, so each class keeps its own: 100 gives 100.4 and lands in
    // bin 100. 250 gives 251 and needs the clamp, which also catches classes out of range.
    const auto bin = static_cast<std::int64_t>(static_cast<double>(static_cast<std::int64_t>(c) * 251) / 250.0);
    hist[static_cast<std::size_t>(std::clamp<std::int64_t>(bin, 0, 250))] += 1.0;
  }
  int peak = 0;
  std::int64_t best = 0;
  std::vector<double> weighted, weights;
  for (int c = 0; c <= 250; ++c) {
    // The window runs from two thirds to one and a half times the candidate, 80 to 180 for 120.
    // Only candidate 0 has an empty window, so the division below never meets a zero weight sum.
    const int low = std::max(1, static_cast<int>(2.0 * c / 3.0));
    const int high = std::min(250, static_cast<int>(1.5 * c));
    if (low > high) continue;
    weighted.clear();
    weights.clear();
    for (int v = low; v <= high; ++v) {
      // A count at the candidate itself weighs 1, one step away 1/2, two steps away 1/3.
      const double w = 1.0 / (std::abs(v - c) + 1);
      weights.push_back(w);
      weighted.push_back(hist[static_cast<std::size_t>(v)] * w);
    }
    const double score = array_sum<double>(weighted) / array_sum<double>(weights);
    // The next peak need only beat the integer part of this score.
    if (score > static_cast<double>(best)) {
      peak = c;
      // A score of 3.7 is kept as 3, so a later candidate scoring 3.2 still takes over. On close
      // scores this favours the faster tempo.
      best = static_cast<std::int64_t>(score);
    }
  }
  // Without votes in bins 1 to 250 this is still 0, which interval_bounds answers with its full
  // tempo range.
  return peak;
}

// Keeps the metres that enough frames vote for, and guarantees a sorted, non-empty list that
// includes 3. Placed beats refer to the patterns by their index in this list.
std::vector<Pattern> detail::metre_patterns(const std::vector<int>& meter_classes) {
  std::array<std::size_t, 13> counts{};
  for (int c : meter_classes) {
    const auto bin = static_cast<std::int64_t>(static_cast<double>(static_cast<std::int64_t>(c) * 13) / 12.0);
    ++counts[static_cast<std::size_t>(std::clamp<std::int64_t>(bin, 0, 12))];
  }
  // A tenth of the frames, rounded down, and a metre needs more than that: with 1005 frames the
  // threshold is 100 and 101 votes are required.
  const auto threshold = static_cast<std::size_t>(0.1 * static_cast<double>(meter_classes.size()));
  std::vector<int> meters;
  // Votes for 0 and 1 beats per bar count towards the frame total but never become a metre.
  for (int m = 2; m <= 12; ++m)
    if (counts[static_cast<std::size_t>(m)] > threshold) meters.push_back(m);
  if (meters.empty()) meters.push_back(4);
  // With no metre above the threshold the result is therefore 3 and 4. The 3 is appended at the
  // end, hence the sort, and the order matters because voted_pattern settles ties by the lowest
  // index.
  if (std::find(meters.begin(), meters.end(), 3) == meters.end()) meters.push_back(3);
  std::sort(meters.begin(), meters.end());
  std::vector<Pattern> patterns;
  // Six beats are written as 6/8, all other metres over 4.
  for (int m : meters) patterns.push_back({m, m == 6 ? 8 : 4});
  return patterns;
}

// Turns the peak tempo into the range of beat lengths, in frames, that the joint graph covers.
detail::IntervalBounds detail::interval_bounds(int peak) {
  int lowest = 40, highest = 250;
  // A peak of 120 gives 80 to 180 BPM, which is 33 to 75 frames. A peak at or beyond either limit,
  // including the 0 of an empty histogram, keeps 40 to 250 BPM, which is 24 to 150 frames.
  if (40 < peak && peak < 250) {
    lowest = std::max(40, static_cast<int>(2.0 * peak / 3.0));
    highest = std::min(250, static_cast<int>(1.5 * peak));
  }
  // 100 frames per second: 6000 frames per minute.
  return {static_cast<std::int32_t>(6000.0 / highest), static_cast<std::int32_t>(6000.0 / lowest)};
}

// Needs at least two beats: the tempo comes from the steps between them, and times.front() is read
// when there is no downbeat. decode_rhythm sees to that.
Json detail::grid_result(const BeatGrid& chosen, std::span<const Pattern> patterns, double duration) {
  std::vector<double> times;
  for (const PlacedBeat& b : chosen) times.push_back(b.time_s);
  const Pattern metre = patterns[voted_pattern(chosen, patterns.size())];
  // A median step of 0.5 s gives 120 BPM.
  const double bpm = 60.0 / median_step(chosen);

  Json beat_list = Json::array(), downbeat_list = Json::array();
  // Beats have to fall before the end of the audio, while downbeats may lie up to 0.05 s past it.
  for (double t : times)
    if (t < duration - 0.0001) beat_list.push_back(time_entry(t));
  const PlacedBeat* first_downbeat = nullptr;
  for (const PlacedBeat& b : chosen)
    if (b.downbeat) {
      // Taken before the duration test, so db_time is the first downbeat of the grid whether or
      // not it is listed.
      if (!first_downbeat) first_downbeat = &b;
      if (b.time_s <= duration + 0.05) downbeat_list.push_back(time_entry(b.time_s));
    }
  Json out = Json::object();
  out["beats"] = std::move(beat_list);
  out["downbeats"] = std::move(downbeat_list);
  out["db_time"] = first_downbeat ? first_downbeat->time_s : times.front();
  out["Tempo"] = Json::array({Json{{"t", 0}, {"tempo", bpm}}});
  out["time_signatures"] = Json::array(
      {Json{{"t", 0}, {"signature", std::to_string(metre.beats_per_bar) + "/" + std::to_string(metre.beat_unit)}}});
  return out;
}

// Returns a reference to one of the two arguments, so both grids must outlive the result.
const BeatGrid& readable_beats(const BeatGrid& variable, const BeatGrid& constant, std::span<const Pattern> patterns,
                               const GridConfidence& confidence) {
  const double variable_score = confidence(variable);
  const double constant_score = confidence(constant);
  // The constant grid needs only 90 percent of the variable score. With both scores at 0 it wins
  // even when empty, which the caller has to handle.
  const BeatGrid& selected = constant_score >= 0.9 * variable_score ? constant : variable;
  // With fewer than two beats there is no step to compare, so the half-time test is skipped.
  if (variable.size() < 2 || constant.size() < 2) return selected;

  const double variable_step = median_step(variable), constant_step = median_step(constant);
  // On equal steps the variable grid counts as the fast one; the ratio is then 1 and the test
  // below fails anyway.
  const bool constant_faster = constant_step < variable_step;
  const BeatGrid& fast = constant_faster ? constant : variable;
  const BeatGrid& slow = constant_faster ? variable : constant;
  const double fast_score = constant_faster ? constant_score : variable_score;
  const double slow_score = constant_faster ? variable_score : constant_score;
  // Tested for being above zero before it divides anything below.
  const double fast_step = constant_faster ? constant_step : variable_step;
  const double slow_step = constant_faster ? variable_step : constant_step;
  const Pattern fast_meter = patterns[voted_pattern(fast, patterns.size())];
  const Pattern slow_meter = patterns[voted_pattern(slow, patterns.size())];

  // A pulse twice as fast reads better when both grids agree on the metre and the
  // activations support it nearly as well.
  if (fast_step > 0 && 1.9 <= slow_step / fast_step && slow_step / fast_step <= 2.1 && 50 <= 60 / fast_step &&
      60 / fast_step <= 200 && fast_meter == slow_meter && fast_score >= std::max(0.9 * slow_score, 0.15))
    return fast;
  // Reached when a condition fails, for example steps of 0.4 and 0.6 s, whose ratio of 1.5 is not
  // near 2.
  return selected;
}

// Takes the activations to a beat grid in JSON. The tempo and metre classes first narrow the
// graph, the joint decoding then gives the variable grid, and the constant grid is derived from
// that one.
Json decode_rhythm(const TensorMap& result, double duration, const NativeDecoderProvider& provider) {
  // Comes first because the later steps index the activations by frame and rely on equal lengths.
  check_activation_shapes(result);
  const detail::IntervalBounds bounds =
      detail::interval_bounds(detail::densest_tempo(detail::frame_classes(result, "output_tempo")));
  const std::vector<Pattern> patterns = detail::metre_patterns(detail::frame_classes(result, "output_bpb"));

  // The path holds indices into graph.states, so the same graph must serve both the decoding and
  // the placing of beats.
  const joint::FlatJointSpace graph = joint_graph(bounds.shortest, bounds.longest, patterns);
  const Tensor observations = rhythm_observations(result);
  const std::vector<std::int32_t> path = joint_viterbi(observations, graph.states, graph.groups, provider);
  const BeatGrid variable = placed_beats(observations, graph.states, path);
  // From here on the variable grid has a tempo and a first beat, which the fallback further down
  // relies on.
  if (variable.size() < 2) throw ValueError("Could not detect a beat grid in this audio.");
  const BeatGrid constant = constant_beats(result, variable, patterns, duration);

  const auto beats = detail::activation_values(result, "output_beats");
  const auto down = detail::activation_values(result, "output_downbeats");
  // Two placed beats imply at least one frame, so this is not negative and the clamp below has
  // ordered bounds.
  const auto last_row = static_cast<double>(observations.dim(0) - 1);
  // Mean activation at the frames of the beats, with downbeats read from their own head. A beat at
  // 0.994 s reads frame 99, and times outside the audio read the first or last frame. An empty
  // grid scores 0 instead of dividing by zero.
  const GridConfidence confidence = [&](const BeatGrid& grid) {
    if (grid.empty()) return 0.0;
    double sum = 0.0;
    for (const PlacedBeat& b : grid) {
      const auto i = static_cast<std::size_t>(std::clamp(std::trunc(b.time_s * 100.0), 0.0, last_row));
      sum += b.downbeat ? down[i] : beats[i];
    }
    return sum / static_cast<double>(grid.size());
  };
  // A pointer because the choice may still change; both grids are locals that live until the
  // result is built.
  const BeatGrid* chosen = &readable_beats(variable, constant, patterns, confidence);
  // A chosen grid of fewer than two beats has no tempo and maybe no first beat; the
  // variable grid has at least two.
  if (chosen->size() < 2) chosen = &variable;

  return detail::grid_result(*chosen, patterns, duration);
}

}  // namespace tb::decoding
