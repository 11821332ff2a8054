#pragma once
// Reader of the XML that describes an audio source of an ARA (Audio Random
// Access) plug-in: the fields of its audioSource element as a dictionary, with
// the base64 archive decoded to bytes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kit/export.h"
#include "kit/file_services/xml_error.h"
#include "kit/platform/value.h"

namespace kit::projects {

// Collects one parse's fields from the parser's events. Each parse has its
// own, so parses on several threads do not mix.
//
// Inside an audioSource element every other element names a key (except the
// "suggestedPlugIn" container, whose children enter the same flat dictionary);
// its text becomes the key's string, or for "archiveData" the bytes decoded
// from base64 (unknown characters such as line breaks skipped; invalid base64
// removes the key). The pieces of one element's text are joined; a later
// element of the same name replaces the earlier one. The last audioSource that
// ends is the result.
class CW_EXPORT ARA_XMLParserDelegate {
 public:
  void didStartElement(std::string_view name);
  void foundCharacters(std::string_view text);
  void didEndElement(std::string_view name);

  // The fields of the last complete audioSource; none before one has ended.
  const std::optional<Dict>& result() const { return result_; }

 private:
  void commit_text();

  std::optional<Dict> state_;           // the audioSource being filled
  std::optional<std::string> currentKey_;
  std::string text_;                    // the current element's text so far
  bool has_text_ = false;
  std::optional<Dict> result_;
};

// The fields of the text's audioSource element; none when the XML is malformed
// (even after a complete audioSource) or holds no complete audioSource. Null
// bytes read as no text.
CW_EXPORT std::optional<Dict> ARA_ParseXML(const void* bytes, std::size_t length);

// The parser's error from this thread's last ARA_ParseXML that met malformed
// XML; a later successful parse leaves it as it is.
CW_EXPORT const std::optional<XmlParseError>& ARA_LastParseError();

// Base64 with unknown characters skipped; none when what remains is not
// base64 (a length that is not a multiple of 4, or misplaced padding).
CW_EXPORT std::optional<Data> decode_base64_skipping_unknown(std::string_view text);

}  // namespace kit::projects
