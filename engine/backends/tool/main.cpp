// tb_backends_tool: runs one decoder or backend step from the shell, for seeing it work.
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "tb/stem_separation.h"

namespace {

void print_usage() {
  std::cerr << "usage:";
  bool first = true;
  for (const auto& c : tb::backends_tool::commands()) {
    std::cerr << (first ? " " : "       ") << "tb_backends_tool " << c.name << " " << c.usage << "\n";
    first = false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The program name is dropped, so args[0] is the subcommand, and args is empty when none was
  // given.
  const std::vector<std::string> args(argv + 1, argv + argc);
  tb::sound_utils::keep_segment_buffers();  // "analyze --bass" separates in process
  if (args.empty()) {
    print_usage();
    return 2;
  }
  for (const auto& c : tb::backends_tool::commands()) {
    if (c.name != args[0]) continue;
    try {
      return c.run(std::span<const std::string>(args).subspan(1));
    } catch (const tb::backends_tool::UsageError& e) {
      // Caught ahead of std::exception, so bad arguments give the usage and status 2 instead of
      // the plain status 1 below.
      std::cerr << "error: " << e.what() << "\n";
      print_usage();
      return 2;
    } catch (const std::exception& e) {
      std::cerr << "error: " << e.what() << "\n";
      return 1;
    }
  }
  // Reached only when no row of the table has the name args[0], since a matching row returns from
  // inside the loop.
  print_usage();
  return 2;
}
