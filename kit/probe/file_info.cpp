// kit_probe file-info FILE: the parsed header of an audio file as JSON.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "kit/file_access/audio_file_info.h"
#include "kit/file_access/fourcc.h"
#include "kit/probe/probe.h"

namespace kit_probe {
namespace {

// Codes print as their characters when printable, small numbers (WAVE format
// tags) as numbers.
nlohmann::ordered_json code(std::uint32_t c) {
  if (c < 0x20202020u) return c;
  return FourCCText(c);
}

int file_info(std::span<const char* const> args);

constexpr Command kCommands[] = {
    {"file-info", "FILE", "parse an audio file's header and print its information as JSON", file_info},
};

int file_info(std::span<const char* const> args) {
  if (args.size() != 1) return usage_error(kCommands[0]);
  AudioFileInfo info{};
  const OSStatus status = GetAudioFileInfo(CFileRef(args[0], false), &info, nullptr, 0, eGetNone);
  nlohmann::ordered_json j;
  j["result"] = status;
  if (status != kCWNoErr) {
    // A file that could not be opened (missing, a folder) has no fields; one
    // that failed its parse has none worth reading.
    if (info.status != 0) j["status"] = info.status;
    std::printf("%s\n", j.dump(2).c_str());
    return 1;
  }
  j["status"] = info.status;
  j["fileType"] = code(info.fileType);
  j["compressionType"] = code(info.compressionType);
  j["sampleRate"] = info.sampleRate;
  j["bitsPerSample"] = info.bitsPerSample;
  j["numChannels"] = info.numChannels;
  j["numFrames"] = info.numFrames;
  j["dataOffset"] = info.dataOffset;
  j["fileSize"] = info.fileSize;
  j["needsSwap"] = info.needsSwap;
  j["isFloat"] = info.isFloat;
  j["isCompressed"] = info.isCompressed;
  j["isLossless"] = info.isLossless;
  j["busFormat"] = info.busFormat;
  auto& ids = j["channelIDs"] = nlohmann::ordered_json::array();
  for (int i = 0; i < info.numChannels && i < 16; ++i) ids.push_back(info.channelIDs[i]);
  j["framesPerPacket"] = info.framesPerPacket;
  j["primingFrames"] = info.primingFrames;
  j["remainderFrames"] = info.remainderFrames;
  j["numPacketOffsets"] = info.numPacketOffsets;
  j["tempo"] = info.tempo;
  j["timeSignature"] = std::to_string(info.timeSigNumerator) + "/" + std::to_string(info.timeSigDenominator);
  j["beatCount"] = info.beatCount;
  j["numTransients"] = info.numTransients;
  j["numMarkers"] = info.numMarkers;
  j["numTempoMarkers"] = info.numTempoMarkers;
  j["numRegions"] = info.numRegions;
  j["timeStamp"] = info.timeStamp;
  j["hasLoop"] = info.hasLoop;
  j["rootNote"] = info.rootNote;
  std::printf("%s\n", j.dump(2).c_str());
  return status == kCWNoErr ? 0 : 1;
}

}  // namespace

std::span<const Command> file_access_commands() { return kCommands; }

}  // namespace kit_probe
