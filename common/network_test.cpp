/*
 * Loads small ONNX graphs into Network and checks results, output order, refusals, error text and
 * threading. Inputs come from `ramp` and `frames`, whose values follow simple formulas, so an
 * expected output can be worked out by hand or a short input compared with a long one. The
 * library's thread count belongs to the whole process, so tests that change it hold a
 * ThreadCountScope that puts the old count back. The last two tests compare the number of threads
 * under /proc before and after running, so they need Linux and depend on threads that earlier
 * tests in the same process have started.
 */
#include "tb/network.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <sched.h>
#include <cstring>

namespace fs = std::filesystem;
using tb::DType;
using tb::Tensor;
using tb::TensorMap;
using tb::network::Network;
using tb::network::NetworkError;

namespace {

const fs::path TWO_INPUTS = fs::path(TB_NETWORK_TESTDATA) / "two_inputs.onnx";
const fs::path TINY_CONV = fs::path(TB_NETWORK_TESTDATA) / "tiny_conv.onnx";
const fs::path WIDE_WINDOW = fs::path(TB_NETWORK_TESTDATA) / "wide_window.onnx";

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Builds a (1, 2, n) tensor whose flat element i is start + i. With n = 3 and start = 100 it holds
// 100 to 105, so tests can predict any output element from its flat index.
Tensor ramp(std::int64_t n, float start) {
  std::vector<float> values(static_cast<std::size_t>(2 * n));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = start + static_cast<float>(i);
  return Tensor::from<float>({1, 2, n}, values);
}

// Linux lists one folder per thread here, the calling thread included, so a process that has
// started no others gives 1.
std::size_t threads_of_process() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Counts the processors the affinity mask allows, which may be fewer than the machine has. If the
// call fails the answer is 1, which makes the threaded half of the tiny-call test skip itself.
std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<std::size_t>(CPU_COUNT(&set)) : 1;
}

// (1, 3, 80, n) values that repeat every 15 columns.
Tensor frames(std::int64_t n) {
  std::vector<float> values;
  // `row` runs over the 3 and the 80 axes together, 240 rows in all, and `t` is the last axis, so
  // values are pushed in the order the shape lays them out. For row 1 and t 1 the value is (7 + 3)
  // % 13 / 13 = 10/13; t 16 gives the same.
  for (std::int64_t row = 0; row < 3 * 80; ++row)
    for (std::int64_t t = 0; t < n; ++t) values.push_back(static_cast<float>((row * 7 + (t % 15) * 3) % 13) / 13.0f);
  return Tensor::from<float>({1, 3, 80, n}, values);
}

}  // namespace

TEST(Network, RunsNamedInputsToEveryOutputWithFreeAxesPerCall) {
  Network net(bytes_of(TWO_INPUTS));
  EXPECT_EQ(net.output_names(), (std::vector<std::string>{"sum", "scaled"}));
  // Two calls with different lengths: the free axis follows the inputs.
  for (const std::int64_t n : {3, 5}) {
    TensorMap inputs;
    inputs.emplace("a", ramp(n, 0.0f));
    inputs.emplace("b", ramp(n, 100.0f));
    const TensorMap out = net.run(inputs);
    ASSERT_EQ(out.size(), 2u);
    const auto& sum = out.at("sum");
    const auto& scaled = out.at("scaled");
    EXPECT_EQ(sum.shape(), (tb::Shape{1, 2, n}));
    EXPECT_EQ(scaled.shape(), (tb::Shape{1, 2, n}));
    for (std::size_t i = 0; i < sum.size(); ++i) {
      // a[i] is i and b[i] is 100 + i, so their sum is 100 + 2i, while `scaled` is three times `a`
      // alone.
      EXPECT_FLOAT_EQ(sum.values<float>()[i], 100.0f + 2.0f * static_cast<float>(i));
      EXPECT_FLOAT_EQ(scaled.values<float>()[i], 3.0f * static_cast<float>(i));
    }
  }
}

TEST(Network, RequestedOutputsComeInRequestOrderAndShapeWhenTheCountsAgree) {
  Network net(bytes_of(TWO_INPUTS));
  EXPECT_EQ(net.input_names(), (std::vector<std::string>{"a", "b"}));
  TensorMap inputs;
  inputs.emplace("a", ramp(3, 0.0f));
  inputs.emplace("b", ramp(3, 100.0f));
  using Request = Network::OutputRequest;
  // A reshape that keeps the count is applied; one that does not leaves the library's shape.
  const std::vector<Request> requests{{"scaled", {2, 3}}, {"sum", {1, 7}}};
  // This form returns a vector that follows the requests, so `scaled` is out[0] although the graph
  // names `sum` first.
  const std::vector<Tensor> out = net.run(inputs, requests);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].shape(), (tb::Shape{2, 3}));
  // The last of the six elements is checked to show that the reshape kept the data in order: a[5]
  // is 5, times 3 is 15.
  EXPECT_FLOAT_EQ(out[0].values<float>()[5], 15.0f);
  // {1, 7} asks for 7 elements but `sum` has 6, so its shape stays {1, 2, 3}. Its last element is
  // 5 + 105 = 110.
  EXPECT_EQ(out[1].shape(), (tb::Shape{1, 2, 3}));
  EXPECT_FLOAT_EQ(out[1].values<float>()[5], 110.0f);
  // One output alone, and a name the graph does not have.
  EXPECT_EQ(net.run(inputs, std::vector<Request>{{"sum", {6}}}).front().shape(), (tb::Shape{6}));
  EXPECT_THROW(net.run(inputs, std::vector<Request>{{"product", {6}}}), tb::ValueError);
}

TEST(Network, RefusesBadInputsBeforeRunning) {
  Network net = Network::from_file(TWO_INPUTS);
  const auto run_with = [&](TensorMap inputs) { net.run(inputs); };
  TensorMap missing;
  missing.emplace("a", ramp(2, 0));
  EXPECT_THROW(run_with(missing), tb::ValueError);  // a stale "b" must never be reused
  // Starting from `a` and adding a valid `b` leaves the extra "c" as the sole reason for the
  // refusal.
  TensorMap unknown = missing;
  unknown.emplace("b", ramp(2, 0));
  unknown.emplace("c", ramp(2, 0));
  EXPECT_THROW(run_with(unknown), tb::ValueError);
  TensorMap wrong_type;
  wrong_type.emplace("a", ramp(2, 0));
  // The shape equals that of a valid `b`, so the element type alone is wrong.
  wrong_type.emplace("b", Tensor(DType::f64, {1, 2, 2}));
  EXPECT_THROW(run_with(wrong_type), tb::ValueError);
  // Two inputs: the one-tensor form does not guess which one is meant.
  EXPECT_THROW(net.run(ramp(2, 0)), NetworkError);
}

TEST(Network, UnloadableGraphsAreNetworkErrorsNamingTheCause) {
  const std::string graph = bytes_of(TWO_INPUTS);
  // Three kinds of bad bytes: none at all, text that was never a graph, and a real graph cut in
  // half, which starts out well and ends too early.
  for (const std::string& bytes : {std::string(), std::string("not a graph at all"), graph.substr(0, graph.size() / 2)}) {
    EXPECT_THROW(Network{bytes}, NetworkError) << bytes.size() << " bytes";
  }
  // The message is examined too, so the exception is caught by hand; FAIL covers the case where
  // nothing is thrown.
  try {
    Network::from_file(TWO_INPUTS.parent_path() / "absent.onnx");
    FAIL() << "a missing file loaded";
  } catch (const NetworkError& e) {
    EXPECT_NE(std::string(e.what()).find("absent.onnx"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
  }
}

TEST(Network, ThreadCountIsProcessWideAndTheScopeRestoresIt) {
  const int before = tb::network::thread_count();
  EXPECT_GE(before, 1);
  {
    tb::network::ThreadCountScope scope(1);
    EXPECT_EQ(scope.previous(), before);
    EXPECT_EQ(tb::network::thread_count(), 1);
    // Another thread sees the same setting.
    int seen = 0;
    // The join comes before `seen` is read, so the write in the other thread is finished by then.
    std::thread([&] { seen = tb::network::thread_count(); }).join();
    EXPECT_EQ(seen, 1);
  }
  EXPECT_EQ(tb::network::thread_count(), before);
  // A refused count must leave the setting as it was, which the next check confirms.
  EXPECT_THROW(tb::network::set_thread_count(0), tb::ValueError);
  EXPECT_EQ(tb::network::thread_count(), before);
}

TEST(Network, SeparateNetworksRunOnSeparateThreads) {
  const std::string graph = bytes_of(TWO_INPUTS);
  std::vector<std::thread> threads;
  // The vector gets its full size up front and each thread writes its own element, so the threads
  // need no lock. They share `graph` too, but just read it to build a Network of their own.
  std::vector<float> firsts(4);
  for (std::size_t t = 0; t < firsts.size(); ++t) {
    threads.emplace_back([&, t] {
      Network net(graph);
      for (int round = 0; round < 20; ++round) {
        TensorMap inputs;
        inputs.emplace("a", ramp(64, static_cast<float>(t)));
        inputs.emplace("b", ramp(64, 0));
        firsts[t] = net.run(inputs).at("sum").values<float>()[0];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Element 0 of `a` is t and of `b` is 0, so each sum must start with its own thread's number. A
  // value from another thread would show up as a mismatch.
  for (std::size_t t = 0; t < firsts.size(); ++t) EXPECT_FLOAT_EQ(firsts[t], static_cast<float>(t));
}

TEST(Network, TinyCallsRunOnTheCallingThread) {
  // Four threads are allowed, so a thread count that stays put shows a choice made per call and
  // not a limit of one.
  tb::network::ThreadCountScope threads(4);
  Network net(bytes_of(TINY_CONV));
  const Tensor window = frames(15);
  // Counted after the graph is loaded and before the first run, so any thread that loading starts
  // is not blamed on the calls.
  const std::size_t before = threads_of_process();
  const Tensor first = net.run(window);
  for (int call = 0; call < 50; ++call) {
    const Tensor again = net.run(window);
    ASSERT_EQ(again.size(), first.size());
    // Compares raw bytes, which is stricter than a floating-point tolerance: every repeat must
    // give the same bits.
    EXPECT_EQ(std::memcmp(again.raw(), first.raw(), first.bytes()), 0) << "call " << call;
  }
  EXPECT_EQ(threads_of_process(), before) << "the library's threads were started for a tiny call";
  // A long input is worth the library's threads, where the process may use more
  // than one processor and has not started them before (as when this test runs
  // alone); the tiny calls' answers are the ones a threaded run gives.
  if (usable_processors() > 1 && before == 1) {
    const Tensor long_input = frames(4000);
    const Tensor out = net.run(long_input);
    EXPECT_GT(threads_of_process(), before) << "a large call runs on the library's threads";
    // Both outputs are indexed as (c, r, t), but their rows hold 15 and 4000 columns. For c = 1, r
    // = 2, t = 3 that is 82 * 15 + 3 = 1233 in `tiny` and 82 * 4000 + 3 = 328003 in `all`. Columns
    // 0 and 14 are left out because they touch the short window's edges.
    const auto all = out.values<float>();
    const auto tiny = first.values<float>();
    // Columns away from the window's edges see the same neighbourhood in both inputs.
    for (std::int64_t c = 0; c < 4; ++c)
      for (std::int64_t r = 0; r < 80; ++r)
        for (std::int64_t t = 1; t < 14; ++t)
          ASSERT_EQ(tiny[static_cast<std::size_t>((c * 80 + r) * 15 + t)],
                    all[static_cast<std::size_t>((c * 80 + r) * 4000 + t)]);
  }
}

TEST(Network, TinyCallsAreJudgedByTheirMultiplyAdds) {
  // 14,400 weights each applied once: a tiny call, though the graph's weights
  // times its 3,600 input values would bound it far above the limit.
  tb::network::ThreadCountScope threads(4);
  Network net(bytes_of(WIDE_WINDOW));
  const std::size_t before = threads_of_process();
  const Tensor window = frames(15);
  float first = 0;
  // Call 0 sets the reference value and the other 19 must equal it exactly. The product the
  // comment above warns of would be 14,400 * 3,600 = 51,840,000, against 14,400 multiply-adds
  // really done.
  for (int call = 0; call < 20; ++call) {
    const Tensor out = net.run(window);
    ASSERT_EQ(out.size(), 4u);
    if (call == 0) first = out.values<float>()[0];
    EXPECT_EQ(out.values<float>()[0], first) << "call " << call;
  }
  EXPECT_EQ(threads_of_process(), before) << "the library's threads were started for a tiny call";
}
