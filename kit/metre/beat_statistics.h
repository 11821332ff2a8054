#pragma once
// Where the weight of events (onsets, or any weighted times) falls against a
// beat grid, and the tempo-error tests built on it: are the beats on the
// offbeats, is the tempo double or half the true one. Exported for the
// framework's host; nothing in the system calls them.
//
// The statistics take events already mapped to beat positions
// (BeatPositionsOfOnsets): beat k of the grid is position k + 1, and the
// fractional part tells where an event lies within its beat. Means and
// fractions over an empty class are 0. Plain values; nothing is reported.
#include <iosfwd>
#include <string>
#include <vector>

#include "kit/export.h"
#include "kit/result_model/metro_result.h"

class CW_EXPORT CBeatSubbeatStatistics {
 public:
  // Events within `tolerance` of a beat count as beat events, strictly within
  // it of `subbeatFraction` as sub-beat events, the rest as other. The first
  // strong event is the first whose weight reaches the threshold taken from
  // the events of the first eight beats. All 0 for fewer than two positions.
  CBeatSubbeatStatistics(const std::vector<MetroBeat>& positions, double subbeatFraction, double tolerance);

  double weightBeat = 0, weightSubbeat = 0, weightOther = 0, weightTotal = 0;
  std::int32_t countBeat = 0, countSubbeat = 0, countOther = 0, countTotal = 0;
  double firstStrongWeight = 0;
  double firstStrongPosition = 0;  // fractional part of its position

  double MeanWeightBeat() const;
  double MeanWeightSubbeat() const;
  double MeanWeightOther() const;
  double MeanWeightTotal() const;

  // A labelled block, one value a line.
  void Trace(std::ostream& os) const;
  // The 14 values comma-separated, no line end.
  void TraceRow(std::ostream& os) const;
  // A script naming each column of a matrix of TraceRow rows.
  static void WriteConvenienceLists(const std::string& prefix, const std::string& matrixName, std::ostream& os);
};

class CW_EXPORT CEvenOddStatistics {
 public:
  // Events within `tolerance` of a beat count by the parity of their
  // position's integral part; events of weight not above 0 are ignored.
  CEvenOddStatistics(const std::vector<MetroBeat>& positions, double tolerance);

  double WeightEven = 0, WeightOdd = 0, WeightOther = 0, WeightTotal = 0;
  std::int32_t CountEven = 0, CountOdd = 0, CountOther = 0, CountTotal = 0;

  double MeanWeightEven() const;
  double MeanWeightOdd() const;
  double MeanWeightOther() const;
  double MeanWeightTotal() const;
  double FractionWeightEven() const;
  double FractionWeightOdd() const;
  double FractionWeightOther() const;
  double FractionCountEven() const;
  double FractionCountOdd() const;
  double FractionCountOther() const;

  // The 18 values comma-separated, no line end.
  void TraceRow(std::ostream& os) const;
  static void WriteConvenienceLists(const std::string& prefix, const std::string& matrixName, std::ostream& os);
};

// Whether the result's beats lie on the offbeats, judged from its onsets and
// the given events from startTime on. False for fewer than two beats.
CW_EXPORT bool IsOffbeat(const CMetroResult& result, const std::vector<MetroBeat>& events, double startTime,
                         double tolerance, double margin, double ratioLimit);
// Whether the tempo is twice the true one: above maxBpm always, below minBpm
// never, else when one parity of beats carries clearly more onset weight.
CW_EXPORT bool IsDoubleTempo(const CMetroResult& result, const std::vector<MetroBeat>& events, double minBpm,
                             double maxBpm, double tolerance);
// Whether the tempo is half the true one: the sub-beats carry about as much
// onset weight as the average event, the more leniently the slower the tempo.
CW_EXPORT bool IsHalfTempo(const CMetroResult& result, const std::vector<MetroBeat>& events, double tolerance,
                           double maxBpm, double scale, double exponent);
// Shifts the beats by half an interval when IsOffbeat (margin 0.2, ratio 1.1)
// says so; answers that test.
CW_EXPORT bool CorrectOffbeatResultUsingSegmentLength(CMetroResult& result, const std::vector<MetroBeat>& events,
                                                      double startTime, double tolerance);
