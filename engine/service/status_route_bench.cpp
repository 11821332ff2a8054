// The status route under load: 16 clients, each sending GET "/api/status" one
// request per connection as fast as answers come, for a few seconds. Against
// it, in the same run, a plain Python threading server (a thread per
// connection) giving the same answer, the peer. Counters: requests per second
// and the 99th percentile of the time from connect to the end of the answer.
// Both servers log one line per request to standard error, which the
// benchmark sends to /dev/null.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tb/engine_http.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 16;
constexpr auto kLoadTime = std::chrono::seconds(3);
const std::string kRequest = "GET /api/status?job_id=bench HTTP/1.1\r\nHost: 127.0.0.1\r\nX-TB-Token: tok\r\n\r\n";

// One exchange on a new connection; the answer's length, or 0 on failure.
std::size_t exchange(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t total = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kRequest.size())) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total;
}

struct Load {
  double per_second = 0;
  double p99_ms = 0;
  std::size_t failed = 0;
};

Load run_load(int port) {
  std::vector<std::vector<double>> latencies(kClients);
  std::vector<std::size_t> failed(kClients);
  std::atomic<bool> go{false};
  const auto start = Clock::now();
  const auto end = start + kLoadTime;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      while (!go) std::this_thread::yield();
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        if (exchange(port) == 0) {
          ++failed[c];
          continue;
        }
        latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  go = true;
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  Load load;
  for (int c = 0; c < kClients; ++c) {
    all.insert(all.end(), latencies[c].begin(), latencies[c].end());
    load.failed += failed[c];
  }
  if (all.empty()) return load;
  std::sort(all.begin(), all.end());
  load.per_second = static_cast<double>(all.size()) / seconds;
  load.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return load;
}

void report(benchmark::State& state, const Load& load) {
  state.counters["req_per_s"] = load.per_second;
  state.counters["p99_ms"] = load.p99_ms;
  state.counters["failed"] = static_cast<double>(load.failed);
}

// Both servers' request logs go nowhere; the benchmark's own table is on stdout.
void silence_stderr() {
  static const bool done = [] {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
    return true;
  }();
  (void)done;
}

void BM_StatusRoute_Engine(benchmark::State& state) {
  silence_stderr();
  const fs::path work = fs::temp_directory_path() / "tb-status-route-bench";
  fs::create_directories(work / "outputs");
  tb::engine::StartupInput in{{{"TABULETTE_WORK_DIR", work.string()}, {"TB_AUTH_TOKEN", "tok"}},
                              "linux", work / "app", work};
  const tb::engine::Config config = tb::engine::load_config(in);
  tb::engine::JobStatusStore jobs;
  tb::engine::EngineServer server(config, {}, jobs);
  const int port = server.bind("127.0.0.1", 0);
  std::thread serving([&] { server.serve(); });
  while (exchange(port) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (auto _ : state) report(state, run_load(port));
  server.stop();
  serving.join();
  fs::remove_all(work);
}

// The same answer from Python's threading HTTP server: the status, the JSON
// record of an unknown job and its headers, after the same token check.
constexpr const char* kPeer = R"(
import http.server, json
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.headers.get("X-TB-Token") != "tok":
            self.send_error(401)
            return
        body = json.dumps({"status": "Preparando el análisis", "progress": 0.15, "step": 1}).encode()
        self.send_response(200)
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
class Server(http.server.ThreadingHTTPServer):
    request_queue_size = 4096  # the listen backlog, as wide as the engine's
server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

void BM_StatusRoute_PythonPeer(benchmark::State& state) {
  silence_stderr();
  int out[2];
  if (::pipe(out) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl("/usr/bin/python3", "python3", "-c", kPeer, nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // The port, as one line; the pipe may hand it over in pieces.
  std::string line;
  char c;
  while (line.size() < 16 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  const int port = std::atoi(line.c_str());
  if (port > 0) {
    for (auto _ : state) report(state, run_load(port));
  } else {
    state.SkipWithError("the Python peer did not start");
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

BENCHMARK(BM_StatusRoute_Engine)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusRoute_PythonPeer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
