/*
 * Tests the stems worker from two sides. The first test calls run() in-process with a fake
 * separator and captured streams, and walks a table of folder layouts to check the events, the
 * exit status and which stems folder is reported. The other two start the built program through
 * run_program and look at its output, its exit status and what it leaves at the cache path. All of
 * them work in temporary folders with tiny WAV files, so neither a model nor real audio is needed.
 */
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <fstream>
#include <sstream>

#include "tb/error.h"
#include "tb/files.h"
#include "tb/process.h"
#include "tb/stems_worker.h"
#include "wavs_and_programs.h"

namespace tb::stems_worker {
namespace {

// A short stereo 16-bit file whose loudest sample is `level`.
void write_wav(const fs::path& path, float level) {
  // Six interleaved samples in two channels make three frames, so at 8000 Hz the file lasts 3/8000
  // s. The loudest samples of the frames are level, level/2 and level/4.
  desktop_testing::write_wav(path, {0.0f, level, -level / 2, 0.0f, 0.25f * level, 0.0f}, 2, 8000, SF_FORMAT_PCM_16);
}

// The cases below call this on folders that were just removed, so it relies on the WAV writer to
// make them.
void all_stems(const fs::path& folder) {
  for (const char* name : STEM_NAMES) write_wav(folder / (std::string(name) + ".wav"), 0.5f);
}

using desktop_testing::split;

TEST(StemsWorker, FolderChoiceEventsAndStatuses) {
  const files::TemporaryFolder dir(fs::temp_directory_path(), "stems-worker-");
  // Nothing here creates root: only the model path built from it is compared.
  const fs::path root = dir.path() / "app", out = dir.path() / "stems", song = dir.path() / "song.wav";
  const fs::path nested = out / "demucs/htdemucs";
  struct Case {
    const char* name;
    // Runs after the --out folder has been removed, so each case describes its whole starting
    // layout.
    std::function<void()> arrange;
    bool separate;
    bool separation_fails;
    int status;
    std::vector<std::string> types;  // event types in order
    // Left empty for failing cases, where it is not read.
    fs::path stems;                  // folder of the stems reported
    std::string error;
  } cases[] = {
      {"nothing to find", [] {}, false, false, 1, {"error"}, {}, STEMS_MISSING},
      {"stems in --out", [&] { all_stems(out); }, false, false, 0, {"stems-ready"}, out, ""},
      {"stems under demucs/htdemucs", [&] { all_stems(nested); }, false, false, 0, {"stems-ready"}, nested, ""},
      {"separated", [] {}, true, false, 0, {"stems-progress", "stems-ready"}, nested, ""},
      {"a set in --out wins over the separated one", [&] { all_stems(out); }, true, false, 0,
       {"stems-progress", "stems-ready"}, out, ""},
      {"three of four in --out", [&] { all_stems(out); fs::remove(out / "other.wav"); all_stems(nested); }, false, false,
       0, {"stems-ready"}, nested, ""},
      {"a stem name that is a folder", [&] { all_stems(out); fs::remove(out / "bass.wav"); fs::create_directory(out / "bass.wav");
         // The name bass.wav exists but is no regular file, so the whole set in --out is passed
         // over and the nested one is taken.
         all_stems(nested); }, false, false, 0, {"stems-ready"}, nested, ""},
      {"the separation fails", [] {}, true, true, 1, {"stems-progress", "error"}, {}, "Stem separation model htdemucs is unavailable"},
      {"--out cannot be made", [&] { std::ofstream(dir.path() / "stems") << "a file"; }, true, false, 1, {"error"}, {},
       "[Errno 17] File exists: '" + out.string() + "'"},
      {"a stem that cannot be decoded", [&] { all_stems(out); std::ofstream(out / "drums.wav") << "noise"; }, false, false,
       1, {"error"}, {}, sound_utils::UNDECODABLE_MESSAGE},
  };
  write_wav(song, 1.0f);
  for (const auto& c : cases) {
    // Also deletes the plain file that the "--out cannot be made" case puts at this path.
    fs::remove_all(out);
    c.arrange();
    std::vector<std::string> separations;
    StemsHost host;
    host.separate_stems = [&](const std::string& audio, const fs::path& to, const fs::path& models) {
      // Recorded before the possible throw, so a failed separation still counts as one call.
      separations.push_back(audio + " " + to.string() + " " + models.string());
      if (c.separation_fails) throw RuntimeError("Stem separation model htdemucs is unavailable");
      // Fills the second folder that is searched, which is why a full set already in --out wins
      // over freshly separated stems.
      all_stems(to / "demucs/htdemucs");
    };
    // Set by hand instead of taken from the machine. The drums.wav holding "noise" cannot be
    // opened by libsndfile and reaches read_audio with this platform.
    host.waveform.platform = sound_utils::Platform{"linux", {}};
    std::ostringstream events, err;
    host.out = &events;
    host.err = &err;
    std::vector<std::string> args{"--root", root.string(), "--audio", song.string(), "--out", out.string()};
    if (c.separate) args.push_back("--separate");
    EXPECT_EQ(run(args, host), c.status) << c.name;
    std::vector<std::string> types;
    Json last;
    for (const auto& line : split(events.str())) {
      // The prefix is 11 characters long, which is what substr(11) strips. An assertion stops the
      // test here before a line without it is parsed.
      ASSERT_EQ(line.rfind("TB_DESKTOP:", 0), 0u) << line;
      last = parse_json(line.substr(11));
      types.push_back(last["type"]);
    }
    EXPECT_EQ(types, c.types) << c.name;
    // Read from the events, not from c.separate: when --out cannot be made, the error comes before
    // any progress event and the separator must not have been called.
    const bool started = !types.empty() && types[0] == "stems-progress";
    EXPECT_EQ(separations.size(), started ? 1u : 0u) << c.name;
    if (started) {
      EXPECT_EQ(separations[0], song.string() + " " + out.string() + " " + (root / "engine/models/demucs").string());
    }
    if (c.status == 0) {
      std::vector<std::string> files;
      for (const Json& track : last["tracks"]) files.push_back(track["id"].get<std::string>() + " " + track["file"].get<std::string>());
      EXPECT_EQ(files, (std::vector<std::string>{"vocals " + (c.stems / "vocals.wav").string(),
                                                 "drums " + (c.stems / "drums.wav").string(),
                                                 "bass " + (c.stems / "bass.wav").string(),
                                                 "other " + (c.stems / "other.wav").string(), "song " + song.string()}))
          << c.name;
      // Three frames still give 32000 levels: 3 / 32000 is 0, raised to one frame a bin, so bins 0
      // to 2 hold the frames and the rest stay 0.
      EXPECT_EQ(last["tracks"][0]["peaks"].size(), static_cast<std::size_t>(DEFAULT_BINS));
      EXPECT_EQ(err.str(), "");
    } else {
      // The same message must reach the shell as an event and standard error as a line.
      EXPECT_EQ(last["message"], c.error) << c.name;
      EXPECT_EQ(err.str(), c.error + "\n") << c.name;
    }
    // Without --separate a failed search must not leave an empty --out folder behind.
    if (std::string(c.name) == "nothing to find") {
      EXPECT_FALSE(fs::exists(out));
    }
  }
  // The table compares only event types, so one more separation run captures the full text of the
  // first line.
  const auto progress = [&] {
    std::ostringstream events;
    StemsHost host;
    host.separate_stems = [](const std::string&, const fs::path& to, const fs::path&) { all_stems(to / "demucs/htdemucs"); };
    host.out = &events;
    fs::remove_all(out);
    run(std::vector<std::string>{"--root", root.string(), "--audio", song.string(), "--out", out.string(), "--separate"},
        host);
    return split(events.str()).at(0);
  }();
  EXPECT_EQ(progress,
            R"(TB_DESKTOP:{"type": "stems-progress", "message": "Separating voice, drums, bass and other instruments", )"
            R"("progress": 0.08})");
}

// The program as the shell starts it: stems in place, the cache written, one line.
TEST(StemsWorker, ProgramAnswersWithOneLine) {
  const files::TemporaryFolder dir(fs::temp_directory_path(), "stems-program-");
  all_stems(dir.path() / "stems");
  write_wav(dir.path() / "song.wav", 0.5f);
  const auto program = [](const std::vector<std::string>& args) {
    return desktop_testing::run_program(TB_STEMS_WORKER, args);
  };
  const fs::path cache = dir.path() / "stems/peaks.json";
  // The cache lies in the stems folder, next to the files whose path, size and modification time
  // it records.
  const std::vector<std::string> args{"--root", dir.path().string(), "--audio", (dir.path() / "song.wav").string(),
                                      "--out", (dir.path() / "stems").string(), "--cache", cache.string()};
  for (int round = 0; round < 2; ++round) {  // computed, then from the cache
    const auto result = program(args);
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
    const auto lines = split(result.stdout_text);
    ASSERT_EQ(lines.size(), 1u);
    const Json ready = parse_json(lines[0].substr(11));
    EXPECT_EQ(ready["type"], "stems-ready");
    EXPECT_EQ(ready["tracks"].size(), 5u);
    // Compared exactly: the duration must survive the JSON text of the event in both rounds and
    // that of the cache in the second.
    EXPECT_EQ(ready["tracks"][4]["duration"], 3.0 / 8000.0);
    EXPECT_TRUE(fs::is_regular_file(cache));
  }
  const auto refused = program({"--root", "r", "--out", "o"});
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_EQ(refused.stdout_text, "");
  EXPECT_NE(refused.stderr_text.find("tb_stems_worker: error: the following arguments are required: --audio"),
            std::string::npos);
}

// What stands at the cache's path and is no cache: a pipe or a socket is neither
// waited on nor replaced; a file far larger than any cache is not read, and the
// new cache replaces it. A pipe given as the song is refused, never waited on.
TEST(StemsWorker, CachePathsAndSongsThatAreNoFiles) {
  const files::TemporaryFolder dir(fs::temp_directory_path(), "stems-program-");
  all_stems(dir.path() / "stems");
  write_wav(dir.path() / "song.wav", 0.5f);
  const fs::path pipe = dir.path() / "pipe", socket_path = dir.path() / "socket", huge = dir.path() / "huge.json";
  // Opening a pipe for reading blocks until a writer comes, and none does here, so a worker that
  // simply opened it would hang.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  // Binding is what creates the socket file; nothing needs to listen on it.
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  std::ofstream(huge) << "{";
  // One tebibyte by size, though almost nothing on disk. For five tracks of 32000 bins the
  // reader's limit is 4096 + 5 * (4096 + 32 * 32000) = 5144576 bytes, so this file is far over it.
  ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 40), 0);  // sparse: an endless cache

  const auto program = [&](const fs::path& audio, const fs::path& cache) {
    return desktop_testing::run_program(TB_STEMS_WORKER, {"--root", dir.path().string(), "--audio", audio.string(), "--out",
                                                          (dir.path() / "stems").string(), "--cache", cache.string()});
  };
  // All three count as no cache: the rows are computed and the worker answers normally, whether or
  // not it can store them.
  for (const fs::path& cache : {pipe, socket_path, huge}) {
    const auto result = program(dir.path() / "song.wav", cache);
    EXPECT_EQ(result.exit_status, 0) << cache << ": " << result.stderr_text;
    const auto lines = split(result.stdout_text);
    ASSERT_EQ(lines.size(), 1u) << cache;
    EXPECT_EQ(parse_json(lines[0].substr(11))["type"], "stems-ready") << cache;
  }
  EXPECT_TRUE(fs::is_fifo(pipe));
  EXPECT_TRUE(fs::is_socket(socket_path));
  // Nearly all levels are zero and take four characters with the comma, so five rows of 32000 come
  // to about 640000 bytes, under the 1048576 allowed here.
  EXPECT_LT(fs::file_size(huge), 1u << 20) << "the new cache replaced the huge file";
  EXPECT_EQ(parse_json(files::read_file(huge))["version"], 1);
  ::close(listener);

  // The refusal is a file error, not a libsndfile one, so peaks() does not fall back to
  // read_audio, and the worker ends with an error event.
  const auto refused = program(pipe, dir.path() / "peaks.json");
  EXPECT_EQ(refused.exit_status, 1);
  const auto lines = split(refused.stdout_text);
  ASSERT_EQ(lines.size(), 1u);
  const Json error = parse_json(lines[0].substr(11));
  EXPECT_EQ(error["type"], "error");
  EXPECT_EQ(error["message"], "[Errno 22] not a regular file: '" + fs::absolute(pipe).string() + "'");
}

}  // namespace
}  // namespace tb::stems_worker
