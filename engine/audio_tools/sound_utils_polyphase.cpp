// Polyphase FIR filtering, many output frames at a time.
//
// A plain loop sums one output frame at a time into one double: a chain of
// dependent additions that keeps the vector units idle. Here the outputs are
// cut into streams (one channel of one stretch of frames each; every stretch
// starts on a whole cycle of phases), and kLanes streams are summed side by
// side, one stream per vector lane. All lanes then need the same coefficient
// at each step, and their input frames sit in one row of a small transposed
// copy of the input. Each lane still adds its terms one by one from 0.0 in
// the plain loop's order, so the results do not change by a single bit.
#include "sound_utils_polyphase.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "sound_utils_parallel.h"
#include "sound_utils_vecmath.h"
#include "tb/large_pages.h"

namespace tb::sound_utils::detail {

namespace {

constexpr std::int64_t kLanes = 16;
// Input frames one stream reads, rounded up to whole cycles of phases. The
// transposed copy of a group's input (kLanes doubles a frame) then stays
// within the second-level cache, and each lane's input is read in one
// sequential run.
constexpr std::int64_t kStreamInputFrames = 1024;
// Multiply-adds below which another thread costs more than it saves.
constexpr std::int64_t kWorkPerThread = std::int64_t{1} << 20;

// results[t * kLanes + l] = sum over k of window[(rel[t] + k) * kLanes + l] *
// coefficients[row[t] + k], summed from 0.0 in the order of k. Two outputs
// of kLanes lanes each are in flight, so four (with 512-bit vectors) to sixteen
// independent additions hide the adder's latency.
__attribute__((target_clones("avx512f", "avx2", "default"))) void dot_tile(
    const double* window, const double* coefficients, std::int64_t taps, const std::int64_t* rel,
    const std::int64_t* row, std::int64_t count, double* results) {
  std::int64_t t = 0;
  for (; t + 1 < count; t += 2) {
    const double* wa = window + rel[t] * kLanes;
    const double* wb = window + rel[t + 1] * kLanes;
    const double* ca = coefficients + row[t];
    const double* cb = coefficients + row[t + 1];
    V8d a0 = {}, a1 = {}, b0 = {}, b1 = {};
    for (std::int64_t k = 0; k < taps; ++k) {
      a0 += *reinterpret_cast<const V8dMem*>(wa + k * kLanes) * ca[k];
      a1 += *reinterpret_cast<const V8dMem*>(wa + k * kLanes + 8) * ca[k];
      b0 += *reinterpret_cast<const V8dMem*>(wb + k * kLanes) * cb[k];
      b1 += *reinterpret_cast<const V8dMem*>(wb + k * kLanes + 8) * cb[k];
    }
    *reinterpret_cast<V8dMem*>(results + t * kLanes) = a0;
    *reinterpret_cast<V8dMem*>(results + t * kLanes + 8) = a1;
    *reinterpret_cast<V8dMem*>(results + (t + 1) * kLanes) = b0;
    *reinterpret_cast<V8dMem*>(results + (t + 1) * kLanes + 8) = b1;
  }
  if (t < count) {
    const double* wa = window + rel[t] * kLanes;
    const double* ca = coefficients + row[t];
    V8d a0 = {}, a1 = {};
    for (std::int64_t k = 0; k < taps; ++k) {
      a0 += *reinterpret_cast<const V8dMem*>(wa + k * kLanes) * ca[k];
      a1 += *reinterpret_cast<const V8dMem*>(wa + k * kLanes + 8) * ca[k];
    }
    *reinterpret_cast<V8dMem*>(results + t * kLanes) = a0;
    *reinterpret_cast<V8dMem*>(results + t * kLanes + 8) = a1;
  }
}

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return a / b + (a % b ? 1 : 0); }

// How the output frames are cut into streams and groups of kLanes streams.
struct Layout {
  std::int64_t cycles_per_stream = 1;
  std::int64_t stream_frames = 1;  // a whole number of cycles of phases
  std::int64_t streams = 0;
  std::int64_t groups = 0;

  Layout(const PolyphaseBank& bank, std::int64_t frames, int channels) {
    cycles_per_stream = std::max<std::int64_t>(1, ceil_div(kStreamInputFrames, bank.advance));
    stream_frames = cycles_per_stream * bank.period;
    streams = ceil_div(frames, stream_frames) * channels;
    groups = ceil_div(streams, kLanes);
  }
};

// One thread's buffers, reused from group to group.
struct Scratch {
  std::vector<double> window;   // transposed input: rows of kLanes frames
  std::vector<double> results;  // stream_frames rows of kLanes sums
  std::vector<std::int64_t> rel, row;
};

void filter_group(const PolyphaseBank& bank, const Layout& layout, const float* in, std::int64_t in_frames,
                  int channels, std::int64_t frames, float* out, std::int64_t group, Scratch& s) {
  struct Lane {
    std::int64_t begin = 0, end = 0;  // output frames
    std::int64_t base = 0;            // input frame of the stream's first cycle
    int channel = 0;
    bool active = false;
  };
  Lane lanes[kLanes];
  std::int64_t longest = 0;
  for (std::int64_t l = 0; l < kLanes; ++l) {
    const std::int64_t stream = group * kLanes + l;
    if (stream >= layout.streams) break;
    const std::int64_t segment = stream / channels;
    Lane& lane = lanes[l];
    lane.channel = static_cast<int>(stream % channels);
    lane.begin = segment * layout.stream_frames;
    lane.end = std::min(lane.begin + layout.stream_frames, frames);
    lane.base = segment * layout.cycles_per_stream * bank.advance;
    lane.active = true;
    longest = std::max(longest, lane.end - lane.begin);
  }
  const auto ch = static_cast<std::size_t>(channels);
  const std::int64_t count = longest;
  s.rel.resize(static_cast<std::size_t>(count));
  s.row.resize(static_cast<std::size_t>(count));
  s.results.resize(static_cast<std::size_t>(count * kLanes));
  std::int64_t lo = INT64_MAX, hi = INT64_MIN;
  std::int64_t phase = 0, cycle = 0;
  for (std::int64_t t = 0; t < count; ++t) {
    const std::int64_t rel = cycle * bank.advance + bank.start[static_cast<std::size_t>(phase)];
    s.rel[static_cast<std::size_t>(t)] = rel;
    s.row[static_cast<std::size_t>(t)] = phase * bank.taps;
    lo = std::min(lo, rel);
    hi = std::max(hi, rel + bank.taps);
    if (++phase == bank.period) {
      phase = 0;
      ++cycle;
    }
  }
  for (std::int64_t t = 0; t < count; ++t) s.rel[static_cast<std::size_t>(t)] -= lo;
  const std::int64_t rows = hi - lo;
  s.window.resize(static_cast<std::size_t>(rows * kLanes));
  // Row by row, so that the copy writes whole rows and reads every lane's
  // input (and later writes its output) as one sequential run each.
  const float* x[kLanes];
  std::int64_t i_lo[kLanes], i_hi[kLanes];
  std::int64_t all_lo = 0, all_hi = rows;  // rows where every lane has input
  for (std::int64_t l = 0; l < kLanes; ++l) {
    const Lane& lane = lanes[l];
    // Input frames outside the signal count as zeros, and so does all of an idle lane.
    const std::int64_t first = lane.base + lo;
    i_lo[l] = lane.active ? std::clamp<std::int64_t>(-first, 0, rows) : rows;
    i_hi[l] = lane.active ? std::clamp<std::int64_t>(in_frames - first, i_lo[l], rows) : rows;
    x[l] = in + (lane.active ? first * static_cast<std::int64_t>(ch) + lane.channel : 0);
    all_lo = std::max(all_lo, i_lo[l]);
    all_hi = std::min(all_hi, i_hi[l]);
  }
  double* w = s.window.data();
  for (std::int64_t i = 0; i < rows; ++i) {
    double* wi = w + i * kLanes;
    if (i >= all_lo && i < all_hi) {
      for (std::int64_t l = 0; l < kLanes; ++l) wi[l] = static_cast<double>(x[l][i * static_cast<std::int64_t>(ch)]);
    } else {
      for (std::int64_t l = 0; l < kLanes; ++l)
        wi[l] = i >= i_lo[l] && i < i_hi[l] ? static_cast<double>(x[l][i * static_cast<std::int64_t>(ch)]) : 0.0;
    }
  }
  dot_tile(w, bank.coefficients.data(), bank.taps, s.rel.data(), s.row.data(), count, s.results.data());
  float* o[kLanes];
  for (std::int64_t l = 0; l < kLanes; ++l)
    o[l] = out + (lanes[l].active ? lanes[l].begin * static_cast<std::int64_t>(ch) + lanes[l].channel : 0);
  for (std::int64_t t = 0; t < count; ++t) {
    const double* r = &s.results[static_cast<std::size_t>(t * kLanes)];
    for (std::int64_t l = 0; l < kLanes; ++l)
      if (t < lanes[l].end - lanes[l].begin) o[l][t * static_cast<std::int64_t>(ch)] = static_cast<float>(r[l]);
  }
}

}  // namespace

unsigned polyphase_threads(const PolyphaseBank& bank, std::int64_t frames, int channels, unsigned max_threads) {
  const Layout layout(bank, frames, channels);
  const std::int64_t work = frames * channels * bank.taps;
  const std::int64_t wanted = std::min({work / kWorkPerThread, layout.groups, static_cast<std::int64_t>(max_threads)});
  return static_cast<unsigned>(std::max<std::int64_t>(1, wanted));
}

void polyphase_filter(const PolyphaseBank& bank, const float* in, std::int64_t in_frames, int channels,
                      std::int64_t frames, float* out, unsigned threads) {
  if (frames <= 0 || channels < 1) return;
  const Layout layout(bank, frames, channels);
  std::vector<Scratch> scratch(std::max(1u, threads));
  for_each_item(static_cast<std::size_t>(layout.groups), scratch.size(), [&](std::size_t worker, std::size_t group) {
    filter_group(bank, layout, in, in_frames, channels, frames, out, static_cast<std::int64_t>(group), scratch[worker]);
  });
}

void resize_zeroed(std::vector<float>& v, std::size_t n, unsigned threads) {
  v.reserve(n);
  tb::advise_large_pages(v.data(), n * sizeof(float));
#ifdef MADV_POPULATE_WRITE
  constexpr std::size_t kMinBytes = std::size_t{1} << 20;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(v.data()) + page - 1) / page * page;
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(v.data() + n) / page * page;
  if (threads > 1 && end > begin + kMinBytes) {
    const std::uintptr_t part = ((end - begin) / page + threads - 1) / threads * page;
    for_each_item(threads, threads, [&](std::size_t, std::size_t i) {
      const std::uintptr_t from = begin + i * part;
      // Kernels without this advice refuse it; the pages are then faulted in below.
      if (from < end) madvise(reinterpret_cast<void*>(from), std::min(part, end - from), MADV_POPULATE_WRITE);
    });
  }
#endif
  v.resize(n);
}

}  // namespace tb::sound_utils::detail
