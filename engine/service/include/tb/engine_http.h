#pragma once
// The engine's HTTP service on the loopback interface: token gate, service and
// job status, output files, and the dispatch of POST routes. One thread per
// connection, one request per connection; every exception is caught per
// connection and answered 500, so no request can end the engine. Connections
// are bounded in number, and in the time and bytes they take for their
// headers, which they wait for without a thread of their own. Also the
// engine program and its built-in self-check.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "tb/engine.h"

namespace tb::engine {

// What a POST route gets: the whole target as sent, the headers the multipart
// parser needs, and the body (chunked bodies already decoded), read only when
// the route reads it.
struct PostRequest {
  const Config& config;
  JobStatusStore& jobs;
  std::string target;
  std::optional<std::string> content_type;
  std::optional<std::string> content_length;
  bool chunked = false;  // Transfer-Encoding: chunked; the body runs to its last chunk
  ByteSource body;
};
// A JSON answer: status code and a body object written with json_text.
struct JsonAnswer {
  int status = 200;
  Json body;
};
using PostRoute = std::function<JsonAnswer(const PostRequest&)>;

// Whole request target (query included, compared exactly) -> route.
using PostRoutes = std::map<std::string, PostRoute, std::less<>>;

// The engine's POST routes. Routes are registered in http_routes.cpp; a target
// with no route answers 404 without its body being read.
PostRoutes engine_post_routes();

// Bounds on the connections the service holds.
struct ConnectionLimits {
  // Connections held at once, waiting for their headers or served; 0: half of
  // the descriptor limit less 64 kept for the work (at most 1024). Beyond it a
  // newcomer displaces the oldest connection still sending its headers, or is
  // answered 503 when every connection is being served.
  std::size_t max_connections = 0;
  std::chrono::milliseconds header_timeout{10'000};  // from accept to the end of the headers
  std::chrono::milliseconds body_timeout{600'000};   // each wait while reading a body or writing an answer
  std::size_t max_header_bytes = 64 * 1024;          // request line and headers together; beyond: 400
};

class EngineServer {
 public:
  explicit EngineServer(const Config& config, PostRoutes routes = engine_post_routes(),
                        JobStatusStore& jobs = job_status_store(), const ConnectionLimits& limits = {});
  ~EngineServer();
  EngineServer(const EngineServer&) = delete;
  EngineServer& operator=(const EngineServer&) = delete;

  // Binds `host`:`port` (0 picks a free port) and returns the bound port.
  // Throws tb::RuntimeError when the address cannot be bound.
  int bind(const std::string& host, int port);
  // Serves until stop(); returns after the open connections have finished.
  void serve();
  // Thread-safe; makes serve() return.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The TBServer program: start-up, checks and serving; with the single argument
// "--self-check", the self-check instead of serving. Returns the exit status.
int engine_main(int argc, char** argv);

// ---------------------------------------------------------------------------
// Self-check

// A requirement of the self-check that does not hold. The text names the check
// ("TBServer self-check failed at step 7 (...)") and, for the checks that have
// one, what was found instead.
class SelfCheckFailure : public tb::Error {
 public:
  using tb::Error::Error;
};

inline constexpr const char* SELF_CHECK_PASSED = "TBServer self-check passed";

// The engine's built-in self-check: one fixed sequence of checks of the
// engine's own operations (section stem inputs, key and tempo inference,
// freshness, section titles, models folder, speech model lookup, API token,
// step time-out, chord service replies, bass-chord switch, separation device),
// then the structure analyser's self-check; prints SELF_CHECK_PASSED and a line
// feed on `out` when all hold. Runs on copies of the configuration and the
// environment of `config`, overriding their settings as the checks need.
// Fixtures live in fresh folders under the system's temporary folder, each
// removed when its block of checks ends, also on failure; nothing is written
// into the work folder. Starts two children in turn: the audio converter and an
// interpreter that sleeps past a 1 s step time-out (about 1 s).
// Throws SelfCheckFailure at the first requirement that does not hold; any other
// error of a fixture or an operation passes through unchanged, after one line on
// `log` naming the check it ended. Single-threaded; call before serving.
void self_check(const Config& config, std::ostream& out, std::ostream& log);

}  // namespace tb::engine
