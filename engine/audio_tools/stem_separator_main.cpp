// tb_stem_separator: the separator program behind the engine's separation step.
// The engine starts "<interpreter> -m demucs <arguments>"; the engine's demucs
// component hands the arguments on unchanged to this program, which runs the
// in-process separator, so both roads write the same stems.
//
//   tb_stem_separator -n htdemucs --repo <model folder> [-d <device>] [--shifts 0|1]
//                     [--overlap <fraction>] [--segment 7] [-j <jobs>]
//                     [--filename {stem}.{ext}] -o <output root> <audio>
// writes <output root>/<name>/<source>.wav. The network runner runs on the CPU
// whatever device is named; segment workers follow the machine (cpu_stem_workers).
// Exit status 0 on success, 1 on a failed separation, 2 on a bad command line.
#include <algorithm>
#include <charconv>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tb/stem_separation.h"

namespace {

namespace su = tb::sound_utils;

struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

double number(const std::string& flag, const std::string& text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty())
    throw Usage(flag + " takes a number, got '" + text + "'");
  return value;
}

struct Command {
  std::string name = "htdemucs";
  std::optional<std::string> repo, out;
  double overlap = 0.1;
  std::vector<std::string> tracks;
};

Command parse(const std::vector<std::string>& args) {
  Command c;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag.empty() || flag[0] != '-') {
      c.tracks.push_back(flag);
      continue;
    }
    static const std::vector<std::string> known = {"-n", "--name", "--repo", "-o", "--out", "--overlap", "-d", "--device",
                                                   "-j", "--jobs", "--shifts", "--segment", "--filename"};
    if (std::find(known.begin(), known.end(), flag) == known.end()) throw Usage("unknown option " + flag);
    if (i + 1 >= args.size()) throw Usage(flag + " needs a value");
    const std::string& value = args[++i];
    if (flag == "-n" || flag == "--name") c.name = value;
    else if (flag == "--repo") c.repo = value;
    else if (flag == "-o" || flag == "--out") c.out = value;
    else if (flag == "--overlap") c.overlap = number(flag, value);
    else if (flag == "-d" || flag == "--device" || flag == "-j" || flag == "--jobs") continue;
    else if (flag == "--shifts") {
      // One pass over the song; random shifts would only average passes of this one graph.
      if (const double shifts = number(flag, value); shifts != 0 && shifts != 1) throw Usage("--shifts must be 0 or 1");
    } else if (flag == "--segment") {
      if (number(flag, value) != su::SEGMENT_SECONDS) throw Usage("--segment must be 7: the model's segment");
    } else if (value != "{stem}.{ext}") {  // --filename
      throw Usage("--filename must be {stem}.{ext}");
    }
  }
  if (!c.repo) throw Usage("--repo is required");
  if (!c.out) throw Usage("-o is required");
  if (c.tracks.size() != 1) throw Usage("exactly one audio file is required");
  if (c.name != "htdemucs") throw Usage("unknown model " + c.name);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  Command command;
  try {
    command = parse(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const Usage& e) {
    std::cerr << "tb_stem_separator: " << e.what() << "\n"
              << "usage: tb_stem_separator -n htdemucs --repo MODELS -o OUT [--overlap F] AUDIO\n";
    return 2;
  }
  su::keep_segment_buffers();
  try {
    const auto model = su::load_stem_model(*command.repo);
    su::separate_into(command.tracks.front(), std::filesystem::path(*command.out) / command.name, *model,
                      command.overlap);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tb_stem_separator: " << e.what() << "\n";
    return 1;
  }
}
