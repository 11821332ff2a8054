/*
 * Pins the exact text the desktop workers send to the shell and to a terminal. The first tests
 * drive emit and run_guarded with string streams and compare whole event lines, exit statuses and
 * error text. The rest build two sample parsers, one of options and one mostly of positionals, and
 * run tables of command lines through them. Accepted lines are flattened to one string by
 * parsed_text, refused ones are caught as ParserExit, and the last test uses parse_command_line,
 * which prints and sets a status instead of throwing.
 */
#include "tb/worker_frame.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tb/error.h"

namespace tb::desktop {
namespace {

// Members follow type in the order given: the numbers case keeps b before a. 120.0 keeps its point
// and 1e-07 its two-digit exponent. In the error case the input holds a real accented letter and a
// real newline, while the raw expected string holds backslash sequences, so the event stays one
// line of ASCII.
TEST(Emit, OneFlushedLinePerEvent) {
  struct Case {
    const char* kind;
    Json fields;
    const char* line;
  } cases[] = {
      {"complete", Json{{"measures", 12}}, R"(TB_DESKTOP:{"type": "complete", "measures": 12})"},
      {"progress", Json{{"message", "Identifying chords and key"}, {"progress", 0.35}},
       R"(TB_DESKTOP:{"type": "progress", "message": "Identifying chords and key", "progress": 0.35})"},
      {"error", Json{{"message", "Canci\u00f3n\nrota"}}, R"(TB_DESKTOP:{"type": "error", "message": "Canci\u00f3n\nrota"})"},
      {"diagnostics",
       Json{{"python", "0.1.0"}, {"backend", "windows-original-mil"}, {"execution", "translated"}, {"ready", false},
            {"assets", Json::object()}, {"dependencies", Json{{"numpy", true}}}, {"limitation", nullptr}},
       R"(TB_DESKTOP:{"type": "diagnostics", "python": "0.1.0", "backend": "windows-original-mil", )"
       R"("execution": "translated", "ready": false, "assets": {}, "dependencies": {"numpy": true}, "limitation": null})"},
      {"numbers", Json{{"b", 120.0}, {"a", 1e-07}, {"c", Json::array({1, 2.5})}},
       R"(TB_DESKTOP:{"type": "numbers", "b": 120.0, "a": 1e-07, "c": [1, 2.5]})"},
      {"stems-progress", nullptr, R"(TB_DESKTOP:{"type": "stems-progress"})"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    emit(out, c.kind, c.fields);
    EXPECT_EQ(out.str(), std::string(c.line) + "\n");
  }
}

TEST(Emit, RefusesAFieldNamedTypeAndAStreamThatFails) {
  std::ostringstream out;
  EXPECT_THROW(emit(out, "progress", Json{{"type", "x"}}), ValueError);
  EXPECT_THROW(emit(out, "progress", Json::array({1})), ValueError);
  // Both refusals above must come before the first byte goes out, or a reader would be left with
  // part of a line.
  EXPECT_EQ(out.str(), "");
  // A stream without a buffer is in the bad state from construction, so writing to it fails.
  std::ostream closed(nullptr);
  EXPECT_THROW(emit(closed, "complete", Json{{"measures", 1}}), RuntimeError);
}

TEST(RunGuarded, AFailureBecomesOneErrorEventAndStatusOne) {
  // The first call must leave both streams empty, so the exact comparisons after the second call
  // see that call's text alone.
  std::ostringstream events, err;
  EXPECT_EQ(run_guarded([] {}, &events, err), EXIT_DONE);
  EXPECT_EQ(events.str() + err.str(), "");

  EXPECT_EQ(run_guarded([] { throw RuntimeError("No se pudo: \u00e9"); }, &events, err), EXIT_FAILED);
  // The event escapes the accented letter; standard error gets it unchanged.
  EXPECT_EQ(events.str(), "TB_DESKTOP:{\"type\": \"error\", \"message\": \"No se pudo: \\u00e9\"}\n");
  EXPECT_EQ(err.str(), "No se pudo: \u00e9\n");

  std::ostringstream quiet_err;
  // With a null event stream the message goes to standard error alone. The status is the same, and
  // a standard library exception is caught too.
  EXPECT_EQ(run_guarded([] { throw std::runtime_error("plain"); }, nullptr, quiet_err), EXIT_FAILED);
  EXPECT_EQ(quiet_err.str(), "plain\n");

  // The error event cannot be written either: that failure is what standard error shows.
  std::ostream closed(nullptr);
  std::ostringstream last_err;
  EXPECT_EQ(run_guarded([] { throw RuntimeError("first"); }, &closed, last_err), EXIT_FAILED);
  EXPECT_NE(last_err.str().find("the event line could not be written"), std::string::npos) << last_err.str();
}

// The second argument true differs in meaning: in option() it makes --root required, in
// audio_parser's positional() it makes semitones an integer.
OptionParser worker_parser() {
  OptionParser p("tb_worker");
  p.option("--root", true).option("--audio").option("--out").option("--title").flag("--convert").flag("--probe").flag(
      "--bass");
  return p;
}

OptionParser audio_parser() {
  OptionParser p("tb_audio_worker");
  // Positionals fill in this order and may be left off from the end, so a single word is a source
  // without a target.
  p.option("--batch").positional("source").positional("target").positional("semitones", true);
  return p;
}

// The first line is 77 characters long; [--convert] would take it to 89, so the flags wrap and
// align under [-h]. --root has no brackets because it is required.
const std::string WORKER_USAGE =
    "usage: tb_worker [-h] --root ROOT [--audio AUDIO] [--out OUT] [--title TITLE]\n"
    "                 [--convert] [--probe] [--bass]\n";

// "name=value" of what was parsed, for comparing whole command lines.
std::string parsed_text(const ParsedArgs& a) {
  // Asks for the names of both parsers, so a name the parser does not declare has to read as
  // absent. The output follows these loops, not the command line: "--title -2 --root a --root b"
  // gives --root=b first.
  std::string out;
  for (const char* name : {"--root", "--audio", "--out", "--title", "--batch", "source", "target"})
    if (const auto v = a.value(name)) out += std::string(name) + "=" + *v + " ";
  for (const char* name : {"--convert", "--probe", "--bass"})
    if (a.flag(name)) out += std::string(name) + " ";
  if (const auto n = a.integer("semitones")) out += "semitones=" + std::to_string(*n) + " ";
  return out;
}

// "--title=" counts as given with an empty value. After "--" everything is positional, so
// "--batch" becomes the target.
TEST(OptionParser, CommandLinesItAccepts) {
  struct Case {
    bool audio;
    std::vector<std::string> args;
    const char* parsed;
  } cases[] = {
      {false, {"--root", "R", "--probe"}, "--root=R --probe "},
      {false, {"--root=R", "--title=", "--convert", "--bass"}, "--root=R --title= --convert --bass "},
      {false, {"--title", "-2", "--root", "a", "--root", "b"}, "--root=b --title=-2 "},  // last wins; "-2" is a value
      {false, {"--root", "R", "--title", "-x y"}, "--root=R --title=-x y "},             // has a blank: a value
      {true, {"in.wav", "out.wav", "-2"}, "source=in.wav target=out.wav semitones=-2 "},
      {true, {"--batch", "[]", "a"}, "--batch=[] source=a "},
      {true, {"--", "-in.wav", "--batch"}, "source=-in.wav target=--batch "},
      {true, {}, ""},
      {true, {"a", "b", " +3 "}, "source=a target=b semitones=3 "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parsed_text((c.audio ? audio_parser() : worker_parser()).parse(c.args)), c.parsed);
}

TEST(OptionParser, CommandLinesItRefuses) {
  struct Case {
    bool audio;
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {false, {}, "the following arguments are required: --root"},
      {false, {"--probe"}, "the following arguments are required: --root"},
      {false, {"--root", "R", "--what"}, "unrecognized arguments: --what"},
      {false, {"--root", "R", "extra", "-q"}, "unrecognized arguments: extra -q"},
      {false, {"--root"}, "argument --root: expected one argument"},
      {false, {"--root", "R", "--audio", "--probe"}, "argument --audio: expected one argument"},
      {false, {"--root", "R", "--probe=yes"}, "argument --probe: ignored explicit argument 'yes'"},
      {true, {"a", "b", "2.5"}, "argument semitones: invalid int value: '2.5'"},
      {true, {"a", "b", "two"}, "argument semitones: invalid int value: 'two'"},
      {true, {"a", "b", "1", "c"}, "unrecognized arguments: c"},
      {true, {"--batch"}, "argument --batch: expected one argument"},
  };
  for (const auto& c : cases) {
    // Kept in a variable because the expected text below starts with this parser's own usage.
    const OptionParser parser = c.audio ? audio_parser() : worker_parser();
    try {
      parser.parse(c.args);
      ADD_FAILURE() << "accepted: " << c.reason;
    } catch (const ParserExit& exit) {
      EXPECT_EQ(exit.status, EXIT_USAGE);
      EXPECT_EQ(exit.text, parser.usage() + (c.audio ? "tb_audio_worker" : "tb_worker") + ": error: " + c.reason + "\n");
    }
  }
}

TEST(OptionParser, HelpAndUsageText) {
  EXPECT_EQ(worker_parser().usage(), WORKER_USAGE);
  const std::vector<std::string> help{"--root", "R", "--nonsense", "-h"};  // help wins over later errors
  std::ostringstream out, err;
  // Neither expected status is -1, so the call itself must set it.
  int status = -1;
  EXPECT_FALSE(parse_command_line(worker_parser(), help, out, err, status));
  EXPECT_EQ(status, EXIT_DONE);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(out.str(), WORKER_USAGE +
                           "\noptions:\n"
                           "  -h, --help     show this help message and exit\n"
                           "  --root ROOT\n  --audio AUDIO\n  --out OUT\n  --title TITLE\n"
                           "  --convert\n  --probe\n  --bass\n");
  EXPECT_EQ(audio_parser().help(),
            "usage: tb_audio_worker [-h] [--batch BATCH] [source] [target] [semitones]\n\n"
            "positional arguments:\n  source\n  target\n  semitones\n\n"
            "options:\n  -h, --help     show this help message and exit\n  --batch BATCH\n");

  std::ostringstream out2, err2;
  const std::vector<std::string> none;
  // status still holds EXIT_DONE from the help call, so the next check shows that a refusal
  // overwrites it.
  EXPECT_FALSE(parse_command_line(worker_parser(), none, out2, err2, status));
  EXPECT_EQ(status, EXIT_USAGE);
  EXPECT_EQ(out2.str(), "");
  EXPECT_EQ(err2.str(), WORKER_USAGE + "tb_worker: error: the following arguments are required: --root\n");
}

}  // namespace
}  // namespace tb::desktop
