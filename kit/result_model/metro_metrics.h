#pragma once
// Comparison metrics: one result scored against a reference result over a
// window of `length` seconds from `start` (a length not above 0 means up to
// the longer duration, unless a metric says otherwise). Thresholds are strict;
// -1 marks a comparison that cannot be made. A metric object keeps the
// outputs of its last call (the most-failing tally keeps adding up); one
// thread at a time per object. Built for evaluation code: nothing in the
// analysis calls them.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/export.h"
#include "kit/result_model/metro_result.h"

class CW_EXPORT CMetroMetric {
 public:
  virtual const char* Name() const = 0;
  virtual bool IsValid() const { return true; }
  virtual bool IsGood(double score) const = 0;
  virtual bool IsVeryGood(double score) const = 0;
  virtual double operator()(const CMetroResult& result, const CMetroResult& reference, double start,
                            double length) = 0;
  virtual ~CMetroMetric() = default;
  // A copy on the heap with parameters and collected state.
  virtual CMetroMetric* Clone() const = 0;
};

// Mean absolute tempo difference (BPM); only a length of exactly 0 means "to the end".
class CW_EXPORT CCompareTempoCurve : public CMetroMetric {
 public:
  const char* Name() const override { return "TempoCurveL1 (\u0394BPM)"; }
  bool IsGood(double) const override { return false; }
  bool IsVeryGood(double) const override { return false; }
  double operator()(const CMetroResult&, const CMetroResult&, double, double) override;
  CMetroMetric* Clone() const override { return new CCompareTempoCurve(*this); }
};

// Mean of the smallest and largest distance (s) of the result's beats in the
// window to the reference beats; noValue without beats.
class CW_EXPORT CCompareBeatDistance : public CMetroMetric {
 public:
  explicit CCompareBeatDistance(double noValue) : noValue(noValue) {}
  const char* Name() const override { return "BeatDistance (\u0394Sec)"; }
  bool IsGood(double) const override { return false; }
  bool IsVeryGood(double) const override { return false; }
  double operator()(const CMetroResult&, const CMetroResult&, double, double) override;
  CMetroMetric* Clone() const override { return new CCompareBeatDistance(*this); }
  double noValue;
  double minDistance = 0;
  double maxDistance = 0;
};

// Gaussian-weighted beat accuracy (variance in s^2); -1 without result beats
// or when neither window holds a beat, 0 without reference beats.
class CW_EXPORT CCompareBeatsCemgil : public CMetroMetric {
 public:
  explicit CCompareBeatsCemgil(double variance) : variance(variance) {}
  const char* Name() const override { return "Cemgil"; }
  bool IsGood(double s) const override { return s > 0.85; }
  bool IsVeryGood(double s) const override { return s > 0.95; }
  double operator()(const CMetroResult&, const CMetroResult&, double, double) override;
  CMetroMetric* Clone() const override { return new CCompareBeatsCemgil(*this); }
  double variance;
};

class CW_EXPORT CCompareBeatsFMeasure : public CMetroMetric {
 public:
  explicit CCompareBeatsFMeasure(double tolerance) : tolerance(tolerance) {}
  const char* Name() const override { return "F-Measure"; }
  bool IsGood(double s) const override { return s > 0.9; }
  bool IsVeryGood(double s) const override { return s > 0.99; }
  double operator()(const CMetroResult&, const CMetroResult&, double, double) override;
  CMetroMetric* Clone() const override { return new CCompareBeatsFMeasure(*this); }
  double tolerance;
  MetroBeatList hits, misses, falseAlarms;
};

class CW_EXPORT CCompareChordsFMeasure : public CMetroMetric {
 public:
  explicit CCompareChordsFMeasure(double tolerance) : tolerance(tolerance) {}
  const char* Name() const override { return "Chords F-measure"; }
  bool IsGood(double s) const override { return s > 0.7; }
  bool IsVeryGood(double s) const override { return s > 0.85; }
  double operator()(const CMetroResult&, const CMetroResult&, double, double) override;
  CMetroMetric* Clone() const override { return new CCompareChordsFMeasure(*this); }
  double tolerance;
};

// Chord symbol recall over the whole of both results, to four decimals; -1
// when it cannot be compared (no usable result segment included).
class CW_EXPORT CCompareChordsCSR_OLD : public CMetroMetric {
 public:
  explicit CCompareChordsCSR_OLD(double parameter) : parameter(parameter) {}
  const char* Name() const override { return "Chord Symbol Recall"; }
  bool IsGood(double s) const override { return s > 0.8; }
  bool IsVeryGood(double s) const override { return s > 0.95; }
  double operator()(const CMetroResult&, const CMetroResult&, double, double) override;
  CMetroMetric* Clone() const override { return new CCompareChordsCSR_OLD(*this); }
  double parameter;  // kept and copied, not read by the score
};

// Orders chords by root, then interval set: the key of the recall statistics.
struct CW_EXPORT ChordLess {
  bool operator()(const CChordLite& a, const CChordLite& b) const;
};

class CW_EXPORT CCompareChordsCSR : public CMetroMetric {
 public:
  struct Stats {
    double totalTime = 0;    // s of the window under this reference chord
    double matchedTime = 0;  // s of that time the result agrees
  };
  explicit CCompareChordsCSR(double parameter) : parameter(parameter) {}
  const char* Name() const override { return "Chord Symbol Recall"; }
  bool IsGood(double s) const override { return s > 0.8; }
  bool IsVeryGood(double s) const override { return s > 0.95; }
  double operator()(const CMetroResult&, const CMetroResult&, double, double) override;
  CMetroMetric* Clone() const override { return new CCompareChordsCSR(*this); }
  double parameter;
  std::map<CChordLite, Stats, ChordLess> chordStats;
};

class CW_EXPORT CCompareChordsMostFailing : public CMetroMetric {
 public:
  struct Entry {
    CHarmAnlsChordForMetro chord;
    double totalTime = 0;
    double failingTime = 0;
  };
  const char* Name() const override { return "Most Failing Chord List"; }
  bool IsGood(double) const override { return false; }
  bool IsVeryGood(double) const override { return false; }
  double operator()(const CMetroResult&, const CMetroResult&, double, double) override;
  CMetroMetric* Clone() const override { return new CCompareChordsMostFailing(*this); }
  std::vector<Entry> failingChords;  // in first-failure order, kept across calls
};

class CW_EXPORT CMetroMetric_SignTimeFMeasure : public CMetroMetric {
 public:
  explicit CMetroMetric_SignTimeFMeasure(double tolerance) : tolerance(tolerance) {}
  const char* Name() const override { return "SignTime"; }
  bool IsGood(double s) const override { return s > 0.9; }
  bool IsVeryGood(double s) const override { return s > 0.99; }
  double operator()(const CMetroResult&, const CMetroResult&, double, double) override;
  CMetroMetric* Clone() const override { return new CMetroMetric_SignTimeFMeasure(*this); }
  double tolerance;
};

// The area (s x BPM) between two tempo step curves over [start, start + length];
// length x 100 when either is empty.
CW_EXPORT double AreaBetweenMetroResultTempoCurves(const std::vector<MetroTempoNode>& a,
                                                   const std::vector<MetroTempoNode>& b, double start,
                                                   double length);

class CW_EXPORT CMetroCompareBeatsAccuracy {
 public:
  explicit CMetroCompareBeatsAccuracy(double tolerance) : tolerance(tolerance) {}
  // 1 when a beat lies in [t - tolerance, t + tolerance) (from 0 for t <= tolerance), else 0.
  float _find_close(const std::vector<MetroBeat>& beats, double time, double tolerance) const;
  // Beats of b within a's span (± tolerance) that have a beat of a close by.
  double Compare(const std::vector<MetroBeat>& a, const std::vector<MetroBeat>& b) const;
  double Compare(const CMetroResult& a, const CMetroResult& b) const;
  double tolerance;
};

// A copy with every chord of "ChordsV1" reduced to major or minor.
struct CW_EXPORT SimplifyChords {
  CMetroResult operator()(const CMetroResult& result) const;
};
