// The engine's stem separation step: the separator as a child program, its
// reuse rule and the stems route's wrapper with its progress ticker.
#include <dlfcn.h>

#include <charconv>

#include "detail/step_helpers.h"
#include "tb/files.h"
#include "tb/pipeline.h"
#include "tb/utf8.h"

namespace tb::pipeline {
namespace {

// Asks the CUDA driver, when one is installed, whether it sees a device.
bool cuda_available() {
  static const bool available = [] {
    void* driver = ::dlopen("libcuda.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (!driver) return false;
    using Init = int (*)(unsigned);
    using Count = int (*)(int*);
    const auto init = reinterpret_cast<Init>(::dlsym(driver, "cuInit"));
    const auto count = reinterpret_cast<Count>(::dlsym(driver, "cuDeviceGetCount"));
    int devices = 0;
    const bool found = init && count && init(0) == 0 && count(&devices) == 0 && devices > 0;
    ::dlclose(driver);
    return found;
  }();
  return available;
}

bool metal_available() {
#if defined(__APPLE__) && defined(__aarch64__)
  return true;  // every Apple silicon Mac has the Metal backend
#else
  return false;
#endif
}

std::optional<std::string> non_empty(const Context& ctx, const char* name) {
  auto value = process::get(ctx.env, name);
  if (value && value->empty()) value.reset();
  return value;
}

// The overlap stored by the last complete run, or nothing when the marker
// does not read as a number (including bytes that are not UTF-8).
std::optional<double> stored_overlap(const fs::path& marker) {
  const std::string text = tb::files::read_file(marker);
  if (tb::find_invalid_utf8(text)) return std::nullopt;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t first = 0, last = text.size();
  while (first < last && blank(text[first])) ++first;
  while (last > first && blank(text[last - 1])) --last;
  if (first < last && text[first] == '+') ++first;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data() + first, text.data() + last, value);
  if (error != std::errc() || end != text.data() + last || first == last) return std::nullopt;
  return value;
}

}  // namespace

std::string demucs_device(const Context& ctx) {
  if (auto device = non_empty(ctx, "TABULETTE_DEVICE")) return *device;
  if (auto device = non_empty(ctx, "TABULETTE_DEMUCS_DEVICE")) return *device;
  if (cuda_available()) return "cuda";
  if (metal_available()) return "mps";
  return "cpu";
}

StemMap separate_stems(const Context& ctx, const fs::path& audio, const fs::path& output, double overlap) {
  const fs::path model = ctx.models / "demucs";
  if (!fs::exists(model / "htdemucs.yaml")) throw tb::RuntimeError("Bundled Demucs htdemucs model is unavailable");

  const fs::path input = output / "demucs-input.wav";
  const fs::path root = output / "demucs";
  const fs::path marker = root / "overlap.txt";
  StemMap stems;
  for (const auto name : engine::DEMUCS_STEMS)
    stems.emplace_back(std::string(name), root / "htdemucs" / (std::string(name) + ".wav"));

  const bool fresh = std::all_of(stems.begin(), stems.end(), [&](const auto& stem) { return is_fresh(stem.second, {audio}); });
  if (fresh && fs::exists(marker)) {
    const auto stored = stored_overlap(marker);
    if (stored && *stored >= overlap) return stems;
  }

  std::error_code ignored;
  fs::remove_all(root, ignored);
  convert_wav(ctx, audio, input, 44100, 2);

  process::Params params;
  params.env = ctx.env;
  (*params.env)["TORCH_FORCE_NO_WEIGHTS_ONLY_LOAD"] = "1";
  params.cwd = ctx.work;
  std::string program = ctx.interpreter;
  if (!ctx.portable)
    if (auto chosen = process::get(ctx.env, "TABULETTE_DEMUCS_PYTHON"); chosen && !chosen->empty()) program = *chosen;
  // The engine's own interpreter finds the engine's separator entry (the
  // package demucs of its components folder) first; an interpreter chosen for
  // the separator keeps its own search path.
  if (program == ctx.interpreter) {
    const std::string components = fs::absolute(ctx.app / "engine").string();
    const auto path = process::get(ctx.env, "PYTHONPATH");
    (*params.env)["PYTHONPATH"] = path && !path->empty() ? components + ":" + *path : components;
  }
  const std::string overlap_text = float_repr(overlap);
  // The child runs in the work folder: relative paths would land elsewhere.
  params.argv = {program,
                 "-m", "demucs",
                 "-n", "htdemucs",
                 "--repo", fs::absolute(model).string(),
                 "-d", demucs_device(ctx),
                 "--shifts", "0",
                 "--overlap", overlap_text,
                 "--segment", "7",
                 "-j", "1",
                 "--filename", "{stem}.{ext}",
                 "-o", fs::absolute(root).string(),
                 fs::absolute(input).string()};
  run_step(ctx, std::move(params), "demucs");

  fs::remove(input, ignored);
  for (const auto& [name, path] : stems)
    if (!fs::exists(path)) throw tb::RuntimeError("Demucs did not produce the " + name + " stem");
  tb::files::write_file_atomically(marker, overlap_text);
  return stems;
}

ServedStems separate_all_stems(const Context& ctx, const fs::path& audio, const fs::path& out,
                               const std::string& job_id, engine::JobStatusStore& store) {
  store.set_job_status(job_id, STEMS_TICKER.text, STEMS_TICKER.base, TICKER_STEP);
  const double estimated = estimate_seconds(STEMS_TICKER, audio);
  StemMap stems;
  {
    ProgressTicker ticker(STEMS_TICKER, estimated, [&](const std::string& text, double progress, std::int64_t step) {
      store.set_job_status(job_id, text, progress, step);
    });
    stems = separate_stems(ctx, audio, out);
    // Leaving the block, by a return or an error, stops and joins the ticker.
  }
  store.set_job_status(job_id, "Pistas listas", 0.96, 5);
  ServedStems served;
  const std::string song = out.filename().string();
  for (const auto& [name, path] : stems)
    served.emplace_back(name, "/outputs/" + song + "/" + path.lexically_relative(out).generic_string());
  return served;
}

}  // namespace tb::pipeline
