#pragma once
// What the two kit tools share: loading kit frameworks from a kit folder by
// their install names, and obtaining the beat grid of an audio file through the
// kit's exported classes, bound by name (kit/runtime/cwrt.h). Nothing of the
// kit is linked.
//
// Absence is never an error here: a class, operation or result the loaded kit
// does not provide yields an empty handle, an empty list or 0.0, and the
// callers carry on with those.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kit/runtime/cwrt.h"

namespace kit_loader {

// Install names in each tool's load order; a framework is loaded only after
// every one before it.
inline constexpr std::array<const char*, 3> CHORD_TOOL_FRAMEWORKS = {"CWHarmony", "CWMachineLearning",
                                                                     "CWMusicAnalysis"};
inline constexpr std::array<const char*, 8> BEAT_GRID_TOOL_FRAMEWORKS = {
    "CWUtilities", "CWCore", "CWHarmony", "CWMachineLearning", "CWDSPPlugInPublic", "CWFiles", "CWDSP",
    "CWMusicAnalysis"};

// "<kit>/Frameworks/<name>.framework/Versions/A/<name>", the kit folder used
// exactly as given.
std::string framework_path(const std::string& kit, const std::string& name);

// Opens one framework with RTLD_NOW | RTLD_GLOBAL, so its classes are visible to
// every later lookup. On failure writes "dlopen <path> failed: <loader text>\n"
// to standard error and returns false. Nothing is retried or unloaded.
bool loadFW(const std::string& kit, const std::string& name);

// loadFW for each name in order; stops at the first failure and returns false.
bool load_frameworks(const std::string& kit, std::span<const char* const> names);

// The absolute path a file URL made from a command-line path names: relative
// paths are taken against the working folder; nothing is resolved.
std::string file_url_path(const char* argument);

// The beat grid read from a result.
struct BeatGrid {
  std::vector<double> beat_positions;      // seconds, in the result's order
  std::vector<double> downbeat_positions;  // seconds, as the result gives them
  double first_tempo = 0.0;                // beats per minute; 0.0 for fewer than two beats
};

// The result stored in the audio file ("resultFromChunkInAudioFileAtURL:" of
// "CWMetroResult"); empty when the file holds none, the class is absent or it
// does not answer that operation.
cwrt::Object stored_result(const std::string& audio_path);

// A fresh analysis of the whole file, run to its end on the calling thread:
// "defaultFileAnalysisParamsForLength:" with the file's length in seconds (NaN
// when the audio layer cannot tell it), a session made with those parameters,
// no callbacks and `analysis_type`, "analyzeSynchronous", then its "result".
// Empty when "CWMetroAnalysis" is absent or gives no result.
cwrt::Object analysed_result(const std::string& audio_path, std::int32_t analysis_type);

// The chord tool's acquisition: the stored result, else an analysis of type 2.
cwrt::Object metroResultForURL(const std::string& audio_path);

// Reads "beatPositions", "downbeatPositions" and "firstTempo", in that order
// (reading the first tempo may fill the result's tempo list from its beats).
BeatGrid read_beat_grid(const cwrt::Object& result);

}  // namespace kit_loader
