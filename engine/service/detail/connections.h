#pragma once
// Connection handling of the HTTP service. A new connection waits in one
// reactor thread, without a thread of its own, until its request line and
// headers are in, bounded in time and bytes; only then is the request run. A
// short request (GET or HEAD without a body, outside the output files) runs
// on a fixed pool of threads sized to the machine, so a burst of status polls
// costs no thread creation; every other request, a long job among them, runs
// on a thread of its own and never holds up the pool. The connections held at once are bounded under the
// descriptor limit: a newcomer beyond the bound displaces the oldest one still
// sending its headers, or is answered 503 when every one is being served. A
// slow or idle client thus holds neither a thread nor the engine's last
// descriptors, and never keeps the status route from being answered.
#include <sys/types.h>

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tb/engine_http.h"

namespace tb::engine::detail {

// Response headers through which a handler asks for what the library does not
// write itself: a reason text of its own on the status line, and an answer
// without Content-Type and Content-Length. The connection stream carries out
// both and drops the headers, so they never leave the engine.
inline constexpr std::string_view REASON_HEADER = "X-TB-Internal-Reason";
inline constexpr std::string_view BARE_HEADER = "X-TB-Internal-Bare";

// Carries out those requests in an answer's head (status line and headers, up
// to the blank line; what follows stays as it is). False, and `head` untouched,
// when it holds none of them.
bool apply_head_requests(std::string& head);

// `text` with A-Z turned to a-z: header names and values compare without case.
std::string ascii_lower(std::string text);

// Whether a request, by its request line and headers as received, is answered
// at once without reading further: GET or HEAD with neither a body nor an
// output file to stream. An unfinished head counts as short (it is answered 400).
bool is_short_request(std::string_view received, bool complete);

// Connections held at once (waiting for headers or served) under the process's
// descriptor limit: half of what the limit leaves after a reserve for files and
// child processes, at most 1024; `limits.max_connections` when set. As many
// again may wait, accepted, to be taken in; beyond that they are closed.
std::size_t connection_capacity(const ConnectionLimits& limits);

class ConnectionReactor {
 public:
  // Runs on a pool thread or a thread of its own and owns the socket: `received` holds the
  // request line and headers (and any body bytes that came with them), or,
  // with `complete` false, what came before the client stopped or the header
  // bytes ran over their bound.
  using Serve = std::function<void(int socket, std::string received, bool complete)>;
  // Answers a refused connection without blocking; the reactor closes it after.
  using Refuse = std::function<void(int socket)>;

  ConnectionReactor(const ConnectionLimits& limits, std::size_t capacity, Serve serve, Refuse refuse);
  ~ConnectionReactor();  // stop()
  ConnectionReactor(const ConnectionReactor&) = delete;
  ConnectionReactor& operator=(const ConnectionReactor&) = delete;

  // Takes a newly accepted socket; returns at once. Any thread.
  void add(int socket);
  // Closes the connections still waiting for their headers; later sockets are
  // closed at once. Returns at once. Any thread, any number of times.
  void close_waiting();
  // close_waiting(), then waits until the served connections are done.
  void stop();

 private:
  struct Waiting {
    int socket;
    std::string received;
    std::chrono::steady_clock::time_point deadline;
  };
  // What the serving threads share with the reactor; it outlives both.
  struct Shared {
    std::mutex lock;
    std::condition_variable idle;
    std::vector<int> incoming;  // accepted, not yet taken in
    std::size_t served = 0;
    bool stopping = false;
  };

  void run();
  void take_in(int socket);
  void receive(std::map<std::uint64_t, Waiting>::iterator entry);
  void drop(std::map<std::uint64_t, Waiting>::iterator entry);
  void dispatch(std::map<std::uint64_t, Waiting>::iterator entry, bool complete);

  const ConnectionLimits limits_;
  const std::size_t capacity_;
  const Serve serve_;
  const Refuse refuse_;
  int epoll_ = -1;
  int wake_ = -1;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  // Reactor thread only; by arrival, so the oldest (and the first to time out) comes first.
  std::map<std::uint64_t, Waiting> waiting_;
  std::uint64_t next_id_ = 0;
  std::mutex joining_;
  std::thread thread_;
  std::unique_ptr<httplib::ThreadPool> pool_;  // short requests
};

// The socket of one served connection as the library reads and writes it: the
// bytes the reactor received come first; each further read or write waits at
// most `timeout`.
class ConnectionStream final : public httplib::Stream {
 public:
  // With `complete` false nothing is read beyond `received`.
  ConnectionStream(int socket, std::chrono::milliseconds timeout, std::string received, bool complete);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  int socket() const override { return socket_; }

 private:
  bool wait(short events) const;  // false on time-out or error
  // What fits now of [ptr, size), after waiting for room; -1 on time-out or error.
  ssize_t send_some(const char* ptr, size_t size);

  int socket_;
  std::chrono::milliseconds timeout_;
  std::string received_;
  std::size_t offset_ = 0;
  bool complete_;
  bool head_written_ = false;  // the answer's status line and headers have gone out
};

}  // namespace tb::engine::detail
