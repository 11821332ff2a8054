/*
 * Converts between frames and seconds, thins beat lists, and writes activations, hash bytes and
 * beats as text. The functions share no state; the time-to-frame conversion relies on
 * saturating_trunc to stay defined for any time.
 */
#include "kit/rhythm/tracker_utils.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <ostream>

double beat_frame_to_time(int frame, unsigned fps) { return static_cast<double>(frame) / static_cast<double>(fps); }

int saturating_trunc(double value) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  if (value >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(value);
}

// At 100 frames per second 0.125 s is 12.5 and gives 13, and -0.125 s gives -13.
int beat_time_to_frame(double time, unsigned fps) { return saturating_trunc(std::round(time * static_cast<double>(fps))); }

std::vector<Beat> merge_close_beats(std::vector<Beat> beats, double minDistance) {
  // NaN times go first: sorting them would break the ordering, and they are dropped anyway.
  std::erase_if(beats, [](const Beat& b) { return std::isnan(b.time); });
  std::sort(beats.begin(), beats.end(), [](const Beat& a, const Beat& b) { return a.time < b.time; });
  // Lies far before ordinary beat times, so that a first beat at, say, 0 s passes the distance
  // test.
  double reference = -1000.0;
  // Distances count from the last kept beat, not from the previous one: with a minimum of 0.1,
  // times 0, 0.06 and 0.12 leave 0 and 0.12.
  std::erase_if(beats, [&](const Beat& b) {
    if (std::fabs(b.time - reference) >= minDistance) {
      reference = b.time;
      return false;
    }
    return true;
  });
  return beats;
}

void write_beat_tracker_output_to_csv(const std::string& basePath, NetworkPredictions predictions,
                                      std::vector<Beat> /*beats*/) {
  const std::pair<const char*, const std::vector<float>*> files[] = {
      {".beat_activations", &predictions.beatActivations},
      {".downbeat_activations", &predictions.downbeatActivations},
      {".beat_no_downbeat_activations", &predictions.beatNoDownbeatActivations},
  };
  std::ofstream out;
  for (const auto& [suffix, values] : files) {
    out.clear();
    // After a failed open the writes below do nothing, and the loop moves on to the next file.
    out.open(basePath + suffix, std::ios::out | std::ios::trunc);
    double time = 0.0;
    for (float v : *values) {
      out << time << "," << v << std::endl;
      time += 0.01;
    }
    out.close();
  }
}

std::string sha_hash_to_key(const std::uint8_t* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string key;
  key.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    // The high half of the byte comes first, so 0xaf becomes "af".
    key += kDigits[bytes[i] >> 4];
    key += kDigits[bytes[i] & 0x0f];
  }
  return key;
}

std::ostream& operator<<(std::ostream& os, const Beat& beat) {
  return os << "Time: " << beat.time << " Downbeat: " << (beat.downbeat ? 1 : 0) << " Time Signature: "
            << beat.numerator << "/" << beat.denominator;
}
