/*
 * Opens a kit's frameworks in the process and then reaches their classes by name to get a beat
 * grid for an audio file. The frameworks must be loaded first, since a class looked up before that
 * yields an empty handle. A result comes either from the audio file itself or from a blocking
 * analysis, and both kinds are read into a BeatGrid in the same way. No state is kept here between
 * calls except the frameworks the process has loaded.
 */
#include "kit_loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>

#include "kit/platform/audio_decode.h"

namespace kit_loader {

std::string framework_path(const std::string& kit, const std::string& name) {
  return kit + "/Frameworks/" + name + ".framework/Versions/A/" + name;
}

bool loadFW(const std::string& kit, const std::string& name) {
  const std::string path = framework_path(kit, name);
  // The handle is dropped on purpose of lasting use: without a dlclose the framework stays loaded
  // until the process ends.
  if (dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL)) return true;
  // dlerror clears its message when read, so it is called once and the pointer kept for both the
  // test and the print.
  const char* reason = dlerror();
  std::fprintf(stderr, "dlopen %s failed: %s\n", path.c_str(), reason ? reason : "unknown error");
  return false;
}

bool load_frameworks(const std::string& kit, std::span<const char* const> names) {
  for (const char* name : names) {
    if (!loadFW(kit, name)) return false;
  }
  return true;
}

std::string file_url_path(const char* argument) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(argument, ec);
  // If the working folder cannot be determined, the argument is passed on unchanged.
  return ec ? std::string(argument) : absolute.string();
}

cwrt::Object stored_result(const std::string& audio_path) {
  // An absent selector answers none through the binding, so a result class that
  // lacks it counts as "nothing stored" instead of failing the request.
  return cwrt::Class::named("CWMetroResult")
      .send("resultFromChunkInAudioFileAtURL:", "@u", cwrt::Value::url(audio_path))
      .as_object();
}

cwrt::Object analysed_result(const std::string& audio_path, std::int32_t analysis_type) {
  const cwrt::Class analysis = cwrt::Class::named("CWMetroAnalysis");
  // Returns before the audio file is opened for its length when there is no class to analyse it.
  if (!analysis) return {};
  const double length = kit::audio::duration_seconds(audio_path);
  const cwrt::Value params =
      analysis.send("defaultFileAnalysisParamsForLength:", "md", cwrt::Value::number(length));
  const cwrt::Object session =
      analysis
          .send("initWithURL:analysisParameters:progressBlock:completionBlock:analysisType:", "@umbbq",
                cwrt::Value::url(audio_path), params, cwrt::Value::none(), cwrt::Value::none(),
                cwrt::Value::integer(analysis_type))
          .as_object();
  // The result is asked for only after this call has returned, when the analysis has ended.
  session.send("analyzeSynchronous", "v");
  return session.send("result", "@").as_object();
}

cwrt::Object metroResultForURL(const std::string& audio_path) {
  if (cwrt::Object stored = stored_result(audio_path)) return stored;
  return analysed_result(audio_path, 2);
}

BeatGrid read_beat_grid(const cwrt::Object& result) {
  BeatGrid grid;
  grid.beat_positions = result.send("beatPositions", "a").as_numbers();
  grid.downbeat_positions = result.send("downbeatPositions", "a").as_numbers();
  grid.first_tempo = result.send("firstTempo", "d").as_double();
  return grid;
}

}  // namespace kit_loader
