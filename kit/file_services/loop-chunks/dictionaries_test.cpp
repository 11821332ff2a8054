// Tag and file-info dictionaries and their container forms.
#include "kit/file_services/loop-chunks/dictionaries.h"

#include <gtest/gtest.h>

#include "kit/core/keyed_archive.h"
#include "kit/file_access/fourcc.h"
#include "kit/file_services/testing/bytes.h"

namespace {

using namespace kit::loop_chunks;
using Tags = VorelLoopCombinedTagsChunkDataTypes;
using Info = VorelLoopFileInfoChunkDataTypes;

// Builds the table with CAFInfoStringsData, so the readers are fed the layout that the writer
// produces, not bytes spelled out by hand.
DataRef strings(std::initializer_list<std::pair<const char*, const char*>> entries) {
  kit::Dict d;
  for (const auto& [k, v] : entries) d.set(k, kit::Value(v));
  return CAFInfoStringsData(d);
}

// -999 stands for a missing key as well as for a value that is no integer. No expectation uses
// that number, so either case fails the comparison instead of passing as 0.
std::int64_t number(const kit::Dict& d, const char* key) {
  const kit::Value* v = d.find(key);
  return v && v->as_int() ? *v->as_int() : -999;
}

// The CAF strings table of a tag dictionary, read back as a plain dictionary.
std::map<std::string, std::string> caf_entries(const kit::Dict& tags) {
  // The map sorts by key, so comparisons do not depend on the order of pairs in the table. If a
  // key came twice, the later value would win.
  std::map<std::string, std::string> out;
  for (auto& [k, v] : read_caf_strings(bytes_of(Tags::cafChunkDataFromCombinedTagsChunkDataDictionary(tags)))) {
    out[k] = v;
  }
  return out;
}

TEST(LoopTags, CafTablesToTagDictionaries) {
  const auto key = Tags::combinedTagsChunkDataDictionaryFromCafChunkData(
      strings({{"key signature", "F#"}, {"key type", "minor"}}));
  ASSERT_TRUE(key);
  // Roots count semitones from C at 48, so F# is 48 + 6 = 54.
  EXPECT_EQ(number(*key, VorelLoopCombinedTagsChunkDataMidiRootNoteKey), 54);
  EXPECT_EQ(number(*key, VorelLoopCombinedTagsChunkDataKeyType), 1);
  EXPECT_EQ(key->find(VorelLoopCombinedTagsChunkDataGenreKey), nullptr) << "absent texts are left out";
  EXPECT_TRUE(key->find(VorelLoopCombinedTagsChunkDataDescriptorsKey)->as_set()->empty());

  struct Case {
    const char* what;
    DataRef table;
    std::int64_t top, bottom, file_type, beats;
  };
  // In these rows the file type is 1 just where both a two-part signature and a beat count could
  // be read, and 2 otherwise. "4 alone" shows that 8 beats without a usable signature still give
  // 2, and that a signature not made of two parts reads as 0 and 0.
  const Case cases[] = {
      {"6/8 and 12 beats", strings({{"time signature", "6/8"}, {"beat count", "12"}}), 6, 8, 1, 12},
      {"6/8 without beats", strings({{"time signature", "6/8"}}), 6, 8, 2, 0},
      {"4 alone", strings({{"time signature", "4"}, {"beat count", "8"}}), 0, 0, 2, 8},
      {"three parts", strings({{"time signature", "4/4/4"}}), 0, 0, 2, 0},
      {"numbers with text after them", strings({{"time signature", "7/8x"}, {"beat count", " 14 beats"}}), 7, 8, 1,
       14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto tags = Tags::combinedTagsChunkDataDictionaryFromCafChunkData(c.table);
    ASSERT_TRUE(tags);
    EXPECT_EQ(number(*tags, VorelLoopCombinedTagsChunkDataSignatureTopKey), c.top);
    EXPECT_EQ(number(*tags, VorelLoopCombinedTagsChunkDataSignatureBottomKey), c.bottom);
    EXPECT_EQ(number(*tags, VorelLoopCombinedTagsChunkDataFileTypeKey), c.file_type);
    EXPECT_EQ(number(*tags, VorelLoopCombinedTagsChunkDataBeatCountKey), c.beats);
  }

  // A category with a comma gives its first part as the instrument type, while the descriptors are
  // split into a set of two. The genre is present but empty, which must stay distinct from the
  // absent genre checked above.
  const auto split = Tags::combinedTagsChunkDataDictionaryFromCafChunkData(
      strings({{"category", "Bass,Guitar"}, {"descriptors", "Dry,Clean"}, {"genre", ""}}));
  EXPECT_EQ(*split->find(VorelLoopCombinedTagsChunkDataInstrumentTypeKey), kit::Value("Bass"));
  EXPECT_EQ(*split->find(VorelLoopCombinedTagsChunkDataGenreKey), kit::Value(""));
  EXPECT_EQ(split->find(VorelLoopCombinedTagsChunkDataDescriptorsKey)->as_set()->size(), 2u);
  // Null and empty data give no dictionary at all. Three bytes are data, though too few for the
  // four-byte count, so they give a dictionary with the defaults, file type 2 among them.
  EXPECT_FALSE(Tags::combinedTagsChunkDataDictionaryFromCafChunkData(make_data({})));
  EXPECT_FALSE(Tags::combinedTagsChunkDataDictionaryFromCafChunkData(nullptr));
  const auto short_table = Tags::combinedTagsChunkDataDictionaryFromCafChunkData(make_data({0, 0, 2}));
  ASSERT_TRUE(short_table) << "a table too short for its count reads as no entries";
  EXPECT_EQ(number(*short_table, VorelLoopCombinedTagsChunkDataFileTypeKey), 2);

  struct Name {
    const char* name;
    int root;
  };
  // The octave runs from C at 48 to B at 59, with sharps and flats both understood. Lower case,
  // unknown letters and empty text give 0, which therefore means no root note.
  for (const Name n : {Name{"C", 48}, Name{"Db", 49}, Name{"G#", 56}, Name{"Bb", 58}, Name{"B", 59},
                       Name{"c", 0}, Name{"H", 0}, Name{"", 0}}) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(Tags::rootNoteKeyFromCafDict({{"key signature", {n.name}}}), n.root);
  }
  // With two texts in the list the answer is the code for "both". Matching is case-sensitive, so
  // "Major" is not recognised and gives 0, the code that is written as "any" in the next test.
  EXPECT_EQ(Tags::keyTypeFromCafDict({{"key type", {"both", "major"}}}), 4);
  EXPECT_EQ(Tags::keyTypeFromCafDict({{"key type", {"Major"}}}), 0);
  // A lone E9 byte is not valid UTF-8. It is taken as the character U+00E9, whose UTF-8 form is
  // the two bytes C3 A9.
  EXPECT_EQ(Tags::extractSearchInfoFromData(strings({{"k", "\xE9"}})).at("k").front(), "\xC3\xA9")
      << "one byte per character";
  Tags::testMethod();
}

TEST(LoopTags, TagDictionariesToCafTables) {
  // The lambda reorders its arguments for numeric_tags, which takes the beats first, and fixes the
  // signature at 3/4. All are integers, so the compiler would not notice a swapped pair.
  auto tags = [](std::int64_t root, std::int64_t key_type, std::int64_t beats, std::int64_t file_type) {
    return test_bytes::numeric_tags(beats, root, key_type, 3, 4, file_type);
  };
  // 47 lies just below the octave 48 to 59. The key type 1 and the 3/4 signature are set as well,
  // yet neither reaches the table under these conditions.
  EXPECT_EQ(caf_entries(tags(47, 1, 0, 2)), (std::map<std::string, std::string>{}))
      << "root 47, no beats, file type 2: nothing";
  // 60 is the first value above the octave, so together with 47 it pins both ends of the accepted
  // range.
  EXPECT_EQ(caf_entries(tags(60, 2, 0, 2)).count("key signature"), 0u);
  // Root 50 is 48 + 2, hence "D". Key type 0 is written as "any" here rather than left out,
  // because the root is valid.
  EXPECT_EQ(caf_entries(tags(50, 0, 16, 1)), (std::map<std::string, std::string>{{"beat count", "16"},
                                                                                 {"time signature", "3/4"},
                                                                                 {"key signature", "D"},
                                                                                 {"key type", "any"}}));
  // 54 could be spelled F# or Gb; the writer uses the sharp. Should the entry be missing,
  // operator[] yields an empty text and the comparison fails.
  EXPECT_EQ(caf_entries(tags(54, 4, 1, 1))["key signature"], "F#");

  kit::Dict texts;
  texts.set(VorelLoopCombinedTagsChunkDataGenreKey, kit::Value(""));
  kit::Set descriptors;
  descriptors.insert(kit::Value("Dry"));
  descriptors.insert(kit::Value("Clean"));
  texts.set(VorelLoopCombinedTagsChunkDataDescriptorsKey, kit::Value(descriptors));
  const auto entries = caf_entries(texts);
  EXPECT_EQ(entries.at("genre"), "") << "present texts are written, also when empty";
  // The test assumes no order for the members of a set, so it accepts both ways of joining them.
  EXPECT_TRUE(entries.at("descriptors") == "Dry,Clean" || entries.at("descriptors") == "Clean,Dry");
  // An empty set still writes its entry, with empty text; at() would throw if the entry were left
  // out.
  texts.set(VorelLoopCombinedTagsChunkDataDescriptorsKey, kit::Value(kit::Set{}));
  EXPECT_EQ(caf_entries(texts).at("descriptors"), "");
}

TEST(LoopTags, CombinedAiffDataRoundTrips) {
  // The arguments are beats, root, key type, numerator, denominator and file type, the same order
  // as in the BasicTagging compared below.
  kit::Dict tags = test_bytes::numeric_tags(8, 48, 2, 4, 4, 1);
  tags.set(VorelLoopCombinedTagsChunkDataInstrumentTypeKey, kit::Value("Bass"));
  kit::Set descriptors;
  descriptors.insert(kit::Value("Dry"));
  tags.set(VorelLoopCombinedTagsChunkDataDescriptorsKey, kit::Value(descriptors));

  const DataRef combined = Tags::aifChunkDataFromCombinedTagsChunkDataDictionary(tags);
  ASSERT_TRUE(combined);
  const auto basc = Tags::basicTaggingDataFromCombinedAidChunkData(combined);
  const auto cate = Tags::categoryDataFromCombinedAidChunkData(combined);
  ASSERT_TRUE(basc && cate);
  EXPECT_EQ(basc->bytes, basic_tagging_payload({8, 48, 2, 4, 4, 1}));
  // 222 bytes up to the end of the descriptor count plus one 50-byte descriptor make 272.
  EXPECT_EQ(cate->bytes.size(), 272u);
  const auto back = Tags::combinedTagsChunkDataDictionaryFromAifChunkData(combined);
  ASSERT_TRUE(back);
  // The category payload has zero-filled fields for both texts, so reading must drop empty ones
  // for the dictionaries to match. The CAF form differs: there an empty genre is kept.
  EXPECT_EQ(*back, tags) << "absent subcategory and genre stay absent";

  // Without a category payload not even an empty descriptor set is added, unlike in the CAF
  // reading above.
  const auto only_basc = Tags::combinedTagsChunkDataDictionaryFromAifChunkData(Tags::combinedAifChunkDataFrom(basc, nullptr));
  EXPECT_EQ(only_basc->size(), 6u) << "the numbers only";
  // Null and empty data both count as no payload, yet an archive is still made. It reads as an
  // empty dictionary, whereas empty data in place of the archive reads as none.
  const auto neither = Tags::combinedAifChunkDataFrom(nullptr, make_data({}));
  ASSERT_TRUE(neither);
  EXPECT_FALSE(Tags::basicTaggingDataFromCombinedAidChunkData(neither));
  EXPECT_TRUE(Tags::combinedTagsChunkDataDictionaryFromAifChunkData(neither)->empty());
  EXPECT_FALSE(Tags::combinedTagsChunkDataDictionaryFromAifChunkData(make_data({})));
  EXPECT_TRUE(Tags::combinedTagsChunkDataDictionaryFromAifChunkData(make_data({1, 2, 3}))->empty())
      << "an undecodable archive holds no payloads";

  // A "cate" whose texts are not UTF-8 loses them, the rest stays.
  auto bad = category_payload({"ok", "", "", {"fine"}});
  // Offset 4 is the first byte of the category text, and FF cannot occur in UTF-8. The descriptor
  // starts at 222 and is untouched.
  bad[4] = 0xFF;
  const auto partly = Tags::combinedTagsChunkDataDictionaryFromAifChunkData(
      Tags::combinedAifChunkDataFrom(nullptr, make_data(bad)));
  EXPECT_EQ(partly->find(VorelLoopCombinedTagsChunkDataInstrumentTypeKey), nullptr);
  EXPECT_EQ(partly->find(VorelLoopCombinedTagsChunkDataDescriptorsKey)->as_set()->size(), 1u);
}

TEST(LoopFileInfo, KeysChunksCommentsAndMerging) {
  // The blank in "(c) " belongs to the name, since a chunk type takes exactly four characters.
  const std::pair<const char*, const char*> keys[] = {
      {VorelLoopFileInfoChunkDataArtistKey, "AUTH"},
      {VorelLoopFileInfoChunkDataCopyrightKey, "(c) "},
      {VorelLoopFileInfoChunkDataCommentsKey, "COMT"},
      {VorelLoopFileInfoChunkDataTitleKey, "NAME"},
  };
  for (const auto& [key, chunk] : keys) {
    EXPECT_EQ(Info::fileInfoKeyForKey(key), chunk);
    EXPECT_EQ(Info::fileInfoTypeForKey(key), FourCCFromBytes(chunk));
  }
  EXPECT_EQ(Info::fileInfoKeyForKey("other"), "");
  EXPECT_EQ(Info::fileInfoTypeForKey("other"), 0u);

  // For this input the payload keeps a single leading space and no trailing ones, and reading it
  // back as a string gives the bare word.
  const DataRef comment = Info::commentDataFromAifCommentChunkStrings("  word  ");
  ASSERT_TRUE(comment);
  EXPECT_EQ(read_comment(bytes_of(comment)), " word");
  EXPECT_EQ(Info::commentStringFromAifCommentChunkData(comment), "word");
  EXPECT_FALSE(Info::commentDataFromAifCommentChunkStrings(""));
  EXPECT_FALSE(Info::commentStringFromAifCommentChunkData(make_data({})));
  EXPECT_FALSE(Info::commentStringFromAifCommentChunkData(make_data(comment_payload("\xFF"))));

  kit::Dict info;
  info.set(VorelLoopFileInfoChunkDataTitleKey, kit::Value("Groove"));
  info.set(VorelLoopFileInfoChunkDataCommentsKey, kit::Value("Take one"));
  info.set(VorelLoopFileInfoChunkDataArtistKey, kit::Value(""));
  const DataRef aif = Info::aifChunkDataFromFileInfoChunkDataDictionary(info);
  // Decoding the archive directly shows the stored keys; the dictionary reader below maps them
  // back and would hide them.
  const auto archived = CWNSKeyedUnarchiver::unarchivedObjectOfClasses_cw(CWNSKeyedUnarchiver::defaultPlistClasses(), *aif);
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->as_dict()->size(), 2u) << "keyed by chunk names, empty texts left out";
  EXPECT_EQ(*archived->as_dict()->find("NAME"), kit::Value("Groove"));
  kit::Dict expected;
  expected.set(VorelLoopFileInfoChunkDataTitleKey, kit::Value("Groove"));
  expected.set(VorelLoopFileInfoChunkDataCommentsKey, kit::Value("Take one"));
  EXPECT_EQ(Info::fileInfoChunkDataDictionaryFromAifChunkData(aif), expected);
  // A title part is the bare text, while a comments part is a whole comment payload and has to go
  // through read_comment.
  EXPECT_EQ(bytes_of(Info::aifChunkDataPartFromAifChunkData(aif, VorelLoopFileInfoChunkDataTitleKey)), "Groove");
  EXPECT_EQ(read_comment(bytes_of(Info::aifChunkDataPartFromAifChunkData(aif, VorelLoopFileInfoChunkDataCommentsKey))),
            " Take one");
  EXPECT_FALSE(Info::aifChunkDataPartFromAifChunkData(aif, VorelLoopFileInfoChunkDataArtistKey));
  EXPECT_TRUE(Info::fileInfoChunkDataDictionaryFromAifChunkData(make_data({9})).empty());

  const DataRef caf = Info::cafChunkDataFromFileInfoChunkDataDictionary(info);
  // The empty artist is lost on the CAF path too, so the same expected dictionary serves both
  // containers.
  EXPECT_EQ(Info::fileInfoChunkDataDictionaryFromCafChunkData(caf), expected);

  kit::Dict property;
  property.set("approximate duration in seconds", kit::Value("2.000"));
  property.set("title", kit::Value("Old"));
  const kit::Dict merged = Info::cafFileInfoPropertyForMergingChunkDataDict({}, property);
  // The four text keys plus the duration make five. A text missing from the first dictionary is
  // set to empty, so "Old" does not survive the merge, while keys outside the four pass through.
  EXPECT_EQ(merged.size(), 5u);
  for (const char* key : {"artist", "copyright", "comments", "title"}) EXPECT_EQ(*merged.find(key), kit::Value(""));
  EXPECT_EQ(*merged.find("approximate duration in seconds"), kit::Value("2.000"));
  EXPECT_EQ(*Info::cafFileInfoPropertyForMergingChunkDataDict(info, property).find("title"), kit::Value("Groove"));
}

}  // namespace
