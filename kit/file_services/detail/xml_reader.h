#pragma once
// The one event-driven XML reader of the file services, over expat: element
// names and attributes as written (no namespace processing), character data,
// end tags, in document order.
//
// Safe by construction: external entities and the external DTD subset are
// never loaded (no handler reads them), parameter entities are never parsed,
// and expat's limits on entity expansion stay on. CDATA sections are skipped
// (the readers take text only from character data outside them).
#include <cstddef>
#include <istream>
#include <optional>
#include <string_view>

#include "kit/file_services/xml_error.h"

namespace kit::file_services::detail {

class XmlHandler {
 public:
  // `attributes` holds name, value, name, value, ..., then null.
  virtual void start_element(std::string_view name, const char* const* attributes) = 0;
  // A piece of an element's text; one text may come in several pieces.
  virtual void characters(std::string_view text) = 0;
  virtual void end_element(std::string_view name) = 0;

 protected:
  ~XmlHandler() = default;
};

// Runs the parser over the whole input. Nothing when the document was read to
// its end; the parser's error when it rejected the XML. An exception thrown by
// a handler stops the parser (no further events) and is rethrown here, after
// the parser has returned.
std::optional<XmlParseError> read_xml(std::istream& in, XmlHandler& handler);
std::optional<XmlParseError> read_xml(std::string_view bytes, XmlHandler& handler);

}  // namespace kit::file_services::detail
