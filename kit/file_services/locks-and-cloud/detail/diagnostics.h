#pragma once
// Diagnostics shared by the locks and the cloud classes.
#include <string>

#include "kit/platform/log.h"

namespace kit::locks_and_cloud::detail {

// The file services' logger for `category` (subsystem "com.vorel.kadro").
const kit::log::Logger& logger(const char* category);

// The preference "CbPrefs_IsUsingDebugSettings", read now.
bool using_debug_settings();

// The calling thread's stack, one frame a line.
std::string call_stack_symbols();

}  // namespace kit::locks_and_cloud::detail
