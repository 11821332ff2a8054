// The shipped chord network on the fixture song: one 60-second window through the whole
// network against its fixed front end alone (the same spectral convolutions and log,
// exported on their own), and the whole portable chord timeline per minute of audio.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "testing/chord_fixture.h"
#include "tb/model_store.h"
#include "tb/network.h"
#include "tb/port_backend.h"

namespace fi = tb::feature_inputs;
namespace fixture = tb::port_backend::chord_fixture;
using tb::Json;
using tb::Tensor;

namespace {

tb::TensorMap window_inputs() {
  const fixture::Song s = fixture::load(60.0);
  return fi::chord_inputs(Tensor::from<float>({static_cast<std::int64_t>(s.samples.size())}, s.samples),
                          Tensor::from<double>({static_cast<std::int64_t>(s.beats.size())}, s.beats),
                          Tensor::from<double>({static_cast<std::int64_t>(s.downbeats.size())}, s.downbeats));
}

void BM_ChordWindowWholeNetwork(benchmark::State& state) {
  tb::network::Network net = tb::network::Network::from_file(fixture::MODELS / "translated-models/chords.onnx");
  const tb::TensorMap inputs = window_inputs();
  for (auto _ : state) benchmark::DoNotOptimize(net.run(inputs));
}
BENCHMARK(BM_ChordWindowWholeNetwork)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChordWindowFrontEndAlone(benchmark::State& state) {
  tb::network::Network net = tb::network::Network::from_file(TB_CHORD_FRONT_END);
  tb::TensorMap inputs;
  inputs.emplace("input", window_inputs().at("input"));
  for (auto _ : state) benchmark::DoNotOptimize(net.run(inputs));
}
BENCHMARK(BM_ChordWindowFrontEndAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// The portable chord timeline of a three-minute song (four windows), given its beat grid.
void BM_ChordRoadThreeMinutes(benchmark::State& state) {
  const std::filesystem::path root = fixture::MODELS / "translated-models";
  tb::port_backend::TranslatedModels models(root);
  const Json config = tb::parse_json(tb::model_store::read_text(root / "chord-decoder.json"));
  const fixture::Song s = fixture::load(180.0);
  const Json metro = fixture::metro(s);
  for (auto _ : state) benchmark::DoNotOptimize(models.harmony_events(s.samples, metro, config));
  state.counters["s_per_minute_of_audio"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 3.0, benchmark::Counter::kIsRate |
                                                                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChordRoadThreeMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
