#pragma once
// The chord recogniser's classes as the binding by name exports them
// (kit/runtime/cwrt.h). The factory's descriptors live in factory_exports.cpp,
// which a scripted test framework replaces.
#include "kit/machine_learning/chords/harmonic_result.h"
#include "kit/runtime/cwrt.h"

extern "C" {
CWRT_EXPORT extern const cwrt_class cwrt_class_CWMachineLearning_HarmonicResult;
CWRT_EXPORT extern const cwrt_class cwrt_class_CWMachineLearning_MLModelLoader;
CWRT_EXPORT extern const cwrt_class cwrt_class_CWMachineLearning_HarmonicAnalyzerFactory;
}

namespace CWMachineLearning {

// A new "CWMachineLearning.HarmonicResult" object holding a copy of `result`.
CW_EXPORT cwrt::Object ExportHarmonicResult(const HarmonicResult& result);
// The results as an array of such objects.
CW_EXPORT cwrt::Value ExportHarmonicResults(const std::vector<HarmonicResult>& results);

}  // namespace CWMachineLearning
