/*
 * Exercises the engine's HTTP server over real loopback sockets, sending hand-built request bytes
 * and checking the status line, headers and body that come back. The main fixture loads a config
 * on a temporary work folder, registers small test routes, binds to a port the system picks and
 * runs serve() on its own thread; teardown releases the slow route, stops the server and then
 * joins that thread. request() builds a head, exchange() sends it and reads until the close, so
 * these tests depend on the server closing the connection after its answer. A derived fixture
 * narrows the connection limits, and one test forks the real server program under a low descriptor
 * limit. A few tests call the helper functions directly, with no socket at all.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <thread>
#include <tuple>

#include "detail/connections.h"
#include "detail/http.h"
#include "tb/engine_http.h"
#include "temp_files.h"

namespace tb::engine {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// One answer, split by exchange(). The status stays 0 when the connection failed or 12 bytes or
// fewer came back, so an expected status simply fails to match.
struct Reply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  // Finds a header whatever its case by searching lower-cased copies. Lowering goes byte for byte,
  // so a position in the copy is valid in the original and the value keeps its own case. The
  // leading CRLF in the search ties the name to the start of a line; the first match wins.
  std::optional<std::string> header(std::string_view name) const {
    std::string lower_head = head, lower_name(name);
    for (char& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = lower_head.find("\r\n" + lower_name + ": ");
    if (at == std::string::npos) return std::nullopt;
    // The 4 covers the CRLF before the name and the ": " after it: for "Content-Type", 12
    // characters long, the value starts at + 16.
    const std::size_t start = at + 4 + lower_name.size();
    // The head was cut before the blank line, so its last header has no CRLF behind it. The find
    // then gives npos, and the oversized length makes substr run to the end of the head.
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// A loopback connection to `port`, or -1; reads on it give up after `wait`.
int connect_to(int port, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Splits the wait into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval timeout{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes the connection (or the read times out).
std::string read_all(int fd) {
  std::string raw;
  char buffer[65536];
  // recv() gives 0 on a close and -1 on a time-out or reset, and both end the loop. The result
  // alone can't tell them apart, so a test that cares has to measure the time as well.
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) raw.append(buffer, static_cast<std::size_t>(n));
  return raw;
}

// Sends raw bytes and reads the answer until the server closes the connection.
Reply exchange(int port, const std::string& request) {
  const int fd = connect_to(port);
  // A failed connection shows up as status 0. The send below uses MSG_NOSIGNAL because the server
  // may close early, and a plain send would then raise SIGPIPE and kill the whole test program.
  if (fd < 0) return {};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const std::string raw = read_all(fd);
  ::close(fd);
  Reply reply;
  // With no blank line in the answer, substr(0, npos) takes all of it as the head and the body
  // stays empty.
  const std::size_t end = raw.find("\r\n\r\n");
  reply.head = raw.substr(0, end);
  if (end != std::string::npos) reply.body = raw.substr(end + 4);
  // In "HTTP/1.1 200" the three status digits sit at positions 9 to 11, hence the need for more
  // than 12 bytes before parsing.
  if (raw.size() > 12) reply.status = std::stoi(raw.substr(9, 3));
  return reply;
}

// Builds the request line and headers only; the caller appends the body. `extra` must hold
// complete lines that each end in CRLF, because the blank line follows it directly. An empty token
// leaves the token header out instead of sending it empty.
std::string request(const std::string& method, const std::string& target, const std::string& token = "tok",
                    const std::string& extra = "") {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) out += "X-TB-Token: " + token + "\r\n";
  return out + extra + "\r\n";
}

// Runs one server per test. Member order matters: `work` is built from `dir`, and `jobs` and
// `config` are declared before `server` so that they are destroyed after it. A test calls start()
// itself, which lets it arrange files or links first.
class EngineServerTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path work = dir.path() / "work";
  JobStatusStore jobs;
  // Atomic because the route adds to it on a server thread while the test thread reads it.
  std::atomic<int> route_calls{0};
  std::promise<void> release_slow;
  // Shared so that several slow requests can wait on it at once and a single set_value() lets them
  // all go.
  std::shared_future<void> slow_released = release_slow.get_future().share();
  std::unique_ptr<Config> config;
  std::unique_ptr<EngineServer> server;
  std::thread serving;
  int port = 0;

  void SetUp() override { fs::create_directories(work / "outputs"); }

  void start(const std::string& token = "tok", const ConnectionLimits& limits = {}) {
    // Settings go in as a map, so a test chooses its token without touching the process's own
    // environment. With an empty `token` the variable is not set at all.
    StartupInput in{{{"TABULETTE_WORK_DIR", work.string()}}, "linux", dir.path() / "app", dir.path()};
    if (!token.empty()) in.env["TB_AUTH_TOKEN"] = token;
    config = std::make_unique<Config>(load_config(in));
    PostRoutes routes;
    // Echoes what the parser made of the body, so a test can read it from the answer: fields come
    // back as text, files as name and size, such as "Song.wav:8". The counter goes up before the
    // parse, so a request with a broken form still counts as having reached the route.
    routes["/api/render"] = [this](const PostRequest& r) {
      ++route_calls;
      const MultipartForm form = parse_multipart(r.content_type, r.content_length, r.body, {.chunked = r.chunked});
      Json body = Json::object();
      for (const auto& [name, value] : form.fields) body[name] = value;
      for (const auto& [name, file] : form.files) {
        body[name] = file.filename + ":" + std::to_string(file.content.size());
      }
      return JsonAnswer{200, body};
    };
    // The two failing routes differ in exception type: the text of a std::logic_error must stay
    // hidden from the client, while that of a RuntimeError is passed on.
    routes["/api/fail"] = [](const PostRequest&) -> JsonAnswer { throw std::logic_error("secret detail"); };
    routes["/api/refuse"] = [](const PostRequest&) -> JsonAnswer { throw RuntimeError("Algo falló"); };
    routes["/api/slow"] = [this](const PostRequest&) {
      // If an ASSERT ends a test early, its std::async futures block in their destructors before
      // TearDown has released anything. The 20 second bound lets the route answer then, so the
      // test still ends.
      slow_released.wait_for(std::chrono::seconds(20));
      return JsonAnswer{200, Json::object()};
    };
    server = std::make_unique<EngineServer>(*config, routes, jobs, limits);
    // Port 0 lets the system choose a free port, and bind() returns the real one. It has to run
    // before the serving thread starts, since the tests send to this number.
    port = server->bind("127.0.0.1", 0);
    serving = std::thread([this] { server->serve(); });
  }

  // The slow route is released first so that no request is still waiting when the server stops.
  // set_value() throws on a promise that is already fulfilled, which is why a test that releases
  // early must put a fresh promise in place. The join must come before the members go, because
  // destroying a joinable std::thread terminates the program.
  void TearDown() override {
    release_slow.set_value();
    if (server) server->stop();
    if (serving.joinable()) serving.join();
  }

  Reply send(const std::string& raw) { return exchange(port, raw); }
};

TEST_F(EngineServerTest, EveryRouteNeedsTheToken) {
  start();
  write_file(work / "outputs" / "a.txt", "a");
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/"}, {"HEAD", "/"}, {"GET", "/api/status?job_id=x"}, {"GET", "/outputs/a.txt"},
      {"HEAD", "/outputs/a.txt"}, {"POST", "/api/render"}, {"POST", "/nowhere"}};
  for (const auto& [method, target] : routes) {
    // "to" and "tokk" are there to catch a comparison that stops at the end of the shorter string;
    // the empty one sends no token header.
    for (const std::string& token : {std::string(), std::string("wrong"), std::string("to"), std::string("tokk")}) {
      const Reply r = send(request(method, target, token, "Content-Length: 3\r\n") + "abc");
      EXPECT_EQ(r.status, 401) << method << " " << target << " [" << token << "]";
      EXPECT_EQ(r.head.substr(0, r.head.find("\r\n")), "HTTP/1.1 401 Missing or invalid TB token");
      EXPECT_EQ(r.header("Content-Type").value_or("").find("text/html"), 0u);
      if (method != "HEAD") {
        EXPECT_NE(r.body.find("Missing or invalid TB token"), std::string::npos);
      }
    }
    // Here the header name is in lower case and the token is right. Only the 401 is ruled out,
    // since the targets differ in what they answer.
    const Reply ok = send(method + " " + target + " HTTP/1.1\r\nx-tb-token: tok\r\nContent-Length: 0\r\n\r\n");
    EXPECT_NE(ok.status, 401) << "lower-case header name: " << method << " " << target;
  }
  // Of the listed targets only /api/render has a route, and four of its five requests carry a bad
  // token. The fifth is counted before its form is parsed, so the total is 1 whatever the parse
  // makes of the empty body.
  EXPECT_EQ(route_calls, 1) << "only the authorized POST reaches its route";
  EXPECT_EQ(send(request("GET", "/", "tok\xC3\xA9")).status, 401) << "non-ASCII token";
}

// With no token configured, an empty header would equal the empty setting in a plain string
// comparison. It has to be refused all the same, both by the check itself and over the socket.
TEST(EngineServerNoToken, EmptyTokenRefusesEverything) {
  TempDir dir;
  StartupInput in{{{"TABULETTE_WORK_DIR", dir.path().string()}}, "linux", dir.path(), dir.path()};
  const Config config = load_config(in);
  EXPECT_FALSE(_token_ok(config, ""));
  EngineServer server(config, {});
  const int port = server.bind("127.0.0.1", 0);
  std::thread serving([&] { server.serve(); });
  EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\nX-TB-Token: \r\n\r\n").status, 401);
  EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\n\r\n").status, 401);
  server.stop();
  serving.join();
}

TEST_F(EngineServerTest, RootAndStatusAnswers) {
  start();
  jobs.set_job_status("job-1", "Reconociendo acordes", 0.3, 2);
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const std::string fallback = R"({"status": "Preparando el an\u00e1lisis", "progress": 0.15, "step": 1})";
  // GET drops the query before matching, while HEAD compares the whole target, so "/?x=1" is 200
  // for one and 404 for the other. In a query a blank job_id is passed over for the next one,
  // "%2D" decodes to "-", and ids are case-sensitive.
  const std::vector<Case> cases = {
      {"GET", "/", 200, R"({"status": "ok", "runtime": "portable"})"},
      {"GET", "/?x=1", 200, R"({"status": "ok", "runtime": "portable"})"},
      {"HEAD", "/", 200, ""},
      {"HEAD", "/?x=1", 404, ""},
      {"GET", "/api/status", 200, fallback},
      {"GET", "/api/status?job_id=", 200, fallback},
      {"GET", "/api/status?job_id=x", 200, fallback},
      {"GET", "/api/status?job_id=job-1", 200, R"({"status": "Reconociendo acordes", "progress": 0.3, "step": 2})"},
      {"GET", "/api/status?job_id=&job_id=job-1", 200, R"({"status": "Reconociendo acordes", "progress": 0.3, "step": 2})"},
      {"GET", "/api/status?job_id=job%2D1", 200, R"({"status": "Reconociendo acordes", "progress": 0.3, "step": 2})"},
      {"GET", "/api/status?job_id=JOB-1", 200, fallback},
      {"GET", "/api/status/", 404, ""},
      // A target in absolute form splits like any URL; HEAD still compares it whole.
      {"GET", "http://127.0.0.1:8765/?x=1", 200, R"({"status": "ok", "runtime": "portable"})"},
      {"GET", "HTTP://127.0.0.1/api/status?job_id=job-1", 200, R"({"status": "Reconociendo acordes", "progress": 0.3, "step": 2})"},
      {"HEAD", "http://127.0.0.1/", 404, ""},
      {"GET", "/a:b/", 404, ""},
      {"GET", "/nowhere", 404, ""},
  };
  for (const Case& c : cases) {
    const Reply r = send(request(c.method, c.target));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // Bodies are compared on the 200 rows alone; the empty body in a 404 row is not checked.
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
      if (!c.body.empty()) {
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
      }
      // Checks both ways: the status answers must carry Cache-Control and the root answers must
      // not.
      EXPECT_EQ(r.header("Cache-Control").has_value(), c.target.find("/api/status") != std::string::npos) << c.target;
    } else if (c.method == "GET") {
      EXPECT_EQ(r.header("Content-Type").value_or("").find("text/html"), 0u) << c.target;
    }
    if (c.method == "HEAD" && c.status == 200) {
      EXPECT_EQ(r.head.find("Content-"), std::string::npos) << "a bare 200: " << r.head;
    }
    // Headers with this prefix are instructions for the step that rewrites the head, so none may
    // reach a client.
    EXPECT_EQ(r.head.find("X-TB-Internal"), std::string::npos) << r.head;
  }
  const Reply missing = send(request("GET", "/nowhere"));
  EXPECT_EQ(missing.head.substr(0, missing.head.find("\r\n")), "HTTP/1.1 404 Not Found");
}

// apply_head_requests() edits the answer in place and tells whether it did. A reason header
// replaces the standard phrase in the status line and is removed; a bare marker is removed
// together with Content-Length and Content-Type. Without either, the function must return false
// and leave the bytes as they were.
TEST(HeadRequestsTest, ReasonAndBareAnswersAreWrittenIntoTheHead) {
  const std::string plain = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const struct {
    std::string head;
    std::string written;  // "" when the head holds no request
  } cases[] = {
      {plain, ""},
      {"HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nX-TB-Internal-Reason: Missing or invalid TB token\r\n"
       "Content-Length: 3\r\n\r\nabc",
       "HTTP/1.1 401 Missing or invalid TB token\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: text/plain\r\nX-TB-Internal-Bare: 1\r\n"
       "Server: TBServer\r\n\r\n",
       "HTTP/1.1 200 OK\r\nServer: TBServer\r\n\r\n"},
      // Only the head counts: the same words in a body are the body's.
      {"HTTP/1.1 200 OK\r\nContent-Length: 33\r\n\r\n\r\nX-TB-Internal-Bare: 1\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    std::string head = c.head;
    EXPECT_EQ(detail::apply_head_requests(head), !c.written.empty()) << c.head;
    EXPECT_EQ(head, c.written.empty() ? c.head : c.written);
  }
}

TEST_F(EngineServerTest, AnswersAreNeverCompressed) {
  start();
  // The client offers three encodings, yet both a normal answer and a refusal must come back plain
  // and without a Content-Encoding header.
  const std::string accept = "Accept-Encoding: gzip, deflate, br\r\n";
  const Reply status = send(request("GET", "/api/status?job_id=x", "tok", accept));
  EXPECT_EQ(status.body, R"({"status": "Preparando el an\u00e1lisis", "progress": 0.15, "step": 1})");
  EXPECT_EQ(status.header("Content-Encoding"), std::nullopt);
  const Reply refused = send(request("GET", "/", "wrong", accept));
  EXPECT_NE(refused.body.find("Missing or invalid TB token"), std::string::npos);
  EXPECT_EQ(refused.header("Content-Encoding"), std::nullopt);
}

TEST_F(EngineServerTest, OutputFilesStayInsideTheOutputsFolder) {
  start();
  const fs::path outputs = work / "outputs";
  write_file(outputs / "song" / "chart.mscx", "<museScore/>");
  write_file(outputs / "doc.pdf", "%PDF");
  write_file(outputs / "doc.PDF", "%PDF");
  write_file(outputs / ".pdf", "%PDF");  // a hidden name has no suffix at all
  write_file(outputs / "my song.wav", "RIFF");
  write_file(work / "secret.txt", "secret");
  // Links are judged by where they lead. This one leaves the outputs folder and must give 404; the
  // next stays inside and is served with the type of its target, so alias.wav is not sent as
  // audio. The last points to itself, and failing to resolve it must also end in 404.
  fs::create_symlink(work / "secret.txt", outputs / "leak.txt");
  fs::create_symlink(outputs / "song" / "chart.mscx", outputs / "alias.wav");
  fs::create_symlink(outputs / "loop", outputs / "loop");
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string type;
  };
  // A ".." is fine as long as the resolved path stays inside, so "song/../song" is served. Escapes
  // are tried plain and percent-encoded, with the slash encoded too. The absolute-path rows matter
  // because joining a std::filesystem path with an absolute one discards the left side.
  const std::vector<Case> cases = {
      {"/outputs/song/chart.mscx", 200, "<museScore/>", "application/octet-stream"},
      {"/outputs/song/chart.mscx?download=1", 200, "<museScore/>", "application/octet-stream"},
      {"/outputs/song/../song/chart.mscx", 200, "<museScore/>", "application/octet-stream"},
      {"http://127.0.0.1/outputs/song/chart.mscx", 200, "<museScore/>", "application/octet-stream"},
      {"/outputs/my%20song.wav", 200, "RIFF", "audio/x-wav"},
      {"/outputs/alias.wav", 200, "<museScore/>", "application/octet-stream"},  // named after the real file
      {"/outputs/doc.pdf", 200, "%PDF", "application/pdf"},
      {"/outputs/doc.PDF", 200, "%PDF", "application/pdf"},
      {"/outputs/.pdf", 200, "%PDF", "application/octet-stream"},
      {"/outputs/", 404, "", ""},
      {"/outputs/song", 404, "", ""},
      {"/outputs/missing.txt", 404, "", ""},
      {"/outputs/../secret.txt", 404, "", ""},
      {"/outputs/%2e%2e/secret.txt", 404, "", ""},
      {"/outputs/%2E%2E%2Fsecret.txt", 404, "", ""},
      {"/outputs/song/%2e%2e/%2e%2e/secret.txt", 404, "", ""},
      {"/outputs/leak.txt", 404, "", ""},
      {"/outputs/loop", 404, "", ""},
      {"/outputs/%00", 404, "", ""},
      {"/outputs/song/chart.mscx%00", 404, "", ""},
      {"/outputs/" + (work / "secret.txt").string(), 404, "", ""},
      {"/outputs/%2F" + (work / "secret.txt").string().substr(1), 404, "", ""},
      {"/outputs", 404, "", ""},
  };
  for (const Case& c : cases) {
    const Reply get = send(request("GET", c.target));
    const Reply head = send(request("HEAD", c.target));
    EXPECT_EQ(get.status, c.status) << c.target;
    EXPECT_EQ(head.status, c.status) << c.target;
    EXPECT_EQ(head.body, "") << c.target;
    if (c.status != 200) continue;
    EXPECT_EQ(get.body, c.body) << c.target;
    EXPECT_EQ(get.header("Content-Type"), c.type) << c.target;
    EXPECT_EQ(get.header("Content-Length"), std::to_string(c.body.size())) << c.target;
    EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length")) << c.target;
    EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type")) << c.target;
    EXPECT_EQ(head.header("Content-Disposition"), get.header("Content-Disposition")) << c.target;
    // doc.PDF has the same media type as doc.pdf but no Content-Disposition: the type lookup
    // ignores case, while the attachment rule does not.
    EXPECT_EQ(get.header("Content-Disposition").has_value(), c.target == "/outputs/doc.pdf") << c.target;
  }
  EXPECT_EQ(send(request("GET", "/outputs/doc.pdf")).header("Content-Disposition"),
            "attachment; filename=\"doc.pdf\"");
}

TEST_F(EngineServerTest, OnlyRegularFilesAreServedAndEmptyOnesHaveALength) {
  start();
  write_file(work / "outputs" / "empty.txt", "");
  for (const std::string method : {"GET", "HEAD"}) {
    const Reply empty = send(request(method, "/outputs/empty.txt"));
    EXPECT_EQ(empty.status, 200) << method;
    EXPECT_EQ(empty.header("Content-Type"), "text/plain") << method;
    EXPECT_EQ(empty.header("Content-Length"), "0") << method;
    EXPECT_EQ(empty.body, "") << method;
  }
  // A named pipe is no regular file: 404 at once, never a thread waiting for a writer.
  const fs::path fifo = work / "outputs" / "pipe.wav";
  // Opening a pipe for reading normally blocks until someone opens it for writing, so a server
  // that opened first and checked the kind later would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string method : {"GET", "HEAD"}) {
    // Runs on another thread so that the test can put a time limit on the answer.
    auto reply = std::async(std::launch::async, [&] { return send(request(method, "/outputs/pipe.wav")); });
    if (reply.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << method << " on a named pipe is still waiting";
      // O_NONBLOCK makes this open fail at once when nobody is reading, so the test can't get
      // stuck on the pipe as well.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // let the waiting open() return
      if (writer >= 0) ::close(writer);
    }
    EXPECT_EQ(reply.get().status, 404) << method;
  }
}

TEST_F(EngineServerTest, LargeFileIsStreamedWhole) {
  start();
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // i * 7 repeats every 256 bytes, so on its own it would make all blocks alike. Adding i / 4096
  // shifts the pattern by one per block: byte 0 is 0 and byte 4096 is 1. A lost, repeated or
  // swapped block then shows up as a difference.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  write_file(work / "outputs" / "big.bin", big);
  const Reply r = send(request("GET", "/outputs/big.bin"));
  EXPECT_EQ(r.status, 200);
  // Compared as a bool so that a failure doesn't print megabytes of binary data.
  EXPECT_TRUE(r.body == big);
}

TEST_F(EngineServerTest, OutputsFolderThatIsALinkServesNothing) {
  // The swap happens before start(), so the server comes up with its outputs folder already a
  // link. The file behind it exists, and a 404 therefore comes from the link and not from a
  // missing file.
  fs::remove(work / "outputs");
  write_file(dir.path() / "elsewhere" / "a.txt", "a");
  fs::create_directory_symlink(dir.path() / "elsewhere", work / "outputs");
  start();
  EXPECT_EQ(send(request("GET", "/outputs/a.txt")).status, 404);
}

TEST_F(EngineServerTest, PostDispatchAndMethods) {
  start();
  // On the wire the file name is C:\\x\\Song.wav with its backslashes escaped. The parser keeps
  // the last component, and RIFF1234 is 8 bytes, which gives "Song.wav:8" below.
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"job_id\"\r\n\r\nj-1\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"C:\\\\x\\\\Song.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\nRIFF1234\r\n--b--\r\n";
  const std::string form_headers = "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n";
  const Reply ok = send(request("POST", "/api/render", "tok", form_headers) + body);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"job_id": "j-1", "audio": "Song.wav:8"})") << "the raw body reaches our own parser";
  EXPECT_EQ(route_calls, 1);

  // POST routes match the whole target, so even a harmless query gives 404. /api/stems fails for a
  // different reason: this fixture doesn't register it.
  EXPECT_EQ(send(request("POST", "/api/render?x=1", "tok", form_headers) + body).status, 404);
  EXPECT_EQ(send(request("POST", "/api/stems", "tok", form_headers) + body).status, 404);
  EXPECT_EQ(route_calls, 1);

  // An unsupported method gets 501 even with no token, so the method is judged before the token
  // is.
  for (const std::string method : {"PUT", "DELETE", "OPTIONS", "PATCH", "FOO", "BREW"}) {
    EXPECT_EQ(send(request(method, "/", "")).status, 501) << method;
    EXPECT_EQ(send(request(method, "/outputs/x", "tok")).status, 501) << method;
  }
  EXPECT_EQ(send("FOO / HTTP/9\r\n\r\n").status, 400) << "a broken request line stays a bad request";
}

TEST_F(EngineServerTest, FailuresAnswer500AndTheEngineKeepsServing) {
  start();
  const Reply hidden = send(request("POST", "/api/fail", "tok", "Content-Length: 0\r\n"));
  EXPECT_EQ(hidden.status, 500);
  EXPECT_EQ(hidden.body, R"({"error": "Internal server error"})");
  const Reply shown = send(request("POST", "/api/refuse", "tok", "Content-Length: 0\r\n"));
  EXPECT_EQ(shown.status, 500);
  EXPECT_EQ(shown.body, R"({"error": "Algo fall\u00f3"})");
  // The test route lets the parser's exception escape, which makes this a 500. The engine's own
  // routes catch an Error from reading the form and answer 400 instead.
  for (const std::string length : {"-5", "abc"}) {
    const Reply bad = send(request("POST", "/api/render", "tok",
                                   "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " + length + "\r\n") +
                           "abc");
    EXPECT_EQ(bad.status, 500) << length;
    Json expected = Json::object();
    expected["error"] = "Content-Length must be a non-negative integer, got " + json_quote(length);
    EXPECT_EQ(bad.body, json_text(expected)) << length;
  }
  const Reply missing = send(request("POST", "/api/render", "tok", "Content-Type: text/plain\r\nContent-Length: 0\r\n"));
  EXPECT_EQ(missing.body, R"({"error": "Missing multipart boundary"})");
  EXPECT_EQ(send(request("GET", "/")).status, 200);
}

// How a body's end is told: one Content-Length, or chunks to the last one.
TEST_F(EngineServerTest, BodyLengthsAndChunkedBodies) {
  start();
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"Song.wav\"\r\n\r\nRIFF1234\r\n--b--\r\n";
  const std::string form = "Content-Type: multipart/form-data; boundary=b\r\n";
  const std::string size = std::to_string(body.size());
  // Two lengths that disagree are malformed (HTTP/1.1); the same one twice is that length.
  const Reply conflicting = send(request("POST", "/api/render", "tok",
                                         form + "Content-Length: " + size + "\r\nContent-Length: 5\r\n") + body);
  // The conflict is caught before dispatch, so this 400 is an HTML or text refusal from the server
  // and the route counter below stays untouched by it.
  EXPECT_EQ(conflicting.status, 400);
  EXPECT_NE(conflicting.body.find("Conflicting Content-Length headers"), std::string::npos) << conflicting.body;
  const Reply twice = send(request("POST", "/api/render", "tok",
                                   form + "Content-Length: " + size + "\r\nContent-Length: " + size + "\r\n") + body);
  EXPECT_EQ(twice.status, 200);
  EXPECT_EQ(route_calls, 1) << "a malformed request never reaches its route";

  // A body sent in chunks is read to its last chunk.
  std::string chunked;
  // Pieces of 10 bytes cut through the part headers, so the parser has to join chunks. Chunk
  // lengths are written in hexadecimal: a full piece is announced as "a".
  for (std::size_t at = 0; at < body.size(); at += 10) {
    const std::string piece = body.substr(at, 10);
    char length[16];
    std::snprintf(length, sizeof length, "%zx", piece.size());
    chunked += std::string(length) + "\r\n" + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const Reply ok = send(request("POST", "/api/render", "tok", form + "Transfer-Encoding: chunked\r\n") + chunked);
  EXPECT_EQ(ok.status, 200);
  // The size is still 8, so the chunk lengths and their line ends have not leaked into the file's
  // content.
  EXPECT_EQ(ok.body, R"({"audio": "Song.wav:8"})");
}

TEST_F(EngineServerTest, StatusAnswersWhileLongRequestsRun) {
  start();
  // More long jobs than the machine has threads: none of them takes the
  // threads the status polls are answered on.
  std::vector<std::future<int>> slow;
  // hardware_concurrency() may return 0 when it is unknown; the + 2 still leaves two slow requests
  // in that case.
  for (unsigned i = 0; i < std::thread::hardware_concurrency() + 2; ++i) {
    slow.push_back(std::async(std::launch::async, [this] {
      return send(request("POST", "/api/slow", "tok", "Content-Length: 0\r\n")).status;
    }));
  }
  // Gives the slow requests time to reach their route before the polling starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(send(request("GET", "/api/status?job_id=x")).status, 200);
  }
  // A zero wait only asks for the current state. If a slow request had already ended, the polls
  // above would have proved nothing about running side by side.
  for (auto& s : slow)
    EXPECT_EQ(s.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the slow requests are still open";
  release_slow.set_value();
  for (auto& s : slow) EXPECT_EQ(s.get(), 200);
  release_slow = std::promise<void>();  // TearDown releases a fresh one
}

TEST(ShortRequestTest, OnlyBodilessPollsGoToThePool) {
  // Each row holds the bytes received so far, whether the headers are complete, and whether the
  // request may be answered on the pool.
  const std::vector<std::tuple<std::string, bool, bool>> cases = {
      {"GET /api/status?job_id=x HTTP/1.1\r\nHost: a\r\n\r\n", true, true},
      {"HEAD / HTTP/1.1\r\n\r\n", true, true},
      {"GET /outputs/song/stems.zip HTTP/1.1\r\n\r\n", true, false},          // a long download
      {"GET http://a/outputs/x HTTP/1.1\r\n\r\n", true, false},               // in absolute form too
      {"POST /api/render HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\ncOnTeNt-LeNgTh: 5\r\n\r\nab", true, false},         // a body still to come
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nX-Note: content-length: 5\r\n\r\n", true, true},  // only a header's name counts
      {"POST /api/render HTTP/1.1\r\nContent-Le", false, true},                // unfinished: answered 400 at once
  };
  for (const auto& [received, complete, short_request] : cases)
    EXPECT_EQ(detail::is_short_request(received, complete), short_request) << received;
}

TEST_F(EngineServerTest, PortInUseIsRefused) {
  start();
  // Shares the config and job store with the running server but has no routes; it must fail in
  // bind() and never serves.
  EngineServer second(*config, {}, jobs);
  try {
    second.bind("127.0.0.1", port);
    ADD_FAILURE() << "bound a port that is in use";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not listen on 127.0.0.1:" + std::to_string(port) +
                                         " (address in use or not allowed)");
  }
  EXPECT_EQ(send(request("GET", "/")).status, 200);
}

TEST_F(EngineServerTest, ATokenHeaderHoldingANulIsRefused) {
  start();
  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes. Built from a plain literal, the string would end at the
  // first NUL and the row would test a different header. "%00" is ordinary text here, because
  // header values are not percent-decoded.
  const struct {
    std::string header;
    int status;
  } cases[] = {
      {"X-TB-Token: tok\r\n", 200},
      {"X-TB-Token: tok\0garbage\r\n"s, 401},
      {"X-TB-Token: tok\0\r\n"s, 401},
      {"X-TB-Token: tok%00garbage\r\n", 401},
      {"X-TB-Token: \0tok\r\n"s, 401},
      {"x-tb-token: tok\0x\r\nX-TB-Token: tok\r\n"s, 401},  // the first one counts
  };
  for (const auto& c : cases) {
    const Reply r = send("GET / HTTP/1.1\r\n" + c.header + "\r\n");
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.header);
  }
}

TEST_F(EngineServerTest, HeadSendsWhatGetSends) {
  start();
  write_file(work / "outputs" / "song" / "lyrics.json", "{}");
  // Lists the header lines in order, skipping the status line. Date keeps its name but loses its
  // value, since the two requests may fall in different seconds.
  const auto names = [](const Reply& r) {
    std::vector<std::string> out;
    std::size_t at = r.head.find("\r\n");
    while (at != std::string::npos) {
      const std::size_t end = r.head.find("\r\n", at + 2);
      const std::string line = r.head.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
      out.push_back(line.substr(0, line.find(':')) + (line.starts_with("Date:") ? "" : line.substr(line.find(':'))));
      at = end;
    }
    return out;
  };
  // One target each for a served file, a missing file and a refused token, so the match between
  // HEAD and GET covers 200, 404 and 401.
  for (const auto& [target, token] : std::vector<std::pair<std::string, std::string>>{
           {"/outputs/song/lyrics.json", "tok"}, {"/outputs/missing.txt", "tok"}, {"/outputs/song/lyrics.json", "no"}}) {
    const Reply get = send(request("GET", target, token));
    const Reply head = send(request("HEAD", target, token));
    EXPECT_EQ(head.status, get.status) << target;
    EXPECT_EQ(names(head), names(get)) << target << " [" << token << "]";
    EXPECT_EQ(head.body, "");
  }
}

// A server with two places, a short time for headers and a small header bound.
class BoundedEngineServerTest : public EngineServerTest {
 protected:
  // Starts the server itself, so tests on this fixture must not call start() again: assigning to
  // the running `serving` thread would terminate the program.
  void SetUp() override {
    EngineServerTest::SetUp();
    ConnectionLimits limits;
    limits.max_connections = 2;
    limits.header_timeout = std::chrono::milliseconds(300);
    limits.max_header_bytes = 4096;
    start("tok", limits);
  }
};

TEST_F(BoundedEngineServerTest, SlowHeadersAreCutShortAndBodiesKeepTheirTime) {
  // One byte, then silence: closed after the header time-out.
  const int idle = connect_to(port, std::chrono::seconds(5));
  ASSERT_GE(idle, 0);
  ::send(idle, "G", 1, MSG_NOSIGNAL);
  // read_all() returns "" for a close and for its own 5 second time-out alike. The elapsed time
  // tells them apart: the server should close after about 300 ms, well under the 4 second bound.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_all(idle), "") << "closed without an answer";
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, std::chrono::seconds(4)) << "cut short, not held for the read time-out";
  ::close(idle);

  // Headers in time, then a body that pauses for longer than the header time-out.
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"job_id\"\r\n\r\nslow\r\n--b--\r\n";
  const int upload = connect_to(port);
  ASSERT_GE(upload, 0);
  const std::string head = request("POST", "/api/render", "tok",
                                   "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n");
  ::send(upload, head.data(), head.size(), MSG_NOSIGNAL);
  ::send(upload, body.data(), 10, MSG_NOSIGNAL);
  // 700 ms is more than twice the header time-out. The headers are already complete, so the pause
  // must not cost the upload its connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ::send(upload, body.data() + 10, body.size() - 10, MSG_NOSIGNAL);
  const std::string answer = read_all(upload);
  ::close(upload);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  EXPECT_NE(answer.find(R"({"job_id": "slow"})"), std::string::npos) << answer;
}

TEST_F(BoundedEngineServerTest, NewcomersDisplaceSlowClientsAndABusyServerAnswers503) {
  // Both places taken by clients that never finish their headers: a status
  // request still gets in, displacing the oldest of them.
  const int first = connect_to(port, std::chrono::seconds(5));
  const int second = connect_to(port, std::chrono::seconds(5));
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ::send(first, "G", 1, MSG_NOSIGNAL);
  // The pauses make `first` clearly the older client. Together they last about 100 ms, inside the
  // 300 ms header time-out, so both places are still held when the status request arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::send(second, "G", 1, MSG_NOSIGNAL);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(send(request("GET", "/api/status?job_id=x")).status, 200);
  EXPECT_EQ(read_all(first), "") << "the oldest slow client made room";
  ::close(first);
  ::close(second);  // an unfinished request: answered 400 on a thread of its own
  // Lets the server finish with the closed connections, so that both places are free for the slow
  // requests.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // Both places taken by requests being served: a newcomer is refused with 503.
  std::vector<std::future<int>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::async(std::launch::async, [this] {
      return send(request("POST", "/api/slow", "tok", "Content-Length: 0\r\n")).status;
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Reply refused = send(request("GET", "/api/status?job_id=x"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("Content-Type"), "text/html;charset=utf-8");
  EXPECT_NE(refused.body.find("Service Unavailable"), std::string::npos);
  release_slow.set_value();
  for (auto& s : slow) EXPECT_EQ(s.get(), 200);
  // `slow_released` still belongs to the old, fulfilled promise, so a later /api/slow request in
  // the same test would answer at once.
  release_slow = std::promise<void>();
  EXPECT_EQ(send(request("GET", "/api/status?job_id=x")).status, 200) << "places are given back";
}

TEST_F(BoundedEngineServerTest, OverlongHeadersAreRefused) {
  // One filler line is 10 + 1000 + 2 = 1012 bytes. Three make 3036, which leaves room under 4096
  // for the rest of the head; five make 5060 and go over.
  const std::string filler = "X-Filler: " + std::string(1000, 'a') + "\r\n";
  std::string within, beyond;
  for (int i = 0; i < 3; ++i) within += filler;
  for (int i = 0; i < 5; ++i) beyond += filler;
  EXPECT_EQ(send(request("GET", "/", "tok", within)).status, 200);
  EXPECT_EQ(send(request("GET", "/", "tok", beyond)).status, 400);
}

// The engine program under a low descriptor limit: far more slow clients than
// descriptors must not keep the status route from answering.
TEST(EngineProgram, HeldSlowConnectionsLeaveTheStatusAnswered) {
  TempDir dir;
  const fs::path log = dir.path() / "server.log";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not return into the test runner. If execle() fails, _exit() ends it without
  // running destructors, so it can't delete the temporary folder the parent is using.
  if (child == 0) {
    // Set after the fork, so the limit binds the server alone and this process can still open its
    // 200 client sockets.
    const rlimit descriptors{128, 128};
    ::setrlimit(RLIMIT_NOFILE, &descriptors);
    // The server's stderr goes to a file because the parent learns the chosen port by reading it
    // there.
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, STDERR_FILENO);
    const std::string work = "TABULETTE_WORK_DIR=" + dir.path().string();
    // This list is the child's whole environment; nothing is inherited. `work` has to stay alive
    // until the exec because the list points into it.
    const char* env[] = {"TB_AUTH_TOKEN=tok", "TABULETTE_RUNTIME=portable", "TABULETTE_ENGINE_PORT=0", work.c_str(),
                         "ASAN_OPTIONS=detect_leaks=0", nullptr};
    ::execle(TB_SERVER_PROGRAM, TB_SERVER_PROGRAM, nullptr, env);
    ::_exit(127);
  }
  // Kills and reaps the server however the test ends, including a failed ASSERT. It is declared
  // after `dir`, so the program is gone before the folder is removed.
  struct Stop {
    pid_t child;
    ~Stop() {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  } stop{child};
  int port = 0;
  // Polls for at most 200 x 50 ms, or 10 seconds.
  for (int i = 0; i < 200 && port == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t at = text.find("http://127.0.0.1:");
    if (at != std::string::npos) port = std::atoi(text.c_str() + at + 17);
  }
  ASSERT_GT(port, 0) << "the engine did not start";

  std::vector<int> held;
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_to(port, std::chrono::seconds(3));
    if (fd < 0) continue;
    ::send(fd, "G", 1, MSG_NOSIGNAL);
    held.push_back(fd);
  }
  EXPECT_EQ(held.size(), 200u);
  // Returns the first 12 bytes of the answer, enough for "HTTP/1.1 200", or some other text on
  // failure, so the caller can retry by comparing strings. It uses its own connection with a 3
  // second limit because exchange() would wait up to 20.
  const auto status = [port] {
    const int fd = connect_to(port, std::chrono::seconds(3));
    if (fd < 0) return std::string("no connection");
    const std::string text = request("GET", "/api/status?job_id=x");
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    const std::string answer = read_all(fd).substr(0, 12);
    ::close(fd);
    return answer;
  };
  // While the burst of slow clients is still being taken in, a newcomer may be
  // refused with 503; once it is, the status is answered every time.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string answer;
  while ((answer = status()) != "HTTP/1.1 200" && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(answer, "HTTP/1.1 200") << "the status route is locked out";
  // After the first success there is no more retrying: with the slow clients' sockets still open
  // on this side, each further request must succeed the first time.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(status(), "HTTP/1.1 200") << "status request " << i;
  for (const int fd : held) ::close(fd);
}

TEST(HttpHelpersTest, DecodingAndMediaTypes) {
  // A plus sign stays a plus here but becomes a space in query_value(). Broken escapes such as
  // "%zz" and a cut-off "%4" are kept as written.
  EXPECT_EQ(unquote("a%20b+c"), "a b+c");
  EXPECT_EQ(unquote("%C3%A9%zz%4"), "\xC3\xA9%zz%4");
  // A byte that isn't valid UTF-8 becomes U+FFFD. The expected literal is split in two because
  // "\xBDA" would be read as one longer hex escape.
  EXPECT_EQ(unquote("%FF%41"), "\xEF\xBF\xBD" "A");
  EXPECT_EQ(unquote("\xE9"), "\xC3\xA9");  // a raw byte of the request line is Latin-1 text
  EXPECT_EQ(query_value("a=1&job_id=x+y%21&job_id=z", "job_id"), "x y!");
  // A name without a value and a name with an empty one both count as absent.
  EXPECT_EQ(query_value("job_id&job_id=", "job_id"), std::nullopt);
  EXPECT_EQ(guess_media_type("chart.mscx"), "application/octet-stream");
  EXPECT_EQ(guess_media_type("vocals.WAV"), "audio/x-wav");
  EXPECT_EQ(guess_media_type("lyrics.json"), "application/json");
  EXPECT_EQ(guess_media_type(".wav"), "application/octet-stream");
}

}  // namespace
}  // namespace tb::engine
