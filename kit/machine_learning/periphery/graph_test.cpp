/*
 * Exercises the graph layer through its public calls: compile a short program, build a Context
 * from the image and execute it on small vectors. One test follows values through all five
 * operations, one checks that faults name their line, one that altered images are recognised, and
 * one that calls with unfit arguments leave the output untouched.
 */
#include "kit/machine_learning/periphery/graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace graph = CWMachineLearning::graph;

namespace {

TEST(Graph, RunsEachOperationOnKnownValues) {
  // x and y differ in shape but both hold 6 elements, which is all add asks for. s is scaled and t
  // passed through tanh in place.
  const std::string source =
      "# two inputs, every operation once\n"
      "input x 1 2 3\ninput y 1 6\noutput z 2 2\noutput t 6\n"
      "const w 3 2 = 1 0 0 1 1 1\n"
      "tensor s 6\n"
      "add s x y\nscale s s 0.5\ncopy t s\ntanh t t\n"
      "matmul z x w\n";
  const auto image = graph::compile(source);
  graph::Context context(image);
  EXPECT_EQ(context.outputNames(), (std::vector<std::string>{"z", "t"}));
  EXPECT_EQ(context.inputNames(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(context.shape("x"), (std::vector<std::int64_t>{1, 2, 3}));
  // Only s lives in the workspace: 6 floats, 24 bytes.
  EXPECT_EQ(context.workspaceSize(), 6 * sizeof(float));
  std::vector<float> x = {1, 2, 3, 4, 5, 6}, y = {1, 0, -1, 0, 1, 0}, z(4), t(6), workspace(6);
  // The outputs z and t come first, then x and y, with sizes in bytes.
  const graph::Argument args[] = {{z.data(), 16}, {t.data(), 24}, {x.data(), 24}, {y.data(), 24}};
  ASSERT_TRUE(context.execute(args, workspace.data(), 24));
  EXPECT_EQ(z, (std::vector<float>{4, 5, 10, 11}));  // rows [1 2 3] and [4 5 6] times w
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(t[i], std::tanh((x[i] + y[i]) * 0.5f));
}

TEST(Graph, CompileRefusesFaultyProgramsNamingTheLine) {
  // message is only part of the expected text. In the matmul row, w is 2 × 2, so the inner extent
  // is 2 and the 3 values of a do not divide into whole rows.
  struct Case {
    const char* source;
    const char* message;
  } cases[] = {
      {"input a 4\noutput b 4\nfrobnicate b a\n", "line 3: unknown statement frobnicate"},
      {"input a 4\noutput b 5\ncopy b a\n", "line 3: element counts differ"},
      {"input a 4\noutput b 4\ncopy a b\n", "line 3: cannot write a"},
      {"input a 4\ninput a 4\n", "line 2: tensor declared twice"},
      {"input a 0\n", "line 1: extents"},
      {"const c 2 = 1 2 3\n", "line 1: value count"},
      {"input a 3\nconst w 2 2 = 1\noutput b 2\nmatmul b a w\n", "line 4: A does not hold whole rows"},
      {"input a 2\noutput b 2\nscale b a x\n", "line 3: not a number: x"},
      {"output b 2\ncopy b missing\n", "line 2: unknown tensor missing"},
  };
  for (const Case& c : cases) {
    try {
      graph::compile(c.source);
      // Reached only when compile accepts a program it should refuse.
      ADD_FAILURE() << c.source;
    } catch (const graph::GraphError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(Graph, ImagesAreCheckedAgainstTheirSource) {
  const std::string source = "input a 2\noutput b 2\ncopy b a\n";
  const auto image = graph::compile(source);
  EXPECT_TRUE(graph::imageMatchesSource(image, source));
  // The added comment changes no statement, yet the text differs, and that is enough for a
  // mismatch.
  EXPECT_FALSE(graph::imageMatchesSource(image, source + "# changed\n"));
  auto damaged = image;
  // The last byte belongs to the source, so the size still fits and only the hash gives the change
  // away.
  damaged.back() ^= 1;
  EXPECT_FALSE(graph::imageMatchesSource(damaged, source));
  EXPECT_THROW(graph::Context{damaged}, graph::GraphError);
  // 20 bytes are fewer than the 56 of the header.
  const std::vector<std::uint8_t> cut(image.begin(), image.begin() + 20);
  EXPECT_THROW(graph::Context{cut}, graph::GraphError);
}

TEST(Graph, ExecuteRefusesArgumentsThatDoNotFit) {
  // The image is a temporary: the Context has copied what it needs by the time the image is
  // destroyed.
  graph::Context context(graph::compile("input a 4\noutput b 4\ntensor s 4\ncopy s a\ncopy b s\n"));
  std::vector<float> a(4, 1), b(4), workspace(4);
  const graph::Argument good[] = {{b.data(), 16}, {a.data(), 16}};
  // The output needs 4 floats, 16 bytes, and is given as 12.
  const graph::Argument small[] = {{b.data(), 12}, {a.data(), 16}};
  const graph::Argument null[] = {{b.data(), 16}, {nullptr, 16}};
  EXPECT_FALSE(context.execute(std::span(good, 1), workspace.data(), 16));
  EXPECT_FALSE(context.execute(small, workspace.data(), 16));
  EXPECT_FALSE(context.execute(null, workspace.data(), 16));
  EXPECT_FALSE(context.execute(good, workspace.data(), 8));
  EXPECT_FALSE(context.execute(good, nullptr, 16));
  // b still holds its zeros, so none of the refused calls ran a step.
  EXPECT_EQ(b, std::vector<float>(4, 0));
  EXPECT_TRUE(context.execute(good, workspace.data(), 16));
  EXPECT_EQ(b, a);
}

}  // namespace
