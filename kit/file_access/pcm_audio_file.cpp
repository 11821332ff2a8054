/*
 * Gives packet, byte and user-data access to audio files on top of CAudioFileIO, and keeps CAF
 * "uuid" entries through it. open and create fill in the format and set `open_` last; every later
 * call checks that flag, and those that change the file check `writable_` too. Packet calls turn
 * frame numbers into byte offsets from `format_`, which holds only for PCM the kit parsed itself.
 * User-data calls look chunks up afresh by id and index, so indices shift when an entry is
 * removed. The CAudioFileIO functions at the end build on those calls.
 */
#include "kit/file_access/pcm_audio_file.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "kit/file_access/detail/properties.h"
#include "kit/file_access/file_util.h"
#include "kit/file_access/platform_audio.h"

namespace kit::pal {
namespace {

constexpr std::uint32_t kWAVE = FourCC("WAVE");
constexpr std::uint32_t kUUID = FourCC("uuid");

using cwfiles::detail::AnswerProperty;

// The data format of a file the kit's walkers read as linear PCM.
AudioStreamBasicDescription PcmFormat(const AudioFileInfo& info) {
  // Bit depths round up to whole bytes: 12 bits take 2. A frame is one packet, so 24-bit stereo
  // gives 3 × 2 = 6 bytes for both.
  AudioStreamBasicDescription f{};
  const std::uint32_t bits = info.bitsPerSample;
  const std::uint32_t bytes = (bits + 7) / 8;
  f.mSampleRate = static_cast<double>(info.sampleRate);
  f.mFormatID = FourCC("lpcm");
  f.mFormatFlags = kAudioFormatFlagIsPacked;
  // 8-bit WAVE samples are unsigned, so they get neither the float nor the signed flag.
  if (info.isFloat) {
    f.mFormatFlags |= kAudioFormatFlagIsFloat;
  } else if (!(info.fileType == kWAVE && bits == 8)) {
    f.mFormatFlags |= kAudioFormatFlagIsSignedInteger;
  }
  // Samples of a single byte have no byte order, so the flag is left off for them.
  if (bits > 8 && info.needsSwap) f.mFormatFlags |= kAudioFormatFlagIsBigEndian;
  f.mChannelsPerFrame = static_cast<std::uint32_t>(info.numChannels);
  f.mBytesPerPacket = f.mBytesPerFrame = bytes * f.mChannelsPerFrame;
  f.mFramesPerPacket = 1;
  f.mBitsPerChannel = bits;
  return f;
}

// The formats the kit's header writers make for each container.
bool Creatable(std::uint32_t type, const AudioStreamBasicDescription& f) {
  if (type != kWAVE && type != FourCC("AIFF") && type != FourCC("caff")) return false;
  const std::uint32_t flags = f.mFormatFlags;
  const bool isFloat = flags & kAudioFormatFlagIsFloat;
  const bool big = flags & kAudioFormatFlagIsBigEndian;
  const bool isSigned = flags & kAudioFormatFlagIsSignedInteger;
  const std::uint32_t bits = f.mBitsPerChannel;
  // The negated range test for the sample rate also turns away NaN, for which both comparisons are
  // false.
  if (f.mFormatID != FourCC("lpcm") || (flags & kAudioFormatFlagIsNonInterleaved) || f.mChannelsPerFrame < 1 ||
      f.mChannelsPerFrame > INT_MAX || f.mFramesPerPacket != 1 || !(f.mSampleRate >= 1 && f.mSampleRate < 1e9)) {
    return false;
  }
  if (isFloat ? bits != 32 : (bits != 8 && bits != 16 && bits != 24)) return false;
  // Only tightly packed samples pass: 24 bits must take 3 bytes per channel, not 4.
  if (f.mBytesPerFrame != f.mChannelsPerFrame * (bits / 8) || f.mBytesPerPacket != f.mBytesPerFrame) return false;
  // For 8 bits only the sign convention of the container counts; a byte order flag is ignored.
  // Wider samples must be little-endian in WAVE and big-endian in AIFF and CAF, and integers must
  // be signed.
  if (bits == 8) return type == kWAVE ? !isSigned : isSigned;
  return (type == kWAVE ? !big : big) && (isFloat || isSigned);
}

}  // namespace

PcmAudioFile::~PcmAudioFile() { close(); }

OSStatus PcmAudioFile::open(const std::string& path, std::int8_t permission, std::unique_ptr<PcmAudioFile>& out) {
  // Cleared first, so after any failure the caller holds null and not an earlier file.
  out.reset();
  if (permission != kAudioFileReadPermission && permission != kAudioFileReadWritePermission) return kCWParamErr;
  const CFileRef ref(path.c_str(), false);
  if (!ref.IsValid() || !ref.Exists() || ref.IsFolder()) return kCWFileNotFound;
  std::unique_ptr<PcmAudioFile> f(new (std::nothrow) PcmAudioFile);
  if (!f) return kCWMemFull;
  const bool writable = permission == kAudioFileReadWritePermission;
  const OSStatus opened = f->file_.Open(ref, writable ? kCFileIOReadWrite : 0);
  if (opened != kCWNoErr) return opened;
  const AudioFileInfo& info = f->file_.mInfo;
  const std::uint32_t type = info.fileType;
  // Only files that meet all of this have the plain layout the offset arithmetic of the packet
  // calls relies on.
  const bool walked = (type == kWAVE || type == FourCC("AIFF") || type == FourCC("caff")) && info.status == 0 &&
                      !info.isCompressed && info.bitsPerSample >= 8 && info.bitsPerSample <= 32 &&
                      info.numChannels >= 1;
  if (walked) {
    f->format_ = PcmFormat(info);
    f->type_ = type;
  } else {
    // Not PCM the kit reads itself: the decoder says what it holds.
    std::unique_ptr<AudioFile> decoded;
    const OSStatus status = AudioFile::open(path, decoded);
    if (status != kCWNoErr) return status;
    f->format_ = decoded->data_format();
    f->type_ = decoded->file_type();
    // The decoder may report PCM as well, but the packet calls cannot address this file by frame
    // offset, so it must not carry the PCM id.
    if (f->format_.mFormatID == FourCC("lpcm")) f->format_.mFormatID = FourCC("lpcx");  // not readable here
  }
  f->writable_ = writable;
  // From here on the methods accept the object; a return further up destroys one that never
  // counted as open.
  f->open_ = true;
  out = std::move(f);
  return kCWNoErr;
}

OSStatus PcmAudioFile::create(const std::string& path, std::uint32_t type, const AudioStreamBasicDescription& format,
                              std::uint32_t flags, std::unique_ptr<PcmAudioFile>& out) {
  out.reset();
  if (type != kWAVE && type != FourCC("AIFF") && type != FourCC("caff")) return kCWUnsupportedFile;
  // Checked before anything is erased, so a format that cannot be written does not cost the caller
  // an existing file.
  if (!Creatable(type, format)) return kCWFormatNotSupported;
  const CFileRef ref(path.c_str(), false);
  if (!ref.IsValid()) return kCWParamErr;
  if (ref.Exists()) {
    // An existing file is replaced only on request, and a failed deletion ends the call with its
    // error.
    if (!(flags & kAudioFileFlagsEraseFile)) return kCWFileExists;
    const OSErr erased = CFileUtilDelete(ref, nullptr, nullptr, false);
    if (erased != 0) return erased;
  }
  std::unique_ptr<PcmAudioFile> f(new (std::nothrow) PcmAudioFile);
  if (!f) return kCWMemFull;
  // No float flag is passed on: Creatable lets 32 bits through for float samples alone, so the bit
  // count decides.
  const OSStatus created = f->file_.CreateAndOpenMultiChannelFile(
      ref, 0, format.mChannelsPerFrame, static_cast<int>(format.mBitsPerChannel), static_cast<long>(format.mSampleRate),
      type);
  if (created != kCWNoErr) return created;
  f->format_ = format;
  f->type_ = type;
  f->writable_ = true;
  f->open_ = true;
  out = std::move(f);
  return kCWNoErr;
}

OSStatus PcmAudioFile::close() {
  if (!open_) return kCWParamErr;
  // Cleared before the file is closed, so the object counts as closed even if that fails. A second
  // call gives kCWParamErr, which the destructor ignores.
  open_ = false;
  return file_.Close();
}

OSStatus PcmAudioFile::get_property(std::uint32_t id, std::uint32_t* size, void* data) const {
  if (!open_) return kCWParamErr;
  // A negative frame count is reported as 0 instead of wrapping to a huge unsigned number.
  const auto frames = static_cast<std::uint64_t>(std::max<std::int64_t>(file_.mInfo.numFrames, 0));
  switch (id) {
    case kAudioFilePropertyDataFormat: return AnswerProperty(format_, size, data);
    case kAudioFilePropertyFileFormat: return AnswerProperty(type_, size, data);
    // Files that are not readable PCM here report 0 bytes and 0 packets, in step with read_packets
    // refusing them.
    case kAudioFilePropertyAudioDataByteCount: return AnswerProperty(IsPcm() ? frames * format_.mBytesPerFrame : 0, size, data);
    case kAudioFilePropertyAudioDataPacketCount: return AnswerProperty(IsPcm() ? frames : 0, size, data);
    default: return kCWUnsupportedProperty;
  }
}

OSStatus PcmAudioFile::read_packets(bool, std::uint32_t* bytes, std::int64_t start, std::uint32_t* packets,
                                    void* buffer) {
  if (!open_ || !bytes || !packets || start < 0 || (!buffer && *packets > 0)) return kCWParamErr;
  if (!IsPcm()) return kCWUnsupportedFile;
  const std::int64_t frameBytes = format_.mBytesPerFrame;
  const std::int64_t available = std::max<std::int64_t>(file_.mInfo.numFrames - start, 0);
  // The smallest of the request, the whole frames that fit the buffer, and the frames left in the
  // file. With 4-byte frames, 100 packets and 202 bytes give 50.
  const std::int64_t n = std::min<std::int64_t>({*packets, *bytes / frameBytes, available});
  // Remembered because both counts are zeroed next: asking for nothing succeeds, while asking at
  // or past the end gives kCWEndOfFile.
  const bool wanted = *packets > 0;
  *packets = 0;
  *bytes = 0;
  if (n <= 0) return wanted ? kCWEndOfFile : kCWNoErr;
  std::int64_t got = 0;
  // The base class read takes an absolute file position, hence the data offset. If it stops inside
  // a frame, the rest is not reported: 10 bytes at 4 per frame count as 2 packets and 8 bytes.
  const OSStatus status = file_.CFileIO::Read(buffer, file_.mInfo.dataOffset + start * frameBytes, n * frameBytes, &got);
  *packets = static_cast<std::uint32_t>(got / frameBytes);
  *bytes = static_cast<std::uint32_t>(*packets * frameBytes);
  // A short read with at least one whole packet is a success; the error shows only when nothing
  // arrived.
  return *packets > 0 ? kCWNoErr : status;
}

OSStatus PcmAudioFile::write_packets(bool, std::uint32_t bytes, std::int64_t start, std::uint32_t* packets,
                                     const void* buffer) {
  if (!open_ || !packets || start < 0 || (!buffer && *packets > 0)) return kCWParamErr;
  if (!writable_) return kCWNoWritePermission;
  if (!IsPcm()) return kCWUnsupportedFile;
  // Multiplied in 64 bits: 0x40000000 packets of 4 bytes would wrap to 0 in 32 bits and pass the
  // test.
  if (std::uint64_t{*packets} * format_.mBytesPerFrame > bytes) return kCWParamErr;
  const OSStatus status = file_.WriteData(buffer, static_cast<long>(start), static_cast<long>(*packets), true);
  if (status != kCWNoErr) *packets = 0;
  return status;
}

OSStatus PcmAudioFile::write_bytes(bool, std::int64_t start, std::uint32_t* bytes, const void* buffer) {
  if (!open_ || !bytes || start < 0 || (!buffer && *bytes > 0)) return kCWParamErr;
  if (!writable_) return kCWNoWritePermission;
  if (!IsPcm()) return kCWUnsupportedFile;
  const std::int64_t frameBytes = format_.mBytesPerFrame;
  // Whole frames take the same path as write_packets. Anything else is written as raw bytes below
  // and may only replace audio that exists.
  if (start % frameBytes == 0 && *bytes % frameBytes == 0) {
    return file_.WriteData(buffer, static_cast<long>(start / frameBytes), static_cast<long>(*bytes / frameBytes), true);
  }
  // With 100 frames of 4 bytes, 3 bytes at position 398 would end at 401, past 400, and are
  // refused.
  if (start + *bytes > file_.mInfo.numFrames * frameBytes) return kCWWriteNotPermitted;
  return file_.CFileIO::Write(buffer, file_.mInfo.dataOffset + start, *bytes);
}

// The index counts only chunks with this id, in file order from 0. The list is read anew on each
// call, so positions stay right after chunks were added or cut.
OSStatus PcmAudioFile::Entry(std::uint32_t id, std::uint32_t index, CAudioFileIO::ChunkLocation& where) {
  std::vector<CAudioFileIO::ChunkLocation> chunks;
  const int listed = file_.ListChunks(chunks);
  if (listed != kCWNoErr) return listed;
  std::uint32_t k = 0;
  for (const auto& c : chunks) {
    if (c.id != id) continue;
    if (k++ == index) {
      where = c;
      return kCWNoErr;
    }
  }
  return kCWUnsupportedProperty;
}

OSStatus PcmAudioFile::count_user_data(std::uint32_t id, std::uint32_t* count) {
  if (!open_ || !count) return kCWParamErr;
  std::vector<CAudioFileIO::ChunkLocation> chunks;
  const int listed = file_.ListChunks(chunks);
  *count = static_cast<std::uint32_t>(std::count_if(chunks.begin(), chunks.end(), [&](const auto& c) { return c.id == id; }));
  // A file without chunks simply has no entries: that is a success and not an error.
  return listed == kCWNotChunkBased ? kCWNoErr : listed;
}

OSStatus PcmAudioFile::get_user_data_size(std::uint32_t id, std::uint32_t index, std::uint32_t* size) {
  if (!open_ || !size) return kCWParamErr;
  CAudioFileIO::ChunkLocation where;
  const OSStatus found = Entry(id, index, where);
  if (found != kCWNoErr) return found;
  // A size that does not fit the 32-bit result is refused, not cut down.
  if (where.size < 0 || where.size > UINT32_MAX) return kCWParamErr;
  *size = static_cast<std::uint32_t>(where.size);
  return kCWNoErr;
}

OSStatus PcmAudioFile::get_user_data(std::uint32_t id, std::uint32_t index, std::uint32_t* size, void* data) {
  if (!open_ || !size || (!data && *size > 0)) return kCWParamErr;
  CAudioFileIO::ChunkLocation where;
  const OSStatus found = Entry(id, index, where);
  if (found != kCWNoErr) return found;
  // `size` is the buffer's capacity on entry and the bytes delivered on return; a smaller buffer
  // receives the start of the entry without an error.
  const std::int64_t n = std::min<std::int64_t>(*size, std::max<std::int64_t>(where.size, 0));
  const OSStatus read = n > 0 ? file_.CFileIO::Read(data, where.payload, n, nullptr) : kCWNoErr;
  *size = read == kCWNoErr ? static_cast<std::uint32_t>(n) : 0;
  return read;
}

OSStatus PcmAudioFile::set_user_data(std::uint32_t id, std::uint32_t index, std::uint32_t size, const void* data) {
  if (!open_ || (!data && size > 0)) return kCWParamErr;
  if (!writable_) return kCWNoWritePermission;
  std::uint32_t count = 0;
  count_user_data(id, &count);
  // An index equal to the count appends a new entry, a lower one replaces that entry, and a higher
  // one would leave a gap and is refused.
  if (index > count) return kCWUnsupportedProperty;
  if (index < count) {
    CAudioFileIO::ChunkLocation where;
    OSStatus status = Entry(id, index, where);
    // The old entry is cut first, and a failure here returns before the new one is added, so no
    // duplicate arises.
    if (status == kCWNoErr) status = file_.CutChunk(where);
    if (status != kCWNoErr) return status;
  }
  const int added = file_.AddChunk(id, data, static_cast<long>(size), false);
  // AddChunk answers 1 when the chunk was added and 0 when it was not; other values are passed on
  // as error codes.
  return added == 1 ? kCWNoErr : added == 0 ? kCWUnsupportedProperty : added;
}

OSStatus PcmAudioFile::remove_user_data(std::uint32_t id, std::uint32_t index) {
  if (!open_) return kCWParamErr;
  if (!writable_) return kCWNoWritePermission;
  CAudioFileIO::ChunkLocation where;
  const OSStatus found = Entry(id, index, where);
  return found != kCWNoErr ? found : file_.CutChunk(where);
}

}  // namespace kit::pal

// ---- CAF user-data "uuid" chunks -----------------------------------------------------------

using kit::pal::PcmAudioFile;

// `block` runs only if the file opens for reading and writing; a failure is not reported. The
// pointer is valid only during the call, as the file is closed and destroyed right after it.
void CAudioFileIO::PerformAudioFileOperations(const CFileRef& ref, const std::function<void(PcmAudioFile*)>& block) {
  const char* path = ref.IsValid() ? ref.GetPath() : nullptr;
  if (!path || !block) return;
  std::unique_ptr<PcmAudioFile> file;
  if (PcmAudioFile::open(path, kAudioFileReadWritePermission, file) == kCWNoErr) {
    block(file.get());
    file->close();
  }
}

void CAudioFileIO::ForAllUUIDChunksPerformBlock(PcmAudioFile* file, const UUIDChunkBlock& block) {
  std::uint32_t count = 0;
  if (!file || !block || file->count_user_data(kit::pal::kUUIDUserData, &count) != kCWNoErr) return;
  bool stop = false;
  // The count is taken once before the loop, so `block` must not add or remove entries. Entries
  // that cannot be read are passed over.
  for (std::uint32_t index = 0; index < count && !stop; ++index) {
    std::uint32_t size = 0;
    if (file->get_user_data_size(kit::pal::kUUIDUserData, index, &size) != kCWNoErr) continue;
    std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[std::max<std::uint32_t>(size, 1)]);
    if (!bytes || file->get_user_data(kit::pal::kUUIDUserData, index, &size, bytes.get()) != kCWNoErr) continue;
    // Zeros fill the id when an entry is shorter than 16 bytes, so `block` needs the size to tell
    // such an entry from a real id.
    std::array<std::uint8_t, 16> uuid{};
    std::memcpy(uuid.data(), bytes.get(), std::min<std::uint32_t>(size, 16));
    // `block` becomes the owner of the bytes. They still begin with the 16 id bytes, which the
    // size includes.
    block(uuid, std::move(bytes), size, 0, stop);
  }
}

OSStatus CAudioFileIO::RemoveCAFChunkFromUUIDChunk(PcmAudioFile* file, const std::uint8_t* uuid) {
  if (!file || !uuid) return kCWNoErr;
  std::uint32_t count = 0;
  file->count_user_data(kit::pal::kUUIDUserData, &count);
  for (std::uint32_t index = 0; index < count;) {
    std::uint8_t head[16] = {};
    std::uint32_t size = 16;
    const bool read = file->get_user_data(kit::pal::kUUIDUserData, index, &size, head) == kCWNoErr;
    // A failed removal has to end the loop: the index does not advance after a match, so the same
    // entry would be tried forever.
    if (read && size == 16 && std::memcmp(head, uuid, 16) == 0) {
      // The entries after it move down one index: look at this index again.
      if (file->remove_user_data(kit::pal::kUUIDUserData, index) != kCWNoErr) break;
      --count;
      continue;
    }
    ++index;
  }
  // Success even if nothing matched or a removal failed; callers cannot tell from the result
  // whether an entry is gone.
  return kCWNoErr;
}

OSStatus CAudioFileIO::AddCAFChunkToUUIDChunk(PcmAudioFile* file, const std::uint8_t* uuid, std::uint32_t size,
                                              const void* bytes) {
  if (!file || !uuid) return kCWParamErr;
  // Removing earlier entries first keeps one entry per id. The count is taken afterwards, so that
  // it is the index that appends.
  RemoveCAFChunkFromUUIDChunk(file, uuid);
  std::uint32_t count = 0;
  const OSStatus counted = file->count_user_data(kit::pal::kUUIDUserData, &count);
  if (counted != kCWNoErr) return counted;
  // The id is not put in front here: `bytes` must begin with it, since finding and removing
  // compare the first 16 bytes of the entry.
  return file->set_user_data(kit::pal::kUUIDUserData, count, size, bytes);
}

OSStatus CAudioFileIO::FindCAFChunkInUUIDChunk(PcmAudioFile* file, const std::uint8_t* uuid, std::uint32_t* size,
                                               std::uint8_t** bytes) {
  if (!file || !uuid || !size || !bytes) return kCWNotOpen;
  *bytes = nullptr;
  *size = 0;
  OSStatus result = kCWNotOpen;
  ForAllUUIDChunksPerformBlock(file, [&](const std::array<std::uint8_t, 16>& id, std::unique_ptr<std::uint8_t[]> data,
                                         std::uint32_t length, int, bool& stop) {
    // The length test rejects short entries, whose zero padding could otherwise equal an id that
    // ends in zeros.
    if (std::memcmp(id.data(), uuid, 16) != 0 || length < 16) return;
    *bytes = data.release();
    *size = length;
    result = kCWNoErr;
    // The first match wins. Its array now belongs to the caller, who frees it with delete[];
    // without a match the outputs stay null and 0, and the result is kCWNotOpen.
    stop = true;
  });
  return result;
}
