#pragma once
// Loop chunk objects: one kind of loop metadata each, with its AIFF
// identifier, its CAF form (chunk type, UUID, whether it is a "uuid" chunk),
// the payload object that holds its content, and the reader, writer and
// remover that move the content in or out of an open "AIFF" or "caff" file.
//
// Clients build a list (EmptyVorelLoopChunks gives one of each kind), hand it
// to the chunk manager to read, write or remove, and look at or fill the
// payload objects. A chunk holds no reference to a file, so chunks read from
// one file can be written to another. One thread at a time per object.
#include <memory>
#include <optional>
#include <vector>

#include "kit/export.h"
#include "kit/file_access/fourcc.h"
#include "kit/file_services/loop-chunks/chunk_access.h"
#include "kit/file_services/loop-chunks/chunk_data_objects.h"
#include "kit/file_services/loop-chunks/chunk_ids.h"

namespace kit::loop_chunks {

using ChunkDataRef = std::shared_ptr<VorelLoopChunkData>;

class CW_EXPORT VorelLoopBaseChunk {
 public:
  // All four values absent.
  VorelLoopBaseChunk();
  // The designated initializer: the AIFF identifier (else 0); the CAF
  // identifier (else "midi" for ".mid" and "uuid" for the rest); the CAF UUID
  // (else the kind's UUID of the AIFF identifier); a "uuid" chunk when the
  // AIFF identifier is a UUID kind or a UUID was given; the payload object
  // (else a new generic one).
  VorelLoopBaseChunk(std::optional<ChunkID> aifChunkID, std::optional<ChunkID> cafChunkID, CafUUID cafChunkUUID,
                     ChunkDataRef chunkData);
  virtual ~VorelLoopBaseChunk();

  ChunkID aifChunkID() const { return aifChunkID_; }
  ChunkID cafChunkID() const { return cafChunkID_; }
  CafUUID cafChunkUUID() const { return cafChunkUUID_; }
  bool cafChunkIsUUIDChunk() const { return cafChunkIsUUIDChunk_; }
  const ChunkDataRef& chunkData() const { return chunkData_; }
  void setAifChunkID(ChunkID id) { aifChunkID_ = id; }
  void setCafChunkID(ChunkID id) { cafChunkID_ = id; }
  void setCafChunkUUID(CafUUID uuid) { cafChunkUUID_ = uuid; }
  void setCafChunkIsUUIDChunk(bool isUUID) { cafChunkIsUUIDChunk_ = isUUID; }
  void setChunkData(ChunkDataRef data) { chunkData_ = std::move(data); }

  // The reader, writer or remover for `file` of `audioFileType`: the CAF
  // factory for "caff", the AIFF one for "AIFF", none for any other type.
  std::unique_ptr<ChunkReading> chunkReaderWithAudioFileID(LoopAudioFileID file, std::uint32_t audioFileType) const;
  std::unique_ptr<ChunkWriting> chunkWriterWithAudioFileID(LoopAudioFileID file, std::uint32_t audioFileType) const;
  std::unique_ptr<ChunkRemoving> chunkRemoverWithAudioFileID(LoopAudioFileID file, std::uint32_t audioFileType) const;

  // Factories (none without a file); the base gives the generic family.
  virtual std::unique_ptr<ChunkReading> makeCafReader(LoopAudioFileID file) const;
  virtual std::unique_ptr<ChunkReading> makeAifReader(LoopAudioFileID file) const;
  virtual std::unique_ptr<ChunkWriting> makeCafWriter(LoopAudioFileID file) const;
  virtual std::unique_ptr<ChunkWriting> makeAifWriter(LoopAudioFileID file) const;
  virtual std::unique_ptr<ChunkRemoving> makeCafRemover(LoopAudioFileID file) const;
  virtual std::unique_ptr<ChunkRemoving> makeAifRemover(LoopAudioFileID file) const;

 private:
  ChunkID aifChunkID_ = 0;
  ChunkID cafChunkID_ = 0;
  CafUUID cafChunkUUID_ = nullptr;
  bool cafChunkIsUUIDChunk_ = false;
  ChunkDataRef chunkData_;
};

// A kind with fixed values: whatever the designated initializer is given is
// discarded.
template <ChunkID AifID, typename Payload>
class VorelLoopKindChunk : public VorelLoopBaseChunk {
 public:
  VorelLoopKindChunk() : VorelLoopBaseChunk(AifID, std::nullopt, nullptr, std::make_shared<Payload>()) {}
  VorelLoopKindChunk(std::optional<ChunkID>, std::optional<ChunkID>, CafUUID, ChunkDataRef) : VorelLoopKindChunk() {}
};

// File information: AIFF text chunks, or the CAF information dictionary
// (CAF identifier 0, no UUID).
class CW_EXPORT VorelLoopFileInfoChunk final : public VorelLoopBaseChunk {
 public:
  VorelLoopFileInfoChunk();
  VorelLoopFileInfoChunk(std::optional<ChunkID>, std::optional<ChunkID>, CafUUID, ChunkDataRef);
  std::unique_ptr<ChunkReading> makeCafReader(LoopAudioFileID file) const override;
  std::unique_ptr<ChunkReading> makeAifReader(LoopAudioFileID file) const override;
  std::unique_ptr<ChunkWriting> makeCafWriter(LoopAudioFileID file) const override;
  std::unique_ptr<ChunkWriting> makeAifWriter(LoopAudioFileID file) const override;
  std::unique_ptr<ChunkRemoving> makeCafRemover(LoopAudioFileID file) const override;
  std::unique_ptr<ChunkRemoving> makeAifRemover(LoopAudioFileID file) const override;
};

// Tags: "basc" and "cate" in AIFF files, the "basc" uuid chunk in CAF files.
class CW_EXPORT VorelLoopCombinedTaggingChunk final : public VorelLoopBaseChunk {
 public:
  VorelLoopCombinedTaggingChunk();
  VorelLoopCombinedTaggingChunk(std::optional<ChunkID>, std::optional<ChunkID>, CafUUID, ChunkDataRef);
  std::unique_ptr<ChunkReading> makeAifReader(LoopAudioFileID file) const override;
  std::unique_ptr<ChunkWriting> makeAifWriter(LoopAudioFileID file) const override;
  std::unique_ptr<ChunkRemoving> makeAifRemover(LoopAudioFileID file) const override;
};

// The silence marker: only in CAF files (its AIFF factories give none).
class CW_EXPORT VorelLoopSilenceChunk final : public VorelLoopBaseChunk {
 public:
  VorelLoopSilenceChunk();
  VorelLoopSilenceChunk(std::optional<ChunkID>, std::optional<ChunkID>, CafUUID, ChunkDataRef);
  std::unique_ptr<ChunkReading> makeAifReader(LoopAudioFileID file) const override;
  std::unique_ptr<ChunkWriting> makeAifWriter(LoopAudioFileID file) const override;
  std::unique_ptr<ChunkRemoving> makeAifRemover(LoopAudioFileID file) const override;
};

#define CW_LOOP_KIND(Name, Code, Payload)                                 \
  class CW_EXPORT Name final : public VorelLoopKindChunk<FourCC(Code), Payload> { \
   public:                                                                 \
    using VorelLoopKindChunk::VorelLoopKindChunk;                          \
  }
CW_LOOP_KIND(VorelLoopTransientChunk, "trns", VorelLoopTransientChunkData);
CW_LOOP_KIND(VorelLoopChannelStrip0Chunk, "CHST", VorelLoopGenericChunkData);
CW_LOOP_KIND(VorelLoopChannelStrip1Chunk, "CHSU", VorelLoopGenericChunkData);
CW_LOOP_KIND(VorelLoopChannelStrip2Chunk, "CHSV", VorelLoopGenericChunkData);
CW_LOOP_KIND(VorelLoopPatchChunk, "PTCH", VorelLoopGenericChunkData);
CW_LOOP_KIND(VorelLoopGenInstChunk, "genI", VorelLoopGenericChunkData);
CW_LOOP_KIND(VorelLoopEvSeqChunk, "Sequ", VorelLoopGenericChunkData);
CW_LOOP_KIND(VorelLoopAdditionalChunk, "adLD", VorelLoopGenericChunkData);
CW_LOOP_KIND(VorelLoopStepSeqChunk, "StSq", VorelLoopGenericChunkData);
CW_LOOP_KIND(VorelLoopMidiFileChunk, ".mid", VorelLoopGenericChunkData);
CW_LOOP_KIND(VorelLoopGenericModelChunk, "geMo", VorelLoopGenericChunkData);
#undef CW_LOOP_KIND

struct CW_EXPORT VorelLoopChunks {
  // Fourteen fresh chunks, one of each kind, with empty payloads: file info,
  // combined tagging, transient, channel strip 0, 1 and 2, patch, generative
  // instrument, event sequence, additional, step sequencer, MIDI file,
  // silence, generic model.
  static std::vector<std::shared_ptr<VorelLoopBaseChunk>> EmptyVorelLoopChunks();
};

}  // namespace kit::loop_chunks
