// A CWMachineLearning whose HarmonicAnalyzerFactory hands out a scripted
// recogniser, for the chord tool's tests. The rest of the framework is the real
// one (its compiled objects); only factory_exports.cpp is replaced by this file.
// TB_SCRIPTED_HARMONY picks the answer: "answer" (key C at 0.0, G at 75.5),
// "stamps" (texts a to e at 0, 75.5, 6000, 59.996 and NaN s), "error" (no
// results, error "scripted failure"), "silent" (no completion at all).
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/machine_learning/chords/exports.h"

namespace {

using CWMachineLearning::HarmonicResult;
using CWMachineLearning::HarmonicResultType;

extern const cwrt_class kScriptedAnalyzer;

cwrt_value Analyze(void*, const cwrt_value* args, size_t) {
  const char* script = std::getenv("TB_SCRIPTED_HARMONY");
  const std::string mode = script ? script : "";
  if (mode == "silent" || args[4].kind != CWRT_BLOCK) return cwrt_none();
  auto block = std::make_unique<cwrt_value>(cwrt_value_copy(&args[4]));
  std::thread([block = std::move(block), mode] {
    std::vector<HarmonicResult> results;
    if (mode == "answer") {
      results = {HarmonicResult(HarmonicResultType::key, "C", 0.0), HarmonicResult(HarmonicResultType::chord, "G", 75.5)};
    } else if (mode == "stamps") {
      const double times[] = {0.0, 75.5, 6000.0, 59.996, std::nan("")};
      for (int i = 0; i < 5; ++i)
        results.emplace_back(HarmonicResultType::chord, std::string(1, static_cast<char>('a' + i)), times[i]);
    }
    const cwrt::Value list = mode == "error" ? cwrt::Value::none() : CWMachineLearning::ExportHarmonicResults(results);
    const cwrt::Value error = mode == "error" ? cwrt::Value::error("scripted failure") : cwrt::Value::none();
    const cwrt_value values[] = {list.raw(), error.raw()};
    cwrt_block_call(block.get(), "vae", values, 2);
    cwrt_value_clear(block.get());
  }).detach();
  return cwrt_none();
}

const cwrt_method kAnalyzerMethods[] = {
    {"analyzeWithFile:beatPositions:downBeatPositions:progressHandler:completionHandler:", "vuaabb", Analyze},
};

struct Nothing {};

const cwrt_class kScriptedAnalyzer = {
    CWRT_ABI_VERSION, "CWMachineLearning.ScriptedHarmonicAnalyzer", nullptr, nullptr, 0,
    kAnalyzerMethods, std::size(kAnalyzerMethods), nullptr, 0,
    cwrt::boxed_retain<Nothing>, cwrt::boxed_release<Nothing>};

cwrt_value Shared(void*, const cwrt_value*, size_t) {
  return cwrt::guard([] { return cwrt::Value(cwrt_object_adopt(cwrt::make_object<Nothing>(&kScriptedAnalyzer))); });
}

const cwrt_method kFactoryClassMethods[] = {{"shared", "@", Shared}};

}  // namespace

extern "C" {
const cwrt_class cwrt_class_CWMachineLearning_HarmonicAnalyzerFactory = {
    CWRT_ABI_VERSION, "CWMachineLearning.HarmonicAnalyzerFactory", nullptr,
    kFactoryClassMethods, std::size(kFactoryClassMethods), nullptr, 0, nullptr, 0, nullptr, nullptr};
}
