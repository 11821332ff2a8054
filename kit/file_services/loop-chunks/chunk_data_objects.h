#pragma once
// Payload objects: each loop chunk owns one, which holds the chunk's content
// in memory and converts it to and from the bytes of each container ("AIFF"
// and "caff"; no other type is served, AIFC included).
//
// setChunkData hands an object the bytes read from a file with the file's
// type; chunkDataForAudioFileType asks it for the bytes to write. Each read
// replaces the previous content completely, so a chunk read from one file can
// be written to a file of the other container. One thread at a time per
// object.
#include <cstdint>
#include <optional>
#include <vector>

#include "kit/export.h"
#include "kit/file_services/loop-chunks/payloads.h"
#include "kit/platform/value.h"

namespace kit::loop_chunks {

inline constexpr std::uint32_t kLoopFileTypeAIFF = 0x41494646;  // "AIFF"
inline constexpr std::uint32_t kLoopFileTypeCAF = 0x63616666;   // "caff"

class CW_EXPORT VorelLoopChunkDataProtocol {
 public:
  virtual ~VorelLoopChunkDataProtocol();
  // "AIFF" reads AIFF data, "caff" CAF data; any other type does nothing.
  virtual void setChunkData(const DataRef& data, std::uint32_t audioFileType) = 0;
  // The AIFF or CAF representation; none for any other type.
  virtual DataRef chunkDataForAudioFileType(std::uint32_t audioFileType) const = 0;
  virtual bool isEmpty() const = 0;
};

class CW_EXPORT VorelLoopChunkDataReadingWriting {
 public:
  virtual ~VorelLoopChunkDataReadingWriting();
  virtual void readFromCafData(const DataRef& data) = 0;
  virtual void readFromAIFData(const DataRef& data) = 0;
  virtual DataRef aifDataRepresentation() const = 0;
  virtual DataRef cafDataRepresentation() const = 0;
};

// The base: dispatches on the type; always empty, represents nothing and
// reads nothing.
class CW_EXPORT VorelLoopChunkData : public VorelLoopChunkDataProtocol, public VorelLoopChunkDataReadingWriting {
 public:
  void setChunkData(const DataRef& data, std::uint32_t audioFileType) override;
  DataRef chunkDataForAudioFileType(std::uint32_t audioFileType) const override;
  bool isEmpty() const override;
  void readFromCafData(const DataRef& data) override;
  void readFromAIFData(const DataRef& data) override;
  DataRef aifDataRepresentation() const override;
  DataRef cafDataRepresentation() const override;
};

// Opaque bytes: both reads keep the given object itself, both representations
// return it. Empty only without an object (zero bytes are content).
class CW_EXPORT VorelLoopGenericChunkData : public VorelLoopChunkData {
 public:
  bool isEmpty() const override;
  void readFromCafData(const DataRef& data) override;
  void readFromAIFData(const DataRef& data) override;
  DataRef aifDataRepresentation() const override;
  DataRef cafDataRepresentation() const override;
  const DataRef& chunkData() const { return chunkData_; }

 private:
  DataRef chunkData_;
};

// One transient: type and frame position (absent counts as 0 when written).
struct VorelLoopTransient {
  std::optional<std::int64_t> transientType;
  std::optional<std::int64_t> frame;
};

// The transient list. Writing AIFF stamps the creation time of the moment.
class CW_EXPORT VorelLoopTransientChunkData : public VorelLoopChunkData {
 public:
  bool isEmpty() const override;
  void readFromCafData(const DataRef& data) override;
  void readFromAIFData(const DataRef& data) override;
  DataRef aifDataRepresentation() const override;
  DataRef cafDataRepresentation() const override;

  std::optional<std::int64_t> version;
  std::optional<std::int64_t> transientDetectionPercentage;
  std::optional<std::int64_t> forceDivisionValue;
  std::vector<VorelLoopTransient> transients;

 private:
  void take(const Transients& t);
  Transients fields() const;
};

// The tag dictionary; empty when there is none or it has no key. Reads take
// combined AIFF tag data or a CAF strings table.
class CW_EXPORT VorelLoopCombinedTagsChunkData : public VorelLoopGenericChunkData {
 public:
  bool isEmpty() const override;
  void readFromCafData(const DataRef& data) override;
  void readFromAIFData(const DataRef& data) override;
  DataRef aifDataRepresentation() const override;
  DataRef cafDataRepresentation() const override;

  std::optional<kit::Dict> dataDictionary;
};

// The file-info dictionary; empty when there is none or it has no key. Reads
// take AIFF or CAF file-info chunk data.
class CW_EXPORT VorelLoopFileInfoChunkData : public VorelLoopChunkData {
 public:
  bool isEmpty() const override;
  void readFromCafData(const DataRef& data) override;
  void readFromAIFData(const DataRef& data) override;
  DataRef aifDataRepresentation() const override;
  DataRef cafDataRepresentation() const override;

  std::optional<kit::Dict> dataDictionary;
};

}  // namespace kit::loop_chunks
