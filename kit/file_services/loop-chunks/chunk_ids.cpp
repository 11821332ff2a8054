/*
 * Maps the four-character codes of loop chunks to the 16-byte UUIDs that mark them in CAF files,
 * and back. One constant table serves both directions, so a kind gains or loses its "uuid" form by
 * its row alone. The silence UUID stands outside the table and has its own accessor. The C
 * functions at the end expose the comparison and both lookups; the reverse lookup reads the table
 * directly and so has to stay in this file.
 */
#include "kit/file_services/loop-chunks/chunk_ids.h"

#include <cstring>

#include "kit/file_access/fourcc.h"

namespace kit::loop_chunks {
namespace {

// The bytes sit inside the row, so a pointer to them stays valid as long as the constant table
// does.
struct Row {
  ChunkID id;
  std::uint8_t uuid[16];
};

// Constants of the file format, in the order the reverse mapping tries them.
constexpr Row kRows[] = {
    {FourCC("basc"), {0x29, 0x81, 0x92, 0x73, 0xB5, 0xBF, 0x4A, 0xEF, 0xB7, 0x8D, 0x62, 0xD1, 0xEF, 0x90, 0xBB, 0x2C}},
    {FourCC("trns"), {0x03, 0x52, 0x81, 0x1B, 0x9D, 0x5D, 0x42, 0xE1, 0x88, 0x2D, 0x6A, 0xF6, 0x1A, 0x6B, 0x33, 0x0C}},
    {FourCC("CHST"), {0xA7, 0xBD, 0x1B, 0x9D, 0xDC, 0x29, 0x4B, 0x64, 0xBE, 0x7E, 0x51, 0x3F, 0x68, 0x4B, 0xDD, 0x79}},
    {FourCC("CHSU"), {0xBC, 0xC5, 0x1A, 0x46, 0x42, 0x80, 0x4F, 0x5F, 0xAA, 0x43, 0x7D, 0xBD, 0xAD, 0xAC, 0x09, 0x79}},
    {FourCC("CHSV"), {0x52, 0x46, 0x1C, 0x71, 0x6A, 0x21, 0x43, 0x60, 0x87, 0xD8, 0x74, 0x93, 0xAE, 0x78, 0xFA, 0xC8}},
    {FourCC("PTCH"), {0x1F, 0xB1, 0x57, 0x3D, 0x9D, 0xAA, 0x49, 0xB1, 0xB9, 0x97, 0xB4, 0x30, 0xB7, 0x5C, 0x6B, 0x19}},
    {FourCC("genI"), {0x10, 0x3E, 0x1C, 0xD9, 0xE7, 0xDC, 0xEF, 0x4A, 0xBF, 0xC0, 0x09, 0x64, 0x32, 0x0C, 0x73, 0xD3}},
    {FourCC("StSq"), {0x18, 0xB9, 0xBF, 0xBD, 0x15, 0xB7, 0x4E, 0x54, 0x8D, 0x37, 0xD5, 0xF9, 0x27, 0xD8, 0x2A, 0xA5}},
    {FourCC("Sequ"), {0xEF, 0x01, 0x4A, 0xCE, 0xB3, 0x1A, 0x45, 0x32, 0x88, 0xC0, 0x20, 0x25, 0x5D, 0xC2, 0x2E, 0xCD}},
    {FourCC("adLD"), {0x04, 0x07, 0x20, 0x18, 0x17, 0x07, 0x20, 0x16, 0x05, 0x08, 0x19, 0x81, 0x06, 0x10, 0x19, 0x80}},
    {FourCC("geMo"), {0x26, 0xB5, 0x79, 0x0E, 0x24, 0x53, 0x46, 0x44, 0xAC, 0x4E, 0x9D, 0x33, 0xFE, 0xF4, 0xAF, 0x5C}},
};
// Kept out of the table on purpose of its identifier 0: a row for 0 would give this UUID to each
// chunk whose AIFF identifier is 0, file information included, and turn that into a "uuid" chunk.
constexpr std::uint8_t kSilenceUUID[16] = {0xCE, 0xE5, 0xB7, 0xCA, 0x83, 0xE4, 0x47, 0x2C,
                                           0x97, 0x64, 0x4C, 0xE0, 0xC3, 0x5C, 0xF0, 0x5C};

}  // namespace

ChunkID VorelLoopChunkIDHelper::silenceChunkID() { return 0; }
ChunkID VorelLoopChunkIDHelper::basicTaggingChunkID() { return FourCC("basc"); }
ChunkID VorelLoopChunkIDHelper::categoriesChunkID() { return FourCC("cate"); }
ChunkID VorelLoopChunkIDHelper::transientChunkID() { return FourCC("trns"); }
ChunkID VorelLoopChunkIDHelper::channelStrip0ChunkID() { return FourCC("CHST"); }
ChunkID VorelLoopChunkIDHelper::channelStrip1ChunkID() { return FourCC("CHSU"); }
ChunkID VorelLoopChunkIDHelper::channelStrip2ChunkID() { return FourCC("CHSV"); }
ChunkID VorelLoopChunkIDHelper::patchChunkID() { return FourCC("PTCH"); }
ChunkID VorelLoopChunkIDHelper::genInstChunkID() { return FourCC("genI"); }
ChunkID VorelLoopChunkIDHelper::evSeqChunkID() { return FourCC("Sequ"); }
ChunkID VorelLoopChunkIDHelper::genericModelChunkID() { return FourCC("geMo"); }
ChunkID VorelLoopChunkIDHelper::midiFileID() { return FourCC(".mid"); }
ChunkID VorelLoopChunkIDHelper::additionalChunkID() { return FourCC("adLD"); }
ChunkID VorelLoopChunkIDHelper::stepSeqChunkID() { return FourCC("StSq"); }
ChunkID VorelLoopChunkIDHelper::cafUUIDChunkID() { return FourCC("uuid"); }

// "uuid" is also the answer for identifiers without a UUID, such as 0 or "cate", so it does not
// prove that a UUID exists; isCafUUIDChunkForChunkID tells that.
ChunkID VorelLoopChunkIDHelper::cafBaseChunkIDForChunkID(ChunkID id) {
  return id == FourCC(".mid") ? FourCC("midi") : FourCC("uuid");
}

CafUUID VorelLoopChunkIDHelper::cafUUIDChunkIDForChunkID(ChunkID id) {
  // The row must be bound by reference: the returned pointer leads into it, and a copy would be
  // gone after the return.
  for (const Row& row : kRows) {
    if (row.id == id) return row.uuid;
  }
  return nullptr;
}

bool VorelLoopChunkIDHelper::isCafUUIDChunkForChunkID(ChunkID id) { return cafUUIDChunkIDForChunkID(id) != nullptr; }

CafUUID VorelLoopChunkIDHelper::cafSilenceUUIDChunkID() { return kSilenceUUID; }

bool VorelLoopChunkIDHelper::cafUUIDIsEqualTo(CafUUID a, CafUUID b) {
  // memcmp must not get a null pointer. With at least one null, comparing the pointers is true
  // just when both are null.
  if (!a || !b) return a == b;
  // Compares contents, so 16 bytes read from a file match the constant although the addresses
  // differ.
  return std::memcmp(a, b, 16) == 0;
}

}  // namespace kit::loop_chunks

using kit::loop_chunks::VorelLoopChunkIDHelper;

bool UUIDIsEqual(const std::uint8_t* a, const std::uint8_t* b) { return VorelLoopChunkIDHelper::cafUUIDIsEqualTo(a, b); }

const std::uint8_t* chunkIDToCafChunkUUID(std::uint32_t id) {
  return VorelLoopChunkIDHelper::cafUUIDChunkIDForChunkID(id);
}

// Gives 0 both for unknown bytes and for the silence UUID; a caller that must tell them apart
// compares with cafSilenceUUIDChunkID.
std::uint32_t cafChunkUUIDToChunkID(const std::uint8_t* uuid) {
  if (!uuid) return 0;
  for (const auto& row : kit::loop_chunks::kRows) {
    if (std::memcmp(row.uuid, uuid, 16) == 0) return row.id;
  }
  return 0;
}
