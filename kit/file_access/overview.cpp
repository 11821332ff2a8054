/*
 * Builds a small waveform picture of an audio file, a signed minimum and maximum byte per 256
 * frames behind an 8-byte header of frame count and date, and stores it or reads it back. Add
 * fills exact pairs, AddRough estimates beyond them, and Finalize trims the block and hands it
 * over. The writer tries a chunk inside the audio file first, then a cache file and a sidecar; the
 * reader compares the stored frame count with the one asked for. In memory the header is in host
 * order, while AIFF chunks, cache files and sidecars hold it big-endian.
 */
#include "kit/file_access/overview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "kit/file_access/audio_file_io.h"
#include "kit/file_access/detail/bytes.h"
#include "kit/file_access/file_util.h"
#include "kit/file_access/fourcc.h"
#include "kit/platform/prefs.h"

namespace {

constexpr int kFramesPerPair = 256;

// A stored integer sample of `bytes` reduced to the overview's 8 bits.
inline int Reduce(const unsigned char* p, int bytes, bool big) {
  std::int32_t v = 0;
  switch (bytes) {
    case 1: v = static_cast<signed char>(p[0]); return v;
    case 2: v = big ? static_cast<std::int16_t>(p[0] << 8 | p[1]) : static_cast<std::int16_t>(p[1] << 8 | p[0]);
            // Adding half a step before dividing rounds, and the clamp below catches the top end:
            // 32767 gives 32895 / 256 = 128, stored as 127. The lowest value, -32768, gives -127.
            v = (v + 128) / 256;
            break;
    default: {
      // Only the top byte is sign-extended; the two lower bytes are added unsigned. This branch
      // reads three bytes, so callers must not come here with any other width.
      const std::int32_t top = static_cast<signed char>(big ? p[0] : p[2]);
      v = big ? (top << 16 | p[1] << 8 | p[2]) : (top << 16 | p[1] << 8 | p[0]);
      v = (v + 32768) / 65536;
      break;
    }
  }
  return std::clamp(v, -127, 127);
}

}  // namespace

MDOverview::MDOverview(CWMem* block) : mBlock(block) {}

std::int64_t MDOverview::Pairs() const { return mBlock && mBlock->mSize > 8 ? (mBlock->mSize - 8) / 2 : 0; }

// Pairs outside the block are dropped here, which lets Add call it with whatever index it has
// reached. Pair 3 occupies bytes 14 and 15.
void MDOverview::Store(std::int64_t pair) {
  if (pair < 0 || pair >= Pairs()) return;
  mBlock->mData[8 + 2 * pair] = static_cast<char>(mMin);
  mBlock->mData[9 + 2 * pair] = static_cast<char>(mMax);
}

void MDOverview::SetHeaderFrames(std::int64_t frames) {
  if (!mBlock || mBlock->mSize < 8) return;
  const auto value = static_cast<std::int32_t>(std::min<std::int64_t>(frames, INT32_MAX));
  std::memcpy(mBlock->mData, &value, 4);
}

void MDOverview::Add(const char* samples, long start, long frames, int channels, int bytesPerSample, int swap) {
  if (!mBlock || !samples || frames < 1 || start < 0 || channels < 1) return;
  // 4-byte integers have no reduction; float files take the float form.
  if (bytesPerSample < 1 || bytesPerSample > 3) return;
  if (start / kFramesPerPair >= Pairs()) return;
  // A call that continues at mCovered carries on with the half-filled pair. Any other start drops
  // the running values and realigns: frame 300 lies 44 frames into pair 1, so 212 frames remain in
  // it.
  if (start != mCovered) {
    mMin = mMax = 0;
    mLeft = kFramesPerPair - static_cast<std::int32_t>(start % kFramesPerPair);
    mPair = start / kFramesPerPair;
  }
  mCovered = std::max<std::int64_t>(mCovered, std::int64_t{start} + frames);
  const auto* p = reinterpret_cast<const unsigned char*>(samples);
  const bool big = swap != 0;
  const std::size_t frameBytes = static_cast<std::size_t>(bytesPerSample) * static_cast<std::size_t>(channels);
  for (long i = 0; i < frames; ++i, p += frameBytes) {
    // Stereo splits the pair by channel: the first channel's peak magnitude becomes the maximum
    // and the second's, negated, the minimum. Other channel counts share one minimum and maximum
    // across all channels.
    if (channels == 2) {
      mMax = std::max(mMax, std::abs(Reduce(p, bytesPerSample, big)));
      mMin = std::min(mMin, -std::abs(Reduce(p + bytesPerSample, bytesPerSample, big)));
    } else {
      for (int c = 0; c < channels; ++c) {
        const int v = Reduce(p + static_cast<std::size_t>(c) * bytesPerSample, bytesPerSample, big);
        if (v > mMax) {
          mMax = v;
        } else if (v < mMin) {
          mMin = v;
        }
      }
    }
    if (--mLeft == 0) {
      Store(mPair);
      ++mPair;
      mMin = mMax = 0;
      mLeft = kFramesPerPair;
      if (mPair >= Pairs()) {
        // Nothing more fits; later frames still count as covered.
        break;
      }
    }
  }
  // An unfinished pair is stored early so that the block is usable between calls; the running
  // values stay, and a call that continues overwrites it with the fuller result.
  if (mLeft != kFramesPerPair) Store(mPair);
  // The header gets the start of the open pair, so 300 frames from the beginning give 256 until
  // Finalize writes the exact count.
  SetHeaderFrames(mPair * kFramesPerPair);
}

void MDOverview::Add(const float* samples, long start, long frames, int channels, int swap) {
  if (!mBlock || !samples || channels < 1 || channels > 2048) return;
  // AddRough takes mCovered as its starting point only while this flag is set, that is after the
  // last block has gone through.
  mComplete = 0;
  std::int16_t converted[4096];
  float swapped[2048];
  const TConvertFloatToN to16 = GetConvertFloatToN(2, false);
  // Swapping is limited by the 2048 floats of the copy buffer, otherwise the 4096 converted
  // samples set the limit. Capping channels at 2048 keeps this at one frame or more; at zero the
  // loop would not advance.
  const long block = (swap ? 2048 : 4096) / channels;
  for (long done = 0; done < frames; done += block) {
    const long n = std::min(block, frames - done);
    const float* in = samples + static_cast<std::size_t>(done) * channels;
    if (swap) {
      std::memcpy(swapped, in, static_cast<std::size_t>(n) * channels * sizeof(float));
      ProcessSwapIntel(swapped, n * channels, 0, 32);
      in = swapped;
    }
    to16(in, converted, n * channels);
    Add(reinterpret_cast<const char*>(converted), start + done, n, channels, 2, 0);
  }
  mComplete = 1;
}

void MDOverview::AddRough(const float* samples, long frames) {
  if (!mBlock || !samples || frames < 1) return;
  // A zero position means no rough data yet, so the estimate picks up where the exact data ends.
  std::int64_t position = mRoughPosition;
  if (position == 0 && mComplete) position = mCovered;
  if (position < 1) return;
  if (position < mCovered) {
    mRoughPosition = position + frames;
    return;
  }
  // The peak is held across calls and starts again from zero every 16th one, so the estimate can
  // fall after a loud passage.
  if (--mRoughCountdown <= 0) {
    mRoughCountdown = 16;
    mRoughPeak = 0;
  }
  mRoughPosition = position + frames;
  std::int64_t pair = position / kFramesPerPair;
  if (pair >= Pairs()) return;
  std::int64_t last = pair;
  for (long i = 0; i < frames && pair < Pairs(); ++pair) {
    // Each run stops at a pair boundary: from frame 300, 500 frames split into 212, 256 and 32.
    const long run = std::min<long>(frames - i, kFramesPerPair - static_cast<long>((position + i) % kFramesPerPair));
    float largest = 0.0f;
    for (long k = 0; k < run; ++k) largest = std::max(largest, samples[i + k]);
    const int peak = static_cast<int>(std::min(largest * 127.0f, 127.0f));
    mRoughPeak = static_cast<std::int8_t>(std::max<int>(mRoughPeak, peak));
    auto* stored = reinterpret_cast<std::int8_t*>(mBlock->mData + 8 + 2 * pair);
    // A stored maximum is only ever raised here, and the minimum mirrors it. A later Add writes
    // both bytes over the estimate.
    if (stored[1] < mRoughPeak) {
      stored[0] = static_cast<std::int8_t>(-mRoughPeak);
      stored[1] = mRoughPeak;
    }
    last = pair;
    i += run;
  }
  SetHeaderFrames((last + 1) * kFramesPerPair);
}

CWMem* MDOverview::Finalize() {
  if (!mBlock) return nullptr;
  SetHeaderFrames(mCovered);
  // Rounding up keeps a partial last pair: 300 frames leave 2 pairs and a block of 12 bytes.
  mBlock->Realloc(8 + 2 * ((mCovered + kFramesPerPair - 1) / kFramesPerPair));
  CWMem* block = mBlock;
  // Letting go of the block leaves it to the caller; further Add calls do nothing and a second
  // Finalize returns null.
  mBlock = nullptr;
  return block;
}

// ---- Storing and reading ------------------------------------------------------------

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kKDWV = FourCC("KDWV");
constexpr std::uint32_t kOVVW = FourCC("ovvw");
constexpr std::uint32_t kOVWF = FourCC("ovwf");
constexpr double kUnixTo1904 = 2082844800.0;

bool HoldsOverviewChunks(std::uint32_t type) {
  return type == FourCC("AIFF") || type == FourCC("WAVE") || type == FourCC("caff");
}

// The writer answers these by adding write permission and trying again, the reader by keeping a
// stale chunk it cannot remove.
bool IsPermissionFailure(OSStatus s) {
  return s == -61 || s == -54 || s == -49 || s == -46 || s == -44 || s == kCWAccessDenied;
}

// Read once per process, on first use.
bool CacheEnabled() {
  static const bool enabled = kit::prefs::get_bool(kit::prefs::kEnableOVWCache).value_or(true);
  return enabled;
}

std::int64_t PairsFor(std::int64_t frames) { return (std::max<std::int64_t>(frames, 0) + 255) / 256; }

// Seconds since 1904 UTC, low 32 bits; 0 without a date.
std::uint32_t ModDate1904(const CFileRef& ref) {
  const auto date = CFileUtilGetModificationDate(ref);
  if (!date) return 0;
  // Going through a 64-bit integer makes the date wrap modulo 2^32; converting an out-of-range
  // double straight to 32 bits would be undefined.
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(date->unix_seconds + kUnixTo1904));
}

void PutHeader(std::uint8_t* block, std::int32_t frames, std::uint32_t date) {
  std::memcpy(block, &frames, 4);
  std::memcpy(block + 4, &date, 4);
}

// Between host order and big-endian (its own inverse).
void SwapHeader(std::uint8_t* block) {
  ProcessSwapIntel(block, 2, 0, 32);
}

std::int32_t HeaderFrames(const Bytes& data) {
  std::int32_t frames = 0;
  if (data.size() >= 4) std::memcpy(&frames, data.data(), 4);
  return frames;
}

// The per-user cache file of an audio file; nothing without its attributes.
std::optional<fs::path> CacheLocation(const CFileRef& ref) {
  const char* path = ref.IsValid() ? ref.GetPath() : nullptr;
  struct stat st {};
  if (!path || ::stat(path, &st) != 0) return std::nullopt;
  fs::path base;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = fs::path(home) / ".cache";
  } else {
    return std::nullopt;
  }
  std::error_code ec;
  fs::create_directories(base, ec);
  // A stable identity of the volume: its device number.
  char volume[40];
  std::snprintf(volume, sizeof volume, "%08X-0000-0000-0000-%012llX", major(st.st_dev),
                static_cast<unsigned long long>(minor(st.st_dev)));
  // Device and inode name the entry, so a file renamed on its volume keeps its cached overview.
  return base / "com.vorel.cadowares" / "OverViews" / volume / (std::to_string(st.st_ino) + ".ovw");
}

// Writes through a temporary file in the same folder, so a reader never sees
// half a file.
bool WriteAtomically(const fs::path& path, const std::uint8_t* bytes, std::size_t size) {
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  // mkstemp creates the file for its owner alone; this lets others read it.
  bool ok = ::fchmod(fd, 0644) == 0;
  for (std::size_t done = 0; ok && done < size;) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // close comes first in the expression so that the descriptor is released even after a failed
  // write.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

std::optional<Bytes> ReadWholeFile(const CFileRef& ref) {
  CFileIO file;
  if (file.Open(ref, 0) != kCWNoErr) return std::nullopt;
  void* bytes = nullptr;
  std::int64_t size = 0;
  if (file.Read(&bytes, &size) != kCWNoErr || !bytes) return std::nullopt;
  Bytes data(static_cast<std::uint8_t*>(bytes), static_cast<std::uint8_t*>(bytes) + size);
  std::free(bytes);
  return data;
}

// Owner write permission added for a write into a read-only file, and taken
// away again on every way out.
class WritePermission {
 public:
  ~WritePermission() { Restore(); }
  bool Widen(const CFileRef& ref) {
    const char* path = ref.GetPath();
    struct stat st {};
    if (!path || ::stat(path, &st) != 0 || ::chmod(path, (st.st_mode & 07777) | S_IWUSR) != 0) return false;
    path_ = path;
    mode_ = st.st_mode & 07777;
    return true;
  }
  void Restore() {
    if (!path_.empty()) ::chmod(path_.c_str(), mode_);
    path_.clear();
  }

 private:
  std::string path_;
  mode_t mode_ = 0;
};

// The CAF overview chunk: edit count, 256 frames per sample, then per pair a
// 16-bit minimum and maximum with the value in the high byte. Empty when every
// pair is zero.
Bytes CafOverviewPayload(CAudioFileIO& file, const CWMem& block) {
  const std::int64_t pairs = (block.mSize - 8) / 2;
  const auto* p = reinterpret_cast<const std::uint8_t*>(block.mData) + 8;
  if (std::all_of(p, p + 2 * pairs, [](std::uint8_t b) { return b == 0; })) return {};
  Bytes out(static_cast<std::size_t>(8 + 4 * pairs), 0);
  long size = 0;
  long long offset = 0, next = 0;
  if (file.FindChunk(FourCC("data"), nullptr, &size, &offset, &next) == 1) {
    // CAF chunk data starts 12 bytes after the chunk header begins, and a data chunk opens with
    // its edit count. The four bytes are already big-endian and are copied as they stand; without
    // a data chunk they stay 0.
    file.CFileIO::Read(out.data(), offset + 12, 4, nullptr);
  }
  cwfiles::detail::put_be32(out.data() + 4, 256);
  // A byte of 64 becomes the 16-bit value 0x4000: each low byte keeps the zero it was created
  // with.
  for (std::int64_t k = 0; k < pairs; ++k) {
    out[static_cast<std::size_t>(8 + 4 * k)] = p[2 * k];
    out[static_cast<std::size_t>(10 + 4 * k)] = p[2 * k + 1];
  }
  return out;
}

// A CAF overview chunk as a block for `frames` frames; nothing when it has no
// frames per sample.
std::optional<Bytes> BlockFromCafOverview(const Bytes& payload, long frames, std::uint32_t date) {
  const cwfiles::detail::View v(payload.data(), payload.size(), true);
  const std::int64_t perSample = v.u32(4);
  if (perSample == 0) return std::nullopt;
  const std::size_t samples = payload.size() >= 8 ? (payload.size() - 8) / 4 : 0;
  const std::int64_t pairs = PairsFor(frames);
  Bytes block(static_cast<std::size_t>(8 + 2 * pairs), 0);
  PutHeader(block.data(), static_cast<std::int32_t>(frames), date);
  std::size_t next = 0;
  std::int64_t counter = 0;
  std::int8_t low = 0, high = 0;
  // Takes the next stored sample, either starting a new pair or widening the current one, and adds
  // its frames to the counter. Past the last sample it supplies silence.
  auto take = [&](bool merge) {
    std::int8_t mn = 0, mx = 0;
    if (next < samples) {
      mn = static_cast<std::int8_t>(v.u8(8 + 4 * next));
      mx = static_cast<std::int8_t>(v.u8(10 + 4 * next));
      ++next;
    }
    low = merge ? std::min(low, mn) : mn;
    high = merge ? std::max(high, mx) : mx;
    counter += perSample;
  };
  // The counter holds source frames not yet used up. With 128 frames per sample two samples merge
  // into each pair; with 512 the first pair takes one sample and leaves 256, so the second repeats
  // it without reading.
  for (std::int64_t k = 0; k < pairs; ++k) {
    if (counter <= 255) take(false);
    while (counter < 256) take(true);
    block[static_cast<std::size_t>(8 + 2 * k)] = static_cast<std::uint8_t>(low);
    block[static_cast<std::size_t>(9 + 2 * k)] = static_cast<std::uint8_t>(high);
    counter -= 256;
  }
  return block;
}

// The legacy layout: 28 bytes of header, then per pair the maximum first.
std::optional<Bytes> BlockFromLegacyOverview(const Bytes& payload, long frames, std::uint32_t date) {
  const std::int64_t pairs = PairsFor(frames);
  // Only the exact size fits: 300 frames need 2 pairs, so 32 bytes, and yield a block of 12.
  if (static_cast<std::int64_t>(payload.size()) != 2 * pairs + 28) return std::nullopt;
  Bytes block(payload.size() - 20, 0);
  PutHeader(block.data(), static_cast<std::int32_t>(frames), date);
  for (std::int64_t k = 0; k < pairs; ++k) {
    block[static_cast<std::size_t>(8 + 2 * k)] = payload[static_cast<std::size_t>(29 + 2 * k)];
    block[static_cast<std::size_t>(9 + 2 * k)] = payload[static_cast<std::size_t>(28 + 2 * k)];
  }
  return block;
}

std::optional<Bytes> ChunkPayload(CAudioFileIO& file, std::uint32_t id) {
  CChunkData chunk;
  if (file.FindChunk(id, chunk) != 1 || !chunk.data) {
    chunk.ReleaseData();
    return std::nullopt;
  }
  Bytes data(chunk.data, chunk.data + chunk.size);
  chunk.ReleaseData();
  return data;
}

CWMem* NewBlock(const Bytes& data) {
  // A block whose pairs are all zero counts as no overview, and so does a bare header, because
  // all_of is true for an empty range.
  if (data.size() < 8 ||
      std::all_of(data.begin() + 8, data.end(), [](std::uint8_t b) { return b == 0; })) {
    return nullptr;
  }
  std::unique_ptr<CWMem> block(new (std::nothrow) CWMem);
  if (!block) return nullptr;
  block->Enter();
  if (!block->AllocInit(static_cast<std::int64_t>(data.size()))) return nullptr;
  std::memcpy(block->mData, data.data(), data.size());
  return block.release();  // the caller owns the block
}

}  // namespace

OSStatus WriteOverviewToAudioFile(const CFileRef& audioFile, CWMem* overview, long frames, bool* permissionFailure) {
  if (permissionFailure) *permissionFailure = false;
  if (!overview || !overview->mData || overview->mSize < 8) return kCWParamErr;
  // Read before anything is written, since adding a chunk changes the date that is put back
  // further down.
  const auto modified = CFileUtilGetModificationDate(audioFile);
  auto* block = reinterpret_cast<std::uint8_t*>(overview->mData);
  PutHeader(block, static_cast<std::int32_t>(frames), ModDate1904(audioFile));
  const auto size = static_cast<std::size_t>(overview->mSize);

  WritePermission permission;
  bool refused = false;
  bool stored = false;
  OSStatus status = kCWNoErr;
  {
    CAudioFileIO file;
    // Opened for reading first to learn the type; files that hold no overview chunks are never
    // opened for writing.
    status = file.Open(audioFile, 0);
    if (status == kCWNoErr && HoldsOverviewChunks(file.mInfo.fileType)) {
      const std::uint32_t type = file.mInfo.fileType;
      OSStatus reopened = file.Open(audioFile, kCFileIOReadWrite);
      if (IsPermissionFailure(reopened)) {
        refused = true;
        if (permission.Widen(audioFile)) reopened = file.Open(audioFile, kCFileIOReadWrite);
      }
      if (reopened == kCWNoErr && file.IsOpen()) {
        std::uint32_t id = kKDWV;
        if (type == FourCC("caff")) {
          id = kOVVW;
          Bytes payload;
          try {
            payload = CafOverviewPayload(file, *overview);
          } catch (const std::bad_alloc&) {
            return kCWMemFull;
          }
          if (!payload.empty()) file.AddChunk(kOVVW, payload.data(), static_cast<long>(payload.size()), true);
        } else {
          const bool big = type == FourCC("AIFF");
          // Swapped in place for the write and swapped back, so the caller's block ends in host
          // order.
          if (big) SwapHeader(block);
          file.AddChunk(kKDWV, block, static_cast<long>(size), true);
          if (big) SwapHeader(block);
        }
        long found = 0;
        long long offset = 0, next = 0;
        // Looking the chunk up again decides success, not the result of AddChunk.
        stored = file.FindChunk(id, nullptr, &found, &offset, &next) == 1;
      }
    }
  }

  if (!stored) {
    // Files that cannot hold the overview: the cache, or the sidecar.
    Bytes big(block, block + size);
    SwapHeader(big.data());
    bool cached = false;
    if (CacheEnabled()) {
      if (const auto location = CacheLocation(audioFile)) {
        std::error_code ec;
        fs::create_directories(location->parent_path(), ec);
        cached = !ec && WriteAtomically(*location, big.data(), big.size());
      }
    }
    CFileRef sidecar(audioFile);
    sidecar.ReplaceExtensionBy("ovw");
    bool written = false;
    // An existing sidecar is rewritten even when the cache took the data, so the two don't
    // disagree; a new one is made only if the cache did not.
    if (sidecar.IsValid() && (sidecar.Exists() || !cached)) {
      CFileUtilDelete(sidecar, nullptr, nullptr, false);
      CFileIO file;
      written = CFileUtilCreate(sidecar, 0, 0, 0644) == kCWNoErr && file.Open(sidecar, kCFileIOReadWrite) == kCWNoErr &&
                file.Write(big.data(), 0, static_cast<std::int64_t>(big.size())) == kCWNoErr;
    }
    if (cached || written) {
      if (permissionFailure) *permissionFailure = refused;
      return kCWNoErr;
    }
  }
  if (status == kCWNoErr && modified) CFileUtilSetModificationDate(audioFile, *modified, nullptr);
  permission.Restore();
  if (permissionFailure) *permissionFailure = refused;
  return status;
}

CWMem* ReadOverviewFromAudioFile(const CFileRef& audioFile, long frames) {
  bool writable = audioFile.IsWritable();
  const auto modified = CFileUtilGetModificationDate(audioFile);
  const std::uint32_t date = ModDate1904(audioFile);
  CFileRef sidecar(audioFile);
  sidecar.ReplaceExtensionBy("ovw");

  std::optional<Bytes> data;
  // Set only for the chunk that carries its own header. The converted forms are stamped with the
  // requested frame count, so they have no stale count to compare.
  bool fromChunk = false;
  CAudioFileIO file;
  const bool opened = file.Open(audioFile, 0) == kCWNoErr;
  const bool chunky = opened && HoldsOverviewChunks(file.mInfo.fileType);
  if (chunky) {
    try {
      if (file.mInfo.fileType == FourCC("caff")) {
        if (const auto ovvw = ChunkPayload(file, kOVVW)) data = BlockFromCafOverview(*ovvw, frames, date);
      } else if ((data = ChunkPayload(file, kKDWV))) {
        fromChunk = true;
        if (data->size() >= 8 && file.mInfo.fileType == FourCC("AIFF")) SwapHeader(data->data());
      }
      if (!data) {
        if (const auto legacy = ChunkPayload(file, kOVWF)) data = BlockFromLegacyOverview(*legacy, frames, date);
      }
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  // Closed here because the stale-chunk path below opens the same file again for writing.
  file.Close();

  bool fromSidecar = false;
  if (!data) {
    const auto cache = chunky ? std::nullopt : CacheLocation(audioFile);
    if (cache && CacheEnabled() && fs::exists(*cache)) {
      data = ReadWholeFile(CFileRef(cache->c_str(), false));
    } else if (sidecar.IsValid() && sidecar.Exists()) {
      data = ReadWholeFile(sidecar);
      fromSidecar = true;
    }
    if (!data || data->size() < 8) return nullptr;
    SwapHeader(data->data());
  }

  // A different frame count marks the overview as stale. If the audio file is writable, the stale
  // chunk or sidecar is removed and the answer is null; if it is read-only or the reopening is
  // refused for permission, the stale overview is still returned.
  if (HeaderFrames(*data) != frames) {
    if (fromChunk && writable) {
      CAudioFileIO edit;
      const OSStatus reopened = edit.Open(audioFile, kCFileIOReadWrite);
      if (reopened == kCWNoErr) {
        edit.RemoveChunk(kKDWV);
        edit.Close();
        if (modified) CFileUtilSetModificationDate(audioFile, *modified, nullptr);
        return nullptr;
      }
      if (!IsPermissionFailure(reopened)) return nullptr;
      writable = false;
    } else if (fromSidecar && writable) {
      CFileUtilDelete(sidecar, nullptr, nullptr, false);
      return nullptr;
    } else if (writable && !fromChunk) {
      // A stale cache file stays; a sidecar beside it goes.
      if (sidecar.IsValid() && sidecar.Exists()) CFileUtilDelete(sidecar, nullptr, nullptr, false);
      return nullptr;
    }
  }
  return NewBlock(*data);
}
