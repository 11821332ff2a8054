// kit_probe file-read: an audio file read as floats (or a mono mix) the way
// the analysis framework reads it, summarised as JSON.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/file_access/audio_file_info.h"
#include "kit/file_access/audio_file_io.h"
#include "kit/file_access/fourcc.h"
#include "kit/probe/probe.h"

namespace kit_probe {
namespace {

// Reads a range of an audio file in blocks and prints its peak, RMS, first samples and frame
// counts as one JSON object. file_read takes the options through number_argument, checks the
// header, opens the file, cuts the range to what the file holds, then loops over blocks while
// running totals build up. Bad options give a usage error, while a malformed number or a file that
// cannot be read throws. An error reported by a block read is kept until after the loop, so the
// JSON is still printed and the exit status is 1.
int file_read(std::span<const char* const> args);

constexpr Command kCommands[] = {
    {"file-read", "FILE [--mono] [--start FRAME] [--frames N]",
     "read an audio file as floats in 65536-frame blocks (--mono: the mixed-down form) and print a summary", file_read},
};

long long number_argument(std::string_view text) {
  char* end = nullptr;
  const std::string s(text);
  const long long v = std::strtoll(s.c_str(), &end, 10);
  // strtoll stops at the first character it cannot use, so "12x" leaves end on the x and is
  // refused. Empty text leaves end on the terminator and needs its own test.
  if (s.empty() || *end != '\0' || v < 0) throw std::runtime_error("not a frame count: " + s);
  return v;
}

int file_read(std::span<const char* const> args) {
  if (args.empty()) return usage_error(kCommands[0]);
  bool mono = false;
  // A negative frames means up to the end of the file; number_argument refuses negatives, so no
  // option can produce it.
  long long start = 0, frames = -1;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--mono") {
      mono = true;
    } else if ((a == "--start" || a == "--frames") && i + 1 < args.size()) {
      (a == "--start" ? start : frames) = number_argument(args[++i]);
    } else {
      // A trailing --start or --frames without its value also ends up here.
      return usage_error(kCommands[0]);
    }
  }

  // A header the kit refuses (declared sizes beyond what it reads) is reported
  // as such, never read as an empty file.
  AudioFileInfo header{};
  const OSStatus parsed = GetAudioFileInfo(CFileRef(args[0], false), &header, nullptr, 0, eGetNone);
  if (parsed != kCWNoErr) {
    throw std::runtime_error("cannot read " + std::string(args[0]) + ": " + CWStatusText(parsed) + " (status " +
                             std::to_string(parsed) + ")");
  }
  CAudioFileIO file;
  const OSStatus opened = file.Open(CFileRef(args[0], false), 0);
  if (opened != kCWNoErr) throw std::runtime_error("cannot open " + std::string(args[0]) + ": status " + std::to_string(opened));
  const AudioFileInfo& info = file.mInfo;
  const int channels = std::max(info.numChannels, 1);
  // A start past the end gives 0 instead of a negative count, so the loop is skipped and the
  // summary shows zero frames. With 70000 frames and start 100, 69900 remain, read as 65536 and
  // then 4364.
  const long long total = std::max<long long>(info.numFrames - start, 0);
  const long long wanted = frames < 0 ? total : std::min(frames, total);

  constexpr long long kBlock = 65536;
  std::vector<float> buffer(static_cast<std::size_t>(kBlock) * channels);
  OSStatus result = kCWNoErr;
  long long done = 0, delivered = 0;
  double peak = 0, sum = 0;
  nlohmann::ordered_json first = nlohmann::ordered_json::array();
  while (done < wanted) {
    const long long n = std::min(kBlock, wanted - done);
    long long got = 0;
    std::size_t samples = 0;
    if (mono) {
      got = file.CreateMonoBuffer(buffer.data(), kBlock, start + done, n);
      samples = static_cast<std::size_t>(got);
    } else {
      // count goes in as the frames wanted and comes back as the frames read.
      long count = static_cast<long>(n);
      const OSStatus status = file.Read(buffer.data(), static_cast<long>(start + done), &count);
      // Only the first error is kept; later blocks cannot overwrite it.
      if (status != kCWNoErr && result == kCWNoErr) result = status;
      got = count;
      samples = static_cast<std::size_t>(got) * static_cast<std::size_t>(channels);
    }
    for (std::size_t i = 0; i < samples; ++i) {
      peak = std::max(peak, static_cast<double>(std::fabs(buffer[i])));
      sum += static_cast<double>(buffer[i]) * buffer[i];
      // Samples are interleaved, so for a stereo file these eight values are the first four
      // frames.
      if (first.size() < 8) first.push_back(buffer[i]);
    }
    delivered += got;
    // A short block ends the loop; its frames are already in delivered and in the totals.
    if (got < n) break;
    done += n;
  }
  // The divisor counts samples, not frames: 70000 stereo frames make 140000 squares in sum.
  const double count = static_cast<double>(delivered) * (mono ? 1 : channels);

  nlohmann::ordered_json j;
  j["result"] = result;
  j["fileType"] = FourCCText(info.fileType);
  j["sampleRate"] = info.sampleRate;
  j["channels"] = mono ? 1 : info.numChannels;
  j["fileFrames"] = info.numFrames;
  j["start"] = start;
  j["frames"] = delivered;
  j["peak"] = peak;
  j["rms"] = count > 0 ? std::sqrt(sum / count) : 0.0;
  j["first"] = first;
  std::printf("%s\n", j.dump(2).c_str());
  return result == kCWNoErr ? 0 : 1;
}

}  // namespace

std::span<const Command> file_read_commands() { return kCommands; }

}  // namespace kit_probe
