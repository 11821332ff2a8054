// libFuzzer target: stored-result bytes read as a result (initWithData: plain
// or compressed JSON, single result or container, metadata archive), the range
// and identifier readers, and the foreign layout. Runs are expanded
// (fuzz_input.h) to reach deep nesting. A result that reads must write a
// document that reads again.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_input.h"
#include "kit/result_model/result_json_reader.h"
#include "kit/session/result_object.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = tb::fuzz::expand_runs(data, size);
  const kit::Data bytes{{text.begin(), text.end()}};
  if (const auto result = CWMetroResult::initWithData(bytes)) {
    const std::string written = result->serialize();
    tb::fuzz::check(CWMetroResult::initWithData(kit::Data{{written.begin(), written.end()}}) != nullptr ||
                    !(result->lengthTime() > 0));
  }
  CWMetroResult::resultFromChunkData(bytes, 0.0, 10.0);
  CWMetroResult::resultFromChunkData(bytes, std::string());
  if (const auto document = ParseResultJson(text)) {
    CMetroResult::CreateMetroResultWithJSONDictionaryInternal(*document);
  }
  return 0;
}
