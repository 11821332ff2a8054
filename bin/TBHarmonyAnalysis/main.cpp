// TBHarmonyAnalysis: the chord tool.
//   TBHarmonyAnalysis KIT AUDIO
// Prints the key and the chord changes of AUDIO as a chord timeline on standard
// output, the key first; diagnostics on standard error. Exit status 2 for a
// usage error, 1 when a framework fails to load or the recogniser does not
// answer within 180 s, 0 otherwise (also when it reports an error).
#include <chrono>

#include "chord_tool.h"

int main(int argc, char** argv) { return chord_tool::run(argc, argv, std::chrono::seconds(180)); }
