// The chord tool with a 1 s wait (tests only).
#include <chrono>

#include "chord_tool.h"

int main(int argc, char** argv) { return chord_tool::run(argc, argv, std::chrono::seconds(1)); }
