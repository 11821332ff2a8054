#pragma once
// The bytes of the loop-metadata payloads: AIFF basic tagging ("basc", 82
// bytes), category ("cate", 222 + 50 × n bytes, 272 when n is 0), transients
// ("trns", 76 + 24 × n), the comment chunk ("COMT", L + 18), the CAF transient
// payload (20 + 12 × n), the CAF strings table and the CAF "uuid" framing.
// Numbers are big-endian; text is UTF-8; unlisted and reserved bytes are zero.
//
// The records of namespace tagging describe the AIFF layouts in memory; their
// byte-order routines trust the record (the caller guarantees that the memory
// holds every entry its count announces). The parsers here never read outside
// the payload: a count or version announcing more than the bytes hold reads
// what fits. Plain functions; thread-safe.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/export.h"
#include "kit/platform/value.h"

namespace tagging {

#pragma pack(push, 1)
struct BasicTaggingChunk {
  std::uint32_t version;  // written as 1
  std::int32_t beatCount;
  std::int16_t rootNote;  // C = 48 ... B = 59
  std::int16_t keyType;   // 1 minor, 2 major, 3 neither, 4 both
  std::int16_t numerator;
  std::int16_t denominator;
  std::int16_t fileType;  // 1 or 2
  std::uint32_t reserved[16];
};
static_assert(sizeof(BasicTaggingChunk) == 82);

inline constexpr std::size_t kCategoryTextBytes = 50;
struct CategoryChunk {
  std::uint32_t version;  // 1
  char category[kCategoryTextBytes];
  char subcategory[kCategoryTextBytes];
  char genre[kCategoryTextBytes];
  std::uint32_t reserved[16];
  std::uint16_t reserved2;
  std::uint16_t descriptorCount;
  char descriptors[1][kCategoryTextBytes];  // descriptorCount slots follow in a real payload
};
static_assert(sizeof(CategoryChunk) == 272);

struct TransientEntry {
  std::int16_t type;
  std::uint16_t reserved;
  std::uint32_t frame;
  std::uint32_t reserved2[3];
  std::uint32_t reserved3;
};
static_assert(sizeof(TransientEntry) == 24);

struct TransientsChunk {
  std::int16_t version;
  std::int16_t detectionPercentage;
  std::int16_t forceDivision;
  std::uint16_t reserved;
  std::uint32_t creationTime;  // seconds since 1970, cut to 32 bits
  std::uint32_t reserved2[15];
  std::int32_t count;
  TransientEntry entries[1];  // count entries follow in a real payload
};
static_assert(sizeof(TransientsChunk) == 100);
#pragma pack(pop)

// Each converts one record in place. The category routines leave the texts
// alone; the transient routines take the count before swapping it (to
// big-endian) or after (to host order), and swap no entry for a count below 1.
CW_EXPORT void SwapBasicTaggingChunkToBig(BasicTaggingChunk* chunk);
CW_EXPORT void SwapBasicTaggingChunkToHost(BasicTaggingChunk* chunk);
CW_EXPORT void SwapCategoryChunkToBig(CategoryChunk* chunk);
CW_EXPORT void SwapCategoryChunkToHost(CategoryChunk* chunk);
CW_EXPORT void SwapBasicTransientsChunkToBig(TransientsChunk* chunk);

}  // namespace tagging

extern "C" CW_EXPORT void SwapBasicTransientsChunkToHost(tagging::TransientsChunk* chunk);

namespace kit::loop_chunks {

// A data object: immutable bytes shared by reference; null is "none".
using DataRef = std::shared_ptr<const kit::Data>;
CW_EXPORT DataRef make_data(std::vector<std::uint8_t> bytes);
// The bytes of a data object, empty for none.
CW_EXPORT std::string_view bytes_of(const DataRef& data);

// ---- Payload builders (exported) -------------------------------------------------------

// The CAF strings table of `dictionary`: entry count, then key and value, each
// followed by one zero byte, in the dictionary's order. Entries whose value is
// not text are left out; text stops at a zero byte inside it. An empty
// dictionary gives the 4-byte count 0.
CW_EXPORT DataRef CAFInfoStringsData(const kit::Dict& dictionary);
// The "basc" UUID, then the strings table of `dictionary`.
CW_EXPORT DataRef CAFBasicUUIDChunkData(const kit::Dict& dictionary);
// The "trns" UUID, then a CAF transient payload: version 1, percentage 0,
// force-division 0, and one entry of type 1 per frame, in order; 36 + 12 × n
// bytes. None for a negative count or null frames with a count.
CW_EXPORT DataRef CAFTransientUUIDChunkData(const std::uint64_t* frames, std::int64_t count);
// The "genI", "StSq" or "adLD" UUID, then the bytes of `data` (none adds nothing).
CW_EXPORT DataRef CAFGenerativeInstrumentsUUIDChunkData(const DataRef& data);
CW_EXPORT DataRef CAFStepSequencerUUIDChunkData(const DataRef& data);
CW_EXPORT DataRef CAFAdditionalLoopDataUUIDChunkData(const DataRef& data);

// ---- Payload forms in memory -----------------------------------------------------------

struct BasicTagging {
  std::int32_t beatCount = 0;
  std::int16_t rootNote = 0;
  std::int16_t keyType = 0;
  std::int16_t numerator = 0;
  std::int16_t denominator = 0;
  std::int16_t fileType = 0;
};
// The 82-byte "basc" payload (version 1).
CW_EXPORT std::vector<std::uint8_t> basic_tagging_payload(const BasicTagging& tags);
// The numbers of a "basc" payload; none when it is shorter than its fields
// (18 bytes). The version is not checked.
CW_EXPORT std::optional<BasicTagging> read_basic_tagging(std::string_view payload);

struct Categories {
  std::string category;
  std::string subcategory;
  std::string genre;
  std::vector<std::string> descriptors;
};
// The version-1 "cate" payload. A text longer than 49 bytes is cut to at most
// 49 bytes, never inside a UTF-8 character; at most 65535 descriptors.
CW_EXPORT std::vector<std::uint8_t> category_payload(const Categories& categories);
// The texts of a version-1 or version-2 "cate" payload (each up to its first
// zero byte, or its whole 50 bytes), and the descriptors that lie wholly inside
// it. None for a payload shorter than 222 bytes or of another version.
CW_EXPORT std::optional<Categories> read_categories(std::string_view payload);

struct Transient {
  std::int64_t type = 0;
  std::int64_t frame = 0;  // an unsigned 64-bit frame keeps its bits
};
struct Transients {
  std::int64_t version = 0;
  std::int64_t detectionPercentage = 0;
  std::int64_t forceDivision = 0;
  std::vector<Transient> entries;
};
// The AIFF "trns" payload: fields narrowed to their widths, the creation time
// given in seconds since 1970 (cut to 32 bits).
CW_EXPORT std::vector<std::uint8_t> aiff_transients_payload(const Transients& t, std::int64_t creationTime);
// The CAF transient payload (without the UUID).
CW_EXPORT std::vector<std::uint8_t> caf_transients_payload(const Transients& t);
// Readers: version, percentage and force-division as far as the payload holds
// them (0 otherwise), then min(count, entries that fit) entries; a count below
// 1 gives none. Types and frames take the signedness of their container
// (AIFF: signed 16-bit type, unsigned 32-bit frame; CAF: unsigned 16-bit type,
// signed 16-bit force-division, unsigned 64-bit frame).
CW_EXPORT Transients read_aiff_transients(std::string_view payload);
CW_EXPORT Transients read_caf_transients(std::string_view payload);

// The "COMT" payload with one comment: time stamp 0, marker 0, length, text
// and 8 zero bytes. A text above 65535 bytes is cut at a character boundary.
CW_EXPORT std::vector<std::uint8_t> comment_payload(std::string_view text);
// The first comment's bytes (as far as the payload holds them); none for a
// payload shorter than 10 bytes or a comment count of 0.
CW_EXPORT std::optional<std::string> read_comment(std::string_view payload);

// The key/value pairs of a CAF strings table, in table order, each text up to
// its zero byte: the walk stops after the count, at the end of the table, or
// at a key or value without its zero byte. A payload shorter than 4 bytes has
// none.
CW_EXPORT std::vector<std::pair<std::string, std::string>> read_caf_strings(std::string_view payload);

// The longest prefix of `text` of at most `limit` bytes that ends on a UTF-8
// character boundary.
CW_EXPORT std::string_view utf8_prefix(std::string_view text, std::size_t limit);
// Whether `text` is valid UTF-8.
CW_EXPORT bool is_utf8(std::string_view text);

}  // namespace kit::loop_chunks
