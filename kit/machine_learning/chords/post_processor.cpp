/*
 * Turns the collected network rows into a key and a timed, spelled chord sequence. postProcess
 * joins the windows' rows and votes on the key first, because the key decides which note names the
 * chords get. The chord steps then depend on their order: the best path is cut into runs of equal
 * classes, the runs' segment indices become seconds, and the labels are spelled, by which
 * neighbouring repeats are finally dropped. The beat grid helpers at the end work on the same
 * intermediate chords but are not called on this path.
 */
#include "kit/machine_learning/chords/post_processor.h"

#include <cmath>
#include <map>
#include <span>

#include "kit/machine_learning/ml_model.h"
#include "tb/max_sum_viterbi.h"

namespace CWMachineLearning {
namespace {

// Empty fields are kept, so positions stay fixed: "0:m:0:" gives "0", "m", "0" and an empty fourth
// field. Empty text gives one empty field.
std::vector<std::string> SplitFields(const std::string& text) {
  std::vector<std::string> fields(1);
  for (const char ch : text) {
    if (ch == ':') {
      fields.emplace_back();
    } else {
      fields.back() += ch;
    }
  }
  return fields;
}

// A missing table or an unknown pitch gives an empty name, so the label is still built, just
// without that note.
std::string NoteName(const std::map<std::int64_t, std::string>* table, std::int64_t pitch) {
  if (!table) return "";
  const auto it = table->find(pitch);
  return it == table->end() ? "" : it->second;
}

// stoll stops at the first character that does not fit, so "7x" still gives 7. Text without a
// leading number and numbers out of range both throw and end as -1.
std::int64_t ParseInteger(const std::string& text) {
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    return -1;  // malformed table data: no note name
  }
}

}  // namespace

// The blocks must agree in width, which is not checked: the last non-zero width becomes the width
// of the result. Blocks without rows add no scalars, and an empty list gives shape {0, 0}.
ShapedArray ConcatenateRows(const std::vector<ShapedArray>& blocks) {
  ShapedArray out;
  for (const ShapedArray& block : blocks) {
    if (block.columns() > 0) out.shape[1] = block.columns();
    out.shape[0] += block.rows();
    out.scalars.insert(out.scalars.end(), block.scalars.begin(), block.scalars.end());
  }
  return out;
}

PostProcessor::PostProcessor(std::vector<double> beatPositions, std::vector<double> downBeatPositions,
                             std::vector<double> segmentationPositions, HarmonyAnalyzerConfiguration configuration)
    : segmentationPositions(std::move(segmentationPositions)),
      beatPositions(std::move(beatPositions)),
      downBeatPositions(std::move(downBeatPositions)),
      config(std::move(configuration)) {
  // Class 0 is taken as the no-chord class, and its table entry replaces the default label. The
  // body reads config because the parameter has already been moved from.
  if (const auto it = config->chordLookupTable.find(0); it != config->chordLookupTable.end()) noChordString = it->second;
  // The weight is narrowed to float first, so the products are float products. The matrix is
  // flattened row after row: with N columns, entry j of row i lands at i * N + j.
  const auto weight = static_cast<float>(config->transitionWeight);
  for (const auto& row : config->chordTransitions)
    for (const float w : row) weighted_transitions_.push_back(w * weight);
}

std::vector<HarmonicResult> PostProcessor::postProcess(const ModelOutputCollector& collector) const {
  const ShapedArray chordRows = ConcatenateRows(collector.collectedRawChordData);
  const ShapedArray keyRows = ConcatenateRows(collector.collectedRawKeyData);
  std::vector<HarmonicResult> results = makeKeyResults(keyRows);
  // No rows: no key and nothing to spell.
  if (chordRows.rows() < 1) return results;
  std::vector<HarmonicResult> chords = makeChordResults(chordRows, results);
  results.insert(results.end(), chords.begin(), chords.end());
  return results;
}

std::vector<HarmonicResult> PostProcessor::makeKeyResults(const ShapedArray& keyRows) const {
  if (keyRows.rows() < 1 || keyRows.columns() < 1) return {};
  const std::int64_t columns = keyRows.columns();
  // Each row casts one vote for its highest class, and the strict comparison below gives ties
  // within a row to the lowest class. Votes 5, 3, 3, 5, 5 leave the counts 3: 2 and 5: 3, so class
  // 5 is the key.
  std::map<std::int64_t, std::int64_t> counts;
  for (std::int64_t r = 0; r < keyRows.rows(); ++r) {
    const float* row = keyRows.scalars.data() + r * columns;
    std::int64_t best = 0;
    for (std::int64_t c = 1; c < columns; ++c)
      if (row[c] > row[best]) best = c;
    ++counts[best];
  }
  // Equal counts: the lowest class wins.
  std::int64_t key = counts.begin()->first;
  // The map runs in ascending class order and a later class must have strictly more votes to win.
  // counts[key] adds no entry during the loop, because key is already in the map.
  for (const auto& [cls, n] : counts)
    if (n > counts[key]) key = cls;
  // A winning class without a table entry is reported as "C".
  const auto it = config->keyLookupTable.find(key);
  return {HarmonicResult(HarmonicResultType::key, it == config->keyLookupTable.end() ? "C" : it->second, 0.0)};
}

std::vector<HarmonicResult> PostProcessor::makeChordResults(const ShapedArray& chordRows,
                                                            const std::vector<HarmonicResult>& keyResults) const {
  std::vector<IntermediateChord> chords = decodeChordPath(chordRows);
  assignChordTimes(chords);
  spellChords(chords, keyResults);
  std::vector<HarmonicResult> results;
  for (const IntermediateChord& chord : chords) {
    // Neighbouring runs differ in class, but two classes can end up with the same label. They are
    // merged here into one result that keeps the earlier start.
    if (!results.empty() && results.back().resultString() == chord.kadroChordString) continue;
    results.emplace_back(HarmonicResultType::chord, chord.kadroChordString, chord.beginInSeconds);
  }
  return results;
}

std::vector<IntermediateChord> PostProcessor::decodeChordPath(const ShapedArray& chordRows) const {
  if (chordRows.rows() < 1) return {};
  const auto n = static_cast<std::size_t>(config->chordVocabularySize);
  // The flat score array is read with n values per row, so another width would shift each later
  // row.
  if (static_cast<std::size_t>(chordRows.columns()) != n)
    throw kit::ml::ModelError("chord rows hold " + std::to_string(chordRows.columns()) + " classes, not " +
                              std::to_string(n));
  const auto rows = static_cast<std::size_t>(chordRows.rows());
  // The rows are copied only when there is audio to judge them by.
  std::span<const float> scores = chordRows.scalars;
  // Declared outside the branch because scores may view this buffer until the path has been found.
  std::vector<float> quieted;
  // Quieting needs a start time for each row, so with fewer positions than rows the scores are
  // used as they are.
  if (!audio.empty() && audioRate > 0.0 && segmentationPositions.size() >= rows) {
    quieted.assign(scores.begin(), scores.end());
    tb::viterbi::quiet_segments(quieted, n, std::span(segmentationPositions).first(rows), audio, audioRate);
    scores = quieted;
  }
  const std::vector<std::int32_t> path = tb::viterbi::max_sum_path(scores, rows, n, weighted_transitions_,
                                                                   tb::viterbi::EmissionOrder::before_transition);
  std::vector<IntermediateChord> chords;
  for (std::size_t t = 0; t < path.size(); ++t) {
    // Only the first row of a run starts a chord: the path 5, 5, 0, 7, 7 gives chords beginning at
    // rows 0, 2 and 3.
    if (t > 0 && path[t] == path[t - 1]) continue;
    IntermediateChord chord;
    chord.chordID = path[t];
    chord.beginInFrames = static_cast<std::int64_t>(t);
    chord.chordTypeString = "";
    chords.push_back(chord);
  }
  return chords;
}

void PostProcessor::assignChordTimes(std::vector<IntermediateChord>& chords) const {
  const auto last = static_cast<std::int64_t>(segmentationPositions.size()) - 1;
  const auto at = [&](std::int64_t i) {
    // Out-of-range indices only come from a malformed grid: no time.
    return i >= 0 && i <= last ? segmentationPositions[static_cast<std::size_t>(i)] : -1.0;
  };
  for (std::size_t k = 0; k < chords.size(); ++k) {
    chords[k].beginInSeconds = at(chords[k].beginInFrames);
    // A chord ends where the next begins, and the final one ends at the last position. With
    // positions 0.0, 0.5, 1.0, 1.5 and chords starting at 0 and 2, the ends are 2 and 3, giving
    // 0.0 to 1.0 and 1.0 to 1.5.
    chords[k].endInFrames = k + 1 < chords.size() ? chords[k + 1].beginInFrames : last;
    chords[k].endInSeconds = at(chords[k].endInFrames);
  }
}

void PostProcessor::spellChords(std::vector<IntermediateChord>& chords,
                                const std::vector<HarmonicResult>& keyResults) const {
  // The key's label selects a table name, and that name selects the note names. A key that is not
  // listed also falls back to "Flat".
  std::string table_name = "Flat";
  if (!keyResults.empty()) {
    const auto it = config->keyToScaleLookupTable.find(keyResults.front().resultString());
    if (it != config->keyToScaleLookupTable.end()) table_name = it->second;
  }
  const auto table_it = config->scaleLookupTable.find(table_name);
  const auto* table = table_it == config->scaleLookupTable.end() ? nullptr : &table_it->second;
  for (IntermediateChord& chord : chords) {
    const auto entry_it = config->chordLookupTable.find(chord.chordID);
    // A class without a table entry is treated as no chord.
    const std::string entry = entry_it == config->chordLookupTable.end() ? noChordString : entry_it->second;
    chord.chordTypeString = entry;
    if (entry == noChordString) continue;
    const std::vector<std::string> fields = SplitFields(entry);
    // The fields are root, quality, bass and extension. With the names C for 0 and G for 7,
    // "0:m:7:9" is spelled "Cm(9)/G", while "0:m:0:" is just "Cm".
    if (fields.size() < 4 || fields[0].empty()) {
      chord.chordTypeString = noChordString;
      chord.kadroChordString = noChordString;
      continue;
    }
    chord.chordRootID = ParseInteger(fields[0]);
    chord.chordBassID = ParseInteger(fields[2]);
    std::string label = NoteName(table, chord.chordRootID) + fields[1];
    if (!fields[3].empty()) label += "(" + fields[3] + ")";
    // Root and bass are compared as text, and the slash is added just when they differ.
    if (fields[2] != fields[0]) label += "/" + NoteName(table, chord.chordBassID);
    chord.kadroChordString = label;
  }
}

void PostProcessor::subdivideBeats(std::vector<IntermediateChord>& chords, std::int64_t subdivisions) const {
  if (chords.empty() || beatPositions.empty()) return;
  std::vector<double> grid;
  if (subdivisions < 1 || beatPositions.size() < 2) {
    grid = beatPositions;
  } else {
    // Each interval adds its left beat and the inserted points but not its right beat, which the
    // next interval supplies, so the last beat is added after the loop. Beats 1.0 and 2.0 with one
    // subdivision give 1.0, 1.5, 2.0.
    for (std::size_t i = 0; i + 1 < beatPositions.size(); ++i) {
      const double a = beatPositions[i], b = beatPositions[i + 1];
      for (std::int64_t j = 0; j <= subdivisions; ++j)
        grid.push_back(a + static_cast<double>(j) * (b - a) / static_cast<double>(subdivisions + 1));
    }
    grid.push_back(beatPositions.back());
  }
  // The grid is not empty here, so the optional holds a value. Only the start in seconds moves;
  // the frame indices and the end stay, and several chords can land on the same point.
  for (IntermediateChord& chord : chords) chord.beginInSeconds = *nearestPosition(grid, chord.beginInSeconds);
}

// Scans the whole list, so the positions need not be sorted.
std::optional<double> PostProcessor::nearestPosition(const std::vector<double>& positions, double time) {
  if (positions.empty()) return std::nullopt;
  double best = positions.front();
  for (const double p : positions)
    if (std::fabs(p - time) < std::fabs(best - time)) best = p;
  return best;
}

std::vector<IntermediateChord> PostProcessor::uniqueByStart(const std::vector<IntermediateChord>& chords) {
  // The map both removes duplicates and sorts. Starts must be exactly equal to collide, and chords
  // without a time share -1.0, so just the last of them remains, at the front.
  std::map<double, IntermediateChord> by_start;
  for (const IntermediateChord& chord : chords) by_start.insert_or_assign(chord.beginInSeconds, chord);
  std::vector<IntermediateChord> out;
  for (auto& [start, chord] : by_start) out.push_back(std::move(chord));
  return out;
}

}  // namespace CWMachineLearning
