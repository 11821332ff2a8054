// libFuzzer target: arbitrary bytes as a memory-backed file through
// GetAudioFileInfo. The first two bytes pick the output kind, the flags and the
// output buffer's size; the buffer is allocated to exactly that size so that
// any write past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kit/file_access/audio_file_info.h"
#include "kit/platform/log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    kit::log::set_threshold(kit::log::Level::off);
    return true;
  }();
  (void)quiet;
  if (size < 2) return 0;
  const auto type = static_cast<eGetDataType>(data[0] % 22);
  const unsigned flags = (data[0] & 0x80) ? kAudioFileInfoKeepBeatCount : 0;
  const std::size_t buffer_size = static_cast<std::size_t>(data[1]) * 8;
  data += 2;
  size -= 2;

  auto block = std::make_shared<CWMem>();
  block->Enter();
  if (!block->AllocInit(static_cast<std::int64_t>(size))) return 0;
  if (size) std::memcpy(block->mData, data, size);
  CFileIO file;
  file.SetCache(block);
  if (file.Open(CFileRef(), kCFileIOMemoryBacked | kCFileIOReadWrite) != kCWNoErr) return 0;

  AudioFileInfo info;
  if (type == eGetChannelAllocation) {
    ChannelAllocation allocation;
    GetAudioFileInfo(&file, flags, &info, &allocation, 0, type);
    return 0;
  }
  std::unique_ptr<std::uint8_t[]> buffer(buffer_size ? new std::uint8_t[buffer_size] : nullptr);
  GetAudioFileInfo(&file, flags, &info, buffer.get(), static_cast<long>(buffer_size), type);
  return 0;
}
