/*
 * Tests the beat network's C functions and folder helpers, mostly against a scripted network whose
 * outputs can be computed by hand from the first input value. Much of what is tested lives for the
 * whole process: cached preferences, the shared network slot, the translated flag, the default GPU
 * device and an environment variable. Small scope objects set up part of this state and undo it in
 * their destructors, while other tests restore it by hand at the end. A new test that touches such
 * state has to put it back too, or later tests will see it.
 */
#include "kit/machine_learning/beat_network.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "kit/core/hardware_utility.h"
#include "kit/machine_learning/testing/models.h"
#include "kit/platform/prefs.h"
#include "tb/files.h"

namespace {

using kit::ml::testing::FrameworkBundleScope;
using kit::ml::testing::LogCapture;
namespace fs = std::filesystem;

// Sets preferences for one test and reads them afresh; undoes both at the end.
class Preferences {
 public:
  Preferences() { CWMachineLearning::reloadBeatNetworkPreferencesForTesting(); }
  // Also resets the translated flag, which this class never sets itself; the compute unit test
  // sets it and relies on this.
  ~Preferences() {
    kit::prefs::clear_overrides();
    CWHardwareUtility::setProcessIsTranslatedForTesting(std::nullopt);
    CWMachineLearning::reloadBeatNetworkPreferencesForTesting();
  }
  void set(std::string_view key, kit::Value value) {
    kit::prefs::set_override(std::string(key), std::move(value));
    // Without this, a value cached by an earlier read would hide the new override.
    CWMachineLearning::reloadBeatNetworkPreferencesForTesting();
  }
};

// The beat network at its framework URL replaced by the scripted one, and no
// shared network left over from another test.
class ScriptedNetwork {
 public:
  // 7 and 3 are the tempo and bpb class counts, matching the records that are run against this
  // network. The slot is emptied after the registration is in place, so the next shared load picks
  // up the scripted model.
  ScriptedNetwork()
      : registration_(*DownbeatTrackerCondMPS::URLOfModelInThisBundle(), kit::ml::testing::ScriptedBeatNetwork(7, 3)) {
    beat_tracker_mpsmodel_shared_instance_delete();
  }
  // The destructor body runs before members are destroyed, so the slot is emptied while the
  // registration still exists.
  ~ScriptedNetwork() { beat_tracker_mpsmodel_shared_instance_delete(); }

 private:
  kit::ml::ModelRegistration registration_;
};

TDownbeatTrackerCondModelMPS Record(std::uint32_t frames, std::uint32_t bins, std::uint32_t tempo, std::uint32_t bpb) {
  TDownbeatTrackerCondModelMPS record;
  record.numFrames = frames;
  record.numMelBins = bins;
  record.numTempoClasses = tempo;
  record.numBpbClasses = bpb;
  return record;
}

TEST(BeatNetworkMemory, TableOfDurations) {
  // The durations sit around the caps. At 180 s the first part just reaches 30 MiB, and at 360 s
  // the third would be 130 MiB and is held at 128. From 360 to 600 s only the linear part grows,
  // by 240 × 54400 = 13056000 bytes. Negative and NaN durations give the same result as 0, and
  // 1e30 checks that the sum saturates instead of wrapping.
  const std::pair<float, std::uint64_t> cases[] = {
      {0.0f, 23068672u},    {60.0f, 57789952u},
      {180.0f, 127232512u}, {360.0f, 197841920u},
      {600.0f, 210897920u}, {-30.0f, 23068672u},
      {NAN, 23068672u},     {1e30f, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& [seconds, bytes] : cases) EXPECT_EQ(beat_tracker_mpsmodel_memory_needed(seconds), bytes) << seconds;
}

TEST(BeatNetworkComputeUnits, FromThePreferenceUnlessTranslated) {
  const std::pair<std::optional<std::int64_t>, std::int32_t> cases[] = {
      {std::nullopt, 1}, {0, 1}, {4, 1}, {-1, 1}, {1, 0}, {2, 1}, {3, 2},
  };
  for (const auto& [preference, units] : cases) {
    // Made anew for each case: its destructor clears the translated flag set at the end of the
    // loop body, which would otherwise force 0 in the next case.
    Preferences prefs;
    if (preference) prefs.set(kit::prefs::kBeatTrackerComputeUnit, kit::Value(*preference));
    // -99 only labels the unset case in a failure message.
    EXPECT_EQ(get_compute_unit_from_pref_mps(), units) << preference.value_or(-99);
    // Takes effect without a reload because the flag is asked for on every call and is not part of
    // the cached preferences.
    CWHardwareUtility::setProcessIsTranslatedForTesting(true);
    EXPECT_EQ(get_compute_unit_from_pref_mps(), 0);
  }
}

TEST(BeatNetworkRecord, RunWritesIntoTheBackingsFrameByFrame) {
  ScriptedNetwork scripted;
  TDownbeatTrackerCondModelMPS record = Record(5, 4, 7, 3);
  beat_tracker_mpsmodel_init(record, false);
  ASSERT_TRUE(record.model);
  std::vector<float> input(5 * 4, 0.0f);
  // The scripted outputs are built on this value, so finding 100 in them shows that the input
  // reached the network.
  input[0] = 100.0f;
  record.inputFeatures = input.data();
  beat_tracker_mpsmodel_run(record);

  ASSERT_NE(record.beats, nullptr);
  EXPECT_EQ(record.beats, record.beatsBacking->data());
  EXPECT_EQ(record.beatsNoDownbeats, record.beatsNoDownbeatsBacking->data());
  EXPECT_EQ(record.downbeats, record.downbeatsBacking->data());
  EXPECT_EQ(record.tempo, record.tempoBacking->data());
  EXPECT_EQ(record.bpb, record.bpbBacking->data());
  // Each frame-wise output has its own fraction, so swapped outputs would fail. In the class
  // outputs a frame adds 1000 and a class adds 1, which pins down the layout: tempo frame 2, class
  // 3 is at index 2 × 7 + 3 = 17 and holds 2103. All values are exact in float, so plain equality
  // works.
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(record.beats[k], 100.25f + k);
    EXPECT_EQ(record.beatsNoDownbeats[k], 100.5f + k);
    EXPECT_EQ(record.downbeats[k], 100.75f + k);
    for (int c = 0; c < 7; ++c) EXPECT_EQ((record.tempo + k * 7)[c], 100.0f + 1000.0f * k + c);
    for (int c = 0; c < 3; ++c) EXPECT_EQ((record.bpb + k * 3)[c], 100.5f + 1000.0f * k + c);
  }

  // The next run overwrites the same memory.
  input[0] = 200.0f;
  // Saved before the second run to show that the address stays the same while the contents change.
  float* beats = record.beats;
  beat_tracker_mpsmodel_run(record);
  EXPECT_EQ(record.beats, beats);
  EXPECT_EQ(beats[0], 200.25f);

  record.inputFeatures = nullptr;  // nothing to read: a missing prediction
  beat_tracker_mpsmodel_run(record);
  EXPECT_EQ(record.beats, nullptr);
  EXPECT_EQ(record.bpb, nullptr);
  beat_tracker_mpsmodel_destroy(record);
}

TEST(BeatNetworkRecord, SharedAndPrivateNetworksOnDestroy) {
  ScriptedNetwork scripted;
  TDownbeatTrackerCondModelMPS a = Record(2, 4, 7, 3), b = Record(2, 4, 7, 3), p = Record(2, 4, 7, 3);
  beat_tracker_mpsmodel_init(a, true);
  beat_tracker_mpsmodel_init(b, true);
  beat_tracker_mpsmodel_init(p, false);
  ASSERT_TRUE(a.model);
  // The slot is already filled by init, so this call returns the existing network and creates
  // nothing.
  EXPECT_EQ(a.model.get(), beat_tracker_mpsmodel_shared_instance_create());
  EXPECT_EQ(a.model, b.model);
  EXPECT_NE(p.model, a.model);

  // b still uses the same network, and its run below shows that destroying one sharer does not
  // disturb another.
  beat_tracker_mpsmodel_destroy(a);
  EXPECT_TRUE(a.model);  // the shared network stays
  // 2 frames of 4 bins need 8 floats.
  std::vector<float> input(8, 1.0f);
  b.inputFeatures = input.data();
  beat_tracker_mpsmodel_run(b);
  EXPECT_NE(b.beats, nullptr);

  // A weak reference does not keep the network alive, so its expiry proves that destroy dropped
  // the last owner.
  std::weak_ptr<DownbeatTrackerCondMPS> private_network = p.model;
  beat_tracker_mpsmodel_destroy(p);
  EXPECT_TRUE(private_network.expired());

  // destroy empties the record but keeps the class counts.
  for (const TDownbeatTrackerCondModelMPS* r : {&a, &p}) {
    EXPECT_EQ(r->numFrames, 0u);
    EXPECT_EQ(r->numMelBins, 0u);
    EXPECT_EQ(r->numTempoClasses, 7u);
    EXPECT_EQ(r->numBpbClasses, 3u);
    EXPECT_EQ(r->inputFeatures, nullptr);
    EXPECT_EQ(r->beats, nullptr);
    EXPECT_FALSE(r->input || r->featureProvider || r->options || r->beatsBacking || r->tempoBacking || r->bpbBacking);
  }
  beat_tracker_mpsmodel_destroy(b);
}

TEST(BeatNetworkRecord, MissingModelGivesNullOutputsAndTheSharedSlotRetries) {
  // A network left in the slot would be handed out without any load, and the failure would never
  // happen.
  beat_tracker_mpsmodel_shared_instance_delete();
  tb::files::TemporaryFolder empty(fs::temp_directory_path(), "cw-ml-bundle-");
  TDownbeatTrackerCondModelMPS record = Record(4096, 131, 251, 13);
  std::vector<float> input(4096 * 131, 0.0f);
  {
    // An empty folder serves as the framework bundle, so the model file is not found until this
    // scope ends.
    FrameworkBundleScope scope(empty.path());
    LogCapture log;
    beat_tracker_mpsmodel_init(record, true);
    EXPECT_FALSE(record.model);
    EXPECT_TRUE(log.holds("Could not load DownbeatTrackerCondMPS.mlmodelc in the bundle resource"));
    record.inputFeatures = input.data();
    beat_tracker_mpsmodel_run(record);
    EXPECT_EQ(record.beats, nullptr);
    EXPECT_EQ(record.tempo, nullptr);
    // The slot stayed empty, so this call makes a second attempt, which fails as well.
    EXPECT_EQ(beat_tracker_mpsmodel_shared_instance_create(), nullptr);
  }
  // With the model back, the next init loads the framework's network: in a test build the
  // stand-in (TB_STANDIN_MODELS), whose tempo output is flat.
  beat_tracker_mpsmodel_init(record, true);
  ASSERT_TRUE(record.model);
  record.inputFeatures = input.data();
  beat_tracker_mpsmodel_run(record);
  ASSERT_NE(record.tempo, nullptr);
  // The index is the last class of the last frame, so the whole output must have been written. A
  // flat distribution over 251 classes gives each one 1/251.
  EXPECT_NEAR(record.tempo[251 * 4095 + 250], 1.0f / 251, 1e-6);
  beat_tracker_mpsmodel_destroy(record);
  // The record's destroy leaves the shared network in the slot; emptying it keeps later tests from
  // finding it.
  beat_tracker_mpsmodel_shared_instance_delete();
}

TEST(BeatNetworkRecord, AutomationLogsDescribeTheComputeUnits) {
  ScriptedNetwork scripted;
  const std::pair<std::optional<std::int64_t>, const char*> with_logs[] = {
      {1, "Mode CPU Only"}, {2, "Mode CPU and GPU"}, {3, "Mode All (CPU + GPU/ANE)"}};
  for (const auto& [unit, text] : with_logs) {
    Preferences prefs;
    prefs.set(kit::prefs::kUseBeatTrackerAutomationLogs, kit::Value(true));
    prefs.set(kit::prefs::kBeatTrackerComputeUnit, kit::Value(*unit));
    TDownbeatTrackerCondModelMPS record = Record(1, 1, 1, 1);
    // Uses a private network on purpose: a shared one would keep the compute units of the first
    // case through the whole loop.
    beat_tracker_mpsmodel_init(record, false);
    EXPECT_EQ(record.computeModeDescription, text);
    beat_tracker_mpsmodel_destroy(record);
    EXPECT_EQ(record.computeModeDescription, "");
  }
  Preferences prefs;  // no automation logs: the description is not touched
  TDownbeatTrackerCondModelMPS record = Record(1, 1, 1, 1);
  // A marker value, to tell an untouched description from one that was cleared.
  record.computeModeDescription = "before";
  beat_tracker_mpsmodel_init(record, false);
  EXPECT_EQ(record.computeModeDescription, "before");
  beat_tracker_mpsmodel_destroy(record);
}

TEST(BeatNetworkModelConfig, GpuOnlyWhenForcedOrOnASuitableDevice) {
  struct Case {
    const char* name;
    bool forceGPU;
    std::optional<CWMachineLearning::MetalDevice> device;
    bool translated;
    kit::ml::ComputeUnits units;
  };
  using CWMachineLearning::MetalDevice;
  const Case cases[] = {
      {"no device", false, std::nullopt, false, kit::ml::ComputeUnits::cpuOnly},
      {"forced, no device", true, std::nullopt, false, kit::ml::ComputeUnits::cpuAndGPU},
      {"suitable device", false, MetalDevice{"Radeon Pro", false}, false, kit::ml::ComputeUnits::cpuAndGPU},
      {"NVIDIA in any case", false, MetalDevice{"GeForce nViDiA GT", false}, false, kit::ml::ComputeUnits::cpuOnly},
      {"forced on NVIDIA", true, MetalDevice{"NVIDIA", false}, false, kit::ml::ComputeUnits::cpuAndGPU},
      {"low power", false, MetalDevice{"Intel Iris", true}, false, kit::ml::ComputeUnits::cpuOnly},
      {"translated", false, MetalDevice{"Radeon Pro", false}, true, kit::ml::ComputeUnits::cpuOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the device and the flag are set in every case, so no case depends on the one before it.
    CWMachineLearning::setDefaultMetalDeviceForTesting(c.device);
    CWHardwareUtility::setProcessIsTranslatedForTesting(c.translated);
    kit::ml::ModelConfiguration configuration;
    setModelConfig(c.forceGPU, false, configuration);
    EXPECT_EQ(configuration.computeUnits, c.units);
  }
  CWMachineLearning::setDefaultMetalDeviceForTesting(std::nullopt);
  CWHardwareUtility::setProcessIsTranslatedForTesting(std::nullopt);

  // The level is process-wide, so it is saved here and put back after the two calls. The choice is
  // logged at info level, which a higher threshold would drop.
  const kit::log::Level threshold = kit::log::threshold();
  kit::log::set_threshold(kit::log::Level::info);
  LogCapture log;
  kit::ml::ModelConfiguration configuration;
  // No device is set at this point, so the unforced call picks the CPU and the forced one the GPU.
  setModelConfig(false, true, configuration);
  setModelConfig(true, true, configuration);
  kit::log::set_threshold(threshold);
  EXPECT_TRUE(log.holds("Mode CPU"));
  EXPECT_TRUE(log.holds("Mode GPU"));
}

TEST(BeatNetworkFolders, ResourcePathAndAPrivateModelCache) {
  const std::string resources = CWMachineLearning::getResourcePath();
  EXPECT_TRUE(fs::is_directory(fs::path(resources) / "DownbeatTrackerCondMPS.mlmodelc")) << resources;
  {
    // With no bundle at all, the path must be empty and not a bare "Resources".
    FrameworkBundleScope none(std::nullopt);
    EXPECT_EQ(CWMachineLearning::getResourcePath(), "");
  }

  tb::files::TemporaryFolder cache(fs::temp_directory_path(), "cw-ml-cache-");
  const char* saved = std::getenv("XDG_CACHE_HOME");
  // Copied because the pointer from getenv may no longer be valid once setenv changes the
  // variable.
  const std::string saved_value = saved ? saved : "";
  ::setenv("XDG_CACHE_HOME", (cache.path() / "user").c_str(), 1);
  const std::string folder = CWMachineLearning::getCacheModelFolder();
  // "user" does not exist beforehand, so this also covers creating the parent folder.
  EXPECT_EQ(folder, (cache.path() / "user" / "Kadro").string() + "/");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A file inside makes sure that clearing removes a folder that is not empty.
  std::ofstream(folder + "graph.bnns") << "compiled";
  CWMachineLearning::clearModelCache();
  EXPECT_FALSE(fs::exists(folder));
  CWMachineLearning::clearModelCache();  // a missing folder is no error
  // The null check tells a variable that was unset from one that was set but empty, so each is
  // restored as it was.
  if (saved) {
    ::setenv("XDG_CACHE_HOME", saved_value.c_str(), 1);
  } else {
    ::unsetenv("XDG_CACHE_HOME");
  }
}

}  // namespace
