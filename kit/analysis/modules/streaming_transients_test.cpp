#include "kit/analysis/modules/streaming_transients.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "kit/analysis/modules/module_test_util.h"

namespace {

std::vector<float> Iota(int n) {
  std::vector<float> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

TEST(MonoBuffer, CollectsTheRingToItsEnd) {
  module_test::Ring ring;
  ring.Configure(1024, 1, 0);
  CMetroRBToMonoBufferModule buffer;
  buffer.SetInputBuffer(&ring);
  buffer.Initialize();
  const std::vector<float> x = module_test::Noise(5000, 4);
  std::size_t from = 0;
  for (int pass = 0; pass < 100 && !buffer.Done(); ++pass) {
    module_test::Write(ring, x, from);
    if (from == x.size()) ring.SetEnd();
    buffer.Process();
  }
  EXPECT_TRUE(buffer.Done());
  EXPECT_EQ(buffer.samples, x);

  buffer.Prepare();
  EXPECT_TRUE(buffer.samples.empty());
  EXPECT_GE(buffer.samples.capacity(), 5000u);
}

TEST(MonoBuffer, GrowsByAtLeastTheGrowthStep) {
  CMetroRBToMonoBufferModule buffer;
  EXPECT_EQ(buffer.samples.capacity(), 44100u);
  const std::vector<float> block(44100, 1.0f);
  EXPECT_EQ(buffer.ProcessBlock(block.data(), 44100, 1, 0, false), 44100);
  EXPECT_EQ(buffer.samples.capacity(), 44100u);
  EXPECT_EQ(buffer.ProcessBlock(block.data(), 10, 1, 0, false), 10);
  EXPECT_EQ(buffer.samples.capacity(), 44100u + 1024);
  EXPECT_EQ(buffer.ProcessBlock(block.data(), 2000, 1, 0, false), 2000);
  EXPECT_EQ(buffer.samples.capacity(), 44110u + 2000);
  EXPECT_EQ(buffer.ProcessBlock(block.data(), 0, 1, 0, false), 0);
  EXPECT_EQ(buffer.samples.size(), 46110u);
}

TEST(MonoBuffer, RollAndRemove) {
  struct Case {
    const char* what;
    std::int64_t (CMetroRBToMonoBufferModule::*op)(std::int64_t);
    std::int64_t n;
    std::int64_t answer;
    std::vector<float> after;
  };
  const Case cases[] = {
      {"roll 3", &CMetroRBToMonoBufferModule::Roll, 3, 3, {3, 4, 5, 6, 7, 8, 9, 0, 1, 2}},
      {"roll 0", &CMetroRBToMonoBufferModule::Roll, 0, 0, Iota(10)},
      {"roll all", &CMetroRBToMonoBufferModule::Roll, 10, 0, Iota(10)},
      {"roll back", &CMetroRBToMonoBufferModule::Roll, -2, 0, Iota(10)},
      {"keep 4", &CMetroRBToMonoBufferModule::RemoveElementsFrom, 4, 4, Iota(4)},
      {"keep none", &CMetroRBToMonoBufferModule::RemoveElementsFrom, 0, 0, {}},
      {"keep all", &CMetroRBToMonoBufferModule::RemoveElementsFrom, 10, 0, Iota(10)},
      {"keep fewer than none", &CMetroRBToMonoBufferModule::RemoveElementsFrom, -1, 0, Iota(10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CMetroRBToMonoBufferModule buffer;
    buffer.samples = Iota(10);
    EXPECT_EQ((buffer.*c.op)(c.n), c.answer);
    EXPECT_EQ(buffer.samples, c.after);
  }
}

}  // namespace
