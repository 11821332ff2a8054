// kit_probe adm FILE, kit_probe ara FILE: the file services' document readers.
#include <cstdio>
#include <fstream>
#include <span>
#include <string>

#include "kit/file_services/adm/adm.h"
#include "kit/file_services/projects/ara_archive.h"
#include "kit/probe/probe.h"
#include "tb/files.h"

namespace kit_probe {
namespace {

// Prints what the ADM and ARA readers find in a document, one line per element or key on stdout,
// with failures on stderr. adm streams the file into an ADMDocument and prints its element maps
// group by group; ara reads the whole file into memory and lists the dictionary parsed from it.
// Both send XML errors through this function and then exit with 1, so nothing reaches stdout
// unless parsing succeeded.
void print_parse_error(const kit::XmlParseError& e) {
  std::fprintf(stderr, "kit_probe: XML error at line %llu, column %llu: %s\n", static_cast<unsigned long long>(e.line),
               static_cast<unsigned long long>(e.column), e.message.c_str());
}

// Works for any map whose values point to something with a description(); lines come out in the
// map's own iteration order.
template <class Map>
void print_all(const Map& map) {
  for (const auto& [id, element] : map) std::printf("%s\n", element->description().c_str());
}

int adm(std::span<const char* const> args);
int ara(std::span<const char* const> args);

constexpr Command kCommands[] = {
    {"adm", "FILE", "read an ADM document and print its elements' descriptions", adm},
    {"ara", "FILE", "read an ARA audio-source archive and print its keys and value sizes", ara},
};

int adm(std::span<const char* const> args) {
  if (args.size() != 1) return usage_error(kCommands[0]);
  auto stream = std::make_unique<std::ifstream>(args[0], std::ios::binary);
  // The stream has to be tested before the move below, which leaves this pointer null.
  if (!*stream) {
    std::fprintf(stderr, "kit_probe: cannot open %s\n", args[0]);
    return 1;
  }
  kit::adm::ADMDocument document(std::move(stream));
  // Parsing can fail in two ways: false with the XML error kept in the document, or an
  // ADMException with a name and a reason.
  try {
    if (!document.parse()) {
      print_parse_error(*document.parseError());
      return 1;
    }
  } catch (const kit::adm::ADMException& e) {
    std::fprintf(stderr, "%s: %s\n", e.name().c_str(), e.reason().c_str());
    return 1;
  }
  print_all(document.audioProgrammes());
  print_all(document.audioContents());
  print_all(document.audioObjects());
  print_all(document.audioPackFormats());
  // Channel formats are printed by hand instead of through print_all, so that each one's blocks
  // follow it, indented by two spaces.
  for (const auto& [id, channel] : document.audioChannelFormats()) {
    std::printf("%s\n", channel->description().c_str());
    for (const auto& block : channel->audioBlockFormat()) std::printf("  %s\n", block->description().c_str());
  }
  print_all(document.audioStreamFormats());
  print_all(document.audioTrackFormats());
  print_all(document.audioTrackUIDs());
  return 0;
}

int ara(std::span<const char* const> args) {
  if (args.size() != 1) return usage_error(kCommands[1]);
  const std::string text = tb::files::read_file(args[0]);
  const std::optional<kit::Dict> fields = kit::projects::ARA_ParseXML(text.data(), text.size());
  if (!fields) {
    // An empty result has two causes: the XML was malformed, which leaves a parse error, or it
    // held no audioSource element, which leaves none.
    const auto& error = kit::projects::ARA_LastParseError();
    if (error) {
      print_parse_error(*error);
    } else {
      std::fprintf(stderr, "kit_probe: no audioSource element\n");
    }
    return 1;
  }
  for (const auto& [key, value] : *fields) {
    // Data and string values are listed by size, not content; a value of another kind prints no
    // line.
    if (const kit::Data* data = value.as_data()) {
      std::printf("%s\tdata\t%zu bytes\n", key.c_str(), data->bytes.size());
    } else if (const std::string* s = value.as_string()) {
      std::printf("%s\tstring\t%zu bytes\n", key.c_str(), s->size());
    }
  }
  return 0;
}

}  // namespace

std::span<const Command> file_services_commands() { return kCommands; }

}  // namespace kit_probe
