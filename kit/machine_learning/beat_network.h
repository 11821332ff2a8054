#pragma once
// The beat and downbeat network's plain function interface, exported from
// CWMachineLearning with C linkage for the network beat tracker of
// CWMusicAnalysis, which links it directly.
//
// Calling order for one analysis: fill numFrames, numMelBins, numTempoClasses
// and numBpbClasses; beat_tracker_mpsmodel_init once; per window point
// inputFeatures at numFrames × numMelBins floats (frame after frame) and call
// beat_tracker_mpsmodel_run, then read the five output pointers;
// beat_tracker_mpsmodel_destroy at the end.
//
// Output pointers address the record's own backing arrays: valid until the
// next run, init or destroy, and overwritten by the next run. Null output
// pointers are a missing prediction (no model could be loaded, the prediction
// failed, or the record is not initialised): the caller must check them.
// Nothing here reports an error.
//
// Threads: a record is used by one thread at a time. The shared network may be
// used by several records on several threads: its runs are serialised (one
// prediction at a time per model) and its slot is guarded by a lock.
//
// Preferences (read once per process, at first use): "BeatTrackerComputeUnit"
// (integer) and "UseBeatTrackerAutomationLogs" (boolean).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kit/export.h"
#include "kit/machine_learning/generated_models.h"
#include "kit/machine_learning/ml_model.h"

struct TDownbeatTrackerCondModelMPS {
  bool useSharedInstance = false;                  // set by init; shared: destroy keeps `model`
  std::shared_ptr<DownbeatTrackerCondMPS> model;   // empty when loading failed
  std::string computeModeDescription;              // set by init only with automation logs on
  const float* inputFeatures = nullptr;            // caller's, numFrames × numMelBins floats
  std::uint32_t numFrames = 0;                     // frames per call (caller, before init)
  std::uint32_t numMelBins = 0;                    // values per input frame (caller, before init)
  float* beats = nullptr;                          // numFrames values of "output_beats"
  float* beatsNoDownbeats = nullptr;               // "output_beats_no_downbeats"
  float* downbeats = nullptr;                      // "output_downbeats"
  float* tempo = nullptr;                          // numFrames × numTempoClasses, frame after frame
  float* bpb = nullptr;                            // numFrames × numBpbClasses, frame after frame
  std::uint32_t numTempoClasses = 0;               // width of a frame of "output_tempo"
  std::uint32_t numBpbClasses = 0;                 // width of a frame of "output_bpb"
  std::shared_ptr<kit::ml::MultiArray> input;      // [1, numFrames, numMelBins]
  std::shared_ptr<DownbeatTrackerCondMPSInput> featureProvider;
  std::shared_ptr<kit::ml::MultiArray> beatsBacking;             // [1, numFrames, 1]
  std::shared_ptr<kit::ml::MultiArray> beatsNoDownbeatsBacking;  // [1, numFrames, 1]
  std::shared_ptr<kit::ml::MultiArray> downbeatsBacking;         // [1, numFrames, 1]
  std::shared_ptr<kit::ml::MultiArray> tempoBacking;             // [1, numFrames, numTempoClasses]
  std::shared_ptr<kit::ml::MultiArray> bpbBacking;               // [1, numFrames, numBpbClasses]
  std::shared_ptr<kit::ml::PredictionOptions> options;           // the five output backings
};

extern "C" {

// Bytes the network needs for audio of `seconds` (float arithmetic, each part
// truncated): A = min(5 t MiB, 30 MiB), B = s × 100 × 136 × 4,
// C = min((10 t + 10) MiB, 128 MiB), plus 12 MiB, with t = s / 30. A duration
// that is negative or not a number counts as 0; the sum saturates.
CW_EXPORT std::uint64_t beat_tracker_mpsmodel_memory_needed(float seconds);

// The process-wide shared network, created when the slot is empty (null when
// the model cannot be loaded; the next call tries again). Not owned by the caller.
CW_EXPORT DownbeatTrackerCondMPS* beat_tracker_mpsmodel_shared_instance_create(void);
// Releases and empties the shared slot (records holding it keep their reference).
CW_EXPORT void beat_tracker_mpsmodel_shared_instance_delete(void);

// Prepares the record: the network (shared, or a private instance), the input
// array and provider, the five backings and the options. Replaces what the
// record held.
CW_EXPORT void beat_tracker_mpsmodel_init(TDownbeatTrackerCondModelMPS& record, bool useShared);
// One prediction of the frames at inputFeatures (as many as init sized the
// input for); sets the five output pointers, or nulls them.
CW_EXPORT void beat_tracker_mpsmodel_run(TDownbeatTrackerCondModelMPS& record);
// Releases what init made (the model only when private); zeroes inputFeatures,
// numFrames, numMelBins and the output pointers; keeps the class counts.
CW_EXPORT void beat_tracker_mpsmodel_destroy(TDownbeatTrackerCondModelMPS& record);

// Compute units (the platform's numbering) for the beat network: 0 in a
// translated process; "BeatTrackerComputeUnit" p in 1…3 gives p − 1; else 1.
CW_EXPORT std::int32_t get_compute_unit_from_pref_mps(void);

// Compute units of `configuration`: CPU and GPU with `forceGPU`, or on a GPU
// that is not low-power, not named NVIDIA (any case) in a process that is not
// translated; CPU only otherwise (no GPU device at all here). With `logMode`
// the choice is logged ("Mode GPU" / "Mode CPU", info level).
CW_EXPORT void setModelConfig(bool forceGPU, bool logMode, kit::ml::ModelConfiguration& configuration);

}  // extern "C"

namespace CWMachineLearning {

// The framework's resource folder (<framework>/Versions/A/Resources); "" when
// the framework's bundle is unknown.
CW_EXPORT std::string getResourcePath();
// The cache folder of compiled graph files, ending in "/": "Kadro/" in the
// user's own cache folder ($XDG_CACHE_HOME, else ~/.cache), made with mode
// 0700 when missing; "" when the user has no home folder.
CW_EXPORT std::string getCacheModelFolder();
// Removes the cache folder and what it holds; errors are ignored.
CW_EXPORT void clearModelCache();

// The system's default GPU, as setModelConfig asks for it. There is none here;
// tests may provide one.
struct MetalDevice {
  std::string name;
  bool lowPower = false;
};
CW_EXPORT std::optional<MetalDevice> defaultMetalDevice();
CW_EXPORT void setDefaultMetalDeviceForTesting(std::optional<MetalDevice> device);

// Tests only: forget the preferences read once per process, so the next use
// reads them again.
CW_EXPORT void reloadBeatNetworkPreferencesForTesting();

}  // namespace CWMachineLearning
