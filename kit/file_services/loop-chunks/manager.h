#pragma once
// The entry points of the loop-chunk layer. VorelLoopChunksManager opens one
// loop file and reads, writes or removes a list of loop chunks in it;
// VorelLoopCafConverter (caf_converter.h) turns a loop file into a compressed
// CAF file.
//
// A manager holds its file open from creation to destruction; chunk
// operations may be repeated in any order. They report nothing: failures of
// single chunks are swallowed. Only AIFF and CAF files have readers, writers
// and removers, so on any other file (AIFC and WAVE included) the operations
// change nothing. No locks: one thread at a time per manager.
#include <cstdint>
#include <memory>
#include <vector>

#include "kit/export.h"
#include "kit/file_access/url.h"
#include "kit/file_services/loop-chunks/chunks.h"
#include "kit/file_services/loop-chunks/user_data_file.h"

namespace kit::loop_chunks {

using LoopChunkList = std::vector<std::shared_ptr<VorelLoopBaseChunk>>;

class CW_EXPORT VorelLoopChunksManager {
 public:
  // None when the URL is null, not a file URL, names nothing or a folder, or
  // the file cannot be opened for reading and writing. The file type stays 0
  // when it cannot be read.
  static std::unique_ptr<VorelLoopChunksManager> initWithFileURL(const kit::UrlRef& url);
  ~VorelLoopChunksManager();
  VorelLoopChunksManager(const VorelLoopChunksManager&) = delete;
  VorelLoopChunksManager& operator=(const VorelLoopChunksManager&) = delete;

  const kit::UrlRef& vorelLoopFileURL() const { return url_; }
  LoopAudioFileID audioFileID() const { return file_.get(); }
  std::uint32_t audioFileTypeID() const { return type_; }

  // Each chunk in list order, through its reader for this file's type.
  void readChunks(const LoopChunkList& chunks);
  // Each chunk whose payload is not empty, through its writer.
  void writeChunks(const LoopChunkList& chunks);
  // Each chunk, through its remover.
  void removeChunks(const LoopChunkList& chunks);

 private:
  VorelLoopChunksManager() = default;
  kit::UrlRef url_;
  std::unique_ptr<kit::pal::UserDataFile> file_;
  std::uint32_t type_ = 0;
};

}  // namespace kit::loop_chunks
