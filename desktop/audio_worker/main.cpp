// tb_audio_worker: transposes audio files for the desktop shell (see audio_worker.h).
#include <string>
#include <vector>

#include "tb/audio_worker.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return tb::audio_worker::run(args);
}
