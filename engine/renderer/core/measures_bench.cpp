// Builds the measure text of a song with a chord change on every beat, from the
// timeline text to the Measure elements, for songs of 5, 10 and 20 minutes at
// 120 BPM in 4/4. The work must grow linearly with the song's length.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tb/renderer_core.h"

namespace {

using namespace tb::renderer;

// The input of one run: beat times in seconds and the chord timeline as text, one line per beat.
struct Song {
  std::vector<double> beats;
  std::string timeline;
};

// At 120 BPM a beat lasts half a second, so 5 minutes give 600 beats. Neighbouring labels always
// differ and lie a whole beat apart, so no chord is dropped as a repeat or a passing chord.
Song make_song(int minutes) {
  static const char* const LABELS[] = {"C", "Am", "F", "G7", "Dm7/C", "E7(9)", "Bbmaj7", "F#m7b5"};
  Song song;
  const int count = minutes * 120;
  char stamp[32];
  for (int i = 0; i < count; ++i) {
    const double t = i * 0.5;
    song.beats.push_back(t);
    // Beat 121 falls at 60.5 s and prints as 01:00.50. Half seconds are exact in binary, so the
    // seconds never round up to 60.00.
    std::snprintf(stamp, sizeof stamp, "%02d:%05.2f  ", static_cast<int>(t / 60), std::fmod(t, 60.0));
    song.timeline += stamp;
    song.timeline += LABELS[i % 8];
    song.timeline += '\n';
  }
  return song;
}

std::size_t build_measures(const Song& song) {
  const int bpb = 4;
  const std::vector<TimedChord> chords = parse_chords_text(song.timeline);
  const double anchor = raw_beat_coord(0.0, song.beats);
  std::vector<GridEvent> events = quantized_events(chords, song.beats, 0.5, anchor);
  // Rounds the end up to a whole bar: a last chord on beat 599 gives 600. The events must not be
  // empty here, as back() is read.
  const double end_beat = std::ceil((events.back().beat + 1.0) / bpb) * bpb;
  events = add_periodic_bar_events(events, end_beat, bpb);
  const std::vector<NoteItem> notes = expand_notes(split_segments(events, end_beat, bpb), bpb);

  // Ordered by bar number, so the measures are written in score order.
  std::map<std::int64_t, std::vector<MeasureItem>> measures;
  for (const NoteItem& n : notes) {
    MeasureItem item;
    item.duration = n.duration;
    item.chord = n.chord;
    item.tie_prev = n.tie_prev;
    item.tie_next = n.tie_next;
    item.slur_id = n.slur_id;
    measures[static_cast<std::int64_t>(std::floor(n.start / bpb))].push_back(std::move(item));
  }
  std::size_t bytes = 0;
  // Bar 0 gets the signatures and every fourth bar a line break. Only the text sizes are added up.
  for (const auto& [index, items] : measures)
    bytes += measure_xml(items, index == 0, (index + 1) % 4 == 0, false, bpb, 4, -1).size();
  return bytes;
}

void BM_BuildMeasures(benchmark::State& state) {
  // Built outside the timed loop, so making the song is not measured.
  const Song song = make_song(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = build_measures(song);
    // Keeps the compiler from discarding the work as unused.
    benchmark::DoNotOptimize(bytes);
  }
  state.SetComplexityN(state.range(0));
  state.counters["beats"] = static_cast<double>(song.beats.size());
  state.counters["xml_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
// The complexity fit uses the minutes as N.
BENCHMARK(BM_BuildMeasures)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
