// The engine's POST routes, by whole request target.
#include "tb/engine_http.h"
#include "tb/pipeline.h"
#include "tb/song_folder_lock.h"

namespace tb::engine {
namespace {

namespace fs = std::filesystem;

JsonAnswer error_answer(int status, const std::string& message) {
  Json body = Json::object();
  body["error"] = message;
  return {status, body};
}

std::string field(const MultipartForm& form, const std::string& name) {
  const auto it = form.fields.find(name);
  return it == form.fields.end() ? std::string() : it->second;
}

// POST /api/render: stores the upload, then runs the whole chart job on this
// request's thread while the client polls /api/status on other connections.
JsonAnswer render_route(const PostRequest& request) {
  MultipartForm form;
  try {
    form = parse_multipart(request.content_type, request.content_length, request.body);
  } catch (const Error& e) {
    return error_answer(400, e.what());  // no job id to record it under
  }
  const std::string job_id = clean_job_id(field(form, "job_id"));
  request.jobs.set_job_status(job_id, "Audio listo para analizar", 0.16, 2);
  // Every failure from here on is the job's: its record says so.
  const auto failed = [&](int status, const std::string& message) {
    request.jobs.set_job_status(job_id, "Error: " + message, 1.0, 5);
    return error_answer(status, message);
  };

  const auto audio = form.files.find("audio");
  if (audio == form.files.end()) return failed(400, "No se recibi\u00f3 el archivo de audio");
  const UploadedFile& file = audio->second;
  const std::string title = clean_title(
      field(form, "title").empty() ? file_stem(file.filename) : field(form, "title"));
  const std::optional<std::int64_t> max_pages =
      field(form, "max_pages") == "1" ? std::optional<std::int64_t>(1) : std::nullopt;
  const std::string sheet_type = field(form, "sheet_type").empty() ? "lead" : field(form, "sheet_type");
  const bool bass_chords = wants_bass_chords(form.fields);

  const Config& config = request.config;
  // The song's upload and output folder are this job's alone until it ends.
  const SongFolderLock song(song_folder(config.work, file.filename, config.portable));
  fs::path upload;
  try {
    upload = store_upload(config.work, file);
  } catch (const Error& e) {
    return failed(400, e.what());
  }

  try {
    JobStatusStore& jobs = request.jobs;
    const fs::path chart = pipeline::render_chart(
        pipeline::make_context(config), upload, title, max_pages,
        [&jobs, &job_id](const std::string& status, double progress, std::int64_t step) {
          jobs.set_job_status(job_id, status, progress, step);
        },
        sheet_type, bass_chords);
    Json body = Json::object();
    body["mscx"] = "/outputs/" + chart.lexically_relative(config.work / "outputs").generic_string();
    return {200, body};
  } catch (const std::exception& e) {
    return failed(500, e.what());
  }
}

}  // namespace

PostRoutes engine_post_routes() {
  PostRoutes routes;
  routes["/api/render"] = render_route;
  // Register "/api/stems", "/api/sections" and "/api/structure" here as they
  // are built; until then a POST to them answers 404.
  return routes;
}

}  // namespace tb::engine
