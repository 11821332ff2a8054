// The remote chord service client and the chord event list -> timeline text rule.
#include <curl/curl.h>

#include <chrono>
#include <cmath>
#include <mutex>

#include "detail/step_helpers.h"
#include "detail/text_io.h"
#include "tb/files.h"
#include "tb/pipeline.h"
#include "tb/utf8.h"

namespace tb::pipeline {
namespace {

// Counted in code points, not bytes, when a failed reply is quoted in an error.
constexpr std::size_t ERROR_DETAIL_CHARACTERS = 200;

// The runtime's float floor division (the result's sign follows the divisor).
double floor_divide(double a, double b) {
  // fmod takes the sign of a, so the quotient is first cut towards zero and then lowered by one if
  // the remainder and b differ in sign. For -1 / 60 the remainder is -1, the quotient 0 and the
  // result -1.
  double mod = std::fmod(a, b);
  double div = (a - mod) / b;
  if (mod != 0.0 && ((b < 0) != (mod < 0))) div -= 1.0;
  // A zero result keeps the sign of the true quotient, so -0.0 / 60 gives -0.0.
  if (div == 0.0) return std::copysign(0.0, a / b);
  double floored = std::floor(div);
  // Rounding can leave the quotient a hair below a whole number, and floor would then be one too
  // low; a gap above 0.5 reveals that.
  if (div - floored > 0.5) floored += 1.0;
  return floored;
}

// Global set-up runs once per process, and threads that arrive together wait for it to finish
// before they create a handle.
void curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns the handle and the header list for one request. libcurl does not copy the list, so it has
// to live until the transfer ends; the destructor then releases both on every way out, exceptions
// included.
struct CurlHandle {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    curl_slist_free_all(headers);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

// Ends the transfer when no byte has moved either way for `limit`: the bound on
// each wait for data. libcurl calls this at least about once a second.
struct IdleWatch {
  std::chrono::steady_clock::duration limit;
  // The clock starts when the watch is created, so time spent connecting counts as idle time too.
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  curl_off_t down = 0, up = 0;
  bool expired = false;
};

// libcurl passes running byte counts, so any change since the last call is progress and restarts
// the wait. With a limit of 30 s and the last byte at 12 s, the first call at or after 42 s ends
// the transfer: a non-zero return makes libcurl abort. expired lets the caller tell this from
// other failures.
int watch_idle(void* data, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* watch = static_cast<IdleWatch*>(data);
  const auto now = std::chrono::steady_clock::now();
  if (down != watch->down || up != watch->up) {
    watch->down = down;
    watch->up = up;
    watch->last_progress = now;
    return 0;
  }
  if (now - watch->last_progress >= watch->limit) {
    watch->expired = true;
    return 1;
  }
  return 0;
}

// Called once per chunk, which is not null-terminated, hence the append by length. Returning any
// other number than the bytes received would make libcurl fail the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

}  // namespace

// Writes a JSON value in Python's notation. A string at the top level is returned bare, while
// strings inside lists and objects are quoted, which is what nested selects. For example, [true,
// null, "Am"] becomes [True, None, 'Am'].
std::string text_form(const Json& value, bool nested) {
  switch (value.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    // Kept apart from the signed case so that values above the signed 64-bit maximum are not
    // changed.
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return tb::float_repr(value.get<double>());
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (!nested) return s;
      // Double quotes are used only for text with a single quote and no double quote. Text with
      // both gets single quotes, with the inner ones escaped below.
      const char quote = s.find('\'') != std::string::npos && s.find('"') == std::string::npos ? '"' : '\'';
      std::string out(1, quote);
      for (const char c : s) {
        if (c == '\\' || c == quote) out += '\\';
        out += c;
      }
      return out + quote;
    }
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        out += text_form(item, true);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += text_form(Json(key), true) + ": " + text_form(item, true);
      }
      return out + "}";
    }
    default: return value.dump();
  }
}

std::string timeline_row(double at, std::string_view label) {
  // Has to come first: the division and remainder below have no usable result for infinity or NaN.
  if (!std::isfinite(at)) throw tb::ValueError("chord events: the time " + tb::float_repr(at) + " is not finite");
  // "+ 0.0" turns a negative zero into zero, as the integer conversion does.
  const double minutes = floor_divide(at, 60.0) + 0.0;
  // Minutes stay a double, so a huge finite time never goes through an integer that could
  // overflow. Both parts are padded with zeros: 65.5 gives 01:05.50, where five characters are two
  // digits, the point and two decimals. Minutes above 99 simply grow wider.
  std::string minute_text = tb::format_fixed(minutes, 0);
  if (minute_text.size() < 2) minute_text.insert(0, 2 - minute_text.size(), '0');
  std::string second_text = tb::format_fixed(tb::floor_mod(at, 60.0) + 0.0, 2);
  if (second_text.size() < 5) second_text.insert(0, 5 - second_text.size(), '0');
  return minute_text + ":" + second_text + "  " + std::string(label) + "\n";
}

// Turns a reply into one row per event, in the order received. An absent, null or empty "events"
// means no chords and gives an empty text; any other value that is not a list is an error. One
// malformed event rejects the whole reply, so no partial timeline is returned.
std::string _service_timeline(const Json& payload) {
  if (!payload.is_object()) throw tb::ValueError("chord events: the reply is not a JSON object");
  const auto events = payload.find("events");
  // For a JSON string empty() is false even without characters, which is why the string is tested
  // separately.
  if (events == payload.end() || events->is_null() || events->empty() ||
      (events->is_string() && events->get_ref<const std::string&>().empty()))
    return "";
  if (!events->is_array()) throw tb::ValueError("chord events: \"events\" is not a list");
  std::string out;
  for (const auto& event : *events) {
    if (!event.is_object()) throw tb::ValueError("chord events: an event is not an object");
    const auto t = event.find("t");
    if (t == event.end()) throw tb::ValueError("chord events: an event has no \"t\"");
    const auto chord = event.find("chord");
    if (chord == event.end()) throw tb::ValueError("chord events: an event has no \"chord\"");
    // The label goes through text_form, so a chord that is not a string still gets a row: null
    // reads as None.
    out += timeline_row(detail::to_double(*t, "chord event time \"t\""), text_form(*chord));
  }
  return out;
}

std::string beat_line(const std::vector<double>& beats) {
  Json line = Json::object();
  line["beats"] = Json::array();
  // Times are rounded to six decimals. The line break that ends this part of the body is added by
  // the caller.
  for (const double t : beats) line["beats"].push_back(tb::round_half_even(t, 6));
  return tb::json_text(line);
}

// Beats are optional: no path, no file or no "beats" key gives an empty list, and an entry without
// "t" is skipped. A document that exists but has the wrong structure throws instead.
std::vector<double> service_beats(const std::optional<fs::path>& metro) {
  std::vector<double> beats;
  std::error_code ec;
  // With the error code, a path that cannot be examined counts as absent instead of throwing.
  if (!metro || !fs::exists(*metro, ec)) return beats;
  const std::string bytes = tb::files::read_file(*metro, tb::files::MAX_DOCUMENT_BYTES);
  detail::check_utf8(bytes);
  const Json document = tb::parse_json(bytes);
  if (!document.is_object()) throw tb::ValueError("beat grid: the document is not a JSON object");
  const auto list = document.find("beats");
  if (list == document.end()) return beats;
  if (!list->is_array()) throw tb::ValueError("beat grid: \"beats\" is not a list");
  for (const auto& entry : *list) {
    if (!entry.is_object()) throw tb::ValueError("beat grid: an entry of \"beats\" is not an object");
    if (const auto t = entry.find("t"); t != entry.end()) beats.push_back(detail::to_double(*t, "beat time \"t\""));
  }
  return beats;
}

// Removes the user and password from a server address for use in error messages: u:p@host/x
// becomes host/x. The search stops at the first slash, question mark or hash, so an @ in the path
// is left alone. The last @ before that is taken, so one inside the password is removed with it.
std::string redact_address(std::string_view server) {
  const auto scheme = server.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto authority_end = server.find_first_of("/?#", start);
  const std::string_view authority =
      server.substr(start, authority_end == std::string_view::npos ? std::string_view::npos : authority_end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(server);
  return std::string(server.substr(0, start)) + std::string(server.substr(start + at + 1));
}

// Posts the beats as JSON, a line break and the raw audio bytes, then turns the reply into
// timeline text. Settings are checked and both files read before a connection is opened, so bad
// input fails without network traffic.
std::string _remote_timeline(const Context& ctx, const fs::path& audio, const std::string& server,
                             const std::optional<fs::path>& metro) {
  // Zero cannot pass: libcurl would take it as its own default connection limit, and the idle
  // watch would expire at its first call without progress.
  if (ctx.step_timeout <= 0)
    throw tb::ValueError("step time-out must be a positive number of seconds, got " + std::to_string(ctx.step_timeout));
  const std::string token = process::get(ctx.env, "TABULETTE_CHORD_TOKEN").value_or("");
  // A line break would end the header early and start another one; the token
  // itself stays out of the message.
  if (token.find_first_of("\r\n") != std::string::npos)
    throw tb::ValueError("TABULETTE_CHORD_TOKEN is not a valid header value: it contains a line break");
  std::string body = beat_line(service_beats(metro));
  body += '\n';
  body += tb::files::read_file(audio);

  // Trailing slashes go, so that the path appended next does not start with a double slash.
  std::string base = server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/analyze";

  curl_global();
  CurlHandle curl;
  if (curl.easy == nullptr) throw tb::RuntimeError("Chord server inalcanzable (" + redact_address(server) + "): curl could not start");
  curl.headers = curl_slist_append(curl.headers, "Content-Type: application/octet-stream");
  // The list stores its own copy of the text, so the temporary string may end here. Without a
  // token no such header is sent.
  if (!token.empty()) curl.headers = curl_slist_append(curl.headers, ("Authorization: Bearer " + token).c_str());
  // The body goes at once; waiting for "100 Continue" would only add a delay.
  curl.headers = curl_slist_append(curl.headers, "Expect:");

  std::string reply;
  // Starts out empty so that, after a failure, an empty buffer shows that libcurl wrote no message
  // of its own.
  char error_text[CURL_ERROR_SIZE] = {0};
  const long timeout = ctx.step_timeout;
  CURL* h = curl.easy;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps only this pointer, so body must stay unchanged until the transfer is over. The
  // explicit size is needed because audio can contain zero bytes, at which a measured length would
  // stop.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, curl.headers);
  // A redirect is not followed; its 3xx status fails the range check below.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its time-outs, which would affect the whole process when
  // other threads run.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Each connection attempt and each stretch without data is bounded, not the
  // exchange as a whole: a large upload on a slow line may take longer.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout);
  IdleWatch watch{std::chrono::seconds(timeout)};
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watch_idle);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
  // Progress calls are off by default; without this line watch_idle would never run.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    // The idle case comes first because libcurl would report it only as an abort by a callback.
    // Next comes the detailed message, and the general text for the code is the last resort.
    const std::string detail = watch.expired ? "timed out after " + std::to_string(timeout) + " s without data"
                               : error_text[0] != '\0' ? error_text
                                                       : curl_easy_strerror(code);
    throw tb::RuntimeError("Chord server inalcanzable (" + redact_address(server) + "): " + detail);
  }
  // An HTTP error status still counts as a completed transfer, so it has to be checked here; reply
  // then holds the error text of the server.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    // Invalid bytes are replaced before the cut, so the quoted part is valid text and no character
    // is split.
    const std::string detail =
        detail::first_code_points(tb::utf8_replace(reply), ERROR_DETAIL_CHARACTERS);
    throw tb::RuntimeError("Chord server respondi\u00f3 " + std::to_string(status) + ": " + detail);
  }
  return _service_timeline(tb::parse_json(detail::json_bytes_to_utf8(reply)));
}

}  // namespace tb::pipeline
