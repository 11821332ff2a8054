// The portable route by hand, and the engine's own portable scripts:
// - rhythm --audio W --out M: the beat grid of a song into metro.json;
// - chords --audio W [--metro M]: the song's chord events as {"events": [...]}, the key first;
// - analyze --root R --audio W --out O [--title T] [--bass]: the worker's portable analysis;
// - bass-chords --root R --analysis A --stem S --out O: the bass half of `analyze --bass`
//   on a bass stem of one's own (a song's true bass stem) over the analysis in A.
// rhythm and chords read their networks from $TABULETTE_MODELS_DIR/translated-models.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>

#include "commands.h"
#include "tb/feature_inputs.h"
#include "tb/files.h"
#include "tb/host_backend.h"
#include "tb/model_store.h"
#include "tb/port_backend.h"
#include "tb/sound_utils.h"
#include "tb/utf8.h"

namespace tb::backends_tool {
namespace {

namespace fs = std::filesystem;

// "--name value" options and "--name" switches; UsageError for anything else or a
// required option left out.
struct Options {
  std::map<std::string, std::string> values;
  std::map<std::string, bool> switches;

  Options(std::span<const std::string> args, std::initializer_list<const char*> valued,
          std::initializer_list<const char*> flags, std::initializer_list<const char*> required, const char* usage) {
    for (const char* flag : flags) switches[flag] = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& name = args[i];
      if (switches.count(name)) {
        switches[name] = true;
        continue;
      }
      const bool known = std::any_of(valued.begin(), valued.end(), [&](const char* v) { return name == v; });
      if (!known || i + 1 >= args.size()) throw UsageError(usage);
      values[name] = args[++i];
    }
    for (const char* name : required)
      if (!values.count(name)) throw UsageError(usage);
  }
  std::optional<std::string> get(const std::string& name) const {
    const auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

// The portable networks where the engine keeps them.
port_backend::TranslatedModels engine_models() {
  const char* models = std::getenv("TABULETTE_MODELS_DIR");
  if (!models || !*models) throw RuntimeError("TABULETTE_MODELS_DIR is not set: the portable networks are not found");
  const fs::path folder = fs::path(models) / "translated-models";
  if (std::error_code ec; !fs::is_directory(folder, ec))
    throw RuntimeError("The portable networks are missing: " + folder.string() + " does not exist");
  return port_backend::TranslatedModels(folder);
}

std::vector<float> mono(const std::string& audio, std::int64_t rate) {
  return sound_utils::read_audio(audio, static_cast<int>(rate), 1).samples.samples;
}

}  // namespace

int rhythm(std::span<const std::string> args) {
  const Options options(args, {"--audio", "--out"}, {}, {"--audio", "--out"}, "rhythm takes --audio WAV --out METRO_JSON");
  port_backend::TranslatedModels models = engine_models();
  const Json metro = models.beat_grid(mono(options.values.at("--audio"), feature_inputs::RHYTHM_SAMPLE_RATE));
  files::write_file_atomically(options.values.at("--out"), json_text(metro));
  return 0;
}

int chords(std::span<const std::string> args) {
  const Options options(args, {"--audio", "--metro"}, {}, {"--audio"}, "chords takes --audio WAV [--metro METRO_JSON]");
  const std::string& audio = options.values.at("--audio");
  port_backend::TranslatedModels models = engine_models();
  const Json config = parse_json(model_store::read_text(models.root() / "chord-decoder.json"));
  Json metro;
  if (const auto path = options.get("--metro")) {
    const std::string bytes = files::read_file(*path, files::MAX_DOCUMENT_BYTES);
    check_utf8(bytes);
    metro = parse_json(bytes);
  } else {
    metro = models.beat_grid(mono(audio, feature_inputs::RHYTHM_SAMPLE_RATE));
  }
  Json events = Json::array();
  for (const auto& event : models.harmony_events(mono(audio, feature_inputs::SAMPLE_RATE), metro, config))
    events.push_back(Json{{"t", event.t}, {"chord", event.chord}});
  std::cout << json_text(Json{{"events", std::move(events)}}) << "\n";
  return 0;
}

int analyze(std::span<const std::string> args) {
  const Options options(args, {"--root", "--audio", "--out", "--title"}, {"--bass"}, {"--root", "--audio", "--out"},
                        "analyze takes --root APP_ROOT --audio AUDIO --out FOLDER [--title TITLE] [--bass]");
  const fs::path root = options.values.at("--root");
  // As the analysis worker does: the engine's environment first, then the models.
  host_backend::configure(root);
  port_backend::TranslatedModels models(root / "translated-models");
  models.analyze_audio(options.values.at("--audio"), options.values.at("--out"), options.get("--title"),
                       options.switches.at("--bass"), [](const std::string& text, double fraction) {
                         std::cerr << "progress " << format_fixed(fraction, 2) << " " << text << std::endl;
                       });
  return 0;
}

int bass_chords(std::span<const std::string> args) {
  const Options options(args, {"--root", "--analysis", "--stem", "--out"}, {}, {"--root", "--analysis", "--stem", "--out"},
                        "bass-chords takes --root APP_ROOT --analysis FOLDER --stem AUDIO --out FOLDER");
  const fs::path root = options.values.at("--root");
  host_backend::configure(root);
  port_backend::TranslatedModels models(root / "translated-models");
  models.bass_chords(options.values.at("--stem"), options.values.at("--analysis"), options.values.at("--out"));
  return 0;
}

}  // namespace tb::backends_tool
