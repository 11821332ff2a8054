/*
 * Turns XML text into one flat dictionary. ARA_ParseXML gives each call a fresh delegate and lets
 * read_xml push start, text and end events into it through the Events adapter. The delegate
 * buffers text and stores it when the next tag arrives, so a key must stay current until its text
 * is committed. Only the last parse error outlives a call, kept per thread.
 */
#include "kit/file_services/projects/ara_archive.h"

#include <array>

#include "kit/file_services/detail/xml_reader.h"

namespace kit::projects {
namespace {

constexpr std::string_view kAudioSource = "audioSource";
constexpr std::string_view kSuggestedPlugIn = "suggestedPlugIn";
constexpr std::string_view kArchiveData = "archiveData";

thread_local std::optional<XmlParseError> last_parse_error;

constexpr std::array<int, 256> base64_table() {
  std::array<int, 256> t{};
  // The value 0 belongs to "A", so -1 has to mark the bytes outside the alphabet.
  for (int& v : t) v = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The cast keeps the index in 0 to 255; a plain char may be negative.
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return t;
}

class Events final : public file_services::detail::XmlHandler {
 public:
  explicit Events(ARA_XMLParserDelegate& delegate) : delegate_(delegate) {}
  void start_element(std::string_view name, const char* const*) override { delegate_.didStartElement(name); }
  void characters(std::string_view text) override { delegate_.foundCharacters(text); }
  void end_element(std::string_view name) override { delegate_.didEndElement(name); }

 private:
  ARA_XMLParserDelegate& delegate_;
};

}  // namespace

std::optional<Data> decode_base64_skipping_unknown(std::string_view text) {
  static constexpr std::array<int, 256> table = base64_table();
  Data out;
  out.bytes.reserve(text.size() / 4 * 3);
  std::uint32_t quantum = 0;
  int count = 0;    // characters of the current quantum
  int padding = 0;  // "=" seen; only the last quantum may end with one or two
  for (const char c : text) {
    const int v = table[static_cast<unsigned char>(c)];
    if (c == '=') {
      // One character carries just 6 bits, less than a byte, so padding needs two before it.
      if (count < 2) return std::nullopt;
      ++padding;
      ++count;
    } else if (v >= 0) {
      if (padding > 0) return std::nullopt;  // data after the padding
      quantum = quantum << 6 | static_cast<std::uint32_t>(v);
      ++count;
    } else {
      continue;
    }
    if (count == 4) {
      // Zeros stand in for the padded characters. "QUI=" gathers 16, 20 and 8 into 66824; shifted
      // by 6 that is 0x414200, whose top two bytes are "AB".
      quantum <<= 6 * padding;
      out.bytes.push_back(static_cast<std::uint8_t>(quantum >> 16));
      if (padding < 2) out.bytes.push_back(static_cast<std::uint8_t>(quantum >> 8));
      if (padding < 1) out.bytes.push_back(static_cast<std::uint8_t>(quantum));
      quantum = 0;
      count = 0;
      if (padding > 0) padding = 3;  // anything further is misplaced
    }
  }
  if (count != 0) return std::nullopt;
  return out;
}

// Runs at each tag, start or end. The flag is cleared first, so two tags in a row store the text
// once.
void ARA_XMLParserDelegate::commit_text() {
  if (!has_text_) return;
  has_text_ = false;
  if (!state_ || !currentKey_) return;
  if (*currentKey_ == kArchiveData) {
    if (std::optional<Data> bytes = decode_base64_skipping_unknown(text_)) {
      state_->set(*currentKey_, Value(std::move(*bytes)));
    } else {
      state_->erase(*currentKey_);
    }
  } else {
    state_->set(*currentKey_, Value(std::move(text_)));
  }
  text_.clear();
}

void ARA_XMLParserDelegate::didStartElement(std::string_view name) {
  // Text before a child element belongs to the element it was in.
  commit_text();
  if (name == kAudioSource) {
    state_.emplace();
  } else if (state_ && name != kSuggestedPlugIn) {
    currentKey_ = std::string(name);
  }
}

void ARA_XMLParserDelegate::foundCharacters(std::string_view text) {
  if (!state_ || !currentKey_ || text.empty()) return;
  // Text left by an earlier commit that returned early is dropped here.
  if (!has_text_) text_.clear();
  text_.append(text);
  has_text_ = true;
}

void ARA_XMLParserDelegate::didEndElement(std::string_view name) {
  // Must come before the branches below, which drop the key or move the dictionary away.
  commit_text();
  if (name == kAudioSource) {
    // Nothing to store for an end tag whose start was never seen.
    if (state_) result_ = std::move(*state_);
    // Moving out leaves the optional engaged, so without the reset later elements would still be
    // collected.
    state_.reset();
  } else {
    currentKey_.reset();
  }
}

std::optional<Dict> ARA_ParseXML(const void* bytes, std::size_t length) {
  const std::string_view text = bytes ? std::string_view(static_cast<const char*>(bytes), length) : std::string_view();
  ARA_XMLParserDelegate delegate;
  Events events(delegate);
  if (std::optional<XmlParseError> error = file_services::detail::read_xml(text, events)) {
    // The delegate's result is abandoned here, even if it was already filled.
    last_parse_error = std::move(error);
    return std::nullopt;
  }
  return delegate.result();
}

const std::optional<XmlParseError>& ARA_LastParseError() { return last_parse_error; }

}  // namespace kit::projects
