#pragma once
// CMetroResultContainer: several analysis results of one audio file, each over
// its own range of the file (offset, offset + duration) and tagged with a text
// identifier. The exported result class stores one in an audio file's result
// chunk when the file carries results for several ranges.
//
// A plain value: results[i] is named by identifiers[i]; both lists stay the
// same length, in ascending order of the results' offsets. Lookups answer
// null when nothing matches. No locking; one thread at a time. Nothing throws
// but allocation.
#include <iosfwd>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kit/export.h"
#include "kit/result_model/metro_result.h"

class CW_EXPORT CMetroResultContainer {
 public:
  std::vector<CMetroResult> results;
  std::vector<std::string> identifiers;  // UTF-8 bytes

  // Inserts copies before the first result whose offset is not smaller, so
  // among equal offsets the newest comes first.
  void AddResult(const CMetroResult& result, const std::string& identifier);
  // Removes every result whose offset lies within 0.1 s of `start` and whose
  // end lies within 0.1 s of `end`.
  void RemoveResultForRange(double start, double end);
  // The first result whose identifier is byte for byte `identifier`.
  CMetroResult* ResultWithIdentifier(const std::string& identifier);
  const CMetroResult* ResultWithIdentifier(const std::string& identifier) const;
  // The result that best covers [start, end]. A result is credited with the
  // part of the range from its offset (or from start) to its end, up to the
  // range's end even when it starts inside the range and ends earlier.
  //   changeable form: walks up to the first result after `end`; the largest
  //     credit wins, ties going to the strictly shorter result.
  //   read-only form: the first result covering the whole range at once, else
  //     the first with the largest credit.
  // Null when no result is credited with more than 0.
  CMetroResult* ResultForRange(double start, double end);
  const CMetroResult* ResultForRange(double start, double end) const;

  // The container document {"resultList":[{"resultListIdentifier":…,
  // "resultListResult":{…}},…]}, numbers to 14 significant digits (the
  // stream's precision is set), each result with its bookkeeping members.
  // Identifiers are written as JSON strings, escaped where JSON needs it.
  std::ostream& AppendJsonString(std::ostream& os) const;

  // Same count, and index by index equal identifiers and equal results (the
  // result equality, or its tolerant form). Defined with the result equality.
  bool operator==(const CMetroResultContainer& other) const;
  bool EqualWithTolerance(const CMetroResultContainer& other, double tolerance) const;
};

// A container read from a parsed container document: each entry of
// "resultList" whose "resultListResult" reads as a result of positive
// duration, added in offset order; a missing identifier is "". Anything else
// (no "resultList", entries that are not objects) is left out silently.
CW_EXPORT CMetroResultContainer CreateMetroResultContainerWithJSONDictionary(const nlohmann::json& dictionary);
