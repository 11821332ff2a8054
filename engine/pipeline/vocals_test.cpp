#include <gtest/gtest.h>

#include <chrono>

#include "detail/step_helpers.h"
#include "render_standins.h"
#include "tb/pipeline.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tb::pipeline;

namespace {

using test_files::read;
using test_files::RenderStandIns;
using test_files::write;

// SetUp builds the layout in a new folder and TearDown deletes it whole, so no lyrics, log or
// model folder passes from one test to the next.
class Vocals : public ::testing::Test {
 protected:
  void SetUp() override {
    standins_.emplace(test_files::temporary_folder("tb-vocals-test-"));
    vocals_ = standins_->work() / "outputs" / "song" / "demucs" / "htdemucs" / "vocals.wav";
    write(vocals_, "vocals");
    lyrics_ = standins_->work() / "outputs" / "song" / "lyrics.json";
    // Stem and component older than anything made from them.
    for (const fs::path& p : {vocals_, transcriber()}) fs::last_write_time(p, fs::last_write_time(p) - 100s);
  }
  void TearDown() override { fs::remove_all(standins_->root()); }

  fs::path transcriber() const { return standins_->app() / TRANSCRIBER_COMPONENT; }

  Context context() const { return standins_->context(); }

  // Runs one transcription and returns the reported fractions in order; an empty result means that
  // nothing was reported. The step number and the returned path are checked on the way.
  std::vector<double> transcribe(const Context& ctx) {
    std::vector<double> fractions;
    EXPECT_EQ(transcribe_vocals(ctx, vocals_, lyrics_,
                                [&](const std::string&, double fraction, std::int64_t step) {
                                  EXPECT_EQ(step, 3);
                                  fractions.push_back(fraction);
                                }),
              lyrics_);
    return fractions;
  }

  // Optional because the constructor needs the temporary folder, which exists only once SetUp has
  // run.
  std::optional<RenderStandIns> standins_;
  fs::path vocals_, lyrics_;
};

TEST_F(Vocals, ChoosesTheModelBySettingRouteAndLocalFolders) {
  struct Case {
    const char* name;
    // No value leaves the variable unset, while "" sets it to an empty string; both must lead to
    // the same choice.
    std::optional<std::string> setting;
    bool portable;
    std::vector<const char*> folders;  // under the models folder
    std::string model;                 // "~" + folder: that folder's path
  };
  const std::vector<Case> cases = {
      {"setting beats a local folder", "tiny", true, {"whisper-ct2"}, "tiny"},
      {"portable local folder", std::nullopt, true, {"whisper-ct2", "whisper"}, "~whisper-ct2"},
      {"portable, empty setting, nothing local", "", true, {"whisper"}, "large-v3"},
      {"native local folder", std::nullopt, false, {"whisper-ct2", "whisper"}, "~whisper"},
      {"native, nothing local", std::nullopt, false, {"whisper-ct2"}, "mlx-community/whisper-large-v3-mlx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Folders of the previous case would otherwise still be there and decide the model.
    fs::remove_all(standins_->models());
    for (const char* folder : c.folders) fs::create_directories(standins_->models() / folder);
    Context ctx = context();
    ctx.portable = c.portable;
    if (c.setting) ctx.env["TABULETTE_WHISPER_MODEL"] = *c.setting;
    // "~whisper" expects the full path of that folder under models; other names are compared as
    // they stand.
    const std::string expected =
        c.model.starts_with("~") ? (standins_->models() / c.model.substr(1)).string() : c.model;
    EXPECT_EQ(whisper_model(ctx), expected);
  }
}

// A true result also covers the cases where no lookup is possible, such as an environment that
// names no cache or an id that is not a repository name. False is expected only when a cache could
// be searched and held no usable snapshot.
TEST_F(Vocals, CachedModelsAreFoundOnDiskOrInTheHubCache) {
  const fs::path hub = standins_->root() / "hub";
  write(hub / "models--owner--cached" / "refs" / "main", "abc123");
  write(hub / "models--owner--cached" / "snapshots" / "abc123" / "config.json", "{}");
  // The ref says abc123 but only def456 is on disk, so having some snapshot must not be enough.
  write(hub / "models--owner--moved" / "refs" / "main", "abc123");
  write(hub / "models--owner--moved" / "snapshots" / "def456" / "config.json", "{}");
  // Without a refs/main file the revision stays "main", which is then looked up as a snapshot
  // folder of that name.
  write(hub / "models--plain" / "snapshots" / "main" / "config.json", "{}");
  write(hub / "models--owner--noconfig" / "snapshots" / "main" / "model.bin", "");
  write(standins_->root() / "home" / ".cache" / "huggingface" / "hub" / "models--homed" / "snapshots" / "main" /
            "config.json",
        "{}");

  struct Case {
    const char* name;
    tb::process::Environment env;
    std::string model;
    bool cached;
  };
  const tb::process::Environment with_hub = {{"HF_HUB_CACHE", hub.string()}};
  const std::vector<Case> cases = {
      {"revision of refs/main in the snapshots", with_hub, "owner/cached", true},
      {"refs/main names a snapshot that is not there", with_hub, "owner/moved", false},
      {"no refs: the main snapshot", with_hub, "plain", true},
      {"snapshot without config.json", with_hub, "owner/noconfig", false},
      {"never fetched", with_hub, "owner/missing", false},
      {"HF_HOME holds hub/", {{"HF_HOME", standins_->root().string()}}, "owner/cached", true},
      {"the home folder's cache", {{"HOME", (standins_->root() / "home").string()}}, "homed", true},
      {"an existing folder needs no cache", {}, standins_->root().string(), true},
      {"no cache can be named", {}, "owner/cached", true},
      {"not a repository name", with_hub, "../hub/models--plain", true},
      {"a doubled dash", with_hub, "owner--cached", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = context();
    ctx.env = c.env;
    EXPECT_EQ(whisper_cached(ctx, c.model), c.cached);
  }
}

TEST_F(Vocals, TranscribesOnceAndReusesFreshLyrics) {
  const Context ctx = context();
  // 0.64 announces the model download and 0.66 the transcription itself.
  EXPECT_EQ(transcribe(ctx), (std::vector<double>{0.64, 0.66})) << "large-v3 is not cached";
  EXPECT_EQ(standins_->runs(), std::vector<std::string>{"transcriber large-v3"});
  EXPECT_NE(read(lyrics_).find("\"w\": \"luz\""), std::string::npos);

  EXPECT_EQ(transcribe(ctx), std::vector<double>{}) << "fresh: no report";
  EXPECT_EQ(transcribe_vocals(ctx, vocals_, lyrics_), lyrics_) << "without a callback";
  EXPECT_EQ(standins_->runs().size(), 1u) << "fresh: no child";

  // A newly shipped transcriber makes the lyrics stale; a cached model is not announced.
  fs::last_write_time(transcriber(), fs::file_time_type::clock::now() + 10s);
  Context cached = context();
  // A path that exists counts as cached, so the 0.64 report is left out and the path itself goes
  // to the child as the model.
  cached.env["TABULETTE_WHISPER_MODEL"] = standins_->models().string();
  EXPECT_EQ(transcribe(cached), std::vector<double>{0.66});
  EXPECT_EQ(standins_->runs().back(), "transcriber " + standins_->models().string());
}

TEST_F(Vocals, FailuresLeaveNoLyricsThatCouldPassForFresh) {
  write(lyrics_, "{\"words\": []}");  // fresh against the stem
  // The component is looked up before freshness is tested, so its absence shows even though the
  // lyrics could be reused.
  fs::remove(transcriber());
  try {
    transcribe(context());
    ADD_FAILURE() << "a missing transcriber is an error even with fresh lyrics";
  } catch (const tb::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Engine component is unavailable: engine/TBVocalTranscriber.py");
  }

  // The script's fourth argument is the path after --out, so it leaves broken JSON there and then
  // fails. Being written after the lyrics, it also makes them stale, without which no child would
  // run.
  write(transcriber(), "#!/bin/sh\necho '{\"words\": [' > \"$4\"\nexit 3\n");
  Context ctx = context();
  EXPECT_THROW(transcribe(ctx), tb::process::CalledProcessError);
  EXPECT_FALSE(fs::exists(lyrics_)) << "half-written lyrics are removed";
}

}  // namespace
