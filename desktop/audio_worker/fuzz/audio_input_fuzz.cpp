// libFuzzer target for what the audio worker reads before it transposes: a
// source file of any bytes, read by sound_utils::read_audio (libsndfile, no
// platform fallback). Whatever it accepts must be audio the shifter can take.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "tb/sound_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A file in memory, named as the worker would name a file on disk.
  const int fd = ::memfd_create("source", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  try {
    const tb::sound_utils::Decoded d = tb::sound_utils::read_audio(path, std::nullopt, std::nullopt,
                                                                   tb::sound_utils::Platform{"linux", {}, {}});
    tb::fuzz::check(d.rate >= tb::sound_utils::MIN_RATE && d.rate <= tb::sound_utils::MAX_RATE);
    tb::fuzz::check(d.samples.channels >= 1 && d.samples.frames() >= 1);
    tb::fuzz::check(d.samples.samples.size() % static_cast<std::size_t>(d.samples.channels) == 0);
    for (const float v : d.samples.samples) tb::fuzz::check(std::isfinite(v));
  } catch (const tb::Error&) {
    // Refused with a message: what the worker reports.
  }
  ::close(fd);
  return 0;
}
