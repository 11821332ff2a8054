#pragma once
// CAuFileIO: a linear PCM audio file read and written through the platform's
// audio-file interface (here pcm_audio_file.h) instead of the kit's own byte
// object: open, float reads and writes, writes in the file's own sample width,
// new PCM files, and user-data chunks (index 0 of an identifier). An exported
// class for the host application; nothing else in the system calls it.
//
// Statuses: 0; -1 chunk operations without write permission or never opened,
// a failed AddChunk, WriteData without a bit depth; -2 chunk absent or empty;
// -3 chunk payload not read; -38 ReadFloat without an open file; -50 null
// buffer; -54 WriteFloat without write permission; -208 Open of a file that is
// not linear PCM; the audio-file interface's statuses pass through. No virtual
// operations, no locks: one thread at a time. Nothing throws.
#include <cstdint>
#include <memory>

#include "kit/export.h"
#include "kit/file_access/audio_format.h"
#include "kit/file_access/chunk_data.h"
#include "kit/file_access/file_ref.h"
#include "kit/file_access/os_status.h"
#include "kit/file_access/pcm_audio_file.h"

class CW_EXPORT CAuFileIO {
 public:
  CAuFileIO();
  // Copies the reference and opens it; `status` gets the result.
  CAuFileIO(OSStatus* status, const CFileRef& ref, bool writable);
  ~CAuFileIO();
  CAuFileIO(const CAuFileIO&) = delete;
  CAuFileIO& operator=(const CAuFileIO&) = delete;

  // Permission 255, file type 0, no handle, format and byte count zeroed (the
  // packet count stays).
  void Init();
  void CloseFileAndInit();
  // Forgets the handle; format, counts and permission stay.
  void Close();
  // Opens the reference, for reading and writing when `writable`. An open file
  // with the same permission is kept (0); another one is closed first.
  OSStatus Open(bool writable);
  OSStatus Open(const CFileRef& ref, bool writable);
  // File-system references do not exist here: the reference becomes invalid.
  OSStatus Open(const FSRef* ref, bool writable);

  int NumChannels() const { return static_cast<int>(mFormat.mChannelsPerFrame); }
  int BitDepth() const { return static_cast<int>(mFormat.mBitsPerChannel); }
  std::uint32_t FileType() const { return mFileType; }
  std::int32_t SampleRate() const;
  // Linear PCM: data bytes / frame bytes; otherwise packets × frames per packet.
  std::int64_t NumFrames() const;
  std::int64_t FramesToBytes(std::int64_t frames) const;
  std::int64_t BytesToFrames(std::int64_t bytes) const;
  // Whether samples differ from this host's form: for 8 bits whether the file
  // is WAVE (unsigned), otherwise whether they are big-endian.
  bool Swapped() const;

  // Reads up to *count frames from `start` as floats into `buffer` (*count ×
  // channels floats); *count becomes the frames read. On a failure the buffer
  // is zeroed and *count left.
  OSStatus ReadFloat(float* buffer, std::int64_t start, long* count);
  OSStatus WriteFloat(const float* buffer, std::int64_t start, long count);
  // `buffer` holds samples of the file's width in host form; it is converted
  // in place to the file's byte order before the write.
  OSStatus WriteData(void* buffer, std::int64_t start, long count);

  // User data of `id`, index 0, through the record (its old payload freed;
  // offsets -1). 1 found.
  int FindChunk(std::uint32_t id, CChunkData& chunk);
  int AddChunk(const CChunkData& chunk, std::uint8_t unused);
  int RemoveChunk(std::uint32_t id);
  // Carries the loop tagging chunk "basc".
  bool IsVorelLoop();

  // Creates a linear PCM file (signed integers, or floats for 32 bits;
  // big-endian unless WAVE) and opens it for writing.
  OSStatus CreateAndOpen(CFURLRef url, std::int64_t unused, int channels, int bits, int sampleRate,
                         std::uint32_t fileType, const FSRef* unusedRef);
  OSStatus CreateAndOpen(const CFileRef& ref, std::int64_t unused, int channels, int bits, int sampleRate,
                         std::uint32_t fileType, const FSRef* unusedRef);

  // A value between file and host order, in place: reversed unless WAVE.
  void ByteOrder(std::int32_t* value) const;
  void ByteOrder(std::int16_t* value) const;
  void ByteOrder(std::uint32_t* value) const;
  void ByteOrder(std::uint16_t* value) const;

  const CFileRef& Reference() const { return mRef; }
  const AudioStreamBasicDescription& DataFormat() const { return mFormat; }
  std::uint8_t Permission() const { return mPermission; }
  bool IsOpen() const { return mFile != nullptr; }

 private:
  int WidthCode() const;

  CFileRef mRef;
  std::unique_ptr<kit::pal::PcmAudioFile> mFile;
  AudioStreamBasicDescription mFormat{};
  std::uint64_t mDataByteCount = 0;
  std::uint64_t mDataPacketCount = 0;
  std::uint32_t mFileType = 0;
  std::uint8_t mPermission = 255;
};
