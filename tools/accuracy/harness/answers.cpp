// The roads' answers read from their native files, and scored against the truth.
#include <cmath>
#include <limits>

#include "tb/accuracy_harness.h"
#include "tb/bass_aware_chords.h"
#include "tb/host_backend.h"
#include "tb/sound_utils.h"

namespace tb::accuracy {

// An absent "downbeats" list leaves the estimate's downbeats untouched, so score_song can still
// tell no answer from an answer.
void read_beat_grid(const Json& metro, Estimate& estimate) {
  estimate.beats = host_backend::grid_times(metro, "beats");
  if (metro.contains("downbeats")) estimate.downbeats = host_backend::grid_times(metro, "downbeats");
  estimate.tempo_bpm = host_backend::detected_tempo(metro);
  const Json meter = host_backend::native_meter(metro);
  // A string is kept as it is; other JSON is stored as its text, so a null meter becomes "null"
  // and is left to parse_metre to judge.
  estimate.metre = meter.is_string() ? meter.get<std::string>() : meter.dump();
}

// With no rows the key and chords stay unset; with the key row alone the chords become a present
// but empty list.
void read_chord_timeline(std::string_view text, Estimate& estimate) {
  const std::vector<bass_aware_chords::Event> rows = bass_aware_chords::_events(text);
  if (rows.empty()) return;
  // The key row comes first at 0.0; the rows are in time order, so it stays first.
  estimate.key = rows.front().chord();
  std::vector<TimedChord> chords;
  for (std::size_t i = 1; i < rows.size(); ++i) chords.push_back({rows[i].at(), chord_of_label(rows[i].chord())});
  estimate.chords = std::move(chords);
}

// Only fields found in the summary are overwritten; a bpm that is not a number counts as absent.
void read_summary(const Json& summary, Estimate& estimate) {
  if (!summary.is_object()) throw ValueError("analysis.json is not a JSON object");
  if (const auto bpm = summary.find("bpm"); bpm != summary.end() && bpm->is_number())
    estimate.tempo_bpm = bpm->get<double>();
  if (const auto meter = summary.find("meter"); meter != summary.end())
    estimate.metre = meter->is_string() ? meter->get<std::string>() : meter->dump();
}

// `outputs` is a bit mask: a score whose bit is clear keeps its default. An asked-for answer that
// is missing is scored as an empty one, not skipped.
SongScore score_song(const Truth& truth, const Estimate& estimate, unsigned outputs) {
  SongScore score;
  score.song = truth.id;
  score.audio_s = truth.duration_s;
  const std::vector<double> none;
  if (outputs & BEATS) score.beat_f = beat_f_measure(truth.beats, estimate.beats.value_or(none)).f_measure;
  if (outputs & DOWNBEATS)
    score.downbeat_f = beat_f_measure(truth.downbeats, estimate.downbeats.value_or(none)).f_measure;
  if (outputs & TEMPO)
    score.tempo = tempo_accuracy(truth.tempo_bpm, estimate.tempo_bpm.value_or(std::numeric_limits<double>::quiet_NaN()));
  // Text that does not parse gives an empty optional, which never equals the truth, so it scores
  // as wrong just like a missing metre.
  if (outputs & METRE) score.metre = estimate.metre && parse_metre(*estimate.metre) == truth.metre;
  if (outputs & KEY) score.key = estimate.key && parse_key(*estimate.key) == truth.key;
  if (outputs & CHORDS) {
    const std::vector<TimedChord> rows = estimate.chords.value_or(std::vector<TimedChord>{});
    score.chords = chord_overlap(truth.chords, timeline_spans(rows, truth.duration_s));
  }
  if (outputs & BASS_AGREEMENT) {
    // Set first, so a song lacking either timeline still counts with its full length and zero
    // agreement.
    score.bass_agreement = ChordAgreement{0.0, truth.duration_s};
    if (estimate.chords && estimate.true_bass_chords)
      score.bass_agreement = chord_agreement(timeline_spans(*estimate.true_bass_chords, truth.duration_s),
                                             timeline_spans(*estimate.chords, truth.duration_s));
  }
  if (outputs & STEMS) score.sdr_db = estimate.sdr_db;
  return score;
}

std::map<std::string, double> stem_sdr(const fs::path& reference, const std::map<std::string, fs::path>& estimate) {
  std::map<std::string, double> sdr;
  for (const char* source : SOURCES) {
    const sound_utils::Decoded truth = sound_utils::read_audio((reference / (std::string(source) + ".flac")).string());
    const std::vector<float>& s = truth.samples.samples;
    // A silent reference leaves no signal to measure against, so that source gets no entry in the
    // result.
    if (std::all_of(s.begin(), s.end(), [](float v) { return v == 0.0f; })) continue;
    std::vector<float> e(s.size(), 0.0f);  // a stem that is not there is silence
    if (const auto found = estimate.find(source); found != estimate.end()) {
      // Decoded at the reference's rate and channel count, so that equal indices mean the same
      // moment and channel.
      const sound_utils::Decoded stem = sound_utils::read_audio(found->second.string(), truth.rate, truth.samples.channels);
      // A longer stem is cut and a shorter one keeps its zero tail: 900 samples against 1000 leave
      // the last 100 silent.
      std::copy_n(stem.samples.samples.begin(), std::min(e.size(), stem.samples.samples.size()), e.begin());
    }
    sdr[source] = global_sdr(s, e);
  }
  return sdr;
}

}  // namespace tb::accuracy
