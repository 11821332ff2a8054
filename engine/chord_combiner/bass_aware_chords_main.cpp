// Run as a program, the combiner module checks itself on fixed cases.
#include <iostream>

#include "tb/bass_aware_chords.h"
#include "tb/error.h"

int main() {
  try {
    tb::bass_aware_chords::run_self_check();
  } catch (const tb::Error& e) {
    std::cerr << "AssertionError: " << e.what() << '\n';
    return 1;
  }
  std::cout << tb::bass_aware_chords::SELF_CHECK_PASSED << '\n';
  return 0;
}
