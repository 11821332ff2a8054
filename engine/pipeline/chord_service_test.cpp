#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "detail/step_helpers.h"
#include "tb/pipeline.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tb::pipeline;

namespace {

struct Seen {
  std::string path, body, content_type, content_length, expect;
  std::optional<std::string> authorization;
};

// A chord service on a loopback port that records each request and answers
// with the configured status and body, optionally after holding the reply back.
class FakeService {
 public:
  FakeService() {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      Seen seen{req.path, req.body, req.get_header_value("Content-Type"), req.get_header_value("Content-Length"),
                req.get_header_value("Expect"), std::nullopt};
      if (req.has_header("Authorization")) seen.authorization = req.get_header_value("Authorization");
      seen_.push_back(std::move(seen));
      if (hold_) released_.wait_for(lock, 10s, [this] { return !hold_; });
      res.status = status_;
      if (!location_.empty()) res.set_header("Location", location_);
      res.set_content(reply_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeService() {
    release();
    server_.stop();
    thread_.join();
  }
  void answer(int status, std::string reply) {
    std::lock_guard lock(mutex_);
    status_ = status;
    reply_ = std::move(reply);
  }
  void redirect_to(std::string location) {
    std::lock_guard lock(mutex_);
    location_ = std::move(location);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    released_.notify_all();
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable released_;
  bool hold_ = false;
  int status_ = 200;
  std::string reply_ = R"({"events": []})";
  std::string location_;
  std::vector<Seen> seen_;
};

// A loopback port with nothing listening on it.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class ChordService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tb-chord-service-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    audio_ = dir_ / "bass.wav";
    std::ofstream(audio_, std::ios::binary) << audio_bytes_;
    ctx_.work = dir_;
    ctx_.app = dir_;
    ctx_.portable = false;
    ctx_.env = {{"PATH", "/usr/bin:/bin"}};
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path metro(const std::string& content) {
    const fs::path path = dir_ / "metro.json";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string message_of(const std::string& server, const std::optional<fs::path>& grid = std::nullopt) {
    try {
      _remote_timeline(ctx_, audio_, server, grid);
    } catch (const tb::RuntimeError& e) {
      return e.what();
    }
    return "(no error)";
  }

  fs::path dir_, audio_;
  const std::string audio_bytes_ = std::string("RIFF\0\xff\x01\n{audio}", 14);
  Context ctx_;
  FakeService service_;
};

}  // namespace

TEST(ServiceTimeline, EventListsBecomeTimelineRows) {
  const struct {
    const char* payload;
    const char* timeline;
  } cases[] = {
      {R"({"events": [{"t": 0.0, "class": 0, "chord": "No Chord"}, {"t": 61.19, "class": 42, "chord": "F7"}]})",
       "00:00.00  No Chord\n01:01.19  F7\n"},
      {R"({})", ""},
      {R"({"events": null})", ""},
      {R"({"events": []})", ""},
      {R"({"events": ""})", ""},
      {R"({"events": [{"t": 3725.5, "chord": "G"}]})", "62:05.50  G\n"},
      {R"({"events": [{"t": 6000, "chord": "G"}]})", "100:00.00  G\n"},
      {R"({"events": [{"t": " 1.5 ", "chord": "Am"}]})", "00:01.50  Am\n"},
      {R"({"events": [{"t": 59.996, "chord": "E"}]})", "00:60.00  E\n"},
      {R"({"events": [{"t": -1.5, "chord": "E"}]})", "-1:58.50  E\n"},
      {R"({"events": [{"t": 5.25, "chord": 7}, {"t": 6, "chord": null}, {"t": 7, "chord": true}]})",
       "00:05.25  7\n00:06.00  None\n00:07.00  True\n"},
      // Reply order is kept: no sorting.
      {R"({"events": [{"t": 9, "chord": "B"}, {"t": 1, "chord": "A"}]})", "00:09.00  B\n00:01.00  A\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(_service_timeline(tb::Json::parse(c.payload)), c.timeline) << c.payload;
  for (const char* bad : {R"([])", R"({"events": [{"chord": "C"}]})", R"({"events": [{"t": 1}]})",
                          R"({"events": [{"t": "soon", "chord": "C"}]})", R"({"events": [{"t": [1], "chord": "C"}]})"})
    EXPECT_THROW(_service_timeline(tb::Json::parse(bad)), tb::ValueError) << bad;
}

TEST(ServiceTimeline, BeatLineAndAddressRedaction) {
  EXPECT_EQ(beat_line({}), R"({"beats": []})");
  EXPECT_EQ(beat_line({0.5, 1.0}), R"({"beats": [0.5, 1.0]})");
  EXPECT_EQ(beat_line({1.23456789, 0.1234564, 2, 0.0000004}), R"({"beats": [1.234568, 0.123456, 2.0, 0.0]})");
  const struct {
    const char* address;
    const char* shown;
  } cases[] = {
      {"http://user:pw@host:9/x", "http://host:9/x"},
      {"https://token@example.org", "https://example.org"},
      {"http://host:9/a@b", "http://host:9/a@b"},
      {"http://127.0.0.1:5//", "http://127.0.0.1:5//"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_address(c.address), c.shown);
}

TEST_F(ChordService, RequestCarriesTheBeatLineThenTheAudioBytes) {
  service_.answer(200, R"({"events": [{"t": 0.0, "chord": "No Chord"}, {"t": 61.19, "chord": "F7"}]})");
  const fs::path grid = metro(R"({"beats": [{"t": 1.23456789}, {"x": 1}, {"t": 2}, {"t": "0.1234564"}]})");
  EXPECT_EQ(_remote_timeline(ctx_, audio_, service_.base(), grid), "00:00.00  No Chord\n01:01.19  F7\n");
  const auto seen = service_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/analyze");
  EXPECT_EQ(seen[0].body, "{\"beats\": [1.234568, 2.0, 0.123456]}\n" + audio_bytes_);
  EXPECT_EQ(seen[0].content_type, "application/octet-stream");
  EXPECT_EQ(seen[0].content_length, std::to_string(seen[0].body.size()));
  EXPECT_EQ(seen[0].expect, "");
  EXPECT_FALSE(seen[0].authorization);
}

TEST_F(ChordService, AddressSlashesAndPathPrefix) {
  const struct {
    std::string suffix;
    const char* path;
  } cases[] = {{"", "/analyze"}, {"/", "/analyze"}, {"///", "/analyze"}, {"/api/v2/", "/api/v2/analyze"}};
  for (const auto& c : cases) _remote_timeline(ctx_, audio_, service_.base() + c.suffix, std::nullopt);
  const auto seen = service_.seen();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].path, cases[i].path) << cases[i].suffix;
    EXPECT_EQ(seen[i].body, "{\"beats\": []}\n" + audio_bytes_);
  }
}

TEST_F(ChordService, BearerTokenOnlyWhenSetAndNotEmpty) {
  ctx_.env["TABULETTE_CHORD_TOKEN"] = "";
  _remote_timeline(ctx_, audio_, service_.base(), dir_ / "missing-metro.json");
  ctx_.env["TABULETTE_CHORD_TOKEN"] = "s3cr3t value";
  _remote_timeline(ctx_, audio_, service_.base(), std::nullopt);
  const auto seen = service_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].authorization);
  EXPECT_EQ(seen[0].body.substr(0, 14), "{\"beats\": []}\n");
  EXPECT_EQ(seen[1].authorization, "Bearer s3cr3t value");

  // A line break in the token would start a header of its own: refused before
  // anything is sent, and the message does not show the token.
  for (const char* token : {"abc\r\nX-Injected: 1", "abc\nX-Injected: 1", "abc\rdef"}) {
    ctx_.env["TABULETTE_CHORD_TOKEN"] = token;
    try {
      _remote_timeline(ctx_, audio_, service_.base(), std::nullopt);
      ADD_FAILURE() << "no error";
    } catch (const tb::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).find("abc"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(service_.seen().size(), 2u);
}

TEST_F(ChordService, RepliesInUtf16AndUtf32AreRead) {
  const std::string json = R"({"events": [{"t": 2.5, "chord": "C"}]})";
  std::string utf16 = "\xff\xfe", utf32;
  for (const char c : json) {
    utf16 += c;
    utf16 += '\0';
    utf32 += std::string(3, '\0') + c;
  }
  for (const auto& reply : {utf16, utf32, "\xef\xbb\xbf" + json}) {
    service_.answer(200, reply);
    EXPECT_EQ(_remote_timeline(ctx_, audio_, service_.base(), std::nullopt), "00:02.50  C\n");
  }
}

TEST_F(ChordService, ErrorStatusCarriesTheFirst200CharactersOfTheBody) {
  // 150 two-byte characters, an invalid byte and 149 ASCII letters: 300 characters.
  std::string body;
  for (int i = 0; i < 150; ++i) body += "\xc3\xa9";
  body += "\xff";
  body += std::string(149, 'x');
  service_.answer(502, body);
  std::string expected = "Chord server respondi\u00f3 502: ";
  for (int i = 0; i < 150; ++i) expected += "\xc3\xa9";
  expected += "\xef\xbf\xbd" + std::string(49, 'x');
  EXPECT_EQ(message_of(service_.base()), expected);

  service_.answer(500, "short");
  EXPECT_EQ(message_of(service_.base()), "Chord server respondi\u00f3 500: short");
  // Redirects are not followed: a POST must not silently turn into something else.
  service_.answer(302, "");
  service_.redirect_to(service_.base() + "/elsewhere");
  EXPECT_EQ(message_of(service_.base()), "Chord server respondi\u00f3 302: ");
  EXPECT_EQ(service_.seen().size(), 3u);
}

TEST_F(ChordService, BadDocumentsAreErrorsAndABadGridSendsNothing) {
  service_.answer(200, "not json");
  EXPECT_THROW(_remote_timeline(ctx_, audio_, service_.base(), std::nullopt), tb::ValueError);
  EXPECT_THROW(_remote_timeline(ctx_, audio_, service_.base(), metro("{broken")), tb::ValueError);
  EXPECT_EQ(service_.seen().size(), 1u);
}

TEST_F(ChordService, UnreachableServiceNamesTheAddressWithoutCredentials) {
  const std::string port = std::to_string(closed_port());
  const std::string message = message_of("http://127.0.0.1:" + port + "//");
  const std::string prefix = "Chord server inalcanzable (http://127.0.0.1:" + port + "//): ";
  EXPECT_EQ(message.substr(0, prefix.size()), prefix);
  EXPECT_GT(message.size(), prefix.size());

  ctx_.env["TABULETTE_CHORD_TOKEN"] = "tok-123";
  const std::string redacted = message_of("http://alice:hunter2@127.0.0.1:" + port + "/");
  const std::string shown = "Chord server inalcanzable (http://127.0.0.1:" + port + "/): ";
  EXPECT_EQ(redacted.substr(0, shown.size()), shown);
  for (const char* secret : {"alice", "hunter2", "tok-123"}) EXPECT_EQ(redacted.find(secret), std::string::npos);
}

TEST_F(ChordService, ReplySlowerThanTheStepTimeoutIsUnreachable) {
  ctx_.step_timeout = 1;
  service_.hold();
  const auto start = std::chrono::steady_clock::now();
  const std::string message = message_of(service_.base());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  service_.release();
  EXPECT_EQ(message.rfind("Chord server inalcanzable (" + service_.base() + "): ", 0), 0u) << message;
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 3500ms);
}

TEST_F(ChordService, NativeRouteWithAServerAsksTheService) {
  service_.answer(200, R"({"events": [{"t": 1, "chord": "D"}]})");
  // Surrounding white space is any the runtime's strip() removes, not only ASCII blanks.
  ctx_.env["TABULETTE_CHORD_SERVER"] = "\xc2\xa0 " + service_.base() + "/ \n\x1e\xe3\x80\x80";
  EXPECT_EQ(harmony_timeline(ctx_, audio_, metro(R"({"beats": [{"t": 0.5}]})")), "00:01.00  D\n");
  const auto seen = service_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "{\"beats\": [0.5]}\n" + audio_bytes_);
}
