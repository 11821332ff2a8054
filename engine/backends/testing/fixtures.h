#pragma once
// Helpers shared by the backends' tests.
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

namespace tb::backends_testing {

// The tiny translated-models folder: networks with the real tensor names and shapes.
inline const std::filesystem::path TINY_MODELS = TB_TRANSLATED_MODELS;

// Stand-in kit tools (bin/) and renderer entry (run by /bin/sh); their knobs are in each file.
inline const std::filesystem::path STANDINS = TB_BACKEND_STANDINS;
// A three-second click track at 120 BPM, four beats to the bar.
inline const std::filesystem::path CLICKS_WAV = TB_CLICKS_WAV;
// The renderer entry staged beside the engine's programs, which starts the real renderer.
inline const std::filesystem::path RENDERER_ENTRY = TB_RENDERER_ENTRY;

// The message of the error `call` throws, or "no error".
inline std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace tb::backends_testing
