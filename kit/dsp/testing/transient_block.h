#pragma once
// Stored transient lists for tests: the block a ".mlb" companion file holds
// (1024 header bytes, then 36-byte big-endian records: frame position,
// strength, 24 more bytes).
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace dsp_testing {

inline void WriteTransientBlock(const std::filesystem::path& path,
                                const std::vector<std::pair<std::uint64_t, float>>& records) {
  std::string block(1024, '\0');
  for (const auto& [position, strength] : records) {
    for (int b = 7; b >= 0; --b) block.push_back(char((position >> (8 * b)) & 0xFF));
    std::uint32_t bits = 0;
    std::memcpy(&bits, &strength, 4);
    for (int b = 3; b >= 0; --b) block.push_back(char((bits >> (8 * b)) & 0xFF));
    block.append(24, '\0');
  }
  std::ofstream(path, std::ios::binary).write(block.data(), std::streamsize(block.size()));
}

}  // namespace dsp_testing
