#include "kit/session/entry/metro_default.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/core/memory_availability.h"
#include "kit/dsp/testing/click_track.h"
#include "kit/file_access/audio_file_io.h"
#include "kit/file_access/fourcc.h"
#include "kit/file_access/loop_info.h"
#include "kit/file_access/testing/chunks.h"
#include "kit/file_access/testing/files.h"
#include "kit/result_model/metro_result.h"

namespace {

namespace fs = std::filesystem;
using kit::file_testing::Scratch;

constexpr int kRate = 44100;

void WriteMono(const fs::path& path, int format, const std::vector<float>& samples) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 1;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(f);
}

CFileRef Ref(const fs::path& path) { return CFileRef(path.c_str(), false); }

// A click track held in memory, read through a buffer source.
struct ClickSource {
  ClickSource(double bpm, double seconds)
      : samples(dsp_testing::click_track(bpm, 4, seconds)),
        source(samples.data(), static_cast<std::int64_t>(samples.size()), kRate, 1, false) {}
  std::vector<float> samples;
  MetroAnalysisBufferDataSource source;
};

// A tagged CAF loop of 4 s with clicks at 120 BPM: beat count 8 in its
// header (the tag's "4" counts quarter notes) and three stored transients.
fs::path TaggedLoop(const Scratch& scratch) {
  const fs::path path = scratch / "loop.caf";
  WriteMono(path, SF_FORMAT_CAF | SF_FORMAT_PCM_16, dsp_testing::click_track(120, 4, 4));
  kit::file_testing::Bytes meta = kit::file_testing::be();
  meta.raw(std::string("\x29\x81\x92\x73\xb5\xbf\x4a\xef\xb7\x8d\x62\xd1\xef\x90\xbb\x2c", 16)).u32(2);
  meta.cstr("beat count").cstr("4").cstr("time signature").cstr("4/4");
  {
    CAudioFileIO file(Ref(path), kCFileIOReadWrite);
    EXPECT_EQ(file.AddChunk(FourCC("uuid"), meta.str().data(), static_cast<long>(meta.size()), false), 1);
  }
  const long transients[3] = {0, 22050, 44100};
  WriteCAFTransientChunk(Ref(path), transients, 3);
  return path;
}

double FirstTempo(const CWMetroResult& result) {
  const auto& list = result.internalResult()->tempoList;
  return list.empty() ? 0.0 : list.front().tempo;
}

std::vector<std::int64_t> Positions(const CTransients& list) {
  std::vector<std::int64_t> out;
  for (const CTransient& t : list) out.push_back(t.start);
  return out;
}

// Refuses every request while it lives.
class NoMemory : public MemoryAvailability::Manager {
 public:
  NoMemory() { InstallForTesting(this); }
  ~NoMemory() override { RestoreDefaultForTesting(); }
  std::optional<std::uint64_t> AvailableBytes() const override { return 0; }
};

TEST(MetroDefault, SingleTempoSnapsToHalfBpmWithinTolerance) {
  struct Case {
    double tempo, tolerance, expected;
  };
  const Case cases[] = {
      {120.03, 0.05, 120.0},  // 0.06 from 240 half-BPM steps, under 2 x 0.05
      {120.3, 0.05, 120.3},   // 0.4 away: stays
      {99.76, 0.05, 99.76},   // 0.48 from 200: stays
      {99.77, 0.25, 100.0},
      {90.25, 0.05, 90.25},  // halfway between half steps: round(180.5) = 181, 0.5 away
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tempo);
    const auto result = MetroDefault::SingleTempoResult(10.0, c.tempo, c.tolerance);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->lengthTime(), 10.0);
    const CMetroResult& r = *result->internalResult();
    ASSERT_FALSE(r.tempoList.empty());
    EXPECT_DOUBLE_EQ(r.tempoList.front().tempo, c.expected);
    ASSERT_GE(r.beatList.size(), 2u);
    EXPECT_NEAR(r.beatList[1].time - r.beatList[0].time, 60.0 / c.expected, 1e-9);
  }
  // 16 beats over 8 s: 120 BPM.
  const auto counted = MetroDefault::SingleTempoResultForBeatCount(8.0, 16, 0.05);
  EXPECT_DOUBLE_EQ(counted->internalResult()->tempoList.front().tempo, 120.0);
}

TEST(MetroDefault, MemoryEstimates) {
  struct Case {
    float duration;
    std::uint64_t onsetsAt8, loop;
  };
  const Case cases[] = {
      // Loop: minutes begun by the single-precision 1/60, so 3000 s counts 51 and 3600 s 61.
      {3000.0f, 33841395u, 166152720u},
      {3600.0f, 34254195u, 165150720u + 61u * 16700u},
      {3661.0f, 34296163u, 165150720u + 62u * 16700u},
      {100.0f, 32046195u, 166152720u},  // the duration term has a floor of 300 s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    EXPECT_EQ(MetroDefault::OnsetsAnalysisMemoryNeeded(c.duration, 8), c.onsetsAt8);
    EXPECT_EQ(MetroDefault::LoopExtractionMemoryNeeded(c.duration), c.loop);
  }
  EXPECT_GT(MetroDefault::OnsetsAnalysisMemoryNeeded(60.0f), MetroDefault::OnsetsAnalysisMemoryNeeded(60.0f, 0));
}

// ---- beat tracking of files and sources ----------------------------------------------

TEST(MetroDefault, TaggedLoopTakesHalfItsBeatCountUnlessVariableTempoIsForced) {
  Scratch scratch;
  const fs::path loop = TaggedLoop(scratch);
  struct Case {
    const char* name;
    bool withConfig;
    std::int32_t mode;
    bool shortcut;
  };
  const Case cases[] = {
      {"no configuration", false, 0, true},
      {"constant tempo", true, kFreeRecordingTempoConstant, true},
      {"automatic", true, kFreeRecordingTempoAutomatic, true},
      {"variable tempo", true, kFreeRecordingTempoVariable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetroDefault::BeatTrackerAnalysisConfig config;
    config.tempoMode = c.mode;
    const auto result = MetroDefault::AnalyzeAudioFile(Ref(loop), nullptr, c.withConfig ? &config : nullptr);
    ASSERT_NE(result, nullptr);
    const CMetroResult& r = *result->internalResult();
    EXPECT_NE(r.InitialResult(), nullptr);
    EXPECT_DOUBLE_EQ(r.duration, 4.0);
    if (c.shortcut) {
      // 8 tagged eighths over 4 s: 60 BPM, one beat a second from 0.
      EXPECT_DOUBLE_EQ(FirstTempo(*result), 60.0);
      ASSERT_EQ(r.beatList.size(), 5u);
      EXPECT_DOUBLE_EQ(r.beatList[4].time, 4.0);
    } else {
      // The tracker hears the clicks: beats half a second apart.
      ASSERT_GE(r.beatList.size(), 4u);
      EXPECT_NEAR(r.beatList[2].time - r.beatList[1].time, 0.5, 0.02);
    }
  }
}

TEST(MetroDefault, BeatTrackingOfAFile) {
  Scratch scratch;
  const fs::path wav = scratch / "click.wav";
  WriteMono(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, dsp_testing::click_track(100, 4, 8));
  std::vector<float> progress;
  const auto result = MetroDefault::AnalyzeAudioFile(
      Ref(wav), [&](float p, bool* keep) {
        progress.push_back(p);
        EXPECT_TRUE(*keep);
      }, nullptr);
  ASSERT_NE(result, nullptr);
  const CMetroResult& r = *result->internalResult();
  EXPECT_NEAR(FirstTempo(*result), 100, 1);
  EXPECT_NE(r.InitialResult(), nullptr);
  ASSERT_FALSE(progress.empty());
  for (float p : progress) EXPECT_TRUE(p >= 0 && p <= 1) << p;

  // Stopping at the first report gives nothing.
  int calls = 0;
  EXPECT_EQ(MetroDefault::AnalyzeAudioFile(Ref(wav), [&](float, bool* keep) { ++calls, *keep = false; }, nullptr),
            nullptr);
  EXPECT_GE(calls, 1);

  // Nothing to analyse: no file, an invalid source, a refused memory check.
  EXPECT_EQ(MetroDefault::AnalyzeAudioFile(Ref(scratch / "missing.wav"), nullptr, nullptr), nullptr);
  MetroAnalysisFileDataSourceCoreAudio unopened(Ref(scratch / "missing.wav"));
  unopened.Open();
  EXPECT_EQ(MetroDefault::AnalyzeAudioFile(&unopened, kFreeRecordingTempoAutomatic, nullptr, true, nullptr, -1, -1,
                                           nullptr),
            nullptr);
  EXPECT_EQ(MetroDefault::AnalyzeAudioFileHybrid(&unopened, nullptr), nullptr);
  NoMemory refuse;
  EXPECT_EQ(MetroDefault::AnalyzeAudioFile(Ref(wav), nullptr, nullptr), nullptr);
}

TEST(MetroDefault, RangeReachesTheTrackerOnlyWhenItIsOne) {
  // Outside the range the current result's one-second beats stay.
  ClickSource clicks(100, 8);
  const auto current = MetroDefault::SingleTempoResult(8, 60, 0.05);
  struct Case {
    double start, end;
    bool locked;
  };
  const Case cases[] = {{3, 6, true}, {3, 3, false}, {-1, 6, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << ".." << c.end);
    const auto result = MetroDefault::AnalyzeAudioFile(&clicks.source, kFreeRecordingTempoAutomatic, nullptr, false,
                                                       current->internalResult(), c.start, c.end, nullptr);
    ASSERT_NE(result, nullptr);
    const MetroBeatList& beats = result->internalResult()->beatList;
    ASSERT_GE(beats.size(), 3u);
    EXPECT_NEAR(beats[2].time - beats[1].time, c.locked ? 1.0 : 0.6, 0.02);
  }
}

// ---- constant tempo with the tracker ---------------------------------------------------

// A result of `count` beats `period` apart from 0, at `tempo` BPM (none for
// 0), with onset weight `weight` on every beat.
CMetroResult Grid(std::size_t count, double period, double tempo, double weight, double duration = 40) {
  CMetroResult r(duration, false);
  for (std::size_t i = 0; i < count; ++i) r.beatList.emplace_back(static_cast<double>(i) * period, -1, weight);
  if (tempo > 0) InsertTempoNode(r.tempoList, 0, tempo, -1);
  r.downbeatPosition = 0;
  return r;
}

TEST(MetroDefault, HybridChoiceBetweenConstantAndTrackedResults) {
  struct Case {
    const char* name;
    CMetroResult constant, tracked;
    bool keepsConstant;
  };
  CMetroResult noTempo = Grid(60, 0.6, 0, 1.0);
  noTempo.downbeatPosition = 1.2;
  const Case cases[] = {
      {"agreeing tempo and phase", Grid(60, 0.6, 100, 0), Grid(60, 0.6, 100, 0), true},
      {"tracker without tempo values", Grid(60, 0.6, 100, 0), Grid(60, 0.6, 0, 0), true},
      {"tempo 5 % apart, beats off the onsets", Grid(60, 0.6, 100, 0), Grid(60, 0.57, 105, 0), false},
      {"tempo 5 % apart, beats on the onsets", Grid(60, 0.6, 100, 1), Grid(60, 0.57, 105, 0), true},
      {"half a beat out of phase", Grid(60, 0.6, 100, 0), [] {
         CMetroResult t = Grid(60, 0.6, 100, 0);
         for (MetroBeat& b : t.beatList) b.time += 0.3;
         return t;
       }(), false},
      {"constant result without beats", Grid(0, 0.6, 100, 0), Grid(60, 0.6, 100, 0), false},
      // No tempo node: only the onset share decides.
      {"constant result without tempo, on the onsets", noTempo, Grid(60, 0.6, 100, 0), true},
      {"constant result without tempo, off the onsets", Grid(60, 0.6, 0, 0), Grid(60, 0.6, 100, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto constant = CWMetroResult::resultWithCMetroResult(c.constant);
    const auto tracked = CWMetroResult::resultWithCMetroResult(c.tracked);
    const auto chosen = MetroDefault::CombineHybridResults(constant, tracked);
    EXPECT_EQ(chosen, c.keepsConstant ? constant : tracked);
  }
  const auto only = CWMetroResult::resultWithCMetroResult(Grid(10, 0.6, 100, 0));
  EXPECT_EQ(MetroDefault::CombineHybridResults(only, nullptr), only);
  EXPECT_EQ(MetroDefault::CombineHybridResults(nullptr, only), only);
}

TEST(MetroDefault, HybridMovesTheTrackersDownbeatOntoTheConstantBeats) {
  struct Case {
    double trackedDownbeat;
    double expected;  // the constant result's downbeat after the choice
  };
  const Case cases[] = {
      {1.3, 1.2},     // position 2.17: beat 2
      {0.0, 0.0},
      {-0.4, 0.0},    // position -0.67 rounds below 0: left alone
      {5.65, 0.0},    // position 9.42 rounds to 9, past the last beat (8): left alone
      {5.95, 0.0},    // position 9.92 rounds to 10: left alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trackedDownbeat);
    // An exact-size beat list, so that a read past it is caught.
    CMetroResult constant = Grid(9, 0.6, 100, 0);
    constant.beatList.shrink_to_fit();
    CMetroResult tracked = Grid(9, 0.6, 0, 0);  // no tempo values: the constant result is kept
    tracked.downbeatPosition = c.trackedDownbeat;
    const auto chosen = MetroDefault::CombineHybridResults(CWMetroResult::resultWithCMetroResult(constant),
                                                           CWMetroResult::resultWithCMetroResult(tracked));
    EXPECT_DOUBLE_EQ(chosen->internalResult()->downbeatPosition, c.expected);
  }
  // With a signature change after time 0 the signatures follow the new downbeat.
  CMetroResult constant = Grid(20, 0.6, 100, 0);
  InsertSignTimeNode(constant.signTimeList, eMetroSign4_4, 0, -1);
  InsertSignTimeNode(constant.signTimeList, eMetroSign3_4, 4.9, -1);
  CMetroResult tracked = Grid(20, 0.6, 0, 0);
  tracked.downbeatPosition = 0.6;
  const auto chosen = MetroDefault::CombineHybridResults(CWMetroResult::resultWithCMetroResult(constant),
                                                         CWMetroResult::resultWithCMetroResult(tracked));
  const CMetroResult& c = *chosen->internalResult();
  EXPECT_DOUBLE_EQ(c.downbeatPosition, 0.6);
  ASSERT_EQ(c.signTimeList.size(), 2u);
  EXPECT_NEAR(c.signTimeList[1].time, 5.4, 1e-9);  // the bar line of beat 9
}

TEST(MetroDefault, HybridRunsTheTrackerOnlyPastThirtySeconds) {
  struct Case {
    double seconds;
    bool tracker;
  };
  const Case cases[] = {{30, false}, {31, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    ClickSource clicks(100, c.seconds);
    std::vector<float> progress;
    const auto result =
        MetroDefault::AnalyzeAudioFileHybrid(&clicks.source, [&](float p, bool*) { progress.push_back(p); });
    ASSERT_NE(result, nullptr);
    EXPECT_NEAR(FirstTempo(*result), 100, 0.5);
    EXPECT_DOUBLE_EQ(result->lengthTime(), c.seconds);
    // The constant-tempo stage ends at 0.9; the tracker reports after it.
    std::size_t end = 0;
    while (end < progress.size() && progress[end] < 0.9f) ++end;
    ASSERT_LT(end, progress.size());
    EXPECT_EQ(progress.size() - end - 1 > 0, c.tracker);
    for (float p : progress) EXPECT_LE(p, 1.0f);
  }
}

// ---- MIDI ------------------------------------------------------------------------------

TEST(MetroDefault, MidiNotesGiveBeatsToTheLongerOfNotesAndLength) {
  std::vector<MetroNote> notes;
  for (int i = 0; i < 40; ++i) notes.push_back({0.5 * i, 0.25, 60, 1.0});
  struct Case {
    double length;
    double duration;
  };
  const Case cases[] = {{0, 19.75}, {30, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const auto result = MetroDefault::AnalyzeMidiData(notes, c.length, CMetroAnalyzerHints());
    ASSERT_NE(result, nullptr);
    const CMetroResult& r = *result->internalResult();
    EXPECT_DOUBLE_EQ(r.duration, c.duration);
    EXPECT_NE(r.InitialResult(), nullptr);
    EXPECT_NEAR(FirstTempo(*result), 120, 1);
    ASSERT_GE(r.beatList.size(), 30u);
    // The beats reach the end, 0.5 s apart.
    EXPECT_GT(r.beatList.back().time, c.duration - 0.5 - 0.02);
    EXPECT_NEAR(r.beatList.back().time - r.beatList[r.beatList.size() - 2].time, 0.5, 0.02);
  }
  const auto none = MetroDefault::AnalyzeMidiData(nullptr, 0, 2, CMetroAnalyzerHints());
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->internalResult()->beatList.empty());
}

// ---- onsets ------------------------------------------------------------------------------

// `seconds` of clicks at 120 BPM that begin a quarter second in, so that no
// click straddles the start of a range at a whole second.
std::vector<float> LateClicks(double seconds) {
  std::vector<float> samples(kRate / 4, 0.0f);
  const std::vector<float> clicks = dsp_testing::click_track(120, 4, seconds - 0.25);
  samples.insert(samples.end(), clicks.begin(), clicks.end());
  return samples;
}

// True when every position lies within 20 ms of a click of LateClicks.
bool OnClicks(const std::vector<std::int64_t>& positions) {
  for (std::int64_t p : positions) {
    const double beats = static_cast<double>(p - kRate / 4) / 22050.0;
    if (std::fabs(beats - std::round(beats)) * 22050 > 882) return false;
  }
  return true;
}

TEST(MetroDefault, OnsetsOfAFileRangeCountFromTheFileStart) {
  Scratch scratch;
  const fs::path wav = scratch / "click120.wav";
  WriteMono(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, LateClicks(5));
  struct Case {
    std::int64_t first, count;
    std::int64_t firstClick;  // the first click inside the range
  };
  const Case cases[] = {{0, 3 * kRate, kRate / 4}, {kRate, 3 * kRate, 5 * kRate / 4}, {kRate, 100 * kRate, 5 * kRate / 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    const std::vector<std::int64_t> positions = Positions(MetroDefault::AnalyzeAudioFileOnsets(Ref(wav), c.first, c.count));
    ASSERT_GE(positions.size(), 5u);
    EXPECT_TRUE(OnClicks(positions)) << testing::PrintToString(positions);
    EXPECT_NEAR(static_cast<double>(positions.front()), static_cast<double>(c.firstClick), 882);
    EXPECT_LT(positions.back(), std::min(c.first + c.count, std::int64_t{5 * kRate}));
  }
}

TEST(MetroDefault, OnsetsOfAWholeFileWithProgress) {
  Scratch scratch;
  const fs::path wav = scratch / "click120.wav";
  WriteMono(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, LateClicks(4));
  std::vector<float> progress;
  const CTransients found =
      MetroDefault::AnalyzeAudioFileOnsets(Ref(wav), [&](float p, bool*) { progress.push_back(p); }, 44100);
  EXPECT_EQ(found.size(), 8u);
  EXPECT_TRUE(OnClicks(Positions(found)));
  // One report per block of 65,536 frames: 176,400 frames make three.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_FLOAT_EQ(progress[0], 65536.0f / 176400.0f);
  EXPECT_FLOAT_EQ(progress.back(), 1.0f);

  // Stopped: what the file stores instead (nothing for the plain file).
  const auto stop = [](float, bool* keep) { *keep = false; };
  EXPECT_TRUE(MetroDefault::AnalyzeAudioFileOnsets(Ref(wav), stop, 44100).empty());
  const fs::path loop = TaggedLoop(scratch);
  std::vector<float> stopped;
  const CTransients stored = MetroDefault::AnalyzeAudioFileOnsets(
      Ref(loop), [&](float p, bool* keep) { stopped.push_back(p), *keep = false; }, 44100);
  EXPECT_EQ(Positions(stored), (std::vector<std::int64_t>{0, 22050, 44100}));
  // The stop is confirmed once more with the flag down before the loop ends.
  EXPECT_EQ(stopped.size(), 2u);

  NoMemory refuse;
  EXPECT_TRUE(MetroDefault::AnalyzeAudioFileOnsets(Ref(wav), nullptr, 44100).empty());
  EXPECT_TRUE(MetroDefault::AnalyzeAudioFileOnsets(Ref(wav), std::int64_t{0}, std::int64_t{kRate}).empty());
}

}  // namespace
