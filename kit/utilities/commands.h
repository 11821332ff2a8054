#pragma once
// A minimal command pattern: runnable actions, actions that say whether they
// may run now, do-nothing commands of each kind, and a composite that runs a
// list of conditional commands as one. Not thread-safe.
#include <memory>
#include <utility>
#include <vector>

namespace kit::utilities {

class Command {
 public:
  virtual ~Command() = default;
  virtual void execute() = 0;
  // Calling a command runs execute().
  void operator()() { execute(); }
};

class ConditionalCommand : public Command {
 public:
  virtual bool canExecute() = 0;
};

class NullCommand final : public Command {
 public:
  void execute() override {}
};

// Never allows itself to run.
class NullConditionalCommand final : public ConditionalCommand {
 public:
  void execute() override {}
  bool canExecute() override { return false; }
};

// Runs its commands in order when none of them refuses. The list is fixed at
// construction; it may be empty and may hold one command several times.
class CompositeCommand : public ConditionalCommand {
 public:
  explicit CompositeCommand(std::vector<std::shared_ptr<ConditionalCommand>> commands)
      : commands_(std::move(commands)) {}

  // Asks each command in order and stops at the first refusal.
  bool canExecute() override {
    for (const auto& command : commands_) {
      if (!command->canExecute()) return false;
    }
    return true;
  }

  // Asks canExecute() (this object's, so a subclass's redefinition governs)
  // once, then runs every command; their conditions are not asked again in
  // between.
  void execute() override {
    if (!canExecute()) return;
    for (const auto& command : commands_) command->execute();
  }

  const std::vector<std::shared_ptr<ConditionalCommand>>& commands() const { return commands_; }

 private:
  std::vector<std::shared_ptr<ConditionalCommand>> commands_;
};

}  // namespace kit::utilities
