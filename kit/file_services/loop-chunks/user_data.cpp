/*
 * Reads, writes and removes loop metadata in an open audio file, where an item is addressed by
 * chunk ID and index. VorelLoopUserDataUtils finds items by chunk ID, while
 * VorelLoopUUIDUserDataUtils keeps them all under the ID "uuid" and tells them apart by the 16
 * UUID bytes in front of each payload. File info takes two routes: AIFF texts are separate chunks,
 * CAF texts go through the file's information dictionary. Both are handed back as one archived
 * dictionary. Failures come back as null, false or an empty list.
 */
#include "kit/file_services/loop-chunks/user_data.h"

#include <climits>
#include <new>
#include <optional>
#include <string_view>

#include "kit/file_access/fourcc.h"
#include "kit/file_services/loop-chunks/dictionaries.h"
#include "kit/core/keyed_archive.h"

namespace kit::loop_chunks {
namespace {

constexpr ChunkID kUUID = FourCC("uuid");

// The body of one item; none when its size or bytes cannot be read.
DataRef item_body(LoopAudioFileID file, ChunkID id, std::uint32_t index) {
  std::uint32_t size = 0;
  // The size must be asked first to allocate the buffer. The second call receives it by pointer
  // and may change it, so the body is then resized to the final value.
  if (file->get_user_data_size(id, index, &size) != kCWNoErr) return nullptr;
  // The size comes from the file and may be more than memory allows; a failed allocation then
  // counts as an unreadable item.
  try {
    std::vector<std::uint8_t> body(size);
    if (file->get_user_data(id, index, &size, body.data()) != kCWNoErr) return nullptr;
    body.resize(size);
    return make_data(std::move(body));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool matches(const DataRef& body, CafUUID uuid) {
  // The body must be longer than 16 bytes, which keeps the comparison inside the buffer and means
  // that an item holding just a UUID never matches. A 17-byte body is the smallest match, with one
  // payload byte.
  return body && body->bytes.size() > 16 && VorelLoopChunkIDHelper::cafUUIDIsEqualTo(body->bytes.data(), uuid);
}

DataRef archived(const kit::Dict& dict) {
  auto bytes = CWNSKeyedArchiver::archivedDataWithRootObject_cw(kit::Value(dict), true, nullptr);
  return bytes ? std::make_shared<const kit::Data>(std::move(*bytes)) : nullptr;
}

struct InfoDictionary {
  kit::Dict entries;
  bool writable = false;
};

// The file's information dictionary; none when it cannot be read or is empty.
std::optional<InfoDictionary> read_info(LoopAudioFileID file) {
  std::uint32_t size = 0, writable = 0;
  if (file->get_property_info(kit::pal::kAudioFilePropertyInfoDictionary, &size, &writable) != kCWNoErr || size == 0) {
    return std::nullopt;
  }
  kit::Dict raw;
  if (file->get_info_dictionary(raw) != kCWNoErr) return std::nullopt;
  InfoDictionary info;
  for (const auto& [key, value] : raw) {
    // Entries without a value are dropped before the emptiness check, so a dictionary made up of
    // nothing else counts as none.
    if (!value.is_none()) info.entries.set(key, value);
  }
  if (info.entries.empty()) return std::nullopt;
  info.writable = writable != 0;
  return info;
}

bool write_info(LoopAudioFileID file, const kit::Dict& fileInfo) {
  const auto info = read_info(file);
  // A missing, empty or read-only dictionary counts as success with nothing written; false means
  // that setting the merged dictionary failed.
  if (!info || !info->writable) return true;
  const kit::Dict merged =
      VorelLoopFileInfoChunkDataTypes::cafFileInfoPropertyForMergingChunkDataDict(fileInfo, info->entries);
  return file->set_info_dictionary(merged) == kCWNoErr;
}

// File-info keys in the order the AIFF reader and writer visit them.
constexpr const char* kReadOrder[] = {VorelLoopFileInfoChunkDataArtistKey, VorelLoopFileInfoChunkDataTitleKey,
                                      VorelLoopFileInfoChunkDataCopyrightKey, VorelLoopFileInfoChunkDataCommentsKey};
constexpr const char* kWriteOrder[] = {VorelLoopFileInfoChunkDataArtistKey, VorelLoopFileInfoChunkDataCopyrightKey,
                                       VorelLoopFileInfoChunkDataCommentsKey, VorelLoopFileInfoChunkDataTitleKey};

}  // namespace

VorelLoopUserDataReadWriting::~VorelLoopUserDataReadWriting() = default;
VorelLoopUUIDUserDataReadWriting::~VorelLoopUUIDUserDataReadWriting() = default;

DataRef VorelLoopUserDataUtils::readUserData(ChunkID id, LoopAudioFileID file) const {
  std::uint32_t count = 0;
  // Exactly one item is required: with two or more of the same ID the result is none, not the
  // first of them.
  if (!file || file->count_user_data(id, &count) != kCWNoErr || count != 1) return nullptr;
  return item_body(file, id, 0);
}

bool VorelLoopUserDataUtils::writeUserData(ChunkID id, LoopAudioFileID file, const DataRef& data) const {
  // Nothing to write is a success, even with a null file, since this check comes first.
  if (bytes_of(data).empty()) return true;
  // The platform passes sizes as 32-bit values.
  if (!file || data->bytes.size() > UINT32_MAX) return false;
  return file->set_user_data(id, 0, static_cast<std::uint32_t>(data->bytes.size()), data->bytes.data()) == kCWNoErr;
}

bool VorelLoopUserDataUtils::removeUserData(ChunkID id, LoopAudioFileID file) const {
  std::uint32_t count = 0;
  if (!file || file->count_user_data(id, &count) != kCWNoErr) return false;
  bool removed = true;
  // Runs from the highest index down, so a removal does not shift the items still to be visited: a
  // count of 3 gives 2, 1, 0. With a count of 0 the loop is skipped and the result is true.
  for (std::uint32_t index = count; index-- > 0;) removed = file->remove_user_data(id, index) == kCWNoErr;
  return removed;
}

DataRef VorelLoopUserDataUtils::readAifFileInfo(LoopAudioFileID file) const {
  if (!file) return nullptr;
  kit::Dict texts;
  for (const char* key : kReadOrder) {
    const DataRef body = readUserData(VorelLoopFileInfoChunkDataTypes::fileInfoTypeForKey(key), file);
    if (!body) continue;
    std::optional<std::string> text;
    // Comments are wrapped in a "COMT" payload and need parsing; the other chunks are the bare
    // text, left out when it is not valid UTF-8.
    if (std::string_view(key) == VorelLoopFileInfoChunkDataCommentsKey) {
      text = VorelLoopFileInfoChunkDataTypes::commentStringFromAifCommentChunkData(body);
    } else if (is_utf8(bytes_of(body))) {
      text = std::string(bytes_of(body));
    }
    if (text) texts.set(VorelLoopFileInfoChunkDataTypes::fileInfoKeyForKey(key), kit::Value(*text));
  }
  return texts.empty() ? nullptr : archived(texts);
}

DataRef VorelLoopUserDataUtils::readCafFileInfo(LoopAudioFileID file) const {
  if (!file) return nullptr;
  const auto info = read_info(file);
  return info ? archived(info->entries) : nullptr;
}

bool VorelLoopUserDataUtils::writeAifFileInfo(LoopAudioFileID file, const DataRef& data) const {
  if (!file) return false;
  bool stored = true;
  for (const char* key : kWriteOrder) {
    const DataRef part = VorelLoopFileInfoChunkDataTypes::aifChunkDataPartFromAifChunkData(data, key);
    // A key without a part is skipped, and a failed write does not keep the remaining keys from
    // being tried.
    if (part && !writeUserData(VorelLoopFileInfoChunkDataTypes::fileInfoTypeForKey(key), file, part)) stored = false;
  }
  return stored;
}

bool VorelLoopUserDataUtils::writeCafFileInfo(LoopAudioFileID file, const DataRef& data) const {
  if (!file) return false;
  return write_info(file, VorelLoopFileInfoChunkDataTypes::fileInfoChunkDataDictionaryFromCafChunkData(data));
}

bool VorelLoopUserDataUtils::removeCafFileInfo(LoopAudioFileID file) const {
  if (!file) return false;
  kit::Dict blank;
  for (const char* key : kWriteOrder) blank.set(key, kit::Value(""));
  // Goes through the same merge as a write, so a file without a writable dictionary reports
  // success here too.
  return write_info(file, blank);
}

std::vector<std::uint32_t> VorelLoopUUIDUserDataUtils::uuidUserDataIndices(CafUUID uuid, LoopAudioFileID file) const {
  std::vector<std::uint32_t> indices;
  std::uint32_t count = 0;
  if (!file || file->count_user_data(kUUID, &count) != kCWNoErr) return indices;
  for (std::uint32_t index = 0; index < count; ++index) {
    // Indices are collected in ascending order, which removeUUIDUserData relies on when it walks
    // them backwards. Unreadable items are passed over.
    if (matches(item_body(file, kUUID, index), uuid)) indices.push_back(index);
  }
  return indices;
}

DataRef VorelLoopUUIDUserDataUtils::readUUIDUserData(CafUUID uuid, LoopAudioFileID file) const {
  std::uint32_t count = 0;
  if (!file || file->count_user_data(kUUID, &count) != kCWNoErr) return nullptr;
  for (std::uint32_t index = 0; index < count; ++index) {
    const DataRef body = item_body(file, kUUID, index);
    // The first match wins and loses its UUID: a 20-byte item gives a 4-byte payload.
    if (matches(body, uuid)) return make_data({body->bytes.begin() + 16, body->bytes.end()});
  }
  return nullptr;
}

bool VorelLoopUUIDUserDataUtils::removeUUIDUserData(CafUUID uuid, LoopAudioFileID file) const {
  if (!file) return false;
  const auto indices = uuidUserDataIndices(uuid, file);
  bool removed = true;
  // Highest index first, so the remaining indices stay valid. The loop stops at the first failure,
  // and no match at all is a success.
  for (auto it = indices.rbegin(); it != indices.rend() && removed; ++it) {
    removed = file->remove_user_data(kUUID, *it) == kCWNoErr;
  }
  return removed;
}

bool VorelLoopUUIDUserDataUtils::writeUUIDUserData(const DataRef& payload, CafUUID uuid, LoopAudioFileID file) const {
  // Unlike writeUserData, an empty payload is refused here; matches would not find an item with
  // nothing after its UUID.
  if (bytes_of(payload).empty() || !uuid || !file) return false;
  if (!removeUUIDUserData(uuid, file)) return false;
  std::uint32_t count = 0;
  // The count must be taken after the removal, because it serves as the index of the new item.
  // With three items of which one matched, two remain and the new one goes to index 2.
  if (file->count_user_data(kUUID, &count) != kCWNoErr) return false;
  std::vector<std::uint8_t> body(uuid, uuid + 16);
  body.insert(body.end(), payload->bytes.begin(), payload->bytes.end());
  // The limit applies to the whole body, including the 16 UUID bytes, since that is the size
  // passed on as 32 bits.
  if (body.size() > UINT32_MAX) return false;
  return file->set_user_data(kUUID, count, static_cast<std::uint32_t>(body.size()), body.data()) == kCWNoErr;
}

}  // namespace kit::loop_chunks
