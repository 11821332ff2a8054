#include "chord_tool.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <semaphore>

#include "kit_loader.h"

namespace chord_tool {
namespace {

// What the completion hands back to the main thread. Made once and never freed:
// after a time-out the recogniser may still write to it.
struct Answer {
  std::binary_semaphore arrived{0};
  cwrt_value results = cwrt_none();
  cwrt_value error = cwrt_none();
};

void IgnoreProgress(void*, const cwrt_value*, size_t) {}

void Complete(void* context, const cwrt_value* args, size_t) {
  auto* answer = static_cast<Answer*>(context);
  answer->results = cwrt_value_copy(&args[0]);
  answer->error = cwrt_value_copy(&args[1]);
  answer->arrived.release();
}

// Points the shared model loader at the kit's model bundle, when both the bundle
// and the loader's `bundle` variable exist.
void SetModelBundle(const std::string& kit) {
  const cwrt::Class loader_class = cwrt::Class::named("CWMachineLearning.MLModelLoader");
  const cwrt::Object loader = loader_class.send("shared", "@").as_object();
  const std::filesystem::path bundle = std::filesystem::path(kit) / "Models/CWMachineLearningResources.bundle";
  std::error_code ec;
  if (!loader || !std::filesystem::exists(bundle, ec)) return;
  if (!cwrt_find_ivar(loader_class.get(), "bundle")) return;
  const cwrt::Value url = cwrt::Value::url(kit_loader::file_url_path(bundle.c_str()));
  cwrt_ivar_set(loader.get(), "bundle", "u", &url.raw());
}

// Once the recogniser has been started, the loaded frameworks own threads that
// may still run their code (after a time-out, the recogniser itself): the
// process ends without the static destructors and exit handlers of that code.
[[noreturn]] void End(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

std::string stamp(double seconds) {
  if (!std::isfinite(seconds) || std::fabs(seconds) / 60.0 >= 9.0e18) seconds = 0.0;
  const long minutes = static_cast<long>(seconds / 60.0);
  char text[64];
  std::snprintf(text, sizeof text, "%02ld:%05.2f", minutes, seconds - 60.0 * static_cast<double>(minutes));
  return text;
}

int run(int argc, char** argv, std::chrono::nanoseconds wait) {
  if (argc < 3) {
    std::fputs("usage: kadro_chords_exact KadroChordKit audio-file\n", stderr);
    return 2;
  }
  const std::string kit = argv[1];
  const std::string audio = kit_loader::file_url_path(argv[2]);
  if (!kit_loader::load_frameworks(kit, kit_loader::CHORD_TOOL_FRAMEWORKS)) return 1;

  SetModelBundle(kit);

  const cwrt::Object result = kit_loader::metroResultForURL(audio);
  const kit_loader::BeatGrid grid = kit_loader::read_beat_grid(result);
  // The source is decided after the grid has been read, by asking again.
  const char* source = kit_loader::stored_result(audio) ? "chunk" : "analysis";
  std::fprintf(stderr, "metro beats=%lu downbeats=%lu tempo=%.3f source=%s\n",
               static_cast<unsigned long>(grid.beat_positions.size()),
               static_cast<unsigned long>(grid.downbeat_positions.size()), grid.first_tempo, source);

  const cwrt::Object recogniser =
      cwrt::Class::named("CWMachineLearning.HarmonicAnalyzerFactory").send("shared", "@").as_object();
  auto* answer = new Answer;
  const cwrt::Value progress(cwrt_block_value(IgnoreProgress, nullptr, nullptr, nullptr, "vd"));
  const cwrt::Value completion(cwrt_block_value(Complete, answer, nullptr, nullptr, "vae"));
  recogniser.send("analyzeWithFile:beatPositions:downBeatPositions:progressHandler:completionHandler:", "vuaabb",
                  cwrt::Value::url(audio), cwrt::Value::numbers(grid.beat_positions),
                  cwrt::Value::numbers(grid.downbeat_positions), progress, completion);

  if (!answer->arrived.try_acquire_for(wait)) {
    std::fputs("timeout\n", stderr);
    End(1);
  }
  const cwrt::Value results(std::move(answer->results));
  const cwrt::Value error(std::move(answer->error));
  delete answer;
  if (error.kind() == CWRT_ERROR) std::fprintf(stderr, "error: %s\n", error.as_string().c_str());
  for (const cwrt::Object& item : results.as_objects()) {
    const std::string text = item.send("resultString", "s").as_string();
    std::printf("%s  %s\n", stamp(item.send("positionInSeconds", "d").as_double()).c_str(), text.c_str());
  }
  End(0);
}

}  // namespace chord_tool
