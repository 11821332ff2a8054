#pragma once
// Loop tags and file information in memory, as dictionaries with fixed keys,
// and their conversions to and from the chunk data of each container.
//
// Tag dictionary: the *Key constants below map to texts (category,
// subcategory, genre), a set of texts (descriptors) and integers (root note
// with C = 48, key type 0 any / 1 minor / 2 major / 3 neither / 4 both, beat
// count, time signature, file type 1 or 2). In AIFF files tags are the "basc"
// and "cate" payloads, handed over joined in one keyed archive ("combined AIFF
// tag data"); in CAF files they are a strings table.
//
// File-info dictionary: texts under the four file-info keys. AIFF file-info
// chunk data is a keyed archive of texts keyed by the chunk names ("AUTH",
// "(c) ", "COMT", "NAME"); CAF file-info chunk data a keyed archive of the
// file's information dictionary (keys "artist", "copyright", "comments",
// "title" among others).
//
// Archives are decoded with the core's default classes; nothing here reports
// an error: undecodable archives and texts are left out. Thread-safe.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/export.h"
#include "kit/file_services/loop-chunks/payloads.h"
#include "kit/platform/value.h"

namespace kit::loop_chunks {

inline constexpr char VorelLoopCombinedTagsChunkDataInstrumentTypeKey[] = "VorelLoopCombinedTagsChunkDataInstrumentType";
inline constexpr char VorelLoopCombinedTagsChunkDataInstrumentSubTypeKey[] =
    "VorelLoopCombinedTagsChunkDataInstrumentSubType";
inline constexpr char VorelLoopCombinedTagsChunkDataGenreKey[] = "VorelLoopCombinedTagsChunkDataGenre";
inline constexpr char VorelLoopCombinedTagsChunkDataDescriptorsKey[] = "VorelLoopCombinedTagsChunkDataDescriptors";
inline constexpr char VorelLoopCombinedTagsChunkDataMidiRootNoteKey[] = "VorelLoopCombinedTagsChunkDataMidiRootNote";
inline constexpr char VorelLoopCombinedTagsChunkDataKeyType[] = "VorelLoopCombinedTagsChunkDataKeyType";
inline constexpr char VorelLoopCombinedTagsChunkDataBeatCountKey[] = "VorelLoopCombinedTagsChunkDataBeatCount";
inline constexpr char VorelLoopCombinedTagsChunkDataSignatureTopKey[] = "VorelLoopCombinedTagsChunkDataSignatureTop";
inline constexpr char VorelLoopCombinedTagsChunkDataSignatureBottomKey[] =
    "VorelLoopCombinedTagsChunkDataSignatureBottom";
inline constexpr char VorelLoopCombinedTagsChunkDataFileTypeKey[] = "VorelLoopCombinedTagsChunkDataFileType";

// The two entries of combined AIFF tag data (each a data object; an empty
// payload is left out).
inline constexpr char VorelLoopCombinedBasicTaggingDataKey[] = "VorelLoopCombinedBasicTaggingData";
inline constexpr char VorelLoopCombinedCategoryDataKey[] = "VorelLoopCombinedCategoryData";

inline constexpr char VorelLoopFileInfoChunkDataArtistKey[] = "VorelLoopFileInfoChunkDataArtist";
inline constexpr char VorelLoopFileInfoChunkDataCopyrightKey[] = "VorelLoopFileInfoChunkDataCopyright";
inline constexpr char VorelLoopFileInfoChunkDataCommentsKey[] = "VorelLoopFileInfoChunkDataComments";
inline constexpr char VorelLoopFileInfoChunkDataTitleKey[] = "VorelLoopFileInfoChunkDataTitle";

// A CAF strings table as each key's comma-separated parts (a later entry
// with the same key replaces an earlier one).
using SearchInfo = std::map<std::string, std::vector<std::string>>;

struct CW_EXPORT VorelLoopCombinedTagsChunkDataTypes {
  // The tag dictionary of a CAF strings-table payload; none for an empty one.
  static std::optional<kit::Dict> combinedTagsChunkDataDictionaryFromCafChunkData(const DataRef& data);
  // The tag dictionary of combined AIFF tag data; none for empty data.
  static std::optional<kit::Dict> combinedTagsChunkDataDictionaryFromAifChunkData(const DataRef& data);
  // The CAF strings-table payload of a tag dictionary.
  static DataRef cafChunkDataFromCombinedTagsChunkDataDictionary(const kit::Dict& tags);
  // Combined AIFF tag data ("basc" and version-1 "cate") of a tag dictionary.
  static DataRef aifChunkDataFromCombinedTagsChunkDataDictionary(const kit::Dict& tags);
  // Combined AIFF tag data of a "basc" and a "cate" payload (either may be none).
  static DataRef combinedAifChunkDataFrom(const DataRef& basicTagging, const DataRef& categories);
  // The "basc" or "cate" payload of combined AIFF tag data, or none.
  static DataRef basicTaggingDataFromCombinedAidChunkData(const DataRef& combined);
  static DataRef categoryDataFromCombinedAidChunkData(const DataRef& combined);
  // A strings-table payload's entries, each split at "," (an empty value
  // gives one empty part). Texts are read one byte per character (Latin-1).
  static SearchInfo extractSearchInfoFromData(const DataRef& data);
  // Root note of "key signature" (A 57, B 59, C 48, D 50, E 52, F 53, G 55; a
  // second character "#" adds 1, "b" takes 1; 0 for anything else) and key
  // type of "key type" ("major" 2, "minor" 1, "both" 4, "neither" 3, else 0).
  static int rootNoteKeyFromCafDict(const SearchInfo& info);
  static int keyTypeFromCafDict(const SearchInfo& info);
  // Does nothing.
  static void testMethod();
};

struct CW_EXPORT VorelLoopFileInfoChunkDataTypes {
  // The AIFF chunk of a file-info key ("AUTH", "(c) ", "COMT", "NAME"); 0 for
  // any other key.
  static std::uint32_t fileInfoTypeForKey(std::string_view key);
  // That chunk's name as text; "" for any other key.
  static std::string fileInfoKeyForKey(std::string_view key);
  // File-info dictionaries of AIFF and CAF file-info chunk data (empty for
  // undecodable data).
  static kit::Dict fileInfoChunkDataDictionaryFromAifChunkData(const DataRef& data);
  static kit::Dict fileInfoChunkDataDictionaryFromCafChunkData(const DataRef& data);
  // AIFF and CAF file-info chunk data of a file-info dictionary (its
  // non-empty texts); none when archiving fails.
  static DataRef aifChunkDataFromFileInfoChunkDataDictionary(const kit::Dict& info);
  static DataRef cafChunkDataFromFileInfoChunkDataDictionary(const kit::Dict& info);
  // The body of one key's AIFF chunk: UTF-8 text, for comments a "COMT"
  // payload; none when the key has no non-empty text.
  static DataRef aifChunkDataPartFromAifChunkData(const DataRef& data, std::string_view key);
  // The first comment of a "COMT" payload, without leading and trailing
  // spaces and tabs; none for an empty payload, no comment, or text that is
  // not UTF-8.
  static std::optional<std::string> commentStringFromAifCommentChunkData(const DataRef& data);
  // A "COMT" payload of `text` trimmed of spaces and tabs with one space put
  // in front; none for an empty text.
  static DataRef commentDataFromAifCommentChunkStrings(std::string_view text);
  // A copy of `infoDictionary` with "artist", "copyright", "comments" and
  // "title" set from `fileInfo` ("" where it has none).
  static kit::Dict cafFileInfoPropertyForMergingChunkDataDict(const kit::Dict& fileInfo,
                                                             const kit::Dict& infoDictionary);
};

}  // namespace kit::loop_chunks
