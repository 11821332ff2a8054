// libFuzzer target: a chord timeline read for its rows and its key.
#include <cstdint>
#include <string_view>

#include "detail/step_helpers.h"
#include "fuzz_input.h"
#include "tb/pipeline.h"
#include "tb/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The file readers refuse anything that is not UTF-8 before parsing.
  if (tb::find_invalid_utf8(text)) return 0;
  try {
    const tb::pipeline::ChordRows rows = tb::pipeline::chord_rows_text(text);
    for (const auto& row : rows.rows) {
      tb::fuzz::check(row.pitch_class >= 0 && row.pitch_class < 12);
      tb::fuzz::check(row.quality.empty() || row.quality == "m" || row.quality == "dim");
    }
    // A key name: a letter, an optional "b" or "#", an optional "m".
    const std::string key = tb::pipeline::infer_key_text(text);
    std::string_view rest(key);
    tb::fuzz::check(!rest.empty() && rest[0] >= 'A' && rest[0] <= 'G');
    rest.remove_prefix(1);
    if (rest.starts_with("b") || rest.starts_with("#")) rest.remove_prefix(1);
    tb::fuzz::check(rest.empty() || rest == "m");
  } catch (const tb::ValueError&) {
  }
  return 0;
}
