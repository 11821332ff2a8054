/*
 * Stores numeric feature arrays in one little-endian container file and reads them back. The file
 * starts with an identifier that holds the position of the header; chunks follow, and the header
 * with its feature table comes last. An append writes its chunk over the old header, which is held
 * in memory meanwhile, and closeFile() writes header and table again behind it and updates the
 * identifier. The stream, end_, header_, table_ and chunk_ carry this state between methods, so
 * the writing helpers depend on the position and chunk description their caller prepared.
 */
#include "kit/result_model/metro_binary_file.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>

// Elements go to and from the file as the machine holds them.
static_assert(std::endian::native == std::endian::little, "the feature file format is little-endian");

namespace METROBF {
namespace {

// Little-endian field encoding: records are packed, so each is written and
// read field by field rather than as a C struct.
class Bytes {
 public:
  // The number of bytes written is the size of the argument's type, so passing another integer
  // type changes the record layout.
  template <class T>
  Bytes& put(T value) {
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    data_.insert(data_.end(), raw, raw + sizeof(T));
    return *this;
  }
  Bytes& put(const char* field, std::size_t size) {
    data_.insert(data_.end(), field, field + size);
    return *this;
  }
  bool write(FILE* fp) const { return std::fwrite(data_.data(), 1, data_.size(), fp) == data_.size(); }

 private:
  std::vector<unsigned char> data_;
};

// Reads fields from a raw record in sequence without checking bounds, so the caller supplies a
// buffer as large as the fields it takes. Copying the bytes avoids any alignment requirement on
// the buffer.
class Fields {
 public:
  explicit Fields(const unsigned char* data) : data_(data) {}
  // By value: members of the packed chunk header cannot bind a reference.
  template <class T>
  T take() {
    T value;
    std::memcpy(&value, data_ + at_, sizeof(T));
    at_ += sizeof(T);
    return value;
  }
  template <class T>
  void get(T& value) {
    value = take<T>();
  }
  void get(char* field, std::size_t size) {
    std::memcpy(field, data_ + at_, size);
    at_ += size;
  }

 private:
  const unsigned char* data_;
  std::size_t at_ = 0;
};

// The format's text rule: n characters in a field of w bytes keep
// min(n, w) - 1 of them and a terminator.
void StoreText(char* field, std::size_t width, const char* text) {
  // In a field of 16 bytes, "abc" is stored as "ab" and a text of 20 characters as its first 15.
  // The field is cleared first, so null or empty text gives zeros and two stored names can be
  // compared over their whole width.
  std::memset(field, 0, width);
  if (text == nullptr) return;
  const std::size_t n = std::strlen(text);
  const std::size_t keep = std::min(n, width);
  if (keep > 0) std::memcpy(field, text, keep - 1);
}

// The stored text of a field (up to its terminator or its width).
std::string FieldText(const char* field, std::size_t width) {
  // Bounded by the width because text read from a file need not hold a terminator.
  return std::string(field, strnlen(field, width));
}

void EncodeHeader(Bytes& b, const FileHeader& h) {
  b.put(h.tag, 4).put(h.headerSize).put(h.fileName, sizeof h.fileName).put(h.uniformRows).put(h.uniformParam1);
  b.put(h.commonRows).put(h.commonParam1).put(h.numFeatures);
}

void EncodeEntry(Bytes& b, const FeatureEntry& e) { b.put(e.featureId).put(e.position).put(e.name, sizeof e.name); }

// getChunkHeaderByPos() reads these fields back in the same order, starting after the tag, so both
// have to change together; EncodeHeader() and getHeader() form such a pair too.
void EncodeChunkHeader(Bytes& b, const ChunkHeader& c) {
  b.put(c.tag, 4).put(c.headerSize).put(c.chunkId).put(c.name, sizeof c.name).put(c.featureId).put(c.numRows);
  b.put(c.numColumns).put(c.numPlanes).put(static_cast<std::int32_t>(c.datatype)).put(c.param1).put(c.param2);
  b.put(c.param3);
}

bool Seek(FILE* fp, std::uint64_t pos) {
  // fseek() takes a long, so a larger position is refused before the cast could change it.
  if (pos > static_cast<std::uint64_t>(std::numeric_limits<long>::max())) return false;
  return std::fseek(fp, static_cast<long>(pos), SEEK_SET) == 0;
}

// Product of the three dimensions and an element size, or max for an overflow.
std::uint64_t ElementBytes(std::uint64_t rows, std::uint64_t columns, std::uint64_t planes, std::uint64_t size) {
  std::uint64_t total = 1;
  for (std::uint64_t f : {rows, columns, planes, size}) {
    // Dividing the maximum finds an overflow before it happens, and a zero factor skips the test
    // to avoid dividing by zero. The loop stops at the first overflow, so the maximum can come
    // back even when a later factor is 0.
    if (f != 0 && total > std::numeric_limits<std::uint64_t>::max() / f) return std::numeric_limits<std::uint64_t>::max();
    total *= f;
  }
  return total;
}

}  // namespace

int ElementSize(Datatypes datatype) {
  // Switches on the number because a datatype read from a file can hold any 32-bit value; an
  // unlisted one gets size 0.
  switch (static_cast<std::int32_t>(datatype)) {
    case 0: case 1: return 1;
    case 2: case 3: return 2;
    case 4: case 5: case 6: return 4;
    case 7: case 8: case 9: case 10: return 8;
    case 11: return 16;
    default: return 0;
  }
}

CMETROBinaryFile::CMETROBinaryFile() { initHeaders(); }

// Only releases the stream; header, table and identifier reach the file through closeFile().
CMETROBinaryFile::~CMETROBinaryFile() {
  if (m_fp != nullptr) std::fclose(m_fp);
}

void CMETROBinaryFile::log(const char* text) { std::cout << text << '\n' << std::flush; }

int CMETROBinaryFile::initHeaders() {
  identifier_ = FileIdentifier();
  header_ = FileHeader();
  table_.clear();
  chunk_ = ChunkHeader();
  chunk_.headerSize = 0;
  chunk_.datatype = eFloat32;
  data_ = DataHeader();
  return 0;
}

unsigned long long CMETROBinaryFile::getFileSize(FILE* stream) {
  const long here = std::ftell(stream);
  std::fseek(stream, 0, SEEK_END);
  const long size = std::ftell(stream);
  std::fseek(stream, here, SEEK_SET);
  return size < 0 ? 0 : static_cast<unsigned long long>(size);
}

bool CMETROBinaryFile::checkIfFileExists(const char* path) {
  FILE* fp = std::fopen(path, "r");
  if (fp == nullptr) return false;
  std::fclose(fp);
  return true;
}

// The text "abcdef" with a length of 8 becomes "abcde"; 12 characters with the same length keep 7,
// or 6 with terminate set. Unlike StoreText() it does not clear the rest of the buffer, and src
// must not be null unless length is 0.
int CMETROBinaryFile::strCpyWithLength(char* dst, const char* src, unsigned length, bool terminate) {
  if (length == 0) return 0;
  const std::size_t n = std::strlen(src);
  std::size_t keep;
  if (n < length) {
    keep = n == 0 ? 0 : n - 1;
  } else {
    keep = terminate ? (length >= 2 ? length - 2 : 0) : length - 1;
  }
  std::memcpy(dst, src, keep);
  dst[keep] = '\0';
  return 0;
}

std::string CMETROBinaryFile::getFilenameFromPath(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int CMETROBinaryFile::openFile(const char* path, const char* mode) {
  if (m_fp != nullptr) {
    log("ERROR: openFile() m_fp != NULL");
    return -1;
  }
  m_fp = std::fopen(path, mode);
  if (m_fp == nullptr) {
    log("ERROR: openFile() m_fp == NULL");
    return -1;
  }
  return 0;
}

// Succeeds only for a full read and leaves the stream right after it, which getHeader() uses to
// read on from the tag.
bool CMETROBinaryFile::ReadAt(std::uint64_t pos, void* dst, std::size_t size) {
  return Seek(m_fp, pos) && std::fread(dst, 1, size, m_fp) == size;
}

void CMETROBinaryFile::ReadFilled(std::uint64_t pos, unsigned char* dst, std::size_t size) {
  const std::size_t got = Seek(m_fp, pos) ? std::fread(dst, 1, size, m_fp) : 0;
  std::memset(dst + got, 0, size - got);  // a failed read leaves zeros, never stale memory
}

// Accepts a file by its first four bytes, then loads the header and sets end_ to the header's
// position, the place where a new chunk goes.
int CMETROBinaryFile::openExistingFile(const char* path, const char* mode) {
  if (openFile(path, mode) != 0) {
    log("ERROR: openExistingFile() openFile");
    return -1;
  }
  char magic[4] = {};
  if (!ReadAt(0, magic, 4) || std::memcmp(magic, "mlbf", 4) != 0) {
    log("ERROR: Wrong Filetype");
    // Closed here: a kept stream would make every later call on this object fail.
    std::fclose(m_fp);
    m_fp = nullptr;
    return -1;
  }
  Seek(m_fp, 0);
  getHeader();
  const long long pos = getHeaderPos();
  end_ = pos < 0 ? 0 : static_cast<std::uint64_t>(pos);
  return 0;
}

long long CMETROBinaryFile::getHeaderPos() {
  if (m_fp == nullptr) {
    log("ERROR: getHeaderPos() m_fp == NULL");
    return -1;
  }
  std::uint64_t pos = 0;
  if (!ReadAt(8, &pos, sizeof pos)) return 0;
  identifier_.headerPos = pos;
  // Clamped so that a huge stored value cannot turn negative and look like the error result.
  return static_cast<long long>(std::min<std::uint64_t>(pos, std::numeric_limits<long long>::max()));
}

int CMETROBinaryFile::setEndOfFile() {
  if (m_fp == nullptr) {
    log("ERROR: setEndOfFile() m_fp == NULL");
    return -1;
  }
  end_ = static_cast<std::uint64_t>(getHeaderPos());
  return 0;
}

int CMETROBinaryFile::updateEndOfFile(unsigned long long pos) {
  end_ = pos;
  return 0;
}

int CMETROBinaryFile::getHeader() {
  if (m_fp == nullptr) {
    log("ERROR: getHeader() m_fp == NULL");
    return -1;
  }
  std::uint64_t pos = 0;
  unsigned char raw[kFileHeaderSize];
  if (!ReadAt(8, &pos, sizeof pos) || !ReadAt(pos, raw, 4) || std::memcmp(raw, "head", 4) != 0) {
    log("ERROR: getHeader() id != HEAD_ID");
    return -1;
  }
  // Bytes missing at the end of the file become zeros, so their fields decode as 0 instead of
  // whatever the buffer held.
  const std::size_t got = std::fread(raw + 4, 1, kFileHeaderSize - 4, m_fp);
  std::memset(raw + 4 + got, 0, kFileHeaderSize - 4 - got);
  Fields f(raw);
  FileHeader h;
  f.get(h.tag, 4);
  f.get(h.headerSize);
  f.get(h.fileName, sizeof h.fileName);
  f.get(h.uniformRows);
  f.get(h.uniformParam1);
  f.get(h.commonRows);
  f.get(h.commonParam1);
  f.get(h.numFeatures);
  header_ = h;
  table_.clear();
  // A table cut short by the end of the file ends there.
  for (std::uint32_t i = 0; i < header_.numFeatures; ++i) {
    // The table can therefore be shorter than numFeatures, which is why lookups test their index
    // against table_.size().
    unsigned char entry[kEntrySize];
    if (std::fread(entry, 1, sizeof entry, m_fp) != sizeof entry) break;
    Fields e(entry);
    FeatureEntry fe;
    e.get(fe.featureId);
    e.get(fe.position);
    e.get(fe.name, sizeof fe.name);
    table_.push_back(fe);
  }
  return 0;
}

unsigned long long CMETROBinaryFile::calcHeaderSize() const {
  return kFileHeaderSize + kEntrySize * header_.numFeatures;
}

int CMETROBinaryFile::updateHeader() {
  header_.headerSize = calcHeaderSize();
  return 0;
}

int CMETROBinaryFile::writeHeaderPosToFileIdentifier(long pos) {
  if (m_fp != nullptr && Seek(m_fp, 8)) {
    const auto value = static_cast<std::uint64_t>(pos);
    std::fwrite(&value, 1, sizeof value, m_fp);
  }
  return 0;
}

int CMETROBinaryFile::writeFileSizeToFileIdentifier() {
  if (m_fp == nullptr) {
    log("ERROR: writeFileSizeToIdentifier() m_fp == NULL");
    return -1;
  }
  std::fflush(m_fp);
  // Measured after the header is written so that the size covers it. The field at offset 16 lies
  // inside the identifier, so storing the value does not change the size again.
  const std::uint64_t size = getFileSize(m_fp);
  identifier_.fileSize = size;
  if (Seek(m_fp, 16)) std::fwrite(&size, 1, sizeof size, m_fp);
  return 0;
}

int CMETROBinaryFile::writeStruct(unsigned char which, FILE* stream) {
  if (which >= 2 && which <= 4 && end_ == 0) {
    log("WEOF");
    return -2;
  }
  Bytes b;
  switch (which) {
    case 1:
      b.put(identifier_.magic, 4).put(reinterpret_cast<const char*>(identifier_.version), 4);
      b.put(identifier_.headerPos).put(identifier_.fileSize);
      break;
    case 2:
      // Only the header seeks for itself; the other kinds are written at the current position,
      // which the caller has to set.
      if (!Seek(stream, end_)) return 0;
      EncodeHeader(b, header_);
      for (const FeatureEntry& e : table_) EncodeEntry(b, e);
      break;
    case 3:
      EncodeChunkHeader(b, chunk_);
      break;
    case 4:
      b.put(data_.tag, 4).put(data_.dataSize);
      break;
    default:
      return 0;
  }
  b.write(stream);
  return 0;
}

int CMETROBinaryFile::closeFile() {
  if (m_fp == nullptr) return 0;
  // The order matters: the header's size goes into the header record, the identifier is then
  // pointed at that record, and the file size is measured last, when the header and table are in
  // place.
  Seek(m_fp, end_);
  updateHeader();
  writeStruct(2, m_fp);
  writeHeaderPosToFileIdentifier(static_cast<long>(end_));
  identifier_.headerPos = end_;
  if (writeFileSizeToFileIdentifier() != 0) {
    log("ERROR: closeFiel() writeFileSizeToIdentifier");
    return -1;
  }
  const int closed = std::fclose(m_fp);
  // fclose() ends the stream's life even when it fails, so the pointer is cleared before the
  // result is examined.
  m_fp = nullptr;
  if (closed != 0) {
    log("ERROR: closeFile() fclose");
    return -1;
  }
  return 0;
}

int CMETROBinaryFile::createNewFile(const char* path, unsigned param1, const char* fileName, bool mustNotExist) {
  if (m_fp != nullptr) {
    log("ERROR: createNewFile() m_fp != NULL");
    return -1;
  }
  initHeaders();
  identifier_.headerPos = kIdentifierSize;
  identifier_.fileSize = 0;
  StoreText(header_.fileName, sizeof header_.fileName, fileName);
  header_.uniformRows = 1;
  header_.uniformParam1 = 1;
  header_.commonRows = 0;
  header_.commonParam1 = param1;
  header_.numFeatures = 0;
  header_.headerSize = kFileHeaderSize;
  // Has to be tested before the open below, since mode "wb" empties an existing file.
  if (checkIfFileExists(path) && mustNotExist) {
    log("ERROR: createNewFIle() !checkIfFileExists");
    return -1;
  }
  if (openFile(path, "wb") != 0) {
    log("ERROR: createNewFile() openFile");
    return -1;
  }
  writeStruct(1, m_fp);
  // closeFile() puts the empty header here; with end_ still 0, writeStruct() would refuse to write
  // it.
  end_ = kIdentifierSize;
  return closeFile();
}

// The caller has already placed the stream; the first argument is not used. chunk_ is refilled
// here and later decides how many bytes writeData() writes.
int CMETROBinaryFile::writeChunkHeader(unsigned long long, unsigned featureId, unsigned numRows,
                                       unsigned numColumns, unsigned numPlanes, Datatypes datatype,
                                       unsigned param1, unsigned param2, float param3, const char* name,
                                       int chunkId) {
  chunk_ = ChunkHeader();
  // Ids are one-based: with 3 features stored, -1 gives id 4, and overwriteFeature() passes index
  // + 1 to keep this numbering.
  chunk_.chunkId = chunkId == -1 ? static_cast<std::uint16_t>(header_.numFeatures + 1)
                                 : static_cast<std::uint32_t>(chunkId);
  StoreText(chunk_.name, sizeof chunk_.name, name);
  chunk_.featureId = featureId;
  chunk_.numRows = numRows;
  chunk_.numColumns = numColumns;
  chunk_.numPlanes = numPlanes;
  chunk_.datatype = datatype;
  chunk_.param1 = param1;
  chunk_.param2 = param2;
  chunk_.param3 = param3;
  // commonParam1 holds a shared value only while the flag is 1; the first chunk that differs
  // clears both.
  if (header_.uniformParam1 == 1 && param1 != header_.commonParam1) {
    header_.uniformParam1 = 0;
    header_.commonParam1 = 0;
  }
  // Nothing stores a row count into commonRows, so the first feature with rows
  // clears the flag; nothing reads the pair.
  if (header_.uniformRows == 1 && numRows != header_.commonRows &&
      !(header_.numFeatures == 1 && header_.commonRows == 0)) {
    header_.uniformRows = 0;
    header_.commonRows = 0;
  }
  if (writeStruct(3, m_fp) == 0 && m_fp != nullptr) end_ = static_cast<std::uint64_t>(std::ftell(m_fp));
  return 0;
}

std::uint64_t CMETROBinaryFile::CurrentElementBytes() const {
  return ElementBytes(chunk_.numRows, chunk_.numColumns, chunk_.numPlanes,
                      static_cast<std::uint64_t>(ElementSize(chunk_.datatype)));
}

// The length comes from chunk_, not from the datatype argument, so the buffer must hold that much:
// 100 rows, 12 columns, 1 plane and 4-byte elements make 4800 bytes.
int CMETROBinaryFile::writeData(const void* data, Datatypes) {
  const std::uint64_t bytes = CurrentElementBytes();
  if (bytes > 0 && data != nullptr) std::fwrite(data, 1, bytes, m_fp);
  return 0;
}

int CMETROBinaryFile::appendChunkData(const void* data, Datatypes datatype, long chunkPos, const char* entryName) {
  Seek(m_fp, end_);
  data_.dataSize = CurrentElementBytes() + kDataHeaderSize;
  if (entryName != nullptr && *entryName != '\0') {
    FeatureEntry probe;
    // The name goes through StoreText() first because the table holds shortened, zero-filled
    // names. A match only prints a warning; the entry is still added, so names can repeat.
    StoreText(probe.name, sizeof probe.name, entryName);
    for (const FeatureEntry& e : table_) {
      if (std::memcmp(e.name, probe.name, sizeof probe.name) == 0) {
        log("WARNING: Feature Name already exists!");
        break;
      }
    }
  }
  writeStruct(4, m_fp);
  header_.numFeatures = static_cast<std::uint16_t>(header_.numFeatures + 1);
  FeatureEntry entry;
  entry.featureId = chunk_.featureId;
  entry.position = static_cast<std::uint64_t>(chunkPos);
  StoreText(entry.name, sizeof entry.name, entryName);
  table_.push_back(entry);
  writeData(data, datatype);
  end_ = static_cast<std::uint64_t>(std::ftell(m_fp));
  return 0;
}

int CMETROBinaryFile::appendFeature(const char* path, const void* data, unsigned numRows, unsigned numColumns,
                                    unsigned numPlanes, unsigned featureId, Datatypes datatype, unsigned param1,
                                    unsigned param2, float param3, const char* chunkName, const char* entryName) {
  if (!checkIfFileExists(path) && createNewFile(path, param1, "NoFilenameSet", true) < 0) {
    log("ERROR: appendFeature() createNewFile");
    return -1;
  }
  // Mode "r+b" keeps the existing chunks and allows writing at a chosen position.
  if (openExistingFile(path, "r+b") != 0) {
    log("ERROR: appendFeature() openExistingFile");
    return -1;
  }
  if (header_.numFeatures >= kMaxFeatures) {
    // The count is 16 bits wide: one more would wrap it and lose the table.
    log("ERROR: appendFeature() too many features");
    // Closes the stream directly, as closeFile() would write to the file.
    std::fclose(m_fp);
    m_fp = nullptr;
    return -1;
  }
  end_ = identifier_.headerPos;
  Seek(m_fp, end_);
  // Kept apart because writeChunkHeader() moves end_, while the table needs the start of the
  // chunk. The chunk replaces the old header, which from here until closeFile() exists only in
  // header_ and table_.
  const std::uint64_t chunkPos = end_;
  writeChunkHeader(0, featureId, numRows, numColumns, numPlanes, datatype, param1, param2, param3, chunkName, -1);
  appendChunkData(data, datatype, static_cast<long>(chunkPos), entryName);
  return closeFile();
}

int CMETROBinaryFile::overwriteChunkData(const void* data, Datatypes datatype, unsigned long long dataHeaderPos) {
  std::uint64_t stored = 0;
  // chunk_ must already describe the new data. The size field follows the 4-byte tag of the data
  // header and counts that header too.
  if (!ReadAt(dataHeaderPos + 4, &stored, sizeof stored) || stored != CurrentElementBytes() + kDataHeaderSize) {
    log("ERROR: overwriteChunkData() new chunk size is not equal");
    return -1;
  }
  // A stream open for reading and writing needs a reposition between a read and a write; this one
  // also skips the data header.
  Seek(m_fp, dataHeaderPos + kDataHeaderSize);
  return writeData(data, datatype);
}

// Replaces a chunk in place, which works only when its byte count stays the same: 10 rows of 4
// columns may become 20 rows of 2. The size is tested before the first write, so a mismatch leaves
// the file as it was.
int CMETROBinaryFile::overwriteFeature(const char* path, const void* data, unsigned index, unsigned numRows,
                                       unsigned numColumns, unsigned numPlanes, unsigned featureId,
                                       Datatypes datatype, unsigned param1, unsigned param2, float param3,
                                       const char* chunkName, const char* entryName) {
  if (openExistingFile(path, "r+b") != 0) {
    log("ERROR: overwriteFeature() openExistingFile");
    return -1;
  }
  const auto fail = [this](const char* message) {
    log(message);
    std::fclose(m_fp);
    m_fp = nullptr;
    return -1;
  };
  if (index >= table_.size()) return fail("ERROR: overwriteFeature() index out of range");
  const std::uint64_t chunkPos = table_[index].position;
  std::uint64_t stored = 0;
  const std::uint64_t wanted =
      ElementBytes(numRows, numColumns, numPlanes, static_cast<std::uint64_t>(ElementSize(datatype))) +
      kDataHeaderSize;
  if (!ReadAt(chunkPos + kChunkHeaderSize + 4, &stored, sizeof stored) || stored != wanted)
    return fail("ERROR: overwriteChunkData() new chunk size is not equal");
  // The header and table go back where they were.
  const std::uint64_t headerPos = identifier_.headerPos;
  Seek(m_fp, chunkPos);
  writeChunkHeader(0, featureId, numRows, numColumns, numPlanes, datatype, param1, param2, param3, chunkName,
                   static_cast<int>(index + 1));
  overwriteChunkData(data, datatype, chunkPos + kChunkHeaderSize);
  StoreText(table_[index].name, sizeof table_[index].name, entryName);
  // writeChunkHeader() left end_ inside this chunk; without the reset closeFile() would write the
  // header over the data.
  end_ = headerPos;
  return closeFile();
}

int CMETROBinaryFile::getChunkHeaderByPos(unsigned long long chunkPos) {
  // Leaves out the 4-byte tag. What cannot be read stays zero, so the fields set below keep
  // nothing from the chunk read before.
  unsigned char raw[kChunkHeaderSize - 4] = {};
  if (Seek(m_fp, chunkPos + 4)) {
    const std::size_t got = std::fread(raw, 1, sizeof raw, m_fp);
    std::memset(raw + got, 0, sizeof raw - got);
  }
  Fields f(raw);
  chunk_.headerSize = f.take<std::uint64_t>();
  chunk_.chunkId = f.take<std::uint32_t>();
  f.get(chunk_.name, sizeof chunk_.name);
  chunk_.featureId = f.take<std::uint32_t>();
  chunk_.numRows = f.take<std::uint32_t>();
  chunk_.numColumns = f.take<std::uint32_t>();
  chunk_.numPlanes = f.take<std::uint32_t>();
  chunk_.datatype = static_cast<Datatypes>(f.take<std::int32_t>());
  chunk_.param1 = f.take<std::uint32_t>();
  chunk_.param2 = f.take<std::uint32_t>();
  chunk_.param3 = f.take<float>();
  return 0;
}

std::vector<std::uint64_t> CMETROBinaryFile::featureNameToNum(const char* path, const char* name) {
  if (m_fp != nullptr) log("ERROR: getChunkByNumerator() m_fp != NULL");
  if (openExistingFile(path, "rb") != 0) log("ERROR: getChunkByNumerator() openFile");
  std::vector<std::uint64_t> found;
  if (name != nullptr) {
    // The given name is compared with the stored, shortened text: an entry added as "tempo"
    // matches "temp". The results are zero-based table indices, the numbers the ByNumerator
    // lookups take, and repeated names give several.
    const std::size_t n = std::strlen(name);
    for (std::size_t i = 0; i < table_.size(); ++i) {
      const std::string stored = FieldText(table_[i].name, sizeof table_[i].name);
      if (stored.size() == n && std::memcmp(stored.data(), name, n) == 0) found.push_back(i);
    }
  }
  closeFile();
  return found;
}

int CMETROBinaryFile::OpenForLookup(const char* path) {
  if (m_fp != nullptr) {
    log("ERROR: getChunkByNumerator() m_fp != NULL");
    return -1;
  }
  if (openExistingFile(path, "rb") != 0) {
    log("ERROR: getChunkByNumerator() openFile");
    return -1;
  }
  return 0;
}

int CMETROBinaryFile::getChunkHeaderByNumerator(const char* path, unsigned index, ChunkHeader* header) {
  if (OpenForLookup(path) != 0) return -1;
  if (index >= table_.size()) {
    log("ERROR: getChunkByNumerator() index out of range");
    closeFile();
    return -1;
  }
  getChunkHeaderByPos(table_[index].position);
  // A call with a null header still serves a purpose: it leaves the dimensions in chunk_ for
  // getChunkDataByNumerator().
  if (header != nullptr) *header = chunk_;
  closeFile();
  return 0;
}

// Takes rows, columns and planes from chunk_ and does not load them, so
// getChunkHeaderByNumerator() must have run for the same index. A selection count of 0 reads all
// rows, a positive one copies the listed rows in the order given, and a negative one returns 0
// without setting out.
int CMETROBinaryFile::getChunkDataByNumerator(const char* path, unsigned index, void*& out, int elementSize,
                                              const unsigned* selection, long selectionCount) {
  if (OpenForLookup(path) != 0) return -1;
  const auto fail = [this](const char* message) {
    log(message);
    closeFile();
    return -1;
  };
  if (index >= table_.size()) return fail("ERROR: getChunkByNumerator() index out of range");
  if (selectionCount < 0) {
    closeFile();
    return 0;
  }
  if (elementSize < 0) return fail("ERROR: getChunkDataByNumerator() element size below 0");
  const std::uint64_t first = table_[index].position + kChunkHeaderSize + kDataHeaderSize;
  const std::uint64_t fileSize = getFileSize(m_fp);
  const std::uint64_t available = first < fileSize ? fileSize - first : 0;
  const std::uint64_t size = static_cast<std::uint64_t>(elementSize);
  const std::uint64_t rows = selectionCount == 0 ? chunk_.numRows : static_cast<std::uint64_t>(selectionCount);
  const std::uint64_t bytes = ElementBytes(rows, chunk_.numColumns, chunk_.numPlanes, size);
  // Sizes are taken as stored: never allocate for data the file cannot hold.
  if (bytes > available || (selectionCount > 0 && ElementBytes(chunk_.numRows, chunk_.numColumns,
                                                               chunk_.numPlanes, size) > available))
    return fail("ERROR: getChunkDataByNumerator() chunk reaches past the end of the file");
  for (long s = 0; s < selectionCount; ++s)
    if (selection == nullptr || selection[s] >= chunk_.numRows)
      return fail("ERROR: getChunkDataByNumerator() selected row out of range");
  // One byte is requested for an empty result so that out is still a valid pointer. The caller
  // owns the buffer and releases it with free().
  auto* buffer = static_cast<unsigned char*>(std::malloc(bytes == 0 ? 1 : bytes));
  if (buffer == nullptr) return fail("ERROR: getChunkDataByNumerator() out of memory");
  if (selectionCount == 0) {
    if (bytes > 0) ReadFilled(first, buffer, bytes);
  } else if (bytes > 0) {  // rows of no bytes leave nothing to read, however many planes
    const std::uint64_t rowBytes = size * chunk_.numColumns;
    for (std::uint64_t p = 0; p < chunk_.numPlanes; ++p) {
      for (long s = 0; s < selectionCount; ++s) {
        // Rows are stored plane by plane. With 10 rows of 3 four-byte columns, row 2 of plane 1
        // starts 12 * (1 * 10 + 2) = 144 bytes into the data; as the second of 2 selected rows it
        // goes to (1 * 2 + 1) * 12 = 36 in the buffer.
        const std::uint64_t from = first + rowBytes * (p * chunk_.numRows + selection[s]);
        const std::uint64_t to = (p * static_cast<std::uint64_t>(selectionCount) + static_cast<std::uint64_t>(s)) * rowBytes;
        ReadFilled(from, buffer + to, rowBytes);
      }
    }
  }
  out = buffer;
  closeFile();
  return 0;
}

FileHeader CMETROBinaryFile::getFileHeader(const char* path) {
  if (openExistingFile(path, "rb") != 0) log("ERROR: getFileHeader() openFile");
  closeFile();
  return header_;
}

std::vector<FeatureEntry> CMETROBinaryFile::getFeatureList(const char* path) {
  if (openExistingFile(path, "rb") != 0) log("ERROR: getFeatureList() openFile");
  // An entry's place in this list is the index that the lookups and overwriteFeature() expect.
  closeFile();
  return table_;
}

int CMETROBinaryFile::printFeatureList(const char* path) {
  if (OpenForLookup(path) != 0) return -1;
  getHeader();
  std::cout << "\n\nFeature List for: " << path << "\n\n";
  for (std::size_t i = 0; i < table_.size(); ++i) {
    const FeatureEntry& e = table_[i];
    std::cout << i << "\tID: \t";
    // The id is shown as four characters, lowest byte first: 0x64636261 prints abcd.
    for (int k = 0; k < 4; ++k) std::cout << static_cast<char>((e.featureId >> (8 * k)) & 0xff);
    std::cout << "\tPos: \t" << e.position << (e.position < 1000000 ? "\t" : "") << "\tName: \t"
              << FieldText(e.name, sizeof e.name) << '\n';
  }
  std::cout << std::flush;
  closeFile();
  return 0;
}

}  // namespace METROBF
