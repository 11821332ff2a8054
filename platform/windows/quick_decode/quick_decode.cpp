// The native joint decoder binding: the process-wide load, the argument check and
// the flattening into the library's arrays.
#include "tb/quick_decode.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#if defined(__SSE2__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace tb::quick_decode {

namespace fs = std::filesystem;

namespace {

constexpr auto INT32_LIMIT = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

// Whether every value is finite, from the exponent bits, with no early exit so the
// loop vectorises.
bool all_finite(std::span<const float> values) {
  // Sixteen values a step into four sums: more loads in flight at once.
  std::uint32_t bad[4] = {};
  const std::size_t n = values.size(), whole = n - n % 16;
  auto not_finite = [&](std::size_t i) {
    std::uint32_t bits;
    std::memcpy(&bits, &values[i], sizeof bits);
    return static_cast<std::uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
  };
  for (std::size_t i = 0; i < whole; i += 16)
    for (std::size_t k = 0; k < 16; ++k) bad[k % 4] |= not_finite(i + k);
  for (std::size_t i = whole; i < n; ++i) bad[0] |= not_finite(i);
  return (bad[0] | bad[1] | bad[2] | bad[3]) == 0;
}

bool in_table(std::span<const std::int32_t> ids, std::size_t count) {
  std::uint32_t bad = 0;
  for (std::int32_t id : ids) bad |= static_cast<std::uint32_t>(static_cast<std::uint32_t>(id) >= count);
  return bad == 0;
}

// `to` (cols x rows) = `from` (rows x cols) transposed: whole 4 x 4 blocks through
// vector registers, the edges one value at a time.
void transpose(const float* __restrict from, std::size_t rows, std::size_t cols, float* __restrict to) {
  std::size_t rows4 = 0, cols4 = 0;
#if defined(__SSE2__) || defined(_M_X64)
  rows4 = rows - rows % 4;
  cols4 = cols - cols % 4;
  for (std::size_t r = 0; r < rows4; r += 4)
    for (std::size_t c = 0; c < cols4; c += 4) {
      __m128 a = _mm_loadu_ps(from + r * cols + c), b = _mm_loadu_ps(from + (r + 1) * cols + c),
             x = _mm_loadu_ps(from + (r + 2) * cols + c), y = _mm_loadu_ps(from + (r + 3) * cols + c);
      _MM_TRANSPOSE4_PS(a, b, x, y);
      _mm_storeu_ps(to + c * rows + r, a);
      _mm_storeu_ps(to + (c + 1) * rows + r, b);
      _mm_storeu_ps(to + (c + 2) * rows + r, x);
      _mm_storeu_ps(to + (c + 3) * rows + r, y);
    }
#endif
  for (std::size_t r = 0; r < rows4; ++r)
    for (std::size_t c = cols4; c < cols; ++c) to[c * rows + r] = from[r * cols + c];
  for (std::size_t r = rows4; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) to[c * rows + r] = from[r * cols + c];
}

// n uninitialised values of T in pages of their own (none for n = 0).
template <typename T>
PageArray<T> page_array(std::size_t n) {
  const std::size_t bytes = n * sizeof(T);
  if (bytes == 0) return PageArray<T>(nullptr, PageRelease{0});
#if defined(_WIN32)
  void* pages = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (pages == nullptr) throw std::bad_alloc();
#else
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
#endif
  return PageArray<T>(static_cast<T*>(pages), PageRelease{bytes});
}

// An anchor in this module's code, for finding the module's folder.
const char module_anchor = 0;

}  // namespace

void PageRelease::operator()(void* pages) const noexcept {
  if (pages == nullptr) return;
#if defined(_WIN32)
  VirtualFree(pages, 0, MEM_RELEASE);
#else
  munmap(pages, bytes);
#endif
}

std::optional<JointPathCall> prepare(const Tensor& observations, const joint::StateTable& states,
                                     std::span<const joint::TransitionGroup> groups) {
  if (states.cells.size() % 3 != 0) return std::nullopt;
  const std::size_t count = states.size();
  if (observations.dtype() != DType::f32 || observations.rank() != 2 || observations.dim(1) != 3) return std::nullopt;
  const auto frames = static_cast<std::size_t>(observations.dim(0));
  if (frames == 0 || count == 0 || frames > INT32_LIMIT || count > INT32_LIMIT || groups.empty()) return std::nullopt;
  const std::span<const float> obs = observations.values<float>();
  if (!all_finite(obs)) return std::nullopt;

  JointPathCall call;
  call.labels.resize(count);
  std::uint32_t bad_label = 0;
  for (std::size_t s = 0; s < count; ++s) {
    const std::int16_t label = states.label(s);
    bad_label |= static_cast<std::uint32_t>(static_cast<std::uint16_t>(label) > 2);
    call.labels[s] = label;
  }
  if (bad_label != 0) return std::nullopt;

  // Sizes first, so every array is allocated once and written once.
  std::size_t n_sources = 0, n_dest = 0, n_weights = 0;
  for (const auto& g : groups) {
    if (g.sources.empty() || g.targets.empty() || g.weights.size() != g.sources.size() * g.targets.size())
      return std::nullopt;
    if (!in_table(g.sources, count) || !in_table(g.targets, count) || !all_finite(g.weights)) return std::nullopt;
    n_sources += g.sources.size();
    n_dest += g.targets.size();
    n_weights += g.weights.size();
  }
  if (n_sources > INT32_LIMIT || n_dest > INT32_LIMIT || groups.size() >= INT32_LIMIT) return std::nullopt;

  call.frames = static_cast<std::int32_t>(frames);
  call.count = static_cast<std::int32_t>(count);
  call.destinations = static_cast<std::int32_t>(n_dest);
  call.group_count = static_cast<std::int32_t>(groups.size());
  call.observations = obs.data();
  call.source.reserve(n_sources);
  call.dest.reserve(n_dest);
  call.so.reserve(groups.size() + 1);
  call.do_.reserve(groups.size() + 1);
  call.wo.reserve(groups.size() + 1);
  call.weights.resize(n_weights);
  call.so.push_back(0);
  call.do_.push_back(0);
  call.wo.push_back(0);
  float* block = call.weights.data();
  for (const auto& g : groups) {
    call.source.insert(call.source.end(), g.sources.begin(), g.sources.end());
    call.dest.insert(call.dest.end(), g.targets.begin(), g.targets.end());
    // The decoders hold weights source-major; the library reads them destination-major.
    const std::size_t ns = g.sources.size(), nd = g.targets.size();
    transpose(g.weights.data(), ns, nd, block);
    block += ns * nd;
    call.so.push_back(static_cast<std::int32_t>(call.source.size()));
    call.do_.push_back(static_cast<std::int32_t>(call.dest.size()));
    call.wo.push_back(call.wo.back() + static_cast<std::int64_t>(ns * nd));
  }

  call.lookup.assign(count, -1);
  for (std::size_t k = 0; k < n_dest; ++k) {
    std::int32_t& slot = call.lookup[static_cast<std::size_t>(call.dest[k])];
    if (slot >= 0) return std::nullopt;  // a state entered by two groups
    slot = static_cast<std::int32_t>(k);
  }
  if (call.lookup[0] < 0) return std::nullopt;  // state 0 would never get a score

  call.previous.assign(count, static_cast<float>(-std::log(static_cast<double>(count))));
  call.current = std::make_unique_for_overwrite<float[]>(count);
  call.back = page_array<std::int32_t>(frames * n_dest);
  call.path.assign(frames, -1);
  return call;
}

NativeDecoder::NativeDecoder(const fs::path& file) : library_(win::SharedLibrary::open_file(file)) {
  const auto version = library_.function<std::int32_t (*)()>("tb_decoder_version");
  if (version() != ABI_VERSION) throw win::LibraryError(UNSUPPORTED_ABI_MESSAGE);
  joint_path_ = library_.function<JointPath>("tb_joint_path");
}

std::optional<std::vector<std::int32_t>> NativeDecoder::rhythm(const Tensor& observations,
                                                               const joint::StateTable& states,
                                                               std::span<const joint::TransitionGroup> groups) const {
  std::optional<JointPathCall> call = prepare(observations, states, groups);
  if (!call) return std::nullopt;
  JointPathCall& c = *call;
  joint_path_(c.frames, c.count, c.destinations, c.group_count, c.observations, c.labels.data(), c.source.data(),
              c.dest.data(), c.so.data(), c.do_.data(), c.wo.data(), c.weights.data(), c.lookup.data(),
              c.previous.data(), c.current.get(), c.back.get(), c.path.data());
  // The caller indexes its state table with the path: a state outside it, or a
  // frame the library left unwritten, sends the work back to the own decoder.
  if (!in_table(c.path, states.size())) return std::nullopt;
  return std::move(c.path);
}

DecoderSlot::DecoderSlot(Site site) : site_(std::move(site)) {}

DecoderSlot::~DecoderSlot() { delete decoder_.load(); }

NativeDecoder* DecoderSlot::get() {
  if (!tried_.exchange(true)) {
    if (site_.platform == win::PLATFORM_WINDOWS) {
      try {
        const fs::path folder = site_.folder.empty() ? win::module_folder(&module_anchor) : site_.folder;
        decoder_.store(std::make_unique<NativeDecoder>(folder / LIBRARY_FILE).release());
      } catch (const win::LibraryError&) {
        // No usable library: the caller decodes itself, now and later.
      } catch (const win::MissingSymbolError&) {
      }
    }
  }
  return decoder_.load();
}

NativeDecoder* decoder() {
  // Never destroyed: a loaded library stays loaded until the process ends.
  static DecoderSlot* const slot = new DecoderSlot(Site{});
  return slot->get();
}

}  // namespace tb::quick_decode
