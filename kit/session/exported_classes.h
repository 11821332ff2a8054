#pragma once
// The session folder's classes as the binding by name exports them
// (kit/runtime/cwrt.h), for the kit tools and for option dictionaries.
//
//   CWMetroResult   class operation  resultFromChunkInAudioFileAtURL:  "@u"
//                   instance         beatPositions       "a"  (numbers, seconds)
//                                    downbeatPositions   "a"
//                                    firstTempo          "d"  (BPM)
//                                    writeJSONFile:      "vu" (nothing reported)
//   CWMetroHints    a handle only: an analysis option dictionary carries it
//                   under "MetroAnalyzerHints".
//   CWMetroAnalysis class operations
//                                    defaultAnalysisParams                "m"
//                                    defaultFileAnalysisParamsForLength:  "md"
//                                    initWithURL:analysisParameters:progressBlock:
//                                      completionBlock:analysisType:      "@umbbq"
//                   instance         analyzeSynchronous  "v"
//                                    result              "@"  (none without a result)
//                   The progress block is called as "v@sm" (the analysis, a
//                   key, a dictionary), the completion block as "v@".
//                   (session_exports.cpp)
//
// An exported object holds a shared reference to the C++ object, so the
// framework's own code and the binding's callers share one object. Code inside
// the kit uses the C++ classes and these conversions; nothing else.
#include <memory>

#include "kit/export.h"
#include "kit/runtime/cwrt.h"
#include "kit/session/analysis_session.h"
#include "kit/session/metro_hints.h"
#include "kit/session/result_object.h"

extern "C" {
CWRT_EXPORT extern const cwrt_class cwrt_class_CWMetroResult;
CWRT_EXPORT extern const cwrt_class cwrt_class_CWMetroHints;
CWRT_EXPORT extern const cwrt_class cwrt_class_CWMetroAnalysis;
}

// A binding object for `result` (an empty handle for null).
CW_EXPORT cwrt::Object ExportMetroResult(std::shared_ptr<CWMetroResult> result);
// The result a binding object holds; null when it is not a CWMetroResult.
CW_EXPORT std::shared_ptr<CWMetroResult> MetroResultOfObject(const cwrt::Object& object);

// The same for hint sets.
CW_EXPORT cwrt::Object ExportMetroHints(std::shared_ptr<CWMetroHints> hints);
CW_EXPORT std::shared_ptr<CWMetroHints> MetroHintsOfObject(const cwrt::Object& object);

// The same for analysis sessions.
CW_EXPORT cwrt::Object ExportMetroAnalysis(std::shared_ptr<CWMetroAnalysis> analysis);
CW_EXPORT std::shared_ptr<CWMetroAnalysis> MetroAnalysisOfObject(const cwrt::Object& object);
