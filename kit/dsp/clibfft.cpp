/*
 * Runs real FFTs through FFTW and converts between its half spectrum of n / 2 + 1 bins and the
 * packed split form of n / 2 elements. An object allocates buffers for its largest order once and
 * keeps the plans for that order; smaller orders use the front of the same buffers and fetch their
 * plans from a process-wide cache under a lock. Transforms pass through those buffers, which is
 * why one object cannot serve two threads at once. The free functions work only on the caller's
 * arrays.
 */
#include "kit/dsp/clibfft.h"

#include <fftw3.h>

#include <array>
#include <cmath>
#include <cstring>
#include <mutex>

namespace {

struct Plans {
  fftwf_plan forward = nullptr;
  fftwf_plan inverse = nullptr;
};

// The process's plans, one pair per size, made once and never destroyed.
// FFTW's planner is not thread-safe, hence the lock around planning.
Plans PlansFor(unsigned order) {
  static std::mutex mutex;
  static std::array<Plans, CLibFFT::kMaxOrder + 1> cache;
  std::lock_guard<std::mutex> lock(mutex);
  Plans& plans = cache[order];
  // A null forward plan marks a size not planned yet. Both directions are made in this one step
  // under the lock, so a single test covers the pair.
  if (plans.forward == nullptr) {
    const int n = 1 << order;
    // FFTW_ESTIMATE plans without touching the arrays; the plans then run on
    // each object's own buffers, which fftwf_malloc aligns alike.
    float* real = fftwf_alloc_real(static_cast<std::size_t>(n));
    fftwf_complex* spectrum = fftwf_alloc_complex(static_cast<std::size_t>(n / 2 + 1));
    plans.forward = fftwf_plan_dft_r2c_1d(n, real, spectrum, FFTW_ESTIMATE);
    plans.inverse = fftwf_plan_dft_c2r_1d(n, spectrum, real, FFTW_ESTIMATE);
    fftwf_free(real);
    fftwf_free(spectrum);
  }
  return plans;
}

// Order 0 must be refused because the transforms compute half the size as 1L << (order - 1), which
// has no valid shift for it.
bool ValidOrder(unsigned order) { return order >= 1 && order <= CLibFFT::kMaxOrder; }

}  // namespace

// The destructor frees the arrays but leaves the plans alone, since other objects of the same size
// share them.
struct CLibFFT::Buffers {
  Plans plans;  // of the object's own order
  float* real = nullptr;
  fftwf_complex* spectrum = nullptr;
  ~Buffers() {
    fftwf_free(real);
    fftwf_free(spectrum);
  }
};

CLibFFT::CLibFFT(unsigned order) {
  // A refused order leaves order_ at 0 and buffers_ null. Each transform then returns at its order
  // > order_ test, before it touches the buffers.
  if (!ValidOrder(order)) return;
  order_ = order;
  const std::size_t n = std::size_t{1} << order;
  buffers_ = std::make_unique<Buffers>();
  buffers_->real = fftwf_alloc_real(n);
  buffers_->spectrum = fftwf_alloc_complex(n / 2 + 1);
  buffers_->plans = PlansFor(order);
}

// Defaulted here because unique_ptr needs the complete Buffers type to delete it, and the header
// only declares it.
CLibFFT::~CLibFFT() = default;

namespace {

// The transform's half spectrum of h + 1 bins into the packed form, doubled.
void Pack(const fftwf_complex* spectrum, DSPSplitComplex* data, long h) {
  // For real input, bins 0 and h have no imaginary part, so the Nyquist value can take the free
  // slot imagp[0]. With order 3, h is 4 and the five bins fit into four elements.
  data->realp[0] = 2.0f * spectrum[0][0];
  data->imagp[0] = 2.0f * spectrum[h][0];
  for (long k = 1; k < h; ++k) {
    data->realp[k] = 2.0f * spectrum[k][0];
    data->imagp[k] = 2.0f * spectrum[k][1];
  }
}

}  // namespace

void CLibFFT::FwdFFT_R_IP(DSPSplitComplex* data, unsigned order) {
  if (!ValidOrder(order) || order > order_) return;
  const long h = 1L << (order - 1);
  float* real = buffers_->real;
  fftwf_complex* spectrum = buffers_->spectrum;
  CopyDataToSamples(data, real, 2 * h);
  // The object's own order uses the stored plan and so avoids the lock and lookup in PlansFor. The
  // plan was made on other arrays, hence the execute call that takes new ones.
  fftwf_execute_dft_r2c(order == order_ ? buffers_->plans.forward : PlansFor(order).forward, real, spectrum);
  Pack(spectrum, data, h);
}

// Callers must check the order first. The result points into the object's buffer and lasts only
// until its next transform.
const fftwf_complex* CLibFFT::Transform(const float* samples, unsigned order) {
  const long h = 1L << (order - 1);
  float* real = buffers_->real;
  fftwf_complex* spectrum = buffers_->spectrum;
  // A plan runs on any input aligned as the one it was made for; an
  // out-of-place real transform leaves its input as it is.
  const float* in = samples;
  if (fftwf_alignment_of(const_cast<float*>(samples)) != fftwf_alignment_of(real)) {
    std::memcpy(real, samples, sizeof(float) * static_cast<std::size_t>(2 * h));
    in = real;
  }
  fftwf_execute_dft_r2c(order == order_ ? buffers_->plans.forward : PlansFor(order).forward, const_cast<float*>(in),
                        spectrum);
  return spectrum;
}

void CLibFFT::FwdFFT_R(const float* samples, DSPSplitComplex* out, unsigned order) {
  if (!ValidOrder(order) || order > order_) return;
  Pack(Transform(samples, order), out, 1L << (order - 1));
}

void CLibFFT::FwdFFT_R_Magnitudes(const float* samples, float* out, int count, bool squared, unsigned order) {
  if (!ValidOrder(order) || order > order_ || count <= 0) return;
  const fftwf_complex* spectrum = Transform(samples, order);
  // The packed form's doubled values, squared and summed as Magnitude does.
  const float dc = 2.0f * spectrum[0][0];
  out[0] = squared ? dc * dc : std::fabs(dc);
  // Bins beyond n / 2 - 1 are not written: order 3 with a count of 10 fills out[0] to out[3] and
  // leaves the rest as it was.
  const int n = std::min<long>(count, 1L << (order - 1));
  if (squared) {
    for (int k = 1; k < n; ++k) {
      const float re = 2.0f * spectrum[k][0], im = 2.0f * spectrum[k][1];
      out[k] = re * re + im * im;
    }
  } else {
    for (int k = 1; k < n; ++k) {
      const float re = 2.0f * spectrum[k][0], im = 2.0f * spectrum[k][1];
      out[k] = std::sqrt(re * re + im * im);
    }
  }
}

void CLibFFT::InvFFT_R_IP(DSPSplitComplex* data, unsigned order) {
  if (!ValidOrder(order) || order > order_) return;
  const long h = 1L << (order - 1);
  float* real = buffers_->real;
  fftwf_complex* spectrum = buffers_->spectrum;
  spectrum[0][0] = data->realp[0];
  spectrum[0][1] = 0.0f;
  // The Nyquist value comes back out of imagp[0] into its own bin, undoing Pack. Its imaginary
  // part is set to zero, as the buffer may still hold an earlier transform.
  spectrum[h][0] = data->imagp[0];
  spectrum[h][1] = 0.0f;
  for (long k = 1; k < h; ++k) {
    spectrum[k][0] = data->realp[k];
    spectrum[k][1] = data->imagp[k];
  }
  // This kind of transform may overwrite its input, which does no harm because the spectrum buffer
  // is filled again on each call.
  fftwf_execute_dft_c2r(order == order_ ? buffers_->plans.inverse : PlansFor(order).inverse, spectrum, real);
  CopySamplesToData(real, data, 2 * h);
}

void CopySamplesToData(const float* samples, DSPSplitComplex* data, long n) {
  float* re = data->realp;
  float* im = data->imagp;
  // Samples 0, 1, 2, 3 become realp {0, 2} and imagp {1, 3}. With an odd n the last sample would
  // be dropped.
  for (long k = 0; k < n / 2; ++k) {
    re[k] = samples[2 * k];
    im[k] = samples[2 * k + 1];
  }
}

void CopyDataToSamples(const DSPSplitComplex* data, float* samples, long n) {
  const float* re = data->realp;
  const float* im = data->imagp;
  for (long k = 0; k < n / 2; ++k) {
    samples[2 * k] = re[k];
    samples[2 * k + 1] = im[k];
  }
}

void Magnitude(const DSPSplitComplex* data, float* out, int count, int stride) {
  if (count <= 0) return;
  // Element 0 is handled apart because its imagp holds the Nyquist value; putting it under the
  // square root would mix two bins.
  out[0] = std::fabs(data->realp[0]);
  if (stride == 1) {  // the common case, in vector lanes
    const float* re = data->realp;
    const float* im = data->imagp;
    for (int k = 1; k < count; ++k) out[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]);
    return;
  }
  for (int k = 1; k < count; ++k) {
    const float re = data->realp[k], im = data->imagp[k];
    out[k * stride] = std::sqrt(re * re + im * im);
  }
}

void SquaredMagnitude(const DSPSplitComplex* data, float* out, int count, int stride) {
  if (count <= 0) return;
  out[0] = data->realp[0] * data->realp[0];
  for (int k = 1; k < count; ++k) {
    const float re = data->realp[k], im = data->imagp[k];
    out[k * stride] = re * re + im * im;
  }
}

void Phase(const DSPSplitComplex* data, float* out, int count, int stride) {
  if (count <= 0) return;
  // A zero imaginary part gives phase 0 for a positive DC and pi for a negative one, so the sign
  // that Magnitude drops is kept here.
  out[0] = std::atan2(0.0f, data->realp[0]);
  for (int k = 1; k < count; ++k) out[k * stride] = std::atan2(data->imagp[k], data->realp[k]);
}

void Rectangular(const DSPSplitComplex* in, DSPSplitComplex* out, float* /*work*/, int n) {
  const int count = n / 2;
  if (count <= 0) return;
  // The cosine restores the sign of DC: magnitude 3 with phase pi gives -3.
  out->realp[0] = in->realp[0] * std::cos(in->imagp[0]);
  out->imagp[0] = 0.0f;
  for (int k = 1; k < count; ++k) {
    // Both values are read before either is written, because in and out may be the same buffer.
    const float magnitude = in->realp[k], phase = in->imagp[k];
    out->realp[k] = magnitude * std::cos(phase);
    out->imagp[k] = magnitude * std::sin(phase);
  }
}
