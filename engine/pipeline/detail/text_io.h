#pragma once
// Text helpers shared by the pipeline's units (not part of the public header).
#include <string>
#include <string_view>

#include "tb/pipeline.h"
#include "tb/text.h"
#include "tb/utf8.h"

namespace tb::pipeline::detail {

// Throws tb::ValueError naming the first invalid byte when `bytes` is not UTF-8.
using tb::check_utf8;

// The first `count` code points of valid UTF-8 text.
std::string first_code_points(std::string_view text, std::size_t count);

// JSON text in UTF-8, UTF-16 or UTF-32 (told apart by a byte order mark or the
// zero bytes of the first characters) as UTF-8. Throws tb::ValueError for bytes
// that are not valid in the detected encoding.
std::string json_bytes_to_utf8(std::string_view bytes);

using pipeline::normalise_newlines;

using pipeline::to_double;

}  // namespace tb::pipeline::detail
