// kit_probe loop: the loop-file metadata chunks of AIFF and CAF files, listed,
// copied from one file to another, stripped, and a loop converted to AAC in CAF.
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kit/file_access/fourcc.h"
#include "kit/file_services/loop-chunks/loop_chunks.h"
#include "kit/probe/probe.h"

namespace kit_probe {
namespace {

namespace lc = kit::loop_chunks;

// Lists, copies and strips the metadata chunks of loop files and converts a loop, one action per
// call. The chunk actions work on the list from EmptyVorelLoopChunks, which has one entry per
// kind: a manager fills it from a file, writes it to another, or takes it as the kinds to remove.
// dump turns each entry into JSON through describe, which uses json_of for dictionaries. Files
// that cannot be opened throw, and unknown actions give a usage error.
int loop(std::span<const char* const> args);

constexpr Command kCommands[] = {
    {"loop", "dump FILE | copy SOURCE DEST | strip FILE | convert SOURCE FOLDER",
     "list a loop file's chunks, copy them into another loop file, remove them, or convert a loop to AAC in CAF", loop},
};

// Names of the kinds in the order of EmptyVorelLoopChunks.
constexpr const char* kKinds[] = {"file info",  "tags",     "transients", "channel strip 0", "channel strip 1",
                                  "channel strip 2", "patch", "generative instrument", "event sequence", "additional",
                                  "step sequencer", "midi file", "silence", "generic model"};

kit::UrlRef file_url(const char* path, bool folder = false) { return kit::Url::from_path(path, folder); }

// Never returns null, so callers can chain on the result. The file is opened for writing too, so
// even dump needs write permission.
std::unique_ptr<lc::VorelLoopChunksManager> open(const char* path) {
  auto m = lc::VorelLoopChunksManager::initWithFileURL(file_url(path));
  if (!m) throw std::runtime_error(std::string("cannot open ") + path + " for reading and writing");
  return m;
}

// Calls itself for dictionary entries, so nesting is kept. Kinds without a case become JSON null.
nlohmann::ordered_json json_of(const kit::Value& v) {
  switch (v.kind()) {
    case kit::Kind::boolean: return *v.as_bool();
    case kit::Kind::integer: return *v.as_int();
    case kit::Kind::real: return *v.as_double();
    case kit::Kind::string: return *v.as_string();
    // Only the size is shown, as an object such as {"bytes": 12}, which keeps binary content out
    // of the output.
    case kit::Kind::data: return {{"bytes", v.as_data()->bytes.size()}};
    case kit::Kind::set: {
      std::vector<std::string> members;
      // Members that are not strings show as "?", so the count stays right.
      for (const kit::Value& m : *v.as_set()) members.push_back(m.as_string() ? *m.as_string() : "?");
      // Sets have no order of their own; sorting makes the output repeatable.
      std::sort(members.begin(), members.end());
      return members;
    }
    case kit::Kind::dict: {
      nlohmann::ordered_json j = nlohmann::ordered_json::object();
      for (const auto& [key, item] : *v.as_dict()) j[key] = json_of(item);
      return j;
    }
    default: return nullptr;
  }
}

nlohmann::ordered_json describe(const lc::VorelLoopChunkData& data) {
  nlohmann::ordered_json j;
  j["empty"] = data.isEmpty();
  // Returns before the casts, because the branches below dereference dictionaries that an empty
  // chunk need not have.
  if (data.isEmpty()) return j;
  // The concrete type decides which details are added; data matching no branch is reported just as
  // not empty.
  if (const auto* t = dynamic_cast<const lc::VorelLoopTransientChunkData*>(&data)) {
    j["version"] = t->version.value_or(0);
    auto& list = j["transients"] = nlohmann::ordered_json::array();
    // A missing type or frame is shown as 0 and cannot be told apart from a real 0.
    for (const auto& e : t->transients) list.push_back({{"type", e.transientType.value_or(0)}, {"frame", e.frame.value_or(0)}});
  } else if (const auto* tags = dynamic_cast<const lc::VorelLoopCombinedTagsChunkData*>(&data)) {
    j["tags"] = json_of(kit::Value(*tags->dataDictionary));
  } else if (const auto* info = dynamic_cast<const lc::VorelLoopFileInfoChunkData*>(&data)) {
    j["info"] = json_of(kit::Value(*info->dataDictionary));
  } else if (const auto* g = dynamic_cast<const lc::VorelLoopGenericChunkData*>(&data)) {
    j["bytes"] = lc::bytes_of(g->chunkData()).size();
  }
  return j;
}

int loop(std::span<const char* const> args) {
  if (args.empty()) return usage_error(kCommands[0]);
  const std::string_view action = args[0];
  if (action == "dump" && args.size() == 2) {
    const auto m = open(args[1]);
    auto chunks = lc::VorelLoopChunks::EmptyVorelLoopChunks();
    m->readChunks(chunks);
    nlohmann::ordered_json j;
    j["file"] = args[1];
    j["type"] = FourCCText(m->audioFileTypeID());
    // ordered_json keeps its members in a vector, so adding a key to j after this could leave the
    // reference dangling. That is why file and type are set first.
    auto& list = j["chunks"] = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      // kKinds is indexed by position, so it needs a name for every entry, in the same order as
      // the chunk list.
      nlohmann::ordered_json c{{"kind", kKinds[i]}};
      // Merges the description's keys into this object, so "kind" comes first and the details sit
      // beside it.
      c.update(describe(*chunks[i]->chunkData()));
      list.push_back(std::move(c));
    }
    std::printf("%s\n", j.dump(2).c_str());
    return 0;
  }
  if (action == "copy" && args.size() == 3) {
    auto chunks = lc::VorelLoopChunks::EmptyVorelLoopChunks();
    // The temporary manager is gone at the end of this statement, so the source is released before
    // the destination is opened.
    open(args[1])->readChunks(chunks);
    open(args[2])->writeChunks(chunks);
    // Counts the kinds that held data in the source, such as 2 for a file with only tags and
    // transients.
    const auto copied = std::count_if(chunks.begin(), chunks.end(), [](const auto& c) { return !c->chunkData()->isEmpty(); });
    std::printf("{\"copied\": %ld}\n", static_cast<long>(copied));
    return 0;
  }
  if (action == "strip" && args.size() == 2) {
    // The empty entries serve only to name the kinds to remove; nothing is read first.
    open(args[1])->removeChunks(lc::VorelLoopChunks::EmptyVorelLoopChunks());
    return 0;
  }
  if (action == "convert" && args.size() == 3) {
    const auto c = lc::VorelLoopCafConverter::initWithFileURL(file_url(args[1]));
    if (!c) throw std::runtime_error(std::string("no such file: ") + args[1]);
    const bool ok = c->convertToLocation(file_url(args[2], true));
    std::printf("{\"converted\": %s}\n", ok ? "true" : "false");
    // A failed conversion still prints its JSON line, and the exit status repeats the result for
    // scripts.
    return ok ? 0 : 1;
  }
  return usage_error(kCommands[0]);
}

}  // namespace

std::span<const Command> loop_commands() { return kCommands; }

}  // namespace kit_probe
