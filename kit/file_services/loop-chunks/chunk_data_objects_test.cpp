// Payload objects: container dispatch, emptiness and conversions between
// the AIFF and CAF forms.
#include "kit/file_services/loop-chunks/chunk_data_objects.h"

#include <gtest/gtest.h>

#include <ctime>

#include "kit/file_access/fourcc.h"
#include "kit/file_services/loop-chunks/dictionaries.h"
#include "kit/file_services/testing/bytes.h"

namespace {

using namespace kit::loop_chunks;
// A type that is neither container, used to show that an unsupported type writes nothing and
// leaves the content alone.
constexpr std::uint32_t kWAVE = FourCC("WAVE");

// Carries transients from AIFF bytes through the object into CAF bytes and parses those again, so
// a field lost in either conversion shows up.
TEST(LoopChunkData, TransientsConvertBetweenContainers) {
  VorelLoopTransientChunkData fresh;
  EXPECT_TRUE(fresh.isEmpty());
  const std::int64_t before = std::time(nullptr);
  // An empty object still gives a full 76-byte payload, so a caller that wants to leave out empty
  // chunks has to ask isEmpty first.
  const auto aiff = test_bytes::bytes(fresh.chunkDataForAudioFileType(kLoopFileTypeAIFF));
  ASSERT_EQ(aiff.size(), 76u);
  EXPECT_EQ(std::vector<std::uint8_t>(aiff.begin(), aiff.begin() + 8), std::vector<std::uint8_t>(8, 0));
  // The stamp is big-endian in bytes 8 to 11. The top byte becomes unsigned before the shift by
  // 24, because a byte of 0x80 or more would not fit a signed 32-bit int there.
  const auto stamp = static_cast<std::int64_t>(static_cast<std::uint32_t>(aiff[8]) << 24 | aiff[9] << 16 |
                                               aiff[10] << 8 | aiff[11]);
  EXPECT_GE(stamp, static_cast<std::int64_t>(static_cast<std::uint32_t>(before))) << "the moment of writing";

  // The negative values probe signedness: type -3 keeps its low 16 bits and comes back as 65536 -
  // 3 = 65533 (0xFFFD), while a force division of -1 comes back as -1.
  Transients three{2, 40, -1, {{1, 0}, {2, 22050}, {-3, 44100}}};
  VorelLoopTransientChunkData t;
  t.transients.push_back({});  // replaced by the read
  t.setChunkData(make_data(aiff_transients_payload(three, 0)), kLoopFileTypeAIFF);
  ASSERT_EQ(t.transients.size(), 3u);
  const auto caf = test_bytes::bytes(t.chunkDataForAudioFileType(kLoopFileTypeCAF));
  ASSERT_EQ(caf.size(), 56u);
  const Transients back = read_caf_transients(test_bytes::view(caf));
  EXPECT_EQ(back.version, 2);
  EXPECT_EQ(back.detectionPercentage, 40);
  EXPECT_EQ(back.forceDivision, -1);
  ASSERT_EQ(back.entries.size(), 3u);
  EXPECT_EQ(back.entries[1].frame, 22050);
  EXPECT_EQ(back.entries[2].type, 0xFFFD) << "the 16-bit type, unsigned in CAF";
  EXPECT_EQ(back.entries[2].frame, 44100);

  // Emptiness follows the list alone here: the read sets version 1, yet without entries the object
  // counts as empty.
  t.setChunkData(make_data(caf_transients_payload({1, 0, 0, {}})), kLoopFileTypeCAF);
  EXPECT_TRUE(t.transients.empty());
  EXPECT_TRUE(t.isEmpty());
  EXPECT_EQ(t.version, 1);
}

TEST(LoopChunkData, GenericBytesAndOtherContainerTypes) {
  VorelLoopGenericChunkData g;
  EXPECT_TRUE(g.isEmpty());
  const DataRef zero = make_data({});
  g.setChunkData(zero, kLoopFileTypeCAF);
  EXPECT_FALSE(g.isEmpty()) << "zero bytes are content";
  EXPECT_EQ(g.chunkDataForAudioFileType(kLoopFileTypeAIFF), zero) << "the very object, for both containers";
  EXPECT_EQ(g.chunkDataForAudioFileType(kLoopFileTypeCAF), zero);
  EXPECT_EQ(g.chunkDataForAudioFileType(kWAVE), nullptr);
  g.setChunkData(make_data({1}), kWAVE);
  EXPECT_EQ(g.chunkData(), zero) << "a WAVE read changes nothing";
  // Null with a supported type is still a read and clears the content, unlike the WAVE call above,
  // which is ignored.
  g.setChunkData(nullptr, kLoopFileTypeAIFF);
  EXPECT_TRUE(g.isEmpty());

  VorelLoopChunkData base;
  EXPECT_TRUE(base.isEmpty());
  base.setChunkData(zero, kLoopFileTypeAIFF);
  EXPECT_TRUE(base.isEmpty());
  EXPECT_EQ(base.chunkDataForAudioFileType(kLoopFileTypeAIFF), nullptr);
}

TEST(LoopChunkData, TagsReadFromCafWriteTheSameTagsToAiff) {
  kit::Dict table;
  table.set("beat count", kit::Value("12"));
  table.set("time signature", kit::Value("6/8"));
  table.set("key signature", kit::Value("A#"));
  table.set("key type", kit::Value("minor"));
  table.set("category", kit::Value("Bass"));
  table.set("genre", kit::Value("Funk"));
  table.set("descriptors", kit::Value("Dry,Clean"));
  VorelLoopCombinedTagsChunkData tags;
  EXPECT_TRUE(tags.isEmpty());
  tags.setChunkData(CAFInfoStringsData(table), kLoopFileTypeCAF);
  // Stops the test here if the read gave no dictionary, since the copy below dereferences it.
  ASSERT_FALSE(tags.isEmpty());

  VorelLoopCombinedTagsChunkData aiff;
  aiff.setChunkData(tags.chunkDataForAudioFileType(kLoopFileTypeAIFF), kLoopFileTypeAIFF);
  ASSERT_TRUE(aiff.dataDictionary);
  kit::Dict expected = *tags.dataDictionary;
  // AIFF keeps no empty subcategory: both sides lack it here.
  EXPECT_EQ(*aiff.dataDictionary, expected);
  // Cuts the basic tagging part out of the combined AIFF data to check the key as a number: A#
  // lies ten semitones above C, so 48 + 10 = 58.
  const auto basc = VorelLoopCombinedTagsChunkDataTypes::basicTaggingDataFromCombinedAidChunkData(
      aiff.chunkDataForAudioFileType(kLoopFileTypeAIFF));
  EXPECT_EQ(read_basic_tagging(bytes_of(basc))->rootNote, 58);

  tags.setChunkData(make_data({}), kLoopFileTypeCAF);
  EXPECT_FALSE(tags.dataDictionary) << "a read replaces the dictionary, also by none";
  EXPECT_TRUE(tags.isEmpty());
}

TEST(LoopChunkData, FileInfoConvertsBetweenArchiveForms) {
  kit::Dict info;
  info.set(VorelLoopFileInfoChunkDataArtistKey, kit::Value("Ann"));
  VorelLoopFileInfoChunkData source;
  EXPECT_TRUE(source.isEmpty());
  source.dataDictionary = info;
  VorelLoopFileInfoChunkData caf;
  // Deliberately passes AIFF bytes under the CAF type: the given type picks the parser, and the
  // mismatch ends in an empty object, not in a wrong dictionary.
  caf.setChunkData(source.chunkDataForAudioFileType(kLoopFileTypeAIFF), kLoopFileTypeCAF);
  EXPECT_TRUE(caf.isEmpty()) << "AIFF data read as CAF data finds no CAF keys";
  caf.setChunkData(source.chunkDataForAudioFileType(kLoopFileTypeCAF), kLoopFileTypeCAF);
  EXPECT_EQ(caf.dataDictionary, info);
  VorelLoopFileInfoChunkData aiff;
  aiff.setChunkData(caf.chunkDataForAudioFileType(kLoopFileTypeAIFF), kLoopFileTypeAIFF);
  EXPECT_EQ(aiff.dataDictionary, info);
}

}  // namespace
