/*
 * Derives tempo and beat counts for loops, and stores and loads lists of transients. Loading asks
 * GetAudioFileInfo first, then looks for a block in the sibling "mlb" file, the metadata companion
 * and finally the audio file's own 'KDBM' chunk; the first block obtained is used even if it turns
 * out too short. Such a block is a 1024-byte header followed by 36-byte records. Writing goes
 * another way, replacing a UUID-tagged chunk in a 'caff' file and reporting no result.
 */
#include "kit/file_access/loop_info.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "kit/file_access/audio_file_io.h"
#include "kit/file_access/chunk_data.h"
#include "kit/file_access/detail/bytes.h"
#include "kit/file_access/file_util.h"
#include "kit/file_access/fourcc.h"

namespace {

struct FreeBytes {
  void operator()(void* p) const { std::free(p); }
};

// Both written at the head of the chunk and compared when looking for an earlier list. A changed
// byte would leave old lists unrecognised and in place.
constexpr std::uint8_t kTransientUUID[16] = {0x03, 0x52, 0x81, 0x1b, 0x9d, 0x5d, 0x42, 0xe1,
                                             0x88, 0x2d, 0x6a, 0xf6, 0x1a, 0x6b, 0x33, 0x0c};
constexpr std::uint32_t kKDBM = FourCC("KDBM");
constexpr std::size_t kBlockHeader = 1024;
constexpr std::size_t kRecord = 36;
// Stands in wherever the source gives no weight: both weights of parsed transients, and the second
// weight of block records.
constexpr float kDefaultWeight = 0.000001f;

using Block = std::vector<std::uint8_t>;

// Returns a copy, so the chunk's data can be released on either path before the file is closed.
std::optional<Block> ChunkBlock(CAudioFileIO& file) {
  CChunkData chunk;
  if (!file.IsOpen() || file.FindChunk(kKDBM, chunk) != 1 || !chunk.data) {
    chunk.ReleaseData();
    return std::nullopt;
  }
  Block block(chunk.data, chunk.data + chunk.size);
  chunk.ReleaseData();
  return block;
}

}  // namespace

// Beats per minute times 5000, cut to a whole number: 8 beats in 176400 frames at 44100 Hz last 4
// seconds, which is 120 a minute and gives 600000.
long AudioFileInfo::VorelLoopTempo() const {
  if (numFrames <= 0) return 0;
  const double tempo = static_cast<double>(beatCount) * static_cast<double>(sampleRate) * 300000.0 /
                       static_cast<double>(numFrames);
  // Converting a double outside the range of long is undefined, hence the limit just below 2^63.
  return std::isfinite(tempo) && std::fabs(tempo) < 9.2e18 ? static_cast<long>(tempo) : 0;
}

// The payload is complete before the file is opened, so a failed allocation leaves the file
// untouched. It takes 36 bytes plus 12 per position, big-endian: three positions make 72 bytes. A
// count of 0 is valid and replaces the earlier list with an empty one.
void WriteCAFTransientChunk(const CFileRef& file, const long* positions, long count) {
  if (count < 0 || (!positions && count > 0)) return;
  Block payload;
  try {
    payload.assign(static_cast<std::size_t>(count) * 12 + 36, 0);
  } catch (const std::bad_alloc&) {
    return;
  }
  std::memcpy(payload.data(), kTransientUUID, 16);
  cwfiles::detail::put_be16(payload.data() + 20, 1);
  cwfiles::detail::put_be64(payload.data() + 28, static_cast<std::uint64_t>(count));
  for (long k = 0; k < count; ++k) {
    std::uint8_t* entry = payload.data() + 36 + 12 * k;
    cwfiles::detail::put_be16(entry, 1);
    cwfiles::detail::put_be64(entry + 4, static_cast<std::uint64_t>(positions[k]));
  }
  const char* path = file.IsValid() ? file.GetPath() : nullptr;
  if (!path || !file.Exists() || file.IsFolder()) return;
  CAudioFileIO caf(file, kCFileIOReadWrite);
  if (caf.mInfo.fileType != FourCC("caff")) return;
  // Only the earlier transient list goes: the file's other "uuid" chunks
  // (its loop metadata among them) stay.
  std::vector<CAudioFileIO::ChunkLocation> chunks;
  if (caf.ListChunks(chunks) != kCWNoErr) return;
  // Back to front, so that cutting a chunk does not move the ones still to be examined away from
  // their listed offsets.
  for (auto c = chunks.rbegin(); c != chunks.rend(); ++c) {
    std::uint8_t uuid[16];
    if (c->id != FourCC("uuid") || c->size < 16 || caf.CFileIO::Read(uuid, c->payload, 16, nullptr) != kCWNoErr ||
        std::memcmp(uuid, kTransientUUID, 16) != 0) {
      continue;
    }
    // Stops before the new list is added, so it never ends up beside an old one that could not be
    // cut.
    if (caf.CutChunk(*c) != kCWNoErr) return;
  }
  caf.AddChunk(FourCC("uuid"), payload.data(), static_cast<long>(payload.size()), false);
}

// True means at least one transient was loaded. The list is emptied first, so a failure leaves no
// stale entries.
bool LoadTransientsFromFilePath(CTransients* list, const char* path) {
  if (!list) return false;
  list->clear();
  if (!path) return false;
  const CFileRef ref(path, false);
  if (!ref.IsValid() || !ref.Exists()) return false;

  try {
    AudioFileInfo info;
    const OSStatus parsed = GetAudioFileInfo(ref, &info, nullptr, 0, eGetNone);
    // A count larger than the file's size in bytes cannot be real and would cause a huge
    // allocation: 6000 transients claimed by a 5000-byte file are passed over and the block
    // sources tried instead.
    if ((parsed & 0xFFFF) == 0 && info.numTransients > 0 && info.numTransients <= CFileUtilFileSize(ref, false)) {
      std::vector<std::int64_t> positions(static_cast<std::size_t>(info.numTransients), 0);
      AudioFileInfo again;
      if ((GetAudioFileInfo(ref, &again, positions.data(), static_cast<long>(positions.size() * 8), eGetTransients) &
           0xFFFF) == 0) {
        for (const std::int64_t p : positions) list->push_back(CTransient{p, kDefaultWeight, 0, kDefaultWeight});
      }
      // Final even when the second reading failed; the block sources are not consulted then.
      return !list->empty();
    }

    std::optional<Block> block;
    CFileRef mlb(ref);
    mlb.ReplaceExtensionBy("mlb");
    if (mlb.Exists() && !mlb.IsFolder()) {
      if (CFileUtilFileSize(mlb, false) == 0) {
        // block stays unset, so the search goes on to the companion.
        CFileUtilDelete(mlb, nullptr, nullptr, false);
      } else {
        CFileIO file;
        void* bytes = nullptr;
        std::int64_t size = 0;
        const bool read = file.Open(mlb, 0) == kCWNoErr && file.Read(&bytes, &size) == kCWNoErr;
        // Takes ownership before the result is tested, so the memory is freed after a failed read
        // or a throwing copy too.
        const std::unique_ptr<void, FreeBytes> owned(bytes);  // CFileIO::Read's block, from malloc
        if (read && bytes) {
          block = Block(static_cast<std::uint8_t*>(bytes), static_cast<std::uint8_t*>(bytes) + size);
        }
      }
    }
    if (!block) {
      const CFileRef companion = GetMetadataFileRefForAudioFile(ref);
      if (companion.Exists() && !companion.IsFolder()) {
        CAudioFileIO file(companion, 0);
        block = ChunkBlock(file);
      }
    }
    if (!block) {
      CAudioFileIO file(ref, 0);
      if (file.IsChunkBased() || file.mInfo.fileType == FourCC("caff")) block = ChunkBlock(file);
    }
    if (!block || block->size() <= kBlockHeader) return false;
    SwapTransientCallback(block->data(), static_cast<long>(block->size()), 1);
    // An incomplete last record is ignored: 1100 bytes give records at 1024 and 1060 and leave 4
    // bytes over. Offsets such as 1060 are not multiples of 8, hence the memcpy.
    for (std::size_t at = kBlockHeader; at + kRecord <= block->size(); at += kRecord) {
      CTransient t;
      std::memcpy(&t.start, block->data() + at, 8);
      std::memcpy(&t.weight, block->data() + at + 8, 4);
      t.secondWeight = kDefaultWeight;
      list->push_back(t);
    }
  } catch (const std::bad_alloc&) {
    list->clear();
    return false;
  }
  return !list->empty();
}

// Returns 0 when no estimate applies. Otherwise 8 × beats is doubled or halved until the tempo
// fits: 4 beats over 176400 frames at 44100 Hz start at 32 and 480 a minute, halve to 8 and 120,
// and return 16.
float CalculateBeatCountForFile(const AudioFileInfo* info, int beats, int) {
  // Fewer than one beat would double for ever.
  if (!info || beats < 1 || info->beatCount > 0 || info->isOneShot) return 0;
  const std::int64_t rate = info->sampleRate, frames = info->numFrames;
  // Accepts lengths from four beats at 140 a minute (75600 frames at 44100 Hz) up to one minute.
  if (rate < 1 || frames < 1 || frames < rate * 240 / 140 || frames > rate * 60) return 0;
  std::int64_t count = 8 * std::int64_t{beats};
  double tempo = static_cast<double>(count) * static_cast<double>(rate) * 60.0 / static_cast<double>(frames);
  while (tempo < 70) {
    count *= 2;
    tempo *= 2;
  }
  // The limits are more than a factor of two apart, so halving from above 140.5 stays above 70 and
  // the two loops cannot undo each other.
  while (tempo > 140.5) {
    count /= 2;
    tempo /= 2;
  }
  return static_cast<float>(2 * count);
}
