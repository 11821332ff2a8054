/*
 * Builds the chunk objects for each kind of loop metadata and picks the reader, writer or remover
 * that fits a file's container. The base constructor derives the CAF form from the AIFF identifier
 * wherever the caller leaves a value out. A request for an accessor goes through a non-virtual
 * dispatcher on the file type to a virtual factory, and a kind with its own storage overrides just
 * the factories it needs. A null result means there is nothing to do the job with, so callers have
 * to check for it.
 */
#include "kit/file_services/loop-chunks/chunks.h"

namespace kit::loop_chunks {

using H = VorelLoopChunkIDHelper;

// Ends up with AIFF identifier 0, CAF type "uuid", no UUID, the "uuid" flag off and an empty
// generic payload.
VorelLoopBaseChunk::VorelLoopBaseChunk() : VorelLoopBaseChunk(std::nullopt, std::nullopt, nullptr, nullptr) {}

// The later initializers read aifChunkID_, so it must stay the first member declared. For "trns"
// alone this gives "uuid", the table's UUID and the flag on; for ".mid" it gives "midi", no UUID
// and the flag off. An identifier passed as 0 counts as present and is kept. The values are
// derived once: changing the AIFF identifier later leaves the CAF ones as they are.
VorelLoopBaseChunk::VorelLoopBaseChunk(std::optional<ChunkID> aifChunkID, std::optional<ChunkID> cafChunkID,
                                       CafUUID cafChunkUUID, ChunkDataRef chunkData)
    : aifChunkID_(aifChunkID.value_or(0)),
      cafChunkID_(cafChunkID.value_or(H::cafBaseChunkIDForChunkID(aifChunkID_))),
      cafChunkUUID_(cafChunkUUID ? cafChunkUUID : H::cafUUIDChunkIDForChunkID(aifChunkID_)),
      cafChunkIsUUIDChunk_(H::isCafUUIDChunkForChunkID(aifChunkID_) || cafChunkUUID != nullptr),
      chunkData_(chunkData ? std::move(chunkData) : std::make_shared<VorelLoopGenericChunkData>()) {}

VorelLoopBaseChunk::~VorelLoopBaseChunk() = default;

// Null comes back for an unsupported type, and also when the chosen factory has nothing to offer,
// as with silence in an AIFF file.
std::unique_ptr<ChunkReading> VorelLoopBaseChunk::chunkReaderWithAudioFileID(LoopAudioFileID file,
                                                                             std::uint32_t audioFileType) const {
  if (audioFileType == kLoopFileTypeCAF) return makeCafReader(file);
  if (audioFileType == kLoopFileTypeAIFF) return makeAifReader(file);
  return nullptr;
}

std::unique_ptr<ChunkWriting> VorelLoopBaseChunk::chunkWriterWithAudioFileID(LoopAudioFileID file,
                                                                             std::uint32_t audioFileType) const {
  if (audioFileType == kLoopFileTypeCAF) return makeCafWriter(file);
  if (audioFileType == kLoopFileTypeAIFF) return makeAifWriter(file);
  return nullptr;
}

std::unique_ptr<ChunkRemoving> VorelLoopBaseChunk::chunkRemoverWithAudioFileID(LoopAudioFileID file,
                                                                               std::uint32_t audioFileType) const {
  if (audioFileType == kLoopFileTypeCAF) return makeCafRemover(file);
  if (audioFileType == kLoopFileTypeAIFF) return makeAifRemover(file);
  return nullptr;
}

// The generic family serves a kind that does not override the factory. Tags and silence rely on it
// for CAF files, file information does not.
std::unique_ptr<ChunkReading> VorelLoopBaseChunk::makeCafReader(LoopAudioFileID file) const {
  return ChunkReader::make<GenericCafChunkReader>(file);
}
std::unique_ptr<ChunkReading> VorelLoopBaseChunk::makeAifReader(LoopAudioFileID file) const {
  return ChunkReader::make<GenericAifChunkReader>(file);
}
std::unique_ptr<ChunkWriting> VorelLoopBaseChunk::makeCafWriter(LoopAudioFileID file) const {
  return ChunkWriter::make<GenericCafChunkWriter>(file);
}
std::unique_ptr<ChunkWriting> VorelLoopBaseChunk::makeAifWriter(LoopAudioFileID file) const {
  return ChunkWriter::make<GenericAifChunkWriter>(file);
}
std::unique_ptr<ChunkRemoving> VorelLoopBaseChunk::makeCafRemover(LoopAudioFileID file) const {
  return ChunkRemover::make<GenericCafChunkRemover>(file);
}
std::unique_ptr<ChunkRemoving> VorelLoopBaseChunk::makeAifRemover(LoopAudioFileID file) const {
  return ChunkRemover::make<GenericAifChunkRemover>(file);
}

// The CAF identifier is an explicit 0, because an absent one would become "uuid". Identifier 0 has
// no table row, so there is no UUID and the flag stays off.
VorelLoopFileInfoChunk::VorelLoopFileInfoChunk()
    : VorelLoopBaseChunk(0, 0, nullptr, std::make_shared<VorelLoopFileInfoChunkData>()) {}
// Takes the base's arguments so that the kinds can be constructed alike, but ignores them; the
// kind's values are fixed.
VorelLoopFileInfoChunk::VorelLoopFileInfoChunk(std::optional<ChunkID>, std::optional<ChunkID>, CafUUID, ChunkDataRef)
    : VorelLoopFileInfoChunk() {}
// This kind replaces all six factories, since neither container keeps its content in a single
// chunk with an identifier of its own.
std::unique_ptr<ChunkReading> VorelLoopFileInfoChunk::makeCafReader(LoopAudioFileID file) const {
  return ChunkReader::make<FileInfoCafChunkReader>(file);
}
std::unique_ptr<ChunkReading> VorelLoopFileInfoChunk::makeAifReader(LoopAudioFileID file) const {
  return ChunkReader::make<FileInfoAifChunkReader>(file);
}
std::unique_ptr<ChunkWriting> VorelLoopFileInfoChunk::makeCafWriter(LoopAudioFileID file) const {
  return ChunkWriter::make<FileInfoCafChunkWriter>(file);
}
std::unique_ptr<ChunkWriting> VorelLoopFileInfoChunk::makeAifWriter(LoopAudioFileID file) const {
  return ChunkWriter::make<FileInfoAifChunkWriter>(file);
}
std::unique_ptr<ChunkRemoving> VorelLoopFileInfoChunk::makeCafRemover(LoopAudioFileID file) const {
  return ChunkRemover::make<FileInfoCafChunkRemover>(file);
}
std::unique_ptr<ChunkRemoving> VorelLoopFileInfoChunk::makeAifRemover(LoopAudioFileID file) const {
  return ChunkRemover::make<FileInfoAifChunkRemover>(file);
}

// "basc" supplies the CAF type, the UUID and the flag through the table, so the base's CAF
// factories fit unchanged. The AIFF side has a second chunk, "cate", and gets its own factories.
VorelLoopCombinedTaggingChunk::VorelLoopCombinedTaggingChunk()
    : VorelLoopBaseChunk(H::basicTaggingChunkID(), std::nullopt, nullptr,
                         std::make_shared<VorelLoopCombinedTagsChunkData>()) {}
VorelLoopCombinedTaggingChunk::VorelLoopCombinedTaggingChunk(std::optional<ChunkID>, std::optional<ChunkID>, CafUUID,
                                                             ChunkDataRef)
    : VorelLoopCombinedTaggingChunk() {}
std::unique_ptr<ChunkReading> VorelLoopCombinedTaggingChunk::makeAifReader(LoopAudioFileID file) const {
  return ChunkReader::make<CombinedTaggingAifChunkReader>(file);
}
std::unique_ptr<ChunkWriting> VorelLoopCombinedTaggingChunk::makeAifWriter(LoopAudioFileID file) const {
  return ChunkWriter::make<CombinedTaggingAifChunkWriter>(file);
}
std::unique_ptr<ChunkRemoving> VorelLoopCombinedTaggingChunk::makeAifRemover(LoopAudioFileID file) const {
  return ChunkRemover::make<CombinedTaggingAifChunkRemover>(file);
}

// The UUID has to be passed in, as the table has none for identifier 0; passing it also turns the
// "uuid" flag on. The CAF identifier falls back to "uuid", and the null payload to a generic one.
VorelLoopSilenceChunk::VorelLoopSilenceChunk()
    : VorelLoopBaseChunk(H::silenceChunkID(), std::nullopt, H::cafSilenceUUIDChunkID(), nullptr) {}
VorelLoopSilenceChunk::VorelLoopSilenceChunk(std::optional<ChunkID>, std::optional<ChunkID>, CafUUID, ChunkDataRef)
    : VorelLoopSilenceChunk() {}
// Null tells the caller that AIFF has no place for this kind; the inherited generic reader would
// otherwise work with identifier 0.
std::unique_ptr<ChunkReading> VorelLoopSilenceChunk::makeAifReader(LoopAudioFileID) const { return nullptr; }
std::unique_ptr<ChunkWriting> VorelLoopSilenceChunk::makeAifWriter(LoopAudioFileID) const { return nullptr; }
std::unique_ptr<ChunkRemoving> VorelLoopSilenceChunk::makeAifRemover(LoopAudioFileID) const { return nullptr; }

// Each call makes new chunks with their own payloads, so filling one list does not affect another.
// File information and silence both have AIFF identifier 0, so a search by that identifier cannot
// tell them apart; their CAF UUIDs differ.
std::vector<std::shared_ptr<VorelLoopBaseChunk>> VorelLoopChunks::EmptyVorelLoopChunks() {
  return {
      std::make_shared<VorelLoopFileInfoChunk>(),      std::make_shared<VorelLoopCombinedTaggingChunk>(),
      std::make_shared<VorelLoopTransientChunk>(),     std::make_shared<VorelLoopChannelStrip0Chunk>(),
      std::make_shared<VorelLoopChannelStrip1Chunk>(), std::make_shared<VorelLoopChannelStrip2Chunk>(),
      std::make_shared<VorelLoopPatchChunk>(),         std::make_shared<VorelLoopGenInstChunk>(),
      std::make_shared<VorelLoopEvSeqChunk>(),         std::make_shared<VorelLoopAdditionalChunk>(),
      std::make_shared<VorelLoopStepSeqChunk>(),       std::make_shared<VorelLoopMidiFileChunk>(),
      std::make_shared<VorelLoopSilenceChunk>(),       std::make_shared<VorelLoopGenericModelChunk>(),
  };
}

}  // namespace kit::loop_chunks
