// kit_probe metro-json: a single-tempo result written as the result JSON
// document, as metro.json holds it. kit_probe beats: a beat list from a file
// through one of the beat-list tools.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kit/probe/probe.h"
#include "kit/result_model/beat_list.h"
#include "kit/result_model/metro_result.h"

namespace kit_probe {

namespace {

// Infinities and NaN are refused even if parse accepts them. On false the value must not be used.
bool parse_number(const char* text, double& value) { return parse(text, value) && std::isfinite(value); }

int metro_json(std::span<const char* const> args);
int beats(std::span<const char* const> args);

// The usage errors below pick their entry by position, 0 for metro-json and 1 for beats, so the
// order of the entries has to match those indices.
constexpr Command kCommands[] = {
    {"metro-json", "SECONDS [BPM] [--beats]",
     "result JSON of a SECONDS-long result at BPM (default 120) in 4/4; --beats: the beats-only document",
     metro_json},
    {"beats", "double|half|avg|scale N/D|range START END FILE",
     "the beat times in FILE (one per line, - for standard input) at double, half, average or N/D tempo, "
     "or fitted to [START, END]; one time per line",
     beats},
};

int metro_json(std::span<const char* const> args) {
  double seconds = 0;
  double bpm = 120;
  bool beats_only = false;
  std::size_t numbers = 0;
  // Numbers are taken by position, the first as the duration and the second as the tempo, while
  // --beats may stand anywhere: --beats 4 90 gives 4 seconds at 90 BPM. A third number or any
  // other word ends in the usage error.
  for (const char* arg : args) {
    if (std::string_view(arg) == "--beats") {
      beats_only = true;
    } else if (numbers < 2 && parse_number(arg, numbers == 0 ? seconds : bpm)) {
      ++numbers;
    } else {
      return usage_error(kCommands[0]);
    }
  }
  // Still needed after the loop, because no arguments at all, or --beats alone, get through it.
  if (numbers == 0) return usage_error(kCommands[0]);
  CMetroResult result(seconds, false);
  CreateSingleTempoMetroResult(result, bpm);
  // Set before either writer runs, since both stream their numbers to std::cout.
  std::cout.precision(CMetroResult::SerializationPrecision);
  if (beats_only) {
    result.AppendBeatsJsonString(std::cout, "", true, false);
  } else {
    result.AppendJsonString(std::cout, "", false);
  }
  std::cout << '\n';
  return 0;
}

int beats(std::span<const char* const> args) {
  if (args.size() < 2) return usage_error(kCommands[1]);
  const std::string_view op = args[0];
  std::vector<MetroBeat> out;
  // The argument count is part of each condition, so a known operation with too many or too few
  // arguments falls through to the usage error at the end.
  if ((op == "double" || op == "half" || op == "avg") && args.size() == 2) {
    const std::vector<MetroBeat> in = read_beats(args[1]);
    if (op == "double") {
      out = DoubleTempoBeats(in, 0, 990);
    } else if (op == "half") {
      out = HalfTempoBeats(in, true);
    } else {
      // back() on an empty list is undefined, so an empty input uses 0 as its end time.
      out = AvgTempoBeats(in, in.empty() ? 0 : in.back().time, true);
    }
  } else if (op == "scale" && args.size() == 3) {
    int num = 0;
    int den = 0;
    char slash = 0;
    char rest = 0;
    // Exactly three conversions have to succeed: 3/2 gives three, 3 gives one, and 3/2x gives four
    // because the last %c catches the trailing character. 3:2 also gives three and is refused by
    // the slash test.
    if (std::sscanf(args[1], "%d%c%d%c", &num, &slash, &den, &rest) != 3 || slash != '/') {
      return usage_error(kCommands[1]);
    }
    const std::vector<MetroBeat> in = read_beats(args[2]);
    // As the result conversion calls it: no lead-in, ending at the last beat.
    out = ScaledTempoBeats(in, num, den, 0, in.empty() ? 0 : in.back().time, 0, 0.01);
  } else if (op == "range" && args.size() == 4) {
    double start = 0;
    double end = 0;
    // Checked before the beats are read, so a bad range does not first consume standard input.
    if (!parse_number(args[1], start) || !parse_number(args[2], end)) return usage_error(kCommands[1]);
    out = AdjustBeatListRange(start, end, read_beats(args[3]), 0.02);
  } else {
    return usage_error(kCommands[1]);
  }
  // One number per line is also a form read_beats takes, so the output of one run can be piped
  // into another that reads from -.
  for (const MetroBeat& b : out) std::printf("%.10g\n", b.time);
  return 0;
}

}  // namespace

// Beat times from a text file: numbers separated by blanks or lines, "#" to
// the end of a line is a comment. Sorted and thinned as a result reader does.
std::vector<MetroBeat> read_beats(const std::string& path) {
  std::ifstream file;
  if (path != "-") {
    file.open(path);
    if (!file) throw std::runtime_error("cannot read " + path);
  }
  // Both choices are lvalues, so this binds to the stream itself. file is declared outside the
  // condition above to stay open for as long as in refers to it.
  std::istream& in = path == "-" ? std::cin : file;
  std::vector<MetroBeat> list;
  std::string line;
  // Blank and comment lines are counted too, so the number in an error message is the real line in
  // the file.
  for (int number = 1; std::getline(in, line); ++number) {
    // Without a # find returns npos, and substr then keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::size_t at = 0;
    while ((at = line.find_first_not_of(" \t\r", at)) != std::string::npos) {
      // At the last word end is npos: substr cuts the oversized count to the rest of the line, and
      // the next search from npos finds nothing, which ends the loop. Treating \r as a blank lets
      // files with Windows line ends through.
      const std::size_t end = line.find_first_of(" \t\r", at);
      const std::string word = line.substr(at, end - at);
      double time = 0;
      if (!parse_number(word.c_str(), time)) {
        throw std::runtime_error(path + ":" + std::to_string(number) + ": not a time: " + word);
      }
      list.emplace_back(time, -1, 1.0);
      at = end;
    }
  }
  // Runs once on the complete list, so the times may come in any order across lines.
  CheckAndRepairBeatList(list);
  return list;
}


std::span<const Command> metro_commands() {
  return kCommands;
}

}  // namespace kit_probe
