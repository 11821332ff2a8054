#pragma once
// The engine's analysis steps: the step runner with its time-out, the freshness
// rule, audio conversion, the beat grid and chord timeline steps (native kit
// tools, outside scripts or the remote chord service), key inference and tempo
// inference, stem separation, vocal transcription and the render pipeline that
// runs them in order for one chart.
//
// Every step takes a `Context`: the engine's folders, route, environment and
// step time-out, fixed by the caller. Nothing here reads the process
// environment or keeps state between calls, so any number of request threads
// may run steps at once (two steps writing the same output path are not kept
// apart).
//
// Errors: the system's own messages are tb::RuntimeError; bad input files
// (invalid UTF-8 or JSON, wrong member types) are tb::ValueError; child programs
// raise the tb::process errors (StartError, CalledProcessError) unchanged.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tb/engine.h"
#include "tb/error.h"
#include "tb/process.h"
#include "tb/text.h"

namespace tb::pipeline {

namespace fs = std::filesystem;

// Seconds that one child program, or one wait of the chord service exchange, may take.
inline constexpr int STEP_TIMEOUT = engine::STEP_TIMEOUT;

struct Context {
  fs::path app;           // the engine's own files: bin/, engine/, portable/
  fs::path work;          // working folder of the step children
  fs::path runtime_root;  // kit folder handed to the kit tools (native route)
  fs::path models;        // models folder; the stem separator's model is in models/demucs
  bool portable = true;   // portable route; false: native route
  bool release = false;   // release layout: outside programs only from inside `app`
  // The engine's environment: what children inherit and where the chord service
  // settings are read (at each call).
  process::Environment env;
  std::string interpreter;                    // runs the outside scripts
  fs::path afconvert = "/usr/bin/afconvert";  // the native route's converter
  int step_timeout = STEP_TIMEOUT;            // seconds, > 0
};

// Context of a started engine: its folders (models included) and route, `child_env()` as the
// environment (the API token is never handed to a child) and the interpreter
// named by that environment (tb::process::interpreter).
Context make_context(const engine::Config& config);

// ---------------------------------------------------------------------------
// Step runner and freshness

// Runs one step's child program in `work` with the context's environment (plus
// DYLD_FRAMEWORK_PATH = <runtime_root>/Frameworks on the native route) and the
// caller's standard streams. Throws process::StartError, process::CalledProcessError
// for a status other than 0, and the step time-out error
// "El paso «<step>» superó los <seconds>s y se canceló. Revisa el log del motor."
// when the child outlives the step time-out; the step is named after argv[1]
// when argv[0] is the interpreter, else after argv[0] (last path component).
void run(const Context& ctx, const std::vector<std::string>& cmd);

// True when `path` exists and no existing source has a later modification time
// (equal times are fresh; missing sources are ignored; links are followed).
// Throws fs::filesystem_error only when an existing file's time cannot be read.
bool is_fresh(const fs::path& path, const std::vector<fs::path>& sources = {});

// ---------------------------------------------------------------------------
// Audio conversion

// Writes `target` as a 16-bit PCM WAV with `rate` Hz and `channels` channels:
// ffmpeg (found on the context's PATH) on the portable route, afconvert on the
// native route. Runs in the caller's working folder with the context's
// environment, standard output discarded. The target's folder must exist.
// Throws tb::ValueError for rate or channels < 1, tb::files::FileError for a
// source that is not a regular file (a pipe is never handed over), tb::RuntimeError
// "The file \"<file name>\" is not audio that <converter> can read" when the
// converter fails, after a log line with its command line and exit status (the
// client never sees the paths in it), process::StartError, and the "audio
// conversion" time-out.
void convert_wav(const Context& ctx, const fs::path& source, const fs::path& target, int rate,
                 int channels);

// ---------------------------------------------------------------------------
// Beat grid and chord timeline

// Writes the beat grid document `metro` for `audio`: the kit tool
// <app>/bin/TBRhythmAnalysis on the native route when it exists, otherwise a
// 44100 Hz stereo conversion in a temporary folder and the rhythm script
// engine/TBRhythmTracker.py (or .pyc) run with the interpreter.
void rhythm_analyze(const Context& ctx, const fs::path& audio, const fs::path& metro);

// Chord timeline text of `audio`. Portable route: the chord script
// <app>/portable/TBChordDecoder.py on a 44100 Hz mono conversion, whatever the
// chord service setting. Native route: the chord service when
// TABULETTE_CHORD_SERVER (trimmed) is not empty, else the kit tool
// <app>/bin/TBHarmonyAnalysis, whose output is returned with line ends as line feeds
// (tb::ValueError when that output is not UTF-8). The setting is trimmed of the
// white space the runtime's strip() removes (ASCII and Unicode spaces alike).
std::string harmony_timeline(const Context& ctx, const fs::path& audio,
                             const std::optional<fs::path>& metro = std::nullopt);

// ---------------------------------------------------------------------------
// Text forms of the chord timeline, shared with the backends

// A number (true and false as 1 and 0), or a text holding a decimal number
// (surrounding white space allowed). Throws tb::ValueError naming `what` otherwise.
double to_double(const Json& value, std::string_view what);

// Text with "\r\n" and lone "\r" line ends turned into "\n".
std::string normalise_newlines(std::string_view text);

// One chord timeline row: "MM:SS.ss  <label>\n" with the minutes floor(at / 60) in
// at least two digits ("100:00.00" from 6000 s) and the seconds at modulo 60 with two
// decimals, zero-padded to five characters; the rounding can give "00:60.00" for
// 59.996 s, nothing is carried into the minutes. Throws tb::ValueError for a time
// that is not finite.
std::string timeline_row(double at, std::string_view label);

// The runtime's str() of a JSON value: texts unchanged, other values in their
// ordinary text form (None, True, 42, 1.5, [1, 'a']).
std::string text_form(const Json& value, bool nested = false);

// ---------------------------------------------------------------------------
// Key and tempo inference

// Key name ("C", "Am", "F#m", "Bb") of a chord timeline file; "C" when it has no
// chord rows. Throws tb::RuntimeError when the file cannot be read and
// tb::ValueError when it is not UTF-8.
std::string infer_key(const fs::path& chords);

// 60 / median gap between consecutive beats of the top-level "beats" list of the
// beat grid document `metro`, rounded half to even, as integer text; "" with fewer
// than two beats or a zero median. Throws tb::ValueError for a document that is
// not an object, a "t" that is not a number or a tempo that is not finite.
std::string infer_bpm(const fs::path& metro);

// ---------------------------------------------------------------------------
// Progress tickers (the status a long step publishes while it runs)

// One member of the ticker family: its text, its straight line from `base`
// rising by `span` over the estimated run time, and the estimate's rule
// max(floor_s, duration / divisor), or fallback_s when the duration cannot be read.
struct TickerCurve {
  const char* text;
  double base;
  double span;
  double floor_s;
  double divisor;
  double fallback_s;
};
inline constexpr TickerCurve STEMS_TICKER{"Separando las pistas", 0.2, 0.72, 10.0, 9.0, 60.0};
inline constexpr TickerCurve SECTIONS_TICKER{"Listening for the song sections", 0.1, 0.82, 20.0, 4.0, 90.0};
// The step number every tick is published with.
inline constexpr std::int64_t TICKER_STEP = 3;

// ---------------------------------------------------------------------------
// Stem separation step (the separator runs as a child program; the audio
// tools' in-process separation is tb::sound_utils::separate_stems)

// Stem name -> stem file, in engine::DEMUCS_STEMS order.
using StemMap = std::vector<std::pair<std::string, fs::path>>;
// Stem name -> served path "/outputs/<song folder>/demucs/htdemucs/<stem>.wav".
using ServedStems = std::vector<std::pair<std::string, std::string>>;

// Device handed to the separator: TABULETTE_DEVICE, else TABULETTE_DEMUCS_DEVICE
// (each when set and not empty, unchanged), else "cuda" when the CUDA driver
// reports a device, else "mps" on Apple silicon, else "cpu".
std::string demucs_device(const Context& ctx);

// Runs or reuses the separation of `audio` into <output>/demucs/htdemucs.
// Reuses the stems, starting nothing, while all four are fresh against `audio`
// and the marker <output>/demucs/overlap.txt holds an overlap >= `overlap`.
// Otherwise removes <output>/demucs, converts the song to
// <output>/demucs-input.wav (44100 Hz stereo) and runs the separator
// (interpreter -m demucs ...) in `work` with TORCH_FORCE_NO_WEIGHTS_ONLY_LOAD=1
// and, for the engine's own interpreter, <app>/engine first on PYTHONPATH (its
// demucs package starts tb_stem_separator), then checks the stems and writes
// the marker last. `output` must exist.
// Throws tb::RuntimeError "Bundled Demucs htdemucs model is unavailable" when
// <models>/demucs/htdemucs.yaml is missing (nothing touched), "Demucs did not
// produce the <stem> stem", the "demucs" time-out, and the errors of
// convert_wav and of the child (process::CalledProcessError).
StemMap separate_stems(const Context& ctx, const fs::path& audio, const fs::path& output, double overlap = 0.1);

// The stems route's step: status ("Separando las pistas", 0.2, 3), a stems
// ticker while separate_stems(audio, out) runs, then ("Pistas listas", 0.96, 5)
// and the served paths. `out` is a song folder directly under <work>/outputs.
// Errors of separate_stems propagate after the ticker has stopped.
ServedStems separate_all_stems(const Context& ctx, const fs::path& audio, const fs::path& out,
                               const std::string& job_id,
                               engine::JobStatusStore& store = engine::job_status_store());

// ---------------------------------------------------------------------------
// Vocal transcription (the transcriber is an outside engine component)

// Whether `model` is already on this machine, so that the first, downloading run
// can be announced: true for an existing file or folder at that path (relative
// to the current folder), else whether the model-hub cache (HF_HUB_CACHE, else
// HF_HOME/hub, else XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub,
// read from the context's environment) holds the model's "config.json". A lookup
// that cannot be made (no cache folder can be named, a model name that is no
// repository name, a file-system error) answers true. Never throws.
bool whisper_cached(const Context& ctx, const std::string& model);

// ---------------------------------------------------------------------------
// Section analysis (the section analyser is an outside program)

inline constexpr const char* SECTIONS_NOT_INCLUDED = "Section analysis is not included in this version of Tabulette.";
inline constexpr const char* SECTIONS_NEED_ALLIN1 =
    "Section analysis needs the allin1 environment (see lab/allin1_batch.sh to build it)";
inline constexpr const char* SECTIONS_NO_RESULT = "allin1 produced no analysis for this audio";

// Titled sections of the analyser's segments (a list of objects with "label"
// and "start"): [{"start": seconds rounded to 3 decimals, "title": text}, ...].
// Segments whose label is not one of the analyser's labels intro, verse, chorus,
// bridge, inst, solo, break and outro are skipped, and so are those repeating the label of the last section kept (a run of one label is one
// section); verses are numbered ("VERSE 1", "VERSE 2"). A start may be a
// number or a numeric text. Throws tb::ValueError when `segments` is not a
// list, a segment is not an object, or a kept segment has no finite start.
Json section_titles(const Json& segments);

// The analyser's four stem inputs for the stored upload `audio`, all one mono
// mix of the song: the mix <outputs>/sections-mix/<stem>.wav (44100 Hz, mono;
// made unless fresh against `audio`; `outputs` defaults to <work>/outputs) and
// <demix>/htdemucs/<stem>/{vocals,drums,bass,other}.wav, links to it. The input
// folder is left alone while all four link to the mix; otherwise a new one is
// built beside it and put in its place, so a failure leaves the earlier one.
// <stem> is the upload's file name without its suffix. Throws tb::ValueError for
// a stem that cannot name a folder ("." or ".."), the errors of the conversion
// and the file-system errors.
void prepare_section_mix(const Context& ctx, const fs::path& audio, const fs::path& demix,
                         const std::optional<fs::path>& outputs = std::nullopt);

// The sections route's step: titled sections of the stored upload `audio`.
// Throws tb::RuntimeError SECTIONS_NOT_INCLUDED (release layout) or
// SECTIONS_NEED_ALLIN1 when there is no analyser, before anything else.
// The analysis <work>/outputs/sections/<stem>.json is reused while fresh
// against `audio`; otherwise: status ("Preparing audio for section analysis",
// 0.1, 3), prepare_section_mix(audio, <work>/outputs/sections-demix), a
// sections ticker while the analyser runs through `run` with
//   allin1, audio, -o, <folder>, -m, harmonix-fold0,
//   --demix-dir, <work>/outputs/sections-demix, --spec-dir, <work>/outputs/sections-spec
// where <folder> is a new folder inside outputs/sections: its analysis replaces
// the kept one only once it has been read whole, so a failed or half-written
// run leaves the earlier analysis as it was. Then ("Sections ready", 0.96, 5).
// Throws SECTIONS_NO_RESULT when the analyser wrote nothing, the errors of
// prepare_section_mix, of the run (after the ticker has stopped) and of
// reading the analysis (tb::ValueError).
Json analyze_sections(const Context& ctx, const fs::path& audio, const std::string& job_id,
                      engine::JobStatusStore& store = engine::job_status_store());

// ---------------------------------------------------------------------------
// Structure levels

// The structure route's levels of an uploaded song: stores `upload` (as
// engine::store_upload does), makes the song's output folder, and measures
// each source with tb::structure::wav_levels on a mono 11025 Hz copy
// <song folder>/structure-<key>.wav (made unless fresh against its source):
//   {"mix": the upload, "vocals", "drums", "bass", "other": the stems an earlier
//    separation left in <song folder>/demucs/htdemucs}
// in this key order. A missing source, or any failure of one source, gives
// null for it (the failure is logged on standard error). Throws only for the
// upload and the folder: tb::files::FileError, fs::filesystem_error.
Json structure_levels(const Context& ctx, const engine::UploadedFile& upload, const Json& measures);

// ---------------------------------------------------------------------------
// Render pipeline

inline constexpr const char* RENDERER_COMPONENT = "engine/TBAuroraGridRenderer.py";
inline constexpr const char* SHEET_TYPE_ERROR = "Solo Chart, Vocal Chart y Nashville Chart estan disponibles en esta version";

// One chart job: turns the song `audio` into <work>/outputs/<output_slug>/chart.mscx.
// In order: the beat grid (metro.json), the four stems (when `bass_chords` or a
// vocal sheet), the mix's chord timeline (chords.model.txt), with `bass_chords`
// the bass stem's timeline (bass-chords.model.txt) merged by the combiner into
// chords.txt (else chords.txt is the mix timeline), the key, for a vocal sheet
// the lyrics, then the chart renderer component run with
//   interpreter, renderer, --title, title, --chords, chords.txt, --metro, metro.json,
//   --out, chart.mscx, --grid, 0.5, --hide-title, --key, key
// plus --lyrics <lyrics.json> (vocal), --nashville (nashville) and
// --max-measures 32 when `max_pages` is 1. Each stage is reported through
// `progress` (status text, fraction, step) before it runs; the fractions are
// not monotonic (0.42 for the stems comes before 0.3 for the chords).
// Artifacts are reused while fresh: metro.json and chords.model.txt against the
// upload, bass-chords.model.txt against the bass stem, the stems and lyrics by
// their own rules; chords.txt and chart.mscx are made on every call. Files the
// engine writes appear whole or not at all, and a failing step leaves nothing
// of its own artifact that could later pass for fresh.
//
// Runs on the caller's thread and returns once the renderer has exited 0 and
// written the score. Takes no lock: callers serialise jobs on one song folder
// (engine::SongFolderLock). Throws tb::ValueError(SHEET_TYPE_ERROR) for a
// `sheet_type` outside engine::SHEET_TYPES before anything runs;
// tb::RuntimeError "Engine component is unavailable: engine/TBAuroraGridRenderer.py"
// (checked after the key and before any transcription); "El renderizador terminó
// sin escribir la partitura" when the renderer exits 0 without writing the
// score; and every step's error unchanged (an exception from `progress` too).
fs::path render_chart(const Context& ctx, const fs::path& audio, const std::string& title,
                      std::optional<std::int64_t> max_pages = std::nullopt,
                      const engine::ProgressCallback& progress = {}, const std::string& sheet_type = "lead",
                      bool bass_chords = true);

}  // namespace tb::pipeline
