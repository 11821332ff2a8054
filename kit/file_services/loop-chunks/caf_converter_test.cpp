// The CAF converter, and a loop's chunks carried from its AIFF file into the
// converted CAF file.
#include "kit/file_services/loop-chunks/caf_converter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "kit/file_services/loop-chunks/dictionaries.h"
#include "kit/file_services/loop-chunks/manager.h"
#include "kit/file_services/loop-chunks/user_data.h"
#include "kit/file_services/testing/bytes.h"
#include "kit/file_services/testing/loop_files.h"
#include "tb/files.h"

namespace {

using namespace kit::loop_chunks;
using namespace kit::loop_chunks::test_files;

// ffprobe's duration of the file in seconds; NaN when it has none.
double ffprobe_duration(const fs::path& path) {
  // With csv=p=0 ffprobe prints the bare value without a section name, so strtod can read it from
  // the start of the output. A failed run gives NaN, which no tolerance accepts, so EXPECT_NEAR
  // fails.
  tb::process::Params p;
  p.argv = {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path.string()};
  p.stdout_mode = tb::process::Stdio::Capture;
  p.stderr_mode = tb::process::Stdio::Null;
  const auto r = tb::process::run(p);
  return r.exit_status == 0 ? std::strtod(r.stdout_text.c_str(), nullptr) : std::nan("");
}

// Sources lie directly in folder_ and conversions go to its "out" subfolder, so a listing of out_
// shows what the converter left there and not the inputs.
class LoopCafConverter : public ::testing::Test {
 protected:
  tb::files::TemporaryFolder folder_{std::filesystem::temp_directory_path(), "loop-caf-converter-"};
  // The initializer uses folder_, so this member must stay declared after it: members are
  // initialized in the order of their declaration.
  fs::path out_ = [this] {
    fs::create_directory(folder_.path() / "out");
    return folder_.path() / "out";
  }();

  // False covers both a refused source and a failed conversion. Tests that must tell the two apart
  // call initWithFileURL themselves.
  bool convert(const fs::path& source) {
    const auto c = VorelLoopCafConverter::initWithFileURL(kit::Url::from_path(source.string(), false));
    return c && c->convertToLocation(kit::Url::from_path(out_.string(), true));
  }
};

TEST_F(LoopCafConverter, EncodesAacAt44100WithTheSourceChannels) {
  struct Case {
    const char* name;
    int channels;
    int rate;
    long frames;
  };
  // The first case needs resampling: 96000 frames at 48000 Hz last 2 s, which is 88200 frames at
  // 44100 Hz. The second is mono and already at the target rate. Neither 88200 nor 30000 is a
  // multiple of 1024, so in both the last packet is only partly filled.
  for (const Case& c : {Case{"drums.aif", 2, 48000, 96000}, Case{"bass.wav", 1, 44100, 30000}}) {
    SCOPED_TRACE(c.name);
    const fs::path source = folder_.path() / c.name;
    kit::file_testing::write_sndfile(source, (std::string(c.name).ends_with(".aif") ? SF_FORMAT_AIFF : SF_FORMAT_WAV) |
                                                 SF_FORMAT_PCM_24,
                                     c.channels, c.rate, c.frames);
    ASSERT_TRUE(convert(source));
    const fs::path caf = out_ / (fs::path(c.name).stem().string() + ".caf");
    EXPECT_EQ(ffprobe_stream(caf), "aac,44100," + std::to_string(c.channels));
    const double seconds = static_cast<double>(c.frames) / c.rate;
    // 2048 / 44100 is about 0.046 s, the room of two packets.
    EXPECT_NEAR(ffprobe_duration(caf), seconds, 2048.0 / 44100.0) << "within one packet plus priming";
    // The kit's own parser reads it too, with the source's length.
    CAudioFileIO kit_file;
    ASSERT_EQ(kit_file.Open(CFileRef(caf.c_str(), false), 0), kCWNoErr);
    EXPECT_EQ(kit_file.mInfo.numChannels, c.channels);
    // This check is far tighter than the one on ffprobe's duration: 88200 and 30000 frames, give
    // or take one. Priming or padding counted as audio would fail it.
    EXPECT_NEAR(static_cast<double>(kit_file.mInfo.numFrames), seconds * 44100, 1.0);
  }
  // Both cases share one output folder. The expected names are in alphabetical order, although
  // drums is converted first.
  EXPECT_EQ(folder_names(out_), (std::vector<std::string>{"bass.caf", "drums.caf"})) << "no temporary file stays";
}

TEST_F(LoopCafConverter, ReplacesOnlyOnSuccess) {
  const fs::path source = write_loop(folder_.path() / "loop.aif", SF_FORMAT_AIFF);
  const fs::path caf = out_ / "loop.caf";
  // The placeholder is plain text, so ffprobe can report an AAC stream only if the file was really
  // replaced.
  write_bytes(caf, "older file");
  ASSERT_TRUE(convert(source));
  EXPECT_EQ(ffprobe_stream(caf), "aac,44100,2") << "the older file is replaced";

  // A source that cannot be read: false, the older file stays, nothing else appears.
  write_bytes(caf, "older file");
  // This is the same path as source, so the good loop is overwritten here and stays unusable until
  // write_loop runs again further down.
  const fs::path broken = folder_.path() / "loop.aif";
  write_bytes(broken, "not audio");
  EXPECT_FALSE(convert(broken));
  EXPECT_EQ(file_bytes(caf), "older file");
  EXPECT_EQ(folder_names(out_), std::vector<std::string>{"loop.caf"});
  // The same failure again, now without an older file, to show that no partial output appears
  // under the final name either.
  fs::remove(caf);
  EXPECT_FALSE(convert(broken));
  EXPECT_TRUE(folder_names(out_).empty()) << "and no file at all when there was none";

  // No URL, a missing file and a folder are each refused before any conversion.
  EXPECT_FALSE(VorelLoopCafConverter::initWithFileURL(nullptr));
  EXPECT_FALSE(VorelLoopCafConverter::initWithFileURL(kit::Url::from_path((folder_.path() / "none.aif").string(), false)));
  EXPECT_FALSE(VorelLoopCafConverter::initWithFileURL(kit::Url::from_path(folder_.path().string(), true)));
  // The source still holds "not audio" at this point. A converter is made all the same, because
  // creation asks only for an existing file and the content is first read during conversion.
  const auto c = VorelLoopCafConverter::initWithFileURL(kit::Url::from_path(source.string(), false));
  // With a readable loop back in place, the two failures below can come only from the destination.
  write_loop(source, SF_FORMAT_AIFF);
  EXPECT_FALSE(c->convertToLocation(kit::Url::from_path((folder_.path() / "no-such-folder").string(), true)));
  EXPECT_FALSE(c->convertToLocation(nullptr));
}

// The path is: write chunks into an AIFF, read them back, convert the audio, write the chunks into
// the CAF, then check the CAF through the low-level utilities and again through the manager.
TEST_F(LoopCafConverter, AnAiffLoopsChunksGoIntoTheConvertedFile) {
  const fs::path aif = write_loop(folder_.path() / "groove.aif", SF_FORMAT_AIFF);
  {
    // The block drops this manager and its chunk objects at its end, so what is read later comes
    // from the file and not from memory.
    const auto m = VorelLoopChunksManager::initWithFileURL(kit::Url::from_path(aif.string(), false));
    ASSERT_TRUE(m);
    auto chunks = VorelLoopChunks::EmptyVorelLoopChunks();
    kit::Dict tags = test_bytes::numeric_tags(8, 52, 1, 4, 4, 1);
    tags.set(VorelLoopCombinedTagsChunkDataGenreKey, kit::Value("Funk"));
    // The casts are unchecked and rely on the order of EmptyVorelLoopChunks: file information at
    // 0, combined tags at 1, transients at 2.
    std::static_pointer_cast<VorelLoopCombinedTagsChunkData>(chunks[1]->chunkData())->dataDictionary = tags;
    kit::Dict info;
    info.set(VorelLoopFileInfoChunkDataTitleKey, kit::Value("Groove"));
    info.set(VorelLoopFileInfoChunkDataCommentsKey, kit::Value("from the AIFF"));
    std::static_pointer_cast<VorelLoopFileInfoChunkData>(chunks[0]->chunkData())->dataDictionary = info;
    const std::uint64_t frames[] = {0, 2205};
    const DataRef transients = CAFTransientUUIDChunkData(frames, 2);
    // The first 16 bytes, the length of the UUID that opens a CAF uuid chunk, are cut off; the
    // payload object takes only what follows. It is given CAF data here although the target is an
    // AIFF, so the write also converts between the two forms.
    chunks[2]->chunkData()->setChunkData(
        make_data(std::vector<std::uint8_t>(transients->bytes.begin() + 16, transients->bytes.end())), kLoopFileTypeCAF);
    m->writeChunks(chunks);
  }

  auto chunks = VorelLoopChunks::EmptyVorelLoopChunks();
  VorelLoopChunksManager::initWithFileURL(kit::Url::from_path(aif.string(), false))->readChunks(chunks);
  ASSERT_TRUE(convert(aif));
  const fs::path caf = out_ / "groove.caf";
  const auto m = VorelLoopChunksManager::initWithFileURL(kit::Url::from_path(caf.string(), false));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->audioFileTypeID(), kLoopFileTypeCAF);
  // Taken before the chunks are written, so that the comparison below can show that adding them
  // left the audio untouched.
  const std::string sound = sound_hash(caf);
  m->writeChunks(chunks);

  const VorelLoopUUIDUserDataUtils uuids;
  // Reading by UUID through the utilities bypasses the payload objects, so an error they made in
  // both directions could not cancel itself out here.
  const auto table = VorelLoopCombinedTagsChunkDataTypes::extractSearchInfoFromData(
      uuids.readUUIDUserData(VorelLoopChunkIDHelper::cafUUIDChunkIDForChunkID(FourCC("basc")), m->audioFileID()));
  // Root note 52 is 4 * 12 + 4, four semitones above a C, hence E.
  EXPECT_EQ(table.at("key signature"), std::vector<std::string>{"E"});
  EXPECT_EQ(table.at("key type"), std::vector<std::string>{"minor"});
  EXPECT_EQ(table.at("time signature"), std::vector<std::string>{"4/4"});
  EXPECT_EQ(table.at("genre"), std::vector<std::string>{"Funk"});
  kit::Dict property;
  ASSERT_EQ(m->audioFileID()->get_info_dictionary(property), kCWNoErr);
  EXPECT_EQ(*property.find("title"), kit::Value("Groove"));
  EXPECT_EQ(*property.find("comments"), kit::Value("from the AIFF"));
  EXPECT_EQ(read_caf_transients(bytes_of(uuids.readUUIDUserData(
                                    VorelLoopChunkIDHelper::cafUUIDChunkIDForChunkID(FourCC("trns")), m->audioFileID())))
                .entries.size(),
            2u);
  EXPECT_EQ(sound_hash(caf), sound);
  EXPECT_EQ(ffprobe_stream(caf), "aac,44100,2");

  // Read back as a whole, the CAF file gives the same tags and information.
  auto back = VorelLoopChunks::EmptyVorelLoopChunks();
  m->readChunks(back);
  const auto& from_caf = *std::static_pointer_cast<VorelLoopCombinedTagsChunkData>(back[1]->chunkData())->dataDictionary;
  const auto& from_aiff = *std::static_pointer_cast<VorelLoopCombinedTagsChunkData>(chunks[1]->chunkData())->dataDictionary;
  for (const char* key : {VorelLoopCombinedTagsChunkDataBeatCountKey, VorelLoopCombinedTagsChunkDataMidiRootNoteKey,
                          VorelLoopCombinedTagsChunkDataKeyType, VorelLoopCombinedTagsChunkDataSignatureTopKey,
                          VorelLoopCombinedTagsChunkDataSignatureBottomKey, VorelLoopCombinedTagsChunkDataFileTypeKey,
                          VorelLoopCombinedTagsChunkDataGenreKey}) {
    // The assertion stops the test before a missing key would be dereferenced on the next line.
    ASSERT_TRUE(from_caf.find(key) && from_aiff.find(key)) << key;
    EXPECT_EQ(*from_caf.find(key), *from_aiff.find(key)) << key;
  }
  // The tags are compared key by key, but the file information must match as a whole, so an extra
  // entry on either side fails.
  EXPECT_EQ(*std::static_pointer_cast<VorelLoopFileInfoChunkData>(back[0]->chunkData())->dataDictionary,
            *std::static_pointer_cast<VorelLoopFileInfoChunkData>(chunks[0]->chunkData())->dataDictionary);
}

}  // namespace
