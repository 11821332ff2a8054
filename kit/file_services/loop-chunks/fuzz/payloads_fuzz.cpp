// libFuzzer target: arbitrary bytes as every loop payload the readers take
// (basic tagging, categories, transients of both containers, comments, CAF
// strings tables, combined AIFF tag data and file-info archives), through the
// parsers and the payload objects of both containers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kit/file_services/loop-chunks/chunk_data_objects.h"
#include "kit/file_services/loop-chunks/dictionaries.h"

using namespace kit::loop_chunks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const DataRef bytes = make_data({data, data + size});
  const std::string_view view = bytes_of(bytes);
  read_basic_tagging(view);
  read_categories(view);
  read_comment(view);
  read_caf_strings(view);
  const Transients aiff = read_aiff_transients(view);
  const Transients caf = read_caf_transients(view);
  // Entries never outnumber what the payload holds.
  if (aiff.entries.size() * 24 > size || caf.entries.size() * 12 > size) std::abort();

  using Tags = VorelLoopCombinedTagsChunkDataTypes;
  using Info = VorelLoopFileInfoChunkDataTypes;
  Tags::extractSearchInfoFromData(bytes);
  Tags::basicTaggingDataFromCombinedAidChunkData(bytes);
  Info::commentStringFromAifCommentChunkData(bytes);
  Info::aifChunkDataPartFromAifChunkData(bytes, VorelLoopFileInfoChunkDataCommentsKey);

  // Each payload object reads the bytes as either container and writes both.
  VorelLoopTransientChunkData transients;
  VorelLoopCombinedTagsChunkData tags;
  VorelLoopFileInfoChunkData info;
  VorelLoopChunkData* objects[] = {&transients, &tags, &info};
  for (VorelLoopChunkData* object : objects) {
    for (std::uint32_t type : {kLoopFileTypeAIFF, kLoopFileTypeCAF}) {
      object->setChunkData(bytes, type);
      if (object->isEmpty()) continue;
      object->chunkDataForAudioFileType(kLoopFileTypeAIFF);
      object->chunkDataForAudioFileType(kLoopFileTypeCAF);
    }
  }
  return 0;
}
