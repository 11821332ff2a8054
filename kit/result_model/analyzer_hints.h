#pragma once
// The hints that steer a rhythm analysis: beats a user tapped or an earlier
// pass fixed, tempo values, time signatures, a known downbeat, broad tempo
// priors and time ranges whose beats stay. A plain value: every analysis
// works on its own copy, and a result keeps one. Concurrent reads are safe;
// writes need the owner's exclusion. Times are seconds, tempi BPM.
#include <cstdint>
#include <iosfwd>
#include <utility>
#include <vector>

#include "kit/export.h"
#include "kit/result_model/metro_nodes.h"

// A broad tempo prior: weight x a Gaussian centred on `tempo`, `deviation` wide.
struct GlobalTempoHint {
  double weight = 1;
  double tempo = 0;      // BPM
  double deviation = 0;  // BPM
};

class CW_EXPORT CMetroAnalyzerHints {
 public:
  struct BeatHint {
    double time = 0;
    // Position counted in beats from a downbeat: -1 none, 0 the downbeat, an
    // integral value a full beat, a fraction a place between beats.
    double beatPosition = -1;
    bool isGridHint = false;  // made by CompileGridHints
    bool callerFlag = false;  // AddBeatHint's flag, carried along
  };
  struct TempoHint {
    double time = 0;
    double tempo = 0;
    bool isStrong = false;  // made by CreateStrongTempoHintsFromCompleteBeatHints
  };
  struct TimeSignatureHint {
    double time = 0;
    MetroSignature signature = eMetroSign4_4;
  };
  // [start, start + duration]: a range whose existing beats the tracker keeps.
  struct LockRangeHint {
    double start = 0;
    double duration = 0;
  };

  static constexpr double kNoDownbeat = -100;
  // The empty set, for callers that need a reference to one.
  static const CMetroAnalyzerHints sEMPTY;

  std::vector<BeatHint> beatHints;            // ascending time
  std::vector<std::int32_t> groupStarts;      // indices into beatHints, see GroupBeatHints
  std::vector<TempoHint> tempoHints;          // ascending time while only added or set
  std::vector<TimeSignatureHint> timeSignatureHints;  // ascending time
  double downbeatHint = kNoDownbeat;          // time of a known downbeat
  bool snapToHints = false;                   // beats are to be snapped onto the beat hints
  std::vector<GlobalTempoHint> globalTempoHints;      // order of insertion
  std::vector<LockRangeHint> lockRangeHints;  // ascending start

  CMetroAnalyzerHints() = default;
  // Takes the beat hints as given (neither sorted nor grouped); `unused` has no effect.
  CMetroAnalyzerHints(const std::vector<BeatHint>& hints, int unused);

  // Sorted inserts go before the first entry whose key is not smaller (the
  // newest first among equal keys); Set* replace a list and sort it.
  void AddBeatHint(double time, double beatPosition, bool flag);
  void AddBeatHint(const BeatHint& hint);
  void SetBeatHints(const std::vector<BeatHint>& hints, bool group);
  void AddTempoHint(double time, double tempo);
  void SetTempoHints(const std::vector<TempoHint>& hints);
  void AddTimeSignatureHint(double time, MetroSignature signature);
  void SetSingleSignatureHint(MetroSignature signature);  // one hint at time 0
  void AddLockRangeHint(double start, double duration);
  void AddLockRangeHint(const LockRangeHint& hint);
  void SetLockRangeHints(const std::vector<LockRangeHint>& hints);

  // Rebuilds groupStarts: a group is a run of hints whose first interval lies
  // strictly between 0.25 and 1.2 s and whose further intervals each differ
  // from the running mean interval by less than half of it; other hints are
  // groups of one. Two hints always make two groups.
  void GroupBeatHints();
  // Between consecutive full-beat hints (position set, no fraction) more than
  // one beat apart, adds the hints of the beats in between at even spacing:
  // when they are at most maxSpan beats apart, or (up to 8 x maxSpan apart)
  // when fewer than span x minBeatRatio + 1 of `beats` lie between them.
  void CompileGridHints(double maxSpan, const std::vector<MetroBeat>& beats, double minBeatRatio);
  // Appends two tempo hints per pair of consecutive positioned beat hints at
  // most maxSpan beats apart.
  void CreateTempoHintsFromBeatHints(double maxSpan);
  // Appends a strong tempo hint per interval of the beat hints between 20 and
  // 480 BPM, and one more at the last beat hint.
  void CreateStrongTempoHintsFromCompleteBeatHints();
  // Appends a global hint (weight 1, deviation 20) for each of `beats`, twice
  // and four times as many beats over `length` seconds that gives a tempo
  // strictly between 40 and 240 BPM.
  void CreateGlobalTempoHintsFromFileLength(double length, int beats);
  // Moves beat and tempo hints; the rest keeps its times.
  void Shift(double offset);
  // Empties every list but the global tempo hints and forgets the downbeat hint.
  void Clear();

  bool HasDownbeatInformation() const;
  // The first beat hint with a position, else {0, -1, false, false}.
  BeatHint FirstBeatHintWithPhaseInfo() const;
  // The first full-beat hint, else a constant {-1, -1, false, false}.
  const BeatHint& FirstFullBeatHint() const;
  // The downbeat hint, else the first beat hint at position 0, else -100.
  double FirstDownbeatPosition() const;
  // The time of a downbeat on `beats` that agrees with the hints: the downbeat
  // hint when set, else derived from the first positioned beat hint, else the
  // first beat. 0 for no beats.
  double FindDownbeatPositionWithBeats(const std::vector<MetroBeat>& beats, int beatsPerBar) const;
  // Same counts of beat hints, group starts and time-signature hints, beat
  // hint times and time-signature hint times within `tolerance`, equal group
  // starts and signatures.
  bool IsEqualWithTolerance(const CMetroAnalyzerHints& other, double tolerance) const;
  // True when the "hints" member of a result document is written: some beat,
  // tempo, time-signature or lock-range hint, or a downbeat hint.
  bool HasHintsToWrite() const;
  // The "hints" JSON object: beat hints, group starts, time-signature hints
  // and lock ranges, each list only when not empty; "{}" for none.
  void AppendJsonString(std::ostream& os) const;
  // The whole set on standard output, in the stream's current number format.
  void Trace() const;
  // What Trace writes, onto `os`.
  void Trace(std::ostream& os) const;
};

using MetroBeatHintList = std::vector<CMetroAnalyzerHints::BeatHint>;

// The first beat within 0.1 s of its nearest hint, the hints taken in order;
// the end when there is none.
CW_EXPORT MetroBeatList::const_iterator BeatNearHint(const MetroBeatList& beats, const MetroBeatHintList& hints);
// The beat and hint with the smallest distance between a hint and its nearest
// beat (the earlier hint on a tie); both ends when either list is empty.
CW_EXPORT std::pair<MetroBeatList::const_iterator, MetroBeatHintList::const_iterator> BeatNearestToHint(
    const MetroBeatList& beats, const MetroBeatHintList& hints);
// When the hint nearest to a beat lies more than minShift from it, moves every
// beat of [0, endTime] by that distance as a fraction of the local interval
// and fits the list to [0, endTime]. True when the beats were replaced; a list
// of fewer than two beats, or a shift that would leave no beat, is left alone.
CW_EXPORT bool ShiftBeatsToMatchHints(MetroBeatList& beats, const MetroBeatHintList& hints, double endTime,
                                      double minShift);
