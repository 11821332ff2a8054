/*
 * Builds and parses the payload bytes of loop chunks, whose numbers are big-endian in both
 * containers. Builders start from a zero-filled vector and store fields at fixed offsets, so
 * whatever they do not set stays zero. Readers limit announced counts to the entries that fit in
 * the payload. The swap routines work differently: they turn whole packed records in place between
 * big-endian and host order. The UUID builders put a chunk's 16 identifying bytes before a payload
 * or table.
 */
#include "kit/file_services/loop-chunks/payloads.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "kit/file_access/detail/bytes.h"
#include "kit/file_access/fourcc.h"
#include "kit/file_services/loop-chunks/chunk_ids.h"
#include "tb/utf8.h"

using cwfiles::detail::put_be16;
using cwfiles::detail::put_be32;
using cwfiles::detail::put_be64;
using cwfiles::detail::View;

// ---- Byte-order routines -----------------------------------------------------------------

namespace {

// Every field is reached by its byte offset: the records are packed, so their
// members may sit at unaligned addresses.
void swap16(void* record, std::size_t at) {
  auto* p = static_cast<std::uint8_t*>(record) + at;
  std::swap(p[0], p[1]);
}
void swap32(void* record, std::size_t at) {
  auto* p = static_cast<std::uint8_t*>(record) + at;
  std::swap(p[0], p[3]);
  std::swap(p[1], p[2]);
}
constexpr bool kHostIsBig = std::endian::native == std::endian::big;

// Two 32-bit fields, five 16-bit ones from 8 to 16, then sixteen 32-bit words from 18 up to 82,
// the full length of a basic tagging payload.
void swap_basic(tagging::BasicTaggingChunk* c) {
  swap32(c, 0);
  swap32(c, 4);
  for (std::size_t at = 8; at < 18; at += 2) swap16(c, at);
  for (std::size_t at = 18; at < 82; at += 4) swap32(c, at);
}

// Bytes 4 to 153 are three text fields and the descriptors from 222 on are text too, so neither
// range is swapped.
void swap_category(tagging::CategoryChunk* c) {
  swap32(c, 0);
  for (std::size_t at = 154; at < 218; at += 4) swap32(c, at);
  swap16(c, 218);
  swap16(c, 220);
}

// The entry count must be used in host order, so it is read before the swap when going to
// big-endian and after it when coming from there. Taken at the wrong moment, a count of 2 would
// read as 33554432. The record must really hold count entries of 24 bytes, since its size is not
// known here; a count of zero or less swaps no entries.
void swap_transients(tagging::TransientsChunk* c, bool countIsHostOrder) {
  std::int32_t count = 0;
  if (countIsHostOrder) std::memcpy(&count, reinterpret_cast<std::uint8_t*>(c) + 72, 4);
  for (std::size_t at = 0; at < 8; at += 2) swap16(c, at);
  for (std::size_t at = 8; at < 72; at += 4) swap32(c, at);
  swap32(c, 72);
  if (!countIsHostOrder) std::memcpy(&count, reinterpret_cast<std::uint8_t*>(c) + 72, 4);
  auto* entries = reinterpret_cast<std::uint8_t*>(c) + 76;
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint8_t* e = entries + static_cast<std::size_t>(i) * 24;
    swap16(e, 0);
    swap16(e, 2);
    for (std::size_t at = 4; at < 24; at += 4) swap32(e, at);
  }
}

}  // namespace

namespace tagging {

// Reversing bytes undoes itself, so the same routine serves both directions; on a big-endian host
// there is nothing to do.
void SwapBasicTaggingChunkToBig(BasicTaggingChunk* chunk) {
  if (!kHostIsBig) swap_basic(chunk);
}
void SwapBasicTaggingChunkToHost(BasicTaggingChunk* chunk) {
  if (!kHostIsBig) swap_basic(chunk);
}
void SwapCategoryChunkToBig(CategoryChunk* chunk) {
  if (!kHostIsBig) swap_category(chunk);
}
void SwapCategoryChunkToHost(CategoryChunk* chunk) {
  if (!kHostIsBig) swap_category(chunk);
}
void SwapBasicTransientsChunkToBig(TransientsChunk* chunk) {
  if (!kHostIsBig) swap_transients(chunk, true);
}

}  // namespace tagging

void SwapBasicTransientsChunkToHost(tagging::TransientsChunk* chunk) {
  if (!kHostIsBig) swap_transients(chunk, false);
}

namespace kit::loop_chunks {

DataRef make_data(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const kit::Data>(kit::Data{std::move(bytes)});
}

// The view borrows the bytes, so the caller must keep the data alive while using it. Null data
// gives an empty view.
std::string_view bytes_of(const DataRef& data) {
  if (!data) return {};
  return {reinterpret_cast<const char*>(data->bytes.data()), data->bytes.size()};
}

namespace {

// Text up to its first zero byte.
std::string_view c_text(std::string_view s) { return s.substr(0, std::min(s.find('\0'), s.size())); }

void append(std::vector<std::uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

void append_uuid(std::vector<std::uint8_t>& out, ChunkID kind) {
  const CafUUID uuid = VorelLoopChunkIDHelper::cafUUIDChunkIDForChunkID(kind);
  out.insert(out.end(), uuid, uuid + 16);
}

// Builders answer none instead of throwing when memory runs out.
template <typename Build>
DataRef built(Build build) {
  try {
    return make_data(build());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::vector<std::uint8_t> strings_table(const kit::Dict& dictionary) {
  // The first four bytes are kept free for the count, which is known after the loop, because
  // values that are not text are skipped. The pair "genre" and "Funk" gives 4 + 6 + 5 = 15 bytes.
  std::vector<std::uint8_t> out(4, 0);
  std::uint32_t count = 0;
  for (const auto& [key, value] : dictionary) {
    const std::string* text = value.as_string();
    if (!text) continue;
    // Key and value are cut at their first zero byte. A zero inside either would end it early for
    // the reader and shift every later pair.
    append(out, c_text(key));
    out.push_back(0);
    append(out, c_text(*text));
    out.push_back(0);
    ++count;
  }
  put_be32(out.data(), count);
  return out;
}

}  // namespace

DataRef CAFInfoStringsData(const kit::Dict& dictionary) {
  return built([&] { return strings_table(dictionary); });
}

DataRef CAFBasicUUIDChunkData(const kit::Dict& dictionary) {
  return built([&] {
    std::vector<std::uint8_t> out;
    append_uuid(out, FourCC("basc"));
    const auto table = strings_table(dictionary);
    out.insert(out.end(), table.begin(), table.end());
    return out;
  });
}

// Each frame becomes an entry of type 1. Null frames are accepted with a count of 0, which gives
// the UUID and an empty 20-byte header; two frames give 16 + 20 + 24 = 60 bytes.
DataRef CAFTransientUUIDChunkData(const std::uint64_t* frames, std::int64_t count) {
  if (count < 0 || (count > 0 && !frames)) return nullptr;
  return built([&] {
    Transients t;
    t.version = 1;
    t.entries.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) t.entries.push_back({1, static_cast<std::int64_t>(frames[i])});
    std::vector<std::uint8_t> out;
    append_uuid(out, FourCC("trns"));
    const auto payload = caf_transients_payload(t);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  });
}

namespace {
// With null or empty data the result is the 16 UUID bytes alone.
DataRef uuid_then(ChunkID kind, const DataRef& data) {
  return built([&] {
    std::vector<std::uint8_t> out;
    append_uuid(out, kind);
    append(out, bytes_of(data));
    return out;
  });
}
}  // namespace

DataRef CAFGenerativeInstrumentsUUIDChunkData(const DataRef& data) { return uuid_then(FourCC("genI"), data); }
DataRef CAFStepSequencerUUIDChunkData(const DataRef& data) { return uuid_then(FourCC("StSq"), data); }
DataRef CAFAdditionalLoopDataUUIDChunkData(const DataRef& data) { return uuid_then(FourCC("adLD"), data); }

// ---- Payload forms -----------------------------------------------------------------------

std::vector<std::uint8_t> basic_tagging_payload(const BasicTagging& tags) {
  std::vector<std::uint8_t> out(82, 0);
  put_be32(out.data(), 1);
  put_be32(out.data() + 4, static_cast<std::uint32_t>(tags.beatCount));
  // The casts keep the bit pattern, so a negative value such as -1 is stored as FFFF and
  // read_basic_tagging gets it back through int16_t.
  put_be16(out.data() + 8, static_cast<std::uint16_t>(tags.rootNote));
  put_be16(out.data() + 10, static_cast<std::uint16_t>(tags.keyType));
  put_be16(out.data() + 12, static_cast<std::uint16_t>(tags.numerator));
  put_be16(out.data() + 14, static_cast<std::uint16_t>(tags.denominator));
  put_be16(out.data() + 16, static_cast<std::uint16_t>(tags.fileType));
  return out;
}

std::optional<BasicTagging> read_basic_tagging(std::string_view payload) {
  // 18 is the end of the last field read, so a payload without the 64 bytes that follow in the
  // written form is accepted. The leading version word is not checked.
  if (payload.size() < 18) return std::nullopt;
  const View v(payload.data(), payload.size(), true);
  BasicTagging t;
  t.beatCount = static_cast<std::int32_t>(v.u32(4));
  t.rootNote = static_cast<std::int16_t>(v.u16(8));
  t.keyType = static_cast<std::int16_t>(v.u16(10));
  t.numerator = static_cast<std::int16_t>(v.u16(12));
  t.denominator = static_cast<std::int16_t>(v.u16(14));
  t.fileType = static_cast<std::int16_t>(v.u16(16));
  return t;
}

// Shortens text to at most limit bytes without splitting a character. For the bytes 61 C3 A9 and
// limit 2, the byte at 2 is a continuation, so the end moves back to 1 and just the 61 remains.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Back over continuation bytes to the start of the character that the limit cuts.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool is_utf8(std::string_view text) { return !tb::find_invalid_utf8(text); }

namespace {

constexpr std::size_t kText = tagging::kCategoryTextBytes;

void put_text(std::uint8_t* field, std::string_view text) {
  // One byte less than the field is used, so a zero always ends the text. The rest of the field is
  // not cleared, which relies on the caller's zero-filled buffer.
  const std::string_view cut = utf8_prefix(c_text(text), kText - 1);
  std::memcpy(field, cut.data(), cut.size());
}

// The caller must make sure that the whole field lies inside the payload. A field with no zero
// byte is returned at full length.
std::string field_text(const View& v, std::size_t at) {
  const std::string_view field(reinterpret_cast<const char*>(v.data()) + at, kText);
  return std::string(c_text(field));
}

}  // namespace

std::vector<std::uint8_t> category_payload(const Categories& c) {
  // The count is stored in 16 bits, so descriptors past 65535 are dropped.
  const std::size_t n = std::min<std::size_t>(c.descriptors.size(), 0xFFFF);
  // Room for one descriptor is kept even when there are none; the count is then 0 and the slot
  // stays zero.
  std::vector<std::uint8_t> out(222 + kText * std::max<std::size_t>(n, 1), 0);
  put_be32(out.data(), 1);
  put_text(out.data() + 4, c.category);
  put_text(out.data() + 54, c.subcategory);
  put_text(out.data() + 104, c.genre);
  put_be16(out.data() + 220, static_cast<std::uint16_t>(n));
  for (std::size_t i = 0; i < n; ++i) put_text(out.data() + 222 + kText * i, c.descriptors[i]);
  return out;
}

std::optional<Categories> read_categories(std::string_view payload) {
  if (payload.size() < 222) return std::nullopt;
  const View v(payload.data(), payload.size(), true);
  const std::uint32_t version = v.u32(0);
  if (version != 1 && version != 2) return std::nullopt;
  Categories c;
  c.category = field_text(v, 4);
  c.subcategory = field_text(v, 54);
  c.genre = field_text(v, 104);
  // Both versions share the places of the three texts, but version 2 has its descriptor count 102
  // bytes further on.
  const std::size_t countAt = version == 1 ? 220 : 322;
  const std::size_t first = countAt + 2;
  // A version 2 payload may pass the 222-byte check and still end before its count; its texts are
  // then returned without descriptors.
  if (!v.has(countAt, 2)) return c;
  // The announced count is limited to whole descriptors present. In a version 1 payload of 300
  // bytes, (300 - 222) / 50 = 1, so a count of 5 yields one.
  const std::size_t fit = (payload.size() - std::min(payload.size(), first)) / kText;
  const std::size_t n = std::min<std::size_t>(v.u16(countAt), fit);
  for (std::size_t i = 0; i < n; ++i) c.descriptors.push_back(field_text(v, first + kText * i));
  return c;
}

std::vector<std::uint8_t> aiff_transients_payload(const Transients& t, std::int64_t creationTime) {
  // Entries beyond the 32-bit count cannot be announced.
  const std::size_t n = std::min<std::size_t>(t.entries.size(), INT32_MAX);
  std::vector<std::uint8_t> out(76 + 24 * n, 0);
  put_be16(out.data(), static_cast<std::uint16_t>(t.version));
  put_be16(out.data() + 2, static_cast<std::uint16_t>(t.detectionPercentage));
  put_be16(out.data() + 4, static_cast<std::uint16_t>(t.forceDivision));
  // The time is stored as its low 32 bits, and so are the frames below; the CAF form keeps 64 bits
  // for a frame.
  put_be32(out.data() + 8, static_cast<std::uint32_t>(creationTime));
  put_be32(out.data() + 72, static_cast<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* e = out.data() + 76 + 24 * i;
    put_be16(e, static_cast<std::uint16_t>(t.entries[i].type));
    put_be32(e + 4, static_cast<std::uint32_t>(t.entries[i].frame));
  }
  return out;
}

// Entries take 12 bytes here against 24 in AIFF: the type, two zero bytes, then the frame. The
// count is 64 bits wide, so it needs no cap.
std::vector<std::uint8_t> caf_transients_payload(const Transients& t) {
  std::vector<std::uint8_t> out(20 + 12 * t.entries.size(), 0);
  put_be16(out.data() + 4, static_cast<std::uint16_t>(t.version));
  put_be16(out.data() + 8, static_cast<std::uint16_t>(t.detectionPercentage));
  put_be16(out.data() + 10, static_cast<std::uint16_t>(t.forceDivision));
  put_be64(out.data() + 12, t.entries.size());
  for (std::size_t i = 0; i < t.entries.size(); ++i) {
    std::uint8_t* e = out.data() + 20 + 12 * i;
    put_be16(e, static_cast<std::uint16_t>(t.entries[i].type));
    put_be64(e + 4, static_cast<std::uint64_t>(t.entries[i].frame));
  }
  return out;
}

Transients read_aiff_transients(std::string_view payload) {
  const View v(payload.data(), payload.size(), true);
  Transients t;
  t.version = static_cast<std::int16_t>(v.u16(0));
  t.detectionPercentage = static_cast<std::int16_t>(v.u16(2));
  t.forceDivision = static_cast<std::int16_t>(v.u16(4));
  const auto count = static_cast<std::int32_t>(v.u32(72));
  const std::size_t fit = payload.size() > 76 ? (payload.size() - 76) / 24 : 0;
  // The count is signed, so zero and negative values mean no entries. A payload of 130 bytes has
  // room for (130 - 76) / 24 = 2, whatever larger count it announces.
  const std::size_t n = count < 1 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(count), fit);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t e = 76 + 24 * i;
    t.entries.push_back({static_cast<std::int16_t>(v.u16(e)), static_cast<std::int64_t>(v.u32(e + 4))});
  }
  return t;
}

Transients read_caf_transients(std::string_view payload) {
  const View v(payload.data(), payload.size(), true);
  Transients t;
  t.version = v.u16(4);
  t.detectionPercentage = v.u16(8);
  t.forceDivision = static_cast<std::int16_t>(v.u16(10));
  const std::uint64_t count = v.u64(12);
  const std::size_t fit = payload.size() > 20 ? (payload.size() - 20) / 12 : 0;
  // The smaller value is picked in 64 bits before narrowing, so a huge count cannot wrap to a
  // small one where size_t is 32 bits.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, fit));
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t e = 20 + 12 * i;
    // The type is taken as unsigned here: FFFF reads as 65535, while the AIFF reader gives -1.
    t.entries.push_back({v.u16(e), static_cast<std::int64_t>(v.u64(e + 4))});
  }
  return t;
}

std::vector<std::uint8_t> comment_payload(std::string_view text) {
  // The length field has 16 bits, so longer text is cut, at a character boundary.
  const std::string_view cut = utf8_prefix(text, 0xFFFF);
  // Ten header bytes and eight zero bytes surround the text. "word" takes 22 bytes and announces a
  // length of 4, without the trailing zeros.
  std::vector<std::uint8_t> out(cut.size() + 18, 0);
  put_be16(out.data(), 1);
  put_be16(out.data() + 8, static_cast<std::uint16_t>(cut.size()));
  std::memcpy(out.data() + 10, cut.data(), cut.size());
  return out;
}

std::optional<std::string> read_comment(std::string_view payload) {
  if (payload.size() < 10) return std::nullopt;
  const View v(payload.data(), payload.size(), true);
  // A zero in the first field, where comment_payload writes 1, means that there is no comment.
  if (v.u16(0) == 0) return std::nullopt;
  // A length beyond the end of the payload is reduced to the bytes present.
  const std::size_t length = std::min<std::size_t>(v.u16(8), payload.size() - 10);
  return std::string(payload.substr(10, length));
}

std::vector<std::pair<std::string, std::string>> read_caf_strings(std::string_view payload) {
  std::vector<std::pair<std::string, std::string>> out;
  if (payload.size() < 4) return out;
  const std::uint32_t count = View(payload.data(), payload.size(), true).u32(0);
  const std::string_view area = payload.substr(4);
  std::size_t at = 0;
  // The text at `at` up to its zero byte, which must lie inside the area.
  auto next_text = [&](std::string_view& text) {
    const std::size_t zero = area.find('\0', at);
    if (zero == std::string_view::npos) return false;
    text = area.substr(at, zero - at);
    at = zero + 1;
    return true;
  };
  // The count is an upper limit: reading also stops when the area is used up, so a huge count
  // costs nothing extra.
  for (std::uint32_t i = 0; i < count && at < area.size(); ++i) {
    std::string_view key, value;
    // A key without a complete value is dropped, and the pairs before it are kept. With a count of
    // 3 and the texts a, b and c, each ended by a zero, the result is the single pair a and b.
    if (!next_text(key) || at >= area.size() || !next_text(value)) break;
    out.emplace_back(std::string(key), std::string(value));
  }
  return out;
}

}  // namespace kit::loop_chunks
