/*
 * Finds sudden rises of energy in a sample stream and lists them as transients with start, length
 * and two weights. Analyse optionally low-passes the samples and sums their squares into short
 * hops; EndHop compares each hop with the recent levels and tracks an attack; EndAttack accepts or
 * rejects it, perhaps moving it onto a time hint; Append and CloseOpen maintain the list. Hop,
 * attack and open transient persist between calls, so blocks may have any length but must arrive
 * in order. FinalProcess settles what is still open, and later samples are ignored.
 */
#include "kit/dsp/transient_service.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "kit/file_access/file_ref.h"
#include "kit/file_access/loop_info.h"

namespace {

// A hop is 128 frames at 44,100 Hz and keeps its duration at other rates: 139 frames at 48,000 Hz.
constexpr double kHopSecondsAt44k = 128.0 / 44100.0;
constexpr double kHistorySeconds = 0.023;  // the rise is measured against this much before
constexpr double kMaxAttackSeconds = 0.1;
constexpr double kRiseDb = 9.0;
constexpr double kFloorDb = -60.0;
constexpr double kDecayFactor = 0.01;  // -20 dB below the attack's peak ends the transient
constexpr double kHintWindowSeconds = 0.03;
// Keeps the logarithm finite: a silent hop comes out at -120 dB.
constexpr double kEnergyFloor = 1e-12;

double LevelDb(double energy) { return 10.0 * std::log10(energy + kEnergyFloor); }

}  // namespace

// The minimum gap is counted in hops, so 10 means 1280 samples at 44,100 Hz. A threshold factor
// below 1 is raised to 1, which keeps the required rise at 9 dB or more.
CWDSPTransientService::CWDSPTransientService(float sampleRate, long minimumGap, float thresholdFactor,
                                             float bandLimitHz, bool useTimeHints, bool /*reserved*/)
    : rate_(sampleRate > 0 ? double(sampleRate) : 44100.0),
      hop_(std::max<std::int64_t>(1, std::llround(rate_ * kHopSecondsAt44k))),
      minimumGapSamples_(std::max<long>(minimumGap, 1) * hop_),
      thresholdFactor_(std::max(thresholdFactor, 1.0f)),
      useTimeHints_(useTimeHints) {
  const double nyquist = rate_ / 2;
  // A limit of 0, or one from 90 % of Nyquist upwards, leaves the filter off.
  if (bandLimitHz > 0 && double(bandLimitHz) < 0.9 * nyquist) {
    // Two Butterworth sections (Q = 1/sqrt 2, bilinear transform): 24 dB per octave.
    const double w = 2.0 * std::numbers::pi * double(bandLimitHz) / rate_;
    const double alpha = std::sin(w) / std::numbers::sqrt2;
    const double c = std::cos(w);
    const double a0 = 1.0 + alpha;
    // All coefficients are divided by a0, so the recursion needs no division; the gain at 0 Hz is
    // 1.
    b0_ = (1.0 - c) / 2.0 / a0;
    b1_ = (1.0 - c) / a0;
    b2_ = b0_;
    a1_ = -2.0 * c / a0;
    a2_ = (1.0 - alpha) / a0;
    filter_ = true;
  }
  // About 8 hops at 44,100 Hz. They begin at the floor level, so a loud first hop already counts
  // as a rise.
  const auto history = std::max<std::int64_t>(1, std::llround(kHistorySeconds * rate_ / double(hop_)));
  levels_.assign(static_cast<std::size_t>(history), kFloorDb);
}

CWDSPTransientService::~CWDSPTransientService() = default;

void CWDSPTransientService::Process(const float* samples, long count, const void* /*context*/) {
  if (count <= 0 || finished_) return;
  if (samples == nullptr) {
    // Only the clock moves: what is half analysed is decided, the hop grid
    // starts again behind the gap.
    if (inAttack_) EndAttack(nullptr);
    position_ += count;
    // The unfinished hop is dropped and does not enter the average energy. The recent levels and
    // the filter state carry over the gap.
    hopStart_ = position_;
    hopFill_ = 0;
    hopSum_ = 0;
    return;
  }
  Analyse(samples, count, nullptr);
}

// The onset times are seconds from the start of the stream and must be sorted in ascending order,
// because EndAttack searches them by bisection.
long CWDSPTransientService::ProcessWithTimeHints(const float* samples, long count,
                                                 const std::vector<double>& onsetTimes, bool last) {
  if (finished_) return std::max<long>(count, 0);
  if (count > 0) {
    if (samples == nullptr) {
      Process(nullptr, count);
    } else {
      Analyse(samples, count, &onsetTimes);
    }
  }
  if (last) {
    // The last hop and attack are settled here while the hints are at hand; FinalProcess would
    // settle them without hints.
    if (hopFill_ > 0) EndHop(&onsetTimes);
    if (inAttack_) EndAttack(&onsetTimes);
    FinalProcess();
  }
  return std::max<long>(count, 0);
}

void CWDSPTransientService::Analyse(const float* samples, long count, const std::vector<double>* hints) {
  // One hop at a time with the filter state in locals: the same operations in
  // the same order as sample by sample on the members, without their loads
  // and stores in the recursion.
  for (long i = 0; i < count;) {
    // Never crosses a hop's end: with 100 of 128 frames filled and 50 to come, the first pass
    // takes 28 and the second 22.
    const long n = static_cast<long>(std::min<std::int64_t>(count - i, hop_ - hopFill_));
    const float* x = samples + i;
    double sum = hopSum_;
    if (filter_) {
      const double b0 = b0_, b1 = b1_, b2 = b2_, a1 = a1_, a2 = a2_;
      Section f = sections_[0], g = sections_[1];
      for (long k = 0; k < n; ++k) {
        const double in = x[k];
        // The first section's output feeds the second, so mid is stored both as f's last output
        // and as g's last input.
        const double mid = b0 * in + b1 * f.x1 + b2 * f.x2 - a1 * f.y1 - a2 * f.y2;
        f.x2 = f.x1;
        f.x1 = in;
        f.y2 = f.y1;
        f.y1 = mid;
        const double out = b0 * mid + b1 * g.x1 + b2 * g.x2 - a1 * g.y1 - a2 * g.y2;
        g.x2 = g.x1;
        g.x1 = mid;
        g.y2 = g.y1;
        g.y1 = out;
        sum += out * out;
      }
      sections_[0] = f;
      sections_[1] = g;
    } else {
      for (long k = 0; k < n; ++k) {
        const double y = x[k];
        sum += y * y;
      }
    }
    hopSum_ = sum;
    position_ += n;
    hopFill_ += n;
    i += n;
    if (hopFill_ == hop_) EndHop(hints);
  }
}

void CWDSPTransientService::EndHop(const std::vector<double>* hints) {
  // The final hop may be partial, so the mean is taken over the frames it holds.
  const double energy = hopSum_ / double(std::max<std::int64_t>(hopFill_, 1));
  energySum_ += hopSum_;
  energyCount_ += hopFill_;
  const double level = LevelDb(energy);
  // Read before this hop's level enters the ring, so the rise is measured against earlier hops
  // only.
  const double lowest = *std::min_element(levels_.begin(), levels_.end());
  const double rise = level - lowest;

  // Runs before the attack logic, so a transient that has decayed ends where this hop begins,
  // ahead of any new one.
  if (open_ && energy < openPeak_ * kDecayFactor) CloseOpen(hopStart_);

  if (inAttack_) {
    // The attack is over when the energy falls or after 0.1 s, which is 35 hops at 44,100 Hz. The
    // hop that ends it does not contribute to its peak.
    if (energy < previousEnergy_ || attackHops_ * double(hop_) >= kMaxAttackSeconds * rate_) {
      EndAttack(hints);
    } else {
      ++attackHops_;
      attackRiseDb_ = std::max(attackRiseDb_, rise);
      attackPeak_ = std::max(attackPeak_, energy);
      // The start becomes the hop with the steepest growth, not the first one. Energies of 0.01,
      // 0.20 and 0.25 after silence grow by 0.01, 0.19 and 0.05, so the second hop is chosen.
      if (energy - previousEnergy_ > attackBestRise_) {
        attackBestRise_ = energy - previousEnergy_;
        attackBestStart_ = hopStart_;
      }
    }
  }
  if (!inAttack_ && rise >= kRiseDb && level >= kFloorDb &&
      (list_.empty() || hopStart_ - list_.back().start >= minimumGapSamples_)) {
    inAttack_ = true;
    attackHops_ = 1;
    attackRiseDb_ = rise;
    attackPeak_ = energy;
    attackBestRise_ = energy - previousEnergy_;
    attackBestStart_ = hopStart_;
  }

  levels_[levelNext_] = level;
  levelNext_ = (levelNext_ + 1) % levels_.size();
  previousEnergy_ = energy;
  hopStart_ = position_;
  hopFill_ = 0;
  hopSum_ = 0;
}

void CWDSPTransientService::EndAttack(const std::vector<double>* hints) {
  inAttack_ = false;
  // The next attack has to rise anew from the decay, not from the silence
  // before this one.
  std::fill(levels_.begin(), levels_.end(), LevelDb(attackPeak_));
  CTransient t;
  t.start = attackBestStart_;
  bool hinted = false;
  if (useTimeHints_ && hints != nullptr && !hints->empty()) {
    const double time = double(t.start) / rate_;
    // The nearest hint is either the first one not before the attack or the one ahead of that. For
    // an attack at 1.00 s and hints at 0.98 and 1.03, the earlier is closer and within 0.03 s, so
    // the start moves to 0.98 s.
    const auto after = std::lower_bound(hints->begin(), hints->end(), time);
    double nearest = std::numeric_limits<double>::infinity();
    if (after != hints->end()) nearest = *after;
    if (after != hints->begin() && time - *(after - 1) < std::abs(nearest - time)) nearest = *(after - 1);
    if (std::abs(nearest - time) <= kHintWindowSeconds) {
      t.start = std::max<std::int64_t>(0, std::llround(nearest * rate_));
      hinted = true;
    }
  }
  // A hint stands in for the stricter threshold. With a factor of 1.5, an attack without a hint
  // needs 13.5 dB, while a hinted one passes with the 9 dB that opened it.
  if (!hinted && attackRiseDb_ < kRiseDb * double(thresholdFactor_)) return;
  t.weight = static_cast<float>(std::sqrt(attackPeak_));
  // A share of 60 dB, capped at 1: a rise of 15 dB gives 0.25.
  t.secondWeight = static_cast<float>(std::min(attackRiseDb_, 60.0) / 60.0);
  Append(t);
  openPeak_ = attackPeak_;
}

void CWDSPTransientService::Append(CTransient t) {
  if (!list_.empty() && t.start <= list_.back().start) {
    // Two attacks moved onto one hint: one transient, the stronger weights.
    CTransient& last = list_.back();
    last.weight = std::max(last.weight, t.weight);
    last.secondWeight = std::max(last.secondWeight, t.secondWeight);
    return;
  }
  // A transient still sounding is cut where the new one starts, so the two do not overlap.
  if (open_) CloseOpen(t.start);
  list_.push_back(t);
  open_ = true;
}

void CWDSPTransientService::CloseOpen(std::int64_t end) {
  open_ = false;
  if (list_.empty()) return;
  CTransient& last = list_.back();
  // A hint can move the start behind the hop where the decay is noticed; the length is then 0, not
  // negative.
  const std::int64_t length = std::max<std::int64_t>(end - last.start, 0);
  last.length = static_cast<std::int32_t>(std::min<std::int64_t>(length, std::numeric_limits<std::int32_t>::max()));
}

// The order matters: the last hop can begin an attack, the attack can open a transient, and that
// one is closed at the end of the stream. A second call does nothing.
void CWDSPTransientService::FinalProcess() {
  if (finished_) return;
  if (hopFill_ > 0) EndHop(nullptr);
  if (inAttack_) EndAttack(nullptr);
  if (open_) CloseOpen(position_);
  finished_ = true;
}

CTransient CWDSPTransientService::Scaled(CTransient t, double factor) {
  // Written as a negation so that NaN, like zero and negative factors, leaves the transient
  // unchanged. A factor of 2 halves start and length.
  if (!(factor > 0) || factor == 1.0) return t;
  t.start = std::llround(double(t.start) / factor);
  t.length = static_cast<std::int32_t>(std::lround(double(t.length) / factor));
  return t;
}

// Works on the stored list itself, so each call divides the values again.
void CWDSPTransientService::TimeScaleList() {
  if (!(timeScaleFactor > 0) || timeScaleFactor == 1.0) return;
  for (CTransient& t : list_) t = Scaled(t, timeScaleFactor);
}

bool CWDSPTransientService::ReadChunk(const CFileRef& file, long /*kind*/) {
  return LoadTransientsFromFilePath(&list_, file.GetPath());
}

// Mean square per sample over the hops ended so far, taken after the low-pass when it is on; 0
// before the first hop ends.
float CWDSPTransientService::AverageEnergy() const {
  return energyCount_ > 0 ? static_cast<float>(energySum_ / double(energyCount_)) : 0.0f;
}
