#pragma once
// Audio file conversion and merging: any decodable audio file to AIFF or to
// linear PCM in AIFF, WAVE or CAF (rates converted with libsoxr), headerless
// samples wrapped as AIFF, several files of one format mixed into one, and a
// file's samples in memory.
//
// Every call runs on the caller's thread and streams through fixed buffers.
// Statuses: 0; -36 an empty raw source; -43 an unreadable raw source, or no
// input to merge; -48 the destination exists (AIFF conversions); -50 an
// unsupported type, channel count or parameter; -108 no memory; the
// decoder's and the file layer's statuses pass through. 32-bit samples are
// written as floats, as everywhere in the file layer. Nothing throws.
#include <cstdint>
#include <memory>
#include <span>

#include "kit/export.h"
#include "kit/file_access/file_ref.h"
#include "kit/file_access/os_status.h"
#include "kit/core/audio_representation.h"

// The bus format for a channel count (1, 2, 4, 6, 7, 8, 10, 12, 14, 16); 0 for
// any other count.
CW_EXPORT int BusFormatForChannelCount(int channels);

// Converts `source` to a new AIFF `destination` of `bits` (32: floats) at
// `sampleRate` (0: 44100). Of at most 0x7F000000 bytes of samples.
CW_EXPORT OSStatus ConvertAudioFileToAIFF(const CFileRef& destination, const CFileRef& source, double sampleRate,
                                          int bits);
// Converts `source` to linear PCM of `bits` (8, 16, 24; 32: floats) in a
// `fileType` ('AIFF', 'WAVE', 'caff') file at `sampleRate` (0: 44100), replacing
// an existing destination; `progress` (optional) hears the fraction done after
// each block. A source without frames creates nothing and gives 0.
CW_EXPORT OSStatus ConvertAudioFileToLPCM(const CFileRef& destination, const CFileRef& source, std::uint32_t fileType,
                                          double sampleRate, int bits, int (*progress)(float, CProgressBar*),
                                          CProgressBar* bar);
// Wraps a file of headerless samples (big-endian signed integers of `bits`,
// one or two channels) as AIFF. A destination that already holds them (same
// rate, channels, depth and length) is left as it is. A 16-bit status.
CW_EXPORT OSErr ConvertRawSampleDatatoAIFF(const CFileRef& destination, const CFileRef& source, int sampleRate,
                                           int channels, int bits);

// The samples of an audio file in memory (all channels, interleaved), with its
// URL and rate; null when it cannot be opened or read (the reason goes to the
// log).
CW_EXPORT std::shared_ptr<AudioRepresentation> newAudioRepresentationUsingCAudioFileIOWithFileURL(CFURLRef url);

namespace CWFiles {

// Mixes audio files of one format and length into one new file.
class CW_EXPORT AudioFileMerger {
 public:
  // The caller's display of a merge's progress.
  class CW_EXPORT ProgressBar {
   public:
    virtual ~ProgressBar();
    virtual void progress(float fraction) = 0;  // after each block
    virtual void finished() = 0;
  };
  virtual ~AudioFileMerger();
  // Sums `inputs` (missing ones are skipped) into a new `output` in 65536-frame
  // blocks. -43 without an input; -50 when inputs differ in length, bus format,
  // depth, rate or type; a failed block is left incomplete and the merge goes
  // on, and its status is the result.
  virtual OSStatus Merge(std::span<const CFileRef> inputs, const CFileRef& output) = 0;
};

class CW_EXPORT AudioFileMergerImpl : public AudioFileMerger {
 public:
  explicit AudioFileMergerImpl(std::unique_ptr<ProgressBar> bar);
  ~AudioFileMergerImpl() override;
  OSStatus Merge(std::span<const CFileRef> inputs, const CFileRef& output) override;

 private:
  std::unique_ptr<ProgressBar> mBar;
};

// A merger that reports to `bar` (may be null), which it takes over.
CW_EXPORT std::unique_ptr<AudioFileMerger> CreateProductionAudioFileMerger(
    std::unique_ptr<AudioFileMerger::ProgressBar> bar);

}  // namespace CWFiles
