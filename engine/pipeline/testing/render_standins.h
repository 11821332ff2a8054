#pragma once
// Stand-ins for the outside programs of the render road, for tests: an engine
// folder whose components are shell scripts, a converter on PATH and an
// interpreter that runs them (and hands a real Python script to python3).
//
// Every stand-in appends one line to the log ("rhythm", "chords mix",
// "chords bass", "separator", "transcriber <model>", "renderer"). Setting
// STANDIN_FAIL to one of "rhythm", "chords", "separator", "transcriber" or
// "renderer" in the children's environment makes that stand-in write part of
// its output and exit 1; STANDIN_NO_SCORE makes the renderer exit 0 without
// writing; STANDIN_SLEEP delays the separator by that many seconds.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tb/process.h"
#include "test_files.h"

namespace tb::pipeline::test_files {

// Chord events of the mix and of the bass stem; combined they give
// F, Dm7, Bb/D, C/E, F (key F).
inline constexpr const char* MIX_EVENTS =
    R"({"events": [{"t": 0.5, "chord": "F"}, {"t": 2.5, "chord": "Dm7"}, {"t": 4.5, "chord": "Bb"}, )"
    R"({"t": 6.5, "chord": "C"}, {"t": 8.5, "chord": "F"}]})";
inline constexpr const char* BASS_EVENTS =
    R"({"events": [{"t": 0.5, "chord": "F"}, {"t": 2.5, "chord": "D"}, {"t": 4.5, "chord": "D"}, )"
    R"({"t": 6.5, "chord": "E"}, {"t": 8.5, "chord": "F"}]})";

class RenderStandIns {
 public:
  // Lays out <root>/app (the engine folder), <root>/bin (interpreter and
  // converter), <root>/models (the separator's description) and <root>/work.
  explicit RenderStandIns(std::filesystem::path root) : root_(std::move(root)) {
    namespace fs = std::filesystem;
    const std::string log = "'" + log_path().string() + "'";
    // A beat grid of 20 beats at 120 bpm from 0.5 s, in 4/4.
    std::string beats;
    for (int i = 0; i < 20; ++i) beats += (i ? ", " : "") + std::string("{\"t\": ") + std::to_string(0.5 + 0.5 * i) + "}";
    const std::string metro = "{\"db_time\": 0.5, \"time_signatures\": [{\"signature\": \"4/4\"}], \"beats\": [" + beats + "]}";

    write_program(bin() / "python",
                  "case \"$(head -n 1 \"$1\" 2>/dev/null)\" in *python*) exec /usr/bin/python3 \"$@\";; esac\n"
                  "if [ \"$1\" = -m ]; then shift 2; exec /bin/sh '" + (root_ / "separator.sh").string() + "' \"$@\"; fi\n"
                  "exec /bin/sh \"$@\"\n");
    // The converter copies its input, so the chord stand-in can tell the bass stem from the mix.
    write_program(bin() / "ffmpeg",
                  "while [ $# -gt 0 ]; do [ \"$1\" = -i ] && src=$2; last=$1; shift; done\ncat \"$src\" > \"$last\"\n");
    write_program(root_ / "separator.sh",
          "echo separator >> " + log + "\nsleep \"${STANDIN_SLEEP:-0}\"\nmkdir -p \"${18}/htdemucs\"\n"
          "for s in vocals drums bass other; do echo \"$s\" > \"${18}/htdemucs/$s.wav\"; done\n"
          "[ \"$STANDIN_FAIL\" = separator ] && exit 1\nexit 0\n");
    write_program(app() / "engine" / "TBRhythmTracker.py",
          "echo rhythm >> " + log + "\n"
          "[ \"$STANDIN_FAIL\" = rhythm ] && { echo '{\"beats\": [' > \"$4\"; exit 1; }\n"
          "echo '" + metro + "' > \"$4\"\n");
    write_program(app() / "portable" / "TBChordDecoder.py",
          "[ \"$STANDIN_FAIL\" = chords ] && exit 1\n"
          "if grep -q bass \"$2\"; then echo 'chords bass' >> " + log + "; echo '" + BASS_EVENTS + "';\n"
          "else echo 'chords mix' >> " + log + "; echo '" + MIX_EVENTS + "'; fi\n");
    write_program(app() / "engine" / "TBVocalTranscriber.py",
          "echo \"transcriber $6\" >> " + log + "\n"
          "[ \"$STANDIN_FAIL\" = transcriber ] && { echo '{\"words\": [' > \"$4\"; exit 1; }\n"
          "echo '{\"words\": [{\"s\": 0.5, \"w\": \"la\"}, {\"s\": 1.0, \"w\": \"luz\"}]}' > \"$4\"\n");
    write_program(app() / "engine" / "TBAuroraGridRenderer.py",
          "echo renderer >> " + log + "\n: > '" + render_args_path().string() + "'\n"
          "for a; do printf '%s\\n' \"$a\" >> '" + render_args_path().string() + "'; done\n"
          "[ \"$STANDIN_FAIL\" = renderer ] && exit 1\n[ -n \"$STANDIN_NO_SCORE\" ] && exit 0\n"
          "while [ $# -gt 0 ]; do [ \"$1\" = --out ] && echo '<museScore/>' > \"$2\"; shift; done\n");
    write(models() / "demucs" / "htdemucs.yaml", "models: [x]\n");
    fs::create_directories(work());
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path app() const { return root_ / "app"; }
  std::filesystem::path bin() const { return root_ / "bin"; }
  std::filesystem::path models() const { return root_ / "models"; }
  std::filesystem::path work() const { return root_ / "work"; }
  std::filesystem::path log_path() const { return root_ / "standins.log"; }
  std::filesystem::path render_args_path() const { return root_ / "render.args"; }
  std::string interpreter() const { return (bin() / "python").string(); }

  // The environment the children need: the converter on PATH, the CPU for the separator.
  process::Environment env() const {
    return {{"PATH", bin().string() + ":/usr/bin:/bin"}, {"TABULETTE_DEVICE", "cpu"}, {"HOME", root_.string()}};
  }

  std::vector<std::string> runs() const { return lines(log_path()); }
  void clear_runs() const { std::filesystem::remove(log_path()); }
  // The arguments of the last renderer stand-in run, after the entry script.
  std::vector<std::string> render_args() const { return lines(render_args_path()); }

 private:
  static std::vector<std::string> lines(const std::filesystem::path& path) {
    std::vector<std::string> out;
    std::istringstream in(read(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::filesystem::path root_;
};

}  // namespace tb::pipeline::test_files
