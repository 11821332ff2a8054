#pragma once
// Connection bounds of the HTTP service: how many connections are held at
// once, and how long one may take over its request line and headers. A slow
// or idle client must not hold a thread and a descriptor for minutes, nor keep
// the status route from being answered.
#include <sys/types.h>

#include <httplib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

// The connections being served. When all places are taken, a new connection
// takes the place of the oldest one still sending its request line and headers
// (that one is shut down); when every connection is past its headers, the new
// one is refused. Thread-safe.
class ConnectionGate {
 public:
  explicit ConnectionGate(std::size_t capacity);

  struct Admission {
    std::uint64_t id;
    // Set when a newcomer displaced this connection; its stream then reports
    // a failed read rather than the end of a (malformed) request.
    std::shared_ptr<std::atomic<bool>> displaced;
  };
  // A place for the connection on `socket`, or nothing when it must be refused.
  std::optional<Admission> admit(int socket);
  // The connection has sent its headers: it is no longer displaced.
  void headers_done(std::uint64_t id);
  // The connection is over; call before its socket is closed.
  void release(std::uint64_t id);
  // Shuts down every connection still sending its headers (the server stops).
  void shut_down_waiting();

  std::size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    int socket;
    bool in_headers;
    std::shared_ptr<std::atomic<bool>> displaced;
  };
  std::mutex lock_;
  const std::size_t capacity_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Entry> admitted_;  // by admission order: the oldest first
};

// Places for connections under the process's descriptor limit: a quarter of
// what the limit leaves after a reserve for files and child processes, at most
// 512. Sockets accepted and not yet closed are kept below twice that.
std::size_t connection_capacity(const ConnectionLimits& limits);

// The socket of one connection as the library reads and writes it. Until the
// blank line that ends the headers, every read waits at most until
// `header_timeout` after the connection was accepted and the header bytes are
// bounded; after it, each read may wait `body_timeout`, as each write always may.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int socket, const ConnectionLimits& limits, std::function<void()> on_headers,
                   std::shared_ptr<const std::atomic<bool>> displaced = nullptr);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  int socket() const override { return socket_; }

 private:
  // Waits for POLLIN or POLLOUT for the time the phase allows; false on time-out or error.
  bool wait(short events) const;
  // What fits now of [ptr, size), after waiting for room; -1 on time-out or error.
  ssize_t send_some(const char* ptr, size_t size);
  void track_headers(const char* data, std::size_t size);

  int socket_;
  ConnectionLimits limits_;
  std::function<void()> on_headers_;
  std::shared_ptr<const std::atomic<bool>> displaced_;
  std::chrono::steady_clock::time_point header_deadline_;
  bool in_headers_ = true;
  bool head_written_ = false;  // the answer's status line and headers have gone out
  int end_state_ = 0;  // how much of "\n\r\n" (the end of the headers) has just passed
  std::size_t header_bytes_ = 0;
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0, end_ = 0;
};

}  // namespace tb::engine::detail
