#pragma once
// Helpers for the graph tests: a framework bundle and a private model cache in
// a temporary folder for the length of a scope, and small programs.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "kit/machine_learning/testing/models.h"
#include "tb/files.h"

namespace CWMachineLearning::testing {

class GraphSandbox {
 public:
  GraphSandbox() : folder_(std::filesystem::temp_directory_path(), "cw-graph-"), bundle_(folder_.path()) {
    std::filesystem::create_directories(resources());
    if (const char* old = std::getenv("XDG_CACHE_HOME")) saved_cache_ = old;
    ::setenv("XDG_CACHE_HOME", (folder_.path() / "cache").c_str(), 1);
  }
  ~GraphSandbox() {
    if (saved_cache_) {
      ::setenv("XDG_CACHE_HOME", saved_cache_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
  }
  GraphSandbox(const GraphSandbox&) = delete;
  GraphSandbox& operator=(const GraphSandbox&) = delete;

  std::filesystem::path resources() const { return folder_.path() / "Resources"; }
  std::filesystem::path cache() const { return folder_.path() / "cache" / "Kadro"; }
  // Writes a program below the resource folder, making its folders.
  void write(const std::filesystem::path& relative, const std::string& text) const {
    std::filesystem::create_directories((resources() / relative).parent_path());
    std::ofstream(resources() / relative, std::ios::binary) << text;
  }

 private:
  tb::files::TemporaryFolder folder_;
  kit::ml::testing::FrameworkBundleScope bundle_;
  std::optional<std::string> saved_cache_;
};

// A conditioned recurrent program for blocks of n samples: the output is
// audio + cond + the sum of every earlier block's audio, carried in
// state_out_1 -> state_in_1. Outputs audio_out, state_out_1; inputs audio,
// cond, state_in_1.
inline std::string RecurrentProgram(int n) {
  const std::string block = std::to_string(n);
  return "output audio_out 1 1 " + block + "\noutput state_out_1 1 1 1\n" +
         "input audio 1 1 " + block + "\ninput cond 1 1 " + block + "\ninput state_in_1 1 1 1\n" +
         "const ones_col " + block + " 1 = 1\nconst ones_row 1 " + block + " = 1\n" +
         "tensor sum 1 1 1\ntensor carried 1 1 " + block + "\n" +
         "matmul sum audio ones_col\nadd state_out_1 state_in_1 sum\n"
         "matmul carried state_in_1 ones_row\nadd carried carried cond\nadd audio_out audio carried\n";
}

// Writes the seven variants of RecurrentProgram for the stem `stem`.
inline void WriteRecurrentVariants(const GraphSandbox& sandbox, const std::string& stem) {
  for (int i = 0; i < 7; ++i) {
    const int n = 32 << i;
    sandbox.write(stem + "_" + std::to_string(n) + "_transformed.mil", RecurrentProgram(n));
  }
}

}  // namespace CWMachineLearning::testing
