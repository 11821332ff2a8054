// libFuzzer target: data chunk operations on arbitrary bytes as a writable
// memory-backed audio file. The first four bytes are operations, each a
// finding (into a record or with offsets and payload), an adding (payload
// size from the byte, optionally replacing) or a removal, of an identifier
// from a table; the top bit adds a float read. The rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kit/file_access/audio_file_io.h"
#include "kit/file_access/fourcc.h"
#include "kit/platform/log.h"

namespace {

constexpr std::uint32_t kIds[16] = {FourCC("ResU"), FourCC("data"), FourCC("free"), FourCC("uuid"),
                                    FourCC("JUNK"), FourCC("ds64"), FourCC("fmt "), FourCC("SSND"),
                                    FourCC("COMM"), FourCC("desc"), FourCC("kuki"), FourCC("pakt"),
                                    FourCC("trns"), FourCC("KDWV"), FourCC("LIST"), 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    kit::log::set_threshold(kit::log::Level::off);
    return true;
  }();
  (void)quiet;
  if (size < 4) return 0;
  std::uint8_t ops[4];
  std::memcpy(ops, data, 4);
  data += 4;
  size -= 4;

  auto block = std::make_shared<CWMem>();
  block->Enter();
  if (!block->AllocInit(static_cast<std::int64_t>(size))) return 0;
  if (size) std::memcpy(block->mData, data, size);
  CAudioFileIO file;
  file.SetCache(block);
  if (file.Open(CFileRef(), kCFileIOMemoryBacked | kCFileIOReadWrite) != kCWNoErr) return 0;

  for (const std::uint8_t op : ops) {
    const std::uint32_t id = kIds[(op >> 2) & 15];
    switch (op & 3) {
      case 0: {
        CChunkData chunk;
        file.FindChunk(id, chunk);
        chunk.ReleaseData();
        break;
      }
      case 1: {
        char* payload = nullptr;
        long found = 0;
        long long offset = 0, next = 0;
        file.FindChunk(id, &payload, &found, &offset, &next);
        delete[] payload;
        break;
      }
      case 2: {
        // The payload is allocated to its size, so any read past it is caught.
        const std::size_t n = static_cast<std::size_t>(op >> 2) * 7;
        std::vector<char> payload(n, static_cast<char>(op));
        file.AddChunk(id, payload.data(), static_cast<long>(n), (op & 0x40) != 0);
        break;
      }
      default:
        file.RemoveChunk(id);
        break;
    }
    // The caller sizes the read's buffer by the channel count: keep it sane.
    if ((op & 0x80) && file.mInfo.numChannels >= 1 && file.mInfo.numChannels <= 64) {
      std::vector<float> floats(static_cast<std::size_t>(file.mInfo.numChannels) * 64);
      file.Read(floats.data(), 0, 64L);
    }
  }
  return 0;
}
