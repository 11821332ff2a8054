/*
 * Carries a worker from its raw arguments to its exit status. run_program first has
 * parse_command_line turn the arguments into ParsedArgs, or into printed text and a status; only
 * then does run_guarded call the body and translate an exception into an event line and a message.
 * The parser's argument list must be filled before parsing, and its order decides which positional
 * gets which value as well as the order in the usage and help text. Parsing keeps its progress in
 * local variables, so one parser can serve several command lines.
 */
#include "tb/worker_frame.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <ostream>

#include "tb/error.h"

namespace tb::desktop {
namespace {

// Usage lines wrap where the runtime's parser wraps them on an 80-column terminal.
constexpr std::size_t TEXT_WIDTH = 78;
constexpr std::size_t MAX_HELP_POSITION = 24;

bool negative_number(std::string_view a) {
  // "-2", "-2.5", "-.5": numbers, never options.
  if (a.size() < 2 || a[0] != '-') return false;
  const std::string_view rest = a.substr(1);
  const std::size_t dot = rest.find('.');
  // Compares against ASCII digits directly, so the locale has no influence.
  const auto digits = [](std::string_view s) { return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  if (dot == std::string_view::npos) return digits(rest);
  // all_of is true for an empty range, so "-.5" passes without an integer part; the size test is
  // what turns down "-5." and "-.". A second dot fails as a non-digit in the fraction.
  return dot + 1 < rest.size() && digits(rest.substr(0, dot)) && digits(rest.substr(dot + 1));
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

// Packs `parts` into lines no wider than TEXT_WIDTH, each starting with `indent`;
// the first line starts after `prefix` instead when one is given.
std::vector<std::string> pack(const std::vector<std::string>& parts, const std::string& indent,
                              const std::string* prefix) {
  std::vector<std::string> lines, line;
  // Each part is counted with a blank before it, but the first on a line has none, so the count
  // starts one short.
  std::size_t length = (prefix ? prefix->size() : indent.size()) - 1;
  for (const auto& part : parts) {
    // A part wider than the limit gets a line of its own; without the test for an empty line, a
    // blank line would be put out ahead of it.
    if (length + 1 + part.size() > TEXT_WIDTH && !line.empty()) {
      lines.push_back(indent + joined(line, " "));
      line.clear();
      length = indent.size() - 1;
    }
    line.push_back(part);
    length += part.size() + 1;
  }
  if (!line.empty()) lines.push_back(indent + joined(line, " "));
  // The caller writes the prefix itself, so the first line gives up its indent.
  if (prefix && !lines.empty()) lines[0] = lines[0].substr(indent.size());
  return lines;
}

}  // namespace

// An option is looked up with its dashes, as it was registered. An integer positional is not found
// here, because parse stores it only for integer().
std::optional<std::string> ParsedArgs::value(const std::string& name) const {
  const auto it = values_.find(name);
  return it == values_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// A name that was never registered also reads as false, just like a switch that was not given.
bool ParsedArgs::flag(const std::string& name) const {
  const auto it = flags_.find(name);
  return it != flags_.end() && it->second;
}

std::optional<std::int64_t> ParsedArgs::integer(const std::string& name) const {
  const auto it = integers_.find(name);
  return it == integers_.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
}

OptionParser& OptionParser::option(const std::string& name, bool required) {
  // The values follow the member order of Argument: name, takes_value, required, positional,
  // integer. Reordering those members would silently swap the meaning of the booleans here and in
  // the two methods below.
  arguments_.push_back({name, true, required, false, false});
  return *this;
}

OptionParser& OptionParser::flag(const std::string& name) {
  arguments_.push_back({name, false, false, false, false});
  return *this;
}

OptionParser& OptionParser::positional(const std::string& name, bool integer) {
  arguments_.push_back({name, true, false, true, integer});
  return *this;
}

std::string OptionParser::metavar(const Argument& a) const {
  if (a.positional) return a.name;
  // Drops the two leading dashes, so "--key-file" becomes "KEY_FILE"; an option's name must
  // therefore start with them.
  std::string m = a.name.substr(2);
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& c : m) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return m;
}

std::string OptionParser::usage() const {
  std::vector<std::string> options{"[-h]"}, positionals;
  for (const auto& a : arguments_) {
    if (a.positional) {
      positionals.push_back("[" + a.name + "]");
      continue;
    }
    const std::string part = a.takes_value ? a.name + " " + metavar(a) : a.name;
    options.push_back(a.required ? part : "[" + part + "]");
  }
  const std::string prefix = "usage: ";
  std::vector<std::string> all{prog_};
  all.insert(all.end(), options.begin(), options.end());
  all.insert(all.end(), positionals.begin(), positionals.end());
  if (prefix.size() + joined(all, " ").size() <= TEXT_WIDTH) return prefix + joined(all, " ") + "\n";
  // Lines after the first are aligned under the first option: for a five-letter program name that
  // is 7 + 5 + 1 = 13 blanks.
  const std::string indent(prefix.size() + prog_.size() + 1, ' ');
  std::vector<std::string> first{prog_};
  first.insert(first.end(), options.begin(), options.end());
  std::vector<std::string> lines = pack(first, indent, &prefix);
  // Once the usage is too wide for one line, positionals start a line of their own; without
  // positionals nothing is added.
  const auto more = pack(positionals, indent, nullptr);
  lines.insert(lines.end(), more.begin(), more.end());
  return prefix + joined(lines, "\n") + "\n";
}

std::string OptionParser::help() const {
  std::size_t widest = std::string("-h, --help").size();
  for (const auto& a : arguments_)
    widest = std::max(widest, a.positional ? a.name.size() : a.name.size() + (a.takes_value ? 1 + metavar(a).size() : 0));
  // The column for descriptions lies two blanks of indent and two of gap beyond the widest entry,
  // up to the limit. With "-h, --help" as the widest, 10 characters, it is 14.
  const std::size_t help_position = std::min(widest + 4, MAX_HELP_POSITION);
  const auto entry = [&](const std::string& invocation, const std::string& text) {
    if (text.empty()) return "  " + invocation + "\n";
    const std::size_t width = help_position - 4;
    if (invocation.size() <= width) return "  " + invocation + std::string(width - invocation.size() + 2, ' ') + text + "\n";
    return "  " + invocation + "\n" + std::string(help_position, ' ') + text + "\n";
  };
  std::string out = usage() + "\n";
  std::string positional_lines, option_lines = entry("-h, --help", "show this help message and exit");
  for (const auto& a : arguments_) {
    if (a.positional) positional_lines += entry(a.name, "");
    else option_lines += entry(a.takes_value ? a.name + " " + metavar(a) : a.name, "");
  }
  if (!positional_lines.empty()) out += "positional arguments:\n" + positional_lines + "\n";
  return out + "options:\n" + option_lines;
}

void OptionParser::fail(const std::string& reason) const {
  // ParserExit does not derive from std::exception, so handlers for that type let it pass;
  // parse_command_line is what catches it.
  throw ParserExit{EXIT_USAGE, usage() + prog_ + ": error: " + reason + "\n"};
}

ParsedArgs OptionParser::parse(std::span<const std::string> args) const {
  ParsedArgs parsed;
  const auto find_option = [&](std::string_view name) -> const Argument* {
    for (const auto& a : arguments_)
      if (!a.positional && a.name == name) return &a;
    return nullptr;
  };
  // Text that stands for an option rather than a value, as the runtime's parser decides.
  const auto option_like = [&](const std::string& a) {
    if (a.size() < 2 || a[0] != '-' || negative_number(a)) return false;
    const std::string name = a.substr(0, a.find('='));
    // An unknown "-x" counts as an option, but dashed text with a blank in it is a value. The
    // registered name is tried first, so "--title=Round trip" is still an option despite its
    // blank.
    return find_option(name) || a.find(' ') == std::string::npos;
  };
  std::vector<std::string> extras;
  std::size_t next_positional = 0;
  bool only_positionals = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!only_positionals && a == "--") {
      only_positionals = true;
      continue;
    }
    if (!only_positionals && (a == "-h" || a == "--help")) throw ParserExit{EXIT_DONE, help()};
    if (!only_positionals && option_like(a)) {
      // Only names with two dashes are split at "=", so "-x=1" is looked up whole.
      const std::size_t equals = a.rfind("--", 0) == 0 ? a.find('=') : std::string::npos;
      const std::string name = a.substr(0, equals);
      const Argument* option = find_option(name);
      if (!option) {
        // Unknown options are collected instead of failing at once, so a later --help still prints
        // the help. A value after the unknown option is then read as a positional.
        extras.push_back(a);
        continue;
      }
      if (!option->takes_value) {
        if (equals != std::string::npos) fail("argument " + name + ": ignored explicit argument '" + a.substr(equals + 1) + "'");
        parsed.flags_[name] = true;
      } else if (equals != std::string::npos) {
        parsed.values_[name] = a.substr(equals + 1);
      } else if (i + 1 < args.size() && !option_like(args[i + 1]) && args[i + 1] != "--") {
        // Stepping i here consumes the value, so the loop does not meet it again as a positional.
        // A value such as "-2" gets this far because option_like does not take numbers for
        // options.
        parsed.values_[name] = args[++i];
      } else {
        fail("argument " + name + ": expected one argument");
      }
      continue;
    }
    // A positional: the next free slot, or surplus.
    const Argument* slot = nullptr;
    // Finds the positional with index next_positional among the mixed arguments: with
    // next_positional at 1, the first positional is passed over and the second is taken.
    for (std::size_t seen = 0, k = 0; k < arguments_.size(); ++k) {
      if (!arguments_[k].positional) continue;
      if (seen++ == next_positional) {
        slot = &arguments_[k];
        break;
      }
    }
    if (!slot) {
      extras.push_back(a);
      continue;
    }
    ++next_positional;
    if (slot->integer) {
      try {
        parsed.integers_[slot->name] = int_literal(a);
      } catch (const ValueError&) {
        fail("argument " + slot->name + ": invalid int value: '" + a + "'");
      }
    } else {
      parsed.values_[slot->name] = a;
    }
  }
  // Tests for presence, not content, so "--name=" with an empty value satisfies a required option.
  std::vector<std::string> missing;
  for (const auto& a : arguments_)
    if (a.required && !parsed.values_.count(a.name)) missing.push_back(a.name);
  // Missing options are reported before unrecognized arguments, so a command line with both faults
  // names only the first kind.
  if (!missing.empty()) fail("the following arguments are required: " + joined(missing, ", "));
  if (!extras.empty()) fail("unrecognized arguments: " + joined(extras, " "));
  return parsed;
}

// status is written only when the program must stop, so the caller has to initialise it.
std::optional<ParsedArgs> parse_command_line(const OptionParser& parser, std::span<const std::string> args,
                                             std::ostream& out, std::ostream& err, int& status) {
  try {
    return parser.parse(args);
  } catch (const ParserExit& exit) {
    (exit.status == EXIT_DONE ? out : err) << exit.text << std::flush;
    status = exit.status;
    return std::nullopt;
  }
}

void emit(std::ostream& out, std::string_view kind, const Json& fields) {
  if (!fields.is_null() && !fields.is_object()) throw ValueError("event fields must be named");
  // A field of this name would overwrite the event's kind in the copy loop below.
  if (fields.is_object() && fields.contains("type"))
    throw ValueError("emit() got multiple values for argument 'type'");
  Json event = Json::object();
  event["type"] = std::string(kind);
  if (fields.is_object())
    for (auto it = fields.begin(); it != fields.end(); ++it) event[it.key()] = it.value();
  // The line is complete before the first byte is written, so a failure while forming the JSON
  // leaves nothing on the stream.
  std::string line(EVENT_PREFIX);
  line += json_text(event);
  line += '\n';
  // Cleared so that an error left over from an earlier call is not reported as the cause; when the
  // write fails without setting errno, EIO stands in.
  errno = 0;
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
  if (!out) {
    const int error = errno;
    // Resets the stream's failed state, since run_guarded may send the "error" event through this
    // same stream, and a stream still marked as failed would refuse it without trying.
    out.clear();
    throw RuntimeError(std::string("[Errno ") + std::to_string(error ? error : EIO) + "] " +
                       std::strerror(error ? error : EIO) + ": the event line could not be written");
  }
}

int run_guarded(const std::function<void()>& body, std::ostream* events, std::ostream& err) {
  try {
    body();
    return EXIT_DONE;
  } catch (const std::exception& failure) {
    std::string message = failure.what();
    if (events) {
      try {
        emit(*events, "error", Json{{"message", message}});
      } catch (const std::exception& second) {
        // The second failure replaces the first message, so the original one does not reach
        // standard error in this case.
        message = second.what();
      }
    }
    err << message << std::endl;
    return EXIT_FAILED;
  }
}

int run_program(const OptionParser& parser, std::span<const std::string> args, std::ostream* out, std::ostream* err,
                bool events, const std::function<void(const ParsedArgs&, std::ostream& out)>& body) {
  std::ostream& output = out ? *out : std::cout;
  std::ostream& errors = err ? *err : std::cerr;
  int status = EXIT_DONE;
  const auto parsed = parse_command_line(parser, args, output, errors, status);
  // Parsing ends outside run_guarded, so a refused command line produces no event.
  if (!parsed) return status;
  // Events go to the same stream the body writes to, so an "error" event follows whatever the body
  // had already put out.
  return run_guarded([&] { body(*parsed, output); }, events ? &output : nullptr, errors);
}

}  // namespace tb::desktop
