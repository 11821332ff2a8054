#include "kit/analysis/framework/data_sources.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>

#include "kit/file_access/audio_file_info.h"
#include "kit/file_access/fourcc.h"
#include "kit/file_access/platform_audio.h"
#include "kit/platform/log.h"

namespace {

const kit::log::Logger& Log() {
  static const kit::log::Logger logger("CWMusicAnalysis", "DataSource");
  return logger;
}

// Frames of `channels` that fit in `floats` floats, at least 1.
std::int64_t BlockFrames(std::size_t floats, int channels) {
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(floats) / std::max(channels, 1));
}

const char* PathText(const CFileRef& ref) {
  const char* path = ref.GetPath();
  return path != nullptr ? path : "(no path)";
}

}  // namespace

MetroAnalysisDataSource::~MetroAnalysisDataSource() = default;

// ---- file through the extended audio file layer ----------------------------------

MetroAnalysisFileDataSourceCoreAudio::MetroAnalysisFileDataSourceCoreAudio(const char* path)
    : ref_(path, false) {
  Open();
}

MetroAnalysisFileDataSourceCoreAudio::MetroAnalysisFileDataSourceCoreAudio(const CFileRef& ref) : ref_(ref) {
  Open();
}

MetroAnalysisFileDataSourceCoreAudio::~MetroAnalysisFileDataSourceCoreAudio() { Close(); }

OSStatus MetroAnalysisFileDataSourceCoreAudio::Open() {
  if (file_) return kCWNoErr;
  frameCount_ = 0;
  const char* path = ref_.GetPath();
  if (path == nullptr) return kCWNotOpen;
  if (OSStatus status = kit::pal::ExtAudioFile::open(path, file_); status != kCWNoErr) {
    file_.reset();
    return status;
  }
  std::uint32_t size = sizeof fileFormat_;
  if (OSStatus status = file_->get_property(kExtAudioFilePropertyFileDataFormat, &size, &fileFormat_)) return status;
  AudioFileID audioFile = nullptr;
  size = sizeof audioFile;
  if (OSStatus status = file_->get_property(kExtAudioFilePropertyAudioFile, &size, &audioFile)) return status;
  size = sizeof fileType_;
  if (OSStatus status = audioFile->get_property(kAudioFilePropertyFileFormat, &size, &fileType_)) return status;
  AudioStreamBasicDescription client{};
  client.mSampleRate = fileFormat_.mSampleRate;
  client.mFormatID = FourCC("lpcm");
  client.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  client.mBitsPerChannel = 32;
  client.mFramesPerPacket = 1;
  client.mChannelsPerFrame = fileFormat_.mChannelsPerFrame;
  client.mBytesPerFrame = 4 * client.mChannelsPerFrame;
  client.mBytesPerPacket = client.mBytesPerFrame;
  if (OSStatus status = file_->set_property(kExtAudioFilePropertyClientDataFormat, sizeof client, &client)) {
    return status;
  }
  clientFormat_ = client;
  std::int64_t frames = 0;
  size = sizeof frames;
  if (OSStatus status = file_->get_property(kExtAudioFilePropertyFileLengthFrames, &size, &frames)) return status;
  frameCount_ = std::max<std::int64_t>(frames, 0);
  return kCWNoErr;
}

void MetroAnalysisFileDataSourceCoreAudio::Close() { file_.reset(); }

std::int64_t MetroAnalysisFileDataSourceCoreAudio::Read(float* destination, std::int64_t first,
                                                        std::int64_t count) {
  const int channels = NumChannels();
  if (!IsValid() || channels <= 0 || first < 0 || count <= 0 || first >= frameCount_) return 0;
  if (first != position_) {
    if (OSStatus status = file_->seek(first); status != kCWNoErr) {
      readStatus_ = status;
      Log().errorf("cannot seek '%s' to frame %lld: status %d", PathText(ref_), static_cast<long long>(first),
                   static_cast<int>(status));
      return 0;
    }
    ++seeks_;
    position_ = first;
  }
  // The platform read counts frames and bytes in 32 bits.
  const std::int64_t limit = std::numeric_limits<std::uint32_t>::max() / (4 * channels);
  auto frames = static_cast<std::uint32_t>(std::min(count, limit));
  if (OSStatus status = file_->read(&frames, destination, frames * 4u * static_cast<std::uint32_t>(channels));
      status != kCWNoErr) {
    // Not the end of the file: what follows is lost, and the reader must know.
    readStatus_ = status;
    Log().errorf("cannot read '%s' at frame %lld: status %d", PathText(ref_), static_cast<long long>(first),
                 static_cast<int>(status));
    frames = 0;
  }
  position_ = first + frames;
  return frames;
}

// ---- buffer ------------------------------------------------------------------------

MetroAnalysisBufferDataSource::MetroAnalysisBufferDataSource(const float* data, std::int64_t frames, double rate,
                                                             int channels, bool owns)
    : data_(data), frames_(std::max<std::int64_t>(frames, 0)), rate_(rate), channels_(channels), owns_(owns) {}

MetroAnalysisBufferDataSource::~MetroAnalysisBufferDataSource() {
  if (owns_) delete[] data_;
}

std::int64_t MetroAnalysisBufferDataSource::Read(float* destination, std::int64_t first, std::int64_t count) {
  if (data_ == nullptr || channels_ <= 0 || first < 0 || first >= frames_ || count <= 0) return 0;
  const std::int64_t n = std::min(frames_ - first, count);
  std::memcpy(destination, data_ + first * channels_, static_cast<std::size_t>(n * channels_) * sizeof(float));
  return n;
}

// ---- mix ---------------------------------------------------------------------------

MetroAnalysisMixDataSource::MetroAnalysisMixDataSource(int maxInputChannels, int outputChannels, int mode,
                                                       std::size_t scratchFloats)
    : maxInputChannels_(maxInputChannels),
      outputChannels_(outputChannels),
      mode_(mode),
      scratch_(std::max(scratchFloats, kMinScratchFloats)) {
  sources_.reserve(10);
}

bool MetroAnalysisMixDataSource::CheckAndSetSampleRateWithDS(const MetroAnalysisDataSource& source) {
  if (rate_ == 0) {
    rate_ = source.FrameRate();
    return true;
  }
  return rate_ == source.FrameRate();
}

void MetroAnalysisMixDataSource::SetNumFramesWithDS(const MetroAnalysisDataSource& source) {
  if (frames_ == 0) {
    frames_ = source.NumFrames();
  } else if (mode_ == kMixLengthLongest) {
    frames_ = std::max(frames_, source.NumFrames());
  } else if (mode_ == kMixLengthShortest) {
    frames_ = std::min(frames_, source.NumFrames());
  }
}

std::int64_t MetroAnalysisMixDataSource::Read(float* destination, std::int64_t first, std::int64_t count) {
  const std::int64_t n = std::min(frames_ - first, count);
  if (n <= 0 || first < 0 || outputChannels_ <= 0) return 0;
  std::fill(destination, destination + n * outputChannels_, 0.0f);
  const int group = std::max(1, maxInputChannels_ / outputChannels_);
  for (MetroAnalysisDataSource* source : sources_) {
    const int sourceChannels = source->NumChannels();
    const int c = std::min(sourceChannels, maxInputChannels_);
    if (source->NumFrames() <= first || c <= 0) continue;
    const std::int64_t end = std::min(source->NumFrames(), first + n);
    const int r = c % group;
    const int m = std::min(sourceChannels, outputChannels_);
    // Blocks are sized by the source's own frame width: it writes every one
    // of its channels, also those beyond maxInputChannels.
    const std::int64_t blockFrames = BlockFrames(scratch_.size(), sourceChannels);
    for (std::int64_t position = first; position < end;) {
      const std::int64_t got = source->Read(scratch_.data(), position, std::min(end - position, blockFrames));
      if (got <= 0) break;  // a source that ends early
      float* out = destination + (position - first) * outputChannels_;
      for (int i = 0; i < c; ++i) {
        const int o = i / group;
        if (o >= outputChannels_) break;  // more channels than the output holds
        const float weight = (r == 0 || o < m - 1) ? 1.0f / static_cast<float>(group) : 1.0f / static_cast<float>(r);
        for (std::int64_t k = 0; k < got; ++k) out[k * outputChannels_ + o] += scratch_[k * sourceChannels + i] * weight;
      }
      position += got;
    }
  }
  return n;
}

bool MetroAnalysisMixDataSource::IsValid() const {
  return std::all_of(sources_.begin(), sources_.end(), [](const MetroAnalysisDataSource* s) { return s->IsValid(); });
}

// ---- relevant section --------------------------------------------------------------

std::vector<MetroSection> CombineSections(const std::vector<MetroSection>& sections, std::int64_t gap) {
  std::vector<MetroSection> merged = sections;
  for (std::size_t i = 0; i + 1 < merged.size();) {
    if (merged[i + 1].first - merged[i].second < gap) {
      merged[i].second = merged[i + 1].second;
      merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    } else {
      ++i;
    }
  }
  return merged;
}

MetroAnalysisRelevantSectionDataSource::MetroAnalysisRelevantSectionDataSource(MetroAnalysisDataSource* source,
                                                                               float threshold, float windowSeconds)
    : source_(source), threshold_(threshold), windowSeconds_(windowSeconds) {
  FindRelevantSection();
}

MetroAnalysisRelevantSectionDataSource::MetroAnalysisRelevantSectionDataSource(float threshold, float windowSeconds)
    : threshold_(threshold), windowSeconds_(windowSeconds) {}

void MetroAnalysisRelevantSectionDataSource::SetOriginalDataSource(MetroAnalysisDataSource* source) {
  source_ = source;
  if (source_ == nullptr) {
    start_ = end_ = -1;
    return;
  }
  FindRelevantSection();
}

namespace {

// The largest absolute value of `count` samples, at least `peak`. Eight
// independent lanes let the compiler use vector maxima; the maximum of a set
// does not depend on the order it is taken in, and NaNs are skipped as
// std::max skips them.
float LargestMagnitude(const float* samples, std::int64_t count, float peak) {
  float lanes[8] = {peak, peak, peak, peak, peak, peak, peak, peak};
  std::int64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    for (int k = 0; k < 8; ++k) lanes[k] = std::max(lanes[k], std::fabs(samples[i + k]));
  }
  for (; i < count; ++i) lanes[0] = std::max(lanes[0], std::fabs(samples[i]));
  for (int k = 1; k < 8; ++k) lanes[0] = std::max(lanes[0], lanes[k]);
  return lanes[0];
}

// The largest absolute sample of one frame.
float FramePeak(const float* frame, int channels) {
  float m = 0;
  for (int ch = 0; ch < channels; ++ch) m = std::max(m, std::fabs(frame[ch]));
  return m;
}

// For each frame of `frames` frames of `channels` interleaved samples, the
// largest absolute sample of the window of `window` frames starting there;
// only whole windows.
std::vector<float> WindowMaxima(const float* samples, std::int64_t frames, int channels, std::int64_t window) {
  std::vector<float> peak(static_cast<std::size_t>(frames));
  for (std::int64_t f = 0; f < frames; ++f) peak[static_cast<std::size_t>(f)] = FramePeak(samples + f * channels, channels);
  std::vector<float> maxima;
  if (frames < window) return maxima;
  maxima.resize(static_cast<std::size_t>(frames - window + 1));
  std::deque<std::int64_t> candidates;  // indices of falling peaks
  for (std::int64_t f = 0; f < frames; ++f) {
    while (!candidates.empty() && peak[static_cast<std::size_t>(candidates.back())] <= peak[static_cast<std::size_t>(f)]) {
      candidates.pop_back();
    }
    candidates.push_back(f);
    if (candidates.front() <= f - window) candidates.pop_front();
    if (f >= window - 1) maxima[static_cast<std::size_t>(f - window + 1)] = peak[static_cast<std::size_t>(candidates.front())];
  }
  return maxima;
}

// The level of a whole source in blocks of kFrames frames, read once.
struct LevelEnvelope {
  static constexpr std::int64_t kFrames = 4096;
  std::vector<float> blocks;  // the largest absolute sample of each block
  std::int64_t frames = 0;    // frames the source delivered
  float peak = 0;             // MaxMagnitude of the source
};

LevelEnvelope ReadLevelEnvelope(MetroAnalysisDataSource& source) {
  LevelEnvelope envelope;
  const int c = source.NumChannels();
  if (c <= 0) return envelope;
  // A whole number of envelope blocks per read.
  const std::int64_t block = std::max<std::int64_t>(BlockFrames(65536, c) / LevelEnvelope::kFrames, 1) *
                             LevelEnvelope::kFrames;
  std::vector<float> buffer(static_cast<std::size_t>(block * c));
  bool aligned = true;  // every read so far ended on a block boundary
  bool valid = true;
  std::int64_t position = 0;
  for (;;) {
    const std::int64_t got = source.Read(buffer.data(), position, block);
    if (got <= 0) break;
    // Only the last read may end inside a block; after a short one the
    // blocks would be mixed up, and only the peak is kept.
    valid = valid && aligned;
    for (std::int64_t f = 0; f < got; f += LevelEnvelope::kFrames) {
      const std::int64_t n = std::min(LevelEnvelope::kFrames, got - f);
      const float level = LargestMagnitude(buffer.data() + f * c, n * c, 0.0f);
      envelope.peak = std::max(envelope.peak, level);
      if (valid) envelope.blocks.push_back(level);
    }
    aligned = got % LevelEnvelope::kFrames == 0;
    position += got;
  }
  envelope.frames = valid ? position : -1;
  return envelope;
}

// The first whole window of `window` frames at or after a frame whose largest
// absolute sample is above `level` (loud) or not (quiet), found on the level
// envelope; only the blocks that can decide it are read again.
class WindowSearch {
 public:
  WindowSearch(MetroAnalysisDataSource& source, const LevelEnvelope& envelope, std::int64_t window, float level)
      : source_(source),
        envelope_(envelope),
        channels_(source.NumChannels()),
        frames_(envelope.frames),
        window_(window),
        level_(level),
        buffer_(static_cast<std::size_t>(LevelEnvelope::kFrames * channels_)) {}

  // -1 when there is none.
  std::int64_t FirstLoud(std::int64_t at) {
    if (at + window_ > frames_) return -1;
    for (std::int64_t x = at; x < frames_;) {
      const std::int64_t end = SegmentEnd(x);
      if (Loud(x)) {
        const std::int64_t got = ReadSegment(x, end);
        for (std::int64_t f = 0; f < got; ++f) {
          if (FramePeak(buffer_.data() + f * channels_, channels_) > level_) {
            return std::max(at, x + f - window_ + 1);
          }
        }
      }
      x = end;
    }
    return -1;
  }

  // -1 when there is none.
  std::int64_t FirstQuiet(std::int64_t at) {
    if (at + window_ > frames_) return -1;
    std::int64_t run = 0;  // quiet frames in a row before x
    std::int64_t runStart = at;
    for (std::int64_t x = at; x < frames_;) {
      const std::int64_t end = SegmentEnd(x);
      const std::int64_t length = end - x;
      if (!Loud(x)) {
        if (run + length >= window_) return runStart;
        run += length;
      } else if (MayHoldWindow(x, end, run)) {
        // A run through this segment could still fill a window: look at its frames.
        const std::int64_t got = ReadSegment(x, end);
        for (std::int64_t f = 0; f < got; ++f) {
          if (FramePeak(buffer_.data() + f * channels_, channels_) > level_) {
            run = 0;
            runStart = x + f + 1;
          } else if (++run >= window_) {
            return runStart;
          }
        }
      } else {
        // No window can start before this segment ends, nor inside it.
        run = 0;
        runStart = end;
      }
      x = end;
    }
    return -1;
  }

 private:
  std::int64_t SegmentEnd(std::int64_t x) const {
    return std::min(frames_, (x / LevelEnvelope::kFrames + 1) * LevelEnvelope::kFrames);
  }
  bool Loud(std::int64_t x) const {
    return envelope_.blocks[static_cast<std::size_t>(x / LevelEnvelope::kFrames)] > level_;
  }
  // Whether a quiet run that has `run` frames before the loud segment [x, end)
  // could fill a window in it or from it on. A whole block holds a loud frame,
  // so a run cannot pass through it; a block entered part way may be quiet
  // after x.
  bool MayHoldWindow(std::int64_t x, std::int64_t end, std::int64_t run) const {
    const std::int64_t length = end - x;
    if (x % LevelEnvelope::kFrames != 0) return run + length + QuietAhead(end, window_) >= window_;
    return run + length - 1 >= window_ || length - 1 + QuietAhead(end, window_) >= window_;
  }
  // Frames from `x` on that may be quiet in a row: the quiet blocks there and
  // the whole of the first loud one; counting stops at `needed`.
  std::int64_t QuietAhead(std::int64_t x, std::int64_t needed) const {
    std::int64_t count = 0;
    while (x < frames_ && count < needed) {
      const std::int64_t end = SegmentEnd(x);
      count += end - x;
      if (Loud(x)) break;
      x = end;
    }
    return count;
  }
  std::int64_t ReadSegment(std::int64_t x, std::int64_t end) {
    return std::max<std::int64_t>(source_.Read(buffer_.data(), x, end - x), 0);
  }

  MetroAnalysisDataSource& source_;
  const LevelEnvelope& envelope_;
  int channels_;
  std::int64_t frames_;
  std::int64_t window_;
  float level_;
  std::vector<float> buffer_;
};

}  // namespace

void MetroAnalysisRelevantSectionDataSource::FindRelevantSection() {
  start_ = end_ = -1;
  if (source_ == nullptr) return;
  const std::int64_t n = source_->NumFrames();
  const int c = source_->NumChannels();
  const double rate = source_->FrameRate();
  const LevelEnvelope envelope = ReadLevelEnvelope(*source_);
  const float peak = envelope.peak;
  if (peak > 0.001f && c > 0) {
    const auto u = static_cast<std::int64_t>(rate * windowSeconds_);
    const float level = threshold_ * peak;
    const std::int64_t bufferFrames = 1048576 / c;
    const std::int64_t hop = bufferFrames - u - 1;
    std::vector<MetroSection> sections;
    sections.reserve(100);
    // A window as long as a buffer leaves no hop: the scan would never move.
    if (n - u > 0 && u >= 1 && hop > 0 && u > LevelEnvelope::kFrames && envelope.frames == n) {
      // The same sections from the envelope: windows longer than its blocks
      // are decided by a few blocks, so most of the source is not read again.
      WindowSearch search(*source_, envelope, u, level);
      for (std::int64_t p = 0; p < n;) {
        const std::int64_t s = search.FirstLoud(p);
        if (s < 0) break;
        const std::int64_t quiet = search.FirstQuiet(s + u);
        const std::int64_t end = quiet < 0 ? n : quiet;
        sections.emplace_back(s, end);
        p = end + u;
        if (p >= n - u) break;
      }
    } else if (n - u > 0 && u >= 1 && hop > 0) {
      std::vector<float> buffer(static_cast<std::size_t>(bufferFrames * c));
      // Frame offset of the first window at `at` whose maximum is above the
      // level (`loud`) or not (quiet); -1 when none, -2 when the read came back short.
      const auto firstWindow = [&](std::int64_t at, bool loud) -> std::int64_t {
        const std::int64_t got = source_->Read(buffer.data(), at, bufferFrames);
        if (got < u) return -2;
        const std::vector<float> maxima = WindowMaxima(buffer.data(), got, c, u);
        for (std::size_t f = 0; f < maxima.size(); ++f) {
          if ((maxima[f] > level) == loud) return static_cast<std::int64_t>(f);
        }
        return -1;
      };
      for (std::int64_t p = 0; p < n;) {
        std::int64_t s = -1;
        for (; p < n; p += hop) {
          const std::int64_t f = firstWindow(p, true);
          if (f == -2) break;
          if (f >= 0) {
            s = p + f;
            break;
          }
        }
        if (s < 0) break;
        std::int64_t end = n;
        for (std::int64_t e = s + u; e < n; e += hop) {
          const std::int64_t f = firstWindow(e, false);
          if (f == -2) break;
          if (f >= 0) {
            end = e + f;
            break;
          }
        }
        sections.emplace_back(s, end);
        p = end + u;
        if (p >= n - u) break;
      }
    }
    if (!sections.empty()) {
      const std::vector<MetroSection> merged = CombineSections(sections, static_cast<std::int64_t>(2 * rate));
      const MetroSection* longest = &merged.front();
      for (const MetroSection& section : merged) {
        if (section.second - section.first > longest->second - longest->first) longest = &section;
      }
      start_ = longest->first;
      end_ = longest->second;
    }
  }
  if (start_ == -1) {
    start_ = end_ = 0;
  } else if (end_ == -1) {
    end_ = n;
  }
}

std::int64_t MetroAnalysisRelevantSectionDataSource::Read(float* destination, std::int64_t first,
                                                          std::int64_t count) {
  if (source_ == nullptr || start_ < 0) return 0;
  return source_->Read(destination, start_ + first, count);
}

float MaxMagnitude(MetroAnalysisDataSource& source) {
  const int c = source.NumChannels();
  if (c <= 0) return 0;
  const std::int64_t block = BlockFrames(65536, c);
  std::vector<float> buffer(static_cast<std::size_t>(block * c));
  float peak = 0;
  for (std::int64_t position = 0;;) {
    const std::int64_t got = source.Read(buffer.data(), position, block);
    if (got <= 0) break;
    peak = LargestMagnitude(buffer.data(), got * c, peak);
    position += got;
  }
  return peak;
}

void FileRefForURL(CFileRef& ref, const kit::UrlRef& url) {
  ref.ReInit();
  ref.Set(url);
}

bool FileIsVorelLoop(const CFileRef& file, MetroVorelLoopInfo* info) {
  AudioFileInfo header{};
  if (GetAudioFileInfo(file, &header, nullptr, 0, eGetNone) != 0) return false;
  if (!(header.numTransients > 0 && header.beatCount > 0)) return false;
  if (info != nullptr) info->beatCount = static_cast<std::int32_t>(header.beatCount);
  return true;
}

bool FileIsVorelLoop(const char* path, MetroVorelLoopInfo* info) {
  return path != nullptr && FileIsVorelLoop(CFileRef(path, false), info);
}

// ---- exported wrapper ----------------------------------------------------------------

std::shared_ptr<CWMetroAnalysisDataSource> CWMetroAnalysisDataSource::initWithURL(const std::string& path) {
  CFileRef ref;
  FileRefForURL(ref, kit::Url::from_path(path, false));
  return std::shared_ptr<CWMetroAnalysisDataSource>(
      new CWMetroAnalysisDataSource(new MetroAnalysisFileDataSourceCoreAudio(ref), true));
}

std::shared_ptr<CWMetroAnalysisDataSource> CWMetroAnalysisDataSource::initWithURLs(
    const std::vector<std::string>& paths, const std::vector<std::int64_t>& startFrames) {
  if (!paths.empty() || !startFrames.empty()) {
    Log().infof("a mix of %zu files is made empty: files and start frames are not read", paths.size());
  }
  return std::shared_ptr<CWMetroAnalysisDataSource>(
      new CWMetroAnalysisDataSource(new MetroAnalysisMixDataSource(2, 1, kMixLengthLongest, 65536), true));
}

std::shared_ptr<CWMetroAnalysisDataSource> CWMetroAnalysisDataSource::initWithRealDataSourceNoCopy(
    MetroAnalysisDataSource* source, bool deleteWhenFinished) {
  return std::shared_ptr<CWMetroAnalysisDataSource>(new CWMetroAnalysisDataSource(source, deleteWhenFinished));
}

CWMetroAnalysisDataSource::~CWMetroAnalysisDataSource() {
  if (owns_) delete source_;
}

std::int64_t CWMetroAnalysisDataSource::readFrom(std::int64_t first, std::int64_t end, float* buffer) {
  if (source_ == nullptr || end <= first) return 0;
  return source_->Read(buffer, first, end - first);
}

// ---- mono buffer ---------------------------------------------------------------------

const CMonoAudioBuffer CMonoAudioBuffer::sEmpty;

CMonoAudioBuffer::CMonoAudioBuffer() { samples.reserve(44100); }

void CMonoAudioBuffer::SetMetaDataValue(const std::string& key, const kit::Value* value) {
  if (!metaData_) metaData_.emplace();
  if (value == nullptr) {
    metaData_->erase(key);
  } else {
    metaData_->set(key, *value);
  }
}

const kit::Value* CMonoAudioBuffer::MetaDataForKey(const std::string& key) const {
  return metaData_ ? metaData_->find(key) : nullptr;
}

void CMonoAudioBuffer::Repeat(int n) {
  if (n <= 0) return;
  const std::size_t length = samples.size();
  samples.reserve(length * (static_cast<std::size_t>(n) + 1));
  for (int k = 0; k < n; ++k) samples.insert(samples.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(length));
}

const float* CMonoAudioBuffer::GetRange(double t, double d, std::size_t& count) const {
  count = 0;
  if (!std::isfinite(t) || !std::isfinite(d) || t < startTime) return nullptr;
  const double index = rate * (t - startTime);
  if (!(index < static_cast<double>(samples.size()))) return nullptr;
  const auto i = static_cast<std::size_t>(index);
  const double wanted = std::trunc(rate * d);
  const std::size_t left = samples.size() - i;
  count = wanted <= 0 ? 0 : (wanted < static_cast<double>(left) ? static_cast<std::size_t>(wanted) : left);
  return samples.data() + i;
}
