#pragma once
// The TBServer program for end-to-end tests, started on a free loopback port
// from a copy of the engine layout whose analysis components are the render
// road's stand-ins (the real renderer entry and renderer do the rendering),
// with helpers to post forms while polling a job's status.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "render_standins.h"
#include "server_process.h"
#include "tb/pipeline.h"

namespace tb::engine::test_process {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using tb::pipeline::test_files::read;
using tb::pipeline::test_files::RenderStandIns;

// One second of a 440 Hz tone as a 16-bit mono WAV, with `marker` after the data chunk.
inline std::string generated_song(const std::string& marker = "") {
  const int rate = 8000;
  std::string pcm;
  for (int i = 0; i < rate; ++i) {
    const auto sample = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate));
    pcm += static_cast<char>(sample & 0xff);
    pcm += static_cast<char>((sample >> 8) & 0xff);
  }
  const auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  const auto u16 = [](std::uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  return "RIFF" + u32(36 + pcm.size()) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(rate) + u32(rate * 2) + u16(2) +
         u16(16) + "data" + u32(pcm.size()) + pcm + marker;
}

// TBServer started from a copy of the engine layout whose analysis components
// are the stand-ins; the real renderer entry and renderer do the rendering.
class Engine : public Server {
 public:
  // `pause`: seconds every analysis stand-in takes; `extra`: further environment.
  explicit Engine(const RenderStandIns& standins, const std::string& pause = "0.05",
                  const tb::process::Environment& extra = {})
      : Server(layout(standins), environment(standins, pause, extra), standins.root() / "server.log") {}

 private:
  // The engine program and the real renderer entry in the stand-ins' layout.
  static fs::path layout(const RenderStandIns& standins) {
    const fs::path built = TB_SERVER;
    const fs::path program = standins.app() / "TBServer";
    std::error_code linked;
    if (!fs::exists(program)) fs::create_hard_link(built, program, linked);  // a restart finds it there
    if (linked) fs::copy_file(built, program);
    fs::remove(standins.app() / tb::pipeline::RENDERER_COMPONENT);
    fs::create_symlink(built.parent_path() / tb::pipeline::RENDERER_COMPONENT,
                       standins.app() / tb::pipeline::RENDERER_COMPONENT);
    return program;
  }
  static tb::process::Environment environment(const RenderStandIns& standins, const std::string& pause,
                                              const tb::process::Environment& extra) {
    tb::process::Environment env = standins.env();
    env["TABULETTE_WORK_DIR"] = standins.work().string();
    env["TABULETTE_MODELS_DIR"] = standins.models().string();
    env["TABULETTE_RUNTIME"] = "portable";
    env["TABULETTE_PYTHON"] = standins.interpreter();
    env["STANDIN_PAUSE"] = pause;  // long enough for every stage to be seen by a poll
    for (const auto& [name, value] : extra) env[name] = value;
    return env;
  }
};

using Record = Server::Record;

struct Answer {
  int status = 0;
  Json body;
  std::string text;          // the body as sent
  std::vector<Record> seen;  // distinct status records from the request's start to its answer, in order
};

// Posts a form to `target` while polling the job's status on other connections.
inline Answer post_watching(const Server& engine, const std::string& target, const httplib::MultipartFormDataItems& form,
                            const std::string& job_id) {
  std::atomic<bool> done{false};
  std::vector<Record> seen;
  std::thread poller([&] {
    while (!done) {
      const Record record = engine.status_of(job_id);
      if (seen.empty() || !(seen.back() == record)) seen.push_back(record);
      std::this_thread::sleep_for(2ms);
    }
  });
  const auto res = engine.client().Post(target, form);
  done = true;
  poller.join();
  if (const Record last = engine.status_of(job_id); seen.empty() || !(seen.back() == last)) seen.push_back(last);
  Answer answer;
  if (!res) return answer;
  answer.status = res->status;
  answer.body = Json::parse(res->body, nullptr, false);
  answer.text = res->body;
  answer.seen = std::move(seen);
  return answer;
}

// Whether `seen` is `expected` with some records left out, in the same order.
inline bool in_order(const std::vector<double>& seen, const std::vector<double>& expected) {
  std::size_t at = 0;
  for (const double fraction : seen) {
    while (at < expected.size() && expected[at] != fraction) ++at;
    if (at == expected.size()) return false;
    ++at;
  }
  return true;
}

// The job's last record is `expected`; an expected status "~<start>" stands for
// the error record "Error: " + `error` whose text starts with <start>.
inline void expect_last_record(const Server& engine, const std::string& job_id, const Record& expected,
                               const std::string& error) {
  const Record last = engine.status_of(job_id);
  if (expected.status.starts_with("~")) {
    EXPECT_TRUE(last.status.starts_with(expected.status.substr(1))) << last.status;
    EXPECT_EQ(last.status, "Error: " + error);
  } else {
    EXPECT_EQ(last.status, expected.status);
  }
  EXPECT_EQ(last.progress, expected.progress);
  EXPECT_EQ(last.step, expected.step);
}

// The progress of the records seen, in order, without the ticks published
// while an outside program runs: how many a run shows depends on how long the
// stand-in takes on the machine (the ticks have their own test).
inline std::vector<double> progress_seen(const Answer& answer) {
  using tb::pipeline::TickerCurve;
  const auto tick = [](const Record& r, const TickerCurve& curve) {
    return r.step == tb::pipeline::TICKER_STEP && r.status == curve.text && r.progress > curve.base;
  };
  std::vector<double> seen;
  for (const Record& r : answer.seen)
    if (!tick(r, tb::pipeline::STEMS_TICKER) && !tick(r, tb::pipeline::SECTIONS_TICKER)) seen.push_back(r.progress);
  return seen;
}

}  // namespace tb::engine::test_process
