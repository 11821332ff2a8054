// CMetroResult: node inserts, time-signature placement on the bar grid,
// Reset, beats from the tempo curve and tempo inheritance.
#include <algorithm>
#include <cmath>

#include "kit/result_model/metro_result.h"

namespace {

// The bound is inclusive, and a NaN on either side compares as different.
bool Within(double a, double b) {
  return std::fabs(a - b) <= MetroInfo::EPS;
}

// Gives the first node whose time is not before t, or end(). The list must be in ascending time
// order, which both inserts below preserve by inserting at this position.
template <class Node>
typename std::vector<Node>::iterator FirstAtOrAfter(std::vector<Node>& list, double t) {
  return LowerBoundOfTime(list.begin(), list.end(), t);
}

// A change is recorded once, at its earliest time: equal to the node in force,
// it is dropped; equal to the next node, it pulls that node back; at the time
// of a node, it replaces it. Confidence takes part in every comparison but the
// exact time match.
template <class Node, class SamePayload>
void MergeInsert(std::vector<Node>& list, const Node& node, SamePayload same_payload) {
  const auto equal = [&](const Node& other) {
    return Within(other.confidence, node.confidence) && same_payload(other, node);
  };
  // Everything before f is strictly earlier than the new node, so writing to f or inserting in
  // front of it keeps the order.
  const auto f = FirstAtOrAfter(list, node.time);
  if (f != list.end()) {
    // Overwriting serves both cases. With 120 at 0 and 130 at 10, adding 130 at 5 rewrites the
    // second node to time 5. The predecessor is not compared here: adding 120 at 10 instead leaves
    // 120 at 0 and 120 at 10 side by side.
    if (f->time == node.time || equal(*f)) {
      *f = node;
      const auto next = std::next(f);
      // The new value may match the follower, which then records no change. With 130 at 10 and 125
      // at 20, adding 125 at 10 removes the node at 20.
      if (next != list.end() && equal(*next)) list.erase(next);
      return;
    }
    // Reached when f is later and differs, so the predecessor is the node in force at the new
    // time.
    if (f != list.begin() && equal(*std::prev(f))) return;
    list.insert(f, node);
    return;
  }
  // After the last node, or in an empty list, there is no follower to merge with; the last node,
  // if there is one, is the one in force.
  if (!list.empty() && equal(list.back())) return;
  list.push_back(node);
}

// Inserts without comparing, so equal notes are all kept. A note goes in front of those at the
// same time, which puts the newest first.
template <class Node>
void PlainInsert(std::vector<Node>& list, const Node& node) {
  list.insert(FirstAtOrAfter(list, node.time), node);
}

// Compares position by position, so the same candidates in another order count as a change.
// Candidate confidences must match exactly, unlike the confidence of the node, which has the EPS
// tolerance.
bool SameCandidates(const std::vector<CMetroChordCandidate>& a, const std::vector<CMetroChordCandidate>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The bass is not compared.
    if (a[i].root != b[i].root || a[i].chordType != b[i].chordType || a[i].confidence != b[i].confidence) {
      return false;
    }
  }
  return true;
}

}  // namespace

void InsertTempoNode(std::vector<MetroTempoNode>& list, double time, double tempo, double confidence) {
  MergeInsert(list, MetroTempoNode(time, confidence, tempo),
              [](const MetroTempoNode& a, const MetroTempoNode& b) { return Within(a.tempo, b.tempo); });
}

// The signature comes before the time here, while AddSignTime takes the time first; mind the order
// when calling one from the other.
void InsertSignTimeNode(std::vector<MetroSignTimeNode>& list, MetroSignature signature, double time,
                        double confidence) {
  MergeInsert(list, MetroSignTimeNode(time, confidence, signature),
              [](const MetroSignTimeNode& a, const MetroSignTimeNode& b) { return a.signature == b.signature; });
}

void CMetroResult::AddTempo(double time, double tempo, double confidence) {
  InsertTempoNode(tempoList, time, tempo, confidence);
}

void CMetroResult::AddSignTime(double time, MetroSignature signature, double confidence) {
  InsertSignTimeNode(signTimeList, signature, time, confidence);
}

void CMetroResult::AddSignKey(double time, CSignKeyHeavy key, double confidence) {
  MergeInsert(signKeyList, MetroSignKeyNode(time, confidence, key),
              [](const MetroSignKeyNode& a, const MetroSignKeyNode& b) { return a.signKey == b.signKey; });
}

namespace {

// The chord proper only: the trailing tag starts at 0.
CHarmAnlsChordForMetro ChordProper(const CHarmAnlsChordForMetro& chord) {
  // The cast selects construction from the base part. Passing the chord itself would pick the copy
  // constructor and carry the tag along.
  return CHarmAnlsChordForMetro(static_cast<const CHarmAnlsChord&>(chord));
}

}  // namespace

void CMetroResult::AddChord(double time, const CHarmAnlsChordForMetro& chord, double confidence) {
  MergeInsert(chordList, MetroChordNode(time, confidence, ChordProper(chord)),
              [](const MetroChordNode& a, const MetroChordNode& b) { return a.chord == b.chord; });
}

void CMetroResult::AddChordFromSaliences(double time, const CHarmAnlsChordForMetro& chord, double confidence) {
  MergeInsert(chordsFromSaliencesList, MetroChordNode(time, confidence, ChordProper(chord)),
              [](const MetroChordNode& a, const MetroChordNode& b) { return a.chord == b.chord; });
}

// A list that differs from the one in force only in a bass is dropped, so the earlier bass stays.
void CMetroResult::AddChordCandidates(double time, const std::vector<CMetroChordCandidate>& candidates,
                                      double confidence) {
  MergeInsert(chordCandidatesList, MetroChordCandidatesNode(time, confidence, candidates),
              [](const MetroChordCandidatesNode& a, const MetroChordCandidatesNode& b) {
                return SameCandidates(a.candidates, b.candidates);
              });
}

void CMetroResult::AddMusicalContent(double time, MetroMusicalContent content, double confidence) {
  MergeInsert(musicalContentList, MetroMusicalContentNode(time, confidence, content),
              [](const MetroMusicalContentNode& a, const MetroMusicalContentNode& b) {
                return a.musicalContent == b.musicalContent;
              });
}

void CMetroResult::AddRhythmicContent(double time, MetroRhythmicContent content, double confidence) {
  MergeInsert(rhythmicContentList, MetroRhythmicContentNode(time, confidence, content),
              [](const MetroRhythmicContentNode& a, const MetroRhythmicContentNode& b) {
                return a.rhythmicContent == b.rhythmicContent;
              });
}

void CMetroResult::AddScale(double time, const CScaleHeavy& scale, double confidence) {
  MergeInsert(scaleList, MetroScaleNode(time, confidence, scale),
              [](const MetroScaleNode& a, const MetroScaleNode& b) { return a.scale == b.scale; });
}

// Tuning is compared within EPS: 440.0000005 after 440 adds no node.
void CMetroResult::AddTuning(double time, double tuning, double confidence) {
  MergeInsert(tuningList, MetroTuningNode(time, confidence, tuning),
              [](const MetroTuningNode& a, const MetroTuningNode& b) { return Within(a.tuning, b.tuning); });
}

// Swing is compared exactly, so 0.5000001 after 0.5 is a new node. The audio levels below follow
// the same rule.
void CMetroResult::AddSwing(double time, double swing, double confidence) {
  MergeInsert(swingList, MetroSwingNode(time, confidence, swing),
              [](const MetroSwingNode& a, const MetroSwingNode& b) { return a.swing == b.swing; });
}

void CMetroResult::AddAudioRMS(double time, double level, double confidence) {
  MergeInsert(audioRMSList, MetroAudioRMSNode(time, confidence, level),
              [](const MetroAudioRMSNode& a, const MetroAudioRMSNode& b) { return a.level == b.level; });
}

void CMetroResult::AddAudioPeak(double time, double level, double confidence) {
  MergeInsert(audioPeakList, MetroAudioPeakNode(time, confidence, level),
              [](const MetroAudioPeakNode& a, const MetroAudioPeakNode& b) { return a.level == b.level; });
}

void CMetroResult::AddMelodyNote(double time, const CNoteWithLength& note, double confidence) {
  PlainInsert(melodyList, MetroMelodyNode(time, confidence, note));
}

void CMetroResult::AddPitchEditNote(double time, const CNoteWithLength& note, double confidence) {
  PlainInsert(pitchEditNoteList, MetroMelodyNode(time, confidence, note));
}

void CMetroResult::AddBassNote(double time, const CNote& note, double confidence) {
  PlainInsert(bassLineList, MetroBassLineNode(time, confidence, note));
}

// Works only if the beat nearest to time starts a bar; otherwise it returns false and changes
// nothing. With beats every 0.5 s, a downbeat at 1.0 and 4/4, bars start at beats 2, 6 and 10, so
// 2.0 (beat 4) is refused. On success the signature is placed, the beats are adapted if asked for,
// and all changes are snapped to bar lines.
bool CMetroResult::AddSignatureAtTime(MetroSignature signature, double time, bool changeTempo) {
  const CMetroDownbeatIterator bar = NearestBar(*this, time);
  if (bar.IsEnd()) return false;
  // Must be read before the signature is placed, since afterwards this bar would report the new
  // denominator.
  const int old_denominator = bar.SignDenomInBarAfter();
  const std::ptrdiff_t nearest = NearestBeatIndex(beatList, time);
  // The index is negative when there is no nearest beat, so the sign is tested before the cast to
  // an unsigned type.
  if (nearest < 0 || static_cast<std::size_t>(nearest) != bar.BeatIdx()) return false;

  const double b = beatList[bar.BeatIdx()].time;
  const CMetroDownbeatIterator first(this, true);
  if (first.BeatIdx() == bar.BeatIdx()) {
    // The first bar: the signature holds from time 0.
    downbeatPosition = b;
    // With no node at or before this bar there is nothing to overwrite, and a new one goes in at
    // 0. Otherwise the front node is overwritten directly, without the merge against its follower.
    if (signTimeList.empty() || signTimeList.front().time > b) {
      InsertSignTimeNode(signTimeList, signature, 0, -1);
    } else {
      signTimeList.front() = MetroSignTimeNode(0, -1, signature);
    }
  } else {
    // In this branch the downbeat can move back to the changed bar but not forward.
    if (b < downbeatPosition) downbeatPosition = b;
    InsertSignTimeNode(signTimeList, signature, b, -1);
  }

  if (changeTempo) {
    // 4/4 to 6/8 gives 8 / 4 = 2, 4/4 to 2/2 gives 2 / 4 = 0.5, and 4/4 to 3/4 gives 1, which
    // leaves the beats alone.
    double ratio = static_cast<double>(MetroSignatureDenominator(signature)) / old_denominator;
    if (ratio != 1) {
      // The bar is looked up again because the signature list and the downbeat may have changed
      // above, and with them the signature index.
      const CMetroDownbeatIterator changed = NearestBar(*this, time);
      if (!changed.IsEnd()) {
        const double bar_time = beatList[changed.BeatIdx()].time;
        // A bar within half a second of the downbeat extends the section to time 0, so that the
        // beats before the downbeat change as well.
        const double from = std::fabs(bar_time - downbeatPosition) < 0.5 ? 0 : bar_time;
        double to = duration;
        // The section ends at the beat of the next signature change, or at the duration if this is
        // the last one.
        if (changed.SignTimeIdx() + 1 < signTimeList.size()) {
          const std::ptrdiff_t end_beat = NearestBeatIndex(beatList, signTimeList[changed.SignTimeIdx() + 1].time);
          if (end_beat >= 0) to = beatList[static_cast<std::size_t>(end_beat)].time;
        }
        // An empty section (a duration never set) keeps the beats as they are.
        if (from < to) {
          // Each pass changes the beat density by a factor of 2: from 2/2 to 6/8 the ratio 4 takes
          // two passes. The bounds are times, not indices, so they remain usable after beatList
          // has been replaced.
          for (; ratio > 1; ratio /= 2) beatList = ReplaceSectionByDoubleTempo(beatList, from, to, 600);
          for (; ratio < 1; ratio *= 2) beatList = ReplaceSectionByHalfTempo(beatList, from, to, from, 10);
        }
      }
    }
  }
  // Runs after the tempo change because it counts bars in beats, and also without one, since a new
  // signature shifts the bar lines of later changes.
  SnapSignTimes();
  return true;
}

// Moves each signature change onto a bar line, counted in beats outward from the downbeat: first
// back to the start of the list, then forward to its end. Changes whose bar line lies past the
// last beat can be removed, so indices into signTimeList do not survive the call.
void CMetroResult::SnapSignTimes() {
  if (beatList.empty() || signTimeList.empty() || !std::isfinite(downbeatPosition)) return;
  std::vector<MetroSignTimeNode>& signs = signTimeList;
  const MetroBeatList& beats = beatList;
  // Signed arithmetic, because the positions below may drop under 0 before they are checked.
  const long last_beat = static_cast<long>(beats.size()) - 1;
  const long anchor = static_cast<long>(NodeIndexInForce(signs, downbeatPosition));
  const auto beats_per_bar = [](const MetroSignTimeNode& node) {
    return static_cast<long>(MetroSignatureBeatsPerBar(node.signature));
  };
  // The comparison includes equality: four beats in 4/4 also take this path.
  if (static_cast<long>(beats.size()) <= beats_per_bar(signs[static_cast<std::size_t>(anchor)])) {
    // Not even one bar: one signature from time 0.
    signs.front().time = 0;
    // Only the signature comes from the anchor; the first node keeps its own confidence. It is
    // copied before the resize, which may remove the anchor.
    signs.front().signature = signs[static_cast<std::size_t>(anchor)].signature;
    signs.resize(1);
    return;
  }
  // Bars are counted from a beat index, so the downbeat itself moves to its nearest beat first,
  // for example from 2.3 to 2.0 on a one-second grid.
  const long downbeat_beat = static_cast<long>(NearestBeatIndex(beats, downbeatPosition));
  downbeatPosition = beats[static_cast<std::size_t>(downbeat_beat)].time;
  const auto time_of = [&](long index) { return beats[static_cast<std::size_t>(index)].time; };

  // Backward from the anchor (itself included unless it is the first node):
  // each change onto the bar line of its beat in the cycle of the one above.
  long reference = downbeat_beat;
  // Counts the nodes erased at or below the anchor, by which the start of the forward pass has to
  // shift.
  long removed = 0;
  // Going down makes the erase harmless, as the nodes still to visit keep their indices. The first
  // node is treated separately below.
  for (long i = anchor; i >= 1; --i) {
    MetroSignTimeNode& node = signs[static_cast<std::size_t>(i)];
    const long b = static_cast<long>(NearestBeatIndex(beats, node.time));
    if (b < 0) continue;
    const long n = beats_per_bar(node);
    // k is the distance up to the next bar line. With the downbeat on beat 7 and a 3/4 change on
    // beat 3, k = 4 % 3 = 1 and the change moves to beat 4. Up to half a bar it moves later,
    // beyond that earlier; it also moves earlier if the later line is the reference itself, where
    // two changes would meet.
    const long k = (reference - b) % n;
    long reached = b;
    if (k == 0) {
      node.time = time_of(b);
    } else if (2 * k <= n && b + k != reference) {
      if (b + k > last_beat) {
        signs.erase(signs.begin() + i);
        ++removed;
      } else {
        reached = b + k;
        node.time = time_of(reached);
      }
    } else if (b - (n - k) < 0) {
      // The earlier bar line would lie before the first beat, so the change holds from the start.
      node.time = 0;
      reached = 0;
    } else {
      reached = b - (n - k);
      node.time = time_of(reached);
    }
    // The next change down is counted from where this one ended up, not from where it stood.
    reference = reached;
  }

  MetroSignTimeNode& first = signs.front();
  if (first.time != 0) {
    // A lone signature holds throughout, so it needs no bar line.
    if (signs.size() == 1) {
      first.time = 0;
    } else {
      const long b = static_cast<long>(NearestBeatIndex(beats, first.time));
      if (b >= 0) {
        const long n = beats_per_bar(first);
        // Same rounding as in the loop, but the reference line is allowed as a target, and a
        // position past either end of the beats becomes time 0.
        const long k = (reference - b) % n;
        if (k == 0) {
          first.time = time_of(b);
        } else if (2 * k <= n) {
          first.time = b + k > last_beat ? 0 : time_of(b + k);
        } else {
          first.time = b - (n - k) < 0 ? 0 : time_of(b - (n - k));
        }
      }
    }
  }

  // Forward from the anchor, measured in the bars of the node before each change.
  reference = downbeat_beat;
  // At most anchor nodes were erased, so i is at least 1 and signs[i - 1] exists.
  std::size_t i = static_cast<std::size_t>(anchor + 1 - removed);
  while (i < signs.size()) {
    MetroSignTimeNode& node = signs[i];
    const long b = static_cast<long>(NearestBeatIndex(beats, node.time));
    if (b < 0) {
      ++i;
      continue;
    }
    const long n = beats_per_bar(signs[i - 1]);
    // k is now the distance back to the previous bar line. With the downbeat on beat 2 in 4/4,
    // beat 7 gives k = 1 and moves to 6, while beat 9 gives k = 3 and moves to 10. Exactly half a
    // bar goes later: beat 8 also moves to 10.
    const long k = (b - reference) % n;
    long reached = b;
    if (k == 0) {
      node.time = time_of(b);
    } else if (2 * k < n && b - k != reference) {
      reached = b - k;
      if (reached < 0) {
        node.time = 0;
        reached = 0;
      } else {
        node.time = time_of(reached);
      }
    } else if (b + (n - k) > last_beat) {
      // The next bar line lies after the last beat. i stays as it is, because the following node
      // has slid into this place.
      signs.erase(signs.begin() + static_cast<std::ptrdiff_t>(i));
      reference = b;
      continue;
    } else {
      reached = b + (n - k);
      node.time = time_of(reached);
    }
    reference = reached;
    ++i;
  }

  // Of the leading changes at or before time 0 only the last one stays.
  std::size_t leading = 0;
  while (leading < signs.size() && !(signs[leading].time > 0)) ++leading;
  // The last of them is the one in force from the start; the earlier ones would have no time to
  // hold.
  if (leading > 1) signs.erase(signs.begin(), signs.begin() + static_cast<std::ptrdiff_t>(leading - 1));
}

// Clears the analysis but not the whole object: rhythmicContentList, beatCorrectionList,
// creationTime, flags, version, snapToTransients and the initial result are left alone, and the
// tests rely on that. A new member survives a reset unless it is added here.
void CMetroResult::Reset() {
  downbeatPosition = -1;
  relevantStartTime = 0;
  relevantEndTime = 1e12;
  mtrEndAtRecordingTime = 0;
  offset = 0;
  duration = 0;
  tempoList.clear();
  chordList.clear();
  chordsFromSaliencesList.clear();
  chordCandidatesList.clear();
  signTimeList.clear();
  tuningList.clear();
  scaleList.clear();
  signKeyList.clear();
  beatList.clear();
  musicalContentList.clear();
  melodyList.clear();
  pitchEditNoteList.clear();
  bassLineList.clear();
  onsetList.clear();
  swingList.clear();
  audioRMSList.clear();
  audioPeakList.clear();
  hints = CMetroAnalyzerHints();
  loopPoints.clear();
  musicEndTime = 0;
}

void CMetroResult::CreateBeatsFromTempoCurve(bool onlyWhenNoBeats) {
  if (onlyWhenNoBeats && !beatList.empty()) return;
  // Written as a negation so that NaN becomes 0 too, not just the -1 of a downbeat that was never
  // set.
  if (!(downbeatPosition >= 0)) downbeatPosition = 0;
  beatList = CreateBeatsFromTempoCurveAndBeatAnchor(tempoList, downbeatPosition, duration, 5e-5, 960);
}

// Merges the tempo nodes of other before time into this list and keeps this result's own tempo
// from there on. With 100 at 0 here, and 90 at 0, 95 at 4 and 200 at 8 in other, time 6 gives 90
// at 0, 95 at 4 and 100 at 6. Own earlier nodes are not cleared first.
void CMetroResult::InheritTempoFromResultUntilTime(const CMetroResult& other, double time) {
  // Pin the tempo in force at `time` unless a node of its own stands there.
  bool pinned = false;
  bool remembered = false;
  double tempo = 0;
  for (const MetroTempoNode& node : tempoList) {
    if (node.time == time) {
      pinned = true;
      break;
    }
    if (node.time > time) break;
    tempo = node.tempo;
    remembered = true;
  }
  // Without an own node before time, or with a tempo of 0 or less, there is nothing to hold on to
  // and no pin is set.
  if (!pinned && remembered && tempo > 0) {
    // The pin must go in before the takeover, which may overwrite the very node that supplies this
    // tempo.
    InsertTempoNode(tempoList, time, tempo, -1);
    // Equal to the node in force, the merge drops the pin, and the nodes taken
    // over below would then change this result's tempo after `time` too.
    const auto at = FirstAtOrAfter(tempoList, time);
    if (at == tempoList.end() || at->time != time) tempoList.insert(at, MetroTempoNode(time, -1, tempo));
  }
  // Reading the list being changed would skip or repeat nodes.
  const std::vector<MetroTempoNode> copy = &other == this ? tempoList : std::vector<MetroTempoNode>{};
  for (const MetroTempoNode& node : &other == this ? copy : other.tempoList) {
    // A node of other exactly at time is not taken, so it cannot replace the pin.
    if (!(node.time < time)) break;
    // The confidence of the source is not carried over. The merge may pull an equal pin back to an
    // earlier time, which leaves the tempo after time unchanged.
    InsertTempoNode(tempoList, node.time, node.tempo, -1);
  }
}
