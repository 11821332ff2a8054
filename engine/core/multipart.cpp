// Multipart form parser: the only reader of request bodies.
#include <algorithm>
#include <charconv>

#include "tb/engine.h"
#include "tb/utf8.h"

namespace tb::engine {
namespace {

constexpr std::string_view CRLF = "\r\n";

bool ascii_iequals_prefix(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Disposition {
  std::optional<std::string> name;      // quoted, one or more characters
  std::optional<std::string> filename;  // quoted, possibly empty
};

// Parameters of a Content-Disposition line, split at ";" outside double quotes.
// Only quoted values count; the first usable "name" and "filename" win. Matching
// by parameter keeps "name=" from being found inside "filename=".
Disposition parse_disposition(std::string_view line) {
  Disposition out;
  std::size_t i = 0;
  bool first = true;  // the disposition type ("form-data") comes before any parameter
  while (i <= line.size()) {
    std::size_t end = i;
    bool quoted = false;
    while (end < line.size() && (quoted || line[end] != ';')) {
      if (line[end] == '"') quoted = !quoted;
      ++end;
    }
    const std::string_view segment = trim_blanks(line.substr(i, end - i));
    i = end + 1;
    if (first) {
      first = false;
      continue;
    }
    const std::size_t eq = segment.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim_blanks(segment.substr(0, eq));
    const std::string_view raw = trim_blanks(segment.substr(eq + 1));
    if (raw.size() < 2 || raw.front() != '"') continue;
    const std::size_t close = raw.find('"', 1);
    if (close == std::string_view::npos) continue;
    const std::string value(raw.substr(1, close - 1));
    if (key == "name" && !out.name && !value.empty()) out.name = value;
    if (key == "filename" && !out.filename) out.filename = value;
  }
  return out;
}

// Last path component with "\" read as "/"; "" and "." components do not count.
std::string base_name(std::string value) {
  std::replace(value.begin(), value.end(), '\\', '/');
  std::string_view view(value), last;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= view.size(); ++i) {
    if (i == view.size() || view[i] == '/') {
      const std::string_view part = view.substr(start, i - start);
      if (!part.empty() && part != ".") last = part;
      start = i + 1;
    }
  }
  return std::string(last);
}

void add_part(std::string_view piece, MultipartForm& form) {
  if (piece.starts_with(CRLF)) piece.remove_prefix(2);
  if (piece.ends_with(CRLF)) piece.remove_suffix(2);
  if (piece.empty() || piece == "--") return;
  std::string_view head = piece, content;
  const std::size_t blank = piece.find("\r\n\r\n");
  if (blank != std::string_view::npos) {
    head = piece.substr(0, blank);
    content = piece.substr(blank + 4);
  }
  const std::string head_text = tb::utf8_replace(head);
  std::string_view disposition;
  std::string_view rest(head_text);
  while (true) {
    const std::size_t eol = rest.find(CRLF);
    const std::string_view line = rest.substr(0, eol);
    if (ascii_iequals_prefix(line, "content-disposition:")) {
      disposition = line.substr(std::string_view("content-disposition:").size());
      break;
    }
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 2);
  }
  const Disposition params = parse_disposition(std::string("form-data;").append(disposition));
  if (!params.name) return;
  if (params.filename && !params.filename->empty()) {
    std::string base = base_name(*params.filename);
    // The base name becomes a file name in the work folder: refuse what cannot be one.
    if (base.empty() || base == "." || base == ".." || base.find('\0') != std::string::npos) {
      throw ValueError("Invalid upload file name: " + json_quote(*params.filename));
    }
    form.files.insert_or_assign(*params.name, UploadedFile{std::move(base), std::string(content)});
  } else {
    form.fields.insert_or_assign(*params.name, tb::utf8_replace(content));
  }
}

}  // namespace

std::string multipart_delimiter(std::string_view content_type) {
  constexpr std::string_view key = "boundary=";
  for (std::size_t at = content_type.find(key); at != std::string_view::npos; at = content_type.find(key, at + 1)) {
    const std::size_t start = at + key.size();
    const std::size_t end = std::min(content_type.find(';', start), content_type.size());
    if (end == start) continue;  // "boundary=" needs at least one character
    std::string_view boundary = content_type.substr(start, end - start);
    while (!boundary.empty() && boundary.front() == '"') boundary.remove_prefix(1);
    while (!boundary.empty() && boundary.back() == '"') boundary.remove_suffix(1);
    // Header bytes are Latin-1 text; the delimiter is that text in UTF-8.
    return "--" + tb::latin1_to_utf8(boundary);
  }
  throw ValueError("Missing multipart boundary");
}

std::uint64_t content_length_value(std::optional<std::string_view> header) {
  if (!header) return 0;
  std::string_view text = trim_blanks(*header);
  if (text.starts_with('+')) text.remove_prefix(1);  // "+12" is still a decimal integer
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text.front() == '+' || ec != std::errc() || end != text.data() + text.size()) {
    throw ValueError("Content-Length must be a non-negative integer, got " + json_quote(*header));
  }
  return value;
}

std::string read_body(std::uint64_t length, const ByteSource& source) {
  std::string body;
  constexpr std::size_t chunk = 64 * 1024;
  while (body.size() < length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, length - body.size()));
    const std::size_t old = body.size();
    body.resize(old + want);  // grows with what arrives, never with the announced length
    const std::size_t got = source(body.data() + old, want);
    body.resize(old + std::min(got, want));
    if (got == 0) break;
  }
  return body;
}

MultipartForm split_multipart(std::string_view body, std::string_view delimiter) {
  MultipartForm form;
  if (delimiter.empty()) return form;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = body.find(delimiter, start);
    add_part(body.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start), form);
    if (at == std::string_view::npos) break;
    start = at + delimiter.size();
  }
  return form;
}

MultipartForm parse_multipart(std::optional<std::string_view> content_type,
                              std::optional<std::string_view> content_length, const ByteSource& source) {
  const std::string delimiter = multipart_delimiter(content_type.value_or(""));
  const std::uint64_t length = content_length_value(content_length);
  return split_multipart(read_body(length, source), delimiter);
}

bool wants_bass_chords(const std::map<std::string, std::string>& fields) {
  auto it = fields.find("bass_chords");
  return it == fields.end() || it->second != "0";
}

}  // namespace tb::engine
