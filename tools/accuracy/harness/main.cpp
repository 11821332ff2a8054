// tb_accuracy: the analysis roads and their peers on the songs of a labelled corpus
// split, scored against the labels, one table on standard output.
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "tb/accuracy_harness.h"
#include "tb/files.h"
#include "tb/model_store.h"
#include "tb/runtime_backend.h"
#include "tb/text.h"

namespace {

namespace fs = std::filesystem;
using namespace tb::accuracy;

// Printed on standard error after the message of a UsageError.
constexpr const char* USAGE =
    "usage: tb_accuracy [--songs N] [--split NAME] [--corpus DIR] [--json FILE] [--timing] [-j N]\n"
    "                   [--roads portable,kit,separator,aubio,essentia] [--cache DIR]\n"
    "                   [--build DIR] [--kit DIR] [--app DIR] [--peers DIR]\n"
    "                   [--separator DIR]\n";

// A type of its own lets main tell a mistake on the command line (usage text, status 2) from any
// other failure (status 1).
class UsageError : public tb::ValueError {
 public:
  using ValueError::ValueError;
};

// What the command line asked for. An empty path means not given: parse fills in most of them, but
// `separator` stays empty to select the application's own model folder. `songs` unset means the
// whole split.
struct Options {
  std::optional<std::size_t> songs;
  std::string split = "test";
  fs::path corpus, cache, build, kit, app, separator, peers = TB_ACCURACY_PEERS;
  std::optional<fs::path> json;
  bool timing = false;
  unsigned jobs = 3;
  std::string roads = "portable,kit,separator,aubio,essentia";
};

// ~/.cache/tabulette, where the corpus generator puts the corpus by default.
fs::path home_cache() {
  // An empty HOME is treated like a missing one, since it would give a path relative to the
  // current folder. Callers ask for this folder only when a path was not named otherwise.
  const char* home = std::getenv("HOME");
  if (!home || !*home) throw tb::RuntimeError("HOME is not set: name the corpus with --corpus and the cache with --cache");
  return fs::path(home) / ".cache/tabulette";
}

// Reads an option's number from 1 to 100000. stoul stops at the first character that does not fit,
// so "12x" gives used = 2 against a size of 3 and is refused. An empty value passes the length
// test with used = 0 and is caught by n < 1. The upper limit keeps the later cast to unsigned
// lossless.
std::size_t count(const std::string& name, const std::string& value) {
  std::size_t used = 0;
  unsigned long n = 0;
  try {
    n = std::stoul(value, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != value.size() || n < 1 || n > 100000) throw UsageError(name + " wants a whole number from 1, got " + value);
  return n;
}

// Defaults are filled in after the loop, so the order of the options does not matter, and --timing
// sets one job even when -j comes after it.
Options parse(int argc, char** argv) {
  Options o;
  // Takes the option's value and moves the loop's own index past it, so the value is not read as
  // an option next.
  const auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) throw UsageError(std::string(argv[i]) + " wants a value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--songs") o.songs = count(a, value(i));
    else if (a == "--split") o.split = value(i);
    else if (a == "--corpus") o.corpus = value(i);
    else if (a == "--json") o.json = value(i);
    else if (a == "--timing") o.timing = true;
    else if (a == "-j" || a == "--jobs") o.jobs = static_cast<unsigned>(count(a, value(i)));
    else if (a.rfind("-j", 0) == 0 && a.size() > 2) o.jobs = static_cast<unsigned>(count("-j", a.substr(2)));
    else if (a == "--roads") o.roads = value(i);
    else if (a == "--cache") o.cache = value(i);
    else if (a == "--build") o.build = value(i);
    else if (a == "--kit") o.kit = value(i);
    else if (a == "--app") o.app = value(i);
    else if (a == "--peers") o.peers = value(i);
    else if (a == "--separator") o.separator = value(i);
    else throw UsageError("unknown option " + a);
  }
  // The option wins over TB_CORPUS_DIR, and that over the folder under HOME. An empty variable
  // counts as unset.
  if (o.corpus.empty()) {
    const char* env = std::getenv("TB_CORPUS_DIR");
    o.corpus = env && *env ? fs::path(env) : home_cache() / "corpus";
  }
  if (o.cache.empty()) o.cache = home_cache() / "accuracy";
  // The programs sit in <build>/bin beside this one.
  if (o.build.empty()) o.build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  // These two build on o.build, so they must come after its default is set.
  if (o.kit.empty()) o.kit = o.build / "testkit";
  if (o.app.empty()) o.app = o.build / "portable-app";
  // Measured times need the machine to themselves.
  if (o.timing) o.jobs = 1;
  return o;
}

// fn(0) .. fn(count - 1) on `jobs` threads, in order of index as threads come free.
// The first exception ends the remaining work and is thrown here once all have stopped.
void parallel_for(std::size_t count, unsigned jobs, const std::function<void(std::size_t)>& fn) {
  // Shared by the workers: each fetch-and-add hands out an index once, so no item runs twice.
  std::atomic<std::size_t> next{0};
  std::mutex failure_lock;
  std::exception_ptr failure;
  const auto worker = [&] {
    for (std::size_t i; (i = next++) < count;) {
      try {
        fn(i);
      } catch (...) {
        // An exception that left a thread's function would end the program, so it is kept here.
        // Several workers can fail at once; the lock lets only the first be stored.
        const std::lock_guard lock(failure_lock);
        if (!failure) failure = std::current_exception();
        // Makes the next fetch of every worker fail the loop test. Items already started run to
        // their end.
        next = count;
      }
    }
  };
  std::vector<std::thread> pool;
  // At least one thread, or with jobs = 0 nothing would run.
  for (unsigned j = 0; j < std::max(1u, jobs); ++j) pool.emplace_back(worker);
  // After the joins no worker is left, so `failure` can be read without the lock.
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  // The format gives 20 characters, which fit the buffer with the terminating null.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Checks the cheap things first: road names, split and song count fail before any hashing or
// running starts. Songs that fail are reported in the table and the JSON but do not change the
// exit status.
int run(const Options& o) {
  const std::vector<const Road*> chosen = select_roads(o.roads);
  const fs::path split = o.corpus / o.split;
  if (!fs::is_regular_file(split / "index.json"))
    throw tb::RuntimeError("no corpus split at " + split.string() +
                           " (index.json is written last): make it with tools/corpus, see tools/corpus/README.md");
  std::vector<SongEntry> index = read_index(tb::files::read_file(split / "index.json", tb::files::MAX_DOCUMENT_BYTES));
  if (o.songs) {
    if (index.size() < *o.songs)
      throw tb::RuntimeError("the " + o.split + " split of " + o.corpus.string() + " holds " +
                             std::to_string(index.size()) + " songs, fewer than the " + std::to_string(*o.songs) +
                             " asked for");
    // The index is sorted by id, so the same N always selects the same songs and their cached runs
    // are reused.
    index.resize(*o.songs);
  }

  // The separator folder is made absolute only when given, because an empty path has its own
  // meaning in Setup and must stay empty.
  const Setup setup{.bin = o.build / "bin", .kit = o.kit, .app = o.app, .peers = o.peers,
                    .separator = o.separator.empty() ? fs::path{} : fs::absolute(o.separator)};
  std::map<std::string, std::string> fingerprints;
  for (const Road* road : chosen) {
    std::cerr << "fingerprint of " << road->name << "..." << std::endl;
    // Worked out once per road, as it is the same for every song; hashing turns a text of any
    // length into a short key part.
    fingerprints[road->name] = tb::runtime_backend::sha256_hex(road->fingerprint(setup));
  }

  // Each song's truth and the digest of its audio, then every (song, road) run.
  struct Song {
    SongFiles files;
    Truth truth;
    std::string digest;
  };
  // Sized before the threads start: each one fills only its own element, so no lock is needed and
  // nothing is moved under another thread.
  std::vector<Song> songs(index.size());
  parallel_for(index.size(), o.jobs, [&](std::size_t i) {
    Song& song = songs[i];
    const fs::path folder = split / index[i].id;
    song.truth = read_labels(tb::files::read_file(folder / "labels.json", tb::files::MAX_DOCUMENT_BYTES));
    song.files = {index[i].id, folder / "mix.flac", folder / "stems"};
    song.digest = tb::runtime_backend::sha256_hex(tb::model_store::read_bytes(song.files.mix).view());
  });

  std::vector<std::vector<SongScore>> scores(chosen.size(), std::vector<SongScore>(index.size()));
  std::mutex progress;
  std::size_t finished = 0;
  const std::size_t runs = index.size() * chosen.size();
  parallel_for(runs, o.jobs, [&](std::size_t t) {
    // Every road of a song comes before the next song. With 3 roads, t = 7 is song 2, road 1.
    const std::size_t s = t / chosen.size(), r = t % chosen.size();
    const Road& road = *chosen[r];
    const Song& song = songs[s];
    // The key joins the road's fingerprint with the digest of the mix, so a change in either makes
    // a new run. --timing forces the run, since a cached time was measured under other conditions.
    const RunOutcome outcome =
        run_cached(road, setup, song.files, o.cache / o.split / song.files.id / road.name,
                   tb::runtime_backend::sha256_hex(fingerprints.at(road.name) + "\n" + song.digest), o.timing);
    // Failed runs are scored too: whatever they left is judged, and missing answers count as
    // wrong.
    SongScore score = score_song(song.truth, outcome.estimate, road.outputs);
    score.run_s = outcome.run_s;
    score.failed = outcome.error.has_value();
    score.error = outcome.error.value_or("");
    scores[r][s] = std::move(score);
    // Taken only after the run and the scoring, so it holds up just the progress line. It guards
    // the counter and keeps lines from mixing.
    const std::lock_guard lock(progress);
    std::cerr << "[" << ++finished << "/" << runs << "] " << song.files.id << " " << road.name << " "
              << tb::format_fixed(outcome.run_s, 2) << " s" << (outcome.reused ? " (cached)" : "")
              << (outcome.error ? " FAILED: " + *outcome.error : "") << std::endl;
  });

  std::vector<RowSummary> rows;
  std::map<std::string, std::vector<SongScore>> per_song;
  for (std::size_t r = 0; r < chosen.size(); ++r) {
    rows.push_back(summarise(*chosen[r], scores[r]));
    per_song[chosen[r]->name] = scores[r];
  }
  // The result goes to standard output and the progress to standard error, so the table can be
  // redirected alone.
  std::cout << o.split << " split of " << o.corpus.string() << ": " << index.size() << " songs\n"
            << table_text(rows);
  for (const RowSummary& row : rows)
    if (row.failed)
      std::cout << row.title << ": " << row.failed << " of " << row.songs << " songs failed (their errors: --json)\n";

  if (o.json) {
    Json doc = table_json(rows, per_song);
    doc["date"] = utc_now();
    doc["corpus"] = o.corpus.string();
    doc["split"] = o.split;
    doc["song_ids"] = Json::array();
    // The songs really used, which --songs may have cut short.
    for (const SongEntry& s : index) doc["song_ids"].push_back(s.id);
    doc["fingerprints"] = fingerprints;
    // The manifest is optional: without the file the member is simply absent.
    if (fs::is_regular_file(o.corpus / "manifest.json"))
      doc["manifest"] = Json::parse(tb::files::read_file(o.corpus / "manifest.json", tb::files::MAX_DOCUMENT_BYTES),
                                    nullptr, false);
    tb::files::write_file_atomically(*o.json, doc.dump(1) + "\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Parsing happens inside the try as well, so its usage errors reach the handler below, which
    // must stand before the general one to be chosen.
    return run(parse(argc, argv));
  } catch (const UsageError& e) {
    std::cerr << "tb_accuracy: " << e.what() << "\n" << USAGE;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "tb_accuracy: " << e.what() << "\n";
    return 1;
  }
}
