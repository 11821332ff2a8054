/*
 * Turns an audio file's header into an AudioFileInfo record and maps between channel bitmaps,
 * channel identifiers and bus formats. Each GetAudioFileInfo overload ends in Parse, which sets
 * defaults, recognises the container by its first 16 bytes and hands CAF, WAVE and AIFF to their
 * walkers. Other types, and files a walker passes on, go through a conversion stream, whose
 * results are kept in a process-wide cache under a mutex and reused while the modification date is
 * unchanged. Parse then fills in a missing channel layout and derives the compressed, swap and
 * float flags, so these steps must come after the walk.
 */
#include "kit/file_access/audio_file_info.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "kit/file_access/detail/bytes.h"
#include "kit/file_access/detail/walkers.h"
#include "kit/file_access/file_util.h"
#include "kit/file_access/fourcc.h"
#include "kit/file_access/xstream.h"
#include "kit/core/audio_core.h"

namespace cwfiles::detail {
namespace {

// Platform channel bit of each kit channel identifier 0 to 16.
constexpr std::uint32_t kChannelBits[17] = {0x1,   0x2,  0x200,  0x400,  0x10,     0x20,     0x100,  0x4,    0x8,
                                            0x40,  0x80, 0x1000, 0x4000, 0x200000, 0x800000, 0x8000, 0x20000};

// Channel labels of stored layout descriptions to kit identifiers.
int channel_id_of_label(std::uint32_t label) {
  // Labels up to 18 agree with kChannelBits: label n gives the identifier whose bit is 1 << (n -
  // 1), so label 3 gives 7 and kChannelBits[7] is 0x4. Labels 49 and 51 do not follow that
  // pattern. Keep both tables in step, or a layout stored as descriptions will differ from the
  // same one stored as a bitmap.
  switch (label) {
    case 1: return 0;
    case 2: return 1;
    case 3: return 7;
    case 4: return 8;
    case 5: return 4;
    case 6: return 5;
    case 7: return 9;
    case 8: return 10;
    case 9: return 6;
    case 10: return 2;
    case 11: return 3;
    case 13: return 11;
    case 15: return 12;
    case 16: return 15;
    case 18: return 16;
    case 49: return 13;
    case 51: return 14;
    default: return kChannelIDUnknown;
  }
}

// Needs an exact match of the whole set, and the lowest format number wins. A result of 0 also
// means that nothing matched.
int format_for_set(std::uint64_t set, int first) {
  for (int f = first; f <= 15; ++f) {
    if (GetChannelIDBitMask(f) == set) return f;
  }
  return 0;
}

// ---- The platform path's cache ----------------------------------------------------

struct CacheEntry {
  AudioFileInfo info;
  // Modification date stored with the record; a different date on the file makes the entry stale.
  std::uint32_t mod_date;
};

// `lock` guards `entries`. An entry stays until ForgetCachedInfo erases it or a new parse of the
// same file replaces it.
struct InfoCache {
  std::mutex lock;
  std::map<CFileRef, CacheEntry> entries;
};

InfoCache& cache() {
  static auto* c = new InfoCache;  // process-wide, never destroyed (frameworks parse from static destructors)
  return *c;
}

// Numbers in label text: leading blanks and a "+" skipped, then a decimal
// number in the C locale; 0 when there is none.
double number_in(const char* text) {
  if (!text) return 0.0;
  while (*text == ' ' || *text == '\t') ++text;
  // std::from_chars accepts neither leading blanks nor a plus sign, so both are skipped by hand.
  // It stops at the first character that does not fit, so "120 bpm" gives 120.
  if (*text == '+') ++text;
  double value = 0.0;
  const char* end = text + std::strlen(text);
  const auto result = std::from_chars(text, end, value);
  return result.ec == std::errc() ? value : 0.0;
}

// Fills in channel identifiers, and for mono and stereo the bus format too, when the walk found no
// bus format. Other channel counts get identifiers only, and `busFormat` stays as it was.
void apply_default_channel_layout(AudioFileInfo* info) {
  if (info->busFormat > 0) return;
  const int channels = info->numChannels;
  const int wanted = channels == 1 || channels == 2 ? DefaultBusFormatForChannelCount(channels) : 0;
  const int matched = MatchChannelBitmapToBusFormat(ChannelBitmapForBusFormat(wanted), channels, info->channelIDs);
  if (matched == 1 || matched == 2) {
    info->busFormat = static_cast<std::int8_t>(matched);
    return;
  }
  if (matched == 0 && info->channelIDs[0] == kChannelIDUnknown) {
    std::uint32_t bitmap = ChannelBitmapForBusFormat(DefaultBusFormatForChannelCount(channels));
    // A count such as 3 has no default format. With an empty bitmap the first two channels become
    // identifiers 0 and 1, and the third is marked unknown.
    if (bitmap == 0) bitmap = 0x3;
    MatchChannelBitmapToBusFormat(bitmap, channels, info->channelIDs);
  }
}

// Types whose stream format platform_path goes on to query. Another type still succeeds there but
// keeps the numbers Parse set beforehand: no frames, one channel, 16 bits, 44100.
bool platform_type_known(std::uint32_t t) {
  switch (t) {
    case FourCC("AIFF"): case FourCC("M4A "): case FourCC("M4V "): case FourCC("MP3 "): case FourCC("MP3!"):
    case FourCC("MPEG"): case FourCC("MPG3"): case FourCC("Mp3 "): case FourCC("WAVE"): case FourCC("adts"):
    case FourCC("caff"): case FourCC("mp3!"): case FourCC("mpg3"): case FourCC("mpg4"):
      return true;
    default:
      return false;
  }
}

// Files the kit's walkers do not read: through a conversion stream, once per
// file and modification date.
WalkResult platform_path(CFileIO* file, unsigned flags, AudioFileInfo* info) {
  const CFileRef& ref = file->GetFileRef();
  {
    // The lock covers only the lookup and is released before the slow open. Two threads may
    // therefore parse the same file at once, and the later one replaces the entry.
    std::lock_guard<std::mutex> hold(cache().lock);
    const auto hit = cache().entries.find(ref);
    if (hit != cache().entries.end() && CFileUtilModDate(ref) == hit->second.mod_date) {
      const AudioFileInfo& e = hit->second.info;
      // Copied field by field because the rest of `info` belongs to this call, such as the payload
      // capacity Parse stored in it. Assigning the whole record would bring in another caller's
      // values.
      info->fileType = e.fileType;
      info->dataOffset = e.dataOffset;
      info->numChannels = e.numChannels;
      info->compressionType = e.compressionType;
      info->bitsPerSample = e.bitsPerSample;
      info->sampleRate = e.sampleRate;
      info->numFrames = e.numFrames;
      info->fileSize = e.fileSize;
      return WalkResult::success;
    }
  }
  const char* path = ref.IsValid() ? ref.GetPath() : nullptr;
  if (!path || std::strlen(path) >= 1023) return WalkResult::failure;
  ExtAudioFileRef stream = nullptr;
  const std::uint32_t options = (flags & kAudioFileInfoAllowMP3WithoutPriming) ? kXStreamOpenAllowMP3WithoutPriming : 0;
  if (XStreamOpen(path, options, nullptr, nullptr, nullptr, nullptr, &stream) != kCWNoErr || !stream) {
    return WalkResult::failure;
  }
  // Closes the stream on each return below. `audio_file` is obtained from that stream and is not
  // closed separately.
  struct Closer {
    ExtAudioFileRef s;
    ~Closer() { XStreamClose(s); }
  } closer{stream};

  AudioFileID audio_file = nullptr;
  std::uint32_t size = sizeof audio_file;
  if (XStreamGetProperty(stream, kExtAudioFilePropertyAudioFile, &size, &audio_file) != kCWNoErr || !audio_file) {
    info->fileType = 0;
  } else {
    std::uint32_t type = 0;
    size = sizeof type;
    if (audio_file->get_property(kAudioFilePropertyFileFormat, &size, &type) != kCWNoErr) type = 0;
    // Variants are folded into the type codes that platform_type_known and the caller use.
    if (type == FourCC("AIFC")) type = FourCC("AIFF");
    if (type == FourCC("m4af")) type = FourCC("M4A ");
    if (type == FourCC("mp4f")) type = FourCC("mpg4");
    info->fileType = type;
    if (platform_type_known(type)) {
      AudioStreamBasicDescription format{};
      size = sizeof format;
      OSStatus status = XStreamGetProperty(stream, kExtAudioFilePropertyFileDataFormat, &size, &format);
      // The audio file is asked only if the stream does not know the property; another error ends
      // the parse.
      if (status == kCWPropertyUnknown) status = audio_file->get_property(kAudioFilePropertyDataFormat, &size, &format);
      if (status != kCWNoErr) return WalkResult::failure;
      if (format.mFormatID == FourCC("lpcm")) {
        // Linear PCM in a container the walkers do not read is not supported.
        info->compressionType = (format.mFormatFlags & kAudioFormatFlagIsFloat) ? FourCC("fl32") : FourCC("NONE");
        return WalkResult::failure;
      }
      info->compressionType = FourCC("COMP");
      info->numChannels = static_cast<std::int32_t>(format.mChannelsPerFrame);
      info->dataOffset = 0;
      std::int64_t frames = 0;
      size = sizeof frames;
      // Without a usable length the frames are counted as packets times frames per packet: 1000
      // MP3 packets of 1152 frames give 1152000. For 'MPG3' the packet count is an upper bound, so
      // the result can be too high.
      if (XStreamGetProperty(stream, kExtAudioFilePropertyFileLengthFrames, &size, &frames) != kCWNoErr ||
          frames <= 0) {
        std::uint64_t packets = 0;
        size = sizeof packets;
        const std::uint32_t id = type == FourCC("MPG3") ? kAudioFilePropertyPacketCountUpperBound
                                                         : kAudioFilePropertyAudioDataPacketCount;
        if (XStreamGetProperty(stream, id, &size, &packets) != kCWNoErr) return WalkResult::failure;
        frames = static_cast<std::int64_t>(packets * format.mFramesPerPacket);
      }
      info->numFrames = static_cast<std::int64_t>(static_cast<double>(frames));
      int bytes_per_sample = 2;
      info->bitsPerSample = 16;
      if (format.mFormatID == FourCC("alac") && format.mFormatFlags >= 2 && format.mFormatFlags <= 4) {
        info->bitsPerSample = 24;
        bytes_per_sample = 3;
      }
      const double rate = format.mSampleRate;
      // Converting a double that is not finite or does not fit the integer type is undefined, so
      // such rates become 0. A fraction is cut off.
      info->sampleRate = std::isfinite(rate) && rate > 0 && rate < 1e12 ? static_cast<std::int64_t>(rate) : 0;
      // Size of the decoded samples, not of the file on disk: 1000 stereo frames at 16 bits give
      // 4000.
      info->fileSize = bytes_per_sample * info->numFrames * info->numChannels;
    }
  }
  const std::uint32_t date = CFileUtilModDate(ref);
  std::lock_guard<std::mutex> hold(cache().lock);
  cache().entries.insert_or_assign(ref, CacheEntry{*info, date});
  return WalkResult::success;
}

}  // namespace

// ---- Shared helpers ---------------------------------------------------------------

double TempoFromLabel(const char* text) {
  // Accepts 5 to 999 inclusive; a number outside that range means no tempo, so "4.9" gives 0.
  const double tempo = number_in(text);
  return tempo > 999.0 || tempo < 5.0 ? 0.0 : tempo;
}

void TimeSignatureFromLabel(const char* text, std::int32_t* numerator, std::int32_t* denominator) {
  *numerator = *denominator = 0;
  if (!text) return;
  const char* slash = std::strchr(text, '/');
  if (!slash) return;
  const double den = number_in(slash + 1);
  // Written as a negated test so that NaN fails too. A denominator below 1 leaves both results at
  // 0.
  if (!(den >= 1.0 && den < 2147483648.0)) return;
  const auto numerator_length = static_cast<std::size_t>(slash - text);
  if (numerator_length >= 256) return;
  // Only the text before the slash is parsed, so "6/8" gives 6 and 8. A numerator that is not a
  // number gives 0 beside a valid denominator: "x/4" gives 0 and 4.
  const std::string before(text, numerator_length);
  const double num = number_in(before.c_str());
  *denominator = static_cast<std::int32_t>(den);
  *numerator = num >= 0.0 && num < 2147483648.0 ? static_cast<std::int32_t>(num) : 0;
}

// A stored layout has one of three forms, chosen by its tag: a channel bitmap, a predefined
// layout, or, for tag 0, a list of channel descriptions.
void ReadStoredChannelLayout(const std::uint8_t* payload, std::size_t size, AudioFileInfo* info) {
  const View v(payload, size, true);
  const std::uint32_t tag = v.u32(0);
  if (tag == kAudioChannelLayoutTagUseChannelBitmap) {
    // Passing 16 channels makes the match fill the whole identifier array, with unknown in the
    // unused entries.
    info->busFormat = static_cast<std::int8_t>(MatchChannelBitmapToBusFormat(v.u32(4), 16, info->channelIDs));
    return;
  }
  if (tag != 0) {
    int ids[16];
    std::fill(std::begin(ids), std::end(ids), kChannelIDUnknown);
    info->busFormat = FindFormatForAudioChannelLayoutTag(tag, ids, 0);
    std::copy(std::begin(ids), std::end(ids), info->channelIDs);
    return;
  }
  const std::uint32_t count = v.u32(8);
  std::uint64_t set = 0;
  int written = 0;
  // The descriptions start at byte 12 and take 20 bytes each. The loop also stops at the end of
  // the payload, so a count of 1000 in a 52-byte payload reads just two.
  for (std::uint32_t k = 0; k < count && v.has(12 + std::size_t{k} * 20, 20); ++k) {
    const int id = channel_id_of_label(v.u32(12 + std::size_t{k} * 20));
    // Channels past the sixteenth are not listed but still join the set. An unknown label takes a
    // place in the list and adds nothing to the set.
    if (written < 16) info->channelIDs[written++] = id;
    if (id != kChannelIDUnknown) set |= std::uint64_t{1} << id;
  }
  info->busFormat = static_cast<std::int8_t>(format_for_set(set, 1));
}

// Does nothing without a buffer or a positive size. The outcome of the read is not passed back to
// the caller.
void CopyPayload(CFileIO* file, std::int64_t offset, void* buffer, long bytes) {
  if (!buffer || bytes <= 0) return;
  std::int64_t got = 0;
  file->Read(buffer, offset, bytes, &got);
}

std::string BoundedText(const std::uint8_t* p, std::size_t n, std::size_t limit) {
  // The text need not be terminated: it ends at the first zero byte, at `n` or at `limit`,
  // whichever comes first.
  const std::size_t most = std::min(n, limit);
  std::size_t length = 0;
  while (length < most && p[length] != 0) ++length;
  return std::string(reinterpret_cast<const char*>(p), length);
}

void CopyName(char (&name)[256], const std::string& text) {
  // Longer text is cut to 255 bytes, which leaves room for the terminator.
  const std::size_t n = std::min<std::size_t>(text.size(), 255);
  std::memcpy(name, text.data(), n);
  name[n] = '\0';
}

std::int64_t RoundFrames(double value) {
  // NaN is the only value unequal to itself. The bounds below lie just inside the 64-bit range,
  // because llround has no defined result beyond it. Halves round away from zero, so 2.5 gives 3.
  if (!(value == value)) return 0;
  if (value >= 9.2e18) return INT64_MAX;
  if (value <= -9.2e18) return INT64_MIN;
  return std::llround(value);
}

std::string ReadWhole(CFileIO* file, std::int64_t position, std::int64_t count, std::int64_t limit) {
  // `limit` is checked before allocating, so a huge size in a header cannot claim memory. An empty
  // string stands for each kind of failure and for a count of 0.
  if (count <= 0 || count > limit || position < 0) return {};
  std::string bytes;
  try {
    bytes.resize(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    return {};
  }
  if (file->Read(bytes.data(), position, count, nullptr) != kCWNoErr) return {};
  return bytes;
}

// Needed after a file is changed in a way that may leave its modification date the same; the cache
// would otherwise go on returning the old record.
void ForgetCachedInfo(const CFileRef& ref) {
  std::lock_guard<std::mutex> hold(cache().lock);
  cache().entries.erase(ref);
}

OSStatus Parse(CFileIO* file, unsigned flags, AudioFileInfo* info, void* buffer, long bytes, eGetDataType type,
               const UpdateRecord* update) {
  if (!info) return kCWParamErr;
  std::memset(info, 0, sizeof *info);
  // These fields have non-zero defaults, so they must be set after the memset and before a walker
  // can overwrite them.
  info->unityNote = 255;
  info->highNote = 127;
  info->lowVelocity = 1;
  info->highVelocity = 127;

  // Without an open file the record describes an empty mono file at 44100 and 16 bits, and the
  // call succeeds.
  if (!file || !file->IsOpen()) {
    info->sampleRate = 44100;
    info->bitsPerSample = 16;
    info->numChannels = 1;
    apply_default_channel_layout(info);
    info->busFormat = 1;
    return kCWNoErr;
  }

  Bound bound;
  // The caller's buffer is bound only for a payload kind in this range, without 8. Otherwise
  // `bound` keeps its defaults and the walkers get no destination.
  if (type != 8 && type >= eGetTransients && type <= eGetGeMoData && buffer) {
    bound.type = type;
    bound.buffer = buffer;
    bound.bytes = bytes;
  }
  // The size field of the requested payload starts out as the caller's capacity, while those of
  // the other kinds stay 0.
  switch (bound.type) {
    case eGetMIDIData: info->midiDataSize = bytes; break;
    case eGetSequData: info->sequSize = bytes; break;
    case eGetChsData: info->chsSize = bytes; break;
    case eGetPtchData: info->ptchSize = bytes; break;
    case eGetMagicCookie: info->magicCookieSize = bytes; break;
    case eGetAnnotation: info->annoSize = bytes; break;
    case eGetChtrData: info->chtrSize = bytes; break;
    case eGetStSqData: info->stSqSize = bytes; break;
    case eGetAXML: info->axmlSize = bytes; break;
    case eGetBXML: info->bxmlSize = bytes; break;
    case eGetReserved18: info->reservedDataSize = bytes; break;
    case eGetIXML: info->ixmlSize = bytes; break;
    case eGetDBMD: info->dbmdSize = bytes; break;
    case eGetGeMoData: info->geMoSize = bytes; break;
    default: break;  // list kinds: the walkers read the capacity from the binding, and the count
                     // fields stay 0 unless a list of that kind is found
  }

  // The walk holds pointers to locals of this function and to `info`, so it must not outlive the
  // call.
  Walk w{file, flags, &file->GetFileRef(), info, &bound, update, 0};
  if (file->IsMemoryBacked()) {
    w.file_size = file->GetCache() ? file->GetCache()->mSize : 0;
  } else {
    w.file_size = file->GetEOF();
  }
  info->fileSize = w.file_size;

  std::uint8_t head[16] = {};
  std::int64_t got = 0;
  const bool read_ok = file->Read(head, 0, 16, &got) == kCWNoErr;
  const View h(head, sizeof head, true);
  // WAVE is also the answer for a failed read or an unknown start, so such files go to WalkWAVE
  // first, which can pass them on to the platform path.
  std::uint32_t kind = FourCC("WAVE");
  if (read_ok) {
    const std::uint32_t c0 = h.code(0), c4 = h.code(4), c8 = h.code(8);
    if (c0 == FourCC("CAT ") && c8 == FourCC("REX2")) {
      kind = FourCC("REX2");
      info->isREX = 1;
    } else if (c0 == FourCC("caff")) {
      kind = FourCC("caff");
    } else if (c0 == FourCC("FORM") && (c8 == FourCC("AIFF") || c8 == FourCC("AIFC"))) {
      kind = FourCC("AIFF");
    } else if ((c0 == FourCC("RIFF") || c0 == FourCC("RF64") || c0 == FourCC("BW64")) && c8 == FourCC("WAVE")) {
      kind = FourCC("WAVE");
    } else if (c4 == FourCC("ftyp") && c8 == FourCC("qt  ")) {
      // Both kinds have the same brand in their first bytes, so only the file extension, compared
      // in lower case, tells them apart.
      std::string ext = w.ref->CopyFileExtension();
      for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      kind = ext == "qta" ? FourCC("QtA ") : FourCC("MooV");
    } else if (c4 == FourCC("ftyp") && c8 == FourCC("M4A ")) {
      kind = FourCC("M4A ");
    }
  }
  info->fileType = kind;
  info->dataOffset = 0;
  // Provisional values that treat the file as raw 16-bit mono: 1000 bytes give 500 frames. The cap
  // comes before the halving, so the guess is at most 1073741823.
  info->numFrames = std::min<std::int64_t>(w.file_size, 2147483647) / 2;
  info->bitsPerSample = 16;
  info->numChannels = 1;
  info->sampleRate = 44100;

  WalkResult result = WalkResult::success;
  bool platform_failure = false;
  if (kind == FourCC("REX2")) {
    result = WalkResult::success;
  } else {
    // Spatial-audio movie files need the platform's cinematic audio, which
    // this system has not: they take the platform path like other movies.
    if (kind == FourCC("caff")) {
      result = WalkCAF(w);
    } else if (kind == FourCC("WAVE")) {
      result = WalkWAVE(w);
    } else if (kind == FourCC("AIFF")) {
      result = WalkAIFF(w);
    } else {
      // The raw guess means nothing for other containers, so an unknown type on the platform path
      // reports no frames.
      info->numFrames = 0;
      result = WalkResult::platform;
    }
    if (result == WalkResult::platform) {
      result = platform_path(file, flags, info);
      platform_failure = result == WalkResult::failure;
    }
  }
  // Every reader sizes its buffers by the channel count: more channels than
  // any decoder reads is refused like a header that lies about its frames.
  if (result == WalkResult::success && (info->numChannels < 0 || info->numChannels > kMaxAudioChannels)) {
    w.refusal = kCWFormatNotSupported;
    result = WalkResult::failure;
  }
  // `refusal` can come from a walker or from the channel check above. Zeroing the counts keeps a
  // caller that ignores the status from using them.
  if (w.refusal != kCWNoErr) {
    info->numChannels = 0;
    info->numFrames = 0;
    info->bitsPerSample = 0;  // nothing to read: reads answer -1
  } else if (!platform_failure) {
    apply_default_channel_layout(info);
  }

  OSStatus status = kCWNoErr;
  if (result == WalkResult::failure) {
    // A status that is already in the record is kept. The returned code is separate: the refusal
    // if there is one, otherwise a parameter error.
    if (info->status == 0) info->status = -1;
    status = w.refusal != kCWNoErr ? w.refusal : kCWParamErr;
  }
  // Beats and transients are cleared together. A beat count without transients survives only with
  // the keep flag; transients without a positive beat count are dropped.
  if (!(info->beatCount > 0) || (!(flags & kAudioFileInfoKeepBeatCount) && info->numTransients <= 0)) {
    info->beatCount = 0;
    info->numTransients = 0;
  }
  // The note range counts only with the instrument bit set, so values read without it go back to
  // the full 0 to 127.
  if (!(info->hasInstrument & 1)) {
    info->lowNote = 0;
    info->highNote = 127;
  }
  const std::uint32_t t = info->fileType, c = info->compressionType;
  const int b = info->bitsPerSample;
  info->isCompressed = c == FourCC("COMP") ? 1 : 0;
  info->needsSwap = AudioFileDataNeedsSwap(t, b, c) ? 1 : 0;
  // Only 32-bit samples can be float, and the container's own code decides: format 3 in WAVE,
  // 'fl32' in AIFF and in CAF, there in either byte order. A 32-bit WAVE with code 1 is therefore
  // integer.
  bool is_float = false;
  if (b == 32) {
    if (c == FourCC("COMP")) {
      is_float = t == FourCC("foa ");
    } else {
      is_float = t == FourCC("foa ") ||
                 (t == FourCC("caff") && (c == FourCC("fl32") || c == FourCCReversed(FourCC("fl32")))) ||
                 (t == FourCC("WAVE") && c == 3) || (t == FourCC("AIFF") && c == FourCC("fl32"));
    }
  }
  info->isFloat = is_float ? 1 : 0;
  if (c == FourCC("NONE")) info->compressionType = 0;
  return status;
}

}  // namespace cwfiles::detail

using namespace cwfiles::detail;

OSStatus GetAudioFileInfo(CFileIO* file, unsigned int flags, AudioFileInfo* info, void* buffer, long bytes,
                          eGetDataType type) {
  return Parse(file, flags, info, buffer, bytes, type, nullptr);
}

OSStatus GetAudioFileInfo(const CFileRef& ref, AudioFileInfo* info, void* buffer, long bytes, eGetDataType type) {
  return GetAudioFileInfo(ref, 0u, info, buffer, bytes, type);
}

OSStatus GetAudioFileInfo(const CFileRef& ref, unsigned int flags, AudioFileInfo* info, void* buffer, long bytes,
                          eGetDataType type) {
  CFileIO file;
  // The read-write flag is removed, since reading the information needs no write access. If
  // opening fails, `info` is left untouched.
  const OSStatus opened = file.Open(ref, flags & ~kAudioFileInfoReadWrite);
  if (opened != kCWNoErr) return opened;
  const OSStatus parsed = Parse(&file, flags, info, buffer, bytes, type, nullptr);
  file.Close();
  return parsed;
}

bool AudioFileDataNeedsSwap(unsigned int fileType, int bits, unsigned int compressionType) {
  if (compressionType == FourCC("COMP")) return false;
  const bool wave = fileType == FourCC("WAVE") || fileType == FourCC(".WAV");
  // Single bytes have no order to swap. WAVE is singled out because it stores 8-bit samples
  // unsigned, where AIFF stores them signed.
  if (bits == 8) return wave;
  // 'sowt' marks little-endian samples in AIFF, so they need no swap, whereas 16-bit 'NONE' does.
  // In CAF a byte-reversed type code plays the same part.
  if (fileType == FourCC("AIFF") && compressionType == FourCC("sowt")) return false;
  if (wave) return false;
  if (fileType == FourCC("caff") && compressionType == FourCCReversed(FourCC("lpcm"))) return false;
  return !(fileType == FourCC("caff") && compressionType == FourCCReversed(FourCC("fl32")));
}

std::uint32_t ChannelIDToChannelBit(int id) { return id >= 0 && id <= 16 ? kChannelBits[id] : 0; }

int ChannelBitToChannelID(std::uint32_t bit) {
  // Compares whole values, so a bit outside the table, or several bits at once, gives the unknown
  // identifier.
  for (int id = 0; id <= 16; ++id) {
    if (kChannelBits[id] == bit) return id;
  }
  return kChannelIDUnknown;
}

std::uint32_t ChannelBitmapForBusFormat(int format) {
  const std::uint64_t mask = GetChannelIDBitMask(format);
  std::uint32_t bitmap = 0;
  for (int id = 0; id <= 16; ++id) {
    if (mask & (std::uint64_t{1} << id)) bitmap |= kChannelBits[id];
  }
  return bitmap;
}

int DefaultBusFormatForChannelCount(int channels) {
  // Indexed by channel count: 6 gives format 5 and 8 gives 9. The counts 3, 5, 9, 11, 13 and 15
  // have no default and give 0.
  static constexpr int kDefaults[17] = {0, 1, 2, 0, 3, 0, 5, 6, 9, 0, 12, 0, 13, 0, 14, 0, 15};
  return channels >= 1 && channels <= 16 ? kDefaults[channels] : 0;
}

// Lists the identifiers in rising bit order, then looks for a format with the same set: 0x3F gives
// 0, 1, 7, 8, 4, 5. `channelIDs` needs room for 16 entries, since a bitmap may have more bits than
// `channels`.
int MatchChannelBitmapToBusFormat(std::uint32_t bitmap, int channels, std::int32_t* channelIDs) {
  int written = 0;
  std::uint64_t set = 0;
  for (int bit = 0; bit < 32; ++bit) {
    const std::uint32_t b = 1u << bit;
    if (!(bitmap & b)) continue;
    const int id = ChannelBitToChannelID(b);
    if (written < 16) channelIDs[written++] = id;
    if (id != kChannelIDUnknown) set |= std::uint64_t{1} << id;
  }
  for (; written < std::min(channels, 16); ++written) channelIDs[written] = kChannelIDUnknown;
  const int f = format_for_set(set, 0);
  if (f != 0 || set == 0) return f;
  // A 7.1.4 layout with its height pair where 7.1.2 has its top pair.
  if (channels == 10 && (set ^ GetChannelIDBitMask(13)) == ((std::uint64_t{1} << 15) | (std::uint64_t{1} << 16))) {
    // The last two entries are rewritten so that the identifiers agree with the format returned,
    // which is also the default for ten channels.
    channelIDs[8] = 13;
    channelIDs[9] = 14;
    return 12;
  }
  // 5.1 stored with its surround pair as "direct" surrounds.
  if (channels == 6 && channelIDs[4] == 2 && channelIDs[5] == 3) {
    // For example, 0x60F lists 0, 1, 7, 8, 2, 3. Entries 4 and 5 become identifiers 4 and 5, the
    // pair that 0x3F gives.
    channelIDs[4] = 4;
    channelIDs[5] = 5;
    return 5;
  }
  // No format fits, but the identifiers written above remain for the caller.
  return 0;
}
