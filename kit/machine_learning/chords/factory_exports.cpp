// HarmonicAnalyzerFactory and its analyzers as the binding by name exports them.
// Kept apart from exports.cpp: the scripted test framework replaces this file.
#include <memory>

#include "kit/machine_learning/chords/exports.h"
#include "kit/machine_learning/chords/harmonic_analyzer.h"

namespace {

using namespace CWMachineLearning;
using AnalyzerRef = std::shared_ptr<HarmonicAnalyzerProtocol>;

// Declared ahead because the functions below need its address, while its definition needs the
// method table that follows them.
extern const cwrt_class kAnalyzerClass;

// A block kept beyond the call (the caller's value is only lent).
std::shared_ptr<cwrt::Value> KeptBlock(const cwrt_value& value) {
  // Null for any other kind, which leaves the matching handler empty and therefore uncalled.
  if (value.kind != CWRT_BLOCK) return nullptr;
  // Shared ownership lets copies of the handler, as std::function makes them, hold one kept block
  // that lives until the last copy is gone.
  return std::make_shared<cwrt::Value>(cwrt_value_copy(&value));
}

// Copies the numbers out, turning integers into doubles. Items of other kinds are skipped, so an
// array of 1, a string and 2.5 yields 1.0 and 2.5; a value that is no array yields an empty list.
std::vector<double> Numbers(const cwrt_value& value) {
  std::vector<double> out;
  if (value.kind != CWRT_ARRAY) return out;
  for (size_t i = 0; i < value.as.array.count; ++i) {
    const cwrt_value& item = value.as.array.items[i];
    if (item.kind == CWRT_DOUBLE) out.push_back(item.as.number);
    if (item.kind == CWRT_INT) out.push_back(static_cast<double>(item.as.integer));
  }
  return out;
}

cwrt_value Analyze(void* self, const cwrt_value* args, size_t) {
  return cwrt::guard([&] {
    if (args[0].kind != CWRT_URL) return cwrt::Value::none();
    ProgressHandler progress;
    if (auto block = KeptBlock(args[3])) {
      progress = [block](double fraction) {
        const cwrt_value value = cwrt_double(fraction);
        cwrt_block_call(&block->raw(), "vd", &value, 1);
      };
    }
    CompletionHandler completion;
    if (auto block = KeptBlock(args[4])) {
      completion = [block](std::optional<std::vector<HarmonicResult>> results, std::optional<std::string> error) {
        // Missing results turn into none, whereas an empty list stays an array. These two named
        // values own what values[] points at, so they have to outlive the block call.
        const cwrt::Value list = results ? ExportHarmonicResults(*results) : cwrt::Value::none();
        const cwrt::Value failure = error ? cwrt::Value::error(*error) : cwrt::Value::none();
        const cwrt_value values[] = {list.raw(), failure.raw()};
        cwrt_block_call(&block->raw(), "vae", values, 2);
      };
    }
    // Beats and downbeats go over as vectors of their own, because the analysis may continue after
    // this call returns and the arguments are only lent.
    cwrt::unbox<AnalyzerRef>(self)->analyzeWithFile(args[0].as.text, Numbers(args[1]), Numbers(args[2]),
                                                    std::move(progress), std::move(completion));
    return cwrt::Value::none();
  });
}

// The letters follow the selector: nothing returned, a URL, two arrays, two blocks, read by
// Analyze as args[0] to args[4]. ForeignAnalyzer sends entry 0 by index, so this method must stay
// first.
const cwrt_method kAnalyzerMethods[] = {
    {"analyzeWithFile:beatPositions:downBeatPositions:progressHandler:completionHandler:", "vuaabb", Analyze},
};

// An analyzer object of another framework, set through `setShared:`: driven by name.
class ForeignAnalyzer : public HarmonicAnalyzerProtocol {
 public:
  explicit ForeignAnalyzer(cwrt::Object object) : object_(std::move(object)) {}
  void analyzeWithFile(const std::filesystem::path& file, std::vector<double> beats, std::vector<double> downbeats,
                       ProgressHandler progress, CompletionHandler completion) override {
    // Carries both handlers on the heap, since the foreign analyzer may call back after
    // analyzeWithFile has returned. The two blocks share it by raw pointer and the completion call
    // frees it, so progress must not be reported after completion.
    struct Calls {
      ProgressHandler progress;
      CompletionHandler completion;
    };
    auto* calls = new Calls{std::move(progress), std::move(completion)};
    // Neither lambda captures anything; what they need arrives through the context pointer, as the
    // blocks are built from a plain function and a context.
    const auto on_progress = [](void* context, const cwrt_value* args, size_t) {
      auto* c = static_cast<Calls*>(context);
      if (c->progress) c->progress(args[0].as.number);
    };
    const auto on_completion = [](void* context, const cwrt_value* args, size_t) {
      std::unique_ptr<Calls> c(static_cast<Calls*>(context));  // exactly one completion
      std::optional<std::vector<HarmonicResult>> results;
      if (args[0].kind == CWRT_ARRAY) {
        // Made before the loop, so an empty array arrives as an empty list of results and not as a
        // missing one.
        results.emplace();
        for (size_t i = 0; i < args[0].as.array.count; ++i) {
          if (args[0].as.array.items[i].kind != CWRT_OBJECT) continue;
          // Holds a reference of its own while the item is asked for its three values by name.
          const cwrt::Object item = cwrt::Object::retain(args[0].as.array.items[i].as.object);
          const auto type = HarmonicResultTypeFromRaw(item.send("type", "q").as_int());
          // A type number other than 0 or 1 is taken as a chord, so the result is kept.
          results->emplace_back(type.value_or(HarmonicResultType::chord), item.send("resultString", "s").as_string(),
                                item.send("positionInSeconds", "d").as_double());
        }
      }
      std::optional<std::string> error;
      // Copied into a string, because the error's text belongs to the lent argument.
      if (args[1].kind == CWRT_ERROR) error = args[1].as.error.description;
      if (c->completion) c->completion(std::move(results), std::move(error));
    };
    // The arguments are named locals so that they live until the send has returned.
    const cwrt::Value url = cwrt::Value::url(file.string());
    const cwrt::Value beat_list = cwrt::Value::numbers(beats);
    const cwrt::Value downbeat_list = cwrt::Value::numbers(downbeats);
    const cwrt::Value progress_block(cwrt_block_value(on_progress, calls, nullptr, nullptr, "vd"));
    const cwrt::Value completion_block(cwrt_block_value(on_completion, calls, nullptr, nullptr, "vae"));
    object_.send(kAnalyzerMethods[0].selector, "vuaabb", url, beat_list, downbeat_list, progress_block,
                 completion_block);
  }

 private:
  cwrt::Object object_;
};

// The object boxes a shared pointer and so keeps the analyzer alive even after the factory is
// given another. Each call makes a new object, so object identity says nothing about which
// analyzer is inside.
cwrt::Value AnalyzerObject(AnalyzerRef analyzer) {
  return cwrt::Value(cwrt_object_adopt(cwrt::make_object<AnalyzerRef>(&kAnalyzerClass, std::move(analyzer))));
}

cwrt_value FactoryShared(void*, const cwrt_value*, size_t) {
  return cwrt::guard([] { return AnalyzerObject(HarmonicAnalyzerFactory::shared()); });
}

cwrt_value FactorySetShared(void*, const cwrt_value* args, size_t) {
  return cwrt::guard([&] {
    // An argument that is not an object, none included, leaves the current analyzer in place.
    if (args[0].kind != CWRT_OBJECT) return cwrt::Value::none();
    cwrt_object* object = args[0].as.object;
    // The class address tells the two cases apart. An object made by AnalyzerObject is unwrapped
    // to its analyzer, so passing the result of `shared` back does not add a layer; another object
    // is retained and wrapped to be driven by name.
    HarmonicAnalyzerFactory::setShared(object->isa == &kAnalyzerClass
                                           ? cwrt::unbox<AnalyzerRef>(object)
                                           : std::make_shared<ForeignAnalyzer>(cwrt::Object::retain(object)));
    return cwrt::Value::none();
  });
}

const cwrt_method kFactoryClassMethods[] = {
    {"shared", "@", FactoryShared},
    {"setShared:", "v@", FactorySetShared},
};

// AnalyzerRef is the boxed type here, in make_object and in both unbox calls; all of them have to
// change together.
const cwrt_class kAnalyzerClass = {
    CWRT_ABI_VERSION, "CWMachineLearning.HarmonicAnalyzer", nullptr,
    nullptr, 0,
    kAnalyzerMethods, std::size(kAnalyzerMethods),
    nullptr, 0,
    cwrt::boxed_retain<AnalyzerRef>, cwrt::boxed_release<AnalyzerRef>};

}  // namespace

extern "C" {
// There are no instance methods and no retain or release functions, as the factory is used through
// its class methods alone.
const cwrt_class cwrt_class_CWMachineLearning_HarmonicAnalyzerFactory = {
    CWRT_ABI_VERSION, "CWMachineLearning.HarmonicAnalyzerFactory", nullptr,
    kFactoryClassMethods, std::size(kFactoryClassMethods),
    nullptr, 0,
    nullptr, 0,
    nullptr, nullptr};
}
