#pragma once
// CWDSP's real FFT, in the packed split-complex form its callers work in.
//
// A signal of n = 2^order real samples lives in a split buffer of n / 2
// complex elements (`realp` and `imagp`, n / 2 floats each):
//   - CopySamplesToData puts sample 2k in realp[k] and sample 2k + 1 in
//     imagp[k]; CopyDataToSamples undoes it.
//   - FwdFFT_R_IP turns the samples in place into the packed spectrum:
//     realp[0] = 2 X[0] (DC), imagp[0] = 2 X[n/2] (Nyquist), and
//     realp[k] + i imagp[k] = 2 X[k] for 0 < k < n/2, where
//     X[k] = sum_t x[t] exp(-2 pi i k t / n). The factor 2 is the scale the
//     kit's features were designed with: the beat tracker's half-scaled window
//     cancels it.
//   - InvFFT_R_IP is the unnormalised inverse of that form:
//     InvFFT_R_IP(FwdFFT_R_IP(x)) = 2 n x.
//
// Magnitude, Phase and Rectangular work on the packed spectrum element by
// element, with element 0 standing for bin 0 alone: magnitude |DC|, phase 0
// or pi, and Rectangular writes a Nyquist of 0. Their `count` bins are
// therefore the true bins 0 .. count - 1; the Nyquist bin is not among them.
//
// One FFTW single-precision plan per size, made on first use and shared by
// every CLibFFT of that size for the life of the process. A CLibFFT object
// is used by one thread at a time; separate objects may run concurrently.
#include <cstddef>
#include <memory>

#include "kit/export.h"

struct DSPSplitComplex {
  float* realp;
  float* imagp;
};

class CW_EXPORT CLibFFT {
 public:
  static constexpr unsigned kMaxOrder = 30;

  // Transforms of up to 2^order points (order 1 .. kMaxOrder; anything else
  // makes an object that transforms nothing). Plans on first use of a size.
  explicit CLibFFT(unsigned order);
  ~CLibFFT();
  CLibFFT(const CLibFFT&) = delete;
  CLibFFT& operator=(const CLibFFT&) = delete;

  unsigned Order() const { return order_; }

  // In place on 2^order / 2 split elements, order at most the constructor's;
  // a larger or zero order leaves the data as it is.
  void FwdFFT_R_IP(DSPSplitComplex* data, unsigned order);
  // The packed spectrum of 2^order samples, as CopySamplesToData and then
  // FwdFFT_R_IP would leave it in `out`, without the samples' trip through
  // the split form; `samples` stay as they are.
  void FwdFFT_R(const float* samples, DSPSplitComplex* out, unsigned order);
  // Bins 0 .. count - 1 (count at most 2^order / 2) of that packed spectrum as
  // Magnitude (or SquaredMagnitude when `squared`) with stride 1 would give
  // them, without the packed form in between.
  void FwdFFT_R_Magnitudes(const float* samples, float* out, int count, bool squared, unsigned order);
  void InvFFT_R_IP(DSPSplitComplex* data, unsigned order);

 private:
  struct Buffers;
  // The transform of 2^order samples (a valid order) in the object's buffer:
  // bins 0 .. 2^order / 2, undoubled.
  const float (*Transform(const float* samples, unsigned order))[2];
  unsigned order_ = 0;
  std::unique_ptr<Buffers> buffers_;
};

// n samples (n even) into n / 2 split elements, and back.
CW_EXPORT void CopySamplesToData(const float* samples, DSPSplitComplex* data, long n);
CW_EXPORT void CopyDataToSamples(const DSPSplitComplex* data, float* samples, long n);

// count bins of a packed spectrum, bin k at out[k * stride]: magnitudes (not
// negative) and phases (radians, -pi .. pi).
CW_EXPORT void Magnitude(const DSPSplitComplex* data, float* out, int count, int stride);
// The magnitudes squared, without taking and undoing a square root.
CW_EXPORT void SquaredMagnitude(const DSPSplitComplex* data, float* out, int count, int stride);
CW_EXPORT void Phase(const DSPSplitComplex* data, float* out, int count, int stride);
// n / 2 (magnitude in realp, phase in imagp) pairs to real and imaginary
// parts; `in` and `out` may be the same buffer. `work` (n floats) is not
// needed by this implementation and may be null.
CW_EXPORT void Rectangular(const DSPSplitComplex* in, DSPSplitComplex* out, float* work, int n);
