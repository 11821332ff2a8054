/*
 * Turns doubles, integers and JSON documents into text and back, with the rounding and floor
 * arithmetic that go with them. Float formatting has one core, repr_chars, used both by float_repr
 * and by the JSON writer, so a number reads the same in either place. JSON reading and writing
 * share one nesting limit: the reader counts open containers as the parser reports them, and the
 * writer counts its own recursion. Bad input is reported by throwing ValueError.
 */
#include "tb/text.h"

#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "tb/error.h"
#include "tb/utf8.h"

namespace tb {

namespace {

// repr() of a finite, non-zero double into `out` (room for 32 characters); returns
// the length. Written without temporaries: JSON documents hold many thousands.
std::size_t repr_chars(double value, char* out) {
  // Shortest round-trip digits in scientific form: "-d.ddde±X".
  char sci[40];
  // No precision is given, which is what makes to_chars choose the shortest digits that read back
  // to the same value; 1234.5 gives "1.2345e+03".
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* p = sci;
  char* o = out;
  if (*p == '-') *o++ = *p++;
  char digits[24];
  std::size_t count = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[count++] = *p;
  int exponent = 0;
  // from_chars does not accept a leading '+', so it is stepped over; a '-' stays and is parsed as
  // part of the number.
  std::from_chars(p + 1 + (p[1] == '+'), end, exponent);

  // Exponents from -4 to 15 are written in plain notation: 0.0001 stays as it is, while 1e-05 and
  // 1e+16 take the exponent form.
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
      // For 1234.5 the digits are 12345 and whole is 4, giving "1234" before the point and "5"
      // after it. When the digits run out early, zeros fill the places up to the point.
      for (std::size_t i = 0; i < whole; ++i) *o++ = i < count ? digits[i] : '0';
      *o++ = '.';
      // With no fractional digits left a "0" is added, so 2 reads "2.0" and is still recognisable
      // as a float.
      if (count <= whole) *o++ = '0';
      for (std::size_t i = whole; i < count; ++i) *o++ = digits[i];
    } else {
      *o++ = '0';
      *o++ = '.';
      // Writes one zero fewer than the exponent's magnitude: -4 gives three, hence "0.0001".
      for (int i = -1; i > exponent; --i) *o++ = '0';
      for (std::size_t i = 0; i < count; ++i) *o++ = digits[i];
    }
    return static_cast<std::size_t>(o - out);
  }
  *o++ = digits[0];
  if (count > 1) {
    *o++ = '.';
    for (std::size_t i = 1; i < count; ++i) *o++ = digits[i];
  }
  *o++ = 'e';
  *o++ = exponent < 0 ? '-' : '+';
  const int magnitude = std::abs(exponent);
  // The exponent has at least two digits, as in "1e-06".
  if (magnitude < 10) *o++ = '0';
  o = std::to_chars(o, o + 4, magnitude).ptr;
  return static_cast<std::size_t>(o - out);
}

void append_float_repr(std::string& out, double value) {
  // NaN, infinities and zero are taken out here because repr_chars needs a finite, non-zero value.
  // Zero needs signbit, as -0.0 == 0.0 is true.
  if (std::isnan(value)) out += "nan";
  else if (std::isinf(value)) out += value > 0 ? "inf" : "-inf";
  else if (value == 0.0) out += std::signbit(value) ? "-0.0" : "0.0";
  else {
    char text[40];
    out.append(text, repr_chars(value, text));
  }
}

}  // namespace

std::string float_repr(double value) {
  std::string out;
  append_float_repr(out, value);
  return out;
}

std::string format_fixed(double value, int decimals) {
  // printf treats a negative precision as absent and would print six decimals, so it is clamped to
  // 0.
  if (decimals < 0) decimals = 0;
  // The first call only measures. The buffer gets one extra byte for the terminator, which the
  // resize then drops.
  const int n = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Rounds to ndigits decimals, or for negative ndigits to tens, hundreds and so on, with ties going
// to the even digit. Non-finite values come back unchanged.
double round_half_even(double value, int ndigits) {
  if (!std::isfinite(value)) return value;
  if (ndigits >= 0) {
    // A double has at most 1074 fractional binary digits, so beyond ~330
    // decimals every double is already exact at that precision.
    if (ndigits > 330) return value;
    // glibc prints the exact binary value rounded half to even.
    return std::strtod(format_fixed(value, ndigits).c_str(), nullptr);
  }
  // Round to tens, hundreds...: work on the exact integer digits.
  std::string whole = format_fixed(std::trunc(value), 0);
  const bool negative = whole[0] == '-';
  if (negative) whole.erase(0, 1);
  // trunc has removed the fraction from the digits, but it still decides a tie: 1250.0001 to
  // hundreds drops "50" and must go up to 1300.
  const bool has_fraction = value != std::trunc(value);
  const std::size_t drop = static_cast<std::size_t>(-ndigits);
  // With more places dropped than there are digits, the value is below half a unit (49 to
  // thousands), so the result is a zero with the value's sign. An equal count goes on, because 60
  // to hundreds rounds to 100.
  if (drop > whole.size()) return std::copysign(0.0, value);
  std::string kept = whole.substr(0, whole.size() - drop);
  const std::string dropped = whole.substr(whole.size() - drop);
  bool up = false;
  if (dropped[0] > '5') {
    up = true;
  } else if (dropped[0] == '5') {
    const bool rest_zero = dropped.find_first_not_of('0', 1) == std::string::npos && !has_fraction;
    // On an exact tie only an odd last kept digit rounds up: 1350 becomes 1400 and 1250 becomes
    // 1200. Nothing kept counts as an even zero, so 50 to hundreds gives 0.
    up = !rest_zero || (!kept.empty() && ((kept.back() - '0') % 2 == 1));
  }
  if (kept.empty()) kept = "0";
  if (up) {
    // Carries through trailing nines: 1996 to tens keeps "199", which becomes "200". If all kept
    // digits are nines, a leading 1 is inserted, so "99" becomes "100".
    int i = static_cast<int>(kept.size()) - 1;
    while (i >= 0 && kept[static_cast<std::size_t>(i)] == '9') kept[static_cast<std::size_t>(i--)] = '0';
    if (i < 0) kept.insert(kept.begin(), '1');
    else ++kept[static_cast<std::size_t>(i)];
  }
  const std::string text = (negative ? "-" : "") + kept + std::string(drop, '0');
  return std::copysign(std::strtod(text.c_str(), nullptr), value);
}

std::int64_t round_half_even_int(double value) {
  if (!std::isfinite(value)) throw ValueError("cannot convert float " + float_repr(value) + " to integer");
  // nearbyint follows the thread's current rounding mode, so ties-to-even is set for the call and
  // the caller's mode is put back before anything can throw.
  const int old_mode = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const double r = std::nearbyint(value);
  std::fesetround(old_mode);
  // The bounds are -2^63 and 2^63. The lower one fits an int64 and is allowed; the upper one does
  // not, hence >= there.
  if (r < -9.2233720368547758e18 || r >= 9.2233720368547758e18) throw ValueError("integer out of range");
  return static_cast<std::int64_t>(r);
}

namespace {

// The first code point of each run of ten decimal digits (0..9) in Unicode 15.
constexpr char32_t DIGIT_ZEROS[] = {
    0x30,    0x660,   0x6f0,   0x7c0,   0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,   0xc66,   0xce6,
    0xd66,   0xde6,   0xe50,   0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,  0x1810,  0x1946,  0x19d0,  0x1a80,
    0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,  0xa8d0,  0xa900,  0xa9d0,  0xa9f0,  0xaa50,  0xabf0,
    0xff10,  0x104a0, 0x10d30, 0x11066, 0x110f0, 0x11136, 0x111d0, 0x112f0, 0x11450, 0x114d0, 0x11650, 0x116c0,
    0x11730, 0x118e0, 0x11950, 0x11c50, 0x11d50, 0x11da0, 0x11f50, 0x16a60, 0x16ac0, 0x16b50, 0x1d7ce, 0x1d7d8,
    0x1d7e2, 0x1d7ec, 0x1d7f6, 0x1e140, 0x1e2f0, 0x1e4f0, 0x1e950, 0x1fbf0};

// Returns 0 to 9 for a decimal digit of a listed script, otherwise -1; U+0662 lies two past 0x660
// and gives 2.
int digit_value(char32_t cp) {
  for (const char32_t zero : DIGIT_ZEROS)
    if (cp >= zero && cp < zero + 10) return static_cast<int>(cp - zero);
  return -1;
}

// The text between single quotes as the runtime's repr() shows it in messages.
std::string quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    // A backslash or quote gets its prefix here and is then appended itself by the last branch
    // below.
    if (c == '\\' || c == '\'') out += '\\';
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out + "'";
}

}  // namespace

std::int64_t int_literal(std::string_view text) {
  const std::string trimmed = strip_white(text);
  // Messages quote the text as passed in, not the trimmed copy.
  const auto invalid = [&] { return ValueError("invalid literal for int() with base 10: " + quoted(text)); };
  std::size_t pos = 0;
  bool negative = false;
  if (!trimmed.empty() && (trimmed[0] == '+' || trimmed[0] == '-')) {
    negative = trimmed[0] == '-';
    pos = 1;
  }
  // Accumulated as a negative number, so that INT64_MIN fits.
  std::int64_t value = 0;
  bool digits = false, after_underscore = false;
  while (pos < trimmed.size()) {
    const Utf8Sequence seq = decode_utf8_sequence(trimmed, pos);
    pos += seq.length;
    if (seq.code_point == '_' && seq.fault == Utf8Fault::none) {
      // An underscore must follow a digit directly, so "_1" and "1__0" fail here; a trailing one,
      // as in "1_", is caught after the loop.
      if (!digits || after_underscore) throw invalid();
      after_underscore = true;
      continue;
    }
    const int digit = seq.fault == Utf8Fault::none ? digit_value(seq.code_point) : -1;
    if (digit < 0) throw invalid();
    // Tests the limit before multiplying, since signed overflow is undefined. Division truncates
    // toward zero: at -922337203685477580 a further 8 passes and lands on INT64_MIN, while a 9 is
    // refused.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10)
      throw ValueError("integer " + quoted(text) + " is out of range");
    value = value * 10 - digit;
    digits = true;
    after_underscore = false;
  }
  if (!digits || after_underscore) throw invalid();
  // 2^63 exists only as a negative int64, so without a minus sign it is refused rather than
  // negated.
  if (!negative && value == std::numeric_limits<std::int64_t>::min())
    throw ValueError("integer " + quoted(text) + " is out of range");
  return negative ? value : -value;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  if (b == 0) throw ValueError("integer modulo by zero");
  const std::int64_t m = a % b;
  // % takes the sign of the dividend, and adding b moves the result to the divisor's side: -7 % 3
  // is -1, which becomes 2.
  return (m != 0 && ((m < 0) != (b < 0))) ? m + b : m;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  if (b == 0) throw ValueError("integer division by zero");
  const std::int64_t q = a / b;
  // / truncates toward zero, so an inexact quotient of operands with different signs is one too
  // high: -7 / 3 gives -2, floored to -3.
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

double floor_mod(double a, double b) {
  if (b == 0.0) throw ValueError("float modulo");
  double m = std::fmod(a, b);
  if (m != 0.0) {
    if ((b < 0) != (m < 0)) m += b;
  } else {
    // An exact multiple yields a zero with the divisor's sign, whatever sign fmod gave it.
    m = std::copysign(0.0, b);
  }
  return m;
}

namespace {

void append_u_escape(std::string& out, unsigned v) {
  char buf[16];  // room for any unsigned value
  std::snprintf(buf, sizeof buf, "\\u%04x", v);
  out += buf;
}

std::string nesting_message() {
  return "JSON nested deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels";
}

// A template so that both document types accepted by json_text share one writer. It appends to out
// and recurses once per container level.
template <class J>
void write_json(std::string& out, const J& v, const JsonStyle& style, int level) {
  using value_t = nlohmann::detail::value_t;
  // `level` counts the containers around v; each one is a frame of recursion.
  if (level >= JSON_MAX_DEPTH && (v.is_array() || v.is_object())) throw ValueError(nesting_message());
  // Call this only when indent is not negative; a negative product would turn into a huge unsigned
  // length.
  const auto newline = [&](int lvl) {
    out += '\n';
    out.append(static_cast<std::size_t>(style.indent * lvl), ' ');
  };
  // The blank after a comma is left out when indenting, because a line break follows it.
  const char* item_sep = style.indent < 0 && !style.no_blanks ? ", " : ",";
  const char* key_sep = style.no_blanks ? ":" : ": ";
  switch (v.type()) {
    case value_t::null: out += "null"; return;
    case value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); return;
    case value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); return;
    case value_t::number_float: {
      const double d = v.template get<double>();
      // JSON has no literals for these values, so they are written as bare words that a strict
      // reader will refuse.
      if (std::isnan(d)) out += "NaN";
      else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
      else append_float_repr(out, d);
      return;
    }
    case value_t::string: out += json_quote(v.template get_ref<const std::string&>(), style.ensure_ascii); return;
    case value_t::array: {
      // Empty containers stay on one line even in the indented form.
      if (v.empty()) { out += "[]"; return; }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += item_sep;
        first = false;
        if (style.indent >= 0) newline(level + 1);
        write_json(out, item, style, level + 1);
      }
      if (style.indent >= 0) newline(level);
      out += ']';
      return;
    }
    case value_t::object: {
      if (v.empty()) { out += "{}"; return; }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += item_sep;
        first = false;
        if (style.indent >= 0) newline(level + 1);
        out += json_quote(it.key(), style.ensure_ascii);
        out += key_sep;
        write_json(out, it.value(), style, level + 1);
      }
      if (style.indent >= 0) newline(level);
      out += '}';
      return;
    }
    case value_t::binary:
    case value_t::discarded: throw ValueError("value is not JSON serializable");
  }
}

// The library's document builder behind a depth count: nesting beyond the bound
// is refused while reading, before any value that deep exists, and every error
// of the library (syntax, number overflow) becomes a ValueError in our words.
class BoundedDocument {
 public:
  explicit BoundedDocument(Json& root) : dom_(root, true) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& text) { return dom_.number_float(value, text); }
  bool string(Json::string_t& value) { return dom_.string(value); }
  bool binary(Json::binary_t& value) { return dom_.binary(value); }
  bool key(Json::string_t& value) { return dom_.key(value); }
  bool start_object(std::size_t size) {
    // Counted before the builder sees the event, so a container that is too deep is never created.
    // The matching end event lowers the count again.
    enter();
    return dom_.start_object(size);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) {
    enter();
    return dom_.start_array(size);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    if (error.id == 406) {  // a number that does not fit a double
      // `position` is just past the number; bytes are counted from 1.
      const std::size_t first = position >= token.size() ? position - token.size() + 1 : 1;
      const std::string shown = token.size() > 40 ? token.substr(0, 40) + "..." : token;
      throw ValueError("JSON number " + shown + " at byte " + std::to_string(first) + " is out of range");
    }
    // The library's text without its "[json.exception.parse_error.101] " tag.
    std::string_view text = error.what();
    if (text.starts_with("[json.exception.")) {
      const std::size_t end = text.find("] ");
      if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    throw ValueError(std::string(text));
  }

 private:
  void enter() {
    // Exactly JSON_MAX_DEPTH open containers are allowed, the same limit write_json applies from a
    // level that starts at 0.
    if (++depth_ > JSON_MAX_DEPTH) throw ValueError(nesting_message());
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
};

}  // namespace

Json parse_json(std::string_view text) {
  Json root;
  // The builder fills root through a reference, so root must outlive it. Syntax errors leave as
  // exceptions from parse_error, not through the false result.
  BoundedDocument document(root);
  if (!Json::sax_parse(text.begin(), text.end(), &document)) throw ValueError("invalid JSON");
  return root;
}

std::string json_quote(std::string_view text, bool ensure_ascii) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence seq = decode_utf8_sequence(text, i);
    i += seq.length;
    const char32_t cp = seq.code_point;
    switch (cp) {
      // continue moves on to the next character of the for loop, skipping the range tests below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    // Control characters without a short form are escaped even when ensure_ascii is off.
    if (cp < 0x20) {
      append_u_escape(out, cp);
    } else if (cp < 0x7F || !ensure_ascii) {
      append_utf8(out, cp);
    } else if (cp < 0x10000) {
      append_u_escape(out, cp);
    } else {
      // Code points above U+FFFF become a UTF-16 surrogate pair: U+1F600 leaves 0xF600, whose
      // upper bits give d83d and lower ten bits de00.
      const char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
  return out;
}

std::string json_text(const Json& value, const JsonStyle& style) {
  std::string out;
  write_json(out, value, style, 0);
  return out;
}

// Same output rules for the library's default document type, which holds object keys sorted
// instead of in insertion order.
std::string json_text(const nlohmann::json& value, const JsonStyle& style) {
  std::string out;
  write_json(out, value, style, 0);
  return out;
}

}  // namespace tb
