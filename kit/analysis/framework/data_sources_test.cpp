#include "kit/analysis/framework/data_sources.h"

#include <gtest/gtest.h>

#include <random>

#include <cmath>
#include <numbers>
#include <vector>

#include "kit/file_access/testing/audio.h"
#include "kit/file_access/testing/files.h"

namespace {

// A source over `frames` frames of `channels`, every sample of frame i equal
// to i + 1; it may stop delivering early, as a truncated file does.
class RampSource : public MetroAnalysisDataSource {
 public:
  RampSource(std::int64_t frames, int channels, double rate, std::int64_t deliversUpTo = -1)
      : frames_(frames), channels_(channels), rate_(rate), limit_(deliversUpTo < 0 ? frames : deliversUpTo) {}
  double FrameRate() const override { return rate_; }
  std::int64_t NumFrames() const override { return frames_; }
  int NumChannels() const override { return channels_; }
  std::int64_t Read(float* out, std::int64_t first, std::int64_t count) override {
    const std::int64_t n = std::max<std::int64_t>(0, std::min(limit_ - first, count));
    for (std::int64_t i = 0; i < n; ++i) {
      for (int c = 0; c < channels_; ++c) out[i * channels_ + c] = static_cast<float>(first + i + 1) * (c + 1);
    }
    ++reads;
    return n;
  }
  int reads = 0;

 private:
  std::int64_t frames_;
  int channels_;
  double rate_;
  std::int64_t limit_;
};

TEST(BufferDataSource, ReadsWithinItsFrames) {
  std::vector<float> data(200);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i);
  MetroAnalysisBufferDataSource source(data.data(), 100, 8000, 2, false);
  struct Case {
    std::int64_t first, count, read;
  };
  const Case cases[] = {{90, 20, 10}, {0, 5, 5}, {100, 5, 0}, {250, 5, 0}, {-3, 5, 0}, {10, 0, 0}};
  for (const Case& c : cases) {
    std::vector<float> out(static_cast<std::size_t>(std::max<std::int64_t>(c.count, 1) * 2), -1.0f);
    EXPECT_EQ(source.Read(out.data(), c.first, c.count), c.read) << c.first;
    if (c.read > 0) {
      EXPECT_EQ(out[1], static_cast<float>(c.first * 2 + 1));
    }
  }
  EXPECT_EQ(source.FrameRate(), 8000);
  EXPECT_EQ(source.NumChannels(), 2);
}

TEST(MixDataSource, StereoAndMonoIntoOneChannel) {
  RampSource stereo(1000, 2, 44100), mono(600, 1, 44100);
  MetroAnalysisMixDataSource mix(2, 1, kMixLengthLongest, 65536);
  for (MetroAnalysisDataSource* s : {static_cast<MetroAnalysisDataSource*>(&stereo), static_cast<MetroAnalysisDataSource*>(&mono)}) {
    mix.AppendSource(s);
    EXPECT_TRUE(mix.CheckAndSetSampleRateWithDS(*s));
    mix.SetNumFramesWithDS(*s);
  }
  EXPECT_EQ(mix.NumFrames(), 1000);
  std::vector<float> out(10);
  ASSERT_EQ(mix.Read(out.data(), 595, 10), 10);
  // Stereo: (L + R) / 2 = 1.5 (i + 1); mono with weight 1 until frame 600.
  EXPECT_FLOAT_EQ(out[0], 1.5f * 596 + 596);
  EXPECT_FLOAT_EQ(out[4], 1.5f * 600 + 600);
  EXPECT_FLOAT_EQ(out[5], 1.5f * 601);
  EXPECT_EQ(mix.Read(out.data(), 1000, 10), 0);  // past the end

  RampSource other(10, 1, 48000);
  EXPECT_FALSE(mix.CheckAndSetSampleRateWithDS(other));
}

TEST(MixDataSource, LengthModes) {
  struct Case {
    int mode;
    std::int64_t frames;
  };
  for (const Case& c : {Case{kMixLengthShortest, 300}, Case{kMixLengthLongest, 900}, Case{5, 500}}) {
    MetroAnalysisMixDataSource mix(2, 1, c.mode, 0);
    RampSource a(500, 1, 8000), b(900, 1, 8000), d(300, 1, 8000);
    for (auto* s : {&a, &b, &d}) mix.SetNumFramesWithDS(*s);
    EXPECT_EQ(mix.NumFrames(), c.frames) << c.mode;
  }
}

TEST(MixDataSource, WideAndTruncatedSourcesStayInBounds) {
  // A 6-channel source with at most 2 input channels: blocks are sized by
  // the source's own width, so the scratch buffer never overflows.
  RampSource wide(50000, 6, 8000);
  MetroAnalysisMixDataSource mix(2, 2, kMixLengthLongest, 0);
  mix.AppendSource(&wide);
  mix.SetNumFramesWithDS(wide);
  std::vector<float> out(2 * 50000);
  ASSERT_EQ(mix.Read(out.data(), 0, 50000), 50000);
  EXPECT_FLOAT_EQ(out[2 * 49999], 50000.0f);      // channel 0, weight 1
  EXPECT_FLOAT_EQ(out[2 * 49999 + 1], 100000.0f);  // channel 1

  // Three input channels into two outputs (a group of 1): the third has no
  // output channel and is left out.
  RampSource three(10, 3, 8000);
  MetroAnalysisMixDataSource narrow(3, 2, kMixLengthLongest, 0);
  narrow.AppendSource(&three);
  narrow.SetNumFramesWithDS(three);
  std::vector<float> two(2 * 10 + 1, -7.0f);
  ASSERT_EQ(narrow.Read(two.data(), 0, 10), 10);
  EXPECT_FLOAT_EQ(two[0], 1.0f);
  EXPECT_FLOAT_EQ(two[1], 2.0f);
  EXPECT_EQ(two[20], -7.0f);  // guard after the end

  // A source that stops after 100 of its 1,000 frames ends its loop.
  RampSource truncated(1000, 1, 8000, 100);
  MetroAnalysisMixDataSource cut(1, 1, kMixLengthLongest, 0);
  cut.AppendSource(&truncated);
  cut.SetNumFramesWithDS(truncated);
  std::vector<float> frames(1000, -1.0f);
  EXPECT_EQ(cut.Read(frames.data(), 0, 1000), 1000);
  EXPECT_EQ(frames[99], 100.0f);
  EXPECT_EQ(frames[100], 0.0f);
  EXPECT_EQ(truncated.reads, 2);
}

TEST(RelevantSection, CombineSections) {
  struct Case {
    std::vector<MetroSection> in;
    std::vector<MetroSection> out;
  };
  const Case cases[] = {
      {{{0, 100000}, {150000, 300000}, {500000, 600000}}, {{0, 300000}, {500000, 600000}}},
      {{{0, 10}, {20, 30}, {40, 50}}, {{0, 50}}},  // merges chain
      {{}, {}},
      {{{5, 6}}, {{5, 6}}},
  };
  const std::int64_t gaps[] = {88200, 88200, 88200, 88200};
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(CombineSections(cases[i].in, gaps[i]), cases[i].out);
  EXPECT_EQ(CombineSections({{0, 10}, {20, 30}}, 10), (std::vector<MetroSection>{{0, 10}, {20, 30}}));
}

// Interleaved stereo: `before` frames of silence, `tone` frames of a 440 Hz
// cosine at full scale (loud from its first frame), `after` frames of silence.
std::vector<float> SilenceToneSilence(std::int64_t before, std::int64_t tone, std::int64_t after, double rate) {
  std::vector<float> out(static_cast<std::size_t>(2 * (before + tone + after)), 0.0f);
  for (std::int64_t i = 0; i < tone; ++i) {
    const auto v = static_cast<float>(std::cos(2 * std::numbers::pi * 440 * static_cast<double>(i) / rate));
    out[static_cast<std::size_t>(2 * (before + i))] = v;
    out[static_cast<std::size_t>(2 * (before + i) + 1)] = v;
  }
  return out;
}

TEST(RelevantSection, FindsTheLoudPartWithinAWindow) {
  const double rate = 8000;
  const std::vector<float> audio = SilenceToneSilence(8000, 16000, 12000, rate);
  MetroAnalysisBufferDataSource source(audio.data(), 36000, rate, 2, false);
  MetroAnalysisRelevantSectionDataSource section(&source, 0.1f, 0.5f);  // windows of 4,000 frames
  // The first window that reaches into the tone, up to the first window of
  // silence after it.
  EXPECT_EQ(section.SectionStart(), 8000 - 4000 + 1);
  EXPECT_EQ(section.SectionEnd(), 24000);
  EXPECT_EQ(section.NumFrames(), 24000 - 4001);
  EXPECT_EQ(section.NumChannels(), 2);
  std::vector<float> out(2);
  ASSERT_EQ(section.Read(out.data(), 0, 1), 1);  // frame 4001 of the source: silence
  EXPECT_EQ(out[0], 0.0f);
  ASSERT_EQ(section.Read(out.data(), 3999, 1), 1);  // frame 8000: the tone's first
  EXPECT_EQ(out[0], 1.0f);
}

// The section by definition, over the whole signal at once: the first window
// (of `window` frames, whole) at or after p whose largest sample is above the
// level, then the first window at or after its start + `window` whose largest
// sample is not; sections merged across gaps under 2 s, the longest kept.
MetroSection ReferenceSection(const std::vector<float>& audio, int channels, double rate, float threshold,
                              std::int64_t window) {
  const auto n = static_cast<std::int64_t>(audio.size()) / channels;
  float peak = 0;
  for (float v : audio) peak = std::max(peak, std::fabs(v));
  if (!(peak > 0.001f)) return {0, 0};
  // A window is loud when it holds a loud frame: count them.
  const float level = threshold * peak;
  std::vector<std::int64_t> loudBefore(static_cast<std::size_t>(n + 1), 0);
  for (std::int64_t f = 0; f < n; ++f) {
    bool loud = false;
    for (int ch = 0; ch < channels; ++ch) loud = loud || std::fabs(audio[static_cast<std::size_t>(f * channels + ch)]) > level;
    loudBefore[static_cast<std::size_t>(f + 1)] = loudBefore[static_cast<std::size_t>(f)] + (loud ? 1 : 0);
  }
  const auto first = [&](std::int64_t at, bool loud) -> std::int64_t {
    for (std::int64_t f = at; f + window <= n; ++f) {
      const bool any = loudBefore[static_cast<std::size_t>(f + window)] > loudBefore[static_cast<std::size_t>(f)];
      if (any == loud) return f;
    }
    return -1;
  };
  std::vector<MetroSection> sections;
  for (std::int64_t p = 0; p < n;) {
    const std::int64_t s = first(p, true);
    if (s < 0) break;
    const std::int64_t quiet = first(s + window, false);
    const std::int64_t end = quiet < 0 ? n : quiet;
    sections.emplace_back(s, end);
    p = end + window;
    if (p >= n - window) break;
  }
  if (sections.empty()) return {0, 0};
  const std::vector<MetroSection> merged = CombineSections(sections, static_cast<std::int64_t>(2 * rate));
  MetroSection longest = merged.front();
  for (const MetroSection& m : merged) {
    if (m.second - m.first > longest.second - longest.first) longest = m;
  }
  return longest;
}

// Counts the frames a source delivers.
class CountingSource : public MetroAnalysisBufferDataSource {
 public:
  using MetroAnalysisBufferDataSource::MetroAnalysisBufferDataSource;
  std::int64_t Read(float* destination, std::int64_t first, std::int64_t count) override {
    const std::int64_t got = MetroAnalysisBufferDataSource::Read(destination, first, count);
    delivered += got;
    return got;
  }
  std::int64_t delivered = 0;
};

TEST(RelevantSection, SectionsOfBurstsAndGapsAsDefined) {
  // Bursts and gaps of random lengths around the window (1,000 frames at
  // 1 kHz and 0.8 s: 800 frames; 4,500 frames at 1.5 s: longer than the
  // level blocks the scan skips with), loud and quiet parts at random levels.
  struct Case {
    int channels;
    double rate;
    float windowSeconds;
    unsigned seed;
  };
  const Case cases[] = {{1, 3000, 1.5f, 1}, {2, 3000, 1.5f, 2}, {1, 3000, 1.5f, 3}, {1, 1000, 0.8f, 4},
                        {3, 3000, 1.5f, 5}, {1, 6000, 1.5f, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed);
    std::mt19937 random(c.seed);
    const auto window = static_cast<std::int64_t>(c.rate * c.windowSeconds);
    std::uniform_int_distribution<std::int64_t> length(window / 8, 3 * window);
    std::uniform_real_distribution<float> loud(0.3f, 1.0f), quiet(0.0f, 0.09f);
    std::vector<float> audio;
    for (int part = 0; part < 40; ++part) {
      const bool isLoud = part % 2 == 1;
      const std::int64_t frames = length(random);
      for (std::int64_t i = 0; i < frames * c.channels; ++i) {
        // Sparse loud samples, so that single frames decide.
        const bool spike = isLoud && random() % 50 == 0;
        audio.push_back((random() % 2 ? 1.0f : -1.0f) * (spike ? loud(random) : quiet(random)));
      }
    }
    const auto n = static_cast<std::int64_t>(audio.size()) / c.channels;
    CountingSource source(audio.data(), n, c.rate, c.channels, false);
    MetroAnalysisRelevantSectionDataSource section(&source, 0.1f, c.windowSeconds);
    const MetroSection expected = ReferenceSection(audio, c.channels, c.rate, 0.1f, window);
    EXPECT_EQ(std::make_pair(section.SectionStart(), section.SectionEnd()), expected);
  }
}

TEST(RelevantSection, LoudMaterialIsReadAboutOnce) {
  // Music that never falls silent for a second: one pass for the level, then
  // a few blocks around the start; the scan does not read the rest again.
  const double rate = 44100;
  const std::int64_t n = 60 * 44100;
  std::vector<float> audio(static_cast<std::size_t>(2 * n));
  for (std::int64_t i = 0; i < 2 * n; ++i) audio[static_cast<std::size_t>(i)] = (i / 2) % 22050 < 441 ? 0.8f : 0.01f;
  CountingSource source(audio.data(), n, rate, 2, false);
  MetroAnalysisRelevantSectionDataSource section(&source, 0.1f, 1.0f);
  EXPECT_EQ(section.SectionStart(), 0);
  EXPECT_EQ(section.SectionEnd(), n);
  EXPECT_LT(source.delivered, n + n / 10);
}

TEST(RelevantSection, EmptySections) {
  const std::vector<float> silent(2 * 20000, 0.0005f);
  MetroAnalysisBufferDataSource quiet(silent.data(), 20000, 8000, 2, false);
  MetroAnalysisRelevantSectionDataSource a(&quiet, 0.1f, 0.5f);
  EXPECT_EQ(std::make_pair(a.SectionStart(), a.SectionEnd()), std::make_pair(std::int64_t{0}, std::int64_t{0}));

  // A window as long as the scan buffer (16 channels: 65,536 frames) would
  // never move the scan on; it gives the empty section at once.
  std::vector<float> wide(static_cast<std::size_t>(16 * 70000), 0.5f);
  MetroAnalysisBufferDataSource loud(wide.data(), 70000, 65536, 16, false);
  MetroAnalysisRelevantSectionDataSource b(&loud, 0.1f, 1.0f);
  EXPECT_EQ(b.SectionEnd(), 0);

  MetroAnalysisRelevantSectionDataSource unset(0.1f, 1.0f);
  EXPECT_EQ(unset.SectionStart(), -1);
  unset.SetOriginalDataSource(&quiet);
  EXPECT_EQ(unset.SectionStart(), 0);
  unset.SetOriginalDataSource(nullptr);
  EXPECT_EQ(unset.SectionEnd(), -1);
}

TEST(DataSources, MaxMagnitude) {
  std::vector<float> data = {0.1f, -0.75f, 0.5f, 0.2f};
  MetroAnalysisBufferDataSource source(data.data(), 2, 100, 2, false);
  EXPECT_EQ(MaxMagnitude(source), 0.75f);
  MetroAnalysisBufferDataSource empty(data.data(), 0, 100, 2, false);
  EXPECT_EQ(MaxMagnitude(empty), 0.0f);
}

// A ramp whose reads fail from `deliversUpTo` on: then it is no longer valid.
class FailingRamp : public RampSource {
 public:
  using RampSource::RampSource;
  std::int64_t Read(float* out, std::int64_t first, std::int64_t count) override {
    const std::int64_t n = RampSource::Read(out, first, count);
    if (n < count) failed = true;
    return n;
  }
  bool IsValid() const override { return !failed; }
  bool failed = false;
};

// A reader of a mix or a section must learn that a source under it failed,
// or a broken file passes as a short one.
TEST(DataSources, AFailedReadLeavesTheSourcesOverItInvalid) {
  FailingRamp failing(100000, 1, 44100, 40000);
  RampSource fine(100000, 1, 44100);
  MetroAnalysisMixDataSource mix(1, 1, kMixLengthLongest, 0);
  MetroAnalysisDataSource* const sources[] = {&fine, &failing};
  for (MetroAnalysisDataSource* source : sources) {
    mix.AppendSource(source);
    mix.CheckAndSetSampleRateWithDS(*source);
    mix.SetNumFramesWithDS(*source);
  }
  EXPECT_TRUE(mix.IsValid());
  std::vector<float> out(100000);
  EXPECT_EQ(mix.Read(out.data(), 0, 100000), 100000);
  EXPECT_FALSE(mix.IsValid());

  FailingRamp scanned(100000, 1, 44100, 40000);
  MetroAnalysisRelevantSectionDataSource section(&scanned, 0.1f, 0.01f);
  EXPECT_FALSE(section.IsValid());
  RampSource whole(100000, 1, 44100);
  MetroAnalysisRelevantSectionDataSource good(&whole, 0.1f, 0.01f);
  EXPECT_TRUE(good.IsValid());
}

TEST(FileDataSource, ReadsInOrderWithoutSeekingAndSeeksOtherwise) {
  kit::file_testing::Scratch scratch;
  const auto path = scratch / "signal.wav";
  kit::file_testing::write_sndfile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, 5000);

  MetroAnalysisFileDataSourceCoreAudio source(path.c_str());
  ASSERT_TRUE(source.IsValid());
  EXPECT_EQ(source.FrameRate(), 48000);
  EXPECT_EQ(source.NumChannels(), 2);
  EXPECT_EQ(source.NumFrames(), 5000);
  EXPECT_EQ(source.FileType(), 0x57415645u);  // 'WAVE'
  std::vector<float> out(2 * 1000);
  struct Step {
    std::int64_t first, count, read, seeks;
  };
  const Step steps[] = {{0, 1000, 1000, 0}, {1000, 1000, 1000, 0}, {500, 10, 10, 1}, {510, 10, 10, 1},
                        {4990, 1000, 10, 2}, {5000, 10, 0, 2}, {7000, 10, 0, 2}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.first);
    ASSERT_EQ(source.Read(out.data(), s.first, s.count), s.read);
    EXPECT_EQ(source.SeekCount(), s.seeks);
    if (s.read > 0) {
      EXPECT_EQ(out[1], kit::file_testing::test_sample(static_cast<long>(s.first), 1));
    }
  }
  const CFileRef ref = source.FileRef();
  EXPECT_EQ(std::string(ref.GetPath()), path.string());
}

TEST(FileDataSource, AFileThatDoesNotOpenReportsNothing) {
  MetroAnalysisFileDataSourceCoreAudio missing("/nonexistent/none.wav");
  EXPECT_FALSE(missing.IsValid());
  EXPECT_EQ(missing.FrameRate(), 0);
  EXPECT_EQ(missing.NumChannels(), 0);
  EXPECT_EQ(missing.NumFrames(), 0);
  float out[4];
  EXPECT_EQ(missing.Read(out, 0, 2), 0);

  auto wrapper = CWMetroAnalysisDataSource::initWithURL("/nonexistent/none.wav");
  EXPECT_EQ(wrapper->numFrames(), 0);
  EXPECT_EQ(wrapper->frameRate(), 0);
  auto mix = CWMetroAnalysisDataSource::initWithURLs({"a.wav"}, {0});
  EXPECT_EQ(mix->numChannels(), 1);
  EXPECT_EQ(mix->numFrames(), 0);
}

TEST(MonoAudioBuffer, RangesRepeatsAndMetadata) {
  CMonoAudioBuffer buffer;
  buffer.samples = {1, 2, 3};
  buffer.rate = 2;
  buffer.startTime = 10;
  struct Case {
    double t, d;
    std::size_t count;
    float first;  // 0: null pointer
  };
  const Case cases[] = {{9.9, 1, 0, 0}, {10, 1, 2, 1}, {10.5, 5, 2, 2}, {11.4, 0.2, 0, 0}, {12, 1, 0, 0},
                        {NAN, 1, 0, 0}};
  for (const Case& c : cases) {
    std::size_t count = 99;
    const float* p = buffer.GetRange(c.t, c.d, count);
    EXPECT_EQ(count, c.count) << c.t;
    if (c.first == 0) {
      EXPECT_TRUE(p == nullptr || count == 0) << c.t;
    } else {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(*p, c.first);
    }
  }
  buffer.Repeat(2);
  EXPECT_EQ(buffer.samples, (std::vector<float>{1, 2, 3, 1, 2, 3, 1, 2, 3}));
  buffer.Repeat(0);
  EXPECT_EQ(buffer.samples.size(), 9u);

  EXPECT_EQ(buffer.MetaData(), nullptr);
  const kit::Value v(4.5);
  buffer.SetMetaDataValue("gain", &v);
  ASSERT_NE(buffer.MetaDataForKey("gain"), nullptr);
  buffer.SetMetaDataValue("gain", nullptr);
  EXPECT_EQ(buffer.MetaDataForKey("gain"), nullptr);
  EXPECT_NE(buffer.MetaData(), nullptr);
  buffer.ClearMetaData();
  EXPECT_EQ(buffer.MetaData(), nullptr);

  EXPECT_TRUE(CMonoAudioBuffer::sEmpty.samples.empty());
  EXPECT_EQ(CMonoAudioBuffer::sEmpty.rate, 44100);
}

}  // namespace
