// Read-only beat and bar questions of a result, the downbeat move that gives
// a beat a wanted bar position, and the text dumps of results and nodes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "kit/result_model/beat_list.h"
#include "kit/result_model/metro_result.h"

namespace {

// The order of the two clamps matters: a negative start is raised to 0 first and then capped at
// the duration, so the end of the result wins. With duration 6, a start of -3 gives 0 and a start
// of 9 gives 6.
double ClampedRelevantStart(const CMetroResult& r) {
  return std::min(std::max(r.relevantStartTime, 0.0), r.duration);
}

// "Undef" for a confidence of exactly -1, else the number at default precision.
std::string ConfidenceText(double confidence) {
  // The fresh stream keeps the usual six significant digits whatever precision the caller's stream
  // has, so 1/3 reads 0.333333 even inside a dump that prints its times with 14.
  if (confidence == -1) return "Undef";
  std::ostringstream os;
  os << confidence;
  return os.str();
}

// Copies text into a per-thread buffer of 1024 characters (at most 1022 kept)
// owned by the caller's function, so concurrent callers keep their own text.
template <class Tag>
const char* ThreadBuffer(const std::string& text) {
  // Each Tag gets its own instantiation and therefore its own buffer on each thread. The returned
  // pointer stays valid while the thread lives, but the next call with the same Tag on that thread
  // overwrites its text.
  thread_local char buffer[1024];
  const std::size_t n = std::min<std::size_t>(text.size(), 1022);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return buffer;
}
// Empty types that serve only as the Tag of ThreadBuffer. A new TraceStr needs a tag of its own,
// or its text would overwrite that of the class it shares one with.
struct ResultTag {};
struct InfoTag {};
struct TempoTag {};
struct SignTimeTag {};

// Beats per bar by the signature table; 4 outside 1..25.
int BeatsPerBar(MetroSignature s) { return MetroSignatureBeatsPerBar(s); }

// "n/d" of the node-line table: only the signatures it lists print their fraction.
const char* SignTimeFraction(MetroSignature s) {
  switch (static_cast<int>(s)) {
    case 1: return "1/1";
    case 3: return "2/2";
    case 6: return "1/4";
    case 7: return "2/4";
    case 8: return "3/4";
    case 9: return "4/4";
    case 10: return "5/4";
    case 12: return "7/4";
    case 16: return "3/8";
    case 17: return "4/8";
    case 18: return "5/8";
    case 19: return "6/8";
    case 20: return "7/8";
    case 22: return "9/8";
    case 25: return "12/8";
    default: return "0/-1";
  }
}

// Indexed by root, 0 to 11, with sharps only.
const char* const kRootNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
// Indexed by chordType, 0 to 11. Entry 0 is empty, so a plain major chord prints just its root.
const char* const kTypeNames[] = {"", "m", "dim", "aug", "sus2", "sus4", "5", "7", "no3 7", "maj7", "m7", "m maj7"};

}  // namespace

// ---- Candidate names (shared with the dump) ----

std::string ChordCandidateName(const CMetroChordCandidate& c) {
  // Root and type are checked separately, so one bad value does not suppress the other: root 12
  // with type 1 gives "m", and root 9 with type 12 gives "A". Both out of range give an empty
  // name.
  std::string name = c.root >= 0 && c.root < 12 ? kRootNames[c.root] : "";
  if (c.chordType >= 1 && c.chordType <= 11) name += kTypeNames[c.chordType];
  return name;
}

// ---- Beat queries ----

int CMetroResult::FirstBeatAfterRelevantStart() const {
  // A beat exactly at the clamped start counts. The lower bound equals the list size when no beat
  // is left, which becomes -1; an empty list ends the same way.
  const std::size_t i = LowerBoundIndex(beatList, ClampedRelevantStart(*this));
  return i < beatList.size() ? static_cast<int>(i) : -1;
}

// Starts at the same beat as FirstBeatAfterRelevantStart and walks forward past weights of 0 or
// below. With beats 0..5, start 1.5 and weight 0 on beat 2, the answer is 3.
int CMetroResult::FirstNonZeroEnergyBeatAfterRelevantStart() const {
  for (std::size_t i = LowerBoundIndex(beatList, ClampedRelevantStart(*this)); i < beatList.size(); ++i)
    if (beatList[i].onsetWeight > 0) return static_cast<int>(i);
  return -1;
}

// The end is capped at the duration and then raised to the clamped start, so a range that ends
// before it starts shrinks to the single time s instead of turning around.
int CMetroResult::LastNonZeroEnergyBeatBeforeRelevantEnd() const {
  const double s = ClampedRelevantStart(*this);
  double e = std::min(relevantEndTime, duration);
  if (e < s) e = s;
  e = std::max(e, 0.0);
  // The upper bound lets a beat exactly at e take part. The index is unsigned, so it is tested
  // before it is decremented; this ends the loop at 0 without wrapping and also covers an empty
  // list.
  for (std::size_t i = UpperBoundIndex(beatList, e); i-- > 0;) {
    // Times ascend, so once one beat lies before the range, all the remaining ones do too.
    if (beatList[i].time < s) break;
    if (beatList[i].onsetWeight > 0) return static_cast<int>(i);
  }
  return -1;
}

// Strictly after: a beat at the given time is passed over. end() means there is none.
MetroBeatList::const_iterator CMetroResult::BeatIterAfter(double time) const {
  return UpperBoundOfTime(beatList.begin(), beatList.end(), time);
}

// Like BeatIterAfter, except that a beat exactly at the given time is returned.
MetroBeatList::const_iterator CMetroResult::BeatIterAtOrAfter(double time) const {
  return LowerBoundOfTime(beatList.begin(), beatList.end(), time);
}

// The lower bound is the first beat not before the time, so its predecessor is the last one
// strictly before it. The first beat has no predecessor, and end() then stands for "none", also
// for an empty list. With beats at 0..5, time 2 gives index 1 and time 0 gives end().
MetroBeatList::const_iterator CMetroResult::BeatIterBefore(double time) const {
  const auto it = LowerBoundOfTime(beatList.begin(), beatList.end(), time);
  return it == beatList.begin() ? beatList.end() : std::prev(it);
}

// Stepping back from the upper bound instead of the lower one keeps a beat at exactly the given
// time: with beats at 0..5, time 2 gives index 2.
MetroBeatList::const_iterator CMetroResult::BeatIterAtOrBefore(double time) const {
  const auto it = UpperBoundOfTime(beatList.begin(), beatList.end(), time);
  return it == beatList.begin() ? beatList.end() : std::prev(it);
}

// Gives a fractional beat index, interpolated between beats and extrapolated outside them. The -1
// for fewer than two beats is also a real position, one beat before the first, so a caller who
// must tell them apart has to check the list size.
double CMetroResult::BeatPositionAtTime(double x) const {
  const std::size_t n = beatList.size();
  if (n < 2) return -1;
  const std::size_t upper = UpperBoundIndex(beatList, x);
  const auto t = [&](std::size_t i) { return beatList[i].time; };
  // Before the first beat the first interval is carried backwards, which gives negative positions.
  if (upper == 0) return (x - t(0)) / (t(1) - t(0));
  const std::size_t q = upper - 1;
  // From the last beat on, the last interval is carried forward: with beats at 0, 1, 2 and x = 3,
  // q is 2 and the result is 2 + 1/1 = 3.
  if (q == n - 1) return static_cast<double>(q) + (x - t(q)) / (t(q) - t(q - 1));
  // Here t(q) <= x < t(q + 1), so the divisor is positive even when earlier beats share one time.
  return static_cast<double>(q) + (x - t(q)) / (t(q + 1) - t(q));
}

// Counts the beats from time 0 to the duration. A stored tempo list takes precedence; the beats
// supply tempos only when it is empty.
double CMetroResult::LengthInGridPosUnits() const {
  if (tempoList.empty() && beatList.empty()) return 0;
  const std::vector<MetroTempoNode> tempo =
      tempoList.empty() ? RawTempoListFromBeats(beatList, true, 0, duration) : tempoList;
  // Without beats there is no anchor beat; the grid then starts at time 0.
  const double anchor = beatList.empty() ? 0.0 : beatList.front().time;
  const std::vector<MetroTempoGridNode> grid = TempoGridListWithBeatAnchor(tempo, anchor, 960);
  if (grid.empty()) return 0;
  // Seconds per beat. A tempo that is not positive counts as one second per beat, which avoids a
  // division by zero.
  const auto ibi = [](const MetroTempoGridNode& n) { return n.tempo > 0 ? 60.0 / n.tempo : 1.0; };
  const MetroTempoGridNode& f = grid.front();
  const MetroTempoGridNode& l = grid.back();
  // Adds the beats up to the last node, those before the first node and those from the last node
  // to the end. With 60 BPM from 0, 120 BPM from 4 and duration 10, that is 4 + 0 + (10 - 4) / 0.5
  // = 16.
  return (l.gridPosition - 1) + f.time / ibi(f) + (duration - l.time) / ibi(l);
}

// ---- Bar positions ----

int CMetroResult::BarPhaseOfClosestBeatAtTime(double x) const {
  // The phase is measured from the nearest bar start, which may lie on either side of the beat.
  // Without a bar or a beat the answer is 0, the same value a downbeat gives.
  const CMetroDownbeatIterator chosen = NearestBar(*this, x);
  if (chosen.IsEnd()) return 0;
  const std::ptrdiff_t c = NearestBeatIndex(beatList, x);
  if (c < 0) return 0;
  const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(chosen.BeatIdx()) - c;
  // The bar starts at or before the beat, so the distance is the phase: bar at beat 4 and closest
  // beat 5 give 1.
  if (k <= 0) return static_cast<int>(-k);
  int n = 4;
  const std::size_t s = chosen.SignTimeIdx();
  if (!signTimeList.empty() && s < signTimeList.size()) {
    const double barTime = beatList[chosen.BeatIdx()].time;
    // The beat lies before this bar start. If the signature changes right here, the beat still
    // belongs to the bar of the previous signature, so that one supplies the length. When 4/4
    // turns into 3/4 at beat 8, beat 7 gets 4 - 1 = 3, not 2.
    const bool justChanged = s > 0 && std::fabs(signTimeList[s].time - barTime) <= 0.01;
    n = BeatsPerBar(signTimeList[justChanged ? s - 1 : s].signature);
  }
  return static_cast<int>(n - k);
}

// Moves the downbeat to the beat that lies phase beats before the one closest to x, so that this
// beat takes the wanted place in its bar.
void CMetroResult::SetBarPhaseOfClosestBeatAtTime(double x, int phase) {
  const std::ptrdiff_t c = NearestBeatIndex(beatList, x);
  if (c < 0) return;
  // The signature in force at x, 4 beats per bar without a usable one.
  int n = 4;
  const std::ptrdiff_t s = NodeIndexInForce(signTimeList, x);
  if (s >= 0) {
    const MetroSignTimeNode& node = signTimeList[static_cast<std::size_t>(s)];
    const MetroSignTimeNode& undef = MetroSignTimeNode::Undef;
    // The undefined node is recognised by time and signature together; it falls back to 4 like a
    // signature outside 1..25.
    const bool isUndef = std::fabs(node.time - undef.time) <= 1e-6 && node.signature == undef.signature;
    if (!isUndef && node.signature >= 1 && node.signature <= 25) n = BeatsPerBar(node.signature);
  }
  // A phase outside the bar names no beat of it.
  if (phase < 0 || phase >= n) return;
  // Kept because the member is overwritten before the last test, which depends on whether there
  // was a downbeat earlier.
  const double old = downbeatPosition;
  const std::ptrdiff_t r = c - phase;
  double position = old;
  if (r >= 0) {
    position = beatList[static_cast<std::size_t>(r)].time;
  } else if (r + n < static_cast<std::ptrdiff_t>(beatList.size())) {
    // A bar start before the list is moved one bar on, which leaves the phase unchanged: beat 1
    // with phase 3 in 4/4 gives -2, then beat 2. If that lies past the last beat as well, the old
    // position stays.
    position = beatList[static_cast<std::size_t>(r + n)].time;
  }
  downbeatPosition = position;
  const bool onlyNodeAtZero = signTimeList.size() == 1 && signTimeList.front().time == 0;
  // The new position is stored first, so SnapSignTimes runs on the updated result. It is skipped
  // if the old downbeat was -1, and for a lone signature at time 0.
  if (old != -1 && !signTimeList.empty() && !beatList.empty() && !onlyNodeAtZero) SnapSignTimes();
}

// ---- Trace output ----

std::ostream& operator<<(std::ostream& os, const CMetroResult& r) {
  // Applies to times, tempos and weights, and stays set on the caller's stream afterwards.
  // Confidences are formatted apart and keep six digits.
  os.precision(14);
  os << "MetroResult (offset " << r.offset << ", length " << r.duration << ", music start "
     << ClampedRelevantStart(r) << "):\n";
  os << " Tempo:\n";
  for (const auto& n : r.tempoList)
    os << "  " << n.time << ": " << n.tempo << ", (conf " << ConfidenceText(n.confidence) << ")\n";
  os << " Signature:\n";
  for (const auto& n : r.signTimeList)
    os << "  " << n.time << ": " << MetroSignatureString(n.signature) << " (conf " << ConfidenceText(n.confidence)
       << ")\n";
  // Both chord lists share this format. The title is printed even for an empty list, and the names
  // follow the current chord name preferences, so the same result can print differently under
  // other preferences.
  const auto chords = [&](const char* title, const std::vector<MetroChordNode>& list) {
    os << title;
    for (const auto& n : list)
      os << "  " << n.time << ": " << n.chord.ToChordHeavy(CChordHeavy::DefaultWrapIntvl).Name(GetCurrentChordNamePrefs())
         << ", (conf " << ConfidenceText(n.confidence) << ")\n";
  };
  chords(" Chords:\n", r.chordList);
  chords(" Chords From Saliences:\n", r.chordsFromSaliencesList);
  os << " ChordCandidates:\n";
  for (const auto& n : r.chordCandidatesList) {
    os << "  " << n.time << ":\n";
    for (const auto& c : n.candidates) {
      // Uses its own stream for default precision. Unlike ConfidenceText it prints -1 as a number,
      // and the confidence of the node itself is not shown.
      std::ostringstream confidence;
      confidence << c.confidence;
      os << "    " << ChordCandidateName(c) << " : " << confidence.str() << "\n";
    }
  }
  os << " Scale:\n";
  for (const auto& n : r.scaleList)
    os << "  " << n.time << ": " << n.scale.FullName() << ", (conf " << ConfidenceText(n.confidence) << ")\n";
  os << " SignKeys:\n";
  for (const auto& n : r.signKeyList)
    os << "  " << n.time << ": " << n.signKey.RootNote().KeyName() << " "
       << (n.signKey.SignKeyType() != 0 ? "minor" : "Major") << ", (conf " << ConfidenceText(n.confidence) << ")\n";
  os << " Tuning:\n";
  for (const auto& n : r.tuningList)
    os << "  " << n.time << ": " << n.tuning << ", (conf " << ConfidenceText(n.confidence) << ")\n";
  os << " Beats (onsetWeight):\n";
  for (const auto& n : r.beatList)
    os << "  " << n.time << ": weight " << n.onsetWeight << ", (conf " << ConfidenceText(n.confidence) << ")\n";
  return os;
}

std::string CMetroResult::TraceString() const {
  std::ostringstream os;
  os << *this;
  return os.str();
}
std::string CMetroResult::TraceBriefString() const { return TraceString(); }
void CMetroResult::Trace() const { std::cout << *this << std::flush; }
void CMetroResult::TraceBrief() const { Trace(); }
void CMetroResult::TraceNormally() const { Trace(); }
// Holds at most the first 1022 characters; a caller that needs the whole dump takes TraceString.
const char* CMetroResult::TraceStr() const { return ThreadBuffer<ResultTag>(TraceString()); }

// Wraps the result's JSON in source text that can be pasted into a test, where it rebuilds the
// result as expectedResult.
std::string CMetroResult::TraceAsInitializerList() const {
  std::ostringstream json;
  json.precision(SerializationPrecision);
  AppendJsonString(json, "", false);
  std::string text = "const string resultJsonString = \"";
  for (const char ch : json.str()) {
    // An unescaped quote from the JSON would end the string literal early, so {"a" is written as
    // {\"a.
    if (ch == '"') text += '\\';
    text += ch;
  }
  text += "\"\n";
  text += "NSData* jsonData = [NSData dataWithBytes:(void*)resultJsonString.data()  length:resultJsonString.size()];\n";
  text += "NSError* error = nil;\n";
  text += "NSDictionary* jsonDict = [NSJSONSerialization JSONObjectWithData:jsonData  options:kNilOptions  error:&error];\n";
  text += "if ( jsonDict )\n{\n\tconst CMetroResult expectedResult = CreateMetroResultWithJSONDictionary(jsonDict);\n}\n";
  return text;
}

void CMetroResult::DumpStatsAndBeats(const std::string&) const {}

// ---- Node lines ----

std::ostream& operator<<(std::ostream& os, const MetroInfo& node) {
  return os << "t " << node.time << ", conf " << ConfidenceText(node.confidence);
}
std::ostream& operator<<(std::ostream& os, const MetroTempoNode& node) {
  // The cast selects the MetroInfo operator for the shared start of the line. Without it this
  // operator would call itself without end.
  return os << static_cast<const MetroInfo&>(node) << ", Tempo " << node.tempo;
}
std::ostream& operator<<(std::ostream& os, const MetroSignTimeNode& node) {
  return os << static_cast<const MetroInfo&>(node) << ", CMetroSignTime:" << SignTimeFraction(node.signature);
}

namespace {
// The operator is picked from the static type Node, so each class has to call this from its own
// TraceString to get its own line.
template <class Node>
std::string NodeText(const Node& node) {
  std::ostringstream os;
  os << node;
  return os.str();
}
}  // namespace

// Here *this is a MetroInfo, so a derived class without its own TraceString, such as MetroBeat,
// prints only time and confidence.
std::string MetroInfo::TraceString() const { return NodeText(*this); }
std::string MetroInfo::TraceBriefString() const { return TraceString(); }
void MetroInfo::Trace() const { std::cout << *this << std::flush; }
void MetroInfo::TraceBrief() const { Trace(); }
const char* MetroInfo::TraceStr() const { return ThreadBuffer<InfoTag>(TraceString()); }

std::string MetroTempoNode::TraceString() const { return NodeText(*this); }
std::string MetroTempoNode::TraceBriefString() const { return TraceString(); }
void MetroTempoNode::Trace() const { std::cout << *this << std::flush; }
void MetroTempoNode::TraceBrief() const { Trace(); }
const char* MetroTempoNode::TraceStr() const { return ThreadBuffer<TempoTag>(TraceString()); }

std::string MetroSignTimeNode::TraceString() const { return NodeText(*this); }
std::string MetroSignTimeNode::TraceBriefString() const { return TraceString(); }
void MetroSignTimeNode::Trace() const { std::cout << *this << std::flush; }
void MetroSignTimeNode::TraceBrief() const { Trace(); }
const char* MetroSignTimeNode::TraceStr() const { return ThreadBuffer<SignTimeTag>(TraceString()); }
