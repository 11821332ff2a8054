#include "kit/session/loop_extractor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kit/core/memory_availability.h"
#include "kit/metre/testing/loop_wav.h"
#include "tb/files.h"

namespace {

using namespace loop_testing;
namespace fs = std::filesystem;

class NoMemory : public MemoryAvailability::Manager {
 public:
  std::optional<std::uint64_t> AvailableBytes() const override { return 1000; }
};

// Every report the callback saw, with the thread it ran on.
struct Reports {
  std::mutex lock;
  std::vector<float> fractions;
  std::vector<std::thread::id> threads;
  std::optional<std::size_t> stopAt;  // answer keepGoing = false at this report

  LoopExtractorProgress Callback() {
    return [this](float fraction, bool* keepGoing) {
      std::lock_guard<std::mutex> hold(lock);
      if (stopAt && fractions.size() == *stopAt) *keepGoing = false;
      fractions.push_back(fraction);
      threads.push_back(std::this_thread::get_id());
    };
  }
};

class LoopExtractorFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<tb::files::TemporaryFolder>(fs::temp_directory_path(), "cw-loop-extractor-");
    path_ = (folder_->path() / "phrase.wav").string();
    ASSERT_TRUE(WritePhraseWav(path_, 3, SF_FORMAT_FLOAT));
  }
  static void TearDownTestSuite() { folder_.reset(); }

  static std::vector<MetroLoopPoint> Extract(MetroTimeRange range, const LoopExtractorProgress& progress = {}) {
    std::unique_ptr<LoopExtractor> extractor(LoopExtractor::CreateLoopExtractor(LoopExtractor::kTypeDefault));
    const auto beats = CWMetroResult::resultWithCMetroResult(PhraseBeats(3));
    return extractor->AnalyzeAudioFile(kit::Url::from_path(path_, false), range, beats.get(), 2, progress);
  }

  static inline std::unique_ptr<tb::files::TemporaryFolder> folder_;
  static inline std::string path_;
};

TEST(LoopExtractor, QuantisedRangeAndTrimmedBeats) {
  const double hop = static_cast<double>(1024.0f / 44100.0f);
  const MetroTimeRange q = MetroLoopExtractor::QuantizedRange({1.0, 2.0}, 44100);
  EXPECT_NEAR(q.start, 43 * hop, 1e-6);
  EXPECT_NEAR(q.start, 0.99846, 1e-5);
  EXPECT_NEAR(q.end, 86 * hop, 1e-6);
  EXPECT_EQ(MetroLoopExtractor::QuantizedRange({0, 0.02}, 44100).end, 0) << "less than one hop";

  CMetroResult beats;
  for (double t : {0.5, 0.999, 1.5, q.end, q.end + 1e-6, 3.0}) beats.beatList.emplace_back(t, -1, 1);
  const CMetroResult trimmed = MetroLoopExtractor::BeatsWithinRange(beats, q);
  // 0.999 lies between the quantised start and 1.0 s; a beat exactly at the end stays.
  ASSERT_EQ(trimmed.beatList.size(), 3u);
  EXPECT_NEAR(trimmed.beatList[0].time, 0.999 - q.start, 1e-12);
  EXPECT_NEAR(trimmed.beatList[1].time, 1.5 - q.start, 1e-12);
  EXPECT_NEAR(trimmed.beatList[2].time, q.end - q.start, 1e-12);
  EXPECT_EQ(beats.beatList.size(), 6u) << "the given beats stay as they are";

  // Bars keep their beats: in 4/4 from 0, the first bar start after 1.0 s is beat 4.
  const CMetroResult grid = PhraseBeats(3);
  const CMetroResult moved = MetroLoopExtractor::BeatsWithinRange(grid, {1.0, 10.0});
  ASSERT_EQ(moved.signTimeList.size(), 1u);
  EXPECT_EQ(moved.signTimeList.front().time, 0);
  EXPECT_NEAR(*BarStartAtOrAfter(moved, 0), grid.beatList[4].time - 1.0, 1e-12);
  EXPECT_NEAR(*BarStartAtOrAfter(moved, 2.5), grid.beatList[8].time - 1.0, 1e-12);
}

TEST_F(LoopExtractorFile, LoopPointsInFileTimeWithProgress) {
  Reports reports;
  // An end far past the file reads up to the file's end only.
  const std::vector<MetroLoopPoint> points = Extract({1.0, 1e9}, reports.Callback());
  // The search ran from 0.99846 s; equal scores give the earliest loops, from
  // beats 2 and 10, back on the given beats.
  const CMetroResult beats = PhraseBeats(3);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].start, beats.beatList[2].time);
  EXPECT_EQ(points[0].end, beats.beatList[10].time);
  EXPECT_EQ(points[1].start, beats.beatList[10].time);
  EXPECT_EQ(points[1].end, beats.beatList[18].time);
  EXPECT_EQ(points[0].beatIndex, 0u) << "counted within the kept beats";
  EXPECT_EQ(points[1].beatIndex, 8u);
  // Bars start on beats 0, 4, 8, ...: two beats from beat 2 to the next.
  EXPECT_EQ(points[0].downbeatOffset, std::int64_t{2} * 960 * (std::int64_t{1} << 32));

  // Analysis progress up to 0.8, then 1.0 at the end, all on one other thread.
  ASSERT_GE(reports.fractions.size(), 2u);
  EXPECT_EQ(reports.fractions.back(), 1.0f);
  for (std::size_t i = 0; i + 1 < reports.fractions.size(); ++i) {
    EXPECT_GE(reports.fractions[i], 0.0f);
    EXPECT_LE(reports.fractions[i], 0.8f);
    EXPECT_EQ(reports.threads[i], reports.threads.back());
  }
  EXPECT_NE(reports.threads.back(), std::this_thread::get_id());
}

TEST_F(LoopExtractorFile, NothingWithoutBeatsFramesOrMemoryAndWhenStopped) {
  std::unique_ptr<LoopExtractor> extractor(LoopExtractor::CreateLoopExtractor(static_cast<LoopExtractor::Type>(7)));
  ASSERT_NE(dynamic_cast<MetroLoopExtractor*>(extractor.get()), nullptr) << "whatever the type";

  Reports noBeats;
  EXPECT_TRUE(extractor->AnalyzeAudioFile(kit::Url::from_path(path_, false), {0, 20}, nullptr, 2, noBeats.Callback())
                  .empty());
  EXPECT_TRUE(noBeats.fractions.empty());

  Reports missing;
  const auto beats = CWMetroResult::resultWithCMetroResult(PhraseBeats(3));
  EXPECT_TRUE(extractor
                  ->AnalyzeAudioFile(kit::Url::from_path((folder_->path() / "none.wav").string(), false), {0, 20},
                                     beats.get(), 2, missing.Callback())
                  .empty());
  EXPECT_TRUE(missing.fractions.empty());

  NoMemory noMemory;
  MemoryAvailability::Manager::InstallForTesting(&noMemory);
  Reports refused;
  const bool empty = Extract({0, 20}, refused.Callback()).empty();
  MemoryAvailability::Manager::RestoreDefaultForTesting();
  EXPECT_TRUE(empty);
  EXPECT_TRUE(refused.fractions.empty());

  // Stopped at the first report: no loop points and no completion report.
  Reports stopped;
  stopped.stopAt = 0;
  EXPECT_TRUE(Extract({0, 20}, stopped.Callback()).empty());
  ASSERT_FALSE(stopped.fractions.empty());
  for (float f : stopped.fractions) EXPECT_LE(f, 0.8f);
}

}  // namespace
