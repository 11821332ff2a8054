// Connection handling of the HTTP service: the reactor that takes connections
// in and waits for their headers, and the socket stream of a served connection.
#include "detail/connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>
#include <vector>

namespace tb::engine::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Upper bound for the derived capacity, used even where descriptors are unlimited. A configured
// max_connections may exceed it.
constexpr std::size_t MOST_CONNECTIONS = 1024;
// Descriptors kept for the work itself: uploads, outputs, child processes.
constexpr std::size_t RESERVED_DESCRIPTORS = 64;
// Tag of the wake-up descriptor in epoll events. It shares its field with the connection ids,
// which count upwards in take_in and do not get near this largest value.
constexpr std::uint64_t WAKE = ~std::uint64_t{0};

// For a family other than IPv4 and IPv6 the text is empty and port keeps the caller's value.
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

// The shutdown ends the connection itself, even if another descriptor for the same socket is still
// open somewhere.
void close_socket(int socket) {
  ::shutdown(socket, SHUT_RDWR);
  ::close(socket);
}

// A "Name: value" line of a head, by the exact name the engine sets.
bool is_header(std::string_view line, std::string_view name) {
  // The size test comes first so that the character after the name exists before it is read.
  return line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':';
}

}  // namespace

// Carries out the engine's internal headers on a response head and removes them, so they do not
// reach the client. Returns false and leaves head untouched if there are none. With a reason of
// "Expired", "HTTP/1.1 401 Unauthorized" becomes "HTTP/1.1 401 Expired".
bool apply_head_requests(std::string& head) {
  const std::size_t end = head.find("\r\n\r\n");
  // The search stops at the blank line, so the same text in a body sent along with the head does
  // not count.
  if (end == std::string::npos || head.substr(0, end).find("\r\nX-TB-Internal-") == std::string::npos) return false;
  std::vector<std::string_view> lines;
  // The last line stops exactly at end, whose first "\r\n" closes it. The start then moves to end
  // + 2 and the loop finishes without taking the blank line.
  for (std::size_t start = 0; start <= end;) {
    const std::size_t stop = head.find("\r\n", start);
    // These views point into head, so head must stay unchanged until the new text is complete.
    lines.emplace_back(head.data() + start, stop - start);
    start = stop + 2;
  }
  std::string_view reason;
  bool bare = false;
  for (const std::string_view line : lines) {
    // The 2 covers the colon and the space after it.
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
  // Body bytes that came in the same piece are carried over behind the new head.
  out.append("\r\n").append(head, end + 4, std::string::npos);
  head = std::move(out);
  return true;
}

std::string ascii_lower(std::string text) {
  // Changes ASCII letters only and ignores the locale, as header names require.
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// Decides where dispatch runs a request: true for the shared pool, false for a thread of its own.
// A pool thread must not be held up by a slow client, so whatever may take long is false.
bool is_short_request(std::string_view received, bool complete) {
  // An incomplete request is answered from the bytes already here, without waiting for more.
  if (!complete) return true;
  const std::size_t line_end = received.find('\n');
  const std::string_view line = received.substr(0, line_end);
  if (!line.starts_with("GET ") && !line.starts_with("HEAD ")) return false;
  // Output files may be large and their client slow.
  if (line.find("/outputs") != std::string_view::npos) return false;
  const std::size_t head_end = received.find("\n\r\n");
  // The text begins with the newline that ends the request line, so the first header also matches
  // a search for "\n" plus its name. Without headers both positions coincide and the text is
  // empty. Both marks exist because the request is complete.
  const std::string head = ascii_lower(std::string(received.substr(line_end, head_end - line_end)));
  // Either header announces a body, which may arrive slowly.
  return head.find("\ncontent-length:") == std::string::npos && head.find("\ntransfer-encoding:") == std::string::npos;
}

std::size_t connection_capacity(const ConnectionLimits& limits) {
  // A configured number is taken as it is, without a look at the descriptor limit.
  if (limits.max_connections > 0) return limits.max_connections;
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY)
    return MOST_CONNECTIONS;
  const auto available = static_cast<std::size_t>(descriptors.rlim_cur);
  // Keeps the subtraction below from wrapping and the result at 1 or more: a limit of 67 gives 3 /
  // 2 = 1, one of 1024 gives 960 / 2 = 480.
  if (available <= RESERVED_DESCRIPTORS + 2) return 1;
  // Half: as many again may sit accepted and not yet taken in during a burst.
  return std::min(MOST_CONNECTIONS, (available - RESERVED_DESCRIPTORS) / 2);
}

ConnectionReactor::ConnectionReactor(const ConnectionLimits& limits, std::size_t capacity, Serve serve,
                                     Refuse refuse)
    : limits_(limits), capacity_(std::max<std::size_t>(capacity, 1)), serve_(std::move(serve)),
      refuse_(std::move(refuse)) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) throw std::system_error(errno, std::generic_category(), "connection reactor");
  epoll_event event{};
  event.events = EPOLLIN;
  // Registered before the thread starts, so a wake-up sent right after construction is not missed.
  event.data.u64 = WAKE;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
  // hardware_concurrency may return 0 when the number is unknown; two threads are the least.
  pool_ = std::make_unique<httplib::ThreadPool>(std::max(2u, std::thread::hardware_concurrency()));
  try {
    // Started last, because run() uses the descriptors and the pool at once.
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    pool_->shutdown();  // its threads must be joined before it goes
    throw;
  }
}

// The descriptors are closed last, since the reactor thread uses them until stop() has joined it.
ConnectionReactor::~ConnectionReactor() {
  stop();
  pool_->shutdown();  // idle by now: stop() waited for every served connection
  ::close(epoll_);
  ::close(wake_);
}

// Takes over the socket in every case: it is either queued for the reactor thread or closed here.
void ConnectionReactor::add(int socket) {
  {
    std::lock_guard guard(shared_->lock);
    // A burst the reactor has not caught up with is cut off here, before it
    // takes the descriptors the work needs.
    if (!shared_->stopping && shared_->incoming.size() < capacity_) {
      shared_->incoming.push_back(socket);
      // The -1 marks the socket as handed over. Closing a rejected one waits until the lock is
      // released.
      socket = -1;
    }
  }
  if (socket >= 0) {
    close_socket(socket);
    return;
  }
  const std::uint64_t one = 1;
  // Writes add up in the eventfd, so several of them may cause one wake-up; the reactor empties
  // the whole queue each time. A failed write can be ignored, because a full counter is readable
  // anyway.
  [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

// Asks the reactor to close the connections still without headers and returns without waiting for
// it. Those already being served go on.
void ConnectionReactor::close_waiting() {
  {
    std::lock_guard guard(shared_->lock);
    shared_->stopping = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

// The thread is joined first, so that no new connection can be dispatched while the count of
// served ones runs down to zero. Calling it again does no harm. It must not be called from a serve
// callback, whose own connection would keep the count above zero.
void ConnectionReactor::stop() {
  close_waiting();
  {
    // Two callers must not join the same thread at once; the second waits here and then finds
    // nothing to join.
    std::lock_guard guard(joining_);
    if (thread_.joinable()) thread_.join();
  }
  std::unique_lock guard(shared_->lock);
  shared_->idle.wait(guard, [this] { return shared_->served == 0; });
}

void ConnectionReactor::run() {
  std::array<epoll_event, 64> events;
  for (;;) {
    int timeout_ms = -1;
    if (!waiting_.empty()) {
      // The map is ordered by id, and each connection gets the same time-out when taken in, so the
      // first entry has the earliest deadline.
      const auto left = waiting_.begin()->second.deadline - Clock::now();
      // Rounded up, because a wait cut short would wake just before the deadline and spin. A
      // negative value would mean waiting forever, hence the floor of 0.
      timeout_ms = static_cast<int>(std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    const int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout_ms);
    // An interrupted wait is no failure: the event loop below is skipped, and deadlines are still
    // checked.
    if (ready < 0 && errno != EINTR) {
      std::cerr << "TBServer: connection reactor failed: " << std::strerror(errno) << std::endl;
      break;
    }
    bool stopping = false;
    for (int i = 0; i < ready; ++i) {
      if (events[static_cast<std::size_t>(i)].data.u64 == WAKE) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(wake_, &count, sizeof count);
        std::vector<int> incoming;
        {
          std::lock_guard guard(shared_->lock);
          // The whole queue is taken at once so that the lock is free again before take_in, which
          // locks it too.
          incoming.swap(shared_->incoming);
          stopping = shared_->stopping;
        }
        for (const int socket : incoming) take_in(socket);
      } else if (const auto entry = waiting_.find(events[static_cast<std::size_t>(i)].data.u64);
                 entry != waiting_.end()) {
        // Looked up by id, because an earlier event of the same batch may have removed the
        // connection. Ids are not reused, so a stale event finds nothing.
        receive(entry);
      }
    }
    if (stopping) break;
    // Too slow with the request line and headers: closed without an answer.
    const auto now = Clock::now();
    while (!waiting_.empty() && waiting_.begin()->second.deadline <= now) drop(waiting_.begin());
  }
  while (!waiting_.empty()) drop(waiting_.begin());
  std::vector<int> incoming;
  {
    std::lock_guard guard(shared_->lock);
    incoming.swap(shared_->incoming);
  }
  // Sockets queued since the last swap have no entry in waiting_ and would otherwise stay open.
  for (const int socket : incoming) close_socket(socket);
}

// Runs on the reactor thread and admits the socket if waiting and served connections together stay
// below the capacity.
void ConnectionReactor::take_in(int socket) {
  std::size_t served = 0;
  {
    std::lock_guard guard(shared_->lock);
    served = shared_->served;
  }
  // Room is made by the oldest connection still without its headers; one whose
  // bytes are in but not yet read is served instead.
  while (waiting_.size() + served >= capacity_ && !waiting_.empty()) {
    // The id is noted because receive may erase the entry and leave its iterator invalid. If the
    // entry is still there afterwards, it is dropped and one place is free. If it was dispatched,
    // it only moved from waiting to served, so the loop tries the next oldest.
    const std::uint64_t oldest = waiting_.begin()->first;
    receive(waiting_.begin());
    if (!waiting_.empty() && waiting_.begin()->first == oldest) {
      drop(waiting_.begin());
      break;
    }
    std::lock_guard guard(shared_->lock);
    served = shared_->served;
  }
  // Reached when served connections alone fill the capacity; these are not cut off for a newcomer.
  if (waiting_.size() + served >= capacity_) {
    refuse_(socket);
    close_socket(socket);
    return;
  }
  const std::uint64_t id = next_id_++;
  const auto entry = waiting_.emplace(id, Waiting{socket, {}, Clock::now() + limits_.header_timeout}).first;
  epoll_event event{};
  // EPOLLRDHUP also reports a client that closes its sending side, so receive notices the end at
  // once.
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = id;
  // Without registration no event would ever arrive for it, and it would hold a place until its
  // deadline.
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &event) != 0) drop(entry);
}

// Reads what has arrived without blocking, so one client cannot hold up the others. The entry may
// be gone on return, and callers must not use the iterator again.
void ConnectionReactor::receive(std::map<std::uint64_t, Waiting>::iterator entry) {
  std::string& received = entry->second.received;
  char buffer[4096];
  for (;;) {
    // Stays above zero, because a connection that reaches the limit is dispatched below. With no
    // room, recv would return 0 and look like a closed connection.
    const std::size_t room = limits_.max_header_bytes - received.size();
    const ssize_t got = ::recv(entry->second.socket, buffer, std::min(sizeof buffer, room), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // more later
    if (got < 0 || (got == 0 && received.empty())) {
      drop(entry);  // reset, or closed before a byte came: nobody to answer
      return;
    }
    if (got == 0) {
      dispatch(entry, false);  // an unfinished request: the library answers 400
      return;
    }
    // The three-byte end mark may be split between two reads, for example "\n\r" and then "\n", so
    // the search starts two bytes before the new ones.
    const std::size_t before = received.size();
    received.append(buffer, static_cast<std::size_t>(got));
    // A line that is only "\r\n" ends the headers; every line ends in "\n".
    if (received.find("\n\r\n", before >= 2 ? before - 2 : 0) != std::string::npos) {
      dispatch(entry, true);
      return;
    }
    if (received.size() >= limits_.max_header_bytes) {
      dispatch(entry, false);  // too long: the library answers 400
      return;
    }
  }
}

void ConnectionReactor::drop(std::map<std::uint64_t, Waiting>::iterator entry) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, entry->second.socket, nullptr);
  close_socket(entry->second.socket);
  waiting_.erase(entry);
}

// Hands the connection from the reactor to a worker. It leaves epoll first, so that the two do not
// read from the same socket.
void ConnectionReactor::dispatch(std::map<std::uint64_t, Waiting>::iterator entry, bool complete) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, entry->second.socket, nullptr);
  const int socket = entry->second.socket;
  std::string received = std::move(entry->second.received);
  waiting_.erase(entry);
  {
    std::lock_guard guard(shared_->lock);
    // Counted before the work starts, so stop() cannot miss a connection that is about to be
    // served.
    ++shared_->served;
  }
  // Holds the shared state itself and not the reactor: once the count reaches zero, stop() may
  // return and the reactor be destroyed while this thread is still releasing the lock.
  const auto done = [shared = shared_] {
    std::lock_guard guard(shared->lock);
    --shared->served;
    shared->idle.notify_all();
  };
  // Has to be decided before the bytes are moved into the work.
  const bool short_request = is_short_request(received, complete);
  auto work = [serve = serve_, done, socket, received = std::move(received), complete]() mutable {
    try {
      // An exception leaving a detached thread would end the process, so it is caught and logged,
      // and done() is reached either way.
      serve(socket, std::move(received), complete);
    } catch (const std::exception& e) {
      std::cerr << "TBServer: connection failed: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "TBServer: connection failed" << std::endl;
    }
    done();
  };
  if (short_request) {
    pool_->enqueue(std::move(work));
    return;
  }
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    std::cerr << "TBServer: no thread for a connection (" << e.what() << ")" << std::endl;
    // The work never ran, so its own done() did not either. The count is taken back here, and the
    // socket is refused and closed by this thread.
    done();
    refuse_(socket);
    close_socket(socket);
  }
}

ConnectionStream::ConnectionStream(int socket, std::chrono::milliseconds timeout, std::string received,
                                   bool complete)
    : socket_(socket), timeout_(timeout), received_(std::move(received)), complete_(complete) {}

bool ConnectionStream::wait(short events) const {
  for (;;) {
    pollfd entry{socket_, events, 0};
    // poll takes an int, so the time-out is capped at 2^30 milliseconds. After an interruption the
    // wait starts over with the full time.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(timeout_.count(), 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    // A hang-up or error also ends the wait: the read or write that follows reports it.
    return ready > 0;
  }
}

// Bytes already received count as readable without asking the socket. An incomplete request gets
// no more input, so it does not wait.
bool ConnectionStream::is_readable() const { return offset_ < received_.size() || (complete_ && wait(POLLIN)); }

bool ConnectionStream::is_writable() const { return wait(POLLOUT); }

// Hands out the bytes the reactor has read before it turns to the socket, so the library sees one
// continuous request.
ssize_t ConnectionStream::read(char* ptr, size_t size) {
  if (offset_ < received_.size()) {
    const std::size_t n = std::min(size, received_.size() - offset_);
    std::memcpy(ptr, received_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }
  // Reports the end of input, which lets the library answer the unfinished request at once.
  if (!complete_) return 0;
  for (;;) {
    if (!wait(POLLIN)) return -1;
    // Never blocking here: the wait above is the only one, whatever the socket's own time-outs.
    const ssize_t got = ::recv(socket_, ptr, size, MSG_DONTWAIT);
    // The socket may have nothing to give even after poll reported it; the loop then waits again.
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return got;
  }
}

// May send less than size. MSG_NOSIGNAL turns a connection closed by the client into an error
// result instead of a signal that would end the process.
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
      // The rewritten head differs in length from what the library passed in, so a partial count
      // would mean nothing to it. The head is sent whole and the original size reported.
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

// If the socket has no peer any more, ip and port keep the caller's values.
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
