// libFuzzer target: a beat grid document read by the shared JSON reader and
// turned into a tempo. Runs are expanded (fuzz_input.h) to reach deep nesting.
#include <cstdint>
#include <string>

#include "detail/step_helpers.h"
#include "fuzz_input.h"
#include "tb/pipeline.h"
#include "tb/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = tb::fuzz::expand_runs(data, size);
  try {
    const tb::Json document = tb::parse_json(text);
    // Whatever was read can be written back and read again unchanged.
    tb::fuzz::check(tb::parse_json(tb::json_text(document)) == document);
    const std::string bpm = tb::pipeline::infer_bpm_json(document);
    // Empty, or the digits of a whole number with an optional sign.
    std::size_t first = !bpm.empty() && bpm[0] == '-' ? 1 : 0;
    tb::fuzz::check(bpm.empty() || first < bpm.size());
    for (; first < bpm.size(); ++first) tb::fuzz::check(bpm[first] >= '0' && bpm[first] <= '9');
  } catch (const tb::ValueError&) {
  }
  return 0;
}
