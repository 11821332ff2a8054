/*
 * Turns POSIX paths and URL texts into shared immutable URL objects and answers questions about
 * their paths. A file path is held decoded, and make_file, where file URLs from every factory
 * method end up, derives the text from it by percent-encoding. Two file texts that differ just in
 * their escaping therefore compare equal. A URL that names no file keeps its text as given and an
 * empty path, which the path methods treat as "no answer": they return an empty string or a null
 * reference.
 */
#include "kit/file_access/url.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <vector>

namespace kit {
namespace {

// "%", "?" and "#" are not in the list, so they get escaped: a name holding them survives a trip
// through text and parse.
bool keep_unencoded(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '/': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '@':
      return true;
    default:
      return false;
  }
}

std::string encode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    // Bytes of 0x80 and up are negative where char is signed, and would index kHex out of range
    // below.
    const auto c = static_cast<unsigned char>(ch);
    if (keep_unencoded(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" becomes "A"; a "%" without two hex digits stays as written.
std::string decode_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound demands two characters after the "%", so a text ending in "%4" is copied
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Stops at one character so that the root survives: "/a//" becomes "/a" and "//" becomes "/".
std::string_view trim_trailing_slashes(std::string_view path) {
  while (path.size() >= 2 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

UrlRef Url::make_file(std::string path) {
  // The text must be built before the next statement moves `path` away.
  std::string text = "file://" + encode_path(path);
  return UrlRef(new Url(std::move(text), std::move(path), true));
}

UrlRef Url::from_path(std::string_view path, bool directory) {
  if (path.empty()) return nullptr;
  std::string absolute;
  if (path.front() != '/') {
    std::vector<char> cwd(PATH_MAX);
    if (!::getcwd(cwd.data(), cwd.size())) return nullptr;
    absolute = cwd.data();
    // A working folder of "/" already ends in the separator.
    if (absolute.back() != '/') absolute += '/';
  }
  absolute += path;
  if (directory && absolute.back() != '/') absolute += '/';
  return make_file(std::move(absolute));
}

UrlRef Url::parse(std::string_view text) {
  std::size_t colon = 0;
  while (colon < text.size() && text[colon] != ':') ++colon;
  // A scheme needs at least one character before the colon and starts with a letter, so "/a:b" and
  // ":x" give null.
  if (colon == 0 || colon == text.size() || !std::isalpha(static_cast<unsigned char>(text[0]))) return nullptr;
  for (std::size_t i = 1; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return nullptr;
  }
  std::string scheme(text.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "file") return UrlRef(new Url(std::string(text), std::string(), false));

  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    // A file on another host is kept as a plain URL with no path; it is not an error.
    if (!host.empty() && host != "localhost") return UrlRef(new Url(std::string(text), std::string(), false));
    if (slash == std::string_view::npos) return nullptr;
    rest.remove_prefix(slash);
  }
  if (rest.empty() || rest.front() != '/') return nullptr;
  // Query and fragment are cut before decoding, so an escaped "%3F" stays part of the name.
  const std::size_t end = rest.find_first_of("?#");
  std::string path = decode_path(rest.substr(0, end));
  return make_file(std::move(path));
}

bool Url::is_file_reference() const { return file_ && path_.rfind("/.file/id=", 0) == 0; }

bool Url::has_directory_path() const { return !path_.empty() && path_.back() == '/'; }

std::string Url::file_system_path() const { return std::string(trim_trailing_slashes(path_)); }

std::string Url::last_component() const {
  const std::string_view p = trim_trailing_slashes(path_);
  if (p.empty() || p == "/") return std::string(p);
  return std::string(p.substr(p.rfind('/') + 1));
}

std::string Url::path_extension() const {
  const std::string name = last_component();
  const std::size_t dot = name.rfind('.');
  // A dot at index 0 marks a hidden name, not an extension: ".wav" has none, "a.b.wav" has "wav".
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

UrlRef Url::deleting_last_component() const {
  if (path_.empty()) return nullptr;
  const std::string_view p = trim_trailing_slashes(path_);
  if (p == "/") return make_file("/");
  // Keeps the slash it finds, which makes the result a folder URL: "/a/b/" is trimmed to "/a/b"
  // and gives "/a/".
  return make_file(std::string(p.substr(0, p.rfind('/') + 1)));
}

UrlRef Url::appending_component(std::string_view name, bool directory) const {
  if (path_.empty()) return nullptr;
  std::string path = path_;
  if (path.back() != '/') path += '/';
  path += name;
  if (directory && path.back() != '/') path += '/';
  return make_file(std::move(path));
}

}  // namespace kit
