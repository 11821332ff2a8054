// Reading a stored result document of 5,000 beats, 5,000 tempo nodes and
// 5,000 onsets into a CMetroResult (parse + read + normalisation), against
// parsing the same bytes alone. Built only by scripts/bench.
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "kit/result_model/metro_result.h"
#include "kit/result_model/result_json_reader.h"

namespace {

// The static local builds the text once, on the first call, so both benchmarks read identical
// bytes and later calls cost only a reference.
const std::string& Document() {
  static const std::string text = [] {
    CMetroResult r(2500.25, false);
    for (int i = 0; i < 5000; ++i) {
      // Beats lie half a second apart with up to 6 ms of jitter: i = 8 gives 4.001. The last
      // onset, 2499.511, stays below the duration of 2500.25.
      const double t = 0.5 * i + 0.001 * (i % 7);
      r.beatList.emplace_back(t, 0.5 + (i % 10) / 20.0, 1.0 / (1 + i % 13));
      r.tempoList.emplace_back(t, -1, 118 + (i % 5) * 0.731);
      r.onsetList.emplace_back(t + 0.01, -1, (i % 17) / 17.0);
    }
    r.signTimeList.emplace_back(0, -1, eMetroSign4_4);
    r.downbeatPosition = 0;
    std::ostringstream os;
    // A stream's default of six significant digits would turn 2499.501 into 2499.5, so the
    // precision is raised before writing.
    os.precision(CMetroResult::SerializationPrecision);
    r.AppendJsonString(os, std::string(), false);
    return os.str();
  }();
  return text;
}

void ParseOnly(benchmark::State& state) {
  // Fetched before the loop, which keeps building the document out of the timing.
  const std::string& text = Document();
  for (auto _ : state) {
    nlohmann::json document = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void ReadResult(benchmark::State& state) {
  const std::string& text = Document();
  for (auto _ : state) {
    // Parsing is repeated here so that the difference from ParseOnly is the cost of reading and
    // normalising.
    const std::optional<nlohmann::json> document = ParseResultJson(text);
    CMetroResult result = CreateMetroResultWithJSONDictionary(*document);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(ParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadResult)->Unit(benchmark::kMillisecond);

}  // namespace
