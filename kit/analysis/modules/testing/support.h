#pragma once
// Feeding and reading rings around the modules under test.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kit/analysis/framework/ring_buffer.h"
#include "kit/result_model/metro_nodes.h"

namespace module_test {

using Ring = CMultiDimRingBuffer<float>;

// Writes values[from ..] into every row as far as the ring takes them now;
// moves `from` on and returns the frames written.
inline std::int64_t Write(Ring& ring, const std::vector<float>& values, std::size_t& from) {
  std::int64_t total = 0;
  for (;;) {
    const std::int64_t n =
        std::min<std::int64_t>(ring.WritableFrames(), static_cast<std::int64_t>(values.size() - from));
    if (n <= 0) return total;
    const std::int64_t w = ring.WritePosition();
    for (int d = 0; d < ring.Dimensions(); ++d) std::copy_n(values.data() + from, n, ring.At(d, w));
    ring.Commit(n);
    from += static_cast<std::size_t>(n);
    total += n;
  }
}

// A reader of a module's output ring, registered before the module's
// Initialize; Drain moves everything readable into `rows`.
class Collector {
 public:
  explicit Collector(Ring& ring) : ring_(ring), rows(static_cast<std::size_t>(ring.Dimensions())) {
    ring_.RegisterReader(index_);
  }
  void Drain() {
    rows.resize(static_cast<std::size_t>(ring_.Dimensions()));
    for (std::int64_t n; (n = ring_.ReadableFrames(index_)) > 0;) {
      const std::int64_t r = ring_.ReadPosition(index_);
      for (int d = 0; d < ring_.Dimensions(); ++d) {
        const float* p = ring_.At(d, r);
        rows[static_cast<std::size_t>(d)].insert(rows[static_cast<std::size_t>(d)].end(), p, p + n);
      }
      ring_.Advance(index_, n);
    }
  }

 private:
  Ring& ring_;
  int index_ = -1;

 public:
  std::vector<std::vector<float>> rows;
};

// Runs a module between two fresh rings over `signal` (written to every
// input row, in pieces of at most `piece` frames), ending the input after it
// when `end` is set; returns what came out, row by row. Output rings of
// `outputSize` frames make the module stop and resume when they are full.
template <class Module>
std::vector<std::vector<float>> RunModule(Module& module, const std::vector<float>& signal, int inputRows, int outputRows,
                                    bool end, std::int64_t outputSize = 1 << 16, std::size_t piece = 1 << 20) {
  Ring in, out;
  in.Configure(1 << 16, inputRows, 0);
  out.Configure(outputSize, outputRows, 0);
  module.SetInputBuffer(&in);
  module.SetOutputBuffer(&out);
  Collector collector(out);
  module.Initialize();
  std::size_t from = 0;
  std::size_t produced = 0;
  for (int pass = 0; pass < 100000; ++pass) {
    const std::vector<float> next(signal.begin() + static_cast<std::ptrdiff_t>(from),
                                  signal.begin() + static_cast<std::ptrdiff_t>(std::min(signal.size(), from + piece)));
    std::size_t taken = 0;
    Write(in, next, taken);
    from += taken;
    if (end && from == signal.size() && !in.End()) in.SetEnd();
    module.Process();
    collector.Drain();
    if (out.End()) break;
    const std::size_t now = collector.rows[0].size();
    if (!end && from == signal.size() && now == produced) break;
    produced = now;
  }
  return collector.rows;
}

inline std::vector<float> Noise(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x) v = uniform(random);
  return x;
}

// |sum_t x[t] window[t] exp(-2 pi i k t / n)| in double precision, for the
// first `bins` bins, n = x.size().
inline std::vector<double> DftMagnitudes(const std::vector<float>& x, const std::vector<double>& window,
                                         std::size_t bins) {
  const std::size_t n = x.size();
  std::vector<double> cosine(n), sine(n);
  for (std::size_t m = 0; m < n; ++m) {
    cosine[m] = std::cos(2.0 * M_PI * double(m) / double(n));
    sine[m] = std::sin(2.0 * M_PI * double(m) / double(n));
  }
  std::vector<double> out(bins);
  for (std::size_t k = 0; k < bins; ++k) {
    double re = 0, im = 0;
    for (std::size_t t = 0; t < n; ++t) {
      const std::size_t m = (k * t) % n;
      const double v = double(x[t]) * window[t];
      re += v * cosine[m];
      im -= v * sine[m];
    }
    out[k] = std::hypot(re, im);
  }
  return out;
}

// Onset times, and how they match a click track's beats.
inline std::vector<double> Times(const std::vector<MetroBeat>& onsets) {
  std::vector<double> t;
  for (const MetroBeat& o : onsets) t.push_back(o.time);
  return t;
}

// How many of `expected` lie within `tolerance` of one of `found`.
inline int Near(const std::vector<double>& found, const std::vector<double>& expected, double tolerance) {
  int n = 0;
  for (const double e : expected) {
    n += std::any_of(found.begin(), found.end(), [&](double f) { return std::abs(f - e) <= tolerance; });
  }
  return n;
}

inline std::vector<double> Beats(double bpm, double seconds) {
  std::vector<double> t;
  for (double b = 0; b < seconds; b += 60.0 / bpm) t.push_back(b);
  return t;
}

}  // namespace module_test
