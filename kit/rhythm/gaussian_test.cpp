/*
 * Checks histograms against bins worked out by hand, and the Gaussian tables against exact
 * exponentials. Counting cases each start from a fresh histogram, while the transformations share
 * one loop over rows of input bins, a function to apply and the bins expected afterwards. Lookups
 * away from the mean get a tolerance, because a table read rounds to its grid.
 */
#include "kit/rhythm/gaussian.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <thread>

namespace {

Histogramm With(std::vector<double> bins, double min = 0, double max = 10) {
  // The constructor sets numBins and the width from the count, so the size must be read before the
  // move on the next line.
  Histogramm h(min, max, static_cast<int>(bins.size()));
  h.bins = std::move(bins);
  return h;
}

TEST(Histogramm, BinsOfValues) {
  Histogramm h(0, 10, 5);
  EXPECT_EQ(h.binWidth, 2);
  EXPECT_FALSE(h.logSpace);
  // The bins are 2 wide. 2.0 lies on an edge and belongs to the upper bin, 10 equals the maximum
  // and counts in the last, and 1e300 gives a quotient that no int can hold.
  const struct {
    double x;
    std::size_t bin;
  } cases[] = {{3.9, 1}, {-7, 0}, {10, 4}, {1e300, 4}, {-1e300, 0}, {9.99, 4}, {2.0, 1}};
  for (const auto& c : cases) {
    Histogramm one(0, 10, 5);
    one.AddValue(c.x);
    EXPECT_EQ(one.bins[c.bin], 1) << c.x;
    // A sum of 1 shows that no other bin was touched.
    EXPECT_EQ(one.SumAllBins(), 1) << c.x;
  }
  // Both 5 and 5.5 fall in bin 2, which covers 4 to 6, so the weights add up to 3;
  // SetWeightedValue then replaces that sum.
  h.AddWeightedValue(5, 2.5);
  h.AddWeightedValue(5.5, 0.5);
  EXPECT_EQ(h.bins[2], 3);
  h.SetWeightedValue(4.5, 7);
  EXPECT_EQ(h.bins[2], 7);
  h.InitializeBins(0.5);
  EXPECT_EQ(h.SumAllBins(), 2.5);

  const Histogramm none(0, 10, -3);  // a negative count gives no bins
  EXPECT_EQ(none.numBins, 0);
  EXPECT_TRUE(none.bins.empty());
  Histogramm empty;
  EXPECT_TRUE(std::isnan(empty.binWidth));
  empty.AddValue(1);  // nowhere to count: nothing happens
  EXPECT_EQ(empty.SumAllBins(), 0);
}

TEST(Histogramm, Transformations) {
  const struct {
    const char* what;
    std::vector<double> in;
    void (*apply)(Histogramm&);
    std::vector<double> out;
  } cases[] = {
      {"NormalizeSum of zeros", {0, 0, 0}, [](Histogramm& h) { h.NormalizeSum(1); }, {0, 0, 0}},
      {"NormalizeSum", {1, 3}, [](Histogramm& h) { h.NormalizeSum(2); }, {0.5, 1.5}},
      {"NormalizeMax", {1, 4, 4, 2}, [](Histogramm& h) { h.NormalizeMax(); }, {0.25, 1, 1, 0.5}},
      {"NormalizeMax with a largest bin of 0", {-1, 0, -2}, [](Histogramm& h) { h.NormalizeMax(); }, {-1, 0, -2}},
      {"Cummulate", {1, 2, 3}, [](Histogramm& h) { h.Cummulate(); }, {1, 3, 6}},
      {"Invert", {1, 4, 2}, [](Histogramm& h) { h.Invert(1); }, {4, 1, 3}},
      {"shift 4 of 10 is 2 bins", {1, 2, 3, 4, 5}, [](Histogramm& h) { h.CircularShift(4); }, {4, 5, 1, 2, 3}},
      {"shift -4", {1, 2, 3, 4, 5}, [](Histogramm& h) { h.CircularShift(-4); }, {3, 4, 5, 1, 2}},
      {"shift 1.9 is 0 bins", {1, 2, 3, 4, 5}, [](Histogramm& h) { h.CircularShift(1.9); }, {1, 2, 3, 4, 5}},
      {"shift 14 wraps to 2 bins", {1, 2, 3, 4, 5}, [](Histogramm& h) { h.CircularShift(14); }, {4, 5, 1, 2, 3}},
      {"shift -12 wraps to 4 bins", {1, 2, 3, 4, 5}, [](Histogramm& h) { h.CircularShift(-12); }, {2, 3, 4, 5, 1}},
      {"log space on and off", {1, std::exp(2.0)},
       [](Histogramm& h) {
         h.SetLogSpace(true);
         // Checked while the logarithms are in place, since the round trip alone would also pass
         // if neither switch did anything.
         EXPECT_EQ(h.bins[1], 2);
         h.SetLogSpace(true);  // no change
         h.SetLogSpace(false);
       },
       {1, std::exp(2.0)}},
  };
  for (const auto& c : cases) {
    // The default range of 10 fixes the shifts: with 5 bins an amount of 4 is 5 x 4 / 10 = 2
    // places, 1.9 is 0.95 and truncates to 0, and -12 is -6, which wraps to 4.
    Histogramm h = With(c.in);
    c.apply(h);
    // Stops here on a size mismatch, so the loop below cannot index past the bins.
    ASSERT_EQ(h.bins.size(), c.out.size()) << c.what;
    for (std::size_t i = 0; i < c.out.size(); ++i) EXPECT_DOUBLE_EQ(h.bins[i], c.out[i]) << c.what << " bin " << i;
  }
}

TEST(Histogramm, CopiesAreDeepAndSetupKeepsTheLogFlag) {
  Histogramm a = With({1, 2});
  Histogramm b(a);
  b.bins[0] = 9;
  EXPECT_EQ(a.bins[0], 1);
  a.SetLogSpace(true);
  // The flag survives, so the new zeros now stand for logarithms, that is for values of 1.
  a.Setup(0, 1, 4);
  EXPECT_TRUE(a.logSpace);
  EXPECT_EQ(a.bins, std::vector<double>(4, 0.0));
  EXPECT_EQ(a.binWidth, 0.25);
}

TEST(Histogramm, GaussianTemplates) {
  const Histogramm g = Histogramm::RegularHistogrammForGaussian(1, 4, 2, false);
  EXPECT_EQ(g.min, -3);
  EXPECT_EQ(g.max, 3);
  EXPECT_EQ(g.numBins, 6);
  EXPECT_EQ(g.binWidth, 1);
  // The samples sit at the lower edges -3 to 2, so the peak is in bin 3 and the list is not
  // symmetric: -2 keeps its value in bin 1, while 2 is the last bin and is forced to 0.
  const std::vector<double> expected{0, std::exp(-2.0), std::exp(-0.5), 1, std::exp(-0.5), 0};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(g.bins[i], expected[i]) << i;
  const Histogramm normal = Histogramm::RegularHistogrammForGaussian(2, 4, 2, true);
  EXPECT_DOUBLE_EQ(normal.bins[3], 0.3989422804014327 / 2);
  EXPECT_EQ(Histogramm::RegularHistogrammForGaussian(1, 0, 2, false).numBins, 0);

  const Histogramm mix = Histogramm::RegularHistogrammForGaussianMixture(0, 4, 4, 1, {1, 3}, {2, 1}, false);
  // Bin 1 starts at x = 1: the mean 1 gives its full weight of 2, and the mean 3, at distance 2,
  // adds exp(-2).
  EXPECT_DOUBLE_EQ(mix.bins[1], 2 + std::exp(-2.0));
  EXPECT_DOUBLE_EQ(mix.bins[3], 2 * std::exp(-2.0) + 1);
  // A mean without a weight does not count.
  const Histogramm partial = Histogramm::RegularHistogrammForGaussianMixture(0, 4, 4, 1, {1, 3}, {2}, true);
  EXPECT_NEAR(partial.SumAllBins(), 1, 1e-12);
  // The ratio cancels the normalising factor, leaving the shape of the first mean alone.
  EXPECT_NEAR(partial.bins[3] / partial.bins[1], std::exp(-2.0), 1e-12);
}

TEST(Histogramm, Trace) {
  std::ostringstream os;
  With({0, 1.5, -1}).Trace(true, os);
  EXPECT_EQ(os.str(), "Histogramm:\n[3.33333, 6.66667) : 1.5\n\n");
  std::ostringstream all;
  With({0, 2}, 0, 4).Trace(false, all);
  EXPECT_EQ(all.str(), "Histogramm:\n[0, 2) : 0\n[2, 4) : 2\n\n");
}

TEST(GaussianTables, LookUps) {
  const double p = 2.5;
  EXPECT_EQ(GaussianTable(3.0, p, 3.0), 1.0);
  EXPECT_NEAR(GaussianTableNormalized(3.0, p, 3.0), 0.3989422804014327 * p, 1e-12);
  for (double sigmas : {6.0, -6.0, 5.001, -5.001}) {
    // Dividing by p makes the distance exactly that many deviations; 5.001 is just past the last
    // non-zero sample.
    EXPECT_EQ(GaussianTable(3.0 + sigmas / p, p, 3.0), 0.0) << sigmas;
    EXPECT_EQ(GaussianTableNormalized(3.0 + sigmas / p, p, 3.0), 0.0) << sigmas;
  }
  for (double z : {-4.3, -1.0, -0.25, 0.5, 2.0, 4.9}) {
    // The slope of the curve is at most about 0.61, so a grid step of 0.0002 costs about 0.00012,
    // well within the 0.0015 allowed.
    EXPECT_NEAR(GaussianTable(z, 1, 0), std::exp(-z * z / 2), 0.0003 * 5) << z;
  }
  // Built once, whichever thread comes first.
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized, so each thread writes its own element without
  // a lock; the values are read only after the joins.
  std::vector<double> answers(4);
  for (std::size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([&answers, i] { answers[i] = GaussianTable(1.0, 1.0, 0.0); });
  for (auto& t : threads) t.join();
  for (double a : answers) EXPECT_EQ(a, answers[0]);
}

}  // namespace
