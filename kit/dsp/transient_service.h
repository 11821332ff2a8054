#pragma once
// CWDSPTransientService: finds transients (note and hit starts) in a stream of
// samples, block by block, and keeps them in a CTransients list.
//
// Detection: the samples go through a 24 dB/octave low-pass at the band limit (none when
// the limit lies above 90 % of Nyquist); every hop of about 2.9 ms gives an
// energy. A transient begins where the level rises by at least the threshold
// within the last 23 ms and lies above -60 dBFS; its start is the hop boundary
// of the steepest energy rise of that attack, its weight the RMS level of the
// attack's loudest hop, its second weight the rise in dB / 60 (at most 1), and
// its length runs until the energy falls 20 dB below that peak or the next
// transient starts (or the stream ends). Two transients lie at least
// minimumGap hops apart.
//
// Time hints (ProcessWithTimeHints): onset times in seconds, ascending, as an
// onset detector proposes them (times x rate = positions in the stream). A
// transient within 30 ms of a hint is moved onto the hint; one without a hint
// near it must rise by thresholdFactor times the threshold to count.
//
// Positions are sample counts of the stream handed in; `timeScaleFactor`
// (input rate / the rate the caller works at) turns them into the caller's
// samples when TimeScaleList divides by it.
//
// Lifecycle: construct, feed with Process or ProcessWithTimeHints, end with
// FinalProcess (ProcessWithTimeHints does it itself on its last block), read
// GetList. Not thread-safe: one thread at a time. Nothing throws but allocation.
#include <cstdint>
#include <vector>

#include "kit/export.h"
#include "kit/file_access/transients.h"

class CFileRef;

class CW_EXPORT CWDSPTransientService {
 public:
  // sampleRate: Hz of the stream (values <= 0 count as 44,100).
  // minimumGap: hops (about 2.9 ms each) between two transient starts; >= 1.
  // thresholdFactor: how much more a transient without a time hint must rise
  //   (1 without hints; values below 1 count as 1).
  // bandLimitHz: upper edge of the analysed band.
  // useTimeHints: whether hints are expected (ProcessWithTimeHints).
  // reserved: kept for the callers' signature; not used here.
  CWDSPTransientService(float sampleRate, long minimumGap, float thresholdFactor, float bandLimitHz, bool useTimeHints,
                        bool reserved);
  ~CWDSPTransientService();
  CWDSPTransientService(const CWDSPTransientService&) = delete;
  CWDSPTransientService& operator=(const CWDSPTransientService&) = delete;

  // Takes `count` samples. With null samples only the clock moves on by
  // `count` (the skipped samples are not analysed). `context` is not used.
  void Process(const float* samples, long count, const void* context = nullptr);
  // The same with time hints (seconds, ascending); `last` ends the stream as
  // FinalProcess does. Returns the samples consumed: all of them.
  long ProcessWithTimeHints(const float* samples, long count, const std::vector<double>& onsetTimes, bool last);
  // Decides what is still open: the attack in progress and the last
  // transient's length. Later calls change nothing.
  void FinalProcess();
  // Divides every start and length by timeScaleFactor (rounded); nothing for
  // a factor of 1 or one not above 0.
  void TimeScaleList();
  // One transient as TimeScaleList leaves it for `factor`.
  static CTransient Scaled(CTransient t, double factor);
  // Replaces the list with the transients stored with the audio file (its
  // header, a ".mlb" or ".mamd" companion or its own chunk); `kind` is not
  // used. True when it found any.
  bool ReadChunk(const CFileRef& file, long kind);

  CTransients GetList() const { return list_; }
  const CTransients& List() const { return list_; }
  std::size_t Count() const { return list_.size(); }
  // Mean square of the band-limited samples analysed so far (0 before any).
  float AverageEnergy() const;
  // Samples taken so far, the skipped ones included.
  std::int64_t Position() const { return position_; }

  double timeScaleFactor = 1.0;

 private:
  void Analyse(const float* samples, long count, const std::vector<double>* hints);
  void EndHop(const std::vector<double>* hints);
  void EndAttack(const std::vector<double>* hints);
  void Append(CTransient t);
  void CloseOpen(std::int64_t end);

  double rate_;
  std::int64_t hop_;
  std::int64_t minimumGapSamples_;
  float thresholdFactor_;
  bool useTimeHints_;
  bool finished_ = false;

  // Fourth-order low-pass: two equal sections in direct form I; none when
  // `filter_` is false.
  struct Section {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  };
  bool filter_ = false;
  double b0_ = 1, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
  Section sections_[2];

  std::int64_t position_ = 0;   // samples taken (clock)
  std::int64_t hopStart_ = 0;   // position of the current hop's first sample
  std::int64_t hopFill_ = 0;
  double hopSum_ = 0;
  double energySum_ = 0;        // for AverageEnergy
  std::int64_t energyCount_ = 0;

  std::vector<double> levels_;  // dB of the last hops (ring)
  std::size_t levelNext_ = 0;
  std::size_t levelCount_ = 0;
  double previousEnergy_ = 0;

  // The attack in progress.
  bool inAttack_ = false;
  int attackHops_ = 0;
  double attackRiseDb_ = 0;
  double attackPeak_ = 0;
  double attackBestRise_ = -1;
  std::int64_t attackBestStart_ = 0;

  // The latest transient whose length is still open.
  bool open_ = false;
  double openPeak_ = 0;

  CTransients list_;
};
