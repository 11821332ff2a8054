/*
 * Publishes the result and hint-set classes to the binding as constant C tables, and converts
 * shared pointers to binding objects and back. A call reaches a table's function with an untyped
 * receiver and an argument array; the function calls the C++ class and wraps the answer as a
 * binding value, inside cwrt::guard. The address of a class table also identifies the type, so
 * exporting and reading back must name the same one.
 */
#include "kit/session/exported_classes.h"

#include "kit/session/detail/binding_objects.h"

using kit::binding::Export;
using kit::binding::Held;

namespace {

using ResultRef = std::shared_ptr<CWMetroResult>;
using HintsRef = std::shared_ptr<CWMetroHints>;

// Instance methods only: self must be a box holding a ResultRef. The reference is to the shared
// object, not a copy.
CWMetroResult& Receiver(void* self) { return *cwrt::unbox<ResultRef>(self); }

cwrt_value StoredResult(void*, const cwrt_value* args, size_t) {
  return cwrt::guard([&] {
    // The kind decides which member of the argument is valid, so it is tested before the text is
    // read; other kinds give none.
    if (args[0].kind != CWRT_URL) return cwrt::Value::none();
    return cwrt::Value::object(ExportMetroResult(CWMetroResult::resultFromChunkInAudioFileAtURL(args[0].as.text)));
  });
}

cwrt_value BeatPositions(void* self, const cwrt_value*, size_t) {
  return cwrt::guard([&] { return cwrt::Value::numbers(Receiver(self).beatPositions()); });
}

cwrt_value DownbeatPositions(void* self, const cwrt_value*, size_t) {
  return cwrt::guard([&] { return cwrt::Value::numbers(Receiver(self).downbeatPositions()); });
}

cwrt_value FirstTempo(void* self, const cwrt_value*, size_t) {
  return cwrt::guard([&] { return cwrt::Value::number(Receiver(self).firstTempo()); });
}

cwrt_value WriteJSONFile(void* self, const cwrt_value* args, size_t) {
  return cwrt::guard([&] {
    if (args[0].kind == CWRT_URL) Receiver(self).writeJSONFile(args[0].as.text);
    return cwrt::Value::none();
  });
}

const cwrt_method kResultClassMethods[] = {
    {"resultFromChunkInAudioFileAtURL:", "@u", StoredResult},
};
// The functions ignore the argument count, so a signature must list each argument they index: in
// "vu", v is the result and u is args[0].
const cwrt_method kResultMethods[] = {
    {"beatPositions", "a", BeatPositions},
    {"downbeatPositions", "a", DownbeatPositions},
    {"firstTempo", "d", FirstTempo},
    {"writeJSONFile:", "vu", WriteJSONFile},
};

}  // namespace

extern "C" {
const cwrt_class cwrt_class_CWMetroResult = {
    CWRT_ABI_VERSION, "CWMetroResult", nullptr,
    kResultClassMethods, std::size(kResultClassMethods),
    kResultMethods, std::size(kResultMethods),
    nullptr, 0,
    cwrt::boxed_retain<ResultRef>, cwrt::boxed_release<ResultRef>};
// Retain and release must use the pointer type that ExportMetroHints boxes.
const cwrt_class cwrt_class_CWMetroHints = {
    CWRT_ABI_VERSION, "CWMetroHints", nullptr, nullptr, 0, nullptr, 0, nullptr, 0,
    cwrt::boxed_retain<HintsRef>, cwrt::boxed_release<HintsRef>};
}

cwrt::Object ExportMetroResult(std::shared_ptr<CWMetroResult> result) {
  return Export(&cwrt_class_CWMetroResult, std::move(result));
}

std::shared_ptr<CWMetroResult> MetroResultOfObject(const cwrt::Object& object) {
  return Held<CWMetroResult>(object, &cwrt_class_CWMetroResult);
}

cwrt::Object ExportMetroHints(std::shared_ptr<CWMetroHints> hints) {
  return Export(&cwrt_class_CWMetroHints, std::move(hints));
}

std::shared_ptr<CWMetroHints> MetroHintsOfObject(const cwrt::Object& object) {
  return Held<CWMetroHints>(object, &cwrt_class_CWMetroHints);
}
