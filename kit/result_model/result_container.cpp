// The result container: results of several ranges of one file.
#include "kit/result_model/result_container.h"

#include <cmath>
#include <ostream>
#include <utility>

#include <nlohmann/json.hpp>

#include "kit/platform/json_convert.h"
#include "kit/result_model/result_json_keys.h"

namespace {

double EndOf(const CMetroResult& r) { return r.offset + r.duration; }

// Credit of a result for [start, end]: from its offset (or start) to its end,
// up to the range's end when it starts inside the range.
double Credit(const CMetroResult& r, double start, double end) {
  // For the range 10 to 20, a result from 12 to 14 gets 8, since its own end is not considered;
  // one from 5 to 15 gets 5 and one from 5 to 25 gets 10. A result that ends before the range gets
  // a negative credit.
  if (r.offset > start) return end - r.offset;
  return EndOf(r) >= end ? end - start : EndOf(r) - start;
}

}  // namespace

void CMetroResultContainer::AddResult(const CMetroResult& result, const std::string& identifier) {
  // Keeps results sorted by offset, which ResultForRange relies on. Among equal offsets the new
  // result goes in front.
  std::size_t at = 0;
  while (at < results.size() && results[at].offset < result.offset) ++at;
  results.insert(results.begin() + static_cast<std::ptrdiff_t>(at), result);
  // identifiers runs parallel to results, so both must change at the same index.
  identifiers.insert(identifiers.begin() + static_cast<std::ptrdiff_t>(at), identifier);
}

void CMetroResultContainer::RemoveResultForRange(double start, double end) {
  for (std::size_t i = 0; i < results.size();) {
    // Both ends must match to less than 0.1 s; a result that merely overlaps the range stays.
    if (std::fabs(results[i].offset - start) < 0.1 && std::fabs(EndOf(results[i]) - end) < 0.1) {
      results.erase(results.begin() + static_cast<std::ptrdiff_t>(i));
      identifiers.erase(identifiers.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      // The index moves on only when nothing was erased, because an erase shifts the next result
      // into this place.
      ++i;
    }
  }
}

const CMetroResult* CMetroResultContainer::ResultWithIdentifier(const std::string& identifier) const {
  // With duplicate identifiers the first in offset order wins. The pointer refers into results, so
  // adding or removing a result can invalidate it.
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (identifiers[i] == identifier) return &results[i];
  }
  return nullptr;
}

CMetroResult* CMetroResultContainer::ResultWithIdentifier(const std::string& identifier) {
  return const_cast<CMetroResult*>(std::as_const(*this).ResultWithIdentifier(identifier));
}

CMetroResult* CMetroResultContainer::ResultForRange(double start, double end) {
  CMetroResult* best = nullptr;
  double bestCredit = 0;
  for (CMetroResult& r : results) {
    // The sort order lets the search stop here: later results start after the range too.
    if (r.offset > end) break;
    const double credit = Credit(r, start, end);
    // Equal credit goes to the shorter result. The null test guards best, because a credit of 0
    // equals the starting bestCredit before a result was chosen.
    if (credit > bestCredit || (best != nullptr && credit == bestCredit && r.duration < best->duration)) {
      best = &r;
      bestCredit = credit;
    }
  }
  return best;
}

const CMetroResult* CMetroResultContainer::ResultForRange(double start, double end) const {
  const CMetroResult* best = nullptr;
  double bestCredit = 0;
  for (const CMetroResult& r : results) {
    if (EndOf(r) < start || r.offset > end) continue;
    // Unlike in the non-const overload, the first result covering the whole range wins at once.
    // For 10 to 20 with results 0 to 30 and 5 to 25, this returns the former and the other
    // overload the shorter latter.
    if (r.offset <= start && end <= EndOf(r)) return &r;
    const double credit = Credit(r, start, end);
    if (credit > bestCredit) {
      best = &r;
      bestCredit = credit;
    }
  }
  return best;
}

bool CMetroResultContainer::operator==(const CMetroResultContainer& other) const {
  return identifiers == other.identifiers && results == other.results;
}

bool CMetroResultContainer::EqualWithTolerance(const CMetroResultContainer& other, double tolerance) const {
  // The size check keeps other.results[i] in range below.
  if (identifiers != other.identifiers || results.size() != other.results.size()) return false;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!results[i].IsEqualWithTolerance(other.results[i], tolerance)) return false;
  }
  return true;
}

std::ostream& CMetroResultContainer::AppendJsonString(std::ostream& os) const {
  // The precision stays set on the caller's stream afterwards.
  os.precision(CMetroResult::SerializationPrecision);
  os << '{';
  AppendJsonKey(os, sMetroJSONKey_ResultList);
  os << '[';
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i > 0) os << ',';
    os << '{';
    AppendJsonKey(os, sMetroJSONKey_ResultListEntryIdentifier);
    AppendJsonText(os, identifiers[i]);
    os << ',';
    AppendJsonKey(os, sMetroJSONKey_ResultListEntryResult);
    results[i].AppendJsonString(os, std::string(), false);
    os << '}';
  }
  return os << "]}";
}

CMetroResultContainer CreateMetroResultContainerWithJSONDictionary(const nlohmann::json& dictionary) {
  CMetroResultContainer container;
  const nlohmann::json* list = kit::json::Member(dictionary, metroJSONKey_ResultList);
  if (list == nullptr || !list->is_array()) return container;
  for (const nlohmann::json& entry : *list) {
    const nlohmann::json* stored = kit::json::Member(entry, metroJSONKey_ResultListEntryResult);
    if (stored == nullptr) continue;
    CMetroResult result = CreateMetroResultWithJSONDictionary(*stored);
    // The negated test drops a NaN duration along with zero and negative ones.
    if (!(result.duration > 0)) continue;
    const auto identifier = kit::json::ToText(kit::json::Member(entry, metroJSONKey_ResultListEntryIdentifier));
    // AddResult sorts by offset, so the entries need not be in order. A missing identifier becomes
    // an empty one.
    container.AddResult(result, identifier ? std::string(*identifier) : std::string());
  }
  return container;
}
