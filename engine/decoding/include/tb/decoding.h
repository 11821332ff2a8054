#pragma once
// viterbi_decode: the decoders of the portable analysis route. Chord-network scores
// become chord labels spelled in the song's key; rhythm-network activations become
// the beat grid result (beats, downbeats, metre and tempo) written as metro.json.
//
// Every function is pure: it reads only its arguments (joint_viterbi also asks the
// native-decoder provider), keeps nothing between calls and may run on any thread.
// Bad input fails with tb::ValueError before any work is done. Score arithmetic is in
// single precision where the decoders' contract says so; every search for a largest
// value takes the lowest index among equal values.
//
// Rhythm activations are the network's outputs at 100 frames per second, float32,
// each shaped (1, frames, channels): "output_beats", "output_beats_no_downbeats" and
// "output_downbeats" (one channel each), "output_tempo" (class k = k beats per
// minute) and "output_bpb" (class k = k beats per bar).
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tb/joint_space.h"
#include "tb/tensor.h"
#include "tb/text.h"

namespace tb::decoding {

// ---------------------------------------------------------------------------------
// Chords. `config` is the parsed "chord-decoder.json" of the translated models.

// Most likely chord class per segment. `rows` is a T x N float32 or float64 tensor of
// chord-class scores (larger is likelier). Reads "chordTransitions" (N x N, row = the
// earlier class) and "transitionWeight" from `config`, and only when T > 0.
// Throws ValueError for a missing or non-numeric member, or a table that is not N x N.
std::vector<std::int32_t> chord_path(const Tensor& rows, const Json& config);

// Label of chord class `class_id` spelled for `key`: "No Chord" for class 0 (config
// not read), else root, quality, "(extension)" when there is one and "/bass" when the
// bass field differs from the root field, from "chordLookupTable" through the scale
// that "keyToScaleLookupTable" gives the key ("Flat" when it has none).
// Throws ValueError for a missing table entry or an entry that is not four ":" fields.
std::string chord_name(std::int64_t class_id, const Json& config, std::string_view key = "C");

// ---------------------------------------------------------------------------------
// Rhythm.

// (beats per bar, beat unit); a pattern index is a position in the song's pattern list.
using Pattern = joint::Metre;

// One beat of a grid: time, whether it starts a bar, and its metre pattern.
struct PlacedBeat {
  double time_s = 0.0;
  bool downbeat = false;
  std::int32_t pattern = 0;
};
using BeatGrid = std::vector<PlacedBeat>;  // ascending time

// The joint state table (int16: label, beat interval, pattern index) and transition
// groups (bar group last) for beat intervals `minimum`..`maximum` frames.
// Throws ValueError for a pattern with fewer than one beat per bar.
joint::FlatJointSpace joint_graph(std::int32_t minimum, std::int32_t maximum, std::span<const Pattern> patterns);

// F x 3 float32 natural-log observations, one column per state label:
// ln((1 - b) / (ratio - 1)), ln(r), ln(d) from "output_beats" (b),
// "output_beats_no_downbeats" (r) and "output_downbeats" (d), each clipped to
// [1e-6, 0.999999]. Throws ValueError for a missing, non-float32 or unequal-length entry.
Tensor rhythm_observations(const TensorMap& result, double ratio = 16);

// The optional native joint decoder. `rhythm` gets the arguments joint_viterbi got and
// returns a state path (one int32 index per frame), or nothing to decline.
class NativeRhythmDecoder {
 public:
  virtual ~NativeRhythmDecoder() = default;
  virtual std::optional<std::vector<std::int32_t>> rhythm(const Tensor& observations, const joint::StateTable& states,
                                                          std::span<const joint::TransitionGroup> groups) = 0;
};

// Asked on every joint_viterbi call; answers the process-wide decoder (not owned) or
// nullptr for none.
using NativeDecoderProvider = std::function<NativeRhythmDecoder*()>;

// The platform's provider answer: the decoder of quick_decode::decoder() when the
// native library is loaded (Windows only), else nullptr.
NativeRhythmDecoder* platform_native_decoder();

// Most likely state path (one state index per frame) through the joint space for
// `observations` (F x 3 float32). Offers the work to `provider`'s decoder first and
// returns its path unchecked when it answers one; decodes itself otherwise. The own
// decoder keeps back-pointers only for beat-start states: F x (number of beat starts)
// int32. Throws ValueError for observations not F x 3 float32, an empty table or
// group list, a group without sources, malformed groups, indices outside the table,
// labels outside 0..2, or a state 0 that starts no beat.
std::vector<std::int32_t> joint_viterbi(const Tensor& observations, const joint::StateTable& states,
                                        std::span<const joint::TransitionGroup> groups,
                                        const NativeDecoderProvider& provider = platform_native_decoder);

// Beats read off `path`: one per run of beat-region frames, timed at the run's
// strongest frame (refined over its two neighbours), a downbeat when the run starts in
// the downbeat region, tagged with the pattern of the run's last frame.
// Throws ValueError when `path` is not one valid state index per observation row.
BeatGrid placed_beats(const Tensor& observations, const joint::StateTable& states, std::span<const std::int32_t> path,
                      double fps = 100);

// Candidate constant tempi (beats per minute) from the tempo classes and, with two or
// more beats, the intervals of `variable`. Never empty.
std::vector<double> constant_tempi(const TensorMap& result, const BeatGrid& variable);

// The constant-tempo grid that best matches the beat activation, each beat labelled
// with its bar position and pattern; empty when no grid was found or none of its
// beats lies inside the frames. `duration` is the song's length in seconds.
// Throws ValueError for empty `patterns`, no frames or unequal activation lengths.
BeatGrid constant_beats(const TensorMap& result, const BeatGrid& variable, std::span<const Pattern> patterns,
                        double duration);

// Confidence of a grid: larger means the activations support it better.
using GridConfidence = std::function<double(const BeatGrid&)>;

// Which grid to keep: `constant` when its confidence is at least 0.9 of `variable`'s,
// unless one grid runs at twice the other's pulse, 50 to 200 BPM, in the same metre
// and with a confidence close enough, which then favours the faster grid. Returns a
// reference to one of the two arguments. Calls `confidence` twice, `variable` first.
// Throws ValueError when a grid names a pattern outside `patterns`.
const BeatGrid& readable_beats(const BeatGrid& variable, const BeatGrid& constant, std::span<const Pattern> patterns,
                               const GridConfidence& confidence);

// The beat grid result of one song, members in this order: "beats" [{"t"}],
// "downbeats" [{"t"}], "db_time", "Tempo" [{"t": 0, "tempo"}], "time_signatures"
// [{"t": 0, "signature": "n/d"}]. `duration` is the song's length in seconds.
// Throws ValueError "Could not detect a beat grid in this audio." when the joint
// decoding finds fewer than two beats, and for activations of the wrong shape.
Json decode_rhythm(const TensorMap& result, double duration,
                   const NativeDecoderProvider& provider = platform_native_decoder);

}  // namespace tb::decoding
