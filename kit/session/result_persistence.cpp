// CWMetroResult as files: the result JSON document and the beats-only
// documents.
#include <fstream>
#include <sstream>

#include "kit/platform/log.h"
#include "kit/session/result_object.h"
#include "tb/files.h"

namespace {

// Built on first use, so logging does not depend on the order in which globals are initialised.
const kit::log::Logger& Log() {
  static const kit::log::Logger logger("CWMusicAnalysis", "CWMetroResult");
  return logger;
}

}  // namespace

void CWMetroResult::writeJSONFile(const std::filesystem::path& path) const {
  try {
    // serialize() finishes before the file is touched, and an exception from either step ends in
    // the log, so the caller is not told of a failure.
    tb::files::write_file_atomically(path, serialize());
  } catch (const std::exception& e) {
    Log().infof("writing the result to %s failed: %s", path.c_str(), e.what());
  }
}

void CWMetroResult::WriteBeatsJSONFile(const std::filesystem::path& path, const std::string* metaData,
                                       bool withOnsets) const {
  std::ofstream out(path, std::ios::out | std::ios::trunc);
  if (!out) {
    Log().infof("cannot open %s for the beats", path.c_str());
    return;
  }
  // A stream writes six significant digits by default, which would cut a beat at 0.33333333333333
  // to 0.333333. The precision has to be set before anything is appended.
  out.precision(CMetroResult::SerializationPrecision);
  result_.AppendBeatsJsonString(out, metaData != nullptr ? *metaData : std::string(), true, withOnsets);
}

void CWMetroResult::writeBeatsOnlyJSONFile(const std::filesystem::path& path, const std::string* metaData) const {
  WriteBeatsJSONFile(path, metaData, false);
}

void CWMetroResult::writeBeatsAndOnsetsJSONFile(const std::filesystem::path& path,
                                                const std::string* metaData) const {
  WriteBeatsJSONFile(path, metaData, true);
}
