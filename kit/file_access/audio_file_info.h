#pragma once
// Audio file information: what a file holds, parsed from its header into one
// fixed record, optionally with one kind of metadata copied into a buffer of
// the caller's.
//
// GetAudioFileInfo recognises the container from the first sixteen bytes; the
// kit's own walkers read WAVE (RF64, BW64), AIFF/AIFC and CAF; every other
// format goes to the platform decoder through a conversion stream, whose
// answers are kept in a process-wide cache by file and modification date
// (guarded by a mutex, so parses may run on any threads). No size read from a
// file is trusted: a truncated or lying header ends the parse with a status,
// never with a read outside the file or the caller's buffer.
//
// Statuses: 0; -50 when the parse failed (`status` then says -1, or -2 for a
// WAVE sample format that is not supported); 'fmt?' for more than
// kMaxAudioChannels channels and 'dta!' for a compressed CAF whose packet
// table declares more frames than its packets can hold (`status` -1, with no
// channels, frames or bit depth left in the record, so nothing is read or
// allocated for them); the open error of the reference forms. A file that is
// not open parses as the defaults with `busFormat` 1.
#include <cstdint>
#include <string>
#include <vector>

#include "kit/export.h"
#include "kit/file_access/file_io.h"
#include "kit/file_access/file_ref.h"
#include "kit/file_access/os_status.h"

// The most channels a file may declare: what the platform decoders read
// (libsndfile's limit; the containers' fields allow up to 2^32 - 1).
inline constexpr std::int32_t kMaxAudioChannels = 1024;

// Flags of a parse (the word CAudioFileIO::Open takes).
inline constexpr unsigned kAudioFileInfoReadWrite = 0x1;      // ignored here
inline constexpr unsigned kAudioFileInfoAllowMP3WithoutPriming = 0x2;
inline constexpr unsigned kAudioFileInfoKeepBeatCount = 0x8;  // even without transients

struct AudioFileInfo {
  std::uint32_t fileType;         // 'WAVE', 'AIFF', 'caff', 'REX2', 'QtA ', 'MooV', 'M4A ', 'foa ', or the platform's
  std::uint32_t compressionType;  // AIFF code ('NONE' → 0), WAVE format tag, CAF format code, 'COMP'
  std::uint32_t reserved1;
  std::int64_t sampleRate;  // whole Hz
  std::uint8_t bitsPerSample;
  std::int32_t numChannels;
  std::uint8_t needsSwap;  // stored samples need a byte swap (8-bit WAVE: are unsigned)
  std::uint8_t isFloat;
  std::int64_t dataOffset;  // first sample's byte; 0 for platform-decoded files
  std::int64_t numFrames;
  std::int64_t fileSize;  // bytes; platform-decoded files: bytes of the decoded samples
  std::uint32_t isCompressed;
  std::uint8_t isLossless;
  std::uint8_t isAssetStream;
  std::uint8_t isPlatformDecoded;
  std::int32_t isREX;
  std::int8_t busFormat;         // TAudioBusFormat; 0 none
  std::int32_t channelIDs[16];   // kit channel identifiers; 17 unknown
  std::int64_t regionStart, regionLength;  // frames
  std::int64_t timeStamp;                  // timeline position of the first frame, frames
  std::uint8_t hasLoop;
  std::int64_t loopStart, loopLength;  // frames
  std::uint8_t hasInstrument;
  std::int8_t rootNote;  // MIDI; 0 none
  std::int16_t keyType;  // 1 minor, 2 major, 3 neither, 4 both, 0 none
  std::uint8_t unityNote;  // 255 none
  std::int8_t detune;      // cents
  std::uint8_t lowNote, highNote, lowVelocity, highVelocity;
  std::int16_t gain;  // dB
  std::int64_t numTransients;  // capacity on entry, count on return
  float beatCount;             // eighth notes; 0 unknown
  std::uint8_t isOneShot;
  std::uint8_t isMinor;
  std::int64_t midiDataOffset, midiDataSize;
  std::int64_t genIOffset, genISize;
  std::int64_t stSqOffset, stSqSize;
  std::int64_t sequOffset, sequSize;
  std::int64_t geMoOffset, geMoSize;
  std::int64_t chtrOffset, chtrSize;
  std::int64_t chsOffset, chsSize;
  std::uint32_t chsVersion;  // 'CHST', 'CHSU' or 'CHSV'
  std::int64_t ptchOffset, ptchSize;
  std::int64_t annoOffset, annoSize;
  std::int64_t numPacketOffsets;
  std::int64_t framesPerPacket;
  std::int32_t primingFrames, remainderFrames;
  std::int64_t magicCookieSize;
  std::int64_t axmlOffset, axmlSize;
  std::int64_t bxmlOffset, bxmlSize;
  std::int16_t bxmlCompression;
  std::int64_t ixmlOffset, ixmlSize;
  std::int64_t reserved2[3];
  std::int64_t reservedDataSize;
  std::int64_t dbmdOffset, dbmdSize;
  std::int32_t timeSigNumerator, timeSigDenominator;  // 0 unknown
  double tempo;                                        // BPM; 0 unknown
  std::int64_t numTempoMarkers, numMarkers, numRegions;
  std::int64_t reserved3;
  std::int32_t status;  // 0; -1 failed parse; -2 unsupported WAVE sample format

  // A loop's tempo from its beat count (eighth notes): BPM × 10000, truncated;
  // 0 without frames.
  CW_EXPORT long VorelLoopTempo() const;
};

// The one optional output of a parse. The byte count sets the capacity; the
// parse never writes past it. List counts: WAVE and AIFF count every marker,
// tempo marker and region they find (the buffer holds the first ones, so a
// count may exceed the capacity); CAF and the transient and packet lists
// count what they stored.
enum eGetDataType : int {
  eGetNone = 0,
  eGetTransients = 1,         // i64 frame positions → numTransients = bytes / 8
  eGetMIDIData = 2,           // MIDI chunk payload → midiDataSize
  eGetSequData = 3,           // "Sequ" → sequSize
  eGetChsData = 4,            // "CHST"/"CHSU"/"CHSV" → chsSize
  eGetPtchData = 5,           // "PTCH" → ptchSize
  eGetMagicCookie = 6,        // CAF magic cookie → magicCookieSize
  eGetPacketOffsets = 7,      // i32 running packet offsets → numPacketOffsets = bytes / 4
  eGetAnnotation = 9,         // "ANNO" → annoSize
  eGetChtrData = 10,          // "CHTR" → chtrSize
  eGetMarkers = 11,           // AudioFileMarker → numMarkers = bytes / 264
  eGetTempoMarkers = 12,      // AudioFileTempoMarker → numTempoMarkers = bytes / 16
  eGetRegions = 13,           // AudioFileRegion → numRegions = bytes / 296
  eGetStSqData = 14,          // "StSq" → stSqSize
  eGetChannelAllocation = 15, // a ChannelAllocation object (the byte count is ignored)
  eGetAXML = 16,              // "axml" → axmlSize
  eGetBXML = 17,              // "bxml" text → bxmlSize
  eGetReserved18 = 18,        // accepted, filled by no container → reservedDataSize
  eGetIXML = 19,              // "iXML" → ixmlSize
  eGetDBMD = 20,              // "dbmd" → dbmdSize
  eGetGeMoData = 21,          // "geMo" → geMoSize
};

struct AudioFileMarker {
  std::int64_t position;  // frames
  char name[256];         // NUL-terminated
};
static_assert(sizeof(AudioFileMarker) == 264);

struct AudioFileTempoMarker {
  std::int64_t position;  // frames
  double tempo;           // BPM
};
static_assert(sizeof(AudioFileTempoMarker) == 16);

struct AudioFileRegion {
  std::int64_t start, length;  // frames
  std::int64_t syncOffset;     // from the start; 0 none
  std::int64_t timeStamp;
  std::int64_t referenceTimeStamp;
  char name[256];  // NUL-terminated
};
static_assert(sizeof(AudioFileRegion) == 296);

// ADM channel allocation of a WAVE "chna" chunk; the parse appends tracks.
struct ChannelAllocationTrack {
  std::uint16_t trackIndex;
  std::string audioTrackUID;    // 12 characters
  std::string trackFormatRef;   // 14 characters
  std::string packFormatRef;    // 11 characters
};
struct ChannelAllocation {
  std::uint16_t trackCount = 0;
  std::uint16_t uidCount = 0;
  std::vector<ChannelAllocationTrack> tracks;
};

// Parses the open `file` into `info`. `buffer` and `bytes` are the output of
// `type` (see eGetDataType; eGetChannelAllocation takes a ChannelAllocation*).
CW_EXPORT OSStatus GetAudioFileInfo(CFileIO* file, unsigned int flags, AudioFileInfo* info, void* buffer, long bytes,
                                    eGetDataType type);
// Opens `ref` read-only, parses with flags 0, closes.
CW_EXPORT OSStatus GetAudioFileInfo(const CFileRef& ref, AudioFileInfo* info, void* buffer, long bytes,
                                    eGetDataType type);
CW_EXPORT OSStatus GetAudioFileInfo(const CFileRef& ref, unsigned int flags, AudioFileInfo* info, void* buffer,
                                    long bytes, eGetDataType type);

// Whether data of this file type, depth and compression needs a byte swap on
// this host (for 8-bit WAVE: is unsigned).
CW_EXPORT bool AudioFileDataNeedsSwap(unsigned int fileType, int bits, unsigned int compressionType);

// Kit channel identifiers and the platform's channel bits (exact inverses;
// 17 and any other bit are unknown).
CW_EXPORT std::uint32_t ChannelIDToChannelBit(int id);
CW_EXPORT int ChannelBitToChannelID(std::uint32_t bit);
// The platform bitmap of a bus format's channels.
CW_EXPORT std::uint32_t ChannelBitmapForBusFormat(int format);
// The default bus format for 1 to 16 channels (0 for none).
CW_EXPORT int DefaultBusFormatForChannelCount(int channels);
// Writes the identifiers of `bitmap`'s set bits (lowest first, up to 16; 17
// fills up to `channels`) into `channelIDs` and answers the bus format whose
// set equals theirs (0 when none).
CW_EXPORT int MatchChannelBitmapToBusFormat(std::uint32_t bitmap, int channels, std::int32_t* channelIDs);
