// Loop chunk identifiers, CAF UUIDs and payload bytes.
#include "kit/file_services/loop-chunks/payloads.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kit/file_access/fourcc.h"
#include "kit/file_services/loop-chunks/chunk_ids.h"
#include "kit/file_services/testing/bytes.h"

namespace {

using namespace kit::loop_chunks;
using test_bytes::hex;
using test_bytes::view;
using H = VorelLoopChunkIDHelper;

// Each row ties an accessor to its numeric ID and to whether that ID has a CAF UUID. The lookups
// take plain numbers, so IDs outside the table must get defined answers too.
TEST(LoopChunkIDs, IdentifiersAndTheirCafForm) {
  struct Row {
    ChunkID (*op)();
    const char* name;
    std::uint32_t value;
    bool uuid;
  };
  const Row rows[] = {
      {H::silenceChunkID, "silence", 0, false},          {H::basicTaggingChunkID, "basc", 0x62617363, true},
      {H::categoriesChunkID, "cate", 0x63617465, false}, {H::transientChunkID, "trns", 0x74726E73, true},
      {H::channelStrip0ChunkID, "CHST", 0x43485354, true}, {H::channelStrip1ChunkID, "CHSU", 0x43485355, true},
      {H::channelStrip2ChunkID, "CHSV", 0x43485356, true}, {H::patchChunkID, "PTCH", 0x50544348, true},
      {H::genInstChunkID, "genI", 0x67656E49, true},     {H::evSeqChunkID, "Sequ", 0x53657175, true},
      {H::genericModelChunkID, "geMo", 0x67654D6F, true}, {H::midiFileID, ".mid", 0x2E6D6964, false},
      {H::additionalChunkID, "adLD", 0x61644C44, true},  {H::stepSeqChunkID, "StSq", 0x53745371, true},
      {H::cafUUIDChunkID, "uuid", 0x75756964, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.op(), r.value);
    EXPECT_EQ(H::isCafUUIDChunkForChunkID(r.value), r.uuid);
    EXPECT_EQ(H::cafUUIDChunkIDForChunkID(r.value) != nullptr, r.uuid);
    // Just ".mid" has a base chunk of its own, "midi". The other rows give "uuid", even those
    // without a CAF UUID, such as "cate" and the silence ID 0.
    EXPECT_EQ(H::cafBaseChunkIDForChunkID(r.value), r.value == FourCC(".mid") ? FourCC("midi") : FourCC("uuid"));
  }
  // An unknown ID still gets the base "uuid", so the base alone does not prove that a UUID exists;
  // isCafUUIDChunkForChunkID has to be asked.
  EXPECT_EQ(H::cafBaseChunkIDForChunkID(FourCC("zzzz")), FourCC("uuid"));
  EXPECT_FALSE(H::isCafUUIDChunkForChunkID(FourCC("zzzz")));
}

// Checks the mapping in both directions: from ID to UUID by shared address, from UUID to ID by
// content.
TEST(LoopChunkIDs, UuidsAreTheTableBytesBothWays) {
  const std::pair<const char*, const char*> table[] = {
      {"basc", "29 81 92 73 B5 BF 4A EF B7 8D 62 D1 EF 90 BB 2C"},
      {"trns", "03 52 81 1B 9D 5D 42 E1 88 2D 6A F6 1A 6B 33 0C"},
      {"CHST", "A7 BD 1B 9D DC 29 4B 64 BE 7E 51 3F 68 4B DD 79"},
      {"CHSU", "BC C5 1A 46 42 80 4F 5F AA 43 7D BD AD AC 09 79"},
      {"CHSV", "52 46 1C 71 6A 21 43 60 87 D8 74 93 AE 78 FA C8"},
      {"PTCH", "1F B1 57 3D 9D AA 49 B1 B9 97 B4 30 B7 5C 6B 19"},
      {"genI", "10 3E 1C D9 E7 DC EF 4A BF C0 09 64 32 0C 73 D3"},
      {"StSq", "18 B9 BF BD 15 B7 4E 54 8D 37 D5 F9 27 D8 2A A5"},
      {"Sequ", "EF 01 4A CE B3 1A 45 32 88 C0 20 25 5D C2 2E CD"},
      {"adLD", "04 07 20 18 17 07 20 16 05 08 19 81 06 10 19 80"},
      {"geMo", "26 B5 79 0E 24 53 46 44 AC 4E 9D 33 FE F4 AF 5C"},
  };
  for (const auto& [name, text] : table) {
    SCOPED_TRACE(name);
    const std::uint32_t id = FourCCFromBytes(name);
    const auto expected = hex(text);
    const CafUUID uuid = H::cafUUIDChunkIDForChunkID(id);
    ASSERT_NE(uuid, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(uuid, uuid + 16), expected);
    // These compare pointers, not bytes: both lookups must hand out the same storage.
    EXPECT_EQ(chunkIDToCafChunkUUID(id), uuid) << "one constant storage, one address";
    EXPECT_EQ(H::cafUUIDChunkIDForChunkID(id), uuid);
    // The bytes come from a separate vector, so this passes only if the reverse lookup compares
    // contents rather than addresses.
    EXPECT_EQ(cafChunkUUIDToChunkID(expected.data()), id) << "a copy of the bytes maps back";
  }
  const auto silence = hex("CE E5 B7 CA 83 E4 47 2C 97 64 4C E0 C3 5C F0 5C");
  EXPECT_EQ(std::vector<std::uint8_t>(H::cafSilenceUUIDChunkID(), H::cafSilenceUUIDChunkID() + 16), silence);
  const std::uint8_t zeros[16] = {};
  // The silence UUID has an accessor but no reverse mapping, so it gives 0, as unknown bytes and
  // null do.
  EXPECT_EQ(cafChunkUUIDToChunkID(silence.data()), 0u);
  EXPECT_EQ(cafChunkUUIDToChunkID(zeros), 0u);
  EXPECT_EQ(cafChunkUUIDToChunkID(nullptr), 0u);

  // Null equals null but differs from a real UUID, whichever side it is on.
  EXPECT_TRUE(H::cafUUIDIsEqualTo(nullptr, nullptr));
  EXPECT_FALSE(H::cafUUIDIsEqualTo(nullptr, H::cafSilenceUUIDChunkID()));
  EXPECT_FALSE(UUIDIsEqual(H::cafSilenceUUIDChunkID(), nullptr));
  EXPECT_TRUE(UUIDIsEqual(H::cafSilenceUUIDChunkID(), silence.data()));
  auto last_differs = silence;
  // Flipping one bit of byte 15 catches a comparison that stops before the full 16 bytes.
  last_differs[15] ^= 1;
  EXPECT_FALSE(UUIDIsEqual(last_differs.data(), silence.data())) << "the second half counts too";
}

TEST(LoopPayloads, BasicTaggingGoldenBytesAndShortPayloads) {
  const auto payload = basic_tagging_payload({8, 48, 2, 4, 4, 1});
  // The fields take 4 + 4 + 5 × 2 = 18 bytes; the resize adds the 64 reserved zero bytes that make
  // 82.
  auto expected = hex("00000001 00000008 0030 0002 0004 0004 0001");
  expected.resize(82, 0);
  EXPECT_EQ(payload, expected);
  const auto back = read_basic_tagging(view(payload));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->beatCount, 8);
  EXPECT_EQ(back->fileType, 1);
  EXPECT_FALSE(read_basic_tagging(view(hex("00000001 00000008 0030 0002 0004 0004 00"))))
      << "17 bytes do not hold the file type";
  // Version 9 and a negative beat count (fffffff8 is -8) are both accepted, because length is the
  // sole condition for reading.
  EXPECT_TRUE(read_basic_tagging(view(hex("00000009 fffffff8 0030 0002 0004 0004 0001"))))
      << "18 bytes do; the version is not checked";
}

TEST(LoopPayloads, CategorySizesTextCutsAndVersions) {
  // With no descriptors the payload keeps the one empty slot of the record: 222 + 50 = 272. With
  // three it is 222 + 150 = 372, with no spare slot.
  EXPECT_EQ(category_payload({}).size(), 272u);
  const auto three = category_payload({"Bass", "Electric", "Rock", {"Clean", "Dry", "Single"}});
  ASSERT_EQ(three.size(), 372u);
  // The descriptor count sits at 4 + 3 × 50 + 64 + 2 = 220, high byte first, so 3 is stored as 00
  // 03.
  EXPECT_EQ(three[220], 0);
  EXPECT_EQ(three[221], 3);

  const std::string sixty(60, 'x');
  const auto cut = category_payload({sixty, "", "", {}});
  // The text starts after the 4-byte version, and building a string from the pointer stops at the
  // first zero byte. The length of 49 thus also shows that the field's last byte was left as
  // terminator.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cut.data()) + 4), std::string(49, 'x'));
  EXPECT_EQ(cut[4 + 49], 0);
  // 24 two-byte characters and one more: the 49-byte limit falls inside it.
  std::string accented;
  // This makes 50 bytes. A cut at 49 would keep half of the 25th character, so the builder backs
  // up to 24 × 2 = 48.
  for (int i = 0; i < 25; ++i) accented += "\xC3\xA9";
  const auto whole = read_categories(view(category_payload({accented, "", "", {}})));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->category.size(), 48u) << "a character is never split";
  EXPECT_TRUE(is_utf8(whole->category));

  const auto read = read_categories(view(three));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->genre, "Rock");
  EXPECT_EQ(read->descriptors, (std::vector<std::string>{"Clean", "Dry", "Single"}));

  // Version 2: the texts in place, the count at 322 and descriptors from 324.
  std::vector<std::uint8_t> v2(324 + 100, 0);
  v2[3] = 2;
  // The genre is the third text, at 4 + 50 + 50 = 104, the same place as in version 1.
  std::memcpy(v2.data() + 104, "Jazz", 4);
  v2[323] = 2;
  std::memcpy(v2.data() + 324, "Warm", 4);
  // Descriptor slots are 50 bytes apart, so the second one starts at 324 + 50 = 374.
  std::memcpy(v2.data() + 374, "Soft", 4);
  const auto second = read_categories(view(v2));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->genre, "Jazz");
  EXPECT_EQ(second->descriptors, (std::vector<std::string>{"Warm", "Soft"}));

  // A count beyond the bytes reads the descriptors that fit.
  auto lying = three;
  // Setting the high byte turns the count 3 into 0x7F03, or 32515, while the 150 bytes after
  // offset 222 hold three slots.
  lying[220] = 0x7F;
  EXPECT_EQ(read_categories(view(lying))->descriptors.size(), 3u);
  auto other_version = three;
  other_version[3] = 3;
  EXPECT_FALSE(read_categories(view(other_version)));
  // 221 bytes is one short of the fixed part, which ends with the descriptor count.
  EXPECT_FALSE(read_categories(view(std::vector<std::uint8_t>(three.begin(), three.begin() + 221))));
  auto no_terminator = three;
  // Without a zero byte in the field, the reader must stop at its end and not run on into the
  // subcategory.
  std::memset(no_terminator.data() + 4, 'y', 50);
  EXPECT_EQ(read_categories(view(no_terminator))->category, std::string(50, 'y')) << "the field's 50 bytes at most";
}

TEST(LoopPayloads, TransientLayoutsBothContainers) {
  // An empty list leaves out the placeholder entry of TransientsChunk: 100 - 24 = 76.
  EXPECT_EQ(aiff_transients_payload({}, 0).size(), 76u);
  EXPECT_EQ(caf_transients_payload({}).size(), 20u);

  const std::uint64_t frames[] = {0, 44100};
  const auto uuid_payload = test_bytes::bytes(CAFTransientUUIDChunkData(frames, 2));
  // After the 16 UUID bytes come a 20-byte header ending in a 64-bit count, then 12 bytes per
  // entry: type, two zero bytes and a 64-bit frame. 44100 is 0xAC44.
  const auto expected = hex(
      "03 52 81 1B 9D 5D 42 E1 88 2D 6A F6 1A 6B 33 0C"
      "00000000 0001 0000 0000 0000 0000000000000002"
      "00010000 0000000000000000"
      "00010000 000000000000AC44");
  EXPECT_EQ(uuid_payload, expected);
  // Null frames are accepted when the count is 0, giving just UUID and header: 16 + 20 = 36.
  EXPECT_EQ(test_bytes::bytes(CAFTransientUUIDChunkData(nullptr, 0)).size(), 36u);
  EXPECT_EQ(CAFTransientUUIDChunkData(frames, -1), nullptr);

  // The entries probe the limits: type -1 tells signed from unsigned types, and frame 0xFFFFFFFF
  // must come back without sign extension.
  Transients t{3, 50, -2, {{1, 100}, {-1, 0xFFFFFFFF}, {2, 3}}};
  const auto aiff = aiff_transients_payload(t, 0x123456789);
  ASSERT_EQ(aiff.size(), 76u + 72u);
  EXPECT_EQ(std::vector<std::uint8_t>(aiff.begin() + 8, aiff.begin() + 12), hex("23456789")) << "time cut to 32 bits";
  const Transients back = read_aiff_transients(view(aiff));
  EXPECT_EQ(back.forceDivision, -2);
  ASSERT_EQ(back.entries.size(), 3u);
  EXPECT_EQ(back.entries[1].type, -1);
  EXPECT_EQ(back.entries[1].frame, 0xFFFFFFFF);

  // Counts announcing more than the bytes hold read what fits; negative none.
  auto lying = aiff;
  // The AIFF count is the big-endian number at bytes 72 to 75. Its low byte is now 200, but 72
  // bytes of entries hold 72 / 24 = 3.
  lying[75] = 200;
  EXPECT_EQ(read_aiff_transients(view(lying)).entries.size(), 3u);
  // The top byte sets the sign bit, so the signed 32-bit count turns negative and no entry is
  // read.
  lying[72] = 0xFF;
  EXPECT_TRUE(read_aiff_transients(view(lying)).entries.empty());
  EXPECT_TRUE(read_aiff_transients(view(hex("0001"))).entries.empty());
  const auto caf = caf_transients_payload(t);
  auto caf_lying = caf;
  // The same change to the 64-bit CAF count, at offset 12, acts as a huge number instead of a
  // negative one, so the three entries that fit are still read.
  caf_lying[12] = 0xFF;
  EXPECT_EQ(read_caf_transients(view(caf_lying)).entries.size(), 3u);
  EXPECT_EQ(read_caf_transients(view(caf)).entries[1].type, 0xFFFF) << "CAF types are unsigned";
}

// The entry loop depends on a count that the routine itself swaps, so the round trip must hold for
// positive, zero and negative counts.
TEST(LoopPayloads, SwapRoutinesRoundTripAnyCount) {
  for (const std::int32_t count : {3, 0, -1}) {
    SCOPED_TRACE(count);
    std::vector<std::uint8_t> record(76 + 24 * 3);
    // Neighbouring bytes differ by 7, so a swapped field cannot look unchanged.
    for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::memcpy(record.data() + 72, &count, 4);
    const auto original = record;
    auto* chunk = reinterpret_cast<tagging::TransientsChunk*>(record.data());
    tagging::SwapBasicTransientsChunkToBig(chunk);
    EXPECT_EQ(record[72], static_cast<std::uint8_t>(static_cast<std::uint32_t>(count) >> 24)) << "count big-endian";
    // Byte 76 starts the first entry's type. On a little-endian host it goes from 21 to 28 when
    // the entry is swapped, and stays put for counts 0 and -1.
    const bool entries_moved = record[76] != original[76];
    EXPECT_EQ(entries_moved, count > 0);
    // This routine is declared extern "C" outside the tagging namespace, hence the call without a
    // qualifier.
    SwapBasicTransientsChunkToHost(chunk);
    EXPECT_EQ(record, original);
  }
  tagging::BasicTaggingChunk basic{};
  basic.beatCount = 8;
  basic.fileType = 1;
  tagging::SwapBasicTaggingChunkToBig(&basic);
  const auto* b = reinterpret_cast<const std::uint8_t*>(&basic);
  EXPECT_EQ(std::vector<std::uint8_t>(b + 4, b + 8), hex("00000008"));
  tagging::SwapBasicTaggingChunkToHost(&basic);
  EXPECT_EQ(basic.beatCount, 8);

  auto category = category_payload({"Bass", "", "", {"Dry"}});
  auto* c = reinterpret_cast<tagging::CategoryChunk*>(category.data());
  // The builder returns big-endian bytes, so the record must be brought to host order before its
  // numbers are read.
  tagging::SwapCategoryChunkToHost(c);
  EXPECT_EQ(c->version, 1u);
  EXPECT_EQ(c->descriptorCount, 1u);
  EXPECT_STREQ(c->category, "Bass") << "texts stay as they are";
  tagging::SwapCategoryChunkToBig(c);
  EXPECT_EQ(category, category_payload({"Bass", "", "", {"Dry"}}));
}

TEST(LoopPayloads, CommentsAndStringsTables) {
  // The text has 10 bytes (0x000A) and lies between a 10-byte header and 8 zero bytes, 28 in all.
  const auto comment = comment_payload(" nine char");
  EXPECT_EQ(comment.size(), 28u);
  EXPECT_EQ(std::vector<std::uint8_t>(comment.begin(), comment.begin() + 10), hex("0001 00000000 0000 000A"));
  EXPECT_EQ(read_comment(view(comment)), " nine char");
  auto cut = comment;
  // 14 bytes leave 4 of the announced 10 after the header.
  cut.resize(14);
  EXPECT_EQ(read_comment(view(cut)), " nin") << "a length beyond the payload reads what is there";
  // A comment count of 0 gives none even though a length and text follow; the next payload is
  // shorter than the 10-byte header.
  EXPECT_FALSE(read_comment(view(hex("0000 00000000 0000 0001 41"))));
  EXPECT_FALSE(read_comment(view(hex("0001 0000"))));
  // The length field has 16 bits: a longer text is cut, never inside a character.
  const std::string long_text = std::string(65534, 'a') + "\xC3\xA9";
  // The text has 65536 bytes, one too many. Cutting at 65535 would split the last character, so
  // 65534 bytes remain.
  const auto long_comment = comment_payload(long_text);
  EXPECT_EQ(long_comment.size(), 65534u + 18u);
  EXPECT_EQ(read_comment(view(long_comment)), std::string(65534, 'a'));

  EXPECT_EQ(test_bytes::bytes(CAFInfoStringsData({})), hex("00000000"));
  kit::Dict d;
  d.set("key type", kit::Value("minor"));
  d.set("n", kit::Value(3));  // not text: left out
  d.set("a\0b", kit::Value("v"));
  // The leading count is 2, not 3: it counts the entries written, not those in the dictionary.
  EXPECT_EQ(test_bytes::bytes(CAFInfoStringsData(d)), hex("00000002 6b65792074797065 00 6d696e6f72 00 61 00 76 00"));
  const auto basic = test_bytes::bytes(CAFBasicUUIDChunkData(d));
  EXPECT_EQ(std::vector<std::uint8_t>(basic.begin(), basic.begin() + 16),
            std::vector<std::uint8_t>(H::cafUUIDChunkIDForChunkID(FourCC("basc")),
                                      H::cafUUIDChunkIDForChunkID(FourCC("basc")) + 16));
  EXPECT_EQ(test_bytes::bytes(CAFGenerativeInstrumentsUUIDChunkData(make_data({1, 2}))).size(), 18u);
  // Null and empty data both give the bare 16-byte UUID rather than no payload.
  EXPECT_EQ(test_bytes::bytes(CAFStepSequencerUUIDChunkData(nullptr)).size(), 16u);
  EXPECT_EQ(test_bytes::bytes(CAFAdditionalLoopDataUUIDChunkData(make_data({}))).size(), 16u);

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(read_caf_strings(view(hex("00000002 6100 6200 6300 6400"))), (Pairs{{"a", "b"}, {"c", "d"}}));
  EXPECT_EQ(read_caf_strings(view(hex("00000005 6100 6200"))), (Pairs{{"a", "b"}})) << "the table ends first";
  EXPECT_EQ(read_caf_strings(view(hex("00000001 6100 6200 6300 6400"))), (Pairs{{"a", "b"}})) << "the count ends first";
  // The last value lacks its zero byte, so the whole pair is dropped, including the complete key
  // "c".
  EXPECT_EQ(read_caf_strings(view(hex("00000002 6100 6200 6300 64"))), (Pairs{{"a", "b"}})) << "no terminator";
  EXPECT_EQ(read_caf_strings(view(hex("00000002 6100"))), Pairs{}) << "a key without a value";
  // Three bytes cannot hold the 4-byte count.
  EXPECT_EQ(read_caf_strings(view(hex("000001"))), Pairs{});
}

}  // namespace
