// tb_grid_renderer: writes a chart score from a chord timeline and a beat grid.
#include <iostream>
#include <string>
#include <vector>

#include "tb/renderer.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return tb::renderer::run_command_line(args, std::cout, std::cerr);
}
