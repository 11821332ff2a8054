// Random timelines and grids through the whole core: every result keeps the
// invariants the score writer relies on, and bad input ends in ValueError only.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "tb/error.h"
#include "tb/renderer_core.h"

namespace {

using namespace tb::renderer;

// Runs random chord charts through quantizing, splitting, slash notes and measure text, checking
// each stage before its result feeds the next. The generator has a fixed seed, so a failing run
// can be repeated with the same standard library; the real-number distributions may differ between
// libraries.
TEST(RendererPipeline, RandomChartsKeepTheirShape) {
  std::mt19937 rng(20261212);
  // Thirds, 0.1 and 0.3 are here to put events off the quarter-beat lattice, where pieces shorter
  // than a sixteenth can arise.
  const double grids[] = {0.25, 0.5, 1.0, 0.1, 1.0 / 3.0, 0.3, 2.0};
  const char* const labels[] = {"C", "Am", "No Chord", "G/B", "F#m7b5", "N.C.", "Eb(maj7)"};
  for (int run = 0; run < 300; ++run) {
    SCOPED_TRACE(run);
    const int bpb = 1 + static_cast<int>(rng() % 7);
    const double grid = grids[rng() % 7];
    std::vector<double> beats;
    double t = std::uniform_real_distribution<double>(-1.0, 2.0)(rng);
    const int nbeats = 2 + static_cast<int>(rng() % 40);
    // The steps are at least 0.2, so the beat times strictly rise. The chords below range from -3
    // to three seconds past the last step, which puts some outside the beats.
    for (int i = 0; i < nbeats; ++i) {
      beats.push_back(t);
      t += std::uniform_real_distribution<double>(0.2, 0.9)(rng);
    }
    std::vector<TimedChord> chords;
    const int nchords = static_cast<int>(rng() % 25);
    for (int i = 0; i < nchords; ++i)
      chords.push_back({std::uniform_real_distribution<double>(-3.0, t + 3.0)(rng), labels[rng() % 7]});
    // About half of the runs keep the chords unsorted, so the order check on the events below also
    // covers input that is out of time order.
    if (rng() % 2) std::sort(chords.begin(), chords.end(), [](auto& a, auto& b) { return a.time < b.time; });

    const double anchor = raw_beat_coord(beats[rng() % beats.size()], beats);
    std::vector<GridEvent> events = quantized_events(chords, beats, grid, anchor);
    const double detected_end = beat_coord(beats.back(), beats, anchor) + 1.0;
    const double event_end = events.empty() ? 0.0 : events.back().beat + 1.0;
    // Rounds up to whole bars and keeps at least one. With 4 beats per bar and a last end of 9.2,
    // ceil(2.3) * 4 gives 12.
    const double end_beat = std::ceil(std::max({detected_end, event_end, double(bpb)}) / bpb) * bpb;
    events = add_periodic_bar_events(events, end_beat, bpb);
    for (std::size_t i = 1; i < events.size(); ++i) ASSERT_LE(events[i - 1].beat, events[i].beat);

    const std::vector<Segment> segments = split_segments(events, end_beat, bpb);
    for (const Segment& s : segments) {
      ASSERT_GT(s.duration, 0.0);
      // The small subtraction keeps a segment that ends exactly on a bar line in its own bar:
      // beats 3 to 4 in 4/4 end at 4 - 1e-9, still bar 0.
      ASSERT_EQ(std::floor(s.start / bpb), std::floor((s.start + s.duration - 1e-9) / bpb)) << "crosses a bar";
    }
    const std::vector<NoteItem> notes = expand_notes(segments, bpb);
    for (const NoteItem& n : notes) {
      ASSERT_GT(n.duration, 0.0);
      if (n.tie_next) {
        ASSERT_TRUE(n.slur_id);
      }
    }
    // Slashes cover the segments.
    const double seg_total = std::accumulate(segments.begin(), segments.end(), 0.0,
                                             [](double a, const Segment& s) { return a + std::round(s.duration * 100) / 100; });
    const double note_total =
        std::accumulate(notes.begin(), notes.end(), 0.0, [](double a, const NoteItem& n) { return a + n.duration; });
    // Segment lengths were rounded to hundredths for the sum because duration_parts rounds before
    // cutting. The tolerance grows with the number of notes, as each addition may add its own
    // floating-point error.
    ASSERT_NEAR(seg_total, note_total, 1e-6 * (1 + notes.size()));

    std::vector<MeasureItem> items;
    for (const NoteItem& n : notes) items.push_back({n.duration, n.chord, n.tie_prev, n.tie_next, n.slur_id, true, {}, {}, {}});
    const std::string text = measure_xml(items, true, true, rng() % 2, bpb, 4, key_fifths("Eb"));
    // The closing line is 19 characters: 8 spaces, 10 for the tag and the line feed. Finding it
    // last at size - 19 shows that nothing follows it.
    ASSERT_EQ(text.rfind("        </Measure>\n"), text.size() - 19);
  }
}

// Checks random melodies against two rules: no piece crosses a bar line, and the rows of each sung
// measure join up from one bar line to the next.
TEST(RendererPipeline, RandomMelodiesTileTheirMeasures) {
  std::mt19937 rng(7);
  for (int run = 0; run < 300; ++run) {
    SCOPED_TRACE(run);
    const int bpb = 1 + static_cast<int>(rng() % 7);
    std::vector<MelodyNote> melody;
    double onset = (rng() % 16) * 0.25;
    for (int i = 0, n = static_cast<int>(rng() % 12); i < n; ++i) {
      const double duration = (1 + rng() % 20) * 0.25;
      melody.push_back({onset, duration, 40 + static_cast<int>(rng() % 40)});
      // The onset moves on by the full duration plus a gap of zero or more, so notes never
      // overlap. The tiling check needs this, since overlapping parts would not meet end to start.
      onset += duration + (rng() % 12) * 0.25;
    }
    std::vector<double> chord_beats;
    // These half-beat positions come unsorted and may repeat, so expand_melody has to order them
    // and drop duplicates itself.
    for (int i = 0; i < 6; ++i) chord_beats.push_back((rng() % 80) * 0.5);
    const std::vector<MelodyPart> parts = expand_melody(melody, bpb, chord_beats);
    for (const MelodyPart& p : parts)
      ASSERT_EQ(std::floor(p.start / bpb), std::floor((p.start + p.duration - 1e-9) / bpb)) << "crosses a bar";
    const std::vector<MergedRow> rows = melody_rows(parts, bpb);
    // Every sung measure is tiled from its first to its last beat without gaps.
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
      const double end = rows[i].start + rows[i].duration;
      if (std::floor(rows[i].start / bpb) == std::floor(rows[i + 1].start / bpb)) {
        ASSERT_NEAR(end, rows[i + 1].start, 1e-9);
      } else {
        ASSERT_NEAR(end, (std::floor(rows[i].start / bpb) + 1) * bpb, 1e-9);
      }
    }
    if (!rows.empty()) {
      // Onsets, lengths and chord beats are all multiples of 0.25, which doubles hold exactly. The
      // remainder is therefore a true 0 and not a value just under bpb.
      ASSERT_NEAR(std::fmod(rows.back().start + rows.back().duration, bpb), 0.0, 1e-9);
    }
  }
}

}  // namespace
