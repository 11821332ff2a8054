#pragma once
// Nodes of an analysis result: time-stamped records with a confidence, one
// kind per list of CMetroResult (beats, tempo changes, time signatures, keys,
// chords, notes, levels, segments), the time-signature codes and the node
// JSON members.
//
// Times are seconds on the result's time axis; a confidence of -1 means none.
// Nodes are plain values held by value in their lists (segment children are
// the one shared part). Reading nodes from several threads is safe.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "kit/export.h"
#include "kit/harmony/harmony.h"

// Time signature. 0 is undefined; 1 counts as 1/1 but has no text; 2..25 are
// "1/2".."4/2", "1/4".."8/4" and "1/8".."12/8". 9 (4/4) is the default.
enum MetroSignature : std::uint8_t {
  eMetroSignUndef = 0,
  eMetroSign1_1 = 1,
  eMetroSign1_2 = 2, eMetroSign2_2, eMetroSign3_2, eMetroSign4_2,
  eMetroSign1_4 = 6, eMetroSign2_4, eMetroSign3_4, eMetroSign4_4, eMetroSign5_4, eMetroSign6_4,
  eMetroSign7_4, eMetroSign8_4,
  eMetroSign1_8 = 14, eMetroSign2_8, eMetroSign3_8, eMetroSign4_8, eMetroSign5_8, eMetroSign6_8,
  eMetroSign7_8, eMetroSign8_8, eMetroSign9_8, eMetroSign10_8, eMetroSign11_8, eMetroSign12_8,
};

// The signature's text; "Undefined" for values outside 2..25.
CW_EXPORT const char* MetroSignatureString(MetroSignature signature);
// Exact, case-sensitive match with the 24 texts; anything else (a null text,
// "" and "Undefined" included) gives 4/4.
CW_EXPORT MetroSignature SignTimeFromString(const char* text);

// Beats per bar (the numerator, 1 for value 1) and denominator (1, 2, 4 or 8);
// values outside 1..25 count as 4/4.
constexpr int MetroSignatureBeatsPerBar(MetroSignature s) {
  if (s == 1) return 1;
  if (s >= 2 && s <= 5) return s - 1;
  if (s >= 6 && s <= 13) return s - 5;
  if (s >= 14 && s <= 25) return s - 13;
  return 4;
}
constexpr int MetroSignatureDenominator(MetroSignature s) {
  if (s == 1) return 1;
  if (s >= 2 && s <= 5) return 2;
  if (s >= 14 && s <= 25) return 8;
  return 4;
}

enum MetroRhythmicContent : std::int32_t {
  eRhythmicContentUndef = -1,
  eRhythmic = 0,
  eNotRhythmic = 1,
};
// "Rhythmic", "NotRhythmic", else "Undefined".
CW_EXPORT std::ostream& operator<<(std::ostream& os, MetroRhythmicContent content);

// Content class of a stretch of audio as the music detector classifies it.
enum MetroMusicalContent : std::int32_t {
  eMusicalContentUndef = -1,
  eMusicalContentClass0 = 0,
  eMusicalContentClass1 = 1,
  eMusicalContentClass2 = 2,
};

// Base of every node.
class CW_EXPORT MetroInfo {
 public:
  // Time and value tolerance of the result model.
  static constexpr double EPS = 1e-6;

  double time = 0;         // seconds
  double confidence = -1;  // -1: none

  virtual ~MetroInfo() = default;
  // Appends this kind's own JSON member(s), e.g. "tempo":120, without braces.
  virtual void AppendJsonFields(std::ostream& os) const = 0;

  // Diagnostic lines ("t <time>, conf <confidence or Undef>"), no line break.
  void Trace() const;
  void TraceBrief() const;
  std::string TraceString() const;
  std::string TraceBriefString() const;
  const char* TraceStr() const;  // at most 1022 characters, valid until the next call

 protected:
  MetroInfo() = default;
  MetroInfo(double t, double conf) : time(t), confidence(conf) {}
  MetroInfo(const MetroInfo&) = default;
  MetroInfo(MetroInfo&&) = default;
  MetroInfo& operator=(const MetroInfo&) = default;
  MetroInfo& operator=(MetroInfo&&) = default;
};
CW_EXPORT std::ostream& operator<<(std::ostream& os, const MetroInfo& node);

// Beats, onsets and beat corrections. A weight above 0 counts as energy at the beat.
class CW_EXPORT MetroBeat : public MetroInfo {
 public:
  static const MetroBeat Undef;

  double onsetWeight = 1;

  MetroBeat() = default;
  MetroBeat(double t, double conf, double weight) : MetroInfo(t, conf), onsetWeight(weight) {}
  void AppendJsonFields(std::ostream& os) const override;
};
using MetroBeatList = std::vector<MetroBeat>;

// A tempo in beats per minute, in force from the node's time on.
class CW_EXPORT MetroTempoNode : public MetroInfo {
 public:
  static const MetroTempoNode Undef;

  double tempo = 0;

  MetroTempoNode() = default;
  MetroTempoNode(double t, double conf, double bpm) : MetroInfo(t, conf), tempo(bpm) {}
  void AppendJsonFields(std::ostream& os) const override;

  // Node line plus ", Tempo <tempo>".
  void Trace() const;
  void TraceBrief() const;
  std::string TraceString() const;
  std::string TraceBriefString() const;
  const char* TraceStr() const;
};
CW_EXPORT std::ostream& operator<<(std::ostream& os, const MetroTempoNode& node);

class CW_EXPORT MetroSignTimeNode : public MetroInfo {
 public:
  static const MetroSignTimeNode Undef;
  static const MetroSignTimeNode Default44;  // 4/4 from time 0

  MetroSignature signature = eMetroSignUndef;

  MetroSignTimeNode() = default;
  MetroSignTimeNode(double t, double conf, MetroSignature sig) : MetroInfo(t, conf), signature(sig) {}
  void AppendJsonFields(std::ostream& os) const override;

  // Node line plus ", CMetroSignTime:<numerator>/<denominator>".
  void Trace() const;
  void TraceBrief() const;
  std::string TraceString() const;
  std::string TraceBriefString() const;
  const char* TraceStr() const;
};
CW_EXPORT std::ostream& operator<<(std::ostream& os, const MetroSignTimeNode& node);

class CW_EXPORT MetroSignKeyNode : public MetroInfo {
 public:
  static const MetroSignKeyNode Undef;

  CSignKeyHeavy signKey;

  MetroSignKeyNode() = default;
  MetroSignKeyNode(double t, double conf, const CSignKeyHeavy& key) : MetroInfo(t, conf), signKey(key) {}
  void AppendJsonFields(std::ostream& os) const override;
};

class CW_EXPORT MetroChordNode : public MetroInfo {
 public:
  static const MetroChordNode Undef;

  CHarmAnlsChordForMetro chord;

  MetroChordNode() = default;
  MetroChordNode(double t, double conf, const CHarmAnlsChordForMetro& c) : MetroInfo(t, conf), chord(c) {}
  void AppendJsonFields(std::ostream& os) const override;
};

// One ranked chord guess. Copies hold root and bass as pitch classes: a
// negative value becomes -1, any other its remainder modulo 12.
class CW_EXPORT CMetroChordCandidate {
 public:
  int root = -1;        // 0-11; -1: no chord
  int chordType = -1;   // code of the interval set (ChordCandidateIntervals)
  int bass = -1;        // 0-11; -1: no bass of its own
  double confidence = 0;

  CMetroChordCandidate() = default;
  CMetroChordCandidate(int rootPc, int type, int bassPc, double conf)
      : root(rootPc), chordType(type), bass(bassPc), confidence(conf) {}
  CMetroChordCandidate(const CMetroChordCandidate& other);
  CMetroChordCandidate& operator=(const CMetroChordCandidate& other);
};

// Interval set of a candidate's chord-type code: -10 the root alone, 0 major,
// 1 minor, 2 diminished, 3 augmented, 4 sus2, 5 sus4, 6 and 8 fifth, 7
// dominant seventh, 9 major seventh, 10 minor seventh, 11 minor-major seventh;
// every other code the empty set.
CW_EXPORT CSemitones ChordCandidateIntervals(int chordType);
// The chord a candidate stands for: undefined for root -1, else its root
// (plainly spelled), the code's intervals and its bass when it has one.
CW_EXPORT CHarmAnlsChordForMetro ChordFromCandidate(const CMetroChordCandidate& candidate);

class CW_EXPORT MetroChordCandidatesNode : public MetroInfo {
 public:
  static const MetroChordCandidatesNode Undef;

  std::vector<CMetroChordCandidate> candidates;

  MetroChordCandidatesNode() = default;
  MetroChordCandidatesNode(double t, double conf, std::vector<CMetroChordCandidate> list)
      : MetroInfo(t, conf), candidates(std::move(list)) {}
  void AppendJsonFields(std::ostream& os) const override;
};

class CW_EXPORT MetroMusicalContentNode : public MetroInfo {
 public:
  static const MetroMusicalContentNode Undef;

  MetroMusicalContent musicalContent = eMusicalContentUndef;

  MetroMusicalContentNode() = default;
  MetroMusicalContentNode(double t, double conf, MetroMusicalContent content)
      : MetroInfo(t, conf), musicalContent(content) {}
  void AppendJsonFields(std::ostream& os) const override;
};

class CW_EXPORT MetroRhythmicContentNode : public MetroInfo {
 public:
  static const MetroRhythmicContentNode Undef;

  MetroRhythmicContent rhythmicContent = eRhythmicContentUndef;

  MetroRhythmicContentNode() = default;
  MetroRhythmicContentNode(double t, double conf, MetroRhythmicContent content)
      : MetroInfo(t, conf), rhythmicContent(content) {}
  void AppendJsonFields(std::ostream& os) const override;
};

// Melody and pitch-edit notes.
class CW_EXPORT MetroMelodyNode : public MetroInfo {
 public:
  static const MetroMelodyNode Undef;

  CNoteWithLength note;

  MetroMelodyNode() = default;
  MetroMelodyNode(double t, double conf, const CNoteWithLength& n) : MetroInfo(t, conf), note(n) {}
  void AppendJsonFields(std::ostream& os) const override;
};

class CW_EXPORT MetroBassLineNode : public MetroInfo {
 public:
  static const MetroBassLineNode Undef;

  CNote note;

  MetroBassLineNode() = default;
  MetroBassLineNode(double t, double conf, const CNote& n) : MetroInfo(t, conf), note(n) {}
  void AppendJsonFields(std::ostream& os) const override;
};

class CW_EXPORT MetroScaleNode : public MetroInfo {
 public:
  static const MetroScaleNode Undef;

  CScaleHeavy scale;

  MetroScaleNode() = default;
  MetroScaleNode(double t, double conf, const CScaleHeavy& s) : MetroInfo(t, conf), scale(s) {}
  void AppendJsonFields(std::ostream& os) const override;
};

// Tuning of the reference pitch A in Hz.
class CW_EXPORT MetroTuningNode : public MetroInfo {
 public:
  static const MetroTuningNode Undef;
  static const MetroTuningNode Default;  // 440 from time 0

  double tuning = 0;

  MetroTuningNode() = default;
  MetroTuningNode(double t, double conf, double hz) : MetroInfo(t, conf), tuning(hz) {}
  void AppendJsonFields(std::ostream& os) const override;
};

// Place of the swung sub-beat within the beat; 0.5 is straight time.
class CW_EXPORT MetroSwingNode : public MetroInfo {
 public:
  static const MetroSwingNode Undef;
  static const MetroSwingNode Default;  // 0.5 from time 0

  double swing = 0.5;

  MetroSwingNode() = default;
  MetroSwingNode(double t, double conf, double amount) : MetroInfo(t, conf), swing(amount) {}
  void AppendJsonFields(std::ostream& os) const override;
};

class CW_EXPORT MetroAudioRMSNode : public MetroInfo {
 public:
  static const MetroAudioRMSNode Undef;

  double level = 0;

  MetroAudioRMSNode() = default;
  MetroAudioRMSNode(double t, double conf, double value) : MetroInfo(t, conf), level(value) {}
  void AppendJsonFields(std::ostream& os) const override;
};

class CW_EXPORT MetroAudioPeakNode : public MetroInfo {
 public:
  static const MetroAudioPeakNode Undef;

  double level = 0;

  MetroAudioPeakNode() = default;
  MetroAudioPeakNode(double t, double conf, double value) : MetroInfo(t, conf), level(value) {}
  void AppendJsonFields(std::ostream& os) const override;
};

class MetroSegmentTree;

// One song segment (the file, a section, a subsection) with its sub-segments.
// Copies share the children; the parent link does not own its parent.
class CW_EXPORT MetroSegmentNode : public MetroInfo {
 public:
  using Ptr = std::shared_ptr<MetroSegmentNode>;
  using List = std::vector<Ptr>;

  // Result codes of the tree operations, also thrown as this type.
  enum TMetroSegmentError : int {
    eSegmentOK = 0,
    eSegmentLevel = 1,       // level outside what the tree or node holds
    eSegmentOrder = 2,       // a child before its parent, leaves out of order, a negative time
    eSegmentOwner = 3,       // missing owner or invalid id
    eSegmentNothing = 4,     // no parent, tree, children or match
  };

  static const MetroSegmentNode Undef;
  // Names of the first three levels: "file", "section", "subsection".
  static const char* const _defaultSegmentName[3];

  std::int32_t level = -1;  // -1 for the root; children one more than their parent
  std::string name;
  std::int32_t id = -1;     // -1: none
  std::weak_ptr<MetroSegmentNode> parent;
  List children;            // by start time
  MetroSegmentTree* tree = nullptr;  // not owned

  MetroSegmentNode() = default;
  MetroSegmentNode(double t, double conf, std::int32_t lvl, std::string segmentName, std::int32_t segmentId)
      : MetroInfo(t, conf), level(lvl), name(std::move(segmentName)), id(segmentId) {}
  MetroSegmentNode(const MetroSegmentNode&) = default;
  MetroSegmentNode& operator=(const MetroSegmentNode&) = default;
  MetroSegmentNode(MetroSegmentNode&&) = default;
  MetroSegmentNode& operator=(MetroSegmentNode&&) = default;
  void AppendJsonFields(std::ostream& os) const override;

  // Tree operations; codes as TMetroSegmentError.
  MetroSegmentNode(const MetroSegmentNode& source, bool deep, bool keepLinks);
  int GetParent(Ptr& out) const;
  int GetTree(MetroSegmentTree*& out) const;
  int GetChildren(List& out, bool deep, const Ptr& newParent) const;
  void SmartPointerForChild(const MetroSegmentNode* child, Ptr& out) const;
  int GetBranchLeaves(List& out) const;
  int GetSegmentsAtLevel(List& out, int level) const;
  std::string GetSegmentName(bool qualified, const std::string& separator) const;
  int InsertChild(const Ptr& child, bool rebuild, const Ptr* rootOwner);
  int InsertChildren(const List& nodes, bool replace, bool rebuild);
  int DeleteChildren(bool placeholder, bool rebuild);
};

// Writes one node as a JSON object: {"t":…,"conf":…,<AppendJsonFields>}.
CW_EXPORT void AppendNodeJsonString(const MetroInfo& node, std::ostream& os);
// Writes a note object: {"name":"<key name><octave name>","nr":…,"enh":"…"}.
CW_EXPORT void AppendNoteJsonString(const CNote& note, std::ostream& os);

// A loop found in the audio (loop extraction). Not part of the JSON document.
struct MetroLoopPoint {
  double start = 0;               // seconds
  double end = 0;                 // seconds
  std::int64_t downbeatOffset = 0;  // start to the next bar start, in 1/960 quarter ticks as 32.32 fixed point
  float score = 0;                // cosine distance of the loop and the next loop length; smaller is better
  std::uint32_t beatIndex = 0;    // index of the start beat among the kept beats
};
