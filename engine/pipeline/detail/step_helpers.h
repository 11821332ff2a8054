#pragma once
// The analysis steps' helpers: what the steps share among themselves and what
// their tests and fuzz targets reach, kept out of the steps' interface
// (tb/pipeline.h). A leading "_" marks a step's private operation.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tb/engine.h"
#include "tb/error.h"
#include "tb/pipeline.h"
#include "tb/process.h"
#include "tb/text.h"

namespace tb::pipeline {

// ---------------------------------------------------------------------------
// Step runner

// The time-out error of a step, returned (not thrown):
// "El paso «<step>» superó los <seconds>s y se canceló. Revisa el log del motor."
tb::RuntimeError _timed_out(const std::string& step, int step_timeout);

// For steps that start their children themselves: runs `params` as given
// (argument vector, environment, working folder, streams) with the step
// time-out, and throws the `_timed_out` error for `step` when it passes, the
// process errors otherwise (a status other than 0 included).
process::Result run_step(const Context& ctx, process::Params params, const std::string& step);

// `app`/`relative` when it exists, else the same path with its suffix replaced by
// ".pyc" when that exists. Throws tb::RuntimeError
// "Engine component is unavailable: <relative>".
fs::path python_component(const fs::path& app, const std::string& relative);

// ---------------------------------------------------------------------------
// Audio conversion

// "The file \"<file name>\" is not audio that <converter> can read"
std::string not_audio_message(const std::string& file_name, const std::string& converter);

// convert_wav into a temporary file in `target`'s folder, renamed over `target`
// once complete: a failed or cut-off conversion leaves the earlier file (or
// none), never a partial one that could later pass for fresh. Throws as
// convert_wav, and tb::files::FileError when the temporary file cannot be made.
void convert_wav_atomically(const Context& ctx, const fs::path& source, const fs::path& target, int rate,
                            int channels);

// ---------------------------------------------------------------------------
// Chord service

// Timeline text of a chord event list {"events": [{"t": seconds, "chord": label}]}:
// one "MM:SS.ss  label\n" row per event, in the given order; "" without events.
// Throws tb::ValueError for a payload that is not an object or an event without
// a usable "t" or "chord".
std::string _service_timeline(const Json& payload);

// The first line of a chord service request body, without its line feed:
// {"beats": [t1, t2, ...]} with each time rounded to 6 decimals.
std::string beat_line(const std::vector<double>& beats);

// Beat times sent to the chord service: the "t" of each entry of the top-level
// "beats" list of `metro` (numbers or numeric texts; entries without "t" skipped).
// Empty when `metro` is nothing or missing. Throws tb::ValueError for a file that
// is not UTF-8 JSON of that shape.
std::vector<double> service_beats(const std::optional<fs::path>& metro);

// One exchange with the chord service at `server` (trimmed base address):
// POST <server without trailing "/">/analyze with the beat line, a line feed and
// the audio bytes; each connection attempt and each wait for data is bounded by
// the step time-out. TLS certificates are verified; redirects are not followed.
// Throws tb::RuntimeError "Chord server respondió <status>: <first 200 characters
// of the body>" for a non-2xx reply and "Chord server inalcanzable (<server>): <error>"
// when no reply arrives (a user name or password in `server` is left out of the
// message). The bearer token (TABULETTE_CHORD_TOKEN) never appears in a message;
// a token with a line break is refused with tb::ValueError before anything is sent.
std::string _remote_timeline(const Context& ctx, const fs::path& audio, const std::string& server,
                             const std::optional<fs::path>& metro);

// `server` without its "user:password@" part, for messages.
std::string redact_address(std::string_view server);

// ---------------------------------------------------------------------------
// Key and tempo inference

// Krumhansl-Kessler profiles by interval above the tonic.
inline constexpr std::array<double, 12> KK_MAJOR = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                                    2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
inline constexpr std::array<double, 12> KK_MINOR = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53,
                                                    2.54, 4.75, 3.98, 2.69, 3.34, 3.17};
// Quality classes: "" major and the rest, "m" minor, "dim" diminished.
// Degree maps: interval above the tonic -> quality classes that fit there; an
// empty list means "no entry" (a chord on that degree never clashes).
using Degrees = std::array<std::vector<std::string_view>, 12>;
extern const Degrees MAJOR_DEGREES;
extern const Degrees MINOR_DEGREES;
inline constexpr double CLASH_WEIGHT = 2.0;
inline constexpr std::array<std::string_view, 12> DEFAULT_NAMES = {
    "C", "Db", "D", "Eb", "E", "F", "Gb", "G", "Ab", "A", "Bb", "B"};

struct ChordRow {
  int pitch_class;      // 0..11, C = 0
  std::string quality;  // "", "m" or "dim"
  double duration;      // seconds until the next chord event (4.0 for the last)
  friend bool operator==(const ChordRow&, const ChordRow&) = default;
};
struct ChordRows {
  std::vector<ChordRow> rows;
  std::array<std::optional<std::string>, 12> names;  // first root text seen per pitch class
};

// Rows of a timeline text (no-chord labels dropped, rootless labels make no row):
// what _chord_rows reads from its file.
ChordRows chord_rows_text(std::string_view timeline);
// Rows of a timeline file. Throws tb::RuntimeError when the file cannot be read
// and tb::ValueError when it is not UTF-8.
ChordRows _chord_rows(const fs::path& chords);

// Pearson correlation of `profile` read from `tonic` with `kk`; 0.0 when either is flat.
double _correlation(const std::array<double, 12>& profile, const std::array<double, 12>& kk, int tonic);

// infer_key of a timeline text.
std::string infer_key_text(std::string_view timeline);

// infer_bpm of a parsed beat grid document.
std::string infer_bpm_json(const Json& document);

// ---------------------------------------------------------------------------
// Progress tickers

// Published progress never exceeds this, leaving room for a step's final 0.96.
inline constexpr double TICKER_CAP = 0.92;
inline constexpr std::chrono::milliseconds TICK_INTERVAL{500};

// min(base + span * min(1, elapsed / estimated), TICKER_CAP).
double ticker_progress(const TickerCurve& curve, double elapsed_s, double estimated_s);

// Length of `audio` in seconds from the audio-file library's header, or nothing
// when the file cannot be opened or tells no length.
std::optional<double> audio_duration(const fs::path& audio);
// The curve's estimate of the run time for `audio`, in seconds (never throws).
double estimate_seconds(const TickerCurve& curve, const fs::path& audio);

// A background thread that publishes (curve text, progress, TICKER_STEP)
// through `publish` every `interval` until stopped; the first tick comes one
// interval after the start. The owner stops it (destructor or stop()) before
// writing its final status, so no tick can overwrite that status; a failing
// publish ends the ticker only (reported on standard error). Not copyable.
class ProgressTicker {
 public:
  ProgressTicker(const TickerCurve& curve, double estimated_s, engine::ProgressCallback publish,
                 std::chrono::milliseconds interval = TICK_INTERVAL);
  ~ProgressTicker();
  ProgressTicker(const ProgressTicker&) = delete;
  ProgressTicker& operator=(const ProgressTicker&) = delete;
  // Wakes the ticker, which ends at once, and joins it. Idempotent.
  void stop();

 private:
  void loop(TickerCurve curve, double estimated_s, engine::ProgressCallback publish, std::chrono::milliseconds interval);

  std::mutex lock_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Vocal transcription

inline constexpr const char* TRANSCRIBER_COMPONENT = "engine/TBVocalTranscriber.py";

// The speech model handed to the transcriber: TABULETTE_WHISPER_MODEL when set and
// not empty (unchanged); else <models>/whisper-ct2 on the portable route or
// <models>/whisper on the native route, when that folder exists; else
// "large-v3" (portable) or "mlx-community/whisper-large-v3-mlx" (native).
std::string whisper_model(const Context& ctx);

// Lyrics JSON ({"words": [{"s": seconds, "w": word}]}) of the vocal stem at
// `out_json`, written by the transcriber component, which is looked up first
// (tb::RuntimeError "Engine component is unavailable: engine/TBVocalTranscriber.py"
// even when earlier lyrics are on disk). Lyrics fresh against the stem and the
// component are returned at once, with no report and no child. Otherwise reports
// ("Descargando modelo de voz (solo la primera vez)", 0.64, 3) when the model is
// not cached, then ("Transcribiendo la letra", 0.66, 3), and runs
// interpreter, transcriber, --audio, vocals, --out, out_json, --model, model
// through `run`. A failing run leaves no lyrics file behind that a later call
// could take for fresh. Returns `out_json`.
fs::path transcribe_vocals(const Context& ctx, const fs::path& vocals, const fs::path& out_json,
                           const engine::ProgressCallback& notify = {});

// ---------------------------------------------------------------------------
// Section analysis

// Section analyser labels -> section titles, in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> SECTION_TITLES = {{
    {"intro", "INTRO"},
    {"verse", "VERSE"},
    {"chorus", "CHORUS"},
    {"bridge", "BRIDGE"},
    {"inst", "INSTRUMENTAL"},
    {"solo", "SOLO"},
    {"break", "BREAK"},
    {"outro", "OUTRO"},
}};

// The section analyser program: in the release layout only
// <app>/Runtime/Python/bin/allin1 (a regular file); otherwise the first that
// exists of TABULETTE_ALLIN1 (made absolute), <app>/../lab/.venv-allin1/bin/allin1,
// $HOME/Library/Application Support/Tabulette/allin1/bin/allin1,
// <app>/../lab/.venv-allin1/Scripts/allin1.exe and "allin1" on PATH. Nothing
// when none exists.
std::optional<fs::path> allin1_bin(const Context& ctx);

}  // namespace tb::pipeline
