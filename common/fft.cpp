/*
 * Computes Fourier transforms of real signals of one fixed length, and their inverses, through
 * FFTW in single or double precision. The constructor allocates a real and a complex buffer and
 * makes both plans on them; each later call copies the caller's data in, executes a plan and
 * copies the result out. Calls on one object share those buffers, so an object must not be used by
 * two threads at once. Separate objects may run side by side, since only making and destroying
 * plans takes the process-wide lock.
 */
#include "tb/fft.h"

#include <fftw3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "tb/error.h"

namespace tb::fft {

namespace {

// FFTW's planner and plan destruction share global state.
std::mutex& planner_mutex() {
  // Built on first use, so an object made during static initialisation finds it ready. Both
  // precisions share it.
  static std::mutex m;
  return m;
}

// Left undefined, so a type other than float or double fails to compile.
template <typename Real>
struct Backend;

template <>
struct Backend<float> {
  using Plan = fftwf_plan;
  using Complex = fftwf_complex;
  // This memory has the alignment FFTW's vector code wants and must go back through release(), not
  // free().
  static void* alloc(std::size_t bytes) { return fftwf_malloc(bytes); }
  static void release(void* p) { fftwf_free(p); }
  static Plan plan_r2c(int n, float* in, Complex* out) { return fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE); }
  static Plan plan_c2r(int n, Complex* in, float* out) { return fftwf_plan_dft_c2r_1d(n, in, out, FFTW_ESTIMATE); }
  // FFTW's execute calls may run concurrently, so they need no lock.
  static void r2c(Plan p, float* in, Complex* out) { fftwf_execute_dft_r2c(p, in, out); }
  static void c2r(Plan p, Complex* in, float* out) { fftwf_execute_dft_c2r(p, in, out); }
  static void destroy(Plan p) { fftwf_destroy_plan(p); }
};

template <>
struct Backend<double> {
  using Plan = fftw_plan;
  using Complex = fftw_complex;
  static void* alloc(std::size_t bytes) { return fftw_malloc(bytes); }
  static void release(void* p) { fftw_free(p); }
  static Plan plan_r2c(int n, double* in, Complex* out) { return fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE); }
  static Plan plan_c2r(int n, Complex* in, double* out) { return fftw_plan_dft_c2r_1d(n, in, out, FFTW_ESTIMATE); }
  static void r2c(Plan p, double* in, Complex* out) { fftw_execute_dft_r2c(p, in, out); }
  static void c2r(Plan p, Complex* in, double* out) { fftw_execute_dft_c2r(p, in, out); }
  static void destroy(Plan p) { fftw_destroy_plan(p); }
};

}  // namespace

// Plans are made on the object's own aligned buffers; every call copies
// through them, so callers may pass any memory.
template <typename Real>
struct RealFft<Real>::Plans {
  using B = Backend<Real>;
  typename B::Plan forward = nullptr;
  typename B::Plan inverse = nullptr;
  Real* real = nullptr;
  typename B::Complex* spectrum = nullptr;

  // Also runs when the constructor throws halfway, hence the null checks on the plans.
  ~Plans() {
    {
      std::lock_guard<std::mutex> lock(planner_mutex());
      if (forward) B::destroy(forward);
      if (inverse) B::destroy(inverse);
    }
    B::release(real);
    B::release(spectrum);
  }
};

template <typename Real>
RealFft<Real>::RealFft(std::size_t n) : n_(n) {
  // FFTW takes the length as an int, which sets the upper bound.
  if (n == 0 || n > 0x7fffffff) throw ValueError("FFT size must be between 1 and 2147483647, got " + std::to_string(n));
  using B = Backend<Real>;
  auto plans = std::make_unique<Plans>();
  plans->real = static_cast<Real*>(B::alloc(sizeof(Real) * n));
  // The spectrum of real input is conjugate-symmetric, so n / 2 + 1 values hold it all: 4 for n =
  // 7, 9 for n = 16.
  plans->spectrum = static_cast<typename B::Complex*>(B::alloc(sizeof(typename B::Complex) * (n / 2 + 1)));
  if (!plans->real || !plans->spectrum) throw RuntimeError("FFT buffers could not be allocated");
  {
    std::lock_guard<std::mutex> lock(planner_mutex());
    // FFTW_ESTIMATE leaves the buffers untouched and plans quickly.
    plans->forward = B::plan_r2c(static_cast<int>(n), plans->real, plans->spectrum);
    plans->inverse = B::plan_c2r(static_cast<int>(n), plans->spectrum, plans->real);
  }
  if (!plans->forward || !plans->inverse) throw RuntimeError("FFT of size " + std::to_string(n) + " could not be planned");
  plans_ = std::move(plans);
}

// The destructor and moves are defaulted here because destroying a Plans needs its full
// definition.
template <typename Real>
RealFft<Real>::~RealFft() = default;
template <typename Real>
RealFft<Real>::RealFft(RealFft&&) noexcept = default;
template <typename Real>
RealFft<Real>& RealFft<Real>::operator=(RealFft&&) noexcept = default;

template <typename Real>
void RealFft<Real>::forward(const Real* in, std::complex<Real>* out) {
  std::copy(in, in + n_, plans_->real);
  Backend<Real>::r2c(plans_->forward, plans_->real, plans_->spectrum);
  // std::complex and FFTW's complex type are both two adjacent reals, so the bytes can be copied
  // as they are.
  std::memcpy(static_cast<void*>(out), plans_->spectrum, sizeof(std::complex<Real>) * bins());
}

template <typename Real>
void RealFft<Real>::forward(const Real* in, const Real* window, std::complex<Real>* out) {
  Real* buffer = plans_->real;
  for (std::size_t i = 0; i < n_; ++i) buffer[i] = in[i] * window[i];
  Backend<Real>::r2c(plans_->forward, plans_->real, plans_->spectrum);
  std::memcpy(static_cast<void*>(out), plans_->spectrum, sizeof(std::complex<Real>) * bins());
}

template <typename Real>
void RealFft<Real>::inverse(const std::complex<Real>* in, Real* out) {
  // The c2r transform overwrites its input, hence the copy into our buffer.
  std::memcpy(static_cast<void*>(plans_->spectrum), in, sizeof(std::complex<Real>) * bins());
  Backend<Real>::c2r(plans_->inverse, plans_->spectrum, plans_->real);
  // FFTW does not normalise: forward then inverse multiplies by n. With n = 4 a sample of 1 comes
  // back as 4, and the scale 0.25 restores it.
  const Real scale = Real(1) / static_cast<Real>(n_);
  for (std::size_t i = 0; i < n_; ++i) out[i] = plans_->real[i] * scale;
}

template class RealFft<float>;
template class RealFft<double>;

}  // namespace tb::fft
