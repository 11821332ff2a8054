/*
 * Reads and writes audio files as float samples, using CFileIO for the raw bytes. Opening or
 * creating parses the header into `mInfo`, and reads and writes take channels, depth, byte order
 * and data offset from it. `Read` widens PCM in place; compressed CAF is decoded packet by packet
 * through `mCompressed`, and other compressed files, or a CAF read that fails there, go through
 * the stream `mStream`. A created file carries `mHeaderDirty`, which lets writes extend it until
 * `Close` rewrites the header with the final frame count and releases both decoders.
 */
#include "kit/file_access/audio_file_io.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "kit/file_access/audio_converter.h"
#include "kit/file_access/audio_file_header.h"
#include "kit/file_access/detail/bytes.h"
#include "kit/file_access/file_util.h"
#include "kit/file_access/fourcc.h"
#include "kit/file_access/overview.h"
#include "kit/file_access/xstream.h"

// The decoder state of compressed CAF reads: created by the first such read,
// released by Close.
struct CAudioFileCompressedState {
  static constexpr std::uint32_t kCapacity = 131072;

  CAudioFileIO* owner = nullptr;
  std::unique_ptr<kit::pal::AudioConverter> converter;
  std::vector<std::uint32_t> offsets;  // running byte offsets; entry k is where packet k starts
  // One more than the packets that can be supplied, since packet k ends where entry k + 1 starts:
  // 5 entries describe 4 packets.
  std::int64_t entries = 0;
  // Where the converter's output stands, in frames. A read that starts anywhere else has to reset
  // the converter.
  std::int64_t nextFrame = 0;
  std::int64_t dataStart = 0;  // 64-bit: audio data may lie beyond 2 GiB
  std::int64_t packetIndex = 0;
  // A member because the converter uses it through a pointer after `Supply` has returned.
  AudioStreamPacketDescription description{};
  std::unique_ptr<std::uint8_t[]> buffer;  // held for one read call
  std::int32_t budget = 0;                 // packets the current call may still need
  std::int64_t bufferPosition = 0;
  std::uint32_t buffered = 0;

  // The converter's input: one packet per call.
  static OSStatus Supply(kit::pal::AudioConverter*, std::uint32_t* packets, AudioBufferList* data,
                         AudioStreamPacketDescription** descriptions, void* user) {
    auto* s = static_cast<CAudioFileCompressedState*>(user);
    // Zero packets without an error tell the converter that the input has ended. The last entry
    // only marks where the packet before it ends, so it starts no packet of its own.
    if (*packets < 1 || s->packetIndex + 1 >= s->entries || !s->buffer) {
      *packets = 0;
      return kCWNoErr;
    }
    const auto index = static_cast<std::size_t>(s->packetIndex);
    const std::int64_t begin = s->offsets[index];
    const std::int64_t size = std::int64_t{s->offsets[index + 1]} - begin;
    // Equal neighbouring offsets, or a packet larger than the buffer, end the input too, so
    // nothing below reads more than `kCapacity` bytes.
    if (size <= 0 || size > kCapacity) {
      *packets = 0;
      return kCWNoErr;
    }
    const std::int64_t position = s->dataStart + begin;
    // True only if the whole packet lies in the buffer; one cut off by the end of a read-ahead
    // counts as absent.
    auto held = [&] { return position >= s->bufferPosition && position + size <= s->bufferPosition + s->buffered; };
    if (!held()) {
      s->bufferPosition = position;
      s->buffered = 0;
      if (s->budget > 1) {
        // Read ahead the packets this call still needs.
        const std::int64_t ahead = std::min<std::int64_t>(s->packetIndex + s->budget, s->entries - 1);
        // With packet 10 next, a budget of 4 and enough entries, `ahead` is 14 and the read covers
        // packets 10 to 13. Cutting at the capacity may split the last one, which a later call
        // then reads again from its start.
        const std::int64_t want = std::min<std::int64_t>(std::int64_t{s->offsets[static_cast<std::size_t>(ahead)]} - begin, kCapacity);
        std::int64_t got = 0;
        // The status is not looked at: `got` says what arrived, and if that lacks this packet, the
        // single read below tries again and reports the error.
        s->owner->CFileIO::Read(s->buffer.get(), position, want, &got);
        s->buffered = static_cast<std::uint32_t>(std::max<std::int64_t>(got, 0));
      }
      if (!held()) {
        const OSStatus read = s->owner->CFileIO::Read(s->buffer.get(), position, size, nullptr);
        if (read != kCWNoErr) {
          s->buffered = 0;
          *packets = 0;
          return read;
        }
        s->buffered = static_cast<std::uint32_t>(size);
      }
    }
    data->mNumberBuffers = 1;
    data->mBuffers[0].mNumberChannels = static_cast<std::uint32_t>(s->owner->mInfo.numChannels);
    data->mBuffers[0].mDataByteSize = static_cast<std::uint32_t>(size);
    data->mBuffers[0].mData = s->buffer.get() + (position - s->bufferPosition);
    if (descriptions) {
      s->description = AudioStreamPacketDescription{0, 0, static_cast<std::uint32_t>(size)};
      *descriptions = &s->description;
    }
    *packets = 1;
    ++s->packetIndex;
    --s->budget;
    return kCWNoErr;
  }
};

namespace {

constexpr std::uint32_t kCAF = FourCC("caff");
constexpr std::uint32_t kWAVE = FourCC("WAVE");
constexpr std::uint32_t kAIFF = FourCC("AIFF");

// Bytes per stored sample that can be widened to a float in the caller's
// buffer; 0 when a sample is wider than a float.
int StoredSampleBytes(const AudioFileInfo& info) {
  // Rounds up to whole bytes: 20 bits take (20 + 7) / 8 = 3. A 64-bit sample gives 8 and therefore
  // 0, which `Read` and `CheckWrite` turn into `kCWNotOpen`.
  const int bytes = (info.bitsPerSample + 7) / 8;
  return bytes >= 1 && bytes <= 4 ? bytes : 0;
}

// Width code of the core converters for a sample-format code.
int WidthCode(std::int32_t format, int bytes) { return format == -32 ? -4 : bytes; }

void Silence(float* buffer, std::int64_t from, std::int64_t to) {
  if (buffer && to > from) std::fill(buffer + from, buffer + to, 0.0f);
}

// Uniform type identifiers that name audio (conforming to "public.audio").
constexpr std::string_view kAudioTypes[] = {
    "public.audio", "public.aiff-audio", "public.aifc-audio", "com.apple.coreaudio-format",
    "com.microsoft.waveform-audio", "public.mp3", "public.mpeg-4-audio", "com.apple.m4a-audio",
    "com.apple.protected-mpeg-4-audio", "public.aac-audio", "public.ac3-audio", "public.enhanced-ac3-audio",
    "public.ulaw-audio", "public.au-audio", "public.midi-audio", "com.apple.coreaudio-format",
    "org.xiph.flac", "com.digidesign.sd2-audio", "public.mpeg-2-audio", "public.mp2",
    "com.microsoft.windows-media-wma", "org.xiph.ogg-audio", "org.xiph.opus", "com.apple.rex2-audio",
    "public.3gpp-audio", "public.3gpp2-audio", "com.apple.caf-audio"};

}  // namespace

CAudioFileIO::CAudioFileIO() { Clear(); }

CAudioFileIO::CAudioFileIO(const CFileRef& ref, unsigned int flags) {
  Clear();
  if (flags & kCFileIOReadWrite) {
    // Opening read-write would create a missing file: a missing path stays closed.
    const char* path = ref.IsValid() ? ref.GetPath() : nullptr;
    if (!path || !ref.Exists() || ref.IsFolder()) return;
  }
  Open(ref, flags);
}

CAudioFileIO::~CAudioFileIO() { Close(); }

// Overwrites `mStream` without closing it, so this belongs after `Close` or in a new object. It
// also drops `mOverview`, which a creating call therefore forgets.
void CAudioFileIO::Clear() {
  mStream = nullptr;
  std::memset(&mInfo, 0, sizeof mInfo);
  mSampleFormat = 0;
  mOverview = nullptr;
  mHeaderDirty = 0;
  mUseBusFormat = 0;
  mCompressed = nullptr;
}

void CAudioFileIO::ForgetCompressedState() { mCompressed.reset(); }

bool CAudioFileIO::IsWritable() const {
  if (!(GetOpenFlags() & kCFileIOReadWrite)) return false;
  return IsMemoryBacked() ? GetCache() != nullptr : GetFD() >= 0;
}

std::int64_t CAudioFileIO::FileLength() {
  if (IsMemoryBacked()) return GetCache() ? GetCache()->mSize : 0;
  return GetFD() >= 0 ? GetEOF() : 0;
}

// Parses even when opening failed, which fills `mInfo` with defaults. The result is the status of
// the open, not of the parse; a failed parse shows in `mInfo.status`.
OSStatus CAudioFileIO::Open(const CFileRef& ref, unsigned int flags) {
  const CFileRef target(ref);  // `ref` may be this object's own reference
  Close();
  const OSStatus status = CFileIO::Open(target, flags);
  GetAudioFileInfo(this, flags, &mInfo, nullptr, 0, eGetNone);
  // -32 stands for 32-bit float; other values are the plain bit depth, for example 24.
  mSampleFormat = mInfo.bitsPerSample == 32 && mInfo.isFloat ? -32 : mInfo.bitsPerSample;
  if ((flags & kCFileIOReadWrite) && !(flags & kCFileIOMemoryBacked)) {
    const char* path = target.IsValid() ? target.GetPath() : nullptr;
    if (!path || !target.Exists() || target.IsFolder()) {
      Close();
      return kCWFileNotFound;
    }
  }
  return status;
}

// The header goes first because it needs the open file. The packet decoder reads through the base
// class, so it is released before that closes.
OSStatus CAudioFileIO::Close() {
  UpdateHeader();
  if (mStream) XStreamClose(mStream);
  mStream = nullptr;
  ForgetCompressedState();
  mHeaderDirty = 0;
  return CFileIO::Close();
}

// The header is rebuilt from `mInfo`, whose `numFrames` has grown with the writes, and laid over
// the first one at byte 0. It has to come out equally long, or it would no longer end where the
// samples begin.
void CAudioFileIO::UpdateHeader() {
  if (!mHeaderDirty) return;
  if (IsWritable()) {
    std::uint8_t header[4096];
    const long size = BuildAudioFileHeader(header, mInfo.fileType, static_cast<long>(mInfo.numFrames),
                                           static_cast<long>(mInfo.sampleRate), mInfo.numChannels,
                                           mInfo.bitsPerSample, static_cast<TAudioBusFormat>(mInfo.busFormat),
                                           mUseBusFormat != 0);
    if (size > 0 && CFileIO::Write(header, 0, size) == kCWNoErr &&
        (mInfo.fileType == kWAVE || mInfo.fileType == kAIFF)) {
      // Chunks of these containers start on even offsets.
      const std::int64_t length = FileLength();
      const std::uint8_t zero = 0;
      // A length of 145 gets one zero byte at offset 145 and becomes 146.
      if (length & 1) CFileIO::Write(&zero, length, 1);
    }
  }
  mHeaderDirty = 0;
}

bool CAudioFileIO::IsSupportedFileType(std::string_view typeIdentifier) {
  if (typeIdentifier == "com.digidesign.sd2-audio" || typeIdentifier == "org.xiph.flac") return false;
  return std::find(std::begin(kAudioTypes), std::end(kAudioTypes), typeIdentifier) != std::end(kAudioTypes);
}

// WAVE fields are little-endian and stay as they are; for other types the value is swapped.
// Swapping is its own inverse, so the same call serves reading and writing.
void CAudioFileIO::ByteOrder(std::int32_t* value) const {
  if (value && mInfo.fileType != kWAVE) SwapInt32(value);
}

void CAudioFileIO::ByteOrder(std::uint32_t* value) const {
  if (value && mInfo.fileType != kWAVE) SwapInt32(value);
}

// ---- Creating ------------------------------------------------------------------------

OSStatus CAudioFileIO::CreateAndOpenCommon(const CFileRef& ref, long frames, TAudioBusFormat busFormat, int channels,
                                           int bits, long sampleRate, unsigned int fileType, bool useBusFormat) {
  // `Close` must come before `Clear`, which would otherwise lose an open stream and an unwritten
  // header.
  Close();
  Clear();
  const int headerBits = bits == -32 ? 32 : bits;
  if (headerBits < 1 || headerBits > 32 || frames < 0) return kCWParamErr;
  mSampleFormat = headerBits == 32 ? -32 : headerBits;
  if (channels == 0) {
    channels = GetNumChannelsForFormat(busFormat);
    if (channels == 0) return kCWParamErr;
  }
  if (channels < 0) return kCWParamErr;
  mUseBusFormat = useBusFormat ? 1 : 0;

  std::uint8_t header[4096];
  // Built before the file is created, so parameters that the header builder refuses leave `ref`
  // untouched.
  const long headerSize =
      BuildAudioFileHeader(header, fileType, frames, sampleRate, channels, headerBits, busFormat, useBusFormat);
  if (headerSize == 0) return kCWParamErr;

  OSStatus status = CFileUtilCreate(ref, 0, 0, 0644);
  if (status != kCWNoErr) return status;
  status = CFileIO::Open(ref, kCFileIOReadWrite);
  if (status != kCWNoErr) return status;
  // Header plus all planned samples, in 64 bits: 1000 stereo frames of 24 bits add 3 × 1000 × 2 =
  // 6000 bytes.
  const std::int64_t reserve = headerSize + std::int64_t{headerBits / 8} * frames * channels;
  status = Allocate(reserve, true);
  if (status != kCWNoErr) {
    CFileIO::Close();
    CFileUtilDelete(ref, nullptr, nullptr, true);
    return status;
  }
  // The length returns to 0 after the reservation, so that from here on it follows what is really
  // written.
  status = SetEOF(0);
  if (status == kCWNoErr) status = CFileIO::Write(header, 0, headerSize);
  if (status != kCWNoErr) return status;
  // Lets `CheckWrite` accept writes past the frame count and makes `Close` rewrite the header.
  mHeaderDirty = 1;
  status = GetAudioFileInfo(this, 0, &mInfo, nullptr, 0, eGetNone);
  // The header just parsed declares the planned frames, but none are written yet. Counting from 0
  // makes each extending write raise `numFrames`, and the final header states that count.
  mInfo.numFrames = 0;
  mInfo.fileSize = headerSize;
  return status;
}

OSStatus CAudioFileIO::CreateAndOpen(const CFileRef& ref, long frames, TAudioBusFormat busFormat, int bits,
                                     long sampleRate, unsigned int fileType) {
  return CreateAndOpenCommon(ref, frames, busFormat, 0, bits, sampleRate, fileType, true);
}

OSStatus CAudioFileIO::CreateAndOpenMultiChannelFile(const CFileRef& ref, long frames, long channels, int bits,
                                                     long sampleRate, unsigned int fileType) {
  if (channels > INT_MAX) return kCWParamErr;
  return CreateAndOpenCommon(ref, frames, kAudioBusFormatNone, static_cast<int>(channels), bits, sampleRate,
                             fileType, false);
}

OSStatus CAudioFileIO::SetNumFrames(long frames) {
  if (frames < 0) return kCWParamErr;
  std::uint8_t header[4096];
  const long size = BuildAudioFileHeader(header, mInfo.fileType, frames, static_cast<long>(mInfo.sampleRate),
                                         mInfo.numChannels, mInfo.bitsPerSample,
                                         static_cast<TAudioBusFormat>(mInfo.busFormat), mUseBusFormat != 0);
  if (size == 0) return kCWParamErr;
  const OSStatus status = CFileIO::Write(header, 0, size);
  if (status != kCWNoErr) return status;
  // Cuts or extends the file to match the header: 1000 frames of 16-bit stereo end 2 × 1000 × 2 =
  // 4000 bytes after it.
  return SetEOF(size + std::int64_t{mInfo.bitsPerSample / 8} * frames * mInfo.numChannels);
}

// ---- Reading -------------------------------------------------------------------------

OSStatus CAudioFileIO::Read(float* buffer, long start, long count) { return Read(buffer, start, &count); }

// `count` goes in as the frames wanted and comes back as those delivered; when the arguments are
// refused it keeps its value. `buffer` must hold wanted frames × channels floats: stored samples
// of at most four bytes fit in the same space, so they are read straight into it and widened in
// place, and frames not delivered are zeroed.
OSStatus CAudioFileIO::Read(float* buffer, long start, long* count) {
  if (mInfo.bitsPerSample < 1) return kCWNotOpen;
  if (!count) return kCWParamErr;
  const long n = *count;
  const int channels = mInfo.numChannels;
  const int bytes = StoredSampleBytes(mInfo);
  if (channels < 1 || bytes == 0) return kCWNotOpen;
  if (n < 0 || start < 0 || (!buffer && n > 0)) return kCWParamErr;
  const std::int64_t samples = std::int64_t{n} * channels;

  if (mInfo.isCompressed) {
    if (mInfo.fileType == kCAF) {
      long got = n;
      if (ReadCompressed(buffer, start, got) == kCWNoErr) {
        const int code = mSampleFormat == -32 ? -4 : mSampleFormat / 8;
        if (const TConvertNToFloat convert = GetConvertNToFloat(code, false)) {
          convert(buffer, buffer, got * channels);
          Silence(buffer, std::int64_t{got} * channels, samples);
          *count = got;
          return kCWNoErr;
        }
      }
    }
    return ReadStream(buffer, start, n, count);
  }

  // PCM: the data ends at the stated frame count, so chunks stored after it
  // never read as samples.
  const std::int64_t frameBytes = std::int64_t{bytes} * channels;
  // With 1000 frames, `start` 900 and 200 wanted, 100 are available: those are read, the other 100
  // are zeroed, `count` becomes 100 and the status is `kCWEndOfFile`. A start beyond the end reads
  // nothing.
  const std::int64_t available = std::max<std::int64_t>(mInfo.numFrames - start, 0);
  const std::int64_t want = std::min<std::int64_t>(n, available);
  std::int64_t got = 0;
  OSStatus status =
      want > 0 ? CFileIO::Read(buffer, mInfo.dataOffset + start * frameBytes, want * frameBytes, &got) : kCWNoErr;
  // Whole frames only: 10 bytes of 4-byte frames count as 2.
  const std::int64_t frames = got / frameBytes;
  if (status == kCWNoErr && frames < n) status = kCWEndOfFile;
  GetConvertNToFloat(WidthCode(mSampleFormat, bytes), mInfo.needsSwap != 0)(buffer, buffer, frames * channels);
  Silence(buffer, frames * channels, samples);
  *count = static_cast<long>(frames);
  return status;
}

// Any other compressed file: decoded by a conversion stream into integers of
// the parsed depth, then widened.
OSStatus CAudioFileIO::ReadStream(float* buffer, long start, long n, long* count) {
  const int channels = mInfo.numChannels;
  const int bytes = StoredSampleBytes(mInfo);
  const std::int64_t samples = std::int64_t{n} * channels;
  if (n > static_cast<long>(UINT32_MAX)) return kCWParamErr;
  // Opened by the first read and kept for later ones until `Close`. The stream opens the file by
  // path, so an object without a path cannot be read this way.
  if (!mStream) {
    const CFileRef ref(GetFileRef());
    const char* path = ref.IsValid() ? ref.GetPath() : nullptr;
    if (!path || std::strlen(path) >= 1024) {
      Silence(buffer, 0, samples);
      return kCWParamErr;
    }
    AudioStreamBasicDescription client{};
    client.mSampleRate = static_cast<double>(mInfo.sampleRate);
    client.mFormatID = FourCC("lpcm");
    // Asks for packed signed integers, 14 adding the big-endian flag to 12, in the byte order that
    // `needsSwap` stands for. The widening at the end passes the same flag, and the two have to
    // agree.
    client.mFormatFlags = mInfo.needsSwap ? 14u : 12u;
    client.mBytesPerPacket = client.mBytesPerFrame = static_cast<std::uint32_t>(bytes * channels);
    client.mFramesPerPacket = 1;
    client.mChannelsPerFrame = static_cast<std::uint32_t>(channels);
    client.mBitsPerChannel = mInfo.bitsPerSample;
    const std::uint32_t options =
        (GetOpenFlags() & kCAudioFileIOAllowMP3WithoutPriming) ? kXStreamOpenAllowMP3WithoutPriming : 0;
    const OSStatus opened = XStreamOpen(path, options, nullptr, nullptr, &client, nullptr, &mStream);
    if (opened != kCWNoErr || !mStream) {
      mStream = nullptr;
      Silence(buffer, 0, samples);
      return opened != kCWNoErr ? opened : kCWParamErr;
    }
  }
  XStreamFrameRequest request{};
  request.header = 0x00010001;
  request.startFrame = start;
  request.framesRequested = static_cast<std::uint32_t>(n);
  request.buffer = buffer;
  OSStatus status = XStreamReadFrames(mStream, &request);
  const std::int64_t frames = status == kCWNoErr ? request.framesRead : 0;
  if (status == kCWEndOfFile && frames == n) status = kCWNoErr;
  if (status != kCWNoErr) {
    Silence(buffer, 0, samples);
    return status;
  }
  GetConvertNToFloat(WidthCode(mSampleFormat, bytes), mInfo.needsSwap != 0)(buffer, buffer, frames * channels);
  Silence(buffer, frames * channels, samples);
  *count = static_cast<long>(frames);
  return kCWNoErr;
}

// Decodes CAF packets into integers of the parsed depth at the start of `buffer`; `Read` widens
// them. The decoder state is built on the first call and stored only when complete, so a failed
// set-up is tried again by the next read.
OSStatus CAudioFileIO::ReadCompressed(float* buffer, long start, long& count) {
  const int channels = mInfo.numChannels;
  const int code = mSampleFormat;
  if (!mCompressed) {
    long dataSize = 0;
    long long dataOffset = 0, dataNext = 0;
    CChunkData desc;
    const bool hasData = FindChunk(FourCC("data"), nullptr, &dataSize, &dataOffset, &dataNext) == 1;
    const bool hasDesc = FindChunk(FourCC("desc"), desc) == 1 && desc.data && desc.size >= 32;
    // The packet table holds 32-bit offsets: no data beyond them.
    const bool tableFits = dataSize - 4 <= std::int64_t{UINT32_MAX};
    const std::int64_t entries = mInfo.numPacketOffsets;
    // Packet decoding needs a description, a cookie and a packet table. Entry count and cookie
    // size are also held against the file length, which bounds the allocations below.
    const bool usable = hasData && hasDesc && entries >= 1 && mInfo.magicCookieSize >= 1 &&
                        mInfo.framesPerPacket >= 1 && dataOffset >= 1 && tableFits &&
                        entries <= FileLength() + 1 && mInfo.magicCookieSize <= FileLength() && channels >= 1 &&
                        (code == 16 || code == 24 || code == 32 || code == 20);
    if (!usable) {
      desc.ReleaseData();
      return kCWNotOpen;
    }
    // CAF stores the description big-endian and has no bytes-per-frame field, so `mBytesPerFrame`
    // stays 0, as is usual for compressed formats.
    const cwfiles::detail::View v(desc.data, 32, true);
    AudioStreamBasicDescription source{};
    source.mSampleRate = v.f64(0);
    source.mFormatID = v.u32(8);
    source.mFormatFlags = v.u32(12);
    source.mBytesPerPacket = v.u32(16);
    source.mFramesPerPacket = v.u32(20);
    source.mChannelsPerFrame = v.u32(24);
    source.mBitsPerChannel = v.u32(28);
    desc.ReleaseData();
    AudioStreamBasicDescription destination{};
    destination.mSampleRate = source.mSampleRate;
    destination.mFormatID = FourCC("lpcm");
    destination.mFormatFlags = 12;
    destination.mChannelsPerFrame = source.mChannelsPerFrame;
    destination.mBitsPerChannel = static_cast<std::uint32_t>(code);
    destination.mBytesPerPacket = destination.mBytesPerFrame = source.mChannelsPerFrame * static_cast<std::uint32_t>(code / 8);
    destination.mFramesPerPacket = 1;

    std::unique_ptr<kit::pal::AudioConverter> converter;
    OSStatus status = kit::pal::AudioConverter::create(source, destination, converter);
    if (status != kCWNoErr) return status;

    const auto cookieSize = static_cast<std::size_t>(mInfo.magicCookieSize);
    std::unique_ptr<std::uint8_t[]> cookie(new (std::nothrow) std::uint8_t[cookieSize]());
    if (!cookie) return kCWMemFull;
    // A parse copies one kind of data at a time, so cookie and offsets take a parse each. They
    // fill `scratch`, which keeps `mInfo` as it was.
    AudioFileInfo scratch;
    status = GetAudioFileInfo(this, 0, &scratch, cookie.get(), static_cast<long>(cookieSize), eGetMagicCookie);
    if (status == kCWNoErr) {
      status = converter->set_property(kAudioConverterDecompressionMagicCookie,
                                       static_cast<std::uint32_t>(cookieSize), cookie.get());
    }
    if (status != kCWNoErr) return status;
    const AudioConverterPrimeInfo prime{static_cast<std::uint32_t>(std::max(mInfo.primingFrames, 0)),
                                        static_cast<std::uint32_t>(std::max(mInfo.remainderFrames, 0))};
    converter->set_property(kAudioConverterPrimeInfo, sizeof prime, &prime);

    auto state = std::make_unique<CAudioFileCompressedState>();
    try {
      state->offsets.assign(static_cast<std::size_t>(entries), 0);
    } catch (const std::bad_alloc&) {
      return kCWMemFull;
    }
    status = GetAudioFileInfo(this, 0, &scratch, state->offsets.data(), static_cast<long>(entries * 4),
                              eGetPacketOffsets);
    if (status != kCWNoErr) return status;
    // Offsets that fall back have wrapped past 4 GiB, or the table is short.
    if (!std::is_sorted(state->offsets.begin(), state->offsets.end())) return kCWNotOpen;
    state->owner = this;
    state->converter = std::move(converter);
    state->entries = entries;
    // Skips the chunk header of 12 bytes (type and 64-bit size) and the 4-byte edit count, after
    // which CAF audio data begins.
    state->dataStart = dataOffset + 16;
    mCompressed = std::move(state);
  }

  CAudioFileCompressedState& s = *mCompressed;
  const std::int64_t fpp = mInfo.framesPerPacket;
  std::int64_t skip = 0;
  // A read that continues the previous one keeps the converter's state. Any other start resets it
  // and begins at a packet boundary: with 1024 frames per packet, start 5000 means packet 4 and
  // 5000 - 4096 = 904 frames to skip.
  if (start != s.nextFrame) {
    s.converter->reset();
    s.nextFrame = start;
    s.packetIndex = start / fpp;
    skip = start % fpp;
  }
  if (count < 0 || count > static_cast<long>(UINT32_MAX)) return kCWParamErr;
  s.buffer.reset(new (std::nothrow) std::uint8_t[CAudioFileCompressedState::kCapacity]);
  if (!s.buffer) return kCWMemFull;
  s.buffered = 0;
  s.bufferPosition = 0;
  // For 2048 frames at 1024 per packet the budget is 3, the extra one covering a start inside a
  // packet. Near the end it becomes all the packets left.
  std::int64_t budget = count / fpp + 1;
  if (s.packetIndex + budget >= s.entries || start + count >= mInfo.numFrames) budget = s.entries - s.packetIndex - 1;
  s.budget = static_cast<std::int32_t>(std::clamp<std::int64_t>(budget, INT32_MIN, INT32_MAX));

  const std::uint32_t frameBytes = static_cast<std::uint32_t>(channels) * static_cast<std::uint32_t>(code / 8);
  AudioBufferList out{};
  out.mNumberBuffers = 1;
  out.mBuffers[0].mNumberChannels = static_cast<std::uint32_t>(channels);
  out.mBuffers[0].mData = buffer;
  OSStatus status = kCWNoErr;
  // The skipped frames are decoded into the caller's buffer and overwritten later, at most `count`
  // at a time so that they fit: with 904 to skip and 300 wanted, full passes take 300, 300, 300
  // and 4.
  while (skip > 0) {
    std::uint32_t frames = static_cast<std::uint32_t>(std::min<std::int64_t>(count, skip));
    out.mBuffers[0].mDataByteSize = frames * frameBytes;
    status = s.converter->fill(&CAudioFileCompressedState::Supply, &s, &frames, &out);
    if (status != kCWNoErr || frames == 0) {
      s.buffer.reset();
      // Nothing left to skip into: the read delivers nothing.
      if (status == kCWNoErr) count = 0;
      return status;
    }
    skip -= frames;
  }
  std::uint32_t frames = static_cast<std::uint32_t>(count);
  out.mBuffers[0].mDataByteSize = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{frames} * frameBytes, UINT32_MAX));
  status = s.converter->fill(&CAudioFileCompressedState::Supply, &s, &frames, &out);
  // `frames` now holds what was delivered. Moving on by that amount lets a read that follows
  // directly continue without a reset.
  s.nextFrame += frames;
  count = static_cast<long>(frames);
  s.buffer.reset();
  return status;
}

std::uint64_t CAudioFileIO::CompressedResetCount() const {
  return mCompressed ? mCompressed->converter->reset_count() : 0;
}

// Goes through `Read`, so it works for compressed files too, and then narrows the floats to
// `bits`. On an error, including a PCM read cut short by the end of the data, nothing is written
// to `buffer`.
OSStatus CAudioFileIO::ReadInt(char* buffer, long start, long frames, int bits, bool swap) {
  const int width = bits / 8;
  if (width < 1 || width > 4 || frames < 0 || (!buffer && frames > 0)) return kCWParamErr;
  const std::int64_t samples = std::int64_t{frames} * mInfo.numChannels;
  std::unique_ptr<float[]> floats(new (std::nothrow) float[static_cast<std::size_t>(std::max<std::int64_t>(samples, 1))]);
  if (!floats) return kCWMemFull;
  const OSStatus status = Read(floats.get(), start, frames);
  if (status == kCWNoErr) GetConvertFloatToN(width, swap)(floats.get(), buffer, static_cast<long>(samples));
  return status;
}

// ---- Mono mixes ----------------------------------------------------------------------

float* CAudioFileIO::CreateMonoBuffer(long long& frames, long long start, long long count) {
  const long long total = mInfo.numFrames;
  if (start < 0 || count < 0 || start >= total) return nullptr;
  // A count of 0, or one that passes the end, means the rest of the file: with 1000 frames and
  // start 900, counts 0 and 200 both give 100.
  const long long n = count != 0 && start + count <= total ? count : total - start;
  frames = n;
  const int channels = mInfo.numChannels;
  if (channels < 1) return nullptr;
  if (channels == 1) {
    // The caller owns the returned array and frees it with `delete[]`.
    float* mono = new (std::nothrow) float[static_cast<std::size_t>(n)];
    if (mono) Read(mono, static_cast<long>(start), static_cast<long>(n));
    return mono;
  }
  std::unique_ptr<float[]> all(new (std::nothrow) float[static_cast<std::size_t>(n * channels)]);
  float* mono = all ? new (std::nothrow) float[static_cast<std::size_t>(n)] : nullptr;
  if (!mono) return nullptr;
  Read(all.get(), static_cast<long>(start), static_cast<long>(n));
  for (long long i = 0; i < n; ++i) mono[i] = (all[i * channels] + all[i * channels + 1]) * 0.5f;
  return mono;
}

long long CAudioFileIO::CreateMonoBuffer(float* buffer, long long capacity, long long start, long long count) {
  // `buffer` must hold `capacity` × channels floats, because the interleaved frames are read into
  // it before being mixed down to its first n entries.
  const int channels = mInfo.numChannels;
  if (!buffer || capacity < 1 || channels < 1) return 0;
  const long long total = mInfo.numFrames;
  long long n = 0;
  if (start >= 0 && count >= 0 && start < total) {
    n = count != 0 && start + count <= total ? count : total - start;
    // Never more than the caller's buffer holds.
    n = std::min({n, capacity, static_cast<long long>(INT32_MAX)});
    Read(buffer, static_cast<long>(start), static_cast<long>(n));
  }
  // The buffer is all zero beyond what was read, as if cleared first.
  std::fill(buffer + n * channels, buffer + capacity * channels, 0.0f);
  if (channels == 2) {
    // Halving is exact: the same as dividing each sample by two. Mixed through
    // a small block so that the loop does not alias the samples it reads.
    constexpr long long kStep = 1024;
    float mixed[kStep];
    for (long long i = 0; i < n; i += kStep) {
      const long long m = std::min(kStep, n - i);
      const float* in = buffer + 2 * i;
      for (long long k = 0; k < m; ++k) mixed[k] = in[2 * k] * 0.5f + in[2 * k + 1] * 0.5f;
      // Writing back at `i` cannot reach unread input: the first block reads samples 0 to 2047 and
      // writes 0 to 1023, and the next one reads from 2048.
      std::memcpy(buffer + i, mixed, static_cast<std::size_t>(m) * sizeof(float));
    }
  } else if (channels > 2) {
    const float scale = static_cast<float>(channels);
    // Entry i is written after its own frame was read and lies before every later frame, so mixing
    // in place loses nothing.
    for (long long i = 0; i < n; ++i) {
      float sum = 0.0f;
      for (int c = 0; c < channels; ++c) sum += buffer[i * channels + c] / scale;
      buffer[i] = sum;
    }
  }
  return n;
}

// ---- Writing -------------------------------------------------------------------------

// The checks both writes make; `bytes` gets the stored sample size, `grows`
// whether the write goes past the frame count.
OSStatus CAudioFileIO::CheckWrite(const void* samples, long start, long frames, int& bytes, bool& grows) const {
  if (mInfo.bitsPerSample < 1) return kCWNotOpen;
  if (mInfo.isCompressed) return kCWWriteNotPermitted;
  bytes = StoredSampleBytes(mInfo);
  if (mInfo.numChannels < 1 || bytes == 0) return kCWNotOpen;
  if (start < 0 || frames < 0 || (!samples && frames > 0)) return kCWParamErr;
  // Existing frames may be overwritten, but growth needs the dirty header of a file being created:
  // with 1000 frames, 200 written at 900 would end at 1100 and be refused otherwise.
  grows = std::int64_t{start} + frames > mInfo.numFrames;
  return grows && !mHeaderDirty ? kCWWriteNotPermitted : kCWNoErr;
}

OSStatus CAudioFileIO::Write(const float* samples, long start, long frames) {
  int bytes = 0;
  bool grows = false;
  const OSStatus checked = CheckWrite(samples, start, frames, bytes, grows);
  if (checked != kCWNoErr) return checked;
  const int channels = mInfo.numChannels;
  const std::int64_t frameBytes = std::int64_t{bytes} * channels;
  const auto total = static_cast<std::size_t>(frameBytes * frames);
  std::unique_ptr<std::uint8_t[]> stored(new (std::nothrow) std::uint8_t[std::max<std::size_t>(total, 1)]);
  if (!stored) return kCWMemFull;
  GetConvertFloatToN(WidthCode(mSampleFormat, bytes), mInfo.needsSwap != 0)(samples, stored.get(),
                                                                           static_cast<long>(frames) * channels);
  const OSStatus status = CFileIO::Write(stored.get(), mInfo.dataOffset + frameBytes * start, static_cast<std::int64_t>(total));
  // Counts to the end of this write, so a write that starts beyond the old end includes the gap.
  if (status == kCWNoErr && grows) mInfo.numFrames = std::int64_t{start} + frames;
  if (mOverview) FeedOverview(mSampleFormat == -32 ? static_cast<const void*>(samples) : stored.get(), start, frames, mSampleFormat == -32);
  return status;
}

OSStatus CAudioFileIO::WriteData(const void* samples, long start, long frames, bool inFileOrder) {
  int bytes = 0;
  bool grows = false;
  const OSStatus checked = CheckWrite(samples, start, frames, bytes, grows);
  if (checked != kCWNoErr) return checked;
  const int channels = mInfo.numChannels;
  const std::int64_t frameBytes = std::int64_t{bytes} * channels;
  const std::int64_t total = frameBytes * frames;
  const void* source = samples;
  std::unique_ptr<std::uint8_t[]> swapped;
  // One-byte samples have no byte order; for 8-bit WAVE `needsSwap` means unsigned instead.
  if (mInfo.needsSwap && !inFileOrder && bytes > 1) {
    // Swapped in a copy: the caller's samples stay as they were handed in.
    swapped.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(std::max<std::int64_t>(total, 1))]);
    if (!swapped) return kCWMemFull;
    std::memcpy(swapped.get(), samples, static_cast<std::size_t>(total));
    ProcessSwapIntel(swapped.get(), static_cast<long>(frames) * channels, 0, mInfo.bitsPerSample);
    source = swapped.get();
  }
  const OSStatus status = CFileIO::Write(source, mInfo.dataOffset + frameBytes * start, total);
  if (status == kCWNoErr && grows) mInfo.numFrames = std::int64_t{start} + frames;
  if (mOverview) FeedOverview(source, start, frames, mSampleFormat == -32);
  return status;
}

void CAudioFileIO::FeedOverview(const void* samples, long start, long frames, bool isFloatInput) {
  const int channels = mInfo.numChannels;
  if (isFloatInput) {
    mOverview->Add(static_cast<const float*>(samples), start, frames, channels, false);
  } else {
    mOverview->Add(static_cast<const char*>(samples), start, frames, channels, StoredSampleBytes(mInfo),
                   mInfo.needsSwap != 0);
  }
}

CWMem* CAudioFileIO::CreateOverview() {
  const std::int64_t frames = mInfo.numFrames;
  const int channels = mInfo.numChannels;
  if (frames < 1 || channels < 1) return nullptr;
  auto* block = new (std::nothrow) CWMem;
  if (!block) return nullptr;
  block->Enter();
  // Eight bytes plus two for each started group of 256 frames: 1000 frames give (1000 + 255) / 256
  // = 4 groups and 16 bytes.
  if (!block->AllocInit(8 + 2 * ((frames + 255) / 256))) {
    delete block;
    return nullptr;
  }
  constexpr long kRun = 32768;
  std::unique_ptr<float[]> floats(new (std::nothrow) float[static_cast<std::size_t>(kRun) * channels]);
  if (!floats) {
    delete block;
    return nullptr;
  }
  MDOverview overview(block);
  for (std::int64_t at = 0; at < frames; at += kRun) {
    // Never asks for more than is left, so a PCM read ends short only if the file holds fewer
    // frames than `mInfo` states. 70000 frames go as 32768, 32768 and 4464.
    const long n = static_cast<long>(std::min<std::int64_t>(kRun, frames - at));
    if (Read(floats.get(), static_cast<long>(at), n) != kCWNoErr) {
      // By now the block is in use by `overview`, so it is taken back with `Finalize` before being
      // deleted. On success the caller receives it and has to delete it.
      delete overview.Finalize();
      return nullptr;
    }
    overview.Add(floats.get(), static_cast<long>(at), n, channels, false);
  }
  return overview.Finalize();
}
