// tb_stems_worker: four stems and their waveform peaks for the desktop shell (see stems_worker.h).
#include <csignal>
#include <string>
#include <vector>

#include "tb/stem_separation.h"
#include "tb/stems_worker.h"

int main(int argc, char** argv) {
  // A shell that went away is a failed write, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  tb::sound_utils::keep_segment_buffers();
  const std::vector<std::string> args(argv + 1, argv + argc);
  return tb::stems_worker::run(args);
}
