#pragma once
// The structure analyser behind the engine's /api/structure route: the level
// of each measure of a song's audio (the mix or one stem), and the chart
// patterns and structure suggestions of the application's structure form.
//
// Measures are the chart's measures as the application posts them (JSON
// objects). The level measure reads only each measure's time span:
//   "start": the bar's start in seconds from the start of the audio (a number),
//   "end":   optional, the bar's end; by default where the next bar starts, and
//            for the last bar the end of the audio.
// The analysis reads only each measure's chords: "chords": [{"beat", "symbol"}].
//
// A level is the measure's mean power in the band low_hz..high_hz, on a scale
// from 0.0 (floor_db or quieter) to 1.0 (full scale), in steps of 1e-4, so
// levels of the mix and of each stem can be compared with one another.
//
// Stateless functions; any thread may call them. Errors are tb::ValueError
// for input of the wrong shape, tb::RuntimeError for audio that cannot be read.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "tb/error.h"
#include "tb/text.h"

namespace tb::structure {

struct LevelParams {
  std::size_t frame_size = 1024;  // samples per analysis frame (93 ms at 11025 Hz), even
  std::size_t hop_size = 512;     // samples between frame starts, 1..frame_size
  double low_hz = 40.0;           // lowest frequency counted: below it sits rumble and DC, not music
  double high_hz = 5000.0;        // highest frequency counted: just under the top of an 11025 Hz copy
  double floor_db = -60.0;        // power at or below this reads as level 0.0; < 0
  // Throws tb::ValueError naming the field, its value and what is allowed.
  void validate() const;
};

// One measure's span in seconds; no end: up to the next measure's start, or
// the end of the audio for the last one.
struct MeasureSpan {
  double start_s = 0;
  std::optional<double> end_s;
};

// The spans of posted measures, in the order given. Throws tb::ValueError when
// `measures` is not a list, a measure is not an object, a "start" is missing,
// not a number, negative or not finite, a start lies before the previous
// one, or an "end" is not a number after its start.
std::vector<MeasureSpan> measure_spans(const Json& measures);

// Level (0.0 .. 1.0) of each span of a mono signal sampled at `rate_hz`: the
// mean power of the frames that lie wholly inside the span. A span shorter than
// a frame takes the frame centred nearest its middle; a span that starts at or
// after the end of the signal is silent (0.0).
// Throws tb::ValueError for invalid params or a rate that is not positive.
std::vector<double> measure_levels(std::span<const float> mono, double rate_hz, const std::vector<MeasureSpan>& spans,
                                   const LevelParams& params = {});

// Per-measure levels of the audio file `wav` (any file the audio-file library
// reads; channels are averaged), read block by block: a JSON list of numbers,
// one per measure. Throws tb::ValueError for measures of the wrong shape and
// tb::RuntimeError naming the file when it cannot be read as audio.
Json wav_levels(const std::filesystem::path& wav, const Json& measures, const LevelParams& params = {});

// Measures per phrase: the unit in which patterns repeat and sections start.
inline constexpr std::size_t PHRASE_MEASURES = 4;
// A change of phrase energy (mix level) of at least this suggests a new section.
inline constexpr double ENERGY_STEP = 0.1;
// A phrase counts as holding a source (voice, drums) when its mean level is
// within this of the source's loudest phrase.
inline constexpr double PRESENCE_SPAN = 0.25;

// Chart patterns and structure suggestions of a chart:
//   {"patterns": [{"label": "A", "measures": 4, "starts": [0, 8]}, ...],
//    "suggestions": [{"measure": 4, "reasons": ["pattern", "energy"], "confirmed": false}, ...]}
// Phrases of PHRASE_MEASURES measures with the same chords (symbol and beat)
// share a label, labels given in order of first appearance (A..Z, AA, AB...);
// "starts" are measure indexes from 0. A section is suggested at a phrase
// whose label differs from the previous phrase's ("pattern"), whose mix
// energy differs by at least ENERGY_STEP ("energy"), or where the voice or the
// drums come in or go ("voice", "drums").
// `mix` and `vocals` are level lists (or null), `stems` the levels mapping with
// "drums" read from it; a level list whose length is not the measure count
// belongs to another version of the chart and is not used.
// `answers` holds the user's answers so far: measure index (decimal text) ->
// true (a section starts there: the suggestion is confirmed, or added with the
// reason "answer") or false (no section there: the suggestion is dropped).
// Throws tb::ValueError for measures, levels or answers of the wrong shape.
Json analyze(const Json& measures, const Json& mix, const Json& vocals, const Json& answers, const Json& stems);

// Runs the functions above on fixed cases (a short generated song written to a
// temporary WAV file, a fixed chart) and returns when all hold. Throws
// tb::RuntimeError "TBStructure self-check failed: <check>" at the first one
// that does not. Prints nothing.
void self_check();

}  // namespace tb::structure
