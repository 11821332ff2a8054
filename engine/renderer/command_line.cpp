// tb_grid_renderer's command line: options, the beat grid and lyrics readers,
// the order in which one run calls the grid, melody and score units, and the
// safe write of the score.
#include <climits>
#include <cmath>
#include <map>

#include "program_detail.h"
#include "tb/files.h"
#include "tb/renderer.h"

namespace tb::renderer {

namespace {

// Decides how a value is checked in apply and whether there is one at all: Flag takes none, the
// others need one.
enum class Kind { Text, Decimal, Integer, Clef, Flag };

struct OptionInfo {
  const char* name;
  Kind kind;
  const char* meta;
  const char* help;
};

// Drives both parsing and the usage text, which follows this order. A new Text or Flag entry also
// needs its own line in apply, or it is accepted without effect; a required one must be added to
// the lists in parse_options and usage_text.
constexpr OptionInfo OPTIONS[] = {
    {"--title", Kind::Text, "TITLE", "song title"},
    {"--chords", Kind::Text, "CHORDS", "chord timeline"},
    {"--metro", Kind::Text, "METRO", "beat grid (metro.json)"},
    {"--out", Kind::Text, "OUT", "score to write (chart.mscx)"},
    {"--grid", Kind::Decimal, "GRID", "chord grid step in beats (default 0.25)"},
    {"--lyrics", Kind::Text, "LYRICS", "word-timestamped lyrics JSON from TBVocalTranscriber"},
    {"--melody", Kind::Text, "MELODY", "note events JSON from TBMelodyTranscriber"},
    {"--key", Kind::Text, "KEY", "key name (e.g. F, C#m) for the key signature and spelling"},
    {"--clef", Kind::Clef, "{treble,bass}", "clef (default treble)"},
    {"--nashville", Kind::Flag, nullptr, "imprime los acordes como números (NNS)"},
    {"--modern-text-chords", Kind::Flag, nullptr, "chords as plain text"},
    {"--hide-title", Kind::Flag, nullptr, "leave the title out of the page"},
    {"--max-measures", Kind::Integer, "MAX_MEASURES", "keep at most this many measures"},
};

// Names must match in full, so a shortened "--titl" is not found.
const OptionInfo* find_option(std::string_view name) {
  for (const OptionInfo& option : OPTIONS) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

// Text and Flag pick their field by name. Decimal, Integer and Clef each serve one option, with
// its field and name fixed here, so a second option of such a kind needs a name test first.
void apply(Options& o, const OptionInfo& option, const std::string& value) {
  const std::string_view name = option.name;
  switch (option.kind) {
    case Kind::Flag:
      if (name == "--nashville") o.nashville = true;
      if (name == "--modern-text-chords") o.modern_text_chords = true;
      if (name == "--hide-title") o.hide_title = true;
      return;
    case Kind::Decimal: {
      const auto v = detail::parse_decimal(value);
      if (!v) throw UsageError("argument --grid: invalid float value: '" + value + "'");
      // A zero, negative or endless step cannot place chords on a grid.
      if (!std::isfinite(*v) || *v <= 0.0) throw UsageError("argument --grid: must be a positive number, got '" + value + "'");
      o.grid = *v;
      return;
    }
    case Kind::Integer: {
      const auto v = detail::parse_integer(value);
      if (!v) throw UsageError("argument --max-measures: invalid int value: '" + value + "'");
      o.max_measures = *v;
      return;
    }
    case Kind::Clef:
      if (value != "treble" && value != "bass") {
        throw UsageError("argument --clef: invalid choice: '" + value + "' (choose from 'treble', 'bass')");
      }
      o.clef = value;
      return;
    case Kind::Text:
      if (name == "--title") o.title = value;
      if (name == "--chords") o.chords = value;
      if (name == "--metro") o.metro = value;
      if (name == "--out") o.out = value;
      if (name == "--lyrics") o.lyrics = value;
      if (name == "--melody") o.melody = value;
      if (name == "--key") o.key = value;
      return;
  }
}

// The result refers into `object`, which must outlive it. A key whose value is null counts as
// present.
const Json& member(const Json& object, const char* key, std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end()) throw ValueError(std::string(where) + " has no \"" + key + "\"");
  return *it;
}

}  // namespace

// Walks the arguments from left to right, so a repeated option keeps its last value and the first
// bad argument is the one reported. Required options are checked only after the walk, so that all
// the missing ones are named together.
Options parse_options(const std::vector<std::string>& args) {
  Options o;
  std::map<std::string_view, bool> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Returns before the check for required options, so help can be asked for alone. Bad arguments
    // further left have already thrown by then.
    if (arg == "-h" || arg == "--help") {
      o.help = true;
      return o;
    }
    // Only the first "=" splits, so "--title=a=b" sets the title to "a=b".
    const std::size_t eq = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
    const std::string name = eq == std::string::npos ? arg : arg.substr(0, eq);
    const OptionInfo* option = find_option(name);
    if (option == nullptr) {
      throw UsageError("unrecognized arguments: " + arg);
    }
    if (option->kind == Kind::Flag) {
      if (eq != std::string::npos) throw UsageError("argument " + name + ": ignored explicit argument '" + arg.substr(eq + 1) + "'");
      apply(o, *option, {});
    } else if (eq != std::string::npos) {
      apply(o, *option, arg.substr(eq + 1));
    } else {
      if (i + 1 >= args.size()) throw UsageError("argument " + name + ": expected one argument");
      // The next argument is taken as the value whatever it looks like, even with leading dashes,
      // and is skipped as an option.
      apply(o, *option, args[++i]);
    }
    // The key must come from the table: the map holds views, and one into the local `name` would
    // dangle after this round.
    seen[option->name] = true;
  }
  std::string missing;
  for (const char* required : {"--title", "--chords", "--metro", "--out"}) {
    if (!seen[required]) missing += (missing.empty() ? "" : ", ") + std::string(required);
  }
  if (!missing.empty()) throw UsageError("the following arguments are required: " + missing);
  return o;
}

// The short form goes in front of usage errors; the full form adds the option list for --help.
std::string usage_text(bool full) {
  std::string text = "usage: tb_grid_renderer";
  for (const OptionInfo& option : OPTIONS) {
    // These four must match the required list in parse_options; they are shown without brackets.
    const bool required = std::string_view(option.name) == "--title" || std::string_view(option.name) == "--chords" ||
                          std::string_view(option.name) == "--metro" || std::string_view(option.name) == "--out";
    std::string part = option.name;
    if (option.meta != nullptr) part += std::string(" ") + option.meta;
    text += " " + (required ? part : "[" + part + "]");
  }
  text += "\n       tb_grid_renderer --self-check\n";
  if (full) {
    text += "\noptions:\n  -h, --help  show this help message and exit\n";
    for (const OptionInfo& option : OPTIONS) {
      text += "  " + std::string(option.name) + (option.meta ? std::string(" ") + option.meta : "") + "\n        " +
              option.help + "\n";
    }
    text += "  --self-check  (alone) run the built-in self-check\n";
  }
  return text;
}

// "6/8" gives 6 and 8, and "0/4" gives 1 and 4, since zero is raised to one. Text that is not
// digits, a slash and digits gives the default Metre instead of an error.
Metre parse_signature(std::string_view signature) {
  const auto number = [](std::string_view digits) {
    long long v = 0;
    // Capping after each digit keeps the next multiplication far inside long long, however many
    // digits there are.
    for (char c : digits) v = std::min<long long>(v * 10 + (c - '0'), INT_MAX);
    return static_cast<int>(std::max<long long>(1, v));
  };
  const std::size_t slash = signature.find('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view n = signature.substr(0, slash);
  const std::string_view d = signature.substr(slash + 1);
  const auto all_digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!all_digits(n) || !all_digits(d)) return {};
  return {number(n), number(d)};
}

// Takes the grid from under "initial" when that key exists, otherwise from the document itself.
// Beats and a given downbeat are checked strictly, while missing time signatures fall back to 4/4.
BeatGrid read_beat_grid(std::string_view json_text) {
  const Json doc = detail::parse_json(json_text, "beat grid");
  if (!doc.is_object()) throw ValueError("beat grid: the document is not a JSON object");
  const auto initial = doc.find("initial");
  const Json& grid = initial != doc.end() ? *initial : doc;
  if (!grid.is_object()) throw ValueError("beat grid: \"initial\" is not a beat grid object");

  BeatGrid result;
  const Json& beats = member(grid, "beats", "beat grid");
  if (!beats.is_array()) throw ValueError("beat grid: \"beats\" is not a list");
  std::size_t index = 0;
  for (const Json& beat : beats) {
    const std::string where = "beat grid: beat " + std::to_string(index++);
    if (!beat.is_object()) throw ValueError(where + " is not an object");
    const Json& t = member(beat, "t", where);
    if (!t.is_number()) throw ValueError(where + ": \"t\" is not a number");
    result.beats.push_back(t.get<double>());
  }
  // From here on the grid has at least two beats, so render_score can take the last one without a
  // check.
  if (result.beats.size() < 2) throw RuntimeError(std::string(FEWER_THAN_TWO_BEATS));

  const auto rows = grid.find("time_signatures");
  std::string signature = "4/4";
  // A missing key, null, an empty list and "" all mean 4/4. The string needs its own test because
  // empty() is false for JSON strings, even for "".
  const bool no_rows = rows == grid.end() || rows->is_null() || rows->empty() ||
                       (rows->is_string() && rows->get_ref<const std::string&>().empty());
  if (!no_rows) {
    if (!rows->is_array()) throw ValueError("beat grid: \"time_signatures\" is not a list");
    // Only the first row counts; the chart has a single metre throughout.
    const Json& first = rows->front();
    if (!first.is_object()) throw ValueError("beat grid: the first time signature is not an object");
    const auto sig = first.find("signature");
    if (sig != first.end()) signature = detail::to_text(*sig);
  }
  result.metre = parse_signature(signature);

  const auto db = grid.find("db_time");
  // Without a downbeat time, the default of BeatGrid stays in place.
  if (db != grid.end() && !db->is_null()) {
    result.downbeat_time = detail::to_float(*db, "beat grid: \"db_time\"");
    if (!std::isfinite(result.downbeat_time)) throw ValueError("beat grid: \"db_time\" is not a finite number");
  }
  return result;
}

// Places each word on the chart's beat axis by its "s" time, using the same beats and anchor as
// the chords. Missing or null "words" means no lyrics and is no error, but one bad word rejects
// the whole document.
std::vector<LyricEvent> read_lyrics(std::string_view json_text, const std::vector<double>& beats, double anchor) {
  const Json doc = detail::parse_json(json_text, "lyrics");
  if (!doc.is_object()) throw ValueError("lyrics: the document is not a JSON object");
  std::vector<LyricEvent> events;
  const auto words = doc.find("words");
  if (words == doc.end() || words->is_null()) return events;
  if (!words->is_array()) throw ValueError("lyrics: \"words\" is not a list");
  std::size_t index = 0;
  for (const Json& word : *words) {
    const std::string where = "lyrics word " + std::to_string(index++);
    if (!word.is_object()) throw ValueError(where + " is not an object");
    const double s = detail::member_float(word, "s", where);
    const double beat = beat_coord(s, beats, anchor);
    if (!std::isfinite(beat)) throw ValueError(where + ": \"s\" gives no finite beat");
    events.push_back(LyricEvent{beat, detail::to_text(member(word, "w", where))});
  }
  return events;
}

// Rounds the longest of the three lengths up to whole bars. With a detected end of 13, a last
// event at 14.5 and 4 beats per bar, the event needs 15.5 beats, which is 3.875 bars, so the
// result is 16. Including one bar in the maximum keeps an empty chart from having no length;
// beats_per_bar must be above zero.
long long chart_end_beat(double detected_end, std::optional<double> last_event_beat, int beats_per_bar) {
  const double event_end = last_event_beat ? *last_event_beat + 1.0 : 0.0;
  const double longest = std::max({detected_end, event_end, static_cast<double>(beats_per_bar)});
  const double bars = std::ceil(longest / beats_per_bar);
  // Must come before the cast, as converting an infinite or too large double to long long is
  // undefined.
  if (!std::isfinite(bars) || bars * beats_per_bar > MAX_CHART_BEATS) {
    throw ValueError("the chart would be longer than " + float_repr(MAX_CHART_BEATS) +
                     " beats; check the beat grid and the chord times");
  }
  return static_cast<long long>(bars) * beats_per_bar;
}

// Turns the file layer's error into this program's RuntimeError and adds the path, so that
// run_command_line can print one complete message.
void write_file_atomically(const std::filesystem::path& path, std::string_view text) {
  try {
    files::write_file_atomically(path, text);
  } catch (const files::FileError& e) {
    throw RuntimeError("cannot write " + path.string() + ": " + e.reason());
  }
}

// The order matters: the grid gives the metre and the anchor, these place the chords, and the
// chords help to set the chart's end, which the bar events and segments need. Lyrics and melody
// are placed on the same beats but do not lengthen the chart.
std::string render_score(const Options& options) {
  const BeatGrid grid = read_beat_grid(detail::read_file(options.metro, "beat grid"));
  const int bpb = grid.metre.beats_per_bar;
  // Checked before the value is used as a divisor in chart_end_beat.
  check_beats_per_bar(bpb);
  // The downbeat's position among the beats. Chords, lyrics and melody all get this same anchor; a
  // different one for any of them would shift it against the rest.
  const double anchor = raw_beat_coord(grid.downbeat_time, grid.beats);

  std::vector<TimedChord> chords = parse_chords(options.chords);
  const std::string key = options.key.value_or("");
  if (options.nashville) {
    // Must happen before the events are made, since they are built from these chords.
    for (TimedChord& chord : chords) chord.label = nashville_name(chord.label, key);
  }

  std::vector<GridEvent> events = quantized_events(chords, grid.beats, options.grid, anchor);
  // The last beat marks a start, so one more beat is added to cover its length.
  const double detected_end = beat_coord(grid.beats.back(), grid.beats, anchor) + 1.0;
  // Takes the last event as the latest one, so it relies on the events being in beat order.
  const long long end_beat = chart_end_beat(
      detected_end, events.empty() ? std::nullopt : std::optional<double>(events.back().beat), bpb);
  events = add_periodic_bar_events(events, static_cast<double>(end_beat), bpb);

  std::vector<LyricEvent> lyrics;
  if (options.lyrics) lyrics = read_lyrics(detail::read_file(*options.lyrics, "lyrics"), grid.beats, anchor);

  std::vector<MelodyNote> melody;
  if (options.melody) melody = quantized_melody(*options.melody, 4, 0.25, 0.5, true, grid.beats, anchor);

  // Nashville numbers are always written as text chords.
  const bool text_chords = options.modern_text_chords || options.nashville;
  RenderParams params;
  params.hide_title = options.hide_title;
  params.beats_per_bar = bpb;
  params.denominator = grid.metre.denominator;
  params.max_measures = options.max_measures;
  // Empty lists are not passed on, so a file without words or notes gives the same parameters as
  // no file.
  if (!lyrics.empty()) params.lyrics = std::move(lyrics);
  if (!melody.empty()) params.melody = std::move(melody);
  params.key_fifths = key_fifths(key);
  params.clef = options.clef;
  return render(options.title,
                split_segments(events, static_cast<double>(end_beat), bpb), text_chords, params);
}

// Returns 0 on success, 2 for a command line that cannot be parsed and 1 for other failures
// derived from std::exception. Results go to `out` and messages to `err`.
int run_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                     const std::function<void()>& check) {
  try {
    // Works only as the sole argument; beside others it reaches parse_options, which does not know
    // it.
    if (args.size() == 1 && args[0] == "--self-check") {
      check();
      out << "self-check ok\n";
      return 0;
    }
    Options options;
    // Caught here so that a usage error prints the usage line and gives 2, apart from the failures
    // handled below.
    try {
      options = parse_options(args);
    } catch (const UsageError& e) {
      err << usage_text(false) << "tb_grid_renderer: error: " << e.what() << '\n';
      return 2;
    }
    if (options.help) {
      out << usage_text(true);
      return 0;
    }
    const std::string score = render_score(options);
    // The score is complete before the output path is touched, so a failed render leaves an
    // earlier chart as it was.
    write_file_atomically(options.out, score);
    out << "wrote " << options.out << '\n';
    return 0;
  } catch (const SelfCheckFailure& e) {
    err << "self-check failed: " << e.what() << '\n';
  } catch (const std::exception& e) {
    err << e.what() << '\n';
  }
  return 1;
}

}  // namespace tb::renderer
