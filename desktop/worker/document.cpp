// The chart document: the analysis folder as the desktop application edits it.
#include <ctime>

#include "tb/analysis_worker.h"
#include "tb/error.h"
#include "tb/files.h"
#include "tb/pipeline.h"

namespace tb::analysis_worker {
namespace {

// Both failures leave as exceptions, FileError from the read and ValueError from the parse, so a
// caller that continues holds a whole JSON value.
Json read_document(const fs::path& file) { return parse_json(files::read_file(file, files::MAX_DOCUMENT_BYTES)); }

// The reference points into `object`, which must outlive its use. A value that is no object gets
// the same message as an absent key. `file` serves just for the wording: "a beat of metro.json"
// gives: a beat of metro.json has no "t".
const Json& member(const Json& object, const char* key, const char* file) {
  if (!object.is_object() || !object.contains(key))
    throw ValueError(std::string(file) + " has no \"" + key + "\"");
  return object.at(key);
}

// JSON true and false count as 1 and 0, so a "db_time" of true means 1.0 s. A number inside quotes
// is text and throws.
double number(const Json& value, const char* what) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  throw ValueError(std::string(what) + " is not a number: " + json_text(value));
}

// floor goes to the earlier second on either side of the epoch: a clock at 09.9 s is stamped 09.
std::string utc_stamp(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at));
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

// The order of the steps decides which failure is reported when several apply: beats, metre,
// score, bar length, engine start-up, key, tempo. It also fixes the numbering, since measures draw
// identifiers before beat records do.
Json document(const fs::path& out, const std::optional<std::string>& title, const DocumentHost& host) {
  const Json summary = read_document(out / host_backend::SUMMARY_FILE);
  const Json metro = read_document(out / host_backend::METRO_FILE);
  std::vector<Json> beats;
  const Json& beat_list = member(metro, "beats", host_backend::METRO_FILE);
  if (!beat_list.is_array()) throw ValueError("metro.json \"beats\" is not a list");
  // Times stay JSON values and are converted for the comparison alone, so an integer 1 goes into
  // the chart as 1 and not as 1.0.
  for (const Json& beat : beat_list) beats.push_back(member(beat, "t", "a beat of metro.json"));

  const Json& meter_value = member(summary, "meter", host_backend::SUMMARY_FILE);
  if (!meter_value.is_string()) throw ValueError("analysis.json \"meter\" is not text: " + json_text(meter_value));
  const std::string& meter_text = meter_value.get_ref<const std::string&>();
  // "6/8" gives 6. Without a slash, find returns npos and the whole text is parsed.
  const std::int64_t meter = int_literal(meter_text.substr(0, meter_text.find('/')));

  Json measures = Json::array();
  std::vector<std::string> measure_ids;
  for (const auto& m : chart_reader::read_mscx(out / host_backend::CHART_FILE, host.ids)) {
    measure_ids.push_back(m.id);
    measures.push_back(chart_reader::to_json(m));
  }

  // A "db_time" at the top level wins over the one inside "initial"; with neither, counting starts
  // from 0.
  double first_downbeat = 0.0;
  if (metro.contains("db_time")) {
    first_downbeat = number(metro["db_time"], "metro.json \"db_time\"");
  } else if (const auto initial = metro.find("initial"); initial != metro.end() && initial->is_object() &&
                                                        initial->contains("db_time")) {
    first_downbeat = number((*initial)["db_time"], "metro.json \"db_time\"");
  }
  // Stays 0 when every beat lies before the downbeat: all beats are then counted and the pre-roll
  // is empty.
  std::size_t start = 0;
  for (std::size_t i = 0; i < beats.size(); ++i) {
    if (number(beats[i], "a beat time of metro.json") >= first_downbeat - 0.001) {
      start = i;
      break;
    }
  }
  // A bar of no beats would divide by zero; a negative one would count bars backwards.
  if (start < beats.size() && meter < 1)
    throw ValueError("The time signature \"" + meter_text + "\" of analysis.json has fewer than 1 beat in a bar");

  Json sync_beats = Json::array();
  // k counts from the first downbeat. With 2 beats to a bar, k = 0, 1, 2, 3 gives bars 0, 0, 1, 1
  // and positions 0, 1, 0, 1.
  for (std::size_t k = 0; start + k < beats.size(); ++k) {
    const std::size_t bar = k / static_cast<std::size_t>(meter);
    const std::int64_t position = static_cast<std::int64_t>(k % static_cast<std::size_t>(meter));
    // Skipped before host.ids() is called, so a dropped beat uses up no identifier.
    if (bar >= measure_ids.size()) continue;
    Json record = Json::object();
    record["id"] = host.ids();
    record["baseTime"] = beats[start + k];
    record["beatIndex"] = position;
    record["measureID"] = measure_ids[bar];
    record["isDownbeat"] = position == 0;
    sync_beats.push_back(std::move(record));
  }

  // Called for its effect: a start-up failure surfaces here, before the key inference opens
  // chords.txt.
  host.engine();
  const std::string now = utc_stamp(host.clock());

  Json doc = Json::object();
  doc["version"] = 2;
  doc["analysis"] = summary;
  doc["metadata"] = Json::object();
  doc["metadata"]["title"] = title ? Json(*title) : Json(nullptr);
  doc["metadata"]["artist"] = "Local";
  doc["metadata"]["createdAt"] = now;
  doc["metadata"]["updatedAt"] = now;
  doc["style"] = Json{{"chordFontFamily", "Sora"}, {"textFontFamily", "Sora"}, {"musicFontFamily", "Leland"},
                      {"chordFontSize", 24},       {"measuresPerRow", 4},      {"chordEncoding", "harmony"}};
  doc["sourceMSCXFilename"] = host_backend::CHART_FILE;
  doc["heading"] = Json::object();
  // The key comes before the tempo, so a folder lacking both chords.txt and "bpm" reports the
  // former.
  doc["heading"]["key"] = pipeline::infer_key(out / host_backend::CHORDS_FILE);
  doc["heading"]["bpm"] = pipeline::text_form(member(summary, "bpm", host_backend::SUMMARY_FILE));
  doc["measures"] = std::move(measures);
  doc["sections"] = Json::array();
  doc["notes"] = "";
  Json pre_roll = Json::array();
  for (std::size_t i = 0; i < start; ++i) pre_roll.push_back(beats[i]);
  doc["sync"] = Json::object();
  doc["sync"]["beats"] = std::move(sync_beats);
  doc["sync"]["anchors"] = Json::array();
  doc["sync"]["globalOffset"] = 0;
  doc["sync"]["preRollBeatTimes"] = std::move(pre_roll);
  doc["sync"]["source"] = "detectedBeats";
  return doc;
}

std::string chart_text(const Json& doc, std::string_view platform) {
  std::string text = json_text(doc, {.indent = 2});
  if (platform != engine::PLATFORM_WINDOWS) return text;
  std::string crlf;
  crlf.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    // Line feeds inside JSON strings are written as escapes, so the feeds met here are layout
    // breaks.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

}  // namespace tb::analysis_worker
