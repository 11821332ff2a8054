#pragma once
// Runs the kit_probe program of the build (CW_KIT_PROBE) for the probe tests.
#include <chrono>
#include <string>
#include <vector>

#include "tb/process.h"

namespace kit_probe::testing {

inline tb::process::Result probe(std::vector<std::string> args) {
  args.insert(args.begin(), CW_KIT_PROBE);
  tb::process::Params p;
  p.argv = std::move(args);
  p.stdout_mode = tb::process::Stdio::Capture;
  p.stderr_mode = tb::process::Stdio::Capture;
  p.timeout = std::chrono::minutes(5);  // a command that waits on its input fails the test, never holds it
  return tb::process::run(p);
}

}  // namespace kit_probe::testing
