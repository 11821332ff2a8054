// kit_probe screen --blocklist LIST.json [TEXT], kit_probe fx-model NETWORK RATE:
// CWMachineLearning's text screening and its realtime effect catalogue.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include "kit/machine_learning/periphery/fx_model_factory.h"
#include "kit/machine_learning/periphery/text_screening.h"
#include "kit/probe/probe.h"

namespace kit_probe {
namespace {

int screen(std::span<const char* const> args);
int fx_model(std::span<const char* const> args);

constexpr Command kCommands[] = {
    {"screen", "--blocklist LIST.json [TEXT]",
     "true when a phrase of 1 to 6 words of TEXT (default: standard input) is on the digest list", screen},
    {"fx-model", "NETWORK RATE", "the realtime effect catalogue's choice for a network (0-49) at a sample rate",
     fx_model},
};

// The flag has to come first. With two arguments the text is read from standard input, with three
// it is the last argument.
int screen(std::span<const char* const> args) {
  if ((args.size() != 2 && args.size() != 3) || std::string_view(args[0]) != "--blocklist") {
    return usage_error(kCommands[0]);
  }
  // Loaded before standard input is touched, so a list that fails to load ends the run without
  // waiting for text.
  const auto list = CWMachineLearning::OVSHandling::loadBlockList(args[1]);
  // Stream buffer iterators take every character up to the end of input, blanks and line ends
  // included, where formatted reading would drop them.
  const std::string text =
      args.size() == 3 ? std::string(args[2])
                       : std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  // A match is an answer, not an error: the status is 0 either way, so scripts have to read the
  // output.
  std::printf("%s\n", list.containsOffensive(text) ? "true" : "false");
  return 0;
}

int fx_model(std::span<const char* const> args) {
  std::uint32_t network = 0;
  float rate = 0;
  // Both values are parsed before the number is cast to the enum, so a word in place of a number
  // gives the usage error.
  if (args.size() != 2 || !parse(args[0], network) || !parse(args[1], rate)) return usage_error(kCommands[1]);
  using CWMachineLearning::ModelFactory;
  const auto choice = ModelFactory::choose(static_cast<CWMachineLearning::RealtimeFXModel>(network), rate);
  // No choice is a valid answer with status 0. The test has to come before the lines below, which
  // dereference choice.
  if (!choice) {
    std::printf("none\n");
    return 0;
  }
  std::printf("program %s\n", choice->path.c_str());
  // Block sizes double from 32 with each variant, so 7 variants end at 32 << 6 = 2048. The shift
  // relies on numModels being at least 1.
  std::printf("variants %u (blocks of %u to %u samples)\n", choice->numModels, 32u,
              32u << (choice->numModels - 1));
  std::printf("parameter %u\nconditioning values %d\n", choice->modelParameter,
              CWMachineLearning::Helpers::numConditioningValues(static_cast<CWMachineLearning::RealtimeFXModel>(network)));
  std::printf("non-conditioned %s\nskip first output extent %s\n", choice->nonConditioned ? "yes" : "no",
              choice->skipFirstOutputExtent ? "yes" : "no");
  std::printf("curve %zu values", choice->curve.size());
  // The values follow their count on the same line, so the line end is printed only after the
  // loop.
  for (const float v : choice->curve) std::printf(" %g", v);
  std::printf("\n");
  return 0;
}

}  // namespace

std::span<const Command> ml_periphery_commands() { return kCommands; }

}  // namespace kit_probe
