/*
 * Turns readable text into payload bytes and back into views, so that loop-chunk tests can state
 * expected payloads inline and compare them as plain vectors. The tag dictionary maker supplies
 * the matching input side.
 */
#pragma once
// Byte helpers of the loop-chunk tests: payloads written as hex text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/file_services/loop-chunks/dictionaries.h"
#include "kit/file_services/loop-chunks/payloads.h"

namespace kit::loop_chunks::test_bytes {

// "00 01 ff" -> {0, 1, 255}; blanks are ignored.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    // Two digits make a byte: "1f" stores 1, then pushes 1 * 16 + 15 = 31. Other characters are
    // skipped even inside a pair, and a single digit left at the end is dropped, so "00 1" gives
    // {0}.
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// A null reference and an empty payload both give an empty vector; test the reference itself where
// the difference matters.
inline std::vector<std::uint8_t> bytes(const DataRef& data) {
  return data ? data->bytes : std::vector<std::uint8_t>{};
}

inline std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Borrows the vector's memory: the vector must outlive the view and not be resized meanwhile.
inline std::string_view view(const std::vector<std::uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

// A tag dictionary holding the six numbers of a "basc" payload.
inline kit::Dict numeric_tags(std::int64_t beats, std::int64_t root, std::int64_t key_type, std::int64_t top,
                              std::int64_t bottom, std::int64_t file_type) {
  kit::Dict d;
  d.set(VorelLoopCombinedTagsChunkDataBeatCountKey, kit::Value(beats));
  d.set(VorelLoopCombinedTagsChunkDataMidiRootNoteKey, kit::Value(root));
  d.set(VorelLoopCombinedTagsChunkDataKeyType, kit::Value(key_type));
  d.set(VorelLoopCombinedTagsChunkDataSignatureTopKey, kit::Value(top));
  d.set(VorelLoopCombinedTagsChunkDataSignatureBottomKey, kit::Value(bottom));
  d.set(VorelLoopCombinedTagsChunkDataFileTypeKey, kit::Value(file_type));
  return d;
}

}  // namespace kit::loop_chunks::test_bytes
