/*
 * Stores results in generated audio files and reads them back, then checks the byte reader, the
 * autosave, coder and JSON file forms, and the copies derived from a result. The fixture gives
 * each storage test its own temporary folder, while the remaining tests mostly work in memory.
 * Scripted results supply the content, with offset and duration changed where a test is about
 * ranges. Most storage tests build on the file's state step by step, so the order of their writes
 * matters: what is already in the chunk decides whether an addition merges or replaces.
 */
#include <cmath>
#include <filesystem>
#include <sstream>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "kit/core/compression.h"
#include "kit/core/keyed_archive.h"
#include "kit/file_access/testing/audio.h"
#include "kit/result_model/result_container.h"
#include "kit/result_model/testing/scripted_results.h"
#include "kit/session/result_object.h"
#include "tb/files.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

kit::Data Bytes(const std::string& text) { return kit::Data{{text.begin(), text.end()}}; }

// Holds one value of each kind the metadata reader accepts inside a dictionary: text with an
// accent and quotes, an integer, a fraction and a date. Both 0.125 and 1700000000.5 are exact in
// binary, so equality after a round trip is a fair demand.
std::shared_ptr<kit::Dict> Meta() {
  auto meta = std::make_shared<kit::Dict>();
  meta->set("title", std::string("Señal \"1\""));
  meta->set("count", std::int64_t{3});
  meta->set("ratio", 0.125);
  meta->set("when", kit::Date{1700000000.5});
  return meta;
}

// The document without its metadata member, for comparing what was stored.
json WithoutMeta(const std::string& text) {
  json doc = json::parse(text);
  // Erasing by key does nothing when the member is absent, so results without metadata can pass
  // through here too.
  doc.erase("MetaData");
  return doc;
}

// The rich fixture without rhythmic content in its initial result (which a
// read appends to the document's own).
CMetroResult Rich() {
  // The fixture is copied into a local value, so clearing the list leaves the scripted original
  // alone.
  CMetroResult r = *ScriptedResult("rich");
  r.InitialResult()->rhythmicContentList.clear();
  return r;
}

// Only the offset and duration change; the beats stay those of the scripted result. That is enough
// for tests that look entries up by their ends.
std::shared_ptr<CWMetroResult> Ranged(double offset, double duration) {
  CMetroResult r = *ScriptedResult("eight-beats");
  r.offset = offset;
  r.duration = duration;
  return CWMetroResult::resultWithCMetroResult(r);
}

class StoredResults : public ::testing::Test {
 protected:
  fs::path Wav(const char* name = "song.wav") {
    const fs::path p = dir_.path() / name;
    // Mono, 44100 Hz and 4410 frames: a tenth of a second of audio. A test that needs two files
    // must pass different names, since the same name is the same path.
    kit::file_testing::write_sndfile(p, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, 4410);
    return p;
  }
  // GoogleTest builds a new fixture object for each test, so no chunk or sidecar carries over from
  // one test to the next.
  tb::files::TemporaryFolder dir_{fs::temp_directory_path(), "cw-chunks-"};
};

TEST_F(StoredResults, AttachedResultsReadBackFromEachContainer) {
  const fs::path wav = Wav();
  const fs::path aiff = dir_.path() / "song.aiff";
  kit::file_testing::write_sndfile(aiff, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 44100, 4410);
  const fs::path mp3 = dir_.path() / "song.mp3";
  // The MP3 is made by running ffmpeg, so this test needs that tool with its libmp3lame encoder.
  kit::file_testing::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.3", "-c:a", "libmp3lame",
                                 mp3.string()});
  for (const fs::path& file : {wav, aiff, mp3}) {
    // Shows that the file starts without a result, so the later read can only find what this pass
    // stored.
    EXPECT_EQ(CWMetroResult::resultFromChunkInAudioFileAtURL(file), nullptr) << file;
    CWMetroResult stored(Rich());
    stored.setMetaData(Meta());
    // The autosave has to exist before attaching; otherwise the null check after it would prove
    // nothing.
    stored.createKadroAutosaveData();
    ASSERT_EQ(stored.attachAsChunkToAudioFileAtURL(file), 0) << file;
    EXPECT_EQ(stored.kadroAutosaveData(), nullptr) << "the chunk supersedes the autosave";
    // A current clock in Unix seconds is above this bound, so a stamp left at zero fails. The next
    // check shows that the stamp has no fraction.
    EXPECT_GT(stored.internalResult()->savedTime, 1.7e9);
    EXPECT_EQ(stored.internalResult()->savedTime, std::floor(stored.internalResult()->savedTime));

    const auto back = CWMetroResult::resultFromChunkInAudioFileAtURL(file);
    ASSERT_NE(back, nullptr) << file;
    // The metadata is left out here and compared below as a decoded dictionary.
    EXPECT_EQ(WithoutMeta(back->serialize()), WithoutMeta(stored.serialize())) << file;
    ASSERT_NE(back->metaData(), nullptr) << file;
    EXPECT_EQ(*back->metaData(), *Meta()) << file;
    // The payload is compressed, not JSON.
    const auto payload = ReadGenericDataChunkFromAudioFile(file, kCWResultChunkID);
    ASSERT_TRUE(payload.has_value());
    EXPECT_TRUE(decompressedData(*payload).has_value());
  }
  EXPECT_TRUE(fs::exists(dir_.path() / "song.mamd")) << "the MP3's result lives in its companion";
  // The frame count is taken after the chunk was written, to show that storing it did not disturb
  // the audio data.
  kit::file_testing::Audio audio = kit::file_testing::read_sndfile(wav);
  EXPECT_EQ(audio.frames, 4410) << "the audio stays readable";
}

TEST_F(StoredResults, TruthChunkGenericFunctionsAndEmptyPaths) {
  const fs::path wav = Wav();
  CWMetroResult truth(*ScriptedResult("eight-beats"));
  ASSERT_EQ(truth.writeAsTruthToChunkOfAudioFileAtURL(wav), 0);
  // The truth identifier is separate from the result identifier: writing one must not make the
  // other readable.
  EXPECT_EQ(CWMetroResult::resultFromChunkInAudioFileAtURL(wav), nullptr);
  const auto read = CWMetroResult::truthFromChunkInAudioFileAtURL(wav);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->beatPositions(), truth.beatPositions());

  // The blob ends in a zero on purpose. Trailing zeros are dropped only when a payload is parsed
  // as JSON, so the generic functions must return all six bytes.
  const kit::Data blob{{'a', 'n', 'y', 0, 1, 0}};
  ASSERT_EQ(WriteGenericDataChunkToAudioFile(wav, FourCC("Blob"), blob, true), 0);
  EXPECT_EQ(ReadGenericDataChunkFromAudioFile(wav, FourCC("Blob")), blob);
  EXPECT_EQ(DeleteGenericDataChunkFromAudioFile(wav, FourCC("Blob")), 0);
  EXPECT_FALSE(ReadGenericDataChunkFromAudioFile(wav, FourCC("Blob")).has_value());
  EXPECT_TRUE(CWMetroResult::truthFromChunkInAudioFileAtURL(wav) != nullptr) << "other chunks stay";
  // An empty path is refused before any file is touched, by the reader with no value and by the
  // writer with an error status. The missing file below gets as far as the file access and ends as
  // null.
  EXPECT_FALSE(ReadGenericDataChunkFromAudioFile("", kCWResultChunkID).has_value());
  EXPECT_NE(WriteGenericDataChunkToAudioFile("", kCWResultChunkID, blob, true), 0);
  EXPECT_EQ(CWMetroResult::resultFromChunkInAudioFileAtURL(dir_.path() / "missing.wav"), nullptr);
}

TEST_F(StoredResults, ContainerChunksByCountRangeAndIdentifier) {
  const fs::path wav = Wav();
  // One plain result of another range: adding makes a container of two.
  ASSERT_EQ(CWMetroResult::attachResultData(Bytes(Ranged(0, 4)->serialize()), wav), 0);
  // The stored result was attached as plain JSON, which is what lets this call merge; a compressed
  // one would be replaced.
  ASSERT_EQ(Ranged(10, 5)->addToChunkOfAudioFileAtURL(wav), 0);
  const auto payload = ReadGenericDataChunkFromAudioFile(wav, kCWResultChunkID);
  ASSERT_TRUE(payload.has_value());
  const json doc = json::parse(payload->bytes.begin(), payload->bytes.end());
  ASSERT_EQ(doc["resultList"].size(), 2u);
  EXPECT_EQ(doc["resultList"][0]["resultListIdentifier"], "");
  EXPECT_EQ(CWMetroResult::resultFromChunkInAudioFileAtURL(wav), nullptr) << "two entries are no single result";

  // An offset of -1 means that nothing may be found. The entries span 0 to 4 and 10 to 15, and
  // each end must be off by less than 0.1: 0.09 to 4.09 passes with 0.09 twice, -0.1 to 4 fails
  // because 0.1 is not less than 0.1, and 10 to 15.11 fails at its end alone.
  const struct {
    double from, to, offset;
  } ranges[] = {{0.09, 4.09, 0}, {-0.09, 3.91, 0}, {10.09, 14.91, 10}, {-0.1, 4, -1}, {0, 3.9, -1},
                {10, 15.11, -1}, {50, 60, -1}};
  for (const auto& c : ranges) {
    const auto found = CWMetroResult::resultFromChunkInAudioFileAtURL(wav, c.from, c.to);
    if (c.offset < 0) {
      EXPECT_EQ(found, nullptr) << c.from << " " << c.to;
    } else {
      ASSERT_NE(found, nullptr) << c.from << " " << c.to;
      EXPECT_EQ(found->offset(), c.offset);
    }
  }
  // Additions store an empty identifier, so the empty string finds an entry and "x" finds none.
  ASSERT_NE(CWMetroResult::resultFromContainerChunkInAudioFileAtURL(wav, ""), nullptr);
  EXPECT_EQ(CWMetroResult::resultFromContainerChunkInAudioFileAtURL(wav, "x"), nullptr);

  // The same range again replaces its entry; removing one leaves a container of one.
  ASSERT_EQ(Ranged(10.05, 4.97)->addToChunkOfAudioFileAtURL(wav), 0);
  // The added range runs from 10.05 to 15.02, which is 0.05 and 0.02 away from the stored 10 to
  // 15. It takes that entry's place, so the count stays at two.
  const auto again = ReadGenericDataChunkFromAudioFile(wav, kCWResultChunkID);
  EXPECT_EQ(json::parse(again->bytes.begin(), again->bytes.end())["resultList"].size(), 2u);
  CMetroResultContainer one;
  one.AddResult(*Ranged(3, 4)->internalResult(), "solo");
  std::ostringstream os;
  one.AppendJsonString(os);
  // This overwrites the container of two. With a single entry, the lookup without a range has one
  // answer again.
  ASSERT_EQ(CWMetroResult::attachResultData(Bytes(os.str()), wav), 0);
  const auto single = CWMetroResult::resultFromChunkInAudioFileAtURL(wav);
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->offset(), 3);
  ASSERT_NE(CWMetroResult::resultFromContainerChunkInAudioFileAtURL(wav, "solo"), nullptr);
  // A plain result matches a range only by its own ends.
  EXPECT_NE(CWMetroResult::resultFromChunkData(Bytes(Ranged(2, 3)->serialize()), 2.05, 4.95), nullptr);
  // The start is off by 0.1, which is already outside the tolerance, although the end at 5 fits
  // exactly.
  EXPECT_EQ(CWMetroResult::resultFromChunkData(Bytes(Ranged(2, 3)->serialize()), 2.1, 5), nullptr);
}

TEST_F(StoredResults, AddingOntoACompressedResultKeepsOneCompressedResult) {
  const fs::path wav = Wav();
  ASSERT_EQ(Ranged(0, 4)->attachAsChunkToAudioFileAtURL(wav), 0);
  // The stored payload is compressed, so the addition finds no plain JSON to merge with and
  // attaches itself alone. Of the offsets 0 and 10 only 10 is left.
  ASSERT_EQ(Ranged(10, 5)->addToChunkOfAudioFileAtURL(wav), 0);
  const auto payload = ReadGenericDataChunkFromAudioFile(wav, kCWResultChunkID);
  ASSERT_TRUE(payload.has_value());
  // A container would have been written as plain JSON, so a payload that unpacks shows that the
  // attach path was taken.
  ASSERT_TRUE(decompressedData(*payload).has_value());
  const auto back = CWMetroResult::resultFromChunkInAudioFileAtURL(wav);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->offset(), 10);
  // Nothing stored yet: the same.
  const fs::path fresh = Wav("fresh.wav");
  ASSERT_EQ(Ranged(1, 2)->addToChunkOfAudioFileAtURL(fresh), 0);
  EXPECT_TRUE(decompressedData(*ReadGenericDataChunkFromAudioFile(fresh, kCWResultChunkID)).has_value());
}

TEST(ResultData, BytesOfEveryKind) {
  const std::string plain = Ranged(0, 4)->serialize();
  std::string archiveWithASet;
  {
    kit::Dict meta;
    // The archiver accepts a set, but the metadata reader does not list sets among its classes.
    // This archive is therefore well formed and still has to be refused.
    kit::Set set;
    meta.set("tags", kit::Value(set));
    const auto archive = CWNSKeyedArchiver::archivedDataWithRootObject_cw(kit::Value(meta), true);
    ASSERT_TRUE(archive.has_value());
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Base64 by hand, with line breaks the reader must skip.
    for (std::size_t i = 0; i < archive->bytes.size(); i += 3) {
      std::uint32_t n = archive->bytes[i] << 16;
      if (i + 1 < archive->bytes.size()) n |= archive->bytes[i + 1] << 8;
      if (i + 2 < archive->bytes.size()) n |= archive->bytes[i + 2];
      archiveWithASet += kAlphabet[n >> 18 & 63];
      archiveWithASet += kAlphabet[n >> 12 & 63];
      archiveWithASet += i + 1 < archive->bytes.size() ? kAlphabet[n >> 6 & 63] : '=';
      archiveWithASet += i + 2 < archive->bytes.size() ? kAlphabet[n & 63] : '=';
      // This appends a backslash and an n, not a line break: the text is spliced into a JSON
      // literal, where a raw line break would be invalid. The JSON parser turns the escape into
      // the real break that the Base64 reader then skips.
      archiveWithASet += "\\n";
    }
  }
  // The fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const kit::Data packed = *compressedData(Bytes(plain));
  kit::Data damaged = packed;
  // Half of a valid compressed payload: it starts correctly but cannot be unpacked, nor is it
  // JSON.
  damaged.bytes.resize(damaged.bytes.size() / 2);

  // Each case states whether a result must come back and whether it carries metadata. Unusable
  // metadata costs only the metadata: the three such cases still give a result. The deeply nested
  // arrays must be turned down without exhausting the stack, and a duration given as the text "3"
  // still counts as a positive one.
  const struct {
    const char* what;
    kit::Data bytes;
    bool result;
    bool meta;
  } cases[] = {
      {"plain JSON", Bytes(plain), true, false},
      {"zero pad", Bytes(plain + std::string(3, '\0')), true, false},
      {"compressed", packed, true, false},
      {"empty", kit::Data{}, false, false},
      {"only zeros", Bytes(std::string(8, '\0')), false, false},
      {"random bytes", Bytes(noise), false, false},
      {"damaged frame", damaged, false, false},
      {"deep nesting", Bytes(std::string(100000, '[') + std::string(100000, ']')), false, false},
      {"JSON but no result", Bytes(R"([1,2,3])"), false, false},
      {"container of none", Bytes(R"({"resultList":[]})"), false, false},
      {"metadata of a foreign class", Bytes(R"({"duration":2,"MetaData":")" + archiveWithASet + R"("})"), true, false},
      {"metadata not Base64", Bytes(R"({"duration":2,"MetaData":"%%%"})"), true, false},
      {"metadata of another kind", Bytes(R"({"duration":2,"MetaData":{"a":1}})"), true, false},
      {"wrong member kinds", Bytes(R"({"duration":"3","beats":{"t":1},"Tempo":[{"tempo":"x"}],"db_time":[]})"), true, false},
  };
  for (const auto& c : cases) {
    const auto read = CWMetroResult::initWithData(c.bytes);
    EXPECT_EQ(read != nullptr, c.result) << c.what;
    // Metadata can be looked at only when a result came back, since the expected failures return
    // null.
    if (read) {
      EXPECT_EQ(read->metaData() != nullptr, c.meta) << c.what;
    }
  }
}

TEST(ResultData, AutosaveCoderAndJsonFiles) {
  CWMetroResult result(Rich());
  result.setMetaData(Meta());
  EXPECT_EQ(result.kadroAutosaveData(), nullptr);
  result.createKadroAutosaveData();
  ASSERT_NE(result.kadroAutosaveData(), nullptr);
  // Unpacking the autosave must give exactly the serialized text, metadata included.
  EXPECT_EQ(decompressedData(*result.kadroAutosaveData()), Bytes(result.serialize()));
  // Compares pointers, not contents: a copy shares the immutable autosave instead of duplicating
  // it.
  EXPECT_EQ(result.copy()->kadroAutosaveData(), result.kadroAutosaveData()) << "the same data object";

  kit::Dict coder;
  result.encodeWithCoder(coder);
  ASSERT_NE(coder.find(CWMetroResult::kCoderKey), nullptr);
  // Unlike the autosave, the coder's value is the serialized text without compression.
  EXPECT_EQ(*coder.find(CWMetroResult::kCoderKey)->as_data(), Bytes(result.serialize()));
  const auto decoded = CWMetroResult::initWithCoder(coder);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(*decoded->metaData(), *Meta());
  EXPECT_EQ(CWMetroResult::initWithCoder(kit::Dict()), nullptr);
  // Checked at compile time, so a change to this answer stops the build.
  static_assert(CWMetroResult::supportsSecureCoding());

  tb::files::TemporaryFolder dir(fs::temp_directory_path(), "cw-json-");
  result.writeJSONFile(dir.path() / "r.json");
  const auto fromFile = CWMetroResult::resultFromJSONFile(dir.path() / "r.json");
  ASSERT_NE(fromFile, nullptr);
  EXPECT_EQ(fromFile->serialize(), result.serialize());
  EXPECT_EQ(CWMetroResult::resultFromJSONFile(dir.path() / "none.json"), nullptr);
  // A directory exists but cannot be read as a file; like the missing file above, it must end as
  // null and not as an exception.
  EXPECT_EQ(CWMetroResult::resultFromJSONFile(dir.path()), nullptr);
}

TEST(DerivedResults, InfoArraysAndShiftedCopies) {
  CMetroResult r = *ScriptedResult("rich");
  CWMetroResult result(r);
  result.setMetaData(Meta());
  // Two type flags joined together give an empty array, as does no flag at all: a call asks for
  // one type.
  EXPECT_TRUE(result.infoArrayOfType(CWMetroInfoTypeTempo | CWMetroInfoTypeChord).empty());
  EXPECT_TRUE(result.infoArrayOfType(0).empty());
  const std::vector<CWMetroInfo> tempo = result.infoArrayOfType(CWMetroInfoTypeTempo, 1, 3);
  ASSERT_EQ(tempo.size(), 1u);  // the tempo in force at 1 s, moved to 1 s
  EXPECT_EQ(tempo[0].timePosition(), 1);
  EXPECT_NEAR(tempo[0].tempo(), 179.999999999, 1e-9);
  EXPECT_EQ(tempo[0].confidence(), 0.8);
  const std::vector<CWMetroInfo> beats = result.infoArrayOfType(CWMetroInfoTypeBeat, 1, 2);
  // The beats are a third of a second apart, so 1 is the fourth beat, index 3 in the list. The
  // beat at 2 is left out because the end of the range is exclusive.
  ASSERT_EQ(beats.size(), 3u);  // 1, 4/3, 5/3: no start node for beats
  EXPECT_EQ(beats[0].timePosition(), 1);
  EXPECT_EQ(beats[0].onsetIntensity(), r.beatList[3].onsetWeight);
  const std::vector<CWMetroInfo> keys = CWMetroResult(CMetroResult(4, false)).infoArrayOfType(CWMetroInfoTypeSignKey, 2, 3);
  ASSERT_EQ(keys.size(), 1u);  // an undefined key at the start of the range
  EXPECT_EQ(keys[0].timePosition(), 2);
  EXPECT_EQ(result.infoArrayOfType(CWMetroInfoTypeBeat).size(), r.beatList.size());

  const auto absolute = result.absoluteResult();
  EXPECT_EQ(absolute->offset(), 0);
  // The offset moves into the times: it becomes 0 while the length and the beats grow by its old
  // value, so each beat keeps its place in the file.
  EXPECT_DOUBLE_EQ(absolute->lengthTime(), r.duration + r.offset);
  EXPECT_DOUBLE_EQ(absolute->beatPositions()[1], r.beatList[1].time + r.offset);
  EXPECT_EQ(*absolute->metaData(), *Meta());
  // Equal contents under a different pointer: the derived result has its own dictionary, so
  // changing one leaves the other as it was.
  EXPECT_NE(absolute->metaData(), result.metaData());

  const auto shifted = result.resultWithTimeShift(0.5);
  // A time shift moves the beats and the relevant start but not the offset; the first beat goes
  // from 0 to 0.5.
  EXPECT_EQ(shifted->offset(), r.offset);
  EXPECT_DOUBLE_EQ(shifted->beatPositions()[0], 0.5);
  EXPECT_DOUBLE_EQ(shifted->internalResult()->relevantStartTime, r.relevantStartTime + 0.5);

  // Times count from the new start, so the beats at 1, 4/3 and 5/3 become 0, 1/3 and 2/3. The
  // length loses only the first second, even though no beat from 2 on is kept.
  const auto trimmed = result.resultTrimmedFrom(1, 2, -1, 1);
  EXPECT_DOUBLE_EQ(trimmed->offset(), r.offset + 1);
  EXPECT_DOUBLE_EQ(trimmed->lengthTime(), r.duration - 1);
  EXPECT_EQ(trimmed->beatPositions().front(), 0);
  EXPECT_LT(trimmed->beatPositions().back(), 1);
  EXPECT_EQ(result.beatPositions(), CWMetroResult(r).beatPositions()) << "the receiver stays as it is";
}

}  // namespace
