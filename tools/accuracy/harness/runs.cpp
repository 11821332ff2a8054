// One road on one song, through the cache.
#include <unistd.h>

#include <atomic>

#include "tb/accuracy_harness.h"
#include "tb/files.h"

namespace tb::accuracy {
namespace {

constexpr const char* RECORD = "run.json";

// Numbers the scratch folders; together with the process id it keeps simultaneous runs, in threads
// or in other processes, from writing into one folder.
std::atomic<unsigned> fresh_folders{0};

}  // namespace

RunOutcome run_cached(const Road& road, const Setup& setup, const SongFiles& song, const fs::path& folder,
                      const std::string& key, bool rerun) {
  RunOutcome outcome;
  const fs::path record = folder / RECORD;
  if (!rerun && fs::is_regular_file(record)) {
    const Json done = Json::parse(files::read_file(record, files::MAX_DOCUMENT_BYTES), nullptr, false);
    // Text that does not parse becomes a discarded value, fails is_object and leads to a new run,
    // as does a record with another key.
    if (done.is_object() && done.value("key", "") == key && done.contains("seconds") && done["seconds"].is_number()) {
      outcome.reused = true;
      outcome.run_s = done["seconds"].get<double>();
      // A stored failure is reused like a success, so a failed run is not repeated until the key
      // changes or rerun is set.
      if (done.contains("error") && done["error"].is_string()) outcome.error = done["error"].get<std::string>();
    }
  }
  if (!outcome.reused) {
    fs::create_directories(folder.parent_path());
    const fs::path fresh = folder.parent_path() / (folder.filename().string() + ".run-" + std::to_string(::getpid()) +
                                                   "-" + std::to_string(fresh_folders++));
    // An earlier process with the same id may have left a folder of this name.
    fs::remove_all(fresh);
    fs::create_directory(fresh);
    // Any failure of one road on one song is that song's result; the other runs go on.
    try {
      outcome.run_s = road.run(setup, song, fresh);
    } catch (const std::exception& e) {
      outcome.error = e.what();
    }
    Json done = {{"key", key}, {"road", road.name}, {"song", song.id}, {"seconds", outcome.run_s}};
    done["error"] = outcome.error ? Json(*outcome.error) : Json(nullptr);
    files::write_file_atomically(fresh / RECORD, done.dump(1));
    // A rename cannot replace a folder that has contents, so the old result goes first. The record
    // is already inside the new folder when it takes its final name.
    fs::remove_all(folder);
    fs::rename(fresh, folder);
  }
  try {
    outcome.estimate = road.read(folder);
  } catch (const std::exception& e) {
    if (!outcome.error) outcome.error = std::string("its answer does not read: ") + e.what();
  }
  return outcome;
}

}  // namespace tb::accuracy
