// The document reader: one streaming pass over the XML, elements built as they
// open, filled as their children close, stored as they close, and every
// reference resolved at the end of the document.
#include <sstream>

#include "kit/file_services/adm/adm.h"
#include "kit/file_services/adm/detail/common.h"
#include "kit/file_services/detail/xml_reader.h"
#include "kit/platform/log.h"

namespace kit::adm {

using detail::fail;

namespace {

// Elements travel through the parser as ADMElement pointers; the kind tells end_element which type
// to cast back to and which map to use.
enum class Kind { programme, content, object, trackUID, packFormat, channelFormat, trackFormat, streamFormat, block };

struct Recognised {
  std::string_view name;
  Kind kind;
  std::shared_ptr<ADMElement> (*create)(const AttributeMap&);
};

// Each lambda gives its factory the one signature the table needs, so start_element can build any
// kind without a switch. A new element kind needs a row here, a Kind value and a case in
// end_element.
constexpr Recognised kRecognised[] = {
    {"audioProgramme", Kind::programme, [](const AttributeMap& a) -> std::shared_ptr<ADMElement> {
       return ADMAudioProgramme::audioProgrammeWithAttributes(a);
     }},
    {"audioContent", Kind::content, [](const AttributeMap& a) -> std::shared_ptr<ADMElement> {
       return ADMAudioContent::audioContentWithAttributes(a);
     }},
    {"audioObject", Kind::object, [](const AttributeMap& a) -> std::shared_ptr<ADMElement> {
       return ADMAudioObject::audioObjectWithAttributes(a);
     }},
    {"audioTrackUID", Kind::trackUID, [](const AttributeMap& a) -> std::shared_ptr<ADMElement> {
       return ADMAudioTrackUID::audioTrackUIDWithAttributes(a);
     }},
    {"audioPackFormat", Kind::packFormat, [](const AttributeMap& a) -> std::shared_ptr<ADMElement> {
       return ADMAudioPackFormat::audioPackFormatWithAttributes(a);
     }},
    {"audioChannelFormat", Kind::channelFormat, [](const AttributeMap& a) -> std::shared_ptr<ADMElement> {
       return ADMAudioChannelFormat::audioChannelFormatWithAttributes(a);
     }},
    {"audioTrackFormat", Kind::trackFormat, [](const AttributeMap& a) -> std::shared_ptr<ADMElement> {
       return ADMAudioTrackFormat::audioTrackFormatWithAttributes(a);
     }},
    {"audioStreamFormat", Kind::streamFormat, [](const AttributeMap& a) -> std::shared_ptr<ADMElement> {
       return ADMAudioStreamFormat::audioStreamFormatWithAttributes(a);
     }},
    {"audioBlockFormat", Kind::block, [](const AttributeMap& a) -> std::shared_ptr<ADMElement> {
       return ADMAudioBlockFormat::audioBlockFormatWithAttributes(a);
     }},
};

// Compares the whole name, case included, so "x:audioObject" is not found. Null means the element
// is a child or a wrapper, which start_element and end_element must both treat alike.
const Recognised* recognised(std::string_view name) {
  for (const Recognised& r : kRecognised) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// A later element with the same identifier replaces the earlier one.
template <class T>
void store(ADMElementMap<T>& map, std::shared_ptr<T> element, const std::string& (T::*id)() const) {
  // Null comes from as() on a type mismatch or from popLastElement() on an empty stack; neither
  // may reach the map.
  if (!element) return;
  // The key is copied first, because the accessor returns a reference and the next statement moves
  // the element away.
  std::string key = ((*element).*id)();
  map.insert_or_assign(std::move(key), std::move(element));
}

// Gives null, not an exception, when the element is of another type; the block branch in
// end_element relies on this to detect a wrong parent.
template <class T>
std::shared_ptr<T> as(std::shared_ptr<ADMElement> element) {
  return std::dynamic_pointer_cast<T>(std::move(element));
}

template <class T>
std::shared_ptr<ADMElement> find_in(const ADMElementMap<T>& map, std::string_view id) {
  const auto it = map.find(id);
  return it == map.end() ? nullptr : it->second;
}

}  // namespace

ADMGenericElement ADMGenericElement::elementWithName(std::string_view name, const AttributeMap& attributes) {
  return ADMGenericElement{std::string(name), std::string(), attributes};
}

// Turns parser callbacks into changes on the document's two stacks: currentElements_ for
// recognised elements, currentGenericElements_ for the unknown ones inside them. It holds only a
// reference to the document, so it must not outlive it; parseStream keeps it on the stack for one
// read.
class ADMDocument::Events final : public file_services::detail::XmlHandler {
 public:
  explicit Events(ADMDocument& document) : document_(document) {}

  void start_element(std::string_view name, const char* const* attributes) override {
    const Recognised* r = recognised(name);
    if (r != nullptr) {
      fill(attributes_, attributes);
      document_.currentElements_.push_back(r->create(attributes_));
      return;
    }
    if (document_.currentElements_.empty()) return;  // wrappers outside any element
    // Reuse the slot's buffers: most children are small and many.
    auto& stack = document_.currentGenericElements_;
    // genericDepth_ is the number of open children, while the vector keeps every slot ever used.
    // With depth 0 and three slots, slot 0 is refilled; a new slot is added only when the depth
    // equals the size.
    if (document_.genericDepth_ == stack.size()) stack.emplace_back();
    // Bound after the possible emplace_back, since growth would invalidate a reference taken
    // earlier.
    ADMGenericElement& generic = stack[document_.genericDepth_++];
    generic.name.assign(name);
    generic.value.clear();
    fill(generic.attributes, attributes);
  }

  void characters(std::string_view text) override {
    // With no generic child open, text is dropped, such as the line breaks between children.
    // Otherwise it is appended, because one text can arrive in several calls.
    if (document_.genericDepth_ == 0) return;
    document_.currentGenericElements_[document_.genericDepth_ - 1].appendValue(text);
  }

  void end_element(std::string_view name) override {
    ADMDocument& d = document_;
    const Recognised* r = recognised(name);
    if (r == nullptr) {
      // The counterpart of the early return in start_element: a wrapper that was never pushed must
      // not pop anything.
      if (d.currentElements_.empty() || d.genericDepth_ == 0) return;
      // Lowering the depth closes the child but leaves its slot in the vector, so the reference
      // stays usable for the call below.
      const ADMGenericElement& generic = d.currentGenericElements_[--d.genericDepth_];
      d.currentElements_.back()->setSubElement(generic.name, generic.value, generic.attributes);
      return;
    }
    if (r->kind == Kind::block) {
      // Must be read before the pop: parentElement() looks at the second entry from the top, which
      // after the pop would be the grandparent.
      std::shared_ptr<ADMElement> parent = d.parentElement();
      std::shared_ptr<ADMElement> element = d.popLastElement();
      // Runs only now, when the block's children have been set. It also comes before the parent
      // check, so a block that is both invalid and misplaced reports its own error first.
      element->validate();
      auto block = as<ADMAudioBlockFormat>(element);
      auto channel = as<ADMAudioChannelFormat>(parent);
      // Null both for a block with no enclosing element and for one inside another kind of
      // element.
      if (!channel) {
        fail(kADMExceptionMalformedDefinition,
             "audioBlockFormat '" + block->audioBlockFormatID() + "' is not inside an audioChannelFormat");
      }
      // Blocks are kept by their channel format, in document order, and in no map of the document,
      // so findADMElementRef cannot find them.
      channel->addAudioBlockFormat(std::move(block));
      return;
    }
    // The element goes into its flat map and the enclosing element is not told; links between
    // elements come from identifier references alone.
    std::shared_ptr<ADMElement> element = d.popLastElement();
    switch (r->kind) {
      case Kind::programme: d.addAudioProgramme(as<ADMAudioProgramme>(element)); break;
      case Kind::content: d.addAudioContent(as<ADMAudioContent>(element)); break;
      case Kind::object: d.addAudioObject(as<ADMAudioObject>(element)); break;
      case Kind::trackUID: d.addAudioTrackUID(as<ADMAudioTrackUID>(element)); break;
      case Kind::packFormat: d.addAudioPackFormat(as<ADMAudioPackFormat>(element)); break;
      case Kind::channelFormat: d.addAudioChannelFormat(as<ADMAudioChannelFormat>(element)); break;
      case Kind::trackFormat: d.addAudioTrackFormat(as<ADMAudioTrackFormat>(element)); break;
      case Kind::streamFormat: d.addAudioStreamFormat(as<ADMAudioStreamFormat>(element)); break;
      // Blocks have returned above; the case keeps the switch complete.
      case Kind::block: break;
    }
  }

 private:
  // `attributes` alternates names and values and ends with a null name, hence the step of two. The
  // maps are reused, so without clear() an element would inherit attributes from an earlier one.
  static void fill(AttributeMap& map, const char* const* attributes) {
    map.clear();
    for (const char* const* a = attributes; a[0] != nullptr; a += 2) map.set(a[0], a[1]);
  }

  ADMDocument& document_;
  AttributeMap attributes_;
};

std::unique_ptr<ADMDocument> ADMDocument::initWithADMData(const void* bytes, std::size_t size) {
  if (bytes == nullptr) {
    kit::log::Logger("com.vorel.kadro", "ADM").error("ImportADM: nil data pointer passed to ADMDocument");
    return nullptr;
  }
  // The bytes are copied into the stream, so the caller may release its buffer as soon as this
  // returns. An empty buffer with a valid pointer still gives a document; its parse() then fails.
  auto stream = std::make_unique<std::istringstream>(std::string(static_cast<const char*>(bytes), size));
  return std::make_unique<ADMDocument>(std::move(stream));
}

ADMDocument::ADMDocument(std::unique_ptr<std::istream> stream) : inputStream_(std::move(stream)) {}

ADMDocument::~ADMDocument() = default;

// Without a stream this returns false and leaves parseError_ unset, unlike a failure while reading
// the XML.
bool ADMDocument::parse() {
  if (!inputStream_) return false;
  return parseStream(*inputStream_);
}

bool ADMDocument::parseStream(std::istream& stream) {
  Events events(*this);
  parseError_ = file_services::detail::read_xml(stream, events);
  if (parseError_) return false;
  // References can point forward, to elements defined later, so they wait until the maps are full.
  // After an XML error this step is skipped: elements closed so far stay stored with their
  // references unresolved.
  resolveIDRefs();
  return true;
}

// An absent identifier is a normal "no reference" and gives null; an identifier that is present is
// either found or reported through fail().
std::shared_ptr<ADMElement> ADMDocument::findADMElementRef(std::optional<std::string_view> identifier,
                                                           std::optional<std::string_view> prefix) {
  if (!identifier) return nullptr;
  std::string found_prefix;
  if (!prefix) {
    ADMParseIdentifier(*identifier, found_prefix);
    // `prefix` now views found_prefix, which is declared outside this block so that it lives
    // through the comparisons below.
    prefix = found_prefix;
  }
  // An absent prefix is derived from the identifier, but one given as empty is an error.
  if (prefix->empty()) fail(kADMExceptionParameterError, "prefix missing");
  std::shared_ptr<ADMElement> element;
  // The prefix selects a single map. "AO_1001" with prefix "ACO" is searched among the contents
  // and fails even when that object exists; a prefix without a branch ends in the same failure.
  if (*prefix == kADMAudioContentPrefix) {
    element = find_in(audioContents_, *identifier);
  } else if (*prefix == kADMAudioObjectPrefix) {
    element = find_in(audioObjects_, *identifier);
  } else if (*prefix == kADMAudioPackFormatPrefix) {
    element = find_in(audioPackFormats_, *identifier);
  } else if (*prefix == kADMAudioTrackFormatPrefix) {
    element = find_in(audioTrackFormats_, *identifier);
  } else if (*prefix == kADMAudioTrackUIDPrefix) {
    element = find_in(audioTrackUIDs_, *identifier);
  } else if (*prefix == kADMAudioProgrammePrefix) {
    element = find_in(audioProgrammes_, *identifier);
  } else if (*prefix == kADMAudioChannelFormatPrefix) {
    element = find_in(audioChannelFormats_, *identifier);
  } else if (*prefix == kADMAudioStreamFormatPrefix) {
    element = find_in(audioStreamFormats_, *identifier);
  }
  if (!element) fail(kADMExceptionMissingDefinition, "'" + std::string(*identifier) + "' referenced, but not defined");
  return element;
}

void ADMDocument::resolveIDRefs() {
  // The order decides which dangling reference is reported when there are several: those of
  // programmes come first. Channel formats are targets of lookups but are not asked to resolve
  // anything here.
  const auto resolve_all = [this](const auto& map) {
    for (const auto& [id, element] : map) element->resolveIDRefsWithResolver(*this);
  };
  resolve_all(audioProgrammes_);
  resolve_all(audioContents_);
  resolve_all(audioObjects_);
  resolve_all(audioTrackUIDs_);
  resolve_all(audioPackFormats_);
  resolve_all(audioStreamFormats_);
  resolve_all(audioTrackFormats_);
}

// Like the other add methods, files the element under its own identifier and ignores null.
void ADMDocument::addAudioProgramme(std::shared_ptr<ADMAudioProgramme> e) {
  store(audioProgrammes_, std::move(e), &ADMAudioProgramme::audioProgrammeID);
}
void ADMDocument::addAudioContent(std::shared_ptr<ADMAudioContent> e) {
  store(audioContents_, std::move(e), &ADMAudioContent::audioContentID);
}
void ADMDocument::addAudioObject(std::shared_ptr<ADMAudioObject> e) {
  store(audioObjects_, std::move(e), &ADMAudioObject::audioObjectID);
}
void ADMDocument::addAudioChannelFormat(std::shared_ptr<ADMAudioChannelFormat> e) {
  store(audioChannelFormats_, std::move(e), &ADMAudioChannelFormat::audioChannelFormatID);
}
void ADMDocument::addAudioTrackFormat(std::shared_ptr<ADMAudioTrackFormat> e) {
  store(audioTrackFormats_, std::move(e), &ADMAudioTrackFormat::audioTrackFormatID);
}
void ADMDocument::addAudioPackFormat(std::shared_ptr<ADMAudioPackFormat> e) {
  store(audioPackFormats_, std::move(e), &ADMAudioPackFormat::audioPackFormatID);
}
void ADMDocument::addAudioStreamFormat(std::shared_ptr<ADMAudioStreamFormat> e) {
  store(audioStreamFormats_, std::move(e), &ADMAudioStreamFormat::audioStreamFormatID);
}
void ADMDocument::addAudioTrackUID(std::shared_ptr<ADMAudioTrackUID> e) {
  store(audioTrackUIDs_, std::move(e), &ADMAudioTrackUID::audioTrackUIDID);
}

// Only recognised elements are on this stack, so a block in an unknown wrapper inside an
// audioChannelFormat still has that channel format as its parent.
std::shared_ptr<ADMElement> ADMDocument::parentElement() const {
  if (currentElements_.size() < 2) return nullptr;
  return currentElements_[currentElements_.size() - 2];
}

std::shared_ptr<ADMElement> ADMDocument::popLastElement() {
  if (currentElements_.empty()) return nullptr;
  std::shared_ptr<ADMElement> top = std::move(currentElements_.back());
  currentElements_.pop_back();
  return top;
}

}  // namespace kit::adm
