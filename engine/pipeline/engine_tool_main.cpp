// tb_engine_tool: runs one analysis step of the engine from the shell, with the
// engine's configuration taken from the environment as the engine takes it.
#include <iostream>
#include <string>
#include <type_traits>
#include <vector>

#include "tb/pipeline.h"
#include "tb/stem_separation.h"

namespace {

constexpr const char* USAGE =
    "usage: tb_engine_tool beats AUDIO METRO_JSON\n"
    "       tb_engine_tool chords AUDIO [--metro METRO_JSON]\n"
    "       tb_engine_tool key CHORDS_TXT\n"
    "       tb_engine_tool bpm METRO_JSON\n"
    "       tb_engine_tool convert SOURCE TARGET_WAV RATE CHANNELS\n"
    "       tb_engine_tool separate AUDIO OUTPUT_FOLDER [--model-repo FOLDER] [--overlap FRACTION]\n"
    "       tb_engine_tool stems AUDIO SONG_OUTPUT_FOLDER [--overlap FRACTION]\n";

// A path argument as the caller meant it: the steps run their children in the
// engine's work folder, where a relative path would name another file.
std::filesystem::path from_caller(const std::string& path) { return std::filesystem::absolute(path); }

// The whole of `text` as an int or a double; tb::ValueError naming `what` otherwise.
template <typename Number>
Number to_number(const std::string& text, const char* what) {
  std::size_t used = 0;
  Number value{};
  try {
    if constexpr (std::is_same_v<Number, int>) value = std::stoi(text, &used);
    else value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || text.empty())
    throw tb::ValueError(std::string(what) + (std::is_same_v<Number, int> ? " must be an integer" : " must be a number") +
                         ", got '" + text + "'");
  return value;
}

// "separate" (in process, OUTPUT_FOLDER/demucs/htdemucs; the model folder
// defaults to the engine's models folder's "demucs") and "stems" (the engine's
// step, the separator as a child program, reused while fresh).
int separate(const std::vector<std::string>& args) {
  std::optional<std::filesystem::path> repo;
  double overlap = 0.1;
  for (std::size_t i = 3; i < args.size(); i += 2) {
    const bool known = args[i] == "--overlap" || (args[i] == "--model-repo" && args[0] == "separate");
    if (i + 1 >= args.size() || !known) {
      std::cerr << USAGE;
      return 2;
    }
    if (args[i] == "--model-repo") repo = from_caller(args[i + 1]);
    else overlap = to_number<double>(args[i + 1], "--overlap");
  }
  const auto& config = tb::engine::engine_config();
  if (args[0] == "separate") tb::sound_utils::keep_segment_buffers();
  const auto stems =
      args[0] == "stems"
          ? tb::pipeline::separate_stems(tb::pipeline::make_context(config), from_caller(args[1]), from_caller(args[2]), overlap)
          : tb::sound_utils::separate_stems(from_caller(args[1]).string(), from_caller(args[2]),
                                            repo.value_or(config.models / "demucs"), overlap);
  for (const auto& [name, path] : stems) std::cout << name << "\t" << path.string() << "\n";
  return 0;
}

int run_command(const std::vector<std::string>& args) {
  namespace pl = tb::pipeline;
  const std::string& command = args[0];
  if (command == "key" && args.size() == 2) {
    std::cout << pl::infer_key(from_caller(args[1])) << "\n";
    return 0;
  }
  if (command == "bpm" && args.size() == 2) {
    std::cout << pl::infer_bpm(from_caller(args[1])) << "\n";
    return 0;
  }
  if (command == "beats" && args.size() == 3) {
    pl::rhythm_analyze(pl::make_context(tb::engine::engine_config()), from_caller(args[1]), from_caller(args[2]));
    return 0;
  }
  if (command == "chords" && (args.size() == 2 || (args.size() == 4 && args[2] == "--metro"))) {
    std::optional<std::filesystem::path> metro;
    if (args.size() == 4) metro = from_caller(args[3]);
    std::cout << pl::harmony_timeline(pl::make_context(tb::engine::engine_config()), from_caller(args[1]), metro);
    return 0;
  }
  if (command == "convert" && args.size() == 5) {
    const int rate = to_number<int>(args[3], "RATE");
    const int channels = to_number<int>(args[4], "CHANNELS");
    pl::convert_wav(pl::make_context(tb::engine::engine_config()), from_caller(args[1]), from_caller(args[2]), rate,
                    channels);
    return 0;
  }
  if ((command == "separate" || command == "stems") && args.size() >= 3) return separate(args);
  std::cerr << USAGE;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << USAGE;
    return 2;
  }
  try {
    return run_command(args);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
