/*
 * Feeds XML from a stream or a block of memory to an expat parser and passes tags and text outside
 * CDATA sections to the caller's handler. Each call creates its own parser and a Session on the
 * stack; the Session is expat's user data and must be set before the first bytes are parsed, since
 * the callbacks reach the handler through it. An exception from the handler is held in the Session
 * and rethrown after expat returns, while expat's own errors come back as values.
 */
#include "kit/file_services/detail/xml_reader.h"

#include <expat.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>

namespace kit::file_services::detail {
namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;

struct ParserDeleter {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using Parser = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter>;

// Expat's C frames must never be unwound by a C++ exception: each callback
// keeps the first exception, stops the parser and ignores what follows.
struct Session {
  // Not owned: the Parser in read_xml frees it and is declared before the Session, so it outlives
  // it.
  XML_Parser parser;
  XmlHandler& handler;
  std::exception_ptr failure;
  bool in_cdata = false;

  template <class F>
  void guarded(F&& f) {
    // Expat may still deliver some callbacks after a stop request, and the handler must not see
    // them.
    if (failure) return;
    try {
      f();
    } catch (...) {
      failure = std::current_exception();
      // XML_FALSE makes the stop final rather than a pause, so the running parse call returns an
      // error status.
      XML_StopParser(parser, XML_FALSE);
    }
  }
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* s = static_cast<Session*>(data);
  s->guarded([&] { s->handler.start_element(name, attributes); });
}

void XMLCALL on_end(void* data, const XML_Char* name) {
  auto* s = static_cast<Session*>(data);
  s->guarded([&] { s->handler.end_element(name); });
}

void XMLCALL on_characters(void* data, const XML_Char* text, int length) {
  auto* s = static_cast<Session*>(data);
  // For a<![CDATA[b]]>c the handler receives a and c, but not b.
  if (s->in_cdata || length <= 0) return;
  s->guarded([&] { s->handler.characters(std::string_view(text, static_cast<std::size_t>(length))); });
}

void XMLCALL on_cdata_start(void* data) { static_cast<Session*>(data)->in_cdata = true; }
void XMLCALL on_cdata_end(void* data) { static_cast<Session*>(data)->in_cdata = false; }

Parser make_parser() {
  Parser parser(XML_ParserCreate(nullptr));
  if (!parser) throw std::bad_alloc();
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_characters);
  XML_SetCdataSectionHandler(parser.get(), on_cdata_start, on_cdata_end);
  return parser;
}

// Must run while the parser still exists, as the code and position are read from it.
XmlParseError error_of(XML_Parser parser) {
  const XML_Error code = XML_GetErrorCode(parser);
  const XML_LChar* text = XML_ErrorString(code);
  return XmlParseError{static_cast<int>(code), text ? text : "unknown error",
                       static_cast<std::uint64_t>(XML_GetCurrentLineNumber(parser)),
                       static_cast<std::uint64_t>(XML_GetCurrentColumnNumber(parser))};
}

// One XML_ParseBuffer step of `length` bytes already in the parser's buffer.
// False when the parse ended (an error, or a handler's exception).
bool step(Session& s, int length, bool final, std::optional<XmlParseError>& error) {
  if (XML_ParseBuffer(s.parser, length, final ? XML_TRUE : XML_FALSE) == XML_STATUS_OK) return true;
  // Stopping the parser also sets an expat error, so the stored exception has to be checked first
  // or it would be reported as an XML error.
  if (s.failure) std::rethrow_exception(s.failure);
  error = error_of(s.parser);
  return false;
}

}  // namespace

std::optional<XmlParseError> read_xml(std::istream& in, XmlHandler& handler) {
  Parser parser = make_parser();
  Session session{parser.get(), handler, nullptr};
  XML_SetUserData(parser.get(), &session);
  std::optional<XmlParseError> error;
  for (;;) {
    // Reading straight into expat's own buffer saves a copy. A null result means expat could not
    // provide the buffer.
    void* buffer = XML_GetBuffer(parser.get(), static_cast<int>(kChunkBytes));
    if (buffer == nullptr) return error_of(parser.get());
    in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(kChunkBytes));
    const auto got = static_cast<int>(in.gcount());
    // A short read marks the end. An input of exactly 65536 bytes takes a second round that reads
    // 0 bytes and finishes the parse.
    const bool final = got < static_cast<int>(kChunkBytes);
    if (!step(session, got, final, error)) return error;
    if (final) return std::nullopt;
  }
}

std::optional<XmlParseError> read_xml(std::string_view bytes, XmlHandler& handler) {
  Parser parser = make_parser();
  Session session{parser.get(), handler, nullptr};
  XML_SetUserData(parser.get(), &session);
  // XML_Parse takes an int length: feed large inputs in pieces.
  constexpr std::size_t kMaxPiece = std::numeric_limits<int>::max() / 2;
  // The body runs at least once, so empty input still gets a final call and expat can reject it.
  do {
    const std::size_t n = std::min(bytes.size(), kMaxPiece);
    const bool final = n == bytes.size();
    if (XML_Parse(parser.get(), bytes.data(), static_cast<int>(n), final ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      if (session.failure) std::rethrow_exception(session.failure);
      return error_of(parser.get());
    }
    bytes.remove_prefix(n);
  } while (!bytes.empty());
  return std::nullopt;
}

}  // namespace kit::file_services::detail
