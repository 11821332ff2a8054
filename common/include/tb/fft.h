#pragma once
// Real-input discrete Fourier transform behind one class, so the backend
// (FFTW3 today) can be swapped without touching its users.
#include <complex>
#include <cstddef>
#include <memory>

namespace tb::fft {

// Transform of a fixed length n of real samples, in float or double.
// forward: n real samples -> n / 2 + 1 complex bins, unscaled
//          (bin k = sum x[t] * exp(-2 pi i k t / n)).
// inverse: n / 2 + 1 bins -> n real samples, scaled by 1 / n, so
//          inverse(forward(x)) == x up to rounding. The imaginary parts of
//          bin 0 and (for even n) bin n / 2 are ignored.
// Construction plans the transform (serialised process-wide, because the
// backend's planner is not thread-safe). One object must not be used by two
// threads at once; separate objects may run concurrently.
// Throws tb::ValueError for n == 0 and tb::RuntimeError if planning fails.
template <typename Real>
class RealFft {
 public:
  explicit RealFft(std::size_t n);
  ~RealFft();
  RealFft(RealFft&&) noexcept;
  RealFft& operator=(RealFft&&) noexcept;
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  std::size_t size() const { return n_; }
  std::size_t bins() const { return n_ / 2 + 1; }

  // `in` holds size() samples, `out` room for bins() values. They may not overlap.
  void forward(const Real* in, std::complex<Real>* out);
  // The transform of in[t] * window[t]: the product goes straight into the
  // backend's buffer, so windowing costs no pass of its own. `window` holds
  // size() values.
  void forward(const Real* in, const Real* window, std::complex<Real>* out);
  // `in` holds bins() values, `out` room for size() samples. They may not overlap.
  void inverse(const std::complex<Real>* in, Real* out);

 private:
  struct Plans;
  std::size_t n_ = 0;
  std::unique_ptr<Plans> plans_;
};

extern template class RealFft<float>;
extern template class RealFft<double>;

}  // namespace tb::fft
