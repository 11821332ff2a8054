// kit_probe decode: planted network activations decoded by the variable-tempo
// beat and metre decoder, one line per beat.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/beat_tracking/network/testing/planted_activations.h"
#include "kit/beat_tracking/network/variable_beat_detector.h"
#include "kit/probe/probe.h"
#include "kit/rhythm/tracker_utils.h"

namespace kit_probe {

namespace {

// Declared ahead because the table needs its address and the body needs the table for usage
// errors.
int decode(std::span<const char* const> args);

constexpr Command kCommands[] = {
    {"decode", "--synthetic BPM [--ts N/D] [--seconds S] [--hint-ts N/D@SECONDS] [--range SLOW FAST]",
     "decodes planted activations (a beat every 60/BPM s from 0.25 s, bars of N beats; with --hint-ts the first "
     "beat from SECONDS on starts bars of the hinted signature, which is hinted there) within SLOW..FAST BPM "
     "(default 40..250); prints the beats, and a summary on standard error",
     decode},
};

// N/4 for 1..12 beats per bar, or 6/8: the signatures the tracker decodes.
bool parse_signature(std::string_view text, int& numerator, int& denominator) {
  // The text splits at the first slash, so "6/8" gives 6 and 8. The outputs may already be written
  // when false comes back, so a caller must drop them on failure.
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || !parse(text.substr(0, slash), numerator) ||
      !parse(text.substr(slash + 1), denominator))
    return false;
  // "5/8" parses as two numbers and is refused here, since a denominator of 8 is taken only with a
  // numerator of 6.
  return numerator >= 1 && numerator <= 12 && (denominator == 4 || (numerator == 6 && denominator == 8));
}

int decode(std::span<const char* const> args) {
  // Zero for the tempo and for the hint numerator means "not given". Neither can come from a valid
  // option, as the tempo must be positive and a numerator at least 1.
  double bpm = 0, seconds = 30, hintAt = -1;
  int numerator = 4, denominator = 4, hintNumerator = 0, hintDenominator = 0;
  std::pair<int, int> range{40, 250};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A flag that is last on the line has no value, matches no branch below and ends in the usage
    // error, so no branch reads past the arguments.
    const bool hasValue = i + 1 < args.size();
    bool ok = hasValue;
    if (arg == "--synthetic" && hasValue) {
      ok = parse(args[++i], bpm) && bpm > 0 && bpm < 1000;
    } else if (arg == "--seconds" && hasValue) {
      ok = parse(args[++i], seconds) && seconds > 0 && seconds <= 3600;
    } else if (arg == "--ts" && hasValue) {
      ok = parse_signature(args[++i], numerator, denominator);
    } else if (arg == "--hint-ts" && hasValue) {
      const std::string_view v = args[++i];
      const auto at = v.find('@');
      ok = at != std::string_view::npos && parse_signature(v.substr(0, at), hintNumerator, hintDenominator) &&
           parse(v.substr(at + 1), hintAt) && hintAt >= 0;
    } else if (arg == "--range" && i + 2 < args.size()) {
      // This option takes two values, so it has its own bounds test and reads both before moving
      // the index. An equal or reversed pair such as 100 50 is refused.
      ok = parse(std::string_view(args[i + 1]), range.first) && parse(std::string_view(args[i + 2]), range.second) &&
           range.first >= 1 && range.first < range.second;
      i += 2;
    } else {
      ok = false;
    }
    if (!ok) return usage_error(kCommands[0]);
  }
  // Reached with a zero tempo when --synthetic was left out. The period further down divides by
  // this value.
  if (bpm <= 0) return usage_error(kCommands[0]);

  std::vector<kit_testing::PlantedMetre> metres{{0, numerator}};
  BeatTrackerHints hints(100);
  if (hintNumerator != 0) {
    // The hint sits on the first planted beat from hintAt on, where the new bars start.
    const double period = 60.0 / bpm;
    // Rounds up to a beat. At 120 BPM and 10 s, (10 - 0.25) / 0.5 is 19.5, which becomes 20 and
    // gives 10.25 s. The tiny subtraction keeps a time already on a beat, such as 10.25, from
    // slipping to the next one through rounding error.
    const double first = 0.25 + std::ceil((hintAt - 0.25) / period - 1e-9) * period;
    // The planted bars and the hint use the same time, so the activations change metre exactly
    // where the decoder is told they do.
    metres.push_back({first, hintNumerator});
    hints.AddTimeSigHint(first, hintNumerator, hintDenominator, 1.0);
  }
  const auto planted = kit_testing::PlantActivations(seconds, bpm, metres);
  // The tracker's candidates: the planted bar length, and 3 as it always adds.
  std::vector<int> candidates{numerator, 3};
  // Repeats are not filtered: a 4/4 start with a 3/4 hint gives 4, 3, 3.
  if (hintNumerator != 0) candidates.push_back(hintNumerator);

  const CMetroVariableBeatDetector detector;
  const std::vector<Beat> beats = detector.ComputeBeatsAndDownbeats(
      planted.beat, planted.beatNoDownbeat, planted.downbeat, range, candidates, true, hints);
  int downbeats = 0;
  std::string signatures;
  // 0/0 matches no signature accepted on the command line, so the first decoded beat starts the
  // list.
  std::pair<int, int> last{0, 0};
  for (const Beat& b : beats) {
    std::cout << b << '\n';
    downbeats += b.downbeat;
    if (std::pair(b.numerator, b.denominator) != last) {
      last = {b.numerator, b.denominator};
      char text[64];
      std::snprintf(text, sizeof text, "%s%d/%d@%.2f", signatures.empty() ? "" : " ", b.numerator, b.denominator,
                    b.time);
      signatures += text;
    }
  }
  std::fprintf(stderr, "beats=%zu downbeats=%d signatures=%s\n", beats.size(), downbeats, signatures.c_str());
  return 0;
}

}  // namespace

std::span<const Command> decode_commands() { return kCommands; }

}  // namespace kit_probe
