/*
 * Reads and writes linear PCM samples through a platform audio-file handle, converting between the
 * file's sample width and floats and giving access to user-data chunks by identifier. Opening
 * obtains the handle and then caches the format, counts and file type; the conversions, offsets
 * and byte-order decisions use those cached fields rather than asking the file again. The handle
 * and the permission together decide what is allowed: 255 marks an object without an opened or
 * created file, and float writes and chunk changes need the read-write value. Creating a file
 * fills the same format fields from its arguments instead of querying them.
 */
#include "kit/file_access/au_file_io.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "kit/file_access/platform_audio.h"
#include "kit/core/audio_core.h"

namespace {

// The one container type whose samples and header values count as little-endian here; other types
// are handled as big-endian.
constexpr std::uint32_t kWAVE = FourCC("WAVE");

}  // namespace

CAuFileIO::CAuFileIO() { Init(); }

// A failed open is reported through `status` alone, which may be null. The reference is kept, so
// Open(bool) can be tried again later.
CAuFileIO::CAuFileIO(OSStatus* status, const CFileRef& ref, bool writable) {
  Init();
  mRef = ref;
  const OSStatus opened = Open(writable);
  if (status) *status = opened;
}

CAuFileIO::~CAuFileIO() { CloseFileAndInit(); }

void CAuFileIO::Init() {
  mPermission = 255;
  mFileType = 0;
  mFile.reset();
  mFormat = AudioStreamBasicDescription{};
  mDataByteCount = 0;
}

void CAuFileIO::CloseFileAndInit() {
  // Close must come first: Init also drops the handle, but without calling close() on it.
  Close();
  Init();
}

void CAuFileIO::Close() {
  if (mFile) mFile->close();
  mFile.reset();
}

OSStatus CAuFileIO::Open(bool writable) {
  const std::uint8_t wanted = writable ? kAudioFileReadWritePermission : kAudioFileReadPermission;
  // Both conditions matter. The permission is recorded before the open is attempted, so after a
  // failed open it can match while there is still no handle, and the open must be tried again.
  if (mFile && mPermission == wanted) return kCWNoErr;
  if (mFile) {
    Close();
    mFormat = AudioStreamBasicDescription{};
    mDataByteCount = 0;
  }
  mPermission = wanted;
  const char* path = mRef.IsValid() ? mRef.GetPath() : nullptr;
  if (!path) return kCWParamErr;
  const OSStatus opened = kit::pal::PcmAudioFile::open(path, static_cast<std::int8_t>(wanted), mFile);
  if (opened != kCWNoErr) return opened;

  // The size goes to each query by address, so it is set again to the size of the field about to
  // be filled. The first failing query skips the rest, and its status is the one returned.
  std::uint32_t size = sizeof mFormat;
  OSStatus status = mFile->get_property(kAudioFilePropertyDataFormat, &size, &mFormat);
  if (status == kCWNoErr && mFormat.mFormatID != FourCC("lpcm")) status = kCWNotLinearPCM;
  if (status == kCWNoErr) {
    size = sizeof mDataByteCount;
    status = mFile->get_property(kAudioFilePropertyAudioDataByteCount, &size, &mDataByteCount);
  }
  if (status == kCWNoErr) {
    size = sizeof mFileType;
    status = mFile->get_property(kAudioFilePropertyFileFormat, &size, &mFileType);
  }
  if (status == kCWNoErr) {
    size = sizeof mDataPacketCount;
    status = mFile->get_property(kAudioFilePropertyAudioDataPacketCount, &size, &mDataPacketCount);
  }
  // No half-described file stays open: a failed query or a format other than linear PCM brings
  // back permission 255 and a zeroed format. The reference survives.
  if (status != kCWNoErr) CloseFileAndInit();
  return status;
}

OSStatus CAuFileIO::Open(const CFileRef& ref, bool writable) {
  const CFileRef target(ref);  // `ref` may be our own member
  CloseFileAndInit();
  if (&ref != &mRef) mRef = target;
  return Open(writable);
}

OSStatus CAuFileIO::Open(const FSRef*, bool writable) {
  CloseFileAndInit();
  mRef.Invalidate();
  // With the reference invalid there is no path, so this returns kCWParamErr after the previous
  // file has been closed.
  return Open(writable);
}

std::int32_t CAuFileIO::SampleRate() const {
  const double rate = mFormat.mSampleRate;
  // Converting an out-of-range double to an integer is undefined, so the range is tested first.
  // NaN fails both comparisons and gives 0 as well.
  return rate >= 0 && rate < 2147483648.0 ? static_cast<std::int32_t>(rate) : 0;
}

std::int64_t CAuFileIO::NumFrames() const {
  if (mFormat.mFormatID == FourCC("lpcm")) return BytesToFrames(static_cast<std::int64_t>(mDataByteCount));
  // After Init the packet count may be left from an earlier file, but the zeroed frames per packet
  // makes the result 0.
  return std::int64_t{static_cast<std::uint32_t>(mDataPacketCount)} * mFormat.mFramesPerPacket;
}

std::int64_t CAuFileIO::FramesToBytes(std::int64_t frames) const {
  return frames * mFormat.mChannelsPerFrame * (mFormat.mBitsPerChannel / 8);
}

std::int64_t CAuFileIO::BytesToFrames(std::int64_t bytes) const {
  const std::int64_t frameBytes = std::int64_t{mFormat.mChannelsPerFrame} * mFormat.mBitsPerChannel / 8;
  // The frame size is 0 until a format is known, so the guard prevents a division by zero. For
  // 16-bit stereo it is 4, and 2000 bytes give 500 frames.
  return frameBytes > 0 ? bytes / frameBytes : 0;
}

bool CAuFileIO::Swapped() const {
  if (mFormat.mBitsPerChannel == 8) return mFileType == kWAVE;
  return (mFormat.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0;
}

// Encodes width and kind in one number for the converter lookup: 24-bit integers give 3, 32-bit
// floats give -4.
int CAuFileIO::WidthCode() const {
  const int bytes = static_cast<int>(mFormat.mBitsPerChannel / 8);
  return (mFormat.mFormatFlags & kAudioFormatFlagIsFloat) ? -bytes : bytes;
}

OSStatus CAuFileIO::ReadFloat(float* buffer, std::int64_t start, long* count) {
  // No file: nothing to read, and nothing to wait for.
  if (!mFile) return kCWNotOpenForWriting;
  if (!buffer || !count || *count < 0) return kCWParamErr;
  const std::uint64_t samples = static_cast<std::uint64_t>(*count) * mFormat.mChannelsPerFrame;
  // The limit is the capacity of the float buffer, not the size of the file data: 1000 stereo
  // frames allow 8000 bytes, while 24-bit samples fill only 6000. The packet count is what limits
  // such a read.
  std::uint32_t bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(samples * 4, UINT32_MAX));
  std::uint32_t packets = static_cast<std::uint32_t>(std::min<long>(*count, UINT32_MAX));
  const OSStatus status = mFile->read_packets(true, &bytes, start, &packets, buffer);
  const TConvertNToFloat convert = GetConvertNToFloat(WidthCode(), Swapped());
  if (status != kCWNoErr || !convert) {
    std::fill(buffer, buffer + samples, 0.0f);
    return status != kCWNoErr ? status : kCWParamErr;
  }
  *count = static_cast<long>(packets);
  // The raw samples sit at the front of the caller's buffer and are converted in place, so the
  // converter must work with source and destination at the same address.
  convert(buffer, buffer, static_cast<long>(std::uint64_t{packets} * mFormat.mChannelsPerFrame));
  return kCWNoErr;
}

OSStatus CAuFileIO::WriteFloat(const float* buffer, std::int64_t start, long count) {
  if (!mFile || mPermission != kAudioFileReadWritePermission) return kCWNoWritePermission;
  if (!buffer) return kCWParamErr;
  const TConvertFloatToN convert = GetConvertFloatToN(WidthCode(), Swapped());
  if (!convert || count < 0) return kCWParamErr;
  const std::size_t samples = static_cast<std::size_t>(count) * mFormat.mChannelsPerFrame;
  std::vector<std::uint8_t> work;
  try {
    // Four bytes per sample leave room for widths up to 32 bits; narrower samples fill only the
    // front part.
    work.assign(samples * 4, 0);
  } catch (const std::bad_alloc&) {
    return kCWMemFull;
  }
  convert(buffer, work.data(), static_cast<long>(samples));
  std::uint32_t packets = static_cast<std::uint32_t>(count);
  return mFile->write_packets(true, static_cast<std::uint32_t>(work.size()), start, &packets, work.data());
}

OSStatus CAuFileIO::WriteData(void* buffer, std::int64_t start, long count) {
  const int bits = static_cast<int>(mFormat.mBitsPerChannel);
  // Separates two states: without a format the result is kCWNotOpen, but after Close, which keeps
  // the format, it is kCWNoWritePermission.
  if (bits < 1) return kCWNotOpen;
  if (!mFile) return kCWNoWritePermission;
  // Rounds up to whole bytes, so 24 bits take 3. Writing at frame 10 of a 24-bit stereo file then
  // starts at byte 10 × 2 × 3 = 60 of the audio data.
  const std::int64_t bytesPerSample = (bits + 7) / 8;
  const std::int64_t samples = std::int64_t{count} * mFormat.mChannelsPerFrame;
  if (Swapped()) ProcessSwapIntel(buffer, static_cast<long>(samples), 0, bits);
  std::uint32_t bytes = static_cast<std::uint32_t>(samples * bytesPerSample);
  return mFile->write_bytes(true, start * mFormat.mChannelsPerFrame * bytesPerSample, &bytes, buffer);
}

int CAuFileIO::FindChunk(std::uint32_t id, CChunkData& chunk) {
  if (mPermission == 255) return kCWNotOpen;
  std::uint32_t size = 0;
  if (!mFile || mFile->get_user_data_size(id, 0, &size) != kCWNoErr || size == 0) return kCWNotChunkBased;
  std::unique_ptr<char[]> temporary(new (std::nothrow) char[std::size_t{size} + 8]);
  std::uint32_t got = size;
  const bool read = temporary && mFile->get_user_data(id, 0, &got, temporary.get()) == kCWNoErr && got != 0;
  // Released only once the chunk is known to exist with a nonzero size. An absent chunk leaves the
  // record untouched, while a failed read leaves it without its old payload.
  chunk.ReleaseData();
  if (!read) return kCWChunkHeaderFailed;
  // Sized by the bytes actually delivered, which can be fewer than announced. The record owns this
  // array until ReleaseData.
  chunk.data = new (std::nothrow) char[got];
  if (!chunk.data) return kCWChunkHeaderFailed;
  std::memcpy(chunk.data, temporary.get(), got);
  chunk.size = got;
  chunk.id = id;
  chunk.chunkOffset = -1;
  chunk.nextOffset = -1;
  return 1;
}

int CAuFileIO::AddChunk(const CChunkData& chunk, std::uint8_t) {
  if (!mFile || mPermission != kAudioFileReadWritePermission) return kCWNotOpen;
  // The interface takes a 32-bit size, so a larger or negative one is refused before the cast
  // could change it.
  if (chunk.size < 0 || chunk.size > UINT32_MAX) return kCWNotOpen;
  return mFile->set_user_data(chunk.id, 0, static_cast<std::uint32_t>(chunk.size), chunk.data) == kCWNoErr ? 1
                                                                                                         : kCWNotOpen;
}

int CAuFileIO::RemoveChunk(std::uint32_t id) {
  if (!mFile || mPermission != kAudioFileReadWritePermission) return kCWNotOpen;
  // Success is 0 here, unlike the 1 of AddChunk and FindChunk, and failures keep the interface's
  // own status.
  return mFile->remove_user_data(id, 0);
}

bool CAuFileIO::IsVorelLoop() {
  CChunkData chunk;
  const bool found = FindChunk(FourCC("basc"), chunk) == 1;
  // FindChunk allocates a payload when it succeeds, and only its presence matters here.
  chunk.ReleaseData();
  return found;
}

OSStatus CAuFileIO::CreateAndOpen(CFURLRef url, std::int64_t, int channels, int bits, int sampleRate,
                                  std::uint32_t fileType, const FSRef*) {
  mFormat = AudioStreamBasicDescription{};
  mFormat.mSampleRate = sampleRate;
  mFormat.mFormatID = FourCC("lpcm");
  // For 16-bit AIFF this gives packed 8 + signed 4 + big-endian 2 = 14; for 32-bit WAVE, packed 8
  // + float 1 = 9.
  mFormat.mFormatFlags = kAudioFormatFlagIsPacked | (bits == 32 ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) |
                         (fileType != kWAVE ? kAudioFormatFlagIsBigEndian : 0u);
  mFormat.mBytesPerPacket = mFormat.mBytesPerFrame = static_cast<std::uint32_t>(channels * (bits / 8));
  mFormat.mFramesPerPacket = 1;
  mFormat.mChannelsPerFrame = static_cast<std::uint32_t>(channels);
  mFormat.mBitsPerChannel = static_cast<std::uint32_t>(bits);
  const CFileRef target(url);
  const char* path = target.IsValid() ? target.GetPath() : nullptr;
  if (!path) return kCWParamErr;
  mFile.reset();
  const OSStatus created = kit::pal::PcmAudioFile::create(path, fileType, mFormat, 0, mFile);
  if (created != kCWNoErr) return created;
  // Reference, type and permission change only after the file has been created; the format is
  // already replaced by then.
  mRef = target;
  mFileType = fileType;
  mPermission = kAudioFileReadWritePermission;
  return kCWNoErr;
}

OSStatus CAuFileIO::CreateAndOpen(const CFileRef& ref, std::int64_t unused, int channels, int bits, int sampleRate,
                                  std::uint32_t fileType, const FSRef* unusedRef) {
  return CreateAndOpen(ref.GetURL(), unused, channels, bits, sampleRate, fileType, unusedRef);
}

void CAuFileIO::ByteOrder(std::int32_t* value) const {
  // Depends on the container type alone, not on Swapped(), which describes the samples. With no
  // file open the type is 0, so the value is reversed.
  if (value && mFileType != kWAVE) SwapInt32(value);
}

void CAuFileIO::ByteOrder(std::uint32_t* value) const {
  if (value && mFileType != kWAVE) SwapInt32(value);
}

void CAuFileIO::ByteOrder(std::int16_t* value) const {
  if (value && mFileType != kWAVE) ProcessSwapIntel(value, 1, 0, 16);
}

void CAuFileIO::ByteOrder(std::uint16_t* value) const {
  if (value && mFileType != kWAVE) ProcessSwapIntel(value, 1, 0, 16);
}
