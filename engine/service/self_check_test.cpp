// TBServer --self-check as a program: what CI runs, the settings it must cope
// with, and how failures end it. Each run gets its own temporary and work
// folders, so leftovers can be seen.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tb/files.h"
#include "tb/process.h"

namespace {

namespace fs = std::filesystem;

struct ProgramCase {
  const char* name;
  std::vector<std::string> args;
  // Added to the test's own environment, from which every TB_ and TABULETTE_
  // setting is taken out; "{root}" in a value stands for the run's scratch folder.
  tb::process::Environment settings;
  int exit_status;
  std::string out;             // the whole standard output
  std::vector<std::string> err;  // texts standard error must hold
};

const ProgramCase kCases[] = {
    {"PassesInACleanEnvironment", {"--self-check"}, {}, 0, "TBServer self-check passed\n", {}},
    // Step 25 must see the engine's models folder although one is set, and
    // step 34 the separator's own device setting once TABULETTE_DEVICE is gone.
    {"PassesWithModelsAndDeviceSettings",
     {"--self-check"},
     {{"TABULETTE_MODELS_DIR", "{root}/models"}, {"TABULETTE_DEVICE", "mps"}, {"TABULETTE_DEMUCS_DEVICE", "cuda"}},
     0,
     "TBServer self-check passed\n",
     {}},
    {"AnUnknownDeviceFailsStep34",
     {"--self-check"},
     {{"TABULETTE_DEMUCS_DEVICE", "tpu"}},
     1,
     "",
     {"TBServer self-check failed at step 34 (demucs_device without TABULETTE_DEVICE is mps, cuda or cpu)"}},
    // The first block's folder exists when the converter cannot start; it must still go.
    {"NoConverterEndsStep3WithItsError",
     {"--self-check"},
     {{"PATH", "{root}/empty"}},
     1,
     "",
     {"TBServer self-check failed at step 3 (prepare_section_mix", "No such file or directory: 'ffmpeg'"}},
    // The step runner's child is the engine's interpreter: one that returns at
    // once shows a runner without time-out, one that fails is an error of its own.
    {"AChildThatReturnsFailsStep29",
     {"--self-check"},
     {{"TABULETTE_PYTHON", "/bin/true"}},
     1,
     "",
     {"TBServer self-check failed at step 29 (run() ends a 5 s child at the 1 s step time-out): "
      "run() no aplic\u00f3 el timeout"}},
    {"AFailingChildEndsStep29WithItsError",
     {"--self-check"},
     {{"TABULETTE_PYTHON", "/bin/false"}},
     1,
     "",
     {"TBServer self-check failed at step 29 (", "Command '['/bin/false', '-c', 'import time; time.sleep(5)']' "
      "returned non-zero exit status 1."}},
    {"AFurtherArgumentTakesTheServerPath",
     {"--self-check", "x"},
     {},
     1,
     "",
     {"TB_AUTH_TOKEN is not set; the engine only accepts connections from the Tabulette app"}},
    {"AStartUpErrorComesFirst",
     {"--self-check"},
     {{"TABULETTE_RUNTIME", "Native"}},
     1,
     "",
     {"TABULETTE_RUNTIME must be portable, or native on macOS"}},
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

class SelfCheckProgram : public testing::TestWithParam<ProgramCase> {};

std::vector<fs::path> entries_of(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
  return found;
}

TEST_P(SelfCheckProgram, Runs) {
  const ProgramCase& c = GetParam();
  const tb::files::TemporaryFolder scratch(fs::temp_directory_path(), "self-check-test-");
  const fs::path root = scratch.path();
  const fs::path tmp = root / "tmp";
  const fs::path work = root / "work";
  for (const fs::path& folder : {tmp, work, root / "empty"}) fs::create_directory(folder);

  tb::process::Environment env;
  for (const auto& [name, value] : tb::process::current_environment())
    if (!name.starts_with("TB_") && !name.starts_with("TABULETTE_")) env[name] = value;
  env["TMPDIR"] = tmp.string();
  env["TABULETTE_WORK_DIR"] = work.string();
  for (auto [name, value] : c.settings) {
    if (const auto at = value.find("{root}"); at != std::string::npos) value.replace(at, 6, root.string());
    env[name] = value;
  }

  tb::process::Params params;
  params.argv = {TB_SERVER};
  params.argv.insert(params.argv.end(), c.args.begin(), c.args.end());
  params.env = env;
  params.stdin_mode = tb::process::Stdio::Null;
  params.stdout_mode = tb::process::Stdio::Capture;
  params.stderr_mode = tb::process::Stdio::Capture;
  params.timeout = std::chrono::seconds(120);
  const tb::process::Result result = tb::process::run(params);

  EXPECT_EQ(result.exit_status, c.exit_status) << result.stderr_text;
  EXPECT_EQ(result.stdout_text, c.out) << result.stderr_text;
  for (const std::string& text : c.err) EXPECT_NE(result.stderr_text.find(text), std::string::npos) << result.stderr_text;
  EXPECT_EQ(entries_of(tmp), std::vector<fs::path>{}) << "temporary folders left behind";
  EXPECT_EQ(entries_of(work), std::vector<fs::path>{}) << "the work folder was written";
}

INSTANTIATE_TEST_SUITE_P(Cases, SelfCheckProgram, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ProgramCase>& info) { return std::string(info.param.name); });

}  // namespace
