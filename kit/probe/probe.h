#pragma once
// kit_probe: a developer demo that runs kit services by hand. Each group of
// subcommands lives in a file of its own and is listed once in main.cpp's table.
#include <charconv>
#include <span>
#include <string>
#include <system_error>
#include <string_view>
#include <vector>

class MetroBeat;

namespace kit_probe {

struct Command {
  std::string_view name;     // the first argument
  std::string_view args;     // what follows it, for the usage text ("FILE")
  std::string_view summary;  // one line for the usage text
  // Runs with the arguments after the name; returns the exit status. Errors may
  // be thrown: main prints "kit_probe: <what>" and returns 1.
  int (*run)(std::span<const char* const> args);
};

// Exit status and usage line for a subcommand called with the wrong arguments.
int usage_error(const Command& command);

// `text` read whole as a number (std::from_chars rules); false when it is not one
// or anything is left over.
template <typename T>
bool parse(std::string_view text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// Times from a text file (- for standard input): numbers separated by blanks
// or lines, "#" to the end of a line a comment; sorted and thinned as a result
// reader does, each a MetroBeat of weight 1. Throws for a number it cannot read.
std::vector<MetroBeat> read_beats(const std::string& path);

}  // namespace kit_probe
