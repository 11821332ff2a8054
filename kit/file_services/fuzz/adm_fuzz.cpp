// libFuzzer target: one ADM document per input, parsed, and every element
// described (descriptions follow the resolved references).
#include <cstddef>
#include <cstdint>

#include "kit/file_services/adm/adm.h"

namespace {

template <class Map>
std::size_t describe_all(const Map& map) {
  std::size_t n = 0;
  for (const auto& [id, element] : map) n += element->description().size();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kit::adm;
  auto document = ADMDocument::initWithADMData(data, size);
  try {
    if (!document->parse()) return 0;
  } catch (const ADMException&) {
    // Elements stored before a failure stay readable.
  }
  std::size_t n = describe_all(document->audioProgrammes()) + describe_all(document->audioContents()) +
                  describe_all(document->audioObjects()) + describe_all(document->audioPackFormats()) +
                  describe_all(document->audioStreamFormats()) + describe_all(document->audioTrackFormats()) +
                  describe_all(document->audioTrackUIDs());
  for (const auto& [id, channel] : document->audioChannelFormats()) {
    n += channel->description().size();
    for (const auto& block : channel->audioBlockFormat()) n += block->description().size();
  }
  return n == static_cast<std::size_t>(-1) ? 1 : 0;
}
