#pragma once
// Helpers shared by the backends' tests.
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

namespace tb::backends_testing {

// The tiny translated-models folder: networks with the real tensor names and shapes.
inline const std::filesystem::path TINY_MODELS = TB_TRANSLATED_MODELS;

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
