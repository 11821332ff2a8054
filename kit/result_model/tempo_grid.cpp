/*
 * Derives tempo curves from beat times and rescales tempi and grid positions by signature factors,
 * so that an eighth in 6/8 counts as half a quarter. The list makers walk beats or bars and pass
 * each tempo through one builder that can drop repeats, while the converters edit the caller's
 * list in place. Both kinds of conversion choose their starting signature the same way and then
 * step forward through the later changes, which is why the lists must be sorted by time. The
 * position lookups extend the tempo of a single node and need no signatures.
 */
#include "kit/result_model/tempo_grid.h"

#include <algorithm>
#include <cmath>

#include "kit/result_model/metro_result.h"

namespace {

using TempoList = std::vector<MetroTempoNode>;
using SignList = std::vector<MetroSignTimeNode>;

// An absolute tempo difference, large enough that rounding in a bar length such as 4.9 - 2.5 does
// not start a new node.
constexpr double kMergeEpsilon = 0.000001;

// Adds tempo nodes, with merging only where the tempo changes by more than
// kMergeEpsilon from the last one computed.
class TempoListBuilder {
 public:
  explicit TempoListBuilder(bool merge) : merge_(merge) {}
  void Add(double time, double tempo) {
    if (!merge_ || !has_previous_ || std::fabs(tempo - previous_) > kMergeEpsilon) nodes_.emplace_back(time, -1, tempo);
    // Updated even when the node was dropped, so Previous() gives the latest tempo computed, not
    // that of the last node stored.
    previous_ = tempo;
    has_previous_ = true;
  }
  bool HasPrevious() const { return has_previous_; }
  double Previous() const { return previous_; }
  // Moves the nodes out, so it belongs after the last Add.
  TempoList Take() { return std::move(nodes_); }

 private:
  bool merge_;
  bool has_previous_ = false;
  double previous_ = 0;
  TempoList nodes_;
};

// The signature the conversions start from at `time`: the first change at or
// after it, unless there is none or it lies more than 0.05 s later and is not
// the first change; then the one before.
std::size_t StartingSignIndex(const SignList& signs, double time) {
  // The list must not be empty, or i - 1 would wrap around; both callers return early in that
  // case. With changes at 0 and 3 and time 0.5, i is 1 and 3 > 0.55, so the result is 0.
  const std::size_t i = LowerBoundIndex(signs, time);
  if (i == signs.size() || (signs[i].time > time + 0.05 && i != 0)) return i - 1;
  return i;
}

double RawFactorOfSignature(MetroSignature signature) {
  return MetroSignatureDenominator(signature) / 4.0;
}

void ConvertGrid(std::vector<MetroTempoGridNode>& grid, const SignList& signs, SignList* quarterSigns,
                 bool scaleTempo) {
  // On this early return quarterSigns keeps its old content. Otherwise it is cleared while signs
  // is still being read, so the two must not be the same list.
  if (signs.empty() || grid.empty()) return;
  std::size_t watch = StartingSignIndex(signs, grid.front().time);
  double h = QPMFactorOfSignature(signs[watch].signature);
  const double p0 = grid.front().gridPosition;
  if (scaleTempo) grid.front().tempo *= h;
  if (quarterSigns != nullptr) {
    quarterSigns->clear();
    quarterSigns->emplace_back(p0, -1, signs[watch].signature);
  }
  ++watch;
  double quarters = p0;
  double reference = p0;
  for (std::size_t k = 1; k < grid.size(); ++k) {
    MetroTempoGridNode& node = grid[k];
    if (watch < signs.size() && node.time >= signs[watch].time - 0.05) {
      // Closes the stretch under the old factor before h changes. For positions 1, 5, 7 with 4/4
      // turning into 6/8 at the second node, quarters becomes 1 + 4 * 1 = 5 and the third node
      // lands on 5 + 2 * 0.5 = 6.
      quarters += (node.gridPosition - reference) * h;
      if (quarterSigns != nullptr) quarterSigns->emplace_back(quarters, -1, signs[watch].signature);
      // Taken before the assignment below overwrites the position in signature beats.
      reference = node.gridPosition;
      h = QPMFactorOfSignature(signs[watch].signature);
      ++watch;
    }
    node.gridPosition = quarters + (node.gridPosition - reference) * h;
    if (scaleTempo) node.tempo *= h;
  }
}

void ConvertTempo(TempoList& tempo, const SignList& signs, double (*factorOf)(MetroSignature)) {
  if (signs.empty() || tempo.empty()) return;
  // A tempo node at every signature change that has none near it.
  for (const MetroSignTimeNode& sign : signs) {
    if (sign.time < tempo.front().time) continue;
    const std::size_t k = static_cast<std::size_t>(NodeIndexInForce(tempo, sign.time));
    const bool far = std::fabs(tempo[k].time - sign.time) > 0.05 &&
                     (k + 1 == tempo.size() || std::fabs(tempo[k + 1].time - sign.time) > 0.05);
    if (far) {
      // The copy carries the unscaled tempo, and the loop below gives it the factor of its own
      // signature. A tempo of 90 in force when 6/8 starts at 2.2 yields a node of 90 there, which
      // becomes 45 in QPM.
      tempo.insert(tempo.begin() + static_cast<std::ptrdiff_t>(k + 1), MetroTempoNode(sign.time, -1, tempo[k].tempo));
    }
  }
  std::size_t watch = StartingSignIndex(signs, tempo.front().time);
  double factor = factorOf(signs[watch].signature);
  ++watch;
  for (MetroTempoNode& node : tempo) {
    // The same 0.05 s as in the insertion test, so a change at 2.03 that got no node of its own
    // takes effect at the tempo node at 2.0.
    if (watch < signs.size() && node.time >= signs[watch].time - 0.05) {
      factor = factorOf(signs[watch].signature);
      ++watch;
    }
    node.tempo *= factor;
  }
}

}  // namespace

// Differs from QPMFactorOfSignature for a denominator of 1, where this gives 1.0 and the other 4.
double TempoFactorForSignDenominator(int denominator) {
  if (denominator == 8) return 0.5;
  if (denominator == 2) return 2.0;
  return 1.0;
}

double QPMFactorOfSignature(MetroSignature signature) {
  return 4.0 / MetroSignatureDenominator(signature);
}

TempoList QPMTempoListFromBeats(const std::vector<MetroBeat>& beats, const SignList& signs, double from, double to,
                                bool mergeEqualTempi, bool useIntervalEnd) {
  const std::size_t n = beats.size();
  if (n < 2) return {};
  TempoListBuilder list(mergeEqualTempi);
  // The first signature applies from the first beat on, whatever its own time is.
  double factor = signs.empty() ? 1 : QPMFactorOfSignature(signs.front().signature);
  std::size_t watch = 1;
  bool stopped = false;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double start = beats[i].time;
    const double end = beats[i + 1].time;
    if (start > to) {
      stopped = true;
      break;
    }
    if ((useIntervalEnd ? end : start) >= from) list.Add(start, factor * 60 / (end - start));
    // Checked after the interval has been added and also for intervals before `from`, so the
    // factor is already right when the first node is made.
    if (watch < signs.size() && end >= signs[watch].time - 0.01) {
      factor = QPMFactorOfSignature(signs[watch].signature);
      ++watch;
    }
  }
  const double last = beats[n - 1].time;
  // The last beat starts no interval, so it repeats the tempo of the one before it. A walk that
  // broke off past `to` gets no such node.
  if (!stopped && last < to) {
    const double tempo = factor * 60 / (last - beats[n - 2].time);
    if (tempo != 0) list.Add(last, tempo);
  }
  return list.Take();
}

TempoList QPMTempoListFromBars(CMetroDownbeatIterator first, CMetroDownbeatIterator stop, double from, double to,
                               bool mergeEqualTempi, bool useBarEnd) {
  const CMetroResult* result = first.Result();
  if (result == nullptr || first.IsEnd() || first.BeatIdx() == stop.BeatIdx()) return {};
  const MetroBeatList& beats = result->beatList;
  const SignList& signs = result->signTimeList;
  const std::size_t n = beats.size();
  const auto time = [&](const CMetroDownbeatIterator& bar) { return beats[bar.BeatIdx()].time; };
  const auto factor = [&](const CMetroDownbeatIterator& bar) {
    return bar.SignTimeIdx() < signs.size() ? QPMFactorOfSignature(signs[bar.SignTimeIdx()].signature) : 1.0;
  };
  const auto barTempo = [&](const CMetroDownbeatIterator& bar, const CMetroDownbeatIterator& next) {
    // Four beats over 2.4 s in 4/4 give 60 * 1 * 4 / 2.4 = 100.
    return 60 * factor(bar) * bar.NumberOfBeatsInBarAfter() / (time(next) - time(bar));
  };
  TempoListBuilder list(mergeEqualTempi);
  // The beats before the first downbeat, from the last one at or before from.
  const std::size_t downbeat = first.BeatIdx();
  if (downbeat != 0 && time(first) >= from && time(first) < to) {
    // UpperBoundIndex minus one is the last beat at or before `from`, so the lead-in node can lie
    // earlier than `from` itself.
    const std::size_t upper = UpperBoundIndex(beats, from);
    const std::size_t start = upper == 0 ? 0 : upper - 1;
    if (start < downbeat) {
      list.Add(beats[start].time, 60 * factor(first) * static_cast<double>(downbeat - start) /
                                      (time(first) - beats[start].time));
    }
  }
  // The walk also ends at the last bar, so a stop before the first bar (which
  // it never meets) cannot keep it going.
  CMetroDownbeatIterator bar = first;
  while (time(bar) < to) {
    CMetroDownbeatIterator next = bar;
    ++next;
    if (next.IsEnd() || next.BeatIdx() == stop.BeatIdx()) break;
    if ((useBarEnd ? time(next) : time(bar)) >= from) list.Add(time(bar), barTempo(bar, next));
    bar = next;
  }
  // The loop leaves `bar` on a bar it has not added, either because the next one is `stop` or the
  // end, or because `bar` already reached `to`; the range check drops the latter.
  if (time(bar) >= from && time(bar) < to) {
    CMetroDownbeatIterator next = bar;
    ++next;
    if (!next.IsEnd()) {
      list.Add(time(bar), barTempo(bar, next));
    } else {
      // An open last bar is measured by the beats it has: 3 beats make 2 intervals, and over 1.2 s
      // that is 100. A lone beat has no interval and takes the previous tempo, if there is one.
      const std::size_t v = n - bar.BeatIdx();
      if (v >= 2) {
        list.Add(time(bar), 60 * factor(bar) * static_cast<double>(v - 1) / (beats[n - 1].time - time(bar)));
      } else if (list.HasPrevious()) {
        list.Add(time(bar), list.Previous());
      }
    }
  }
  return list.Take();
}

double GridPositionAtTime(const std::vector<MetroTempoGridNode>& grid, double time) {
  if (grid.empty()) return 0;
  const MetroTempoGridNode& node = grid[static_cast<std::size_t>(NodeIndexInForce(grid, time))];
  // Times before the first node extend its tempo backwards: from position 1 at 0 s and 120 BPM,
  // time -1 gives 1 - 1 / 0.5 = -1.
  return node.gridPosition + (time - node.time) / BeatPeriodOfTempo(node.tempo);
}

double TimeAtGridPosition(const std::vector<MetroTempoGridNode>& grid, double position) {
  if (grid.empty()) return 0;
  // Finds the last node at or before `position`, which requires grid positions that never
  // decrease.
  const auto upper = std::partition_point(grid.begin(), grid.end(), [position](const MetroTempoGridNode& node) {
    return !(position < node.gridPosition);
  });
  const MetroTempoGridNode& node = upper == grid.begin() ? grid.front() : *std::prev(upper);
  return node.time + (position - node.gridPosition) * BeatPeriodOfTempo(node.tempo);
}

void ConvertToQuarterUnitsAndQPM(std::vector<MetroTempoGridNode>& grid, const SignList& signs,
                                 SignList* quarterSigns) {
  ConvertGrid(grid, signs, quarterSigns, true);
}

void ConvertToQuarterUnits(std::vector<MetroTempoGridNode>& grid, const SignList& signs, SignList* quarterSigns) {
  ConvertGrid(grid, signs, quarterSigns, false);
}

void ConvertTempoToQPM(TempoList& tempo, const SignList& signs) {
  ConvertTempo(tempo, signs, QPMFactorOfSignature);
}

void ConvertTempoToRaw(TempoList& tempo, const SignList& signs) {
  ConvertTempo(tempo, signs, RawFactorOfSignature);
}
