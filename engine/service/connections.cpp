// Connection bounds of the HTTP service: the gate that holds a bounded number
// of connections, and the socket stream that gives a connection a short time
// for its headers and a long one for its body.
#include "detail/connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tb::engine::detail {
namespace {

constexpr std::size_t MOST_CONNECTIONS = 512;
// Descriptors kept for the work itself: uploads, outputs, child processes.
constexpr std::size_t RESERVED_DESCRIPTORS = 64;

std::string address_text(const sockaddr_storage& address, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  return text;
}

// A "Name: value" line of a head, by the exact name the engine sets.
bool is_header(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':';
}

}  // namespace

bool apply_head_requests(std::string& head) {
  const std::size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos || head.substr(0, end).find("\r\nX-TB-Internal-") == std::string::npos) return false;
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= end;) {
    const std::size_t stop = head.find("\r\n", start);
    lines.emplace_back(head.data() + start, stop - start);
    start = stop + 2;
  }
  std::string_view reason;
  bool bare = false;
  for (const std::string_view line : lines) {
    if (is_header(line, REASON_HEADER)) reason = line.substr(REASON_HEADER.size() + 2);
    if (is_header(line, BARE_HEADER)) bare = true;
  }
  std::string_view status_line = lines.front();
  if (!reason.empty()) {
    // "HTTP/1.1 401 Unauthorized": the version and the code stay.
    status_line = status_line.substr(0, status_line.find(' ', status_line.find(' ') + 1));
  }
  std::string out(status_line);
  if (!reason.empty()) out.append(" ").append(reason);
  out.append("\r\n");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (is_header(line, REASON_HEADER) || is_header(line, BARE_HEADER)) continue;
    if (bare && (is_header(line, "Content-Type") || is_header(line, "Content-Length"))) continue;
    out.append(line).append("\r\n");
  }
  out.append("\r\n").append(head, end + 4, std::string::npos);
  head = std::move(out);
  return true;
}

ConnectionGate::ConnectionGate(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::optional<ConnectionGate::Admission> ConnectionGate::admit(int socket) {
  std::lock_guard guard(lock_);
  if (admitted_.size() >= capacity_) {
    const auto waiting = std::find_if(admitted_.begin(), admitted_.end(),
                                      [](const auto& entry) { return entry.second.in_headers; });
    if (waiting == admitted_.end()) return std::nullopt;
    // Its thread sees the end of the stream and closes the socket; the place is free now.
    waiting->second.displaced->store(true);
    ::shutdown(waiting->second.socket, SHUT_RDWR);
    admitted_.erase(waiting);
  }
  const std::uint64_t id = next_id_++;
  auto displaced = std::make_shared<std::atomic<bool>>(false);
  admitted_.emplace(id, Entry{socket, true, displaced});
  return Admission{id, std::move(displaced)};
}

void ConnectionGate::headers_done(std::uint64_t id) {
  std::lock_guard guard(lock_);
  if (const auto it = admitted_.find(id); it != admitted_.end()) it->second.in_headers = false;
}

void ConnectionGate::release(std::uint64_t id) {
  std::lock_guard guard(lock_);
  admitted_.erase(id);
}

void ConnectionGate::shut_down_waiting() {
  std::lock_guard guard(lock_);
  for (const auto& [id, entry] : admitted_) {
    if (entry.in_headers) ::shutdown(entry.socket, SHUT_RDWR);
  }
}

std::size_t connection_capacity(const ConnectionLimits& limits) {
  if (limits.max_connections > 0) return limits.max_connections;
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY)
    return MOST_CONNECTIONS;
  const auto available = static_cast<std::size_t>(descriptors.rlim_cur);
  if (available <= RESERVED_DESCRIPTORS + 4) return 1;
  // A quarter: the sockets of displaced and refused connections stay open until
  // their threads close them, and a burst of them must find room too.
  return std::min(MOST_CONNECTIONS, (available - RESERVED_DESCRIPTORS) / 4);
}

ConnectionStream::ConnectionStream(int socket, const ConnectionLimits& limits, std::function<void()> on_headers,
                                   std::shared_ptr<const std::atomic<bool>> displaced)
    : socket_(socket),
      limits_(limits),
      on_headers_(std::move(on_headers)),
      displaced_(std::move(displaced)),
      header_deadline_(std::chrono::steady_clock::now() + limits.header_timeout) {}

bool ConnectionStream::wait(short events) const {
  for (;;) {
    long long timeout_ms = limits_.body_timeout.count();
    if (in_headers_ && events == POLLIN) {
      const auto left = header_deadline_ - std::chrono::steady_clock::now();
      timeout_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      if (timeout_ms <= 0) return false;
    }
    pollfd entry{socket_, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(timeout_ms, 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    // A hang-up or error also ends the wait: the read or write that follows reports it.
    return ready > 0;
  }
}

bool ConnectionStream::is_readable() const { return begin_ < end_ || wait(POLLIN); }

bool ConnectionStream::is_writable() const { return wait(POLLOUT); }

void ConnectionStream::track_headers(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size && in_headers_; ++i) {
    ++header_bytes_;
    const char c = data[i];
    // A line that is only "\r\n" ends the headers; every line ends in "\n".
    if (c == '\n') {
      end_state_ = end_state_ == 2 ? 3 : 1;
    } else {
      end_state_ = (c == '\r' && end_state_ == 1) ? 2 : 0;
    }
    if (end_state_ == 3) {
      in_headers_ = false;
      if (on_headers_) on_headers_();
    }
  }
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  if (in_headers_ && header_bytes_ >= limits_.max_header_bytes) return -1;
  while (begin_ == end_) {
    if (!wait(POLLIN)) return -1;
    // Never blocking here: the waits above are the only ones, whatever the socket's own time-outs.
    const ssize_t got = ::recv(socket_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (displaced_ && displaced_->load()) return -1;  // no request to answer, nothing to log
    if (got <= 0) return got;
    begin_ = 0;
    end_ = static_cast<std::size_t>(got);
  }
  std::size_t n = std::min(size, end_ - begin_);
  if (in_headers_) n = std::min(n, limits_.max_header_bytes - header_bytes_);
  std::memcpy(ptr, buffer_.data() + begin_, n);
  begin_ += n;
  track_headers(ptr, n);
  return static_cast<ssize_t>(n);
}

ssize_t ConnectionStream::send_some(const char* ptr, size_t size) {
  for (;;) {
    if (!wait(POLLOUT)) return -1;
    const ssize_t sent = ::send(socket_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return sent;
  }
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  if (!head_written_) {
    // The library writes the status line and the headers first, in one piece.
    head_written_ = true;
    std::string head(ptr, size);
    if (apply_head_requests(head)) {
      for (std::size_t done = 0; done < head.size();) {
        const ssize_t sent = send_some(head.data() + done, head.size() - done);
        if (sent <= 0) return -1;
        done += static_cast<std::size_t>(sent);
      }
      return static_cast<ssize_t>(size);
    }
  }
  // What fits now; the library writes the rest in further calls.
  return send_some(ptr, size);
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) ip = address_text(address, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) ip = address_text(address, port);
}

}  // namespace tb::engine::detail
