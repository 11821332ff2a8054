#pragma once
// Loop chunk identifiers and CAF UUIDs: which four-character code names each
// kind of loop metadata in AIFF files, and how CAF files carry it ("uuid"
// chunks marked by a 16-byte UUID, the MIDI file in a "midi" chunk).
//
// UUIDs are pointers to 16 constant bytes that live for the process; two calls
// for one kind give the same address. Callers never free or change them.
// Plain functions; thread-safe.
#include <cstdint>

#include "kit/export.h"

namespace kit::loop_chunks {

// A four-character code, first character most significant ("basc" is 0x62617363).
using ChunkID = std::uint32_t;
// 16 constant bytes, or null.
using CafUUID = const std::uint8_t*;

struct CW_EXPORT VorelLoopChunkIDHelper {
  static ChunkID silenceChunkID();       // 0: only in CAF files
  static ChunkID basicTaggingChunkID();  // "basc"
  static ChunkID categoriesChunkID();    // "cate": AIFF only
  static ChunkID transientChunkID();     // "trns"
  static ChunkID channelStrip0ChunkID(); // "CHST"
  static ChunkID channelStrip1ChunkID(); // "CHSU"
  static ChunkID channelStrip2ChunkID(); // "CHSV"
  static ChunkID patchChunkID();         // "PTCH"
  static ChunkID genInstChunkID();       // "genI"
  static ChunkID evSeqChunkID();         // "Sequ"
  static ChunkID genericModelChunkID();  // "geMo"
  static ChunkID midiFileID();           // ".mid"
  static ChunkID additionalChunkID();    // "adLD"
  static ChunkID stepSeqChunkID();       // "StSq"
  static ChunkID cafUUIDChunkID();       // "uuid"

  // The CAF chunk type of a kind: "midi" for ".mid", "uuid" for anything else.
  static ChunkID cafBaseChunkIDForChunkID(ChunkID id);
  // The kind's UUID; null for ".mid", "cate", the silence identifier 0 and
  // identifiers of no kind.
  static CafUUID cafUUIDChunkIDForChunkID(ChunkID id);
  // True exactly for the eleven kinds stored in "uuid" chunks.
  static bool isCafUUIDChunkForChunkID(ChunkID id);
  static CafUUID cafSilenceUUIDChunkID();
  // Two null UUIDs are equal, a null and a present one are not, two present
  // ones are equal when all 16 bytes are.
  static bool cafUUIDIsEqualTo(CafUUID a, CafUUID b);
};

}  // namespace kit::loop_chunks

extern "C" {
// The same rule as cafUUIDIsEqualTo.
CW_EXPORT bool UUIDIsEqual(const std::uint8_t* a, const std::uint8_t* b);
// The same answers (and storage) as cafUUIDChunkIDForChunkID.
CW_EXPORT const std::uint8_t* chunkIDToCafChunkUUID(std::uint32_t id);
// The identifier whose UUID equals the 16 bytes at `uuid`; 0 for none, for a
// null pointer and for the silence UUID.
CW_EXPORT std::uint32_t cafChunkUUIDToChunkID(const std::uint8_t* uuid);
}
