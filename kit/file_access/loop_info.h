#pragma once
// Transients and loop information: the transient list of CAF loop files, the
// transient list of any audio file from wherever it is stored, and the beat
// count of a loop that has none.
//
// A stored transient data block (the payload of a chunk 'KDBM', or the whole
// of a companion ".mlb" file) is big-endian: a 1024-byte header, then 36-byte
// records beginning with the frame position (i64) and the strength (f32).
//
// Plain calls on the caller's thread; each opens and closes what it touches.
// Nothing throws.
#include <cstdint>

#include "kit/export.h"
#include "kit/file_access/audio_file_info.h"
#include "kit/file_access/file_ref.h"
#include "kit/file_access/transients.h"

// Writes `positions` (frames) as the transient list of a CAF file, replacing
// an earlier list; other files, missing paths and folders stay as they are.
CW_EXPORT void WriteCAFTransientChunk(const CFileRef& file, const long* positions, long count);
// Fills `list` (emptied first): the header's transient list (strength and
// second weight 0.000001), else a transient data block from the ".mlb" file
// (an empty one is deleted), the ".mamd" companion or the file's own chunk.
// True when the list holds a transient; false for a null list or a path that
// does not exist.
CW_EXPORT bool LoadTransientsFromFilePath(CTransients* list, const char* path);
// A beat count (eighth notes) for a loop of 240/140 s to 60 s without one:
// 8 × `beats` eighths, doubled or halved until the tempo lies in 70 … 140.5.
// 0 for a file with a beat count, a one-shot, a length outside that range, or
// `beats` below 1. The third argument is not used.
CW_EXPORT float CalculateBeatCountForFile(const AudioFileInfo* info, int beats, int unused);
