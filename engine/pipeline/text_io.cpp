#include "detail/text_io.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tb/error.h"

namespace tb::pipeline::detail {
namespace {

// Length of the valid UTF-8 sequence at `pos`, or 0 with `reason` set.
std::size_t utf8_sequence(std::string_view s, std::size_t pos, const char** reason) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *reason = "invalid start byte";
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (pos + k >= s.size()) {
      *reason = "unexpected end of data";
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[pos + k]);
    const unsigned char low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
    if (b < low || b > high) {
      *reason = "invalid continuation byte";
      // The maximal valid prefix is replaced as one unit.
      return 0;
    }
  }
  return need + 1;
}

// Bytes of the maximal prefix of an invalid sequence at `pos` (at least 1).
std::size_t invalid_prefix(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  for (; k <= need && pos + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[pos + k]);
    const unsigned char low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
    if (b < low || b > high) break;
  }
  return k;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::uint32_t load(std::string_view b, std::size_t pos, int width, bool big) {
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) {
    const auto byte = static_cast<unsigned char>(b[pos + (big ? i : width - 1 - i)]);
    v = (v << 8) | byte;
  }
  return v;
}

std::string from_utf16(std::string_view b, bool big) {
  if (b.size() % 2 != 0) throw tb::ValueError("'utf-16' codec can't decode: truncated data");
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    std::uint32_t unit = load(b, i, 2, big);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= b.size()) throw tb::ValueError("'utf-16' codec can't decode: unpaired surrogate");
      const std::uint32_t low = load(b, i + 2, 2, big);
      if (low < 0xDC00 || low > 0xDFFF)
        throw tb::ValueError("'utf-16' codec can't decode: illegal UTF-16 surrogate");
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      throw tb::ValueError("'utf-16' codec can't decode: illegal encoding");
    }
    append_utf8(out, unit);
  }
  return out;
}

std::string from_utf32(std::string_view b, bool big) {
  if (b.size() % 4 != 0) throw tb::ValueError("'utf-32' codec can't decode: truncated data");
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 4) {
    const std::uint32_t cp = load(b, i, 4, big);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      throw tb::ValueError("'utf-32' codec can't decode: code point not in range");
    append_utf8(out, cp);
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in || std::filesystem::is_directory(path)) {
    const int err = std::filesystem::is_directory(path) ? EISDIR : (errno != 0 ? errno : ENOENT);
    throw tb::RuntimeError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" +
                           path.string() + "'");
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void check_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const char* reason = nullptr;
    const std::size_t n = utf8_sequence(bytes, pos, &reason);
    if (n == 0) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(bytes[pos]));
      throw tb::ValueError(std::string("'utf-8' codec can't decode byte ") + hex + " in position " +
                           std::to_string(pos) + ": " + reason);
    }
    pos += n;
  }
}

std::string decode_utf8_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const char* reason = nullptr;
    const std::size_t n = utf8_sequence(bytes, pos, &reason);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      pos += invalid_prefix(bytes, pos);
    } else {
      out.append(bytes.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

std::string first_code_points(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t seen = 0; pos < text.size() && seen < count; ++seen) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return std::string(text.substr(0, pos));
}

std::string json_bytes_to_utf8(std::string_view b) {
  auto starts = [&](std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; };
  using namespace std::string_view_literals;
  if (starts("\x00\x00\xFE\xFF"sv)) return from_utf32(b.substr(4), true);
  if (starts("\xFF\xFE\x00\x00"sv)) return from_utf32(b.substr(4), false);
  if (starts("\xFE\xFF"sv)) return from_utf16(b.substr(2), true);
  if (starts("\xFF\xFE"sv)) return from_utf16(b.substr(2), false);
  std::string_view body = b;
  if (starts("\xEF\xBB\xBF"sv)) body.remove_prefix(3);
  if (b.size() >= 4) {
    if (b[0] == 0) return b[1] != 0 ? from_utf16(b, true) : from_utf32(b, true);
    if (b[1] == 0) return (b[2] != 0 || b[3] != 0) ? from_utf16(b, false) : from_utf32(b, false);
  } else if (b.size() == 2) {
    if (b[0] == 0) return from_utf16(b, true);
    if (b[1] == 0) return from_utf16(b, false);
  }
  check_utf8(body);
  return std::string(body);
}

Json parse_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    throw tb::ValueError(e.what());
  }
}

std::string normalise_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

double to_double(const Json& value, std::string_view what) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    std::size_t a = 0, e = text.size();
    while (a < e && is_space(text[a])) ++a;
    while (e > a && is_space(text[e - 1])) --e;
    text = text.substr(a, e - a);
    // strtod also takes hexadecimal forms, which are not decimal numbers.
    const bool hex = text.find_first_of("xX") != std::string::npos;
    if (!text.empty() && !hex) {
      char* end = nullptr;
      errno = 0;
      const double parsed = std::strtod(text.c_str(), &end);
      if (end == text.c_str() + text.size()) return parsed;
    }
    throw tb::ValueError("could not convert string to float: " + tb::json_quote(value.get<std::string>()) +
                         " (" + std::string(what) + ")");
  }
  throw tb::ValueError(std::string(what) + " must be a number, not " + value.type_name());
}

}  // namespace tb::pipeline::detail
