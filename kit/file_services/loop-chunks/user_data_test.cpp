// The user-data layer on real files: items by identifier, "uuid" items by
// UUID, file information, and what every change leaves (sound data, sizes,
// mode, no temporary file).
#include "kit/file_services/loop-chunks/user_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kit/core/keyed_archive.h"
#include "kit/file_access/testing/chunks.h"
#include "kit/file_services/loop-chunks/dictionaries.h"
#include "kit/file_services/testing/bytes.h"
#include "kit/file_services/testing/loop_files.h"
#include "tb/files.h"

namespace {

using namespace kit::loop_chunks;
using namespace kit::loop_chunks::test_files;
using kit::pal::UserDataFile;
using H = VorelLoopChunkIDHelper;

constexpr ChunkID kUUID = FourCC("uuid");

// Each test gets a fresh fixture and so its own folder, which lets the tests compare the complete
// folder listing with the names they expect.
class LoopUserData : public ::testing::Test {
 protected:
  tb::files::TemporaryFolder folder_{std::filesystem::temp_directory_path(), "loop-user-data-"};

  fs::path loop(const char* name, int format) { return write_loop(folder_.path() / name, format); }

  std::unique_ptr<UserDataFile> open(const fs::path& path) {
    std::unique_ptr<UserDataFile> f;
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. A
    // failed open returns null.
    EXPECT_EQ(UserDataFile::open(path.string(), f), kCWNoErr) << path;
    return f;
  }

  // Appends by passing the current count as the index. It works on the file object directly
  // because writeUserData() replaces item 0 and so could not build the duplicate items several
  // tests need.
  static void add(UserDataFile& f, ChunkID id, const std::vector<std::uint8_t>& body) {
    std::uint32_t count = 0;
    ASSERT_EQ(f.count_user_data(id, &count), kCWNoErr);
    ASSERT_EQ(f.set_user_data(id, count, static_cast<std::uint32_t>(body.size()), body.data()), kCWNoErr);
  }

  static std::vector<std::uint8_t> uuid_body(ChunkID kind, std::string_view payload) {
    // The 16 UUID bytes come first, then the payload. An empty payload gives a body of exactly 16
    // bytes, the length that the UUID lookup does not match.
    std::vector<std::uint8_t> b(H::cafUUIDChunkIDForChunkID(kind), H::cafUUIDChunkIDForChunkID(kind) + 16);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  }

  static std::uint32_t count(const UserDataFile& f, ChunkID id) {
    std::uint32_t n = 0;
    EXPECT_EQ(f.count_user_data(id, &n), kCWNoErr);
    return n;
  }

  // The payload (after the UUID) of every "uuid" item, in file order.
  static std::vector<std::string> uuid_items(const UserDataFile& f) {
    // Each entry is the chunk identifier in decimal, a colon and the payload, so one comparison
    // checks kind, contents and order. Every item must hold at least 16 bytes, or substr(16)
    // throws.
    std::vector<std::string> items;
    for (std::uint32_t i = 0; i < count(f, kUUID); ++i) {
      std::uint32_t size = 0;
      f.get_user_data_size(kUUID, i, &size);
      std::string body(size, '\0');
      f.get_user_data(kUUID, i, &size, body.data());
      items.push_back(std::to_string(cafChunkUUIDToChunkID(reinterpret_cast<const std::uint8_t*>(body.data()))) +
                      ":" + body.substr(16));
    }
    return items;
  }
};

TEST_F(LoopUserData, OpensAudioFilesWithTheirTypes) {
  struct Case {
    const char* name;
    int format;
    std::uint32_t type;
  };
  // One file per container, so each of the three header forms is recognised from real bytes.
  for (const Case& c : {Case{"a.aif", SF_FORMAT_AIFF, FourCC("AIFF")}, Case{"a.wav", SF_FORMAT_WAV, FourCC("WAVE")},
                        Case{"a.caf", SF_FORMAT_CAF, FourCC("caff")}}) {
    SCOPED_TRACE(c.name);
    const auto f = open(loop(c.name, c.format));
    ASSERT_TRUE(f);
    std::uint32_t type = 0, size = 4;
    EXPECT_EQ(f->get_property(FourCC("ffmt"), &size, &type), kCWNoErr);
    EXPECT_EQ(type, c.type);
  }
  const fs::path aifc = folder_.path() / "c.aifc";
  kit::file_testing::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.1", "-c:a", "pcm_s16le",
                                 "-f", "aiff", aifc.string()});
  // An AIFF made with little-endian samples is an AIFC file.
  EXPECT_EQ(open(aifc)->file_type(), FourCC("AIFC"));

  // One pointer serves all the failing opens; each call resets it first, so the last check also
  // shows that a failure hands out no object.
  std::unique_ptr<UserDataFile> f;
  EXPECT_EQ(UserDataFile::open((folder_.path() / "missing.aif").string(), f), kCWFileNotFound);
  // The folder exists, but it is not a regular file and so gets the same status as a missing one.
  EXPECT_EQ(UserDataFile::open(folder_.path().string(), f), kCWFileNotFound);
  write_bytes(folder_.path() / "text.aif", "not audio at all, just text");
  // This file passes the path and permission checks and fails only when the reader is opened. The
  // exact status belongs to the file layer, so the test asks only for an error.
  EXPECT_NE(UserDataFile::open((folder_.path() / "text.aif").string(), f), kCWNoErr);
  EXPECT_FALSE(f);
}

// Runs the same edits on three containers. "CHST" goes from {1,2,3},{4} to {4},{7,7,7,7} when item
// 0 is replaced, and to {7,7,7,7} alone when the new item 0 is removed. After that, the sound, the
// stream description, the mode and the folder listing must be unchanged.
TEST_F(LoopUserData, ItemsAreAddedReplacedAndRemovedWithTheSoundIntact) {
  for (const auto& [name, format] : {std::pair{"s.aif", SF_FORMAT_AIFF}, std::pair{"s.caf", SF_FORMAT_CAF},
                                     std::pair{"s.wav", SF_FORMAT_WAV}}) {
    SCOPED_TRACE(name);
    const fs::path path = loop(name, format);
    ::chmod(path.c_str(), 0640);
    const std::string sound = sound_hash(path);
    const std::string probe = ffprobe_stream(path);
    // Both must be non-empty: if the tools failed before and after the edits, two empty strings
    // would compare equal and prove nothing.
    ASSERT_FALSE(sound.empty());
    ASSERT_FALSE(probe.empty());
    const auto f = open(path);
    add(*f, FourCC("CHST"), {1, 2, 3});  // odd: a pad byte follows in IFF files
    add(*f, FourCC("CHST"), {4});
    // A second identifier between the edits shows that indices count within one identifier: "CHST"
    // still has two items although three chunks were added.
    add(*f, FourCC("PTCH"), {5, 6});
    EXPECT_EQ(count(*f, FourCC("CHST")), 2u);
    const std::vector<std::uint8_t> replacement{7, 7, 7, 7};
    ASSERT_EQ(f->set_user_data(FourCC("CHST"), 0, 4, replacement.data()), kCWNoErr);
    std::uint8_t buffer[8];
    // The buffer is larger than the item, so the size must come back as 4 for the comparison below
    // to hold.
    std::uint32_t size = sizeof buffer;
    ASSERT_EQ(f->get_user_data(FourCC("CHST"), 1, &size, buffer), kCWNoErr);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + size), replacement) << "a replaced item goes last";
    // Index 5 with two items is neither a replacement nor an addition. Only an index equal to the
    // count, here 2, would add.
    EXPECT_EQ(f->set_user_data(FourCC("CHST"), 5, 1, buffer), kCWUnsupportedProperty) << "past the count";
    ASSERT_EQ(f->remove_user_data(FourCC("CHST"), 0), kCWNoErr);
    EXPECT_EQ(count(*f, FourCC("CHST")), 1u);
    EXPECT_EQ(f->remove_user_data(FourCC("CHST"), 3), kCWUnsupportedProperty);
    EXPECT_EQ(sound_hash(path), sound);
    EXPECT_EQ(ffprobe_stream(path), probe);
    struct stat st {};
    ::stat(path.c_str(), &st);
    // 0640 differs from the 0600 that mkstemp gives the temporary file, so a mode that was not
    // carried over would show here.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the replacement keeps the mode";
    EXPECT_EQ(folder_names(folder_.path()), std::vector<std::string>{name}) << "no temporary file stays";
    // The three rounds share one folder, and the listing check expects a single name in each.
    fs::remove(path);
  }
}

// The two failures come at different stages: the first before a temporary file exists, the second
// after the copy has been made. The first size is 15 below the AIFF limit of 0x7FFFFFFF, so a file
// of 16 bytes or more takes the sum past it.
TEST_F(LoopUserData, FailedChangesLeaveTheFileAsItWas) {
  const fs::path path = loop("f.aif", SF_FORMAT_AIFF);
  const auto f = open(path);
  // Too large for the AIFF size field: refused before anything is read.
  EXPECT_EQ(f->set_user_data(FourCC("CHST"), 0, 0x7FFFFFF0u, "x"), kCWSizeTooLarge);
  // The file changed under the handle into something no decoder reads: the
  // copy cannot be opened, and the change ends there.
  write_bytes(path, "plain text now");
  const std::uint8_t body[] = {1};
  EXPECT_NE(f->set_user_data(FourCC("CHST"), 0, 1, body), kCWNoErr);
  // The text written from outside must survive, because the rename is reached only after a
  // successful edit.
  EXPECT_EQ(file_bytes(path), "plain text now");
  // Here the temporary file did exist, so this checks that change() unlinks it when it fails.
  EXPECT_EQ(folder_names(folder_.path()), std::vector<std::string>{"f.aif"});
}

// A data chunk of size -1 runs to the end of the file, so a chunk added behind it would be read as
// sound. The test builds such a file by hand, adds a "uuid" item and checks that the size field
// now holds the true length.
TEST_F(LoopUserData, ACafDataChunkOfUnknownSizeGetsItsSizeBeforeAChunkFollows) {
  using kit::file_testing::be;
  // desc (44.1 kHz, 16-bit stereo PCM), then data of size -1 to the end.
  const auto desc = be().f64(44100).tag("lpcm").u32(0).u32(4).u32(1).u32(2).u32(16);
  // The edit count is part of the data chunk's body. With 800 two-byte values after it the body is
  // 4 + 1600 = 1604 bytes, the size expected below.
  auto samples = be().u32(0);  // edit count
  // The values rise steadily up to 799 * 37 = 29563 and do not wrap, so shifted or cut samples
  // would not match.
  for (int i = 0; i < 800; ++i) samples.u16(static_cast<std::uint16_t>(i * 37));
  const std::string caf = kit::file_testing::caf_file(be().caf_chunk("desc", desc).tag("data").u64(~0ull).raw(samples.str()));
  const fs::path path = folder_.path() / "open.caf";
  write_bytes(path, caf);
  const std::string sound_before = ffprobe_stream(path);
  // Makes sure the hand-made file is valid CAF audio before the edit, so a later mismatch can only
  // come from the edit.
  ASSERT_EQ(sound_before, "pcm_s16be,44100,2");
  const auto f = open(path);
  // Adding the item opens the copy for writing, and that is the step that settles the size.
  add(*f, kUUID, uuid_body(FourCC("basc"), "tags"));
  const std::string bytes = file_bytes(path);
  // The offset found in the original bytes also holds in the new file, because nothing in front of
  // the data chunk changes length. The chunk's size field starts 4 bytes after it and the body 12
  // bytes after it.
  const std::size_t data_at = caf.find("data");
  EXPECT_EQ(bytes.substr(data_at + 4, 8), be().u64(samples.size()).str()) << "the real size";
  EXPECT_EQ(bytes.substr(data_at + 12, samples.size()), samples.str());
  EXPECT_EQ(uuid_items(*f), std::vector<std::string>{std::to_string(FourCC("basc")) + ":tags"});
  EXPECT_EQ(ffprobe_stream(path), sound_before);
}

// Follows the identifier rules in turn: reading needs exactly one item, empty data writes nothing,
// removal takes every item, and writing replaces item 0.
TEST_F(LoopUserData, ItemsByIdentifier) {
  const VorelLoopUserDataUtils utils;
  const fs::path path = loop("i.aif", SF_FORMAT_AIFF);
  const auto f = open(path);
  add(*f, FourCC("AUTH"), kit::loop_chunks::test_bytes::text_bytes("Ann"));
  EXPECT_EQ(bytes_of(utils.readUserData(FourCC("AUTH"), f.get())), "Ann");
  add(*f, FourCC("AUTH"), kit::loop_chunks::test_bytes::text_bytes("Bob"));
  EXPECT_FALSE(utils.readUserData(FourCC("AUTH"), f.get())) << "two items: no answer";
  const auto info = VorelLoopFileInfoChunkDataTypes::fileInfoChunkDataDictionaryFromAifChunkData(utils.readAifFileInfo(f.get()));
  // Reading file information keeps to the same single-item rule, so neither "Ann" nor "Bob" is
  // picked.
  EXPECT_EQ(info.find(VorelLoopFileInfoChunkDataArtistKey), nullptr) << "two AUTH give no artist";

  const std::string before = file_bytes(path);
  // Empty data and a null reference count as the same case. Success without a change is told from
  // a real write by comparing the file's bytes.
  EXPECT_TRUE(utils.writeUserData(FourCC("NAME"), f.get(), make_data({})));
  EXPECT_TRUE(utils.writeUserData(FourCC("NAME"), f.get(), nullptr));
  EXPECT_EQ(file_bytes(path), before) << "empty data changes nothing";

  // Three items need removal from the last one down: taking item 0 first would move the others to
  // lower indices.
  for (int i = 0; i < 3; ++i) add(*f, FourCC("CHST"), {static_cast<std::uint8_t>(i)});
  EXPECT_TRUE(utils.removeUserData(FourCC("CHST"), f.get()));
  EXPECT_EQ(count(*f, FourCC("CHST")), 0u) << "all three removed";
  EXPECT_TRUE(utils.removeUserData(FourCC("CHST"), f.get())) << "none left: true";

  // The first write finds no item, so index 0 equals the count and adds one; the second replaces
  // it. The read afterwards succeeds only because there is still exactly one item.
  EXPECT_TRUE(utils.writeUserData(FourCC("PTCH"), f.get(), make_data({1, 2})));
  EXPECT_TRUE(utils.writeUserData(FourCC("PTCH"), f.get(), make_data({3})));
  EXPECT_EQ(bytes_of(utils.readUserData(FourCC("PTCH"), f.get())), "\x03") << "item 0 replaced";

  EXPECT_FALSE(utils.readUserData(FourCC("PTCH"), nullptr));
  EXPECT_FALSE(utils.writeUserData(FourCC("PTCH"), nullptr, make_data({1})));
  EXPECT_FALSE(utils.removeUserData(FourCC("PTCH"), nullptr));
}

// Starts with basc "old1", trns "t", basc "old2" and a trns item of the UUID alone, at indices 0
// to 3. Writing basc removes 2 and 0 and then appends, which leaves trns "t", trns "" and basc
// "new".
TEST_F(LoopUserData, UuidItemsByUuid) {
  const VorelLoopUUIDUserDataUtils uuids;
  const fs::path path = loop("u.caf", SF_FORMAT_CAF);
  const std::string sound = sound_hash(path);
  const auto f = open(path);
  add(*f, kUUID, uuid_body(FourCC("basc"), "old1"));
  add(*f, kUUID, uuid_body(FourCC("trns"), "t"));
  add(*f, kUUID, uuid_body(FourCC("basc"), "old2"));
  add(*f, kUUID, uuid_body(FourCC("trns"), ""));  // the UUID alone: 16 bytes
  EXPECT_EQ(uuids.uuidUserDataIndices(H::cafUUIDChunkIDForChunkID(FourCC("basc")), f.get()),
            (std::vector<std::uint32_t>{0, 2}));
  // Two items match here and the first is returned, whereas reading by identifier gives none for
  // duplicates.
  EXPECT_EQ(bytes_of(uuids.readUUIDUserData(H::cafUUIDChunkIDForChunkID(FourCC("basc")), f.get())), "old1");

  ASSERT_TRUE(uuids.writeUUIDUserData(make_data({'n', 'e', 'w'}), H::cafUUIDChunkIDForChunkID(FourCC("basc")), f.get()));
  const std::string basc = std::to_string(FourCC("basc")), trns = std::to_string(FourCC("trns"));
  EXPECT_EQ(uuid_items(*f), (std::vector<std::string>{trns + ":t", trns + ":", basc + ":new"}))
      << "one basc item, after the trns items";

  const std::string before = file_bytes(path);
  // The file still holds a basc item at this point, so the byte comparison also shows that a
  // refused write does not remove the old match first.
  EXPECT_FALSE(uuids.writeUUIDUserData(make_data({}), H::cafUUIDChunkIDForChunkID(FourCC("basc")), f.get()));
  EXPECT_FALSE(uuids.writeUUIDUserData(make_data({1}), nullptr, f.get()));
  EXPECT_EQ(file_bytes(path), before) << "an empty payload changes nothing";

  EXPECT_TRUE(uuids.removeUUIDUserData(H::cafUUIDChunkIDForChunkID(FourCC("trns")), f.get()));
  EXPECT_EQ(uuid_items(*f), (std::vector<std::string>{trns + ":", basc + ":new"}))
      << "the 16-byte item is neither read nor removed";
  // An empty string could mean an empty payload or no data at all; the next check settles that it
  // is no data.
  EXPECT_EQ(bytes_of(uuids.readUUIDUserData(H::cafUUIDChunkIDForChunkID(FourCC("trns")), f.get())), "");
  EXPECT_FALSE(uuids.readUUIDUserData(H::cafUUIDChunkIDForChunkID(FourCC("trns")), f.get()));
  EXPECT_TRUE(uuids.removeUUIDUserData(H::cafUUIDChunkIDForChunkID(FourCC("CHST")), f.get())) << "none: true";
  EXPECT_EQ(sound_hash(path), sound);
}

// Takes an AIFF file through its text chunks first, then a CAF file through its information
// dictionary. The CAF half stores an extra "album" entry to show that merging and removing touch
// only the four file-information texts.
TEST_F(LoopUserData, FileInformationInBothContainers) {
  const VorelLoopUserDataUtils utils;
  const fs::path aif = loop("fi.aif", SF_FORMAT_AIFF);
  const auto a = open(aif);
  EXPECT_FALSE(utils.readAifFileInfo(a.get())) << "no text: none";
  kit::Dict title;
  title.set(VorelLoopFileInfoChunkDataTitleKey, kit::Value("Groove"));
  // The dictionary has only a title, so only "NAME" is stored; the other three identifiers must
  // not gain empty chunks.
  EXPECT_TRUE(utils.writeAifFileInfo(a.get(), VorelLoopFileInfoChunkDataTypes::aifChunkDataFromFileInfoChunkDataDictionary(title)));
  EXPECT_EQ(count(*a, FourCC("NAME")), 1u);
  for (const char* other : {"AUTH", "COMT", "(c) "}) EXPECT_EQ(count(*a, FourCCFromBytes(other)), 0u) << other;
  // The spaces around the comment are there to be trimmed: the expected text is "Take two".
  add(*a, FourCC("COMT"), comment_payload("  Take two "));
  // The invalid bytes must cost only the artist; title and comments are still read.
  add(*a, FourCC("AUTH"), {0xFF, 0xFE});  // not UTF-8: skipped
  const auto read = VorelLoopFileInfoChunkDataTypes::fileInfoChunkDataDictionaryFromAifChunkData(utils.readAifFileInfo(a.get()));
  kit::Dict expected = title;
  expected.set(VorelLoopFileInfoChunkDataCommentsKey, kit::Value("Take two"));
  EXPECT_EQ(read, expected);

  // An AIFF file has no information dictionary: CAF file information is not
  // read, and writing it succeeds without a change.
  const std::string before = file_bytes(aif);
  EXPECT_FALSE(utils.readCafFileInfo(a.get()));
  EXPECT_TRUE(utils.writeCafFileInfo(a.get(), VorelLoopFileInfoChunkDataTypes::cafChunkDataFromFileInfoChunkDataDictionary(title)));
  EXPECT_EQ(file_bytes(aif), before);

  const fs::path caf = loop("fi.caf", SF_FORMAT_CAF);
  const std::string sound = sound_hash(caf);
  const auto c = open(caf);
  kit::Dict property;
  ASSERT_EQ(c->get_info_dictionary(property), kCWNoErr);
  // The new file has no such entry of its own making: the duration is computed on reading, with
  // three decimals for a tenth of a second.
  EXPECT_EQ(*property.find(kit::pal::kAFInfoDictionaryApproximateDurationInSeconds), kit::Value("0.100"));
  // The dictionary passed back still holds the derived duration, so this is also the read, modify
  // and store round trip that set_info_dictionary() has to cope with.
  property.set("album", kit::Value("Kept"));
  property.set("artist", kit::Value("Old"));
  ASSERT_EQ(c->set_info_dictionary(property), kCWNoErr);
  // The data carries only a title. The merge therefore turns artist "Old" into an empty text, sets
  // the title and leaves "album" alone.
  EXPECT_TRUE(utils.writeCafFileInfo(c.get(), VorelLoopFileInfoChunkDataTypes::cafChunkDataFromFileInfoChunkDataDictionary(title)));
  ASSERT_EQ(c->get_info_dictionary(property), kCWNoErr);
  EXPECT_EQ(*property.find("title"), kit::Value("Groove"));
  EXPECT_EQ(*property.find("artist"), kit::Value("")) << "the merge sets all four";
  EXPECT_EQ(*property.find("album"), kit::Value("Kept"));
  const auto archived = VorelLoopFileInfoChunkDataTypes::fileInfoChunkDataDictionaryFromCafChunkData(utils.readCafFileInfo(c.get()));
  // The texts the merge left empty do not come back as entries, and "album" is not one of the
  // four, so just the title remains.
  EXPECT_EQ(archived, title);
  // Two stores have been made by now, and the second must replace the "info" chunk, not add
  // another.
  EXPECT_EQ(count(*c, FourCC("info")), 1u);

  EXPECT_TRUE(utils.removeCafFileInfo(c.get()));
  ASSERT_EQ(c->get_info_dictionary(property), kCWNoErr);
  // Removal keeps the four keys with empty values, so find() still returns an entry for each.
  for (const char* key : {"artist", "copyright", "comments", "title"}) EXPECT_EQ(*property.find(key), kit::Value(""));
  EXPECT_EQ(*property.find("album"), kit::Value("Kept"));
  EXPECT_EQ(sound_hash(caf), sound);
  EXPECT_FALSE(ffprobe_stream(caf).empty());
}

}  // namespace
