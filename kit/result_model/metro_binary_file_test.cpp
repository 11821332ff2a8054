/*
 * Checks the feature file class against the bytes on disk as well as through its own readers. Each
 * test builds a file in a temporary folder, usually with the fixture's append helper, then
 * compares raw offsets, reads the file back, or damages it on purpose and expects a refusal.
 * Failures are judged by the -1 answer together with the exact text on standard output, so a
 * capture is opened just before the failing call and fetched right after; googletest allows one
 * such capture at a time. Names are mostly appended with a trailing "!" that the stored form
 * drops.
 */
#include "kit/result_model/metro_binary_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tb/files.h"

namespace {

using METROBF::CMETROBinaryFile;

// googletest builds a new fixture object for every test, so no test sees files made by another.
class FeatureFile : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (folder_.path() / name).string(); }
  // Binary mode keeps the bytes as stored. A file that cannot be opened comes back as an empty
  // string, not as an error.
  static std::string Bytes(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Opening with both in and out keeps the existing content; out alone would empty the file first.
  // The stream closes on return, so the change is on disk before the next read.
  static void Patch(const std::string& p, std::size_t at, const void* bytes, std::size_t size) {
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  }
  // Copies instead of casting the pointer because the packed format leaves fields unaligned, such
  // as the 64-bit value at 28. There is no bounds check: the caller must know that `at` plus the
  // size of T lies within the string. The bytes are taken in the machine's own order.
  template <class T>
  static T At(const std::string& bytes, std::size_t at) {
    T v{};
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
  }
  // Appends rows x 1 x 1 int32 values 1..rows.
  static int AppendInts(const std::string& p, unsigned rows, const char* name, unsigned param1 = 0) {
    std::vector<std::int32_t> v(rows);
    for (unsigned i = 0; i < rows; ++i) v[i] = static_cast<std::int32_t>(i + 1);
    CMETROBinaryFile file;
    // The values are signed but labelled eUInt32, which has the same 4-byte size. One name serves
    // as both chunk name and entry name, and the local object means no table or chunk header
    // carries over between calls.
    return file.appendFeature(p.c_str(), v.data(), rows, 1, 1, 0x64636261, METROBF::eUInt32, param1, 0, 0.5f, name,
                              name);
  }
  tb::files::TemporaryFolder folder_{std::filesystem::temp_directory_path(), "mlbf-"};
};

// Lowest byte first, whatever the machine's own order: 248 with width 8 gives f8 and seven zero
// bytes. Width must not exceed 8, the bytes in the value.
std::string LittleEndian(std::uint64_t value, int width) {
  std::string s;
  for (int i = 0; i < width; ++i) s.push_back(static_cast<char>(value >> (8 * i) & 0xff));
  return s;
}

TEST_F(FeatureFile, NewFileIsTheGolden248Bytes) {
  CMETROBinaryFile file;
  // With no chunks the file header sits directly behind the identifier, hence headerPos 24 and
  // fileSize 24 + 224 = 248. The explicit length 4 on the version bytes keeps their final zero,
  // which would otherwise end the literal.
  ASSERT_EQ(file.createNewFile(path("a.mlbf").c_str(), 7, "a.mlbf", true), 0);
  std::string expected = std::string("mlbf") + std::string("\x01\x03\x01\x00", 4) + LittleEndian(24, 8) +
                         LittleEndian(248, 8) + "head" + LittleEndian(224, 8);
  std::string name(200, '\0');
  name.replace(0, 5, "a.mlb");  // the text rule drops the last character
  expected += name + "\x01\x01" + LittleEndian(0, 4) + LittleEndian(7, 4) + LittleEndian(0, 2);
  EXPECT_EQ(Bytes(path("a.mlbf")), expected);
  // mustNotExist refuses the file now there; without it the file is emptied and made again.
  testing::internal::CaptureStdout();
  EXPECT_EQ(file.createNewFile(path("a.mlbf").c_str(), 7, "a.mlbf", true), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: createNewFIle() !checkIfFileExists\n");
  EXPECT_EQ(file.createNewFile(path("a.mlbf").c_str(), 7, "a.mlbf", false), 0);
  EXPECT_EQ(Bytes(path("a.mlbf")), expected);
}

TEST_F(FeatureFile, AppendingPlacesChunkHeaderAndTableAsTheFormatSays) {
  CMETROBinaryFile created;
  ASSERT_EQ(created.createNewFile(path("b.mlbf").c_str(), 0, "b", true), 0);
  ASSERT_EQ(AppendInts(path("b.mlbf"), 3, "beats!"), 0);
  const std::string b = Bytes(path("b.mlbf"));
  // 24 identifier + 248 chunk header + 12 data header + 3 x 4 element bytes = 296, where the file
  // header now starts; 224 more for it and 44 for one entry give 564. This must hold before the
  // fixed offsets below are read.
  ASSERT_EQ(b.size(), 564u);
  EXPECT_EQ(At<std::uint64_t>(b, 8), 296u);   // headerPos
  EXPECT_EQ(At<std::uint64_t>(b, 16), 564u);  // fileSize
  EXPECT_EQ(b.substr(24, 4), "chhe");
  EXPECT_EQ(At<std::uint64_t>(b, 28), 248u);
  EXPECT_EQ(At<std::uint32_t>(b, 36), 1u);        // chunkId
  // Building from c_str() stops at the first zero byte, so this compares the text and not the
  // whole 200-byte field.
  EXPECT_EQ(std::string(b.c_str() + 40), "beats");  // chunk name, one character short
  EXPECT_EQ(At<std::uint32_t>(b, 24 + 216), 0x64636261u);
  EXPECT_EQ(At<std::uint32_t>(b, 24 + 220), 3u);
  EXPECT_EQ(At<std::int32_t>(b, 24 + 232), 4);
  EXPECT_EQ(At<float>(b, 24 + 244), 0.5f);
  EXPECT_EQ(b.substr(272, 4), "data");
  // The size counts its own 12-byte header: 12 + 3 x 4 = 24. The elements therefore start at 272 +
  // 12 = 284.
  EXPECT_EQ(At<std::uint64_t>(b, 276), 24u);
  EXPECT_EQ(At<std::int32_t>(b, 284), 1);
  EXPECT_EQ(At<std::int32_t>(b, 292), 3);
  EXPECT_EQ(b.substr(296, 4), "head");
  EXPECT_EQ(At<std::uint64_t>(b, 300), 268u);
  EXPECT_EQ(At<std::uint16_t>(b, 296 + 222), 1u);
  // The table starts at 296 + 224 = 520. Inside an entry the id takes 4 bytes and the position 8,
  // which puts the name at 532.
  EXPECT_EQ(At<std::uint32_t>(b, 520), 0x64636261u);
  EXPECT_EQ(At<std::uint64_t>(b, 524), 24u);
  EXPECT_EQ(std::string(b.c_str() + 532), "beats");
}

TEST_F(FeatureFile, EntryNamesFollowTheTextRule) {
  const std::string p = path("names.mlbf");
  const std::string n31(31, 'x'), n40(40, 'y');
  // The entry name field is 32 wide, so 31 characters still count as shorter and are stored as 30,
  // while 40 are cut to 31. The first append also creates the file.
  for (const std::string& name : {std::string("k"), n31, n40}) ASSERT_EQ(AppendInts(p, 1, name.c_str()), 0);
  CMETROBinaryFile file;
  const struct { std::string asked; std::vector<std::uint64_t> found; } cases[] = {
      {"", {0}},  // a one-character name is stored empty
      {"k", {}},
      {n31.substr(0, 30), {1}},
      {n31, {}},
      {n40.substr(0, 31), {2}},
  };
  for (const auto& c : cases) EXPECT_EQ(file.featureNameToNum(p.c_str(), c.asked.c_str()), c.found) << c.asked;
  EXPECT_TRUE(file.featureNameToNum(p.c_str(), nullptr).empty());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(file.featureNameToNum(path("missing.mlbf").c_str(), "k").empty());
  // One failed open prints three lines, one from each nested call, innermost first.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: openFile() m_fp == NULL\nERROR: openExistingFile() openFile\n"
            "ERROR: getChunkByNumerator() openFile\n");
}

TEST_F(FeatureFile, DuplicateNamesWarnAndAreBothFound) {
  const std::string p = path("dup.mlbf");
  ASSERT_EQ(AppendInts(p, 2, "same!"), 0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(AppendInts(p, 4, "same!"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING: Feature Name already exists!\n");
  CMETROBinaryFile file;
  // Indices count from 0 and chunkId from 1, so the second feature is index 1 here and chunkId 2
  // below.
  EXPECT_EQ(file.featureNameToNum(p.c_str(), "same"), (std::vector<std::uint64_t>{0, 1}));
  METROBF::ChunkHeader header;
  ASSERT_EQ(file.getChunkHeaderByNumerator(p.c_str(), 1, &header), 0);
  EXPECT_EQ(header.numRows, 4u);
  EXPECT_EQ(header.chunkId, 2u);
  EXPECT_EQ(std::memcmp(header.tag, "chhe", 4), 0);
}

TEST_F(FeatureFile, SelectionsPickRowsPerPlaneInTheOrderGiven) {
  const std::string p = path("sel.mlbf");
  // 2 planes x 4 rows x 2 columns of int16: value = 100 plane + 10 row + column.
  std::vector<std::int16_t> v;
  for (int plane = 0; plane < 2; ++plane)
    for (int row = 0; row < 4; ++row)
      for (int col = 0; col < 2; ++col) v.push_back(static_cast<std::int16_t>(100 * plane + 10 * row + col));
  CMETROBinaryFile writer;
  ASSERT_EQ(writer.appendFeature(p.c_str(), v.data(), 4, 2, 2, 1, METROBF::eInt16, 0, 0, 0, "m", "m!"), 0);
  CMETROBinaryFile file;
  // Must come before the data reads: it makes this chunk header the current one, which gives them
  // their shape. A null header pointer is accepted when the caller needs no copy.
  ASSERT_EQ(file.getChunkHeaderByNumerator(p.c_str(), 0, nullptr), 0);
  const unsigned selection[] = {3, 1, 3};
  void* out = nullptr;
  ASSERT_EQ(file.getChunkDataByNumerator(p.c_str(), 0, out, 2, selection, 3), 0);
  const auto* got = static_cast<const std::int16_t*>(out);
  // The whole selection is applied to plane 0 and then to plane 1, and the repeated row 3 is
  // delivered twice: 2 planes x 3 rows x 2 columns = 12 values.
  const std::vector<std::int16_t> expected{30, 31, 10, 11, 30, 31, 130, 131, 110, 111, 130, 131};
  EXPECT_EQ(std::vector<std::int16_t>(got, got + expected.size()), expected);
  std::free(out);
  // A row past numRows is refused rather than read from the next chunk.
  const unsigned outside[] = {4};
  // Clears the pointer just freed, so that the null check below proves the refused call left it
  // alone.
  out = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(file.getChunkDataByNumerator(p.c_str(), 0, out, 2, outside, 1), -1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(file.getChunkDataByNumerator(p.c_str(), 0, out, 2, nullptr, 0), 0);
  EXPECT_EQ(std::memcmp(out, v.data(), v.size() * 2), 0);
  std::free(out);
}

TEST_F(FeatureFile, OverwriteNeedsTheSameDataSize) {
  const std::string p = path("ow.mlbf");
  const std::vector<float> first{1, 2, 3, 4, 5, 6};
  CMETROBinaryFile file;
  ASSERT_EQ(file.appendFeature(p.c_str(), first.data(), 3, 2, 1, 1, METROBF::eFloat32, 0, 0, 0, "f", "old!"), 0);
  ASSERT_EQ(AppendInts(p, 2, "next!"), 0);
  const std::string before = Bytes(p);
  const std::vector<float> second{6, 5, 4, 3, 2, 1};
  // 3 x 2 and 2 x 3 floats are both 24 bytes, so a new shape is accepted as long as the byte count
  // matches. The following feature must still be found at index 1.
  ASSERT_EQ(file.overwriteFeature(p.c_str(), second.data(), 0, 2, 3, 1, 9, METROBF::eFloat32, 0, 0, 0, "g", "new!"),
            0);
  EXPECT_EQ(Bytes(p).size(), before.size());
  EXPECT_EQ(file.featureNameToNum(p.c_str(), "new"), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(file.featureNameToNum(p.c_str(), "next"), (std::vector<std::uint64_t>{1}));
  METROBF::ChunkHeader header;
  ASSERT_EQ(file.getChunkHeaderByNumerator(p.c_str(), 0, &header), 0);
  EXPECT_EQ(header.numRows, 2u);
  EXPECT_EQ(header.numColumns, 3u);
  EXPECT_EQ(header.featureId, 9u);
  void* out = nullptr;
  ASSERT_EQ(file.getChunkDataByNumerator(p.c_str(), 0, out, 4, nullptr, 0), 0);
  EXPECT_EQ(std::memcmp(out, second.data(), 24), 0);
  std::free(out);

  const std::string after = Bytes(p);
  // The first case offers 4 x 1 x 1 floats, 16 bytes against the stored 24. The second asks for
  // index 2 in a table of two entries.
  const struct { unsigned index, rows; const char* expected; } refused[] = {
      {0, 4, "ERROR: overwriteChunkData() new chunk size is not equal\n"},
      {2, 3, "ERROR: overwriteFeature() index out of range\n"},
  };
  for (const auto& r : refused) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(file.overwriteFeature(p.c_str(), second.data(), r.index, r.rows, 1, 1, 9, METROBF::eFloat32, 0, 0, 0,
                                    "g", "bad!"),
              -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.expected);
    EXPECT_EQ(Bytes(p), after);
  }
}

TEST_F(FeatureFile, FlagsAndElementSizes) {
  const std::string p = path("flags.mlbf");
  CMETROBinaryFile file;
  ASSERT_EQ(file.createNewFile(p.c_str(), 7, "f", true), 0);
  ASSERT_EQ(AppendInts(p, 1, "a!", 7), 0);
  EXPECT_EQ(file.getFileHeader(p.c_str()).uniformParam1, 1);
  // The file was created with 7, so a feature with 9 ends the uniformity: the flag drops and the
  // common value is reset to 0.
  ASSERT_EQ(AppendInts(p, 1, "b!", 9), 0);
  const METROBF::FileHeader h = file.getFileHeader(p.c_str());
  EXPECT_EQ(h.uniformParam1, 0);
  EXPECT_EQ(h.commonParam1, 0u);
  // Datatype 12 and above carry no element bytes.
  const std::uint64_t size = Bytes(p).size();
  const std::int32_t data[4] = {1, 2, 3, 4};
  ASSERT_EQ(file.appendFeature(p.c_str(), data, 4, 1, 1, 0, static_cast<METROBF::Datatypes>(12), 7, 0, 0, "z", "z!"),
            0);
  // Growth is one chunk header, one data header and one table entry. The file header moves behind
  // the new chunk but is not duplicated, so its 224 bytes do not count.
  EXPECT_EQ(Bytes(p).size(), size + 248 + 12 + 44);
  const std::vector<METROBF::FeatureEntry> table = file.getFeatureList(p.c_str());
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(std::string(table[2].name), "z");
  // The enum has a fixed underlying type, so casting values without an enumerator, such as 12 and
  // -1, is well defined.
  const int sizes[][2] = {{0, 1}, {3, 2}, {6, 4}, {10, 8}, {11, 16}, {12, 0}, {-1, 0}};
  for (const auto& s : sizes) EXPECT_EQ(METROBF::ElementSize(static_cast<METROBF::Datatypes>(s[0])), s[1]);
}

TEST_F(FeatureFile, DamagedFilesAreRefusedOrReadAsEmpty) {
  const std::string p = path("bad.mlbf");
  ASSERT_EQ(AppendInts(p, 3, "x!"), 0);
  const std::string good = Bytes(p);

  // Wrong magic: refused, and the stream is closed so the object stays usable.
  std::ofstream(path("other.bin"), std::ios::binary) << "MLBF" << good.substr(4);
  CMETROBinaryFile file;
  testing::internal::CaptureStdout();
  EXPECT_EQ(file.openExistingFile(path("other.bin").c_str(), "rb"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: Wrong Filetype\n");
  EXPECT_FALSE(file.isOpen());
  EXPECT_EQ(file.featureNameToNum(p.c_str(), "x"), (std::vector<std::uint64_t>{0}));

  // A damaged header tag opens with a message; a fresh object finds nothing.
  std::ofstream(path("tag.mlbf"), std::ios::binary) << good.substr(0, 296) << "HEAD" << good.substr(300);
  // An object keeps the table it last read, and `file` has just read one containing "x"; a new
  // object rules that out as a source of the answer.
  CMETROBinaryFile fresh;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(fresh.featureNameToNum(path("tag.mlbf").c_str(), "x").empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: getHeader() id != HEAD_ID\n");

  // Stored dimensions that promise more than the file holds: nothing is allocated.
  const std::uint32_t huge = 0xffffffffu;
  // 3 rows x 4294967295 columns x 4 bytes is about 51 GB. Reading the chunk header still succeeds,
  // and only the data read compares the size with the file.
  Patch(p, 24 + 224, &huge, 4);  // numColumns
  CMETROBinaryFile reader;
  ASSERT_EQ(reader.getChunkHeaderByNumerator(p.c_str(), 0, nullptr), 0);
  void* out = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(reader.getChunkDataByNumerator(p.c_str(), 0, out, 4, nullptr, 0), -1);
  EXPECT_EQ(reader.getChunkHeaderByNumerator(p.c_str(), 1, nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: getChunkDataByNumerator() chunk reaches past the end of the file\n"
            "ERROR: getChunkByNumerator() index out of range\n");
  EXPECT_EQ(out, nullptr);
}

TEST_F(FeatureFile, AppendingPastTheLastCountableFeatureIsRefused) {
  const std::string p = path("full.mlbf");
  ASSERT_EQ(AppendInts(p, 1, "a!"), 0);
  const std::uint16_t full = 65535;
  // Takes headerPos from offset 8 and patches the count 222 bytes into the file header. One more
  // feature would wrap the 16-bit count to 0. The table itself still has a single entry, so it is
  // the stored count that triggers the refusal.
  Patch(p, At<std::uint64_t>(Bytes(p), 8) + 222, &full, 2);  // numFeatures
  const std::string before = Bytes(p);
  testing::internal::CaptureStdout();
  EXPECT_EQ(AppendInts(p, 1, "b!"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: appendFeature() too many features\n");
  EXPECT_EQ(Bytes(p), before);
  CMETROBinaryFile file;
  EXPECT_EQ(file.getFileHeader(p.c_str()).numFeatures, 65535);
}

TEST_F(FeatureFile, ListingAndSmallHelpers) {
  const std::string p = path("list.mlbf");
  ASSERT_EQ(AppendInts(p, 1, "abc!"), 0);
  CMETROBinaryFile file;
  testing::internal::CaptureStdout();
  ASSERT_EQ(file.printFeatureList(p.c_str()), 0);
  // The id 0x64636261 is listed as text from its lowest byte up, giving "abcd". Position 24 is the
  // first chunk, directly behind the identifier.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n\nFeature List for: " + p + "\n\n0\tID: \tabcd\tPos: \t24\t\tName: \tabc\n");
  EXPECT_EQ(CMETROBinaryFile::getFilenameFromPath("a/b/c.mlbf"), "c.mlbf");
  EXPECT_EQ(CMETROBinaryFile::getFilenameFromPath("c.mlbf"), "c.mlbf");
  char dst[8];
  // The length is that of the whole buffer. "abc" is shorter than 8 and loses its last character;
  // the longer text keeps 7 characters, or 6 when `terminate` is set.
  const struct { const char* src; unsigned length; bool terminate; const char* expected; } copies[] = {
      {"abc", 8, true, "ab"}, {"abcdefghij", 8, true, "abcdef"}, {"abcdefghij", 8, false, "abcdefg"}};
  for (const auto& c : copies) {
    CMETROBinaryFile::strCpyWithLength(dst, c.src, c.length, c.terminate);
    EXPECT_STREQ(dst, c.expected);
  }
}

}  // namespace
