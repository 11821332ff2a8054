// kit_probe COMMAND [ARGS...]: dispatches to the subcommand groups below.
// Exit status: what the subcommand returns, 1 for an error it throws, 2 for
// usage errors.
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <span>
#include <string_view>

#include "kit/probe/probe.h"

namespace kit_probe {

// Each group lives in its own file: declare its function here and add it to
// the table below.
std::span<const Command> file_services_commands();
// These declarations have to stay outside the unnamed namespace below: inside it they would name
// different functions, local to this file, and the table would not link to the groups.
std::span<const Command> metro_commands();
std::span<const Command> file_access_commands();
std::span<const Command> file_read_commands();
std::span<const Command> chunk_commands();
std::span<const Command> session_commands();
std::span<const Command> utilities_commands();
std::span<const Command> beat_network_commands();
std::span<const Command> lock_commands();
std::span<const Command> melspec_commands();
std::span<const Command> decode_commands();
std::span<const Command> beat_hmm_commands();
std::span<const Command> fileutil_commands();
std::span<const Command> projects_commands();
std::span<const Command> result_commands();
std::span<const Command> transients_commands();
std::span<const Command> host_services_commands();
std::span<const Command> editing_commands();
std::span<const Command> loop_commands();
std::span<const Command> result_compare_commands();
std::span<const Command> const_tempo_commands();
std::span<const Command> beat_map_commands();
std::span<const Command> ml_periphery_commands();
std::span<const Command> onsets_commands();
std::span<const Command> default_entry_commands();
std::span<const Command> loops_commands();

namespace {

using Group = std::span<const Command> (*)();

// The order here is the order of the help text and of the lookup, so if two groups used the same
// name the earlier one would win. Storing functions rather than spans keeps the table a constant
// expression; each group is asked for its commands on use.
constexpr std::initializer_list<Group> kGroups = {
    file_services_commands,
    metro_commands,
    file_access_commands,
    file_read_commands,
    chunk_commands,
    session_commands,
    utilities_commands,
    beat_network_commands,
    lock_commands,
    melspec_commands,
    decode_commands,
    fileutil_commands,
    projects_commands,
    result_commands,
    transients_commands,
    beat_hmm_commands,
    host_services_commands,
    editing_commands,
    loop_commands,
    result_compare_commands,
    const_tempo_commands,
    beat_map_commands,
    ml_periphery_commands,
    onsets_commands,
    default_entry_commands,
    loops_commands,
};

// The strings are printed with an explicit length because a string_view need not end in a zero
// byte, and the precision argument of printf has to be an int. The caller picks the stream: stdout
// for requested help, stderr after an error.
void print_usage(std::FILE* out) {
  std::fprintf(out, "usage: kit_probe COMMAND [ARGS...]\n");
  for (Group group : kGroups) {
    for (const Command& c : group()) {
      std::fprintf(out, "  %.*s %.*s\n      %.*s\n", int(c.name.size()), c.name.data(), int(c.args.size()),
                   c.args.data(), int(c.summary.size()), c.summary.data());
    }
  }
}

// Matches the whole name, case included, and returns null when no group has it. The pointer leads
// into the group's own table rather than the temporary span, so a group must return a view of
// storage that outlives this call.
const Command* find(std::string_view name) {
  for (Group group : kGroups) {
    for (const Command& c : group()) {
      if (c.name == name) return &c;
    }
  }
  return nullptr;
}

}  // namespace

// Prints the usage of one command and hands back status 2, so a subcommand can return the result
// directly. It neither exits nor throws.
int usage_error(const Command& command) {
  std::fprintf(stderr, "usage: kit_probe %.*s %.*s\n", int(command.name.size()), command.name.data(),
               int(command.args.size()), command.args.data());
  return 2;
}

}  // namespace kit_probe

int main(int argc, char** argv) {
  using namespace kit_probe;
  if (argc < 2) {
    print_usage(stderr);
    return 2;
  }
  const std::string_view name = argv[1];
  // Tested before the lookup, so a subcommand could not take either of these names. Help that was
  // asked for counts as success.
  if (name == "-h" || name == "--help") {
    print_usage(stdout);
    return 0;
  }
  const Command* command = find(name);
  if (command == nullptr) {
    std::fprintf(stderr, "kit_probe: unknown command '%s'\n", argv[1]);
    print_usage(stderr);
    return 2;
  }
  // Only exceptions derived from std::exception become a message and status 1, so subcommands have
  // to throw such types.
  try {
    // The program and command names are dropped: for kit_probe loops A B the subcommand sees A and
    // B. With argc equal to 2 the span is empty, which each subcommand has to handle.
    return command->run(std::span<const char* const>(argv + 2, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kit_probe: %s\n", e.what());
    return 1;
  }
}
