#pragma once
// Small tools shared by the network beat tracker and its decoders: frames and
// seconds, thinning of beat lists, the activation dump, hash keys and the text
// form of a beat. Plain functions, safe from any thread.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "kit/export.h"
#include "kit/rhythm/tracker_types.h"

// frame / fps in seconds.
CW_EXPORT double beat_frame_to_time(int frame, unsigned fps);
// time x fps rounded to the nearest frame, halves away from zero. Saturates at
// the int32 range; a time that is not a number gives frame 0.
CW_EXPORT int beat_time_to_frame(double time, unsigned fps);

// trunc(value) as an int, held to the int range; NaN gives 0. Frame and
// interval arithmetic on hint-derived values goes through it, since converting
// a double outside the int range is undefined.
CW_EXPORT int saturating_trunc(double value);

// Sorted by time, keeping only beats at least minDistance after the last kept
// beat (the first beat is kept; a beat whose time is not a number is dropped).
CW_EXPORT std::vector<Beat> merge_close_beats(std::vector<Beat> beats, double minDistance);

// Debug dump of the first three streams: basePath + ".beat_activations",
// ".downbeat_activations" and ".beat_no_downbeat_activations", one "time,value"
// line per frame (0.01 s apart). A file that cannot be written is skipped.
CW_EXPORT void write_beat_tracker_output_to_csv(const std::string& basePath, NetworkPredictions predictions,
                                                std::vector<Beat> beats);

// Lower-case hexadecimal text of `count` bytes (two digits each).
CW_EXPORT std::string sha_hash_to_key(const std::uint8_t* bytes, std::size_t count);

// "Time: 1.5 Downbeat: 1 Time Signature: 3/4" (no line end).
CW_EXPORT std::ostream& operator<<(std::ostream& os, const Beat& beat);
