#pragma once
// CAudioFileIO: one open audio file whose header is parsed into an
// AudioFileInfo, read as interleaved 32-bit floats whatever its stored format,
// written from floats or raw samples, created with a fresh header and grown as
// frames are written; and the data chunks inside it.
//
// It is a CFileIO (every byte operation applies) without virtual operations.
// Reads deliver PCM straight from the file, compressed CAF packets through a
// packet decoder (audio_converter.h), anything else through a conversion
// stream (xstream.h). A file made by CreateAndOpenCommon keeps its header
// "dirty": writes may grow it, and UpdateHeader (called by Close, the
// destructor and AddChunk) writes the final header.
//
// Statuses (os_status.h): 0; 1 for "found" and "added" of the chunk
// operations; -1 no usable bit depth or compressed data; -39 end of file;
// -43 file not found; -48 file exists; -50 bad parameter; -61 write not
// permitted; -108 no memory; the chunk operations' -2 … -9 (see there); the
// byte layer's, the conversion stream's and the decoder's statuses pass
// through. Nothing throws. No locks: one thread at a time per object; several
// objects may be open on one file.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kit/export.h"
#include "kit/file_access/audio_file_info.h"
#include "kit/file_access/chunk_data.h"
#include "kit/file_access/file_io.h"
#include "kit/file_access/file_ref.h"
#include "kit/file_access/os_status.h"
#include "kit/file_access/platform_audio.h"
#include "kit/core/audio_core.h"
#include "kit/platform/value.h"

class MDOverview;
struct CAudioFileCompressedState;
namespace kit::pal {
class PcmAudioFile;
}

// Open flags beyond CFileIO's: bit 1 admits MP3 files without gapless
// information to the conversion stream.
inline constexpr unsigned kCAudioFileIOAllowMP3WithoutPriming = 0x2;

class CW_EXPORT CAudioFileIO : public CFileIO {
 public:
  // Byte reads and writes of the file stay available beside the audio forms.
  using CFileIO::Read;
  using CFileIO::Write;

  struct ContainerChkExtended;
#pragma pack(push, 1)
  // A chunk header as it stands in the file: identifier and 32-bit size. In
  // memory the identifier is canonical and the size in host order.
  struct ChkHeader {
    std::uint32_t id = 0;
    std::uint32_t size = 0;
    // Sets the size field (and for WAVE files with a 64-bit size table the
    // table's entry). -9 when the size does not fit, else 0.
    OSStatus SetSize(std::int64_t newSize, ContainerChkExtended& container);
  };
  // The first 12 bytes: container identifier, size (file length - 8), form type.
  struct ContainerChk {
    std::uint32_t id = 0;
    std::uint32_t size = 0;
    std::uint32_t formType = 0;
    // Unsigned for WAVE files, signed otherwise.
    std::int64_t Size() const;
    // min(n, 0xFFFFFFFF) for WAVE, min(n, 0x7FFFFFFF) otherwise.
    void SetSize(std::int64_t n);
    // Between canonical and file form; its own inverse.
    void ByteOrder();
    bool IsWAVE() const;
  };
  struct DS64Entry {
    std::uint32_t id;
    std::uint64_t size;
  };
  // The container header, the header of the chunk at offset 12 and, when that
  // chunk is "ds64" (RF64, BW64) or "JUNK" (other WAVE files), up to 64 bytes
  // of its body: the 64-bit size table.
  struct ContainerChkExtended {
    ContainerChk container;
    ChkHeader first;
    std::uint64_t riffSize = 0;
    std::uint64_t dataSize = 0;
    std::uint64_t sampleCount = 0;
    std::uint32_t tableLength = 0;
    DS64Entry table[3] = {};

    bool HasSizeTable() const;
    // Table entries that may be used: at most 3, as far as the first chunk's
    // size leaves room for.
    int UsableTableSlots() const;
    // The container size, 64-bit when the table holds it.
    std::int64_t RealContainerSize() const;
    // Sets the container size and switches RIFF/JUNK and RF64/ds64 at 4 GiB.
    OSStatus SetSize(std::int64_t n);
    void ByteOrder();
    // Bytes of the header in the file: 20 + min(first size, 64) with a
    // table, 12 otherwise.
    std::int64_t FileBytes() const;
  };
#pragma pack(pop)

  // Closed: no descriptor, members cleared.
  CAudioFileIO();
  // With flag bit 0 set and a path that is missing, unresolvable or a folder,
  // stays closed and creates nothing; otherwise Open.
  CAudioFileIO(const CFileRef& ref, unsigned int flags);
  ~CAudioFileIO();
  CAudioFileIO(const CAudioFileIO&) = delete;
  CAudioFileIO& operator=(const CAudioFileIO&) = delete;

  // Closes what was open, opens (CFileIO flags: bit 0 read-write, 0x8000
  // memory-backed) and parses the header, also when the open failed (the info
  // then describes no usable file). A read-write open whose path is not a
  // regular file afterwards closes again with -43.
  OSStatus Open(const CFileRef& ref, unsigned int flags);
  // UpdateHeader, then releases the stream, the decoder and the file.
  OSStatus Close();
  // Writes the final header of a created file (once; no-op otherwise).
  void UpdateHeader();

  // The uniform type identifier names audio this class reads: not Sound
  // Designer II, not FLAC.
  static bool IsSupportedFileType(std::string_view typeIdentifier);

  // A 32-bit value between file order and host order, in place: swapped
  // unless the file is WAVE.
  void ByteOrder(std::int32_t* value) const;
  void ByteOrder(std::uint32_t* value) const;

  // Creates a new audio file of `fileType` ('WAVE', 'AIFF', 'caff') with room
  // for `frames` frames reserved, writes its header and opens it read-write
  // with no frames yet. Channels 0 take the bus format's count; 32 bits means
  // floats. -48 when the path exists, -50 for a bus format without channels,
  // negative channels or a type without header; a failed reservation deletes
  // the file and its companions.
  OSStatus CreateAndOpenCommon(const CFileRef& ref, long frames, TAudioBusFormat busFormat, int channels, int bits,
                               long sampleRate, unsigned int fileType, bool useBusFormat);
  OSStatus CreateAndOpen(const CFileRef& ref, long frames, TAudioBusFormat busFormat, int bits, long sampleRate,
                         unsigned int fileType);
  OSStatus CreateAndOpenMultiChannelFile(const CFileRef& ref, long frames, long channels, int bits, long sampleRate,
                                         unsigned int fileType);
  // Rewrites the header for `frames` and sets the file length to match; the
  // parsed frame count stays.
  OSStatus SetNumFrames(long frames);

  // Reads up to *count frames from `start` as interleaved floats into
  // `buffer`, which holds *count × channels floats; *count becomes the frames
  // delivered. A read that runs past the end answers -39 with the frames it
  // got, and the rest of the requested part of the buffer holds silence.
  OSStatus Read(float* buffer, long start, long* count);
  OSStatus Read(float* buffer, long start, long count);
  // Reads floats and converts them to integer samples of `bits` (8 to 32)
  // into `buffer` (frames × channels × bits / 8 bytes), byte-swapped when asked.
  OSStatus ReadInt(char* buffer, long start, long frames, int bits, bool swap);
  // Decodes compressed CAF audio into integer samples of the sample-format
  // code (code / 8 bytes each) at the start of `buffer`. Contiguous calls
  // continue the decoder; any other start resets it.
  OSStatus ReadCompressed(float* buffer, long start, long& count);

  // Mono mix of channels 0 and 1 (each × 0.5; a mono file as it is) of `count`
  // frames from `start` (0, or past the end: to the end) in a new[] array the
  // caller releases; `frames` gets its length. Null at or past the end.
  float* CreateMonoBuffer(long long& frames, long long start, long long count);
  // Mono mix of all channels (each × 1 / channels) into the caller's buffer,
  // which holds `capacity` × channels floats (all zeroed first). Reads at most
  // `capacity` frames; returns the frames read, 0 at or past the end.
  long long CreateMonoBuffer(float* buffer, long long capacity, long long start, long long count);

  // Writes float frames in the stored sample format. Beyond the frame count
  // only while the header is dirty (the count grows), else -61; -61 for
  // compressed files.
  OSStatus Write(const float* buffer, long start, long frames);
  // Writes samples already in the stored width; they are swapped in place to
  // file order unless `inFileOrder`.
  OSStatus WriteData(const void* samples, long start, long frames, bool inFileOrder);

  // The waveform overview of the whole file (8 + 2 × ceil(frames / 256)
  // bytes); the caller owns the block. Null on a read failure or no frames.
  CWMem* CreateOverview();

  // ---- Chunks ----------------------------------------------------------------------

  // The container kind: 'AIFF' (AIFF, AIFC), 'WAVE' (RIFF, RF64, BW64),
  // 'REX2', or 0.
  std::uint32_t IsChunkBased();
  // -3 when the header cannot be read.
  OSStatus ReadExtendedFileHeader(ContainerChkExtended& header);
  // The offset of the chunk after `current` (at `offset`), its header in
  // `next`; offset 0 starts the walk. The file length ends it.
  std::int64_t NextChunkHeader(std::int64_t offset, const ChkHeader& current, ChkHeader& next, OSStatus& status,
                               const ContainerChkExtended& header);

  // The chunk with `id`: the last one in AIFF, WAVE and REX2 files, the first
  // one in CAF files. 1 found, 0 absent; -1 not open, -2 no chunk file, -3 bad
  // header, -5 payload not read, -50 a missing out-parameter. The payload
  // (optional, new[]) belongs to the caller.
  int FindChunk(std::uint32_t id, char** payload, long* size, long long* chunkOffset, long long* nextOffset);
  // The same into a record (its old payload released first). Identifier 0
  // leaves the offsets of the file's last chunk and answers 0.
  int FindChunk(std::uint32_t id, CChunkData& chunk);
  // The payload; nothing when absent, empty or on a failure.
  std::optional<kit::Data> FindChunk(std::uint32_t id);
  // Appends a chunk, first removing every chunk with `id` when `replace`.
  // 1 added; 0 the file holds no chunks; -6 not writable; -7 the old chunk not
  // removed; -2, -3, -4, -5, -8, -9 (too large for its size field, nothing
  // written), -39.
  int AddChunk(std::uint32_t id, const void* payload, long size, bool replace);
  int AddChunk(const CChunkData& chunk, bool replace);
  int AddChunk(std::uint32_t id, const kit::Data& payload, bool replace);
  // Removes every chunk with `id` (CAF: one per call). Chunks before the audio
  // data are renamed "free" instead, except "free" chunks themselves. 0 or a
  // negative status.
  int RemoveChunk(std::uint32_t id);

  // Where a chunk lies: its header at `offset`, `size` payload bytes at
  // `payload`, the next chunk at `next` (past a pad byte).
  struct ChunkLocation {
    std::uint32_t id = 0;
    std::int64_t offset = 0;
    std::int64_t size = 0;
    std::int64_t next = 0;
    std::int64_t payload = 0;
  };
  // Every chunk in file order, as the find operations walk them. 0 or the
  // status of FindChunk.
  int ListChunks(std::vector<ChunkLocation>& chunks);
  // Cuts one chunk out of the file (the tail moves down, the container size
  // follows). 0 or a negative status.
  int CutChunk(const ChunkLocation& chunk);

  // CAF user-data "uuid" chunks, through the platform audio-file object
  // (pcm_audio_file.h): each begins with a 16-byte UUID.
  // Opens `ref` for reading and writing, runs `block` with it when it opened, closes.
  static void PerformAudioFileOperations(const CFileRef& ref, const std::function<void(kit::pal::PcmAudioFile*)>& block);
  // Calls `block` for each "uuid" entry in file order with its UUID, its bytes
  // (the block's to keep or drop), their size and 0; `stop` ends the walk.
  using UUIDChunkBlock = std::function<void(const std::array<std::uint8_t, 16>& uuid,
                                            std::unique_ptr<std::uint8_t[]> bytes, std::uint32_t size, int,
                                            bool& stop)>;
  static void ForAllUUIDChunksPerformBlock(kit::pal::PcmAudioFile* file, const UUIDChunkBlock& block);
  // Replaces the entries with this UUID by `bytes` (which begin with it); the
  // status of storing them.
  static OSStatus AddCAFChunkToUUIDChunk(kit::pal::PcmAudioFile* file, const std::uint8_t* uuid, std::uint32_t size,
                                         const void* bytes);
  // Removes every entry with this UUID (none for a null UUID); 0.
  static OSStatus RemoveCAFChunkFromUUIDChunk(kit::pal::PcmAudioFile* file, const std::uint8_t* uuid);
  // The first entry with this UUID: its size and a new[] copy the caller
  // releases; 0, or -1 when none has it.
  static OSStatus FindCAFChunkInUUIDChunk(kit::pal::PcmAudioFile* file, const std::uint8_t* uuid, std::uint32_t* size,
                                          std::uint8_t** bytes);

  // Rewrites the transient list of the "trns" chunk; false when it is missing
  // or short.
  bool ReplaceVorelLoopTransients(const std::int64_t* positions, long count);
  // Payloads the header parse located.
  std::optional<kit::Data> ChannelStripSettingChunkData();
  std::optional<kit::Data> ChannelStripPatchChunkData();
  std::optional<kit::Data> GenInstChunkData();

  // The parsed header; callers read its fields directly.
  AudioFileInfo mInfo{};
  // Stored integer bit depth (8, 16, 24, 32), or -32 for float samples.
  std::int32_t SampleFormatCode() const { return mSampleFormat; }
  // An accumulator that Write and WriteData feed (not owned; null for none).
  void SetOverview(MDOverview* overview) { mOverview = overview; }
  bool IsHeaderDirty() const { return mHeaderDirty != 0; }
  // Decoder resets since the first compressed read (a seek costs one).
  std::uint64_t CompressedResetCount() const;

 private:
  friend struct CAudioFileCompressedState;
  void Clear();
  void ForgetCompressedState();
  bool IsWritable() const;
  std::int64_t FileLength();
  // Frames a PCM read may take from `start` (data end).
  OSStatus ReadStream(float* buffer, long start, long n, long* count);
  int WalkChunks(const std::function<bool(const ChunkLocation&)>& visit);
  int FindChunkWalk(std::uint32_t id, bool wantPayload, CChunkData& out);
  // The data chunk's size field for a container that switched between RIFF
  // and RF64: where it is and what it must say. False when there is none.
  bool DataSizeFieldAfterSwitch(ContainerChkExtended& header, std::int64_t& at, std::uint32_t& value);
  OSStatus CheckWrite(const void* samples, long start, long frames, int& bytes, bool& grows) const;
  void FeedOverview(const void* samples, long start, long frames, bool isFloatInput);

  ExtAudioFileRef mStream = nullptr;
  std::int32_t mSampleFormat = 0;
  MDOverview* mOverview = nullptr;
  std::uint8_t mHeaderDirty = 0;
  std::uint8_t mUseBusFormat = 0;
  std::unique_ptr<CAudioFileCompressedState> mCompressed;
};
