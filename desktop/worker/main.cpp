// tb_worker: probes, analyses and converts for the desktop shell (see analysis_worker.h).
#include <csignal>
#include <string>
#include <vector>

#include "tb/analysis_worker.h"

int main(int argc, char** argv) {
  // A shell that went away is a failed write, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  return tb::analysis_worker::run(args);
}
