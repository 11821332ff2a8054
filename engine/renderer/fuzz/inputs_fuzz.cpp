// libFuzzer target: one JSON document read as the renderer's beat grid, lyrics
// and melody (with the melody clean-up). Runs are expanded (fuzz_input.h) to
// reach deep nesting.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "tb/renderer.h"

namespace tr = tb::renderer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = tb::fuzz::expand_runs(data, size);
  try {
    const tr::BeatGrid grid = tr::read_beat_grid(text);
    tb::fuzz::check(grid.beats.size() >= 2);
    tb::fuzz::check(grid.metre.beats_per_bar >= 1 && grid.metre.denominator >= 1);
    tb::fuzz::check(std::isfinite(grid.downbeat_time));
  } catch (const tb::Error&) {
  }

  // Half a second per beat, the downbeat on the first.
  const std::vector<double> beats = {0.5, 1.0, 1.5, 2.0};
  try {
    for (const tr::LyricEvent& word : tr::read_lyrics(text, beats, 0.0)) tb::fuzz::check(std::isfinite(word.beat));
  } catch (const tb::Error&) {
  }
  try {
    const std::vector<tr::MelodyNote> notes = tr::quantized_melody_text(text, tr::MelodyGridParams{}, beats, 0.0);
    for (std::size_t i = 0; i < notes.size(); ++i) {
      tb::fuzz::check(std::isfinite(notes[i].onset) && notes[i].onset >= 0.0);
      tb::fuzz::check(std::isfinite(notes[i].duration) && notes[i].duration > 0.0);
      if (i > 0) tb::fuzz::check(notes[i].onset >= notes[i - 1].onset);
    }
  } catch (const tb::Error&) {
  }
  return 0;
}
