// A stand-in CWMusicAnalysis for the tools' tests: the classes CWMetroResult and
// CWMetroAnalysis with scripted answers, and one trace line per call.
//
// Environment, read at each call:
//   CW_FAKE_TRACE           file that gets the trace lines (nothing traced when unset)
//   CW_FAKE_STORED_BEATS    beats of the result stored in every audio file, e.g.
//                           "0.5,1,1.5"; unset: no file holds a stored result
//   CW_FAKE_ANALYSIS_BEATS  beats an analysis finds (default "0.5,1,1.5,2,2.5")
//   CW_FAKE_DOCUMENT        what writeJSONFile: puts in place of its file (through
//                           a temporary file and a rename); unset: it writes nothing
// Results give every fourth beat as a downbeat and 60 / (second - first beat)
// as their first tempo. Built with CW_FAKE_NO_CHUNK_SELECTOR, CWMetroResult
// lacks resultFromChunkInAudioFileAtURL:.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit/runtime/cwrt.h"

extern "C" {
// Declared ahead of the definitions because new_result and new_session need the address of their
// class, while the definitions need method tables that name those functions. The extern
// declaration also gives the const objects external linkage, which a const at namespace scope
// lacks by default.
CWRT_EXPORT extern const cwrt_class cwrt_class_CWMetroResult;
CWRT_EXPORT extern const cwrt_class cwrt_class_CWMetroAnalysis;
}

namespace {

// Opens, appends and closes for each line, so the lines written so far can be read even if the
// tool dies later. A file that can't be opened is ignored, and the call being traced still gives
// its answer.
void trace(const std::string& line) {
  const char* path = std::getenv("CW_FAKE_TRACE");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Null text gives no beats and empty items are skipped, so "0.5,,1" gives 0.5 and 1. An item that
// doesn't start with a number makes std::stod throw, which is why the callers parse inside
// cwrt::guard.
std::vector<double> parse_beats(const char* text) {
  std::vector<double> beats;
  std::stringstream in(text ? text : "");
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) beats.push_back(std::stod(item));
  }
  return beats;
}

struct Result {
  std::vector<double> beats;
};

struct Session {
  std::string url;
  std::int64_t type = 0;
  cwrt::Object result;
};

cwrt::Value new_result(std::vector<double> beats) {
  return cwrt::Value(cwrt_object_adopt(cwrt::make_object<Result>(&cwrt_class_CWMetroResult, Result{std::move(beats)})));
}

// The argument is only traced: the answer depends on the environment alone. A variable that is set
// but empty gives a result without beats, not "none".
cwrt_value stored_result(void*, const cwrt_value* args, size_t) {
  return cwrt::guard([&] {
    trace(std::string("resultFromChunk ") + (args[0].kind == CWRT_URL ? args[0].as.text : "none"));
    const char* stored = std::getenv("CW_FAKE_STORED_BEATS");
    return stored ? new_result(parse_beats(stored)) : cwrt::Value::none();
  });
}

cwrt_value beat_positions(void* self, const cwrt_value*, size_t) {
  return cwrt::guard([&] {
    trace("beatPositions");
    return cwrt::Value::numbers(cwrt::unbox<Result>(self).beats);
  });
}

cwrt_value downbeat_positions(void* self, const cwrt_value*, size_t) {
  return cwrt::guard([&] {
    trace("downbeatPositions");
    std::vector<double> downbeats;
    const std::vector<double>& beats = cwrt::unbox<Result>(self).beats;
    // Counts from the first beat: the default analysis 0.5,1,1.5,2,2.5 has downbeats at indexes 0
    // and 4, so 0.5 and 2.5.
    for (std::size_t i = 0; i < beats.size(); i += 4) downbeats.push_back(beats[i]);
    return cwrt::Value::numbers(downbeats);
  });
}

cwrt_value first_tempo(void* self, const cwrt_value*, size_t) {
  return cwrt::guard([&] {
    trace("firstTempo");
    const std::vector<double>& beats = cwrt::unbox<Result>(self).beats;
    // Only the first interval counts: beats 0.5 and 1 give 60 / 0.5 = 120. Fewer than two beats
    // have no interval and give 0.
    return cwrt::Value::number(beats.size() < 2 ? 0.0 : 60.0 / (beats[1] - beats[0]));
  });
}

cwrt_value write_json_file(void*, const cwrt_value* args, size_t) {
  return cwrt::guard([&] {
    const char* document = std::getenv("CW_FAKE_DOCUMENT");
    if (document == nullptr || args[0].kind != CWRT_URL) return cwrt::Value::none();
    const std::string path = args[0].as.text;
    // The unnamed stream is closed at the end of this statement, so the text is written out before
    // the rename. The temporary file lies beside its target because a rename can't cross file
    // systems.
    std::ofstream(path + ".fake-tmp") << document;
    std::rename((path + ".fake-tmp").c_str(), path.c_str());
    return cwrt::Value::none();
  });
}

cwrt_value default_params(void*, const cwrt_value* args, size_t) {
  return cwrt::guard([&] {
    char line[64];
    std::snprintf(line, sizeof line, "defaults length=%g", args[0].as.number);
    trace(line);
    std::vector<std::pair<std::string, cwrt::Value>> options;
    // One entry, so a session made with these defaults unchanged traces "params=1".
    options.emplace_back("CWMetroAnalysisWaitForMusicStart", cwrt::Value::boolean(false));
    return cwrt::Value::dict(std::move(options));
  });
}

// The arguments follow the parts of the selector: 0 the URL, 1 the parameters, 2 the progress
// block, 3 the completion block, 4 the analysis type. The blocks are only traced as present or
// absent.
cwrt_value new_session(void*, const cwrt_value* args, size_t) {
  return cwrt::guard([&] {
    Session session;
    session.url = args[0].kind == CWRT_URL ? args[0].as.text : "";
    session.type = args[4].as.integer;
    trace("init type=" + std::to_string(session.type) + " params=" + std::to_string(cwrt::Value(cwrt_value_copy(&args[1])).size()) +
          " progress=" + (args[2].kind == CWRT_NONE ? "none" : "block") +
          " completion=" + (args[3].kind == CWRT_NONE ? "none" : "block"));
    return cwrt::Value(cwrt_object_adopt(cwrt::make_object<Session>(&cwrt_class_CWMetroAnalysis, std::move(session))));
  });
}

cwrt_value analyze_synchronous(void* self, const cwrt_value*, size_t) {
  return cwrt::guard([&] {
    trace("analyzeSynchronous");
    const char* beats = std::getenv("CW_FAKE_ANALYSIS_BEATS");
    // Finishes within the call and replaces any earlier result. No block is called, so the caller
    // has to ask for "result" afterwards.
    cwrt::unbox<Session>(self).result = new_result(parse_beats(beats ? beats : "0.5,1,1.5,2,2.5")).as_object();
    return cwrt::Value::none();
  });
}

cwrt_value session_result(void* self, const cwrt_value*, size_t) {
  return cwrt::guard([&] {
    trace("result");
    return cwrt::Value::object(cwrt::unbox<Session>(self).result);
  });
}

#ifdef CW_FAKE_NO_CHUNK_SELECTOR
// The class table below counts one class method in both builds, so the function stays registered
// here under another selector.
const cwrt_method result_class_methods[] = {{"resultFromChunk", "@u", stored_result}};
#else
const cwrt_method result_class_methods[] = {{"resultFromChunkInAudioFileAtURL:", "@u", stored_result}};
#endif
const cwrt_method result_methods[] = {
    {"beatPositions", "a", beat_positions},
    {"downbeatPositions", "a", downbeat_positions},
    {"firstTempo", "d", first_tempo},
    {"writeJSONFile:", "vu", write_json_file},
};
// In the type strings the first letter is the return type and the others are the arguments in
// order: "md" returns a dictionary and takes a number. The init selector is a class method here,
// as new_session makes the object itself and ignores self.
const cwrt_method analysis_class_methods[] = {
    {"defaultFileAnalysisParamsForLength:", "md", default_params},
    {"initWithURL:analysisParameters:progressBlock:completionBlock:analysisType:", "@umbbq", new_session},
};
const cwrt_method analysis_methods[] = {
    {"analyzeSynchronous", "v", analyze_synchronous},
    {"result", "@", session_result},
};

}  // namespace

extern "C" {
// The counts 1 and 4 are written by hand and must follow the lengths of the method tables. The
// boxed type must be the one that new_result puts in the object and the methods unbox.
const cwrt_class cwrt_class_CWMetroResult = {
    CWRT_ABI_VERSION, "CWMetroResult", nullptr, result_class_methods, 1, result_methods, 4, nullptr, 0,
    cwrt::boxed_retain<Result>, cwrt::boxed_release<Result>};
const cwrt_class cwrt_class_CWMetroAnalysis = {
    CWRT_ABI_VERSION, "CWMetroAnalysis", nullptr, analysis_class_methods, 2, analysis_methods, 2, nullptr, 0,
    cwrt::boxed_retain<Session>, cwrt::boxed_release<Session>};
}
