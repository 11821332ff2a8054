// The WAVE (RIFF, RF64, BW64) and AIFF/AIFC chunk walkers. Every size comes
// from the file and is untrusted: whole-chunk reads are bounded by the bytes
// left before anything is allocated, 64-bit sizes are held to the file
// length, and every field is read through a bounded view.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kit/file_access/detail/bytes.h"
#include "kit/file_access/detail/walkers.h"
#include "kit/file_access/fourcc.h"
#include "kit/platform/log.h"

namespace cwfiles::detail {
namespace {

// Frame counts are capped at the largest signed 32-bit value before they are stored.
constexpr std::int64_t kMaxFrames = 2147483647;

// Created on first use and never deleted, so it stays usable while other static objects are being
// destroyed at exit.
const kit::log::Logger& logger() {
  static const kit::log::Logger* l = new kit::log::Logger("CWFiles", "HeaderParse");
  return *l;
}

// Searching backwards from index 0 tests that one position, so a long text is not scanned.
bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A parsed "regn" chunk payload, applied once the frame count is known.
void apply_regions(const std::string& payload, bool big, const Walk& w) {
  AudioFileInfo* info = w.info;
  const View v(payload.data(), payload.size(), big);
  const std::uint32_t count = v.u32(0);
  // The payload must be exactly a 4-byte count and 88-byte records: two regions take 4 + 2 * 88 =
  // 180 bytes. Multiplying in 64 bits keeps a huge count from wrapping round to a plausible size,
  // and the test makes every record offset below valid.
  if (count < 1 || payload.size() != std::uint64_t{count} * 88 + 4) return;
  auto* regions = static_cast<AudioFileRegion*>(w.bound->of(eGetRegions));
  const std::int64_t capacity = w.bound->capacity(eGetRegions, sizeof(AudioFileRegion));
  std::int64_t stored = 0;
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::size_t at = 4 + std::size_t{k} * 88;
    const std::int64_t start = v.i64(at + 16);
    std::int64_t end = v.i64(at + 24);
    const std::int64_t sync = v.i64(at + 32);
    const std::int64_t stamp = v.i64(at + 40);
    const std::int64_t stamp2 = v.i64(at + 48);
    // A region that starts outside the audio is dropped, while one that only runs past the end is
    // shortened: with 1000 frames, 900 to 1200 becomes 900 to 1000. Records stored are therefore
    // packed, not indexed by `k`.
    if (start < 0 || start >= info->numFrames) continue;
    end = std::min(end, info->numFrames);
    if (end <= start) continue;
    if (regions && stored < capacity) {
      AudioFileRegion& r = regions[stored++];
      r.start = start;
      r.length = end - start;
      // The sync point is stored relative to the start and held inside the region: before the
      // start it becomes 0, past the clipped end it becomes the region's length.
      r.syncOffset = sync > end ? r.length : sync > start ? sync - start : 0;
      // The second stamp wins when it is positive; otherwise the first is used, with negative
      // values raised to 0. referenceTimeStamp keeps the first one unchanged.
      r.timeStamp = stamp2 > 0 ? stamp2 : std::max<std::int64_t>(stamp, 0);
      r.referenceTimeStamp = stamp;
      // The name is a count byte and up to 31 characters: 57 + 31 = 88, the end of the record. A
      // larger count must not reach into the next region.
      const std::size_t name_length = std::min<std::size_t>(v.u8(at + 56), 31);
      CopyName(r.name, BoundedText(v.data() + at + 57, std::min(name_length, v.size() - (at + 57)), name_length));
    }
    // The first usable region also becomes the file's own region, unless one is already set.
    if (info->regionLength == 0) {
      info->regionStart = start;
      info->regionLength = end - start;
    }
    // Counts regions that did not fit as well, so a caller with no buffer or a short one learns
    // how many there are.
    ++info->numRegions;
  }
}

// One label of a marker or cue point, as a tempo, a time signature or a marker.
struct MarkerSink {
  // Holds a reference to the walk, so a sink must not outlive it. The counts go on past the
  // capacities and reach the info record in finish().
  const Walk& w;
  AudioFileMarker* markers;
  std::int64_t marker_capacity;
  AudioFileTempoMarker* tempos;
  std::int64_t tempo_capacity;
  std::int64_t marker_count = 0, tempo_count = 0;

  explicit MarkerSink(const Walk& walk)
      : w(walk),
        markers(static_cast<AudioFileMarker*>(walk.bound->of(eGetMarkers))),
        marker_capacity(walk.bound->capacity(eGetMarkers, sizeof(AudioFileMarker))),
        tempos(static_cast<AudioFileTempoMarker*>(walk.bound->of(eGetTempoMarkers))),
        tempo_capacity(walk.bound->capacity(eGetTempoMarkers, sizeof(AudioFileTempoMarker))) {}

  // True when the label was a tempo, signature or key label.
  bool label(const std::string& name, std::int64_t position) {
    // The first nonzero tempo becomes the file's tempo, while each tempo label is counted and
    // stored if there is room. A later time signature is parsed into the same two fields as an
    // earlier one.
    AudioFileInfo* info = w.info;
    if (starts_with(name, "Tempo: ")) {
      const double tempo = TempoFromLabel(name.c_str() + 7);
      if (info->tempo == 0) info->tempo = tempo;
      if (tempos && tempo_count < tempo_capacity) tempos[tempo_count] = AudioFileTempoMarker{position, tempo};
      ++tempo_count;
      return true;
    }
    if (starts_with(name, "Time Signature: ")) {
      TimeSignatureFromLabel(name.c_str() + 16, &info->timeSigNumerator, &info->timeSigDenominator);
      return true;
    }
    // A key label is recognised but its value is not used; returning true keeps it out of the
    // marker list.
    return starts_with(name, "Key Signature: ");
  }

  // Called for names that label() did not claim; a marker beyond the capacity is counted without
  // being stored.
  void marker(const std::string& name, std::int64_t position) {
    if (markers && marker_count < marker_capacity) {
      markers[marker_count].position = position;
      CopyName(markers[marker_count].name, name);
    }
    ++marker_count;
  }

  void finish() {
    // Assigns rather than adds, so one sink has to see all the markers of a file before this is
    // called.
    w.info->numMarkers = marker_count;
    w.info->numTempoMarkers = tempo_count;
  }
};

// ---- WAVE -----------------------------------------------------------------------

struct WaveState {
  // The first 84 bytes of the file: the 12-byte RIFF header, a chunk header at 12, the ds64 fields
  // (RIFF size at 20, data size at 28, sample count at 36, table length at 44) and three 12-byte
  // table entries from 48, since 48 + 3 * 12 = 84. Bytes a shorter file does not have stay zero.
  std::uint8_t image[84] = {};
  bool have_image = false;
  bool ds64 = false;             // RF64/BW64 with a usable 'ds64'
  bool junk_or_ds64_at_12 = false;  // room for the 64-bit sizes at 12
  // Comes from the 32-bit field or from ds64; in an update it already includes the size change.
  std::uint64_t riff_size = 0;
  bool fmt = false;
  int fmt_bits = 0, fmt_channels = 0;
  bool data = false;
  std::int64_t data_size = 0;
  bool inst = false;
  std::uint8_t inst_bytes[7] = {};
  bool smpl = false;
  std::uint32_t smpl_unity = 0, smpl_fraction = 0, smpl_loops = 0, smpl_type = 0, smpl_start = 0, smpl_end = 0;
  // Whole payloads kept until the walk is over, because their positions are checked against a
  // frame count that needs both "fmt " and "data", in whatever order those come.
  std::string cue, adtl, regn;
  bool have_cue = false, have_adtl = false;
  std::int64_t strc_entries = 0;
  bool acid_key = false;
  // Twice the beats of the "acid" chunk, and published through wave_beat_count.
  std::int64_t beat_value = 0;
};

// The size a ds64 table gives chunk `id`, or 0xFFFFFFFF.
std::uint64_t ds64_size_of(const WaveState& s, std::uint32_t id) {
  const View img(s.image, sizeof s.image, false);
  // The data size has a field of its own in ds64; other chunks are looked up in the table.
  if (id == FourCC("data")) return img.u64(28);
  // The image has room for three entries, so a longer table is searched no further than that.
  const std::uint32_t n = std::min<std::uint32_t>(img.u32(44), 3);
  for (std::uint32_t k = 0; k < n; ++k) {
    if (img.code(48 + 12 * k) == id) return img.u64(52 + 12 * k);
  }
  // The result for an unlisted chunk equals the 32-bit marker, so the caller's limit to the file
  // size is what bounds it.
  return 0xFFFFFFFFu;
}

// Beats are reported when the file also has "strc" entries, or when the caller's flag asks to keep
// them regardless; otherwise the count is 0.
float wave_beat_count(const WaveState& s, unsigned flags) {
  if (s.strc_entries <= 0 && !(flags & kAudioFileInfoKeepBeatCount)) return 0.0f;
  return static_cast<float>(s.beat_value);
}

// Joins the cue points (where) with the associated-data list (name and length) by cue id. A point
// without a length becomes a tempo, signature or marker through the sink; one with a length
// becomes a region. Points that no label refers to are left out.
void wave_cue_points(const WaveState& s, const Walk& w) {
  AudioFileInfo* info = w.info;
  const View cue(s.cue.data(), s.cue.size(), false);
  const View list(s.adtl.data(), s.adtl.size(), false);
  MarkerSink sink(w);
  auto* regions = static_cast<AudioFileRegion*>(w.bound->of(eGetRegions));
  const std::int64_t region_capacity = w.bound->capacity(eGetRegions, sizeof(AudioFileRegion));
  // Regions from a "regn" chunk may already be in the buffer; the cue regions are appended after
  // them.
  std::int64_t regions_stored = std::min(info->numRegions, region_capacity);

  const std::uint32_t points = cue.u32(0);
  // The count is only an upper limit: the loop also ends at the first 24-byte record that is not
  // wholly there.
  for (std::uint32_t k = 0; k < points && cue.has(4 + std::size_t{k} * 24, 24); ++k) {
    const std::size_t at = 4 + std::size_t{k} * 24;
    const std::uint32_t id = cue.u32(at);
    const std::int64_t position = cue.u32(at + 4);
    if (cue.code(at + 8) != FourCC("data")) continue;
    // Labels of this cue point in the associated-data list (sub-chunks from
    // the list's byte 4: id, size, bytes, a pad byte after an odd size).
    bool named = false, has_length = false;
    std::string name;
    std::int64_t length = 0;
    int found = 0;
    // At most two labels matter for a point, one "ltxt" for the length and one "labl" for the
    // name, in either order.
    for (std::size_t sub = 4; list.has(sub, 8) && found < 2;) {
      const std::uint32_t sub_id = list.code(sub);
      const std::uint32_t sub_size = list.u32(sub + 4);
      const std::size_t body = sub + 8;
      // A sub-chunk that claims more than the list holds is read up to the list's end.
      const std::size_t body_size = std::min<std::size_t>(sub_size, list.size() - body);
      const View b(list.data() + body, body_size, false);
      if (b.u32(0) == id) {
        if (sub_id == FourCC("ltxt") && (b.code(8) == FourCC("rgn ") || b.code(8) == FourCC("regn"))) {
          ++found;
          has_length = true;
          length = b.u32(4);
          // The fixed part of "ltxt" is 20 bytes, so 21 is the smallest size with text. That text
          // wins over a "labl" already seen, and the search ends; a region label without text
          // leaves the name to "labl".
          if (sub_size >= 21) {
            name = BoundedText(b.data() + std::min<std::size_t>(20, body_size), body_size - std::min<std::size_t>(20, body_size), 4096);
            named = true;
            break;
          }
          if (!named) named = true;  // a text-less region label: empty name
        } else if (sub_id == FourCC("labl")) {
          ++found;
          name = BoundedText(b.data() + std::min<std::size_t>(4, body_size), body_size - std::min<std::size_t>(4, body_size), 4096);
          named = true;
        }
      }
      // Added in 64 bits, so a size near 4 GB cannot wrap and send the walk backwards. A body of
      // 21 bytes moves on by 22.
      const std::uint64_t next = std::uint64_t{body} + sub_size + (sub_size & 1);
      if (next >= list.size()) break;
      sub = static_cast<std::size_t>(next);
    }
    // A position equal to the frame count is still accepted: it marks the very end of the audio.
    if (!named || position > info->numFrames) continue;
    if (!has_length || length == 0) {
      if (!sink.label(name, position)) sink.marker(name, position);
      continue;
    }
    // Unlike the "regn" regions, a cue region that runs past the end is dropped, not shortened.
    if (position + length > info->numFrames) continue;
    if (info->regionLength == 0) {
      info->regionStart = position;
      info->regionLength = length;
    }
    if (regions && regions_stored < region_capacity) {
      AudioFileRegion& r = regions[regions_stored++];
      // A cue point has no time of its own, so both stamps are the file's, and the sync offset is
      // 0.
      r = AudioFileRegion{position, length, 0, info->timeStamp, info->timeStamp, {}};
      CopyName(r.name, name);
    }
    ++info->numRegions;
  }
  sink.finish();
}

}  // namespace

// Reads up to 512 bytes at each chunk position, handles the chunk and steps on by its size. Fields
// that depend on the frame count are worked out after the loop, so chunk order matters little.
// With an update record the size and format fields are also patched in the file on the way, and
// the header image is written after the loop, once the frame count is known. Without a "data"
// chunk the result is `platform`.
WalkResult WalkWAVE(Walk& w) {
  AudioFileInfo* info = w.info;
  CFileIO* file = w.file;
  const UpdateRecord* up = w.update;
  WaveState s;
  // Until a ds64 chunk is found, the walk stays within what 32-bit sizes can describe.
  std::uint64_t left = static_cast<std::uint64_t>(std::min<std::int64_t>(w.file_size, 0xFFFFFFFFll));
  std::int64_t position = 0;
  bool odd_before = false;
  std::uint8_t buffer[512];

  for (;;) {
    if (left < static_cast<std::uint64_t>(position) + 8) break;
    const auto want = static_cast<std::int64_t>(std::min<std::uint64_t>(512, left - static_cast<std::uint64_t>(position)));
    if (file->Read(buffer, position, want, nullptr) != kCWNoErr) break;
    // After an odd chunk a zero byte is taken for the pad and skipped. Any other value is treated
    // as the start of the next id, so files written without pad bytes still parse. The read is
    // repeated one byte further on.
    if (odd_before && buffer[0] == 0) {
      odd_before = false;
      ++position;
      continue;
    }
    odd_before = false;
    static constexpr std::uint8_t kZero[8] = {};
    // Eight zero bytes cannot be a chunk header; they are taken as filler after the last chunk.
    if (std::memcmp(buffer, kZero, 8) == 0) break;
    const View head(buffer, static_cast<std::size_t>(want), false);
    const std::uint32_t id = head.code(0);
    std::uint64_t size = head.u32(4);
    const View p(buffer + 8, static_cast<std::size_t>(want) - 8, false);  // start of the payload

    if (id == FourCC("RIFF") || id == FourCC("RF64") || id == FourCC("BW64")) {
      // The header counts at the start of the file and nowhere else; a RIFF id met later ends the
      // walk.
      if (position != 0 || size < 4 || p.code(0) != FourCC("WAVE")) break;
      std::memcpy(s.image, buffer, static_cast<std::size_t>(std::min<std::int64_t>(want, 84)));
      s.have_image = true;
      const View img(s.image, sizeof s.image, false);
      s.riff_size = size;
      const bool rf = id != FourCC("RIFF");
      // 28 bytes is the fixed part of ds64: three 64-bit sizes and the 32-bit table length (3 * 8
      // + 4).
      if (rf && img.code(12) == FourCC("ds64") && img.u32(16) >= 28) {
        s.ds64 = true;
        // The 64-bit size replaces the 32-bit one when that holds the marker 0xFFFFFFFF; another
        // value is believed as it stands.
        if (size == 0xFFFFFFFFu) s.riff_size = std::min<std::uint64_t>(img.u64(20), static_cast<std::uint64_t>(w.file_size));
        // With 64-bit sizes at hand the 4 GB limit set at the start is lifted.
        left = static_cast<std::uint64_t>(w.file_size);
      }
      s.junk_or_ds64_at_12 = img.u32(16) >= 28 && ((rf && s.ds64) || (!rf && img.code(12) == FourCC("JUNK")));
      if (up) {
        const std::int64_t grown = static_cast<std::int64_t>(s.riff_size) + up->sizeChange;
        // 4 is the least a RIFF size can be, as it covers the "WAVE" tag.
        s.riff_size = static_cast<std::uint64_t>(std::max<std::int64_t>(grown, 4));
        put_le32(s.image + 4, s.riff_size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(s.riff_size));
        if (s.junk_or_ds64_at_12) put_le64(s.image + 20, s.riff_size);
      }
      // The RIFF size does not count its own 8-byte header, hence the + 8. Chunks beyond the RIFF
      // size are not visited, even if the file goes on.
      left = std::min<std::uint64_t>(s.riff_size + 8, left);
      position = 12;
      continue;
    }
    if (position == 0) break;
    // The marker means "see ds64". Capping at the file length also keeps the later conversions to
    // signed 64-bit in range.
    if (size == 0xFFFFFFFFu && s.ds64) size = std::min<std::uint64_t>(ds64_size_of(s, id), static_cast<std::uint64_t>(w.file_size));
    const std::int64_t payload_at = position + 8;
    const std::uint64_t room = left > static_cast<std::uint64_t>(payload_at) ? left - static_cast<std::uint64_t>(payload_at) : 0;
    // Cut to the chunk's declared size, so a short chunk cannot pick up fields from the one after
    // it.
    const View c(p.data(), static_cast<std::size_t>(std::min<std::uint64_t>(size, p.size())), false);
    bool stop = false;

    switch (id) {
      case FourCC("fmt "): {
        if (size < 16) {
          // The `break` leaves just the switch; the flag carries the stop out to the loop.
          stop = true;
          break;
        }
        std::uint16_t tag = c.u16(0);
        s.fmt_channels = c.u16(2);
        const std::uint32_t rate = c.u32(4);
        s.fmt_bits = c.u16(14);
        s.fmt = true;
        if (up) {
          if (up->channels > 0) s.fmt_channels = up->channels;
          const std::uint32_t new_rate = up->sampleRate > 0 ? static_cast<std::uint32_t>(up->sampleRate) : rate;
          // Block size and byte rate follow from the new channels and rate: 2 channels of 24 bits
          // make 2 * 3 = 6 bytes, and at 48000 Hz 288000 bytes a second.
          const std::uint16_t block = static_cast<std::uint16_t>(s.fmt_channels * ((s.fmt_bits + 7) / 8));
          put_le16(buffer + 8 + 2, static_cast<std::uint16_t>(s.fmt_channels));
          put_le32(buffer + 8 + 4, new_rate);
          put_le32(buffer + 8 + 8, new_rate * block);
          put_le16(buffer + 8 + 12, block);
          if (file->Write(buffer, position, want) != kCWNoErr) return WalkResult::failure;
        } else {
          info->sampleRate = rate;
          info->numChannels = s.fmt_channels;
          if (s.fmt_bits >= 8) info->bitsPerSample = static_cast<std::uint8_t>(s.fmt_bits);
        }
        bool bad = false;
        if (tag == 0xFFFE) {
          // The extensible form needs 22 extra bytes and as many valid bits as container bits; 20
          // valid bits in a 24-bit container are refused.
          if (c.u16(16) < 22 || c.u16(18) != s.fmt_bits) {
            info->compressionType = 0xFFFE;
            bad = true;
          } else {
            info->busFormat = static_cast<std::int8_t>(
                MatchChannelBitmapToBusFormat(c.u32(20), s.fmt_channels, info->channelIDs));
            // The sub-format begins with an ordinary format tag, which then goes through the same
            // test as a plain one.
            tag = c.u16(24);
          }
        }
        if (!bad) {
          if (tag == 1) {
            info->compressionType = 0;
          } else if (tag == 3) {
            info->compressionType = 3;
          } else {
            // The refused tag stays in the record, so the caller can see which format it was.
            info->compressionType = tag;
            bad = true;
          }
        }
        // An unsupported encoding ends the parse here, so nothing after this chunk is looked at.
        if (bad) {
          info->numFrames = 0;
          info->beatCount = wave_beat_count(s, w.flags);
          info->status = -2;
          return WalkResult::failure;
        }
        break;
      }
      case FourCC("data"): {
        s.data = true;
        info->dataOffset = payload_at;
        if (up) {
          // A size change more negative than the data itself leaves an empty chunk.
          const std::int64_t grown = std::max<std::int64_t>(static_cast<std::int64_t>(size) + up->sizeChange, 0);
          s.data_size = grown;
          put_le64(s.image + 28, static_cast<std::uint64_t>(grown));
          put_le32(buffer + 4, grown > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<std::uint32_t>(grown));
          if (file->Write(buffer, position, 8) != kCWNoErr) return WalkResult::failure;
          // The step to the next chunk uses this size, so it must be the one just written.
          size = static_cast<std::uint64_t>(grown);
        } else {
          // A truncated file counts the bytes it has: a declared 1000 with 600 left gives 600.
          // `size` itself is untouched, so the walk then ends.
          s.data_size = static_cast<std::int64_t>(std::min<std::uint64_t>(size, room));
        }
        break;
      }
      case FourCC("bext"):
        // The time reference is the 8 bytes at 338, after the description, originator, reference,
        // date and time texts (256 + 32 + 32 + 10 + 8), so 346 is the least that holds it.
        if (size >= 346) {
          std::uint8_t stamp[8];
          if (file->Read(stamp, payload_at + 338, 8, nullptr) == kCWNoErr) {
            info->timeStamp = View(stamp, 8, false).i64(0);
          }
        }
        break;
      case FourCC("iXML"):
      case FourCC("axml"):
      case FourCC("dbmd"): {
        const eGetDataType t = id == FourCC("iXML") ? eGetIXML : id == FourCC("axml") ? eGetAXML : eGetDBMD;
        std::int64_t& offset = t == eGetIXML ? info->ixmlOffset : t == eGetAXML ? info->axmlOffset : info->dbmdOffset;
        std::int64_t& field = t == eGetIXML ? info->ixmlSize : t == eGetAXML ? info->axmlSize : info->dbmdSize;
        offset = payload_at;
        // Either the payload goes to the caller's buffer or its size is reported, not both; the
        // offset is set in both cases.
        if (void* out = w.bound->of(t)) {
          CopyPayload(file, offset, out, w.bound->bytes);
        } else {
          field = static_cast<std::int64_t>(size);
        }
        break;
      }
      case FourCC("bxml"):
        // 8 bytes of chunk header and the 2-byte compression field come before the compressed
        // data.
        info->bxmlOffset = position + 10;
        info->bxmlCompression = static_cast<std::int16_t>(c.u16(0));
        if (void* out = w.bound->of(eGetBXML)) {
          CopyPayload(file, info->bxmlOffset, out, w.bound->bytes);
        } else {
          info->bxmlSize = static_cast<std::int64_t>(size);
        }
        break;
      case FourCC("chna"): {
        auto* allocation = static_cast<ChannelAllocation*>(w.bound->of(eGetChannelAllocation));
        // Checked from the bytes already read, before the whole chunk is loaded: 2 entries need 2
        // * 40 + 4 = 84 bytes.
        if (!allocation || size < 4 || size < std::uint64_t{c.u16(2)} * 40 + 4) break;
        const std::string whole = ReadWhole(file, payload_at, static_cast<std::int64_t>(size), static_cast<std::int64_t>(room));
        if (whole.empty()) break;
        const View v(whole.data(), whole.size(), false);
        allocation->trackCount = v.u16(0);
        allocation->uidCount = v.u16(2);
        for (std::size_t k = 0; k < allocation->uidCount && v.has(4 + k * 40, 40); ++k) {
          const std::size_t at = 4 + k * 40;
          const std::uint16_t track = v.u16(at);
          // Track 0 marks an unused entry, so `tracks` can end up shorter than `uidCount`.
          if (track == 0) continue;
          allocation->tracks.push_back(ChannelAllocationTrack{
              track, std::string(whole.data() + at + 2, 12), std::string(whole.data() + at + 14, 14),
              std::string(whole.data() + at + 28, 11)});
        }
        break;
      }
      case FourCC("inst"):
        // The first "inst" chunk wins, as the first "smpl" does below.
        if (!s.inst) {
          s.inst = true;
          for (std::size_t i = 0; i < 7; ++i) s.inst_bytes[i] = c.u8(i);
        }
        break;
      case FourCC("smpl"):
        if (!s.smpl) {
          s.smpl = true;
          s.smpl_unity = c.u32(12);
          s.smpl_fraction = c.u32(16);
          s.smpl_loops = c.u32(28);
          // The header is 36 bytes; type, start and end belong to the first loop record, which
          // begins there with a 4-byte id.
          s.smpl_type = c.u32(40);
          s.smpl_start = c.u32(44);
          s.smpl_end = c.u32(48);
        }
        break;
      case FourCC("cue "):
        if (!s.have_cue) {
          s.cue = ReadWhole(file, payload_at, static_cast<std::int64_t>(size), static_cast<std::int64_t>(room));
          // A chunk that could not be read leaves the flag false, so a later "cue " can still be
          // used.
          s.have_cue = !s.cue.empty();
        }
        break;
      case FourCC("LIST"):
      case FourCC("list"):
        // Lists of other types share this id and are passed over.
        if (!s.have_adtl && c.code(0) == FourCC("adtl")) {
          s.adtl = ReadWhole(file, payload_at, static_cast<std::int64_t>(size), static_cast<std::int64_t>(room));
          s.have_adtl = !s.adtl.empty();
        }
        break;
      case FourCC("strc"): {
        // 28 bytes of header and one 32-byte entry make 60.
        if (size < 60) break;
        const std::int64_t entries = static_cast<std::int64_t>((size - 28) / 32);
        s.strc_entries = entries;
        auto* out = static_cast<std::int64_t*>(w.bound->of(eGetTransients));
        if (!out) {
          // Without a buffer the count is taken from the chunk size; with one, it is the number of
          // entries actually read.
          info->numTransients = entries;
          break;
        }
        const std::int64_t capacity = w.bound->capacity(eGetTransients, 8);
        // Slots past the last entry read as 0, not as whatever the buffer held before.
        if (entries < capacity) std::memset(out, 0, static_cast<std::size_t>(capacity) * 8);
        std::int64_t read = 0;
        for (; read < std::min(capacity, entries); ++read) {
          std::uint8_t at[4];
          if (file->Read(at, payload_at + 28 + read * 32 + 8, 4, nullptr) != kCWNoErr) break;
          out[read] = View(at, 4, false).u32(0);
        }
        info->numTransients = read;
        break;
      }
      case FourCC("regn"):
        s.regn = ReadWhole(file, payload_at, static_cast<std::int64_t>(size), static_cast<std::int64_t>(room));
        break;
      case FourCC("acid"): {
        const std::uint32_t acid_flags = c.u32(0);
        const auto root = static_cast<std::int8_t>(c.u8(4));
        const auto beats = static_cast<std::int32_t>(c.u32(12));
        // Bit 1 of the flags says the root note is set.
        if (root >= 1 && (acid_flags & 2)) {
          info->rootNote = root;
          s.acid_key = true;
        }
        // Bit 0 marks a one-shot, whose beat count is not used. Doubling gives the scale the AIFF
        // walker gets for a denominator of 4: 8 beats are 16 in both.
        if (!(acid_flags & 1)) s.beat_value = beats < 0 ? 0 : std::int64_t{beats} * 2;
        break;
      }
      default:
        break;
    }
    if (stop) break;
    odd_before = (size & 1) != 0;
    // The ceiling leaves headroom for the small additions to `position` at the top of the loop,
    // where a value this large ends the walk.
    position = static_cast<std::int64_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(payload_at) + size, INT64_MAX - 16));
  }

  info->beatCount = wave_beat_count(s, w.flags);
  if (!s.data) {
    info->numFrames = 0;
    return WalkResult::platform;
  }
  // Rounds up to whole bytes, so 20-bit samples take 3. Then 600 bytes of 24-bit stereo are 600 /
  // 3 / 2 = 100 frames; with no "fmt " chunk the count is 0.
  const std::int64_t bytes_per_sample = (s.fmt_bits + 7) / 8;
  const std::int64_t frames =
      bytes_per_sample > 0 && s.fmt_channels > 0 ? s.data_size / bytes_per_sample / s.fmt_channels : 0;
  if (up && s.have_image) {
    const View img(s.image, sizeof s.image, false);
    if (s.junk_or_ds64_at_12) {
      put_le64(s.image + 36, static_cast<std::uint64_t>(frames));
      // The view looks at the image itself, so this tests the updated RIFF size. From 4 GB on the
      // tags become "RF64" and "ds64"; below that they are "RIFF" and "JUNK", with the same space
      // kept in reserve.
      const bool large = (img.u64(20) >> 32) != 0;
      put_tag(s.image, large ? "RF64" : "RIFF");
      put_tag(s.image + 12, large ? "ds64" : "JUNK");
      if (file->Write(s.image, 0, 84) != kCWNoErr) return WalkResult::failure;
    } else if (file->Write(s.image, 0, 8) != kCWNoErr) {
      return WalkResult::failure;
    }
  }
  info->numFrames = std::min(frames, kMaxFrames);

  // An "acid" chunk that gave both a key and beats outranks the instrument data, and then none of
  // it is taken.
  if (s.inst && !(s.acid_key && s.beat_value > 0)) {
    info->rootNote = static_cast<std::int8_t>(s.inst_bytes[0]);
    info->detune = static_cast<std::int8_t>(s.inst_bytes[1]);
    info->gain = static_cast<std::int8_t>(s.inst_bytes[2]);
    info->lowNote = s.inst_bytes[3];
    info->highNote = s.inst_bytes[4];
    info->lowVelocity = s.inst_bytes[5];
    info->highVelocity = s.inst_bytes[6];
    info->hasInstrument = 1;
  }
  if (s.smpl) {
    info->unityNote = static_cast<std::uint8_t>(s.smpl_unity);
    if (!info->hasInstrument) {
      info->rootNote = static_cast<std::int8_t>(static_cast<std::uint8_t>(s.smpl_unity));
      info->detune = 0;
      if (s.smpl_fraction != 0) {
        // The fraction is in units of 1/2^32 semitone. 0xC0000000 is 75 cents, stored as the next
        // note up and -25; 0x80000000 is 50 and stays with its note.
        int cents = static_cast<int>(s.smpl_fraction * 100.0 / 4294967296.0 + 0.5);
        if (cents >= 51) {
          info->rootNote = static_cast<std::int8_t>(info->rootNote + 1);
          cents -= 100;
        }
        info->detune = static_cast<std::int8_t>(cents);
      }
    }
    if (s.smpl_loops >= 1) {
      // The stored end is the last frame played, while the record wants the one after it: 499
      // becomes 500. The stored value is used as is when the sum would not stay below the frame
      // count.
      const std::int64_t end = s.smpl_end + std::int64_t{1} < info->numFrames ? s.smpl_end + std::int64_t{1} : s.smpl_end;
      // Starts of 2^31 and more turn negative here and fail the test below.
      const auto start = static_cast<std::int32_t>(s.smpl_start);
      if (start >= 0 && start <= end && end <= info->numFrames && s.smpl_type <= 2) {
        info->loopStart = start;
        info->loopLength = end - start;
        info->hasLoop = 1;
      }
    }
  }
  // Regions come before cue points: the cue code continues at the count left here, and sets the
  // file's region only if none of these did.
  if (!s.regn.empty()) apply_regions(s.regn, false, w);
  if (s.have_cue && s.have_adtl) wave_cue_points(s, w);
  return WalkResult::success;
}

// ---- AIFF -----------------------------------------------------------------------

namespace {

bool aiff_compression_known(std::uint32_t c) {
  return c == FourCC("NONE") || c == FourCC("fl32") || c == FourCC("in24") || c == FourCC("in32") ||
         c == FourCC("twos") || c == FourCC("sowt");
}

}  // namespace

// Works like the WAVE walker with big-endian fields, but the FORM size does not limit the walk;
// only the file length does. Frames are counted from the sound bytes in "SSND", not from the count
// stored in "COMM". Markers are read last because they need the frame count and the loop ids from
// "INST". Without an "SSND" chunk the result is `platform`.
WalkResult WalkAIFF(Walk& w) {
  AudioFileInfo* info = w.info;
  CFileIO* file = w.file;
  const UpdateRecord* up = w.update;
  const std::int64_t left = std::min<std::int64_t>(w.file_size, 0xFFFFFFFFll);
  if (left <= 0) return WalkResult::platform;

  bool aifc = false, odd_before = false;
  int channels = 0, bits = 0;
  bool ssnd = false;
  std::int64_t data_size = 0;
  bool inst = false;
  // Reaches to the end of the sustain loop: play mode at 8, begin marker id at 10, end marker id
  // at 12.
  std::uint8_t inst_bytes[14] = {};
  std::string mark;
  bool have_mark = false;
  bool transients = false, basc_key = false;
  std::int64_t beat_value = 0;
  std::string regn;
  std::int64_t position = 0;
  std::uint8_t buffer[1024];

  for (;;) {
    if (position + 8 > left) break;
    const std::int64_t want = std::min<std::int64_t>(1024, left - position);
    if (file->Read(buffer, position, want, nullptr) != kCWNoErr) break;
    if (position >= 13 && odd_before && buffer[0] == 0) {
      odd_before = false;
      if (left - position < 2) break;
      ++position;
      continue;
    }
    odd_before = false;
    const View head(buffer, static_cast<std::size_t>(want), true);
    const std::uint32_t id = head.code(0);
    const std::uint32_t size = head.u32(4);
    if (position == 0) {
      if (id != FourCC("FORM")) break;
      const std::uint32_t form = head.code(8);
      if (form != FourCC("AIFF") && form != FourCC("AIFC")) return WalkResult::platform;
      aifc = form == FourCC("AIFC");
      // Plain AIFF has no compression field, so the type is known before "COMM" is seen.
      if (!aifc) info->compressionType = FourCC("NONE");
      if (up) {
        put_be32(buffer + 4, static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::int64_t{size} + up->sizeChange, 4, 0xFFFFFFFFll)));
        if (file->Write(buffer, 0, want) != kCWNoErr) return WalkResult::failure;
      }
      // Chunks start after the id, the size and the form type, 4 bytes each.
      position = 12;
      continue;
    }
    const std::int64_t payload_at = position + 8;
    const View c(buffer + 8, std::min<std::size_t>(static_cast<std::size_t>(want) - 8, size), true);
    const std::int64_t room = std::max<std::int64_t>(left - payload_at, 0);

    switch (id) {
      case FourCC("COMM"): {
        channels = c.u16(0);
        const std::uint32_t frames = c.u32(2);
        const std::uint16_t sample_size = c.u16(6);
        std::uint32_t compression = FourCC("NONE");
        // The code sits at 18, after the 10-byte sample rate, so 22 bytes are needed to hold it.
        if (aifc && size >= 22) compression = c.code(18);
        // Some writers spell the float code in capitals.
        if (compression == FourCC("FL32")) compression = FourCC("fl32");
        info->compressionType = compression;
        if (!aiff_compression_known(compression)) {
          logger().errorf("unhandled compressionType: %s", FourCCText(compression).c_str());
          return WalkResult::platform;
        }
        // Float samples are taken as 32 bits whatever sample size the file states.
        bits = compression == FourCC("fl32") ? 32 : (sample_size & 0xFF);
        info->bitsPerSample = static_cast<std::uint8_t>(bits);
        if (!up) {
          info->numChannels = channels;
          const std::uint16_t exponent = c.u16(8);
          const std::uint32_t mantissa = c.u16(10);
          if (exponent >= 0x4000 && exponent <= 0x401F) {
            // The rate is an 80-bit float, read through the top 16 bits of its mantissa. At
            // exponent 16398 these are the rate itself: 0xAC44 is 44100. One exponent lower halves
            // it to 22050; one higher doubles it, so 0xBB80 gives 96000.
            info->sampleRate = exponent <= 16398 ? std::int64_t{mantissa >> (16398 - exponent)}
                                                 : std::int64_t{mantissa} << (exponent - 16398);
          }
        } else {
          std::uint8_t* p = buffer + 8;
          if (up->channels > 0 && up->channels != channels) {
            channels = up->channels;
            put_be16(p, static_cast<std::uint16_t>(channels));
          } else {
            const std::int64_t per_frame = std::int64_t{(bits + 7) / 8} * channels;
            // The change is in bytes and the field in frames: 4000 more bytes of 16-bit stereo are
            // 1000 more frames.
            const std::int64_t grown = per_frame > 0 ? std::int64_t{frames} + up->sizeChange / per_frame : frames;
            put_be32(p + 2, static_cast<std::uint32_t>(std::clamp<std::int64_t>(grown, 0, 0xFFFFFFFFll)));
          }
          if (up->sampleRate > 0) {
            info->sampleRate = up->sampleRate;
            put_extended_rate(p + 8, up->sampleRate);
          }
          if (file->Write(buffer, position, want) != kCWNoErr) return WalkResult::failure;
        }
        break;
      }
      case FourCC("SSND"): {
        ssnd = true;
        // 8 bytes of chunk header and two 32-bit fields, offset and block size, come before the
        // samples.
        info->dataOffset = position + 16;
        std::int64_t n = size < 9 ? 0 : std::int64_t{size} - 8;
        if (up) {
          n = std::max<std::int64_t>(n + up->sizeChange, 0);
          put_be32(buffer + 4, static_cast<std::uint32_t>(std::min<std::int64_t>(n + 8, 0xFFFFFFFFll)));
          if (file->Write(buffer, position, 8) != kCWNoErr) return WalkResult::failure;
        }
        n = std::min(n, room);
        const std::uint32_t offset = c.u32(0);
        // A nonzero offset moves the first sample further in and shortens the data by as much; one
        // that reaches past the data is ignored.
        if (offset != 0 && offset < n) {
          info->dataOffset += offset;
          n -= offset;
        }
        // `room` still counts the bytes before the first sample, so the length is checked again
        // from the final data offset.
        data_size = std::max<std::int64_t>(std::min(n, w.file_size - info->dataOffset), 0);
        break;
      }
      case FourCC("INST"):
        if (!inst) {
          inst = true;
          for (std::size_t i = 0; i < sizeof inst_bytes; ++i) inst_bytes[i] = c.u8(i);
        }
        break;
      case FourCC("MARK"):
        if (!have_mark) {
          mark = ReadWhole(file, payload_at, size, room);
          // Set even when the read gave nothing, so a second "MARK" is not tried.
          have_mark = true;
        }
        break;
      case FourCC("trns"): {
        if (c.u16(0) != 1 || size < 76) break;
        const std::string whole = ReadWhole(file, payload_at, size, room);
        const View v(whole.data(), whole.size(), true);
        // The count ends the 76-byte header; records of 24 bytes follow, each starting with a
        // 16-bit field that must be 1 and the position at 4.
        const std::uint32_t count = v.u32(72);
        if (count < 1) break;
        transients = true;
        auto* out = static_cast<std::int64_t*>(w.bound->of(eGetTransients));
        if (!out) {
          info->numTransients = count;
          break;
        }
        const std::int64_t capacity = w.bound->capacity(eGetTransients, 8);
        if (count < capacity) std::memset(out, 0, static_cast<std::size_t>(capacity) * 8);
        std::int64_t read = 0;
        for (; read < std::min<std::int64_t>(capacity, count); ++read) {
          const std::size_t at = 76 + static_cast<std::size_t>(read) * 24;
          // The first record that is cut off or of another kind ends the list, and the count
          // reported is what was read so far.
          if (!v.has(at, 8) || v.u16(at) != 1) break;
          out[read] = v.u32(at + 4);
        }
        info->numTransients = read;
        break;
      }
      case FourCC("basc"): {
        const auto root = static_cast<std::int16_t>(c.u16(8));
        if (root >= 1) {
          info->rootNote = static_cast<std::int8_t>(root);
          info->isMinor = c.u16(10) == 1 ? 1 : 0;
          basc_key = true;
        }
        // Anything but a loop is a one-shot, and its beats are not used.
        if (c.u16(16) != 1) {
          info->isOneShot = 1;
        } else if (const std::uint16_t den = c.u16(14); den >= 1) {
          // Scales beats by the time signature's denominator: 16 beats are 32 with a denominator
          // of 4 and 16 with 8. A zero denominator leaves the value as it was.
          beat_value = std::int64_t{c.u32(4)} * 8 / den;
        }
        break;
      }
      case FourCC("APPL"):
        if (c.code(0) == FourCC("ReCy") || c.code(0) == FourCC("REX ")) info->isREX = 1;
        break;
      case FourCC("CHAN"): {
        // 12 bytes of layout header and at most 16 channel descriptions of 20 bytes, so no more
        // than 332 bytes are loaded.
        const std::string layout = ReadWhole(file, payload_at, std::min<std::int64_t>(size, 12 + 20 * 16), room);
        if (!layout.empty()) {
          ReadStoredChannelLayout(reinterpret_cast<const std::uint8_t*>(layout.data()), layout.size(), info);
        }
        break;
      }
      case FourCC("regn"):
        regn = ReadWhole(file, payload_at, size, room);
        break;
      case FourCC("CHST"):
      case FourCC("CHSU"):
      case FourCC("CHSV"):
        // The ids differ in their last letter, so the highest one wins wherever it stands in the
        // file; a repeated id replaces the earlier chunk.
        if (id >= info->chsVersion) {
          info->chsVersion = id;
          info->chsOffset = payload_at;
          if (void* out = w.bound->of(eGetChsData)) {
            CopyPayload(file, payload_at, out, w.bound->bytes);
          } else {
            info->chsSize = size;
          }
        }
        break;
      case FourCC("genI"):
        info->genIOffset = payload_at;
        info->genISize = size;
        break;
      default: {
        struct Payload {
          std::uint32_t id;
          eGetDataType type;
          std::int64_t AudioFileInfo::*offset;
          std::int64_t AudioFileInfo::*size;
        };
        // Chunks treated alike: note the offset, then copy the payload if the caller asked for
        // that type, or report its size. A new chunk of this kind needs just a row here.
        static constexpr Payload kPayloads[] = {
            {FourCC(".mid"), eGetMIDIData, &AudioFileInfo::midiDataOffset, &AudioFileInfo::midiDataSize},
            {FourCC("geMo"), eGetGeMoData, &AudioFileInfo::geMoOffset, &AudioFileInfo::geMoSize},
            {FourCC("StSq"), eGetStSqData, &AudioFileInfo::stSqOffset, &AudioFileInfo::stSqSize},
            {FourCC("Sequ"), eGetSequData, &AudioFileInfo::sequOffset, &AudioFileInfo::sequSize},
            {FourCC("PTCH"), eGetPtchData, &AudioFileInfo::ptchOffset, &AudioFileInfo::ptchSize},
            {FourCC("CHTR"), eGetChtrData, &AudioFileInfo::chtrOffset, &AudioFileInfo::chtrSize},
            {FourCC("ANNO"), eGetAnnotation, &AudioFileInfo::annoOffset, &AudioFileInfo::annoSize},
        };
        for (const Payload& entry : kPayloads) {
          if (entry.id != id) continue;
          info->*entry.offset = payload_at;
          if (void* out = w.bound->of(entry.type)) {
            CopyPayload(file, payload_at, out, w.bound->bytes);
          } else {
            info->*entry.size = size;
          }
        }
        break;
      }
    }
    odd_before = (size & 1) != 0;
    // Ends the walk at a chunk that reaches the end of the file or claims to go beyond it, so
    // `position` stays inside the file.
    if (std::int64_t{size} > left - position || payload_at + size >= left) break;
    position = payload_at + size;
  }

  // As for WAVE, beats count when transients were found too or the flag asks for them.
  info->beatCount = beat_value > 0 && !transients && !(w.flags & kAudioFileInfoKeepBeatCount)
                        ? 0.0f
                        : static_cast<float>(std::max<std::int64_t>(beat_value, 0));
  if (!ssnd) return WalkResult::platform;
  const std::int64_t bytes_per_sample = (bits + 7) / 8;
  const std::int64_t frames = bytes_per_sample > 0 && channels > 0 ? data_size / bytes_per_sample / channels : 0;
  info->numFrames = std::min<std::int64_t>(frames, 2147483647);
  const View in(inst_bytes, sizeof inst_bytes, true);
  if (inst) {
    // A "basc" chunk with both key and beats keeps its root note; the ranges and gain still come
    // from "INST".
    if (!(beat_value > 0 && basc_key)) {
      info->rootNote = static_cast<std::int8_t>(in.u8(0));
      info->detune = static_cast<std::int8_t>(in.u8(1));
    }
    info->lowNote = in.u8(2);
    info->highNote = in.u8(3);
    info->lowVelocity = in.u8(4);
    info->highVelocity = in.u8(5);
    info->gain = static_cast<std::int16_t>(in.u16(6));
    info->hasInstrument = 1;
  }
  if (!regn.empty()) apply_regions(regn, true, w);

  const View m(mark.data(), mark.size(), true);
  const std::uint16_t count = m.u16(0);
  // Loop points are given as marker ids, so without markers there is no loop either, and the parse
  // ends here.
  if (!have_mark || count == 0 || mark.size() <= 2) return WalkResult::success;
  MarkerSink sink(w);
  bool start_found = false, end_found = false, loop_begin_found = false, loop_end_found = false;
  std::int64_t region_start = 0, region_end = 0, loop_begin = 0, loop_end = 0;
  const std::uint16_t loop_begin_id = in.u16(10), loop_end_id = in.u16(12);
  std::size_t at = 2;
  // 7 bytes are the fixed part of a marker: id, position and the name's count byte.
  for (std::uint16_t k = 0; k < count && m.has(at, 7); ++k) {
    const std::uint16_t marker_id = m.u16(at);
    const std::int64_t marker_position = m.u32(at + 2);
    const std::size_t length = m.u8(at + 6);
    const std::size_t text_at = at + 7;
    const std::string name = BoundedText(m.data() + text_at, std::min(length, m.size() - text_at), length);
    // Moved on before any `continue` below, so a skipped marker cannot stall the loop. A
    // 4-character name takes 1 + 4 + 1 pad = 6 bytes.
    at = text_at + length + ((length + 1) & 1);  // count byte and text padded to an even length
    if (marker_position > info->numFrames) continue;
    if (sink.label(name, marker_position)) continue;
    if (starts_with(name, "Timestamp: ")) {
      if (info->timeStamp == 0) {
        const double value = std::strtod(name.c_str() + 11, nullptr);
        // Converting a double that does not fit is undefined; 9e18 lies just below the 64-bit
        // limit of about 9.22e18.
        const std::int64_t v = std::isfinite(value) && std::fabs(value) < 9e18 ? static_cast<std::int64_t>(value) : 0;
        // The label tells the time at the marker, and the record wants it at frame 0: 50000 at
        // frame 2000 gives 48000. A value below the marker's position is kept as it is, so the
        // subtraction cannot go negative.
        info->timeStamp = v < marker_position ? v : v - marker_position;
      }
      continue;
    }
    if (name == "Start" || name == "Star") {
      if (!start_found) region_start = marker_position;
      start_found = true;
      continue;
    }
    // The names are compared exactly, trailing spaces included.
    if (name == "End  " || name == "End ") {
      if (!end_found) region_end = marker_position;
      end_found = true;
      continue;
    }
    // Markers that "INST" refers to bound the loop and are not listed. Both tests run because one
    // marker may serve as both ends.
    if (inst && (marker_id == loop_begin_id || marker_id == loop_end_id)) {
      if (marker_id == loop_begin_id) {
        loop_begin = marker_position;
        loop_begin_found = true;
      }
      if (marker_id == loop_end_id) {
        loop_end = marker_position;
        loop_end_found = true;
      }
      continue;
    }
    // The prefix, 9 characters long, is dropped from the listed name.
    sink.marker(starts_with(name, "Generic: ") ? name.substr(9) : name, marker_position);
  }
  sink.finish();
  if (start_found && end_found) {
    // The "End" marker sits on the last frame of the region, so one is added where the sum stays
    // below the frame count.
    const std::int64_t end = region_end + 1 < info->numFrames ? region_end + 1 : region_end;
    if (region_start < end) {
      // Replaces a region taken from "regn". Markers that enclose nothing select the whole file
      // instead.
      info->regionStart = region_start;
      info->regionLength = end - region_start;
    } else {
      info->regionStart = 0;
      info->regionLength = info->numFrames;
    }
  }
  const std::uint16_t play_mode = in.u16(8);
  if ((play_mode == 1 || play_mode == 2) && loop_begin_found && loop_end_found) {
    info->loopStart = loop_begin;
    // A loop shorter than 2 frames, or one whose end comes before its start, is stored with length
    // 0 but still flagged as a loop.
    info->loopLength = loop_end - loop_begin < 2 ? 0 : loop_end - loop_begin;
    info->hasLoop = 1;
  }
  return WalkResult::success;
}

}  // namespace cwfiles::detail
