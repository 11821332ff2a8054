/*
 * Ends the process with a message on standard error when UnfairLock::lock finds its own thread
 * holding.
 */
#include "kit/utilities/thread_safe.h"

#include <cstdio>
#include <cstdlib>

namespace kit::utilities::detail {

void unfairLockReentered() {
  std::fputs("UnfairLock: the calling thread already holds this lock; it is not recursive\n", stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace kit::utilities::detail
