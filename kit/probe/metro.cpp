// kit_probe metro-json: a single-tempo result written as the result JSON
// document, as metro.json holds it.
#include <charconv>
#include <cmath>
#include <iostream>
#include <span>
#include <string>
#include <string_view>

#include "kit/probe/probe.h"
#include "kit/result_model/metro_result.h"

namespace kit_probe {

namespace {

bool parse_number(const char* text, double& value) {
  const std::string_view s(text);
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  return error == std::errc() && end == s.data() + s.size() && std::isfinite(value);
}

int metro_json(std::span<const char* const> args);

constexpr Command kCommands[] = {
    {"metro-json", "SECONDS [BPM] [--beats]",
     "result JSON of a SECONDS-long result at BPM (default 120) in 4/4; --beats: the beats-only document",
     metro_json},
};

int metro_json(std::span<const char* const> args) {
  double seconds = 0;
  double bpm = 120;
  bool beats_only = false;
  std::size_t numbers = 0;
  for (const char* arg : args) {
    if (std::string_view(arg) == "--beats") {
      beats_only = true;
    } else if (numbers < 2 && parse_number(arg, numbers == 0 ? seconds : bpm)) {
      ++numbers;
    } else {
      return usage_error(kCommands[0]);
    }
  }
  if (numbers == 0) return usage_error(kCommands[0]);
  CMetroResult result(seconds, false);
  CreateSingleTempoMetroResult(result, bpm);
  std::cout.precision(CMetroResult::SerializationPrecision);
  if (beats_only) {
    result.AppendBeatsJsonString(std::cout, "", true, false);
  } else {
    result.AppendJsonString(std::cout, "", false);
  }
  std::cout << '\n';
  return 0;
}

}  // namespace

std::span<const Command> metro_commands() {
  return kCommands;
}

}  // namespace kit_probe
