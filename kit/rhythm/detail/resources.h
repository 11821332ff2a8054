#pragma once
// Path of a file among the framework's resources ("" prefix when the
// framework's bundle cannot be found), e.g. "/DownBeatHMM/downbeathmm.mlbf".
#include <string>

namespace kit_metre_detail {
std::string FrameworkResourcePath(const std::string& relative);
}  // namespace kit_metre_detail
