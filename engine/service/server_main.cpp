// The TBServer program: start-up, the program checks, then serving.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "tb/engine_http.h"

namespace tb::engine {

int engine_main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the engine
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    const Config& config = engine_config();
    if (args == std::vector<std::string>{"--self-check"}) {
      self_check(config, std::cout, std::cerr);
      return 0;
    }
    const ServeSettings settings = serve_settings(config);
    // What an engine that ended without finishing (killed, say) left is cleared
    // or reported now: its steps' temporary files, and its jobs as failed ones.
    Config serving = config;
    const ScratchArea scratch(temporary_area(config.env));
    serving.scratch = scratch.path();
    job_status_store().keep_marks(config.work / ".tb-jobs");
    EngineServer server(serving);
    const int port = server.bind(settings.host, settings.port);
    std::cerr << "TBServer serving on http://" << settings.host << ':' << port << " (" << config.runtime << ")"
              << std::endl;
    server.serve();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
}

}  // namespace tb::engine

int main(int argc, char** argv) { return tb::engine::engine_main(argc, argv); }
