// libFuzzer target: arbitrary bytes as a loop file on disk, opened by the
// chunk manager, every chunk kind read, tags, a channel strip and file
// information written, and every kind removed. Each change goes through a
// temporary copy, as in use.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "kit/file_services/loop-chunks/loop_chunks.h"
#include "kit/platform/log.h"

using namespace kit::loop_chunks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = [] {
    kit::log::set_threshold(kit::log::Level::off);
    char folder[] = "/tmp/loop-user-data-fuzz-XXXXXX";
    return std::string(mkdtemp(folder)) + "/loop.aif";
  }();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  if (auto m = VorelLoopChunksManager::initWithFileURL(kit::Url::from_path(path, false))) {
    auto chunks = VorelLoopChunks::EmptyVorelLoopChunks();
    m->readChunks(chunks);
    kit::Dict tags;
    tags.set(VorelLoopCombinedTagsChunkDataBeatCountKey, kit::Value(8));
    tags.set(VorelLoopCombinedTagsChunkDataGenreKey, kit::Value("Funk"));
    static_cast<VorelLoopCombinedTagsChunkData&>(*chunks[1]->chunkData()).dataDictionary = tags;
    kit::Dict info;
    info.set(VorelLoopFileInfoChunkDataTitleKey, kit::Value("Fuzz"));
    static_cast<VorelLoopFileInfoChunkData&>(*chunks[0]->chunkData()).dataDictionary = info;
    chunks[3]->chunkData()->setChunkData(make_data({1, 2, 3}), kLoopFileTypeAIFF);
    m->writeChunks(chunks);
    m->readChunks(VorelLoopChunks::EmptyVorelLoopChunks());
    m->removeChunks(VorelLoopChunks::EmptyVorelLoopChunks());
  }
  unlink(path.c_str());
  return 0;
}
