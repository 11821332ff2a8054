// libFuzzer target for the waveform cache reader: any text, read against the
// signature of two tracks at 4 bins that the seeds were written for, and against
// a signature of one track. Whatever it accepts must be rows the worker can send.
#include <cmath>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "tb/stems_worker.h"

namespace {

const tb::Json& two_tracks() {
  static const tb::Json sources = tb::parse_json(
      R"([["vocals", "/stems/vocals.wav", 512, 17], ["song", "/songs/song.m4a", 100, 1700000000000000000]])");
  return sources;
}

void check_rows(const std::optional<std::vector<tb::stems_worker::PeakRow>>& rows, std::size_t tracks, int bins) {
  if (!rows) return;
  tb::fuzz::check(rows->size() == tracks);
  for (const auto& row : *rows) {
    tb::fuzz::check(row.peaks.size() == static_cast<std::size_t>(bins));
    tb::fuzz::check(std::isfinite(row.duration) && row.duration >= 0.0);
    for (const double level : row.peaks) tb::fuzz::check(std::isfinite(level) && level >= 0.0 && level <= 1.0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = tb::fuzz::expand_runs(data, size);
  check_rows(tb::stems_worker::read_cache(text, two_tracks(), 2, 4), 2, 4);
  const tb::Json one = tb::Json::array({two_tracks()[0]});
  check_rows(tb::stems_worker::read_cache(text, one, 1, 4), 1, 4);
  return 0;
}
