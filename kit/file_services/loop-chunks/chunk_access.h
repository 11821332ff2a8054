#pragma once
// Readers, writers and removers: a reader moves a chunk's content from an
// open loop file into the chunk's payload object, a writer moves it from the
// payload object into the file, a remover deletes it from the file. One family
// per container and way of storing: generic (one chunk per kind, by
// identifier or UUID), combined tagging (AIFF "basc" and "cate" behind one
// chunk object) and file information (AIFF text chunks, the CAF information
// dictionary). All file access goes through the user-data utilities, whose
// results are not passed on.
//
// Each is made per call with make(file), which gives none without a file,
// used once and dropped; it keeps nothing but the handle and never closes it.
// The base classes do nothing.
#include <memory>

#include "kit/export.h"
#include "kit/file_services/loop-chunks/user_data_file.h"

namespace kit::loop_chunks {

class VorelLoopBaseChunk;

class CW_EXPORT ChunkReading {
 public:
  virtual ~ChunkReading();
  virtual void readChunk(VorelLoopBaseChunk& chunk) = 0;
};
class CW_EXPORT ChunkWriting {
 public:
  virtual ~ChunkWriting();
  virtual void writeChunk(VorelLoopBaseChunk& chunk) = 0;
};
class CW_EXPORT ChunkRemoving {
 public:
  virtual ~ChunkRemoving();
  virtual void removeChunk(VorelLoopBaseChunk& chunk) = 0;
};

// Bases holding the file handle; `make<T>` is their initializer.
template <class Interface>
class ChunkAccessBase : public Interface {
 public:
  template <class T>
  static std::unique_ptr<Interface> make(LoopAudioFileID file) {
    return file ? std::unique_ptr<Interface>(new T(file)) : nullptr;
  }
  explicit ChunkAccessBase(LoopAudioFileID file) : audioFileID_(file) {}
  LoopAudioFileID audioFileID() const { return audioFileID_; }

 private:
  LoopAudioFileID audioFileID_;
};

class CW_EXPORT ChunkReader : public ChunkAccessBase<ChunkReading> {
 public:
  using ChunkAccessBase::ChunkAccessBase;
  void readChunk(VorelLoopBaseChunk& chunk) override;
};
class CW_EXPORT ChunkWriter : public ChunkAccessBase<ChunkWriting> {
 public:
  using ChunkAccessBase::ChunkAccessBase;
  void writeChunk(VorelLoopBaseChunk& chunk) override;
};
class CW_EXPORT ChunkRemover : public ChunkAccessBase<ChunkRemoving> {
 public:
  using ChunkAccessBase::ChunkAccessBase;
  void removeChunk(VorelLoopBaseChunk& chunk) override;
};

// Readers: what they find goes to the payload object as data of their
// container; when nothing is found the payload object stays as it was.

// A UUID chunk by its UUID, any other by its CAF identifier.
class CW_EXPORT GenericCafChunkReader final : public ChunkReader {
 public:
  using ChunkReader::ChunkReader;
  void readChunk(VorelLoopBaseChunk& chunk) override;
};
// By the AIFF identifier.
class CW_EXPORT GenericAifChunkReader final : public ChunkReader {
 public:
  using ChunkReader::ChunkReader;
  void readChunk(VorelLoopBaseChunk& chunk) override;
};
// "basc" and "cate" (either may be missing), joined as combined AIFF tag data.
class CW_EXPORT CombinedTaggingAifChunkReader final : public ChunkReader {
 public:
  using ChunkReader::ChunkReader;
  void readChunk(VorelLoopBaseChunk& chunk) override;
};
class CW_EXPORT FileInfoCafChunkReader final : public ChunkReader {
 public:
  using ChunkReader::ChunkReader;
  void readChunk(VorelLoopBaseChunk& chunk) override;
};
class CW_EXPORT FileInfoAifChunkReader final : public ChunkReader {
 public:
  using ChunkReader::ChunkReader;
  void readChunk(VorelLoopBaseChunk& chunk) override;
};

// Writers: each asks the payload object for its container's data and does
// nothing without it.

// A UUID chunk with a UUID by that UUID (without one: nothing), any other by
// its CAF identifier.
class CW_EXPORT GenericCafChunkWriter final : public ChunkWriter {
 public:
  using ChunkWriter::ChunkWriter;
  void writeChunk(VorelLoopBaseChunk& chunk) override;
};
class CW_EXPORT GenericAifChunkWriter final : public ChunkWriter {
 public:
  using ChunkWriter::ChunkWriter;
  void writeChunk(VorelLoopBaseChunk& chunk) override;
};
// The "basc" payload, then the "cate" payload; a missing one is skipped.
class CW_EXPORT CombinedTaggingAifChunkWriter final : public ChunkWriter {
 public:
  using ChunkWriter::ChunkWriter;
  void writeChunk(VorelLoopBaseChunk& chunk) override;
};
class CW_EXPORT FileInfoAifChunkWriter final : public ChunkWriter {
 public:
  using ChunkWriter::ChunkWriter;
  void writeChunk(VorelLoopBaseChunk& chunk) override;
};
class CW_EXPORT FileInfoCafChunkWriter final : public ChunkWriter {
 public:
  using ChunkWriter::ChunkWriter;
  void writeChunk(VorelLoopBaseChunk& chunk) override;
};

// Removers.

// A UUID chunk by its UUID (without one: nothing), any other by its CAF identifier.
class CW_EXPORT GenericCafChunkRemover final : public ChunkRemover {
 public:
  using ChunkRemover::ChunkRemover;
  void removeChunk(VorelLoopBaseChunk& chunk) override;
};
class CW_EXPORT GenericAifChunkRemover final : public ChunkRemover {
 public:
  using ChunkRemover::ChunkRemover;
  void removeChunk(VorelLoopBaseChunk& chunk) override;
};
// "basc", then "cate".
class CW_EXPORT CombinedTaggingAifChunkRemover final : public ChunkRemover {
 public:
  using ChunkRemover::ChunkRemover;
  void removeChunk(VorelLoopBaseChunk& chunk) override;
};
// "AUTH", "COMT", "(c) " and "NAME", in this order.
class CW_EXPORT FileInfoAifChunkRemover final : public ChunkRemover {
 public:
  using ChunkRemover::ChunkRemover;
  void removeChunk(VorelLoopBaseChunk& chunk) override;
};
// The four file-information entries become empty texts.
class CW_EXPORT FileInfoCafChunkRemover final : public ChunkRemover {
 public:
  using ChunkRemover::ChunkRemover;
  void removeChunk(VorelLoopBaseChunk& chunk) override;
};

}  // namespace kit::loop_chunks
