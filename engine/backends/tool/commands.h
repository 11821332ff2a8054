#pragma once
// Subcommands of tb_backends_tool. To add one: write its run function in a file of its
// own, declare it here and list it in commands.cpp.
#include <span>
#include <string>
#include <string_view>

#include "tb/error.h"

namespace tb::backends_tool {

// Arguments a subcommand cannot use: the tool prints its usage and exits with 2.
class UsageError : public ValueError {
 public:
  using ValueError::ValueError;
};

struct Command {
  std::string_view name;
  std::string_view usage;  // the arguments after the name
  // Gets the arguments after the name; returns the exit status. Throws UsageError for
  // arguments it cannot use; any other error ends the tool with status 1.
  int (*run)(std::span<const std::string> args);
};

// Every subcommand, in usage order.
std::span<const Command> commands();

int decode_rhythm(std::span<const std::string> args);
int predict(std::span<const std::string> args);
int features(std::span<const std::string> args);
int rhythm(std::span<const std::string> args);
int chords(std::span<const std::string> args);
int analyze(std::span<const std::string> args);
int bass_chords(std::span<const std::string> args);

}  // namespace tb::backends_tool
