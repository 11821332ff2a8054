#pragma once
// The render road's stand-in components (standins/ beside this header, laid
// out by standins/lay-out) for tests: an engine folder whose components are
// shell scripts, a converter for PATH and an interpreter that runs them and
// hands a real Python script to python3. Their knobs are described in lay-out.
#include <filesystem>
#include <string>
#include <vector>

#include "tb/pipeline.h"
#include "tb/process.h"
#include "test_files.h"

namespace tb::pipeline::test_files {

// The chords.txt that the stand-ins' mix and bass timelines combine into (key F).
inline constexpr const char* STANDIN_COMBINED =
    "00:00.50  F\n00:02.50  Dm7\n00:04.50  Bb/D\n00:06.50  C/E\n00:08.50  F\n";

class RenderStandIns {
 public:
  // Lays out <root>/app, bin, models and work.
  explicit RenderStandIns(std::filesystem::path root) : root_(std::move(root)) {
    process::Params lay_out;
    lay_out.argv = {std::string(TB_RENDER_STANDINS) + "/lay-out", root_.string()};
    process::check_run(lay_out);
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path app() const { return root_ / "app"; }
  std::filesystem::path bin() const { return root_ / "bin"; }
  std::filesystem::path models() const { return root_ / "models"; }
  std::filesystem::path work() const { return root_ / "work"; }
  std::string interpreter() const { return (bin() / "python").string(); }

  // A portable-route context on this layout.
  Context context() const {
    Context ctx;
    ctx.app = app();
    ctx.work = work();
    ctx.models = models();
    ctx.portable = true;
    ctx.env = env();
    ctx.interpreter = interpreter();
    return ctx;
  }

  // What the children need: the converter on PATH, the CPU for the separator,
  // a home without a model cache, and where to log.
  process::Environment env() const {
    return {{"PATH", bin().string() + ":/usr/bin:/bin"},
            {"TABULETTE_DEVICE", "cpu"},
            {"HOME", root_.string()},
            {"STANDIN_LOG", log_path().string()},
            {"STANDIN_ARGS", args_path().string()}};
  }

  // One line per stand-in run: "rhythm", "chords mix", "chords bass",
  // "separator", "transcriber <model>", "renderer", "allin1 <model>".
  std::vector<std::string> runs() const { return lines(log_path()); }
  void clear_runs() const { std::filesystem::remove(log_path()); }
  // The arguments of the last stand-in renderer run, after the entry script.
  std::vector<std::string> render_args() const { return lines(args_path()); }

 private:
  std::filesystem::path log_path() const { return root_ / "standins.log"; }
  std::filesystem::path args_path() const { return root_ / "render.args"; }

  std::filesystem::path root_;
};

}  // namespace tb::pipeline::test_files
