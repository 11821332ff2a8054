/*
 * Converts loop tags and file information between dictionaries with fixed keys and the bytes that
 * each container holds. CAF tags pass through a table of strings, while AIFF tags become two
 * binary payloads joined in one keyed archive, which is taken apart again before reading. File
 * information takes the same route for both containers: an archive of texts, with a table of four
 * entries translating the key names. The functions share no changing state and can be called in
 * any order. Input that cannot be decoded ends as a missing entry or an empty result, so a caller
 * cannot tell damaged data from absent data.
 */
#include "kit/file_services/loop-chunks/dictionaries.h"

#include <climits>

#include "kit/file_access/fourcc.h"
#include "kit/core/keyed_archive.h"
#include "tb/utf8.h"

namespace kit::loop_chunks {
namespace {

// ---- Shared helpers ---------------------------------------------------------------------

std::optional<kit::Dict> unarchived_dict(const DataRef& data) {
  // No data, a broken archive and an archive whose root is not a dictionary all give the same
  // empty result.
  if (!data) return std::nullopt;
  auto value =
      CWNSKeyedUnarchiver::unarchivedObjectOfClasses_cw(CWNSKeyedUnarchiver::defaultPlistClasses(), *data, nullptr);
  if (!value || !value->as_dict()) return std::nullopt;
  return std::move(*value->as_dict());
}

DataRef archived(const kit::Dict& dict) {
  auto bytes = CWNSKeyedArchiver::archivedDataWithRootObject_cw(kit::Value(dict), true, nullptr);
  // A null reference means that archiving failed.
  return bytes ? std::make_shared<const kit::Data>(std::move(*bytes)) : nullptr;
}

// The returned pointer refers into the dictionary, so copy the text before the dictionary changes
// or goes away. A value of another type counts as missing.
const std::string* text_at(const kit::Dict& d, std::string_view key) {
  const kit::Value* v = d.find(key);
  return v ? v->as_string() : nullptr;
}

// File information uses this variant, which treats an empty text like a missing one. Tags use
// text_at() and keep the two apart.
const std::string* non_empty_text(const kit::Dict& d, std::string_view key) {
  const std::string* t = text_at(d, key);
  return t && !t->empty() ? t : nullptr;
}

// A missing key and a value without an integer form both read as 0, which the tag conversions take
// as "not set".
std::int64_t integer_at(const kit::Dict& d, std::string_view key) {
  const kit::Value* v = d.find(key);
  const auto i = v ? v->as_int() : std::nullopt;
  return i.value_or(0);
}

// The integer a text starts with, as the platform's string reads it: leading
// blanks, an optional sign, digits; 0 without digits; held to the 64-bit range.
std::int64_t integer_value(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
  bool negative = false;
  // Steps over one sign, whichever it is. A second sign is no digit, so "+-5" gives 0.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::int64_t value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const int digit = s[i] - '0';
    // Tests before multiplying, since signed overflow is undefined. For 9223372036854775808 the
    // value before the last digit is 922337203685477580, and (INT64_MAX - 8) / 10 is
    // 922337203685477579, so the result is held at INT64_MAX. With a minus sign the same digits
    // give INT64_MIN, which is exact.
    if (value > (INT64_MAX - digit) / 10) return negative ? INT64_MIN : INT64_MAX;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

std::vector<std::string> split(const std::string& s, char at) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = s.find(at, start);
    // On the last part `comma` is npos and the length is huge; substr() cuts it off at the end of
    // the text. Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one
    // empty part, so the result has at least one element.
    parts.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

// The pointer refers into `info` and is valid as long as that entry is unchanged.
const std::string* first_part(const SearchInfo& info, const char* key) {
  const auto it = info.find(key);
  return it == info.end() || it->second.empty() ? nullptr : &it->second.front();
}

std::string_view trim_blanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  // The last search cannot fail, because a non-blank character was found above. For " \tab " the
  // first is at 2 and the last at 3, giving length 2. The result is a view into the argument, and
  // line breaks are not trimmed.
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Indexed by root note minus 48. The mix of flats and sharps reads back correctly through
// rootNoteKeyFromCafDict(): "Db" is 50 - 1 = 49 and "D#" is 50 + 1 = 51.
constexpr const char* kNoteNames[12] = {"C", "Db", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

const char* key_type_text(std::int64_t type) {
  switch (type) {
    case 1: return "minor";
    case 2: return "major";
    case 3: return "neither";
    case 4: return "both";
    // "any" needs no case in keyTypeFromCafDict(), where unknown words give 0, so type 0 survives
    // a round trip. Another number, such as 7, comes back as 0.
    default: return "any";
  }
}

// File-info keys with their AIFF chunk and CAF information key.
struct FileInfoKey {
  const char* key;
  std::uint32_t chunk;
  // The same four characters as `chunk`, as text for use as an archive key; the two must be kept
  // in step.
  const char* chunkName;
  const char* cafKey;
};
constexpr FileInfoKey kArtist{VorelLoopFileInfoChunkDataArtistKey, FourCC("AUTH"), "AUTH", "artist"};
// The trailing space belongs to the four-character name and is needed in both forms.
constexpr FileInfoKey kCopyright{VorelLoopFileInfoChunkDataCopyrightKey, FourCC("(c) "), "(c) ", "copyright"};
constexpr FileInfoKey kComments{VorelLoopFileInfoChunkDataCommentsKey, FourCC("COMT"), "COMT", "comments"};
constexpr FileInfoKey kTitle{VorelLoopFileInfoChunkDataTitleKey, FourCC("NAME"), "NAME", "title"};
// The order in which the conversions visit them.
constexpr const FileInfoKey* kFileInfoKeys[] = {&kArtist, &kCopyright, &kComments, &kTitle};

// Returns the address of one of the constants above, so callers may compare it with &kComments to
// recognise an entry.
const FileInfoKey* file_info_key(std::string_view key) {
  for (const FileInfoKey* k : kFileInfoKeys) {
    if (key == k->key) return k;
  }
  return nullptr;
}

}  // namespace

// ---- Tags -----------------------------------------------------------------------------------

SearchInfo VorelLoopCombinedTagsChunkDataTypes::extractSearchInfoFromData(const DataRef& data) {
  SearchInfo info;
  for (const auto& [key, value] : read_caf_strings(bytes_of(data))) {
    // The conversion to UTF-8 changes bytes from 0x80 up and leaves commas alone, so splitting
    // afterwards finds the same parts. Assigning through [] lets a later entry replace an earlier
    // one with the same key.
    info[tb::latin1_to_utf8(key)] = split(tb::latin1_to_utf8(value), ',');
  }
  return info;
}

int VorelLoopCombinedTagsChunkDataTypes::rootNoteKeyFromCafDict(const SearchInfo& info) {
  const std::string* name = first_part(info, "key signature");
  if (!name || name->empty()) return 0;
  int root = 0;
  // Capital letters only; "c" gives 0. The octave starts at C, which is why A and B are higher
  // than G.
  switch ((*name)[0]) {
    case 'A': root = 57; break;
    case 'B': root = 59; break;
    case 'C': root = 48; break;
    case 'D': root = 50; break;
    case 'E': root = 52; break;
    case 'F': root = 53; break;
    case 'G': root = 55; break;
    default: return 0;
  }
  // Only the second character counts, so "F#" and "F#m" both give 54. "Cb" gives 47, which is
  // outside the 48 to 59 that the CAF writer accepts.
  if (name->size() > 1 && (*name)[1] == '#') ++root;
  if (name->size() > 1 && (*name)[1] == 'b') --root;
  return root;
}

int VorelLoopCombinedTagsChunkDataTypes::keyTypeFromCafDict(const SearchInfo& info) {
  const std::string* type = first_part(info, "key type");
  if (!type) return 0;
  if (*type == "major") return 2;
  if (*type == "minor") return 1;
  if (*type == "both") return 4;
  if (*type == "neither") return 3;
  return 0;
}

std::optional<kit::Dict> VorelLoopCombinedTagsChunkDataTypes::combinedTagsChunkDataDictionaryFromCafChunkData(
    const DataRef& data) {
  // Past this check a dictionary is returned even if no known string is found. It then holds an
  // empty descriptor set and the six numbers, while the three texts are set only when present.
  if (bytes_of(data).empty()) return std::nullopt;
  const SearchInfo info = extractSearchInfoFromData(data);
  kit::Dict tags;
  const std::pair<const char*, const char*> texts[] = {
      {"category", VorelLoopCombinedTagsChunkDataInstrumentTypeKey},
      {"subcategory", VorelLoopCombinedTagsChunkDataInstrumentSubTypeKey},
      {"genre", VorelLoopCombinedTagsChunkDataGenreKey},
  };
  for (const auto& [cafKey, key] : texts) {
    if (const std::string* first = first_part(info, cafKey)) tags.set(key, kit::Value(*first));
  }
  kit::Set descriptors;
  if (const auto it = info.find("descriptors"); it != info.end()) {
    for (const std::string& part : it->second) descriptors.insert(kit::Value(part));
  }
  tags.set(VorelLoopCombinedTagsChunkDataDescriptorsKey, kit::Value(std::move(descriptors)));
  tags.set(VorelLoopCombinedTagsChunkDataMidiRootNoteKey, kit::Value(rootNoteKeyFromCafDict(info)));
  tags.set(VorelLoopCombinedTagsChunkDataKeyType, kit::Value(keyTypeFromCafDict(info)));
  const std::string* beats = first_part(info, "beat count");
  const std::int64_t beatCount = beats ? integer_value(*beats) : 0;
  tags.set(VorelLoopCombinedTagsChunkDataBeatCountKey, kit::Value(beatCount));
  std::int64_t top = 0, bottom = 0;
  // The shortest usable form has three characters, as in "4/4". "6/8" gives 6 and 8, while "4/4/4"
  // splits into three parts and leaves both numbers at 0.
  if (const std::string* sig = first_part(info, "time signature"); sig && sig->size() >= 3) {
    const auto parts = split(*sig, '/');
    if (parts.size() == 2) {
      top = integer_value(parts[0]);
      bottom = integer_value(parts[1]);
    }
  }
  tags.set(VorelLoopCombinedTagsChunkDataSignatureTopKey, kit::Value(top));
  tags.set(VorelLoopCombinedTagsChunkDataSignatureBottomKey, kit::Value(bottom));
  // The strings table has no entry for the file type, so it is derived. "4/4" with a beat count of
  // "8" gives 1; without a beat count or with a top number of 0 it is 2.
  tags.set(VorelLoopCombinedTagsChunkDataFileTypeKey, kit::Value(top != 0 && beatCount > 0 ? 1 : 2));
  return tags;
}

DataRef VorelLoopCombinedTagsChunkDataTypes::cafChunkDataFromCombinedTagsChunkDataDictionary(const kit::Dict& tags) {
  kit::Dict strings;
  const std::int64_t beats = integer_at(tags, VorelLoopCombinedTagsChunkDataBeatCountKey);
  // A count below 1 is left out, and the reader turns the missing string into 0.
  if (beats >= 1) strings.set("beat count", kit::Value(std::to_string(beats)));
  const std::int64_t top = integer_at(tags, VorelLoopCombinedTagsChunkDataSignatureTopKey);
  const std::int64_t bottom = integer_at(tags, VorelLoopCombinedTagsChunkDataSignatureBottomKey);
  // The signature is written for file type 1 alone. A type 2 dictionary with 4/4 therefore reads
  // back with 0 and 0, which again derives type 2.
  if (integer_at(tags, VorelLoopCombinedTagsChunkDataFileTypeKey) == 1 && top >= 1 && bottom >= 1) {
    strings.set("time signature", kit::Value(std::to_string(top) + "/" + std::to_string(bottom)));
  }
  // The range check also guards the index into kNoteNames. Note 48 becomes "C" and 59 "B"; 60 is
  // left out, and so is a missing note, which gives -48. The key type goes with the note: without
  // a key signature it is not written and reads back as 0.
  const std::int64_t note = integer_at(tags, VorelLoopCombinedTagsChunkDataMidiRootNoteKey) - 48;
  if (note >= 0 && note <= 11) {
    strings.set("key signature", kit::Value(kNoteNames[note]));
    strings.set("key type", kit::Value(key_type_text(integer_at(tags, VorelLoopCombinedTagsChunkDataKeyType))));
  }
  const std::pair<const char*, const char*> texts[] = {
      {VorelLoopCombinedTagsChunkDataInstrumentTypeKey, "category"},
      {VorelLoopCombinedTagsChunkDataInstrumentSubTypeKey, "subcategory"},
      {VorelLoopCombinedTagsChunkDataGenreKey, "genre"},
  };
  for (const auto& [key, cafKey] : texts) {
    if (const std::string* t = text_at(tags, key)) strings.set(cafKey, kit::Value(*t));
  }
  if (const kit::Value* d = tags.find(VorelLoopCombinedTagsChunkDataDescriptorsKey); d && d->as_set()) {
    std::string joined;
    // Members are joined in the set's own order, and those that are not texts are skipped.
    for (const kit::Value& member : *d->as_set()) {
      if (!member.as_string()) continue;
      if (!joined.empty()) joined += ',';
      joined += *member.as_string();
    }
    strings.set("descriptors", kit::Value(std::move(joined)));
  }
  return CAFInfoStringsData(strings);
}

DataRef VorelLoopCombinedTagsChunkDataTypes::aifChunkDataFromCombinedTagsChunkDataDictionary(const kit::Dict& tags) {
  BasicTagging b;
  // The payload has a field for each number, so a missing tag is stored as 0 here, where the CAF
  // form leaves its string out.
  b.beatCount = static_cast<std::int32_t>(integer_at(tags, VorelLoopCombinedTagsChunkDataBeatCountKey));
  b.rootNote = static_cast<std::int16_t>(integer_at(tags, VorelLoopCombinedTagsChunkDataMidiRootNoteKey));
  b.keyType = static_cast<std::int16_t>(integer_at(tags, VorelLoopCombinedTagsChunkDataKeyType));
  b.numerator = static_cast<std::int16_t>(integer_at(tags, VorelLoopCombinedTagsChunkDataSignatureTopKey));
  b.denominator = static_cast<std::int16_t>(integer_at(tags, VorelLoopCombinedTagsChunkDataSignatureBottomKey));
  b.fileType = static_cast<std::int16_t>(integer_at(tags, VorelLoopCombinedTagsChunkDataFileTypeKey));
  Categories c;
  // A missing text is stored as an empty one. The AIFF reader drops empty texts, so the key is
  // absent again after a round trip.
  auto text = [&tags](const char* key) {
    const std::string* t = text_at(tags, key);
    return t ? *t : std::string();
  };
  c.category = text(VorelLoopCombinedTagsChunkDataInstrumentTypeKey);
  c.subcategory = text(VorelLoopCombinedTagsChunkDataInstrumentSubTypeKey);
  c.genre = text(VorelLoopCombinedTagsChunkDataGenreKey);
  if (const kit::Value* d = tags.find(VorelLoopCombinedTagsChunkDataDescriptorsKey); d && d->as_set()) {
    for (const kit::Value& member : *d->as_set()) {
      if (member.as_string()) c.descriptors.push_back(*member.as_string());
    }
  }
  return combinedAifChunkDataFrom(make_data(basic_tagging_payload(b)), make_data(category_payload(c)));
}

DataRef VorelLoopCombinedTagsChunkDataTypes::combinedAifChunkDataFrom(const DataRef& basicTagging,
                                                                       const DataRef& categories) {
  // Each payload is optional. With neither, the archive of an empty dictionary still has bytes, so
  // reading it gives an empty tag dictionary and not none.
  kit::Dict d;
  if (!bytes_of(basicTagging).empty()) d.set(VorelLoopCombinedBasicTaggingDataKey, kit::Value(*basicTagging));
  if (!bytes_of(categories).empty()) d.set(VorelLoopCombinedCategoryDataKey, kit::Value(*categories));
  return archived(d);
}

namespace {
DataRef payload_in(const DataRef& combined, const char* key) {
  const auto d = unarchived_dict(combined);
  const kit::Value* v = d ? d->find(key) : nullptr;
  // Copies the bytes, because the decoded dictionary is local and ends with this function.
  return v && v->as_data() ? std::make_shared<const kit::Data>(*v->as_data()) : nullptr;
}
}  // namespace

DataRef VorelLoopCombinedTagsChunkDataTypes::basicTaggingDataFromCombinedAidChunkData(const DataRef& combined) {
  return payload_in(combined, VorelLoopCombinedBasicTaggingDataKey);
}

DataRef VorelLoopCombinedTagsChunkDataTypes::categoryDataFromCombinedAidChunkData(const DataRef& combined) {
  return payload_in(combined, VorelLoopCombinedCategoryDataKey);
}

std::optional<kit::Dict> VorelLoopCombinedTagsChunkDataTypes::combinedTagsChunkDataDictionaryFromAifChunkData(
    const DataRef& data) {
  if (bytes_of(data).empty()) return std::nullopt;
  kit::Dict tags;
  const DataRef basc = basicTaggingDataFromCombinedAidChunkData(data);
  // The two payloads are read independently: if "basc" is missing or unreadable, the six number
  // keys stay unset and the "cate" texts are still returned.
  if (const auto b = read_basic_tagging(bytes_of(basc))) {
    tags.set(VorelLoopCombinedTagsChunkDataBeatCountKey, kit::Value(std::int64_t{b->beatCount}));
    tags.set(VorelLoopCombinedTagsChunkDataMidiRootNoteKey, kit::Value(std::int64_t{b->rootNote}));
    tags.set(VorelLoopCombinedTagsChunkDataKeyType, kit::Value(std::int64_t{b->keyType}));
    tags.set(VorelLoopCombinedTagsChunkDataSignatureTopKey, kit::Value(std::int64_t{b->numerator}));
    tags.set(VorelLoopCombinedTagsChunkDataSignatureBottomKey, kit::Value(std::int64_t{b->denominator}));
    tags.set(VorelLoopCombinedTagsChunkDataFileTypeKey, kit::Value(std::int64_t{b->fileType}));
  }
  const DataRef cate = categoryDataFromCombinedAidChunkData(data);
  if (const auto c = read_categories(bytes_of(cate))) {
    // The pointers refer into `c`, which lives to the end of this block.
    const std::pair<const std::string*, const char*> texts[] = {
        {&c->category, VorelLoopCombinedTagsChunkDataInstrumentTypeKey},
        {&c->subcategory, VorelLoopCombinedTagsChunkDataInstrumentSubTypeKey},
        {&c->genre, VorelLoopCombinedTagsChunkDataGenreKey},
    };
    for (const auto& [text, key] : texts) {
      // One text that is empty or not UTF-8 is left out without affecting the others.
      if (!text->empty() && is_utf8(*text)) tags.set(key, kit::Value(*text));
    }
    kit::Set descriptors;
    for (const std::string& d : c->descriptors) {
      if (is_utf8(d)) descriptors.insert(kit::Value(d));
    }
    // An empty set is not stored here, whereas the CAF reader sets the descriptors key even when
    // there are none. Code that handles both must allow for a missing key.
    if (!descriptors.empty()) tags.set(VorelLoopCombinedTagsChunkDataDescriptorsKey, kit::Value(std::move(descriptors)));
  }
  return tags;
}

void VorelLoopCombinedTagsChunkDataTypes::testMethod() {}

// ---- File information -----------------------------------------------------------------------

std::uint32_t VorelLoopFileInfoChunkDataTypes::fileInfoTypeForKey(std::string_view key) {
  const FileInfoKey* k = file_info_key(key);
  return k ? k->chunk : 0;
}

std::string VorelLoopFileInfoChunkDataTypes::fileInfoKeyForKey(std::string_view key) {
  const FileInfoKey* k = file_info_key(key);
  return k ? k->chunkName : "";
}

namespace {

// The two containers key file information by their own names: the AIFF chunk
// name or the CAF information key.
using ContainerKey = const char* FileInfoKey::*;

// The member pointer selects the column to look up: with chunkName the entry "AUTH" becomes the
// artist key, with cafKey the entry "artist" does. Entries outside the table, such as "album", are
// ignored.
kit::Dict file_info_from_archive(const DataRef& data, ContainerKey container_key) {
  kit::Dict info;
  const auto d = unarchived_dict(data);
  if (!d) return info;
  for (const FileInfoKey* k : kFileInfoKeys) {
    if (const std::string* t = non_empty_text(*d, k->*container_key)) info.set(k->key, kit::Value(*t));
  }
  return info;
}

// The reverse direction. If no text is left, the result is an archive of an empty dictionary, not
// a null reference.
DataRef archived_file_info(const kit::Dict& info, ContainerKey container_key) {
  kit::Dict d;
  for (const FileInfoKey* k : kFileInfoKeys) {
    if (const std::string* t = non_empty_text(info, k->key)) d.set(k->*container_key, kit::Value(*t));
  }
  return archived(d);
}

}  // namespace

kit::Dict VorelLoopFileInfoChunkDataTypes::fileInfoChunkDataDictionaryFromAifChunkData(const DataRef& data) {
  return file_info_from_archive(data, &FileInfoKey::chunkName);
}

kit::Dict VorelLoopFileInfoChunkDataTypes::fileInfoChunkDataDictionaryFromCafChunkData(const DataRef& data) {
  return file_info_from_archive(data, &FileInfoKey::cafKey);
}

DataRef VorelLoopFileInfoChunkDataTypes::aifChunkDataFromFileInfoChunkDataDictionary(const kit::Dict& info) {
  return archived_file_info(info, &FileInfoKey::chunkName);
}

DataRef VorelLoopFileInfoChunkDataTypes::cafChunkDataFromFileInfoChunkDataDictionary(const kit::Dict& info) {
  return archived_file_info(info, &FileInfoKey::cafKey);
}

DataRef VorelLoopFileInfoChunkDataTypes::aifChunkDataPartFromAifChunkData(const DataRef& data, std::string_view key) {
  const FileInfoKey* k = file_info_key(key);
  // Must stay alive until the text has been copied below, since `t` points into it.
  const auto d = unarchived_dict(data);
  if (!k || !d) return nullptr;
  const std::string* t = non_empty_text(*d, k->chunkName);
  if (!t) return nullptr;
  // A comment chunk has a structure of its own, so its text is wrapped; the other three chunks
  // hold the bare characters.
  if (k == &kComments) return commentDataFromAifCommentChunkStrings(*t);
  return make_data({t->begin(), t->end()});
}

std::optional<std::string> VorelLoopFileInfoChunkDataTypes::commentStringFromAifCommentChunkData(const DataRef& data) {
  if (bytes_of(data).empty()) return std::nullopt;
  const auto text = read_comment(bytes_of(data));
  // The encoding is checked on the whole text before trimming, so one bad byte rejects the
  // comment.
  if (!text || !is_utf8(*text)) return std::nullopt;
  return std::string(trim_blanks(*text));
}

DataRef VorelLoopFileInfoChunkDataTypes::commentDataFromAifCommentChunkStrings(std::string_view text) {
  // Only a text without any characters is refused. One made of blanks passes, is stored as a
  // single space and reads back as an empty text.
  if (text.empty()) return nullptr;
  // Trimming first keeps the leading space single however often a comment is read and written:
  // "hi" and "  hi " are both stored as " hi", and the reader returns "hi".
  return make_data(comment_payload(" " + std::string(trim_blanks(text))));
}

kit::Dict VorelLoopFileInfoChunkDataTypes::cafFileInfoPropertyForMergingChunkDataDict(const kit::Dict& fileInfo,
                                                                                     const kit::Dict& infoDictionary) {
  // Starting from a copy keeps entries outside the four keys, such as "album".
  kit::Dict merged = infoDictionary;
  for (const FileInfoKey* k : kFileInfoKeys) {
    const std::string* t = text_at(fileInfo, k->key);
    // A missing text overwrites the present entry with "", so a caller must pass every text it
    // wants to keep. An empty `fileInfo` blanks all four.
    merged.set(k->cafKey, kit::Value(t ? *t : std::string()));
  }
  return merged;
}

}  // namespace kit::loop_chunks
