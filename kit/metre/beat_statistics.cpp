/*
 * Sorts weighted events into classes by the fractional part of their beat position, adding up a
 * weight and a count per class while the object is built. Means and fractions are then derived
 * from those sums on demand. The tempo tests below first map a result's onsets to beat positions,
 * build such an object and compare the mean weights of its classes. They only read the result;
 * CorrectOffbeatResultUsingSegmentLength alone changes it, by shifting the beats after a positive
 * IsOffbeat. Row output and column names are written separately and must keep the same order.
 */
#include "kit/metre/beat_statistics.h"

#include <algorithm>
#include <cmath>
#include <ostream>

#include "kit/result_model/result_tempo.h"
#include "kit/rhythm/sign_time_estimator.h"

namespace {

// An empty class yields 0 instead of a division by zero, so callers that divide by a mean must
// check the count themselves.
double Mean(double weight, std::int32_t count) { return count < 1 ? 0.0 : weight / count; }
double Fraction(double part, double total) { return total > 0 ? part / total : 0.0; }

// The separator is empty before the first value, so a row has no leading or trailing comma. The
// caller adds the line end.
void WriteRow(std::ostream& os, std::initializer_list<double> values) {
  const char* separator = "";
  for (double v : values) {
    os << separator << v;
    separator = ",";
  }
}

// Columns are numbered from 1 in the order of the names, for example "s_WeightBeat=M(:,1);". The
// names must therefore follow the order in which the matching TraceRow passes its values.
void WriteLists(const std::string& prefix, const std::string& matrixName, std::initializer_list<const char*> names,
                std::ostream& os) {
  int column = 1;
  for (const char* name : names) os << prefix << name << "=" << matrixName << "(:," << column++ << ");\n";
}

// Only the first swing entry is used, for the whole result; without one the sub-beat is taken to
// lie midway, at 0.5.
double SwingPosition(const CMetroResult& result) {
  return result.swingList.empty() ? 0.5 : result.swingList.front().swing;
}

// Beat positions of the events at or after `startTime`.
std::vector<MetroBeat> PositionsFrom(const CMetroResult& result, const std::vector<MetroBeat>& events,
                                     double startTime) {
  // The binary search needs events sorted by time. Skipping early events does not renumber the
  // rest, because positions are still measured against the full beat list.
  return BeatPositionsOfOnsets(result.beatList, LowerBoundOfTime(events.begin(), events.end(), startTime),
                               events.end());
}

}  // namespace

// `a` is the sub-beat's place within a beat and `tau` the tolerance around it and around the
// beats. Positions must ascend, since the first strong event is searched from the front.
CBeatSubbeatStatistics::CBeatSubbeatStatistics(const std::vector<MetroBeat>& positions, double a, double tau) {
  if (positions.size() < 2) return;
  for (const MetroBeat& e : positions) {
    const double f = e.time - std::trunc(e.time);
    // The upper test catches events just ahead of the next beat: with tau 0.1, position 2.95 has f
    // = 0.95 and counts as a beat event. Being tested first, the beat class wins where its window
    // overlaps that of the sub-beat.
    if (f < tau || f > 1 - tau) {
      weightBeat += e.onsetWeight;
      ++countBeat;
    } else if (f > a - tau && f < a + tau) {
      weightSubbeat += e.onsetWeight;
      ++countSubbeat;
    } else {
      weightOther += e.onsetWeight;
      ++countOther;
    }
  }
  // The weights of the first eight beats, at least two of them.
  const double r0 = std::round(positions.front().time);
  // Rounding the first position lets the window open at the nearest beat: from 2.95 it starts at
  // beat 3, less tau. A first event at 1.5 rounds to 2 and stays outside the window. Later events
  // are taken only while fewer than two weights are collected.
  std::vector<double> collected;
  for (const MetroBeat& e : positions) {
    const bool inside = e.time >= r0 - tau && e.time < r0 + 8 + tau;
    const bool beyond = e.time >= r0 + 8 + tau;
    if (inside || (beyond && collected.size() < 2)) collected.push_back(e.onsetWeight);
  }
  weightTotal = weightBeat + weightSubbeat + weightOther;
  countTotal = countBeat + countSubbeat + countOther;
  const double mean = Mean(weightTotal, countTotal);
  // Nothing collected (every event before the first beat's window): the mean.
  double threshold = mean;
  // If even the largest early weight is below the overall mean, a loud later passage would hide
  // every early event, so the bar drops. With early weights 0.2 and 0.35 and a mean of 0.9875, the
  // threshold becomes 0.2625.
  if (!collected.empty()) {
    const double largest = *std::max_element(collected.begin(), collected.end());
    threshold = largest < mean ? 0.75 * largest : mean;
  }
  // The search covers all positions, so an event ahead of the collecting window can also be the
  // first strong one.
  for (const MetroBeat& e : positions) {
    if (e.onsetWeight >= threshold) {
      firstStrongWeight = e.onsetWeight;
      firstStrongPosition = e.time - std::trunc(e.time);
      break;
    }
  }
}

double CBeatSubbeatStatistics::MeanWeightBeat() const { return Mean(weightBeat, countBeat); }
double CBeatSubbeatStatistics::MeanWeightSubbeat() const { return Mean(weightSubbeat, countSubbeat); }
double CBeatSubbeatStatistics::MeanWeightOther() const { return Mean(weightOther, countOther); }
double CBeatSubbeatStatistics::MeanWeightTotal() const { return Mean(weightTotal, countTotal); }

void CBeatSubbeatStatistics::Trace(std::ostream& os) const {
  os << "BeatStats:\n"
     << "  weightBeat:    " << weightBeat << "\n"
     << "  weightSubbeat: " << weightSubbeat << "\n"
     << "  weightOther:   " << weightOther << "\n"
     << "  weightTotal:   " << weightTotal << "\n"
     << "  countBeat:    " << countBeat << "\n"
     << "  countSubbeat: " << countSubbeat << "\n"
     << "  countOther:   " << countOther << "\n"
     << "  countTotal:   " << countTotal << "\n"
     << "  MeanWeightBeat:     " << MeanWeightBeat() << "\n"
     << "  MeanWeightSubbeat:  " << MeanWeightSubbeat() << "\n"
     << "  MeanWeightOther:    " << MeanWeightOther() << "\n"
     << "  MeanWeightTotal:    " << MeanWeightTotal() << "\n"
     << "  firstStrongWeight:   " << firstStrongWeight << "\n"
     << "  firstStrongPosition: " << firstStrongPosition << "\n";
}

void CBeatSubbeatStatistics::TraceRow(std::ostream& os) const {
  // The counts need the explicit casts because a braced list of doubles rejects the narrowing from
  // integer. A change of order here must be repeated in WriteConvenienceLists.
  WriteRow(os, {weightBeat, weightSubbeat, weightOther, weightTotal, double(countBeat), double(countSubbeat),
                double(countOther), double(countTotal), MeanWeightBeat(), MeanWeightSubbeat(), MeanWeightOther(),
                MeanWeightTotal(), firstStrongWeight, firstStrongPosition});
}

void CBeatSubbeatStatistics::WriteConvenienceLists(const std::string& prefix, const std::string& matrixName,
                                                   std::ostream& os) {
  WriteLists(prefix, matrixName,
             {"WeightBeat", "WeightSubbeat", "WeightOther", "WeightTotal", "CountBeat", "CountSubbeat", "CountOther",
              "CountTotal", "MeanWeightBeat", "MeanWeightSubbeat", "MeanWeightOther", "MeanWeightTotal",
              "FirstStrongWeight", "FirstStrongPosition"},
             os);
}

CEvenOddStatistics::CEvenOddStatistics(const std::vector<MetroBeat>& positions, double tau) {
  for (const MetroBeat& e : positions) {
    // Written as a negation so that a NaN weight is skipped too.
    if (!(e.onsetWeight > 0)) continue;
    const double n = std::trunc(e.time);
    const double f = e.time - n;
    // Both bounds belong to the other class. For events near a beat the integral part alone sets
    // the parity, so 3.95 counts as odd and 4.02 as even.
    if (f >= tau && f <= 1 - tau) {
      WeightOther += e.onsetWeight;
      ++CountOther;
    } else if (std::fmod(n, 2.0) != 0) {
      WeightOdd += e.onsetWeight;
      ++CountOdd;
    } else {
      WeightEven += e.onsetWeight;
      ++CountEven;
    }
  }
  // The totals are summed from the classes, so skipped events affect neither the means nor the
  // fractions.
  WeightTotal = WeightEven + WeightOdd + WeightOther;
  CountTotal = CountEven + CountOdd + CountOther;
}

double CEvenOddStatistics::MeanWeightEven() const { return Mean(WeightEven, CountEven); }
double CEvenOddStatistics::MeanWeightOdd() const { return Mean(WeightOdd, CountOdd); }
double CEvenOddStatistics::MeanWeightOther() const { return Mean(WeightOther, CountOther); }
double CEvenOddStatistics::MeanWeightTotal() const { return Mean(WeightTotal, CountTotal); }
double CEvenOddStatistics::FractionWeightEven() const { return Fraction(WeightEven, WeightTotal); }
double CEvenOddStatistics::FractionWeightOdd() const { return Fraction(WeightOdd, WeightTotal); }
double CEvenOddStatistics::FractionWeightOther() const { return Fraction(WeightOther, WeightTotal); }
double CEvenOddStatistics::FractionCountEven() const { return Fraction(CountEven, CountTotal); }
double CEvenOddStatistics::FractionCountOdd() const { return Fraction(CountOdd, CountTotal); }
double CEvenOddStatistics::FractionCountOther() const { return Fraction(CountOther, CountTotal); }

void CEvenOddStatistics::TraceRow(std::ostream& os) const {
  WriteRow(os, {WeightEven, WeightOdd, WeightOther, WeightTotal, MeanWeightEven(), MeanWeightOdd(),
                MeanWeightOther(), MeanWeightTotal(), FractionWeightEven(), FractionWeightOdd(),
                FractionWeightOther(), double(CountEven), double(CountOdd), double(CountOther), double(CountTotal),
                FractionCountEven(), FractionCountOdd(), FractionCountOther()});
}

void CEvenOddStatistics::WriteConvenienceLists(const std::string& prefix, const std::string& matrixName,
                                               std::ostream& os) {
  WriteLists(prefix, matrixName,
             {"WeightEven", "WeightOdd", "WeightOther", "WeightTotal", "MeanWeightEven", "MeanWeightOdd",
              "MeanWeightOther", "MeanWeightTotal", "FractionWeightEven", "FractionWeightOdd", "FractionWeightOther",
              "CountEven", "CountOdd", "CountOther", "CountTotal", "FractionCountEven", "FractionCountOdd",
              "FractionCountOther"},
             os);
}

bool IsOffbeat(const CMetroResult& result, const std::vector<MetroBeat>& events, double startTime, double tolerance,
               double margin, double ratioLimit) {
  if (result.beatList.size() < 2) return false;
  const double a = SwingPosition(result);
  const CBeatSubbeatStatistics o(PositionsFrom(result, result.onsetList, startTime), a, tolerance);
  const CBeatSubbeatStatistics e(PositionsFrom(result, events, startTime), a, tolerance);
  // The order of these two exits matters: without sub-beat events the answer is no even if no
  // event is on a beat, and the ratio below never divides by the mean of an empty class.
  if (e.countSubbeat == 0) return false;
  if (e.countBeat == 0) return true;
  // Both lists must have their first strong event strictly within 0.15 of mid-beat; the weights
  // are then not compared.
  if (std::fabs(e.firstStrongPosition - 0.5) < 0.15 && std::fabs(o.firstStrongPosition - 0.5) < 0.15) return true;
  const auto middle = [](double p) { return p >= 0.15 && p <= 0.85; };
  // With margin 0.2 and ratioLimit 1.1, the first strong onset must lie between 0.2 and 0.8, and
  // beat events may average less than 1.1 times the sub-beat events. The middle test decides only
  // for margins below 0.15, as a larger margin already implies it for the onsets.
  return (middle(e.firstStrongPosition) || middle(o.firstStrongPosition)) && margin < o.firstStrongPosition &&
         o.firstStrongPosition < 1 - margin && e.MeanWeightBeat() / e.MeanWeightSubbeat() < ratioLimit;
}

bool CorrectOffbeatResultUsingSegmentLength(CMetroResult& result, const std::vector<MetroBeat>& events,
                                            double startTime, double tolerance) {
  // The returned verdict describes the beats before the shift; they are not tested again
  // afterwards.
  const bool offbeat = IsOffbeat(result, events, startTime, tolerance, 0.2, 1.1);
  if (offbeat) ShiftBeatsByHalfBeatInterval(result);
  return offbeat;
}

bool IsDoubleTempo(const CMetroResult& result, const std::vector<MetroBeat>& /*events*/, double minBpm,
                   double maxBpm, double tolerance) {
  const double tempo = ComputeMeanTempo(result.tempoList, 0, result.duration);
  if (tempo < minBpm) return false;
  if (tempo > maxBpm) return true;
  const CEvenOddStatistics s(BeatPositionsOfOnsets(result.beatList, result.onsetList.begin(), result.onsetList.end()),
                             tolerance);
  // An empty parity has mean 0, which would make the ratio 0 and report double tempo for onsets
  // that merely fall on every second beat.
  if (s.CountEven < 1 || s.CountOdd < 1) return false;
  const double even = s.MeanWeightEven();
  const double odd = s.MeanWeightOdd();
  // Smaller over larger makes the test independent of which parity is stronger: means 1 and 0.3
  // give 0.3, so true, while 1 and 0.95 give 0.95, so false.
  return std::min(even, odd) / std::max(even, odd) < 0.85;
}

bool IsHalfTempo(const CMetroResult& result, const std::vector<MetroBeat>& /*events*/, double tolerance,
                 double maxBpm, double scale, double exponent) {
  const double tempo = ComputeMeanTempo(result.tempoList, 0, result.duration);
  // Leaving here also keeps the base of the power below from being negative, which a fractional
  // exponent would turn into NaN.
  if (tempo > maxBpm) return false;
  const CBeatSubbeatStatistics o(
      BeatPositionsOfOnsets(result.beatList, result.onsetList.begin(), result.onsetList.end()),
      SwingPosition(result), tolerance);
  // With fewer than two onsets both means are 0, the quotient is NaN and the comparison below is
  // false.
  const double x = std::fabs(o.MeanWeightSubbeat() / o.MeanWeightTotal() - 1);
  // At 120 BPM with maxBpm 200, scale 0.01 and exponent 1, the sub-beat mean may differ from the
  // overall mean by less than 0.8 of it.
  return x < scale * std::pow(maxBpm - tempo, exponent);
}
