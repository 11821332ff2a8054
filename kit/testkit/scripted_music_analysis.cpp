// CWMetroAnalysis, scripted, for the test kit "testkit-scripted": built into a
// copy of CWMusicAnalysis (every real class of it included), so the tools run
// end to end before the real analysis session exists. The session's result is
// a real CWMetroResult made from a named fixture (scripted_results.h).
//
// Environment, read at each call:
//   CW_SCRIPTED_RESULT  fixture name (default "eight-beats"); an unknown name: no result
//   CW_FAKE_TRACE       file that gets one line per session made:
//                       "init type=<analysis type> length=<length given to the defaults>"
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kit/result_model/testing/scripted_results.h"
#include "kit/runtime/cwrt.h"
#include "kit/session/exported_classes.h"

extern "C" {
CWRT_EXPORT extern const cwrt_class cwrt_class_CWMetroAnalysis;
}

namespace {

struct Session {
  std::int64_t type = 0;
  cwrt::Object result;
};

cwrt_value DefaultParams(void*, const cwrt_value* args, size_t) {
  return cwrt::guard([&] {
    std::vector<std::pair<std::string, cwrt::Value>> options;
    options.emplace_back("length", cwrt::Value::number(args[0].as.number));
    return cwrt::Value::dict(std::move(options));
  });
}

cwrt_value NewSession(void*, const cwrt_value* args, size_t) {
  return cwrt::guard([&] {
    Session session;
    session.type = args[4].as.integer;
    if (const char* trace = std::getenv("CW_FAKE_TRACE")) {
      const cwrt_value* length = cwrt_dict_find(&args[1], "length");
      if (FILE* f = std::fopen(trace, "a")) {
        std::fprintf(f, "init type=%lld length=%g\n", static_cast<long long>(session.type),
                     length != nullptr ? length->as.number : -1.0);
        std::fclose(f);
      }
    }
    return cwrt::Value(
        cwrt_object_adopt(cwrt::make_object<Session>(&cwrt_class_CWMetroAnalysis, std::move(session))));
  });
}

cwrt_value AnalyzeSynchronous(void* self, const cwrt_value*, size_t) {
  return cwrt::guard([&] {
    const char* name = std::getenv("CW_SCRIPTED_RESULT");
    if (auto fixture = ScriptedResult(name != nullptr ? name : "eight-beats")) {
      cwrt::unbox<Session>(self).result = ExportMetroResult(CWMetroResult::resultWithCMetroResult(*fixture));
    }
    return cwrt::Value::none();
  });
}

cwrt_value SessionResult(void* self, const cwrt_value*, size_t) {
  return cwrt::guard([&] { return cwrt::Value::object(cwrt::unbox<Session>(self).result); });
}

const cwrt_method kClassMethods[] = {
    {"defaultFileAnalysisParamsForLength:", "md", DefaultParams},
    {"initWithURL:analysisParameters:progressBlock:completionBlock:analysisType:", "@umbbq", NewSession},
};
const cwrt_method kMethods[] = {
    {"analyzeSynchronous", "v", AnalyzeSynchronous},
    {"result", "@", SessionResult},
};

}  // namespace

extern "C" {
const cwrt_class cwrt_class_CWMetroAnalysis = {
    CWRT_ABI_VERSION, "CWMetroAnalysis", nullptr, kClassMethods, std::size(kClassMethods), kMethods,
    std::size(kMethods), nullptr, 0, cwrt::boxed_retain<Session>, cwrt::boxed_release<Session>};
}
