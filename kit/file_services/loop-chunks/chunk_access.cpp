/*
 * Carries chunk content between an open loop file and the chunk's payload object, in the form of
 * the file's container. Readers fetch data through the user-data utilities and hand it over with
 * the container type, which tells the payload object how to parse it. Writers go the other way:
 * they ask the payload object for that container's form and store the result. Removers touch only
 * the file, so the payload object keeps its content.
 */
#include "kit/file_services/loop-chunks/chunk_access.h"

#include "kit/file_services/loop-chunks/chunks.h"
#include "kit/file_services/loop-chunks/dictionaries.h"
#include "kit/file_services/loop-chunks/user_data.h"

namespace kit::loop_chunks {
namespace {

using H = VorelLoopChunkIDHelper;
using Tags = VorelLoopCombinedTagsChunkDataTypes;

const VorelLoopUserDataUtils kUserData;
const VorelLoopUUIDUserDataUtils kUUIDUserData;

// Null data must not reach setChunkData: a generic payload object would store the null and lose
// what it held.
void give(VorelLoopBaseChunk& chunk, const DataRef& data, std::uint32_t type) {
  if (data) chunk.chunkData()->setChunkData(data, type);
}

// Null means that the payload object has nothing to offer for this container, and writers then
// leave the file alone.
DataRef wanted(const VorelLoopBaseChunk& chunk, std::uint32_t type) {
  return chunk.chunkData()->chunkDataForAudioFileType(type);
}

}  // namespace

// make returns its object as a pointer to the interface, so deletion runs through these virtual
// destructors.
ChunkReading::~ChunkReading() = default;
ChunkWriting::~ChunkWriting() = default;
ChunkRemoving::~ChunkRemoving() = default;

void ChunkReader::readChunk(VorelLoopBaseChunk&) {}
void ChunkWriter::writeChunk(VorelLoopBaseChunk&) {}
void ChunkRemover::removeChunk(VorelLoopBaseChunk&) {}

void GenericCafChunkReader::readChunk(VorelLoopBaseChunk& chunk) {
  // A UUID chunk without its UUID falls back to its CAF identifier, as the
  // MIDI file's "midi" chunk does.
  const DataRef data = chunk.cafChunkIsUUIDChunk() && chunk.cafChunkUUID()
                           ? kUUIDUserData.readUUIDUserData(chunk.cafChunkUUID(), audioFileID())
                           : kUserData.readUserData(chunk.cafChunkID(), audioFileID());
  give(chunk, data, kLoopFileTypeCAF);
}

void GenericAifChunkReader::readChunk(VorelLoopBaseChunk& chunk) {
  give(chunk, kUserData.readUserData(chunk.aifChunkID(), audioFileID()), kLoopFileTypeAIFF);
}

// The payload object takes a single block, so both chunks are read first and joined. The combined
// tagging writer splits such a block again.
void CombinedTaggingAifChunkReader::readChunk(VorelLoopBaseChunk& chunk) {
  const DataRef basc = kUserData.readUserData(H::basicTaggingChunkID(), audioFileID());
  const DataRef cate = kUserData.readUserData(H::categoriesChunkID(), audioFileID());
  give(chunk, Tags::combinedAifChunkDataFrom(basc, cate), kLoopFileTypeAIFF);
}

void FileInfoCafChunkReader::readChunk(VorelLoopBaseChunk& chunk) {
  give(chunk, kUserData.readCafFileInfo(audioFileID()), kLoopFileTypeCAF);
}

void FileInfoAifChunkReader::readChunk(VorelLoopBaseChunk& chunk) {
  give(chunk, kUserData.readAifFileInfo(audioFileID()), kLoopFileTypeAIFF);
}

// There is no fallback to the identifier as in the reader: a UUID chunk without its UUID can be
// read under its CAF identifier but is not written there.
void GenericCafChunkWriter::writeChunk(VorelLoopBaseChunk& chunk) {
  const DataRef data = wanted(chunk, kLoopFileTypeCAF);
  if (!data) return;
  if (chunk.cafChunkIsUUIDChunk()) {
    if (chunk.cafChunkUUID()) kUUIDUserData.writeUUIDUserData(data, chunk.cafChunkUUID(), audioFileID());
  } else {
    kUserData.writeUserData(chunk.cafChunkID(), audioFileID(), data);
  }
}

void GenericAifChunkWriter::writeChunk(VorelLoopBaseChunk& chunk) {
  if (const DataRef data = wanted(chunk, kLoopFileTypeAIFF)) kUserData.writeUserData(chunk.aifChunkID(), audioFileID(), data);
}

void CombinedTaggingAifChunkWriter::writeChunk(VorelLoopBaseChunk& chunk) {
  const DataRef combined = wanted(chunk, kLoopFileTypeAIFF);
  if (!combined) return;
  // The two halves are independent. One that is absent from the combined data is skipped, not
  // removed, so a chunk of that kind already in the file is not touched here.
  if (const DataRef basc = Tags::basicTaggingDataFromCombinedAidChunkData(combined)) {
    kUserData.writeUserData(H::basicTaggingChunkID(), audioFileID(), basc);
  }
  if (const DataRef cate = Tags::categoryDataFromCombinedAidChunkData(combined)) {
    kUserData.writeUserData(H::categoriesChunkID(), audioFileID(), cate);
  }
}

void FileInfoAifChunkWriter::writeChunk(VorelLoopBaseChunk& chunk) {
  if (const DataRef data = wanted(chunk, kLoopFileTypeAIFF)) kUserData.writeAifFileInfo(audioFileID(), data);
}

void FileInfoCafChunkWriter::writeChunk(VorelLoopBaseChunk& chunk) {
  if (const DataRef data = wanted(chunk, kLoopFileTypeCAF)) kUserData.writeCafFileInfo(audioFileID(), data);
}

// The cases match the writer's, not the reader's: a UUID chunk without its UUID removes nothing,
// even if the reader found data under the CAF identifier.
void GenericCafChunkRemover::removeChunk(VorelLoopBaseChunk& chunk) {
  if (chunk.cafChunkIsUUIDChunk()) {
    if (chunk.cafChunkUUID()) kUUIDUserData.removeUUIDUserData(chunk.cafChunkUUID(), audioFileID());
  } else {
    kUserData.removeUserData(chunk.cafChunkID(), audioFileID());
  }
}

void GenericAifChunkRemover::removeChunk(VorelLoopBaseChunk& chunk) {
  kUserData.removeUserData(chunk.aifChunkID(), audioFileID());
}

// The chunk object is not consulted, as its one AIFF identifier could not name both chunks.
void CombinedTaggingAifChunkRemover::removeChunk(VorelLoopBaseChunk&) {
  kUserData.removeUserData(H::basicTaggingChunkID(), audioFileID());
  kUserData.removeUserData(H::categoriesChunkID(), audioFileID());
}

void FileInfoAifChunkRemover::removeChunk(VorelLoopBaseChunk&) {
  // Identifiers are four bytes long, so the trailing space in "(c) " is part of the name.
  for (const char* name : {"AUTH", "COMT", "(c) ", "NAME"}) kUserData.removeUserData(FourCCFromBytes(name), audioFileID());
}

void FileInfoCafChunkRemover::removeChunk(VorelLoopBaseChunk&) { kUserData.removeCafFileInfo(audioFileID()); }

}  // namespace kit::loop_chunks
