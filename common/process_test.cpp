/*
 * Runs real shell commands through tb::process and checks captured output, exit statuses, exact
 * error messages, program lookup and time-outs. `sh` wraps a script as Params, and each test then
 * sets the streams, folder, environment or time limit it needs. Tests that need files work in a
 * TempDir, which is deleted with its contents when the test ends. They expect /bin/sh, and the
 * time-out test also reads /proc, so they need Linux.
 */
#include "tb/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tb::process::Environment;
using tb::process::Params;
using tb::process::Stdio;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tb-process-test-XXXXXX").string();
    // mkdtemp replaces the X's inside the string it is given, so it needs a writable, named
    // string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_script(const fs::path& path, const std::string& body) {
  // The temporary stream closes at the end of this statement. That matters because Linux refuses
  // to execute a file that is still open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// True while a process with that id exists and is not a zombie.
bool alive(pid_t pid) {
  // Signal 0 delivers nothing and just tests whether the process can be signalled.
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The line reads "pid (name) state ...", and the name may itself contain parentheses, so the
  // last ')' is the one to find. In "42 (a) b) Z 1" the state letter stands two characters after
  // it.
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] != 'Z';
}

Params sh(const std::string& program) {
  Params p;
  p.argv = {"/bin/sh", "-c", program};
  return p;
}

}  // namespace

TEST(Process, CapturesBothStreamsInTheGivenFolderAndEnvironmentOnly) {
  TempDir dir;
  // ${B-unset} prints "unset" when B does not exist, which shows that names left out of p.env do
  // not reach the child.
  Params p = sh("pwd; echo \"A=$A B=${B-unset}\"; echo oops >&2; exit 4");
  p.cwd = dir.path();
  p.env = Environment{{"A", "one two"}, {"PATH", "/bin:/usr/bin"}};
  p.stdout_mode = Stdio::Capture;
  p.stderr_mode = Stdio::Capture;
  const auto result = tb::process::run(p);
  EXPECT_EQ(result.exit_status, 4);
  // The temporary folder may be reached through a symbolic link, while the shell reports the
  // resolved path, hence canonical().
  EXPECT_EQ(result.stdout_text, fs::canonical(dir.path()).string() + "\nA=one two B=unset\n");
  EXPECT_EQ(result.stderr_text, "oops\n");
}

TEST(Process, LargeOutputOnBothPipesDoesNotDeadlock) {
  // Both amounts are far above a Linux pipe's usual 64 KiB. The script finishes standard output
  // before it starts on standard error, so a parent that read standard error to its end first
  // would hang. The time limit turns such a hang into a failure.
  Params p = sh("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2");
  p.stdout_mode = Stdio::Capture;
  p.stderr_mode = Stdio::Capture;
  p.timeout = 20s;
  const auto result = tb::process::run(p);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.stdout_text.size(), 3000000u);
  EXPECT_EQ(result.stderr_text.size(), 2000000u);
}

TEST(Process, ArgumentsReachTheChildVerbatimWithoutAShell) {
  Params p;
  // With `sh -c`, the first word after the script becomes $0, so "x" is not printed and "$@"
  // starts at "$(id)". A shell in between would have run id, split at the semicolon and expanded
  // the star.
  p.argv = {"/bin/sh", "-c", "for a in \"$@\"; do echo \"[$a]\"; done", "x", "$(id)", "a b;c", "*"};
  p.stdout_mode = Stdio::Capture;
  EXPECT_EQ(tb::process::run(p).stdout_text, "[$(id)]\n[a b;c]\n[*]\n");
}

TEST(Process, FailuresCarryTheirMessages) {
  Params bad = sh("exit 3");
  try {
    tb::process::check_run(bad);
    FAIL() << "no error";
  } catch (const tb::process::CalledProcessError& e) {
    EXPECT_EQ(e.exit_status(), 3);
    EXPECT_STREQ(e.what(), "Command '['/bin/sh', '-c', 'exit 3']' returned non-zero exit status 3.");
  }
  // $$ is the shell's own pid, so the child dies by signal 9 and the status is -9.
  Params killed = sh("kill -9 $$");
  try {
    tb::process::check_run(killed);
    FAIL() << "no error";
  } catch (const tb::process::CalledProcessError& e) {
    EXPECT_EQ(e.exit_status(), -9);
    EXPECT_STREQ(e.what(), "Command '['/bin/sh', '-c', 'kill -9 $$']' died with signal 9.");
  }
  Params missing;
  missing.argv = {"tb-no-such-program"};
  missing.env = Environment{{"PATH", "/bin"}};
  try {
    tb::process::run(missing);
    FAIL() << "no error";
  } catch (const tb::process::StartError& e) {
    EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: 'tb-no-such-program'");
  }
  Params empty;
  EXPECT_THROW(tb::process::run(empty), tb::ValueError);
  // The program itself is valid, so the error can come from the folder alone.
  Params bad_folder = sh("true");
  bad_folder.cwd = "/nonexistent-folder-for-test";
  EXPECT_THROW(tb::process::run(bad_folder), tb::process::StartError);
}

TEST(Process, ProgramIsLookedUpOnThePathOfTheGivenEnvironment) {
  TempDir dir;
  write_script(dir.path() / "tb-fake-tool", "echo found \"$1\"\n");
  Params p;
  p.argv = {"tb-fake-tool", "x"};
  // The first folder does not exist, so the search must carry on past it to the second.
  p.env = Environment{{"PATH", "/nonexistent:" + dir.path().string()}};
  p.stdout_mode = Stdio::Capture;
  EXPECT_EQ(tb::process::run(p).stdout_text, "found x\n");
  EXPECT_EQ(tb::process::find_program("tb-fake-tool", *p.env), dir.path() / "tb-fake-tool");
  EXPECT_FALSE(tb::process::find_program("tb-fake-tool", Environment{{"PATH", "/bin"}}));
}

TEST(Process, TimeoutKillsTheChildAndItsGrandchildren) {
  TempDir dir;
  const fs::path pid_file = dir.path() / "grandchild.pid";
  // The shell starts `sleep` in the background, records its pid, then waits, so the time-out
  // strikes with both processes alive. `sleep` also inherits the captured pipe; killing the shell
  // alone would leave it running.
  Params p = sh("sleep 30 & echo $! > '" + pid_file.string() + "'; echo started; wait");
  p.stdout_mode = Stdio::Capture;
  p.timeout = 400ms;
  const auto start = std::chrono::steady_clock::now();
  try {
    tb::process::run(p);
    FAIL() << "no time-out";
  } catch (const tb::process::TimeoutExpired& e) {
    // Text written before the deadline must arrive in the exception.
    EXPECT_EQ(e.partial().stdout_text, "started\n");
    EXPECT_NE(std::string(e.what()).find("timed out after 0.4 seconds"), std::string::npos) << e.what();
  }
  // Well below the 30 seconds of `sleep`, so `run` cannot have waited for it to end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  const pid_t grandchild = std::stoi(read_file(pid_file));
  // The kill signal takes effect a little later, so the check repeats for up to 100 * 10 ms, about
  // a second. A zombie counts as gone, since `run` does not reap grandchildren.
  for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(grandchild));
}

TEST(Process, InterpreterComesFromTheSettingElsePython3OnThePath) {
  TempDir dir;
  write_script(dir.path() / "python3", "exit 0\n");
  const std::string path = "/nonexistent:" + dir.path().string();
  EXPECT_EQ(tb::process::interpreter({{"TABULETTE_PYTHON", "/opt/py/bin/python3.12"}, {"PATH", path}}),
            "/opt/py/bin/python3.12");
  // An empty setting falls through to the search, which finds the script in the second folder.
  EXPECT_EQ(tb::process::interpreter({{"TABULETTE_PYTHON", ""}, {"PATH", path}}),
            (dir.path() / "python3").string());
  // With no setting and nothing on the PATH, the bare name comes back and no error is raised.
  EXPECT_EQ(tb::process::interpreter({{"PATH", "/nonexistent"}}), "python3");
}
