// The engine's POST routes, by whole request target.
#include "detail/http.h"
#include "tb/engine_http.h"
#include "tb/files.h"
#include "tb/pipeline.h"
#include "tb/song_folder_lock.h"
#include "tb/structure.h"

namespace tb::engine {
namespace {

namespace fs = std::filesystem;

JsonAnswer error_answer(int status, const std::string& message) {
  Json body = Json::object();
  body["error"] = message;
  return {status, body};
}

// Levels mapping key -> the name the structure route answers it under.
constexpr std::array<std::pair<const char*, const char*>, 5> STRUCTURE_LEVEL_NAMES = {{
    {"mix", "energy"}, {"vocals", "voice"}, {"drums", "drums"}, {"bass", "bass"}, {"other", "other"}}};

std::string field(const MultipartForm& form, const std::string& name) {
  const auto it = form.fields.find(name);
  return it == form.fields.end() ? std::string() : it->second;
}

constexpr const char* NO_AUDIO_ES = "No se recibi\u00f3 el archivo de audio";
constexpr const char* NO_AUDIO_EN = "No audio file was received";

// One job on one uploaded song, run on the request's thread while the client
// polls /api/status on other connections.
struct SongJob {
  JobStatus first;       // written as soon as the job id is known
  const char* no_audio;  // the failure for a form without an "audio" part
  // The answer's body from the form, the audio part and the stored upload; throws to fail the job.
  std::function<Json(const MultipartForm&, const std::string& job_id, const UploadedFile&, const fs::path& upload)> work;
};

// What a client is told when an upload cannot be kept: the system's reason,
// never the server's folders.
std::string storage_failure(const files::FileError& e) { return "The upload could not be stored: " + e.reason(); }

// The request's form, its file parts written to the inputs folder as they arrive.
MultipartForm read_form(const PostRequest& request) {
  return parse_multipart(request.content_type, request.content_length, request.body,
                         {.chunked = request.chunked, .spool = inputs_folder(request.config.work)});
}

JsonAnswer run_song_job(const PostRequest& request, const SongJob& job) {
  MultipartForm form;
  try {
    form = read_form(request);
  } catch (const files::FileError& e) {
    return error_answer(500, storage_failure(e));
  } catch (const Error& e) {
    return error_answer(400, e.what());  // no job id to record it under
  }
  const std::string job_id = clean_job_id(field(form, "job_id"));
  const JobStatusStore::Running running = request.jobs.running(job_id);
  request.jobs.set_job_status(job_id, job.first.status, job.first.progress, job.first.step);
  // Every failure from here on is the job's: its record says so.
  const auto failed = [&](int status, const std::string& message) {
    request.jobs.set_job_status(job_id, "Error: " + message, 1.0, 5);
    return error_answer(status, message);
  };

  const auto audio = form.files.find("audio");
  if (audio == form.files.end()) return failed(400, job.no_audio);
  const UploadedFile& file = audio->second;
  const Config& config = request.config;
  // The song's upload, output folder and section analysis files (named after
  // the file name without its suffix, which also names the folder) are this
  // job's alone until it ends.
  const SongFolderLock song(song_folder(config.work, file.filename, config.portable));
  fs::path upload;
  try {
    upload = store_upload(config.work, file);
  } catch (const files::FileError& e) {
    return failed(400, storage_failure(e));
  }
  try {
    return {200, job.work(form, job_id, file, upload)};
  } catch (const std::exception& e) {
    return failed(500, client_message(e, request.target));
  }
}

// POST /api/render: the chart of the song.
JsonAnswer render_route(const PostRequest& request) {
  return run_song_job(request, {{"Audio listo para analizar", 0.16, 2}, NO_AUDIO_ES,
                                [&request](const MultipartForm& form, const std::string& job_id,
                                           const UploadedFile& file, const fs::path& upload) {
    const std::string title =
        clean_title(field(form, "title").empty() ? file_stem(file.filename) : field(form, "title"));
    const std::optional<std::int64_t> max_pages =
        field(form, "max_pages") == "1" ? std::optional<std::int64_t>(1) : std::nullopt;
    const std::string sheet_type = field(form, "sheet_type").empty() ? "lead" : field(form, "sheet_type");
    JobStatusStore& jobs = request.jobs;
    const fs::path chart = pipeline::render_chart(
        pipeline::make_context(request.config), upload, title, max_pages,
        [&jobs, &job_id](const std::string& status, double progress, std::int64_t step) {
          jobs.set_job_status(job_id, status, progress, step);
        },
        sheet_type, wants_bass_chords(form.fields));
    Json body = Json::object();
    body["mscx"] = "/outputs/" + chart.lexically_relative(request.config.work / "outputs").generic_string();
    return body;
  }});
}

// POST /api/stems: the served paths of the song's four stems.
JsonAnswer stems_route(const PostRequest& request) {
  return run_song_job(request, {{"Audio listo para separar", 0.16, 2}, NO_AUDIO_ES,
                                [&request](const MultipartForm&, const std::string& job_id, const UploadedFile& file,
                                           const fs::path& upload) {
    const Config& config = request.config;
    const fs::path out = song_folder(config.work, file.filename, config.portable);
    fs::create_directories(out);
    Json stems = Json::object();
    for (const auto& [name, served] : pipeline::separate_all_stems(pipeline::make_context(config), upload, out, job_id, request.jobs))
      stems[name] = served;
    Json body = Json::object();
    body["stems"] = stems;
    return body;
  }});
}

// POST /api/sections: the song's titled sections.
JsonAnswer sections_route(const PostRequest& request) {
  return run_song_job(
      request,
      {{"Audio ready to analyze", 0.08, 2}, NO_AUDIO_EN,
       [&request](const MultipartForm&, const std::string& job_id, const UploadedFile&, const fs::path& upload) {
         Json body = Json::object();
         body["sections"] = pipeline::analyze_sections(pipeline::make_context(request.config), upload, job_id, request.jobs);
         return body;
       }});
}

// A form field holding JSON, or `fallback` when it is absent or empty.
Json json_field(const MultipartForm& form, const std::string& name, std::string_view fallback) {
  const std::string text = field(form, name);
  return parse_json(text.empty() ? fallback : text);
}

// POST /api/structure: chart patterns and structure suggestions for the
// chart's measures, with the levels of the song's audio when it comes along
// (or the levels answered before). No job id, no job status.
JsonAnswer structure_route(const PostRequest& request) {
  MultipartForm form;
  try {
    form = read_form(request);
  } catch (const files::FileError& e) {
    return error_answer(500, storage_failure(e));
  } catch (const Error& e) {
    return error_answer(400, e.what());
  }
  try {
    const Json measures = json_field(form, "measures", "[]");
    const Json answers = json_field(form, "answers", "{}");
    Json levels = Json::object();
    if (const auto audio = form.files.find("audio"); audio != form.files.end()) {
      const Config& config = request.config;
      const SongFolderLock song(song_folder(config.work, audio->second.filename, config.portable));
      levels = pipeline::structure_levels(pipeline::make_context(config), audio->second, measures);
    } else {
      const Json raw = json_field(form, "levels", "{}");
      if (!raw.is_object()) throw ValueError("levels must be a JSON object");
      for (const auto& [key, answered] : STRUCTURE_LEVEL_NAMES) levels[key] = raw.value(answered, Json());
    }
    Json result = structure::analyze(measures, levels["mix"], levels["vocals"], answers, levels);
    Json answered = Json::object();
    for (const auto& [key, name] : STRUCTURE_LEVEL_NAMES) answered[name] = levels[key];
    result["levels"] = answered;  // replaced where it stands, or added last
    return {200, result};
  } catch (const std::exception& e) {
    return error_answer(500, client_message(e, request.target));
  }
}

}  // namespace

PostRoutes engine_post_routes() {
  PostRoutes routes;
  routes["/api/render"] = render_route;
  routes["/api/stems"] = stems_route;
  routes["/api/sections"] = sections_route;
  routes["/api/structure"] = structure_route;
  return routes;
}

}  // namespace tb::engine
