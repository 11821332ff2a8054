#pragma once
// Waveform overviews: one pair of signed 8-bit values (minimum, maximum) for
// every 256 sample frames, after an 8-byte header {i32 frames covered, u32
// modification date in seconds since 1904}, header in host order in memory.
// A complete block for n frames is 8 + 2 × ceil(n / 256) bytes; values lie in
// -127 … 127, the minimum at most 0 and the maximum at least 0.
//
// Stored forms: chunk "KDWV" in AIFF (header big-endian) and WAVE (little-
// endian) files, the CAF overview chunk "ovvw" in CAF files, otherwise a
// per-user cache file (while the preference "EnableOVWCache" is on; it is read
// once per process, default on) or a sidecar with the extension "ovw", both
// with a big-endian header. The cache lives in $XDG_CACHE_HOME (else
// ~/.cache) under "com.vorel.cadowares/OverViews/<volume id>/<inode>.ovw".
//
// MDOverview accumulates such a block from samples as they are read or
// written; additions may come in any order and continue each other when they
// are contiguous. One thread at a time per accumulator; no allocation per
// addition.
#include <cstdint>

#include "kit/export.h"
#include "kit/file_access/file_ref.h"
#include "kit/file_access/os_status.h"
#include "kit/core/audio_core.h"

class CW_EXPORT MDOverview {
 public:
  // Works on `block`, zero-filled at its final size (not owned until Finalize
  // hands it back). A null block makes every addition a no-op.
  explicit MDOverview(CWMem* block);

  // Integer samples of 1 to 3 bytes (wider ones are ignored), little-endian,
  // big-endian with `swap`. Two channels draw the first channel above the
  // line and the second below it; any other count draws all together.
  void Add(const char* samples, long start, long frames, int channels, int bytesPerSample, int swap);
  // Float samples (in the other byte order with `swap`), through 16 bits.
  void Add(const float* samples, long start, long frames, int channels, int swap);
  // A cheap decaying peak of mono samples, from where the exact overview
  // ends, while the exact additions lag behind.
  void AddRough(const float* samples, long frames);
  // Sets the header to the covered frames, shrinks the block to its size and
  // hands it to the caller; null without a block.
  CWMem* Finalize();

  std::int64_t CoveredFrames() const { return mCovered; }

 private:
  std::int64_t Pairs() const;
  void Store(std::int64_t pair);
  void SetHeaderFrames(std::int64_t frames);

  std::int32_t mMin = 0;
  std::int32_t mMax = 0;
  std::int32_t mLeft = 256;
  std::uint8_t mComplete = 1;
  std::int8_t mRoughPeak = 0;
  std::int16_t mRoughCountdown = 0;
  CWMem* mBlock = nullptr;
  std::int64_t mCovered = 0;
  std::int64_t mRoughPosition = 0;
  std::int64_t mPair = 0;  // where the running pair is stored
};

// Stores `overview` (a complete block for `frames` frames; its header is
// filled here with `frames` and the file's modification date) with the audio
// file: as a chunk when the file holds chunks (its modification date is kept;
// a read-only file gets owner write permission for the time of the write),
// else in the cache or the sidecar. `permissionFailure` (optional) tells
// whether the file first refused to open for writing. 0, the failure to open
// the audio file, or -108.
CW_EXPORT OSStatus WriteOverviewToAudioFile(const CFileRef& audioFile, CWMem* overview, long frames,
                                            bool* permissionFailure);
// The stored overview of the audio file in a new block the caller owns, header
// in host order; null when there is none, when it is all zero, or when it was
// made for another frame count (a writable file then loses it; a read-only
// file's stale overview is returned).
CW_EXPORT CWMem* ReadOverviewFromAudioFile(const CFileRef& audioFile, long frames);
