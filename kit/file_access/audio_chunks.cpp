// Data chunks inside audio files: the IFF family with 32-bit chunk headers
// (AIFF, AIFC, WAVE in RIFF/RF64/BW64 with the ds64 size table, REX2) and CAF
// with 64-bit ones. Each operation re-reads the container header and walks
// the chunk headers; payloads are read only for matches.
#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <functional>
#include <new>
#include <optional>

#include "kit/file_access/audio_file_io.h"
#include "kit/file_access/detail/bytes.h"
#include "kit/file_access/fourcc.h"

// In-memory forms below are canonical on this host: file bytes read as a
// little-endian number and swapped.
static_assert(std::endian::native == std::endian::little);

namespace {

using ChkHeader = CAudioFileIO::ChkHeader;
using ContainerChk = CAudioFileIO::ContainerChk;
using ContainerChkExtended = CAudioFileIO::ContainerChkExtended;

constexpr std::uint32_t kWAVE = FourCC("WAVE");
constexpr std::uint32_t kRIFF = FourCC("RIFF");
constexpr std::uint32_t kRF64 = FourCC("RF64");
constexpr std::uint32_t kBW64 = FourCC("BW64");
constexpr std::uint32_t kJUNK = FourCC("JUNK");
constexpr std::uint32_t kDS64 = FourCC("ds64");
constexpr std::uint32_t kFree = FourCC("free");
constexpr std::uint32_t kData = FourCC("data");
constexpr std::uint32_t kCAF = FourCC("caff");
// AIFF chunk sizes are signed 32-bit numbers and WAVE sizes are unsigned ones, so the two families
// have different ceilings.
constexpr std::int64_t kMaxAIFF = 0x7FFFFFFF;
constexpr std::int64_t kMaxWAVE = 0xFFFFFFFF;

constexpr std::uint32_t Swap32(std::uint32_t v) { return __builtin_bswap32(v); }

// A code in either form (canonical or as the file's bytes read on this host).
bool Is(std::uint32_t code, std::uint32_t canonical) {
  // "WAVE" is 0x57415645 in canonical form and 0x45564157 as read from the file; both match, so
  // the predicates built on this give the same answer before and after a ByteOrder call.
  return code == canonical || code == Swap32(canonical);
}

bool IsWideContainer(std::uint32_t id) { return Is(id, kRF64) || Is(id, kBW64); }

// The chunk's size: from the 64-bit table when its field says 0xFFFFFFFF.
std::int64_t RealSize(const ChkHeader& h, const ContainerChkExtended& x) {
  // Only the marker 0xFFFFFFFF sends the lookup to the table. If no entry carries the id, the
  // field itself is taken as the size.
  if (h.size == 0xFFFFFFFFu && x.HasSizeTable()) {
    if (h.id == kData) return static_cast<std::int64_t>(x.dataSize);
    // Three limits meet here: the count the file claims, the three entries the struct can hold,
    // and the entries that fit in the first chunk's own size.
    const int slots = std::min<int>(static_cast<int>(std::min<std::uint32_t>(x.tableLength, 3)), x.UsableTableSlots());
    for (int i = 0; i < slots; ++i) {
      if (x.table[i].id == h.id) return static_cast<std::int64_t>(x.table[i].size);
    }
  }
  // An AIFF field of 0xFFFFFFFF becomes -1, the same field in a WAVE file 4294967295. Callers have
  // to expect a negative result.
  return x.container.IsWAVE() ? std::int64_t{h.size} : std::int64_t{static_cast<std::int32_t>(h.size)};
}

// Where the walk ends: the container's end (its size + 8), or the file's when
// that comes first. Sizes from the file may be anything.
std::int64_t WalkLimit(const ContainerChkExtended& x, std::int64_t length) {
  const std::int64_t size = x.RealContainerSize();
  // A 64-bit size from the table can be so large that adding 8 would overflow, so that case is
  // tested first. A negative size passes through and yields a limit below 8.
  return size > INT64_MAX - 8 ? length : std::min(size + 8, length);
}

// A chunk header between file and canonical form (its own inverse).
void HeaderByteOrder(ChkHeader& h, bool wave) {
  // WAVE sizes are little-endian like the host, so just the id is swapped; in AIFF both fields are
  // big-endian.
  h.id = Swap32(h.id);
  if (!wave) h.size = Swap32(h.size);
}

}  // namespace

// ---- Container headers ------------------------------------------------------------

bool CAudioFileIO::ContainerChk::IsWAVE() const { return Is(formType, kWAVE); }

std::int64_t CAudioFileIO::ContainerChk::Size() const {
  return IsWAVE() ? std::int64_t{size} : std::int64_t{static_cast<std::int32_t>(size)};
}

// Out-of-range sizes are clamped without a report, so a caller that must refuse them has to
// compare against the limit itself.
void CAudioFileIO::ContainerChk::SetSize(std::int64_t n) {
  size = static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, IsWAVE() ? kMaxWAVE : kMaxAIFF));
}

void CAudioFileIO::ContainerChk::ByteOrder() {
  const bool wave = IsWAVE();
  id = Swap32(id);
  formType = Swap32(formType);
  if (!wave) size = Swap32(size);
}

// The fixed part of the table is 28 bytes: three 64-bit numbers and the 32-bit entry count. In a
// plain RIFF file a leading JUNK chunk of at least that size counts as room reserved for the
// table, whatever it holds.
bool CAudioFileIO::ContainerChkExtended::HasSizeTable() const {
  if (!container.IsWAVE() || first.size < 28) return false;
  return IsWideContainer(container.id) ? Is(first.id, kDS64) : Is(first.id, kJUNK);
}

int CAudioFileIO::ContainerChkExtended::UsableTableSlots() const {
  if (!HasSizeTable()) return 0;
  // Each entry takes 12 bytes after the fixed 28: a first chunk of 28 bytes has no slot, one of 40
  // has one, and one of 64 or more has three.
  return static_cast<int>(std::min<std::uint32_t>((first.size - 28) / 12, 3));
}

std::int64_t CAudioFileIO::ContainerChkExtended::RealContainerSize() const {
  // In a RIFF file with reserved space riffSize may be arbitrary filler, so it counts only when
  // the 32-bit field holds the marker.
  if (HasSizeTable() && container.size == 0xFFFFFFFFu) return static_cast<std::int64_t>(riffSize);
  return container.Size();
}

// Sets the container size and, where there is a table or room for one, switches the file between
// RIFF and RF64. The first chunk changes its id but keeps its size, so nothing after it moves. The
// data chunk's own field is not touched here; callers settle it with DataSizeFieldAfterSwitch.
OSStatus CAudioFileIO::ContainerChkExtended::SetSize(std::int64_t n) {
  container.SetSize(n);
  if (!container.IsWAVE() || !HasSizeTable()) return n > kMaxWAVE ? kCWSizeTooLarge : kCWNoErr;
  // Stored before the branch because a size of exactly 0xFFFFFFFF stays RIFF, yet its field equals
  // the marker and RealContainerSize will then read riffSize.
  riffSize = static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
  if (n <= kMaxWAVE) {
    // Below 4 GiB an RF64 or BW64 file is a plain RIFF file again.
    container.id = kRIFF;
    first.id = kJUNK;
  } else {
    if (first.id == kJUNK) {
      first.id = kDS64;
      // The reserved bytes may hold anything, and a count of zero keeps RealSize from searching
      // leftovers as if they were entries.
      tableLength = 0;
    }
    if (!IsWideContainer(container.id)) container.id = kRF64;
    container.size = 0xFFFFFFFFu;
  }
  return kCWNoErr;
}

void CAudioFileIO::ContainerChkExtended::ByteOrder() {
  const bool wave = container.IsWAVE();
  const bool sized = HasSizeTable();
  container.ByteOrder();
  HeaderByteOrder(first, wave);
  // The table's numbers are little-endian in the file and need no swap; the entry ids are
  // character codes and do.
  if (sized) {
    for (int i = 0; i < 3; ++i) table[i].id = Swap32(table[i].id);
  }
}

std::int64_t CAudioFileIO::ContainerChkExtended::FileBytes() const {
  // Number of leading bytes to write back after an edit. With a 28-byte table that is 48, with 64
  // bytes or more it is 84, the whole struct; without a table just the 12-byte container header,
  // which leaves the first chunk alone.
  return HasSizeTable() ? 20 + std::min<std::int64_t>(first.size, 64) : 12;
}

// Sets the size field and, for WAVE files with a table, records in x what 32 bits cannot express.
// The header x must therefore be written back along with this chunk header.
OSStatus CAudioFileIO::ChkHeader::SetSize(std::int64_t n, ContainerChkExtended& x) {
  if (!x.container.IsWAVE()) {
    size = static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, kMaxAIFF));
    return n > kMaxAIFF ? kCWSizeTooLarge : kCWNoErr;
  }
  bool tabled = false;
  if (x.HasSizeTable()) {
    // The data chunk has its own place in the table, kept current at any size, so it takes no
    // entry.
    if (id == kData) {
      x.dataSize = static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
      // The comparison includes 0xFFFFFFFF itself, since RealSize treats that field value as a
      // marker and looks for an entry.
      tabled = true;
    } else if (n >= kMaxWAVE) {
      // The comparison above includes 0xFFFFFFFF itself, since RealSize takes that field value as
      // a marker and looks for an entry.
      for (int i = 0; i < x.UsableTableSlots(); ++i) {
        // An entry already carrying this id is reused, and an entry with id 0 counts as free.
        if (x.table[i].id != id && x.table[i].id != 0) continue;
        x.table[i] = DS64Entry{id, static_cast<std::uint64_t>(n)};
        // Taking a slot past the counted ones raises the count, or RealSize would not look at it:
        // filling slot 0 with a count of 0 makes the count 1.
        if (static_cast<std::uint32_t>(i) >= x.tableLength) ++x.tableLength;
        tabled = true;
        break;
      }
    }
  }
  size = static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, kMaxWAVE));
  // A size above the 32-bit limit is an error only when it found no place in the table; the field
  // then holds the clamped marker.
  return n > kMaxWAVE && !tabled ? kCWSizeTooLarge : kCWNoErr;
}

// ---- Walking -----------------------------------------------------------------------

std::uint32_t CAudioFileIO::IsChunkBased() {
  if (!IsOpen()) return 0;
  std::uint8_t head[16];
  if (CFileIO::Read(head, 0, 16, nullptr) != kCWNoErr) return 0;
  const cwfiles::detail::View v(head, 16, true);
  const std::uint32_t container = v.code(0), form = v.code(8);
  // Comparing three characters accepts both AIFF and AIFC.
  if (container == FourCC("FORM") && std::memcmp(head + 8, "AIF", 3) == 0) return FourCC("AIFF");
  if ((container == kRIFF || container == kRF64 || container == kBW64) && form == kWAVE) return kWAVE;
  if (container == FourCC("CAT ") && std::memcmp(head + 8, "REX2HEAD", 8) == 0) return FourCC("REX2");
  return 0;
}

// Reads the bytes straight into the struct, whose layout mirrors the file, and then converts them
// to canonical form. AIFF files come through here too, with nothing beyond the first 20 bytes
// read.
OSStatus CAudioFileIO::ReadExtendedFileHeader(ContainerChkExtended& h) {
  h = ContainerChkExtended{};
  static_assert(sizeof(ContainerChkExtended) == 84);
  auto* raw = reinterpret_cast<std::uint8_t*>(&h);
  if (!IsOpen() || CFileIO::Read(raw, 0, 20, nullptr) != kCWNoErr) return kCWChunkHeaderFailed;
  const cwfiles::detail::View v(raw, 20, true);
  if (v.code(8) == kWAVE) {
    const std::uint32_t container = v.code(0), first = v.code(12);
    // The same pairing that HasSizeTable uses: ds64 belongs to a wide container, JUNK to any
    // other. The table bytes must be loaded in just the cases where that method will rely on them.
    if (((container == kRF64 || container == kBW64) && first == kDS64) ||
        (container != kRF64 && container != kBW64 && first == kJUNK)) {
      // A 28-byte first chunk fills the fixed part and leaves the entries zero; a chunk over 64
      // bytes is read no further than the struct reaches.
      const std::int64_t body = std::min<std::uint32_t>(h.first.size, 64);  // little-endian, as the host
      if (body > 0 && CFileIO::Read(raw + 20, 20, body, nullptr) != kCWNoErr) {
        h = ContainerChkExtended{};
        return kCWChunkHeaderFailed;
      }
    }
  }
  h.ByteOrder();
  return kCWNoErr;
}

// Steps from the header at offset to the one after it and returns its position. Offset 0 asks for
// the first chunk, and current is then not looked at, so callers may pass one object as both
// current and next. When there is no further header the result is the file length, which is how
// the loops notice the end.
std::int64_t CAudioFileIO::NextChunkHeader(std::int64_t offset, const ChkHeader& current, ChkHeader& next,
                                           OSStatus& status, const ContainerChkExtended& header) {
  const bool wave = header.container.IsWAVE();
  const std::int64_t length = FileLength();
  auto read_at = [&](std::int64_t at) {
    next = ChkHeader{};
    status = CFileIO::Read(&next, at, 8, nullptr);
    return status == kCWNoErr;
  };
  if (offset == 0) {
    if (!read_at(12)) {
      next = ChkHeader{};
      return length;
    }
    HeaderByteOrder(next, wave);
    return 12;
  }
  // An all-zero header has size 0, so a zero-filled stretch would otherwise be walked eight bytes
  // at a time.
  if (current.id == 0 && current.size == 0) {
    status = kCWParamErr;
    return length;
  }
  const std::int64_t size = RealSize(current, header);
  // The sizes are compared by subtraction, because offset + 8 + size could overflow for a size
  // near 2^63 from the table. A chunk reaching past the file ends the walk at the file length.
  if (size < 0 || offset > length || size > length - offset - 8) return length;
  std::int64_t at = offset + 8 + size;
  if (!read_at(at)) {
    next = ChkHeader{};
    return length;
  }
  // The id is still in file order here, so its low byte is the first byte at that position. After
  // a 5-byte payload of a chunk at 36 the read is at 49; a zero there moves the header to 50,
  // while a letter means that the next chunk starts at once.
  if ((size & 1) && (next.id & 0xFF) == 0) {
    // A pad byte after an odd payload; a missing one is tolerated.
    ++at;
    if (!read_at(at)) {
      next = ChkHeader{};
      return length;
    }
  }
  HeaderByteOrder(next, wave);
  return at;
}

// Calls visit for one chunk after another until it returns false or the chain ends. Damage further
// along the chain ends the walk quietly with kCWNoErr, so a caller sees the chunks up to that
// point.
int CAudioFileIO::WalkChunks(const std::function<bool(const ChunkLocation&)>& visit) {
  if (!IsOpen()) return kCWNotOpen;
  const std::int64_t length = FileLength();
  if (mInfo.fileType == kCAF) {
    // CAF chunks follow an 8-byte file header, have 12-byte headers and get no pad byte.
    for (std::int64_t position = 8; position < length;) {
      std::uint8_t head[12];
      if (CFileIO::Read(head, position, 12, nullptr) != kCWNoErr) break;
      const cwfiles::detail::View v(head, 12, true);
      const std::int64_t size = v.i64(4);
      // CAF allows -1 as the size of audio data of unknown length. Such a chunk has no computable
      // end, so the walk stops without visiting it.
      if (size < 0 || size > INT64_MAX - 12 - position) break;
      if (!visit(ChunkLocation{v.code(0), position, size, position + 12 + size, position + 12})) break;
      position += 12 + size;
    }
    return kCWNoErr;
  }
  if (!IsChunkBased()) return kCWNotChunkBased;
  ContainerChkExtended header;
  if (ReadExtendedFileHeader(header) != kCWNoErr) return kCWChunkHeaderFailed;
  const std::int64_t limit = WalkLimit(header, length);
  ChkHeader current;
  OSStatus status = kCWNoErr;
  std::int64_t offset = NextChunkHeader(0, current, current, status, header);
  if (status != kCWNoErr) return kCWChunkHeaderFailed;
  for (;;) {
    ChkHeader next;
    // The next header is located before the visit so that the visitor gets the chunk's real end,
    // pad byte included.
    const std::int64_t nextOffset = NextChunkHeader(offset, current, next, status, header);
    if (!visit(ChunkLocation{current.id, offset, RealSize(current, header), nextOffset, offset + 8})) break;
    // The chunk whose end reaches the limit is still visited.
    if (nextOffset <= offset || nextOffset >= limit) break;
    offset = nextOffset;
    current = next;
  }
  return kCWNoErr;
}

int CAudioFileIO::ListChunks(std::vector<ChunkLocation>& chunks) {
  chunks.clear();
  return WalkChunks([&](const ChunkLocation& c) {
    chunks.push_back(c);
    return true;
  });
}

// Shared search behind the FindChunk overloads and the editing methods. It returns 1 for a match,
// 0 for none, or a status. For identifier 0 in IFF files it returns 0 even though out describes
// the last chunk. A payload in out.data is allocated with new[] and belongs to the caller.
int CAudioFileIO::FindChunkWalk(std::uint32_t id, bool wantPayload, CChunkData& out) {
  const bool caf = mInfo.fileType == kCAF;
  std::optional<ChunkLocation> match;
  // IFF files: the last chunk with the id wins (identifier 0: the last chunk);
  // CAF files: the first one with a payload.
  const int walked = WalkChunks([&](const ChunkLocation& c) {
    if (caf) {
      if (c.id != id || c.size < 1) return true;
      match = c;
      return false;
    }
    if (id == 0 || c.id == id) match = c;
    return true;
  });
  if (walked != kCWNoErr) return walked;
  if (!match) return 0;
  out.data = nullptr;
  out.size = match->size;
  out.chunkOffset = match->offset;
  // The size from a CAF header is capped at the file length before it is added, so the sum cannot
  // overflow. The result may still lie past the end, which CutChunk corrects.
  out.nextOffset = caf ? match->offset + 12 + std::min(match->size, FileLength()) : match->next;
  if (wantPayload && match->size > 0) {
    // Sizes come from the file: never allocate beyond what it holds.
    const std::int64_t length = FileLength();
    if (match->size < 0 || match->payload > length || match->size > length - match->payload) return kCWHeaderWriteFailed;
    out.data = new (std::nothrow) char[static_cast<std::size_t>(match->size)];
    if (!out.data) return kCWHeaderWriteFailed;
    if (CFileIO::Read(out.data, match->payload, match->size, nullptr) != kCWNoErr) {
      delete[] out.data;
      out.data = nullptr;
      return kCWHeaderWriteFailed;
    }
  }
  return id == 0 && !caf ? 0 : 1;
}

int CAudioFileIO::FindChunk(std::uint32_t id, char** payload, long* size, long long* chunkOffset,
                            long long* nextOffset) {
  // Cleared ahead of the checks, so the caller's pointer is defined on each error path.
  if (payload) *payload = nullptr;
  if (!IsOpen()) return kCWNotOpen;
  if (mInfo.fileType != kCAF && !IsChunkBased()) return kCWNotChunkBased;
  if (!size || !chunkOffset || !nextOffset) return kCWParamErr;
  CChunkData found;
  const int result = FindChunkWalk(id, payload != nullptr, found);
  // With identifier 0 the result 0 still comes with filled outputs, so it must not be treated as a
  // miss.
  if (result == 1 || (id == 0 && result == 0)) {
    *size = static_cast<long>(found.size);
    *chunkOffset = found.chunkOffset;
    *nextOffset = found.nextOffset;
    if (payload) *payload = found.data;
  } else {
    delete[] found.data;
  }
  return result;
}

int CAudioFileIO::FindChunk(std::uint32_t id, CChunkData& chunk) {
  chunk.ReleaseData();
  CChunkData found;
  const int result = FindChunkWalk(id, id != 0, found);
  // A positive nextOffset tells a located last chunk from a walk that found nothing, as both
  // return 0. For identifier 0 no payload is loaded and the size is given as 0.
  if (result == 1 || (id == 0 && result == 0 && found.nextOffset > 0)) {
    chunk.data = found.data;
    chunk.size = id == 0 ? 0 : found.size;
    chunk.id = id;
    chunk.chunkOffset = found.chunkOffset;
    chunk.nextOffset = found.nextOffset;
  } else {
    delete[] found.data;
  }
  return result;
}

std::optional<kit::Data> CAudioFileIO::FindChunk(std::uint32_t id) {
  CChunkData chunk;
  if (FindChunk(id, chunk) != 1 || !chunk.data || chunk.size < 1) {
    chunk.ReleaseData();
    return std::nullopt;
  }
  kit::Data data;
  data.bytes.assign(chunk.data, chunk.data + chunk.size);
  chunk.ReleaseData();
  return data;
}

// ---- Adding and removing -----------------------------------------------------------------

int CAudioFileIO::AddChunk(const CChunkData& chunk, bool replace) {
  return AddChunk(chunk.id, chunk.data, static_cast<long>(chunk.size), replace);
}

int CAudioFileIO::AddChunk(std::uint32_t id, const kit::Data& payload, bool replace) {
  return AddChunk(id, payload.bytes.data(), static_cast<long>(payload.bytes.size()), replace);
}

// Appends a chunk after the last one and returns 1, or 0 when the file is not chunk-based. For IFF
// files the work has two halves: finding the end and computing the sizes, then writing. With
// replace, the old chunks are removed first, so a later failure does not bring them back.
int CAudioFileIO::AddChunk(std::uint32_t id, const void* payload, long size, bool replace) {
  if (!IsWritable()) return kCWNotWritable;
  if (size < 0 || (!payload && size > 0)) return kCWParamErr;
  UpdateHeader();
  if (replace && RemoveChunk(id) != kCWNoErr) return kCWChunkNotRemoved;

  if (mInfo.fileType == kCAF) {
    std::uint8_t head[12];
    cwfiles::detail::put_be32(head, id);
    cwfiles::detail::put_be64(head + 4, static_cast<std::uint64_t>(size));
    // CAF has no overall size field, so appending header and payload is the whole edit.
    const std::int64_t end = FileLength();
    if (CFileIO::Write(head, end, 12) != kCWNoErr || CFileIO::Write(payload, end + 12, size) != kCWNoErr) {
      return kCWChunkHeaderFailed;
    }
    return 1;
  }
  if (!IsChunkBased()) return 0;
  ContainerChkExtended header;
  if (ReadExtendedFileHeader(header) != kCWNoErr) return kCWNotChunkBased;
  const std::int64_t length = FileLength();
  const std::int64_t limit = WalkLimit(header, length);
  if (limit < 0) return kCWEndOfFile;

  ChkHeader last;
  OSStatus status = kCWNoErr;
  std::int64_t offset = NextChunkHeader(0, last, last, status, header);
  if (status != kCWNoErr) return kCWChunkHeaderFailed;
  std::int64_t lastNext = 0;
  for (;;) {
    ChkHeader next;
    lastNext = NextChunkHeader(offset, last, next, status, header);
    if (lastNext >= limit) break;
    // A position that does not advance would loop forever, so it is reported as a broken chain.
    if (lastNext <= offset) return kCWBrokenChunkChain;
    offset = lastNext;
    last = next;
  }
  const std::int64_t end = std::min(lastNext, length);
  if (end < offset + 8) return kCWBrokenChunkChain;

  // Every size is settled before anything is written.
  const std::int64_t lastSize = RealSize(last, header);
  // Room is what lies between the last header and the append position. A payload of 3 with room 5
  // is neither 3 nor 3 plus a pad, so its size becomes 5 and the next walk lands on the new chunk.
  // The test against room comes before the addition, which could overflow for a huge claimed size.
  const std::int64_t room = end - offset - 8;
  const bool fixLast = lastSize < 0 || lastSize > room || lastSize + (lastSize & 1) != room;
  if (fixLast && last.SetSize(room, header) != kCWNoErr) return kCWSizeTooLarge;
  if (size > INT64_MAX - 1 - end) return kCWSizeTooLarge;
  const std::int64_t pad = size & 1;
  // The new chunk's 8 header bytes and the 8 leading bytes the container does not count cancel
  // out: with end 77 and size 3 the file grows to 89 bytes and the container size is 81.
  const std::int64_t container = end + size + pad;
  const bool tabled = header.container.IsWAVE() && header.HasSizeTable();
  if (container > (header.container.IsWAVE() ? (tabled ? INT64_MAX : kMaxWAVE) : kMaxAIFF)) return kCWSizeTooLarge;
  const bool wasWide = IsWideContainer(header.container.id);
  if (header.SetSize(container) != kCWNoErr) return kCWSizeTooLarge;
  std::int64_t dataField = 0;
  std::uint32_t dataValue = 0;
  // The file is still unmodified at this point, so the data chunk is found and measured under the
  // old header.
  if (wasWide != IsWideContainer(header.container.id) && !DataSizeFieldAfterSwitch(header, dataField, dataValue)) {
    return kCWSizeTooLarge;
  }
  // This has to follow header.SetSize, which zeroes the entry count on a switch from JUNK to ds64
  // and would drop an earlier entry.
  ChkHeader added{id, 0};
  // This has to follow header.SetSize, which resets the entry count on a switch to RF64 and would
  // drop an entry made earlier.
  if (added.SetSize(size, header) != kCWNoErr) return kCWSizeTooLarge;

  const bool wave = header.container.IsWAVE();
  if (dataField > 0 && CFileIO::Write(&dataValue, dataField, 4) != kCWNoErr) return kCWHeaderWriteFailed;
  if (fixLast) {
    HeaderByteOrder(last, wave);
    if (CFileIO::Write(&last, offset, 8) != kCWNoErr) return kCWHeaderWriteFailed;
  }
  HeaderByteOrder(added, wave);
  if (CFileIO::Write(&added, end, 8) != kCWNoErr) return kCWChunkHeaderFailed;
  if (CFileIO::Write(payload, end + 8, size) != kCWNoErr) return kCWChunkPayloadFailed;
  // The pad must be zero, since NextChunkHeader recognises it by that value.
  const std::uint8_t zero = 0;
  if (pad && CFileIO::Write(&zero, end + 8 + size, 1) != kCWNoErr) return kCWChunkPayloadFailed;
  const std::int64_t bytes = header.FileBytes();
  header.ByteOrder();
  // Written last, so the container's size covers the new chunk only once its header and payload
  // are in place.
  if (CFileIO::Write(&header, 0, bytes) != kCWNoErr) return kCWHeaderWriteFailed;
  return 1;
}

// Closes the gap by moving the tail down over the chunk, then lowers the container size by the
// same number of bytes.
int CAudioFileIO::CutChunk(const ChunkLocation& chunk) {
  // A chunk that claims more than the file holds ends with the file.
  const std::int64_t next = std::min(chunk.next, FileLength());
  if (chunk.offset < 0 || next < chunk.offset) return kCWParamErr;
  const OSStatus moved = BlockMove(next, chunk.offset);
  if (moved != kCWNoErr) return moved;
  const std::int64_t removed = next - chunk.offset;
  if (chunk.offset < mInfo.dataOffset) {
    // The audio data moved down with the tail.
    mInfo.dataOffset -= removed;
    ForgetCompressedState();
  }
  if (mInfo.fileType == kCAF) return kCWNoErr;
  ContainerChkExtended header;
  // Read after the move, because the first chunk, which may hold the size table, can be the one
  // that was cut.
  if (ReadExtendedFileHeader(header) != kCWNoErr) return kCWNotChunkBased;
  const std::int64_t shrunk = std::max<std::int64_t>(header.RealContainerSize() - removed, 0);
  const bool wasWide = IsWideContainer(header.container.id);
  std::int64_t dataField = 0;
  std::uint32_t dataValue = 0;
  if (header.HasSizeTable()) {
    header.SetSize(shrunk);
    // The header on file still has its old form here, so a data size held in the ds64 table can be
    // looked up before the header is overwritten below.
    if (wasWide != IsWideContainer(header.container.id)) DataSizeFieldAfterSwitch(header, dataField, dataValue);
  } else {
    header.container.SetSize(shrunk);
  }
  const std::int64_t bytes = header.FileBytes();
  header.ByteOrder();
  OSStatus written = CFileIO::Write(&header, 0, bytes);
  if (written == kCWNoErr && dataField > 0) written = CFileIO::Write(&dataValue, dataField, 4);
  return written;
}

// Searches again after each change, since offsets shift. A renamed chunk no longer matches, so the
// loop comes to an end. Finding no match counts as success, which lets AddChunk replace a chunk
// that does not exist.
int CAudioFileIO::RemoveChunk(std::uint32_t id) {
  ContainerChkExtended header;
  if (ReadExtendedFileHeader(header) != kCWNoErr) return kCWNotChunkBased;
  for (;;) {
    CChunkData found;
    if (FindChunkWalk(id, false, found) != 1) return kCWNoErr;
    if (id != kFree && found.chunkOffset < mInfo.dataOffset) {
      // Chunks before the audio data are renamed, so the data stays put.
      const OSStatus renamed = CFileIO::Write("free", found.chunkOffset, 4);
      if (renamed != kCWNoErr) return renamed;
      continue;
    }
    const OSStatus cut = CutChunk(ChunkLocation{id, found.chunkOffset, found.size, found.nextOffset, 0});
    // In IFF files the loop goes on until no match is left; in CAF files the first cut ends the
    // call.
    if (cut != kCWNoErr || mInfo.fileType == kCAF) return cut;
  }
}

// RF64 readers take the data size from the ds64 chunk and expect 0xFFFFFFFF
// in the data chunk's own field; RIFF readers take the field. A container that
// switches carries the size over, so that both kinds of reader see the same
// audio.
bool CAudioFileIO::DataSizeFieldAfterSwitch(ContainerChkExtended& header, std::int64_t& at, std::uint32_t& value) {
  // Expects header already switched and the file not yet rewritten. It fills the table fields in
  // header and hands back the position and value of the data chunk's size field, which the caller
  // writes.
  CChunkData data;
  if (FindChunkWalk(kData, false, data) != 1 || data.size < 0) return false;
  at = data.chunkOffset + 4;
  if (IsWideContainer(header.container.id)) {
    header.dataSize = static_cast<std::uint64_t>(data.size);
    // Bits are rounded up to whole bytes, so 24-bit stereo gives 6 bytes per frame. Without a
    // known format the count is left at 0.
    const std::int64_t frameBytes = std::int64_t{mInfo.numChannels} * ((mInfo.bitsPerSample + 7) / 8);
    header.sampleCount = frameBytes > 0 ? static_cast<std::uint64_t>(data.size / frameBytes) : 0;
    value = 0xFFFFFFFFu;
    return true;
  }
  if (data.size > kMaxWAVE) return false;
  value = static_cast<std::uint32_t>(data.size);
  return true;
}

// ---- Loop transients and located payloads ---------------------------------------------------

bool CAudioFileIO::ReplaceVorelLoopTransients(const std::int64_t* positions, long count) {
  if (count < 0 || (!positions && count > 0)) return false;
  CChunkData old;
  if (FindChunk(FourCC("trns"), old) != 1 || !old.data || old.size < 76) {
    old.ReleaseData();
    return false;
  }
  // The first 72 payload bytes are kept, a big-endian count follows at 72, and 24-byte records
  // start at 76. Two positions give 76 + 48 = 124 bytes; record bytes not set below stay zero from
  // the buffer's initialisation.
  const std::size_t size = 76 + 24 * static_cast<std::size_t>(count);
  // The trailing parentheses zero the buffer, and the record bytes not set below depend on that.
  std::unique_ptr<std::uint8_t[]> payload(new (std::nothrow) std::uint8_t[size]());
  if (!payload) {
    old.ReleaseData();
    return false;
  }
  std::memcpy(payload.get(), old.data, 72);
  old.ReleaseData();
  cwfiles::detail::put_be32(payload.get() + 72, static_cast<std::uint32_t>(count));
  for (long k = 0; k < count; ++k) {
    std::uint8_t* record = payload.get() + 76 + 24 * k;
    cwfiles::detail::put_be16(record, 1);
    cwfiles::detail::put_be32(record + 4, static_cast<std::uint32_t>(positions[k]));
  }
  return AddChunk(FourCC("trns"), payload.get(), static_cast<long>(size), true) > 0;
}

namespace {

std::optional<kit::Data> PayloadAt(CFileIO& file, std::int64_t offset, std::int64_t size) {
  // An offset or size below 1 stands for an absent chunk.
  if (offset < 1 || size < 1) return std::nullopt;
  std::int64_t length = 0;
  file.GetEOF(&length);
  if (offset > length || size > length - offset) return std::nullopt;
  kit::Data data;
  try {
    data.bytes.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  if (file.Read(data.bytes.data(), offset, size, nullptr) != kCWNoErr) return std::nullopt;
  return data;
}

}  // namespace

std::optional<kit::Data> CAudioFileIO::ChannelStripSettingChunkData() {
  return PayloadAt(*this, mInfo.chsOffset, mInfo.chsSize);
}

std::optional<kit::Data> CAudioFileIO::ChannelStripPatchChunkData() {
  return PayloadAt(*this, mInfo.ptchOffset, mInfo.ptchSize);
}

std::optional<kit::Data> CAudioFileIO::GenInstChunkData() {
  return PayloadAt(*this, mInfo.genIOffset, mInfo.genISize);
}
