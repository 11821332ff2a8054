// Vocal transcription: the speech model's choice, the model-hub cache probe and
// the transcriber component run as a child.
#include <algorithm>
#include <system_error>

#include "detail/step_helpers.h"
#include "tb/files.h"
#include "tb/pipeline.h"

namespace tb::pipeline {
namespace {

std::optional<std::string> non_empty(const Context& ctx, const char* name) {
  auto value = process::get(ctx.env, name);
  if (value && value->empty()) value.reset();
  return value;
}

// The model hub's cache folder, or nothing when none can be named.
std::optional<fs::path> hub_cache(const Context& ctx) {
  if (auto cache = non_empty(ctx, "HF_HUB_CACHE")) return fs::path(*cache);
  if (auto home = non_empty(ctx, "HF_HOME")) return fs::path(*home) / "hub";
  if (auto xdg = non_empty(ctx, "XDG_CACHE_HOME")) return fs::path(*xdg) / "huggingface" / "hub";
  if (auto home = non_empty(ctx, "HOME")) return fs::path(*home) / ".cache" / "huggingface" / "hub";
  return std::nullopt;
}

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A model-hub repository name: "name" or "owner/name", each of letters, digits,
// "_", "-" and ".", starting and ending with a letter, digit or "_", without
// "--" or "..", at most 96 characters. Anything else cannot be in the cache and
// must not be joined to its path.
bool repository_name(std::string_view id) {
  if (id.empty() || id.size() > 96 || id.find("--") != std::string_view::npos ||
      id.find("..") != std::string_view::npos || id.ends_with(".git"))
    return false;
  const std::size_t slash = id.find('/');
  const auto part_ok = [](std::string_view part) {
    return !part.empty() && word_char(part.front()) && word_char(part.back()) &&
           std::all_of(part.begin(), part.end(), [](char c) { return word_char(c) || c == '-' || c == '.'; });
  };
  if (slash == std::string_view::npos) return part_ok(id);
  return part_ok(id.substr(0, slash)) && part_ok(id.substr(slash + 1));
}

// Whether the cache holds "config.json" of the repository's main revision.
bool cached_in_hub(const fs::path& cache, const std::string& id) {
  std::string folder = "models--" + id;
  for (std::size_t at = folder.find('/'); at != std::string::npos; at = folder.find('/', at + 2))
    folder.replace(at, 1, "--");
  const fs::path repo = cache / folder;
  std::string revision = "main";
  if (fs::is_regular_file(repo / "refs" / "main")) revision = tb::files::read_file(repo / "refs" / "main");
  const fs::path snapshots = repo / "snapshots";
  if (!fs::is_directory(snapshots)) return false;
  // The revision is only ever compared with the snapshot names, never joined blind.
  for (const auto& entry : fs::directory_iterator(snapshots)) {
    if (entry.path().filename() == revision) return fs::is_regular_file(entry.path() / "config.json");
  }
  return false;
}

}  // namespace

std::string whisper_model(const Context& ctx) {
  if (auto chosen = non_empty(ctx, "TABULETTE_WHISPER_MODEL")) return *chosen;
  const fs::path local = ctx.models / (ctx.portable ? "whisper-ct2" : "whisper");
  if (fs::is_directory(local)) return local.string();
  return ctx.portable ? "large-v3" : "mlx-community/whisper-large-v3-mlx";
}

bool whisper_cached(const Context& ctx, const std::string& model) {
  try {
    std::error_code missing;
    if (!model.empty() && fs::exists(model, missing)) return true;
    const auto cache = hub_cache(ctx);
    if (!cache || !repository_name(model)) return true;  // no lookup possible
    return cached_in_hub(*cache, model);
  } catch (const std::exception&) {
    return true;  // only the download report depends on the answer
  }
}

fs::path transcribe_vocals(const Context& ctx, const fs::path& vocals, const fs::path& out_json,
                           const engine::ProgressCallback& notify) {
  const fs::path transcriber = python_component(ctx.app, TRANSCRIBER_COMPONENT);
  if (is_fresh(out_json, {vocals, transcriber})) return out_json;
  const std::string model = whisper_model(ctx);
  const auto report = [&](const char* text, double fraction) {
    if (notify) notify(text, fraction, 3);
  };
  if (!whisper_cached(ctx, model)) report("Descargando modelo de voz (solo la primera vez)", 0.64);
  report("Transcribiendo la letra", 0.66);
  try {
    run(ctx, {ctx.interpreter, transcriber.string(), "--audio", vocals.string(), "--out", out_json.string(),
              "--model", model});
  } catch (...) {
    // Whatever is there now is stale or half written by the failed run.
    std::error_code ignored;
    fs::remove(out_json, ignored);
    throw;
  }
  return out_json;
}

}  // namespace tb::pipeline
