#pragma once
// quick_decode: the binding of the optional native joint decoder library
// ("tbdecode.dll", looked for only on Windows, beside this module). The library
// computes the most likely state path through the joint beat and metre space; the
// rhythm decoder asks `decoder()` on every joint decoding and decodes itself when
// the answer, or the decoder's `rhythm`, is none.
//
// Library interface (C calling convention):
//   int32_t tb_decoder_version(void);   must return 1
//   void tb_joint_path(int32_t frames, int32_t count, int32_t destinations, int32_t groups,
//                      const float* observations, const int32_t* labels, const int32_t* source,
//                      const int32_t* dest, const int32_t* so, const int32_t* do_, const int64_t* wo,
//                      const float* weights, const int32_t* lookup, float* previous, float* current,
//                      int32_t* back, int32_t* path);
// See JointPathCall for the content of each array.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tb/joint_space.h"
#include "tb/tensor.h"
#include "tb/win_binding.h"

namespace tb::quick_decode {

inline constexpr const char* LIBRARY_FILE = "tbdecode.dll";
inline constexpr std::int32_t ABI_VERSION = 1;
inline constexpr const char* UNSUPPORTED_ABI_MESSAGE = "Unsupported decoder ABI";

// Storage that resize() leaves unzeroed, for arrays the binding fills right after.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <typename T>
using Array = std::vector<T, UninitialisedAllocator<T>>;

// Storage taken straight from the system's pages and given back whole, never
// written here. A heap block this large is mapped afresh for each call anyway,
// and the heap's header written into its first page makes the system build page
// tables that it then tears down at release: dearer than the rest of prepare.
struct PageRelease {
  std::size_t bytes = 0;
  void operator()(void* pages) const noexcept;
};
template <typename T>
using PageArray = std::unique_ptr<T[], PageRelease>;

// The arguments of one tb_joint_path call, in order. D = destinations, G = group_count;
// group g has n_s(g) = so[g+1] - so[g] sources and n_d(g) = do_[g+1] - do_[g] destinations.
struct JointPathCall {
  std::int32_t frames = 0;
  std::int32_t count = 0;         // states
  std::int32_t destinations = 0;  // D: destination entries over all groups
  std::int32_t group_count = 0;   // G
  const float* observations = nullptr;  // frames x 3, a view of the caller's tensor (never copied)
  Array<std::int32_t> labels;     // count: observation class of each state
  std::vector<std::int32_t> source;     // so[G]: every group's sources, in group order
  std::vector<std::int32_t> dest;       // D: every group's destinations; distinct, 0 among them
  std::vector<std::int32_t> so;         // G + 1 source offsets
  std::vector<std::int32_t> do_;        // G + 1 destination offsets
  std::vector<std::int64_t> wo;         // G + 1 weight block offsets
  Array<float> weights;           // wo[G]: source i -> destination j of group g at wo[g] + j * n_s(g) + i
  std::vector<std::int32_t> lookup;     // count: position in `dest`, -1 for a state that is no destination
  std::vector<float> previous;          // count x -ln(count): start scores; the library's working storage
  std::unique_ptr<float[]> current;     // count, uninitialised working storage
  PageArray<std::int32_t> back;         // frames x D, uninitialised working storage
  std::vector<std::int32_t> path;       // frames, -1 until the library writes the path
};

// Flattens the joint decoder's inputs into the library's arguments, or none when
// they do not fit its contract: no frames or no states; observations not float32
// (frames, 3) or not all finite; a label outside 0..2; a group without sources or
// destinations, whose weights are not n_s x n_d or not all finite, or with a state
// index outside the table; no groups; a destination twice; state 0 no destination.
// Allocates the working storage too. Pure; any thread.
std::optional<JointPathCall> prepare(const Tensor& observations, const joint::StateTable& states,
                                     std::span<const joint::TransitionGroup> groups);

// One loaded decoder library.
class NativeDecoder {
 public:
  // Loads the library file `file` (made absolute first; no search path is used) and
  // checks its interface version. Throws win::LibraryError when it cannot be loaded
  // or its version is not 1 (UNSUPPORTED_ABI_MESSAGE), win::MissingSymbolError when
  // it lacks one of the two functions.
  explicit NativeDecoder(const std::filesystem::path& file);

  // The decoded state path, one index per observation row, or none when the input
  // does not fit the library's contract (see prepare) or the library answers a path
  // holding a state outside the table. Keeps no state between calls; as thread-safe
  // as the library itself.
  std::optional<std::vector<std::int32_t>> rhythm(const Tensor& observations, const joint::StateTable& states,
                                                  std::span<const joint::TransitionGroup> groups) const;

 private:
  using JointPath = void (*)(std::int32_t, std::int32_t, std::int32_t, std::int32_t, const float*,
                             const std::int32_t*, const std::int32_t*, const std::int32_t*, const std::int32_t*,
                             const std::int32_t*, const std::int64_t*, const float*, const std::int32_t*, float*,
                             float*, std::int32_t*, std::int32_t*);
  win::SharedLibrary library_;
  JointPath joint_path_ = nullptr;
};

// Where the process-wide decoder is looked for.
struct Site {
  std::string platform{win::current_platform()};  // the library is tried only on "win32"
  std::filesystem::path folder;                   // holds LIBRARY_FILE; empty: this module's own folder
};

// A decoder tried at most once: the first call of get() marks the slot as tried,
// then, on Windows, loads LIBRARY_FILE from the site's folder. A library that cannot
// be loaded, lacks a function or reports another version leaves the slot empty for
// good. A thread calling while another is still loading gets none. Thread-safe.
class DecoderSlot {
 public:
  explicit DecoderSlot(Site site);
  DecoderSlot(const DecoderSlot&) = delete;
  DecoderSlot& operator=(const DecoderSlot&) = delete;
  ~DecoderSlot();

  // The decoder, or nullptr for none. Errors of other kinds than the load failures
  // above reach the caller (once; the slot stays empty afterwards).
  NativeDecoder* get();

 private:
  Site site_;
  std::atomic<bool> tried_{false};
  std::atomic<NativeDecoder*> decoder_{nullptr};
};

// The process-wide decoder (this platform, this module's folder); nullptr for none.
// A loaded library stays loaded until the process ends.
NativeDecoder* decoder();

}  // namespace tb::quick_decode
