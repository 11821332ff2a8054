/*
 * Exercises Mil2BNNSModel from construction to the returned buffer, on small text programs that
 * each test writes into its own GraphSandbox before it builds a runner. The sandbox supplies both
 * the resource folder the programs are read from and the cache folder the compiled images go to,
 * so cache contents carry over between runners of one test. Tests that run blocks allocate blobs
 * and workspace first, since process answers null without them.
 */
#include "kit/machine_learning/periphery/mil2bnns_model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "kit/machine_learning/testing/graphs.h"

namespace fs = std::filesystem;
using CWMachineLearning::testing::GraphSandbox;
using CWMachineLearning::testing::RecurrentProgram;
using CWMachineLearning::testing::WriteRecurrentVariants;

namespace {

// A stem, not a file: with seven variants the runner appends "_32_transformed.mil" up to
// "_2048_transformed.mil" to it.
constexpr const char* kStem = "Fx.mlmodelc/model";

// Stream-buffer iterators copy each byte unchanged, whitespace included, which a binary image
// needs. A file that cannot be opened gives an empty vector.
std::vector<std::uint8_t> read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Tensors are numbered in order of declaration, outputs 0 to 3 and then inputs 4 to 9. Replacing
// every "out" turns "out_out" into "in_in" and "outlet" into "inlet", so both pair up. "audio_out"
// would need an "audio_in", which is not declared, and stays out of the pairs.
TEST(Mil2BNNSModel, FindsTheCallersTensorsAndPairsStateByName) {
  GraphSandbox sandbox;
  sandbox.write("Pairs.mlmodelc/model.mil",
                "output audio_out 1 1 32\noutput state_out_1 1 1 4\noutput outlet 1 1 2\noutput out_out 1 1 2\n"
                "input audio 1 1 1 32\ninput cond 1 1 1 32\ninput state_in_1 1 1 1 4\ninput inlet 1 1 1 2\n"
                "input in_in 1 1 1 2\ninput unpaired 1 1 1 2\ncopy audio_out audio\n");
  Mil2BNNSModel model("Pairs.mlmodelc/model.mil", 90, 1, false, false, false);
  ASSERT_TRUE(model.isUsable());
  EXPECT_EQ(model.inputIndex(), 4u);
  EXPECT_EQ(model.condIndex(), 5u);
  using Pair = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(model.statePairs(), (std::vector<Pair>{{1, 6}, {2, 7}, {3, 8}}));
  EXPECT_EQ(model.inputLength(), 32u);  // one variant: inputs from their second extent on
  EXPECT_EQ(model.tensors()[1].dim2, 4u);
  EXPECT_EQ(model.getModelParameter(), 90u);
}

// The variant is the rounded-down log2 of the whole number of 32s in the block: 100 holds three,
// giving variant 1, and 2048 holds 64, giving variant 6.
TEST(Mil2BNNSModel, VariantFollowsTheBlockLengthAndUnknownLengthsAreRefused) {
  GraphSandbox sandbox;
  WriteRecurrentVariants(sandbox, kStem);
  Mil2BNNSModel model(kStem, 90, 7, false, false, false);
  ASSERT_TRUE(model.isUsable());
  EXPECT_EQ(model.inputIndex(), 2u);
  EXPECT_EQ(model.condIndex(), 3u);
  ASSERT_EQ(model.statePairs().size(), 1u);
  EXPECT_EQ(model.statePairs()[0], std::make_pair(1u, 4u));
  model.allocateBlobMemory();
  model.allocateWorkspaceMemory();
  std::vector<float> audio(4096, 0.0f), cond(4096, 0.0f);
  for (const auto& [n, variant] : std::vector<std::pair<int, int>>{{32, 0}, {64, 1}, {100, 1}, {2048, 6}}) {
    EXPECT_NE(model.process(audio.data(), cond.data(), n), nullptr) << n;
    EXPECT_EQ(model.currentVariant(), variant) << n;
  }
  // Below 32 samples the quotient is 0 and has no logarithm; 4096 gives variant 7, one past the
  // last of the seven. Each must be refused, not rounded to a neighbouring variant.
  for (const int n : {0, 16, 31, 4096}) EXPECT_EQ(model.process(audio.data(), cond.data(), n), nullptr) << n;
}

// With audio 1.0 and conditioning 0.5 each block yields 1.5 plus the state, which grows by 32 per
// block: 1.5, 33.5, 65.5, 97.5. A lost exchange would show as a repeated value.
TEST(Mil2BNNSModel, StateCarriesAcrossBlocksByPointerExchange) {
  GraphSandbox sandbox;
  WriteRecurrentVariants(sandbox, kStem);
  Mil2BNNSModel model(kStem, 90, 7, false, false, false);
  model.allocateBlobMemory();
  model.allocateWorkspaceMemory();
  model.allocateSavedStateBlobMemory();
  std::vector<float> audio(32, 1.0f), cond(32, 0.5f);
  for (int block = 0; block < 4; ++block) {
    // Taken before block 2 runs, so the copy holds the state left by blocks 0 and 1, worth 64.
    if (block == 2) model.saveBlobState();
    // Read before process, because the call swaps these two entries; afterwards each must hold the
    // other's address.
    void* state_out = model.arguments()[1].data;
    void* state_in = model.arguments()[4].data;
    const float* out = model.process(audio.data(), cond.data(), 32);
    ASSERT_NE(out, nullptr);
    EXPECT_FLOAT_EQ(out[0], 1.5f + 32.0f * block) << block;
    EXPECT_FLOAT_EQ(out[31], 1.5f + 32.0f * block) << block;
    EXPECT_EQ(model.arguments()[1].data, state_in);
    EXPECT_EQ(model.arguments()[4].data, state_out);
  }
  model.loadBlobState();  // back to the state before block 2
  EXPECT_FLOAT_EQ(model.process(audio.data(), cond.data(), 32)[0], 1.5f + 64.0f);
}

// The recurrent program has five tensors: 0 and 1 are outputs, 2 and 3 the caller's audio and
// conditioning, 4 the state input. Entries 2 and 3 get no buffer of their own.
TEST(Mil2BNNSModel, BuffersAreAllocatedOnceAndTheCallersAreNeverFreed) {
  GraphSandbox sandbox;
  WriteRecurrentVariants(sandbox, kStem);
  Mil2BNNSModel model(kStem, 90, 7, false, false, false);
  model.allocateBlobMemory();
  // A copy of the list, not a reference, so the addresses can be compared after the second
  // allocation.
  const auto first = model.arguments();
  model.allocateBlobMemory();
  ASSERT_EQ(model.arguments().size(), 5u);
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(model.arguments()[i].data, first[i].data);
  EXPECT_EQ(first[2].data, nullptr);
  EXPECT_EQ(first[3].data, nullptr);
  EXPECT_EQ(first[0].size, 2048 * sizeof(float));  // sized for the longest variant
  EXPECT_EQ(model.process(nullptr, nullptr, 32), nullptr);  // no workspace yet
  model.allocateWorkspaceMemory();
  std::vector<float> audio(32), cond(32);
  ASSERT_NE(model.process(audio.data(), cond.data(), 32), nullptr);
  model.deallocateBlobMemory();  // the sanitizer fails a free of the vectors' memory
  EXPECT_TRUE(model.arguments().empty());
}

// Several runners follow one another on the same cache folder, and each block scope ends one
// before the next is built. The forced runner comes first because it must leave the folder without
// an image.
TEST(Mil2BNNSModel, CacheIsWrittenOnceReadAfterwardsAndCheckedBeforeUse) {
  GraphSandbox sandbox;
  WriteRecurrentVariants(sandbox, kStem);
  {
    Mil2BNNSModel forced(kStem, 90, 7, true, false, false);
    EXPECT_TRUE(forced.isUsable());
    EXPECT_FALSE(fs::exists(sandbox.cache() / "Fx_model_32_transformed.bnns"));
  }
  {
    Mil2BNNSModel first(kStem, 90, 7, false, false, false);
    for (std::uint32_t i = 0; i < 7; ++i) EXPECT_FALSE(first.loadedFromCache(i)) << i;
    EXPECT_EQ(first.cacheFile(6), (sandbox.cache() / "Fx_model_2048_transformed.bnns").string());
  }
  struct stat folder {};
  ASSERT_EQ(::stat(sandbox.cache().c_str(), &folder), 0);
  // Only the owner may enter or write the cache folder; the mask drops the file type bits from the
  // mode.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  {
    Mil2BNNSModel second(kStem, 90, 7, false, false, false);
    for (std::uint32_t i = 0; i < 7; ++i) EXPECT_TRUE(second.loadedFromCache(i)) << i;
  }
  // A damaged image, an image of an older program and a link are not used;
  // each variant is compiled and its cache file replaced by a sound one.
  const fs::path damaged = sandbox.cache() / "Fx_model_32_transformed.bnns";
  auto bytes = read_bytes(damaged);
  // Flips a single bit and keeps the length, so a check of the file size alone would not notice
  // the damage.
  bytes[bytes.size() / 2] ^= 0x20;
  std::ofstream(damaged, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The program still compiles after the edit, so variant 1 stays usable while its cached image no
  // longer matches the source.
  sandbox.write("Fx.mlmodelc/model_64_transformed.mil", RecurrentProgram(64) + "# edited\n");
  const fs::path linked = sandbox.cache() / "Fx_model_128_transformed.bnns";
  // The image itself stays intact under another name, so variant 2 is refused for being reached
  // through a link and not for its contents.
  fs::rename(linked, sandbox.cache() / "elsewhere");
  fs::create_symlink(sandbox.cache() / "elsewhere", linked);
  {
    Mil2BNNSModel third(kStem, 90, 7, false, false, false);
    ASSERT_TRUE(third.isUsable());
    EXPECT_FALSE(third.loadedFromCache(0));
    EXPECT_FALSE(third.loadedFromCache(1));
    EXPECT_FALSE(third.loadedFromCache(2));
    // Variant 3 was left alone: one bad image must not cost the other variants their cache.
    EXPECT_TRUE(third.loadedFromCache(3));
  }
  EXPECT_FALSE(fs::is_symlink(linked));
  Mil2BNNSModel fourth(kStem, 90, 7, false, false, false);
  for (std::uint32_t i = 0; i < 7; ++i) EXPECT_TRUE(fourth.loadedFromCache(i)) << i;
}

TEST(Mil2BNNSModel, SharedCacheFolderIsNotUsed) {
  GraphSandbox sandbox;
  sandbox.write("Net.mlmodelc/model.mil", RecurrentProgram(32));
  {
    Mil2BNNSModel model("Net.mlmodelc/model.mil", 90, 1, false, false, false);
    EXPECT_EQ(model.cacheFile(0), (sandbox.cache() / "Net_model.bnns").string());
    EXPECT_TRUE(fs::exists(sandbox.cache() / "Net_model.bnns"));
  }
  // Removed so that the check below shows whether the second runner wrote a new image.
  fs::remove(sandbox.cache() / "Net_model.bnns");
  ::chmod(sandbox.cache().c_str(), 0777);
  kit::ml::testing::LogCapture log;
  Mil2BNNSModel model("Net.mlmodelc/model.mil", 90, 1, false, false, false);
  // An unsuitable cache folder costs only the caching; the program is compiled and runs as usual.
  EXPECT_TRUE(model.isUsable());
  EXPECT_FALSE(fs::exists(sandbox.cache() / "Net_model.bnns"));
  EXPECT_TRUE(log.holds("is not private"));
}

TEST(Mil2BNNSModel, ModelsThatCannotRunReportThemselvesUnusable) {
  GraphSandbox sandbox;
  sandbox.write("NoCond.mlmodelc/model.mil", "output audio_out 32\ninput audio 1 32\ncopy audio_out audio\n");
  sandbox.write("Broken.mlmodelc/model.mil", "output audio_out 32\ninput audio 1 32\nfrobnicate\n");
  sandbox.write("Plain.mlmodelc/model.mil", "output y 1 133\ninput input_1 1 133\nscale y input_1 2\n");
  kit::ml::testing::LogCapture log;
  struct Case {
    const char* path;
    bool nonConditioned, usable;
  } cases[] = {
      {"NoCond.mlmodelc/model.mil", false, false},
      {"Broken.mlmodelc/model.mil", false, false},
      {"Missing.mlmodelc/model.mil", false, false},
      {"Plain.mlmodelc/model.mil", false, false},  // no "audio"
      {"Plain.mlmodelc/model.mil", true, true},
  };
  // Allocation and process are called on the unusable objects too, which must answer null and not
  // fail. With forceCompile set the cache plays no part, and with one variant a block of 133
  // samples needs no match to a power of two.
  for (const Case& c : cases) {
    Mil2BNNSModel model(c.path, 133, 1, true, false, c.nonConditioned);
    EXPECT_EQ(model.isUsable(), c.usable) << c.path;
    model.allocateBlobMemory();
    model.allocateWorkspaceMemory();
    std::vector<float> in(133, 1.5f);
    const float* out = model.process(in.data(), 133);
    EXPECT_EQ(out != nullptr, c.usable) << c.path;
    if (out) {
      // The last of the 133 samples, 1.5 scaled by 2, shows that the whole block was computed.
      EXPECT_FLOAT_EQ(out[132], 3.0f);
    }
  }
  EXPECT_TRUE(log.holds("frobnicate"));
  EXPECT_TRUE(log.holds("no \"audio\" and \"cond\" tensor"));
}

}  // namespace
