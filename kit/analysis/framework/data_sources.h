#pragma once
// Data sources: audio of known rate, length and channel count that copies any
// range of itself as interleaved 32-bit float frames. Analyses of whole
// recordings read through them: a file (through the platform's extended audio
// file layer), a float buffer, a mix of sources, or the relevant non-silent
// section of another source. CWMetroAnalysisDataSource is the exported
// wrapper the analysis session reads files through; CMonoAudioBuffer is the
// mono signal handed to batch strategies.
//
// Sources are not thread-safe: one thread reads a source at a time. Reads
// never throw; a source that cannot deliver returns fewer frames (0 past the
// end or when it failed to open, and then reports rate and channels 0). A
// source whose read failed is no longer valid (IsValid), so that a reader can
// tell a broken file from its end.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/export.h"
#include "kit/file_access/audio_format.h"
#include "kit/file_access/file_ref.h"
#include "kit/file_access/os_status.h"
#include "kit/platform/value.h"

namespace kit::pal {
class ExtAudioFile;
}

class CW_EXPORT MetroAnalysisDataSource {
 public:
  virtual ~MetroAnalysisDataSource();
  virtual double FrameRate() const = 0;
  virtual std::int64_t NumFrames() const = 0;
  virtual int NumChannels() const = 0;
  // Copies up to `count` frames from frame `first` on into `destination`
  // (room for count x NumChannels() floats); returns the frames copied.
  virtual std::int64_t Read(float* destination, std::int64_t first, std::int64_t count) = 0;
  // False when the source cannot deliver its frames: it failed to open, or a
  // read failed.
  virtual bool IsValid() const { return true; }

  std::string name;
};

class CW_EXPORT MetroAnalysisFileDataSource : public MetroAnalysisDataSource {
 public:
  virtual CFileRef FileRef() const = 0;
};

// A file read through the extended audio file layer, as interleaved floats
// at the file's own rate and channel count. Seeks only when a read does not
// continue where the last one ended.
class CW_EXPORT MetroAnalysisFileDataSourceCoreAudio : public MetroAnalysisFileDataSource {
 public:
  explicit MetroAnalysisFileDataSourceCoreAudio(const char* path);
  explicit MetroAnalysisFileDataSourceCoreAudio(const CFileRef& ref);
  ~MetroAnalysisFileDataSourceCoreAudio() override;

  // Opens the file (nothing when open already): file format, file type,
  // client format (float, interleaved), length. Stops at the first failing
  // step and returns its status; the frame count then stays 0.
  OSStatus Open();
  void Close();

  double FrameRate() const override { return clientFormat_.mSampleRate; }
  std::int64_t NumFrames() const override { return frameCount_; }
  int NumChannels() const override { return static_cast<int>(clientFormat_.mChannelsPerFrame); }
  // A failed seek or decode returns 0 and leaves the source invalid.
  std::int64_t Read(float* destination, std::int64_t first, std::int64_t count) override;
  // Open, and no read has failed.
  bool IsValid() const override { return file_ != nullptr && readStatus_ == kCWNoErr; }
  CFileRef FileRef() const override { return ref_; }

  std::uint32_t FileType() const { return fileType_; }
  // Seeks made by reads so far (diagnostics).
  std::int64_t SeekCount() const { return seeks_; }

 private:
  CFileRef ref_;
  std::unique_ptr<kit::pal::ExtAudioFile> file_;
  AudioStreamBasicDescription fileFormat_{};
  AudioStreamBasicDescription clientFormat_{};
  std::uint32_t fileType_ = 0;
  std::int64_t frameCount_ = 0;
  std::int64_t position_ = 0;
  std::int64_t seeks_ = 0;
  OSStatus readStatus_ = kCWNoErr;  // the first failure of a read
};

// Interleaved floats in memory. With `owns`, `data` came from new[] and is
// freed with delete[] by the destructor.
class CW_EXPORT MetroAnalysisBufferDataSource : public MetroAnalysisDataSource {
 public:
  MetroAnalysisBufferDataSource(const float* data, std::int64_t frames, double rate, int channels, bool owns);
  ~MetroAnalysisBufferDataSource() override;
  MetroAnalysisBufferDataSource(const MetroAnalysisBufferDataSource&) = delete;
  MetroAnalysisBufferDataSource& operator=(const MetroAnalysisBufferDataSource&) = delete;

  double FrameRate() const override { return rate_; }
  std::int64_t NumFrames() const override { return frames_; }
  int NumChannels() const override { return channels_; }
  std::int64_t Read(float* destination, std::int64_t first, std::int64_t count) override;

 private:
  const float* data_;
  std::int64_t frames_;
  double rate_;
  int channels_;
  bool owns_;
};

enum MixLengthMode : int {
  kMixLengthShortest = 0,
  kMixLengthLongest = 1,  // any other value keeps the length of the first source
};

// Several sources added into `outputChannels` channels. Input channels beyond
// `maxInputChannels` are left out; groups of maxInputChannels /
// outputChannels input channels share an output channel.
class CW_EXPORT MetroAnalysisMixDataSource : public MetroAnalysisDataSource {
 public:
  static constexpr std::size_t kMinScratchFloats = 65536;

  // `scratchFloats` is raised to kMinScratchFloats.
  MetroAnalysisMixDataSource(int maxInputChannels, int outputChannels, int mode, std::size_t scratchFloats);

  // The owner appends a source (not owned; it must outlive the mix) and
  // adopts its rate and length with the two calls below.
  void AppendSource(MetroAnalysisDataSource* source) { sources_.push_back(source); }
  // Adopts the source's rate when none is set (true); otherwise true when
  // the rates are equal.
  bool CheckAndSetSampleRateWithDS(const MetroAnalysisDataSource& source);
  // Adopts the source's length when none is set; otherwise the longer (mode
  // 1) or shorter (mode 0) one, or the current one (other modes).
  void SetNumFramesWithDS(const MetroAnalysisDataSource& source);

  double FrameRate() const override { return rate_; }
  std::int64_t NumFrames() const override { return frames_; }
  int NumChannels() const override { return outputChannels_; }
  std::int64_t Read(float* destination, std::int64_t first, std::int64_t count) override;
  // Every source is valid.
  bool IsValid() const override;

 private:
  int maxInputChannels_;
  int outputChannels_;
  int mode_;
  double rate_ = 0;
  std::int64_t frames_ = 0;
  std::vector<float> scratch_;
  std::vector<MetroAnalysisDataSource*> sources_;
};

// A frame range [start, end).
using MetroSection = std::pair<std::int64_t, std::int64_t>;

// Merges each section with the next while the gap between them is below
// `gap` frames.
CW_EXPORT std::vector<MetroSection> CombineSections(const std::vector<MetroSection>& sections, std::int64_t gap);

// The non-silent part of another source (not owned): the longest stretch
// whose sliding maximum over `windowSeconds` stays above `threshold` x the
// source's peak, stretches closer than 2 s merged. A silent source (peak not
// above 0.001), one without any loud window, or one whose window is as long
// as a scan buffer gives the empty section (0, 0).
class CW_EXPORT MetroAnalysisRelevantSectionDataSource : public MetroAnalysisDataSource {
 public:
  MetroAnalysisRelevantSectionDataSource(MetroAnalysisDataSource* source, float threshold, float windowSeconds);
  // No source yet: the section is (-1, -1) until SetOriginalDataSource.
  MetroAnalysisRelevantSectionDataSource(float threshold, float windowSeconds);

  // Stores `source` and finds its section; null resets the section to (-1, -1).
  void SetOriginalDataSource(MetroAnalysisDataSource* source);
  void FindRelevantSection();

  MetroAnalysisDataSource* OriginalDataSource() const { return source_; }
  std::int64_t SectionStart() const { return start_; }
  std::int64_t SectionEnd() const { return end_; }

  double FrameRate() const override { return source_ != nullptr ? source_->FrameRate() : 0.0; }
  std::int64_t NumFrames() const override { return end_ - start_; }
  int NumChannels() const override { return source_ != nullptr ? source_->NumChannels() : 0; }
  // Reads the source from start + first on; the count is not held to the section.
  std::int64_t Read(float* destination, std::int64_t first, std::int64_t count) override;
  bool IsValid() const override { return source_ != nullptr && source_->IsValid(); }

 private:
  MetroAnalysisDataSource* source_ = nullptr;
  std::int64_t start_ = -1;
  std::int64_t end_ = -1;
  float threshold_;
  float windowSeconds_;
};

// The largest absolute sample of the whole source; 0 for an empty one.
CW_EXPORT float MaxMagnitude(MetroAnalysisDataSource& source);

// Points `ref` at `url` (cleared first).
CW_EXPORT void FileRefForURL(CFileRef& ref, const kit::UrlRef& url);

// Loop information of a tagged loop file.
struct MetroVorelLoopInfo {
  std::int32_t beatCount = 0;  // as the header holds it (eighth notes), truncated
};
// True when the file's header holds a transient count and a beat count above
// 0 (a tagged loop); then `info` gets the beat count. False for a file that
// cannot be read.
CW_EXPORT bool FileIsVorelLoop(const CFileRef& file, MetroVorelLoopInfo* info);
CW_EXPORT bool FileIsVorelLoop(const char* path, MetroVorelLoopInfo* info);

// The exported wrapper through which the analysis session reads files.
class CW_EXPORT CWMetroAnalysisDataSource {
 public:
  // The file at `path`, through the extended audio file layer, opened at once.
  static std::shared_ptr<CWMetroAnalysisDataSource> initWithURL(const std::string& path);
  // An empty mix (2 input channels, 1 output, longest length); the files and
  // start frames are not read (nothing calls this with any).
  static std::shared_ptr<CWMetroAnalysisDataSource> initWithURLs(const std::vector<std::string>& paths,
                                                                 const std::vector<std::int64_t>& startFrames);
  // Wraps `source`; deletes it with the wrapper when `deleteWhenFinished`.
  static std::shared_ptr<CWMetroAnalysisDataSource> initWithRealDataSourceNoCopy(MetroAnalysisDataSource* source,
                                                                                 bool deleteWhenFinished);
  ~CWMetroAnalysisDataSource();
  CWMetroAnalysisDataSource(const CWMetroAnalysisDataSource&) = delete;
  CWMetroAnalysisDataSource& operator=(const CWMetroAnalysisDataSource&) = delete;

  MetroAnalysisDataSource* internalDataSource() const { return source_; }
  std::int64_t numFrames() const { return source_ != nullptr ? source_->NumFrames() : 0; }
  int numChannels() const { return source_ != nullptr ? source_->NumChannels() : 0; }
  double frameRate() const { return source_ != nullptr ? source_->FrameRate() : 0.0; }
  // Reads the frames [first, end) into `buffer`; returns the frames read.
  std::int64_t readFrom(std::int64_t first, std::int64_t end, float* buffer);

 private:
  CWMetroAnalysisDataSource(MetroAnalysisDataSource* source, bool owns) : source_(source), owns_(owns) {}
  MetroAnalysisDataSource* source_;
  bool owns_;
};

// A mono signal with its time axis and metadata, handed to batch strategies.
// A new buffer reserves room for one second at 44,100 Hz but holds no samples.
class CW_EXPORT CMonoAudioBuffer {
 public:
  CMonoAudioBuffer();

  // Replaces the metadata with a copy of `metaData`.
  void SetMetaData(const kit::Dict& metaData) { metaData_ = metaData; }
  // Sets `key` (the dictionary is made when missing); a null value removes it.
  void SetMetaDataValue(const std::string& key, const kit::Value* value);
  // Null until metadata exist.
  const kit::Dict* MetaData() const { return metaData_ ? &*metaData_ : nullptr; }
  const kit::Value* MetaDataForKey(const std::string& key) const;
  void ClearMetaData() { metaData_.reset(); }

  // Appends the samples n more times (nothing for n <= 0).
  void Repeat(int n);
  // The samples from time `t` for `d` seconds: a pointer to sample
  // trunc(rate x (t - startTime)) and in `count` how many follow, at most
  // trunc(rate x d). Null and 0 before the start time, past the end or for
  // times that are not numbers.
  const float* GetRange(double t, double d, std::size_t& count) const;

  std::vector<float> samples;
  double startTime = 0;     // seconds
  double rate = 44100;      // samples per second
  double period = 1 / 44100.0;

  static const CMonoAudioBuffer sEmpty;

 private:
  std::optional<kit::Dict> metaData_;
};
