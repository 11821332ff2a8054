#pragma once
// A child program run to its end for the harness's tests: no input, both outputs
// captured, at most ten minutes.
#include <chrono>
#include <string>
#include <vector>

#include "tb/process.h"

namespace tb::accuracy::testing {

inline tb::process::Result run(std::vector<std::string> argv) {
  tb::process::Params p;
  p.argv = std::move(argv);
  p.stdin_mode = tb::process::Stdio::Null;
  p.stdout_mode = tb::process::Stdio::Capture;
  p.stderr_mode = tb::process::Stdio::Capture;
  p.timeout = std::chrono::minutes(10);
  return tb::process::run(p);
}

}  // namespace tb::accuracy::testing
