#pragma once
// Fresh memory is handed out one page at a time, at a cost per page that for
// buffers of megabytes can outweigh the work that fills them. Asking for 2 MiB
// pages under a large buffer before its first use takes a few dozen of those
// costs instead of thousands. Advice only: without such pages the memory
// works as before.
#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tb {

// Advises 2 MiB pages for the whole 2 MiB blocks within [begin, begin + bytes).
inline void advise_large_pages(const void* begin, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t large = std::uintptr_t{1} << 21;
  const auto from = (reinterpret_cast<std::uintptr_t>(begin) + large - 1) & ~(large - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(begin) + bytes) & ~(large - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)begin;
  (void)bytes;
#endif
}

}  // namespace tb
