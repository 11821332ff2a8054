#pragma once
// Audio file headers, writing side: complete headers for new CAF, WAVE (RIFF or
// RF64) and AIFF/AIFC files, the in-place update of an existing header's sizes,
// channel count and rate, the size limits of each container, and the platform
// channel layout of a bus format.
//
// Bit depth -32 is the kit's code for 32-bit floats and is written as 32; in
// every container 32 bits means floating point. Data bytes are frames ×
// channels × bytes per sample, plus one pad byte in WAVE and AIFF when odd.
// Thread-safe (UpdateAudioFileHeader: not on the same file from two threads).
#include <cstdint>

#include "kit/export.h"
#include "kit/file_access/audio_file_info.h"
#include "kit/file_access/audio_format.h"
#include "kit/file_access/file_ref.h"
#include "kit/core/audio_core.h"

// Writes the header for `fileType` ('caff', 'WAVE' or 'AIFF') into `buffer`
// (null: only the size) and returns its size: 4096 for CAF, 116 for WAVE with
// bus formats up to 2 and 140 (extensible) above, 512 for AIFF (AIFC for 32
// bits). With `useDefaultBus`, a bus format outside 1 to 15 becomes the default
// for the channel count. Another type returns 0 and zeroes 4096 bytes of a
// given buffer.
CW_EXPORT long BuildAudioFileHeader(void* buffer, unsigned int fileType, long frames, long sampleRate, int channels,
                                    int bits, TAudioBusFormat busFormat, bool useDefaultBus);
// An uncompressed AIFC header ('NONE', "not compressed"); returns 512.
CW_EXPORT long BuildAIFCFileHeader(void* buffer, long frames, long sampleRate, int channels, int bits,
                                   TAudioBusFormat busFormat);
// Grows the data of an existing WAVE, AIFF or CAF header by `sizeChange`
// bytes and sets the channel count and rate (0 keeps them), in place; then
// fills `info` from the file. A file that does not exist or cannot be opened
// for writing is left alone (and `info` zeroed).
CW_EXPORT void UpdateAudioFileHeader(const CFileRef& ref, long long sizeChange, int channels, long sampleRate,
                                     AudioFileInfo* info);
// Largest file in bytes for the type.
CW_EXPORT long long MaxAudioFileSize(unsigned int fileType, bool allowRF64);
// Fills the platform layout of a bus format (tag and bitmap); above 15 it stays
// zeroed.
CW_EXPORT void BuildAudioChannelLayoutForFormat(AudioChannelLayout* layout, TAudioBusFormat busFormat);

extern "C" {
// Largest frame count for a file type, bit depth and bus format; 0 when the
// frame size is not positive.
CW_EXPORT long MaxNumberOfFramesInAudioFile(unsigned int fileType, int bits, TAudioBusFormat busFormat);
}
