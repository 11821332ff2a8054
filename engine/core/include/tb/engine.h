#pragma once
// The engine core, the base of the engine service TBServer: start-up
// configuration from the environment, the kit compatibility folder, the job
// status store, song and title names and the multipart form parser. Programs
// that need the engine's folders (workers, backends, the analysis steps) link
// this library and call `engine_config()`; tests call `load_config()` with an
// injected environment and platform.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tb/bass_aware_chords.h"
#include "tb/error.h"
#include "tb/text.h"

namespace tb::files {
class ReplacingFile;
class TemporaryFolder;
}

namespace tb::engine {

// The combiner's names, bound as the engine's own.
using bass_aware_chords::_events;
using bass_aware_chords::_root;
using bass_aware_chords::combine_chord_timelines;
using bass_aware_chords::NO_CHORD;

// ---------------------------------------------------------------------------
// Start-up and configuration

// A process environment: variable name to value. An absent key is an unset variable.
using Environment = std::map<std::string, std::string>;

// Host platform identifiers as the rest of the system spells them.
inline constexpr std::string_view PLATFORM_MACOS = "darwin";
inline constexpr std::string_view PLATFORM_LINUX = "linux";
inline constexpr std::string_view PLATFORM_WINDOWS = "win32";
// The platform this binary was built for ("darwin", "linux" or "win32").
std::string_view current_platform();

inline constexpr std::string_view RUNTIME_NATIVE = "native";
inline constexpr std::string_view RUNTIME_PORTABLE = "portable";
inline constexpr std::string_view RUNTIME_ERROR = "TABULETTE_RUNTIME must be portable, or native on macOS";

// Kit framework install name -> shipped framework folder name, in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> FRAMEWORK_COMPAT = {{
    {"CWFiles.framework", "TBFileServices.framework"},
    {"CWUtilities.framework", "TBFoundation.framework"},
    {"CWMusicAnalysis.framework", "TBAudioAnalysis.framework"},
    {"CWMachineLearning.framework", "TBModelRuntime.framework"},
    {"CWCore.framework", "TBCore.framework"},
    {"CWDSP.framework", "TBDSP.framework"},
    {"CWHarmony.framework", "TBHarmonyAnalysis.framework"},
    {"CWDSPPlugInPublic.framework", "TBDSPPluginPublic.framework"},
}};
// Kit compiled model name -> shipped model name, in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> MODEL_COMPAT = {{
    {"ChordModel.mlmodelc", "TBChordClassifier.mlmodelc"},
    {"ke77nsfms3_8024.mlmodelc", "TBBeatTracker.mlmodelc"},
}};

inline constexpr std::string_view COMPAT_FOLDER = ".TBRuntimeCompatibility";
inline constexpr std::string_view MODEL_BUNDLE = "TBModelRuntimeResources.bundle";

// Constants used by the routes and the analysis steps.
inline constexpr int STEP_TIMEOUT = 900;  // seconds per child program or service request
inline constexpr std::array<std::string_view, 4> DEMUCS_STEMS = {"vocals", "drums", "bass", "other"};
inline constexpr int FREE_PAGE_MAX_MEASURES = 32;
inline constexpr std::array<std::string_view, 3> SHEET_TYPES = {"lead", "vocal", "nashville"};

// Everything start-up fixes for the life of the process. Never changed afterwards.
struct Config {
  std::string platform;                 // host platform identifier, e.g. "linux", "darwin"
  std::filesystem::path app;            // folder of the engine binary, links resolved
  std::filesystem::path work;           // work folder: inputs/, outputs/, the compatibility folder
  bool release = false;                 // TB_RELEASE_ENGINE == "1"
  bool is_macos = false;                // platform == "darwin"
  std::string runtime;                  // "native" or "portable"
  bool portable = false;                // runtime == "portable"
  std::string auth_token;               // TB_AUTH_TOKEN, "" when unset; never log it
  std::filesystem::path models;         // models folder (models_root)
  std::filesystem::path runtime_root;   // compatibility folder (runtime_root)
  // The engine's process environment after the start-up exports: what child
  // programs inherit and where the analysis steps read their settings.
  Environment env;
  // `env` without TB_AUTH_TOKEN: hand this one to child programs, none needs the token.
  Environment child_env() const;
  // While serving: the engine's scratch folder (ScratchArea), where the steps
  // and their children make their temporary files (their TMPDIR). Empty
  // otherwise: the system's temporary area.
  std::filesystem::path scratch;
};

// The temporary files of a serving engine's steps, all in one folder of its own
// in the temporary area, tied to the process by a lock on a file in it that the
// system drops however the process ends: each start removes what engines that
// ended without cleaning up (killed, say) left behind. Not copyable.
class ScratchArea {
 public:
  // Removes the scratch folders of ended engines from `base`, then makes this
  // process's own, "tabulette-engine-" and 8 random characters. Throws
  // tb::files::FileError naming the folder when it cannot be made.
  explicit ScratchArea(const std::filesystem::path& base);
  ~ScratchArea();  // removes the folder with everything in it
  ScratchArea(const ScratchArea&) = delete;
  ScratchArea& operator=(const ScratchArea&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::unique_ptr<files::TemporaryFolder> folder_;
  std::filesystem::path path_;
  int lock_ = -1;
};
inline constexpr std::string_view SCRATCH_PREFIX = "tabulette-engine-";
// The temporary area of an environment: TMPDIR when set, else the system's.
std::filesystem::path temporary_area(const Environment& env);

// Input of the start-up sequence. `env` is read and written in place: it plays
// the process environment, so after a failed start-up it holds exactly what was
// exported before the failure.
struct StartupInput {
  Environment env;
  std::string platform{current_platform()};
  std::filesystem::path app;  // engine folder, already absolute and resolved
  std::filesystem::path cwd;  // working folder, absolute
};

// The start-up sequence: reads the environment, writes the exports into
// `input.env` in order and, on the native route, brings the compatibility folder
// up to date. Throws tb::RuntimeError(RUNTIME_ERROR) for a bad runtime value and
// std::filesystem::filesystem_error when the compatibility folder cannot be built.
Config load_config(StartupInput& input);

// The process-wide configuration: the first call runs `load_config` on the real
// environment, platform, engine folder (`engine_module_dir()`) and working folder and writes the exports
// into the process environment; later calls return the same object. A failed
// first call throws and a later call tries again. Thread-safe.
const Config& engine_config();

// Folder of the running binary with links resolved.
std::filesystem::path executable_dir();

// The folders searched, front first, for the engine module. A program that
// uses the engine from elsewhere (the analysis worker) puts its engine folder
// in front before the first `engine_config()`, which takes as the engine's
// folder (APP) the first listed folder holding the engine: an entry "TBServer"
// or "TBServer.<anything>". Thread-safe.
class ModuleSearchList {
 public:
  void push_front(std::filesystem::path folder);
  std::vector<std::filesystem::path> folders() const;
  // The first folder, as listed, that holds the engine; nothing when none does.
  std::optional<std::filesystem::path> engine_folder() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::filesystem::path> folders_;
};
// The process-wide list; empty unless a program fills it.
ModuleSearchList& module_search_list();

// Whether `folder` holds an entry (of any type) named "TBServer.<anything>".
bool holds_engine_module_file(const std::filesystem::path& folder);

// The engine's folder for `engine_config()`: the process-wide list's engine
// folder with links resolved, else the running binary's folder.
std::filesystem::path engine_module_dir();

// Models folder: TABULETTE_MODELS_DIR with a leading "~" expanded (HOME), made
// absolute against `cwd` and resolved (need not exist); `app`/models when unset or empty.
std::filesystem::path models_root(const Environment& env, const std::filesystem::path& app,
                                  const std::filesystem::path& cwd);

// Compatibility folder of `config` (work/.TBRuntimeCompatibility). On the native
// route it creates or repairs the kit names' links; on the portable route it only
// computes the path. Throws std::filesystem::filesystem_error.
std::filesystem::path runtime_root(const Config& config);

// Absolute form of `path` (against the current folder) with every symbolic link
// followed, dangling ones included, "." dropped and ".." applied after the links
// before it are resolved; missing components are kept as written. Throws
// std::filesystem::filesystem_error (ELOOP) for a link loop.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// Makes `dst` a symbolic link to `src` (written as given). A link whose resolved
// path already equals `src` is left untouched; anything else at `dst` (link, file,
// folder tree) is replaced. The new link is made under a temporary name and
// renamed over `dst`, so a concurrent start-up never sees a missing or half-made
// entry. Throws std::filesystem::filesystem_error.
void link_alias(const std::filesystem::path& src, const std::filesystem::path& dst);

// Engine program checks after start-up (token, model bundle, port).
struct ServeSettings {
  std::string host = "127.0.0.1";
  int port = 8765;
};
// Throws tb::RuntimeError with the user message for a missing token
// ("TB_AUTH_TOKEN is not set; ...") or a missing model bundle ("The models are not
// available at ..."), and tb::ValueError for a port that is not a decimal integer
// in 0..65535.
ServeSettings serve_settings(const Config& config);

// ---------------------------------------------------------------------------
// Job status store

struct JobStatus {
  std::string status;    // user-facing stage text; "Error: " + message for a failed job
  double progress = 0;   // 0.0 .. 1.0
  std::int64_t step = 0; // 1..5 by convention, stored unchanged
  friend bool operator==(const JobStatus&, const JobStatus&) = default;
};
// The record answered for a job id the store does not hold. Never stored.
JobStatus default_job_status();
// {"status": ..., "progress": ..., "step": ...} in this member order.
Json to_json(const JobStatus& record);

// Progress callback: status text, fraction 0..1, step number.
using ProgressCallback = std::function<void(const std::string& status, double progress, std::int64_t step)>;

// What a job that an earlier engine did not finish (it was killed, say) reads
// as after a restart, after "Error: ".
inline constexpr const char* UNFINISHED_JOB = "The engine stopped before this job finished. Start it again.";

// One map from job id to its latest record under one lock. Thread-safe.
class JobStatusStore {
 public:
  // A job under way: its mark file, locked (shared) while the job runs. The
  // system drops the lock however the process ends, so a mark found unlocked
  // belongs to a job that no engine finished. The last holder removes the
  // mark when it goes.
  class Running {
   public:
    Running() = default;
    explicit Running(int fd, std::filesystem::path mark) : fd_(fd), mark_(std::move(mark)) {}
    Running(Running&& other) noexcept : fd_(std::exchange(other.fd_, -1)), mark_(std::move(other.mark_)) {}
    Running& operator=(Running&&) = delete;
    ~Running();

   private:
    int fd_ = -1;
    std::filesystem::path mark_;
  };

  // Replaces the job's record. An empty id stores nothing. Progress is clamped to
  // 0..1; NaN becomes 1.0.
  void set_job_status(const std::string& job_id, const std::string& status, double progress, std::int64_t step);
  // The job's latest record, or nothing for an id never written.
  std::optional<JobStatus> get_job_status(const std::string& job_id) const;

  // Keeps a mark file per job under way in `folder` (made when missing) and
  // reads the marks no live engine holds as failed records ("Error: " +
  // UNFINISHED_JOB, 1.0, step 5). The marks stay until a job of the same id
  // finishes, so every later start reads them the same. Call once, before
  // serving. Throws tb::files::FileError naming the folder.
  void keep_marks(const std::filesystem::path& folder);
  // Marks `job_id` as under way until the returned object goes; no mark for an
  // empty id, or without keep_marks. A mark that cannot be made is logged, and
  // the job runs unmarked.
  Running running(const std::string& job_id) const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, JobStatus> jobs_;
  std::filesystem::path marks_;  // empty: no marks kept
};

// The process-wide store.
JobStatusStore& job_status_store();
void set_job_status(const std::string& job_id, const std::string& status, double progress, std::int64_t step);
std::optional<JobStatus> get_job_status(const std::string& job_id);

// ---------------------------------------------------------------------------
// Song and title names

// A file name without its last suffix: the text before the last ".", unless
// that dot begins or ends the name ("a.tar.gz" -> "a.tar"; ".hidden" and "song." stay whole).
std::string file_stem(std::string_view name);
// Lower-case file-system-safe slug of an upload's file name (never empty; "song"
// when nothing is left). `platform` decides the path separators ("win32": "/" and
// "\" and a drive prefix).
std::string safe_name(std::string_view name, std::string_view platform = current_platform());
// safe_name plus "_portable" on the portable route.
std::string output_slug(std::string_view name, bool portable, std::string_view platform = current_platform());
// A song's output folder: <work>/outputs/<output_slug(name, portable)>.
std::filesystem::path song_folder(const std::filesystem::path& work, std::string_view name, bool portable);
// The chart title without the test-run markers, trimmed of white space.
std::string clean_title(std::string_view title);
// A form's job id as the routes keep it: only the ASCII letters, digits and "-",
// then at most the first 64 of them.
std::string clean_job_id(std::string_view raw);

// ---------------------------------------------------------------------------
// Multipart forms

struct UploadedFile {
  std::string filename;  // base name of the part's filename parameter, checked by check_upload_name
  std::string content;   // the bytes, when the form was read into memory
  // The bytes in an unnamed temporary file beside <spool folder>/<filename>,
  // when the form was spooled to disk; store_upload puts it in place.
  std::shared_ptr<files::ReplacingFile> spooled{};
  std::uint64_t size = 0;  // bytes received, either way
  friend bool operator==(const UploadedFile&, const UploadedFile&) = default;
};
struct MultipartForm {
  std::map<std::string, std::string> fields;  // UTF-8 text, invalid bytes as U+FFFD
  std::map<std::string, UploadedFile> files;
};

// Hands the bytes of a request body to `sink` in order, a chunk at a time,
// until the body ends or `sink` answers false (the rest is then left unread).
using ByteSource = std::function<void(const std::function<bool(const char* data, std::size_t size)>& sink)>;

// Bounds of a form read from a request: every part's headers, and the text
// fields together, are held in memory; file parts are not (see FormOptions),
// but each holds a descriptor while the form is read.
inline constexpr std::size_t MAX_PART_HEADER_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_FORM_FIELD_BYTES = 16u << 20;
inline constexpr std::size_t MAX_FORM_FILE_PARTS = 32;
// The longest upload file name: the names the engine makes from it (its song
// folder with "_portable", the section analysis and mix files) stay within
// the file system's 255 bytes.
inline constexpr std::size_t MAX_UPLOAD_NAME_BYTES = 200;

struct FormOptions {
  // A chunked body: read to its end, whatever Content-Length says.
  bool chunked = false;
  // Where file parts go as they arrive: an unnamed temporary file in this
  // folder for each (memory stays bounded whatever their size); none: memory.
  std::optional<std::filesystem::path> spool{};
};

// Throws tb::ValueError in the system's own words when an upload's file name
// cannot name the files the engine makes from it: empty, ".", "..", holding a
// control character (NUL, line feed, ...), or longer than MAX_UPLOAD_NAME_BYTES.
void check_upload_name(std::string_view name);

// "--" + the boundary parameter of a Content-Type value (quotes stripped).
// Throws tb::ValueError("Missing multipart boundary").
std::string multipart_delimiter(std::string_view content_type);
// Content-Length header value as a byte count; 0 when absent. Throws
// tb::ValueError for anything but a non-negative decimal integer.
std::uint64_t content_length_value(std::optional<std::string_view> header);
// Splits a whole body at `delimiter` into fields and files (file contents in
// memory). Throws tb::ValueError for an unusable upload file name and for parts
// beyond the bounds above.
MultipartForm split_multipart(std::string_view body, std::string_view delimiter);
// The whole form of a request: headers checked first, then the body read as it
// arrives (Content-Length bytes, or what arrives before the stream ends; a
// chunked body to its end) and split. Memory grows with the text fields and
// part headers received, never with the announced length, nor with file parts
// when they are spooled. Throws tb::ValueError as split_multipart does and
// tb::files::FileError when a spooled part cannot be written.
MultipartForm parse_multipart(std::optional<std::string_view> content_type,
                              std::optional<std::string_view> content_length, const ByteSource& source,
                              const FormOptions& options = {});
// True unless the field "bass_chords" is exactly "0".
bool wants_bass_chords(const std::map<std::string, std::string>& fields);

// <work>/inputs, made when it is missing (the work folder must exist). Throws
// tb::files::FileError naming it.
std::filesystem::path inputs_folder(const std::filesystem::path& work);

// Stores an upload as <work>/inputs/<file name> and returns that path. Makes the
// "inputs" folder when it is missing (the work folder must exist). The file is
// written through a temporary file and a rename (a spooled upload's own), and
// only when it is absent or its bytes differ: an identical upload keeps its time
// stamp, so what was made from it stays fresh. Throws tb::files::FileError
// naming the path.
std::filesystem::path store_upload(const std::filesystem::path& work, const UploadedFile& file);

}  // namespace tb::engine
