// decode-rhythm --synthetic BPM N/D SECONDS: decodes a synthetic pulse train at BPM
// with a downbeat every N beats, SECONDS long, and prints the beat grid result.
#include <charconv>
#include <cmath>
#include <iostream>
#include <string>

#include "commands.h"
#include "tb/decoding.h"
#include "tb/rhythm_synthetic.h"
#include "tb/text.h"

namespace tb::backends_tool {

namespace {

// The whole of `text` as a T; UsageError naming `what` otherwise.
template <typename T>
T parsed(const std::string& text, const char* what) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || text.empty())
    throw UsageError(std::string(what) + " must be a number, got '" + text + "'");
  return value;
}

}  // namespace

int decode_rhythm(std::span<const std::string> args) {
  if (args.size() != 4 || args[0] != "--synthetic") throw UsageError("decode-rhythm takes --synthetic BPM N/D SECONDS");
  const double bpm = parsed<double>(args[1], "BPM");
  const double seconds = parsed<double>(args[3], "SECONDS");
  const std::string& metre = args[2];
  const auto slash = metre.find('/');
  if (slash == std::string::npos) throw UsageError("N/D must look like 4/4, got '" + metre + "'");
  const int beats = parsed<int>(metre.substr(0, slash), "N");
  const int unit = parsed<int>(metre.substr(slash + 1), "D");
  // The decoder reads 2 to 12 beats per bar, in eighths for 6 and in quarters otherwise.
  if (beats < 2 || beats > 12 || unit != (beats == 6 ? 8 : 4))
    throw UsageError("the decoder writes N/4 for 2 to 12 beats per bar, and 6/8 for 6; got " + metre);
  if (!(bpm > 0 && bpm < 300)) throw UsageError("BPM must lie between 0 and 300");
  if (!(seconds > 0 && seconds <= 24 * 3600)) throw UsageError("SECONDS must lie between 0 and a day");

  decoding::synthetic::PulseTrain train;
  train.frames = static_cast<std::size_t>(std::lround(seconds * 100));
  train.period_frames = 6000.0 / bpm;
  train.beats_per_bar = beats;
  train.tempo_class = static_cast<int>(std::lround(bpm));
  const Json result = decoding::decode_rhythm(decoding::synthetic::rhythm_activations(train), seconds);

  std::cout << json_text(result, {.indent = 2}) << "\n";
  std::cerr << result["beats"].size() << " beats, " << result["downbeats"].size() << " downbeats, "
            << float_repr(result["Tempo"][0]["tempo"].get<double>()) << " BPM, "
            << result["time_signatures"][0]["signature"].get<std::string>() << " from " << train.frames
            << " synthetic frames\n";
  return 0;
}

}  // namespace tb::backends_tool
