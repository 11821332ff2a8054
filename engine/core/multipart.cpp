// Multipart form parser: the only reader of request bodies, which it reads as
// they arrive.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "tb/engine.h"
#include "tb/files.h"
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

ValueError head_too_long() {
  return ValueError("A form part's headers are longer than the " + std::to_string(MAX_PART_HEADER_BYTES) +
                    " bytes allowed");
}

// Everything a part's head says that the form needs.
struct PartHead {
  std::optional<std::string> name;
  std::optional<std::string> filename;  // the checked base name of a non-empty filename parameter
};

PartHead read_head(std::string_view head) {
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
  PartHead out;
  out.name = params.name;
  if (params.name && params.filename && !params.filename->empty()) {
    const std::string base = base_name(*params.filename);
    // The base name becomes a file name in the work folder: refuse what cannot be one.
    if (base.empty() || base == "." || base == "..") throw ValueError("Invalid upload file name: " + json_quote(*params.filename));
    check_upload_name(base);
    out.filename = base;
  }
  return out;
}

// Reads a form as its body arrives: each piece between two delimiters has its
// head held (bounded) until the blank line, then its content goes straight to
// where it belongs, except for the few bytes that may yet turn out to be the
// line break before the next delimiter.
class FormReader {
 public:
  FormReader(std::string delimiter, const FormOptions& options)
      : delimiter_(std::move(delimiter)), options_(options) {}

  void feed(const char* data, std::size_t size) {
    buffer_.append(data, size);
    advance(false);
  }

  MultipartForm finish() {
    advance(true);
    return std::move(form_);
  }

 private:
  enum class Kind { Dropped, Field, File };

  // Handles whole pieces and heads while the buffer holds them; at the end of
  // the body the rest is the last piece.
  void advance(bool end) {
    if (delimiter_.empty()) {
      buffer_.clear();
      return;
    }
    while (true) {
      const std::size_t at = buffer_.find(delimiter_);
      if (in_content_) {
        if (at == std::string::npos && !end) {
          // Held back: a delimiter that starts in the tail, and the line break before it.
          const std::size_t keep = delimiter_.size() + 1;
          if (buffer_.size() > keep) {
            emit(std::string_view(buffer_).substr(0, buffer_.size() - keep));
            buffer_.erase(0, buffer_.size() - keep);
          }
          return;
        }
        std::string_view content = std::string_view(buffer_).substr(0, at);
        if (content.ends_with(CRLF)) content.remove_suffix(2);
        emit(content);
        end_part();
        if (at == std::string::npos) {
          buffer_.clear();
          return;
        }
        buffer_.erase(0, at + delimiter_.size());
        continue;
      }
      if (at != std::string::npos || end) {
        whole_piece(std::string_view(buffer_).substr(0, at));
        if (at == std::string::npos) {
          buffer_.clear();
          return;
        }
        buffer_.erase(0, at + delimiter_.size());
        continue;
      }
      // No delimiter in sight: the head ends at the first blank line after the
      // piece's own leading line break. A delimiter holds no line break, so none
      // can begin before a blank line found here without ending before it too.
      if (buffer_.size() < 2) return;
      const std::size_t lead = buffer_.starts_with(CRLF) ? 2 : 0;
      const std::size_t blank = buffer_.find("\r\n\r\n", lead);
      if (blank == std::string::npos) {
        if (buffer_.size() > MAX_PART_HEADER_BYTES + delimiter_.size()) throw head_too_long();
        return;
      }
      if (blank - lead > MAX_PART_HEADER_BYTES) throw head_too_long();
      start_part(read_head(std::string_view(buffer_).substr(lead, blank - lead)));
      buffer_.erase(0, blank + 4);
      in_content_ = true;
    }
  }

  // A piece that ended before its content began: one carriage-return line-feed
  // pair off each end, the head up to the first blank line, the rest content.
  void whole_piece(std::string_view piece) {
    if (piece.starts_with(CRLF)) piece.remove_prefix(2);
    if (piece.ends_with(CRLF)) piece.remove_suffix(2);
    if (piece.empty() || piece == "--") return;
    std::string_view head = piece, content;
    const std::size_t blank = piece.find("\r\n\r\n");
    if (blank != std::string_view::npos) {
      head = piece.substr(0, blank);
      content = piece.substr(blank + 4);
    }
    if (head.size() > MAX_PART_HEADER_BYTES) throw head_too_long();
    start_part(read_head(head));
    emit(content);
    end_part();
  }

  void start_part(PartHead head) {
    kind_ = !head.name ? Kind::Dropped : head.filename ? Kind::File : Kind::Field;
    name_ = head.name.value_or("");
    text_.clear();
    file_ = UploadedFile{};
    if (kind_ != Kind::File) return;
    // Each spooled part holds a descriptor until the form is done.
    if (++file_parts_ > MAX_FORM_FILE_PARTS)
      throw ValueError("The form has more than the " + std::to_string(MAX_FORM_FILE_PARTS) + " file parts allowed");
    file_.filename = std::move(*head.filename);
    if (options_.spool) {
      // What stands at the target is looked at when the upload is stored, under its job.
      file_.spooled = std::make_shared<files::ReplacingFile>(*options_.spool / file_.filename,
                                                             files::ReplacingFile::TargetCheck::AtCommit);
    }
  }

  void emit(std::string_view bytes) {
    if (bytes.empty()) return;
    switch (kind_) {
      case Kind::Dropped:
        return;
      case Kind::Field:
        if (bytes.size() > MAX_FORM_FIELD_BYTES - field_bytes_)
          throw ValueError("The form's text fields are longer than the " + std::to_string(MAX_FORM_FIELD_BYTES) +
                           " bytes allowed");
        field_bytes_ += bytes.size();
        text_.append(bytes);
        return;
      case Kind::File:
        file_.size += bytes.size();
        if (!file_.spooled) {
          file_.content.append(bytes);
          return;
        }
        for (std::size_t done = 0; done < bytes.size();) {
          const ssize_t n = ::write(file_.spooled->fd(), bytes.data() + done, bytes.size() - done);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) throw files::FileError(errno, file_.spooled->target());
          done += static_cast<std::size_t>(n);
        }
        return;
    }
  }

  void end_part() {
    in_content_ = false;
    if (kind_ == Kind::Field) {
      form_.fields.insert_or_assign(name_, tb::utf8_replace(text_));
    } else if (kind_ == Kind::File) {
      form_.files.insert_or_assign(name_, std::move(file_));
    }
    kind_ = Kind::Dropped;
  }

  std::string delimiter_;
  FormOptions options_;
  std::string buffer_;  // bytes received and not yet handled
  bool in_content_ = false;
  Kind kind_ = Kind::Dropped;
  std::string name_;
  std::string text_;  // the current text field
  UploadedFile file_;  // the current file part
  std::size_t field_bytes_ = 0;
  std::size_t file_parts_ = 0;
  MultipartForm form_;
};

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

void check_upload_name(std::string_view name) {
  const bool control = std::any_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
  if (name.empty() || name == "." || name == ".." || control) throw ValueError("Invalid upload file name: " + json_quote(name));
  for (const char32_t cp : tb::decode_utf8(name))
    if (cp >= 0x80 && cp <= 0x9F) throw ValueError("Invalid upload file name: " + json_quote(name));
  // The song folder's name grows where letters grow in lower case.
  if (name.size() > MAX_UPLOAD_NAME_BYTES || output_slug(name, true).size() > 255)
    throw ValueError("The upload's file name is too long: use at most " + std::to_string(MAX_UPLOAD_NAME_BYTES) + " bytes");
}

MultipartForm split_multipart(std::string_view body, std::string_view delimiter) {
  FormReader reader{std::string(delimiter), {}};
  reader.feed(body.data(), body.size());
  return reader.finish();
}

MultipartForm parse_multipart(std::optional<std::string_view> content_type,
                              std::optional<std::string_view> content_length, const ByteSource& source,
                              const FormOptions& options) {
  FormReader reader(multipart_delimiter(content_type.value_or("")), options);
  // A chunked body ends where its last chunk says; otherwise Content-Length bytes are read.
  std::uint64_t left = options.chunked ? UINT64_MAX : content_length_value(content_length);
  if (left > 0) {
    source([&](const char* data, std::size_t size) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
      reader.feed(data, take);
      left -= take;
      return left > 0;
    });
  }
  return reader.finish();
}

bool wants_bass_chords(const std::map<std::string, std::string>& fields) {
  auto it = fields.find("bass_chords");
  return it == fields.end() || it->second != "0";
}

}  // namespace tb::engine
