#pragma once
// Data chunks: the record through which a chunk's payload travels, and the
// companion-data functions that store, read and remove one for any audio file.
//
// A chunk lives inside the audio file when the file can hold chunks (AIFF,
// AIFC, WAVE, RF64, BW64, REX2, CAF), otherwise in the companion metadata file
// beside it (the same name with the extension "mamd", a header-only mono
// AIFF). A legacy sidecar (the same name with the caller's extension, holding
// the bare payload) is read first when present and rewritten when it already
// exists, never created anew.
//
// Plain calls on the caller's thread; each opens what it needs and closes it
// again. Nothing throws.
#include <cstdint>

#include "kit/export.h"
#include "kit/file_access/file_ref.h"
#include "kit/file_access/os_status.h"

#pragma pack(push, 1)
// One chunk: payload, size, identifier (canonical: the four characters read as
// a big-endian number) and where it sits in its file. Packed, because the
// analysis framework shares it field by field. No destructor: the payload is
// allocated with new[] by whoever fills the record and released by its holder
// (ReleaseData).
struct CChunkData {
  char* data = nullptr;
  std::int64_t size = 0;
  std::uint32_t id = 0;
  std::int64_t chunkOffset = 0;  // file offset of the chunk's header; -1 unknown
  std::int64_t nextOffset = 0;   // just past the chunk (and its pad byte); -1 unknown

  // Frees the payload and clears size and offsets; the identifier stays.
  void ReleaseData() {
    delete[] data;
    data = nullptr;
    size = 0;
    chunkOffset = 0;
    nextOffset = 0;
  }
};
#pragma pack(pop)
static_assert(sizeof(CChunkData) == 36);

// Converts a payload in place between host order and the order it is stored
// in: direction 0 before storing, 1 after reading.
using CFileUtilByteOrderCallback = void (*)(void* payload, long size, unsigned char direction);

// Stores `chunk`'s payload under its identifier: first removes the data from
// every place, then adds it to the audio file itself or to its companion file.
// Flag bit 0 keeps new data out of loop files (transients and a beat count in
// the header): the old data is still removed and the result is 0. `callback`
// (may be null) converts a copy of the payload before it is stored.
// 0; -43 for a missing audio file or a folder; -36 when the chunk could not be
// added (or the companion could not be made); the status of re-creating the
// legacy sidecar when the chunk went to the companion.
CW_EXPORT OSStatus CFileUtilAddData(const CFileRef& audioFile, const CChunkData& chunk, const char* sidecarExtension,
                                    long flags, CFileUtilByteOrderCallback callback);
// Reads the payload stored under `chunk.id`: the legacy sidecar (an empty one
// is deleted and skipped), then the companion file, then the audio file.
// `chunk`'s old payload is released first; the new one (new[]) belongs to the
// caller. 0 found, -1 found nowhere, -43 for a missing audio file or a folder.
CW_EXPORT OSStatus CFileUtilReadData(const CFileRef& audioFile, CChunkData& chunk, const char* sidecarExtension,
                                     CFileUtilByteOrderCallback callback);
// Deletes the legacy sidecar and removes every chunk with `chunk.id` from the
// companion file (which stays, also when empty) and from the audio file. The
// status of the audio file's removal, else of the sidecar's deletion.
CW_EXPORT OSStatus CFileUtilRemoveData(const CFileRef& audioFile, const CChunkData& chunk,
                                       const char* sidecarExtension);
