// HarmonicResult and MLModelLoader as the binding by name exports them.
#include "kit/machine_learning/chords/exports.h"

#include "kit/machine_learning/chords/model_loader.h"

namespace {

using CWMachineLearning::HarmonicResult;
using CWMachineLearning::MLModelLoader;

// Returns a reference into the boxed value, not a copy, so it must not be used after the object is
// released.
const HarmonicResult& Result(void* self) { return cwrt::unbox<HarmonicResult>(self); }

// The enum crosses as an integer. ForeignAnalyzer reads such a number back through
// HarmonicResultTypeFromRaw, so the two must agree on the values.
cwrt_value ResultType(void* self, const cwrt_value*, size_t) {
  return cwrt_int(static_cast<int64_t>(Result(self).type()));
}
cwrt_value ResultString(void* self, const cwrt_value*, size_t) {
  return cwrt::guard([&] { return cwrt::Value::string(Result(self).resultString()); });
}
cwrt_value ResultPosition(void* self, const cwrt_value*, size_t) {
  return cwrt_double(Result(self).positionInSeconds());
}

// Each row pairs a selector with its type letters and function. The letter has to match the kind
// of value the function returns: q for the integer, s for the string, d for the double.
const cwrt_method kResultMethods[] = {
    {"type", "q", ResultType},
    {"resultString", "s", ResultString},
    {"positionInSeconds", "d", ResultPosition},
};

// Loader objects point at the one shared loader.
MLModelLoader& Loader(void* self) { return *cwrt::unbox<MLModelLoader*>(self); }

cwrt_value LoaderShared(void*, const cwrt_value*, size_t) {
  return cwrt::guard([] {
    // Each call boxes a new object around a pointer to the same loader. Two such objects are
    // distinct, yet a bundle set through one is seen through the other.
    return cwrt::Value(cwrt_object_adopt(cwrt::make_object<MLModelLoader*>(&cwrt_class_CWMachineLearning_MLModelLoader,
                                                                            &MLModelLoader::shared())));
  });
}

cwrt_value LoaderModelURL(void* self, const cwrt_value* args, size_t) {
  return cwrt::guard([&] {
    // The kinds are checked before the text members are read; an argument of another kind gives
    // none, as does a resource that is not found.
    if (args[0].kind != CWRT_STRING || args[1].kind != CWRT_STRING) return cwrt::Value::none();
    const auto url = Loader(self).modelURL(args[0].as.text, args[1].as.text);
    return url ? cwrt::Value::url(url->string()) : cwrt::Value::none();
  });
}

const cwrt_method kLoaderClassMethods[] = {{"shared", "@", LoaderShared}};
const cwrt_method kLoaderMethods[] = {{"modelURLForResource:withExtension:", "uss", LoaderModelURL}};

cwrt_value GetBundle(cwrt_object* self) {
  return cwrt::guard([&] {
    const auto bundle = Loader(self).bundle();
    return bundle ? cwrt::Value::url(bundle->path().string()) : cwrt::Value::none();
  });
}

// A URL sets the bundle at that path (none when nothing is there); none unsets it.
int SetBundle(cwrt_object* self, const cwrt_value* value) {
  // This setter answers with 1 or 0 and not with a value, so it catches exceptions itself: a
  // failure while setting the bundle becomes 0, like an unsupported kind.
  try {
    if (value->kind == CWRT_NONE) {
      Loader(self).setBundle(std::nullopt);
      return 1;
    }
    if (value->kind != CWRT_URL) return 0;
    Loader(self).setBundle(kit::Bundle::at(value->as.text));
    return 1;
  } catch (...) {
    return 0;
  }
}

const cwrt_ivar kLoaderIvars[] = {{"bundle", "u", GetBundle, SetBundle}};

}  // namespace

extern "C" {
// The empty pairs are the class methods and the instance variables. The type given to boxed_retain
// and boxed_release must be the one that make_object boxes under this class.
const cwrt_class cwrt_class_CWMachineLearning_HarmonicResult = {
    CWRT_ABI_VERSION, "CWMachineLearning.HarmonicResult", nullptr,
    nullptr, 0,
    kResultMethods, std::size(kResultMethods),
    nullptr, 0,
    cwrt::boxed_retain<HarmonicResult>, cwrt::boxed_release<HarmonicResult>};
// The boxed type is a pointer, so retain and release manage the small box and not the shared
// loader behind it.
const cwrt_class cwrt_class_CWMachineLearning_MLModelLoader = {
    CWRT_ABI_VERSION, "CWMachineLearning.MLModelLoader", nullptr,
    kLoaderClassMethods, std::size(kLoaderClassMethods),
    kLoaderMethods, std::size(kLoaderMethods),
    kLoaderIvars, std::size(kLoaderIvars),
    cwrt::boxed_retain<MLModelLoader*>, cwrt::boxed_release<MLModelLoader*>};
}

namespace CWMachineLearning {

// An unknown number gives nullopt, leaving the fallback to the caller.
std::optional<HarmonicResultType> HarmonicResultTypeFromRaw(std::int64_t raw) {
  if (raw == 0) return HarmonicResultType::chord;
  if (raw == 1) return HarmonicResultType::key;
  return std::nullopt;
}

cwrt::Object ExportHarmonicResult(const HarmonicResult& result) {
  // Adopting takes over the reference that comes with the new object, so no extra retain is made.
  return cwrt::Object::adopt(cwrt::make_object<HarmonicResult>(&cwrt_class_CWMachineLearning_HarmonicResult, result));
}

cwrt::Value ExportHarmonicResults(const std::vector<HarmonicResult>& results) {
  std::vector<cwrt::Value> items;
  // Order is kept and each result becomes its own object. An empty vector still passes through
  // Value::array, which keeps it apart from the none that Analyze sends when there are no results.
  for (const HarmonicResult& r : results) items.push_back(cwrt::Value::object(ExportHarmonicResult(r)));
  return cwrt::Value::array(std::move(items));
}

}  // namespace CWMachineLearning
