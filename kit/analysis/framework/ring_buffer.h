#pragma once
// CMultiDimRingBuffer<T>: the ring that joins the modules of an analysis chain.
//
// `dimensions` rows (bands, channels) of `size` frames each, `size` a power of
// two. Positions count frames since the last Reset and never wrap; frame p of
// a row lies at index p & mask. Behind each row sit `tail` more elements that
// always mirror the row's first `tail` elements, so a block of up to tail + 1
// frames starting anywhere is contiguous: modules process blocks in place.
//
// One writer and any number of registered readers. Every row has its own write
// position (all rows advance together); every reader has one read position,
// shared by all rows. Readers never pass the smallest write position; the
// writer never runs more than `size` frames ahead of the smallest read
// position.
//
// Threads: one writer thread and one thread per reader may work at once. The
// writer publishes frames with a release add on the write positions after the
// data and its mirror are in place; a reader loads them with acquire and stores
// its new position with a compare-and-swap. `end` is set once by the writer.
// Configuring (Configure, Resize, GrowTail, Reset, RegisterReader) needs every
// other user to be idle. Nothing throws but allocation.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

#include "kit/export.h"
#include "tb/large_pages.h"

// One note of a MIDI analysis; the ring only stores and copies it. Exported
// so that the templates instantiated on it are too.
struct CW_EXPORT MetroNote {
  double time = 0;    // seconds
  double length = 0;  // seconds; time + length is the note's end
  std::int32_t value = 0;
  double weight = 0;
};
static_assert(sizeof(MetroNote) == 32);

template <class T>
class CMultiDimRingBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  using Position = std::int64_t;

  CMultiDimRingBuffer() = default;
  CMultiDimRingBuffer(const CMultiDimRingBuffer&) = delete;
  CMultiDimRingBuffer& operator=(const CMultiDimRingBuffer&) = delete;

  // Sizes the ring (`size` is rounded down to a power of two, at least 1) and
  // resets it. Storage is kept when size, rows and tail are unchanged;
  // otherwise it is reallocated (zero-filled).
  void Configure(std::int64_t size, int dimensions, std::int64_t tail) {
    size = FloorPowerOfTwo(size);
    dimensions = std::max(dimensions, 1);
    tail = std::max<std::int64_t>(tail, 0);
    if (!data_ || size != size_ || dimensions != dimensions_ || tail != tail_) {
      size_ = size;
      mask_ = size - 1;
      dimensions_ = dimensions;
      tail_ = tail;
      Allocate();
    }
    Reset();
  }

  // The note rings' form: 2^log2Size frames, `rows` rows, a tail of
  // minChunk - 1. Storage is kept when nothing changes.
  void Resize(int log2Size, int rows, std::int64_t minChunk) {
    Configure(std::int64_t{1} << std::clamp(log2Size, 0, 40), rows, minChunk - 1);
  }

  // Makes the tail at least `length` long. When it grows, the size becomes
  // the power of two at or below it, the storage is reallocated (its
  // contents are lost) and the ring is reset.
  void GrowTail(std::int64_t length) {
    if (tail_ >= length) return;
    size_ = FloorPowerOfTwo(size_);
    mask_ = size_ - 1;
    tail_ = length;
    Allocate();
    Reset();
  }

  // Every position back to 0 (read positions for the readers registered so
  // far) and `end` cleared; the data stay.
  void Reset() {
    slots_ = readers_;
    read_ = std::make_unique<std::atomic<Position>[]>(static_cast<std::size_t>(std::max(slots_, 1)));
    write_ = std::make_unique<std::atomic<Position>[]>(static_cast<std::size_t>(dimensions_));
    for (int i = 0; i < std::max(slots_, 1); ++i) read_[i].store(0, std::memory_order_relaxed);
    for (int d = 0; d < dimensions_; ++d) write_[d].store(0, std::memory_order_relaxed);
    end_.store(false, std::memory_order_relaxed);
  }

  // A reader whose index is -1 takes the next index; its position exists
  // from the next Reset on.
  void RegisterReader(int& readerIndex) {
    if (readerIndex == -1) readerIndex = readers_++;
  }

  std::int64_t Size() const { return size_; }
  std::int64_t Mask() const { return mask_; }
  std::int64_t Tail() const { return tail_; }
  int Dimensions() const { return dimensions_; }
  int Readers() const { return readers_; }
  // Elements from one row to the next.
  std::int64_t Stride() const { return size_ + tail_; }
  bool HasStorage() const { return data_ != nullptr; }

  T* Row(int d) { return data_.get() + d * Stride(); }
  const T* Row(int d) const { return data_.get() + d * Stride(); }
  // The element of frame `position` of row `d`.
  T* At(int d, Position position) { return Row(d) + (position & mask_); }
  const T* At(int d, Position position) const { return Row(d) + (position & mask_); }

  Position ReadPosition(int reader) const { return read_[reader].load(std::memory_order_acquire); }
  Position WritePosition(int row = 0) const { return write_[row].load(std::memory_order_acquire); }
  // The smallest read position; the write position of row 0 without readers.
  // A reader registered since the last Reset has no position yet and does
  // not count.
  Position MinReadPosition() const {
    if (slots_ == 0) return WritePosition(0);
    Position p = ReadPosition(0);
    for (int i = 1; i < slots_; ++i) p = std::min(p, ReadPosition(i));
    return p;
  }
  Position MinWritePosition() const {
    Position p = WritePosition(0);
    for (int d = 1; d < dimensions_; ++d) p = std::min(p, WritePosition(d));
    return p;
  }

  // Contiguous frames `reader` may read now.
  std::int64_t ReadableFrames(int reader) const {
    const Position r = ReadPosition(reader);
    return std::min(Stride() - (r & mask_), MinWritePosition() - r);
  }
  // Frames free behind the write position of row 0, whether contiguous or not.
  std::int64_t FreeFrames() const { return FreeFrames(WritePosition(0)); }
  // Contiguous frames the writer may write now (row 0).
  std::int64_t WritableFrames() const {
    const Position w = WritePosition(0);
    return std::min(Stride() - (w & mask_), FreeFrames(w));
  }

  // Publishes `n` frames the writer has written at the write position of
  // every row (n at most WritableFrames()), mirroring them first.
  void Commit(std::int64_t n) {
    if (n <= 0) return;
    for (int d = 0; d < dimensions_; ++d) {
      T* row = Row(d);
      const std::int64_t j = write_[d].load(std::memory_order_relaxed) & mask_;
      if (j < tail_) Copy(row + size_ + j, row + j, std::min(j + n, tail_) - j);
      if (j + n > size_) Copy(row, row + size_, j + n - size_);
      write_[d].fetch_add(n, std::memory_order_acq_rel);
    }
  }

  // Moves `reader` on by up to n frames, never past the smallest write position.
  void Advance(int reader, std::int64_t n) {
    std::atomic<Position>& slot = read_[reader];
    Position current = slot.load(std::memory_order_acquire);
    for (;;) {
      const Position target = std::min(MinWritePosition(), current + n);
      if (target <= current) return;
      if (slot.compare_exchange_weak(current, target, std::memory_order_acq_rel, std::memory_order_acquire)) return;
    }
  }

  // Writes up to n zero frames into every row (as much as is free) and
  // publishes them; returns the frames written to row 0.
  std::int64_t WriteZeros(std::int64_t n) {
    std::int64_t first = 0;
    for (int d = 0; d < dimensions_; ++d) {
      T* row = Row(d);
      const Position w = write_[d].load(std::memory_order_relaxed);
      const std::int64_t m = std::max<std::int64_t>(0, std::min(n, FreeFrames(w)));
      for (std::int64_t k = 0; k < m; ++k) {
        const std::int64_t j = (w + k) & mask_;
        row[j] = T{};
        if (j < tail_) row[size_ + j] = T{};
      }
      write_[d].fetch_add(m, std::memory_order_acq_rel);
      if (d == 0) first = m;
    }
    return first;
  }

  bool End() const { return end_.load(std::memory_order_acquire); }
  void SetEnd() { end_.store(true, std::memory_order_release); }

 private:
  static std::int64_t FloorPowerOfTwo(std::int64_t n) {
    if (n < 1) return 1;
    std::int64_t p = 1;
    while (p <= n / 2) p *= 2;
    return p;
  }

  static void Copy(T* to, const T* from, std::int64_t n) {
    if (n > 0) std::memcpy(static_cast<void*>(to), from, static_cast<std::size_t>(n) * sizeof(T));
  }

  std::int64_t FreeFrames(Position w) const {
    const Position r = MinReadPosition();
    return r == w ? size_ : ((r - w) & mask_);
  }

  // Zeroed by the allocator: fresh pages from the system are not written
  // over again (a chain's rings take megabytes each Setup), and a large ring
  // takes them in large pages.
  void Allocate() {
    data_.reset();
    const auto count = static_cast<std::size_t>(dimensions_ * (size_ + tail_));
    data_.reset(static_cast<T*>(std::calloc(count, sizeof(T))));
    if (!data_) throw std::bad_alloc();
    tb::advise_large_pages(data_.get(), count * sizeof(T));
  }
  struct Free {
    void operator()(T* p) const { std::free(p); }
  };

  std::int64_t size_ = 1;
  std::int64_t mask_ = 0;
  int dimensions_ = 1;
  int readers_ = 0;
  int slots_ = 0;  // read positions allocated at the last Reset
  std::unique_ptr<std::atomic<Position>[]> read_ = std::make_unique<std::atomic<Position>[]>(1);
  std::unique_ptr<std::atomic<Position>[]> write_ = std::make_unique<std::atomic<Position>[]>(1);
  std::unique_ptr<T, Free> data_;
  std::int64_t tail_ = 0;
  std::atomic<bool> end_{false};
};
