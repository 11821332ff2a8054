// result-compare: two beat grids (metro.json) compared: each result's dump, the
// comparison masks and the comparison metrics with their thresholds.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "kit/probe/probe.h"
#include "kit/result_model/metro_metrics.h"
#include "kit/result_model/metro_result.h"

namespace kit_probe {
namespace {

// Reads one grid, or throws with the path in the message so that the user can tell which of the
// two files is at fault.
CMetroResult ReadResult(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  // With exceptions turned off, broken JSON gives a discarded value. That is no object, so the
  // next check catches it together with valid JSON of another type, such as an array.
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_object()) throw std::runtime_error(path + " is not a JSON object");
  return CreateMetroResultWithJSONDictionary(doc);
}

int run_result(std::span<const char* const> args);

constexpr Command kCommands[] = {
    {"result-compare", "A.json B.json",
     "two beat grids: each dump, the comparison masks, the metrics of A against B (good/very good)", run_result},
};

int run_result(std::span<const char* const> args) {
  if (args.size() != 2) return usage_error(kCommands[0]);
  const CMetroResult a = ReadResult(args[0]);
  const CMetroResult b = ReadResult(args[1]);
  std::cout << "A: " << a << "B: " << b;
  char line[160];
  // The masks go through snprintf for their six hex digits; a line longer than the buffer would be
  // cut, not overrun.
  std::snprintf(line, sizeof line, "comparable A 0x%06x B 0x%06x\ndiffering 0x%06x\n", a.ComparableTypes(),
                b.ComparableTypes(), a.CompareWith(b));
  // The three comparisons print as 1 or 0, because std::cout is left without boolalpha.
  std::cout << line << "equal " << (a == b) << ", within 0.001 s " << a.IsEqualWithTolerance(b, 0.001)
            << ", identical beats " << a.HasIdenticalBeatInfo(b) << "\n";
  // Usual evaluation settings: 70 ms beat tolerance, a 40 ms Gaussian, 0.5 s for chords.
  std::unique_ptr<CMetroMetric> metrics[] = {
      std::make_unique<CCompareTempoCurve>(),        std::make_unique<CCompareBeatDistance>(1e9),
      std::make_unique<CCompareBeatsCemgil>(0.0016), std::make_unique<CCompareBeatsFMeasure>(0.07),
      std::make_unique<CCompareChordsFMeasure>(0.5), std::make_unique<CCompareChordsCSR_OLD>(0),
      std::make_unique<CCompareChordsCSR>(0),        std::make_unique<CCompareChordsMostFailing>(),
      std::make_unique<CMetroMetric_SignTimeFMeasure>(0.1)};
  for (const auto& metric : metrics) {
    const double score = (*metric)(a, b, 0, 0);
    // The metric judges its own score, so the thresholds stay with each metric and this loop needs
    // to know none of them. The name is padded to 26 characters to keep the columns in line.
    std::snprintf(line, sizeof line, "%-26s %10.6g  good %d  very good %d\n", metric->Name(), score,
                  metric->IsGood(score), metric->IsVeryGood(score));
    std::cout << line;
  }
  // Grids that differ are a result and not an error, so the status is 0 either way.
  return 0;
}

}  // namespace

std::span<const Command> result_compare_commands() { return kCommands; }

}  // namespace kit_probe
