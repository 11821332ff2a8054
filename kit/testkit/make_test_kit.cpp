// Builds a kit folder with the engine's own compatibility-folder code, so that a
// test kit holds exactly the links the engine makes for the tools.
//
//   make_test_kit APP MODELS KIT [--drop NAME.framework]... [--link NAME.framework=FOLDER]...
//
// APP holds frameworks/<shipped>.framework, MODELS the shipped model bundle. KIT
// is replaced as a whole. --drop removes a framework link, --link points one at
// another framework folder (test variants).
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "tb/engine.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: make_test_kit APP MODELS KIT [--drop NAME.framework]... [--link NAME.framework=FOLDER]...\n",
               stderr);
    return 2;
  }
  try {
    const fs::path kit = fs::absolute(argv[3]);
    fs::path work = kit;
    work += ".work";
    fs::remove_all(kit);
    fs::remove_all(work);

    tb::engine::Config config;
    config.app = fs::absolute(argv[1]);
    config.models = fs::absolute(argv[2]);
    config.work = work;
    config.portable = false;
    fs::rename(tb::engine::runtime_root(config), kit);
    fs::remove_all(work);

    for (int i = 4; i < argc; ++i) {
      const std::string option = argv[i];
      if (i + 1 >= argc) throw std::runtime_error("missing value after " + option);
      const std::string value = argv[++i];
      if (option == "--drop") {
        fs::remove(kit / "Frameworks" / value);
      } else if (option == "--link") {
        const auto equals = value.find('=');
        if (equals == std::string::npos) throw std::runtime_error("--link wants NAME.framework=FOLDER");
        tb::engine::link_alias(value.substr(equals + 1), kit / "Frameworks" / value.substr(0, equals));
      } else {
        throw std::runtime_error("unknown option " + option);
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_test_kit: %s\n", e.what());
    return 1;
  }
}
