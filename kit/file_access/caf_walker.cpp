// The CAF chunk walker. Sizes are 64-bit and untrusted: they are held to the
// file length, whole-chunk reads are bounded by the bytes left, and packet
// tables, markers, regions and strings are decoded through bounded views.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "kit/file_access/detail/bytes.h"
#include "kit/file_access/detail/walkers.h"
#include "kit/file_access/fourcc.h"

namespace cwfiles::detail {
namespace {

constexpr std::uint8_t kLoopUUID[16] = {0x29, 0x81, 0x92, 0x73, 0xb5, 0xbf, 0x4a, 0xef,
                                        0xb7, 0x8d, 0x62, 0xd1, 0xef, 0x90, 0xbb, 0x2c};
constexpr std::uint8_t kTransientUUID[16] = {0x03, 0x52, 0x81, 0x1b, 0x9d, 0x5d, 0x42, 0xe1,
                                             0x88, 0x2d, 0x6a, 0xf6, 0x1a, 0x6b, 0x33, 0x0c};

// Links the identifier of a uuid chunk to a payload that is passed on undecoded. WalkCAF switches
// on the code to choose the offset and size fields and the buffer that receive it.
struct PayloadUUID {
  std::uint8_t uuid[16];
  std::uint32_t code;  // the AIFF chunk holding the same data
};
constexpr PayloadUUID kPayloadUUIDs[] = {
    {{0xa7, 0xbd, 0x1b, 0x9d, 0xdc, 0x29, 0x4b, 0x64, 0xbe, 0x7e, 0x51, 0x3f, 0x68, 0x4b, 0xdd, 0x79}, FourCC("CHST")},
    {{0xbc, 0xc5, 0x1a, 0x46, 0x42, 0x80, 0x4f, 0x5f, 0xaa, 0x43, 0x7d, 0xbd, 0xad, 0xac, 0x09, 0x79}, FourCC("CHSU")},
    {{0x52, 0x46, 0x1c, 0x71, 0x6a, 0x21, 0x43, 0x60, 0x87, 0xd8, 0x74, 0x93, 0xae, 0x78, 0xfa, 0xc8}, FourCC("CHSV")},
    {{0x1f, 0xb1, 0x57, 0x3d, 0x9d, 0xaa, 0x49, 0xb1, 0xb9, 0x97, 0xb4, 0x30, 0xb7, 0x5c, 0x6b, 0x19}, FourCC("PTCH")},
    {{0x10, 0x3e, 0x1c, 0xd9, 0xe7, 0xdc, 0xef, 0x4a, 0xbf, 0xc0, 0x09, 0x64, 0x32, 0x0c, 0x73, 0xd3}, FourCC("genI")},
    {{0x18, 0xb9, 0xbf, 0xbd, 0x15, 0xb7, 0x4e, 0x54, 0x8d, 0x37, 0xd5, 0xf9, 0x27, 0xd8, 0x2a, 0xa5}, FourCC("StSq")},
    {{0xef, 0x01, 0x4a, 0xce, 0xb3, 0x1a, 0x45, 0x32, 0x88, 0xc0, 0x20, 0x25, 0x5d, 0xc2, 0x2e, 0xcd}, FourCC("Sequ")},
    {{0x26, 0xb5, 0x79, 0x0e, 0x24, 0x53, 0x46, 0x44, 0xac, 0x4e, 0x9d, 0x33, 0xfe, 0xf4, 0xaf, 0x5c}, FourCC("geMo")},
};

// Stored bytes of one marker: type 4, position 8, id 4, time 4, subframe 4, channel 4. This is the
// stride through marker lists; sizeof(Marker) can be larger because of alignment.
constexpr std::size_t kMarker = 28;

struct Marker {
  std::uint32_t type;
  double position;
  std::uint32_t id;
  std::int8_t hours, minutes, seconds, frames;
  std::uint32_t subframe;
  std::uint32_t channel;
};

// Callers check v.has(at, kMarker) first. The four time bytes are taken as signed, so a stored
// 0xFF becomes -1.
Marker marker_at(const View& v, std::size_t at) {
  return Marker{v.code(at),
                v.f64(at + 4),
                v.u32(at + 12),
                static_cast<std::int8_t>(v.u8(at + 16)),
                static_cast<std::int8_t>(v.u8(at + 17)),
                static_cast<std::int8_t>(v.u8(at + 18)),
                static_cast<std::int8_t>(v.u8(at + 19)),
                v.u32(at + 20),
                v.u32(at + 24)};
}

// Turns a marker's SMPTE time into the time of the file's first frame, by converting it to sample
// frames and taking off the marker's own position. At 44100 Hz, type 2 (25 per second), one second
// and 5 frames at position 1000: 5 * 44100 / 25 + 44100 - 1000 = 51920. A negative position counts
// as 0. An unknown type gives 0, which also keeps the zero entry of the table from being a
// divisor.
std::int64_t smpte_frames(std::uint32_t type, const Marker& m, double rate) {
  static constexpr double kNominal[13] = {0, 24, 25, 30, 30, 30, 30, 60, 60, 60, 60, 50, 24};
  if (type < 1 || type > 12) return 0;
  const double t = m.frames * rate / kNominal[type] + m.subframe + rate * (m.hours * 3600.0 + m.minutes * 60.0 + m.seconds) -
                   static_cast<double>(std::max<std::int64_t>(RoundFrames(m.position), 0));
  return RoundFrames(std::trunc(t));
}

// A remembered chunk: payload position and size.
struct Chunk {
  // -1 marks a chunk that has not been seen.
  std::int64_t at = -1;
  std::int64_t size = 0;
  bool found() const { return at >= 0; }
};

// Label lookup over the strg chunk, which is read once and then searched linearly for each id.
// Layout: a 32-bit count, that many 12-byte entries (32-bit id, 64-bit offset), then the text the
// offsets point into.
class Strings {
 public:
  Strings(CFileIO* file, Chunk chunk, std::int64_t file_size) {
    if (chunk.found()) bytes_ = ReadWhole(file, chunk.at, chunk.size, file_size - chunk.at);
  }
  // The name stored under `id`, if any.
  std::optional<std::string> find(std::uint32_t id) const {
    const View v(bytes_.data(), bytes_.size(), true);
    const std::uint32_t count = v.u32(0);
    // Computed in 64 bits, since count comes from the file and count * 12 can exceed 32 bits. With
    // 2 entries the text starts at 4 + 24 = 28, so offset 6 means byte 34.
    const std::uint64_t data_start = 4 + std::uint64_t{count} * 12;
    for (std::uint32_t k = 0; k < count && v.has(4 + std::size_t{k} * 12, 12); ++k) {
      if (v.u32(4 + std::size_t{k} * 12) != id) continue;
      const std::uint64_t offset = v.u64(8 + std::size_t{k} * 12);
      const std::uint64_t at = data_start + offset;
      // The offset is tested by itself as well, because a huge one could wrap the sum back into
      // range. The first entry with the id decides: if its offset is bad, later duplicates are not
      // tried.
      if (offset >= bytes_.size() || at >= bytes_.size()) return std::nullopt;
      return BoundedText(v.data() + at, bytes_.size() - at, 255);
    }
    return std::nullopt;
  }

 private:
  std::string bytes_;
};

// What the walk learns from one chunk and needs for another, or after the last one. Marker and
// region chunks are remembered by position because their names sit in strg, which may come later
// in the file.
struct CafState {
  bool desc = false;
  std::uint32_t format = 0, format_flags = 0;
  std::int64_t bytes_per_frame = 0;
  bool data = false;
  std::int64_t data_size = 0;
  std::int64_t valid_frames = 0;
  std::int64_t packets = 0;
  bool transients = false;
  float beat_value = 0;
  Chunk strg, first_mark, tempo_mark, first_regn;
};

// Begin/end pairs of one marker group: the region and the sustain loop.
struct Pairs {
  std::optional<std::int64_t> rbeg, rend, slbg, slen;
  // A repeated type overwrites the earlier position, so the last one in the group counts.
  void note(const Marker& m) {
    const std::int64_t p = RoundFrames(m.position);
    if (m.type == FourCC("rbeg")) rbeg = p;
    if (m.type == FourCC("rend")) rend = p;
    if (m.type == FourCC("slbg")) slbg = p;
    if (m.type == FourCC("slen")) slen = p;
  }
  // Takes a pair only when it starts at 0 or later and ends after its start. A length of 0 in info
  // means not set yet, so the first valid pair in the file wins over later groups.
  void apply(AudioFileInfo* info) const {
    if (rbeg && rend && *rbeg >= 0 && *rbeg < *rend && info->regionLength == 0) {
      info->regionStart = *rbeg;
      info->regionLength = *rend - *rbeg;
    }
    if (slbg && slen && *slbg >= 0 && *slbg < *slen && info->loopLength == 0) {
      info->loopStart = *slbg;
      info->loopLength = *slen - *slbg;
    }
  }
};

// The next key and value, NUL-terminated strings of at most 256 bytes, from
// `at`; false when the bytes run out first.
bool next_pair(const View& v, std::size_t& at, std::string& key, std::string& value) {
  if (at >= v.size()) return false;
  key = BoundedText(v.data() + at, v.size() - at, 256);
  // The extra 1 steps over the NUL: "tempo" at 4 puts its value at 10. An unterminated last string
  // moves at past the end, which the size tests catch.
  at += key.size() + 1;
  if (at >= v.size()) return false;
  value = BoundedText(v.data() + at, v.size() - at, 256);
  at += value.size() + 1;
  return true;
}

// Decodes the key/value pairs of the loop chunk. Root note and key type are written even when no
// pair names them, so they replace what an earlier inst chunk set, and a later inst chunk replaces
// them in turn.
void loop_metadata(const View& v, AudioFileInfo* info, CafState& s) {
  const std::uint32_t pairs = v.u32(0);
  if (pairs == 0) {
    info->isOneShot = 1;
    info->rootNote = 0;
    info->keyType = 0;
    return;
  }
  long beats = 0, denominator = 0;
  int root = 0, key_type = 0;
  std::size_t at = 4;
  std::string key, value;
  for (std::uint32_t k = 0; k < pairs && next_pair(v, at, key, value); ++k) {
    if (key == "beat count") {
      beats = std::strtol(value.c_str(), nullptr, 10);
    } else if (key == "time signature") {
      const auto slash = value.find('/');
      denominator = slash == std::string::npos ? 0 : std::strtol(value.c_str() + slash + 1, nullptr, 10);
    } else if (key == "key signature" && !value.empty()) {
      // MIDI notes of the octave from C = 48, indexed from A. "F#" gives 53 + 1 = 54 and "Bb"
      // gives 59 - 1 = 58. A root of 0 stands for no key.
      static constexpr int kRoots[7] = {57, 59, 48, 50, 52, 53, 55};  // A to G
      const char letter = value[0];
      if (letter >= 'A' && letter <= 'G') {
        root = kRoots[letter - 'A'];
        if (value.size() > 1 && value[1] == '#') ++root;
        if (value.size() > 1 && value[1] == 'b') --root;
      }
    } else if (key == "key type") {
      key_type = value == "minor" ? 1 : value == "major" ? 2 : value == "neither" ? 3 : value == "both" ? 4 : 0;
    }
  }
  // Missing keys, text without digits and a time signature without a slash all leave 0 here, and
  // the file then counts as a one-shot. Otherwise the length is kept in eighth notes: 16 beats in
  // 4/4 give 16 * 8 / 4 = 32.
  if (beats < 1 || denominator < 1) {
    info->isOneShot = 1;
  } else {
    s.beat_value = static_cast<float>(static_cast<double>(beats) * 8.0 / static_cast<double>(denominator));
  }
  info->rootNote = static_cast<std::int8_t>(root);
  info->keyType = static_cast<std::int16_t>(key_type);
  // Without a key signature isMinor keeps its earlier value.
  if (root >= 1) info->isMinor = key_type == 1 ? 1 : 0;
}

// Without a buffer this reports the declared count, so the caller can allocate; with one it
// reports how many positions were copied. The entries start at byte 20 and take 12 bytes each,
// with the position 4 bytes in.
void transient_list(const View& v, const Walk& w, CafState& s) {
  AudioFileInfo* info = w.info;
  const std::int64_t count = v.i64(12);
  if (v.u16(4) != 1 || count < 1) return;
  // Set before the buffer is looked at, because WalkCAF uses it to decide whether the beat count
  // is kept.
  s.transients = true;
  auto* out = static_cast<std::int64_t*>(w.bound->of(eGetTransients));
  if (!out) {
    info->numTransients = count;
    return;
  }
  const std::int64_t capacity = w.bound->capacity(eGetTransients, 8);
  // Clears the whole buffer when the list cannot fill it, so the unused tail reads as zeros.
  if (count < capacity) std::memset(out, 0, static_cast<std::size_t>(capacity) * 8);
  std::int64_t n = 0;
  // The list ends at the first entry whose leading field is not 1, even if more were declared.
  for (std::size_t at = 20; v.has(at, 12) && v.u16(at) == 1 && n < count && n < capacity; at += 12) {
    out[n++] = v.i64(at + 4);
  }
  info->numTransients = n;
}

// Running byte offsets from the packet sizes (7-bit groups, most significant
// first, the high bit marking another byte).
std::int64_t packet_offsets(const View& sizes, std::int32_t* out, std::int64_t capacity) {
  if (capacity < 1) return 0;
  out[0] = 0;
  std::int64_t n = 1;
  std::uint32_t sum = 0;
  std::size_t at = 0;
  while (n < capacity && at < sizes.size()) {
    std::uint64_t value = 0;
    bool more = true;
    while (more && at < sizes.size()) {
      const std::uint8_t b = sizes.u8(at++);
      value = (value << 7) | (b & 0x7F);
      more = (b & 0x80) != 0;
    }
    if (more) break;  // the last size was cut off
    sum += static_cast<std::uint32_t>(value);
    out[n++] = static_cast<std::int32_t>(sum);
  }
  return n;
}

}  // namespace

// Walks the chunks once to fill info, then goes back to the remembered marker, tempo and region
// chunks to attach names. Where the caller supplied a buffer for a kind of data, that data is
// copied; otherwise its count or size is reported. With an update record the sample rate and data
// size are also patched in the file. Returns platform if the start is unreadable or desc, data or
// a usable frame size is lacking, and failure if a patch cannot be made or the packet table is
// refused.
WalkResult WalkCAF(Walk& w) {
  AudioFileInfo* info = w.info;
  CFileIO* file = w.file;
  const UpdateRecord* up = w.update;
  const std::int64_t file_size = w.file_size;
  CafState s;
  // Reads the rate when called, not when defined, so it sees the value that desc stored during the
  // walk.
  auto rate_for_smpte = [info] { return static_cast<double>(info->sampleRate); };

  std::uint8_t start[8];
  if (file->Read(start, 0, 8, nullptr) != kCWNoErr) return WalkResult::platform;
  std::int64_t position = 8;
  // Skipping the loop leaves s.desc false, so the check after the walk returns platform.
  if (View(start, 8, true).code(0) != FourCC("caff")) position = file_size;  // nothing to walk

  // At least one payload byte must follow the 12-byte chunk header.
  while (file_size - position > 12) {
    std::uint8_t head[12];
    // A failed read ends the walk but keeps what was gathered so far.
    if (file->Read(head, position, 12, nullptr) != kCWNoErr) break;
    const View h(head, 12, true);
    const std::uint32_t type = h.code(0);
    std::int64_t size = h.i64(4);
    const std::int64_t payload_at = position + 12;
    const std::int64_t room = std::max<std::int64_t>(file_size - payload_at, 0);
    const bool negative = size < 0;
    // Held to the file length so that payload_at + size cannot overflow. The size may still reach
    // past the end, which is why reads are also limited by room.
    if (!negative) size = std::min(size, file_size);
    // Fixed-size headers read whole; everything else bounded by what the file holds.
    auto whole = [&](std::int64_t n) { return ReadWhole(file, payload_at, std::min(n, size), room); };

    switch (type) {
      case FourCC("desc"): {
        if (size < 32) break;
        std::string d = whole(32);
        if (d.size() < 32) break;
        auto* bytes = reinterpret_cast<std::uint8_t*>(d.data());
        // The new rate goes into the buffer first and the whole description is written back. The
        // parsing below then uses the same buffer, so info reports the new rate.
        if (up && up->sampleRate > 0) {
          put_be_f64(bytes, static_cast<double>(up->sampleRate));
          if (file->Write(bytes, payload_at, 32) != kCWNoErr) return WalkResult::failure;
        }
        const View v(bytes, 32, true);
        const double rate = v.f64(0);
        // llround needs a value that fits 64 bits; NaN, infinity and rates of 9e18 or more become
        // 0.
        info->sampleRate = std::isfinite(rate) && std::fabs(rate) < 9e18 ? std::llround(rate) : 0;
        s.format = v.code(8);
        s.format_flags = v.u32(12);
        const std::uint32_t channels = v.u32(24);
        info->numChannels = channels > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<std::int32_t>(channels);
        info->bitsPerSample = static_cast<std::uint8_t>(v.u32(28));
        info->framesPerPacket = v.u32(20);
        info->compressionType = s.format;
        // This field is bytes per packet. It serves as bytes per frame because a linear PCM packet
        // holds one frame.
        s.bytes_per_frame = v.u32(16);
        if (s.format == FourCC("lpcm")) {
          // Bit 0 means floating point and bit 1 little-endian. The float code must be chosen
          // first, so that the reversal applies to it when both bits are set.
          if (s.format_flags & 1) info->compressionType = FourCC("fl32");
          if (s.format_flags & 2) info->compressionType = FourCCReversed(info->compressionType);
        } else {
          // Placeholders for compressed audio: kuki can refine the bit depth for ALAC. Packets of
          // varying size have 0 in the bytes-per-packet field, so two bytes per channel are
          // assumed, which keeps the later division valid.
          info->bitsPerSample = 24;
          info->compressionType = FourCC("COMP");
          info->isLossless = s.format == FourCC("alac") ? 1 : 0;
          s.bytes_per_frame = std::int64_t{channels} * 2;
        }
        s.desc = true;
        break;
      }
      case FourCC("data"): {
        s.data = true;
        // 12 bytes of chunk header and a 4-byte edit count precede the audio. A data chunk at 52
        // therefore has its samples at 68.
        info->dataOffset = position + 16;
        if (up) {
          if (negative) return WalkResult::failure;
          // The changed size also moves the walk on, so the next chunk is looked for behind the
          // resized audio. Shrinking stops at 0.
          size = std::max<std::int64_t>(size + up->sizeChange, 0);
          std::uint8_t field[8];
          put_be64(field, static_cast<std::uint64_t>(size));
          if (file->Write(field, position + 4, 8) != kCWNoErr) return WalkResult::failure;
        } else if (negative) {
          // Still being recorded: the data runs to the end of the file.
          const std::int64_t to_end = file_size - payload_at;
          std::uint8_t field[8];
          put_be64(field, static_cast<std::uint64_t>(to_end));
          file->Write(field, position + 4, 8);  // a read-only file keeps its -1
          size = to_end;
        }
        // Takes off the edit count and never claims more than the file holds. A size of 17644
        // leaves 17640 bytes, which is 4410 frames of stereo 16-bit.
        s.data_size = std::min(std::max<std::int64_t>(size - 4, 0), std::max<std::int64_t>(file_size - (position + 16), 0));
        break;
      }
      case FourCC("chan"): {
        if (negative) break;
        const std::string layout = whole(192);
        if (!layout.empty()) ReadStoredChannelLayout(reinterpret_cast<const std::uint8_t*>(layout.data()), layout.size(), info);
        break;
      }
      case FourCC("pakt"): {
        if (size < 24) break;
        const std::string header = whole(24);
        if (header.size() < 24) break;
        const View v(header.data(), 24, true);
        const std::int64_t packets = v.i64(0);
        s.packets = packets;
        s.valid_frames = v.i64(8);
        info->primingFrames = static_cast<std::int32_t>(v.u32(16));
        info->remainderFrames = static_cast<std::int32_t>(v.u32(20));
        // Without packets there are no offsets to give, but the frame counts above are kept.
        if (packets < 1) break;
        auto* out = static_cast<std::int32_t*>(w.bound->of(eGetPacketOffsets));
        if (!out) {
          // One more than the packets, to include the end of the last one. The largest 64-bit
          // count is left alone, since adding 1 would overflow.
          info->numPacketOffsets = packets == INT64_MAX ? packets : packets + 1;
          break;
        }
        const std::string table = ReadWhole(file, payload_at + 24, size - 24, room - 24);
        if (table.empty() && size > 24) break;  // offsets left as they were
        info->numPacketOffsets =
            packet_offsets(View(table.data(), table.size(), true), out, w.bound->capacity(eGetPacketOffsets, 4));
        break;
      }
      case FourCC("kuki"):
        // For ALAC the format flags encode the source depth: 1 to 4 mean 16, 20, 24 and 32 bits,
        // the last reported as 24. This relies on desc having come before kuki.
        if (s.format == FourCC("alac") && s.format_flags >= 1 && s.format_flags <= 4) {
          static constexpr std::uint8_t kBits[5] = {0, 16, 20, 24, 24};
          info->bitsPerSample = kBits[s.format_flags];
        }
        if (void* out = w.bound->of(eGetMagicCookie)) {
          CopyPayload(file, payload_at, out, w.bound->bytes);
        } else {
          info->magicCookieSize = size;
        }
        break;
      case FourCC("inst"): {
        if (size < 28) break;
        const std::string d = whole(28);
        if (d.size() < 28) break;
        const View v(d.data(), 28, true);
        const float base = v.f32(0);
        const float gain = v.f32(8);
        // The base note is split into the nearest key and a remainder in cents: 60.25 gives root
        // 60 and detune 25. The range test comes first because converting NaN or a huge float to
        // int is undefined.
        const double rounded = std::isfinite(base) && std::fabs(base) < 1e6 ? std::nearbyint(base) : 0.0;
        info->rootNote = static_cast<std::int8_t>(static_cast<int>(rounded) & 0x7F);
        info->detune = std::isfinite(base) && std::fabs(base) < 1e6
                           ? static_cast<std::int8_t>(static_cast<int>((base - rounded) * 100.0))
                           : 0;
        info->lowNote = v.u8(4);
        info->highNote = v.u8(5);
        info->lowVelocity = v.u8(6);
        info->highVelocity = v.u8(7);
        // Drops the fraction, so -3.7 becomes -3. Gains outside the 16-bit range become 0.
        info->gain = std::isfinite(gain) && std::fabs(gain) < 32768.0f ? static_cast<std::int16_t>(gain) : 0;
        info->hasInstrument = 1;
        break;
      }
      case FourCC("midi"):
        info->midiDataOffset = payload_at;
        if (void* out = w.bound->of(eGetMIDIData)) {
          CopyPayload(file, payload_at, out, w.bound->bytes);
        } else {
          info->midiDataSize = size;
        }
        break;
      case FourCC("info"): {
        if (size < 4) break;
        const std::string d = whole(size);
        const View v(d.data(), d.size(), true);
        const std::uint32_t pairs = v.u32(0);
        std::size_t at = 4;
        std::string key, value;
        for (std::uint32_t k = 0; k < pairs && next_pair(v, at, key, value); ++k) {
          // A later tempo key replaces an earlier one, and a named tempo marker replaces both
          // after the walk.
          if (key == "tempo") info->tempo = TempoFromLabel(value.c_str());
        }
        break;
      }
      case FourCC("strg"):
        // Only the first string chunk is used. It is read after the walk, since markers may
        // precede it.
        if (!s.strg.found() && !negative) s.strg = Chunk{payload_at, std::min(size, room)};
        break;
      case FourCC("mark"): {
        // 8 bytes of header plus one 28-byte marker.
        if (size < 36) break;
        const std::string d = whole(size);
        const View v(d.data(), d.size(), true);
        // Only the first mark chunk counts towards numMarkers, to match the copying after the
        // walk, which reads the same chunk. Counts made here are upper bounds, since copying drops
        // markers without a name.
        const bool first = !s.first_mark.found();
        if (first) s.first_mark = Chunk{payload_at, static_cast<std::int64_t>(d.size())};
        // Tempo markers come from the first mark chunk that holds one, which need not be the first
        // mark chunk. The flag is fixed before the loop so that all of that chunk's tempo markers
        // count.
        const bool counting_tempo = !s.tempo_mark.found();
        const std::uint32_t smpte = v.u32(0);
        const std::uint32_t count = v.u32(4);
        Pairs pairs;
        bool holds_tempo = false;
        for (std::uint32_t k = 0; k < count && v.has(8 + std::size_t{k} * kMarker, kMarker); ++k) {
          const Marker m = marker_at(v, 8 + std::size_t{k} * kMarker);
          if (m.type == 0 && first && !w.bound->of(eGetMarkers)) ++info->numMarkers;
          if (m.type == FourCC("tmpo")) {
            holds_tempo = true;
            if (counting_tempo && !w.bound->of(eGetTempoMarkers)) ++info->numTempoMarkers;
          }
          // The first sync marker that gives a time other than 0 sets the file's time stamp.
          if (m.type == FourCC("rsyc") && info->timeStamp == 0) info->timeStamp = smpte_frames(smpte, m, rate_for_smpte());
          pairs.note(m);
        }
        if (holds_tempo && counting_tempo) s.tempo_mark = Chunk{payload_at, static_cast<std::int64_t>(d.size())};
        pairs.apply(info);
        break;
      }
      case FourCC("regn"): {
        // 8 bytes of header, 12 of region header and one 28-byte marker.
        if (size < 48) break;
        const std::string d = whole(size);
        const View v(d.data(), d.size(), true);
        const bool first = !s.first_regn.found();
        if (first) s.first_regn = Chunk{payload_at, static_cast<std::int64_t>(d.size())};
        const std::uint32_t smpte = v.u32(0);
        const std::uint32_t count = v.u32(4);
        std::size_t at = 8;
        for (std::uint32_t r = 0; r < count && v.has(at, 12); ++r) {
          const std::uint32_t markers = v.u32(at + 8);
          // Regions vary in length with their marker count, so at has to pass each marker, skipped
          // ones included, to land on the next region.
          at += 12;
          Pairs pairs;
          for (std::uint32_t k = 0; k < markers && v.has(at, kMarker); ++k, at += kMarker) {
            const Marker m = marker_at(v, at);
            if (m.channel != 0) continue;
            if (m.type == FourCC("rsyc") && info->timeStamp == 0) info->timeStamp = smpte_frames(smpte, m, rate_for_smpte());
            pairs.note(m);
          }
          // Without rbeg, apply can only set the loop. The region is handled below, because it
          // must also be counted, even when it starts before 0.
          Pairs loop_only = pairs;
          loop_only.rbeg.reset();
          loop_only.apply(info);
          if (pairs.rbeg && pairs.rend && *pairs.rbeg < *pairs.rend) {
            if (first && !w.bound->of(eGetRegions)) ++info->numRegions;
            // A region before the start of the file has no frames to name.
            if (info->regionLength == 0 && *pairs.rbeg >= 0) {
              info->regionStart = *pairs.rbeg;
              info->regionLength = *pairs.rend - *pairs.rbeg;
            }
          }
        }
        break;
      }
      case FourCC("uuid"): {
        if (size < 28) break;
        std::uint8_t uuid[16];
        if (file->Read(uuid, payload_at, 16, nullptr) != kCWNoErr) break;
        const std::int64_t data_at = payload_at + 16;
        const std::int64_t data_size = size - 16;
        // These two kinds are decoded here. The payloads in the table are only located or copied.
        if (std::memcmp(uuid, kLoopUUID, 16) == 0 || std::memcmp(uuid, kTransientUUID, 16) == 0) {
          const std::string d = ReadWhole(file, data_at, data_size, room - 16);
          const View v(d.data(), d.size(), true);
          if (std::memcmp(uuid, kLoopUUID, 16) == 0) {
            loop_metadata(v, info, s);
          } else {
            transient_list(v, w, s);
          }
          break;
        }
        for (const PayloadUUID& p : kPayloadUUIDs) {
          if (std::memcmp(uuid, p.uuid, 16) != 0) continue;
          // Member pointers let one piece of code below record or copy any of the payloads. A null
          // offset means that nothing is left to do.
          struct Target {
            eGetDataType type;
            std::int64_t AudioFileInfo::*offset;
            std::int64_t AudioFileInfo::*size;
          };
          Target t{eGetNone, nullptr, nullptr};
          switch (p.code) {
            case FourCC("CHST"):
            case FourCC("CHSU"):
            case FourCC("CHSV"):
              // The codes rise from CHST to CHSV, so the highest version wins whatever the chunk
              // order. An equal version replaces the earlier one. The break leaves only the inner
              // switch, and the null offset then ends the search.
              if (p.code < info->chsVersion) break;
              info->chsVersion = p.code;
              t = Target{eGetChsData, &AudioFileInfo::chsOffset, &AudioFileInfo::chsSize};
              break;
            case FourCC("PTCH"): t = Target{eGetPtchData, &AudioFileInfo::ptchOffset, &AudioFileInfo::ptchSize}; break;
            case FourCC("StSq"): t = Target{eGetStSqData, &AudioFileInfo::stSqOffset, &AudioFileInfo::stSqSize}; break;
            case FourCC("Sequ"): t = Target{eGetSequData, &AudioFileInfo::sequOffset, &AudioFileInfo::sequSize}; break;
            case FourCC("geMo"): t = Target{eGetGeMoData, &AudioFileInfo::geMoOffset, &AudioFileInfo::geMoSize}; break;
            case FourCC("genI"):
              // There is no buffer for this payload, so its place is recorded directly.
              info->genIOffset = data_at;
              info->genISize = data_size;
              break;
            default: break;
          }
          if (!t.offset) break;
          info->*t.offset = data_at;
          if (void* out = w.bound->of(t.type)) {
            CopyPayload(file, data_at, out, w.bound->bytes);
          } else {
            info->*t.size = data_size;
          }
        }
        break;
      }
      default:
        break;
    }
    // A negative size gives no position for the next chunk, so the walk ends here.
    if (negative) break;
    position = payload_at + size;
  }

  // After the walk.
  if (s.beat_value > 0 && !s.transients && !(w.flags & kAudioFileInfoKeepBeatCount)) {
    info->beatCount = 0;
  } else {
    info->beatCount = s.beat_value;
  }
  // Copying needs names, so without strings the counts made during the walk would promise markers
  // that cannot be delivered.
  if (!s.strg.found()) {
    info->numTempoMarkers = 0;
    info->numMarkers = 0;
  }
  // Also keeps the division below from having a zero divisor.
  if (!s.desc || s.bytes_per_frame < 1 || !s.data) return WalkResult::platform;
  std::int64_t frames = s.data_size / s.bytes_per_frame;
  // No packet is smaller than a byte, none holds more than the description's
  // frames per packet: a packet table that declares more packets or frames than
  // that lies, and its frames would all decode as silence.
  if (s.format != FourCC("lpcm")) {
    std::int64_t holds = 0;
    // With 10 packets of 4096 frames the table can hold 40960, so a claim of 50000 is refused, as
    // is a product that overflows. If frames per packet is 0, only the packet count is tested.
    if (s.packets > s.data_size ||
        (s.valid_frames >= 1 && info->framesPerPacket > 0 &&
         (__builtin_mul_overflow(std::max<std::int64_t>(s.packets, 0), std::int64_t{info->framesPerPacket}, &holds) ||
          s.valid_frames > holds))) {
      w.refusal = kCWInvalidFile;
      return WalkResult::failure;
    }
  }
  // From here the figures describe the decoded audio, not the stored bytes: 44100 stereo frames at
  // 24 bits give 44100 * 3 * 2 = 264600 for fileSize.
  if (s.format != FourCC("lpcm") && s.valid_frames >= 1) {
    info->dataOffset = 0;
    // The frame count is the file's word: held to the 64-bit range.
    std::int64_t bytes = 0;
    if (__builtin_mul_overflow(s.valid_frames, std::int64_t{info->bitsPerSample / 8}, &bytes) ||
        __builtin_mul_overflow(bytes, std::int64_t{info->numChannels}, &bytes)) {
      bytes = INT64_MAX;
    }
    info->fileSize = bytes;
    frames = s.valid_frames;
  }
  // Limits the count to the largest signed 32-bit value.
  info->numFrames = std::min<std::int64_t>(frames, 2147483647);

  if (!s.strg.found()) return WalkResult::success;
  const Strings names(file, s.strg, file_size);

  auto* markers = static_cast<AudioFileMarker*>(w.bound->of(eGetMarkers));
  if (markers && s.first_mark.found()) {
    const std::string d = ReadWhole(file, s.first_mark.at, s.first_mark.size, file_size - s.first_mark.at);
    const View v(d.data(), d.size(), true);
    const std::int64_t capacity = w.bound->capacity(eGetMarkers, sizeof(AudioFileMarker));
    std::int64_t n = 0;
    for (std::uint32_t k = 0; k < v.u32(4) && v.has(8 + std::size_t{k} * kMarker, kMarker) && n < capacity; ++k) {
      const Marker m = marker_at(v, 8 + std::size_t{k} * kMarker);
      // Markers of other types and those without a name take no slot, so the output has no gaps
      // and n replaces the earlier count.
      if (m.type != 0) continue;
      if (const auto name = names.find(m.id)) {
        markers[n].position = RoundFrames(m.position);
        CopyName(markers[n].name, *name);
        ++n;
      }
    }
    info->numMarkers = n;
  }

  // Runs without a tempo buffer too, because info's tempo and time signature are taken from here.
  if (s.tempo_mark.found()) {
    const std::string d = ReadWhole(file, s.tempo_mark.at, s.tempo_mark.size, file_size - s.tempo_mark.at);
    const View v(d.data(), d.size(), true);
    auto* tempos = static_cast<AudioFileTempoMarker*>(w.bound->of(eGetTempoMarkers));
    const std::int64_t capacity = w.bound->capacity(eGetTempoMarkers, sizeof(AudioFileTempoMarker));
    std::int64_t n = 0;
    bool first_tempo = true;
    for (std::uint32_t k = 0; k < v.u32(4) && v.has(8 + std::size_t{k} * kMarker, kMarker); ++k) {
      const Marker m = marker_at(v, 8 + std::size_t{k} * kMarker);
      if (m.type == FourCC("tsig")) {
        if (const auto name = names.find(m.id)) {
          TimeSignatureFromLabel(name->c_str(), &info->timeSigNumerator, &info->timeSigDenominator);
        }
        continue;
      }
      if (m.type != FourCC("tmpo")) continue;
      const auto name = names.find(m.id);
      if (!name) continue;
      const double tempo = TempoFromLabel(name->c_str());
      // The first tempo marker with a name sets the file's tempo. Without a buffer the loop ends
      // here, so the store below is reached only when tempos is not null.
      if (first_tempo) {
        info->tempo = tempo;
        first_tempo = false;
        if (!tempos) break;
      }
      if (n < capacity) tempos[n++] = AudioFileTempoMarker{RoundFrames(m.position), tempo};
    }
    if (tempos) info->numTempoMarkers = n;
  }

  auto* regions = static_cast<AudioFileRegion*>(w.bound->of(eGetRegions));
  if (regions && s.first_regn.found()) {
    const std::string d = ReadWhole(file, s.first_regn.at, s.first_regn.size, file_size - s.first_regn.at);
    const View v(d.data(), d.size(), true);
    const std::int64_t capacity = w.bound->capacity(eGetRegions, sizeof(AudioFileRegion));
    const std::uint32_t smpte = v.u32(0);
    std::int64_t n = 0;
    std::size_t at = 8;
    for (std::uint32_t r = 0; r < v.u32(4) && v.has(at, 12); ++r) {
      const std::uint32_t region_id = v.u32(at);
      const std::uint32_t count = v.u32(at + 8);
      at += 12;
      std::optional<std::int64_t> start, end, sync;
      std::uint32_t begin_id = 0, end_id = 0;
      std::int64_t stamp = 0;
      for (std::uint32_t k = 0; k < count && v.has(at, kMarker); ++k, at += kMarker) {
        // Unlike the file's time stamp, each region takes the last of its own sync markers.
        const Marker m = marker_at(v, at);
        if (m.channel != 0) continue;
        if (m.type == FourCC("rbeg")) {
          start = RoundFrames(m.position);
          begin_id = m.id;
        } else if (m.type == FourCC("rend")) {
          end = RoundFrames(m.position);
          end_id = m.id;
        } else if (m.type == FourCC("rsyc")) {
          sync = RoundFrames(m.position);
          stamp = smpte_frames(smpte, m, rate_for_smpte());
        }
      }
      // Tested after the marker loop, so a rejected region has already been stepped over.
      if (!start || !end || *start < 0 || *start >= *end || n >= capacity) continue;
      AudioFileRegion& out = regions[n++];
      out.start = *start;
      out.length = *end - *start;
      // The sync point counts only strictly inside the region. With start 100, end 500 and sync
      // 150 the offset is 50; at either edge or outside it is 0.
      out.syncOffset = sync && *sync > *start && *sync < *end ? *sync - *start : 0;
      out.timeStamp = out.referenceTimeStamp = stamp;
      std::optional<std::string> name = names.find(region_id);
      // The name falls back from the region's id to its start marker, then its end marker, then a
      // fixed text. A marker id of 0 means no label.
      if (!name && begin_id) name = names.find(begin_id);
      if (!name && end_id) name = names.find(end_id);
      CopyName(out.name, name.value_or("(No name)"));
    }
    info->numRegions = n;
  }
  return WalkResult::success;
}

}  // namespace cwfiles::detail
