/*
 * Builds fixed-size headers for CAF, WAVE, AIFF and AIFF-C in a caller's buffer, and corrects the
 * header of an existing file. Each builder clears its block and writes chunks at fixed offsets,
 * with filler sized so that the audio begins right at the returned length; a null buffer just asks
 * for that length. The bus format selects the channel layout fields and, for WAVE, the header's
 * size. The remaining functions give size and frame limits and fill a channel layout structure
 * from the same bus tables.
 */
#include "kit/file_access/audio_file_header.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "kit/file_access/detail/bytes.h"
#include "kit/file_access/detail/walkers.h"
#include "kit/file_access/fourcc.h"
#include "kit/platform/bundle.h"
#include "kit/platform/plist.h"

using namespace cwfiles::detail;

namespace {

// The last 12 bytes of the 16-byte sub-format field in an extensible WAVE header; the format tag
// fills the first four.
constexpr std::uint8_t kSubFormatTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// "<name> <version>" of the host application's bundle, within 199 bytes; empty
// without a bundle description.
std::string host_creator() {
  static std::once_flag once;
  static std::string creator;
  // The bundle is read once per process and the result kept, including an empty one.
  std::call_once(once, [] {
    const std::filesystem::path folder = kit::Bundle::main().path();
    for (const auto& candidate : {folder / "Contents" / "Info.plist", folder / "Info.plist"}) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(candidate, ec);
      // A missing, empty, oversized or unreadable candidate moves on to the next path. One that
      // was read ends the search even when it has no usable name.
      if (ec || size == 0 || size > (1u << 20)) continue;
      std::string bytes(size, '\0');
      FILE* f = std::fopen(candidate.c_str(), "rb");
      if (!f) continue;
      const bool read = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
      std::fclose(f);
      if (!read) continue;
      const auto plist = kit::plist::read(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      const kit::Dict* dict = plist ? plist->as_dict() : nullptr;
      const kit::Value* name = dict ? dict->find("CFBundleName") : nullptr;
      if (!name || !name->as_string() || name->as_string()->empty()) break;
      creator = *name->as_string();
      if (const kit::Value* version = dict->find("CFBundleShortVersionString"); version && version->as_string()) {
        creator += " " + *version->as_string();
      }
      if (creator.size() > 199) creator.resize(199);
      break;
    }
  });
  return creator;
}

// With `use_default`, a bus outside 1 to 15 is replaced by the default for the channel count;
// otherwise the value passes through unchanged.
int effective_bus(TAudioBusFormat bus, int channels, bool use_default) {
  if (use_default && (bus < 1 || bus > 15)) return DefaultBusFormatForChannelCount(channels);
  return bus;
}

// COMM's channels, frames, bits and rate, in both AIFF headers.
void put_comm_fields(std::uint8_t* p, int channels, long frames, int bits, long rate) {
  put_be16(p, static_cast<std::uint16_t>(channels));
  put_be32(p + 2, static_cast<std::uint32_t>(frames));
  put_be16(p + 6, static_cast<std::uint16_t>(bits));
  put_extended_rate(p + 8, rate);
}

// The FORM header, CHAN and SSND chunks the two 512-byte AIFF headers share.
void aiff_frame(std::uint8_t* b, const char (&form)[5], std::uint64_t data_bytes, int bus) {
  std::memset(b, 0, 512);
  put_tag(b, "FORM");
  // The FORM size leaves out its own 8 bytes, hence 504 for a 512-byte header. SSND counts the 8
  // bytes of offset and block size, left zero at 504, ahead of the audio at 512. With 1000 data
  // bytes the two sizes are 1504 and 1008.
  put_be32(b + 4, static_cast<std::uint32_t>(504 + data_bytes));
  put_tag(b + 8, form);
  put_tag(b + 456, "CHAN");
  put_be32(b + 460, 32);
  put_be32(b + 464, GetAudioChannelLayoutTagForFormat(bus));
  put_be32(b + 468, ChannelBitmapForBusFormat(bus));
  put_tag(b + 496, "SSND");
  put_be32(b + 500, static_cast<std::uint32_t>(data_bytes + 8));
}

void write_aifc(std::uint8_t* b, long frames, long rate, int channels, int bits, int bus, std::uint32_t compression,
                const char* name) {
  const std::uint64_t bytes = static_cast<std::uint64_t>(frames) * channels * ((bits + 7) / 8);
  aiff_frame(b, "AIFC", bytes, bus);
  put_tag(b + 12, "COMM");
  // The COMM body is stretched to run from 20 to 456, where CHAN begins, so no filler chunk is
  // needed.
  put_be32(b + 16, 436);
  put_comm_fields(b + 20, channels, frames, bits, rate);
  put_be32(b + 38, compression);
  const std::size_t n = std::strlen(name);
  // The compression name is stored with a leading length byte, and the zeroed rest of the chunk
  // follows it.
  b[42] = static_cast<std::uint8_t>(n);
  std::memcpy(b + 43, name, n);
}

}  // namespace

long BuildAudioFileHeader(void* buffer, unsigned int fileType, long frames, long sampleRate, int channels, int bits,
                          TAudioBusFormat busFormat, bool useDefaultBus) {
  // A depth of -32 is handled as 32, and 32 bits means floating point in every format below: flag
  // 1 in CAF, tag 3 in WAVE, and a switch from AIFF to AIFF-C.
  if (bits == -32) bits = 32;
  const int bus = effective_bus(busFormat, channels, useDefaultBus);
  auto* b = static_cast<std::uint8_t*>(buffer);
  const std::uint64_t bytes_per_sample = static_cast<std::uint64_t>((bits + 7) / 8);
  const std::uint64_t raw = static_cast<std::uint64_t>(std::max<long>(frames, 0)) *
                            static_cast<std::uint64_t>(std::max(channels, 0)) * bytes_per_sample;
  // Chunks are aligned to even lengths: three mono 24-bit frames are 9 bytes, padded to 10.
  const std::uint64_t padded = raw + (raw & 1);

  switch (fileType) {
    case FourCC("caff"): {
      if (!b) return 4096;
      std::memset(b, 0, 4096);
      put_tag(b, "caff");
      put_be16(b + 4, 1);
      put_tag(b + 8, "desc");
      put_be64(b + 12, 32);
      put_be_f64(b + 20, static_cast<double>(sampleRate));
      put_tag(b + 28, "lpcm");
      put_be32(b + 32, bits == 32 ? 1 : 0);
      put_be32(b + 36, static_cast<std::uint32_t>(bytes_per_sample * channels));
      put_be32(b + 40, 1);
      put_be32(b + 44, static_cast<std::uint32_t>(channels));
      put_be32(b + 48, static_cast<std::uint32_t>(bits));
      put_tag(b + 52, "chan");
      put_be64(b + 56, 32);
      put_be32(b + 64, GetAudioChannelLayoutTagForFormat(bus));
      put_be32(b + 68, ChannelBitmapForBusFormat(bus));
      put_tag(b + 96, "free");
      // The filler starts at 108 and its 3972 bytes reach 4080, which puts the 16 bytes of data
      // header and edit count right before the audio at 4096.
      put_be64(b + 100, 3972);
      put_tag(b + 4080, "data");
      // The data chunk's size includes its 4-byte edit count, left at zero.
      put_be64(b + 4084, raw + 4);
      return 4096;
    }
    case FourCC("WAVE"): {
      // The bus number, not the channel count, decides this. The extensible format chunk is 24
      // bytes longer, which moves the audio from 116 to 140.
      const bool extensible = bus >= 3;
      const long size = extensible ? 140 : 116;
      if (!b) return size;
      std::memset(b, 0, static_cast<std::size_t>(size));
      const std::uint64_t riff = static_cast<std::uint64_t>(size) + padded - 8;
      const bool rf64 = riff > 0xFFFFFFFFu;
      put_tag(b, rf64 ? "RF64" : "RIFF");
      put_le32(b + 4, rf64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(riff));
      put_tag(b + 8, "WAVE");
      // Both tags cover the same 64-byte body, so the audio offset does not depend on the file's
      // size. The 64-bit totals are written either way, but are meaningful to readers only under
      // "ds64".
      put_tag(b + 12, rf64 ? "ds64" : "JUNK");
      put_le32(b + 16, 64);
      put_le64(b + 20, riff);
      // The pad byte after odd data belongs to the RIFF total, not to the data:
      // readers take every declared data byte as sample data.
      put_le64(b + 28, raw);
      put_le64(b + 36, static_cast<std::uint64_t>(std::max<long>(frames, 0)));
      put_tag(b + 84, "fmt ");
      put_le32(b + 88, extensible ? 40 : 16);
      const std::uint16_t tag = bits == 32 ? 3 : 1;
      put_le16(b + 92, extensible ? 0xFFFE : tag);
      put_le16(b + 94, static_cast<std::uint16_t>(channels));
      const auto block = static_cast<std::uint32_t>(bytes_per_sample * channels);
      put_le32(b + 96, static_cast<std::uint32_t>(sampleRate));
      // For 24-bit stereo at 48000 the block is 6 bytes and the byte rate 288000.
      put_le32(b + 100, static_cast<std::uint32_t>(sampleRate) * block);
      put_le16(b + 104, static_cast<std::uint16_t>(block));
      put_le16(b + 106, static_cast<std::uint16_t>(bits));
      std::uint8_t* data = b + 108;
      if (extensible) {
        // The 22 extra bytes run from 110 to 132: valid bits, channel mask and sub-format. The
        // real format tag moves into the sub-format because the main field holds 0xFFFE.
        put_le16(b + 108, 22);
        put_le16(b + 110, static_cast<std::uint16_t>(bits));
        put_le32(b + 112, ChannelBitmapForBusFormat(bus));
        put_le32(b + 116, tag);
        std::memcpy(b + 120, kSubFormatTail, sizeof kSubFormatTail);
        data = b + 132;
      }
      put_tag(data, "data");
      // Held at the 32-bit maximum, the value that sends RF64 readers to the 64-bit size. Just
      // below the limit the RIFF total can already need RF64 while this field still holds the true
      // size.
      put_le32(data + 4, static_cast<std::uint32_t>(std::min<std::uint64_t>(raw, 0xFFFFFFFFu)));
      return size;
    }
    case FourCC("AIFF"): {
      if (!b) return 512;
      if (bits == 32) {
        write_aifc(b, frames, sampleRate, channels, 32, bus, FourCC("fl32"), "32-bit Floating Point");
        return 512;
      }
      aiff_frame(b, "AIFF", padded, bus);
      put_tag(b + 12, "COMT");
      // The comment chunk's body spans 20 to 430, where COMM begins. The text starts at 30, after
      // the comment count, a zero time stamp and marker, and the text length.
      put_be32(b + 16, 410);
      put_be16(b + 20, 1);
      std::string creator = host_creator();
      if (creator.empty()) creator = "Kadro";
      std::string text = " Creator: " + creator;
      if (text.size() > 313) text.resize(313);
      put_be16(b + 28, static_cast<std::uint16_t>(text.size()));
      std::memcpy(b + 30, text.data(), text.size());
      put_tag(b + 430, "COMM");
      put_be32(b + 434, 18);
      put_comm_fields(b + 438, channels, frames, bits, sampleRate);
      return 512;
    }
    default:
      // An unknown type still clears 4096 bytes, so the buffer must be that large whatever type is
      // passed, even though the result is 0.
      if (b) std::memset(b, 0, 4096);
      return 0;
  }
}

// Writes integer samples as AIFF-C with the "NONE" compression type. A bus outside 1 to 15 falls
// back to the channel count's default here without the caller asking for it.
long BuildAIFCFileHeader(void* buffer, long frames, long sampleRate, int channels, int bits,
                         TAudioBusFormat busFormat) {
  if (!buffer) return 512;
  const int bus = effective_bus(busFormat, channels, true);
  write_aifc(static_cast<std::uint8_t*>(buffer), frames, sampleRate, channels, bits, bus, FourCC("NONE"),
             "not compressed");
  return 512;
}

void UpdateAudioFileHeader(const CFileRef& ref, long long sizeChange, int channels, long sampleRate,
                           AudioFileInfo* info) {
  // Cached details are dropped before anything can fail, and `info` is zeroed, so an early return
  // leaves the caller zeros instead of stale values.
  ForgetCachedInfo(ref);
  if (info) std::memset(info, 0, sizeof *info);
  // Opening read-write would create a missing file: leave missing files alone.
  if (!ref.Exists()) return;
  CFileIO file;
  if (file.Open(ref, kCFileIOReadWrite) != kCWNoErr) return;
  AudioFileInfo scratch;
  const UpdateRecord update{sizeChange, sampleRate, channels};
  // The update record goes to the same parser that reads headers. Its findings land in `scratch`;
  // the caller's `info` is filled by a second pass over the file, reopened for reading after the
  // close.
  Parse(&file, 0, &scratch, nullptr, 0, eGetNone, &update);
  file.Close();
  if (info && file.Open(ref, 0) == kCWNoErr) {
    GetAudioFileInfo(&file, 0, info, nullptr, 0, eGetNone);
    file.Close();
  }
}

// The limits stay below what the size fields can hold: 2130706432 for AIFF is under 2^31, and
// 4261412864 for WAVE without RF64 is under 2^32, which leaves room for headers.
long long MaxAudioFileSize(unsigned int fileType, bool allowRF64) {
  if (fileType == FourCC("AIFF")) return 0x7F000000LL;
  if (fileType == FourCC("WAVE")) return allowRF64 ? 0x7F00000000LL : 0xFE000000LL;
  return 0x7F00000000LL;
}

void BuildAudioChannelLayoutForFormat(AudioChannelLayout* layout, TAudioBusFormat busFormat) {
  if (!layout) return;
  layout->mChannelLayoutTag = 0;
  layout->mChannelBitmap = 0;
  layout->mNumberChannelDescriptions = 0;
  layout->mChannelDescriptions[0] = AudioChannelDescription{};
  // Buses above 15 leave the layout cleared, with tag 0. The description count is zero in both
  // cases, so readers have only the tag and bitmap to go by.
  if (busFormat > 15) return;
  layout->mChannelLayoutTag = GetAudioChannelLayoutTagForFormat(busFormat);
  layout->mChannelBitmap = ChannelBitmapForBusFormat(busFormat);
}

long MaxNumberOfFramesInAudioFile(unsigned int fileType, int bits, TAudioBusFormat busFormat) {
  const long bytes_per_frame = static_cast<long>(GetNumChannelsForFormat(busFormat)) * (bits / 8);
  // Also guards the division: a depth under 8 bits or a negative one, such as -32, gives 0 frames.
  if (bytes_per_frame <= 0) return 0;
  const long long limit = fileType == FourCC("AIFF") ? 0x7F000000LL : 0x7F00000000LL;
  // AIFF at 6 bytes per frame allows 355117738 frames. Mono 16-bit in the larger formats would
  // exceed a signed 32-bit count and is capped at 2147483647.
  return static_cast<long>(std::min<long long>(limit / bytes_per_frame, 2147483647LL));
}
