#pragma once
// The chord tool's body, shared by the program (which waits 180 s for the
// recogniser) and the tests' build of it (which waits 1 s).
#include <chrono>
#include <string>

namespace chord_tool {

// "%02ld:%05.2f" of whole minutes and the seconds left; a time that is not a
// finite number (or too large for the minutes) prints 00:00.00.
std::string stamp(double seconds);

// TBHarmonyAnalysis KIT AUDIO: loads the kit, obtains the beat grid, runs the
// recogniser and prints its results. Returns the exit status 2 (usage) or 1 (a
// framework not loaded); once the recogniser has started it ends the process
// itself, flushed, with 0 or, after a time-out, 1, without running the static
// destructors of the loaded code, whose threads may still be working.
int run(int argc, char** argv, std::chrono::nanoseconds wait);

}  // namespace chord_tool
