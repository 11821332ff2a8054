// HTTP handler: token gate, root and job status, output files, POST dispatch.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <httplib.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <iostream>

#include "detail/connections.h"
#include "detail/http.h"
#include "tb/engine_http.h"
#include "tb/utf8.h"

namespace tb::engine {
namespace fs = std::filesystem;
using httplib::Request;
using httplib::Response;
using Outcome = httplib::Server::HandlerResponse;

namespace {

// The client's Content-Type, moved out of the library's sight so that it never
// parses a multipart body itself; our parser reads the raw bytes.
constexpr const char* RAW_CONTENT_TYPE = "X-TB-Internal-Raw-Content-Type";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plus_is_blank` for form-encoded values.
std::string decode_percent(std::string_view text, bool plus_is_blank) {
  std::string out;
  std::string escaped;  // a run of %XX bytes, decoded together as UTF-8
  auto flush = [&] {
    if (!escaped.empty()) out += tb::utf8_replace(escaped);
    escaped.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      escaped += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
      continue;
    }
    flush();
    if (plus_is_blank && c == '+') {
      out += ' ';
    } else {
      tb::append_utf8(out, static_cast<unsigned char>(c));  // request bytes are Latin-1 text
    }
  }
  flush();
  return out;
}

constexpr const char* INTERNAL_ERROR = "Internal server error";

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct SplitTarget {
  std::string_view path;
  std::string_view query;
};

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Standard URL splitting of a request target: a scheme, fragment and query
// removed, nothing decoded; a "//" opens an authority that is not part of the path.
SplitTarget split_target(std::string_view target) {
  const std::size_t colon = target.find(':');
  if (colon != std::string_view::npos && colon > 0 && ascii_alpha(target[0]) &&
      std::all_of(target.begin(), target.begin() + colon,
                  [](char c) { return ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; })) {
    target.remove_prefix(colon + 1);  // "http:" of an absolute-form target
  }
  const std::size_t hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  std::string_view query;
  const std::size_t question = target.find('?');
  if (question != std::string_view::npos) {
    query = target.substr(question + 1);
    target = target.substr(0, question);
  }
  if (target.starts_with("//")) {
    const std::size_t slash = target.find('/', 2);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  return {target, query};
}

std::string reason_page(int status, std::string_view reason) {
  const std::string code = std::to_string(status);
  std::string text;
  for (char c : reason) {
    if (c == '<') text += "&lt;";
    else if (c == '>') text += "&gt;";
    else if (c == '&') text += "&amp;";
    else text += c;
  }
  return "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\"><title>Error " + code + "</title></head>\n<body>\n<h1>Error " +
         code + "</h1>\n<p>" + text + "</p>\n</body>\n</html>\n";
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// The plain error answer: an HTML page, never JSON. A reason of its own also
// stands on the status line, in place of the library's standard phrase.
void plain_error(Response& res, int status, std::string_view reason = {}) {
  res.status = status;
  if (!reason.empty()) res.set_header(std::string(detail::REASON_HEADER), std::string(reason));
  res.set_content(reason_page(status, reason.empty() ? reason_phrase(status) : reason),
                  "text/html;charset=utf-8");
}

void json_answer(Response& res, int status, const Json& body, bool no_store = false) {
  res.status = status;
  if (no_store) res.set_header("Cache-Control", "no-store");
  res.set_content(json_text(body), "application/json");
}

// A file name usable inside a quoted header parameter.
std::string header_safe(std::string_view name) {
  std::string out;
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7F || c == '"' || c == '\\') ? '_' : c;
  }
  return out;
}

// A request line that names a method the engine has no operation for, and is
// otherwise well formed (a token as method, a target, HTTP/1.0 or HTTP/1.1).
bool is_unsupported_method_line(const Request& req) {
  if (req.method.empty() || req.target.empty()) return false;
  if (req.method == "GET" || req.method == "HEAD" || req.method == "POST") return false;
  if (req.version != "HTTP/1.0" && req.version != "HTTP/1.1") return false;
  constexpr std::string_view separators = "()<>@,;:\\\"/[]?={} \t";
  for (const char c : req.method) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || separators.find(c) != std::string_view::npos) return false;
  }
  return true;
}

struct FileDescriptor {
  int fd = -1;
  explicit FileDescriptor(int f) : fd(f) {}
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
};

// Answers the file that an "/outputs/" target names, confined to the outputs
// folder. False when nothing was written (the caller answers 404).
bool serve_output(const Config& config, std::string_view target, Response& res) {
  constexpr std::string_view prefix = "/outputs/";
  const std::string_view path = split_target(target).path;
  if (!path.starts_with(prefix)) return false;
  fs::path root;
  fs::path file;
  try {
    root = resolve_path(config.work) / "outputs";
    if (resolve_path(root) != root) return false;  // "outputs" itself is a link
    const std::string rel = unquote(path.substr(prefix.size()));
    if (rel.find('\0') != std::string::npos) return false;
    file = resolve_path(root / rel);
  } catch (const fs::filesystem_error&) {
    return false;
  }
  // root must be a proper ancestor of the file: this refuses the folder itself,
  // every ".." or absolute path that leaves it and every link pointing out of it.
  auto r = root.begin();
  auto f = file.begin();
  for (; r != root.end(); ++r, ++f) {
    if (f == file.end() || *r != *f) return false;
  }
  if (f == file.end()) return false;

  // O_NONBLOCK: opening a named pipe must not wait for a writer; it is refused below.
  auto fd = std::make_shared<FileDescriptor>(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (fd->fd < 0 || ::fstat(fd->fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;

  const std::string name = file.filename().string();
  res.status = 200;
  // The last suffix, as a path has one: ".pdf" alone is a hidden name without a suffix.
  if (name.size() > 4 && name.ends_with(".pdf")) {
    res.set_header("Content-Disposition", "attachment; filename=\"" + header_safe(name) + "\"");
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) {
    // The library writes "Content-Length: 0" only for an answer without a provider.
    res.set_header("Content-Type", guess_media_type(name));
    return true;
  }
  // Streamed in chunks, never held whole; the library skips the body for HEAD.
  res.set_content_provider(size, guess_media_type(name),
                           [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             std::array<char, 64 * 1024> buffer;
                             const std::size_t want = std::min(length, buffer.size());
                             const ssize_t got = ::pread(fd->fd, buffer.data(), want, static_cast<off_t>(offset));
                             if (got <= 0) return false;  // the file shrank or failed: cut the answer off
                             return sink.write(buffer.data(), static_cast<std::size_t>(got));
                           });
  return true;
}

std::string log_time() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%d/%b/%Y %H:%M:%S", &tm);
  return buffer;
}

std::string http_date() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buffer;
}

// The library's server with our own handling of each accepted socket: the
// reactor waits for the request line and headers of a bounded number of
// connections, and each connection whose headers are in gets a thread of its
// own, where the library processes the request on our socket stream. One
// request per connection.
class BoundedServer final : public httplib::Server {
 public:
  explicit BoundedServer(const ConnectionLimits& limits)
      : limits_(limits),
        reactor_(
            limits, detail::connection_capacity(limits),
            [this](int socket, std::string received, bool complete) { serve(socket, std::move(received), complete); },
            refuse) {
    new_task_queue = [this] { return new Accepted(reactor_); };
  }

  void close_waiting() { reactor_.close_waiting(); }

 private:
  // The accepting thread hands each socket to the reactor and goes on at once.
  class Accepted final : public httplib::TaskQueue {
   public:
    explicit Accepted(detail::ConnectionReactor& reactor) : reactor_(reactor) {}
    void enqueue(std::function<void()> fn) override { fn(); }  // process_and_close_socket: never blocks
    void shutdown() override { reactor_.stop(); }

   private:
    detail::ConnectionReactor& reactor_;
  };

  bool process_and_close_socket(socket_t socket) override {
    reactor_.add(socket);
    return true;
  }

  void serve(int socket, std::string received, bool complete) {
    struct Closer {
      int socket;
      ~Closer() {
        ::shutdown(socket, SHUT_RDWR);
        ::close(socket);
      }
    } closer{socket};
    detail::ConnectionStream stream(socket, limits_.body_timeout, std::move(received), complete);
    bool closed = false;
    process_request(stream, /*close_connection=*/true, closed, nullptr);
  }

  // 503 with the plain error page, written without reading the request.
  static void refuse(int socket) {
    const std::string page = reason_page(503, reason_phrase(503));
    const std::string answer = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n"
                               "Content-Type: text/html;charset=utf-8\r\nContent-Length: " +
                               std::to_string(page.size()) + "\r\nDate: " + http_date() +
                               "\r\nServer: TBServer\r\n\r\n" + page;
    [[maybe_unused]] const ssize_t sent = ::send(socket, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  ConnectionLimits limits_;
  detail::ConnectionReactor reactor_;  // last: it goes first, after the serving threads are done
};

}  // namespace

std::string client_message(const std::exception& error, std::string_view what) {
  if (dynamic_cast<const Error*>(&error)) return error.what();
  std::cerr << "TBServer: " << what << " failed: " << error.what() << std::endl;
  return INTERNAL_ERROR;
}

bool _token_ok(const Config& config, std::string_view supplied) {
  const std::string& token = config.auth_token;
  if (token.empty()) return false;
  if (supplied.size() != token.size()) {
    // Spend the same work as a real comparison; the length is all that differs.
    (void)CRYPTO_memcmp(token.data(), token.data(), token.size());
    return false;
  }
  return CRYPTO_memcmp(supplied.data(), token.data(), token.size()) == 0;
}

std::string unquote(std::string_view text) { return decode_percent(text, false); }

std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t amp = std::min(query.find('&', start), query.size());
    const std::string_view pair = query.substr(start, amp - start);
    start = amp + 1;
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq + 1 == pair.size()) continue;  // no value: dropped
    if (decode_percent(pair.substr(0, eq), true) == key) return decode_percent(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

std::string guess_media_type(std::string_view file_name) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".aac", "audio/aac"},        {".aif", "audio/x-aiff"},       {".aiff", "audio/x-aiff"},
      {".css", "text/css"},         {".csv", "text/csv"},           {".flac", "audio/flac"},
      {".gif", "image/gif"},        {".htm", "text/html"},          {".html", "text/html"},
      {".jpeg", "image/jpeg"},      {".jpg", "image/jpeg"},         {".js", "text/javascript"},
      {".json", "application/json"}, {".m4a", "audio/mp4"},         {".mid", "audio/midi"},
      {".midi", "audio/midi"},      {".mp3", "audio/mpeg"},         {".mp4", "video/mp4"},
      {".ogg", "audio/ogg"},        {".pdf", "application/pdf"},    {".png", "image/png"},
      {".svg", "image/svg+xml"},    {".txt", "text/plain"},         {".wav", "audio/x-wav"},
      {".webm", "video/webm"},      {".xml", "text/xml"},           {".zip", "application/zip"},
  };
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext(file_name.substr(dot));
  auto it = types.find(ext);
  if (it == types.end()) {
    ext = detail::ascii_lower(std::move(ext));
    it = types.find(ext);
  }
  return it == types.end() ? "application/octet-stream" : it->second;
}

struct EngineServer::Impl {
  const Config& config;
  PostRoutes routes;
  JobStatusStore& jobs;
  BoundedServer server;
  int listen_fd = -1;

  Impl(const Config& c, PostRoutes r, JobStatusStore& j, const ConnectionLimits& limits)
      : config(c), routes(std::move(r)), jobs(j), server(limits) {
    install();
  }

  bool authorized(const Request& req, Response& res) {
    // The first X-TB-Token header, name in any case; never logged. The value is
    // taken whole: a NUL inside it would cut it short where it is read as C text.
    const auto first = req.headers.lower_bound("X-TB-Token");
    const bool present = first != req.headers.end() && !req.headers.key_comp()("X-TB-Token", first->first);
    const std::string_view supplied = present ? std::string_view(first->second) : std::string_view();
    if (supplied.find('\0') == std::string_view::npos && _token_ok(config, supplied)) return true;
    plain_error(res, 401, "Missing or invalid TB token");
    return false;
  }

  void get_or_head(const Request& req, Response& res) {
    if (!authorized(req, res)) return;
    if (req.method == "HEAD") {
      if (req.target == "/") {
        res.status = 200;  // and nothing else: no Content-Type, no Content-Length
        res.set_header(std::string(detail::BARE_HEADER), "1");
        return;
      }
      if (!serve_output(config, req.target, res)) plain_error(res, 404);
      return;
    }
    const SplitTarget split = split_target(req.target);
    if (split.path == "/") {
      Json body = Json::object();
      body["status"] = "ok";
      body["runtime"] = config.runtime;
      json_answer(res, 200, body);
    } else if (split.path == "/api/status") {
      const std::string job_id = query_value(split.query, "job_id").value_or("");
      json_answer(res, 200, to_json(jobs.get_job_status(job_id).value_or(default_job_status())), true);
    } else if (!serve_output(config, req.target, res)) {
      plain_error(res, 404);
    }
  }

  void post(const Request& req, Response& res, const httplib::ContentReader& reader) {
    if (!authorized(req, res)) return;  // body left unread
    auto route = routes.find(req.target);
    if (route == routes.end()) {
      plain_error(res, 404);
      return;
    }
    // The body goes from the connection to the route's reader as it arrives:
    // nothing here holds more than the library's one chunk.
    ByteSource body = [&reader](const std::function<bool(const char*, std::size_t)>& sink) {
      reader([&sink](const char* data, std::size_t n) { return sink(data, n); });
    };
    std::optional<std::string> content_type, content_length;
    if (req.has_header(RAW_CONTENT_TYPE)) content_type = req.get_header_value(RAW_CONTENT_TYPE);
    if (req.has_header("Content-Length")) content_length = req.get_header_value("Content-Length");
    // The library decodes a body sent in chunks exactly when this is its coding.
    const bool chunked = detail::ascii_lower(req.get_header_value("Transfer-Encoding")) == "chunked";
    const JsonAnswer answer =
        route->second(PostRequest{config, jobs, req.target, content_type, content_length, chunked, std::move(body)});
    json_answer(res, answer.status, answer.body);
  }

  void install() {
    server.set_socket_options([this](int fd) {
      int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      listen_fd = fd;
    });
    // One request per connection and the read and write time-outs are the
    // connection stream's (ConnectionLimits).
    server.set_tcp_nodelay(true);  // headers and body go out without waiting for acks
    server.set_pre_routing_handler([](const Request& req, Response& res) {
      if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
        plain_error(res, 501);  // before any token check
        return Outcome::Handled;
      }
      // Two lengths that disagree leave the body's end to a guess: malformed, as
      // HTTP/1.1 has it, and answered before the body is read.
      const auto lengths = req.headers.equal_range("Content-Length");
      for (auto it = lengths.first; it != lengths.second; ++it) {
        if (trim_blanks(it->second) != trim_blanks(lengths.first->second)) {
          plain_error(res, 400, "Conflicting Content-Length headers");
          return Outcome::Handled;
        }
      }
      // The request object is the library's own, non-const one; these edits keep
      // it from parsing multipart bodies, answering byte ranges and compressing.
      auto& mutable_req = const_cast<Request&>(req);
      mutable_req.ranges.clear();
      // Answers go out as written: the library would otherwise compress them for
      // clients that accept it, and Content-Length would no longer be the body's.
      mutable_req.headers.erase("Accept-Encoding");
      mutable_req.headers.erase(RAW_CONTENT_TYPE);
      if (req.method == "POST" && req.has_header("Content-Type")) {
        const std::string type = req.get_header_value("Content-Type");
        mutable_req.headers.erase("Content-Type");
        mutable_req.headers.emplace(RAW_CONTENT_TYPE, type);
      }
      return Outcome::Unhandled;
    });
    server.Get(R"([\s\S]*)", [this](const Request& req, Response& res) { get_or_head(req, res); });
    server.Post(R"([\s\S]*)", [this](const Request& req, Response& res, const httplib::ContentReader& reader) {
      post(req, res, reader);
    });
    server.set_exception_handler([](const Request& req, Response& res, std::exception_ptr error) {
      // A failure inside a request is answered, never allowed to end the engine.
      std::string message = INTERNAL_ERROR;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        message = client_message(e, req.method + " request");
      } catch (...) {
        std::cerr << "TBServer: " << req.method << " request failed" << std::endl;
      }
      res.headers.clear();
      Json body = Json::object();
      body["error"] = message;
      json_answer(res, 500, body);
    });
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const Request& req, Response& res) {
      // Errors the library answers itself (bad request line, unknown route) get the plain page too.
      if (!res.body.empty() || res.has_header("Content-Type")) return Outcome::Unhandled;
      // The library refuses a method it does not know as a bad request line; a
      // well-formed line with any method but GET, HEAD or POST is "not implemented".
      if (res.status == 400 && is_unsupported_method_line(req)) res.status = 501;
      plain_error(res, res.status);
      return Outcome::Handled;
    }));
    server.set_post_routing_handler([](const Request& req, Response& res) {
      // The library offers byte ranges on HEAD answers only; the engine serves
      // none, and HEAD must send what GET sends.
      if (req.method == "HEAD") res.headers.erase("Accept-Ranges");
      res.set_header("Server", "TBServer");
      res.set_header("Date", http_date());
    });
    server.set_logger([](const Request& req, const Response& res) {
      // Request line and status only: headers (the token among them) never reach the log.
      const std::string line = req.remote_addr + " - - [" + log_time() + "] \"" + req.method + ' ' + req.target + ' ' +
                               req.version + "\" " + std::to_string(res.status) + " -\n";
      // One write per line, so lines of parallel requests never interleave.
      [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    });
  }
};

EngineServer::EngineServer(const Config& config, PostRoutes routes, JobStatusStore& jobs,
                           const ConnectionLimits& limits)
    : impl_(std::make_unique<Impl>(config, std::move(routes), jobs, limits)) {}

EngineServer::~EngineServer() { stop(); }

int EngineServer::bind(const std::string& host, int port) {
  int bound = port;
  if (port == 0) {
    bound = impl_->server.bind_to_any_port(host);
    if (bound <= 0) throw RuntimeError("Could not listen on " + host + " (no free port)");
  } else if (!impl_->server.bind_to_port(host, port)) {
    throw RuntimeError("Could not listen on " + host + ":" + std::to_string(port) + " (address in use or not allowed)");
  }
  // The library listens with a backlog of 5; bursts of status polls would see
  // dropped connection attempts and second-long retries. Widen it.
  if (impl_->listen_fd >= 0) ::listen(impl_->listen_fd, SOMAXCONN);
  return bound;
}

void EngineServer::serve() { impl_->server.listen_after_bind(); }

void EngineServer::stop() {
  impl_->server.stop();
  impl_->server.close_waiting();  // connections without a request have nothing to finish
}

}  // namespace tb::engine
