#pragma once
// What the kit tools' road tests share: running a program with captured output,
// and the engine's configuration on the native route with this build as the
// engine's folder (it holds bin/ and frameworks/ as the application ships them).
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tb/engine.h"
#include "tb/process.h"

namespace road_testing {

inline tb::process::Result RunProgram(std::vector<std::string> argv, const std::filesystem::path& cwd,
                                      const std::map<std::string, std::string>& settings = {}) {
  tb::process::Params p;
  p.argv = std::move(argv);
  p.cwd = cwd;
  if (!settings.empty()) {
    p.env = tb::process::current_environment();
    for (const auto& [name, value] : settings) (*p.env)[name] = value;
  }
  p.stdout_mode = tb::process::Stdio::Capture;
  p.stderr_mode = tb::process::Stdio::Capture;
  p.timeout = std::chrono::seconds(120);
  return tb::process::run(p);
}

// A macOS engine on the native route, without a chord service, its work folder
// <dir>/work and its models folder `models`.
inline tb::engine::Config NativeEngineConfig(const std::filesystem::path& dir, const std::filesystem::path& build,
                                             const std::filesystem::path& models) {
  tb::engine::StartupInput input;
  input.env = tb::process::current_environment();
  input.env["TABULETTE_RUNTIME"] = "native";
  input.env["TABULETTE_WORK_DIR"] = (dir / "work").string();
  input.env["TABULETTE_MODELS_DIR"] = models.string();
  input.env.erase("TB_RELEASE_ENGINE");
  input.env.erase("TABULETTE_CHORD_SERVER");
  input.platform = std::string(tb::engine::PLATFORM_MACOS);
  input.app = build;
  input.cwd = dir;
  std::filesystem::create_directories(dir / "work");
  return tb::engine::load_config(input);
}

}  // namespace road_testing
