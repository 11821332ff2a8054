// libFuzzer target: the feature file readers on files made from the fuzz bytes
// (scripts/fuzz feature-file).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kit/result_model/metro_binary_file.h"
#include "kit/rhythm/feature_readers.h"

namespace {

// The process id keeps parallel fuzzer processes from overwriting each other's file. The static is
// built once, so later inputs of a process rewrite the same path.
const std::string& ScratchPath() {
  static const std::string path = "/tmp/feature_file_fuzz_" + std::to_string(::getpid()) + ".mlbf";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The file object reports on standard output; keep the fuzzer's output readable.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = ScratchPath();
  FILE* fp = std::fopen(path.c_str(), "wb");
  if (fp == nullptr) return 0;
  std::fwrite(data, 1, size, fp);
  std::fclose(fp);

  METROBF::CMETROBinaryFile file;
  const char* names[] = {"", "a", "state_type", "transition_densitie"};
  for (const char* name : names) file.featureNameToNum(path.c_str(), name);
  const std::size_t count = file.table().size();
  // Running up to and including count tries one index past the table: 2 entries give 0, 1 and 2.
  // The cap of 4 bounds the work per input.
  for (unsigned index = 0; index <= count && index < 4; ++index) {
    METROBF::ChunkHeader header;
    if (file.getChunkHeaderByNumerator(path.c_str(), index, &header) != 0) continue;
    // The sizes are tried whatever the header says about the elements.
    for (int elementSize : {1, 2, 4, 8}) {
      void* out = nullptr;
      if (file.getChunkDataByNumerator(path.c_str(), index, out, elementSize, nullptr, 0) == 0) std::free(out);
    }
    // The entries are out of order and the last comes from the input, so it can repeat another or
    // be large. An empty input has no data[0] to read.
    const unsigned selection[] = {0, 2, 1, size > 0 ? data[0] : 0u};
    void* out = nullptr;
    if (file.getChunkDataByNumerator(path.c_str(), index, out, 4, selection, 4) == 0) std::free(out);
  }
  read_int_vec_from_mlbf(path, "a");
  read_int16_vec_from_mlbf(path, "");
  read_float_vec_from_mlbf(path, "state_type");
  return 0;
}
