/*
 * Runs the beat network behind plain C functions. A record is given a network and arrays by init,
 * run copies the caller's features in, predicts and publishes pointers into the record's arrays,
 * and destroy lets go of them. The network comes either from one lock-guarded slot or from a
 * private load, and both take their compute units from preferences cached on first use.
 * setModelConfig is a separate choice based on the GPU device; init does not go through it. The
 * remaining functions estimate memory and manage the folder for compiled graphs.
 */
#include "kit/machine_learning/beat_network.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>

#include "kit/core/hardware_utility.h"
#include "kit/platform/log.h"
#include "kit/platform/prefs.h"

namespace fs = std::filesystem;
using kit::ml::ComputeUnits;
using kit::ml::ModelConfiguration;
using kit::ml::MultiArray;

namespace {

// ---- preferences, read once per process ----

struct Preferences {
  // Kept as read, even when out of range; get_compute_unit_from_pref_mps does the range check.
  std::optional<std::int64_t> computeUnit;
  bool automationLogs = false;
};

struct PreferencesCell {
  std::mutex lock;
  // Empty means not read yet, which differs from a read that found no compute unit set.
  std::optional<Preferences> read;
};

PreferencesCell& preferences_cell() {
  static PreferencesCell cell;
  return cell;
}

// Reading happens under the lock, so threads racing for the first use get the same values. The
// result is a copy, usable after the lock is released.
Preferences preferences() {
  PreferencesCell& cell = preferences_cell();
  std::lock_guard<std::mutex> hold(cell.lock);
  if (!cell.read) {
    Preferences p;
    p.computeUnit = kit::prefs::get_int(kit::prefs::kBeatTrackerComputeUnit);
    p.automationLogs = kit::prefs::get_bool(kit::prefs::kUseBeatTrackerAutomationLogs).value_or(false);
    cell.read = p;
  }
  return *cell.read;
}

ModelConfiguration beat_configuration() {
  ModelConfiguration configuration;
  // The cast relies on the enum's numbering: preference 3 gives 2, which is `all`, and preference
  // 1 gives 0, which is `cpuOnly`.
  configuration.computeUnits = static_cast<ComputeUnits>(get_compute_unit_from_pref_mps());
  return configuration;
}

// ---- the shared network ----

struct SharedSlot {
  std::mutex lock;
  std::shared_ptr<DownbeatTrackerCondMPS> network;
};

SharedSlot& shared_slot() {
  static SharedSlot* slot = new SharedSlot;  // never destroyed: records may outlive static destruction order
  return *slot;
}

// Loading happens with the lock held, so two first callers end up with one network and the second
// waits for it. A failed load leaves the slot null, which is why the next call tries again. The
// returned reference keeps the network alive even if the slot is emptied meanwhile.
std::shared_ptr<DownbeatTrackerCondMPS> shared_network() {
  SharedSlot& slot = shared_slot();
  std::lock_guard<std::mutex> hold(slot.lock);
  if (!slot.network) slot.network = DownbeatTrackerCondMPS::initWithConfiguration(beat_configuration(), nullptr);
  return slot.network;
}

// ---- memory ----

// A float byte count truncated toward zero; 0 below zero and for NaN, the
// largest count beyond it.
std::uint64_t bytes_of(float value) {
  // Written as a negated comparison because every ordered comparison with NaN is false, so NaN
  // lands here too.
  if (!(value > 0.0f)) return 0;
  // The constant is 2^64, exact as a float. Converting a float that large to a 64-bit integer is
  // undefined, so it must be caught before the cast.
  if (value >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Tests against the room left above b, since a + b would already have wrapped by the time it
  // could be compared.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

constexpr float kMiB = 1048576.0f;

// ---- folders ----

fs::path user_cache_folder() {
  // A relative or empty value is skipped and the next source is tried, so the result never depends
  // on the working directory.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home) / ".cache";
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && entry->pw_dir[0] == '/') {
    return fs::path(entry->pw_dir) / ".cache";
  }
  return {};
}

fs::path cache_model_folder() {
  const fs::path base = user_cache_folder();
  // Joining onto an empty base would give the relative path "Kadro", which clearModelCache would
  // then delete from the working directory.
  return base.empty() ? fs::path() : base / "Kadro";
}

void clear_outputs(TDownbeatTrackerCondModelMPS& record) {
  record.beats = record.beatsNoDownbeats = record.downbeats = record.tempo = record.bpb = nullptr;
}

bool contains_nvidia(std::string name) {
  // The unsigned char parameter matters: toupper is undefined for negative values, which plain
  // char can hold for non-ASCII bytes.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  return name.find("NVIDIA") != std::string::npos;
}

struct MetalDeviceCell {
  std::mutex lock;
  std::optional<CWMachineLearning::MetalDevice> device;
};

MetalDeviceCell& metal_device_cell() {
  static MetalDeviceCell cell;
  return cell;
}

const kit::log::Logger& log() {
  static const kit::log::Logger logger("CWMachineLearning", "BeatNetwork");
  return logger;
}

}  // namespace

extern "C" {

std::uint64_t beat_tracker_mpsmodel_memory_needed(float seconds) {
  if (!(seconds > 0.0f)) seconds = 0.0f;  // negative or NaN
  const float t = seconds / 30.0f;
  const float a = t * 5.0f;
  // Compared in MiB before scaling. The cap is reached at 180 s, where t is 6 and a is 30.
  const std::uint64_t partA = a < 30.0f ? bytes_of(a * kMiB) : 31457280u;
  const std::uint64_t partB = bytes_of(seconds * 100.0f * 136.0f * 4.0f);
  // The cap on this part applies from 354 s, where t is 11.8 and b reaches 128.
  const float b = std::fmaf(t, 10.0f, 10.0f);
  const std::uint64_t partC = b < 128.0f ? bytes_of(b * kMiB) : 134217728u;
  // For 60 s the parts are 10485760, 3264000 and 31457280; with the fixed 12582912 the sum is
  // 57789952.
  return saturating_add(saturating_add(saturating_add(partA, partB), partC), 12582912u);
}

// The raw pointer carries no reference: it stays valid only while the slot or some record still
// holds the network.
DownbeatTrackerCondMPS* beat_tracker_mpsmodel_shared_instance_create(void) { return shared_network().get(); }

void beat_tracker_mpsmodel_shared_instance_delete(void) {
  SharedSlot& slot = shared_slot();
  std::shared_ptr<DownbeatTrackerCondMPS> released;
  {
    std::lock_guard<std::mutex> hold(slot.lock);
    // Only the swap needs the lock. `released` was declared outside the block, so a network whose
    // last reference it holds is destroyed after the lock is free.
    released.swap(slot.network);
  }
}

void beat_tracker_mpsmodel_init(TDownbeatTrackerCondModelMPS& record, bool useShared) {
  record.useSharedInstance = useShared;
  // A null model does not stop init: the arrays are still built, and run then reports the missing
  // prediction through null outputs.
  record.model = useShared ? shared_network()
                           : DownbeatTrackerCondMPS::initWithConfiguration(beat_configuration(), nullptr);
  record.options = std::make_shared<kit::ml::PredictionOptions>();

  const auto frames = static_cast<std::int64_t>(record.numFrames);
  record.input = MultiArray::make({1, frames, static_cast<std::int64_t>(record.numMelBins)});
  record.featureProvider = std::make_shared<DownbeatTrackerCondMPSInput>(record.input);
  record.beatsBacking = MultiArray::make({1, frames, 1});
  record.beatsNoDownbeatsBacking = MultiArray::make({1, frames, 1});
  record.downbeatsBacking = MultiArray::make({1, frames, 1});
  record.tempoBacking = MultiArray::make({1, frames, static_cast<std::int64_t>(record.numTempoClasses)});
  record.bpbBacking = MultiArray::make({1, frames, static_cast<std::int64_t>(record.numBpbClasses)});
  // The keys must match the model's output names. Handing over the record's own arrays is what
  // keeps the output addresses the same from run to run.
  record.options->outputBackings = {
      {"output_beats", record.beatsBacking},
      {"output_beats_no_downbeats", record.beatsNoDownbeatsBacking},
      {"output_downbeats", record.downbeatsBacking},
      {"output_tempo", record.tempoBacking},
      {"output_bpb", record.bpbBacking},
  };
  clear_outputs(record);

  if (preferences().automationLogs && record.model) {
    // Asks the loaded model, not the preferences, so a shared network reports the units it was
    // created with.
    switch (record.model->model()->configuration().computeUnits) {
      case ComputeUnits::cpuOnly:
        record.computeModeDescription = "Mode CPU Only";
        break;
      case ComputeUnits::cpuAndGPU:
        record.computeModeDescription = "Mode CPU and GPU";
        break;
      case ComputeUnits::all:
        record.computeModeDescription = "Mode All (CPU + GPU/ANE)";
        break;
      default:
        break;
    }
  }
}

void beat_tracker_mpsmodel_run(TDownbeatTrackerCondModelMPS& record) {
  // Cleared first, so each early return below leaves null outputs and not those of the previous
  // run.
  clear_outputs(record);
  if (!record.model || !record.input || !record.featureProvider || !record.options || !record.inputFeatures) return;
  // As many floats as init sized the input for, counted in size_t.
  if (record.input->count() != 0) {
    // The size comes from the array, so changing numFrames after init does not change it. A record
    // set up with 5 frames of 4 bins copies 20 floats.
    std::memcpy(record.input->data(), record.inputFeatures, record.input->count() * sizeof(float));
  }
  const auto output = record.model->predictionFromFeatures(*record.featureProvider, *record.options, nullptr);
  // All or nothing: one missing output leaves all five pointers null.
  if (!output || !output->output_beats || !output->output_beats_no_downbeats || !output->output_downbeats ||
      !output->output_tempo || !output->output_bpb) {
    return;
  }
  // `output` ends with this function; the pointers outlive it because the record holds the arrays
  // behind them.
  record.beats = output->output_beats->data();
  record.beatsNoDownbeats = output->output_beats_no_downbeats->data();
  record.downbeats = output->output_downbeats->data();
  record.tempo = output->output_tempo->data();
  record.bpb = output->output_bpb->data();
}

// Dropping the input and options makes a later run return null outputs, even for a shared record
// that still has its model. Using the record again means setting numFrames and numMelBins before
// init, as both are zeroed here.
void beat_tracker_mpsmodel_destroy(TDownbeatTrackerCondModelMPS& record) {
  if (!record.useSharedInstance) record.model.reset();
  record.computeModeDescription.clear();
  record.inputFeatures = nullptr;
  record.numFrames = 0;
  record.numMelBins = 0;
  clear_outputs(record);
  record.input.reset();
  record.featureProvider.reset();
  record.beatsBacking.reset();
  record.beatsNoDownbeatsBacking.reset();
  record.downbeatsBacking.reset();
  record.tempoBacking.reset();
  record.bpbBacking.reset();
  record.options.reset();
}

std::int32_t get_compute_unit_from_pref_mps(void) {
  if (CWHardwareUtility::processIsTranslated()) return 0;
  const std::optional<std::int64_t> p = preferences().computeUnit;
  // The range check also guarantees that the narrowing here and the enum cast in
  // beat_configuration get 0, 1 or 2.
  if (p && *p >= 1 && *p <= 3) return static_cast<std::int32_t>(*p - 1);
  return 1;
}

void setModelConfig(bool forceGPU, bool logMode, ModelConfiguration& configuration) {
  const bool translated = CWHardwareUtility::processIsTranslated();
  const std::optional<CWMachineLearning::MetalDevice> device = CWMachineLearning::defaultMetalDevice();
  // The test for a device comes first because the later terms dereference it.
  const bool gpu = forceGPU || (device && !device->lowPower && !contains_nvidia(device->name) && !translated);
  configuration.computeUnits = gpu ? ComputeUnits::cpuAndGPU : ComputeUnits::cpuOnly;
  if (logMode) log().info(gpu ? "Mode GPU" : "Mode CPU");
}

}  // extern "C"

namespace CWMachineLearning {

std::string getResourcePath() {
  const auto bundle = frameworkBundle();
  return bundle ? (bundle->path() / "Resources").string() : std::string();
}

std::string getCacheModelFolder() {
  const fs::path folder = cache_model_folder();
  if (folder.empty()) return {};
  // Compiled graphs are code to be run: only the user may write them.
  std::error_code ec;
  // Only the parents are made here, with default permissions. The last folder is left to mkdir so
  // that it has mode 0700 from the moment it exists. An error here is not checked, since mkdir
  // then fails and logs.
  fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    log().errorf("cannot make the model cache folder %s: %s", folder.c_str(), std::strerror(errno));
  }
  return folder.string() + "/";
}

void clearModelCache() {
  const fs::path folder = cache_model_folder();
  if (folder.empty()) return;
  std::error_code ec;
  fs::remove_all(folder, ec);
}

std::optional<MetalDevice> defaultMetalDevice() {
  MetalDeviceCell& cell = metal_device_cell();
  std::lock_guard<std::mutex> hold(cell.lock);
  return cell.device;
}

void setDefaultMetalDeviceForTesting(std::optional<MetalDevice> device) {
  MetalDeviceCell& cell = metal_device_cell();
  std::lock_guard<std::mutex> hold(cell.lock);
  cell.device = std::move(device);
}

// Empties the cache only; a network already loaded keeps its compute units.
void reloadBeatNetworkPreferencesForTesting() {
  PreferencesCell& cell = preferences_cell();
  std::lock_guard<std::mutex> hold(cell.lock);
  cell.read.reset();
}

}  // namespace CWMachineLearning
