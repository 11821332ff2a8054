// Chunk classes, their readers, writers and removers, and the manager.
#include "kit/file_services/loop-chunks/chunks.h"

#include <gtest/gtest.h>

#include "kit/file_services/loop-chunks/dictionaries.h"
#include "kit/file_services/loop-chunks/manager.h"
#include "kit/file_services/loop-chunks/user_data.h"
#include "kit/file_services/testing/loop_files.h"
#include "tb/files.h"

namespace {

using namespace kit::loop_chunks;
using namespace kit::loop_chunks::test_files;
using H = VorelLoopChunkIDHelper;

// Two types that FactoriesByFileType, along with 0, expects to give no reader, writer or remover,
// whatever the chunk.
constexpr std::uint32_t kAIFC = FourCC("AIFC");
constexpr std::uint32_t kWAVE = FourCC("WAVE");

// Checks the chunks by position, so the rows must stay in the order EmptyVorelLoopChunks()
// returns. Later tests rely on the same order: 0 is file information, 1 combined tags, 2
// transients, 3 CHST, 6 PTCH and 11 midi.
TEST(LoopChunkClasses, KindsAndTheirFixedValues) {
  const auto chunks = VorelLoopChunks::EmptyVorelLoopChunks();
  struct Row {
    ChunkID aif;
    ChunkID caf;
    ChunkID uuid_kind;  // 0: no UUID (the silence row is checked apart)
    bool is_uuid;
  };
  // Row 11 has a CAF identifier of its own and therefore no UUID. Row 12 is a uuid chunk with kind
  // 0, because its UUID comes from cafSilenceUUIDChunkID() and not from a lookup by kind.
  const Row rows[] = {
      {0, 0, 0, false},
      {FourCC("basc"), FourCC("uuid"), FourCC("basc"), true},
      {FourCC("trns"), FourCC("uuid"), FourCC("trns"), true},
      {FourCC("CHST"), FourCC("uuid"), FourCC("CHST"), true},
      {FourCC("CHSU"), FourCC("uuid"), FourCC("CHSU"), true},
      {FourCC("CHSV"), FourCC("uuid"), FourCC("CHSV"), true},
      {FourCC("PTCH"), FourCC("uuid"), FourCC("PTCH"), true},
      {FourCC("genI"), FourCC("uuid"), FourCC("genI"), true},
      {FourCC("Sequ"), FourCC("uuid"), FourCC("Sequ"), true},
      {FourCC("adLD"), FourCC("uuid"), FourCC("adLD"), true},
      {FourCC("StSq"), FourCC("uuid"), FourCC("StSq"), true},
      {FourCC(".mid"), FourCC("midi"), 0, false},
      {0, FourCC("uuid"), 0, true},
      {FourCC("geMo"), FourCC("uuid"), FourCC("geMo"), true},
  };
  // This has to stop the test on failure: the loop indexes rows with the chunk's index, and a
  // fifteenth chunk would read past the array.
  ASSERT_EQ(chunks.size(), 14u);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    const VorelLoopBaseChunk& c = *chunks[i];
    EXPECT_EQ(c.aifChunkID(), rows[i].aif);
    EXPECT_EQ(c.cafChunkID(), rows[i].caf);
    EXPECT_EQ(c.cafChunkIsUUIDChunk(), rows[i].is_uuid);
    // This compares addresses, not the 16 bytes behind them, so the helper must return the same
    // pointer on each call for one kind.
    EXPECT_EQ(c.cafChunkUUID(), rows[i].uuid_kind ? H::cafUUIDChunkIDForChunkID(rows[i].uuid_kind)
                                                   : (i == 12 ? H::cafSilenceUUIDChunkID() : nullptr));
    EXPECT_TRUE(c.chunkData()->isEmpty());
  }
  // The cast gives null for a payload of another class, so these lines pin the concrete payload
  // type. The static casts in the tests below depend on it.
  EXPECT_NE(dynamic_cast<VorelLoopFileInfoChunkData*>(chunks[0]->chunkData().get()), nullptr);
  EXPECT_NE(dynamic_cast<VorelLoopCombinedTagsChunkData*>(chunks[1]->chunkData().get()), nullptr);
  EXPECT_NE(dynamic_cast<VorelLoopTransientChunkData*>(chunks[2]->chunkData().get()), nullptr);
  EXPECT_NE(chunks[3]->chunkData(), chunks[4]->chunkData()) << "each chunk owns a payload of its own";

  // All four constructor arguments are deliberately wrong for a patch chunk. The identifiers and
  // UUID must come out as PTCH values, and the payload must be a new generic one; a use count of 1
  // shows that no reference to the passed payload is kept.
  auto given = std::make_shared<VorelLoopTransientChunkData>();
  const VorelLoopPatchChunk patch(FourCC("zzzz"), FourCC("yyyy"), H::cafSilenceUUIDChunkID(), given);
  EXPECT_EQ(patch.aifChunkID(), FourCC("PTCH"));
  EXPECT_EQ(patch.cafChunkUUID(), H::cafUUIDChunkIDForChunkID(FourCC("PTCH")));
  EXPECT_NE(patch.chunkData(), given);
  EXPECT_NE(dynamic_cast<VorelLoopGenericChunkData*>(patch.chunkData().get()), nullptr);
  EXPECT_EQ(given.use_count(), 1) << "the passed payload is released";

  // The default chunk has the identifier "uuid" but no UUID, and does not count as a uuid chunk.
  // The next chunk has a UUID and does, so the answer follows the UUID and not the identifier.
  const VorelLoopBaseChunk base;
  EXPECT_EQ(base.aifChunkID(), 0u);
  EXPECT_EQ(base.cafChunkID(), FourCC("uuid"));
  EXPECT_EQ(base.cafChunkUUID(), nullptr);
  EXPECT_FALSE(base.cafChunkIsUUIDChunk());
  EXPECT_NE(dynamic_cast<VorelLoopGenericChunkData*>(base.chunkData().get()), nullptr);
  const VorelLoopBaseChunk own_uuid(FourCC("zzzz"), std::nullopt, H::cafSilenceUUIDChunkID(), nullptr);
  EXPECT_TRUE(own_uuid.cafChunkIsUUIDChunk()) << "a given UUID makes a uuid chunk";
}

TEST(LoopChunkClasses, FactoriesByFileType) {
  // Stays null. Its address alone serves as the handle, so no file has to be opened here.
  std::unique_ptr<kit::pal::UserDataFile> none;
  // Any non-null handle serves to choose; the factories never use it.
  auto* handle = reinterpret_cast<LoopAudioFileID>(&none);
  for (const auto& chunk : VorelLoopChunks::EmptyVorelLoopChunks()) {
    for (std::uint32_t type : {kAIFC, kWAVE, 0u}) {
      EXPECT_FALSE(chunk->chunkReaderWithAudioFileID(handle, type));
      EXPECT_FALSE(chunk->chunkWriterWithAudioFileID(handle, type));
      EXPECT_FALSE(chunk->chunkRemoverWithAudioFileID(handle, type));
    }
    // CAF gives a reader for each chunk in the list, including those whose AIFF identifier is 0.
    // The null handle below must win over a supported file type.
    EXPECT_TRUE(chunk->chunkReaderWithAudioFileID(handle, kLoopFileTypeCAF));
    EXPECT_FALSE(chunk->chunkReaderWithAudioFileID(nullptr, kLoopFileTypeCAF)) << "no file, no reader";
    EXPECT_FALSE(chunk->chunkWriterWithAudioFileID(nullptr, kLoopFileTypeAIFF));
    EXPECT_FALSE(chunk->chunkRemoverWithAudioFileID(nullptr, kLoopFileTypeCAF));
  }
  // The silence chunk has no AIFF side, so a valid handle with the AIFF type still gives nothing,
  // while CAF offers a remover.
  const VorelLoopSilenceChunk silence;
  EXPECT_FALSE(silence.chunkReaderWithAudioFileID(handle, kLoopFileTypeAIFF));
  EXPECT_FALSE(silence.chunkWriterWithAudioFileID(handle, kLoopFileTypeAIFF));
  EXPECT_TRUE(silence.chunkRemoverWithAudioFileID(handle, kLoopFileTypeCAF));
  const VorelLoopCombinedTaggingChunk tags;
  // The concrete classes show how the choice depends on the container: tags need a combined reader
  // in AIFF, where they are spread over two chunks, but a generic writer in CAF, where they are
  // one payload. The temporary owner lives until the end of the statement, so the raw pointer is
  // valid for the check.
  EXPECT_TRUE(dynamic_cast<CombinedTaggingAifChunkReader*>(tags.chunkReaderWithAudioFileID(handle, kLoopFileTypeAIFF).get()));
  EXPECT_TRUE(dynamic_cast<GenericCafChunkWriter*>(tags.chunkWriterWithAudioFileID(handle, kLoopFileTypeCAF).get()));
  const VorelLoopFileInfoChunk info;
  EXPECT_TRUE(dynamic_cast<FileInfoCafChunkRemover*>(info.chunkRemoverWithAudioFileID(handle, kLoopFileTypeCAF).get()));
  // The null check is also in make() itself, so it holds for callers that do not go through a
  // chunk.
  EXPECT_FALSE(ChunkReader::make<GenericAifChunkReader>(nullptr));
  EXPECT_FALSE(ChunkWriter::make<FileInfoAifChunkWriter>(nullptr));
  EXPECT_FALSE(ChunkRemover::make<GenericCafChunkRemover>(nullptr));
}

// GoogleTest builds a new fixture for each test, so each one works in a folder of its own and file
// names may repeat between tests.
class LoopChunkFiles : public ::testing::Test {
 protected:
  tb::files::TemporaryFolder folder_{std::filesystem::temp_directory_path(), "loop-chunk-files-"};

  std::unique_ptr<VorelLoopChunksManager> manager(const fs::path& path) {
    return VorelLoopChunksManager::initWithFileURL(kit::Url::from_path(path.string(), false));
  }
  // Adds an item behind the present ones: the index passed is the current count, so with two
  // "uuid" items stored the next goes to index 2 and overwrites nothing. The function must return
  // void for ASSERT_EQ to compile, and a failure leaves this helper but not the calling test.
  static void store(VorelLoopChunksManager& m, ChunkID id, const std::vector<std::uint8_t>& body) {
    std::uint32_t n = 0;
    m.audioFileID()->count_user_data(id, &n);
    ASSERT_EQ(m.audioFileID()->set_user_data(id, n, static_cast<std::uint32_t>(body.size()), body.data()), kCWNoErr);
  }
  static std::uint32_t count(VorelLoopChunksManager& m, ChunkID id) {
    // Starting from 0 makes an identifier read as absent if the call leaves the count untouched.
    std::uint32_t n = 0;
    m.audioFileID()->count_user_data(id, &n);
    return n;
  }
};

TEST_F(LoopChunkFiles, ManagersOnlyForFilesTheyCanOpen) {
  const fs::path aif = write_loop(folder_.path() / "a.aif", SF_FORMAT_AIFF);
  // A null URL, a missing file, a folder and a URL that is not a file each give a null manager, so
  // callers have to test the result before using it.
  EXPECT_FALSE(VorelLoopChunksManager::initWithFileURL(nullptr));
  EXPECT_FALSE(manager(folder_.path() / "missing.aif"));
  EXPECT_FALSE(VorelLoopChunksManager::initWithFileURL(kit::Url::from_path(folder_.path().string(), true)));
  EXPECT_FALSE(VorelLoopChunksManager::initWithFileURL(kit::Url::parse("https://example.invalid/a.aif")));
  const auto m = manager(aif);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->audioFileTypeID(), kLoopFileTypeAIFF);
  EXPECT_EQ(m->vorelLoopFileURL()->file_system_path(), aif.string());
}

TEST_F(LoopChunkFiles, AifcAndWaveFilesAndEmptyChunksChangeNothing) {
  const fs::path wav = write_loop(folder_.path() / "w.wav", SF_FORMAT_WAV);
  const fs::path aifc = folder_.path() / "c.aifc";
  // Plain AIFF stores big-endian samples, so asking ffmpeg's AIFF muxer for little-endian ones
  // makes it write the AIFF-C form. The codec brings this about, not the file extension.
  kit::file_testing::run_ffmpeg({"-f", "lavfi", "-i", "sine=duration=0.1", "-c:a", "pcm_s16le", "-f", "aiff", aifc.string()});
  const fs::path aif = write_loop(folder_.path() / "a.aif", SF_FORMAT_AIFF);
  const fs::path caf = write_loop(folder_.path() / "a.caf", SF_FORMAT_CAF);

  auto full = VorelLoopChunks::EmptyVorelLoopChunks();
  // At least one chunk must hold data. Otherwise the unchanged bytes below would prove nothing,
  // since empty chunks are skipped in supported files too.
  full[3]->chunkData()->setChunkData(make_data({1, 2, 3}), kLoopFileTypeAIFF);
  std::static_pointer_cast<VorelLoopCombinedTagsChunkData>(full[1]->chunkData())->dataDictionary =
      kit::Dict{};  // present but without keys: still empty
  for (const fs::path& path : {wav, aifc}) {
    SCOPED_TRACE(path.filename());
    // Taken before the manager opens the file, so a change made by opening it would show as well.
    const std::string before = file_bytes(path);
    const auto m = manager(path);
    ASSERT_TRUE(m);
    m->writeChunks(full);
    m->removeChunks(full);
    // Reads into new chunks, because chunk 3 of the written list already holds data and could not
    // show that nothing was read.
    auto read = VorelLoopChunks::EmptyVorelLoopChunks();
    m->readChunks(read);
    for (const auto& c : read) EXPECT_TRUE(c->chunkData()->isEmpty());
    EXPECT_EQ(file_bytes(path), before);
  }
  for (const fs::path& path : {aif, caf}) {
    SCOPED_TRACE(path.filename());
    const std::string before = file_bytes(path);
    // The temporary manager is destroyed at the end of this statement, so the bytes are compared
    // after it has let go of the file.
    manager(path)->writeChunks(VorelLoopChunks::EmptyVorelLoopChunks());
    EXPECT_EQ(file_bytes(path), before) << "empty chunks are skipped";
  }
}

// Takes the tags through a whole cycle: read from a file without any, read after "basc" is stored
// directly, change, write, read back and remove. The sound hash from the start must still match at
// the end.
TEST_F(LoopChunkFiles, CombinedTaggingInAiffFiles) {
  const fs::path aif = write_loop(folder_.path() / "t.aif", SF_FORMAT_AIFF);
  const std::string sound = sound_hash(aif);
  const auto m = manager(aif);
  ASSERT_TRUE(m);
  VorelLoopCombinedTaggingChunk tags;
  tags.chunkData()->setChunkData(make_data({9}), kLoopFileTypeCAF);  // replaced by the read
  // The chunk lives on the stack, so the shared pointer gets a deleter that does nothing; the
  // default one would delete an object that was not allocated with new.
  m->readChunks({std::shared_ptr<VorelLoopBaseChunk>(&tags, [](VorelLoopBaseChunk*) {})});
  auto* data = static_cast<VorelLoopCombinedTagsChunkData*>(tags.chunkData().get());
  ASSERT_TRUE(data->dataDictionary) << "neither basc nor cate: combined data with no payloads";
  EXPECT_TRUE(data->dataDictionary->empty());
  EXPECT_TRUE(data->isEmpty());

  store(*m, FourCC("basc"), basic_tagging_payload({8, 48, 2, 4, 4, 1}));
  // A bystander: it must be read into its own chunk and survive the writing of tags.
  store(*m, FourCC("PTCH"), {1});
  auto chunks = VorelLoopChunks::EmptyVorelLoopChunks();
  m->readChunks(chunks);
  auto* read = static_cast<VorelLoopCombinedTagsChunkData*>(chunks[1]->chunkData().get());
  ASSERT_TRUE(read->dataDictionary);
  // The six are beat count, root note, key type, the two signature numbers and file type. Without
  // a "cate" payload no text or descriptor keys are set.
  EXPECT_EQ(read->dataDictionary->size(), 6u) << "basc alone: the numbers only";
  EXPECT_EQ(bytes_of(std::static_pointer_cast<VorelLoopGenericChunkData>(chunks[6]->chunkData())->chunkData()), "\x01");

  // The genre belongs to "cate" and the beat count to "basc", so one write has to touch both
  // chunks. The count of 1 for "basc" afterwards shows that the old one was replaced, not joined
  // by a second.
  read->dataDictionary->set(VorelLoopCombinedTagsChunkDataGenreKey, kit::Value("Funk"));
  read->dataDictionary->set(VorelLoopCombinedTagsChunkDataBeatCountKey, kit::Value(16));
  m->writeChunks({chunks[1]});
  EXPECT_EQ(count(*m, FourCC("basc")), 1u);
  EXPECT_EQ(count(*m, FourCC("cate")), 1u);
  EXPECT_EQ(count(*m, FourCC("PTCH")), 1u) << "other chunks stay";
  auto again = VorelLoopChunks::EmptyVorelLoopChunks();
  m->readChunks(again);
  // Refers into the payload owned by the list `again`, which must outlive it.
  const auto& tags_again = *static_cast<VorelLoopCombinedTagsChunkData*>(again[1]->chunkData().get())->dataDictionary;
  EXPECT_EQ(*tags_again.find(VorelLoopCombinedTagsChunkDataBeatCountKey), kit::Value(16));
  EXPECT_EQ(*tags_again.find(VorelLoopCombinedTagsChunkDataGenreKey), kit::Value("Funk"));

  m->removeChunks({again[1]});
  EXPECT_EQ(count(*m, FourCC("basc")) + count(*m, FourCC("cate")), 0u);
  EXPECT_EQ(sound_hash(aif), sound);
  EXPECT_EQ(ffprobe_stream(aif), "pcm_s16be,44100,2");
}

TEST_F(LoopChunkFiles, CafChunksByUuidByIdentifierAndFileInformation) {
  const fs::path caf = write_loop(folder_.path() / "c.caf", SF_FORMAT_CAF);
  const std::string sound = sound_hash(caf);
  const auto m = manager(caf);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->audioFileTypeID(), kLoopFileTypeCAF);
  // CAF chunks of many kinds share the identifier "uuid" and are told apart by the 16 UUID bytes
  // in front of the payload. The CHST item below is thus 17 bytes: the UUID and then 7.
  auto uuid = [](ChunkID kind, std::vector<std::uint8_t> payload) {
    std::vector<std::uint8_t> b(H::cafUUIDChunkIDForChunkID(kind), H::cafUUIDChunkIDForChunkID(kind) + 16);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  };
  // Two items of one kind that differ in the frame, 10 and 20, so the read below shows which one
  // was taken.
  store(*m, FourCC("uuid"), uuid(FourCC("trns"), caf_transients_payload({1, 0, 0, {{1, 10}}})));
  store(*m, FourCC("uuid"), uuid(FourCC("trns"), caf_transients_payload({1, 0, 0, {{1, 20}}})));
  store(*m, FourCC("uuid"), uuid(FourCC("CHST"), {7}));
  store(*m, FourCC("midi"), {1});
  store(*m, FourCC("midi"), {2});

  auto chunks = VorelLoopChunks::EmptyVorelLoopChunks();
  m->readChunks(chunks);
  const auto& transients = static_cast<VorelLoopTransientChunkData*>(chunks[2]->chunkData().get())->transients;
  ASSERT_EQ(transients.size(), 1u);
  EXPECT_EQ(transients[0].frame, 10) << "the first matching item";
  EXPECT_FALSE(chunks[3]->chunkData()->isEmpty());
  EXPECT_TRUE(chunks[11]->chunkData()->isEmpty()) << "two midi chunks: the MIDI chunk stays empty";

  // Three "uuid" items are stored at this point, two trns and one CHST, so matching by identifier
  // alone would wrongly leave none.
  m->removeChunks({chunks[2]});
  std::uint32_t n = 0;
  m->audioFileID()->count_user_data(FourCC("uuid"), &n);
  EXPECT_EQ(n, 1u) << "every trns item removed, the CHST item kept";

  // File information lands in the information dictionary; removing blanks it.
  kit::Dict property;
  // "album" is not among the four keys that file information covers, so it shows whether writing
  // and removing merge into the dictionary or replace it.
  property.set("album", kit::Value("Kept"));
  ASSERT_EQ(m->audioFileID()->set_info_dictionary(property), kCWNoErr);
  auto* info = static_cast<VorelLoopFileInfoChunkData*>(chunks[0]->chunkData().get());
  // Gives the optional a value before it is used, and drops what was read earlier, so the artist
  // is the one text written.
  info->dataDictionary = kit::Dict{};
  info->dataDictionary->set(VorelLoopFileInfoChunkDataArtistKey, kit::Value("Ann"));
  m->writeChunks({chunks[0]});
  ASSERT_EQ(m->audioFileID()->get_info_dictionary(property), kCWNoErr);
  EXPECT_EQ(*property.find("artist"), kit::Value("Ann"));
  m->removeChunks({chunks[0]});
  ASSERT_EQ(m->audioFileID()->get_info_dictionary(property), kCWNoErr);
  // Removal leaves the key in place with an empty text; if the key were dropped, find() would have
  // no value to dereference.
  EXPECT_EQ(*property.find("artist"), kit::Value(""));
  EXPECT_EQ(*property.find("album"), kit::Value("Kept"));
  EXPECT_EQ(sound_hash(caf), sound);
  EXPECT_EQ(ffprobe_stream(caf), "pcm_s16be,44100,2");
}

}  // namespace
