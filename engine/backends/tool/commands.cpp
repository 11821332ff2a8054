#include "commands.h"

namespace tb::backends_tool {

std::span<const Command> commands() {
  static const Command table[] = {
      {"decode-rhythm", "--synthetic BPM N/D SECONDS", decode_rhythm},
      {"predict", "MODELS_DIR AUDIO", predict},
  };
  return table;
}

}  // namespace tb::backends_tool
