// CWMetroAnalysis as the binding by name exports it (exported_classes.h).
// Kept apart from the other descriptors: the scripted test framework
// replaces exactly this file with a session of its own.
#include "kit/platform/value.h"
#include "kit/session/detail/binding_objects.h"
#include "kit/session/exported_classes.h"

namespace {

using AnalysisRef = std::shared_ptr<CWMetroAnalysis>;

cwrt_value Dictionary(const kit::Dict& dict) {
  return cwrt::guard([&] { return kit::to_cwrt(kit::Value(dict)); });
}

cwrt_value DefaultParams(void*, const cwrt_value*, size_t) {
  return Dictionary(CWMetroAnalysis::defaultAnalysisParams());
}

cwrt_value DefaultFileParams(void*, const cwrt_value* args, size_t) {
  // The number is read without a look at the value's kind; this relies on the "md" entry in
  // kClassMethods, which declares one number argument.
  return Dictionary(CWMetroAnalysis::defaultFileAnalysisParamsForLength(args[0].as.number));
}

// A block value kept for later calls (the caller's value is only lent).
std::shared_ptr<cwrt::Value> KeptBlock(const cwrt_value& block) {
  if (block.kind != CWRT_BLOCK) return nullptr;
  // Held by shared pointer so that copies of the callback made around it use one kept block, which
  // goes away with the last of them.
  return std::make_shared<cwrt::Value>(cwrt_value_copy(&block));
}

// shared_from_this() joins the ownership the session already has. It needs a session held by a
// shared_ptr and throws std::bad_weak_ptr otherwise.
cwrt::Value SessionObject(CWMetroAnalysis& analysis) {
  return cwrt::Value::object(ExportMetroAnalysis(analysis.shared_from_this()));
}

CWMetroAnalysis::ProgressBlock ProgressBlockOf(const cwrt_value& value) {
  auto block = KeptBlock(value);
  if (!block) return nullptr;
  return [block](CWMetroAnalysis& analysis, const std::string& key, const kit::Dict& info) {
    // These locals own what the raw values in args refer to, so they have to live until the block
    // call returns. Their order follows "v@sm": no return value, then object, string and
    // dictionary.
    const cwrt::Value object = SessionObject(analysis);
    const cwrt::Value text = cwrt::Value::string(key);
    const cwrt::Value dict(kit::to_cwrt(kit::Value(info)));
    const cwrt_value args[] = {object.raw(), text.raw(), dict.raw()};
    cwrt_block_call(&block->raw(), "v@sm", args, 3);
  };
}

CWMetroAnalysis::CompletionBlock CompletionBlockOf(const cwrt_value& value) {
  auto block = KeptBlock(value);
  // A value that is not a block gives an empty callback, so a session can be made without one.
  if (!block) return nullptr;
  return [block](CWMetroAnalysis& analysis) {
    const cwrt::Value object = SessionObject(analysis);
    const cwrt_value args[] = {object.raw()};
    cwrt_block_call(&block->raw(), "v@", args, 1);
  };
}

cwrt_value NewSession(void*, const cwrt_value* args, size_t) {
  return cwrt::guard([&] {
    if (args[0].kind != CWRT_URL) return cwrt::Value::none();
    kit::Dict options;
    // The dictionary pointer leads into value, which is declared in the if so that it lives
    // through the copy. Anything but a dictionary leaves the options empty.
    if (const kit::Value value = kit::from_cwrt(args[1]); const kit::Dict* dict = value.as_dict()) options = *dict;
    AnalysisRef session = CWMetroAnalysis::initWithURL(args[0].as.text, options, ProgressBlockOf(args[2]),
                                                       CompletionBlockOf(args[3]), args[4].as.integer);
    return cwrt::Value::object(ExportMetroAnalysis(std::move(session)));
  });
}

// The box holds a shared pointer, so the reference is good only while the box keeps the session
// alive.
CWMetroAnalysis& Receiver(void* self) { return *cwrt::unbox<AnalysisRef>(self); }

cwrt_value AnalyzeSynchronous(void* self, const cwrt_value*, size_t) {
  return cwrt::guard([&] {
    Receiver(self).analyzeSynchronous();
    return cwrt::Value::none();
  });
}

cwrt_value SessionResult(void* self, const cwrt_value*, size_t) {
  return cwrt::guard([&] { return cwrt::Value::object(ExportMetroResult(Receiver(self).result())); });
}

// The first letter of an encoding is the return value and the rest are the arguments in order. The
// functions read args by index, so a changed encoding such as "@umbbq" needs the matching change
// in NewSession.
const cwrt_method kClassMethods[] = {
    {"defaultAnalysisParams", "m", DefaultParams},
    {"defaultFileAnalysisParamsForLength:", "md", DefaultFileParams},
    {"initWithURL:analysisParameters:progressBlock:completionBlock:analysisType:", "@umbbq", NewSession},
};
const cwrt_method kMethods[] = {
    {"analyzeSynchronous", "v", AnalyzeSynchronous},
    {"result", "@", SessionResult},
};

}  // namespace

extern "C" {
// The fields are filled by position. The retain and release functions must be made for
// AnalysisRef, the type Receiver unboxes.
const cwrt_class cwrt_class_CWMetroAnalysis = {
    CWRT_ABI_VERSION, "CWMetroAnalysis", nullptr,
    kClassMethods, std::size(kClassMethods),
    kMethods, std::size(kMethods),
    nullptr, 0,
    cwrt::boxed_retain<AnalysisRef>, cwrt::boxed_release<AnalysisRef>};
}

cwrt::Object ExportMetroAnalysis(std::shared_ptr<CWMetroAnalysis> analysis) {
  return kit::binding::Export(&cwrt_class_CWMetroAnalysis, std::move(analysis));
}

std::shared_ptr<CWMetroAnalysis> MetroAnalysisOfObject(const cwrt::Object& object) {
  return kit::binding::Held<CWMetroAnalysis>(object, &cwrt_class_CWMetroAnalysis);
}
