#pragma once
// The HTTP service's helpers, shared by its units (the handler, the routes and
// the self-check) and reached by its tests and fuzz target; not part of the
// service's interface (tb/engine_http.h). A leading "_" marks the token gate as
// the handler's own.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "tb/engine.h"
#include "tb/engine_http.h"

namespace tb::engine {

// The one rule for what a client is told of an error: the system's own
// message (tb::Error), or "Internal server error" for anything else, whose text
// goes to the log only (with `what`, naming the request).
std::string client_message(const std::exception& error, std::string_view what);

// True when `config.auth_token` is set and `supplied` equals it. The comparison
// takes the same time wherever the texts differ.
bool _token_ok(const Config& config, std::string_view supplied);

// Percent-decoding of a URL path: escapes decoded as UTF-8 (invalid sequences
// give U+FFFD), "+" kept, other bytes taken as Latin-1 text.
std::string unquote(std::string_view text);
// First value of `key` in a form-encoded query ("+" is a blank, empty values dropped).
std::optional<std::string> query_value(std::string_view query, std::string_view key);
// Media type for a file name by its extension; "application/octet-stream" when unknown.
std::string guess_media_type(std::string_view file_name);

}  // namespace tb::engine
