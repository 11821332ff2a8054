#pragma once
// The frame every desktop worker runs in: its command line, its event lines and
// how a run ends.
// - OptionParser reads the command line as the runtime's standard argument parser
//   does: "--name value" and "--name=value", switches, required options, optional
//   positionals (an integer positional takes "-2"), -h/--help.
// - emit writes one event line "TB_DESKTOP:{...}" and flushes it.
// - run_guarded turns a failure into the "error" event, the message on standard
//   error and exit status 1.
// Exit statuses: 0 done, 1 failed, 2 command line refused (no event then).
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tb/text.h"

namespace tb::desktop {

inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

// ---------------------------------------------------------------------------
// Command line

// The parser stops the program: the help text (status 0, for standard output) or
// the usage and "<prog>: error: <reason>" (status 2, for standard error).
struct ParserExit {
  int status = EXIT_USAGE;
  std::string text;  // ends with a newline
};

// What the command line held. Options and positionals not given are absent;
// switches not given are false.
class ParsedArgs {
 public:
  std::optional<std::string> value(const std::string& name) const;
  bool flag(const std::string& name) const;
  std::optional<std::int64_t> integer(const std::string& name) const;

 private:
  friend class OptionParser;
  std::map<std::string, std::string> values_;
  std::map<std::string, bool> flags_;
  std::map<std::string, std::int64_t> integers_;
};

class OptionParser {
 public:
  explicit OptionParser(std::string prog) : prog_(std::move(prog)) {}

  // "--name VALUE" (or "--name=VALUE"); the value may be anything but an option.
  OptionParser& option(const std::string& name, bool required = false);
  // "--name", no value.
  OptionParser& flag(const std::string& name);
  // The next free positional, optional; an integer one is read as int() reads it
  // and a number such as "-2" is never taken for an option.
  OptionParser& positional(const std::string& name, bool integer = false);

  // Reads `args` (without the program name). Throws ParserExit for -h/--help, an
  // unknown option or surplus positional, an option without its value, a switch
  // given a value, an integer positional that is no integer and a required option
  // left out. The last of a repeated option wins; "--" ends the options.
  ParsedArgs parse(std::span<const std::string> args) const;

  std::string usage() const;  // "usage: prog [-h] ...\n"
  std::string help() const;

 private:
  struct Argument {
    std::string name;  // "--root" or a positional's name
    bool takes_value = true;
    bool required = false;
    bool positional = false;
    bool integer = false;
  };
  std::string metavar(const Argument& a) const;
  [[noreturn]] void fail(const std::string& reason) const;

  std::string prog_;
  std::vector<Argument> arguments_;
};

// Runs `parser` on the arguments of main() (argv[0] left out), writing a
// ParserExit's text to `out` or `err` as its status says. Returns the parsed
// arguments, or nothing with `status` set when the program must stop.
std::optional<ParsedArgs> parse_command_line(const OptionParser& parser, std::span<const std::string> args,
                                             std::ostream& out, std::ostream& err, int& status);

// ---------------------------------------------------------------------------
// Event lines

inline constexpr std::string_view EVENT_PREFIX = "TB_DESKTOP:";

// Writes "TB_DESKTOP:" + the one-line JSON of {"type": kind, <fields in their
// order>} + "\n" to `out` and flushes it, so the shell sees the event at once.
// `fields` must be an object (or null for none). Throws tb::ValueError for a
// field named "type" or fields that are no object, before anything is written,
// and tb::RuntimeError when the stream refuses the line.
void emit(std::ostream& out, std::string_view kind, const Json& fields = nullptr);

// ---------------------------------------------------------------------------
// Ending a run

// Runs `body`. A failure (any std::exception) is reported as an "error" event
// with the message unchanged (when `events` is set) and as the message on
// standard error, and gives EXIT_FAILED; if the error event itself cannot be
// written, that failure's message goes to standard error instead. Returns
// EXIT_DONE when `body` returns.
int run_guarded(const std::function<void()>& body, std::ostream* events, std::ostream& err);

// A worker's whole run: `args` read with `parser` (help or a refusal end it with
// the parser's status), then `body` with the parsed arguments and the output stream
// under run_guarded, its failures reported as "error" events when `events` is set.
// `out` and `err` null: standard output and standard error.
int run_program(const OptionParser& parser, std::span<const std::string> args, std::ostream* out, std::ostream* err,
                bool events, const std::function<void(const ParsedArgs&, std::ostream& out)>& body);

}  // namespace tb::desktop
