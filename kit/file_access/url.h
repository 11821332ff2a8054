#pragma once
// The kit's URL value: an immutable absolute URL, shared by reference. A file
// URL names a path of the file system, with a flag for folders (its text then
// ends in "/"). Holding the same object is what "the very URL object" means to
// CFileRef; equal URLs are those with equal text.
//
// Immutable, so thread-safe.
#include <memory>
#include <string>
#include <string_view>

#include "kit/export.h"

namespace kit {

class Url;
using UrlRef = std::shared_ptr<const Url>;

class CW_EXPORT Url {
 public:
  // A file URL for a POSIX path. A relative path is taken from the working
  // folder as it is now; "." and ".." stay as written. `directory` makes it a
  // folder URL. Null for an empty path or when the working folder is unknown.
  static UrlRef from_path(std::string_view path, bool directory);

  // An absolute URL text ("file:///a/b%20c.wav", "https://x/y"). A "file" URL
  // (empty host or "localhost") gets its path decoded; other schemes keep their
  // text and name no file. Null for text without a scheme.
  static UrlRef parse(std::string_view text);

  // The absolute text, with the path percent-encoded.
  const std::string& text() const { return text_; }
  bool is_file_url() const { return file_; }
  // A file-reference URL ("file:///.file/id=…"): names a file by identity, not
  // by path.
  bool is_file_reference() const;
  // The path ends in "/".
  bool has_directory_path() const;

  // The decoded path with trailing "/" removed (the root stays "/"); empty for
  // a URL that names no file.
  std::string file_system_path() const;
  // The last path component ("b.wav" of /a/b.wav, "a" of /a/, "/" of the root);
  // empty without a path.
  std::string last_component() const;
  // Text after the last "." of the last component; empty when it has none or
  // only a leading one.
  std::string path_extension() const;
  // The folder URL of the parent (/a/ for /a/b.wav, the root for the root).
  // Null without a path.
  UrlRef deleting_last_component() const;
  // A file URL one component deeper. Null without a path.
  UrlRef appending_component(std::string_view name, bool directory) const;

  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

 private:
  Url(std::string text, std::string path, bool file) : text_(std::move(text)), path_(std::move(path)), file_(file) {}
  static UrlRef make_file(std::string path);

  std::string text_;
  std::string path_;  // decoded, as in the URL (a folder's ends in "/"); empty when not a file URL
  bool file_ = false;
};

}  // namespace kit
