// tb_engine_tool as a shell user runs it, on the render road's stand-ins.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "render_standins.h"
#include "tb/files.h"
#include "tb/process.h"

namespace tb::pipeline {
namespace {

namespace fs = std::filesystem;

class EngineTool : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_files::temporary_folder("tb-engine-tool-");
    standins_ = std::make_unique<test_files::RenderStandIns>(root_);
    // The tool takes its engine folder from where it lies: the stand-ins' one.
    fs::copy_file(TB_ENGINE_TOOL, standins_->app() / "tb_engine_tool");
    fs::create_directories(caller());
    test_files::write(caller() / "song.wav", "stand-in audio");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path caller() const { return root_ / "caller"; }

  process::Result tool(const std::vector<std::string>& args) const {
    process::Params p;
    p.argv = {(standins_->app() / "tb_engine_tool").string()};
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    p.cwd = caller();
    p.env = standins_->env();
    (*p.env)["TABULETTE_RUNTIME"] = "portable";
    (*p.env)["TABULETTE_WORK_DIR"] = standins_->work().string();
    (*p.env)["TABULETTE_PYTHON"] = standins_->interpreter();
    p.stdout_mode = process::Stdio::Capture;
    p.stderr_mode = process::Stdio::Capture;
    p.timeout = std::chrono::seconds(60);
    return process::run(p);
  }

  fs::path root_;
  std::unique_ptr<test_files::RenderStandIns> standins_;
};

// Paths are the caller's, though the steps' children run in the work folder.
TEST_F(EngineTool, RelativePathsNameTheCallersFiles) {
  fs::create_directories(caller() / "out");
  const auto beats = tool({"beats", "song.wav", "out/metro.json"});
  EXPECT_EQ(beats.exit_status, 0) << beats.stderr_text;
  EXPECT_NE(test_files::read(caller() / "out/metro.json").find("\"beats\""), std::string::npos);
  EXPECT_FALSE(fs::exists(standins_->work() / "out")) << "nothing lands in the work folder";

  const auto converted = tool({"convert", "song.wav", "out/song-11k.wav", "11025", "1"});
  EXPECT_EQ(converted.exit_status, 0) << converted.stderr_text;
  EXPECT_EQ(test_files::read(caller() / "out/song-11k.wav"), "stand-in audio");
}

// A pipe is never handed to a reader that would wait for its writer.
TEST_F(EngineTool, APipeIsRefusedAtOnce) {
  ASSERT_EQ(::mkfifo((caller() / "pipe").c_str(), 0600), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"key", "pipe"}, {"bpm", "pipe"}, {"convert", "pipe", "out.wav", "11025", "1"},
        {"beats", "pipe", "metro.json"}}) {
    const auto refused = tool(args);
    EXPECT_EQ(refused.exit_status, 1) << args[0];
    EXPECT_EQ(refused.stderr_text, "error: [Errno 22] not a regular file: '" + (caller() / "pipe").string() + "'\n")
        << args[0];
  }
}

}  // namespace
}  // namespace tb::pipeline
