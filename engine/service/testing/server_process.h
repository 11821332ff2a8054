#pragma once
// A TBServer program started on a free loopback port from any layout, for tests
// and benchmarks that talk to the engine over HTTP.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tb/process.h"

namespace tb::engine::test_process {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

inline constexpr const char* TOKEN = "e2e-token";

// The whole of a text file; "" while it does not exist.
inline std::string read_log(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A TBServer program started on a free loopback port with the environment `env`
// (plus the token, port 0 and the sanitizer options), its output in `log`; ended
// when the object goes.
class Server {
 public:
  Server(const fs::path& program, tb::process::Environment env, fs::path log,
         std::chrono::seconds read_timeout = std::chrono::seconds(120))
      : log_(std::move(log)), read_timeout_(read_timeout) {
    env["TB_AUTH_TOKEN"] = TOKEN;
    env["TABULETTE_ENGINE_PORT"] = "0";
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* value = std::getenv(name)) env[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);  // the renderer's "wrote" lines too
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    const int spawned = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start TBServer");
    const std::string prefix = "TBServer serving on http://127.0.0.1:";
    for (int i = 0; i < 600 && port_ == 0; ++i) {
      const std::string log_text = read_log(log_);
      if (const auto at = log_text.find(prefix); at != std::string::npos)
        port_ = std::atoi(log_text.c_str() + at + prefix.size());
      else std::this_thread::sleep_for(10ms);
    }
    if (port_ == 0) throw std::runtime_error("TBServer did not start: " + read_log(log_));
  }
  ~Server() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(read_timeout_);
    c.set_default_headers({{"X-TB-Token", TOKEN}});
    return c;
  }

  struct Record {
    std::string status;
    double progress;
    int step;
    friend bool operator==(const Record&, const Record&) = default;
  };
  Record status_of(const std::string& job_id) const {
    const auto res = client().Get("/api/status?job_id=" + job_id);
    if (!res || res->status != 200) return {"no answer", -1, -1};
    const Json record = Json::parse(res->body);
    return {record.at("status"), record.at("progress"), record.at("step")};
  }

  // Ends the engine as a crash or kill -9 would: nothing of its own runs after.
  void kill_now() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  const fs::path& log_path() const { return log_; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }

 private:
  fs::path log_;
  std::chrono::seconds read_timeout_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A form with the audio part `song` named `file` (none when `file` is empty) and text fields.
inline httplib::MultipartFormDataItems song_form(const std::string& file, const std::string& song,
                                                 const std::vector<std::pair<std::string, std::string>>& fields) {
  httplib::MultipartFormDataItems form;
  if (!file.empty()) form.push_back({"audio", song, file, "audio/wav"});
  for (const auto& [name, value] : fields) form.push_back({name, value, "", ""});
  return form;
}

}  // namespace tb::engine::test_process
