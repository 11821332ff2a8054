/*
 * Opens a loop file for reading and writing, notes its type, and passes the open file and that
 * type to each chunk of a list. The chunk answers with a reader, writer or remover, or with none,
 * in which case it is skipped.
 */
#include "kit/file_services/loop-chunks/manager.h"

namespace kit::loop_chunks {

std::unique_ptr<VorelLoopChunksManager> VorelLoopChunksManager::initWithFileURL(const kit::UrlRef& url) {
  if (!url || !url->is_file_url()) return nullptr;
  std::unique_ptr<kit::pal::UserDataFile> file;
  if (kit::pal::UserDataFile::open(url->file_system_path(), file) != kCWNoErr) return nullptr;
  std::unique_ptr<VorelLoopChunksManager> m(new VorelLoopChunksManager);
  m->url_ = url;
  std::uint32_t type = 0, size = sizeof type;
  // A failed read is no error: the type stays 0 and the manager is still returned.
  if (file->get_property(FourCC("ffmt"), &size, &type) == kCWNoErr) m->type_ = type;
  m->file_ = std::move(file);
  return m;
}

VorelLoopChunksManager::~VorelLoopChunksManager() = default;

void VorelLoopChunksManager::readChunks(const LoopChunkList& chunks) {
  for (const auto& chunk : chunks) {
    if (auto reader = chunk->chunkReaderWithAudioFileID(file_.get(), type_)) reader->readChunk(*chunk);
  }
}

void VorelLoopChunksManager::writeChunks(const LoopChunkList& chunks) {
  for (const auto& chunk : chunks) {
    // An empty payload leaves the file's existing chunk in place; erasing it takes removeChunks.
    if (chunk->chunkData()->isEmpty()) continue;
    if (auto writer = chunk->chunkWriterWithAudioFileID(file_.get(), type_)) writer->writeChunk(*chunk);
  }
}

void VorelLoopChunksManager::removeChunks(const LoopChunkList& chunks) {
  for (const auto& chunk : chunks) {
    if (auto remover = chunk->chunkRemoverWithAudioFileID(file_.get(), type_)) remover->removeChunk(*chunk);
  }
}

}  // namespace kit::loop_chunks
