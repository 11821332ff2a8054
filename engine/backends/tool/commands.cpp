/*
 * Holds the one table that ties each subcommand name to its usage text and run function; it serves
 * both dispatch and the usage listing, so the order of its rows is the printed order.
 */
#include "commands.h"

namespace tb::backends_tool {

std::span<const Command> commands() {
  static const Command table[] = {
      {"decode-rhythm", "--synthetic BPM N/D SECONDS", decode_rhythm},
      {"predict", "MODELS_DIR AUDIO", predict},
      {"features", "AUDIO OUT", features},
      {"rhythm", "--audio WAV --out METRO_JSON", rhythm},
      {"chords", "--audio WAV [--metro METRO_JSON]", chords},
      {"analyze", "--root APP_ROOT --audio AUDIO --out FOLDER [--title TITLE] [--bass]", analyze},
      {"bass-chords", "--root APP_ROOT --analysis FOLDER --stem AUDIO --out FOLDER", bass_chords},
  };
  return table;
}

}  // namespace tb::backends_tool
