/*
 * Runs a whole audio source through the transient onset module and returns the onsets it
 * collected. The public overloads wrap a file or a sample buffer in a data source, and they share
 * one block loop. That loop writes into a ring buffer which the onset module reads, so it drains
 * the module after a block before writing the next, and once more if the end mark had to be set
 * late.
 */
#include "kit/beat_tracking/classic/transient_analysis.h"

#include <algorithm>

#include "kit/analysis/framework/rb_modules.h"
#include "kit/analysis/framework/ring_buffer.h"
#include "kit/analysis/modules/streaming_transients.h"

namespace {

std::vector<MetroBeat> RunTransients(MetroAnalysisDataSource* source, const std::function<void(float)>* progress) {
  if (source == nullptr) return {};
  const std::int64_t frames = source->NumFrames();
  const int channels = source->NumChannels();
  const double rate = source->FrameRate();
  // Without channels a block would hold no frames and the loop never end.
  if (frames <= 0 || channels <= 0 || !(rate > 0)) return {};

  CMultiDimRingBuffer<float> ring;
  ring.Configure(131072, 1, 4095);
  CMetroBlockToRBModuleReduceAndCopy input;
  input.channels = channels;
  input.gain = 1.0f;
  input.SetOutputBuffer(&ring);
  CMetroModulePreprocessorStreamingTransientOnsets onsets;
  onsets.normaliseWeights = true;
  onsets.Setup(ring, rate);

  // Two channels give 32768 frames a block; the lower bound of 1 keeps the block from being empty
  // above 65536 channels.
  const std::int64_t blockFrames = std::max<std::int64_t>(65536 / channels, 1);
  std::vector<float> block(static_cast<std::size_t>(blockFrames * channels));
  const float perFrame = 1.0f / static_cast<float>(frames);
  const auto drain = [&onsets] {
    while (onsets.Process()) {
    }
  };
  std::int64_t done = 0;
  while (done < frames) {
    const std::int64_t count = std::min(blockFrames, frames - done);
    const std::int64_t read = std::min(source->Read(block.data(), done, count), count);
    if (read <= 0) break;
    // A source that delivers less than it announced ends with this block.
    const bool shortRead = read < count;
    // The ring may take fewer frames than were read. Only the taken ones count as done, so the
    // next read starts at the first frame left over.
    const std::int64_t taken = input.Write(block.data(), read, shortRead || done + read >= frames);
    drain();
    done += taken;
    if (progress != nullptr) (*progress)(perFrame * static_cast<float>(done));
    // Stops when the ring accepts nothing, which would otherwise repeat the same read forever.
    if (taken <= 0 || (shortRead && taken == read)) break;
  }
  // A read that returns nothing leaves the loop without an end mark, so it is set here and the
  // module gets a last run.
  if (!ring.End()) {
    ring.SetEnd();
    drain();
  }
  return onsets.onsets;
}

}  // namespace

std::vector<MetroBeat> AnalyzeTransients(MetroAnalysisDataSource* source) { return RunTransients(source, nullptr); }

std::vector<MetroBeat> AnalyzeTransientsWithProgress(MetroAnalysisDataSource* source,
                                                     const std::function<void(float)>& progress) {
  return RunTransients(source, &progress);
}

std::vector<MetroBeat> AnalyzeTransients(const CFileRef& file) {
  MetroAnalysisFileDataSourceCoreAudio source(file);
  source.Open();
  return RunTransients(&source, nullptr);
}

std::vector<MetroBeat> AnalyzeTransients(const char* path) {
  if (path == nullptr) return {};
  return AnalyzeTransients(CFileRef(path, false));
}

std::vector<MetroBeat> AnalyzeTransients(const float* samples, std::int64_t frames, std::int64_t channels,
                                         double frameRate) {
  // The upper limit keeps the cast to int below from changing the channel count.
  if (samples == nullptr || channels <= 0 || channels > 0x7fffffff) return {};
  MetroAnalysisBufferDataSource source(samples, frames, frameRate, static_cast<int>(channels), false);
  return RunTransients(&source, nullptr);
}
