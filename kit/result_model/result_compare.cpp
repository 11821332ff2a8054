// Whole-result equality, the comparison masks, the beat-grid integrity check,
// the beat CSV file and the one-line description.
#include <cmath>
#include <fstream>
#include <iostream>

#include "kit/result_model/beat_list.h"
#include "kit/result_model/metro_result.h"

namespace {

constexpr double kEps = MetroInfo::EPS;

// The bound is inclusive. A NaN on either side gives false, so a NaN value differs even from
// itself.
bool Within(double a, double b, double bound) { return std::fabs(a - b) <= bound; }
// The plain == comes first because two equal infinite times subtract to NaN, which Within would
// reject.
bool SameTime(double a, double b) { return a == b || Within(a, b, kEps); }

template <class List, class Equal>
bool SameList(const List& a, const List& b, Equal equal) {
  // Different lengths end the comparison before an element is read, so b[i] below stays in range.
  // Elements are paired by position: order counts, and two empty lists are equal.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!equal(a[i], b[i])) return false;
  return true;
}

// Node time and confidence within a bound (the tolerant tests).
template <class Node>
bool NearNode(const Node& a, const Node& b, double bound) {
  return Within(a.time, b.time, bound) && Within(a.confidence, b.confidence, bound);
}

// Compares candidates in order by root, chord type and confidence; the bass is ignored. Node time
// and node confidence are not looked at here, so a caller that needs them must test them itself,
// as TolerantLists::Candidates does with NearNode.
bool SameCandidates(const MetroChordCandidatesNode& a, const MetroChordCandidatesNode& b, bool exactConfidence) {
  return SameList(a.candidates, b.candidates, [&](const CMetroChordCandidate& x, const CMetroChordCandidate& y) {
    return x.root == y.root && x.chordType == y.chordType &&
           (exactConfidence ? x.confidence == y.confidence : Within(x.confidence, y.confidence, kEps));
  });
}

// The list tests shared by IsEqualWithTolerance and CompareWith: node times and
// confidences within `bound`, values as each list compares them (`bound` for
// tempo, tuning and onset weights).
struct TolerantLists {
  // References, not copies: a TolerantLists must not outlive the two results it compares.
  const CMetroResult& a;
  const CMetroResult& b;
  double bound;

  bool Tempo() const {
    return SameList(a.tempoList, b.tempoList, [&](const auto& x, const auto& y) {
      return NearNode(x, y, bound) && Within(x.tempo, y.tempo, bound);
    });
  }
  bool Chords(const std::vector<MetroChordNode>& x, const std::vector<MetroChordNode>& y) const {
    return SameList(x, y, [&](const auto& p, const auto& q) { return NearNode(p, q, bound) && p.chord == q.chord; });
  }
  // The bound applies to the nodes only. Passing false makes the confidences of the candidates
  // inside them compare within kEps, so a bound of 0.001 does not loosen those.
  bool Candidates() const {
    return SameList(a.chordCandidatesList, b.chordCandidatesList,
                    [&](const auto& x, const auto& y) { return NearNode(x, y, bound) && SameCandidates(x, y, false); });
  }
  bool MusicalContent() const {
    return SameList(a.musicalContentList, b.musicalContentList, [&](const auto& x, const auto& y) {
      return NearNode(x, y, bound) && x.musicalContent == y.musicalContent;
    });
  }
  // Only the inner note value is compared; a difference elsewhere in the note member goes
  // unnoticed.
  bool Notes(const std::vector<MetroMelodyNode>& x, const std::vector<MetroMelodyNode>& y) const {
    return SameList(x, y, [&](const auto& p, const auto& q) { return NearNode(p, q, bound) && p.note.note == q.note.note; });
  }
  bool BassLine() const {
    return SameList(a.bassLineList, b.bassLineList,
                    [&](const auto& x, const auto& y) { return NearNode(x, y, bound) && x.note == y.note; });
  }
  bool SignTime() const {
    return SameList(a.signTimeList, b.signTimeList,
                    [&](const auto& x, const auto& y) { return NearNode(x, y, bound) && x.signature == y.signature; });
  }
  bool SignKey() const {
    return SameList(a.signKeyList, b.signKeyList, [&](const auto& x, const auto& y) {
      // The cast makes the left operand a plain CScaleHeavy, so the comparison is the one chosen
      // for that type, as in operator==.
      return NearNode(x, y, bound) && static_cast<const CScaleHeavy&>(x.signKey) == y.signKey;
    });
  }
  bool Tuning() const {
    return SameList(a.tuningList, b.tuningList,
                    [&](const auto& x, const auto& y) { return NearNode(x, y, bound) && Within(x.tuning, y.tuning, bound); });
  }
  bool Scale() const {
    return SameList(a.scaleList, b.scaleList,
                    [&](const auto& x, const auto& y) { return NearNode(x, y, bound) && x.scale == y.scale; });
  }
  bool Beats(const MetroBeatList& x, const MetroBeatList& y) const {
    return SameList(x, y, [&](const auto& p, const auto& q) {
      return NearNode(p, q, bound) && Within(p.onsetWeight, q.onsetWeight, bound);
    });
  }
  bool Swing() const {
    return SameList(a.swingList, b.swingList,
                    [&](const auto& x, const auto& y) { return NearNode(x, y, bound) && x.swing == y.swing; });
  }
};

// Exact here still means within kEps for time and onset weight. Beat confidence is left out, so
// beats that differ only in it count as the same.
bool SameBeatsExactly(const MetroBeatList& a, const MetroBeatList& b) {
  return SameList(a, b, [](const MetroBeat& x, const MetroBeat& y) {
    return SameTime(x.time, y.time) && Within(x.onsetWeight, y.onsetWeight, kEps);
  });
}

}  // namespace

// Ignores node confidences, flags, hints and beat corrections. Chord candidates are compared
// without their node times, but their own confidences must be equal exactly. The scalar members at
// the end use plain ==, so even a downbeat shift below kEps makes two results unequal.
bool CMetroResult::operator==(const CMetroResult& o) const {
  const auto timed = [](const auto& x, const auto& y, bool same) { return SameTime(x.time, y.time) && same; };
  return SameList(tempoList, o.tempoList,
                  [&](const auto& x, const auto& y) { return timed(x, y, Within(x.tempo, y.tempo, kEps)); }) &&
         SameList(chordList, o.chordList, [&](const auto& x, const auto& y) { return timed(x, y, x.chord == y.chord); }) &&
         SameList(chordsFromSaliencesList, o.chordsFromSaliencesList,
                  [&](const auto& x, const auto& y) { return timed(x, y, x.chord == y.chord); }) &&
         SameList(chordCandidatesList, o.chordCandidatesList,
                  [](const auto& x, const auto& y) { return SameCandidates(x, y, true); }) &&
         SameList(musicalContentList, o.musicalContentList,
                  [&](const auto& x, const auto& y) { return timed(x, y, x.musicalContent == y.musicalContent); }) &&
         SameList(rhythmicContentList, o.rhythmicContentList,
                  [&](const auto& x, const auto& y) { return timed(x, y, x.rhythmicContent == y.rhythmicContent); }) &&
         SameList(melodyList, o.melodyList,
                  [&](const auto& x, const auto& y) { return timed(x, y, x.note.note == y.note.note); }) &&
         SameList(pitchEditNoteList, o.pitchEditNoteList,
                  [&](const auto& x, const auto& y) { return timed(x, y, x.note.note == y.note.note); }) &&
         SameList(bassLineList, o.bassLineList, [&](const auto& x, const auto& y) { return timed(x, y, x.note == y.note); }) &&
         SameList(signTimeList, o.signTimeList,
                  [&](const auto& x, const auto& y) { return timed(x, y, x.signature == y.signature); }) &&
         SameList(signKeyList, o.signKeyList,
                  [&](const auto& x, const auto& y) {
                    return timed(x, y, static_cast<const CScaleHeavy&>(x.signKey) == y.signKey);
                  }) &&
         SameList(scaleList, o.scaleList, [&](const auto& x, const auto& y) { return timed(x, y, x.scale == y.scale); }) &&
         SameList(tuningList, o.tuningList,
                  [&](const auto& x, const auto& y) { return timed(x, y, Within(x.tuning, y.tuning, kEps)); }) &&
         SameList(swingList, o.swingList, [&](const auto& x, const auto& y) { return timed(x, y, x.swing == y.swing); }) &&
         SameBeatsExactly(beatList, o.beatList) && SameBeatsExactly(onsetList, o.onsetList) &&
         SameList(audioRMSList, o.audioRMSList, [&](const auto& x, const auto& y) { return timed(x, y, x.level == y.level); }) &&
         SameList(audioPeakList, o.audioPeakList,
                  [&](const auto& x, const auto& y) { return timed(x, y, x.level == y.level); }) &&
         offset == o.offset && duration == o.duration && relevantStartTime == o.relevantStartTime &&
         relevantEndTime == o.relevantEndTime && downbeatPosition == o.downbeatPosition;
}

// Neither looser nor stricter than operator== in every respect: it adds node confidences,
// candidate node times and hints, but leaves out rhythmic content, audio levels, the relevant
// range and the downbeat. Results that differ only in their hints are equal by operator== and
// different here.
bool CMetroResult::IsEqualWithTolerance(const CMetroResult& o, double tol) const {
  if (!Within(duration, o.duration, tol) || !Within(offset, o.offset, tol)) return false;
  const TolerantLists l{*this, o, tol};
  return l.Tempo() && l.Chords(chordList, o.chordList) && l.Chords(chordsFromSaliencesList, o.chordsFromSaliencesList) &&
         l.Candidates() && l.MusicalContent() && l.Notes(melodyList, o.melodyList) &&
         l.Notes(pitchEditNoteList, o.pitchEditNoteList) && l.BassLine() && l.SignTime() && l.SignKey() &&
         l.Tuning() && l.Scale() && l.Beats(beatList, o.beatList) && l.Beats(onsetList, o.onsetList) && l.Swing() &&
         hints.IsEqualWithTolerance(o.hints, tol);
}

bool CMetroResult::HasIdenticalBeatInfo(const CMetroResult& o) const {
  // Recording contexts are used only when both results have one. With a context on one side alone,
  // the results' own beat lists are compared, so a context's beats are never set against a
  // result's own.
  if (RecordingContext() != nullptr && o.RecordingContext() != nullptr)
    return SameBeatsExactly(RecordingContext()->beatList, o.RecordingContext()->beatList);
  return SameBeatsExactly(beatList, o.beatList);
}

std::uint32_t CMetroResult::ComparableTypes() const {
  // These three groups rest on plain members that an empty result has too, so they are set without
  // a test. A pitch-edit note counts in two groups below, chords and melody.
  std::uint32_t mask = kCompareRelevantRange | kCompareDownbeat | kCompareLengthAndOffset;
  const auto set = [&](bool present, std::uint32_t bits) {
    if (present) mask |= bits;
  };
  set(!tempoList.empty(), kCompareTempo);
  set(!chordList.empty() || !chordsFromSaliencesList.empty() || !chordCandidatesList.empty() ||
          !bassLineList.empty() || !pitchEditNoteList.empty(),
      kCompareChords);
  set(!signTimeList.empty(), kCompareSignTime);
  set(!tuningList.empty(), kCompareTuning);
  set(!scaleList.empty(), kCompareScale);
  set(!signKeyList.empty(), kCompareSignKey);
  set(!onsetList.empty(), kCompareOnsets);
  set(!beatList.empty(), kCompareBeats);
  set(!swingList.empty(), kCompareSwing);
  set(!musicalContentList.empty(), kCompareMusicalContent);
  set(!melodyList.empty() || !pitchEditNoteList.empty(), kCompareMelody);
  return mask;
}

// Returns the bits of the differing groups, 0 when none differs. Unlike IsEqualWithTolerance it
// goes on after a difference, and it reports the downbeat and the relevant range but not hints.
// Rhythmic content and audio levels are not compared.
std::uint32_t CMetroResult::CompareWith(const CMetroResult& o) const {
  constexpr double kBound = 0.001;
  std::uint32_t mask = 0;
  const auto set = [&](bool differs, std::uint32_t bits) {
    if (differs) mask |= bits;
  };
  set(!Within(duration, o.duration, kBound) || !Within(offset, o.offset, kBound), kCompareLengthAndOffset);
  set(!Within(relevantStartTime, o.relevantStartTime, kBound) || !Within(relevantEndTime, o.relevantEndTime, kBound),
      kCompareRelevantRange);
  set(!Within(downbeatPosition, o.downbeatPosition, kBound), kCompareDownbeat);
  const TolerantLists l{*this, o, kBound};
  set(!l.Tempo(), kCompareTempo);
  set(!l.Chords(chordList, o.chordList) || !l.Chords(chordsFromSaliencesList, o.chordsFromSaliencesList) ||
          !l.Candidates() || !l.BassLine(),
      kCompareChords);
  set(!l.Notes(pitchEditNoteList, o.pitchEditNoteList), kCompareChords | kCompareMelody);
  set(!l.Notes(melodyList, o.melodyList), kCompareMelody);
  set(!l.SignTime(), kCompareSignTime);
  set(!l.Tuning(), kCompareTuning);
  set(!l.Scale(), kCompareScale);
  set(!l.SignKey(), kCompareSignKey);
  set(!l.Beats(onsetList, o.onsetList), kCompareOnsets);
  set(!l.Beats(beatList, o.beatList), kCompareBeats);
  set(!l.Swing(), kCompareSwing);
  set(!l.MusicalContent(), kCompareMusicalContent);
  return mask;
}

// The limits are tempos in beats per minute. The checks go from beats to downbeat to signatures,
// because the bar tests need the downbeat's beat index.
bool CMetroResult::CheckBeatInfoIntegrity(double lowest, double highest) const {
  const MetroBeatList& b = beatList;
  // No beats counts as intact, whatever the downbeat is; the return also protects front() below.
  if (b.empty()) return true;
  if (b.front().time < 0) return false;
  // The limits swap roles as intervals: 60 and 120 BPM allow 0.5 s to 1.0 s between beats.
  const double shortest = 60.0 / highest;
  const double longest = 60.0 / lowest;
  for (std::size_t i = 1; i < b.size(); ++i) {
    const double d = b[i].time - b[i - 1].time;
    // The limits are inclusive but have no slack: beats at 2.0 and 3.0001 are 1.0001 s apart and
    // fail a limit of 1.0 s.
    if (b[i].time < b[i - 1].time || d < shortest || d > longest) return false;
  }
  if (downbeatPosition == -1) return false;
  const std::ptrdiff_t db = NearestBeatIndex(b, downbeatPosition);
  // The downbeat must lie on a beat to within 0.1 ms: at 0.2 on a 0.5 s grid it is 0.2 s from the
  // nearest beat and fails. The negative test comes first because the index is cast to unsigned.
  if (db < 0 || std::fabs(b[static_cast<std::size_t>(db)].time - downbeatPosition) > 1e-4) return false;

  const MetroSignTimeNode& undef = MetroSignTimeNode::Undef;
  const auto isUndef = [&](const MetroSignTimeNode& n) {
    return SameTime(n.time, undef.time) && n.signature == undef.signature;
  };
  const std::ptrdiff_t inForce = NodeIndexInForce(signTimeList, downbeatPosition);
  const MetroSignTimeNode& node = inForce < 0 ? undef : signTimeList[static_cast<std::size_t>(inForce)];
  // With no signature in force there are no bars to test. A node at time 0 is exempt as well, so
  // it need not fall on a beat.
  if (!isUndef(node) && node.time != 0) {
    const std::ptrdiff_t at = NearestBeatIndex(b, node.time);
    const int n = MetroSignatureBeatsPerBar(node.signature);
    // The downbeat must be whole bars away from the node. With a 4/4 node at beat 2, a downbeat at
    // beat 2 leaves 0 and passes, while one at beat 4 leaves 2 and fails.
    if (at < 0 || (db - at) % n != 0) return false;
  }
  // Writing k + 1 < size() keeps an empty list from wrapping the unsigned size. The last node
  // serves only as the end of the stretch before it.
  for (std::size_t k = 0; k + 1 < signTimeList.size(); ++k) {
    const MetroSignTimeNode& s = signTimeList[k];
    if (s.time == 0) continue;
    const std::ptrdiff_t at = NearestBeatIndex(b, s.time);
    if (at < 0 || std::fabs(b[static_cast<std::size_t>(at)].time - s.time) > 1e-4) return false;
    std::ptrdiff_t next = NearestBeatIndex(b, signTimeList[k + 1].time);
    if (next < 0) next = static_cast<std::ptrdiff_t>(b.size());
    const std::ptrdiff_t beats = next - at;
    // Zero beats need their own test because 0 % n would pass. From beat 2 to beat 6 is one 4/4
    // bar; from beat 2 to beat 5 is 3 beats and fails.
    if (beats == 0 || beats % MetroSignatureBeatsPerBar(s.signature) != 0) return false;
  }
  // A single beat has no interval to measure the ends by, and b.size() - 2 would wrap below.
  if (b.size() < 2) return true;
  const double first = b[1].time - b[0].time;
  const double last = b.back().time - b[b.size() - 2].time;
  // The grid must reach within one and a half intervals of both ends. With 0.5 s beats ending at
  // 3.5, a duration of 4 leaves 0.5 s and passes; a duration of 5 leaves 1.5 s, over the 0.75 s
  // allowed.
  if (b.back().time > duration || b.front().time > 1.5 * first || duration - b.back().time > 1.5 * last) return false;
  return true;
}

void CMetroResult::WriteBeatInfoCSV(const std::string& path) const {
  // Replaces an existing file. If it cannot be opened, the writes do nothing and the method
  // returns as usual.
  std::ofstream out(path, std::ios::trunc);
  out << "Time, BarPos\n";
  // Phase 0 is the first beat of a bar. Times use the stream's default six digits, so 1/3 s is
  // written as 0.333333.
  for (const MetroBeat& beat : beatList) out << beat.time << "," << BarPhaseOfClosestBeatAtTime(beat.time) << "\n";
  out << "\n";
}

void CMetroResult::PrintShortDescription() const {
  // The mean is in seconds per beat, so 0.5 s prints as 120.
  const double meanInterval = MeanIbi(beatList.cbegin(), beatList.cend());
  std::cout << "CMetroResult (" << duration << "): AvgBPM=" << 60.0 / meanInterval << ", NumBeats=" << beatList.size()
            << ", NumOnsets=" << onsetList.size() << "\n";
}
