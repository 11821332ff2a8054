#pragma once
// The tagged binary feature file (".mlbf", magic "mlbf"): named numeric arrays
// ("features"), each stored as a chunk with its own header, and a table of
// contents behind the last chunk.
//
// Layout (little-endian, packed): a 24-byte file identifier at 0; the chunks
// from 24 on (248-byte chunk header, 12-byte data header, the elements); the
// 224-byte file header at headerPos; 44 bytes per table entry behind it.
//
// Every operation opens the file, works and closes it again; the header and
// table it read stay in the object, and so does the chunk header last read or
// written (getChunkDataByNumerator reads the chunk the preceding
// getChunkHeaderByNumerator described). Failures are one "ERROR: ..." line on
// standard output and the answer -1; nothing throws. One thread per object.
//
// Text fields keep the stored form of the format: a text shorter than its
// field loses its last character, a longer one keeps field width - 1. Lookups
// compare with the stored form, so a feature appended as "transition_densities"
// is found as "transition_densitie".
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kit/export.h"

namespace METROBF {

// Element type; only its size is interpreted (see ElementSize).
enum Datatypes : std::int32_t {
  eUInt8 = 0, eInt8 = 1,
  eUInt16 = 2, eInt16 = 3,
  eUInt32 = 4, eInt32 = 5, eFloat32 = 6,
  eUInt64 = 7, eInt64 = 8, eFloat64 = 9, eComplex32 = 10,
  eComplex64 = 11,
};

// 1, 2, 4, 8 or 16 bytes by the table of the format; 0 for 12 and above (and
// for negative values): such a chunk carries no element bytes.
CW_EXPORT int ElementSize(Datatypes datatype);

struct FileIdentifier {
  char magic[4] = {'m', 'l', 'b', 'f'};
  std::uint8_t version[4] = {1, 3, 1, 0};
  std::uint64_t headerPos = 0;
  std::uint64_t fileSize = 0;
};

struct FileHeader {
  char tag[4] = {'h', 'e', 'a', 'd'};
  std::uint64_t headerSize = 0;  // 224 + 44 x numFeatures
  char fileName[200] = {};
  std::uint8_t uniformRows = 1;
  std::uint8_t uniformParam1 = 1;  // every feature has commonParam1
  std::uint32_t commonRows = 0;
  std::uint32_t commonParam1 = 0;
  std::uint16_t numFeatures = 0;
};

struct FeatureEntry {
  std::uint32_t featureId = 0;
  std::uint64_t position = 0;  // of the feature's chunk header
  char name[32] = {};
};

// The record handed to callers: 248 bytes, laid out as in the file.
#pragma pack(push, 1)
struct ChunkHeader {
  char tag[4] = {'c', 'h', 'h', 'e'};
  std::uint64_t headerSize = 248;
  std::uint32_t chunkId = 0;  // 1-based ordinal of the feature
  char name[200] = {};
  std::uint32_t featureId = 0;   // four-character code
  std::uint32_t numRows = 0;     // middle dimension (the readers' element count)
  std::uint32_t numColumns = 0;  // innermost
  std::uint32_t numPlanes = 0;   // outermost
  Datatypes datatype = eFloat32;
  std::uint32_t param1 = 0;
  std::uint32_t param2 = 0;
  float param3 = 0;
};
#pragma pack(pop)
static_assert(sizeof(ChunkHeader) == 248);

struct DataHeader {
  char tag[4] = {'d', 'a', 't', 'a'};
  std::uint64_t dataSize = 0;  // element bytes + 12
};

class CW_EXPORT CMETROBinaryFile {
 public:
  static constexpr std::uint64_t kIdentifierSize = 24;
  static constexpr std::uint64_t kFileHeaderSize = 224;
  static constexpr std::uint64_t kEntrySize = 44;
  static constexpr std::uint64_t kChunkHeaderSize = 248;
  static constexpr std::uint64_t kDataHeaderSize = 12;
  static constexpr std::uint32_t kMaxFeatures = 65535;

  CMETROBinaryFile();
  // Releases the table; an open stream is closed without writing.
  ~CMETROBinaryFile();
  CMETROBinaryFile(const CMETROBinaryFile&) = delete;
  CMETROBinaryFile& operator=(const CMETROBinaryFile&) = delete;

  // Writing.
  // A file with no features (248 bytes); with mustNotExist an existing file is refused.
  int createNewFile(const char* path, unsigned param1, const char* fileName, bool mustNotExist);
  // Adds one feature of numRows x numColumns x numPlanes elements (planes
  // outermost) at the end, creating the file when it is missing. Refused when
  // the file holds 65,535 features already.
  int appendFeature(const char* path, const void* data, unsigned numRows, unsigned numColumns, unsigned numPlanes,
                    unsigned featureId, Datatypes datatype, unsigned param1, unsigned param2, float param3,
                    const char* chunkName, const char* entryName);
  // Replaces the feature at table index `index` by one of the same data size;
  // -1 with the file unchanged for another size or an index past the table.
  int overwriteFeature(const char* path, const void* data, unsigned index, unsigned numRows, unsigned numColumns,
                       unsigned numPlanes, unsigned featureId, Datatypes datatype, unsigned param1,
                       unsigned param2, float param3, const char* chunkName, const char* entryName);

  // Reading.
  // Table indices (ascending) of every entry stored under exactly `name`;
  // empty when none, for a null name or a file that cannot be opened.
  std::vector<std::uint64_t> featureNameToNum(const char* path, const char* name);
  // The chunk header of the feature at `index`, also kept as the current one.
  int getChunkHeaderByNumerator(const char* path, unsigned index, ChunkHeader* header);
  // Allocates `out` with malloc (release with free) and reads the elements,
  // shaped by the current chunk header, each elementSize bytes: all of them
  // (selectionCount 0), or for each plane the rows listed in `selection`
  // (selectionCount > 0); nothing for a negative count. -1 (out untouched) when
  // the index is past the table, a selected row past numRows, or the elements
  // would reach past the end of the file.
  int getChunkDataByNumerator(const char* path, unsigned index, void*& out, int elementSize,
                              const unsigned* selection, long selectionCount);
  FileHeader getFileHeader(const char* path);
  std::vector<FeatureEntry> getFeatureList(const char* path);
  int printFeatureList(const char* path);

  // Lower level (one stream at a time).
  int openFile(const char* path, const char* mode);
  int openExistingFile(const char* path, const char* mode);
  int getHeader();
  int closeFile();
  int setEndOfFile();
  int updateEndOfFile(unsigned long long pos);
  long long getHeaderPos();
  int writeHeaderPosToFileIdentifier(long pos);
  int writeFileSizeToFileIdentifier();
  int updateHeader();
  unsigned long long calcHeaderSize() const;
  // 1 identifier, 2 header and table at the end position, 3 chunk header, 4
  // data header; -2 (and "WEOF") for 2-4 while the end position is 0.
  int writeStruct(unsigned char which, FILE* stream);
  int writeChunkHeader(unsigned long long unused, unsigned featureId, unsigned numRows, unsigned numColumns,
                       unsigned numPlanes, Datatypes datatype, unsigned param1, unsigned param2, float param3,
                       const char* name, int chunkId);
  int appendChunkData(const void* data, Datatypes datatype, long chunkPos, const char* entryName);
  int writeData(const void* data, Datatypes datatype);
  int overwriteChunkData(const void* data, Datatypes datatype, unsigned long long dataHeaderPos);
  int getChunkHeaderByPos(unsigned long long chunkPos);
  int initHeaders();
  static unsigned long long getFileSize(FILE* stream);
  static bool checkIfFileExists(const char* path);
  static int strCpyWithLength(char* dst, const char* src, unsigned length, bool terminate);
  static std::string getFilenameFromPath(const std::string& path);
  static void log(const char* text);
  int getFeatureAsArray(unsigned) { return 0; }
  int getFeatureOverview() { return 0; }
  int deleteChunkByPos(unsigned long long) { return 0; }

  // State, readable for tests and tools.
  const FileIdentifier& identifier() const { return identifier_; }
  const FileHeader& header() const { return header_; }
  const ChunkHeader& currentChunkHeader() const { return chunk_; }
  const std::vector<FeatureEntry>& table() const { return table_; }
  bool isOpen() const { return m_fp != nullptr; }

 private:
  // Element bytes of the current chunk header (dimensions in 64 bits).
  std::uint64_t CurrentElementBytes() const;
  // Opens for a lookup, with the lookups' messages; -1 when a stream is open or the open fails.
  int OpenForLookup(const char* path);
  bool ReadAt(std::uint64_t pos, void* dst, std::size_t size);
  void ReadFilled(std::uint64_t pos, unsigned char* dst, std::size_t size);

  FILE* m_fp = nullptr;
  std::uint64_t end_ = 0;  // where the next chunk goes
  FileIdentifier identifier_;
  FileHeader header_;
  ChunkHeader chunk_;
  DataHeader data_;
  std::vector<FeatureEntry> table_;
};

}  // namespace METROBF
