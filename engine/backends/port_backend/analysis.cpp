// The portable route's chord timeline and whole-song analysis on the model set.
#include <algorithm>
#include <cmath>
#include <limits>

#include "tb/decoding.h"
#include "tb/feature_inputs.h"
#include "tb/files.h"
#include "tb/max_sum_viterbi.h"
#include "tb/model_store.h"
#include "tb/pairwise_sum.h"
#include "tb/pipeline.h"
#include "tb/port_backend.h"
#include "tb/sound_utils.h"

namespace fs = std::filesystem;

namespace tb::port_backend {
namespace {

using feature_inputs::FRAMES;
using feature_inputs::HOP;
using feature_inputs::SAMPLE_RATE;
using feature_inputs::WINDOW_SAMPLES;

// The result points into `config`, which must outlive it.
const Json& config_member(const Json& config, const char* name) {
  if (!config.is_object()) throw ValueError("the chord decoder configuration is not a JSON object");
  const auto it = config.find(name);
  if (it == config.end()) throw ValueError(std::string("the chord decoder configuration has no entry \"") + name + "\"");
  return *it;
}

double config_number(const Json& config, const char* name) {
  const Json& value = config_member(config, name);
  if (!value.is_number())
    throw ValueError(std::string("chord decoder configuration: \"") + name + "\" must be a number");
  return value.get<double>();
}

// Window start distance in samples; a step below one sample would never leave the first window.
std::size_t hop_samples(const Json& config) {
  // Truncation comes before the check, so 0.5 becomes 0 and is refused, while the message still
  // shows the 0.5 that was configured. The test is written as a negation so that NaN, which fails
  // every comparison, is refused too.
  const double hop = std::trunc(config_number(config, "modelHopLengthInSamples"));
  if (!(hop >= 1.0))
    throw ValueError("chord decoder configuration: \"modelHopLengthInSamples\" must be at least 1, got " +
                     float_repr(config_member(config, "modelHopLengthInSamples").get<double>()));
  // Converting a double that does not fit the integer type is undefined, so huge and infinite hops
  // are capped at 2^62. Such a step is longer than any signal, and the window loop stops after its
  // first pass.
  return hop >= 0x1p62 ? std::size_t{1} << 62 : static_cast<std::size_t>(hop);
}

// Moves song times onto a window's own clock. Times before the window come out negative and later
// ones stay in the list; nothing is filtered here.
Tensor shifted(const std::vector<double>& times, double offset) {
  std::vector<double> out(times.size());
  std::transform(times.begin(), times.end(), out.begin(), [offset](double t) { return t - offset; });
  return Tensor::from<double>({static_cast<std::int64_t>(out.size())}, out);
}

// Boundaries in ascending order, one per chord frame the network marks: a boundary on
// the frame of the one before it would pair every later segment with the wrong time.
std::vector<double> segment_starts(const std::vector<double>& boundaries) {
  // Keeps the first time of each frame: 0.0 and 0.005 s both fall on frame 0, so only 0.0 stays.
  // The caller reads the network's row i as the segment starting at entry i of this list, so one
  // entry too many or too few shifts all rows after it. The input must ascend, since only
  // neighbours are compared and the first time past the last frame ends the loop.
  std::vector<double> kept;
  double previous_frame = -1.0;
  for (const double t : boundaries) {
    const double frame = feature_inputs::chord_frame(t);
    if (frame >= static_cast<double>(FRAMES)) break;
    if (frame == previous_frame) continue;
    kept.push_back(t);
    previous_frame = frame;
  }
  return kept;
}

// Output `name` of a chord prediction: float32 (1 or more, segments, classes).
const Tensor& scores(const TensorMap& prediction, const char* name) {
  // The returned reference lives inside `prediction`. Requiring a first dimension of at least 1 is
  // what lets take_row read row [0, i] without asking again.
  const auto it = prediction.find(name);
  if (it == prediction.end()) throw ValueError(std::string("chord network output \"") + name + "\" is missing");
  const Tensor& t = it->second;
  if (t.dtype() != DType::f32 || t.rank() != 3 || t.dim(0) < 1)
    throw ValueError(std::string("chord network output \"") + name + "\" must be float32 (1, segments, classes), got " +
                     shape_text(t.shape()));
  return t;
}

// Appends row [0, i] of `t` to `rows`, whose rows must all be as wide.
void take_row(const Tensor& t, std::size_t i, const char* name, std::vector<float>& rows, std::size_t& width) {
  // The values lie row after row, so with 7 classes row 2 is values 14 to 20. The first row taken
  // sets `width`, and later windows must match it, because the collected rows are afterwards
  // addressed as row * width + class.
  const auto classes = static_cast<std::size_t>(t.dim(2));
  if (i >= static_cast<std::size_t>(t.dim(1)))
    throw ValueError(std::string("chord network output \"") + name + "\" has fewer segments than its mask counts");
  if (!rows.empty() && classes != width)
    throw ValueError(std::string("chord network output \"") + name + "\" changes its width between windows");
  width = classes;
  const auto row = t.values<float>().subspan(i * classes, classes);
  rows.insert(rows.end(), row.begin(), row.end());
}

// The mask is summed over all its values and the fraction is cut off, so 3.9 counts as 3 and
// anything below 1, negative sums included, as 0. NaN and infinity are refused first, and the
// range is checked in float before the conversion to an integer.
std::size_t segment_count(const TensorMap& prediction) {
  const auto mask = prediction.find("mask");
  if (mask == prediction.end()) throw ValueError("chord network output \"mask\" is missing");
  if (mask->second.dtype() != DType::f32) throw ValueError("chord network output \"mask\" must be float32");
  const float sum = array_sum<float>(mask->second.values<float>());
  if (!std::isfinite(sum)) throw ValueError("chord network output \"mask\" does not sum to a finite count");
  // A window has at most FRAMES segments; a larger count only means "all of them".
  return sum < 1.0f ? 0 : sum > static_cast<float>(FRAMES) ? static_cast<std::size_t>(FRAMES) : static_cast<std::size_t>(sum);
}

// A path ending in a slash has an empty last part, and its parent is merely the same folder
// without the slash. Taking the parent twice in that case makes "a/translated-models/" and
// "a/translated-models" both give "a".
fs::path parent_of(fs::path folder) {
  if (!folder.has_filename()) folder = folder.parent_path();  // "a/translated-models/"
  return folder.parent_path();
}

}  // namespace

// The duration is worked out from the sample count, so `samples` must already be at
// RHYTHM_SAMPLE_RATE, not at the chord network's rate.
Json TranslatedModels::beat_grid(std::span<const float> samples) {
  const double duration = static_cast<double>(samples.size()) / static_cast<double>(feature_inputs::RHYTHM_SAMPLE_RATE);
  return decoding::decode_rhythm(predict_rhythm_audio(samples), duration);
}

// Slides a window over the song and asks the chord network about each one, keeping only the
// segments that the window is responsible for. The key and the chord path are then decided once
// over the segments of the whole song, so a window seam does not restart either. The first event
// returned is the key at 0.0; the chords follow, beginning with the first kept segment and then
// one event per change.
std::vector<ChordEvent> TranslatedModels::harmony_events(std::span<const float> samples, const Json& metro,
                                                         const Json& config) {
  const std::vector<double> beats = host_backend::grid_times(metro, "beats");
  const std::vector<double> bars = host_backend::grid_times(metro, "downbeats");
  std::vector<double> positions = beats;
  // Chords may change on a beat or halfway between two: beats at 0.5 and 1.0 add 0.75. Writing the
  // condition as k + 1 < size keeps an empty beat list from wrapping around. The midpoints land
  // behind the beats, hence the sort.
  for (std::size_t k = 0; k + 1 < beats.size(); ++k) positions.push_back((beats[k] + beats[k + 1]) * 0.5);
  std::sort(positions.begin(), positions.end());
  const std::size_t step = hop_samples(config);
  // Half of the configured overlap, turned from frames into seconds. Each of two neighbouring
  // windows gives up this much at their common seam.
  const double edge = config_number(config, "outputOverlapInFrames") * 0.5 * static_cast<double>(HOP) /
                      static_cast<double>(SAMPLE_RATE);
  const double window_s = static_cast<double>(WINDOW_SAMPLES) / static_cast<double>(SAMPLE_RATE);
  const auto rate = static_cast<double>(SAMPLE_RATE);

  // These two and `times` grow together: row r of either belongs to times[r].
  std::vector<float> chord_rows, key_rows;
  std::size_t chord_width = 0, key_width = 0;
  std::vector<double> times;
  const std::size_t n = samples.size();
  for (std::size_t start = 0; start < n; start += step) {
    const double offset = static_cast<double>(start) / rate;
    const bool last = start + static_cast<std::size_t>(WINDOW_SAMPLES) >= n;
    std::vector<double> bounds;
    // The interval is half open, so a position exactly at the end of the window is left to the
    // next one.
    for (const double p : positions)
      if (const double rel = p - offset; rel >= 0.0 && rel < window_s) bounds.push_back(rel);
    // The stretch before the first beat is a segment too and needs a start at 0. A beat within
    // 1e-07 s of the window start already serves as that start.
    if (bounds.empty() || bounds.front() > 1e-07) bounds.insert(bounds.begin(), 0.0);
    bounds = segment_starts(bounds);

    const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(WINDOW_SAMPLES), n - start);
    const TensorMap prediction =
        predict_audio_window(Tensor::from<float>({static_cast<std::int64_t>(length)}, samples.subspan(start, length)),
                             shifted(beats, offset), shifted(bars, offset));
    // The mask may count more segments than there are boundaries, and bounds[i] would then be read
    // past its end.
    const std::size_t count = std::min(segment_count(prediction), bounds.size());
    const Tensor& chord_type = scores(prediction, "chord_type");
    const Tensor& key = scores(prediction, "key");
    // With a step of 30 s and an edge of 4 s the first window keeps times from 0 up to but not
    // including 34 s. The second starts at 30 s and keeps its own times from 4 s on, which is 34 s
    // in the song. The ranges meet without gap or overlap. The first window has no left neighbour
    // and the last no right one, so those sides stay open.
    const double lo = start == 0 ? 0.0 : edge;
    const double hi = last ? std::numeric_limits<double>::infinity() : static_cast<double>(step) / rate + edge;
    for (std::size_t i = 0; i < count; ++i) {
      const double t = bounds[i];
      // A skipped segment still uses up its index, because the network's rows are numbered from
      // the start of the window.
      if (t < lo || t >= hi) continue;
      times.push_back(offset + t);
      take_row(chord_type, i, "chord_type", chord_rows, chord_width);
      take_row(key, i, "key", key_rows, key_width);
    }
    // Comparing the step with what is left, before adding it, keeps `start` from overflowing when
    // the hop is huge.
    if (last || step >= n - start) break;
  }
  // Reached with an empty signal as well as with masks that count nothing.
  if (times.empty()) throw ValueError(NOT_ENOUGH_SEGMENTS);

  // The key is one vote over the whole song: each kept segment adds its scores with equal weight,
  // however long it lasts.
  std::vector<float> key_sums(key_width, 0.0f);
  for (std::size_t row = 0; row < times.size(); ++row)
    for (std::size_t k = 0; k < key_width; ++k) key_sums[k] += key_rows[row * key_width + k];
  if (key_sums.empty()) throw ValueError("chord network output \"key\" has no classes");
  // max_element returns the first of equal values, so a tie goes to the lower key class. For an
  // empty list it would give index 0, which is why the size is checked before.
  const auto best = static_cast<std::size_t>(std::max_element(key_sums.begin(), key_sums.end()) - key_sums.begin());
  const Json& keys = config_member(config, "keyLookupTable");
  // JSON object keys are text, so class 3 is looked up as "3". A table that is not an object takes
  // the same error as a missing entry.
  const auto entry = keys.is_object() ? keys.find(std::to_string(best)) : keys.end();
  if (entry == keys.end() || !entry->is_string())
    throw ValueError("the chord decoder configuration has no key name \"" + std::to_string(best) + "\" in \"keyLookupTable\"");
  const std::string key_name = entry->get<std::string>();

  // Silence is dealt with before the path is searched, so the transitions still have their say and
  // a short rest need not break a chord. The key is already chosen by now and is not affected.
  tb::viterbi::quiet_segments(chord_rows, chord_width, times, samples, static_cast<double>(SAMPLE_RATE));
  const auto segments = static_cast<std::int64_t>(times.size());
  const std::vector<std::int32_t> classes =
      decoding::chord_path(Tensor::from<float>({segments, static_cast<std::int64_t>(chord_width)}, chord_rows), config);
  std::vector<ChordEvent> events = {{0.0, key_name}};
  // Classes 4, 4, 6 give two events, at times[0] and times[2].
  for (std::size_t i = 0; i < classes.size(); ++i)
    if (i == 0 || classes[i] != classes[i - 1]) events.push_back({times[i], decoding::chord_name(classes[i], config, key_name)});
  return events;
}

std::string TranslatedModels::_harmony(std::span<const float> samples, const Json& metro, const Json& config) {
  std::string text;
  for (const ChordEvent& event : harmony_events(samples, metro, config)) text += pipeline::timeline_row(event.t, event.chord);
  return text;
}

// The bass is cut into segments on the grid of the full mix, so both timelines share their
// possible change times. The bass timeline is written out as well as returned.
std::string TranslatedModels::bass_harmony(const fs::path& stem, const Json& metro, const Json& config,
                                           const fs::path& out) {
  std::string timeline = _harmony(sound_utils::read_audio(stem.string(), SAMPLE_RATE, 1).samples.samples, metro, config);
  host_backend::write_output(out, host_backend::BASS_CHORDS_FILE, timeline);
  return timeline;
}

// Redoes only the bass part of an earlier analysis, taking the beat grid and the main chords from
// its folder. All three inputs are read before `out` is created, so a missing analysis leaves no
// new folder behind.
void TranslatedModels::bass_chords(const fs::path& stem, const fs::path& analysis, const fs::path& out) {
  namespace hb = host_backend;
  const Json config = parse_json(model_store::read_text(root_ / "chord-decoder.json"));
  const Json metro = parse_json(files::read_file(analysis / hb::METRO_FILE, files::MAX_DOCUMENT_BYTES));
  const std::string timeline = files::read_file(analysis / hb::CHORDS_MODEL_FILE, files::MAX_DOCUMENT_BYTES);
  fs::create_directories(out);
  hb::write_output(out, hb::CHORDS_FILE,
                   engine::combine_chord_timelines(timeline, bass_harmony(stem, metro, config, out)));
}

// Results are written as soon as they exist, so a run that fails later keeps what was finished.
// The order matters: both timelines need the beat grid, and the renderer is started after the grid
// and the final chords are on disk.
void TranslatedModels::analyze_audio(const fs::path& audio, const fs::path& out, const std::optional<std::string>& title,
                                     bool bass, const host_backend::Progress& notify, const AnalysisHost& host) {
  namespace hb = host_backend;
  const auto report = [&](const char* text, double fraction) {
    if (notify) notify(text, fraction);
  };
  fs::create_directories(out);
  // Read before the first progress report and before any network runs, so a model folder without
  // its configuration fails at once.
  const Json config = parse_json(model_store::read_text(root_ / "chord-decoder.json"));
  report(hb::DETECTING_TEMPO, 0.12);
  const sound_utils::Decoded song = sound_utils::read_audio(audio.string(), feature_inputs::RHYTHM_SAMPLE_RATE, 1);
  const Json metro = beat_grid(song.samples.samples);
  hb::write_output(out, hb::METRO_FILE, json_text(metro));
  report(hb::IDENTIFYING_CHORDS, 0.35);
  // The song is read a second time because the chord network works at its own sample rate.
  std::string timeline = _harmony(sound_utils::read_audio(audio.string(), SAMPLE_RATE, 1).samples.samples, metro, config);
  hb::write_output(out, hb::CHORDS_MODEL_FILE, timeline);
  const fs::path root = parent_of(root_);
  if (bass) {
    report(hb::SEPARATING_BASS, 0.5);
    // The separator needs the memory the networks hold; a released network reopens when next used.
    for (Network* network : {chords_.get(), rhythm_.get()})
      if (network->releasable()) network->release();
    const sound_utils::StemFiles stems = host.separate_stems(audio.string(), out, root / "engine/models/demucs");
    // The stem is found by its name, so its place in the list does not matter.
    const auto stem = std::find_if(stems.begin(), stems.end(), [](const auto& s) { return s.first == "bass"; });
    if (stem == stems.end()) throw ValueError("the stem separation gave no \"bass\" stem");
    const std::string bass_timeline = bass_harmony(stem->second, metro, config, out);
    host.host.engine();
    // Only the final timeline takes in the bass. CHORDS_MODEL_FILE keeps the chords of the mix
    // alone, which bass_chords later combines with another stem.
    timeline = engine::combine_chord_timelines(timeline, bass_timeline);
  }
  hb::write_output(out, hb::CHORDS_FILE, timeline);
  report(hb::PREPARING_CHART, 0.8);

  host.host.engine();
  process::Params render;
  // infer_key is given the path of CHORDS_FILE, so that file must have been written by now.
  render.argv = hb::renderer_command(host.host.interpreter_program(), root / "engine/engine/TBAuroraGridRenderer",
                                     title.value_or(hb::DEFAULT_TITLE), out, pipeline::infer_key(out / hb::CHORDS_FILE));
  render.env = host.host.child_environment();
  hb::render_chart(std::move(render), out);

  // The set union drops duplicates: an operation reported by both networks is listed once.
  std::set<std::string> fallbacks = chords_->cpu_operations();
  fallbacks.merge(rhythm_->cpu_operations());
  const std::optional<Json> meter = hb::first_signature(metro);
  if (!meter) throw ValueError("beat grid: no \"time_signatures\"");
  // Device and execution kind are those of the chord network alone, and "compiled" is read off its
  // being releasable. Only the fallback list covers both networks.
  hb::Summary summary{hb::detected_tempo(metro), *meter, hb::PORTABLE_BACKEND,
                      hb::PORTABLE_MODELS, bass,
                      hb::Summary::Portable{chords_->device(), chords_->releasable() ? "compiled" : "translated",
                                            std::move(fallbacks)}};
  hb::write_output(out, hb::SUMMARY_FILE, hb::summary_text(summary));
}

}  // namespace tb::port_backend
