// kit_probe chunk: stores, reads and removes a data chunk for any audio file
// the way the analysis framework keeps its results (inside chunk files, in the
// ".mamd" companion for the others).
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kit/file_access/chunk_data.h"
#include "kit/probe/probe.h"
#include "tb/files.h"

namespace kit_probe {
namespace {

int chunk(std::span<const char* const> args);

constexpr Command kCommands[] = {
    {"chunk", "add|read|remove FILE ID [PAYLOAD]",
     "add PAYLOAD's bytes under the four-character ID, read them (into PAYLOAD when given), or remove them", chunk},
};

// Packs the characters with the first in the highest byte: "ResU" becomes 0x52657355. The cast to
// unsigned char keeps a byte of 0x80 or more from being sign-extended over those already packed.
std::uint32_t code_of(std::string_view id) {
  if (id.size() != 4) throw std::runtime_error("a chunk id has four characters: '" + std::string(id) + "'");
  std::uint32_t code = 0;
  for (const char c : id) code = code << 8 | static_cast<unsigned char>(c);
  return code;
}

// The analysis framework's sidecar extension for each kind of stored result.
const char* sidecar_extension(std::string_view id) {
  // Any other id shares one extension, and add, read and remove all get theirs here, so an id
  // leads to the same companion each time.
  if (id == "ResU") return "mre";
  if (id == "TruS") return "mtr";
  return "ooo";
}

int chunk(std::span<const char* const> args) {
  if (args.size() < 3 || args.size() > 4) return usage_error(kCommands[0]);
  const std::string_view action = args[0];
  const CFileRef file(args[1], false);
  CChunkData record;
  // A wrong id length throws here, before the action is looked at.
  record.id = code_of(args[2]);
  const char* extension = sidecar_extension(args[2]);
  nlohmann::ordered_json j;
  OSStatus status = kCWNoErr;
  if (action == "add" && args.size() == 4) {
    std::string payload = tb::files::read_file(args[3]);
    // The record only borrows the bytes: payload must outlive the call below, and ReleaseData is
    // not called on this path.
    record.data = payload.data();
    record.size = static_cast<std::int64_t>(payload.size());
    status = CFileUtilAddData(file, record, extension, 0, nullptr);
    j["result"] = status;
    j["size"] = payload.size();
  } else if (action == "read") {
    status = CFileUtilReadData(file, record, extension, nullptr);
    j["result"] = status;
    const std::int64_t size = record.size;
    j["size"] = size;
    // PAYLOAD is written only after a successful read, so a failed one leaves an existing file
    // untouched.
    if (status == kCWNoErr && args.size() == 4) {
      tb::files::write_file_atomically(args[3], std::string(record.data ? record.data : "", static_cast<std::size_t>(size)));
    }
    // Comes after the copy into PAYLOAD because that still reads record.data; it runs on failed
    // reads too.
    record.ReleaseData();
  } else if (action == "remove" && args.size() == 3) {
    status = CFileUtilRemoveData(file, record, extension);
    j["result"] = status;
  } else {
    // Besides unknown actions, this catches an add without PAYLOAD and a remove with one.
    return usage_error(kCommands[0]);
  }
  // The result is printed for failures as well, so a caller gets the status code in the JSON along
  // with exit status 1.
  std::printf("%s\n", j.dump().c_str());
  return status == kCWNoErr ? 0 : 1;
}

}  // namespace

std::span<const Command> chunk_commands() { return kCommands; }

}  // namespace kit_probe
