#include "kit/analysis/modules/onset_picking.h"

#include <gtest/gtest.h>

#include <vector>

#include "kit/analysis/modules/module_test_util.h"

namespace {

std::vector<float> Centred(const std::vector<float>& x, int pad) {
  std::vector<float> y(static_cast<std::size_t>(pad), 0.0f);
  y.insert(y.end(), x.begin(), x.end());
  y.insert(y.end(), static_cast<std::size_t>(pad), 0.0f);
  return y;
}

TEST(FrameCentring, ZerosTheSignalZerosWhateverTheRoomAndPieces) {
  struct Case {
    std::vector<float> signal;
    int pad;
  };
  const std::vector<float> ramp = [] {
    std::vector<float> r(10000);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = float(i + 1);
    return r;
  }();
  const Case cases[] = {{{1, 2}, 3}, {{1, 2}, 0}, {{}, 3}, {{5}, 1}, {ramp, 7}};
  for (const Case& c : cases) {
    for (std::int64_t room : {1, 2, 4, 1 << 14}) {
      for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
        if (c.signal.size() > 100 && (room < 4 || piece < 4)) continue;  // the long signal only in larger steps
        SCOPED_TRACE(testing::Message() << c.signal.size() << " samples, pad " << c.pad << ", room " << room
                                        << ", pieces of " << piece);
        CMetroModuleCenter centre;
        centre.padCount = c.pad;
        const auto out = module_test::RunModule(centre, c.signal, 1, 1, true, room, piece);
        EXPECT_EQ(out[0], Centred(c.signal, c.pad));
        EXPECT_EQ(centre.frameCounter, c.signal.size() + 2 * std::size_t(c.pad));
        EXPECT_TRUE(centre.inputDone);
      }
    }
  }
}

TEST(FrameCentring, WithoutTheEndOnlyTheFrontAndTheSignal) {
  CMetroModuleCenter centre;
  centre.padCount = 3;
  const auto out = module_test::RunModule(centre, {1, 2}, 1, 1, false);
  EXPECT_EQ(out[0], (std::vector<float>{0, 0, 0, 1, 2}));
  EXPECT_FALSE(centre.frontPending);
  EXPECT_EQ(centre.backPadded, 0u);
}

TEST(FrameCentring, InitializeStartsOver) {
  module_test::Ring in, out;
  in.Configure(64, 1, 0);
  out.Configure(64, 1, 0);
  CMetroModuleCenter centre;
  centre.padCount = 2;
  centre.SetInputBuffer(&in);
  centre.SetOutputBuffer(&out);
  module_test::Collector collector(out);
  for (const std::vector<float>& signal : {std::vector<float>{1, 2, 3}, std::vector<float>{4}}) {
    centre.Initialize();
    collector.rows[0].clear();
    std::size_t from = 0;
    module_test::Write(in, signal, from);
    in.SetEnd();
    centre.Process();
    collector.Drain();
    EXPECT_TRUE(out.End());
    EXPECT_EQ(collector.rows[0], Centred(signal, 2));
    EXPECT_EQ(centre.frameCounter, signal.size() + 4);
  }
}

}  // namespace
