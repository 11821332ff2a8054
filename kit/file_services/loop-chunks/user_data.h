#pragma once
// Loop user-data access: the only code of the loop-chunk layer that touches a
// file. VorelLoopUserDataUtils reads, writes and removes chunks by identifier
// and handles file information (AIFF text chunks, the CAF information
// dictionary); VorelLoopUUIDUserDataUtils does the same for CAF "uuid" chunks
// selected by their 16-byte UUID.
//
// Which item is read or replaced: a chunk is read only when exactly one item
// of its identifier exists; writing replaces item 0; removing removes every
// item, the last first. A "uuid" item matches a UUID when its body is longer
// than 16 bytes and begins with it; writing removes the matches and adds the
// new item after every other "uuid" item.
//
// Stateless; no operation raises or passes on a platform status: results are
// data or none, and booleans. A null file handle gives none or false.
#include <cstdint>
#include <vector>

#include "kit/export.h"
#include "kit/file_services/loop-chunks/chunk_ids.h"
#include "kit/file_services/loop-chunks/payloads.h"
#include "kit/file_services/loop-chunks/user_data_file.h"

namespace kit::loop_chunks {

class CW_EXPORT VorelLoopUserDataReadWriting {
 public:
  virtual ~VorelLoopUserDataReadWriting();
  virtual DataRef readUserData(ChunkID id, LoopAudioFileID file) const = 0;
  virtual bool writeUserData(ChunkID id, LoopAudioFileID file, const DataRef& data) const = 0;
  virtual bool removeUserData(ChunkID id, LoopAudioFileID file) const = 0;
  virtual DataRef readAifFileInfo(LoopAudioFileID file) const = 0;
  virtual DataRef readCafFileInfo(LoopAudioFileID file) const = 0;
  virtual bool writeAifFileInfo(LoopAudioFileID file, const DataRef& data) const = 0;
  virtual bool writeCafFileInfo(LoopAudioFileID file, const DataRef& data) const = 0;
  virtual bool removeCafFileInfo(LoopAudioFileID file) const = 0;
};

class CW_EXPORT VorelLoopUUIDUserDataReadWriting {
 public:
  virtual ~VorelLoopUUIDUserDataReadWriting();
  virtual DataRef readUUIDUserData(CafUUID uuid, LoopAudioFileID file) const = 0;
  virtual bool writeUUIDUserData(const DataRef& payload, CafUUID uuid, LoopAudioFileID file) const = 0;
  virtual bool removeUUIDUserData(CafUUID uuid, LoopAudioFileID file) const = 0;
};

class CW_EXPORT VorelLoopUserDataUtils final : public VorelLoopUserDataReadWriting {
 public:
  // The body of the one item of `id`; none for no item, two or more, or a
  // failure.
  DataRef readUserData(ChunkID id, LoopAudioFileID file) const override;
  // Item 0 of `id` becomes `data`; empty data succeeds without touching the file.
  bool writeUserData(ChunkID id, LoopAudioFileID file, const DataRef& data) const override;
  // Every item of `id`, the last first; the last removal's success, true for none.
  bool removeUserData(ChunkID id, LoopAudioFileID file) const override;
  // AIFF file-info chunk data of "AUTH", "NAME", "(c) " and "COMT"; none when
  // no text was found.
  DataRef readAifFileInfo(LoopAudioFileID file) const override;
  // CAF file-info chunk data: the archive of the whole information dictionary.
  DataRef readCafFileInfo(LoopAudioFileID file) const override;
  // Stores the chunks the data has a text for (artist, copyright, comments,
  // title); true when every store made succeeded.
  bool writeAifFileInfo(LoopAudioFileID file, const DataRef& data) const override;
  // Merges the four texts into the information dictionary; true without
  // touching the file when there is no dictionary or it is not writable.
  bool writeCafFileInfo(LoopAudioFileID file, const DataRef& data) const override;
  // The four texts become empty; every other entry stays.
  bool removeCafFileInfo(LoopAudioFileID file) const override;
};

class CW_EXPORT VorelLoopUUIDUserDataUtils final : public VorelLoopUUIDUserDataReadWriting {
 public:
  // The payload (body after the UUID) of the first matching item, or none.
  DataRef readUUIDUserData(CafUUID uuid, LoopAudioFileID file) const override;
  // False for an empty payload or a null UUID, without touching the file.
  bool writeUUIDUserData(const DataRef& payload, CafUUID uuid, LoopAudioFileID file) const override;
  // Every matching item, the highest index first, stopping at a failure.
  bool removeUUIDUserData(CafUUID uuid, LoopAudioFileID file) const override;
  // Indices of the matching "uuid" items, ascending.
  std::vector<std::uint32_t> uuidUserDataIndices(CafUUID uuid, LoopAudioFileID file) const;
};

}  // namespace kit::loop_chunks
