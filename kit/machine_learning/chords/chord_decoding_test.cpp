// Stitching the windows' rows, and turning rows into the key and chord results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "kit/machine_learning/chords/output_collector.h"
#include "kit/machine_learning/chords/post_processor.h"

namespace CWMachineLearning {
namespace {

using kit::ml::MultiArray;

// A network output whose rows carry their position (key) and position + 1000 (chords).
ChordModelOutput Output(std::vector<float> mask, std::int64_t rows) {
  // The mask may have fewer or more entries than there are rows, since the collector works from
  // its sum; a one-entry mask holding 6 stands for six segments.
  auto m = MultiArray::make({1, static_cast<std::int64_t>(mask.size())});
  std::copy(mask.begin(), mask.end(), m->data());
  auto key = MultiArray::make({1, rows, 2});
  auto chord = MultiArray::make({1, rows, 3});
  // Only column 0 of each row is written. That is the column FirstColumn reads back, so a test can
  // tell which row of which output survived the stitching.
  for (std::int64_t r = 0; r < rows; ++r) {
    key->data()[r * 2] = static_cast<float>(r);
    chord->data()[r * 3] = static_cast<float>(r + 1000);
  }
  return ChordModelOutput(m, key, chord);
}

// Reads a block as row-major: row r starts at r * columns, so with 3 columns row 2 is taken from
// scalar 6. A block without rows gives an empty list.
std::vector<float> FirstColumn(const ShapedArray& block) {
  std::vector<float> out;
  for (std::int64_t r = 0; r < block.rows(); ++r) out.push_back(block.scalars[static_cast<std::size_t>(r * block.columns())]);
  return out;
}

TEST(ModelOutputCollector, KeepsOneRowPerSegmentTruncatingTheMaskSum) {
  // Both sums must give two rows: 2.7 is cut to 2, not rounded to 3. Three boundaries close two
  // segments, so starts 0 and 5 stay and the closing 9 is dropped, as are the six surplus rows of
  // the output.
  for (const float sum : {2.0f, 2.7f}) {
    ModelOutputCollector collector(384, 0, 0);
    collector.collect(Output({sum - 1.0f, 1.0f, 0.0f}, 8), {0, 5, 9});
    ASSERT_EQ(collector.collectedRawChordData.size(), 1u);
    EXPECT_EQ(collector.collectedSegmentationIndices[0], (std::vector<std::int64_t>{0, 5}));
    EXPECT_EQ(FirstColumn(collector.collectedRawChordData[0]), (std::vector<float>{1000, 1001}));
    EXPECT_EQ(FirstColumn(collector.collectedRawKeyData[0]), (std::vector<float>{0, 1}));
  }
  // A mask sum of 0 with a single boundary still passes the length check, as no segments need one
  // boundary. The window is stored with no rows, and isEmpty turns false because it goes by stored
  // windows, not by rows.
  ModelOutputCollector single(384, 0, 0);
  EXPECT_TRUE(single.isEmpty());
  single.collect(Output({0.0f}, 4), {100});
  EXPECT_FALSE(single.isEmpty());
  EXPECT_EQ(single.collectedRawChordData[0].rows(), 0);
  EXPECT_TRUE(single.collectedSegmentationIndices[0].empty());
}

TEST(ModelOutputCollector, MismatchThrowsWithItsTextAndChangesNothing) {
  ModelOutputCollector collector(384, 0, 0);
  // An accepted window comes first, so that the checks at the end can show the refused one left it
  // alone.
  collector.collect(Output({1.0f}, 4), {0, 5});
  testing::internal::CaptureStderr();
  try {
    // The mask sums to 3, but three boundaries enclose only two segments. The error therefore
    // reports 3 against 2: its second number is the boundary count less the closing one.
    collector.collect(Output({2.0f, 1.0f}, 8), {0, 5, 9});
    FAIL() << "no error";
  } catch (const ChordAnalysisError& e) {
    // on standard error: the chord tool's standard output is the timeline
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "❌ CRITICAL ERROR: Mask length mismatch!\n   Expected maskLength (3) to equal segmentationIndices count "
              "(2)\n   This indicates a serious issue with model output or segmentation processing.\n");
    EXPECT_EQ(e.maskLength(), 3);
    EXPECT_EQ(e.segmentationLength(), 2);
    EXPECT_STREQ(e.what(), "Mask length (3) does not match segmentation indices count (2)");
  }
  // The mismatch must be found before anything is trimmed or appended. Otherwise the first window
  // could already have lost rows to a stitch that never took place.
  EXPECT_EQ(collector.collectedRawChordData.size(), 1u);
  EXPECT_EQ(collector.collectedRawKeyData.size(), 1u);
  EXPECT_EQ(collector.collectedSegmentationIndices, (std::vector<std::vector<std::int64_t>>{{0}}));
}

// Both windows give their boundaries on one common frame scale. The second opens at 2200, which is
// 384 frames before the first closes at 2584, the same 384 the collector is built with.
TEST(ModelOutputCollector, StitchesAtTheMiddleCommonSegment) {
  struct Case {
    std::vector<std::int64_t> first, second;  // boundaries, the closing one last
    std::vector<std::int64_t> kept, added;
  };
  const Case cases[] = {
      // common 2300, 2400, 2500: the stitch is 2400 (c = 4, d = 2)
      {{0, 100, 200, 2300, 2400, 2500, 2584}, {2200, 2300, 2400, 2500, 2600, 4784}, {0, 100, 200, 2300}, {2400, 2500, 2600}},
      // common 2300, 2400: the upper middle, 2400
      {{0, 100, 2300, 2400, 2584}, {2200, 2300, 2400, 2700, 4784}, {0, 100, 2300}, {2400, 2700}},
      // nothing common: the later window adds only what follows the earlier one
      {{0, 100, 2300, 2584}, {2200, 2250, 2400, 4784}, {0, 100, 2300}, {2400}},
  };
  for (const Case& c : cases) {
    ModelOutputCollector collector(384, 0, 0);
    // The last boundary only closes the final segment and starts none, so a window has one segment
    // fewer than boundaries: seven boundaries in the first case give n1 = 6.
    const auto n1 = static_cast<std::int64_t>(c.first.size()) - 1, n2 = static_cast<std::int64_t>(c.second.size()) - 1;
    // A single mask entry carries the whole sum. The ten rows exceed every segment count used
    // here, so the collector also has to cut off the unused tail.
    collector.collect(Output({static_cast<float>(n1)}, 10), c.first);
    collector.collect(Output({static_cast<float>(n2)}, 10), c.second);
    ASSERT_EQ(collector.collectedSegmentationIndices.size(), 2u);
    EXPECT_EQ(collector.collectedSegmentationIndices[0], c.kept);
    EXPECT_EQ(collector.collectedSegmentationIndices[1], c.added);
    // the rows travel with their segments
    const auto d = n2 - static_cast<std::int64_t>(c.added.size());
    // Here d is how many leading rows of the later window were dropped. In the first case n2 = 5
    // and three segments are added, so d = 2 and rows 1002, 1003 and 1004 are expected.
    std::vector<float> added_rows;
    for (std::int64_t r = d; r < n2; ++r) added_rows.push_back(static_cast<float>(r + 1000));
    EXPECT_EQ(FirstColumn(collector.collectedRawChordData[1]), added_rows);
    // The earlier window is cut back as well: in the first case from six rows to four, because
    // 2400 and 2500 now come from the later window. Key and chord rows must be cut alike.
    EXPECT_EQ(collector.collectedRawChordData[0].rows(), static_cast<std::int64_t>(c.kept.size()));
    EXPECT_EQ(collector.collectedRawKeyData[0].rows(), static_cast<std::int64_t>(c.kept.size()));
  }
}

// The row count is derived from the number of values, which has to be a multiple of columns. The
// shape is set first because the size of values can't be relied on after the move.
ShapedArray Rows(std::int64_t columns, std::vector<float> values) {
  ShapedArray a;
  a.shape = {static_cast<std::int64_t>(values.size()) / columns, columns};
  a.scalars = std::move(values);
  return a;
}

// One-hot rows of the full vocabulary.
ShapedArray ClassRows(const std::vector<std::int64_t>& classes, std::int64_t width) {
  // Each class must be below width; a larger one would put its 1 in the next row or past the end
  // of the vector.
  std::vector<float> values(classes.size() * static_cast<std::size_t>(width), 0.0f);
  for (std::size_t r = 0; r < classes.size(); ++r) values[r * static_cast<std::size_t>(width) + classes[r]] = 1.0f;
  return Rows(width, values);
}

// The default positions lie one second apart, so a segment's index equals its start in seconds.
PostProcessor Post(std::vector<double> segments = {0.0, 1.0, 2.0, 3.0}) {
  return PostProcessor({}, {}, std::move(segments), HarmonyAnalyzerConfiguration());
}

TEST(PostProcessor, SpellsLabelsInTheKeysNoteNames) {
  const PostProcessor post = Post();
  struct Case {
    const char* key;
    std::int64_t cls;
    const char* label;
  };
  // Class 217 shows how a label is built: its table entry is 0:m:10:7, so root 0 gives C, then
  // come m, the 7 in brackets and bass 10 after the slash. Under key C pitch 10 is spelled Bb,
  // while under E the same pitch as a root, class 11, is A#.
  const Case cases[] = {{"C", 1, "C"},        {"C", 44, "G(7)"},   {"C", 49, "C/D"},       {"C", 111, "Dm"},
                        {"C", 217, "Cm(7)/Bb"}, {"C", 266, "Dbm7b5"}, {"C", 386, "Db(b5)"},  {"C", 398, "Db(b5)(7)"},
                        {"E", 266, "C#m7b5"}, {"E", 11, "A#"},     {"E", 0, "No Chord"},   {"C", 0, "No Chord"},
                        {"Xyz", 11, "Bb"},    {nullptr, 11, "Bb"}};
  for (const Case& c : cases) {
    std::vector<IntermediateChord> chords(1);
    chords[0].chordID = c.cls;
    std::vector<HarmonicResult> keys;
    // A null key leaves the list empty. That case and the unknown name Xyz both fall back to the
    // flat spelling, so class 11 reads Bb.
    if (c.key) keys.emplace_back(HarmonicResultType::key, c.key, 0.0);
    post.spellChords(chords, keys);
    EXPECT_EQ(chords[0].kadroChordString, c.label) << (c.key ? c.key : "no key") << " " << c.cls;
  }
  std::vector<IntermediateChord> outside(1);
  // 500 is past the last class, 408, and must give the no-chord text in both strings instead of a
  // failed lookup.
  outside[0].chordID = 500;
  post.spellChords(outside, {});
  EXPECT_EQ(outside[0].kadroChordString, "No Chord");
  EXPECT_EQ(outside[0].chordTypeString, "No Chord");
}

TEST(PostProcessor, KeyByMajorityOfRowClasses) {
  const PostProcessor post = Post();
  // Each row votes for its highest class: 21 gets two votes and 4 gets one, so the single key
  // result is Dm, placed at 0 seconds.
  auto keys = post.makeKeyResults(ClassRows({21, 21, 4}, 35));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], HarmonicResult(HarmonicResultType::key, "Dm", 0.0));
  EXPECT_TRUE(post.makeKeyResults(ShapedArray{}).empty());
  // first of equal maxima within a row; a class without a name reads "C"
  EXPECT_EQ(post.makeKeyResults(Rows(3, {0.5f, 0.9f, 0.9f}))[0].resultString(), "C");
  // The rows are 45 wide so that class 40, beyond the 35 named keys, can win the vote.
  EXPECT_EQ(post.makeKeyResults(ClassRows({40, 40}, 45))[0].resultString(), "C");
}

TEST(PostProcessor, HandComputedThreeClassViterbi) {
  HarmonyAnalyzerConfiguration config;
  config.chordVocabularySize = 3;
  // The first index is the class being left and the second the class entered: leaving 2 for 0 adds
  // 0.5, while leaving 0 for 2 adds nothing.
  config.chordTransitions = {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.5f, 0.0f, 2.0f}};
  const PostProcessor post({}, {}, {0.0, 0.5, 1.0, 1.5, 2.0}, config);
  // t0: delta = (0, 3, 2.5)
  // t1 row (2, 0, 1): to 0: max(0+2+1, 3+2+0, 2.5+2+0.5) = 5 from 1 (tie with 2: lowest);
  //                   to 1: 3+0+1 = 4 from 1; to 2: 2.5+1+2 = 5.5 from 2   -> delta (5, 4, 5.5)
  // t2 row (3, 0, 0): to 0: max(5+3+1, 4+3+0, 5.5+3+0.5) = 9 from 0 (tie with 2: lowest);
  //                   to 1: 5.5 from 2; to 2: 5.5+0+2 = 7.5 from 2         -> delta (9, 5.5, 7.5), best 0
  // back: t2 = 0 <- t1 = 0 <- t0 = 1: path [1, 0, 0]
  const auto chords = post.decodeChordPath(Rows(3, {0, 3, 2.5f, 2, 0, 1, 3, 0, 0}));
  // Neighbouring rows of the same class merge, so the path [1, 0, 0] makes two chords, the second
  // starting at row 1.
  ASSERT_EQ(chords.size(), 2u);
  EXPECT_EQ(chords[0].chordID, 1);
  EXPECT_EQ(chords[0].beginInFrames, 0);
  EXPECT_EQ(chords[1].chordID, 0);
  EXPECT_EQ(chords[1].beginInFrames, 1);
  // Decoding sets only the row index. The start in seconds stays at -1 until assignChordTimes
  // fills it in.
  EXPECT_EQ(chords[1].beginInSeconds, -1.0);
  EXPECT_EQ(chords[1].kadroChordString, "No Chord");
  // one row: its best class, no search
  const auto one = post.decodeChordPath(Rows(3, {0, 1, 3}));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].chordID, 2);
  EXPECT_TRUE(post.decodeChordPath(ShapedArray{}).empty());
  // Rows of four columns don't fit a vocabulary of three and are refused, even though the values
  // themselves could be searched.
  EXPECT_THROW(post.decodeChordPath(Rows(4, {0, 0, 0, 1})), kit::ml::ModelError);
}

TEST(PostProcessor, SilentSegmentsOfTheAudioLeanToNoChord) {
  HarmonyAnalyzerConfiguration config;
  config.chordVocabularySize = 3;
  // With all transitions at zero, changing class costs nothing, so any change in the result comes
  // from the audio alone.
  config.chordTransitions = {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
  PostProcessor post({}, {}, {0.0, 0.5, 1.0}, config);
  const ShapedArray rows = Rows(3, {0, 1, 3, 0, 1, 3, 0, 1, 3});  // class 2 on every segment
  // The lambda decodes afresh on each call, so the second call sees the audio that is set between
  // the two.
  const auto classes = [&] {
    std::vector<std::int64_t> ids;
    for (const auto& chord : post.decodeChordPath(rows)) ids.push_back(chord.chordID);
    return ids;
  };
  EXPECT_EQ(classes(), (std::vector<std::int64_t>{2})) << "without the audio the rows alone decide";
  // At 100 samples a second each half-second segment covers 50 samples, so 150 samples span three
  // segments.
  post.audioRate = 100.0;
  post.audio.assign(150, 0.0f);
  std::fill_n(post.audio.begin(), 50, 0.1f);  // sound for the first segment only
  // The two silent segments move from class 2 to class 0 in spite of a row score of 3 against 0,
  // and then merge into one chord.
  EXPECT_EQ(classes(), (std::vector<std::int64_t>{2, 0}));
}

TEST(PostProcessor, ChordTimesFromSegmentStarts) {
  std::vector<double> positions;
  for (int i = 0; i < 12; ++i) positions.push_back(0.5 * i);
  const PostProcessor post = Post(positions);
  std::vector<IntermediateChord> chords(3);
  chords[0].beginInFrames = 0;
  chords[1].beginInFrames = 4;
  chords[2].beginInFrames = 9;
  // A chord ends where the next one begins. The last has no successor and takes the final
  // position, index 11, which is 5.5 seconds.
  post.assignChordTimes(chords);
  EXPECT_EQ(chords[0].endInFrames, 4);
  EXPECT_EQ(chords[1].endInFrames, 9);
  EXPECT_EQ(chords[2].endInFrames, 11);
  EXPECT_EQ(chords[1].beginInSeconds, 2.0);
  EXPECT_EQ(chords[2].endInSeconds, 5.5);
}

TEST(PostProcessor, ResultsKeyFirstAndRepeatsDropped) {
  struct Case {
    std::vector<std::int64_t> classes;
    std::vector<std::pair<std::string, double>> chords;
  };
  // 1 = C, 8 = G, 13 = C(6); the decoder's transitions favour staying, so runs are clear-cut rows
  const Case cases[] = {
      {{1, 1, 8}, {{"C", 0.0}, {"G", 2.0}}},
      {{1, 8, 1}, {{"C", 0.0}, {"G", 1.0}, {"C", 2.0}}},
      {{0, 1, 1}, {{"No Chord", 0.0}, {"C", 1.0}}},
  };
  for (const Case& c : cases) {
    HarmonyAnalyzerConfiguration config;
    // The default scores would hide the short run in {1, 8, 1}: staying on class 1 gives 1 + 2 + 0
    // + 2 + 1 = 6, while going to 8 and back gives at most 5. Zeros let each row decide for
    // itself.
    for (auto& row : config.chordTransitions) std::fill(row.begin(), row.end(), 0.0f);
    const PostProcessor post({}, {}, {0.0, 1.0, 2.0, 3.0}, config);
    ModelOutputCollector collector(384, 0, 0);
    // The collector is filled by hand, bypassing collect. Its three lists need one entry each per
    // window, and the starts are stored without the closing boundary.
    collector.collectedRawChordData.push_back(ClassRows(c.classes, 409));
    collector.collectedRawKeyData.push_back(ClassRows({1, 1, 1}, 35));
    collector.collectedSegmentationIndices.push_back({0, 1, 2});
    const auto results = post.postProcess(collector);
    ASSERT_EQ(results.size(), c.chords.size() + 1);
    EXPECT_EQ(results[0], HarmonicResult(HarmonicResultType::key, "C", 0.0));
    for (std::size_t i = 0; i < c.chords.size(); ++i)
      EXPECT_EQ(results[i + 1], HarmonicResult(HarmonicResultType::chord, c.chords[i].first, c.chords[i].second));
  }
  // no rows at all: no key and no chords
  EXPECT_TRUE(Post().postProcess(ModelOutputCollector(384, 0, 0)).empty());
}

TEST(PostProcessor, SubdividedGridAndHelpers) {
  PostProcessor post = Post();
  post.beatPositions = {1.0, 2.0, 4.0};
  std::vector<IntermediateChord> chords(2);
  chords[0].beginInSeconds = 1.3;
  chords[1].beginInSeconds = 3.1;
  post.subdivideBeats(chords, 1);  // grid 1, 1.5, 2, 3, 4
  // 1.3 is 0.2 from the added midpoint 1.5 but 0.3 from the beat at 1, so it moves up; 3.1 moves
  // down to 3, the midpoint of 2 and 4.
  EXPECT_EQ(chords[0].beginInSeconds, 1.5);
  EXPECT_EQ(chords[1].beginInSeconds, 3.0);
  // 1.5 is equally far from both positions, and the tie goes to the earlier one.
  EXPECT_EQ(PostProcessor::nearestPosition({1.0, 2.0}, 1.5), 1.0);
  EXPECT_FALSE(PostProcessor::nearestPosition({}, 1.5));
  std::vector<IntermediateChord> same(3);
  same[0].beginInSeconds = 2.0;
  same[1].beginInSeconds = 1.0;
  same[2].beginInSeconds = 2.0;
  same[2].chordID = 7;
  // Two chords start at 2.0. The later entry, with class 7, replaces the earlier one and comes
  // after the chord at 1.0.
  const auto unique = PostProcessor::uniqueByStart(same);
  ASSERT_EQ(unique.size(), 2u);
  EXPECT_EQ(unique[1].chordID, 7);
}

}  // namespace
}  // namespace CWMachineLearning
